// Memory start-up and the virtual-memory services the engine imports: regions of arena address
// space that the engine commits page by page (some executable), and 64 KB aligned blocks.
#pragma once

#include <cstddef>

namespace Zephrin::Platform {

// Reserves the arena (256 MB, stepping down by 4 MB; fatal below 12 MB), places the main heap in
// half of it and creates the memory manager. Runs once; the first allocation or the start-up
// runs it, whichever comes first.
void initializeMemoryManagement();

// 4096, whatever the machine's page size.
std::size_t pageSize();
// A region of size bytes of uncommitted address space, or null when the out-of-memory chain
// gives up. A released region of exactly that size is reused.
void* reserveVirtualMemory(std::size_t& size, bool executable);
// Gives a region back (its pages decommitted first).
void releaseVirtualMemory(void* address);
// Commits a range of a region (read-write, plus execute for an executable region); null when
// the out-of-memory chain gives up.
void* commitVirtualMemory(void* address, std::size_t size);
void decommitVirtualMemory(void* address, std::size_t size);
// Zero-filled memory: a size of exactly 65,536 takes a 64 KB-aligned block of the pool, any
// other size a main-heap block with that alignment. Null when the out-of-memory chain gives up.
void* allocateAlignedMemory(std::size_t alignment, std::size_t size);
// A live pool block goes back to the pool; anything else to the main heap.
void freeAlignedMemory(void* block);

}  // namespace Zephrin::Platform
