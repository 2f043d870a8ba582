// A script property read from the Java side (request 0x8085 through sim/java: the context and
// object looked up, the property read from the page's script engine, the value written back)
// against the bare bridge round trip of bridge_bench (a small blocking request answered empty by
// the Java side), and, to tell the transport from the work, against the cheapest request in the
// same direction (0x8080 for no player). The native side's event loop runs on a thread of its
// own; the bare round trip runs over a second bridge (type 7) that no loop serves.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bare_bridge.h"
#include "bench_sandbox.h"
#include "bridge/Bridge.h"
#include "dom/DOMBridge.h"
#include "engine/Script.h"
#include "engine/WebPage.h"
#include "players/Player.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "ratio_reporter.h"
#include "simengine/dom.h"
#include "simhost/host.h"
#include "simjava/peer.h"
#include "simjava/script.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

using zbench::BareBridge;

struct Sides {
    simjava::Peer* peer = nullptr;
    simjava::ScriptSide script;
    std::int32_t context = 0;
    std::int32_t global = 0;
    std::atomic<int> player{0};
    std::atomic<hollowreed::bridge::Bridge*> bare{nullptr};
};

Sides& sides() {
    static Sides* s = [] {
        auto* out = new Sides;
        const std::string root = zbench::sandboxRoot();
        std::filesystem::create_directories(root + "/services");
        auto* listener = new simjava::Listener(root, "/services/jvm");
        std::thread([out] {
            hollowreed::quemo::setMainThread();
            auto* page = new Zephrin::WebKit::WebPage(nullptr, Zephrin::WebKit::WebString("bench"), {{0, 0}, {10, 10}});
            auto* player = new Zephrin::Runtime::Player(1, page);
            auto* bridge = new Zephrin::Bridge::DOMBridge;
            auto* bare = new BareBridge;  // every bridge is made before the first connects
            if (!bridge->connect()) std::abort();
            Zephrin::Bridge::setCommandBridge(bridge);
            hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(bridge);
            // The page's main frame, as the engine reports it: its context serves script requests.
            static simengine::dom::Ref document = simengine::dom::makeDocument(true);
            auto* context = static_cast<Zephrin::WebKit::ScriptContext*>(page->scriptContext());
            bridge->documentCreated(1, player, page, true, document.get(), context,
                                    Zephrin::WebKit::ScriptContext::globalObject(context), false);
            if (!bare->connect()) std::abort();
            out->bare = bare;
            out->player = player->handle();
            for (;;) hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
        }).detach();
        // The command bridge connects first, then the bare one.
        auto* command = new simjava::Channel(listener->accept(-1));
        if (!command->accept(simjava::hostBlockMapper(root))) std::abort();
        out->peer = new simjava::Peer(*command);
        std::thread([listener, root] {
            simjava::Channel channel(listener->accept(-1));
            if (!channel.accept(simjava::hostBlockMapper(root))) return;
            simjava::Peer peer(channel);
            peer.serve(-1);
        }).detach();
        while (out->player == 0 || out->bare == nullptr) std::this_thread::yield();
        simjava::ScriptSide::PageContext pc;
        if (!out->script.getPageContext(*out->peer, out->player, pc)) std::abort();
        out->context = pc.context;
        out->global = pc.global;
        out->script.evaluate(*out->peer, pc.context, u"x = 5");
        return out;
    }();
    return *s;
}

void BM_ScriptGetPropertyRoundTrip(benchmark::State& state) {
    Sides& s = sides();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(s.context);
        w.writeInt32(s.global);
        w.writeWideString(1, u"x");
        simjava::Peer::Received reply;
        if (s.peer->call(0x8085, &w, reply, 10000) != simjava::Peer::Status::kOk) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_ScriptGetPropertyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same direction with the least work the native side does: 0x8080 for no player.
void BM_JavaRequestRoundTrip(benchmark::State& state) {
    Sides& s = sides();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(0);
        simjava::Peer::Received reply;
        if (s.peer->call(0x8080, &w, reply, 10000) != simjava::Peer::Status::kOk) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_JavaRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
    hollowreed::bridge::Bridge& bare = *sides().bare.load();
    zbench::bareRoundTrip(state, bare);
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("time ratio, ours / anchor (goal <= 1.25):\n");
    reporter.printRatio("0x8085 round trip / bare bridge round trip", "BM_ScriptGetPropertyRoundTrip/real_time",
                        "BM_BridgeRequestRoundTrip/real_time");
    reporter.printRatio("0x8085 round trip / plain Java request round trip", "BM_ScriptGetPropertyRoundTrip/real_time",
                        "BM_JavaRequestRoundTrip/real_time");
    benchmark::Shutdown();
    std::fflush(stdout);
    std::quick_exit(0);  // the native side's loop never ends: no static destructors under it (the sandbox still goes)
}
