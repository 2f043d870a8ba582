// The Java-side stand-in against the native side's transport functions, in one process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bridge/BridgeConnection.h"
#include "bridge/DataList.h"
#include "bridge/Fifo.h"
#include "linux_channel.h"
#include "bridge_support.h"
#include "sandbox.h"
#include "simjava/channel.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using hollowreed::bridge::Fifo;
using Bytes = std::vector<std::uint8_t>;

class JavaSide : public testing::Test {
protected:
    void SetUp() override {
        // SOCK_SEQPACKET keeps each datagram's boundaries, and the non-blocking ends let the timed
        // reads and writes below return instead of hanging.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        ztest::forwardChannelCallsToLinux();
        // The Fifo starts 0x80000 bytes into the block and is 0x80000 long, which matches the
        // offset and length fields connect() sends; 7 matches the type field of that request.
        native.initialize(true, 7, zlibc::getpid(), block.data() + 0x80000, 0x80000, Fifo::kCreate);
        ASSERT_TRUE(native.isInitialized(nullptr));
    }
    void TearDown() override {
        simhost::clearHooks();
        ::close(fds[0]);
    }

    // The native side's connect request and the answer it reads.
    BridgeDatagram connect(std::int32_t answer) {
        // The raw pointer is set on the helper thread and is adopted by channel only after
        // accepted.get(), so a failed accept never leaves a half-made channel in the fixture.
        simjava::Channel* java = nullptr;
        // accept() runs on its own thread because it waits for the connect request that this
        // thread writes only afterwards.
        auto accepted = std::async(std::launch::async, [&] {
            java = new simjava::Channel(fds[1]);
            // The mapper hands out the block only for the 0x100000 size named in the request, so a
            // request carrying any other size finds nothing to map.
            return java->accept([&](int, int size) { return size == 0x100000 ? block.data() : nullptr; }, answer);
        });
        // Request fields in order: type, interface stamp, block size, ring offset, ring length.
        // That is 4 + 8 + 4 + 4 + 4 = 24 bytes, which the next check pins.
        DataListWriter w;
        w.writeInt32(7);
        w.writeInt64(ztest::kDataBridgeStamp);
        w.writeInt32(0x100000);
        w.writeInt32(0x80000);
        w.writeInt32(0x80000);
        EXPECT_EQ(w.size(), 24u);
        BridgeDatagram request;
        request.setSystem(true);
        request.setType(ChannelDatagram::kSystemConnect);
        request.setInlinePayload(w.data(), w.size());
        EXPECT_TRUE(BridgeConnection::writeDatagram(fds[0], request, 120000));
        BridgeDatagram ack;
        EXPECT_TRUE(BridgeConnection::readDatagramWithTimeout(fds[0], native, ack, 120000));
        // get() waits for the accept thread and rethrows anything it threw, before the channel
        // changes hands.
        accepted.get();
        channel.reset(java);
        return ack;
    }

    int fds[2] = {-1, -1};
    Bytes block = Bytes(0x100000);
    Fifo native;
    std::unique_ptr<simjava::Channel> channel;
};

// Deterministic filler that differs per seed, e.g. i = 1 and seed 1 give (131 + 1) >> 3 = 16; the
// cast keeps the low byte.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
    return b;
}

TEST_F(JavaSide, AnswersTheConnectRequest) {
    const BridgeDatagram ack = connect(1);
    // The rejection test below reads the same 28-byte answer as system, type 1, first inline byte
    // 0, so bytes 0, 1 and 4 here carry those fields with the answer 1.
    Bytes expected(28, 0);
    expected[0] = 0x80;
    expected[1] = 1;
    expected[4] = 1;
    EXPECT_EQ(Bytes(ack.bytes(), ack.bytes() + 28), expected);
    EXPECT_EQ(channel->request().type, 7);
    EXPECT_EQ(channel->request().interfaceStamp, ztest::kDataBridgeStamp);
    EXPECT_EQ(channel->request().offset, 0x80000);
    EXPECT_EQ(channel->nativePid(), zlibc::getpid());
}

TEST_F(JavaSide, ARejectionAnswersZero) {
    const BridgeDatagram ack = connect(0);
    EXPECT_TRUE(ack.isSystem());
    EXPECT_EQ(ack.type(), 1);
    EXPECT_EQ(ack.inlinePayload()[0], 0);
}

TEST_F(JavaSide, LargeAndInlinePayloadsBothWays) {
    connect(1);
    const Bytes toJava = pattern(100000, 1), toNative = pattern(300000, 2);  // the second exceeds the ring

    // Native request with a large payload: as much as fits before the header, the rest after.
    DataListWriter w;
    // The byte array is too long for the inline payload, so datagramFor gives a large header and
    // the bytes travel through the ring.
    w.writeByteArray(static_cast<int>(toJava.size()), toJava.data());
    const BridgeDatagram header = hollowreed::bridge::datagramFor(0x0A07, w.data(), w.size(), 0xFE, false);
    EXPECT_EQ(header.bytes()[0], 0x70);
    const int n = static_cast<int>(w.size());
    // Writes as much as the ring takes now and returns the count. The header goes out before the
    // blocking rest, so the reader knows to drain the ring while that rest waits for room.
    const int first = BridgeConnection::writeFifoNonBlocking(native, w.data(), 0, n);
    BridgeDatagram out(header.bytes());
    ASSERT_TRUE(BridgeConnection::writeDatagram(fds[0], out, -1));
    BridgeConnection::writeFifoBlocking(native, w.data(), first, n - first);

    simjava::Channel::Received got;
    ASSERT_EQ(channel->receive(got, 5000), simjava::Channel::Status::kOk);
    EXPECT_EQ(got.header.type(), 0x0A07);
    EXPECT_EQ(got.header.requestId(), 0xFE);
    EXPECT_FALSE(got.header.isReply());
    int length = 0;
    auto reader = got.reader();
    // Returns a heap copy with its length in the out parameter; it is released with zlibc::free
    // below.
    std::uint8_t* bytes = reader->readByteArray(&length);
    ASSERT_EQ(length, static_cast<int>(toJava.size()));
    EXPECT_EQ(Bytes(bytes, bytes + length), toJava);
    zlibc::free(bytes);

    // Its reply, larger than the ring, read by the native side while the Java side still writes.
    std::thread reply([&] {
        DataListWriter r;
        r.writeByteArray(static_cast<int>(toNative.size()), toNative.data());
        EXPECT_TRUE(channel->send(0x0A07, &r, 0xFE, true));
    });
    BridgeDatagram in;
    ASSERT_TRUE(BridgeConnection::readDatagramWithTimeout(fds[0], native, in, 5000));
    reply.join();
    EXPECT_EQ(in.bytes()[0], 0x60);  // large, request id, reply
    // takeLargePayload passes the collected ring bytes to the reader, with largeLength as their
    // size.
    DataListReader payload(in.takeLargePayload(), static_cast<std::size_t>(in.largeLength()));
    bytes = payload.readByteArray(&length);
    ASSERT_EQ(length, static_cast<int>(toNative.size()));
    EXPECT_EQ(Bytes(bytes, bytes + length), toNative);
    zlibc::free(bytes);

    // An inline message.
    DataListWriter small;
    small.writeInt32(42);
    // Four bytes fit inline and no request id or reply flag is given, so the header's first byte
    // is 0, unlike the 0x70 and 0x60 above.
    ASSERT_TRUE(channel->send(0x211, &small));
    ASSERT_TRUE(BridgeConnection::readDatagramWithTimeout(fds[0], native, in, 5000));
    EXPECT_EQ(in.bytes()[0], 0);
    EXPECT_EQ(in.type(), 0x211);
    EXPECT_EQ(in.inlinePayload()[0], 42);

    // Closing shows as the end of the channel.
    channel->close();
    char buf[28];
    // Once the Java end is closed, the seqpacket read returns 0, not an error.
    EXPECT_EQ(BridgeConnection::readWithTimeout(fds[0], buf, 28, -1), 0);
}

// The native side opens the host's "/services/jvm" channel; the Java side listens where the
// host connects it.
TEST(JavaSideThroughTheHost, HandshakeAndLargePayloadsBothWays) {
    // The listener binds where the host connects the native side's "/services/jvm" opens within
    // the sandbox.
    auto listener = ztest::javaListener(ztest::sandboxRoot());
    ASSERT_TRUE(listener->listening());
    Bytes block(0x100000);
    const Bytes toJava = pattern(70000, 3), toNative = pattern(400000, 4);

    std::promise<void> accepted;
    std::thread java([&] {
        simjava::Channel channel(listener->accept(5000));
        // This mapper hands out the block for any id and size.
        ASSERT_TRUE(channel.accept([&](int, int) { return block.data(); }));
        // The native side waits on this before its single readDatagram of the ack, so the ack is
        // there by then. Later reads in the test are polled instead.
        accepted.set_value();
        simjava::Channel::Received got;
        ASSERT_EQ(channel.receive(got, 5000), simjava::Channel::Status::kOk);
        int length = 0;
        std::uint8_t* bytes = got.reader()->readByteArray(&length);
        // std::max guards against a negative length turning into a reversed range.
        EXPECT_EQ(Bytes(bytes, bytes + std::max(length, 0)), toJava);
        zlibc::free(bytes);
        DataListWriter reply;
        reply.writeByteArray(static_cast<int>(toNative.size()), toNative.data());
        EXPECT_TRUE(channel.send(got.header.type(), &reply, got.header.requestId(), true));
    });

    const int fd = zlibc::open("/services/jvm", zlibc::host::kOpenReadWrite);
    ASSERT_GE(fd, 0);
    Fifo native;
    // Here the ring sits at offset 0 of the block, matching the last request field (0) below, and
    // its length 0x80000 matches the field before it.
    native.initialize(true, 5, zlibc::getpid(), block.data(), 0x80000, Fifo::kCreate);
    DataListWriter request;
    request.writeInt32(5);
    request.writeInt64(ztest::kCommandBridgeStamp);
    request.writeInt32(0x100000);
    request.writeInt32(0x80000);
    request.writeInt32(0);
    // The payload length is given as 24, the size of the five fields; the system flag is set on
    // the result afterwards.
    BridgeDatagram connect = hollowreed::bridge::datagramFor(ChannelDatagram::kSystemConnect, request.data(), 24, 0, false);
    connect.setSystem(true);
    ASSERT_TRUE(BridgeConnection::writeDatagram(fd, connect, 0));
    accepted.get_future().wait();
    BridgeDatagram ack;
    ASSERT_TRUE(BridgeConnection::readDatagram(fd, native, ack));
    EXPECT_TRUE(ack.isSystem());
    EXPECT_EQ(ack.type(), ChannelDatagram::kSystemConnectAck);
    EXPECT_EQ(ack.inlinePayload()[0], 1);

    DataListWriter w;
    w.writeByteArray(static_cast<int>(toJava.size()), toJava.data());
    BridgeDatagram out = hollowreed::bridge::datagramFor(0x130, w.data(), w.size(), 0xFE, false);
    const int first = BridgeConnection::writeFifoNonBlocking(native, w.data(), 0, static_cast<int>(w.size()));
    ASSERT_TRUE(BridgeConnection::writeDatagram(fd, out, 0));
    BridgeConnection::writeFifoBlocking(native, w.data(), first, static_cast<int>(w.size()) - first);

    BridgeDatagram in;
    while (!BridgeConnection::readDatagram(fd, native, in)) zlibc::sched_yield();
    java.join();
    EXPECT_EQ(in.type(), 0x130);
    EXPECT_EQ(in.requestId(), 0xFE);
    EXPECT_TRUE(in.isReply());
    DataListReader reply(in.takeLargePayload(), static_cast<std::size_t>(in.largeLength()));
    int length = 0;
    std::uint8_t* bytes = reply.readByteArray(&length);
    EXPECT_EQ(Bytes(bytes, bytes + std::max(length, 0)), toNative);
    zlibc::free(bytes);

    char buf[28];
    EXPECT_EQ(zlibc::read(fd, buf, 28), 0);  // the Java side closed: end of file, not "try again"
    zlibc::close(fd);
}

// The Java side in a process of its own echoes every datagram back as a reply; the native side
// checks every byte of small and large payloads crossing between the two processes.
TEST(JavaSideThroughTheHost, AnotherProcessEchoesSmallAndLargePayloads) {
    auto listener = ztest::javaListener(ztest::sandboxRoot());
    ASSERT_TRUE(listener->listening());
    constexpr std::size_t kBlock = 0x100000;
    // MAP_SHARED keeps the pages common to both processes after fork, so the ring the parent
    // creates below is the one the child maps.
    void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Child: echoes until receive stops returning kOk, e.g. once the parent closes its end. _exit
    // skips the atexit handlers and static destructors of the forked test runner.
    if (child == 0) {
        simjava::Channel channel(listener->accept(60000));
        bool ok = channel.accept([&](int, int) { return block; });
        simjava::Channel::Received got;
        while (ok && channel.receive(got, 60000) == simjava::Channel::Status::kOk) {
            DataListWriter echo;
            const bool large = got.header.isLarge();
            // An empty inline datagram is echoed with an empty writer, since there is no byte
            // array to read.
            if (large || got.payload.size() > 0) {
                auto reader = got.reader();
                int length = 0;
                std::uint8_t* bytes = reader->readByteArray(&length);
                echo.writeByteArray(length, bytes);
                zlibc::free(bytes);
            }
            ok = channel.send(got.header.type(), &echo, got.header.requestId(), true);
        }
        _exit(ok ? 0 : 1);
    }

    const int fd = zlibc::open("/services/jvm", zlibc::host::kOpenReadWrite);
    ASSERT_GE(fd, 0);
    Fifo native;
    native.initialize(true, 5, zlibc::getpid(), block, 0x80000, Fifo::kCreate);
    DataListWriter request;
    request.writeInt32(5);
    request.writeInt64(ztest::kCommandBridgeStamp);
    request.writeInt32(kBlock);
    request.writeInt32(0x80000);
    request.writeInt32(0);
    BridgeDatagram connect = hollowreed::bridge::datagramFor(ChannelDatagram::kSystemConnect, request.data(), 24, 0, false);
    connect.setSystem(true);
    ASSERT_TRUE(BridgeConnection::writeDatagram(fd, connect, 0));
    // Waits for the Java side's next datagram; false when that process ended instead.
    int status = 0;
    // Polls for a datagram. Every 1024th spin it checks, without blocking, whether the child has
    // exited, and returns false with status filled in if so.
    auto answered = [&](BridgeDatagram& datagram) {
        for (unsigned spins = 1; !BridgeConnection::readDatagram(fd, native, datagram); ++spins) {
            if (spins % 1024 == 0 && waitpid(child, &status, WNOHANG) == child) return false;
            zlibc::sched_yield();
        }
        return true;
    };
    BridgeDatagram in;
    ASSERT_TRUE(answered(in)) << status;
    // The first answer is the connect acknowledgement; 1 means accepted.
    ASSERT_EQ(in.inlinePayload()[0], 1);

    std::size_t largeOnes = 0, bytesChecked = 0;
    // Every round trip hands the processor to the other process and back: on a loaded machine each
    // hand-over can take a scheduling period, so the count stays in the hundreds (40 large ones).
    for (int i = 0; i < 600; ++i) {
        // Every 15th round is large: i = 0 gives 100000 bytes and i = 585 gives 100000 + 13000 *
        // 39 = 607000. The rest carry i % 19, so 0 to 18 bytes, which fit inline with the 4-byte
        // length.
        const std::size_t n = i % 15 == 0 ? 100000 + 13000 * static_cast<std::size_t>(i / 15) : i % 19;
        const Bytes payload = pattern(n, static_cast<unsigned>(i));
        DataListWriter w;
        w.writeByteArray(static_cast<int>(n), payload.data());
        // Ids cycle through 0x80 to 0xFE, so the echo's id checks something beyond a zero.
        const auto id = static_cast<std::uint8_t>(0x80 + i % 127);
        BridgeDatagram out = hollowreed::bridge::datagramFor(static_cast<std::uint16_t>(0x200 + i), w.data(), w.size(), id, false);
        const int total = static_cast<int>(w.size());
        // Only large datagrams use the ring; for inline ones first equals total, so the blocking
        // write is skipped.
        const int first = out.isLarge() ? BridgeConnection::writeFifoNonBlocking(native, w.data(), 0, total) : total;
        ASSERT_TRUE(BridgeConnection::writeDatagram(fd, out, 0));
        if (first < total) BridgeConnection::writeFifoBlocking(native, w.data(), first, total - first);

        ASSERT_TRUE(answered(in)) << "the Java side ended at " << i << ": " << status;
        ASSERT_EQ(in.type(), 0x200 + i);
        ASSERT_EQ(in.requestId(), id);
        ASSERT_TRUE(in.isReply());
        largeOnes += in.isLarge();
        // Both cases give the reader a heap buffer of the size it is told: the ring bytes, or a
        // copy of the 24 inline bytes.
        void* buffer = in.isLarge() ? in.takeLargePayload() : zlibc::malloc(24);
        if (!in.isLarge()) std::memcpy(buffer, in.inlinePayload(), 24);
        DataListReader reader(buffer, in.isLarge() ? static_cast<std::size_t>(in.largeLength()) : 24);
        int length = 0;
        std::uint8_t* bytes = reader.readByteArray(&length);
        ASSERT_EQ(Bytes(bytes, bytes + std::max(length, 0)), payload) << i;
        zlibc::free(bytes);
        bytesChecked += n;
    }
    // i % 15 == 0 holds for 40 of the 600 rounds.
    EXPECT_GE(largeOnes, 40u);
    // The large rounds alone carry 40 * 100000 + 13000 * (0 + ... + 39) = 14,140,000 bytes, more
    // than the 10,485,760 of 10 << 20.
    EXPECT_GT(bytesChecked, 10u << 20);
    zlibc::close(fd);  // the Java side sees the end and leaves
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    munmap(block, kBlock);
}

}  // namespace

namespace {

// Links planted in the sandbox never make the Java side remove or bind anything outside it: a
// "services" link pointing out resolves inside the root, a link as the socket's own name is
// left alone (the listener refuses to start).
TEST(JavaSideListener, PlantedLinksNeverReachOutsideTheSandbox) {
    // mkdtemp fills in the X's, giving a fresh directory outside the sandbox that the planted
    // links point into.
    char outside[] = "/tmp/zephrin-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string victim = std::string(outside) + "/jvm";
    struct Plant {
        const char* link;    // simulated path of the link
        std::string target;  // where it points
        int error;
    };
    // Each plant gives a link path, its target, and the error the listener must report.
    const Plant plants[] = {{"/services", outside, ENOENT}, {"/services/jvm", victim, EADDRINUSE}};
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.link);
        // The services directory is rebuilt each round, so the previous round's plant cannot
        // affect this one.
        std::filesystem::remove_all(ztest::hostPath("/services"));
        std::filesystem::create_directories(ztest::hostPath("/services"));
        std::filesystem::remove(ztest::hostPath(plant.link));
        std::filesystem::create_symlink(plant.target, ztest::hostPath(plant.link));
        {
            // The victim is rewritten each round, so the checks after the block show the listener
            // neither removed nor overwrote it.
            std::ofstream(victim) << "keep";
            // Scoped so its destructor runs before the checks below, which also show that the
            // destructor left the link in place.
            simjava::Listener listener(ztest::sandboxRoot(), "/services/jvm");
            EXPECT_FALSE(listener.listening());
            EXPECT_EQ(listener.error(), plant.error);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(ztest::hostPath(plant.link)));
        EXPECT_TRUE(std::filesystem::is_regular_file(victim));
        std::ifstream in(victim);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "keep");
    }
    std::filesystem::remove_all(outside);
}

// A stale socket is replaced; the listener removes its own socket, but not a file that took its
// place meanwhile.
TEST(JavaSideListener, ReplacesAStaleSocketAndRemovesOnlyItsOwn) {
    const std::string place = ztest::hostPath("/services/jvm");
    std::filesystem::create_directories(ztest::hostPath("/services"));
    { simjava::Listener stale(ztest::sandboxRoot(), "/services/jvm"); }
    {
        simjava::Listener first(ztest::sandboxRoot(), "/services/jvm");
        ASSERT_TRUE(first.listening());
        // The second listener takes over the place while the first still exists.
        simjava::Listener second(ztest::sandboxRoot(), "/services/jvm");  // the first one's socket looks stale
        ASSERT_TRUE(second.listening());
        EXPECT_TRUE(std::filesystem::is_socket(place));
    }
    // symlink_status also counts a dangling link, so nothing at all may remain once both listeners
    // are gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(place)));
    {
        simjava::Listener listener(ztest::sandboxRoot(), "/services/jvm");
        ASSERT_TRUE(listener.listening());
        // The socket is swapped for a regular file, which the listener's destructor at the end of
        // this block must leave in place.
        std::filesystem::remove(place);
        std::ofstream(place) << "someone else's";
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(place));
}

}  // namespace
