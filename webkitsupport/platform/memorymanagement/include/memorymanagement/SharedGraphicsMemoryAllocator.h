// The shared graphics heap: the second heap instance, inside one block of host shared memory
// that the Java side maps too ("ZephrinWebKitHeap" and the process id). Canvases are allocated
// here and named to the Java side by their offset from base(). Not part of the arena, the commit
// budget or the out-of-memory chain: a full heap answers null.
#pragma once

#include <cstddef>

namespace Zephrin::Platform {

class SharedGraphicsMemoryAllocator {
public:
    static constexpr std::size_t kSize = 3466240;

    // Creates and maps the block and the heap once (main thread; not locked). Fatal when the
    // block cannot be created or mapped.
    static void initialize();
    static void* allocate(std::size_t size);
    // False (nothing done) for a block outside the shared memory.
    static bool free(void* block);
    static void* base();
};

}  // namespace Zephrin::Platform
