// Players: the key request (0x404) answered by a player against an empty request on the same
// bridge (both from the Java side, the library pumping on a thread of its own); a 480x800 canvas
// created and painted white against memset of its pixels; the Java side's canvas copy under the
// semaphore against memcpy of the same bytes; the demo page painted with its text against the same
// page's bands alone (reported, no goal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "ratio_reporter.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "simengine/bandtext.h"
#include "simengine/control.h"
#include "simengine/pageformat.h"
#include "simengine/pictures.h"
#include "simhost/host.h"
#include "simjava/peer.h"
#include "simjava/player.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Runtime::Player;

constexpr int kWidth = 480, kHeight = 800;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight * 2;

std::string& root() {
    static std::string r = [] {
        std::string made = zbench::sandboxRoot();
        std::filesystem::create_directories(made + "/services");
        return made;
    }();
    return r;
}

// The library's side on a thread of its own (its main thread), with one player; the Java side
// here. The library thread pumps for the life of the process.
struct Connected {
    std::unique_ptr<simjava::Channel> channel;
    std::unique_ptr<simjava::Peer> peer;
    int handle = 0;
};

Connected& connected() {
    static Connected* c = [] {
        auto* made = new Connected;
        simjava::Listener listener(root(), "/services/jvm");
        std::atomic<int> handle{0};
        std::thread([&handle] {
            hollowreed::quemo::setMainThread();
            auto* bridge = new Zephrin::Bridge::ZephrinBridge;
            if (!bridge->connect()) std::abort();
            Zephrin::Bridge::setCommandBridge(bridge);
            hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(bridge);
            Player* p = Player::create(1, "bench", 64, 64);
            if (p == nullptr) std::abort();
            handle = p->handle();
            for (;;) hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
        }).detach();
        made->channel = std::make_unique<simjava::Channel>(listener.accept(-1));
        if (!made->channel->accept(simjava::hostBlockMapper(root()))) std::abort();
        made->peer = std::make_unique<simjava::Peer>(*made->channel);
        while (handle.load() == 0) std::this_thread::yield();
        made->handle = handle;
        return made;
    }();
    return *c;
}

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
    Connected& c = connected();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(0);
        w.writeInt32(0);
        simjava::Peer::Received reply;
        if (c.peer->call(0x30c, &w, reply, 5000) != simjava::Channel::Status::kOk) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KeyRequest(benchmark::State& state) {
    Connected& c = connected();
    for (auto _ : state) {
        DataListWriter w;
        w.writeInt32(c.handle);
        w.writeInt32(1);
        w.writeInt32(65);
        w.writeInt32(0);
        simjava::Peer::Received reply;
        if (c.peer->call(0x404, &w, reply, 5000) != simjava::Channel::Status::kOk) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_KeyRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Only the creation is timed (by hand: pausing the harness's timers costs two CPU-clock system
// calls an iteration, a sixth of what is measured); the stand-in engine's record of calls is
// emptied with each dispose so that it does not grow through the run.
void BM_CanvasCreatedWhite(benchmark::State& state) {
    connected();  // the player runtime's main thread is the library thread; this only makes canvases
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Player* p = Player::create(2, "white", kWidth, kHeight);
        const auto end = std::chrono::steady_clock::now();
        if (p == nullptr) state.SkipWithError("no canvas");
        benchmark::DoNotOptimize(p);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        p->dispose();
        simengine::clearCalls();
    }
}
BENCHMARK(BM_CanvasCreatedWhite)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_MemsetCanvas(benchmark::State& state) {
    std::vector<std::uint8_t> pixels(kPixels + 16);
    for (auto _ : state) {
        std::memset(pixels.data() + 16, 0xFF, kPixels);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_MemsetCanvas)->Unit(benchmark::kMicrosecond);

void BM_CanvasCopy(benchmark::State& state) {
    connected();
    Player* p = Player::create(3, "copy", kWidth, kHeight);
    simjava::CanvasReader reader(root(), zlibc::getpid(), Player::canvasSemaphoreName());
    simjava::Canvas canvas;
    for (auto _ : state) {
        if (!reader.read(p->canvasOffset(), canvas)) state.SkipWithError("no canvas");
        benchmark::DoNotOptimize(canvas.pixels.data());
    }
    p->dispose();
}
BENCHMARK(BM_CanvasCopy)->Unit(benchmark::kMicrosecond);

void BM_MemcpyCanvas(benchmark::State& state) {
    std::vector<std::uint8_t> from(kPixels, 0xFF), to;
    for (auto _ : state) {
        to.assign(from.begin(), from.end());
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_MemcpyCanvas)->Unit(benchmark::kMicrosecond);

// The demo page (its bands and text, with the text demo's fonts in the sandbox) on a 480x800 canvas.
simengine::PageDocument& demoPage() {
    static simengine::PageDocument* doc = [] {
        if (std::system((std::string(ZEPHRIN_FONTS_SCRIPT) + " '" + root() + "'").c_str()) != 0) std::abort();
        std::ifstream in(ZEPHRIN_DEMO_PAGE);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return new simengine::PageDocument(simengine::parsePage(text));
    }();
    return *doc;
}

void paintBands(Player* p, const simengine::PageDocument& doc) {
    p->clearBuffer({{0, 0}, {kWidth, kHeight}}, doc.background.r, doc.background.g, doc.background.b);
    for (const simengine::Band& band : doc.bands) {
        if (band.top >= kHeight) break;
        const int visible = std::min(band.height, kHeight - band.top);
        p->clearBuffer({{0, band.top}, {kWidth, visible}}, band.colour.r, band.colour.g, band.colour.b);
    }
}

// The demo page's picture files, in the page's order (as ./run demo puts them at "/demo/pictures").
const std::vector<std::string>& demoPictureBytes() {
    static auto* files = [] {
        auto* v = new std::vector<std::string>;
        for (const simengine::Picture& picture : demoPage().pictures) {
            const std::string name = picture.src.substr(picture.src.rfind('/') + 1);
            std::ifstream in(std::string(ZEPHRIN_DEMO_PICTURES) + "/" + name, std::ios::binary);
            v->emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (v->back().empty()) std::abort();
        }
        return v;
    }();
    return *files;
}

// Argument 1: the bands' text too; 2: text and the pictures, each decoded from its bytes.
void BM_DemoPage(benchmark::State& state) {
    connected();
    const simengine::PageDocument& doc = demoPage();
    const int what = static_cast<int>(state.range(0));
    const std::vector<std::string>& pictures = demoPictureBytes();
    Player* p = Player::create(4, what == 0 ? "bands" : what == 1 ? "text" : "pictures", kWidth, kHeight);
    for (auto _ : state) {
        std::vector<simengine::PageImage> images;
        if (what == 2)
            for (std::size_t i = 0; i < pictures.size(); ++i)
                images.push_back(simengine::makePageImage(
                    doc.pictures[i].src, reinterpret_cast<const std::uint8_t*>(pictures[i].data()), pictures[i].size(),
                    doc.bands[doc.pictures[i].band].colour));
        p->lockCanvas();
        paintBands(p, doc);
        if (what == 2) simengine::paintPictures(p, doc, images, kWidth, kHeight);
        if (what >= 1) simengine::paintBandText(p, doc, kWidth, kHeight);
        p->unlockCanvas();
    }
    p->dispose();
}
BENCHMARK(BM_DemoPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The four pictures' decoding alone (each format's share of BM_DemoPage/2).
void BM_DemoPictureDecode(benchmark::State& state) {
    const std::string& bytes = demoPictureBytes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(demoPage().pictures[static_cast<std::size_t>(state.range(0))].src);
    for (auto _ : state) {
        simengine::DecodedPicture decoded;
        std::string reason;
        if (!simengine::decodePicture(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), decoded, reason))
            state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(decoded.pixels.data());
    }
}
BENCHMARK(BM_DemoPictureDecode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("0x404 round trip / empty request round trip (goal <= 1.15)", "BM_KeyRequest/real_time",
                        "BM_BridgeRequestRoundTrip/real_time");
    reporter.printRatio("memset / canvas created white (goal >= 0.9)", "BM_MemsetCanvas",
                        "BM_CanvasCreatedWhite/manual_time");
    reporter.printRatio("memcpy / canvas copy (goal >= 0.8)", "BM_MemcpyCanvas", "BM_CanvasCopy");
    reporter.printRatio("demo page painted with text / bands alone (reported)", "BM_DemoPage/1",
                        "BM_DemoPage/0");
    reporter.printRatio("demo page with text and pictures / bands alone (reported)", "BM_DemoPage/2",
                        "BM_DemoPage/0");
    benchmark::Shutdown();
    return 0;
}
