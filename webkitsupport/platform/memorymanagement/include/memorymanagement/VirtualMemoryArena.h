// One reservation of address space, handed out from both ends of its free interval, and a
// budget of committed memory kept apart from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memorymanagement/Lock.h"

namespace Zephrin::Platform {

// The free address space is the single interval [low, high); everything below low and from
// high up is handed out.
class ArenaAddressSpace {
public:
    // An address aligned to `alignment` (a power of two) with size bytes free after it, or 0.
    // With randomEnd, bit 3 of the host tick decides the end (set: low); otherwise an alignment
    // of 4096 takes the preferred end and any other alignment the other end.
    std::uintptr_t allocate(std::size_t size, std::size_t alignment, bool randomEnd);
    // Takes a block back when it borders the free interval; false (nothing changes) otherwise.
    bool release(std::uintptr_t address, std::size_t size);

    void reset(std::uintptr_t base, std::size_t size, bool preferLow);
    std::size_t freeBytes() const {
        return high_.load(std::memory_order_relaxed) - low_.load(std::memory_order_relaxed);
    }

private:
    MemoryLock mutex_;
    std::atomic<std::uintptr_t> low_{0};
    std::atomic<std::uintptr_t> high_{0};
    bool preferLow_ = false;
};

class CommitBudget {
public:
    // Whether size more bytes fit the budget; when the commit would leave no more than the
    // reserve, the low-memory check runs first.
    bool canCommit(std::size_t size);
    // Commits exactly the range (whole pages) when the budget allows and the system agrees.
    bool commit(void* address, std::size_t size);
    // Decommits the range and gives its bytes back to the budget.
    void decommit(void* address, std::size_t size);

    void reset(std::size_t budget);
    std::size_t available();
    std::size_t committed();
    std::size_t reserve() const { return reserve_; }

private:
    MemoryLock mutex_;
    std::size_t reserve_ = 0;
    std::size_t budget_ = 0;
    std::size_t committed_ = 0;
};

struct VirtualMemoryArena {
    static VirtualMemoryArena& instance();

    std::atomic<std::uintptr_t> base{0};
    ArenaAddressSpace addressSpace;
    CommitBudget budget;
};

// Reserves size bytes and sets the budget; the reserve margin is the larger of budget / 16 and
// 4 MB, in whole pages. False (nothing changed) when the reservation fails.
bool initializeArena(std::size_t size, std::size_t budget);

// The low-memory check that a commit nearing the end of the budget runs (none by default). It
// runs with the budget's mutex held.
void setLowMemoryCheck(void (*check)());

}  // namespace Zephrin::Platform
