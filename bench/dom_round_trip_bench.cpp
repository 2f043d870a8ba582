// DOM requests through the bridge from the Java side (sim/java): getAttribute of a registered
// element against a socketpair ping-pong of the same two datagrams (the request's 28 bytes there,
// the reply's back; one send and one recv a side), with every thread of the process on one
// processor and unpinned, 100,000 back to back, and after both sides sat idle. The native side
// runs its event loop on a thread of its own as the library's main loop does; the Java side asks
// from the benchmark's thread and waits for each reply in recv. Also getAttribute against the
// lightest request the DOM bridge answers (0x8000 for a player that does not exist: no engine
// call, a six-byte reply).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "dom/DOMBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "ratio_reporter.h"
#include "simengine/dom.h"
#include "simhost/host.h"
#include "simjava/peer.h"

namespace {

using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::DOMBridge;
namespace dom = simengine::dom;

constexpr std::uint16_t kGetAttribute = 0x814D;  // Element + 1
constexpr std::uint16_t kMainDocument = 0x8000;
constexpr int kBackToBack = 100000;

// The reply getAttribute("id") must give: no exception, the value "main" as a UTF-16 string.
const std::vector<std::uint8_t>& expectedReply() {
    static const std::vector<std::uint8_t> bytes = [] {
        DataListWriter w;
        w.writeUInt8(0);
        w.writeWideString(4, u"main");
        return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
    }();
    return bytes;
}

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
            dom::setAttribute(div.get(), u"id", u"main");
            auto* bridge = new DOMBridge;
            DataListWriter sink;
            bridge->writeObject(sink, div.get(), 0x8106);
            bridge->installDatagramFilter();
            if (!bridge->connect()) std::abort();
            Zephrin::Bridge::setCommandBridge(bridge);
            hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(bridge);
            out->handle = bridge->handleOf(div.get());
            // The library's main loop (zephrin_main).
            hollowreed::bridge::Bridge::LoopReading reading(*bridge);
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

void writeGetAttribute(DataListWriter& w, std::int32_t handle) {
    w.writeInt32(handle);
    w.writeWideString(2, u"id");
}

// Every thread of the process on one processor (the one this thread runs on), or back on the
// processors it had before. Threads made later inherit the mask of the thread that makes them.
class Pinning {
public:
    explicit Pinning(bool pin) {
        if (!pin) return;
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pinned_ = setAll(one);
    }
    ~Pinning() {
        if (pinned_) setAll(before_);
    }
    bool pinned() const { return pinned_; }

private:
    static bool setAll(const cpu_set_t& mask) {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return false;
        bool ok = true;
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.') ok = sched_setaffinity(std::atoi(e->d_name), sizeof mask, &mask) == 0 && ok;
        closedir(tasks);
        return ok;
    }
    cpu_set_t before_{};
    bool pinned_ = false;
};

// Sleeps the given time outside the measured time (both sides then sit in their waits).
struct Idle {
    int ms;
    std::chrono::steady_clock::time_point started{};
    void before() {
        if (ms == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        started = std::chrono::steady_clock::now();
    }
    void after(benchmark::State& state) const {
        if (ms != 0) state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
};

// Receives without a timeout (one recv a reply, as the ping-pong's side does).
void roundTrips(benchmark::State& state, std::uint16_t id, bool check) {
    Sides& s = sides();
    const Pinning pinning(state.range(0) != 0);
    if (state.range(0) != 0 && !pinning.pinned()) state.SkipWithError("could not pin the threads");
    Idle idle{static_cast<int>(state.range(1))};
    const std::int32_t handle = s.handle.load();
    for (auto _ : state) {
        idle.before();
        DataListWriter w;
        if (id == kGetAttribute)
            writeGetAttribute(w, handle);
        else
            w.writeInt32(99999);
        simjava::Peer::Received reply;
        if (s.peer->call(id, &w, reply, -1) != simjava::Peer::Status::kOk) {
            state.SkipWithError("no reply");
            break;
        }
        if (check && (reply.payload.size() != ChannelDatagram::kInlineSize ||
                      std::memcmp(reply.payload.data(), expectedReply().data(), expectedReply().size()) != 0)) {
            state.SkipWithError("wrong reply");
            break;
        }
        idle.after(state);
    }
}

void BM_DOMGetAttributeRoundTrip(benchmark::State& state) { roundTrips(state, kGetAttribute, true); }
void BM_PlainRequestRoundTrip(benchmark::State& state) { roundTrips(state, kMainDocument, false); }

// The same two datagrams as raw bytes over a SOCK_SEQPACKET pair, the other end answering on a
// thread.
void BM_SocketpairPingPong(benchmark::State& state) {
    const Pinning pinning(state.range(0) != 0);
    if (state.range(0) != 0 && !pinning.pinned()) state.SkipWithError("could not pin the threads");
    std::uint8_t request[ChannelDatagram::kSize] = {}, reply[ChannelDatagram::kSize] = {};
    {
        DataListWriter w;
        writeGetAttribute(w, 0x12345678);
        ChannelDatagram d;
        d.setType(kGetAttribute);
        d.setHasRequestId(true);
        d.setRequestId(1);
        d.setInlinePayload(w.data(), w.size());
        std::memcpy(request, d.data(), sizeof request);
        d.setIsReply(true);
        d.setInlinePayload(expectedReply().data(), expectedReply().size());
        std::memcpy(reply, d.data(), sizeof reply);
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::thread echo([fd = fds[1], &reply] {
        std::uint8_t buf[ChannelDatagram::kSize];
        while (::recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf))
            ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    });
    std::uint8_t buf[ChannelDatagram::kSize];
    Idle idle{static_cast<int>(state.range(1))};
    for (auto _ : state) {
        idle.before();
        ::send(fds[0], request, sizeof request, MSG_NOSIGNAL);
        if (::recv(fds[0], buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
            state.SkipWithError("no reply");
            break;
        }
        idle.after(state);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// 100,000 round trips back to back in each repetition (pinned: every thread on one processor),
// and 100 round trips each after both sides sat idle for 25 ms (the worker has gone to sleep).
void backToBack(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pinned", "idle_ms"})->Args({1, 0})->Args({0, 0})->Iterations(kBackToBack)->UseRealTime();
}
void afterIdle(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pinned", "idle_ms"})->Args({1, 25})->Iterations(100)->UseManualTime();
}
BENCHMARK(BM_DOMGetAttributeRoundTrip)->Apply(backToBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketpairPingPong)->Apply(backToBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DOMGetAttributeRoundTrip)->Apply(afterIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketpairPingPong)->Apply(afterIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRequestRoundTrip)->ArgNames({"pinned", "idle_ms"})->Args({1, 0})->Iterations(kBackToBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    simhost::setDebugQuiet(true);
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("time ratio, ours / anchor (medians of the repetitions' ratios):\n");
    const std::string dom = "BM_DOMGetAttributeRoundTrip/", ping = "BM_SocketpairPingPong/";
    const std::string pinned = "pinned:1/idle_ms:0/iterations:100000/real_time";
    const std::string unpinned = "pinned:0/idle_ms:0/iterations:100000/real_time";
    const std::string idle = "pinned:1/idle_ms:25/iterations:100/manual_time";
    reporter.printRatio("getAttribute round trip / socketpair ping-pong, pinned to one processor (goal <= 2)",
                        dom + pinned, ping + pinned);
    reporter.printRatio("getAttribute round trip / socketpair ping-pong, unpinned", dom + unpinned, ping + unpinned);
    reporter.printRatio("getAttribute round trip / socketpair ping-pong after 25 ms idle, pinned", dom + idle,
                        ping + idle);
    reporter.printRatio("getAttribute round trip / plain request round trip, pinned (goal <= 1.10)", dom + pinned,
                        "BM_PlainRequestRoundTrip/" + pinned);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::quick_exit(0);  // the native side's loop never ends: no static destructors under it (the sandbox still goes)
}
