// The main heap's front end with its retry loop.
#include "memorymanagement/ZephrinMalloc.h"

#include <cstring>

#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/OutOfMemory.h"

namespace {

using Zephrin::Platform::MemoryAllocator;

// Starts memory, then allocates until the heap answers or the out-of-memory chain gives up;
// `shown` is the size the chain is told.
template <typename Allocate>
void* allocateWithRetry(std::size_t shown, Allocate allocate) {
    Zephrin::Platform::initializeMemoryManagement();
    for (;;) {
        if (void* block = allocate()) return block;
        if (Zephrin::Platform::handleOOM(shown) != 1) return nullptr;
    }
}

}  // namespace

void* zephrinMalloc(std::size_t size) {
    return allocateWithRetry(size, [size] { return MemoryAllocator::malloc(size); });
}

void* zephrinRealloc(void* block, std::size_t size) {
    return allocateWithRetry(size, [block, size] { return MemoryAllocator::realloc(block, size); });
}

void* zephrinCalloc(std::size_t count, std::size_t size) {
    return allocateWithRetry(count * size, [count, size] { return MemoryAllocator::calloc(count, size); });
}

void* zephrinMemalign(std::size_t alignment, std::size_t size) {
    return allocateWithRetry(size, [alignment, size] { return MemoryAllocator::memalign(alignment, size); });
}

void zephrinFree(void* block) {
    if (block != nullptr) MemoryAllocator::free(block);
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
