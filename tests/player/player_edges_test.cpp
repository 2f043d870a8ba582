// Player edges: the two fatal lines (a rotation that does not fit the canvas, a canvas semaphore
// that cannot be made), the largest canvas the Java side asks for, the float fields of 0xd0a and 0xd0b, and the power-state messages 0x807
// and 0x808 without a group reaching the process's hibernation and activation notifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "java_fixture.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "quemo/timer.h"
#include "services/SharedTimer.h"
#include "simengine/control.h"
#include "simhost/host.h"
#include "simjava/player.h"
#include "zlibc/host_abi.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Platform::SharedGraphicsMemoryAllocator;
using Zephrin::Runtime::Player;
using Received = simjava::Peer::Received;
using Status = simjava::Channel::Status;

void startPlayers() {
    hollowreed::quemo::setMainThread();
    SharedGraphicsMemoryAllocator::initialize();
}

TEST(PlayerDeathTest, ARotationThatDoesNotFitTheCanvasEndsTheProcess) {
    startPlayers();
    Player* p = Player::create(1, "rotate", 40, 30);
    ASSERT_NE(p, nullptr);
    const std::string crash =
        ztest::crashLine("Webkit", "players/webkit/src/Player", 382, "Zephrin::Runtime::Player::onScreenRotated");
    struct Size {
        int width, height;
    };
    for (const Size s : {Size{-1, 30}, Size{40, -1}, Size{200, 200}, Size{41, 40}})
        EXPECT_DEATH(
            {
                ztest::echoDebugLinesToStderr();
                p->onScreenRotated(s.width, s.height, 0, 0, 0, 0, 0, 0);
            },
            crash)
            << s.width << "x" << s.height;
    // Both orientations of the created size fit.
    simengine::clearCalls();
    p->onScreenRotated(30, 40, 0, 0, 0, 0, 30, 40);
    p->onScreenRotated(40, 30, 0, 0, 0, 0, 40, 30);
    EXPECT_EQ(simengine::calls(), (std::vector<std::string>{"screenRotated 30x40", "screenRotated 40x30"}));
    p->dispose();
}

TEST(PlayerDeathTest, ACanvasSemaphoreThatCannotBeMadeEndsTheProcess) {
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            startPlayers();
            simhost::failNext(zlibc::host::kSemOpen, 17);
            Player::create(1, "semaphore", 10, 10);
        },
        ztest::crashLine("Webkit", "players/webkit/src/Player", 140, "Zephrin::Runtime::Player::Player"));
}

// The Java side refuses a page whose canvas block is past simjava::kLargestCanvasBlock before it
// asks: that is exactly the largest block a fresh shared graphics heap gives, and the largest
// pages of each shape get their player.
TEST(CanvasLimit, TheJavaSidesLargestCanvasIsTheSharedHeapsLargestBlock) {
    startPlayers();
    void* largest = SharedGraphicsMemoryAllocator::allocate(static_cast<std::size_t>(simjava::kLargestCanvasBlock));
    ASSERT_NE(largest, nullptr);
    EXPECT_TRUE(SharedGraphicsMemoryAllocator::free(largest));
    struct Size {
        int width, height;
        bool fits;
    };
    for (const Size s : {Size{1304, 1306, true}, Size{480, 3548, true}, Size{4096, 414, true}, Size{414, 4096, true},
                         Size{1304, 1307, false}, Size{480, 3549, false}, Size{4096, 415, false}, Size{1305, 1305, false}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        EXPECT_EQ(simjava::canvasBlockBytes(s.width, s.height) <= simjava::kLargestCanvasBlock, s.fits);
        if (!s.fits) continue;
        Player* p = Player::create(1, "largest", s.width, s.height);
        ASSERT_NE(p, nullptr);
        const auto capacity = static_cast<std::int64_t>(Zephrin::Runtime::canvasCapacity(s.width, s.height));
        EXPECT_EQ(simjava::canvasBlockBytes(s.width, s.height), 16 + capacity);
        p->dispose();
    }
    // Last: a failed growth leaves the heap in another state.
    EXPECT_EQ(SharedGraphicsMemoryAllocator::allocate(static_cast<std::size_t>(simjava::kLargestCanvasBlock) + 1), nullptr);
}

class PlayerEdges : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        SharedGraphicsMemoryAllocator::initialize();
    }
};

// Floats go out truncated toward zero and saturated; NaN gives 0.
TEST_F(PlayerEdges, FloatFieldsOf0D0AAnd0D0BSaturate) {
    Player* p = Player::create(5, "floats", 10, 10);
    ASSERT_NE(p, nullptr);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max(), i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i32max = std::numeric_limits<std::int32_t>::max(), i32min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        float value;
        std::int64_t as64;
        std::int32_t as32;
    };
    const std::vector<Case> cases = {{kNaN, 0, 0},          {-2.7f, -2, -2},         {2.7f, 2, 2},
                                     {3e9f, 3000000000, i32max}, {1e30f, i64max, i32max}, {-1e30f, i64min, i32min},
                                     {kInf, i64max, i32max},     {-kInf, i64min, i32min}};
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    connect([&](simjava::Peer& peer) {
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            auto r = m.reader();
            const int id = r->readInt32(), value = r->readInt32();
            if (m.header.type() == 0xd0a)
                seen.push_back("d0a " + std::to_string(id) + " " + std::to_string(value) + " " + std::to_string(r->readInt64()));
            else if (m.header.type() == 0xd0b)
                seen.push_back("d0b " + std::to_string(id) + " " + std::to_string(value) + " " + std::to_string(r->readInt32()));
        });
        Received any;
        while (seen.size() < cases.size() * 2 + 2 && peer.serveOne(any, 5000) == Status::kOk) {
        }
        done = true;
    });
    std::vector<std::string> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int v = static_cast<int>(i);
        EXPECT_TRUE(p->post0D0A(v, cases[i].value));
        EXPECT_TRUE(p->post0D0BNumber(v, cases[i].value));
        want.push_back("d0a 5 " + std::to_string(v) + " " + std::to_string(cases[i].as64));
        want.push_back("d0b 5 " + std::to_string(v) + " " + std::to_string(cases[i].as32));
    }
    EXPECT_TRUE(p->post0D0BFlag(9, true));
    EXPECT_TRUE(p->post0D0BFlag(9, false));
    want.push_back("d0b 5 9 1");
    want.push_back("d0b 5 9 0");
    pumpUntil([&] { return done.load(); });
    EXPECT_EQ(seen, want);
    p->dispose();
}

struct PowerRecorder final : Zephrin::Platform::HibernationListener, Zephrin::Platform::ActivationListener {
    void onHibernate() override { events.push_back("hibernate"); }
    void onWake() override { events.push_back("wake"); }
    void onDeactivate() override { events.push_back("deactivate"); }
    void onActivate() override { events.push_back("activate"); }
    std::vector<std::string> events;
};

// The activation calls among the recorded ones (hibernation takes effect only after 2000 ms, so
// whether it did depends on the machine's pace).
std::vector<std::string> activation(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e == "activate" || e == "deactivate") out.push_back(e);
    return out;
}

void postPower(simjava::Peer& peer, std::uint16_t type, const char* name, bool value) {
    DataListWriter w;
    w.writeStringZ(name);
    w.writeUInt8(value ? 1 : 0);
    peer.post(type, &w);
}

// Without a group name the messages switch the process's own states; with one, only the group's.
TEST_F(PlayerEdges, PowerMessagesWithoutAGroupReachTheNotifiers) {
    static PowerRecorder recorder;  // the notifiers keep their listeners for good
    Zephrin::Platform::addHibernationListener(&recorder);
    Zephrin::Platform::addActivationListener(&recorder);
    std::atomic<int> step{0};
    std::atomic<bool> done{false};
    auto sync = [](simjava::Peer& peer) {
        DataListWriter name;
        name.writeStringZ("sync");
        Received reply;
        return peer.call(0x1003, &name, reply, 5000) == Status::kOk;
    };
    connect([&](simjava::Peer& peer) {
        postPower(peer, 0x808, nullptr, false);
        postPower(peer, 0x808, "a group", true);  // the group's own state
        postPower(peer, 0x807, "", false);
        if (!sync(peer)) return;
        step = 1;
        simjava::postPlayerCommand(peer, 0x919, 12345, {0});  // wakes the loop; no such player
        while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        postPower(peer, 0x808, "", true);
        postPower(peer, 0x807, nullptr, true);
        if (!sync(peer)) return;
        done = true;
    });
    pumpUntil([&] { return step.load() == 1; });
    EXPECT_FALSE(Zephrin::Platform::isActive());
    EXPECT_FALSE(Zephrin::Platform::isAwake());
    EXPECT_EQ(activation(recorder.events), std::vector<std::string>{"deactivate"});
    step = 2;
    pumpUntil([&] { return done.load(); });
    EXPECT_TRUE(Zephrin::Platform::isActive());
    EXPECT_TRUE(Zephrin::Platform::isAwake());
    EXPECT_EQ(activation(recorder.events), (std::vector<std::string>{"deactivate", "activate"}));
}

}  // namespace
