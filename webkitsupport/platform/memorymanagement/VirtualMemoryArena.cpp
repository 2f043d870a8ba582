/*
 * Manages one reserved virtual range for the platform heaps. The address space hands out pieces
 * from either end, like two bump pointers. The commit budget counts committed bytes against a
 * fixed limit and runs the low-memory check as that limit nears. Kept pages hold a run of freed
 * pages that stay committed but are no longer counted, so the next growth at the same place can
 * reuse them. initializeArena must run first; the arena singleton ties the three parts together,
 * and the MemoryManager counters read from it.
 */
#include "memorymanagement/VirtualMemoryArena.h"

#include <algorithm>

#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/WindowsServices.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {


// Set by setLowMemoryCheck; while it is null, canCommit runs no check.
std::atomic<void (*)()> gLowMemoryCheck{nullptr};

// Bit 3 of the system tick count, used to choose which end of the arena a request takes.
bool tickBit3() {
    return (zlibc::sys_tick_count() & 8u) != 0;
}

}  // namespace

VirtualMemoryArena& VirtualMemoryArena::instance() {
    // Never deleted, so it stays usable while static destructors run at exit.
    static auto* arena = new VirtualMemoryArena;
    return *arena;
}

void setLowMemoryCheck(void (*check)()) {
    gLowMemoryCheck.store(check);
}

bool initializeArena(std::size_t size, std::size_t budget) {
    void* base = WindowsServices::reserve(size);
    if (base == nullptr) return false;
    VirtualMemoryArena& arena = VirtualMemoryArena::instance();
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    arena.base.store(address);
    // Which end page-aligned requests prefer is chosen once here, from the tick count.
    arena.addressSpace.reset(address, size, tickBit3());
    arena.budget.reset(budget);
    return true;
}

// ---- Address space ----------------------------------------------------------------------------

void ArenaAddressSpace::reset(std::uintptr_t base, std::size_t size, bool preferLow) {
    MemoryLocker locker(&mutex_);
    low_.store(base, std::memory_order_relaxed);
    high_.store(base + size, std::memory_order_relaxed);
    preferLow_ = preferLow;
}

std::uintptr_t ArenaAddressSpace::allocate(std::size_t size, std::size_t alignment, bool randomEnd) {
    MemoryLocker locker(&mutex_);
    // Without randomEnd, 4096-aligned requests go to the preferred end and every other alignment
    // goes to the opposite end, which keeps the two kinds apart.
    const bool lowEnd = randomEnd ? tickBit3() : (alignment == 4096) == preferLow_;
    const std::uintptr_t low = low_.load(std::memory_order_relaxed);
    const std::uintptr_t high = high_.load(std::memory_order_relaxed);
    const std::uintptr_t mask = alignment - 1;
    if (lowEnd) {
        // Rounds low up to the alignment, which must be a power of two for the mask to work; e.g.
        // low 0x10800 with alignment 0x1000 gives 0x11000. The start < low test catches
        // wrap-around.
        const std::uintptr_t start = (low + mask) & ~mask;
        if (start < low || start > high || size > high - start) return 0;
        low_.store(start + size, std::memory_order_relaxed);
        return start;
    }
    if (size > high - low) return 0;
    // Taken from the top and rounded down; e.g. high 0x20000, size 0x3000 and alignment 0x1000
    // give 0x1D000, which becomes the new high.
    const std::uintptr_t start = (high - size) & ~mask;
    if (start < low) return 0;
    high_.store(start, std::memory_order_relaxed);
    return start;
}

bool ArenaAddressSpace::release(std::uintptr_t address, std::size_t size) {
    MemoryLocker locker(&mutex_);
    // Only a block that adjoins the current low or high edge moves that edge back; any other block
    // answers false and its addresses stay taken.
    if (address + size == low_.load(std::memory_order_relaxed)) {
        low_.store(address, std::memory_order_relaxed);
        return true;
    }
    if (address == high_.load(std::memory_order_relaxed)) {
        high_.store(address + size, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// ---- Commit budget ------------------------------------------------------------------------------

void CommitBudget::reset(std::size_t budget) {
    MemoryLocker locker(&mutex_);
    committed_ = 0;
    budget_ = budget;
    // The reserve is a sixteenth of the budget, at least 4 MB, rounded down to a page: 128 MB
    // gives 8 MB, and 32 MB gives 4 MB.
    reserve_ = std::max<std::size_t>(budget / 16, 0x400000) & ~std::size_t{4095};
}

bool CommitBudget::canCommit(std::size_t size) {
    MemoryLocker locker(&mutex_);
    const std::size_t available = budget_ - committed_;
    // The reserve never refuses a commit; it only triggers the check. E.g. budget 128 MB with 119
    // MB committed and size 2 MB: 9 MB available is at most 8 + 2, so the check runs, yet 9 >= 2
    // still allows the commit.
    if (available <= reserve_ + size) {
        if (void (*check)() = gLowMemoryCheck.load()) check();
    }
    return available >= size;
}

bool CommitBudget::commit(void* address, std::size_t size, std::size_t stillCommitted) {
    MemoryLocker locker(&mutex_);
    if (!canCommit(size)) return false;
    // The first stillCommitted bytes are already committed (kept pages), so the system commits
    // only the rest, but the whole size is counted.
    if (stillCommitted < size &&
        !WindowsServices::commit(static_cast<char*>(address) + stillCommitted, size - stillCommitted))
        return false;
    committed_ += size;
    return true;
}

std::size_t CommitBudget::uncount(std::size_t size) {
    MemoryLocker locker(&mutex_);
    // Counts the bytes as free without decommitting them, and answers what is left above the
    // reserve; keep uses that to bound a large run.
    committed_ -= size;
    const std::size_t available = budget_ - committed_;
    return available > reserve_ ? available - reserve_ : 0;
}

void CommitBudget::decommit(void* address, std::size_t size) {
    // Decommits before the count drops, so the budget never shows room for pages that are still
    // committed.
    WindowsServices::decommit(address, size);
    MemoryLocker locker(&mutex_);
    committed_ -= size;
}

std::size_t CommitBudget::available() {
    MemoryLocker locker(&mutex_);
    return budget_ - committed_;
}

std::size_t CommitBudget::committed() {
    MemoryLocker locker(&mutex_);
    return committed_;
}

// ---- Kept pages ----------------------------------------------------------------------------------

void KeptPages::decommitLocked(char* from, char* to) {
    if (to > from) WindowsServices::decommit(from, static_cast<std::size_t>(to - from));
}

// Takes pages the heap gives back just below the current run. They leave the budget at once but
// stay committed, up to a quarter of the footprint (capped at kMaxBytes); for a large freed chunk
// the bound may rise to the spare budget (capped at kMaxLargeBytes).
void KeptPages::keep(CommitBudget& budget, void* address, std::size_t size, std::size_t footprint,
                     std::size_t freedChunk) {
    char* const start = static_cast<char*>(address);
    const std::size_t spare = budget.uncount(size);
    std::size_t bound = std::min(kMaxBytes, footprint / 4);
    if (freedChunk >= kLargeBlock) bound = std::max(bound, std::min(kMaxLargeBytes, spare));
    bound &= ~std::size_t{4095};
    MemoryLocker locker(&mutex_);
    // The new pages must end exactly where the run starts, because the run grows downward as the
    // break shrinks; otherwise the old run is decommitted.
    if (size_ != 0 && start_ != start + size) {
        decommitLocked(start_, start_ + size_);  // not adjoining: the old run goes
        size_ = 0;
    }
    start_ = start;
    size_ += size;
    // Past the bound, the highest pages are decommitted, so the run keeps the part next to the
    // break.
    if (size_ > bound) {
        decommitLocked(start_ + bound, start_ + size_);
        size_ = bound;
    }
}

bool KeptPages::commit(CommitBudget& budget, void* address, std::size_t size) {
    char* const start = static_cast<char*>(address);
    MemoryLocker locker(&mutex_);
    // Decommitting kept pages needs no budget change, because keep already uncounted them.
    if (size_ == 0 || start_ != start) {
        // Growth away from the run (not the heap's break): the run goes back to the system.
        decommitLocked(start_, start_ + size_);
        size_ = 0;
        return budget.commit(address, size);
    }
    // Growth at the run's start reuses its pages from the bottom; e.g. a 1 MB run and a 256 KB
    // request reuse 256 KB, leaving 768 KB that starts 256 KB higher.
    const std::size_t reused = std::min(size, size_);
    if (!budget.commit(address, size, reused)) return false;
    start_ += reused;
    size_ -= reused;
    return true;
}

void KeptPages::release() {
    MemoryLocker locker(&mutex_);
    // Decommits the whole run; its bytes were already uncounted when kept.
    decommitLocked(start_, start_ + size_);
    size_ = 0;
}

std::size_t KeptPages::bytes() {
    MemoryLocker locker(&mutex_);
    return size_;
}

// ---- Counters -------------------------------------------------------------------------------------

std::uintptr_t MemoryManager::arenaBase() {
    return VirtualMemoryArena::instance().base.load();
}

std::size_t MemoryManager::freeAddressSpace() {
    return VirtualMemoryArena::instance().addressSpace.freeBytes();
}

std::size_t MemoryManager::availableCommit() {
    return VirtualMemoryArena::instance().budget.available();
}

std::size_t MemoryManager::commitReserve() {
    return VirtualMemoryArena::instance().budget.reserve();
}

std::size_t MemoryManager::committedBytes() {
    return VirtualMemoryArena::instance().budget.committed();
}

}  // namespace Zephrin::Platform
