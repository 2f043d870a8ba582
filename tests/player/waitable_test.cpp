// Waitables: the answer rows, the type test, nested questions, the worker's completion of a
// thread waitable, and the holders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "debug_lines.h"
#include "java_fixture.h"
#include "quemo/log.h"
#include "quemo/timer.h"
#include "platform/Client.h"
#include "platform/Settings.h"
#include "players/WaitableObject.h"
#include "players/Zephrin.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinBridge;
using Zephrin::Runtime::findWaitable;
using Zephrin::Runtime::WaitableObject;
using Zephrin::Runtime::WaitableObjectBase;
using Received = simjava::Peer::Received;

// Hands the writer's bytes to the bridge's dispatch as a received message would come.
void deliver(ZephrinBridge& bridge, std::uint16_t type, DataListWriter& w) {
    // The bytes are copied into a block from zlibc::malloc and read from that copy, not from the
    // writer's buffer; at least one byte is asked for, because malloc(0) may return a null
    // pointer.
    const unsigned n = w.size();
    void* copy = zlibc::malloc(n == 0 ? 1 : n);
    if (n > 0) std::memcpy(copy, w.data(), n);
    DataListReader reader(copy, n);
    bridge.onMessageReceived(type, reader);
}

// The UTF-16 literal keeps its terminating zero, which the Z writers rely on to find where the
// text ends.
const char16_t kAbc[] = u"abc";

// Handles are given out by a registry that findWaitable searches; leaving the scope destroys both
// objects, after which the handle is no longer found.
TEST(Waitable, HandlesComeFromTheRegistryAndLeaveWithTheObject) {
    int handle = 0;
    {
        WaitableObject<int> a;
        WaitableObject<bool> b;
        handle = a.handle();
        // Zero never names a waitable, so each of the two handles must be nonzero and they must
        // differ.
        EXPECT_NE(handle, 0);
        EXPECT_NE(b.handle(), handle);
        EXPECT_EQ(findWaitable(handle), &a);
        EXPECT_FALSE(a.isDone());
    }
    EXPECT_EQ(findWaitable(handle), nullptr);
}

// Each answer row stores its value; a late handle changes nothing (and frees what it read).
TEST(Waitable, AnswerRowsCompleteTheirWaitables) {
    // One bridge serves every row below; each row is chosen only by its message type, and every
    // payload starts with the waitable's handle as an int32.
    ZephrinBridge bridge;
    {
        WaitableObject<int> w;
        DataListWriter m;
        m.writeInt32(w.handle());
        m.writeInt32(-7);
        deliver(bridge, 0xa01, m);
        EXPECT_TRUE(w.isDone());
        EXPECT_EQ(w.result(), -7);
    }
    {
        // A plain base waitable carries no value, so its 0xa04 row holds just the handle and only
        // completes it.
        WaitableObjectBase plain(nullptr);
        DataListWriter m;
        m.writeInt32(plain.handle());
        deliver(bridge, 0xa04, m);
        EXPECT_TRUE(plain.isDone());
    }
    for (std::uint16_t type : {0xa06, 0xa0a}) {
        WaitableObject<bool> w;
        DataListWriter m;
        m.writeInt32(w.handle());
        // The byte 2 rather than 1 shows that any nonzero byte reads as true in both boolean rows.
        m.writeUInt8(2);
        deliver(bridge, type, m);
        EXPECT_TRUE(w.isDone() && w.result());
    }
    {
        WaitableObject<std::u16string> w, none;
        DataListWriter m, n;
        m.writeInt32(w.handle());
        m.writeWideStringZ(kAbc);
        deliver(bridge, 0x309, m);
        EXPECT_EQ(w.result(), u"abc");
        n.writeInt32(none.handle());
        // A length of -1 with a null pointer is a null string; it still completes the waitable,
        // and the result is an empty string.
        n.writeWideString(-1, nullptr);
        deliver(bridge, 0x309, n);
        EXPECT_TRUE(none.isDone());
        EXPECT_EQ(none.result(), u"");
    }
    for (std::uint8_t present : {1, 0}) {
        WaitableObject<SharedArray<unsigned short>> w;
        DataListWriter m;
        m.writeInt32(w.handle());
        m.writeUInt8(present);
        // The text is written even when the flag is 0, so the flag alone decides whether the
        // result holds an array; index 2 of "abc" is u'c'.
        m.writeWideStringZ(kAbc);
        deliver(bridge, 0xa08, m);
        EXPECT_TRUE(w.isDone());
        EXPECT_EQ(static_cast<bool>(w.result()), present == 1) << "present flag " << int(present);
        if (present) {
            EXPECT_EQ(w.result()[2], u'c');
        }
    }
    {
        WaitableObject<UnsharedArray<char>> w, none;
        DataListWriter m, n;
        m.writeInt32(w.handle());
        m.writeStringZ("k=v");
        deliver(bridge, 0xa0c, m);
        EXPECT_STREQ(w.result().data(), "k=v");
        n.writeInt32(none.handle());
        // A null narrow string completes the waitable with a holder whose data() is null rather
        // than an empty text.
        n.writeString(-1, nullptr);
        deliver(bridge, 0xa0c, n);
        EXPECT_TRUE(none.isDone());
        EXPECT_EQ(none.result().data(), nullptr);
    }
    {
        WaitableObject<ZephrinBridge::ChooseFilesResult> w, none;
        const char16_t* files[] = {u"/a", nullptr};
        DataListWriter m, n;
        m.writeInt32(w.handle());
        m.writeUInt8(1);
        // Two entries are sent, the second null; the flag byte comes first and is reported
        // unchanged, here as 1.
        m.writeWideStringArray(2, files);
        deliver(bridge, 0xa0f, m);
        EXPECT_EQ(w.result().flag, 1);
        ASSERT_EQ(w.result().count, 2);
        EXPECT_TRUE(w.result().files[0].equals("/a"));
        EXPECT_EQ(w.result().files[1].length(), 0) << "a null entry gives an empty engine string";
        n.writeInt32(none.handle());
        n.writeUInt8(0);
        // A count of -1 stands for a null array: the result has count 0 and no files.
        n.writeInt32(-1);
        deliver(bridge, 0xa0f, n);
        EXPECT_TRUE(none.isDone());
        EXPECT_EQ(none.result().count, 0);
        EXPECT_FALSE(none.result().files);
    }
    {
        WaitableObject<std::int64_t> w;
        DataListWriter m;
        m.writeInt32(w.handle());
        // 1 << 40 is 1099511627776, which needs more than 32 bits, so any narrowing on the way
        // would show as a wrong result.
        m.writeInt64(1LL << 40);
        deliver(bridge, 0x1002, m);
        EXPECT_EQ(w.result(), 1LL << 40);
    }
    // Handles never given out: the strings read are released (ASan checks), nothing else.
    for (std::uint16_t type : {0x309, 0xa01, 0xa04, 0xa08, 0xa0c, 0xa0f}) {
        DataListWriter m;
        const char16_t* files[] = {u"/a"};
        // No waitable ever had this handle, so each row must find nothing and still release the
        // strings it read.
        m.writeInt32(0x7654321);
        // 0xa08 and 0xa0f get their flag byte first, so the string or array after it sits where a
        // real answer puts it.
        if (type == 0xa08) m.writeUInt8(1);
        if (type == 0xa0f) {
            m.writeUInt8(1);
            m.writeWideStringArray(1, files);
        } else if (type == 0xa0c) {
            m.writeStringZ("x");
        } else {
            m.writeWideStringZ(kAbc);
        }
        deliver(bridge, type, m);
    }
}

TEST(CommandBridgeRows, LowMemoryNoticesAreSwitchedByTheJavaSide) {
    // The hooks are installed before the bridge exists, so the settings read below are the ones
    // the rows change.
    Zephrin::Platform::installMemoryHooks();  // as the start-up's setClient does
    ZephrinBridge bridge;
    for (std::uint8_t enabled : {1, 0}) {
        DataListWriter m;
        m.writeUInt8(enabled);
        // The byte from 0x805 turns the setting on for 1 and off for 0; the order {1, 0} proves
        // both directions.
        deliver(bridge, 0x805, m);
        EXPECT_EQ(Zephrin::Platform::Settings::get()->lowMemoryNotificationEnabled, enabled == 1);
    }
    DataListWriter reset;
    reset.writeUInt8(1);
    // The reset row, 0x802, arrives after the setting was left off, so it is this row that
    // switches it back on.
    deliver(bridge, 0x802, reset);
    EXPECT_TRUE(Zephrin::Platform::Settings::get()->lowMemoryNotificationEnabled) << "a reset stores the setting";
}

TEST(WaitableDeathTest, AnAnswerOfTheWrongTypeIsFatal) {
    // The 0xa06 row carries a boolean, but the waitable holds a u16string, so the failed cast must
    // end the process; the matcher needs the cast message and its source line on stderr.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            hollowreed::quemo::setLogLevel(2);
            ZephrinBridge bridge;
            WaitableObject<std::u16string> w;
            DataListWriter m;
            m.writeInt32(w.handle());
            m.writeUInt8(1);
            deliver(bridge, 0xa06, m);
        },
        "Failed to cast waitable object from [0-9a-f]+ to [0-9a-f]+(.|\n)*players/webkit/src/WaitableObject, 40");
}

TEST(WaitableDeathTest, KeyAnswerOnTheMainThreadAndUnknownIdsAreFatal) {
    struct Case {
        std::uint16_t type;
        const char* pattern;
    };
    // 0x102 is the key answer row; delivered on the main thread it is fatal. 0x2ff prints as 767
    // in decimal.
    for (const Case& c : {Case{0x102, "ZephrinBridgeHandler, 124"},
                          Case{0x2ff, "an unknown message was received: 767(.|\n)*ZephrinBridgeHandler, 1715"}}) {
        EXPECT_DEATH(
            {
                ztest::echoDebugLinesToStderr();
                ZephrinBridge bridge;
                DataListWriter m;
                m.writeInt32(1);
                deliver(bridge, c.type, m);
            },
            c.pattern);
    }
    // A request type unknown to the command bridge, 0x201, prints as 513.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            ZephrinBridge bridge;
            DataListReader r;
            DataListWriter reply;
            bridge.onRequestReceived(0x201, r, reply);
        },
        "an unknown request was received: 513(.|\n)*ZephrinBridgeHandler, 1722");
    // The data bridge has its own handlers: the message 0x105 prints as 261 and the request 0x100
    // as 256.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            Zephrin::Bridge::ZephrinDataBridge data;
            DataListReader r;
            data.onMessageReceived(0x105, r);
        },
        "an unknown message was received: 261(.|\n)*ZephrinDataBridgeHandler, 110");
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            Zephrin::Bridge::ZephrinDataBridge data;
            DataListReader r;
            DataListWriter reply;
            data.onRequestReceived(0x100, r, reply);
        },
        "an unknown request was received: 256(.|\n)*ZephrinDataBridgeHandler, 117");
}

TEST(ArrayHolders, SharedArrayReusesAUniqueBlockAndCountsCopies) {
    // The counter is static so that the captureless lambda can reach it and still serve as the
    // array's deleter.
    static int deleted = 0;
    auto count = [](int* p) {
        ++deleted;
        delete[] p;
    };
    deleted = 0;
    SharedArray<int> a(new int[2]{1, 2}, count);
    const auto* block = a.block();
    // The block is held only by a, so reset keeps the block, deletes {1, 2} and counts one
    // deletion.
    a.reset(new int[1]{9}, count);
    EXPECT_EQ(a.block(), block) << "a block held alone is reused";
    EXPECT_EQ(deleted, 1);
    SharedArray<int> b;
    // After the copy both holders share one block, so its count is 2.
    b = a;
    EXPECT_EQ(a.block()->count, 2);
    // The shared block stays with b and keeps {9}; a gets a new block for {7}, and nothing is
    // deleted.
    a.reset(new int[1]{7}, count);
    EXPECT_NE(a.block(), b.block()) << "a shared block is left to the other holder";
    EXPECT_EQ(b[0], 9);
    SharedArray<int>& same = b;
    // Self-assignment must not drop and then retake the only reference, so the count stays 1.
    b = same;  // assigning the holder to itself keeps its reference
    EXPECT_EQ(b.block()->count, 1);
    // Releasing b deletes {9} (two deletions); resetting a to null deletes {7} (three).
    b.release();
    a.reset(nullptr, count);
    EXPECT_EQ(deleted, 3);
    EXPECT_FALSE(a);
}

TEST(ArrayHolders, UnsharedArraySwapsAllThreeFields) {
    UnsharedArray<char> a, b;
    // The text comes from zlibc::malloc so that freeMainHeapArray, the deleter given to reset,
    // releases it on the heap it came from.
    char* text = static_cast<char*>(zlibc::malloc(4));
    std::memcpy(text, "abc", 4);
    a.reset(text, text, &freeMainHeapArray<char>);
    // The data, the second pointer and the deleter all move together, so b alone frees the text
    // later.
    a.swap(b);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_STREQ(b.data(), "abc");
    b.reset(nullptr, nullptr, nullptr);  // frees the text (ASan checks)
}

// The bridge's questions, answered by the Java side.
class WaitableBridgeTest : public ztest::JavaFixture {};

// A bridge that asks an inner question when the Java side posts 0x7000.
class NestingBridge : public ZephrinBridge {
public:
    // Only 0x7000 is taken here; every other type reaches the base dispatch, where the answer rows
    // complete the waitables.
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override {
        if (type != 0x7000) return ZephrinBridge::onMessageReceived(type, payload);
        WaitableObject<bool> inner;
        // This question is asked while the outer wait is still running, so inner.wait() nests
        // inside it; ASSERT returns early from this void handler on failure.
        ASSERT_TRUE(post0A09(2, inner.handle()));
        ASSERT_TRUE(inner.wait());
        order.push_back("inner");
    }
    std::vector<std::string> order;
};

TEST_F(WaitableBridgeTest, NestedQuestionsAnsweredInReverseOrderBothComplete) {
    // The peer sees the outer question first and replies with 0x7000 instead of an answer; only
    // once the inner question has arrived does it answer both.
    auto* b = connect<NestingBridge>([](simjava::Peer& peer) {
        std::vector<std::int32_t> handles;
        peer.onMessage([&](simjava::Peer& p, const Received& m) {
            if (m.header.type() != 0xa09) return;
            auto r = m.reader();
            // The first int32 of a 0xa09 message is skipped; the second is the waitable's handle.
            r->readInt32();
            handles.push_back(r->readInt32());
            if (handles.size() == 1) {
                p.post(0x7000);
                return;
            }
            // Answers go out newest first: the inner handle gets 1 and the outer gets 0, so the
            // inner wait must finish first and the outer result is false.
            for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
                DataListWriter w;
                w.writeInt32(*it);
                w.writeUInt8(it == handles.rbegin() ? 1 : 0);
                p.post(0xa0a, &w);
            }
        });
        peer.serve(10000);
    });
    WaitableObject<bool> outer;
    ASSERT_TRUE(b->post0A09(1, outer.handle()));
    ASSERT_TRUE(outer.wait());
    b->order.push_back("outer");
    EXPECT_EQ(b->order, (std::vector<std::string>{"inner", "outer"}));
    EXPECT_FALSE(outer.result());
}

// A bridge whose key, page-action and other requests ask the Java side a question first.
class AskingBridge : public ZephrinBridge {
public:
    void onRequestReceived(std::uint16_t type, DataListReader&, DataListWriter& reply) override {
        WaitableObject<bool> question;
        ASSERT_TRUE(post0A09(1, question.handle()));
        ASSERT_TRUE(question.wait());
        // 0x500 replies 7 and the other types 0, which tells a handler's own reply apart from the
        // early byte 1.
        reply.writeUInt8(type == 0x500 ? 7 : 0);
    }
};

// Before a nested wait every unreplied key, touch or page-action request gets the byte 1 at
// once; its handler's own reply is then not sent. Other requests wait for their handler.
TEST_F(WaitableBridgeTest, InputRequestsAreAnsweredEarlyBeforeANestedWait) {
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    connect<AskingBridge>([&](simjava::Peer& peer) {
        // handle is set to zero before each request, so the serve loop runs until this request's
        // own question has arrived.
        std::int32_t handle = 0;
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() != 0xa09) return;
            auto r = m.reader();
            r->readInt32();
            handle = r->readInt32();
        });
        using Status = simjava::Channel::Status;
        for (std::uint16_t type : {0x404, 0x406, 0x928, 0x500}) {
            handle = 0;
            const std::uint8_t id = peer.request(type);
            Received any, reply;
            while (handle == 0)
                if (peer.serveOne(any, 5000) != Status::kOk) return;
            // A reply within 300 ms, while the question is still unanswered, counts as early; a
            // second reply after the answer would mark the request "twice".
            const bool early = peer.waitReply(type, id, reply, 300) == Status::kOk;
            DataListWriter w;
            w.writeInt32(handle);
            w.writeUInt8(1);
            peer.post(0xa0a, &w);
            if (!early && peer.waitReply(type, id, reply, 5000) != Status::kOk) return;
            const bool second = early && peer.waitReply(type, id, any, 300) == Status::kOk;
            seen.push_back(std::to_string(type) + (early ? " early " : " late ") + std::to_string(reply.payload[0]) +
                           (second ? " twice" : ""));
        }
        done = true;
        peer.serve(2000);
    });
    pumpUntil([&] { return done.load(); });
    // The types in decimal are 0x404 = 1028, 0x406 = 1030, 0x928 = 2344 and 0x500 = 1280: the
    // first three are input requests answered early with 1, and the last waits for its handler's
    // 7.
    EXPECT_EQ(seen, (std::vector<std::string>{"1028 early 1", "1030 early 1", "2344 early 1", "1280 late 7"}));
}

// The Java side's answer to a key question from another thread.
void answerKeys(simjava::Peer& peer, int repeat, std::vector<std::uint8_t> key) {
    // A blocking request 0x100 gets the header length 100 and the key straight back, with no
    // waitable involved.
    peer.onRequest([key](simjava::Peer&, const Received& r, DataListWriter& reply) {
        if (r.header.type() != 0x100) return true;
        reply.writeInt32(100);
        reply.writeByteArray(static_cast<int>(key.size()), key.data());
        return true;
    });
    // Each 0x101 question is answered repeat times by 0x102 to the same handle, so every answer
    // after the first meets a waitable that is done or gone.
    peer.onMessage([repeat, key](simjava::Peer& p, const Received& m) {
        if (m.header.type() != 0x101) return;
        auto r = m.reader();
        r->readInt32();
        const std::int32_t handle = r->readInt32();
        for (int i = 0; i < repeat; ++i) {
            DataListWriter w;
            w.writeInt32(handle);
            w.writeInt32(100);
            w.writeByteArray(static_cast<int>(key.size()), key.data());
            p.post(0x102, &w);
        }
    });
    peer.serve(10000);
}

struct KeyResult {
    int result = 0;
    void* key = nullptr;
    int keyLength = 0;
    int headerLength = 0;
};

KeyResult askKey() {
    KeyResult k;
    // The return is 1 on success, and -1 in the tests below for an empty key, a bad path, a null
    // path or a closed bridge; key must later go to freeEncryptionInfo.
    k.result = GetEncryptionInfoFromZephrinBridge("/card/db.sqlite", &k.key, &k.keyLength, &k.headerLength);
    return k;
}

// The worker completes the thread's waitable while the main thread only waits for the thread;
// a repeated answer finds the waitable done (or gone) and touches nothing.
TEST_F(WaitableBridgeTest, KeyAnswerCompletesOnTheWorkerWhileTheMainThreadIsBusy) {
    const std::vector<std::uint8_t> key(16, 0xab);
    connect([&](simjava::Peer& peer) { answerKeys(peer, 3, key); });
    KeyResult k;
    // join blocks the main thread, so it never dispatches; only the bridge's worker can read and
    // deliver the 0x102 answer.
    std::thread database([&] { k = askKey(); });
    database.join();  // the main thread dispatches nothing meanwhile
    ASSERT_EQ(k.result, 1);
    EXPECT_EQ(k.keyLength, 16);
    EXPECT_EQ(k.headerLength, 100);
    EXPECT_EQ(std::memcmp(k.key, key.data(), 16), 0);
    Zephrin::Runtime::freeEncryptionInfo(k.key);
    // On the main thread the blocking request serves.
    KeyResult m = askKey();
    EXPECT_EQ(m.result, 1);
    Zephrin::Runtime::freeEncryptionInfo(m.key);
}

// While the main loop reads the channel itself (as the library's loop does), a key answer reaches
// its thread both when the loop sits in poll (the main thread reads it) and when the main thread
// is busy after a pass (the reading lent: the worker takes it back and reads it).
TEST_F(WaitableBridgeTest, KeyAnswersReachTheirThreadWhileTheLoopReadsTheChannel) {
    const std::vector<std::uint8_t> key(16, 0xcd);
    auto* b = connect([&](simjava::Peer& peer) { answerKeys(peer, 1, key); });
    // For as long as this object lives, the test's pump reads the channel itself, much as the
    // library's loop does.
    hollowreed::bridge::Bridge::LoopReading reading(*b);
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> finished{false};
        KeyResult k;
        std::thread database([&] {
            k = askKey();
            finished = true;
        });
        // A tick ends the passes that nothing else ends (a consumed answer wakes no pass).
        int ticks = 0;
        // The timer restarts itself 1 after each firing and counts its firings, so a pumped pass
        // always has something that ends it.
        hollowreed::quemo::Timer tick(
            [](hollowreed::quemo::Timer* t, void* count) {
                ++*static_cast<int*>(count);
                t->start(1);
            },
            &ticks);
        tick.start(1);
        // Round 0 pumps until the thread is done, so the main thread reads the answer; round 1
        // stops after one tick and joins, so the worker must take the reading back.
        if (round == 0)
            pumpUntil([&] { return finished.load(); });
        else
            pumpUntil([&] { return ticks > 0; });  // passes that polled; the reading is lent
        // The timer is stopped before the join so that it stops firing once pumping has ended.
        tick.stop();
        database.join();  // round 1: the main thread dispatches nothing meanwhile
        ASSERT_EQ(k.result, 1) << round;
        EXPECT_EQ(std::memcmp(k.key, key.data(), 16), 0);
        Zephrin::Runtime::freeEncryptionInfo(k.key);
    }
}

TEST_F(WaitableBridgeTest, AnEmptyKeyOrABadPathGivesMinusOne) {
    // An empty key array counts as no key, on the main thread and on a worker thread alike.
    connect([](simjava::Peer& peer) { answerKeys(peer, 1, {}); });
    EXPECT_EQ(askKey().result, -1);
    KeyResult k;
    std::thread database([&] { k = askKey(); });
    database.join();
    EXPECT_EQ(k.result, -1);
    // A path holding a raw high byte, and a null path, are both refused with -1.
    EXPECT_EQ(GetEncryptionInfoFromZephrinBridge("/card/\xff.db", &k.key, &k.keyLength, &k.headerLength), -1);
    EXPECT_EQ(GetEncryptionInfoFromZephrinBridge(nullptr, &k.key, &k.keyLength, &k.headerLength), -1);
}

// A Java side that closes instead of answering ends the thread's wait with -1; after that a
// post fails at once.
TEST_F(WaitableBridgeTest, AClosedBridgeEndsTheKeyWait) {
    connect([](simjava::Peer& peer) {
        Received m;
        // The peer waits for the thread's 0x101 question, then closes the channel without
        // answering.
        while (peer.channel().receive(m, 10000) == simjava::Channel::Status::kOk)
            if (m.header.type() == 0x101) break;
        peer.channel().close();
    });
    std::atomic<bool> finished{false};
    KeyResult k;
    std::thread database([&] {
        k = askKey();
        finished = true;
    });
    // The pump keeps the main thread dispatching until the closed channel has ended the thread's
    // wait.
    pumpUntil([&] { return finished.load(); });
    database.join();
    EXPECT_EQ(k.result, -1);
    // The channel is already closed, so this second call must give -1 as well.
    std::thread again([&] { k = askKey(); });
    again.join();
    EXPECT_EQ(k.result, -1);
    WaitableObject<bool> question;
    EXPECT_FALSE(question.wait()) << "a main-thread wait on a closed bridge ends at once";
}

}  // namespace
