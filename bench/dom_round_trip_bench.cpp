// DOM requests through the bridge from the Java side (sim/java): nodeName of a registered node
// against the lightest request the DOM bridge answers (0x8000 for a player that does not exist:
// no engine call, a six-byte reply), both from the Java side's thread while the native side's
// event loop runs on a thread of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_sandbox.h"
#include "dom/DOMBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "ratio_reporter.h"
#include "simengine/dom.h"
#include "simhost/host.h"
#include "simjava/peer.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::DOMBridge;
namespace dom = simengine::dom;

struct Sides {
    simjava::Channel* channel = nullptr;
    simjava::Peer* peer = nullptr;
    std::atomic<int> handle{0};
};

Sides& sides() {
    static Sides* s = [] {
        auto* out = new Sides;
        const std::string root = zbench::sandboxRoot();
        std::filesystem::create_directories(root + "/services");
        auto* listener = new simjava::Listener(root, "/services/jvm");
        std::thread([out] {
            hollowreed::quemo::setMainThread();
            static dom::Ref doc = dom::makeDocument(true);
            static dom::Ref div = dom::makeElement(doc.get(), u"http://www.w3.org/1999/xhtml", u"div");
            auto* bridge = new DOMBridge;
            DataListWriter sink;
            bridge->writeObject(sink, div.get(), 0x8106);
            if (!bridge->connect()) std::abort();
            Zephrin::Bridge::setCommandBridge(bridge);
            hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(bridge);
            out->handle = bridge->handleOf(div.get());
            for (;;) hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
        }).detach();
        out->channel = new simjava::Channel(listener->accept(-1));
        if (!out->channel->accept(simjava::hostBlockMapper(root))) std::abort();
        out->peer = new simjava::Peer(*out->channel);
        while (out->handle == 0) std::this_thread::yield();
        return out;
    }();
    return *s;
}

void roundTrip(benchmark::State& state, std::uint16_t id, bool target) {
    Sides& s = sides();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(target ? s.handle.load() : 99999);
        simjava::Peer::Received reply;
        if (s.peer->call(id, &w, reply, 10000) != simjava::Peer::Status::kOk) state.SkipWithError("no reply");
    }
}

void BM_DOMNodeNameRoundTrip(benchmark::State& state) { roundTrip(state, 0x8119, true); }
void BM_PlainRequestRoundTrip(benchmark::State& state) { roundTrip(state, 0x8000, false); }
BENCHMARK(BM_DOMNodeNameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("time ratio, ours / anchor (goal <= 1.10):\n");
    reporter.printRatio("nodeName round trip / plain round trip", "BM_DOMNodeNameRoundTrip/real_time",
                        "BM_PlainRequestRoundTrip/real_time");
    benchmark::Shutdown();
    std::fflush(stdout);
    std::quick_exit(0);  // the native side's loop never ends: no static destructors under it (the sandbox still goes)
}
