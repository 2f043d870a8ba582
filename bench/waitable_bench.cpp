// A question answered through a waitable (message out, answer message in, completed on the main
// thread by the bridge's dispatch while the waiter pumps the event loop) against a blocking
// request with the same payload on the same bridge (the bridge benchmark's round trip).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_sandbox.h"
#include "players/WaitableObject.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "ratio_reporter.h"
#include "simhost/host.h"
#include "simjava/peer.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinBridge;

// One connected command bridge; its Java side answers 0xa09 with 0xa0a and every request with
// an empty reply.
ZephrinBridge& bridge() {
    static ZephrinBridge* b = [] {
        const std::string root = zbench::sandboxRoot();
        std::filesystem::create_directories(root + "/services");
        auto* listener = new simjava::Listener(root, "/services/jvm");
        std::thread([listener, root] {
            simjava::Channel channel(listener->accept(-1));
            if (!channel.accept(simjava::hostBlockMapper(root))) return;
            simjava::Peer peer(channel);
            peer.onMessage([](simjava::Peer& p, const simjava::Peer::Received& m) {
                if (m.header.type() != 0xa09) return;
                auto r = m.reader();
                r->readInt32();
                DataListWriter w;
                w.writeInt32(r->readInt32());
                w.writeUInt8(1);
                p.post(0xa0a, &w);
            });
            peer.serve(-1);
        }).detach();
        hollowreed::quemo::setMainThread();
        auto* bridge = new ZephrinBridge;
        if (!bridge->connect()) std::abort();
        Zephrin::Bridge::setCommandBridge(bridge);
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(bridge);
        return bridge;
    }();
    return *b;
}

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
    ZephrinBridge& b = bridge();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(1);
        w.writeInt32(2);
        DataListReader reply;
        if (!b.sendRequest(0x100, &w, &reply)) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WaitableQuestion(benchmark::State& state) {
    ZephrinBridge& b = bridge();
    for (auto _ : state) {
        Zephrin::Runtime::WaitableObject<bool> question;
        if (!b.post0A09(1, question.handle()) || !question.wait()) state.SkipWithError("question failed");
    }
}
BENCHMARK(BM_WaitableQuestion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("answer through a waitable / blocking request round trip (goal <= 1.05)",
                        "BM_WaitableQuestion/real_time", "BM_BridgeRequestRoundTrip/real_time");
    benchmark::Shutdown();
    return 0;
}
