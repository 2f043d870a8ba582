// The memory manager: the arena's counters, the commit and decommit of engine regions, and the
// pool of 64 KB aligned blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memorymanagement/ZephrinMalloc.h"
#include "memorymanagement/Lock.h"
#include "zlibc/heap_marks.h"

namespace Zephrin::Platform {

class MemoryManager {
public:
    ZEPHRIN_MAIN_HEAP_OBJECT

    static std::uintptr_t arenaBase();
    static std::size_t freeAddressSpace();  // read without a lock
    static std::size_t availableCommit();
    static std::size_t commitReserve();  // read without a lock
    static std::size_t committedBytes();

    // The one manager, made by the memory start-up; null before it.
    static MemoryManager* instance();
    static void setInstance(MemoryManager* manager);

    // Commits the range, retrying through the out-of-memory chain (null when it gives up); an
    // executable region's pages become readable, writable and executable.
    void* commitVirtualMemory(void* address, std::size_t size);
    // An executable region's pages lose execute first; then the range is decommitted.
    void decommitVirtualMemory(void* address, std::size_t size);

    // The address space a pool block takes from the arena: the 64 KB block and, under
    // AddressSanitizer, as much again after it, reserved, never committed and poisoned (its red
    // zone: a read past a block into the next one is reported).
    static constexpr std::size_t kAlignedBlockSpan = ZEPHRIN_HEAP_MARKS ? 0x20000 : 0x10000;

    // A committed 64 KB block (zero-filled: fresh and decommitted pages read as zero), or null.
    void* takeAlignedBlock();
    // Takes a live pool block back (decommitted); false for anything else.
    bool giveAlignedBlock(void* block);
    // After a region or block went back to the arena, gives back the held blocks and regions
    // that now border the free address space, until a pass gives nothing back.
    void returnHeldMemory();

private:
    bool releaseFreeBlocks();

    // Guards the pool's lists (kept in static storage beside the regions' maps).
    MemoryLock mutex_;
};

}  // namespace Zephrin::Platform
