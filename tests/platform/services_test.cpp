/*
 * Checks the platform services: the environment table, the millisecond clock, per-thread stack
 * bases, the host debug setting, worker admission, the memory status, the warm-up timer and
 * logging. simhost drives the clock, injects host failures and records debug lines. The arena, the
 * Settings record and the worker counts are shared by the whole process, so tests set the arena up
 * again before relying on it. The last test forks a tracer so that log output is also copied to
 * stderr.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "quemo/debugger.h"
#include "quemo/timer.h"
#include "debug_lines.h"
#include "simhost/host.h"

namespace {

using namespace Zephrin::Platform;

constexpr std::size_t kMB = 1u << 20;

TEST(PlatformServices, EnvironmentKeepsTheFirstValueOfAKey) {
    EXPECT_EQ(environment("KEY"), nullptr);
    setEnvironment("KEY", "first");
    setEnvironment("KEY", "second");
    setEnvironment("KEY2", "other");
    ASSERT_NE(environment("KEY"), nullptr);
    EXPECT_STREQ(environment("KEY"), "first");
    EXPECT_STREQ(environment("KEY2"), "other");
    // Keys match whole names only, so "KE" finds nothing while "KEY" is set.
    EXPECT_EQ(environment("KE"), nullptr);
}

TEST(PlatformServices, ClockFollowsTheTickAcrossAWrapAndARebase) {
    const double wall = currentUTCTimeMS();
    EXPECT_NEAR(wall / 1000.0, static_cast<double>(std::time(nullptr)), 2.0);

    simhost::useTestClock(0xFFFFFF00u);
    // One tick is one millisecond, so 0x200 ticks read as 0.512 seconds. The clock starts 0x100
    // below the 32-bit limit, so the first advance wraps the counter, and tickCount must still
    // grow by the elapsed time.
    const double t0 = tickCount();
    EXPECT_NEAR(t0, wall / 1000.0, 2.0);
    simhost::advanceTicks(0x200);  // wraps the 32-bit counter
    const double t1 = tickCount();
    EXPECT_NEAR(t1 - t0, 0.512, 1e-6);
    simhost::advanceTicks(0x3FFFFFFF - 0x200);  // 0x3FFFFFFF from the base: the base moves
    const double t2 = tickCount();
    EXPECT_NEAR(t2 - t0, 0x3FFFFFFF / 1000.0, 1e-3);
    // Without the rebase, 0x3FFFFFFF plus 0xD0000000 ticks would pass 0xFFFFFFFF.
    simhost::advanceTicks(0xD0000000u);  // from the old base this would have wrapped
    const double t3 = tickCount();
    EXPECT_NEAR(t3 - t2, 0xD0000000u / 1000.0, 1e-3);
    EXPECT_GE(t3, t2);
}

// A thread's latest recorded base wins; the second thread records and removes its own without
// touching the main thread's.
TEST(PlatformServices, StackBasesArePerThread) {
    int here = 0;
    addStackBase(&here);
    EXPECT_EQ(stackBase(), &here);
    addStackBase(&here + 1);
    EXPECT_EQ(stackBase(), &here + 1);
    std::thread([] {
        int there = 0;
        addStackBase(&there);
        EXPECT_EQ(stackBase(), &there);
        removeStackBase();
    }).join();
    EXPECT_EQ(stackBase(), &here + 1);
}

TEST(PlatformServicesDeathTest, StackBaseOfAnUnrecordedThreadIsFatal) {
    addStackBase(nullptr);
    removeStackBase();
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            stackBase();
        },
        "0: Webkit Crashed @ webkitsupport/platform/ZephrinPlatformMisc, 147, Zephrin::Platform::stackBase");
}

TEST(PlatformServices, DebugSettingIsWord62) {
    simhost::setDebugSetting(0x1234);
    EXPECT_EQ(debugSetting(), 0x1234u);
}

// failNext makes the next debug-settings host call fail with the given code, and debugSetting then
// crashes instead of returning a value.
TEST(PlatformServicesDeathTest, FailingDebugSettingsCallIsFatal) {
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            simhost::failNext(zlibc::host::kDebugSettings, 5);
            debugSetting();
        },
        "0: Webkit Crashed @ webkitsupport/platform/ZephrinPlatformMisc, 221, Zephrin::Platform::debugSetting");
}

// Going by the comments, the first pending start needs 5 MB and each further one 3 MB more. With
// 11 MB minus one byte free, the third request needs 11 MB and is refused. didStartWorker frees
// one pending slot, so the next request asks for 8 MB again.
TEST(PlatformServices, WorkerAdmissionNeedsRoomForEveryStartingWorker) {
    ASSERT_TRUE(initializeArena(11 * kMB - 1, 32 * kMB));
    EXPECT_TRUE(willStartWorker());   // 5 MB needed
    EXPECT_TRUE(willStartWorker());   // 8 MB needed
    EXPECT_FALSE(willStartWorker());  // 11 MB needed
    didStartWorker();
    EXPECT_TRUE(willStartWorker());
    didCancelStartingWorker();
    didCancelStartingWorker();
    ASSERT_TRUE(initializeArena(5 * kMB, 32 * kMB));
    EXPECT_TRUE(willStartWorker());
    EXPECT_FALSE(willStartWorker());
    didStartWorker();
    increaseWorkerCount();  // running workers do not hold an admission slot
    EXPECT_TRUE(willStartWorker());
    didStartWorker();
}

// The limit of 2 stays in the shared Settings record. Two threads raise the running count, and
// only dropping below the limit admits a start again.
TEST(PlatformServices, RunningWorkersAtTheLimitAreRefusedWhateverTheSpace) {
    ASSERT_TRUE(initializeArena(200 * kMB, 32 * kMB));
    Settings::get()->setMaxWorkers(2);
    std::thread a([] { increaseWorkerCount(); });
    std::thread b([] { increaseWorkerCount(); });
    a.join();
    b.join();
    EXPECT_FALSE(willStartWorker());
    decreaseWorkerCount();
    EXPECT_TRUE(willStartWorker());
}

// A 1 MB block is taken from the 16 MB address space and three 4096-byte pages are committed. That
// leaves 15 MB free and 12,288 bytes committed, and takes those pages from the 128 MB of commit.
TEST(PlatformServices, MemoryStatusReadsTheArenaInOrder) {
    ASSERT_TRUE(initializeArena(16 * kMB, 128 * kMB));
    auto& arena = VirtualMemoryArena::instance();
    const std::uintptr_t block = arena.addressSpace.allocate(kMB, 4096, false);
    ASSERT_TRUE(arena.budget.commit(reinterpret_cast<void*>(block), 3 * 4096));
    MemoryStatus status{};
    getMemoryStatus(status);
    EXPECT_EQ(status.arenaBase, MemoryManager::arenaBase());
    EXPECT_EQ(status.committed, 3u * 4096);
    EXPECT_EQ(status.freeAddressSpace, 15u * kMB);
    EXPECT_EQ(status.availableCommit, 128u * kMB - 3 * 4096);
    EXPECT_EQ(status.commitReserve, 8u * kMB);
}

// The timer is not due after 9 ticks, expires at the 10th, and fires once without scheduling
// itself again.
TEST(PlatformServices, WarmUpFiresOnceAfterTenMilliseconds) {
    simhost::useTestClock(1000);
    scheduleWarmUp();
    auto* queue = hollowreed::quemo::TimerQueue::instance();
    ASSERT_TRUE(queue->hasTimers());
    EXPECT_FALSE(queue->hasExpiredTimer());
    simhost::advanceTicks(10);
    EXPECT_TRUE(queue->hasExpiredTimer());
    queue->fireExpiredTimers();
    EXPECT_FALSE(queue->hasTimers());
}

TEST(PlatformServices, LogLinesReachTheHostLog) {
    simhost::clearDebugLines();
    log(ErrorLevel, "value %d of %s", 7, "seven");
    const auto lines = simhost::debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "value 7 of seven");
}

// A child process attaches to this one as a tracer (without stopping it) for the scope.
class AttachedTracer {
public:
    // The pipe makes the parent wait for the child's verdict. PR_SET_PTRACER_ANY lets the child
    // trace its parent where the ptrace scope restricts that. PTRACE_SEIZE attaches without
    // stopping the parent, and the child then pauses until it is killed. If pipe or fork fails,
    // attached_ stays false.
    AttachedTracer() {
        int ready[2];
        if (pipe(ready) != 0) return;
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        const pid_t traced = getpid();
        child_ = fork();
        if (child_ == 0) {
            const char ok = ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        char ok = 0;
        if (child_ > 0) (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        close(ready[1]);
        attached_ = ok == 1 && hollowreed::quemo::debuggerAttached();
    }
    // Killing the child ends the tracing, and waitpid reaps it so no zombie outlives the scope.
    ~AttachedTracer() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    bool attached() const { return attached_; }

private:
    pid_t child_ = -1;
    bool attached_ = false;
};

TEST(PlatformServices, DebuggerCopyFormatsTheSameArgumentsWhateverTheLevel) {
    const std::string longText(1500, 'z');
    std::string copy;
    {
        AttachedTracer tracer;
        if (!tracer.attached()) GTEST_SKIP() << "no tracer could attach";
        simhost::clearDebugLines();
        testing::internal::CaptureStderr();
        log(VerboseLevel, "copy %d %s", 42, "text");  // above the log level: only the copy
        log(ErrorLevel, "%s", longText.c_str());
        copy = testing::internal::GetCapturedStderr();
    }
    // While traced, each log call also writes its formatted text and a newline to stderr, even at
    // VerboseLevel. The 1500-character text shows up cut to its first 1021 characters. The host
    // log starts with the error line, so the verbose line never reached it.
    EXPECT_EQ(copy, "copy 42 text\n" + longText.substr(0, 1021) + "\n");
    EXPECT_FALSE(simhost::debugLines().empty());
    EXPECT_EQ(simhost::debugLines()[0].text.substr(0, 4), "zzzz");
}

}  // namespace
