/*
 * Tests the timer queue against the host's test clock. The deadline checks show that each test's
 * clock starts at tick 1000 with one tick per millisecond, so a deadline is 1000 plus the delay.
 * Timers are started, stopped and deleted directly, and the clock is moved by hand.
 * fireExpiredTimers then runs the due callbacks, and each callback appends its tag to gFired so
 * the firing order can be compared.
 */
#include "quemo/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "simhost/host.h"

namespace {

using hollowreed::quemo::Timer;
using hollowreed::quemo::TimerQueue;

TimerQueue& queue() { return *TimerQueue::instance(); }

std::vector<int> gFired;

// The callback's void* carries a small integer tag; record appends it to gFired, and tag packs it.
void record(Timer*, void* arg) { gFired.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(arg))); }
void* tag(int n) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(n)); }

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        simhost::useTestClock(1000);
        gFired.clear();
    }
};

TEST_F(Timers, ConstantsFollowTheTickFrequency) {
    EXPECT_DOUBLE_EQ(hollowreed::quemo::msPerTick(), 1.0);
    EXPECT_DOUBLE_EQ(hollowreed::quemo::ticksPerMs(), 1.0);
    // 1073741823 = 2^30 − 1, a quarter of the 32-bit tick range, is the longest delay a timer
    // takes.
    EXPECT_DOUBLE_EQ(hollowreed::quemo::maxDelayMs(), 1073741823.75);
}

TEST_F(Timers, DueAtItsDeadlineTickAndInStartOrder) {
    Timer a(record, tag(1)), b(record, tag(2)), c(record, tag(3));
    c.start(10);
    a.start(5);
    b.start(5);
    // a and b share deadline 1005, and a was started first, so it heads the queue and fires before
    // b, while c at 1010 stays queued.
    EXPECT_EQ(queue().first(), &a);
    EXPECT_EQ(queue().msUntilNextTimer(), 5);
    EXPECT_FALSE(queue().hasExpiredTimer());
    simhost::advanceTicks(5);
    EXPECT_EQ(queue().msUntilNextTimer(), 0);
    EXPECT_TRUE(queue().hasExpiredTimer());
    queue().fireExpiredTimers();
    EXPECT_EQ(gFired, (std::vector<int>{1, 2}));
    EXPECT_FALSE(a.isActive());
    EXPECT_TRUE(c.isActive());
    c.stop();
    EXPECT_FALSE(queue().hasTimers());
}

TEST_F(Timers, DeadlinesAcrossTheCounterWrap) {
    simhost::setTicks(0xFFFFFFF0u);
    Timer late(record, tag(2)), early(record, tag(1));
    late.start(0x30);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 and late's deadline wraps to 0x20; the queue still puts
    // early first although both are numerically below now.
    early.start(0x20);  // due at 0x00000010
    EXPECT_EQ(early.deadline, 0x10u);
    EXPECT_EQ(queue().first(), &early);
    EXPECT_EQ(queue().msUntilNextTimer(), 0x20);
    // After 0x1F ticks the clock reads 0x0F, one short of early; 0x11 more bring it to 0x20, where
    // both are due, early first.
    simhost::advanceTicks(0x1F);
    queue().fireExpiredTimers();
    EXPECT_TRUE(gFired.empty());
    simhost::advanceTicks(0x11);
    queue().fireExpiredTimers();
    EXPECT_EQ(gFired, (std::vector<int>{1, 2}));
}

TEST_F(Timers, LongDelaysAreClampedToAQuarterOfTheRange) {
    Timer t(record, nullptr);
    // A delay of 0xFFFFFFFF becomes 1073741823 ticks, so the deadline is at most a quarter of the
    // range ahead of now.
    t.start(0xFFFFFFFFu);
    EXPECT_EQ(t.deadline, 1000u + 1073741823u);
    EXPECT_EQ(queue().msUntilNextTimer(), 1073741823);
}

// Each callback moves the clock 10 ticks. After the third callback 30 ticks have passed in the
// pass and it stops, leaving timers 3 and 4 for the next call, which uses only 20 ticks.
TEST_F(Timers, APassGivesUpAfterThirtyTicks) {
    std::vector<Timer*> timers;
    for (int i = 0; i < 5; ++i) {
        timers.push_back(new Timer([](Timer*, void* arg) {
            record(nullptr, arg);
            simhost::advanceTicks(10);
        }, tag(i)));
        timers.back()->start(0);
    }
    queue().fireExpiredTimers();
    EXPECT_EQ(gFired, (std::vector<int>{0, 1, 2}));
    queue().fireExpiredTimers();
    EXPECT_EQ(gFired, (std::vector<int>{0, 1, 2, 3, 4}));
    for (Timer* t : timers) delete t;
}

TEST_F(Timers, CallbacksMayRestartReleaseOrDeleteTimers) {
    // Restarting its own timer queues it again under a fresh id.
    static std::vector<int> ids;
    Timer again([](Timer* t, void*) {
        EXPECT_FALSE(t->isActive());
        if (ids.size() < 3) {
            // start(0) makes the timer due at once, so it fires again within the same pass: three
            // callbacks and two restarts, each restart with a larger id.
            t->start(0);
            ids.push_back(t->id);
        }
    }, nullptr);
    again.start(0);
    ids.push_back(again.id);
    queue().fireExpiredTimers();
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]);
    EXPECT_FALSE(again.isActive());

    // A self-deleting timer restarted in its callback is still deleted after it.
    Timer* oneShot = Timer::createOneShot([](Timer* t, void*) { t->start(50); }, nullptr);
    // The callback restarts the self-deleting timer for 50 ms, yet the queue is empty afterwards,
    // because the timer is deleted once the callback returns.
    oneShot->start(0);
    queue().fireExpiredTimers();
    EXPECT_FALSE(queue().hasTimers());

    // release() of a self-deleting timer inside its own callback defers the deletion.
    Timer* released = Timer::createOneShot([](Timer* t, void*) {
        t->release();
        EXPECT_FALSE(t->isActive());  // still alive here
    }, nullptr);
    released->start(0);
    queue().fireExpiredTimers();

    // A timer that is not self-deleting may be deleted by its own callback.
    Timer* owned = new Timer([](Timer* t, void*) { delete t; }, nullptr);
    owned->start(0);
    queue().fireExpiredTimers();

    // Deleting another due timer takes it out of the queue before it fires.
    static Timer* victim = nullptr;
    victim = Timer::createOneShot(record, tag(9));
    Timer killer([](Timer*, void*) { delete victim; }, nullptr);
    // killer is started first and both are due at once, so killer runs first. Its delete takes
    // victim out of the queue before victim's turn, so nothing is recorded.
    killer.start(0);
    victim->start(0);
    queue().fireExpiredTimers();
    EXPECT_TRUE(gFired.empty());
    EXPECT_FALSE(queue().hasTimers());
}

TEST_F(Timers, ReleaseOutsideACallback) {
    Timer* oneShot = Timer::createOneShot(record, tag(1));
    oneShot->start(10);
    oneShot->release();  // stops and deletes
    Timer plain(record, tag(2));
    plain.start(10);
    plain.release();  // only stops
    EXPECT_FALSE(plain.isActive());
    EXPECT_FALSE(queue().hasTimers());
}

TEST_F(Timers, StartEarlierShortensOnlyAQueuedTimerNotYetDue) {
    Timer t(record, nullptr);
    // On an idle timer startEarlier does nothing.
    t.startEarlier(10);
    EXPECT_FALSE(t.isActive());
    t.start(100);
    // It pulls a queued deadline earlier by the delay, but never before now: 1100 − 30 = 1070, and
    // 1070 − 500 stops at 1000.
    t.startEarlier(30);
    EXPECT_EQ(t.deadline, 1070u);
    t.startEarlier(500);
    EXPECT_EQ(t.deadline, 1000u);
    simhost::advanceTicks(5);
    const int id = t.id;
    t.startEarlier(1);  // already due: unchanged
    // The unchanged id shows the due timer was not restarted.
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.deadline, 1000u);
}

// Random start/stop/advance sequences against a model with 64-bit time, across the wrap.
TEST_F(Timers, FiringOrderMatchesAReferenceModel) {
    constexpr int kTimers = 12;
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        // Each round starts up to 5000 ticks before the counter wraps, so the 32-bit clock crosses
        // zero while the 64-bit model time keeps counting.
        const std::uint32_t start = 0xFFFFFFFFu - static_cast<std::uint32_t>(rng() % 5000);
        simhost::setTicks(start);
        std::int64_t now = start;
        // Sequence numbers give equal deadlines the start order, as
        // DueAtItsDeadlineTickAndInStartOrder requires.
        std::uint64_t sequence = 0;
        struct Pending {
            std::int64_t due;
            std::uint64_t seq;
        };
        std::map<int, Pending> model;
        std::vector<int> expected;
        gFired.clear();
        std::vector<std::unique_ptr<Timer>> timers;
        for (int i = 0; i < kTimers; ++i) timers.push_back(std::make_unique<Timer>(record, tag(i)));
        for (int step = 0; step < 200; ++step) {
            const int i = static_cast<int>(rng() % kTimers);
            // Half the steps start or restart a timer, and a restart replaces its entry in the
            // model. A quarter of the steps stop a timer, and the rest advance up to 119 ticks and
            // fire.
            switch (rng() % 4) {
                case 0:
                case 1: {
                    const unsigned ms = rng() % 300;
                    timers[i]->start(ms);
                    model[i] = {now + ms, sequence++};
                    break;
                }
                case 2:
                    timers[i]->stop();
                    model.erase(i);
                    break;
                default: {
                    const unsigned dt = rng() % 120;
                    simhost::advanceTicks(dt);
                    now += dt;
                    // record does not move the clock, so the thirty-tick limit never cuts these
                    // passes short, and every due timer must fire now.
                    queue().fireExpiredTimers();
                    std::vector<std::pair<Pending, int>> due;
                    for (auto& [id, p] : model)
                        if (p.due <= now) due.push_back({p, id});
                    std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) {
                        return x.first.due != y.first.due ? x.first.due < y.first.due : x.first.seq < y.first.seq;
                    });
                    for (auto& [p, id] : due) {
                        expected.push_back(id);
                        model.erase(id);
                    }
                    ASSERT_EQ(gFired, expected) << "round " << round << " step " << step;
                }
            }
        }
        for (auto& t : timers) t->stop();
    }
}

}  // namespace
