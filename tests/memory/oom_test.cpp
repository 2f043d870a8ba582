/*
 * Drives the memory front end into exhaustion and checks what follows: the engine's out-of-memory
 * handler is retried while it reports freed bytes, the platform client is told once the chain
 * gives up, and the emergency reserve is released. Off the main thread the handler is skipped and
 * the client is told at once; with no handler, or on a second give-up, the process ends. Further
 * tests check that the system library seam and the graphics calls land on the main heap, and how
 * the low-memory notice is rate-limited by a test clock and deferred to the idle shrink. Each test
 * sets the main thread, a client and, where needed, a handler before allocating.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "memory_support.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "platform/Settings.h"
#include "quemo/thread.h"
#include "zlibc/stdlib.h"

namespace {

using namespace Zephrin::Platform;
using mtest::linesEqualTo;

constexpr std::size_t kMB = 0x100000;

// A 16 MB arena: an 8 MB main heap in a 16 MB budget.
class Exhaustion : public testing::Test {
protected:
    // The 16 MB cap gives an 8 MB heap, so any request above 8 MB cannot be met; the lines are
    // cleared so each test counts only its own log.
    void SetUp() override {
        WindowsServices::setReservationCap(16 * kMB);
        initializeMemoryManagement();
        setClient(&client);
        simhost::clearDebugLines();
    }
    void TearDown() override { setClient(nullptr); }

    mtest::RecordingClient client;
};

TEST_F(Exhaustion, OnTheMainThreadTheHandlerRunsUntilItFreesNothing) {
    hollowreed::quemo::setMainThread();
    // The first call reports 1000 bytes freed, so the allocation is retried; the second reports 0,
    // which ends the chain.
    mtest::ScriptedHandler handler({1000, 0});
    setOOMHandler(&handler);
    EXPECT_TRUE(emergencyReserveHeld());

    // 9 MB exceeds the 8 MB heap, so both attempts fail and each logs a moreCore failure.
    EXPECT_EQ(zephrinMalloc(9 * kMB), nullptr);
    EXPECT_EQ(handler.sizes, (std::vector<std::size_t>{9 * kMB, 9 * kMB}));  // tried twice
    EXPECT_EQ(linesEqualTo("Calling OOM handler..."), 2);
    EXPECT_EQ(linesEqualTo("OOM handler freed 1000 bytes"), 1);
    EXPECT_EQ(linesEqualTo("OOM handler freed 0 bytes"), 1);
    EXPECT_GE(mtest::linesStartingWith("moreCore failed. request: "), 2);
    EXPECT_EQ(client.outOfMemory, 1);
    EXPECT_EQ(client.lowMemory, 1);  // two checks, one notice
    EXPECT_FALSE(emergencyReserveHeld());

    // The heap still serves what fits.
    void* block = zephrinMalloc(kMB);
    // Giving up leaves the heap usable: a 1 MB block still fits below the limit.
    EXPECT_TRUE(MemoryAllocator::contains(block));
    zephrinFree(block);
}

TEST_F(Exhaustion, OffTheMainThreadTheClientIsToldAtOnce) {
    hollowreed::quemo::setMainThread();
    mtest::ScriptedHandler handler({1000});
    setOOMHandler(&handler);
    void* answer = reinterpret_cast<void*>(1);
    // calloc(3 MB, 3) asks for 9 MB from a thread that is not the main one, so the handler is
    // never consulted.
    std::thread([&answer] { answer = zephrinCalloc(3 * kMB, 3); }).join();
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(handler.sizes.empty());
    EXPECT_EQ(linesEqualTo("Calling OOM handler..."), 0);
    EXPECT_EQ(client.outOfMemory, 1);
    EXPECT_FALSE(emergencyReserveHeld());
}

TEST_F(Exhaustion, ALaterHandlerReplacesTheFirstAndTheReserveIsMadeOnce) {
    hollowreed::quemo::setMainThread();
    // Empty scripts: each handler frees nothing on its first call, so the chain gives up after one
    // try.
    mtest::ScriptedHandler first({}), second({});
    setOOMHandler(&first);
    setOOMHandler(&second);
    EXPECT_EQ(linesEqualTo("Installing OOM handler..."), 2);
    EXPECT_EQ(linesEqualTo("OOM handler installed"), 2);
    // A realloc of null acts as a malloc, so 10 MB goes to the chain, and only the handler
    // installed last sees it.
    EXPECT_EQ(zephrinRealloc(nullptr, 10 * kMB), nullptr);
    EXPECT_TRUE(first.sizes.empty());
    EXPECT_EQ(second.sizes, std::vector<std::size_t>{10 * kMB});
    EXPECT_EQ(client.outOfMemory, 1);
}

TEST_F(Exhaustion, RequestsThatCanNeverSucceedRunTheChain) {
    hollowreed::quemo::setMainThread();
    mtest::ScriptedHandler handler({});
    setOOMHandler(&handler);
    // Near the top of size_t, this size fits no heap, yet the chain still runs once with it before
    // null is returned.
    const std::size_t huge = ~std::size_t{0} - 64;
    EXPECT_EQ(zephrinMalloc(huge), nullptr);
    EXPECT_EQ(handler.sizes, std::vector<std::size_t>{huge});
    EXPECT_EQ(client.outOfMemory, 1);
}

// The system's classes allocate through the class-level operators: no exception, a null answer.
struct Canvas {
    // The macro supplies the class-level new and delete that route the object to the main heap.
    ZEPHRIN_MAIN_HEAP_OBJECT
    char pixels[kMB];
};

TEST_F(Exhaustion, AnImpossibleOperatorNewAnswersNullAfterTheChain) {
    hollowreed::quemo::setMainThread();
    mtest::ScriptedHandler handler({});
    setOOMHandler(&handler);
    Canvas* one = new Canvas;
    EXPECT_TRUE(MemoryAllocator::contains(one));
    delete one;
    // 2^40 elements of 1 MB each ask for 2^60 bytes, so the array new fails, runs the chain once
    // and yields null rather than throwing.
    std::size_t count = std::size_t{1} << 40;
    Canvas* many = new Canvas[count];
    EXPECT_EQ(many, nullptr);
    EXPECT_EQ(handler.sizes.size(), 1u);
    EXPECT_EQ(client.outOfMemory, 1);
}

TEST(ExhaustionDeathTest, NoHandlerInstalledIsFatal) {
    // With no handler the chain logs a free of 0 bytes and the low-memory notice before the fatal
    // line.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            hollowreed::quemo::setMainThread();
            zephrinMalloc(~std::size_t{0} - 64);
        },
        "0: Calling OOM handler...\n0: OOM handler freed 0 bytes\n0: Zephrin Low Memory!\n0: Webkit Crashed @ "
        "webkitsupport/platform/OutOfMemoryHandlerInterface, 56, Zephrin::Platform::handleOOM");
}

TEST(ExhaustionDeathTest, ASecondGiveUpIsFatal) {
    mtest::RecordingClient client;
    // The first impossible request returns null after the chain gives up; the second one ends the
    // process.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            setClient(&client);
            mtest::ScriptedHandler handler({});
            setOOMHandler(&handler);
            zephrinMalloc(~std::size_t{0} - 64);
            zephrinMalloc(~std::size_t{0} - 64);
        },
        "Webkit Crashed @ webkitsupport/platform/OutOfMemoryHandlerInterface, 56, Zephrin::Platform::handleOOM");
}

// ---- Front end ---------------------------------------------------------------------------------------

TEST(FrontEnd, SmallAndEmptyRequests) {
    // A zero-byte request still yields a distinct heap block that can be freed.
    void* empty = zephrinMalloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(MemoryAllocator::contains(empty));
    zephrinFree(empty);
    zephrinFree(nullptr);

    char* copy = zephrinStrDup("");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], '\0');
    EXPECT_TRUE(MemoryAllocator::contains(copy));
    zephrinFree(copy);
    // A null string is duplicated as null, with no allocation.
    EXPECT_EQ(zephrinStrDup(nullptr), nullptr);
    char* text = zephrinStrDup("canvas");
    EXPECT_STREQ(text, "canvas");
    zephrinFree(text);
}

TEST(FrontEnd, TheSystemLibrarySeamAndTheGraphicsCallsReachTheMainHeap) {
    auto* block = static_cast<char*>(zlibc::malloc(100));
    EXPECT_TRUE(MemoryAllocator::contains(block));
    std::memcpy(block, "0123456789", 10);
    // Growing to 100000 bytes keeps the first ten bytes written before the move.
    block = static_cast<char*>(zlibc::realloc(block, 100000));
    EXPECT_TRUE(MemoryAllocator::contains(block));
    EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
    zlibc::free(block);
    // 1000 elements of 4 bytes: all 4000 bytes must read as zero.
    auto* zeros = static_cast<unsigned char*>(zlibc::calloc(1000, 4));
    EXPECT_TRUE(MemoryAllocator::contains(zeros));
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(zeros[i], 0);
    zlibc::free(zeros);
    void* pixels = allocateGraphicsMemory(4096);
    EXPECT_TRUE(MemoryAllocator::contains(pixels));
    freeGraphicsMemory(pixels);
    void* aligned = zephrinMemalign(256, 1000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
    zephrinFree(aligned);
}

// ---- Low-memory notice -------------------------------------------------------------------------------

class LowMemory : public testing::Test {
protected:
    void SetUp() override {
        // The test clock starts at 1000 ticks, so elapsed time is measured from a known point.
        simhost::useTestClock(1000);
        hollowreed::quemo::setMainThread();
        setClient(&client);
    }
    void TearDown() override { setClient(nullptr); }
    // check decides whether a notice is due; deliver passes it to the client, so both are run to
    // observe a notice.
    void checkAndDeliver() {
        LowMemoryNotifier::instance().check();
        LowMemoryNotifier::instance().deliver();
    }

    mtest::RecordingClient client;
};

TEST_F(LowMemory, OneNoticePerResetAndNoneWithinSixtySeconds) {
    checkAndDeliver();  // the first check after start tells the client
    checkAndDeliver();
    EXPECT_EQ(client.lowMemory, 1);
    // After a reset the next notice waits 60000 ticks: 59999 is too early, one more tick is
    // enough.
    resetLowMemoryNotification(true);
    simhost::advanceTicks(59999);
    checkAndDeliver();
    EXPECT_EQ(client.lowMemory, 1);
    simhost::advanceTicks(1);
    checkAndDeliver();
    EXPECT_EQ(client.lowMemory, 2);
    // Without another reset no further notice comes, however much time passes.
    simhost::advanceTicks(120000);
    checkAndDeliver();
    EXPECT_EQ(client.lowMemory, 2);
}

TEST_F(LowMemory, DisabledNoticesStillMakeTheIdlePassShrink) {
    mtest::ScriptedHandler handler({});
    setOOMHandler(&handler);
    // Turning notices off is stored in the settings; a later check still marks the shrink pending
    // though the client hears nothing.
    resetLowMemoryNotification(false);
    EXPECT_FALSE(Settings::get()->lowMemoryNotificationEnabled);
    simhost::advanceTicks(61000);
    checkAndDeliver();
    EXPECT_EQ(client.lowMemory, 0);
    simhost::clearDebugLines();
    shrinkMemoryUsage();
    EXPECT_EQ(handler.shrinks, 1);
    EXPECT_EQ(ztest::debugTexts(),
              (std::vector<std::string>{"Shrinking memory usage...", "End of memory shrinking: 0 bytes freed"}));
    // The pending mark was cleared by the previous shrink, so neither the handler nor the log sees
    // a second pass.
    shrinkMemoryUsage();  // nothing pending
    EXPECT_EQ(handler.shrinks, 1);
    EXPECT_EQ(ztest::debugTexts().size(), 2u);
}

TEST_F(LowMemory, ANoticeFromAHeapGrowthWaitsForTheIdlePass) {
    // Commit a region until 10 MB of the 128 MB budget are left (the reserve margin is 8 MB),
    // then grow the heap by more than 2 MB.
    initializeMemoryManagement();
    // The size is rounded down to a multiple of 64 KB so the region can be reserved and committed
    // whole.
    std::size_t size = (MemoryManager::availableCommit() - 10 * kMB) & ~std::size_t{0xFFFF};
    void* region = reserveVirtualMemory(size, false);
    ASSERT_NE(commitVirtualMemory(region, size), nullptr);
    EXPECT_EQ(client.lowMemory, 0);
    void* block = zephrinMalloc(3 * kMB);
    ASSERT_NE(block, nullptr);
    // The notice raised by the heap's growth is held back while the allocation runs and reaches
    // the client only in the idle shrink.
    EXPECT_EQ(client.lowMemory, 0);  // not from inside the growth
    shrinkMemoryUsage();
    EXPECT_EQ(client.lowMemory, 1);
    EXPECT_EQ(linesEqualTo("Shrinking memory usage..."), 1);
    zephrinFree(block);
}

}  // namespace
