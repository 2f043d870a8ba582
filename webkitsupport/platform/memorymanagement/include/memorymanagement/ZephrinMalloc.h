// The main heap's front end. Every allocation of the system and of the engine reaches the main
// heap through these (zlibc's malloc family forwards here in every program that links them); the
// first call starts memory. A failed allocation runs the out-of-memory chain and is retried while
// the chain answers that memory was freed.
#pragma once

#include <cstddef>
#include <new>

void* zephrinMalloc(std::size_t size);
// A null block allocates.
void* zephrinRealloc(void* block, std::size_t size);
// A count times size that overflows can never be served: the chain runs and null is answered.
void* zephrinCalloc(std::size_t count, std::size_t size);
void* zephrinMemalign(std::size_t alignment, std::size_t size);
// Null is ignored.
void zephrinFree(void* block);
// Null for a null text; else a copy with its terminator, or null.
char* zephrinStrDup(const char* text);

namespace Zephrin::Platform {
// Small blocks freed through the front end are kept per thread for the thread's next requests
// (blocks in use for the heap and its figures). Every cache goes back to the heap: the calling
// thread's at once, every other thread's at its next allocation or free.
void flushThreadCaches();
// Blocks the threads' caches hold.
std::size_t threadCacheBlocks();

void* allocateGraphicsMemory(std::size_t size);
void freeGraphicsMemory(void* block);
}  // namespace Zephrin::Platform

// Put in a class body: the class's objects and arrays come from the main heap. The allocation
// functions are noexcept, so a failed allocation (after the out-of-memory chain) makes the
// new-expression answer null instead of throwing; callers check. The global operators are not
// replaced anywhere: a library cannot take them over without taking them from the whole process.
#define ZEPHRIN_MAIN_HEAP_OBJECT                                                                      \
    static void* operator new(std::size_t size) noexcept { return zephrinMalloc(size); }             \
    static void* operator new[](std::size_t size) noexcept { return zephrinMalloc(size); }           \
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                    \
        return zephrinMalloc(size);                                                                   \
    }                                                                                                 \
    static void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                  \
        return zephrinMalloc(size);                                                                   \
    }                                                                                                 \
    static void* operator new(std::size_t size, std::align_val_t alignment) noexcept {               \
        return zephrinMemalign(static_cast<std::size_t>(alignment), size);                           \
    }                                                                                                 \
    static void* operator new[](std::size_t size, std::align_val_t alignment) noexcept {             \
        return zephrinMemalign(static_cast<std::size_t>(alignment), size);                           \
    }                                                                                                 \
    static void* operator new(std::size_t, void* place) noexcept { return place; }                   \
    static void operator delete(void* block) noexcept { zephrinFree(block); }                        \
    static void operator delete[](void* block) noexcept { zephrinFree(block); }                      \
    static void operator delete(void* block, std::align_val_t) noexcept { zephrinFree(block); }      \
    static void operator delete[](void* block, std::align_val_t) noexcept { zephrinFree(block); }    \
    static void operator delete(void*, void*) noexcept {}
