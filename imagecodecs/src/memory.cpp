/*
 * Supplies the codecs' heap and output buffer. MemoryManager serves allocations from the C heap;
 * the instance S(true) answers a shrinking Realloc with the same block after telling the heap
 * marks, while S(false) always reallocates. The Memory* functions forward to whichever interface
 * they are given, and MemWriter grows one malloc'd buffer to fit writes at any offset.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imagecodecs/codec.h"
#include "zlibc/heap_marks.h"

MemoryInterface::~MemoryInterface() = default;

MemoryManager::~MemoryManager() = default;

void* MemoryManager::Malloc(std::size_t size) { return std::malloc(size); }

void* MemoryManager::Realloc(void* block, std::size_t oldSize, std::size_t newSize) {
    // Equal sizes count as shrinking here too, so no realloc happens.
    if (newSize <= oldSize && keepOnShrink) {
        zlibc::heapmarks::shrunkInPlace(block, oldSize, newSize);
        return block;
    }
    return std::realloc(block, newSize);
}

void MemoryManager::Free(void* block) { std::free(block); }

namespace {
// Built in this order during static initialisation, destroyed at exit.
MemoryManager keepingManager(1);
MemoryManager shrinkingManager(0);
}  // namespace

MemoryManager* MemoryManager::S(bool keepOnShrink) { return keepOnShrink ? &keepingManager : &shrinkingManager; }

void* MemoryMalloc(MemoryInterface* memory, std::size_t size) { return memory->Malloc(size); }

void* MemoryRealloc(MemoryInterface* memory, void* block, std::size_t oldSize, std::size_t newSize) {
    return memory->Realloc(block, oldSize, newSize);
}

void MemoryFree(MemoryInterface* memory, void* block) { memory->Free(block); }

Writer::~Writer() = default;

MemWriter::~MemWriter() { std::free(data); }

bool MemWriter::WriteAt(const void* source, int n, int offset) {
    if (n == 0) return true;
    if (n < 0 || offset < 0 || source == nullptr) return false;
    // The end is computed in 64 bits so that an offset plus n past INT_MAX is refused instead of
    // wrapping.
    std::int64_t end = std::int64_t{offset} + n;
    if (end > INT_MAX) return false;
    if (data == nullptr) {
        // The first write allocates initialCapacity bytes when that is set, otherwise exactly end.
        // If that is too small, the next step grows it.
        int size = initialCapacity > 0 ? initialCapacity : static_cast<int>(end);
        data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
        if (data == nullptr) return false;
        capacity = size;
    }
    if (end > length && end >= capacity) {
        void* grown = std::realloc(data, static_cast<std::size_t>(end));
        if (grown == nullptr) return false;
        data = static_cast<unsigned char*>(grown);
        capacity = static_cast<int>(end);
    }
    std::memcpy(data + offset, source, static_cast<std::size_t>(n));
    // length is a high-water mark: 10 bytes at 0 and then 5 at 20 give 25, with bytes 10..19 never
    // written.
    if (end > length) length = static_cast<int>(end);
    return true;
}
