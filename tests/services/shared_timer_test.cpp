/*
 * Drives the shared engine timer on a simulated clock. Delays in seconds are clamped and converted
 * to milliseconds, stretched while the host is inactive or hibernating, and pulled back once it is
 * active and awake again. Inactivity raises a throttle level over time, and a timer client can
 * hold firing back. Each pass advances the clock and then runs the timer queue once, so a due
 * timer fires only inside a pass. The listeners append one letter per event to gHeard, recording
 * their order, and TearDown restores active, awake and stopped states between tests.
 */
#include "services/SharedTimer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quemo/timer.h"
#include "simhost/host.h"

namespace {

namespace P = Zephrin::Platform;
using hollowreed::quemo::TimerQueue;

int gCalls = 0;
// Counts calls, so tests can see exactly on which pass the timer fired.
void engineFunction() { ++gCalls; }

std::string gHeard;
struct Recorder final : P::HibernationListener, P::ActivationListener {
    void onHibernate() override { gHeard += "H"; }
    void onWake() override { gHeard += "W"; }
    void onDeactivate() override { gHeard += "D"; }
    void onActivate() override { gHeard += "A"; }
};
// A single recorder for the whole suite, registered once in SetUpTestSuite; gHeard is cleared in
// each SetUp.
Recorder gRecorder;

struct Gate final : P::TimerClient {
    bool ready = true;
    int asked = 0;
    // A refusal takes a pass's whole 30-tick budget, so the frozen test clock ends the pass.
    bool isReadyToFire() override {
        ++asked;
        if (!ready) simhost::advanceTicks(30);
        return ready;
    }
};

// Ticks are milliseconds on the test clock.
void pass(unsigned ms) {
    simhost::advanceTicks(ms);
    TimerQueue::instance()->fireExpiredTimers();
}

class SharedTimer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        P::addHibernationListener(&gRecorder);
        P::addActivationListener(&gRecorder);
    }
    void SetUp() override {
        // Starts the test clock at 1000 ticks, then calls TimerImpl::get so the timer object
        // exists before each test runs.
        simhost::useTestClock(1000);
        P::TimerImpl::get();
        gCalls = 0;
        gHeard.clear();
    }
    void TearDown() override {
        P::setActive(true);
        P::setAwake(true);
        P::timerStop();
        P::setTimerClient(nullptr);
    }
    // Fires exactly `at` ms from now: not one ms earlier.
    static void expectFiresAfter(unsigned at) {
        const int before = gCalls;
        // at is unsigned, so this needs at >= 1.
        pass(at - 1);
        EXPECT_EQ(gCalls, before) << "fired early";
        pass(1);
        EXPECT_EQ(gCalls, before + 1) << "did not fire at " << at;
    }
};

// timerDelayMs maps negative, NaN and zero delays to 0 and rounds fractions up, so 0.0019 s gives
// 1 ms. Results above 4294967294 saturate at 0xFFFFFFFF.
TEST_F(SharedTimer, DelayIsClampedBeforeConversion) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::uint32_t ms;
    } cases[] = {
        {-1, 0}, {std::nan(""), 0}, {-inf, 0}, {0, 0}, {0.0019, 1}, {3, 3000},
        {4294967.294, 4294967294u}, {4294967.296, 0xFFFFFFFF}, {1e12, 0xFFFFFFFF}, {inf, 0xFFFFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(P::timerDelayMs(c.seconds), c.ms) << c.seconds;

    // A negative delay is due at once and fires on a pass with no advance.
    P::timerStart(-1, engineFunction);
    pass(0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_FALSE(P::TimerImpl::get().isPending());  // the function stays; the engine restarts it
}

// While inactive, a 3 s timer gets 7000 ms added, lifting it to 10 s. Activation withdraws that
// once, so it fires at 1000 + 500 + 1500 ms; each setActive toggle adds a D or an A.
TEST_F(SharedTimer, InactiveStretchesAndActivationTakesItBackOnce) {
    P::setActive(false);
    P::timerStart(3, engineFunction);
    EXPECT_EQ(P::TimerImpl::get().addedDelay(), 7000u);
    pass(1000);
    P::setActive(true);  // fires 3 s after the start
    EXPECT_EQ(P::TimerImpl::get().addedDelay(), 0u);
    pass(500);
    P::setActive(false);
    P::setActive(true);  // nothing left to take back
    expectFiresAfter(1500);
    EXPECT_EQ(gHeard, "DADA");

    P::setActive(false);
    P::timerStart(20, engineFunction);  // above the minimum: nothing added
    EXPECT_EQ(P::TimerImpl::get().addedDelay(), 0u);
    expectFiresAfter(20000);
}

// After 900000 ms inactive the level is 1 and a 1 ms timer fires after 60000 ms. At 1800000 ms the
// level is 2, which stretches a delay to the 32-bit maximum.
TEST_F(SharedTimer, ThrottleEscalatesWhileInactive) {
    P::setActive(false);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 0);
    pass(900000);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 1);
    P::timerStart(1, engineFunction);
    expectFiresAfter(60000);

    pass(1800000 - 60000);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 2);
    P::timerStart(1, engineFunction);
    // 1000 ms asked plus the added delay fill 0xFFFFFFFF.
    EXPECT_EQ(P::TimerImpl::get().addedDelay(), 0xFFFFFFFFu - 1000);
    pass(2000000);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 2);  // the last escalation changes nothing
    EXPECT_EQ(gCalls, 1);
    EXPECT_TRUE(P::TimerImpl::get().isPending());

    // Activation keeps the level until the next deactivation, which starts again at level 0.
    P::setActive(true);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 2);
    // Activation withdrew the added delay, and the timer's time has long passed, so it fires on
    // this pass.
    pass(0);
    EXPECT_EQ(gCalls, 2);
    P::setActive(false);
    EXPECT_EQ(P::TimerImpl::get().throttleLevel(), 0);
}

// setAwake(false) starts hibernation only after 2000 ms, and waking within 1999 ms cancels it with
// no listener told. Repeated calls with the same value notify only once.
TEST_F(SharedTimer, HibernationTakesEffectAfterTwoSeconds) {
    P::setAwake(false);
    pass(1999);
    EXPECT_FALSE(P::isAwake());
    EXPECT_FALSE(P::isHibernating());
    P::setAwake(true);  // called off in time: nobody is told
    pass(5000);
    EXPECT_EQ(gHeard, "");

    P::setAwake(false);
    P::setAwake(false);
    pass(2000);
    EXPECT_TRUE(P::isHibernating());
    P::setAwake(true);
    P::setAwake(true);
    EXPECT_EQ(gHeard, "HW");
    P::setActive(true);  // already active: no listener
    EXPECT_EQ(gHeard, "HW");
}

TEST_F(SharedTimer, HibernatingDelayComesBackOnlyWhenAwakeAndActive) {
    P::setActive(false);
    P::setAwake(false);
    pass(2000);
    P::timerStart(1, engineFunction);
    // The delay is raised to hibernationMinimumDelay, with the 1000 ms asked counting toward it.
    EXPECT_EQ(P::TimerImpl::get().addedDelay(), P::hibernationMinimumDelay - 1000);
    P::setActive(true);  // still hibernating
    pass(1000);
    EXPECT_EQ(gCalls, 0);
    P::setAwake(true);  // awake and active: brought forward, already due
    pass(0);
    EXPECT_EQ(gCalls, 1);
    // D from setActive(false), H after 2 s, A from setActive(true), W on waking.
    EXPECT_EQ(gHeard, "DHAW");
}

// A refusing client keeps the timer pending and is asked once per pass. Once it agrees the
// function runs and nothing is pending; timerStop cancels a pending timer before it fires.
TEST_F(SharedTimer, ClientGatesTheFunction) {
    Gate gate;
    gate.ready = false;
    P::setTimerClient(&gate);
    P::timerStart(0.01, engineFunction);
    pass(10);
    EXPECT_EQ(gCalls, 0);
    EXPECT_TRUE(P::TimerImpl::get().isPending());  // asks again on the next pass
    pass(0);
    // Two passes, two asks: a refusal ends the pass it happens in.
    EXPECT_EQ(gate.asked, 2);
    gate.ready = true;
    pass(0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_FALSE(P::TimerImpl::get().isPending());

    P::timerStart(0.01, engineFunction);
    P::timerStop();
    EXPECT_FALSE(P::TimerImpl::get().isPending());
    pass(100);
    EXPECT_EQ(gCalls, 1);
}

}  // namespace
