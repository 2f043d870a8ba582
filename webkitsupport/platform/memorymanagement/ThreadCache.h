// The front end's per-thread cache of small main-heap blocks (ThreadCache.cpp). A cached block
// stays a main-heap block in use; the cache only decides which thread gets it next.
#pragma once

#include <cstddef>

#include "zlibc/heap_marks.h"

namespace Zephrin::Platform::threadcache {

// A block of at least size bytes from the calling thread's cache (refilled from the heap in a
// batch when empty), or null when the size is not cached or no block could be had.
void* allocate(std::size_t size);

// Takes a block being freed into the calling thread's cache and answers true, or answers false
// and leaves the block to the heap's own free (not cached: a large block, an address outside the
// heap, a chunk not in use, a thread whose cache is closed). A block already in a cache ends the
// process as the heap's double-free check does.
bool release(void* block);

// Ends the process as the heap's realloc check does when the block sits in a cache (freed).
void checkNotCached(void* block);

// The calling thread's cache goes back to the heap; answers whether it held anything.
bool flush();

#if ZEPHRIN_HEAP_MARKS
// Every thread's line of freed blocks goes back to the heap; run by the heap, with its lock held,
// before it grows and at the idle shrink. Answers whether any block waited.
bool releaseWaiting();
#endif

}  // namespace Zephrin::Platform::threadcache
