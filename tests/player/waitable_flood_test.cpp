// A waitable's wait reads the command bridge's channel on the main thread: its answer comes
// through a flood of other datagrams (some through the ring, some for the filter), a timer that
// must fire during the wait and, in some rounds, a modal request made inside it; everything keeps
// the channel's order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "java_fixture.h"
#include "players/WaitableObject.h"
#include "quemo/timer.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinBridge;
using Zephrin::Runtime::WaitableObject;
using Received = simjava::Peer::Received;

constexpr std::uint16_t kFlood = 0x7100;    // the Java side's flood, numbered
constexpr std::uint16_t kOurs = 0x7101;     // sent in each round before the answer, numbered
constexpr std::uint16_t kTimerSaid = 0x7200;  // posted by the timer; the Java side answers after it
constexpr std::uint16_t kAskModal = 0x7300;   // its handler makes a modal request kModal
constexpr std::uint16_t kModal = 0x7301;

// The payload of a numbered message: every fifth carries bytes through the ring.
void fill(DataListWriter& w, std::int32_t seq) {
    w.writeInt32(seq);
    if (seq % 5 != 0) return;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(100 + seq % 2000));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seq + i);
    w.writeByteArray(static_cast<int>(bytes.size()), bytes.data());
}

class FloodedBridge : public ZephrinBridge {
public:
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override {
        if (type == kAskModal) {  // a modal wait nested inside the waitable's
            DataListReader reply;
            modalAnswers.push_back(sendModalRequest(kModal, nullptr, &reply, 1) ? reply.readInt32() : -1);
            return;
        }
        if (type != kFlood && type != kOurs) return ZephrinBridge::onMessageReceived(type, payload);
        const std::int32_t seq = payload.readInt32();
        (type == kOurs ? ours : flooded).push_back(seq);
        if (seq % 5 != 0) return;
        int n = 0;
        std::uint8_t* bytes = payload.readByteArray(&n);
        intact = intact && n == 100 + seq % 2000;
        for (int i = 0; intact && i < n; ++i) intact = bytes[i] == static_cast<std::uint8_t>(seq + i);
        zlibc::free(bytes);
    }
    std::vector<std::int32_t> ours, flooded, modalAnswers;
    bool intact = true;
};

// The key answers in the flood go to the filter (a handle nobody waits for: consumed silently; on
// the main thread's dispatch it would be fatal); the filter notes which thread read each.
std::atomic<int> readByMain{0}, readByOthers{0};
std::thread::id mainThread;
bool countingFilter(BridgeDatagram& d, void* bridge) {
    if (!d.isSystem() && d.type() == 0x102)
        ++(std::this_thread::get_id() == mainThread ? readByMain : readByOthers);
    return ZephrinBridge::filterDatagram(d, bridge);
}

class WaitableFloodTest : public ztest::JavaFixture {};

TEST_F(WaitableFloodTest, AnAnswerThroughAFloodAndATimerKeepsTheChannelsOrder) {
    constexpr int kRounds = 30, kPerRound = 10, kFloodCount = 3000, kKeyEvery = 7;
    std::atomic<bool> scriptOk{false}, filterSet{false};
    auto* b = connect<FloodedBridge>([&](simjava::Peer& peer) {
        std::thread flood([&peer, &filterSet] {
            // The test's filter goes in once the worker runs: the flood waits for it.
            while (!filterSet) std::this_thread::yield();
            for (std::int32_t i = 0; i < kFloodCount; ++i) {
                DataListWriter w;
                if (i % kKeyEvery == 0) {
                    w.writeInt32(0x7FFF0000 + i);
                    w.writeInt32(0);
                    const std::uint8_t key[16] = {};
                    w.writeByteArray(16, key);
                    if (!peer.channel().send(0x102, &w)) return;
                    continue;
                }
                fill(w, i);
                if (!peer.channel().send(kFlood, &w)) return;
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
        std::int32_t seq = 0;
        bool ok = true;
        for (int round = 0; ok && round < kRounds; ++round) {
            // The question, then what we send before the answer, then the timer's word.
            std::int32_t handle = 0;
            Received got;
            while (ok && handle == 0) {
                ok = peer.channel().receive(got, 20000) == simjava::Channel::Status::kOk;
                if (ok && got.header.type() == 0xa09) {
                    auto r = got.reader();
                    r->readInt32();
                    handle = r->readInt32();
                }
            }
            for (int i = 0; ok && i < kPerRound; ++i) {
                DataListWriter w;
                fill(w, seq++);
                ok = peer.channel().send(kOurs, &w);
            }
            // Some rounds also ask for a modal request inside the wait, answered with the round.
            const bool modalRound = round % 10 == 5;
            if (modalRound) ok = ok && peer.channel().send(kAskModal, nullptr);
            bool timerSaid = false, modalAnswered = !modalRound;
            while (ok && !(timerSaid && modalAnswered)) {
                ok = peer.channel().receive(got, 20000) == simjava::Channel::Status::kOk;
                if (ok && got.header.type() == kTimerSaid) timerSaid = true;
                if (ok && got.header.type() == kModal && got.header.hasRequestId() && !got.header.isReply()) {
                    DataListWriter w;
                    w.writeInt32(round);
                    ok = peer.channel().send(kModal, &w, got.header.requestId(), true);
                    modalAnswered = true;
                }
            }
            DataListWriter w;
            w.writeInt32(handle);
            w.writeUInt8(round % 2);
            ok = ok && peer.channel().send(0xa0a, &w);
        }
        flood.join();
        scriptOk = ok;
        peer.serve(20000);
    });
    mainThread = std::this_thread::get_id();
    readByMain = 0;
    readByOthers = 0;
    b->worker().setDatagramFilter(countingFilter, b);
    filterSet = true;

    struct Fired {
        FloodedBridge* bridge;
        int count = 0;
    } fired{b};
    hollowreed::quemo::Timer timer(
        [](hollowreed::quemo::Timer*, void* argument) {
            auto* f = static_cast<Fired*>(argument);
            ++f->count;
            ASSERT_TRUE(f->bridge->postDatagram(kTimerSaid, nullptr));
        },
        &fired);
    for (int round = 0; round < kRounds; ++round) {
        WaitableObject<bool> question;
        ASSERT_TRUE(b->post0A09(1, question.handle()));
        timer.start(1);
        // The answer comes only after the timer fired during the wait.
        ASSERT_TRUE(question.wait()) << round;
        EXPECT_EQ(question.result(), round % 2 == 1) << round;
        EXPECT_EQ(fired.count, round + 1);
        // Everything the Java side sent before the answer was dispatched before it.
        ASSERT_EQ(b->ours.size(), static_cast<std::size_t>((round + 1) * kPerRound)) << round;
    }
    const std::size_t toFilter = (kFloodCount + kKeyEvery - 1) / kKeyEvery;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pumpUntil([&] {
        return (b->flooded.size() + toFilter == kFloodCount && readByMain + readByOthers == static_cast<int>(toFilter)) ||
               std::chrono::steady_clock::now() > deadline;
    });
    EXPECT_TRUE(b->intact);
    for (std::size_t i = 0; i < b->ours.size(); ++i) ASSERT_EQ(b->ours[i], static_cast<std::int32_t>(i));
    std::vector<std::int32_t> expectFlooded;
    for (std::int32_t i = 0; i < kFloodCount; ++i)
        if (i % kKeyEvery != 0) expectFlooded.push_back(i);
    EXPECT_EQ(b->flooded, expectFlooded);
    EXPECT_EQ(b->modalAnswers, (std::vector<std::int32_t>{5, 15, 25}));
    EXPECT_EQ(readByMain + readByOthers, static_cast<int>(toFilter));
    // The waits read the channel on the main thread (the worker may read some between them).
    EXPECT_GT(readByMain, 0) << readByOthers << " read by other threads";
    joinJavaSide();
    EXPECT_TRUE(scriptOk);
}

// Voluntary context switches of the process's threads other than the calling one.
long othersSwitches() {
    long total = 0;
    const std::string self = std::to_string(gettid());
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    closedir(tasks);
    return total;
}

// A wait that lasts (a dialog's answer) leaves the worker asleep instead of looking every few
// milliseconds whether the reading came back: the other threads barely wake while nothing arrives.
TEST_F(WaitableFloodTest, ALongWaitLeavesTheWorkerAsleep) {
    auto* b = connect<ZephrinBridge>([](simjava::Peer& peer) {
        Received got;
        std::int32_t handle = 0;
        while (handle == 0 && peer.channel().receive(got, 20000) == simjava::Channel::Status::kOk) {
            if (got.header.type() != 0xa09) continue;
            auto r = got.reader();
            r->readInt32();
            handle = r->readInt32();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        DataListWriter w;
        w.writeInt32(handle);
        w.writeUInt8(1);
        peer.channel().send(0xa0a, &w);
        peer.serve(20000);
    });
    WaitableObject<bool> question;
    const long before = othersSwitches();
    ASSERT_TRUE(b->post0A09(1, question.handle()));
    ASSERT_TRUE(question.wait());
    EXPECT_TRUE(question.result());
    const long woken = othersSwitches() - before;
    // Looking every 5 ms would be about 100 wake-ups of the worker alone.
    EXPECT_LT(woken, 40);
    joinJavaSide();
}

}  // namespace
