// The bridge endpoint and its requests against the Java-side stand-in on a thread of the test:
// handshake, dispatch, replies, request ids, nested and cancelled waits, back-pressure, the end
// of the channel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "debug_lines.h"
#include "bridge/Bridge.h"
#include "bridge/BridgeConnection.h"
#include "bridge/BridgeManager.h"
#include "bridge/Fifo.h"
#include "quemo/iomultiplexer.h"
#include "quemo/log.h"
#include "quemo/timer.h"
#include "sandbox.h"
#include "bridge_support.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "simjava/peer.h"
#include "zlibc/gate.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::Bridge;
using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using hollowreed::bridge::ReplyContext;
using hollowreed::quemo::IOMultiplexer;
using Bytes = std::vector<std::uint8_t>;
namespace h = zlibc::host;

// A bridge whose handlers the test sets.
class TestBridge : public Bridge {
public:
    explicit TestBridge(int type) : Bridge(type) {}
    std::int64_t interfaceStamp() override { return ztest::interfaceStampFor(type()); }
    void onClosed() override { ++closed; }
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override {
        messages.push_back(type);
        if (onMessage) onMessage(type, payload);
    }
    void onRequestReceived(std::uint16_t type, DataListReader& payload, DataListWriter& reply) override {
        if (onRequest) onRequest(type, payload, reply);
    }
    // Made public for the tests.
    using Bridge::nextRequestId;

    std::function<void(std::uint16_t, DataListReader&)> onMessage;
    std::function<void(std::uint16_t, DataListReader&, DataListWriter&)> onRequest;
    std::vector<std::uint16_t> messages;
    int closed = 0;
};

bool logged(const std::string& text) {
    for (const auto& line : simhost::debugLines())
        if (line.text == text) return true;
    return false;
}

bool exists(const std::string& simulatedPath) {
    struct ::stat st;
    return ::stat(ztest::hostPath(simulatedPath).c_str(), &st) == 0;
}

std::string semaphoreName(int type, const char* suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "/sys/sem/Fifo.%x.%d.%s", type, zlibc::getpid(), suffix);
    return name;
}

bool semaphoreExists(int type, const char* suffix) {
    zlibc::sem_t* s = zlibc::sem_open(semaphoreName(type, suffix).c_str(), 0, 0, 0);
    if (s == nullptr || s == reinterpret_cast<zlibc::sem_t*>(-1)) return false;
    zlibc::sem_close(s);
    return true;
}

// The Java side: one thread accepting one channel per bridge and running a script on each.
class BridgeTest : public testing::Test {
protected:
    using Script = std::function<void(simjava::Peer&)>;

    void SetUp() override {
        listener = ztest::javaListener(ztest::sandboxRoot());
        ASSERT_TRUE(listener->listening());
    }
    void TearDown() override {
        for (auto& t : java) t.join();
    }

    // The next connect is answered by a Java side that acknowledges with `answer`, then runs
    // the script.
    void javaSide(Script script, std::int32_t answer = 1) {
        java.emplace_back([this, script, answer] {
            auto channel = std::make_unique<simjava::Channel>(listener->accept(10000));
            if (!channel->accept(ztest::sharedBlockMapper(), answer)) return;
            {
                std::lock_guard lock(requestsLock);  // the Java sides of two bridges run at once
                requests.emplace_back(channel->requestDatagram().bytes());
            }
            simjava::Peer peer(*channel);
            script(peer);
        });
    }

    // Connects the bridge to a Java side that only serves. (A death statement's process leaves
    // its host objects behind; the harness removes them with the sandbox.)
    bool connectServed(Bridge& bridge) {
        javaSide([](simjava::Peer& peer) { peer.serve(10000); });
        return bridge.connect();
    }

    // Runs multiplexer passes until the condition holds.
    static void pumpUntil(const std::function<bool()>& done) {
        while (!done()) IOMultiplexer::instance()->processNextMessage();
    }

    std::unique_ptr<simjava::Listener> listener;
    std::vector<std::thread> java;
    std::mutex requestsLock;
    std::vector<BridgeDatagram> requests;
};

DataListWriter* intPayload(DataListWriter& w, std::int32_t value) {
    w.writeInt32(value);
    return &w;
}

// Echoes each message back with its int32 plus one, and serves until the channel ends.
void echoScript(simjava::Peer& peer) {
    peer.onMessage([](simjava::Peer& p, const simjava::Peer::Received& got) {
        DataListWriter w;
        p.post(got.header.type(), intPayload(w, got.reader()->readInt32() + 1));
    });
    peer.serve(20000);
}

// The exact connect request of each bridge; both connect, and messages cross each way.
TEST_F(BridgeTest, HandshakeOfBothBridges) {
    TestBridge command(5), data(7);
    std::vector<std::int32_t> got;
    for (TestBridge* b : {&command, &data}) {
        javaSide(echoScript);
        ASSERT_TRUE(b->connect());
        IOMultiplexer::instance()->registerMuxed(b);
        b->onMessage = [&](std::uint16_t, DataListReader& r) { got.push_back(r.readInt32()); };
    }
    DataListWriter w5, w7;
    ASSERT_TRUE(command.postDatagram(0x120, intPayload(w5, 41)));
    ASSERT_TRUE(data.postDatagram(0x121, intPayload(w7, 70)));
    pumpUntil([&] { return got.size() == 2; });
    EXPECT_EQ(command.messages, std::vector<std::uint16_t>{0x120});
    EXPECT_EQ(data.messages, std::vector<std::uint16_t>{0x121});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int32_t>{42, 71}));
    command.disconnect();
    data.disconnect();
    for (auto& t : java) t.join();
    java.clear();
    ASSERT_EQ(requests.size(), 2u);
    const Bytes expected5 = {0x80, 0, 0, 0, 5, 0, 0, 0, 0xf6, 0x8d, 0x27, 0x65, 0x2c, 0x01,
                             0,    0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0, 0, 0, 0};
    const Bytes expected7 = {0x80, 0, 0, 0, 7, 0, 0, 0, 0x34, 0xe2, 0x58, 0xea, 0x2b, 0x01,
                             0,    0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0, 0, 8, 0};
    for (const BridgeDatagram& r : requests) {
        const Bytes raw(r.bytes(), r.bytes() + 28);
        EXPECT_EQ(raw, raw[4] == 5 ? expected5 : expected7);
    }
}

// Each pass hands the main thread one datagram of each bridge; a datagram the worker's filter
// consumes never reaches the queue.
TEST_F(BridgeTest, BridgesTakeTurnsAndTheFilterConsumes) {
    TestBridge command(5), data(7);
    std::vector<std::uint16_t> filtered;
    command.worker().setDatagramFilter(
        [](BridgeDatagram& d, void* seen) {
            if (d.type() != 0x900) return false;
            static_cast<std::vector<std::uint16_t>*>(seen)->push_back(d.type());
            return true;
        },
        &filtered);
    for (TestBridge* b : {&command, &data}) {
        javaSide([](simjava::Peer& peer) {
            for (std::uint16_t type : {0x900, 0x901, 0x902, 0x903}) peer.post(type);
            peer.serve(10000);
        });
        ASSERT_TRUE(b->connect());
    }
    while (command.queuedCount() < 3 || data.queuedCount() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(command.queuedCount(), 3u);
    EXPECT_EQ(filtered, std::vector<std::uint16_t>{0x900});
    IOMultiplexer::instance()->registerMuxed(&command);
    IOMultiplexer::instance()->registerMuxed(&data);
    IOMultiplexer::instance()->processNextMessage();
    EXPECT_EQ(command.messages, std::vector<std::uint16_t>{0x901});
    EXPECT_EQ(data.messages, std::vector<std::uint16_t>{0x900});
    IOMultiplexer::instance()->processNextMessage();
    EXPECT_EQ(command.messages, (std::vector<std::uint16_t>{0x901, 0x902}));
    EXPECT_EQ(data.messages, (std::vector<std::uint16_t>{0x900, 0x901}));
    command.disconnect();
    data.disconnect();
}

// Every refused handshake logs its reason and leaves nothing behind.
struct Rejection {
    const char* name;
    const char* line;
    std::function<void(simjava::Channel&)> answer;  // null: no Java side listens
    std::function<void()> before = nullptr;
};
// Test lists and failures show the case's name, not the record's bytes.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

class BridgeRejection : public BridgeTest, public testing::WithParamInterface<Rejection> {};

TEST_P(BridgeRejection, LogsAndTearsDown) {
    const Rejection& r = GetParam();
    if (r.answer) {
        java.emplace_back([this, &r] {
            simjava::Channel channel(listener->accept(10000));
            simjava::Channel::Received request;
            if (channel.receive(request, 10000) == simjava::Channel::Status::kOk) r.answer(channel);
            channel.receive(request, 10000);  // until the native side closes
        });
    } else {
        listener.reset();
    }
    TestBridge bridge(5);
    if (r.before) r.before();
    EXPECT_FALSE(bridge.connect());
    EXPECT_TRUE(logged(r.line)) << r.line;
    EXPECT_FALSE(bridge.isConnected());
    EXPECT_EQ(bridge.fd, -1);
    char pipe[64];
    std::snprintf(pipe, sizeof pipe, "/sys/fifo/bridge_5_%x", static_cast<unsigned>(zlibc::getpid()));
    EXPECT_FALSE(exists(pipe));
    EXPECT_FALSE(semaphoreExists(5, "O2I"));
    EXPECT_FALSE(semaphoreExists(5, "I2O"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BridgeRejection,
    testing::Values(
        Rejection{"Refused", "bridge connection request was rejected by jvm",
                  [](simjava::Channel& c) {
                      DataListWriter w;
                      c.sendSystem(1, intPayload(w, 0));
                  }},
        Rejection{"NotSystem", "bridge connection expected system datagram",
                  [](simjava::Channel& c) {
                      DataListWriter w;
                      c.send(1, intPayload(w, 1));
                  }},
        Rejection{"NotTheAcknowledgement", "bridge connection expected CREATE_ACK datagram",
                  [](simjava::Channel& c) {
                      DataListWriter w;
                      c.sendSystem(3, intPayload(w, 1));
                  }},
        Rejection{"NoJavaSide", "channel open failed: 2", nullptr},
        Rejection{"NoSemaphore", "Failed to create fifo", [](simjava::Channel&) {},
                  [] { simhost::failNext(h::kSemOpen, h::kEACCES); }}),
    [](const testing::TestParamInfo<Rejection>& param) { return param.param.name; });

// A request whose handler writes nothing gets an empty reply; one answered early gets only that
// answer; replies nobody waits for are dropped.
TEST_F(BridgeTest, RepliesAndStrayReplies) {
    TestBridge bridge(5);
    std::vector<BridgeDatagram> replies;
    std::vector<Bytes> payloads;
    javaSide([&](simjava::Peer& peer) {
        simjava::Peer::Received got;
        DataListWriter w;
        ASSERT_EQ(peer.call(0x300, intPayload(w, 7), got, 10000), simjava::Peer::Status::kOk);
        replies.emplace_back(got.header.bytes());
        payloads.push_back(got.payload);
        peer.reply(0x301, 0x90);  // nobody waits for these
        peer.reply(0x302, 0xFE);
        ASSERT_EQ(peer.call(0x303, nullptr, got, 10000), simjava::Peer::Status::kOk);
        replies.emplace_back(got.header.bytes());
        payloads.push_back(got.payload);
        // The next datagram answers the next request: the early reply was the only one.
        const std::uint8_t id = peer.request(0x300);
        ASSERT_EQ(peer.channel().receive(got, 10000), simjava::Channel::Status::kOk);
        EXPECT_EQ(got.header.requestId(), id);
        EXPECT_EQ(got.header.type(), 0x300);
        peer.post(0x3FF);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    bridge.onRequest = [&](std::uint16_t type, DataListReader& payload, DataListWriter& reply) {
        if (type != 0x303) return;  // 0x300 writes nothing
        DataListWriter early;
        EXPECT_TRUE(bridge.sendReply(bridge.replyStack().back(), intPayload(early, payload.readInt32() + 5)));
        reply.writeInt32(99);  // not sent: the request was answered already
    };
    pumpUntil([&] { return !bridge.messages.empty(); });
    EXPECT_EQ(bridge.messages, std::vector<std::uint16_t>{0x3FF});
    bridge.disconnect();
    for (auto& t : java) t.join();
    java.clear();
    ASSERT_EQ(replies.size(), 2u);
    const Bytes empty = {0x20, 0x00, 0x03, 0x01};
    EXPECT_EQ(Bytes(replies[0].bytes(), replies[0].bytes() + 4), empty);
    EXPECT_EQ(payloads[0], Bytes(24, 0));
    EXPECT_EQ(replies[1].type(), 0x303);
    EXPECT_EQ(replies[1].requestId(), 2);
    EXPECT_EQ(payloads[1][0], 5);
}

void expectTornDown(TestBridge& bridge) {
    EXPECT_EQ(bridge.closed, 1);
    EXPECT_FALSE(bridge.isConnected());
    EXPECT_FALSE(IOMultiplexer::instance()->isRegistered(&bridge));
    char pipe[64];
    std::snprintf(pipe, sizeof pipe, "/sys/fifo/bridge_5_%x", static_cast<unsigned>(zlibc::getpid()));
    EXPECT_FALSE(exists(pipe));
    EXPECT_FALSE(semaphoreExists(5, "O2I"));
    EXPECT_FALSE(semaphoreExists(5, "I2O"));
}

// System datagram 3 sets the log level; 2 closes the bridge.
TEST_F(BridgeTest, SystemDatagramsSetTheLogLevelAndClose) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        DataListWriter w;
        peer.sendSystem(3, intPayload(w, 2));
        peer.sendSystem(2);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    pumpUntil([&] { return bridge.closed > 0; });
    EXPECT_EQ(hollowreed::quemo::getLogLevel(), 2u);
    EXPECT_TRUE(logged("Log level set to 2"));
    expectTornDown(bridge);
    DataListWriter w;
    EXPECT_FALSE(bridge.postDatagram(0x100, intPayload(w, 1)));  // nothing to send on
}

// The end of the channel is the Java side's close; a blocking request waiting then ends false.
TEST_F(BridgeTest, EndOfChannelClosesAndEndsABlockingWait) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);  // the request, never answered
        peer.channel().close();
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    DataListReader reply;
    EXPECT_FALSE(bridge.sendRequest(0x100, nullptr, &reply));
    pumpUntil([&] { return bridge.closed > 0; });
    expectTornDown(bridge);
}

// A Java side that stops sending without closing ends the channel the same way.
TEST_F(BridgeTest, AJavaSideThatStopsSendingCloses) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        peer.post(0x150);
        peer.channel().stopSending();
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);  // until the native side closes
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    pumpUntil([&] { return bridge.closed > 0; });
    EXPECT_EQ(bridge.messages, std::vector<std::uint16_t>{0x150});
    expectTornDown(bridge);
}

// A reply already queued when the wait begins is taken at once, by both kinds of wait.
TEST_F(BridgeTest, AReplyQueuedBeforeTheWaitIsFound) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        peer.onRequest([](simjava::Peer&, const simjava::Peer::Received&, DataListWriter&) { return false; });
        DataListWriter a, b;
        peer.reply(0x130, 0xFE, intPayload(a, 11));  // the ids the next two requests will get
        peer.reply(0x131, 0xFD, intPayload(b, 12));
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    while (bridge.queuedCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DataListReader first, second;
    ASSERT_TRUE(bridge.sendRequest(0x130, nullptr, &first));
    EXPECT_EQ(first.readInt32(), 11);
    ASSERT_TRUE(bridge.sendModalRequest(0x131, nullptr, &second, 0));
    EXPECT_EQ(second.readInt32(), 12);
    EXPECT_EQ(bridge.queuedCount(), 0u);
    bridge.disconnect();
}

// The Java side's close ends a pending modal wait with false.
TEST_F(BridgeTest, CloseEndsAModalWait) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);
        peer.sendSystem(2);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    DataListReader reply;
    EXPECT_FALSE(bridge.sendModalRequest(0x140, nullptr, &reply, 3));
    expectTornDown(bridge);
}

// A payload that finds the ring nearly full goes in as far as it fits before its header; the
// rest follows once the Java side drains the ring.
TEST_F(BridgeTest, HundredBytesIntoANearlyFullRing) {
    TestBridge bridge(5);
    const std::uint32_t ringSize = hollowreed::bridge::Fifo::dataSize(Bridge::segmentSize);
    const Bytes first = simjava::pattern(ringSize - 40 - 4, 1), second = simjava::pattern(100 - 4, 2);
    std::vector<Bytes> got;
    std::uint32_t fullCount = 0;
    javaSide([&](simjava::Peer& peer) {
        // Wait until the first payload and 40 bytes of the second fill the ring (the count is
        // looked at without the semaphore, as one 32-bit word, the way the bridge's own sides
        // look at it while they wait).
        const std::uint8_t* descriptor = bridge.segmentBase() + 8;
        for (int i = 0; i < 10000; ++i) {
            fullCount = __atomic_load_n(reinterpret_cast<const std::uint32_t*>(descriptor + 16), __ATOMIC_RELAXED);
            if (fullCount == ringSize) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < 2; ++i) {
            simjava::Peer::Received r;
            ASSERT_EQ(peer.channel().receive(r, 10000), simjava::Channel::Status::kOk);
            got.push_back(r.payload);
        }
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    DataListWriter a, b;
    a.writeByteArray(static_cast<int>(first.size()), first.data());
    b.writeByteArray(static_cast<int>(second.size()), second.data());
    ASSERT_TRUE(bridge.postDatagram(0x200, &a));
    ASSERT_TRUE(bridge.postDatagram(0x201, &b));
    bridge.disconnect();
    for (auto& t : java) t.join();
    java.clear();
    EXPECT_EQ(fullCount, ringSize);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Bytes(got[0].begin() + 4, got[0].end()), first);
    EXPECT_EQ(Bytes(got[1].begin() + 4, got[1].end()), second);
}

// Payloads larger than the first receive buffer (1 MB) arrive whole: the buffer grows as the
// bytes come through the ring.
TEST_F(BridgeTest, PayloadsBeyondTheFirstBufferArriveWhole) {
    TestBridge bridge(5);
    const Bytes big = simjava::pattern((5u << 20) / 2 + 7, 9);
    javaSide([&](simjava::Peer& peer) {
        DataListWriter w;
        w.writeByteArray(static_cast<int>(big.size()), big.data());
        peer.post(0x250, &w);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    Bytes got;
    bridge.onMessage = [&](std::uint16_t, DataListReader& r) {
        int length = 0;
        std::uint8_t* bytes = r.readByteArray(&length);
        got.assign(bytes, bytes + std::max(length, 0));
        zlibc::free(bytes);
    };
    pumpUntil([&] { return !bridge.messages.empty(); });
    EXPECT_EQ(got, big);
    bridge.disconnect();
}

// Native ids count down from 0xFE to 0x80, then 0xFF; a request made while a Java request is
// handled reuses its id, one made in a message handler gets a fresh one.
TEST_F(BridgeTest, RequestIds) {
    TestBridge bridge(5);
    std::vector<std::uint8_t> ids;
    std::vector<std::uint16_t> types;
    javaSide([&](simjava::Peer& peer) {
        peer.onRequest([&](simjava::Peer&, const simjava::Peer::Received& r, DataListWriter&) {
            ids.push_back(r.header.requestId());
            types.push_back(r.header.type());
            return true;
        });
        simjava::Peer::Received got;
        // 130 requests, then a Java request (id 0x12) inside which the native side asks back,
        // then a message inside which it asks.
        for (int i = 0; i < 130; ++i) ASSERT_EQ(peer.serveOne(got, 10000), simjava::Peer::Status::kOk);
        ASSERT_TRUE(peer.channel().send(0x500, nullptr, 0x12));
        ASSERT_EQ(peer.waitReply(0x500, 0x12, got, 10000), simjava::Peer::Status::kOk);
        ASSERT_TRUE(peer.post(0x502));
        ASSERT_EQ(peer.serveOne(got, 10000), simjava::Peer::Status::kOk);
        peer.post(0x5FF);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    for (int i = 0; i < 130; ++i) {
        DataListReader reply;
        ASSERT_TRUE(bridge.sendModalRequest(0x400, nullptr, &reply, 0));
    }
    bridge.onRequest = [&](std::uint16_t, DataListReader&, DataListWriter&) {
        DataListReader reply;
        EXPECT_TRUE(bridge.sendModalRequest(0x501, nullptr, &reply, 0));
    };
    bridge.onMessage = [&](std::uint16_t type, DataListReader&) {
        DataListReader reply;
        if (type == 0x502) {
            EXPECT_TRUE(bridge.sendModalRequest(0x503, nullptr, &reply, 0));
        }
    };
    pumpUntil([&] { return bridge.messages.size() == 2; });
    bridge.disconnect();
    for (auto& t : java) t.join();
    java.clear();
    std::vector<std::uint8_t> expected;
    for (int id = 0xFE; id >= 0x80; --id) expected.push_back(static_cast<std::uint8_t>(id));
    expected.insert(expected.end(), {0xFF, 0xFE, 0xFD});
    expected.push_back(0x12);
    expected.push_back(0xFC);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(types.at(130), 0x501);
    EXPECT_EQ(types.at(131), 0x503);
}

// The Java side asks back while it handles a native request: its request carries the native
// request's id, and the native side answers it inside its modal wait.
TEST_F(BridgeTest, JavaRequestInsideANativeRequest) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        peer.onRequest([](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter& reply) {
            simjava::Peer::Received inner;
            DataListWriter w;
            if (p.call(0x521, intPayload(w, r.reader()->readInt32()), inner, 10000) != simjava::Peer::Status::kOk)
                return false;
            reply.writeInt32(inner.reader()->readInt32() + 1);
            return true;
        });
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    std::uint8_t innerId = 0;
    bridge.onRequest = [&](std::uint16_t type, DataListReader& payload, DataListWriter& reply) {
        innerId = bridge.replyStack().back()->requestId;
        if (type == 0x521) reply.writeInt32(payload.readInt32() * 10);
    };
    DataListWriter w;
    DataListReader reply;
    ASSERT_TRUE(bridge.sendModalRequest(0x520, intPayload(w, 4), &reply, 0));
    EXPECT_EQ(reply.readInt32(), 41);
    EXPECT_EQ(innerId, 0xFE);
    bridge.disconnect();
}

// Two nested modal waits: the Java side answers the outer one first. Cancelling a key ends only
// the waits of that key; the late reply of a cancelled wait is dropped.
TEST_F(BridgeTest, NestedModalWaitsAndCancellation) {
    TestBridge bridge(5);
    javaSide([&](simjava::Peer& peer) {
        peer.onRequest([](simjava::Peer&, const simjava::Peer::Received&, DataListWriter&) { return false; });
        simjava::Peer::Received a, b, got;
        DataListWriter wa, wb;
        // Answered in reverse order.
        ASSERT_EQ(peer.serveOne(a, 10000), simjava::Peer::Status::kOk);
        peer.post(0x610);
        ASSERT_EQ(peer.serveOne(b, 10000), simjava::Peer::Status::kOk);
        peer.reply(a.header.type(), a.header.requestId(), intPayload(wa, 'A'));
        peer.reply(b.header.type(), b.header.requestId(), intPayload(wb, 'B'));
        // Cancelled: the outer wait (key 1) ends, the inner one (key 2) goes on.
        ASSERT_EQ(peer.serveOne(a, 10000), simjava::Peer::Status::kOk);
        peer.post(0x620);
        ASSERT_EQ(peer.serveOne(b, 10000), simjava::Peer::Status::kOk);
        peer.post(0x621);  // cancels key 1
        DataListWriter wb2, wa2;
        peer.reply(b.header.type(), b.header.requestId(), intPayload(wb2, 'b'));
        peer.reply(a.header.type(), a.header.requestId(), intPayload(wa2, 'a'));  // too late: dropped
        peer.post(0x6FF);
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    std::vector<std::int32_t> results;
    bridge.onMessage = [&](std::uint16_t type, DataListReader&) {
        if (type == 0x610 || type == 0x620) {
            DataListReader reply;
            const bool ok = bridge.sendModalRequest(0x601, nullptr, &reply, 2);
            results.push_back(ok ? reply.readInt32() : -1);
        } else if (type == 0x621) {
            bridge.cancelWaits(1);
        }
    };
    for (int round = 0; round < 2; ++round) {
        DataListReader reply;
        const bool ok = bridge.sendModalRequest(0x600, nullptr, &reply, 1);
        results.push_back(ok ? reply.readInt32() : -1);
    }
    pumpUntil([&] { return !bridge.messages.empty() && bridge.messages.back() == 0x6FF; });
    bridge.disconnect();
    for (auto& t : java) t.join();
    java.clear();
    EXPECT_EQ(results, (std::vector<std::int32_t>{'B', 'A', 'b', -1}));
    EXPECT_EQ(bridge.messages, (std::vector<std::uint16_t>{0x610, 0x620, 0x621, 0x6FF}));
}

// With the main thread paused the worker queues 1,025 datagrams and waits; it reads on as the
// main thread takes them.
TEST_F(BridgeTest, BackPressureAt1024) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        for (int i = 0; i < 1100; ++i) {
            DataListWriter w;
            ASSERT_TRUE(peer.post(static_cast<std::uint16_t>(0x1000 + i), intPayload(w, i)));
        }
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    while (bridge.queuedCount() < 1025) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bridge.queuedCount(), 1025u);
    pumpUntil([&] { return bridge.messages.size() == 1100; });
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(bridge.messages[static_cast<std::size_t>(i)], 0x1000 + i);
    bridge.disconnect();
}

// A blocking request made while the worker waits under back-pressure still gets its reply.
TEST_F(BridgeTest, BlockingRequestUnderBackPressure) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        for (int i = 0; i < 1100; ++i) ASSERT_TRUE(peer.post(static_cast<std::uint16_t>(0x1000 + i)));
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    while (bridge.queuedCount() < 1025) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    DataListReader reply;
    EXPECT_TRUE(bridge.sendRequest(0x700, nullptr, &reply));
    pumpUntil([&] { return bridge.messages.size() == 1100; });
    bridge.disconnect();
}

// A blocking request dispatches nothing while it waits: what came before the reply stays queued.
TEST_F(BridgeTest, BlockingRequestLeavesOtherTrafficQueued) {
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        simjava::Peer::Received got;
        ASSERT_EQ(peer.channel().receive(got, 10000), simjava::Channel::Status::kOk);
        for (int i = 0; i < 3; ++i) peer.post(static_cast<std::uint16_t>(0x710 + i));
        DataListWriter w;
        peer.reply(got.header.type(), got.header.requestId(), intPayload(w, got.reader()->readInt32() * 2));
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    DataListWriter w;
    DataListReader reply;
    ASSERT_TRUE(bridge.sendRequest(0x700, intPayload(w, 21), &reply));
    EXPECT_EQ(reply.readInt32(), 42);
    EXPECT_TRUE(bridge.messages.empty());
    pumpUntil([&] { return bridge.messages.size() == 3; });
    bridge.disconnect();
}

// While a blocking wait runs, the waiting thread reads the channel itself. Two Java-side threads
// flood it with unrelated datagrams (some with payloads through the ring, some the filter
// consumes) before, around and after each reply: every request gets its own reply, and every
// other datagram reaches the filter or the main thread once, whole and in the order each sender
// sent it. A datagram the Java side sends once it has the request (0x951, for the filter) is
// read by the waiting thread: the worker stands aside.
TEST_F(BridgeTest, ABlockingWaitReadsItsReplyThroughAFloodAndKeepsTheRestInOrder) {
    constexpr int kRounds = 40, kPerRound = 12, kFlood = 900, kFilterEvery = 9;
    static const auto fill = [](DataListWriter& w, std::int32_t seq) {
        w.writeInt32(seq);
        if (seq % 5 == 0) {  // through the ring
            Bytes bytes(static_cast<std::size_t>(100 + seq % 3000));
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seq + i);
            w.writeByteArray(static_cast<int>(bytes.size()), bytes.data());
        }
    };
    TestBridge bridge(5);
    static std::mutex filteredLock;
    static std::vector<std::int32_t> filtered;
    static std::atomic<int> readByWaiter{0}, readByWorker{0};
    filtered.clear();
    readByWaiter = 0;
    readByWorker = 0;
    std::thread::id waiter = std::this_thread::get_id();
    bridge.worker().setDatagramFilter(
        [](BridgeDatagram& d, void* waiterId) {
            if (d.type() == 0x951) {
                ++(std::this_thread::get_id() == *static_cast<std::thread::id*>(waiterId) ? readByWaiter : readByWorker);
                return true;
            }
            if (d.type() != 0x950) return false;
            DataListReader r(d.takeLargePayload(), static_cast<std::size_t>(d.largeLength()));
            std::lock_guard lock(filteredLock);
            filtered.push_back(r.readInt32());
            return true;
        },
        &waiter);
    javaSide([&](simjava::Peer& peer) {
        std::thread flood([&peer] {
            for (std::int32_t i = 0; i < kFlood; ++i) {
                // Every kFilterEvery-th goes to the filter (always with a ring payload).
                DataListWriter w;
                if (i % kFilterEvery == 0) {
                    w.writeInt32(i);
                    const Bytes pad(40, 0x33);
                    w.writeByteArray(static_cast<int>(pad.size()), pad.data());
                } else {
                    fill(w, i);
                }
                ASSERT_TRUE(peer.channel().send(i % kFilterEvery == 0 ? 0x950 : 0x900, &w));
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
        std::int32_t seq = 0;
        for (int round = 0; round < kRounds; ++round) {
            simjava::Peer::Received got;
            ASSERT_EQ(peer.channel().receive(got, 20000), simjava::Channel::Status::kOk);
            // A moment for the waiting thread to take the reading after its send.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(peer.channel().send(0x951, nullptr));
            for (int i = 0; i < kPerRound; ++i) {
                DataListWriter w;
                fill(w, seq++);
                ASSERT_TRUE(peer.channel().send(0x800, &w));
            }
            DataListWriter w;
            w.writeInt32(got.reader()->readInt32() * 2);
            ASSERT_TRUE(peer.channel().send(got.header.type(), &w, got.header.requestId(), true));
        }
        flood.join();
        peer.serve(20000);
    });
    std::vector<std::int32_t> ours, flooded;
    bool contentsIntact = true;
    bridge.onMessage = [&](std::uint16_t type, DataListReader& r) {
        const std::int32_t seq = r.readInt32();
        (type == 0x800 ? ours : flooded).push_back(seq);
        if (seq % 5 == 0) {
            int n = 0;
            std::uint8_t* bytes = r.readByteArray(&n);
            contentsIntact = contentsIntact && n == 100 + seq % 3000;
            for (int i = 0; contentsIntact && i < n; ++i)
                contentsIntact = bytes[i] == static_cast<std::uint8_t>(seq + i);
            zlibc::free(bytes);
        }
    };
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    for (int round = 0; round < kRounds; ++round) {
        DataListWriter w;
        DataListReader reply;
        ASSERT_TRUE(bridge.sendRequest(static_cast<std::uint16_t>(0x700 + round), intPayload(w, round + 1), &reply));
        EXPECT_EQ(reply.readInt32(), 2 * (round + 1)) << round;
        // Some of what queued meanwhile is dispatched between the requests.
        for (int pass = 0; pass < 20 && bridge.queuedCount() > 0; ++pass) IOMultiplexer::instance()->processNextMessage();
    }
    const std::size_t toFilter = (kFlood + kFilterEvery - 1) / kFilterEvery;
    pumpUntil([&] {
        std::lock_guard lock(filteredLock);
        return ours.size() + flooded.size() == kRounds * kPerRound + kFlood - toFilter &&
               filtered.size() == toFilter;
    });
    EXPECT_TRUE(contentsIntact);
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], static_cast<std::int32_t>(i));
    std::vector<std::int32_t> expectFlooded, expectFiltered;
    for (std::int32_t i = 0; i < kFlood; ++i) (i % kFilterEvery == 0 ? expectFiltered : expectFlooded).push_back(i);
    EXPECT_EQ(flooded, expectFlooded);
    EXPECT_EQ(filtered, expectFiltered);
    pumpUntil([&] { return readByWaiter + readByWorker == kRounds; });
    // Taken after the request went out, the reading can lose the race with a quick peer (or a
    // waiting thread held up by a loaded machine), but not in every round.
    EXPECT_GT(readByWaiter, 0) << readByWorker << " read by the worker";
    bridge.disconnect();
}

// Connecting a connected bridge, and a second modal wait for an id already waited for (a chain
// of requests that all reuse the Java side's id 0x12), end the process.
TEST_F(BridgeTest, FatalMisuse) {
    ztest::echoDebugLinesToStderr();
    EXPECT_DEATH(
        {
            TestBridge bridge(5);
            if (!connectServed(bridge)) return;
            bridge.connect();
        },
        "bridge::connect started off with m_channelID: [0-9]+(.|\n)*QUEMO Crashed @ bridge/src/Bridge, 118");
    EXPECT_DEATH(
        {
            TestBridge bridge(5);
            javaSide([](simjava::Peer& peer) {
                peer.onRequest([](simjava::Peer& p, const simjava::Peer::Received&, DataListWriter&) {
                    simjava::Peer::Received got;
                    p.call(0x531, nullptr, got, 10000);  // reuses 0x12
                    return true;
                });
                peer.channel().send(0x530, nullptr, 0x12);
                peer.serve(10000);
            });
            if (!bridge.connect()) return;
            IOMultiplexer::instance()->registerMuxed(&bridge);
            bridge.onRequest = [&](std::uint16_t, DataListReader&, DataListWriter&) {
                DataListReader reply;
                bridge.sendModalRequest(0x532, nullptr, &reply, 0);  // 0x12 each time
            };
            for (;;) IOMultiplexer::instance()->processNextMessage();
        },
        "QUEMO Crashed @ bridge/src/Bridge, 397");
}

// A header that cannot be written after part of its payload went into the ring: the peer has
// gone (the channel hung up), so the bridge ends as at the peer's close instead of the process.
TEST_F(BridgeTest, HeaderLostAfterPartOfAPayloadClosesTheBridge) {
    TestBridge bridge(5);
    ASSERT_TRUE(connectServed(bridge));
    IOMultiplexer::instance()->registerMuxed(&bridge);
    simhost::setHook(h::kWrite, [](const simhost::Args&) -> std::optional<std::intptr_t> {
        zlibc::gate::tcb()->err = h::kEAGAIN;
        return -1;
    });
    simhost::setHook(h::kPoll, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        reinterpret_cast<h::PollRecord*>(a.a[0])[0].revents = h::kPollHup;
        return 1;
    });
    DataListWriter w;
    const Bytes big = simjava::pattern(1000, 3);
    w.writeByteArray(1000, big.data());
    EXPECT_FALSE(bridge.postDatagram(0x800, &w));
    simhost::clearHooks();
    pumpUntil([&] { return !bridge.isConnected(); });
    EXPECT_EQ(bridge.closed, 1);
}

// ---- A peer that breaks the protocol or floods ------------------------------------------------

using Clock = std::chrono::steady_clock;

bool loggedContaining(const std::string& text) {
    for (const auto& line : simhost::debugLines())
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

// A reply that never comes while the peer floods messages: the queue holds at most its hold
// limit, then the bridge closes as if the peer had (the blocking wait answers false, onClosed,
// disconnected) instead of growing without end.
TEST_F(BridgeTest, AFloodDuringABlockingWaitClosesTheBridge) {
    hollowreed::quemo::setLogLevel(1);
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) {
        simjava::Peer::Received got;
        ASSERT_EQ(peer.channel().receive(got, 10000), simjava::Channel::Status::kOk);
        while (peer.post(0x1000)) {
        }
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    DataListReader reply;
    EXPECT_FALSE(bridge.sendRequest(0x700, nullptr, &reply));
    pumpUntil([&] { return !bridge.isConnected(); });
    EXPECT_EQ(bridge.closed, 1);
    EXPECT_LE(bridge.messages.size(), hollowreed::bridge::BridgeQueue::kHeldLimit);
    EXPECT_TRUE(loggedContaining("the peer sent more than the queue holds"));
}

// A payload longer than the largest accepted, or of a negative length, is refused before
// anything is allocated for it, and the bridge closes.
TEST_F(BridgeTest, AnOverlongPayloadClosesTheBridge) {
    hollowreed::quemo::setLogLevel(1);
    TestBridge bridges[2] = {TestBridge(5), TestBridge(7)};  // every bridge is made before the first connect
    const std::int32_t lengths[2] = {hollowreed::bridge::BridgeConnection::kMaxPayload + 1, -5};
    for (int i = 0; i < 2; ++i) {
        TestBridge& bridge = bridges[i];
        const std::int32_t length = lengths[i];
        javaSide([length](simjava::Peer& peer) {
            BridgeDatagram header = hollowreed::bridge::datagramFor(0x900, nullptr, 100, 0, false);
            header.setLargeLength(length);
            peer.channel().sendRawHeader(header);
            simjava::Peer::Received got;
            peer.channel().receive(got, 10000);  // until the native side closes
        });
        ASSERT_TRUE(bridge.connect());
        IOMultiplexer::instance()->registerMuxed(&bridge);
        pumpUntil([&] { return !bridge.isConnected(); });
        EXPECT_EQ(bridge.closed, 1);
        EXPECT_TRUE(bridge.messages.empty());
        EXPECT_TRUE(loggedContaining("refused a payload of " + std::to_string(length) + " bytes"));
        for (auto& t : java) t.join();
        java.clear();
    }
}

// disconnect() returns promptly while the peer keeps sending: whole datagrams as fast as it can
// (the main thread dispatching them), or one payload a few bytes at a time.
TEST_F(BridgeTest, DisconnectIsPromptUnderAFloodAndATrickle) {
    std::atomic<bool> sending{true};
    TestBridge bridges[2] = {TestBridge(5), TestBridge(7)};  // every bridge is made before the first connect
    for (const bool trickle : {false, true}) {
        sending = true;
        TestBridge& bridge = bridges[trickle ? 1 : 0];
        javaSide([&sending, trickle](simjava::Peer& peer) {
            if (!trickle) {
                while (sending && peer.post(0x1000)) {
                }
                return;
            }
            BridgeDatagram header = hollowreed::bridge::datagramFor(0x901, nullptr, 1 << 20, 0, false);
            if (!peer.channel().sendRawHeader(header)) return;
            const Bytes piece(64, 7);
            while (sending) {
                int moved = 0;
                peer.channel().fifo().write(piece.data(), 0, static_cast<int>(piece.size()), &moved);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ASSERT_TRUE(bridge.connect());
        IOMultiplexer::instance()->registerMuxed(&bridge);
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        if (trickle) std::this_thread::sleep_until(until);  // nothing reaches the main thread
        while (Clock::now() < until) IOMultiplexer::instance()->processNextMessage();
        const auto start = Clock::now();
        bridge.disconnect();
        const auto took = Clock::now() - start;
        sending = false;
        EXPECT_LT(took, std::chrono::seconds(2)) << (trickle ? "trickle" : "flood");
        for (auto& t : java) t.join();
        java.clear();
    }
}

// A peer that truncates the shared block's object cannot end the process: a send through the
// rings answers false and a payload coming in fails its ring checks; either bridge closes.
TEST_F(BridgeTest, ATruncatedSharedBlockClosesTheBridgesInsteadOfFaulting) {
    hollowreed::quemo::setLogLevel(1);
    TestBridge command(5), data(7);
    std::atomic<bool> truncated{false};
    javaSide([](simjava::Peer& peer) {
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);  // until the native side closes
    });
    ASSERT_TRUE(command.connect());  // before the second script listens: each takes its own bridge
    javaSide([&truncated](simjava::Peer& peer) {
        while (!truncated) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        BridgeDatagram header = hollowreed::bridge::datagramFor(0x902, nullptr, 1000, 0, false);
        peer.channel().sendRawHeader(header);  // the payload is never written: the block is gone
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);
    });
    ASSERT_TRUE(data.connect());
    IOMultiplexer::instance()->registerMuxed(&command);
    IOMultiplexer::instance()->registerMuxed(&data);
    const std::string name = simhost::names::sharedMemoryName(ztest::sandboxRoot(), "BridgeManager", zlibc::getpid());
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    DataListWriter w;
    const Bytes big = simjava::pattern(1000, 4);
    w.writeByteArray(1000, big.data());
    EXPECT_FALSE(command.postDatagram(0x800, &w));
    truncated = true;
    pumpUntil([&] { return !command.isConnected() && !data.isConnected(); });
    EXPECT_EQ(command.closed, 1);
    EXPECT_EQ(data.closed, 1);
    EXPECT_TRUE(loggedContaining("bridge 5: the ring failed its checks while sending"));
    EXPECT_TRUE(loggedContaining("bridge: the ring of a 1000-byte payload failed"));
}

// While a LoopReading lives the event loop reads the channel itself whenever it polls: requests
// from the Java side, back to back, are read on the main thread (the worker stands aside), while a
// second bridge's traffic and a timer go on as ever; a flood past the back-pressure limit and then
// the end of the channel are handled as without it (everything in order, then the close).
TEST_F(BridgeTest, TheLoopReadsTheChannelWhileALoopReadingLives) {
    constexpr int kRequests = 2000, kFlood = 1100, kData = 300;
    static std::atomic<int> readByMain{0}, readByOthers{0};
    static std::thread::id mainThread;
    readByMain = 0;
    readByOthers = 0;
    mainThread = std::this_thread::get_id();
    TestBridge command(5), data(7);
    command.worker().setDatagramFilter(
        [](BridgeDatagram& d, void*) {
            ++(std::this_thread::get_id() == mainThread ? readByMain : readByOthers);
            return d.type() == 0x900;  // the filter's own
        },
        nullptr);
    command.onRequest = [](std::uint16_t, DataListReader& payload, DataListWriter& reply) {
        reply.writeInt32(payload.readInt32() + 1);
    };
    std::atomic<int> answered{0};
    javaSide([&answered](simjava::Peer& peer) {
        for (int i = 0; i < kRequests; ++i) {
            DataListWriter w;
            simjava::Peer::Received got;
            if (i % 10 == 0) peer.post(0x900);
            if (peer.call(0x700, intPayload(w, i), got, 10000) != simjava::Channel::Status::kOk) return;
            if (got.reader()->readInt32() == i + 1) ++answered;
        }
        for (int i = 0; i < kFlood; ++i) {
            DataListWriter w;
            if (!peer.post(static_cast<std::uint16_t>(0x1000 + i), intPayload(w, i))) return;
        }
        peer.channel().close();
    });
    ASSERT_TRUE(command.connect());  // each connect takes the Java side made before it
    javaSide([](simjava::Peer& peer) {
        for (int i = 0; i < kData; ++i) peer.post(static_cast<std::uint16_t>(0x2000 + i));
        peer.serve(20000);
    });
    ASSERT_TRUE(data.connect());
    IOMultiplexer::instance()->registerMuxed(&command);
    IOMultiplexer::instance()->registerMuxed(&data);
    int fired = 0;
    hollowreed::quemo::Timer timer([](hollowreed::quemo::Timer* t, void* count) {
        ++*static_cast<int*>(count);
        t->start(1);
    }, &fired);
    timer.start(1);
    {
        Bridge::LoopReading reading(command);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pumpUntil([&] {
            return (command.closed > 0 && data.messages.size() == kData) || std::chrono::steady_clock::now() > deadline;
        });
    }
    ASSERT_EQ(command.closed, 1) << command.messages.size() << " messages, " << answered << " answers, "
                                 << data.messages.size() << " on the data bridge";
    timer.stop();
    EXPECT_EQ(answered.load(), kRequests);
    ASSERT_EQ(command.messages.size(), static_cast<std::size_t>(kFlood));
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(command.messages[static_cast<std::size_t>(i)], 0x1000 + i);
    for (int i = 0; i < kData; ++i) ASSERT_EQ(data.messages[static_cast<std::size_t>(i)], 0x2000 + i);
    EXPECT_GT(fired, 0);
    expectTornDown(command);
    // The worker reads only what came while a pass ran past the lending time.
    EXPECT_EQ(readByMain + readByOthers, kRequests + kRequests / 10 + kFlood);
    EXPECT_LT(readByOthers.load(), kRequests / 4) << readByMain << " read by the main thread";
    data.disconnect();
}

// A loop that comes to read while the worker waits under back-pressure (holding the channel's
// reading) takes a queued datagram instead of waiting for the worker, which waits for it.
TEST_F(BridgeTest, ALoopFindingTheWorkerUnderBackPressureTakesADatagramInstead) {
    constexpr int kFlood = 1100;
    TestBridge bridge(5);
    std::atomic<bool> go{false};
    javaSide([&go](simjava::Peer& peer) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < kFlood; ++i) {
            DataListWriter w;
            ASSERT_TRUE(peer.post(static_cast<std::uint16_t>(0x1000 + i), intPayload(w, i)));
        }
        peer.serve(10000);
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    // Asked after the bridge (a higher descriptor): lets the flood in and returns only once the
    // worker waits under back-pressure, so the pass finds nothing queued before it polls.
    struct Stall : hollowreed::quemo::IOMuxed {
        TestBridge* bridge;
        std::atomic<bool>* go;
        short getPollEvents(bool*, bool*, bool*) override {
            if (*go) return 0;
            *go = true;
            while (bridge->queuedCount() <= 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return 0;
        }
        void onPollEvents(short) override {}
    } stall;
    stall.bridge = &bridge;
    stall.go = &go;
    stall.fd = 1000;
    IOMultiplexer::instance()->registerMuxed(&stall);
    {
        Bridge::LoopReading reading(bridge);
        reading.pass();
        IOMultiplexer::instance()->deregisterMuxed(&stall);
        pumpUntil([&] { return bridge.messages.size() == kFlood; });
    }
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(bridge.messages[static_cast<std::size_t>(i)], 0x1000 + i);
    bridge.disconnect();
}

// The end of the channel reaches a loop that reads the channel itself while it sits in poll, as
// it reaches the worker: after what came before it, the close and the teardown.
class LoopReadingEnd : public BridgeTest, public testing::WithParamInterface<bool> {};

TEST_P(LoopReadingEnd, TheEndOfTheChannelClosesTheBridge) {
    const bool closes = GetParam();  // else the Java side only stops sending
    TestBridge bridge(5);
    std::atomic<bool> end{false};
    javaSide([closes, &end](simjava::Peer& peer) {
        peer.post(0x150);
        peer.post(0x151);
        while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop is back in poll
        if (closes) {
            peer.channel().close();
            return;
        }
        peer.channel().stopSending();
        simjava::Peer::Received got;
        peer.channel().receive(got, 10000);  // until the native side closes
    });
    ASSERT_TRUE(bridge.connect());
    IOMultiplexer::instance()->registerMuxed(&bridge);
    Bridge::LoopReading reading(bridge);
    pumpUntil([&] { return bridge.messages.size() == 2; });
    end = true;
    pumpUntil([&] { return bridge.closed > 0; });
    EXPECT_EQ(bridge.messages, (std::vector<std::uint16_t>{0x150, 0x151}));
    expectTornDown(bridge);
}

INSTANTIATE_TEST_SUITE_P(ClosedOrStopped, LoopReadingEnd, testing::Bool());

// A ring semaphore that is already there under the bridge's name and cannot be removed
// (another user's: 0666 and taken, made before the connect; made as "nobody" when the test runs
// as root, and its removal refused as it would be for an ordinary user) is never used: the
// exclusive create fails and so does the connect, with the cause on the log, instead of the
// first large payload dying on a semaphore it can never take.
TEST_F(BridgeTest, APlantedRingSemaphoreFailsTheConnect) {
    ztest::echoDebugLinesToStderr();
    const std::string flat = simhost::names::semaphoreName(ztest::sandboxRoot(), semaphoreName(5, "I2O").c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(1);
        sem_t* planted = ::sem_open(flat.c_str(), O_CREAT | O_EXCL, 0666, 0);
        ::_exit(planted == SEM_FAILED ? 2 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not plant " << flat;
    simhost::setHook(h::kSemUnlink, [](const simhost::Args&) -> std::optional<std::intptr_t> {
        zlibc::gate::tcb()->err = h::kEPERM;
        return -1;
    });
    TestBridge bridge(5);
    javaSide([](simjava::Peer& peer) { peer.serve(10000); });
    EXPECT_FALSE(bridge.connect());
    EXPECT_TRUE(loggedContaining(semaphoreName(5, "I2O") + " exists and cannot be removed"));
    EXPECT_TRUE(logged("Failed to create fifo"));
    ::sem_unlink(flat.c_str());
}

}  // namespace
