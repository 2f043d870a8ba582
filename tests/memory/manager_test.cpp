#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "maps.h"
#include "memory_support.h"
#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "quemo/thread.h"

namespace {

using namespace Zephrin::Platform;

constexpr std::size_t kMB = 0x100000;

std::string virtualMemoryLine(std::size_t size) {
    return "Zephrin initializing virtual memory: " + std::to_string(size);
}

// ---- Start-up ---------------------------------------------------------------------------------------

struct Room {
    std::size_t cap;  // 0: as much as the machine has
    std::size_t arena;
    std::size_t budget;
};
// "cap 200 MB, arena 200 MB, budget 128 MB" in test lists and failures.
void PrintTo(const Room& r, std::ostream* os) {
    *os << "cap " << r.cap / kMB << " MB, arena " << r.arena / kMB << " MB, budget " << r.budget / kMB << " MB";
}

class StartUp : public testing::TestWithParam<Room> {};

TEST_P(StartUp, ReservationStepsDownToTheRoomTheHostHas) {
    const Room room = GetParam();
    WindowsServices::setReservationCap(room.cap);
    EXPECT_EQ(pageSize(), 4096u);  // starts memory

    EXPECT_EQ(MemoryAllocator::limit(), room.arena / 2);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), room.arena - room.arena / 2);
    EXPECT_EQ(MemoryManager::availableCommit() + MemoryManager::committedBytes(), room.budget);
    EXPECT_TRUE(MemoryAllocator::contains(MemoryManager::instance()));  // made on the main heap

    // One line per reservation tried, 256 MB first, then the heap's line.
    const auto lines = ztest::debugTexts();
    ASSERT_EQ(lines.size(), (256 * kMB - room.arena) / (4 * kMB) + 2);
    EXPECT_EQ(lines.front(), virtualMemoryLine(256 * kMB));
    EXPECT_EQ(lines[lines.size() - 2], virtualMemoryLine(room.arena));
    EXPECT_EQ(lines.back(), "Zephrin initializing memory allocator: " + std::to_string(room.arena / 2));

    initializeMemoryManagement();  // once only
    EXPECT_EQ(ztest::debugTexts().size(), lines.size());
}

INSTANTIATE_TEST_SUITE_P(Room, StartUp,
                         testing::Values(Room{0, 256 * kMB, 128 * kMB}, Room{200 * kMB, 200 * kMB, 128 * kMB},
                                         Room{100 * kMB, 100 * kMB, 100 * kMB}, Room{12 * kMB, 12 * kMB, 12 * kMB}),
                         [](const testing::TestParamInfo<Room>& room) {
                             return room.param.cap == 0 ? std::string("NoCap")
                                                        : "Cap" + std::to_string(room.param.cap / kMB) + "MB";
                         });

TEST(StartUpDeathTest, NoRoomFor12MBIsFatalAfterTheLines) {
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            WindowsServices::setReservationCap(12 * kMB - 1);
            initializeMemoryManagement();
        },
        "0: Zephrin initializing virtual memory: 268435456\n0: Zephrin initializing virtual memory: "
        "264241152\n(.|\n)*0: Zephrin initializing virtual memory: 12582912\n0: Webkit Crashed @ "
        "webkitsupport/platform/ZephrinPlatformMemory, 453, Zephrin::Platform::initializeMemoryManagement");
}

// ---- Regions ----------------------------------------------------------------------------------------

TEST(Regions, ARegionReleasedInTheMiddleIsReusedForTheSameSize) {
    std::size_t size = kMB;
    void* a = reserveVirtualMemory(size, false);
    void* b = reserveVirtualMemory(size, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, kMB);  // unchanged
    const std::size_t freeBefore = MemoryManager::freeAddressSpace();
    releaseVirtualMemory(a);  // b lies between it and the free space
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeBefore);
    EXPECT_EQ(reserveVirtualMemory(size, false), a);
    releaseVirtualMemory(a);
    std::size_t twice = 2 * kMB;
    void* c = reserveVirtualMemory(twice, false);
    EXPECT_NE(c, a);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeBefore - 2 * kMB);
}

TEST(Regions, AHeldRegionReturnsOnceTheSpaceUpToItHasReturned) {
    const std::size_t freeAtStart = (pageSize(), MemoryManager::freeAddressSpace());
    std::size_t size = kMB;
    void* a = reserveVirtualMemory(size, false);
    void* b = reserveVirtualMemory(size, false);
    releaseVirtualMemory(a);  // held
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeAtStart - 2 * kMB);
    releaseVirtualMemory(b);  // borders the free space, and then so does a
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeAtStart);
    EXPECT_NE(reserveVirtualMemory(size, false), nullptr);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeAtStart - kMB);
}

TEST(Regions, ExecutableRegionsAreExecutableOnlyWhileCommitted) {
    std::size_t size = 0x10000;
    auto* code = static_cast<char*>(reserveVirtualMemory(size, true));
    auto* data = static_cast<char*>(reserveVirtualMemory(size, false));
    const std::size_t committed = MemoryManager::committedBytes();
    ASSERT_EQ(commitVirtualMemory(code, 0x2000), code);
    ASSERT_EQ(commitVirtualMemory(data, 0x2000), data);
    EXPECT_EQ(MemoryManager::committedBytes(), committed + 0x4000);
    EXPECT_EQ(ztest::protectionAt(code), "rwxp");
    EXPECT_EQ(ztest::protectionAt(code + 0x1000), "rwxp");
    EXPECT_EQ(ztest::protectionAt(code + 0x2000), "---p");
    EXPECT_EQ(ztest::protectionAt(data), "rw-p");
    code[0] = 1;
    decommitVirtualMemory(code, 0x2000);
    EXPECT_EQ(ztest::protectionAt(code), "---p");
    EXPECT_EQ(MemoryManager::committedBytes(), committed + 0x2000);
    decommitVirtualMemory(data, 0x2000);
    EXPECT_EQ(ztest::protectionAt(data), "---p");
}

// ---- Aligned memory -----------------------------------------------------------------------------

TEST(AlignedMemory, SixtyFourKilobytesComeFromThePoolAndGoBackThere) {
    auto* block = static_cast<unsigned char*>(allocateAlignedMemory(4096, 65536));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 65536, 0u);
    EXPECT_FALSE(MemoryAllocator::contains(block));
    const std::size_t committed = MemoryManager::committedBytes();
    for (std::size_t i = 0; i < 65536; i += 997) EXPECT_EQ(block[i], 0) << i;
    std::memset(block, 0xA5, 65536);
    freeAlignedMemory(block);
    EXPECT_EQ(MemoryManager::committedBytes(), committed - 65536);
    auto* again = static_cast<unsigned char*>(allocateAlignedMemory(64, 65536));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again) % 65536, 0u);
    for (std::size_t i = 0; i < 65536; i += 997) EXPECT_EQ(again[i], 0) << i;
    freeAlignedMemory(again);
}

TEST(AlignedMemory, AHeldPoolBlockReturnsOnceTheSpaceUpToItHasReturned) {
    // Measured after the first block: aligning it may leave a gap at the arena's end.
    void* first = allocateAlignedMemory(65536, 65536);
    const std::size_t freeBelowFirst = MemoryManager::freeAddressSpace();
    void* second = allocateAlignedMemory(65536, 65536);  // between the first and the free space
    freeAlignedMemory(first);                             // held in the pool
    const std::size_t span = MemoryManager::kAlignedBlockSpan;  // 64 KB, twice that under ASan
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeBelowFirst - span);
    freeAlignedMemory(second);
    EXPECT_EQ(MemoryManager::freeAddressSpace(), freeBelowFirst + span);
}

TEST(AlignedMemory, OtherSizesComeZeroedFromTheMainHeap) {
    // A dirty block of the size first, so that the aligned one is likely to reuse it.
    void* dirty = zephrinMalloc(65535);
    std::memset(dirty, 0x5A, 65535);
    zephrinFree(dirty);
    auto* block = static_cast<unsigned char*>(allocateAlignedMemory(16, 65535));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(MemoryAllocator::contains(block));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    for (std::size_t i = 0; i < 65535; ++i) ASSERT_EQ(block[i], 0) << i;
    auto* wide = static_cast<unsigned char*>(allocateAlignedMemory(4096, 100));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 4096, 0u);
    EXPECT_TRUE(MemoryAllocator::contains(wide));
    const std::size_t committed = MemoryManager::committedBytes();
    freeAlignedMemory(block);  // back to the heap: the pool's commit does not change
    freeAlignedMemory(wide);
    freeAlignedMemory(nullptr);
    EXPECT_LE(MemoryManager::committedBytes(), committed);
    EXPECT_TRUE(MemoryAllocator::contains(zephrinMalloc(65535)));
}

// The engine's out-of-memory handler may free pool blocks (as its collector does), so taking a
// block must not run the chain while the pool is half-way through its bookkeeping, even when
// the main heap is full.
TEST(AlignedMemory, TakingABlockWithTheMainHeapFullRunsNoChainInsideThePool) {
    WindowsServices::setReservationCap(16 * kMB);  // an 8 MB heap in a 16 MB budget
    hollowreed::quemo::setMainThread();
    mtest::RecordingClient client;
    setClient(&client);
    void* first = allocateAlignedMemory(65536, 65536);
    ASSERT_NE(first, nullptr);
    struct FreeingHandler final : OutOfMemoryHandlerInterface {
        void* block = nullptr;
        int calls = 0;
        std::size_t handleOutOfMemory(std::size_t) override {
            ++calls;
            if (block == nullptr) return 0;
            freeAlignedMemory(block);
            block = nullptr;
            return 1000;
        }
        void shrinkMemory() override {}
    } handler;
    handler.block = first;
    setOOMHandler(&handler);

    // Fill the main heap without the chain until not even the smallest block fits.
    std::vector<void*> filler;
    for (const std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{256}, std::size_t{1}})
        while (void* p = MemoryAllocator::malloc(size)) filler.push_back(p);

    void* second = allocateAlignedMemory(65536, 65536);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 65536, 0u);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(MemoryManager::instance()->giveAlignedBlock(second));
    EXPECT_TRUE(MemoryManager::instance()->giveAlignedBlock(first));
    EXPECT_FALSE(MemoryManager::instance()->giveAlignedBlock(first));
    for (void* p : filler) MemoryAllocator::free(p);
    setClient(nullptr);
}

// ---- Main heap --------------------------------------------------------------------------------------

TEST(MainHeap, GrowthPastTheLimitIsRefusedWithTheLine) {
    WindowsServices::setReservationCap(32 * kMB);  // a 16 MB heap
    initializeMemoryManagement();
    const std::size_t committed = MemoryAllocator::committed();
    const std::size_t room = MemoryAllocator::limit() - committed - 4096;
    // Drive the heap's source directly, leaving 4 KB below the limit, and back.
    ASSERT_EQ(MemoryAllocator::moreCore(static_cast<std::ptrdiff_t>(room)),
              reinterpret_cast<void*>(MemoryAllocator::base() + committed));
    simhost::clearDebugLines();
    EXPECT_EQ(MemoryAllocator::moreCore(0x10000), moreCoreFailure());
    EXPECT_EQ(ztest::debugTexts(), std::vector<std::string>{"moreCore failed. request: 65536, current committed: " +
                                                             std::to_string(committed + room)});
    EXPECT_EQ(MemoryAllocator::moreCore(-static_cast<std::ptrdiff_t>(room)),
              reinterpret_cast<void*>(MemoryAllocator::base() + committed));
    EXPECT_EQ(MemoryAllocator::committed(), committed);
}

// Pages of [from, from + size) that the system holds.
std::size_t residentPages(std::uintptr_t from, std::size_t size) {
    std::vector<unsigned char> pages(size / 4096);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(from), size, pages.data()), 0);
    std::size_t n = 0;
    for (unsigned char p : pages) n += p & 1;
    return n;
}

// A trim leaves the budget's and the heap's figures as a decommit would, keeps the pages above the
// new break up to the bound (1 MB here: a quarter of the footprint is more), hands them to the
// next growth with their contents, and decommits the rest at the idle shrink or before the
// engine's handler is asked for memory.
TEST(MainHeap, ATrimKeepsPagesUpToTheBoundUntilShrinkOrTheChain) {
    WindowsServices::setReservationCap(64 * kMB);  // a 32 MB heap
    initializeMemoryManagement();
    hollowreed::quemo::setMainThread();
    KeptPages& kept = VirtualMemoryArena::instance().kept;
    kept.release();
    const std::size_t heapCommitted = MemoryAllocator::committed();
    const std::uintptr_t brk = MemoryAllocator::base() + heapCommitted;
    auto grow = [](std::size_t n) { return MemoryAllocator::moreCore(static_cast<std::ptrdiff_t>(n)); };
    auto trim = [](std::size_t n) { return MemoryAllocator::moreCore(-static_cast<std::ptrdiff_t>(n)); };

    ASSERT_EQ(grow(8 * kMB), reinterpret_cast<void*>(brk));
    std::memset(reinterpret_cast<void*>(brk), 0x5a, 8 * kMB);
    const std::size_t budgetCommitted = MemoryManager::committedBytes();
    trim(3 * kMB);
    EXPECT_EQ(MemoryManager::committedBytes(), budgetCommitted - 3 * kMB);
    EXPECT_EQ(MemoryAllocator::committed(), heapCommitted + 5 * kMB);
    const std::uintptr_t keptFrom = brk + 5 * kMB;
    EXPECT_EQ(kept.bytes(), kMB);
    EXPECT_EQ(residentPages(keptFrom, kMB), kMB / 4096);
    EXPECT_EQ(residentPages(keptFrom + kMB, 2 * kMB), 0u);

    // The next growth counts the kept pages again and finds what was written there.
    ASSERT_EQ(grow(0x10000), reinterpret_cast<void*>(keptFrom));
    EXPECT_EQ(MemoryManager::committedBytes(), budgetCommitted - 3 * kMB + 0x10000);
    EXPECT_EQ(*reinterpret_cast<unsigned char*>(keptFrom + 0xffff), 0x5a);
    EXPECT_EQ(kept.bytes(), kMB - 0x10000);

    // Growth past the kept run commits the rest as usual (fresh pages read as zero).
    ASSERT_EQ(grow(2 * kMB), reinterpret_cast<void*>(keptFrom + 0x10000));
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_EQ(*reinterpret_cast<unsigned char*>(keptFrom + kMB - 1), 0x5a);
    EXPECT_EQ(*reinterpret_cast<unsigned char*>(keptFrom + kMB), 0);

    // The idle shrink decommits the run, and leaves the "freed" count to what the figures say.
    trim(kMB);
    ASSERT_EQ(kept.bytes(), kMB);
    LowMemoryNotifier::instance().check();
    const std::size_t available = MemoryManager::availableCommit();
    shrinkMemoryUsage();
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_EQ(MemoryManager::availableCommit(), available);
    EXPECT_EQ(residentPages(MemoryAllocator::base() + MemoryAllocator::committed(), kMB), 0u);

    // So does the out-of-memory chain, before the engine's handler runs.
    trim(kMB);
    ASSERT_EQ(kept.bytes(), kMB);
    struct Handler final : OutOfMemoryHandlerInterface {
        std::size_t keptAtCall = ~std::size_t{0};
        std::size_t handleOutOfMemory(std::size_t) override {
            keptAtCall = VirtualMemoryArena::instance().kept.bytes();
            return 1000;
        }
        void shrinkMemory() override {}
    } handler;
    setOOMHandler(&handler);
    EXPECT_EQ(handleOOM(64), 1);
    EXPECT_EQ(handler.keptAtCall, 0u);
    EXPECT_EQ(residentPages(MemoryAllocator::base() + MemoryAllocator::committed(), kMB), 0u);
    trim(MemoryAllocator::committed() - heapCommitted);
}

// The free of a large block keeps what its trim gives back up to the larger bound, never past the
// available commit above the reserve: the figures are those of a decommit, and the next large
// block of the heap reuses the pages as they are.
TEST(MainHeap, AFreedLargeBlockKeepsItsPagesUpToTheAvailableCommitAboveTheReserve) {
    WindowsServices::setReservationCap(64 * kMB);  // a 64 MB budget, a 4 MB reserve, a 32 MB heap
    initializeMemoryManagement();
    KeptPages& kept = VirtualMemoryArena::instance().kept;
    kept.release();
    const std::size_t outsideHeap = MemoryManager::committedBytes() - MemoryAllocator::committed();
    auto brk = [] { return MemoryAllocator::base() + MemoryAllocator::committed(); };

    auto* block = static_cast<unsigned char*>(zephrinMalloc(10 * kMB));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, 10 * kMB);
    zephrinFree(block);
    EXPECT_GE(kept.bytes(), 10 * kMB - 0x10000);
    EXPECT_LE(kept.bytes(), KeptPages::kMaxLargeBytes);
    EXPECT_EQ(MemoryManager::committedBytes() - MemoryAllocator::committed(), outsideHeap);
    EXPECT_EQ(residentPages(brk(), 9 * kMB), 9 * kMB / 4096);  // the written ones, still there

    // The same block again lies on the kept pages, which hold what was written there.
    auto* again = static_cast<unsigned char*>(zephrinMalloc(10 * kMB));
    ASSERT_EQ(again, block);
    EXPECT_EQ(again[5 * kMB], 0x5a);
    EXPECT_EQ(MemoryManager::committedBytes() - MemoryAllocator::committed(), outsideHeap);

    zephrinFree(again);

    // With the budget nearly used up (a region outside the heap, a block held in it), the free of
    // a large block keeps only what lies above the reserve.
    kept.release();
    std::size_t elsewhere = (MemoryManager::freeAddressSpace() - kMB) & ~std::size_t{0xffff};
    void* region = reserveVirtualMemory(elsewhere, false);
    ASSERT_NE(region, nullptr);
    ASSERT_EQ(commitVirtualMemory(region, elsewhere), region);
    void* held = zephrinMalloc(MemoryManager::availableCommit() - MemoryManager::commitReserve() - 2 * kMB);
    ASSERT_NE(held, nullptr);
    block = static_cast<unsigned char*>(zephrinMalloc(4 * kMB));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, 4 * kMB);
    zephrinFree(block);
    const std::size_t spare = MemoryManager::availableCommit() - MemoryManager::commitReserve();
    ASSERT_LT(spare, 4 * kMB);
    EXPECT_EQ(kept.bytes(), std::max(spare & ~std::size_t{4095}, kMB));
    EXPECT_EQ(residentPages(brk() + kept.bytes(), 3 * kMB - kept.bytes()), 0u);
    zephrinFree(held);
    decommitVirtualMemory(region, elsewhere);
    releaseVirtualMemory(region);
    kept.release();
}

}  // namespace
