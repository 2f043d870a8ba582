// Geolocation through the command bridge against the Java side's location service: the id
// comes back for a new tracker, positions, errors and permission answers reach the engine's
// listener, suspends, resumes and the destroy reach the Java side with its id, and an id for a
// tracker the library does not know is dropped at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "java_fixture.h"
#include "quemo/timer.h"
#include "players.h"
#include "players/ClientImpl.h"
#include "platform/Client.h"
#include "services/GeoTracker.h"
#include "simjava/javaside.h"
#include "zlibc/syscalls.h"

namespace {

using Zephrin::Platform::GeoTracker;
using Zephrin::Platform::GeoTrackerImpl;
using Service = simjava::GeolocationService;

struct Listener : Zephrin::Platform::GeoTrackerListener {
    std::vector<std::string> calls;
    void positionChanged(double a, double b, double c, double d, double e, double f) override {
        calls.push_back("position " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                        std::to_string(d) + " " + std::to_string(e) + " " + std::to_string(f));
    }
    void errorOccurred(const char* message) override { calls.push_back(std::string("error ") + message); }
    void permissionDecided(bool allowed) override { calls.push_back(allowed ? "allowed" : "denied"); }
};

class GeolocationTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        side = std::make_unique<simjava::JavaSide>(ztest::sandboxRoot(), "");
        connect([this](simjava::Peer& peer) {
            side->attach(peer, 5, zlibc::getpid());
            peer.serve(10000);
        });
        Zephrin::Platform::setClient(&client);
    }
    void TearDown() override {
        Zephrin::Platform::setClient(nullptr);
        JavaFixture::TearDown();
    }
    Service& geo() { return side->geolocation(); }
    // Serves the bridge until the condition holds (at most 10 s); a short timer keeps every pass
    // short, so the Java side's state, written on its own thread, is looked at often.
    static bool eventually(const std::function<bool()>& done) {
        hollowreed::quemo::Timer tick([](hollowreed::quemo::Timer*, void*) {}, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tick.start(2);
            hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
        }
        return true;
    }
    Service::Tracker javaTracker(int handle) {
        for (const auto& t : geo().trackers())
            if (t.handle == handle) return t;
        return {};
    }

    std::unique_ptr<simjava::JavaSide> side;
    Zephrin::Runtime::ClientImpl client;
    Listener listener;
};

TEST_F(GeolocationTest, ATrackerLivesItsWholeLifeOverTheBridge) {
    auto player = ztest::makePlayer(3);
    auto* tracker = static_cast<GeoTrackerImpl*>(GeoTracker::create(&listener, player->handle(), true, 5000, 60));
    ASSERT_NE(tracker, nullptr);
    const int handle = tracker->handle();
    ASSERT_TRUE(eventually([&] { return tracker->trackerId() != 0; }));
    const Service::Tracker seen = javaTracker(handle);
    EXPECT_EQ(tracker->trackerId(), seen.javaId);
    EXPECT_EQ(seen.playerId, 3);
    EXPECT_TRUE(seen.highAccuracy);
    EXPECT_EQ(seen.timeout, 5000);
    EXPECT_EQ(seen.maximumAge, 60);

    ASSERT_TRUE(geo().sendPosition(handle, {51.5, -0.125, 12, 5, 3, 1.5}));
    ASSERT_TRUE(geo().sendError(handle, "no fix"));
    ASSERT_TRUE(eventually([&] { return listener.calls.size() == 2; }));
    EXPECT_EQ(listener.calls[0], "position 51.500000 -0.125000 12.000000 5.000000 3.000000 1.500000");
    EXPECT_EQ(listener.calls[1], "error no fix");

    tracker->suspend();
    ASSERT_TRUE(eventually([&] { return javaTracker(handle).suspended; }));
    ASSERT_TRUE(geo().sendPosition(handle, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(eventually([&] { return tracker->updateCount() == 2; }));
    EXPECT_EQ(listener.calls.size(), 2u) << "counted, not delivered while suspended";
    tracker->resume();
    ASSERT_TRUE(eventually([&] { return javaTracker(handle).resumes == 1; }));

    ASSERT_TRUE(player->post0C08(tracker, "http://maps.test"));
    ASSERT_TRUE(eventually([&] { return geo().permissionQuestions().size() == 1; }));
    const Service::PermissionQuestion question = geo().permissionQuestions()[0];
    EXPECT_EQ(question.playerId, 3);
    EXPECT_EQ(question.handle, handle);
    EXPECT_EQ(question.origin, "http://maps.test");
    ASSERT_TRUE(geo().answerPermission(handle, true));
    ASSERT_TRUE(eventually([&] { return listener.calls.size() == 3; }));
    EXPECT_EQ(listener.calls[2], "allowed");

    const int javaId = tracker->trackerId();
    tracker->destroy();
    ASSERT_TRUE(eventually([&] { return javaTracker(handle).destroyed; }));
    const auto drops = geo().drops();
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].playerId, 3);
    EXPECT_EQ(drops[0].javaId, javaId);
    EXPECT_EQ(GeoTrackerImpl::find(handle), nullptr);
}

TEST_F(GeolocationTest, ASuspendedTrackerTellsTheJavaSideOnceItsIdCameAndAForgottenIdIsNotUsed) {
    auto player = ztest::makePlayer(4);
    auto* tracker = static_cast<GeoTrackerImpl*>(GeoTracker::create(&listener, player->handle(), false, 0, 0));
    ASSERT_NE(tracker, nullptr);
    const int handle = tracker->handle();
    tracker->suspend();  // before the id came
    ASSERT_TRUE(eventually([&] { return tracker->trackerId() != 0; }));
    ASSERT_TRUE(eventually([&] { return javaTracker(handle).suspends == 1; }));

    // A cancelled question: the answer that still comes is dropped.
    ASSERT_TRUE(player->post0C08(tracker, "o"));
    player->cancel0C08(tracker);
    ASSERT_TRUE(geo().answerPermission(handle, false));
    ASSERT_TRUE(geo().forgetId(handle));
    ASSERT_TRUE(eventually([&] { return tracker->trackerId() == 0; }));
    EXPECT_TRUE(listener.calls.empty());
    tracker->destroy();
    // Everything the library sent has arrived once the reply to an unknown id came.
    ASSERT_TRUE(geo().sendTrackerId(handle, 99));
    ASSERT_TRUE(eventually([&] { return !geo().drops().empty(); }));
    const auto drops = geo().drops();
    ASSERT_EQ(drops.size(), 1u) << "no destroy for a forgotten id";
    EXPECT_EQ(drops[0].playerId, 0);
    EXPECT_EQ(drops[0].javaId, 99);
}

TEST_F(GeolocationTest, MessagesForAnUnknownTrackerChangeNothing) {
    // The Java side takes its channel on its own thread: a send before that sends nothing.
    ASSERT_TRUE(eventually([&] { return geo().sendTrackerId(424242, 17); }));
    ASSERT_TRUE(geo().sendPosition(424242, {0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(geo().sendError(424242, "x"));
    ASSERT_TRUE(geo().answerPermission(424242, true));
    ASSERT_TRUE(geo().forgetId(424242));
    ASSERT_TRUE(geo().sendTrackerId(424243, 18));
    ASSERT_TRUE(eventually([&] { return geo().drops().size() == 2; }));
    const auto drops = geo().drops();
    EXPECT_EQ(drops[0].playerId, 0);
    EXPECT_EQ(drops[0].javaId, 17);
    EXPECT_EQ(drops[1].javaId, 18);
}

}  // namespace
