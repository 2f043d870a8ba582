#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/BridgeQueue.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::BridgeQueue;

BridgeDatagram message(std::uint16_t type) { return hollowreed::bridge::datagramFor(type, nullptr, 0, 0, false); }
BridgeDatagram request(std::uint16_t type, std::uint8_t id) {
    return hollowreed::bridge::datagramFor(type, nullptr, 0, id, false);
}
BridgeDatagram reply(std::uint16_t type, std::uint8_t id) {
    return hollowreed::bridge::datagramFor(type, nullptr, 0, id, true);
}

const std::function<void()> kNoWake = [] {};
constexpr auto kQueued = BridgeQueue::Enqueued::kQueued;
constexpr auto kSlot = BridgeQueue::Enqueued::kSlot;

std::vector<std::uint16_t> drain(BridgeQueue& q) {
    std::vector<std::uint16_t> types;
    BridgeDatagram d;
    while (q.takeOldest(d)) types.push_back(d.type());
    return types;
}

TEST(BridgeQueue, TheExpectedReplySlotTakesOnlyTheReplyItWaitsFor) {
    BridgeQueue q;
    q.armExpectedReply(0x100, 0x12);
    EXPECT_EQ(q.enqueueDatagram(message(1), kNoWake), kQueued);
    EXPECT_EQ(q.enqueueDatagram(request(0x100, 0x12), kNoWake), kQueued);  // a peer request reusing the id
    EXPECT_EQ(q.enqueueDatagram(reply(0x101, 0x12), kNoWake), kQueued);    // another type
    EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0x13), kNoWake), kQueued);    // another id
    BridgeDatagram got;
    EXPECT_FALSE(q.takeExpectedReply(got));
    EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0x12), kNoWake), kSlot);  // past the queued ones, into the slot
    ASSERT_TRUE(q.takeExpectedReply(got));
    EXPECT_EQ(got.type(), 0x100);
    EXPECT_EQ(got.requestId(), 0x12);
    EXPECT_FALSE(q.takeExpectedReply(got));  // cleared
    EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0x12), kNoWake), kQueued);  // not armed any more: queued
    EXPECT_EQ(q.size(), 5u);
}

// A blocking wait sleeps on the queue's condition: the worker's reply into the slot ends it (the
// other datagrams stay queued), and so does the release when the channel ends.
TEST(BridgeQueue, ABlockingWaitEndsWithItsReplyOrTheRelease) {
    BridgeQueue q;
    q.armExpectedReply(0x100, 0x12);
    std::thread worker([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.enqueueDatagram(message(1), kNoWake);
        q.enqueueDatagram(reply(0x100, 0x13), kNoWake);
        q.enqueueDatagram(reply(0x100, 0x12), kNoWake);
    });
    BridgeDatagram got;
    ASSERT_TRUE(q.waitForExpectedReply(got));
    worker.join();
    EXPECT_EQ(got.type(), 0x100);
    EXPECT_EQ(got.requestId(), 0x12);
    EXPECT_EQ(q.size(), 2u);

    q.armExpectedReply(0x200, 0x14);
    std::thread closing([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.release();
    });
    EXPECT_FALSE(q.waitForExpectedReply(got));
    closing.join();
    EXPECT_EQ(q.enqueueDatagram(reply(0x200, 0x14), kNoWake), kQueued);  // the slot was cleared: queued
}

TEST(BridgeQueue, CollectingAQueuedReplyKeepsTheOthersInOrder) {
    BridgeQueue q;
    EXPECT_EQ(q.nextQueuedType(), 0);
    BridgeDatagram items[] = {message(1), request(0x200, 0x12), reply(0x201, 0x12), reply(0x200, 0x12), message(5)};
    for (BridgeDatagram& d : items) q.enqueueDatagram(std::move(d), kNoWake);
    EXPECT_EQ(q.nextQueuedType(), 1);
    BridgeDatagram got;
    EXPECT_FALSE(q.collectQueuedReply(0x200, 0x13, got));
    ASSERT_TRUE(q.collectQueuedReply(0x200, 0x12, got));
    EXPECT_TRUE(got.isReply());
    EXPECT_EQ(got.type(), 0x200);
    EXPECT_EQ(drain(q), (std::vector<std::uint16_t>{1, 0x200, 0x201, 5}));
}

// The worker enqueues from a thread of its own, as the bridge's worker does.
struct Worker {
    BridgeQueue& queue;
    std::atomic<int> wakes{0};
    std::atomic<int> queued{0};
    std::atomic<bool> done{false};
    std::thread thread;
    Worker(BridgeQueue& q, int count) : queue(q) {
        thread = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                queue.enqueueDatagram(message(static_cast<std::uint16_t>(i + 1)), [this] { ++wakes; });
                ++queued;
            }
            done = true;
        });
    }
    ~Worker() { thread.join(); }
    void waitForWake() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (wakes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
};

TEST(BridgeQueue, BackPressureStopsTheWorkerUntilTheMainThreadTakesOne) {
    BridgeQueue q;
    {
        Worker worker(q, 1030);
        worker.waitForWake();
        ASSERT_EQ(worker.wakes, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(worker.queued, 1024);  // the 1025th is in, its enqueue waits
        EXPECT_FALSE(worker.done);
        EXPECT_EQ(q.size(), 1025u);
        BridgeDatagram d;
        ASSERT_TRUE(q.takeOldest(d));  // signals; the worker reads on
        EXPECT_EQ(d.type(), 1);
        // Each further datagram over the limit waits again until one is taken.
        while (!worker.done) {
            if (worker.wakes > 1) q.takeOldest(d);
            std::this_thread::yield();
        }
    }
    EXPECT_LE(q.size(), 1025u);
}

// The main thread reading for its own event loop cannot wait for itself: past the limit it is told
// so (and stops reading); nothing is dropped and nobody is woken.
TEST(BridgeQueue, AReaderThatMayNotWaitIsToldTheQueueIsFull) {
    BridgeQueue q;
    int wakes = 0;
    const std::function<void()> countWake = [&wakes] { ++wakes; };
    for (std::size_t i = 0; i < BridgeQueue::kBackPressureLimit; ++i)
        ASSERT_EQ(q.enqueueDatagram(message(1), countWake, false), kQueued);
    EXPECT_EQ(q.enqueueDatagram(message(2), countWake, false), BridgeQueue::Enqueued::kQueuedFull);
    EXPECT_EQ(q.enqueueDatagram(message(3), countWake, false), BridgeQueue::Enqueued::kQueuedFull);
    EXPECT_EQ(q.size(), BridgeQueue::kBackPressureLimit + 2);
    EXPECT_EQ(wakes, 0);
    q.armExpectedReply(0x100, 0xFE);  // a blocking wait: no back-pressure at all
    EXPECT_EQ(q.enqueueDatagram(message(4), countWake, false), kQueued);
}

TEST(BridgeQueue, NoBackPressureWaitWhileABlockingWaitIsArmed) {
    BridgeQueue q;
    q.armExpectedReply(0x100, 0xFE);
    {
        Worker worker(q, 1100);
    }
    EXPECT_EQ(q.size(), 1100u);
    BridgeDatagram d;
    EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0xFE), kNoWake), kSlot);  // the reply still reaches the slot
    EXPECT_TRUE(q.takeExpectedReply(d));
}

// The main thread arms a blocking wait while the worker already waits under back-pressure: the
// worker reads on, or the reply could never reach the slot.
TEST(BridgeQueue, ArmingABlockingWaitEndsABackPressureWait) {
    BridgeQueue q;
    Worker worker(q, 1030);
    worker.waitForWake();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(worker.queued, 1024);  // waiting
    BridgeDatagram d;
    ASSERT_FALSE(q.collectOrArm(0x100, 0xFE, d));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!worker.done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(worker.done);
    q.release();  // lets a worker that still waits finish
    EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0xFE), kNoWake), kSlot);
    EXPECT_TRUE(q.takeExpectedReply(d));
}

TEST(BridgeQueue, ReleaseEndsABackPressureWait) {
    BridgeQueue q;
    {
        Worker worker(q, 1100);
        worker.waitForWake();
        q.release();
    }
    EXPECT_EQ(q.size(), 1100u);
}

TEST(BridgeQueue, PayloadsNobodyTookAreReleased) {
    BridgeQueue q;
    BridgeDatagram large = hollowreed::bridge::datagramFor(7, nullptr, 100, 0, false);
    large.setLargePayload(zlibc::malloc(100));
    q.enqueueDatagram(std::move(large), kNoWake);
    q.armExpectedReply(8, 1);
    BridgeDatagram answer = hollowreed::bridge::datagramFor(8, nullptr, 100, 1, true);
    answer.setLargePayload(zlibc::malloc(100));
    EXPECT_EQ(q.enqueueDatagram(std::move(answer), kNoWake), kSlot);
    // The sanitizer build's leak check sees whether the destructor released both.
}

// Queued payload bytes count too: above 8 MB the worker waits as it does above 1,024 datagrams.
TEST(BridgeQueue, BackPressureOnQueuedBytes) {
    BridgeQueue q;
    std::atomic<int> wakes{0};
    std::atomic<int> queued{0};
    std::thread worker([&] {
        for (int i = 0; i < 4; ++i) {
            q.enqueueDatagram(hollowreed::bridge::datagramFor(7, nullptr, 3u << 20, 0, false), [&] { ++wakes; });
            ++queued;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wakes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queued, 2);  // the third (9 MB in all) is in, its enqueue waits
    EXPECT_EQ(q.bytes(), 9u << 20);
    BridgeDatagram d;
    ASSERT_TRUE(q.takeOldest(d));  // signals: the worker queues the fourth and waits again
    while (wakes < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(q.size(), 3u);  // 9 MB again after the fourth: it waits until released
    EXPECT_EQ(q.bytes(), 9u << 20);
    q.release();
    worker.join();
}

// While a blocking wait is armed the worker never waits, but the queue holds at most 16,384
// datagrams and 32 MB of payloads; past that it refuses (the bridge then closes). close() still
// queues the peer's close, once, and ends a blocking wait.
TEST(BridgeQueue, HoldLimitsWhileABlockingWaitIsArmed) {
    {
        BridgeQueue q;
        q.armExpectedReply(0x100, 0x12);
        for (std::size_t i = 0; i < BridgeQueue::kHeldLimit; ++i) ASSERT_EQ(q.enqueueDatagram(message(1), kNoWake), kQueued);
        EXPECT_EQ(q.enqueueDatagram(message(2), kNoWake), BridgeQueue::Enqueued::kOverLimit);
        EXPECT_EQ(q.enqueueDatagram(reply(0x100, 0x12), kNoWake), kSlot);  // the reply still gets through
    }
    BridgeQueue q;
    q.armExpectedReply(0x100, 0x12);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(q.enqueueDatagram(hollowreed::bridge::datagramFor(7, nullptr, 16u << 20, 0, false), kNoWake), kQueued);
    EXPECT_EQ(q.enqueueDatagram(message(2), kNoWake), BridgeQueue::Enqueued::kOverLimit);
    int wakes = 0;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.close([&] { ++wakes; });
        q.close([&] { ++wakes; });
    });
    BridgeDatagram got;
    EXPECT_FALSE(q.waitForExpectedReply(got));
    closer.join();
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(q.size(), 3u);  // two large ones and one close
    BridgeDatagram d;
    q.takeOldest(d);
    q.takeOldest(d);
    ASSERT_TRUE(q.takeOldest(d));
    EXPECT_TRUE(d.isSystem());
    EXPECT_EQ(d.type(), hollowreed::bridge::ChannelDatagram::kSystemClosed);
}

}  // namespace
