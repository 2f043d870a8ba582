#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/BridgeConnection.h"
#include "bridge/Datagram.h"
#include "bridge/Fifo.h"
#include "debug_lines.h"
#include "linux_channel.h"
#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::Fifo;
using Bytes = std::vector<std::uint8_t>;
namespace h = zlibc::host;

Bytes bytesOf(const ChannelDatagram& d) { return Bytes(d.bytes(), d.bytes() + 28); }

// ---- Datagram layout ------------------------------------------------------------------------------

TEST(Datagram, FlagTable) {
    struct Case {
        const char* name;
        bool system, large, requestId, reply;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"message", false, false, false, true, 0x00},
        {"request", false, false, true, false, 0x30},
        {"reply", false, false, true, true, 0x20},
        {"large request", false, true, true, false, 0x70},
        {"system", true, false, false, true, 0x80},
    };
    for (const auto& c : cases) {
        BridgeDatagram d;
        d.setSystem(c.system);
        d.setLarge(c.large);
        d.setHasRequestId(c.requestId);
        d.setIsReply(c.reply);
        EXPECT_EQ(d.bytes()[0], c.flags) << c.name;
        BridgeDatagram read(d.bytes());
        EXPECT_EQ(read.isSystem(), c.system) << c.name;
        EXPECT_EQ(read.isLarge(), c.large) << c.name;
        EXPECT_EQ(read.hasRequestId(), c.requestId) << c.name;
        EXPECT_EQ(read.isReply(), c.reply) << c.name;
    }
}

TEST(Datagram, FieldsAndInlinePayload) {
    BridgeDatagram d;
    EXPECT_EQ(bytesOf(d), Bytes(28, 0));
    EXPECT_EQ(d.data(), d.bytes());
    d.setHasRequestId(true);
    d.setType(0x0A07);
    d.setRequestId(0xFE);
    const Bytes payload(24, 0x5A);
    d.setInlinePayload("abc", 3);
    Bytes expected(28, 0);
    expected[0] = 0x20;
    expected[1] = 0x07;
    expected[2] = 0x0A;
    expected[3] = 0xFE;
    expected[4] = 'a';
    expected[5] = 'b';
    expected[6] = 'c';
    EXPECT_EQ(bytesOf(d), expected);
    EXPECT_EQ(d.type(), 0x0A07);
    EXPECT_EQ(d.requestId(), 0xFE);
    Bytes longer(30, 0x11);
    d.setInlinePayload(longer.data(), longer.size());  // at most 24
    EXPECT_EQ(Bytes(d.inlinePayload(), d.inlinePayload() + 24), Bytes(24, 0x11));
    d.setInlinePayload("z", 1);  // zeroes what was there
    EXPECT_EQ(d.inlinePayload()[0], 'z');
    EXPECT_EQ(d.inlinePayload()[1], 0);
    // Large fields mean nothing without the large flag (a buffer given is released at once: the
    // sanitizer build's leak check sees it).
    d.setLargeLength(99);
    d.setLargePayload(zlibc::malloc(8));
    EXPECT_EQ(d.largeLength(), 0);
    EXPECT_EQ(d.largePayload(), nullptr);
    EXPECT_EQ(d.inlinePayload()[0], 'z');
}

TEST(Datagram, LargePayloadKeepsAddressesOutOfTheBytes) {
    BridgeDatagram d;
    d.setInlinePayload(Bytes(24, 0x77).data(), 24);
    d.setLarge(true);
    d.setLargeLength(25);
    Bytes expected(28, 0);
    expected[0] = 0x40;
    expected[4] = 25;
    EXPECT_EQ(bytesOf(d), expected);  // bytes 8-27 zero
    void* buffer = zlibc::malloc(25);
    d.setLargePayload(buffer);
    EXPECT_EQ(d.largePayload(), buffer);
    EXPECT_EQ(bytesOf(d), expected);  // still zero at 8-11
    EXPECT_EQ(d.inlinePayload(), nullptr);
    BridgeDatagram fromWire(d.bytes());
    EXPECT_EQ(fromWire.largePayload(), nullptr);
    EXPECT_EQ(fromWire.largeLength(), 25);
}

// The datagram owns its large payload: it moves with the datagram, is released with it (the
// sanitizer build's leak check sees a miss) and leaves it only when taken; it is never copied.
TEST(Datagram, OwnsItsLargePayload) {
    static_assert(!std::is_copy_constructible_v<BridgeDatagram> && !std::is_copy_assignable_v<BridgeDatagram>);
    BridgeDatagram d = hollowreed::bridge::datagramFor(7, nullptr, 100, 0, false);
    void* buffer = zlibc::malloc(100);
    d.setLargePayload(buffer);
    BridgeDatagram moved = std::move(d);
    EXPECT_EQ(moved.largePayload(), buffer);
    EXPECT_EQ(d.takeLargePayload(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from holds none
    BridgeDatagram other = hollowreed::bridge::datagramFor(8, nullptr, 50, 0, false);
    other.setLargePayload(zlibc::malloc(50));
    other = std::move(moved);  // releases the 50 bytes, takes the 100
    EXPECT_EQ(other.largePayload(), buffer);
    other.setLargePayload(zlibc::malloc(10));  // releases the 100
    void* taken = other.takeLargePayload();
    EXPECT_EQ(other.largePayload(), nullptr);
    zlibc::free(taken);
    BridgeDatagram kept = hollowreed::bridge::datagramFor(9, nullptr, 30, 0, false);
    kept.setLargePayload(zlibc::malloc(30));  // released with the datagram
}

// ---- Channel: the host's read/write/poll calls forwarded to a Linux socket pair ----------------

class Channel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        ztest::forwardChannelCallsToLinux();
    }
    void TearDown() override {
        simhost::clearHooks();
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST_F(Channel, TimeoutZeroGivesUpAfterTenAttempts) {
    const auto reads = simhost::callCount(h::kRead);
    const auto polls = simhost::callCount(h::kPoll);
    char buf[28];
    EXPECT_EQ(BridgeConnection::readWithTimeout(fds[0], buf, 28, 0), 0);
    EXPECT_EQ(simhost::callCount(h::kRead) - reads, 10u);
    EXPECT_EQ(simhost::callCount(h::kPoll) - polls, 0u);
    EXPECT_EQ(BridgeConnection::readWithTimeout(fds[0], buf, 28, 30), 0);  // one poll runs out
    EXPECT_EQ(simhost::callCount(h::kPoll) - polls, 1u);
}

TEST_F(Channel, DatagramsTravelWhole) {
    std::vector<std::uint8_t> block(0x4000);
    Fifo fifo;
    fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    BridgeDatagram out;
    out.setType(0x20B);
    out.setInlinePayload("hello", 5);
    EXPECT_TRUE(BridgeConnection::writeDatagram(fds[1], out, -1));
    BridgeDatagram in;
    EXPECT_TRUE(BridgeConnection::readDatagram(fds[0], fifo, in));
    EXPECT_EQ(bytesOf(in), bytesOf(out));
    EXPECT_FALSE(BridgeConnection::readDatagram(fds[0], fifo, in));  // nothing there

    ASSERT_EQ(::send(fds[1], "short", 5, 0), 5);  // fewer than 28 bytes count as none
    EXPECT_FALSE(BridgeConnection::readDatagram(fds[0], fifo, in));

    // A datagram arriving while the reader waits.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        BridgeDatagram d;
        d.setSystem(true);
        d.setType(ChannelDatagram::kSystemConnectAck);
        BridgeConnection::writeDatagramNonBlocking(fds[1], d);
    });
    EXPECT_TRUE(BridgeConnection::readDatagramWithTimeout(fds[0], fifo, in, 5000));
    late.join();
    EXPECT_TRUE(in.isSystem());
    EXPECT_EQ(in.type(), 1);
}

TEST_F(Channel, LargePayloadComesFromTheFifo) {
    std::vector<std::uint8_t> block(0x4000);
    Fifo native, java;
    native.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    java.initialize(false, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kAttach);
    Bytes payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    BridgeDatagram out;
    out.setLarge(true);
    out.setLargeLength(100);
    EXPECT_EQ(BridgeConnection::writeFifoNonBlocking(java, payload.data(), 0, 60), 60);
    EXPECT_TRUE(BridgeConnection::writeDatagram(fds[1], out, -1));
    BridgeConnection::writeFifoBlocking(java, payload.data(), 60, 40);
    BridgeDatagram in;
    ASSERT_TRUE(BridgeConnection::readDatagram(fds[0], native, in));
    auto* got = static_cast<std::uint8_t*>(in.largePayload());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + 100), payload);  // the datagram releases it
}

// Reading or writing: a peer that closed is the channel's end, not a failure (a write's broken
// pipe moves nothing), and the hang-up ends the wait.
TEST_F(Channel, AClosedPeerEndsAWaitInsteadOfSpinning) {
    ::close(fds[1]);
    fds[1] = -1;
    char buf[28] = {};
    EXPECT_EQ(BridgeConnection::readWithTimeout(fds[0], buf, 28, -1), 0);
    EXPECT_EQ(BridgeConnection::writeWithTimeout(fds[0], buf, 28, -1), 0);
    BridgeDatagram d;
    EXPECT_FALSE(BridgeConnection::writeDatagram(fds[0], d, -1));
}

std::string crashed(const char* message, int line, const char* function) {
    return ztest::loggedThenCrashed(message, ztest::crashLine("QUEMO", "bridge/src/BridgeConnection", line,
                                                              std::string("hollowreed::bridge::BridgeConnection::") + function));
}

TEST(ChannelDeathTest, FailuresEndTheProcess) {
    ztest::echoDebugLinesToStderr();
    char buf[4];
    EXPECT_DEATH(BridgeConnection::pollFor(-1, BridgeConnection::kReadable, 0), crashed("fd is not open", 264, "pollFor"));
    EXPECT_DEATH(BridgeConnection::pollFor(0, 0, 0),
                 crashed("polling on neither readability nor writability", 268, "pollFor"));
    EXPECT_DEATH(
        {
            simhost::failNext(h::kPoll, h::kEINVAL);
            BridgeConnection::pollFor(0, BridgeConnection::kReadable, 0);
        },
        crashed("poll\\(\\) error: 22", 283, "pollFor"));
    EXPECT_DEATH(
        {
            simhost::failNext(h::kRead, h::kEBADF);
            BridgeConnection::readNonBlocking(3, buf, 4);
        },
        crashed("read failed: 9", 37, "readNonBlocking"));
    EXPECT_DEATH(
        {
            simhost::failNext(h::kWrite, h::kEBADF);
            BridgeConnection::writeNonBlocking(3, buf, 4);
        },
        crashed("write failed: 9", 52, "writeNonBlocking"));
    EXPECT_DEATH(
        {
            Fifo uninitialised;
            BridgeConnection::writeFifoNonBlocking(uninitialised, buf, 0, 4);
        },
        crashed("failed to write to fifo.", 221, "writeFifoNonBlocking"));
    EXPECT_DEATH(
        {
            Fifo uninitialised;
            BridgeDatagram d;
            d.setLarge(true);
            d.setLargeLength(-4);
            BridgeConnection::readFifoForDatagram(uninitialised, d);
        },
        crashed("failed to read from fifo", 170, "readFifoForDatagram"));
}

// ---- Back-off through the Fifo ---------------------------------------------------------------------
// The sleeps are recorded instead of slept, and the host log goes to stderr, so the death tests
// can see the schedule and the last line.

std::int64_t gSleptUs = 0;
int gSleeps = 0;

void recordSleepsAndEchoTheLog() {
    simhost::setHook(h::kNanosleep, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        const auto* t = reinterpret_cast<const h::TimeSpec32*>(a.a[0]);
        gSleptUs += static_cast<std::int64_t>(t->sec) * 1000000 + t->nsec / 1000;
        ++gSleeps;
        return 0;
    });
    simhost::setHook(h::kDebugPrint, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        const char* text = reinterpret_cast<const char*>(a.a[1]);
        if (std::strstr(text, "fifo") != nullptr)
            std::fprintf(stderr, "%s|slept %lld us in %d sleeps\n", text, static_cast<long long>(gSleptUs), gSleeps);
        return std::nullopt;
    });
}

// Open semaphores stay usable after their names are removed.
void removeSemaphoreNames(int type) {
    for (const char* suffix : {"O2I", "I2O"})
        zlibc::sem_unlink(("/sys/sem/Fifo." + std::to_string(type) + "." + std::to_string(zlibc::getpid()) + "." + suffix).c_str());
}

// The give-up as the library has it (the tests' stretching undone).
TEST(FifoBackOffDeathTest, AFullRingGivesUpAfterTwentyAttemptsAndAbout1440Ms) {
    hollowreed::bridge::setGiveUpFactorForTests(1);
    std::vector<std::uint8_t> block(0x4000);
    const Bytes payload(Fifo::dataSize(block.size()) + 1, 1);
    EXPECT_DEATH(
        {
            recordSleepsAndEchoTheLog();
            Fifo fifo;
            fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
            removeSemaphoreNames(5);  // the process ends without destroying the Fifo
            BridgeConnection::writeFifoBlocking(fifo, payload.data(), 0, static_cast<int>(payload.size()));
        },
        "failed to write to fifo\\.\\|slept 1438500 us in 20 sleeps");
    EXPECT_DEATH(
        {
            recordSleepsAndEchoTheLog();
            Fifo fifo;
            fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
            removeSemaphoreNames(5);  // the process ends without destroying the Fifo
            zlibc::free(BridgeConnection::readFifo(fifo, 10));
        },
        "Failed to read from fifo\\.\\|slept 1438500 us in 20 sleeps");
}

TEST(FifoBackOff, ASlowDrainCompletes) {
    static std::vector<std::uint8_t> block(0x4000);
    static Fifo native, java;
    native.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    java.initialize(false, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kAttach);
    static Bytes drained;
    static int sleeps = 0;
    // The other side takes 1000 bytes at every tenth sleep of the writer: never 20 in a row
    // without progress.
    simhost::setHook(h::kNanosleep, [](const simhost::Args&) -> std::optional<std::intptr_t> {
        if (++sleeps % 10 == 0) {
            std::uint8_t buf[1000];
            int moved = 0;
            java.read(buf, 0, 1000, &moved);
            drained.insert(drained.end(), buf, buf + moved);
        }
        return 0;
    });
    Bytes payload(50000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    BridgeConnection::writeFifoBlocking(native, payload.data(), 0, static_cast<int>(payload.size()));
    simhost::clearHooks();
    std::uint8_t rest[0x4000];
    int moved = 0;
    ASSERT_EQ(java.read(rest, 0, sizeof rest, &moved), 0);
    drained.insert(drained.end(), rest, rest + moved);
    EXPECT_EQ(drained, payload);
}

// A side that waits for room first polls (giving up the processor) before it sleeps, and never
// sleeps after a transfer that moved something: with the other side draining the ring whenever
// the writer yields, a payload of several rings goes through without a single sleep; with a
// drain only at every 100th yield (and at every sleep) the poll runs out in between, and only
// then does it sleep.
TEST(FifoBackOff, PollsBeforeSleepingAndNeverSleepsAfterProgress) {
    static std::vector<std::uint8_t> block(0x4000);
    static Fifo native, java;
    native.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    java.initialize(false, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kAttach);
    static Bytes drained;
    static int yields = 0, sleeps = 0, every = 1;
    static const auto drain = [] {
        std::uint8_t buf[3000];
        int moved = 0;
        java.read(buf, 0, sizeof buf, &moved);
        drained.insert(drained.end(), buf, buf + moved);
    };
    simhost::setHook(h::kSchedYield, [](const simhost::Args&) -> std::optional<std::intptr_t> {
        if (++yields % every == 0) drain();
        return 0;
    });
    simhost::setHook(h::kNanosleep, [](const simhost::Args&) -> std::optional<std::intptr_t> {
        ++sleeps;
        drain();
        return 0;
    });
    Bytes payload(60000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    for (const int drainEvery : {1, 100}) {
        every = drainEvery;
        yields = sleeps = 0;
        drained.clear();
        BridgeConnection::writeFifoBlocking(native, payload.data(), 0, static_cast<int>(payload.size()));
        std::uint8_t rest[0x4000];
        int moved = 0;
        ASSERT_EQ(java.read(rest, 0, sizeof rest, &moved), 0);
        drained.insert(drained.end(), rest, rest + moved);
        EXPECT_EQ(drained, payload) << drainEvery;
        if (drainEvery == 1) EXPECT_EQ(sleeps, 0);
        else EXPECT_GT(sleeps, 0);
    }
    simhost::clearHooks();
}

}  // namespace
