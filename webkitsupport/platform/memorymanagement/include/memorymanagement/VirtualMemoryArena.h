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
    // Commits exactly the range (whole pages) when the budget allows and the system agrees. The
    // first `stillCommitted` bytes are pages the system still holds (kept pages, below): they are
    // counted like the rest but not committed again.
    bool commit(void* address, std::size_t size, std::size_t stillCommitted = 0);
    // Decommits the range and gives its bytes back to the budget.
    void decommit(void* address, std::size_t size);
    // Gives the bytes back to the budget and leaves the pages with the system (kept pages);
    // answers the available commit above the reserve after it (0 when there is none).
    std::size_t uncount(std::size_t size);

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

// Pages that the main heap's trim gave back but that the system still holds, so that the next
// growth of the heap's break uses them without faulting them in again: one run [start, start +
// size) starting at the heap's break. They count as decommitted in every figure (the budget's
// committed bytes and available commit, the heap's committed bytes, hence the low-memory check
// and the shrink's "freed" count): the trim gives their bytes back to the budget at once, and a
// growth over them counts them again before it uses them. What the system holds beyond the
// budget is therefore at most the bound. An ordinary trim keeps up to 1 MB or a quarter of the
// heap's footprint after the trim, whichever is smaller. A trim that the free of a large block
// started (a chunk of kLargeBlock bytes or more: a 10 MB body, a bridge payload's buffer) keeps
// up to 16 MB, but never more than the available commit above the reserve, so that what the
// system holds stays below the budget less the reserve when the trim runs. Pages above the bound
// are decommitted at the trim; the whole run is decommitted by the idle shrink and before the
// out-of-memory chain runs.
class KeptPages {
public:
    static constexpr std::size_t kMaxBytes = 0x100000;
    static constexpr std::size_t kLargeBlock = 0x40000;
    static constexpr std::size_t kMaxLargeBytes = 0x1000000;

    // The trim gave back [address, address + size) below the run (the heap's new break); the
    // bytes go back to the budget, the pages join the run up to the bound for this footprint
    // (the larger bound when the free of a chunk of `freedChunk` >= kLargeBlock bytes trims).
    void keep(CommitBudget& budget, void* address, std::size_t size, std::size_t footprint,
              std::size_t freedChunk = 0);
    // Commits [address, address + size) for a growth of the break, reusing the run's pages where
    // it starts at address. As CommitBudget::commit.
    bool commit(CommitBudget& budget, void* address, std::size_t size);
    // Decommits the whole run.
    void release();
    std::size_t bytes();

private:
    void decommitLocked(char* from, char* to);

    MemoryLock mutex_;  // taken inside the heap's growth and trim, before the budget's mutex
    char* start_ = nullptr;
    std::size_t size_ = 0;
};

struct VirtualMemoryArena {
    static VirtualMemoryArena& instance();

    std::atomic<std::uintptr_t> base{0};
    ArenaAddressSpace addressSpace;
    CommitBudget budget;
    KeptPages kept;
};

// Reserves size bytes and sets the budget; the reserve margin is the larger of budget / 16 and
// 4 MB, in whole pages. False (nothing changed) when the reservation fails.
bool initializeArena(std::size_t size, std::size_t budget);

// The low-memory check that a commit nearing the end of the budget runs (none by default). It
// runs with the budget's mutex held.
void setLowMemoryCheck(void (*check)());

}  // namespace Zephrin::Platform
