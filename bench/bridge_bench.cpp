// Large payloads through a bridge's shared-memory ring: the blocking transfer with its back-off
// (one side writes, the other reads, as the two endpoints do) against the ring alone and memcpy.
// The bridge endpoint against the Java-side stand-in on a thread: round trip of a small blocking
// request against a raw socketpair ping-pong, and 1 MB request payloads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "bridge/Bridge.h"
#include "bridge/BridgeConnection.h"
#include "bridge/Fifo.h"
#include "bridge_support.h"
#include "ratio_reporter.h"
#include "simhost/host.h"
#include "simjava/peer.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::Bridge;
using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using hollowreed::bridge::Fifo;

constexpr std::size_t kSegment = 0x80000;
constexpr int kPayload = 1 << 20;

struct Endpoints {
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kSegment);
    Fifo native, java;
    Endpoints() {
        native.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
        java.initialize(false, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kAttach);
    }
};

// 1 MB written with writeFifoBlocking on one thread and read with readFifo on another.
void BM_PayloadThroughRingWithBackOff(benchmark::State& state) {
    Endpoints e;
    std::vector<std::uint8_t> payload(kPayload, 0x5a);
    for (auto _ : state) {
        std::thread writer([&] { BridgeConnection::writeFifoBlocking(e.native, payload.data(), 0, kPayload); });
        std::uint8_t* got = BridgeConnection::readFifo(e.java, kPayload);
        writer.join();
        benchmark::DoNotOptimize(got);
        zlibc::free(got);
    }
    state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_PayloadThroughRingWithBackOff)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ring alone: 1 MB in ring-sized pieces, written and read on one thread without sleeping.
void BM_PayloadThroughRingOnly(benchmark::State& state) {
    Endpoints e;
    std::vector<std::uint8_t> payload(kPayload, 0x5a), out(kPayload);
    for (auto _ : state) {
        int done = 0;
        while (done < kPayload) {
            int moved = 0, got = 0;
            e.native.write(payload.data(), done, kPayload - done, &moved);
            e.java.read(out.data(), done, moved, &got);
            done += got;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_PayloadThroughRingOnly)->Unit(benchmark::kMicrosecond);

class BenchBridge : public Bridge {
public:
    BenchBridge() : Bridge(5) {}
};

std::string gRoot;
Bridge* gBridge = nullptr;

constexpr std::uint16_t kMegabyteReply = 0x102;

// One connected bridge for the process (a process connects its bridges once), its Java side
// answering every request with an empty reply, and request kMegabyteReply with a 1 MB byte array.
Bridge& bridge() {
    static Bridge* b = [] {
        const std::string root = gRoot;
        auto* listener = ztest::javaListener(root).release();
        std::thread([listener, root] {
            simjava::Channel channel(listener->accept(-1));
            if (!channel.accept(simjava::hostBlockMapper(root))) return;
            simjava::Peer peer(channel);
            const std::vector<std::uint8_t> reply(kPayload, 0xa5);
            peer.onRequest([&reply](simjava::Peer&, const simjava::Peer::Received& r, DataListWriter& answer) {
                if (r.header.type() == kMegabyteReply)
                    answer.writeByteArray(static_cast<int>(reply.size()), reply.data());
                return true;
            });
            peer.serve(-1);
        }).detach();
        auto* bridge = new BenchBridge;
        if (!bridge->connect()) std::abort();
        return gBridge = bridge;
    }();
    return *b;
}

// A small request of this type; its reply goes into `reply`.
void ask(benchmark::State& state, std::uint16_t type, DataListReader& reply) {
    DataListWriter w;
    w.writeInt32(1);
    if (!bridge().sendRequest(type, &w, &reply)) state.SkipWithError("request failed");
}

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        DataListReader reply;
        ask(state, 0x100, reply);
    }
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 28 bytes there and back over a SOCK_SEQPACKET pair, the other end echoing on a thread.
void BM_SocketpairPingPong(benchmark::State& state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    std::thread echo([fd = fds[1]] {
        char buf[28];
        while (::recv(fd, buf, sizeof buf, 0) == 28) ::send(fd, buf, sizeof buf, MSG_NOSIGNAL);
    });
    char buf[28] = {};
    for (auto _ : state) {
        ::send(fds[0], buf, sizeof buf, MSG_NOSIGNAL);
        ::recv(fds[0], buf, sizeof buf, 0);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_SocketpairPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 1 MB request payload (through the ring, at least four transfers) and its empty reply.
void BM_BridgeMegabytePayload(benchmark::State& state) {
    Bridge& b = bridge();
    std::vector<std::uint8_t> payload(1 << 20, 0x5a);
    for (auto _ : state) {
        DataListWriter w;
        w.writeByteArray(static_cast<int>(payload.size()), payload.data());
        DataListReader reply;
        if (!b.sendRequest(0x101, &w, &reply)) state.SkipWithError("request failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_BridgeMegabytePayload)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A small request answered with a 1 MB payload: the native side receives it through the ring
// (the worker reads it into a payload buffer the reply's reader then owns).
void BM_BridgeMegabyteReply(benchmark::State& state) {
    for (auto _ : state) {
        DataListReader reply;
        ask(state, kMegabyteReply, reply);
        int length = 0;
        std::uint8_t* bytes = reply.readByteArray(&length);
        if (length != kPayload || bytes[kPayload - 1] != 0xa5) state.SkipWithError("wrong reply");
        zlibc::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_BridgeMegabyteReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> from(kPayload, 0x5a), to(kPayload);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPayload);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    simhost::setDebugQuiet(true);
    // The sandbox every benchmark names its host objects in (the rings' semaphores too).
    gRoot = zbench::sandboxRoot();
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("request round trip / socketpair ping-pong (goal <= 1.5)", "BM_BridgeRequestRoundTrip/real_time",
                        "BM_SocketpairPingPong/real_time");
    reporter.printRatio("1 MB request payload / memcpy (goal <= 5)", "BM_BridgeMegabytePayload/real_time", "BM_Memcpy");
    reporter.printRatio("1 MB reply payload / memcpy", "BM_BridgeMegabyteReply/real_time", "BM_Memcpy");
    reporter.printRatio("1 MB through the ring alone / memcpy", "BM_PayloadThroughRingOnly", "BM_Memcpy");
    benchmark::Shutdown();
    if (gBridge != nullptr) gBridge->disconnect();  // removes its semaphores and pipes
    return 0;
}
