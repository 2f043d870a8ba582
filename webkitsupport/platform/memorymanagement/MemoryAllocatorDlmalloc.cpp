/*
 * Runs the main heap as a dlmalloc instance whose break moves inside one fixed range starting at
 * base and spanning limit bytes. initialize must run first: it records the range and creates the
 * wrapper with moreCore as its break callback. After that, every allocation entry forwards to the
 * wrapper. moreCore is the only writer of the committed count. It commits pages through the arena
 * on growth and passes trimmed pages to the arena's kept pool on shrink. contains and the status
 * getters read the same state.
 */
#include <atomic>

#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/MemoryHooks.h"
#include "ThreadCache.h"
#include "zlibc/debuglog.h"

namespace Zephrin::Platform {

namespace {

// Written once at start-up; committed changes only inside moreCore, under the heap's instance
// lock (atomic so that status readers on other threads see a whole value).
struct MainHeap {
    std::uintptr_t base = 0;
    std::size_t limit = 0;
    std::atomic<std::size_t> committed{0};
    DlmallocWrapperImpl* impl = nullptr;
};
MainHeap gHeap;

}  // namespace

void MemoryAllocator::initialize(std::uintptr_t base, std::size_t size) {
    gHeap.base = base;
    // Rounds down to whole 4096-byte pages, e.g. a size of 10000 gives a limit of 8192.
    gHeap.limit = size & ~std::size_t{4095};
    gHeap.committed.store(0, std::memory_order_relaxed);
    gHeap.impl = DlmallocWrapperImpl::create(moreCore);
    if (gHeap.impl == nullptr)
        memoryhooks::fatal("webkitsupport/platform/memorymanagement/MemoryAllocatorDlmalloc", 65,
                    "Zephrin::Platform::MemoryAllocator::initialize");
#if ZEPHRIN_HEAP_MARKS
    gHeap.impl->setWaitingRelease(threadcache::releaseWaiting);  // the front end's lines
#endif
}

// The break sits at base plus committed; an increment of zero only reports it.
void* MemoryAllocator::moreCore(std::ptrdiff_t increment) {
    const std::size_t committed = gHeap.committed.load(std::memory_order_relaxed);
    char* const brk = reinterpret_cast<char*>(gHeap.base) + committed;
    if (increment == 0) return brk;
    if (increment > 0) {
        const auto n = static_cast<std::size_t>(increment);
        VirtualMemoryArena& arena = VirtualMemoryArena::instance();
        // Testing n against limit minus committed, rather than committed plus n against limit,
        // cannot overflow. Because only this branch raises committed, and only up to limit, the
        // subtraction never wraps.
        if (n <= gHeap.limit - committed && arena.kept.commit(arena.budget, brk, n)) {
            gHeap.committed.store(committed + n, std::memory_order_relaxed);
            return brk;
        }
        zlibc::debug_log(0, "moreCore failed. request: %d, current committed: %d", static_cast<int>(increment),
                               static_cast<int>(committed));
        return moreCoreFailure();
    }
    // Negates in unsigned arithmetic so the most negative increment does not overflow, and clamps
    // the shrink to what is committed. For example, increment -8192 with 4096 committed gives m =
    // 4096 and a break back at base.
    const std::size_t m = std::min(static_cast<std::size_t>(0) - static_cast<std::size_t>(increment), committed);
    gHeap.committed.store(committed - m, std::memory_order_relaxed);
    // Out of the figures at once; the pages stay with the system (within a bound) for the next
    // growth of the break.
    VirtualMemoryArena& arena = VirtualMemoryArena::instance();
    arena.kept.keep(arena.budget, brk - m, m, committed - m, gHeap.impl->trimmingFree());
    // Returns the lowered break.
    return brk - m;
}

void* MemoryAllocator::malloc(std::size_t size) {
    return gHeap.impl->zephrin_dlmalloc(size);
}

void* MemoryAllocator::calloc(std::size_t count, std::size_t size) {
    return gHeap.impl->zephrin_dlcalloc(count, size);
}

void* MemoryAllocator::realloc(void* block, std::size_t size) {
    return gHeap.impl->zephrin_dlrealloc(block, size);
}

void MemoryAllocator::free(void* block) {
    gHeap.impl->zephrin_dlfree(block);
}

void* MemoryAllocator::memalign(std::size_t alignment, std::size_t size) {
    return gHeap.impl->zephrin_dlmemalign(alignment, size);
}

std::size_t MemoryAllocator::mallocBatch(std::size_t size, void** blocks, std::size_t count) {
    return gHeap.impl->mallocBatch(size, blocks, count);
}

void MemoryAllocator::freeBatch(void* const* blocks, std::size_t count) {
    gHeap.impl->freeBatch(blocks, count);
}

void MemoryAllocator::releaseQuarantine() {
    // Of the allocation entries, only this one checks impl, so it alone can be called before
    // initialize.
    if (gHeap.impl != nullptr) gHeap.impl->releaseQuarantine();
}

bool MemoryAllocator::blockInUse(const void* block, std::size_t maxChunk, std::size_t* chunkBytes) {
    return gHeap.impl->inspectInUse(block, maxChunk, chunkBytes);
}

std::uintptr_t MemoryAllocator::base() {
    return gHeap.base;
}

std::size_t MemoryAllocator::limit() {
    return gHeap.limit;
}

std::size_t MemoryAllocator::committed() {
    return gHeap.committed.load(std::memory_order_relaxed);
}

bool MemoryAllocator::contains(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    // A base of 0 means initialize has not run, so nothing is contained. Subtracting base before
    // comparing never forms base plus limit. For example, with base 0x10000 and limit 0x2000,
    // 0x11FFF is inside and 0x12000 is not.
    return gHeap.base != 0 && a >= gHeap.base && a - gHeap.base < gHeap.limit;
}

}  // namespace Zephrin::Platform
