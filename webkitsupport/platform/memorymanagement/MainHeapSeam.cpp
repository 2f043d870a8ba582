// The system library's allocation seam over the main heap. zlibc's own definitions (glibc
// forwarders) are weak; this file is the object library zmainheap, which a program links when it
// runs on the main heap: its strong definitions then take their place, whatever the linker
// extracts from the archives (one choice per program, so no block ever crosses heaps).
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "zlibc/stdlib.h"

namespace zlibc {

void* malloc(std::size_t size) {
    return zephrinMalloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return zephrinCalloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    return zephrinRealloc(block, size);
}

void free(void* block) {
    zephrinFree(block);
}

bool malloc_reaches_main_heap() {
    void* block = malloc(1);
    const bool reached = Zephrin::Platform::MemoryAllocator::contains(block);
    free(block);
    return reached;
}

}  // namespace zlibc
