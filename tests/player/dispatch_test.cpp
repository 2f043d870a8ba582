// The command bridge's player rows against a scripted Java side: create and storage paths, the
// Escape rule, replies for missing players, queued mouse moves, dispose during a question.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "java_fixture.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "players/PlayerGroup.h"
#include "quemo/timer.h"
#include "simengine/control.h"
#include "simjava/player.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Runtime::Player;
using Received = simjava::Peer::Received;
using Status = simjava::Channel::Status;

// Each test gets a fresh allocator, Escape state and recorded engine calls, so counts and the
// Escape rule are measured from zero.
class DispatchTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize();
        // Without this reset, a type 0 key seen in an earlier test would change how many 0x93f
        // posts the Escape test sees.
        Zephrin::Bridge::resetEscapeFlagForTesting();
        simengine::clearCalls();
    }
};

// Reads one string from the reader and frees its buffer; a null string becomes "<null>" so replies
// that carry no data still compare.
std::string string8(std::unique_ptr<hollowreed::bridge::DataListReader>& r) {
    int n = 0;
    char* s = r->readString(&n);
    std::string out = s == nullptr ? "<null>" : std::string(s, static_cast<std::size_t>(n));
    zlibc::free(s);
    return out;
}

// Counts recorded calls that begin with the prefix: rfind(prefix, 0) only matches at position 0.
int count(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST_F(DispatchTest, CreateStoragePathsAndRepliesForMissingPlayers) {
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    simjava::CreatedPlayer created;
    connect([&](simjava::Peer& peer) {
        std::vector<Received> messages;
        peer.onMessage([&](simjava::Peer&, const Received& m) { messages.push_back(m); });
        if (!simjava::createPlayer(peer, 9, "my page", 40, 30, created)) return;
        DataListWriter name;
        name.writeStringZ("my page");
        Received reply;
        // 0x1003 asks for the storage path of the group named by the string; the reply is the only
        // field read.
        if (peer.call(0x1003, &name, reply, 5000) != Status::kOk) return;
        auto r = reply.reader();
        seen.push_back(string8(r));
        // Missing players: 0x209 still answers with zeros, 0x928 and 0x404 reply 0, 0x92c two null arrays.
        simjava::postPlayerCommand(peer, 0x209, 12345);
        DataListWriter kind;
        kind.writeInt32(created.handle);
        kind.writeInt32(4);
        kind.writeInt32(0);
        // Asks 0x928 for kind 4 on the live player; the reply is read as its first payload byte.
        if (peer.call(0x928, &kind, reply, 5000) != Status::kOk) return;
        seen.push_back("0x928 kind 4: " + std::to_string(reply.payload[0]));
        DataListWriter missing;
        missing.writeInt32(12345);
        // 0x92c for a handle with no player; both arrays are read back, expecting counts of -1 and
        // a null string array.
        if (peer.call(0x92c, &missing, reply, 5000) != Status::kOk) return;
        r = reply.reader();
        int a = 0, b = 0;
        zlibc::free(r->readInt32Array(&a));
        char16_t** strings = r->readWideStringArray(&b);
        seen.push_back("0x92c: " + std::to_string(a) + " " + std::to_string(b) + (strings == nullptr ? " null" : ""));
        // The 0x30c reply is not checked; the call only has to complete before the test goes on.
        if (peer.call(0x30c, &missing, reply, 5000) != Status::kOk) return;
        Received any;
        // Serves until at least one posted message, such as the 0x20a answer to 0x209, has
        // arrived.
        while (messages.empty() && peer.serveOne(any, 5000) == Status::kOk) {
        }
        for (const Received& m : messages)
            if (m.header.type() == 0x20a) {
                auto mr = m.reader();
                const int x = mr->readInt32(), y = mr->readInt32(), z = mr->readInt32();
                seen.push_back("0x20a " + std::to_string(x) + std::to_string(y) + std::to_string(z));
            }
        done = true;
    });
    pumpUntil([&] { return done.load(); });
    Player* p = Player::find(created.handle);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id(), 9);
    EXPECT_EQ(created.canvasOffset, p->canvasOffset());
    EXPECT_EQ(created.semaphoreName, Player::canvasSemaphoreName());
    // The group looked up by the name the test expects is also the one the storage path in seen is
    // built from.
    EXPECT_EQ(p->group(), Zephrin::Runtime::PlayerGroup::named("my-20-page"));
    const std::string root = Zephrin::Runtime::storageRoot();
    // The order follows the pushes: storage path, 0x928 byte, 0x92c counts, then the three zero
    // ints of 0x20a.
    EXPECT_EQ(seen, (std::vector<std::string>{root + "my-20-page/localstorage", "0x928 kind 4: 0", "0x92c: -1 -1 null",
                                              "0x20a 000"}));
    // No command0928 reached the engine, so the kind 4 answer came without an engine call.
    EXPECT_EQ(count(simengine::calls(), "command0928"), 0);
    p->dispose();
}

TEST_F(DispatchTest, EscapeRuleAndQueuedMoves) {
    std::atomic<bool> done{false};
    std::atomic<int> escapes{0};
    simjava::CreatedPlayer created;
    connect([&](simjava::Peer& peer) {
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() == 0x93f) ++escapes;
        });
        if (!simjava::createPlayer(peer, 3, "keys", 40, 30, created)) return;
        // Type 1 right after start posts nothing; after a type 0 two type 1 post once.
        for (int type : {1, 0, 1, 1}) simjava::postPlayerCommand(peer, 0x405, created.handle, {type, 27, 0});
        // Three moves to (1,1), (2,2), (3,3), queued behind the key events.
        for (int x : {1, 2, 3}) simjava::postPlayerCommand(peer, 0x400, created.handle, {x, x, 0, 0});
        Received reply;
        DataListWriter name;
        name.writeStringZ("keys");
        // The Java side waits for this reply before setting done, so the earlier posts have been
        // sent by then.
        if (peer.call(0x1004, &name, reply, 5000) != Status::kOk) return;
        done = true;
    });
    // Let every datagram queue up before the first is dispatched.
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // One message per 50 ms tick lets later datagrams pile up, so queued moves can be merged.
        hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    }
    EXPECT_EQ(escapes.load(), 1);
    const auto calls = simengine::calls();
    // Between one and three mouse events reach the engine, depending on how many moves were queued
    // when dispatch ran.
    EXPECT_GE(count(calls, "mouseEvent 0"), 1);
    EXPECT_LE(count(calls, "mouseEvent 0"), 3);
    // A move to (1,1) never shows up: it is already queued behind later moves.
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "mouseEvent 0 1,1 0,0")) << "the first queued move is dropped";
    Player::find(created.handle)->dispose();
}

TEST_F(DispatchTest, UploaderQueryWithoutDataAnswersZeros) {
    // Created directly rather than over the bridge, so its handle is known before the Java side
    // connects.
    Player* p = Player::create(6, "upload", 20, 20);
    const int handle = p->handle();
    std::atomic<bool> done{false};
    std::vector<std::string> answers;
    connect([&](simjava::Peer& peer) {
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() != 0x91b) return;
            auto r = m.reader();
            const int id = r->readInt32(), stream = r->readInt32();
            const std::string a = string8(r), b = string8(r);
            answers.push_back(std::to_string(id) + " " + std::to_string(stream) + " " + a + " " + b);
        });
        simjava::postPlayerCommand(peer, 0x91a, handle);
        // The second query names a handle with no player, to check the zero answer.
        simjava::postPlayerCommand(peer, 0x91a, 12345);
        Received any;
        while (answers.size() < 2 && peer.serveOne(any, 5000) == Status::kOk) {
        }
        done = true;
    });
    pumpUntil([&] { return done.load(); });
    // The live player answers with its id 6 and the missing one with 0; both strings are null, and
    // the engine sees only one command091A.
    EXPECT_EQ(answers, (std::vector<std::string>{"6 0 <null> <null>", "0 0 <null> <null>"}));
    EXPECT_EQ(count(simengine::calls(), "command091A"), 1);
    p->dispose();
}

TEST_F(DispatchTest, DisposeDuringAQuestionEndsItWithItsFailureValue) {
    Player* p = Player::create(4, "asks", 40, 30);
    ASSERT_NE(p, nullptr);
    const int handle = p->handle();
    // The handle is captured by value because the player may be deleted while the Java thread
    // still runs.
    connect([handle](simjava::Peer& peer) {
        peer.onMessage([handle](simjava::Peer& side, const Received& m) {
            // Instead of answering, the Java side disposes the asking player.
            if (m.header.type() == 0xa05) simjava::postPlayerCommand(side, 0x201, handle);
        });
        peer.serve(3000);
    });
    // The question ends with false rather than waiting for an answer that never comes.
    EXPECT_FALSE(p->ask0A05(nullptr, 0, nullptr, 0));
    EXPECT_TRUE(p->disposePending());
    // Deletion is deferred while the player is still on the stack, so find still returns it here.
    EXPECT_EQ(Player::find(handle), p) << "not deleted under its own frame";
    // Firing the timers runs the deferred deletion; only then does find return null.
    hollowreed::quemo::TimerQueue::instance()->fireExpiredTimers();
    EXPECT_EQ(Player::find(handle), nullptr);
}

}  // namespace
