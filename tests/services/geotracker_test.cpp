// Geolocation trackers against a recording client and listener: the id rule, positions counted
// while suspended, permission only while pending, the registry and the four log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Client.h"
#include "services/GeoTracker.h"
#include "stub_client.h"

namespace {

using Zephrin::Platform::GeoTracker;
using Zephrin::Platform::GeoTrackerImpl;
using Zephrin::Platform::GeoTrackerListener;

struct RecordingClient : ztest::StubClient {
    bool accept = true;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    // high goes through std::to_string(bool), so it appears as 1 or 0 in the recorded call.
    bool createGeoTracker(int player, int handle, bool high, int timeout, int maximumAge) override {
        calls.push_back("create " + std::to_string(player) + " " + std::to_string(handle) + " " +
                        std::to_string(high) + " " + std::to_string(timeout) + " " + std::to_string(maximumAge));
        return accept;
    }
    void destroyGeoTracker(int player, int id) override { calls.push_back("destroy " + args(player, id)); }
    void suspendGeoTracker(int player, int id) override { calls.push_back("suspend " + args(player, id)); }
    void resumeGeoTracker(int player, int id) override { calls.push_back("resume " + args(player, id)); }
    void logEvent(unsigned level, const char* text) override { events.push_back(std::to_string(level) + " " + text); }
    static std::string args(int a, int b) { return std::to_string(a) + " " + std::to_string(b); }
};

struct RecordingListener : GeoTrackerListener {
    std::vector<std::string> calls;
    void positionChanged(double a, double b, double c, double d, double e, double f) override {
        char text[160];
        std::snprintf(text, sizeof text, "position %g %g %g %g %g %g", a, b, c, d, e, f);
        calls.emplace_back(text);
    }
    void errorOccurred(const char* message) override { calls.push_back(std::string("error ") + message); }
    void permissionDecided(bool allowed) override { calls.push_back(allowed ? "allowed" : "denied"); }
};

// Formats a pointer the way the expected log lines show it: 0x followed by its low 32 bits in
// lowercase hex.
std::string hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

// Installs the recording client for each test and removes it afterwards. make() goes through the
// public factory with high accuracy, timeout 3000 and max age 60, then casts to the implementation
// to reach its state.
class GeoTrackerTest : public testing::Test {
protected:
    void SetUp() override { Zephrin::Platform::setClient(&client); }
    void TearDown() override { Zephrin::Platform::setClient(nullptr); }
    GeoTrackerImpl* make(int player = 4) {
        return static_cast<GeoTrackerImpl*>(GeoTracker::create(&listener, player, true, 3000, 60));
    }
    RecordingClient client;
    RecordingListener listener;
};

TEST_F(GeoTrackerTest, CreationRegistersAsksTheEmbedderAndLogsTwoLines) {
    GeoTrackerImpl* t = make();
    ASSERT_NE(t, nullptr);
    // A new tracker is registered under the same handle it passed to the embedder. It starts with
    // id 0, active, and with no permission question pending.
    EXPECT_EQ(GeoTrackerImpl::find(t->handle()), t);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"create 4 " + std::to_string(t->handle()) + " 1 3000 60"}));
    EXPECT_EQ(client.events, (std::vector<std::string>{"2 GeoTracker " + hex(t) + " created",
                                                       "2 GeoTracker accuracy: 1, timeout: 3000, maxAge: 60"}));
    EXPECT_EQ(t->trackerId(), 0);
    EXPECT_TRUE(t->active());
    EXPECT_FALSE(t->permissionPending());
    const int handle = t->handle();
    // With id 0, destroy removes the registry entry without telling the embedder.
    t->destroy();
    EXPECT_EQ(GeoTrackerImpl::find(handle), nullptr);
    EXPECT_EQ(client.calls.size(), 1u) << "no id yet: the embedder is not told";
}

TEST_F(GeoTrackerTest, ARefusedCreationDeletesTheTrackerAndAnswersNull) {
    client.accept = false;
    // Comparing the registry's handles before and after shows that a refused creation leaves no
    // entry behind.
    const std::vector<int> before = Zephrin::Runtime::geoTrackerRegistry().handles();
    EXPECT_EQ(GeoTracker::create(&listener, 1, false, 0, 0), nullptr);
    EXPECT_EQ(Zephrin::Runtime::geoTrackerRegistry().handles(), before);
    // Three events are logged: created, the settings line, and the deletion with 0 updates. The
    // deletion line is checked only by its 0x prefix, since the tracker no longer exists to
    // format.
    ASSERT_EQ(client.events.size(), 3u);
    EXPECT_EQ(client.events[1], "2 GeoTracker accuracy: 0, timeout: 0, maxAge: 0");
    EXPECT_EQ(client.events[2].rfind("2 GeoTracker 0x", 0), 0u);
    EXPECT_NE(client.events[2].find(" deleted: 0 updates"), std::string::npos);
}

TEST_F(GeoTrackerTest, PositionsAreCountedWhileSuspendedButDeliveredOnlyWhileActive) {
    GeoTrackerImpl* t = make();
    client.events.clear();
    // While suspended, a position is counted and logs the first-update line, but neither the
    // position nor the error reaches the listener.
    t->suspend();
    t->notifyPosition(1, 2, 3, 4, 5, 6);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(client.events, (std::vector<std::string>{"2 GeoTracker " + hex(t) + " first location update"}));
    t->notifyError("lost");
    EXPECT_TRUE(listener.calls.empty());
    t->resume();
    t->notifyPosition(51.5, -0.25, 10, 20, 30, 0.5);
    t->notifyError("lost");
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"position 51.5 -0.25 10 20 30 0.5", "error lost"}));
    // Two updates are counted: the one while suspended and the one after resume.
    EXPECT_EQ(t->updateCount(), 2);
    EXPECT_EQ(client.events.size(), 1u) << "the first update only is logged";
    const std::string address = hex(t);
    t->destroy();
    EXPECT_EQ(client.events.back(), "2 GeoTracker " + address + " deleted: 2 updates");
}

TEST_F(GeoTrackerTest, AnIdReachesTheEmbedderWithEveryLaterCallAndASuspendedTrackerResendsSuspend) {
    GeoTrackerImpl* t = make(9);
    client.calls.clear();
    t->suspend();
    t->resume();
    EXPECT_TRUE(client.calls.empty()) << "no id yet";
    // An id set on an active tracker sends nothing. On a suspended tracker, a new id sends suspend
    // again with that id, so the embedder suspends 71 before it is resumed.
    t->setTrackerId(70);
    EXPECT_TRUE(client.calls.empty()) << "active: nothing to tell";
    t->suspend();
    t->setTrackerId(71);
    t->resume();
    EXPECT_EQ(client.calls, (std::vector<std::string>{"suspend 9 70", "suspend 9 71", "resume 9 71"}));
    t->destroy();
    EXPECT_EQ(client.calls.back(), "destroy 9 71");
}

// Clearing the id returns the tracker to the no-id state: suspend, resume and destroy reach no
// embedder call, yet destroy still unregisters the tracker.
TEST_F(GeoTrackerTest, AClearedIdSilencesTheEmbedderButDestroyStillLeavesTheRegistry) {
    GeoTrackerImpl* t = make(2);
    t->setTrackerId(5);
    t->clearTrackerId();
    client.calls.clear();
    t->suspend();
    t->resume();
    const int handle = t->handle();
    t->destroy();
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(GeoTrackerImpl::find(handle), nullptr);
}

TEST_F(GeoTrackerTest, PermissionIsDeliveredOnceAndOnlyWhilePending) {
    GeoTrackerImpl* t = make();
    t->notifyPermission(true);
    EXPECT_TRUE(listener.calls.empty()) << "nothing pending";
    t->suspend();  // the active flag does not matter
    t->setPermissionPending(true);
    // The first answer is delivered and clears pending, so the second is dropped.
    t->notifyPermission(false);
    t->notifyPermission(true);
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"denied"}));
    EXPECT_FALSE(t->permissionPending());
    // Cancelling the question clears pending, so a later answer never reaches the listener.
    t->setPermissionPending(true);
    t->setPermissionPending(false);  // the player cancelled its question
    t->notifyPermission(true);
    EXPECT_EQ(listener.calls.size(), 1u);
    t->destroy();
}

// Without a listener, a position is still counted and a permission answer still clears pending.
TEST_F(GeoTrackerTest, ATrackerWithoutListenerDropsEverythingButCounts) {
    auto* t = static_cast<GeoTrackerImpl*>(GeoTracker::create(nullptr, 1, false, 1, 1));
    ASSERT_NE(t, nullptr);
    t->setPermissionPending(true);
    t->notifyPosition(0, 0, 0, 0, 0, 0);
    t->notifyError("x");
    t->notifyPermission(true);
    EXPECT_EQ(t->updateCount(), 1);
    EXPECT_FALSE(t->permissionPending());
    t->destroy();
}

}  // namespace
