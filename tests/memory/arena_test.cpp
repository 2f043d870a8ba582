/*
 * Exercises the process-wide virtual memory arena. It hands out address space from the low or high
 * end of one reserved range and takes blocks back only at the edge of what is handed out. It also
 * keeps a commit budget that holds back a reserve and runs a low-memory check near its end. Each
 * test calls initializeArena again; a successful call replaces what VirtualMemoryArena::instance()
 * and MemoryManager report, and a failed one leaves the old arena. The simulated host's clock
 * decides which end a request takes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/WindowsServices.h"
#include "simhost/host.h"

namespace {

using namespace Zephrin::Platform;

constexpr std::size_t kMB = 1u << 20;

// Running total of low-memory check calls, read only by the budget test that installs countCheck.
int gChecks = 0;
void countCheck() {
    ++gChecks;
}

ArenaAddressSpace& space() {
    return VirtualMemoryArena::instance().addressSpace;
}
CommitBudget& budget() {
    return VirtualMemoryArena::instance().budget;
}

// An arena whose preferred end (for 4096 alignment) is the low one, or the high one.
std::uintptr_t arenaPreferring(bool low, std::size_t size = 16 * kMB, std::size_t budgetBytes = 128 * kMB) {
    // Bit 3 of the test clock at initialization picks the preferred end for 4096-aligned requests:
    // 8 sets it and gives the low end, 0 clears it and gives the high end.
    simhost::useTestClock(low ? 8 : 0);
    EXPECT_TRUE(initializeArena(size, budgetBytes));
    return MemoryManager::arenaBase();
}

TEST(Arena, NothingBeforeStartUp) {
    // With no arena set up, every query answers zero, and so do both kinds of allocate.
    EXPECT_EQ(MemoryManager::arenaBase(), 0u);
    EXPECT_EQ(space().allocate(4096, 4096, false), 0u);
    EXPECT_EQ(space().allocate(4096, 4096, true), 0u);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 0u);
    EXPECT_EQ(MemoryManager::availableCommit(), 0u);
}

TEST(Arena, ReserveIsASixteenthOfTheBudgetAndAtLeast4MB) {
    const struct {
        std::size_t budget;
        std::size_t reserve;
    } cases[] = {{128 * kMB, 8 * kMB}, {32 * kMB, 4 * kMB}, {100 * kMB, 6553600}, {100 * kMB + 100, 6553600}};
    for (const auto& c : cases) {
        // Re-initializing resets committed bytes to zero and free address space to the new size.
        ASSERT_TRUE(initializeArena(kMB, c.budget));
        EXPECT_EQ(MemoryManager::commitReserve(), c.reserve) << c.budget;
        EXPECT_EQ(MemoryManager::availableCommit(), c.budget);
        EXPECT_EQ(MemoryManager::committedBytes(), 0u);
        EXPECT_EQ(MemoryManager::freeAddressSpace(), kMB);
    }
}

TEST(Arena, FailedReservationChangesNothing) {
    ASSERT_TRUE(initializeArena(2 * kMB, 32 * kMB));
    const std::uintptr_t base = MemoryManager::arenaBase();
    // From here any reservation over 4 MB fails. The 8 MB arena cannot be made, the 2 MB arena and
    // its 32 MB budget survive, and a 4 MB arena exactly at the cap still succeeds.
    WindowsServices::setReservationCap(4 * kMB);
    EXPECT_FALSE(initializeArena(8 * kMB, 64 * kMB));
    EXPECT_EQ(MemoryManager::arenaBase(), base);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 2 * kMB);
    EXPECT_EQ(MemoryManager::availableCommit(), 32 * kMB);
    EXPECT_TRUE(initializeArena(4 * kMB, 64 * kMB));
}

TEST(Arena, CommitNearTheEndOfTheBudgetRunsTheLowMemoryCheck) {
    setLowMemoryCheck(countCheck);
    // The commit budget counts bytes, not address space: a small arena is enough.
    ASSERT_TRUE(initializeArena(140 * kMB, 128 * kMB));
    auto* base = reinterpret_cast<char*>(MemoryManager::arenaBase());
    // 128 MB left is more than the 8 MB reserve plus 119 MB, so no check runs.
    ASSERT_TRUE(budget().commit(base, 119 * kMB));
    EXPECT_EQ(gChecks, 0);
    EXPECT_TRUE(budget().commit(base + 119 * kMB, kMB));  // 9 MB left is not more than 8 + 1
    EXPECT_EQ(gChecks, 1);
    // A refused commit still runs the check and charges nothing, so committed stays at 120 MB.
    EXPECT_FALSE(budget().commit(base + 120 * kMB, 10 * kMB));  // only 8 MB left
    EXPECT_EQ(gChecks, 2);
    EXPECT_EQ(MemoryManager::committedBytes(), 120 * kMB);
    EXPECT_EQ(MemoryManager::availableCommit(), 8 * kMB);
    budget().decommit(base, 119 * kMB);
    EXPECT_EQ(MemoryManager::committedBytes(), kMB);
}

TEST(Arena, DecommittedPagesReadAsZeroWhenCommittedAgain) {
    ASSERT_TRUE(initializeArena(kMB, 32 * kMB));
    auto* page = reinterpret_cast<char*>(MemoryManager::arenaBase());
    // Committing the same 8192 bytes again after a decommit counts them once, and what was written
    // before is gone.
    ASSERT_TRUE(budget().commit(page, 8192));
    std::memset(page, 0x5A, 8192);
    budget().decommit(page, 8192);
    ASSERT_TRUE(budget().commit(page, 8192));
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[8191], 0);
    EXPECT_EQ(MemoryManager::committedBytes(), 8192u);
}

TEST(Arena, PageAlignedBlocksTakeThePreferredEndAndReleaseOnlyAtTheEdges) {
    const std::uintptr_t base = arenaPreferring(true);
    // With the low end preferred, 4096-aligned blocks stack upward: a at base, b at base + 4096, c
    // at base + 12288.
    const std::uintptr_t a = space().allocate(4096, 4096, false);
    const std::uintptr_t b = space().allocate(8192, 4096, false);
    EXPECT_EQ(a, base);
    EXPECT_EQ(b, base + 4096);
    const std::uintptr_t c = space().allocate(4096, 4096, false);
    EXPECT_FALSE(space().release(b, 8192));  // in the middle of the handed-out space
    // 4096 + 8192 + 4096 = 16384 bytes stay handed out after the refused release.
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 16 * kMB - 16384);
    // Releasing from the top edge down (c, then b, then a) succeeds each time, and the emptied
    // arena hands out base again.
    EXPECT_TRUE(space().release(c, 4096));
    EXPECT_TRUE(space().release(b, 8192));
    EXPECT_TRUE(space().release(a, 4096));
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 16 * kMB);
    EXPECT_EQ(space().allocate(4096, 4096, false), base);
}

TEST(Arena, OtherAlignmentsTakeTheOtherEnd) {
    const std::uintptr_t base = arenaPreferring(true);
    const std::uintptr_t top = base + 16 * kMB;
    // A 64 KB alignment takes the high end even with the low end preferred. It starts at top minus
    // 0x10000, rounded down to a 64 KB multiple.
    const std::uintptr_t block = space().allocate(0x10000, 0x10000, false);
    EXPECT_EQ(block, (top - 0x10000) & ~std::uintptr_t{0xFFFF});
    // 100 bytes at 64 KB alignment land a whole 0x10000 below block, so the release must cover
    // block - odd, padding included.
    const std::uintptr_t odd = space().allocate(100, 0x10000, false);
    EXPECT_EQ(odd, (block - 100) & ~std::uintptr_t{0xFFFF});
    EXPECT_TRUE(space().release(odd, block - odd));  // the block at high moves high back up
    EXPECT_TRUE(space().release(block, top - block));
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 16 * kMB);

    const std::uintptr_t highBase = arenaPreferring(false);
    EXPECT_EQ(space().allocate(4096, 4096, false), highBase + 16 * kMB - 4096);
    // Here 64 KB alignment takes the low end and gets highBase itself, so the arena base is a 64
    // KB multiple.
    EXPECT_EQ(space().allocate(0x10000, 0x10000, false), highBase);
}

TEST(Arena, RandomEndFollowsBit3OfTheTickAtTheCall) {
    const std::uintptr_t base = arenaPreferring(true);
    simhost::setTicks(0x10);  // bit 3 clear: high end, whatever was preferred
    // A random request ignores the preferred end: 1 MB at the high end starts at base + 15 MB.
    EXPECT_EQ(space().allocate(kMB, 4096, true), base + 15 * kMB);
    simhost::setTicks(0x18);  // bit 3 set: low end
    EXPECT_EQ(space().allocate(kMB, 4096, true), base);
}

TEST(Arena, RequestsLargerThanTheFreeIntervalAnswerZero) {
    // A 4 MB arena; after the first 1 MB, 3 MB stays free.
    arenaPreferring(true, 4 * kMB);
    ASSERT_NE(space().allocate(kMB, 4096, false), 0u);
    EXPECT_EQ(space().allocate(3 * kMB + 1, 4096, false), 0u);   // low end
    EXPECT_EQ(space().allocate(3 * kMB + 1, 8192, false), 0u);   // high end
    // No 2 MB-aligned start inside the free 3 MB leaves room for 3 MB.
    EXPECT_EQ(space().allocate(3 * kMB, 0x200000, false), 0u);   // fits, not once aligned
    EXPECT_NE(space().allocate(3 * kMB, 4096, false), 0u);       // exactly what is left
    EXPECT_EQ(MemoryManager::freeAddressSpace(), 0u);
}

}  // namespace
