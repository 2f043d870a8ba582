// The main heap: the first heap instance, growing by committing arena pages at its break, within
// a fixed limit (half of the arena).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zephrin::Platform {

class MemoryAllocator {
public:
    // Places the heap at base with size bytes of room (rounded down to pages). Start-up only.
    static void initialize(std::uintptr_t base, std::size_t size);
    // The heap's break-style source over the arena's commit budget.
    static void* moreCore(std::ptrdiff_t increment);

    static void* malloc(std::size_t size);
    static void* calloc(std::size_t count, std::size_t size);
    static void* realloc(void* block, std::size_t size);
    static void free(void* block);
    static void* memalign(std::size_t alignment, std::size_t size);
    // Up to count blocks of size bytes under one hold of the heap's lock; answers how many.
    static std::size_t mallocBatch(std::size_t size, void** blocks, std::size_t count);
    // Frees count blocks under one hold of the heap's lock, each with free's checks.
    static void freeBatch(void* const* blocks, std::size_t count);
    // Frees the blocks that wait in the heap's quarantine (only a build with heap marks has one).
    static void releaseQuarantine();

    // The heap's place (0 before start-up), limit and committed bytes.
    static std::uintptr_t base();
    static std::size_t limit();
    static std::size_t committed();
    // Whether the heap's block at this address is in use (as free checks it) in a chunk of at
    // most maxChunk bytes, with the chunk's size.
    static bool blockInUse(const void* block, std::size_t maxChunk, std::size_t* chunkBytes);
    // Whether an address lies in the heap's room.
    static bool contains(const void* address);
};

}  // namespace Zephrin::Platform
