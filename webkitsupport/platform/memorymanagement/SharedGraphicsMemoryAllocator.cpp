#include "memorymanagement/SharedGraphicsMemoryAllocator.h"

#include <cstdint>

#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/MemoryHooks.h"
#include "zlibc/debuglog.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

constexpr const char* kSourcePath = "webkitsupport/platform/memorymanagement/SharedGraphicsMemoryAllocator";
constexpr const char* kInitialize = "Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize";
constexpr int kHostFlags = 0x43000;

// The block [base, end) and the part of it handed to the heap so far, [base, cursor). The cursor
// moves only inside moreCore, which runs under the heap's instance lock.
char* gBase = nullptr;
char* gCursor = nullptr;
char* gEnd = nullptr;
DlmallocWrapperImpl* gHeap = nullptr;

// A bump pointer over the block; nothing is ever given back. Growth comes in whole 64 KB units,
// so the block's last 58,368 bytes (its size is not a multiple of 64 KB) are never used.
void* moreCore(std::ptrdiff_t increment) {
    if (increment == 0) return gCursor;
    if (increment < 0 || static_cast<std::size_t>(increment) > static_cast<std::size_t>(gEnd - gCursor))
        return moreCoreFailure();
    char* old = gCursor;
    gCursor += increment;
    return old;
}

}  // namespace

void SharedGraphicsMemoryAllocator::initialize() {
    if (gBase != nullptr) return;
    zlibc::debug_log(2, "Allocating %u shared graphics heap", static_cast<unsigned>(kSize));
    const int id = zlibc::shmget(zlibc::ftok("ZephrinWebKitHeap", zlibc::getpid()), kSize, kHostFlags);
    if (id == -1) memoryhooks::fatal(kSourcePath, 80, kInitialize);
    void* base = zlibc::shmat(id, nullptr, 0);
    if (base == nullptr) memoryhooks::fatal(kSourcePath, 86, kInitialize);
    gCursor = static_cast<char*>(base);
    gEnd = gCursor + kSize;
    gHeap = DlmallocWrapperImpl::create(moreCore);
    if (gHeap == nullptr) memoryhooks::fatal(kSourcePath, 89, kInitialize);
    gBase = static_cast<char*>(base);
    // The line shows the low 32 bits of each address.
    zlibc::debug_log(2, "shared graphics heap: %x, %x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(gBase)),
                           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(gEnd)));
}

void* SharedGraphicsMemoryAllocator::allocate(std::size_t size) {
    if (gBase == nullptr) initialize();
    return gHeap->zephrin_dlmalloc(size);
}

bool SharedGraphicsMemoryAllocator::free(void* block) {
    auto* p = static_cast<char*>(block);
    if (gBase == nullptr || p < gBase || p >= gEnd) return false;
    gHeap->zephrin_dlfree(block);
    return true;
}

void* SharedGraphicsMemoryAllocator::base() {
    if (gBase == nullptr) initialize();
    return gBase;
}

}  // namespace Zephrin::Platform
