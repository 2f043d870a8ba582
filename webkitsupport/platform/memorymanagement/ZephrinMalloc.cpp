// The main heap's front end with its retry loop.
#include "memorymanagement/ZephrinMalloc.h"

#include <cstring>

#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/OutOfMemory.h"
#include "ThreadCache.h"

namespace {

using Zephrin::Platform::MemoryAllocator;

// Starts memory, then allocates until the heap answers or the out-of-memory chain gives up;
// `shown` is the size the chain is told. Before the chain runs, the thread's cache goes back to
// the heap (and every other thread's at its next call) and the allocation is tried again.
template <typename Allocate>
void* allocateWithRetry(std::size_t shown, Allocate allocate) {
    Zephrin::Platform::initializeMemoryManagement();
    if (void* block = allocate()) return block;
    Zephrin::Platform::flushThreadCaches();
    for (;;) {
        if (void* block = allocate()) return block;
        if (Zephrin::Platform::handleOOM(shown) != 1) return nullptr;
    }
}

}  // namespace

void* zephrinMalloc(std::size_t size) {
    if (void* block = Zephrin::Platform::threadcache::allocate(size)) return block;
    return allocateWithRetry(size, [size] { return MemoryAllocator::malloc(size); });
}

void* zephrinRealloc(void* block, std::size_t size) {
    if (block != nullptr) Zephrin::Platform::threadcache::checkNotCached(block);
    return allocateWithRetry(size, [block, size] { return MemoryAllocator::realloc(block, size); });
}

void* zephrinCalloc(std::size_t count, std::size_t size) {
    return allocateWithRetry(count * size, [count, size] { return MemoryAllocator::calloc(count, size); });
}

void* zephrinMemalign(std::size_t alignment, std::size_t size) {
    return allocateWithRetry(size, [alignment, size] { return MemoryAllocator::memalign(alignment, size); });
}

void zephrinFree(void* block) {
    if (block != nullptr && !Zephrin::Platform::threadcache::release(block)) MemoryAllocator::free(block);
}

char* zephrinStrDup(const char* text) {
    if (text == nullptr) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(zephrinMalloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

namespace Zephrin::Platform {

void* allocateGraphicsMemory(std::size_t size) {
    return zephrinMalloc(size);
}

void freeGraphicsMemory(void* block) {
    zephrinFree(block);
}

}  // namespace Zephrin::Platform
