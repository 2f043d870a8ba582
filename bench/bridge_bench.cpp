// Large payloads through a bridge's shared-memory ring: the blocking transfer with its back-off
// (one side writes, the other reads, as the two endpoints do) against the ring alone and memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "BridgeConnection.h"
#include "Fifo.h"
#include "simhost/host.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::Fifo;

constexpr std::size_t kSegment = 0x80000;
constexpr int kPayload = 1 << 20;

struct Endpoints {
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kSegment);
    Fifo native, java;
    Endpoints() {
        native.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), false, true, true);
        java.initialize(false, 5, zlibc::getpid(), block.data(), block.size(), true, false, false);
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
