/*
 * Checks the zlibc gate against the simulated host. The simhost helpers arm one-shot failures,
 * install hooks and swap in a test clock. Each outcome is read from the return value and from the
 * calling thread's Tcb, which gate::tcb() gives every thread separately. Key values live per
 * thread in Tcb::specific, indexed by key minus one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

using namespace zlibc;

TEST(Gate, ResultsKeepTheirSignAcrossTheWord) {
    // failNext arms a single failure for the next unlink; the wrapper answers -1 and leaves the
    // host's code in this thread's err.
    simhost::failNext(host::kUnlink, host::kENOENT);
    EXPECT_EQ(zlibc::unlink("/nothing"), -1);
    EXPECT_EQ(gate::tcb()->err, host::kENOENT);
    simhost::failNext(host::kRead, host::kEIO);
    EXPECT_EQ(zlibc::read(0, nullptr, 1), -1);
}

TEST(Gate, EachThreadHasItsOwnTcb) {
    gate::tcb()->err = 7;
    host::Tcb* other = nullptr;
    std::thread([&] {
        other = gate::tcb();
        other->err = 9;
    }).join();
    EXPECT_NE(other, gate::tcb());
    EXPECT_EQ(gate::tcb()->err, 7);
}

TEST(Gate, SyncWaitAnswers11WhenTheWordAlreadyChanged) {
    std::int32_t word = 1, waiters = 0;
    // The word holds 1 but 0 is expected, so the wait answers 11 at once and must not leave itself
    // counted in waiters.
    EXPECT_EQ(sys_sync_wait(&word, 0, nullptr, &waiters), 11);
    EXPECT_EQ(waiters, 0);
}

TEST(Gate, SyncWaitTimesOutAt81) {
    std::int32_t word = 0, waiters = 0;
    std::int64_t now = 0;
    ASSERT_EQ(sys_time_ms(&now), 0);
    now += 30;
    // The deadline is absolute: now = 12345 ms plus 30 gives 12375, split into 12 seconds and
    // 375000000 nanoseconds.
    const zlibc::timespec deadline{static_cast<std::int32_t>(now / 1000), static_cast<std::int32_t>(now % 1000 * 1000000)};
    // The word stays equal to the expected 0, so the wait sleeps until the deadline and answers
    // 81.
    EXPECT_EQ(sys_sync_wait(&word, 0, &deadline, &waiters), 81);
    EXPECT_EQ(waiters, 0);
}

TEST(Gate, WakeAnswers11WhileWaitersRemain) {
    std::int32_t word = 0, waiters = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            while (sys_sync_wait(&word, 0, nullptr, &waiters) != 0 && __atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0) {
            }
            woken++;
        });
    while (__atomic_load_n(&waiters, __ATOMIC_SEQ_CST) != 3) std::this_thread::yield();
    // The word changes only after all three threads are counted as waiters, so the wakes below
    // meet three sleepers.
    __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
    // The first two wakes answer 11 because sleepers remain after each; the third answers 0, and
    // with no one left a fourth also answers 0.
    EXPECT_EQ(sys_sync_wake(&word, &waiters), 11);
    EXPECT_EQ(sys_sync_wake(&word, &waiters), 11);
    EXPECT_EQ(sys_sync_wake(&word, &waiters), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(sys_sync_wake(&word, &waiters), 0);
}

std::atomic<bool> gRelease{true};

void entry(void* record) {
    auto* flag = static_cast<std::atomic<int>*>(record);
    while (!gRelease) std::this_thread::yield();
    // Stores 1 if the new thread has a Tcb and 2 if not, then exits with a marker value that a
    // join must hand back.
    flag->store(zlibc::gate::tcb() != nullptr ? 1 : 2);
    sys_thread_exit(reinterpret_cast<void*>(0x1234));
}

TEST(Gate, ThreadCreateJoinAndDetach) {
    std::atomic<int> flag{0};
    host::ThreadStartSpec spec{0, 0, 1024};
    const int id = sys_thread_create(&spec, entry, &flag);
    ASSERT_GT(id, 0);
    void* value = nullptr;
    EXPECT_EQ(zlibc::pthread_join(static_cast<zlibc::pthread_t>(id), &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(zlibc::pthread_join(static_cast<zlibc::pthread_t>(id), &value), host::kESRCH);

    std::atomic<int> flag2{0};
    host::ThreadStartSpec detached{1, 0, 1024};
    gRelease = false;  // the detached thread stays alive until the join has been refused
    const int id2 = sys_thread_create(&detached, entry, &flag2);
    ASSERT_GT(id2, 0);
    EXPECT_EQ(zlibc::pthread_join(static_cast<zlibc::pthread_t>(id2), &value), host::kEINVAL);
    // Once released, the detached thread stores its flag; waiting for that keeps flag2, a local it
    // points at, alive until the thread is done with it.
    gRelease = true;
    while (flag2 == 0) std::this_thread::yield();
}

TEST(Gate, KeysAreHandedOutOneToSixtyFour) {
    std::vector<int> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(sys_key_create(nullptr));
    EXPECT_EQ(keys.front(), 1);
    EXPECT_EQ(keys.back(), 64);
    EXPECT_EQ(sys_key_create(nullptr), 0);
    EXPECT_EQ(zlibc::pthread_key_delete(5), 0);
    EXPECT_EQ(zlibc::pthread_key_delete(5), host::kEINVAL);
    EXPECT_EQ(sys_key_create(nullptr), 5);
}

TEST(Gate, AKeyHandedOutAgainStartsNullInEveryThread) {
    const int key = sys_key_create(nullptr);
    ASSERT_GT(key, 0);
    std::atomic<int> phase{0};
    host::Tcb* other = nullptr;
    std::thread t([&] {
        other = gate::tcb();
        // The slot this key indexes is set to different values in two threads before the key is
        // deleted.
        other->specific[key - 1] = 0x55;
        phase = 1;
        while (phase != 2) std::this_thread::yield();
    });
    while (phase != 1) std::this_thread::yield();
    gate::tcb()->specific[key - 1] = 0x66;
    EXPECT_EQ(zlibc::pthread_key_delete(static_cast<std::uint32_t>(key)), 0);
    EXPECT_EQ(sys_key_create(nullptr), key);
    EXPECT_EQ(gate::tcb()->specific[key - 1], 0u);
    // Deleting and re-creating the key cleared the slot in the other, still running thread too,
    // not only in the caller's.
    EXPECT_EQ(other->specific[key - 1], 0u);
    phase = 2;
    t.join();
}

TEST(Gate, TestClockWrapsAt32Bits) {
    simhost::useTestClock(0xFFFFFFF0u);
    EXPECT_EQ(sys_tick_count(), 0xFFFFFFF0u);
    simhost::advanceTicks(0x20);
    // 0xFFFFFFF0 plus 0x20 is 0x100000010; cut to 32 bits it is 0x10.
    EXPECT_EQ(sys_tick_count(), 0x10u);
    EXPECT_EQ(sys_tick_frequency(), 1000u);
}

TEST(Gate, RealTicksStayExactAfterLongUptime) {
    EXPECT_EQ(simhost::ticksAt(1, 500000000, 1000), 1500u);
    // 300 days: nanoseconds x 1000 would no longer fit in 64 bits.
    const std::uint64_t seconds = 300ull * 86400;
    // 300 days is 25920000 s, and that many nanoseconds times 1000 is about 2.6e22; the expected
    // count is seconds times 1000 plus the 999 whole milliseconds of the fraction, cut to 32 bits.
    EXPECT_EQ(simhost::ticksAt(seconds, 999999999, 1000), static_cast<std::uint32_t>(seconds * 1000 + 999));
}

TEST(Gate, DebugPrintKeepsLines) {
    simhost::clearDebugLines();
    sys_debug_print(2, "hello");
    auto lines = simhost::debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "hello");
}

TEST(Gate, HooksReplaceAHandlerAndCountCalls) {
    const auto before = simhost::callCount(host::kGetPid);
    simhost::setHook(host::kGetPid, [](const simhost::Args&) { return std::optional<std::intptr_t>(77); });
    EXPECT_EQ(zlibc::getpid(), 77);
    simhost::clearHooks();
    EXPECT_NE(zlibc::getpid(), 77);
    // Both calls are counted: the one the hook answered and the one the real handler answered.
    EXPECT_EQ(simhost::callCount(host::kGetPid), before + 2);
}

}  // namespace
