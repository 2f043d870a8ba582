// The memory manager's read-only view of the arena's counters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zephrin::Platform {

class MemoryManager {
public:
    static std::uintptr_t arenaBase();
    static std::size_t freeAddressSpace();  // read without a lock
    static std::size_t availableCommit();
    static std::size_t commitReserve();  // read without a lock
    static std::size_t committedBytes();
};

}  // namespace Zephrin::Platform
