// A Java listener called by the engine: an event dispatched to a node whose listener belongs to
// the Java side goes out as handleEvent (modal request 0x82F4, the page deferred meanwhile) and
// comes back answered by sim/java, against the bare bridge round trip (a small blocking request
// answered empty by the Java side over a second bridge). Likewise a tree walker with a Java filter
// over 1,000 nodes: each nextNode one acceptNode (0x85B8) that the Java side accepts. Here the
// native side runs on the benchmark's thread and the Java side serves both channels on threads of
// their own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bare_bridge.h"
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

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
namespace dom = simengine::dom;

using zbench::BareBridge;

struct Native {
    Zephrin::Bridge::DOMBridge* bridge = nullptr;
    BareBridge* bare = nullptr;
    dom::Ref document = dom::makeDocument(true);
    dom::Ref body;
    dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
    dom::Ref walker;
};

constexpr int kWalkNodes = 1000;

// A request as the Java side would send it, answered by the bridge.
void answer(Zephrin::Bridge::DOMBridge& bridge, std::uint16_t id, DataListWriter& request, DataListWriter& reply) {
    const unsigned length = request.size();
    DataListReader in(request.data(true), length);
    bridge.onRequestReceived(id, in, reply);
}

Native& native() {
    static Native* n = [] {
        auto* out = new Native;
        char dir[] = "/tmp/zephrin-listener-bench-XXXXXX";
        const std::string root = mkdtemp(dir);
        simhost::setRoot(root);
        std::filesystem::create_directories(root + "/services");
        auto* listener = new simjava::Listener(root, "/services/jvm");
        // The Java side: each channel served on its own thread, every request answered empty.
        std::thread([listener, root] {
            for (int i = 0; i < 2; ++i) {
                auto* channel = new simjava::Channel(listener->accept(-1));
                if (!channel->accept(simjava::hostBlockMapper(root))) std::abort();
                std::thread([channel] {
                    simjava::Peer peer(*channel);
                    // acceptNode: accept; every other request answered empty.
                    peer.onRequest([](simjava::Peer&, const simjava::Peer::Received& request, DataListWriter& reply) {
                        if (request.header.type() == 0x85B8) reply.writeUInt16(1);
                        return true;
                    });
                    peer.serve(-1);
                }).detach();
            }
        }).detach();
        hollowreed::quemo::setMainThread();
        auto* page = new Zephrin::WebKit::WebPage(nullptr, Zephrin::WebKit::WebString("bench"), {{0, 0}, {10, 10}});
        auto* player = new Zephrin::Runtime::Player(1, page);
        out->bridge = new Zephrin::Bridge::DOMBridge;
        out->bare = new BareBridge;  // every bridge is made before the first connects
        if (!out->bridge->connect()) std::abort();
        Zephrin::Bridge::setCommandBridge(out->bridge);
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(out->bridge);
        if (!out->bare->connect()) std::abort();
        out->body = dom::makeElement(out->document.get(), u"http://www.w3.org/1999/xhtml", u"body");
        dom::append(out->document.get(), out->body.get());
        auto* context = static_cast<Zephrin::WebKit::ScriptContext*>(page->scriptContext());
        out->bridge->documentCreated(1, player, page, true, out->document.get(), context,
                                     Zephrin::WebKit::ScriptContext::globalObject(context), false);
        // Java listener 7 on the body, added as the Java side's request would.
        DataListWriter sink;
        out->bridge->writeObject(sink, out->body.get(), 0x8106);
        DataListWriter add;
        add.writeInt32(out->bridge->handleOf(out->body.get()));
        add.writeWideString(4, u"ping");
        add.writeInt32(7);
        add.writeUInt8(0);
        DataListWriter added;
        answer(*out->bridge, 0x812C, add, added);
        dom::initEvent(out->event.get(), u"ping", false, false);
        // 1,000 nodes under the body and a walker over them with Java filter 9, made as the Java
        // side's createTreeWalker request would.
        for (int i = 1; i < kWalkNodes; ++i) {
            dom::Ref p = dom::makeElement(out->document.get(), u"http://www.w3.org/1999/xhtml", u"p");
            dom::append(out->body.get(), p.get());
        }
        DataListWriter create;
        out->bridge->writeObject(sink, out->document.get(), 0x8189);
        create.writeInt32(out->bridge->handleOf(out->document.get()));
        create.writeInt32(out->bridge->handleOf(out->body.get()));
        create.writeInt32(-1);
        create.writeInt32(9);
        create.writeUInt8(0);
        DataListWriter created;
        answer(*out->bridge, 0x81AD, create, created);
        int walker = 0;
        if (created.size() < 5 || created.data()[0] != 0) std::abort();
        std::memcpy(&walker, created.data() + 1, 4);
        out->walker = dom::Ref(static_cast<dom::Object*>(out->bridge->find(walker)->object));
        return out;
    }();
    return *n;
}

void BM_HandleEventRoundTrip(benchmark::State& state) {
    Native& n = native();
    for (auto _ : state) {
        const dom::Value result = dom::invoke("Node", "dispatchEvent", n.body.get(), {dom::Value::ofObject(n.event.get())});
        benchmark::DoNotOptimize(result.number());
    }
}
BENCHMARK(BM_HandleEventRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One nextNode, one acceptNode round trip; past the last node the walk starts again at the body.
void BM_TreeWalkerAcceptNode(benchmark::State& state) {
    Native& n = native();
    for (auto _ : state) {
        const dom::Value next = dom::invoke("TreeWalker", "nextNode", n.walker.get(), {});
        if (next.object() == nullptr)
            dom::invoke("TreeWalker", "setCurrentNode", n.walker.get(), {dom::Value::ofObject(n.body.get())});
        benchmark::DoNotOptimize(next.object());
    }
}
BENCHMARK(BM_TreeWalkerAcceptNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
    BareBridge& bare = *native().bare;
    zbench::bareRoundTrip(state, bare);
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("time ratio, ours / anchor (goal <= 1.10):\n");
    reporter.printRatio("handleEvent round trip / bare bridge round trip", "BM_HandleEventRoundTrip/real_time",
                        "BM_BridgeRequestRoundTrip/real_time");
    reporter.printRatio("TreeWalker nextNode with a Java filter / bare bridge round trip",
                        "BM_TreeWalkerAcceptNode/real_time", "BM_BridgeRequestRoundTrip/real_time");
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the Java side's threads never end; skip the static destructors under them
}
