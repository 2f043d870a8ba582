#include "quemo/iomultiplexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "debug_lines.h"
#include "quemo/log.h"
#include "quemo/timer.h"
#include "simhost/host.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::quemo::IdleTimeHandler;
using hollowreed::quemo::IOMultiplexer;
using hollowreed::quemo::IOMuxed;
using hollowreed::quemo::Timer;
namespace h = zlibc::host;

IOMultiplexer& mux() { return *IOMultiplexer::instance(); }

// A pipe's read end as a pollable object; readable once a byte was written. The host has taken
// over both ends: fd and writeEnd are host descriptors.
struct PipeObject : IOMuxed {
    int writeEnd = -1;
    short wanted = h::kPollIn;
    std::function<void(bool*, bool*, bool*)> onAsk;
    std::function<void(short)> onReady;
    int asked = 0;
    std::vector<short> dispatched;

    PipeObject() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        fd = simhost::adoptDescriptor(p[0]);
        writeEnd = simhost::adoptDescriptor(p[1]);
    }
    ~PipeObject() override {
        if (fd >= 0) zlibc::close(fd);
        zlibc::close(writeEnd);
    }
    void poke() { EXPECT_EQ(zlibc::write(writeEnd, "x", 1), 1); }
    void drain() {
        char c;
        EXPECT_EQ(zlibc::read(fd, &c, 1), 1);
    }
    short getPollEvents(bool* allowIdle, bool* allowTimers, bool* busy) override {
        ++asked;
        if (onAsk) onAsk(allowIdle, allowTimers, busy);
        return wanted;
    }
    void onPollEvents(short revents) override {
        dispatched.push_back(revents);
        if (onReady) onReady(revents);
    }
};

struct Idle : IdleTimeHandler {
    int pending = 0, done = 0;
    bool hasIdleWork() override { return pending > 0; }
    void doIdleWork() override {
        --pending;
        ++done;
    }
};

int gTimerFires = 0;
void countFire(Timer*, void*) { ++gTimerFires; }

// Records the time-out of every poll that reaches the host; `answer` decides what it returns
// (nullopt: the real poll).
std::vector<int> gTimeouts;
void recordPolls(std::function<std::optional<std::intptr_t>(int timeout)> answer) {
    gTimeouts.clear();
    simhost::setHook(h::kPoll, [answer](const simhost::Args& a) -> std::optional<std::intptr_t> {
        const int timeout = static_cast<int>(a.a[2]);
        gTimeouts.push_back(timeout);
        return answer(timeout);
    });
}

class Multiplexer : public ::testing::Test {
protected:
    void SetUp() override {
        simhost::useTestClock(5000);
        gTimerFires = 0;
        mux().setIdleTimeHandler(&idle);
    }
    Idle idle;
};

TEST_F(Multiplexer, ReadyObjectsAreDispatchedWithHostEventBits) {
    PipeObject a, b;
    mux().registerMuxed(&a);
    mux().registerMuxed(&b);
    EXPECT_EQ(a.multiplexer, &mux());
    b.poke();
    mux().processNextMessage();
    EXPECT_EQ(a.asked, 1);
    EXPECT_EQ(b.asked, 1);
    EXPECT_TRUE(a.dispatched.empty());
    EXPECT_EQ(b.dispatched, std::vector<short>{h::kPollIn});
    mux().deregisterMuxed(&a);
    mux().deregisterMuxed(&b);
}

TEST_F(Multiplexer, ABusyObjectEndsThePassBeforeAnyPoll) {
    PipeObject a, b;
    a.onAsk = [](bool*, bool*, bool* busy) { *busy = true; };
    mux().registerMuxed(&a);
    mux().registerMuxed(&b);
    b.poke();
    Timer t(countFire, nullptr);
    t.start(0);
    const auto polls = simhost::callCount(h::kPoll);
    mux().processNextMessage();
    EXPECT_EQ(simhost::callCount(h::kPoll), polls);
    EXPECT_EQ(b.asked, 1);  // every object is still asked
    EXPECT_TRUE(b.dispatched.empty());
    EXPECT_EQ(gTimerFires, 0);
}

TEST_F(Multiplexer, TimersBeforeIdleWorkAndNeverBothInOnePass) {
    PipeObject a;
    mux().registerMuxed(&a);
    idle.pending = 2;
    Timer t(countFire, nullptr);
    t.start(0);
    mux().processNextMessage();
    EXPECT_EQ(gTimerFires, 1);
    EXPECT_EQ(idle.done, 0);
    mux().processNextMessage();
    EXPECT_EQ(idle.done, 1);
    // An object that clears allowIdle keeps the idle work waiting.
    a.onAsk = [](bool* allowIdle, bool*, bool*) { *allowIdle = false; };
    recordPolls([](int timeout) { return timeout == 0 ? std::nullopt : std::optional<std::intptr_t>(0); });
    mux().processNextMessage();
    EXPECT_EQ(idle.done, 1);
    simhost::clearHooks();
}

TEST_F(Multiplexer, BlockingPollWaitsForTheNextTimerUnlessTimersAreHeldBack) {
    PipeObject a;
    mux().registerMuxed(&a);
    Timer t(countFire, nullptr);
    t.start(250);
    recordPolls([](int timeout) { return timeout == 0 ? std::nullopt : std::optional<std::intptr_t>(0); });
    mux().processNextMessage();
    EXPECT_EQ(gTimeouts, (std::vector<int>{0, 250}));

    t.start(0xFFFFFFFFu);  // far beyond the cap
    recordPolls([](int timeout) { return timeout == 0 ? std::nullopt : std::optional<std::intptr_t>(0); });
    mux().processNextMessage();
    EXPECT_EQ(gTimeouts, (std::vector<int>{0, 64800000}));

    // Timers held back: no time-out, and a due timer does not fire.
    t.start(0);
    a.onAsk = [](bool*, bool* allowTimers, bool*) { *allowTimers = false; };
    recordPolls([](int timeout) { return timeout == 0 ? std::nullopt : std::optional<std::intptr_t>(0); });
    mux().processNextMessage();
    EXPECT_EQ(gTimeouts, (std::vector<int>{0, -1}));
    EXPECT_EQ(gTimerFires, 0);
    simhost::clearHooks();

    // The time-out runs out and the timer is due by then: one firing pass.
    a.onAsk = nullptr;
    t.start(30);
    recordPolls([](int timeout) -> std::optional<std::intptr_t> {
        if (timeout == 0) return std::nullopt;
        simhost::advanceTicks(static_cast<std::uint32_t>(timeout));
        return 0;
    });
    mux().processNextMessage();
    EXPECT_EQ(gTimerFires, 1);
    simhost::clearHooks();
}

TEST_F(Multiplexer, PollAnsweringElevenIsRetriedWithAFreshTimeout) {
    PipeObject a;
    mux().registerMuxed(&a);
    Timer t(countFire, nullptr);
    t.start(50);
    int calls = 0;
    recordPolls([&calls](int) -> std::optional<std::intptr_t> {
        if (++calls != 2) return calls == 1 ? std::nullopt : std::optional<std::intptr_t>(0);
        simhost::advanceTicks(20);
        GetTcb()->err = h::kEAGAIN;
        return -1;
    });
    mux().processNextMessage();
    EXPECT_EQ(gTimeouts, (std::vector<int>{0, 50, 30}));
    simhost::clearHooks();
}

// A parker's descriptor joins both polls of the pass it is given to and is told after each; ready,
// it counts as a ready descriptor (no timer fires in that pass).
struct PipeParker : hollowreed::quemo::PollParker {
    PipeObject pipe;  // not registered: only its descriptor is lent
    bool offer = true;
    int parked = 0;
    std::vector<short> woken;
    int parking() override {
        ++parked;
        return offer ? pipe.fd : -1;
    }
    void woke(short revents) override {
        woken.push_back(revents);
        if (revents != 0) pipe.drain();
    }
};

TEST_F(Multiplexer, AParkersDescriptorJoinsThePollsOfItsPass) {
    PipeObject a;
    mux().registerMuxed(&a);
    PipeParker parker;
    Timer t(countFire, nullptr);
    t.start(0);
    parker.pipe.poke();
    mux().processNextMessage(&parker);
    EXPECT_EQ(parker.woken, std::vector<short>{h::kPollIn});
    EXPECT_EQ(gTimerFires, 0);
    EXPECT_TRUE(a.dispatched.empty());
    mux().processNextMessage(&parker);  // nothing ready: the due timer fires after the zero poll
    EXPECT_EQ(parker.woken, (std::vector<short>{h::kPollIn, 0}));
    EXPECT_EQ(gTimerFires, 1);

    t.start(40);
    recordPolls([](int timeout) -> std::optional<std::intptr_t> {
        if (timeout == 0) return std::nullopt;
        simhost::advanceTicks(static_cast<std::uint32_t>(timeout));
        return 0;
    });
    mux().processNextMessage(&parker);  // the zero poll, then the blocking one until the timer
    EXPECT_EQ(gTimeouts, (std::vector<int>{0, 40}));
    EXPECT_EQ(parker.parked, 4);
    EXPECT_EQ(parker.woken, (std::vector<short>{h::kPollIn, 0, 0, 0}));
    EXPECT_EQ(gTimerFires, 2);
    simhost::clearHooks();

    // A parker that offers nothing is not told; the pass polls its objects alone.
    parker.offer = false;
    a.poke();
    mux().processNextMessage(&parker);
    EXPECT_EQ(parker.woken.size(), 4u);
    EXPECT_EQ(a.dispatched, std::vector<short>{h::kPollIn});
    mux().deregisterMuxed(&a);
}

// Passes made without a parker take the standing one; a parker given to a pass wins; setting one
// answers the one it replaces (so nested holders restore what they found).
TEST_F(Multiplexer, PassesWithoutAParkerTakeTheStandingOne) {
    PipeObject a;
    mux().registerMuxed(&a);
    PipeParker standing, given;
    EXPECT_EQ(mux().setStandingParker(&standing), nullptr);
    standing.pipe.poke();
    mux().processNextMessage();
    EXPECT_EQ(standing.woken, std::vector<short>{h::kPollIn});
    given.pipe.poke();
    mux().processNextMessage(&given);
    EXPECT_EQ(given.woken, std::vector<short>{h::kPollIn});
    EXPECT_EQ(standing.woken.size(), 1u);
    EXPECT_EQ(mux().setStandingParker(nullptr), &standing);
    a.poke();
    mux().processNextMessage();
    EXPECT_EQ(standing.parked, 1);
    EXPECT_EQ(a.dispatched, std::vector<short>{h::kPollIn});
    mux().deregisterMuxed(&a);
}

TEST_F(Multiplexer, CallbacksMayDeregisterAndDestroyObjectsOfTheSamePass) {
    PipeObject a;
    auto* b = new PipeObject;
    auto* c = new PipeObject;
    a.onReady = [&](short) {
        mux().deregisterMuxed(b);
        delete b;  // ready in this pass, but never called
        delete c;  // destroyed while registered: taken out by its destructor
    };
    mux().registerMuxed(&a);
    mux().registerMuxed(b);
    mux().registerMuxed(c);
    a.poke();
    b->poke();
    c->poke();
    mux().processNextMessage();
    EXPECT_EQ(a.dispatched.size(), 1u);
    PipeObject d, e, f;  // room again for three more
    mux().registerMuxed(&d);
    mux().registerMuxed(&e);
    mux().registerMuxed(&f);
}

TEST_F(Multiplexer, ObjectsGoneDuringTheirOwnAskAreSkipped) {
    PipeObject a;
    auto* b = new PipeObject;
    a.wanted = 0;  // nothing to poll: the pass ends after asking
    a.onAsk = [&](bool*, bool*, bool*) { delete b; };  // before b is asked
    mux().registerMuxed(&a);
    mux().registerMuxed(b);
    mux().processNextMessage();
    EXPECT_EQ(a.asked, 1);
}

TEST_F(Multiplexer, APassMayRunNestedInsideADispatch) {
    PipeObject a, b;
    int depth = 0, deepest = 0;
    a.onReady = [&](short) {
        a.drain();
        ++depth;
        deepest = std::max(deepest, depth);
        if (depth == 1) {
            mux().processNextMessage();  // serves b, which deregisters itself
            EXPECT_EQ(b.dispatched.size(), 1u);
        }
        --depth;
    };
    b.onReady = [&](short) {
        b.drain();
        mux().deregisterMuxed(&b);
    };
    mux().registerMuxed(&a);
    mux().registerMuxed(&b);
    a.poke();
    b.poke();
    mux().processNextMessage();  // a is served first; the outer pass must not call b again
    EXPECT_EQ(a.dispatched.size(), 1u);
    EXPECT_EQ(b.dispatched.size(), 1u);
    EXPECT_EQ(deepest, 1);
}

TEST_F(Multiplexer, AnObjectWhoseDescriptorIsClosedCanStillDeregister) {
    PipeObject a;
    mux().registerMuxed(&a);
    zlibc::close(a.fd);
    a.fd = -1;
    mux().deregisterMuxed(&a);
    PipeObject b;
    b.fd = -1;  // a registered object without a descriptor is asked but never polled
    mux().registerMuxed(&b);
    mux().processNextMessage();
    EXPECT_EQ(b.asked, 1);
}

TEST_F(Multiplexer, WithNothingRegisteredAPassSleepsUntilTheTimerIsDue) {
    std::vector<int> sleeps;
    simhost::setHook(h::kNanosleep, [&sleeps](const simhost::Args& a) -> std::optional<std::intptr_t> {
        const auto* req = reinterpret_cast<const h::TimeSpec32*>(a.a[0]);
        sleeps.push_back(req->sec * 1000 + req->nsec / 1000000);
        return 0;
    });
    hollowreed::quemo::setLogLevel(2);
    simhost::clearDebugLines();
    mux().processNextMessage();  // no timer: no sleep
    Timer t(countFire, nullptr);
    t.start(1500);
    mux().processNextMessage();
    EXPECT_EQ(sleeps, std::vector<int>{1500});
    EXPECT_EQ(ztest::debugTexts(), (std::vector<std::string>{"No fds interested in read or write events...",
                                                              "No fds interested in read or write events..."}));
    // An object that wants nothing: the pass returns at once, as before.
    PipeObject a;
    a.wanted = 0;
    mux().registerMuxed(&a);
    mux().processNextMessage();
    EXPECT_EQ(sleeps.size(), 1u);
    simhost::clearHooks();
}

// ---- Fatal paths ------------------------------------------------------------------------------

using MultiplexerDeathTest = Multiplexer;

TEST_F(MultiplexerDeathTest, RegisteringADescriptorTwice) {
    PipeObject a;
    mux().registerMuxed(&a);
    PipeObject twin;
    const int fd = twin.fd;
    twin.fd = a.fd;
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            mux().registerMuxed(&twin);
        },
        "0: fd [0-9]+ already registered\n"
        "0: QUEMO Crashed @ util/IOMultiplexer, 40, hollowreed::quemo::IOMultiplexer::registerMuxed\n");
    twin.fd = fd;
}

TEST_F(MultiplexerDeathTest, AFifthObject) {
    PipeObject o[5];
    for (int i = 0; i < 4; ++i) mux().registerMuxed(&o[i]);
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            mux().registerMuxed(&o[4]);
        },
        "0: max number of muxed objects registered\n"
        "0: QUEMO Crashed @ util/IOMultiplexer, 45, hollowreed::quemo::IOMultiplexer::registerMuxed\n");
}

TEST_F(MultiplexerDeathTest, DeregisteringAnUnknownObject) {
    PipeObject a;
    const int fd = a.fd;
    a.fd = 42;
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            mux().deregisterMuxed(&a);
        },
        "0: fd 42 is not registered\n"
        "0: QUEMO Crashed @ util/IOMultiplexer, 58, hollowreed::quemo::IOMultiplexer::deregisterMuxed\n");
    a.fd = fd;
}

TEST_F(MultiplexerDeathTest, PollFailingOtherwise) {
    PipeObject a;
    mux().registerMuxed(&a);
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            simhost::failNext(h::kPoll, h::kEIO);
            mux().processNextMessage();
        },
        "0: poll\\(\\) error: 5\n"
        "0: QUEMO Crashed @ util/IOMultiplexer, 132, hollowreed::quemo::IOMultiplexer::processNextMessage\n");
}

}  // namespace
