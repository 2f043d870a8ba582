// zephrin-java: the Java side as a program of its own. It listens where the simulated host
// connects "/services/jvm" (the sandbox root from --root or ZEPHRIN_ROOT), accepts one channel
// per bridge (--channels, 2 by default) and serves each on a thread of its own until the native
// side closes it. By default it gives the library's start-up and platform client their answers
// (simjava::JavaSide: database keys from --keys FILE, the out-of-memory confirmation, scheduled
// calls, cookies, the network streams: "file:" from the sandbox, "http:" to loopback through
// libcurl; --transcript FILE records every datagram). With --echo it echoes instead:
// requests are answered with their own payload, messages echoed back, and the burst exchange
// (simjava/peer.h) is checked and answered byte by byte.
//
// With --demo URL it also drives one page: it creates a player of --size WxH (480x800 by
// default), shows it, sets its screen, layout and view sizes to that size, loads the URL, waits
// (at most 60 s) for the page's load to end, copies the canvas under the canvas semaphore, writes
// it as PNG to --png FILE and ends (0 when the PNG was written, 1 otherwise).
//
//   zephrin-java [--root SANDBOX] [--channels N] [--keys FILE] [--transcript FILE] [--echo]
//                [--demo URL [--size WxH] [--png FILE]]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "simhost/host.h"
#include "simjava/javaside.h"
#include "simjava/peer.h"
#include "simjava/player.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListWriter;
using simjava::Peer;

void serve(simjava::Channel& channel) {
    Peer peer(channel);
    int expected = 0, next = 0, good = 0;
    peer.onRequest([](Peer&, const Peer::Received& r, DataListWriter& reply) {
        const int n = r.header.isLarge() ? static_cast<int>(r.payload.size()) : 24;
        for (int i = 0; i < n; ++i) reply.writeUInt8(r.payload[static_cast<std::size_t>(i)]);
        return true;
    });
    peer.onMessage([&](Peer& p, const Peer::Received& m) {
        const std::uint16_t type = m.header.type();
        if (type == simjava::burst::kExpect) {
            expected = m.reader()->readInt32();
            next = good = 0;
        } else if (type == simjava::burst::kItem) {
            int length = 0;
            std::uint8_t* bytes = m.reader()->readByteArray(&length);
            const auto want = simjava::burst::item(next++);
            if (length >= 0 && static_cast<std::size_t>(length) == want.size() &&
                (length == 0 || std::memcmp(bytes, want.data(), want.size()) == 0))
                ++good;
            zlibc::free(bytes);
            if (next == expected) {
                DataListWriter w;
                w.writeInt32(good);
                p.post(simjava::burst::kResult, &w);
            }
        } else if (type == simjava::burst::kSend) {
            const int count = m.reader()->readInt32();
            for (int i = 0; i < count; ++i) {
                const auto bytes = simjava::burst::item(i);
                DataListWriter w;
                w.writeByteArray(static_cast<int>(bytes.size()), bytes.data());
                if (!p.post(simjava::burst::kItem, &w)) return;
            }
        } else {
            DataListWriter w;
            const int n = m.header.isLarge() ? static_cast<int>(m.payload.size()) : 24;
            for (int i = 0; i < n; ++i) w.writeUInt8(m.payload[static_cast<std::size_t>(i)]);
            p.post(type, &w);
        }
    });
    peer.serve(-1);
}

struct Demo {
    std::string url;
    int width = 480, height = 800;
    std::string png = "page.png";
};

// Drives one page on the command bridge, then ends the process.
[[noreturn]] void runDemo(simjava::JavaSide& side, simjava::Channel& channel, const std::string& root,
                          const Demo& demo) {
    constexpr std::int32_t kJavaId = 1;
    Peer peer(channel);
    side.attach(peer, 5, channel.nativePid());
    bool loaded = false;
    side.observeCommandMessages([&](const Peer::Received& m) {
        if (m.header.type() == 0x507 && m.reader()->readInt32() == kJavaId) loaded = true;
    });
    auto fail = [](const char* what) {
        std::fprintf(stderr, "zephrin-java: demo: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    };
    simjava::CreatedPlayer player;
    if (!simjava::createPlayer(peer, kJavaId, "demo", demo.width, demo.height, player)) fail("no reply to create");
    if (player.handle == 0) fail("the library could not make the player");
    const std::vector<std::int32_t> size = {demo.width, demo.height};
    simjava::postPlayerCommand(peer, 0x20d, player.handle);
    simjava::postPlayerCommand(peer, 0x934, player.handle, size);
    simjava::postPlayerCommand(peer, 0x935, player.handle, size);
    simjava::postPlayerCommand(peer, 0x938, player.handle, size);
    simjava::loadUrl(peer, player.handle, demo.url);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!loaded) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("the page did not finish loading within 60 s");
        Peer::Received next;
        if (peer.serveOne(next, static_cast<int>(left.count())) != simjava::Channel::Status::kOk)
            fail("the command bridge closed before the page finished loading");
    }
    simjava::CanvasReader reader(root, channel.nativePid(), player.semaphoreName);
    simjava::Canvas canvas;
    if (!reader.ready() || !reader.read(player.canvasOffset, canvas)) fail("cannot read the canvas");
    if (!simjava::writePng(canvas, demo.png)) fail("cannot write the PNG");
    simjava::postPlayerCommand(peer, 0x201, player.handle);
    std::printf("%s\n", demo.png.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

bool parseSize(const char* text, int& width, int& height) {
    int w = 0, h = 0, used = 0;
    if (std::sscanf(text, "%dx%d%n", &w, &h, &used) != 2 || text[used] != 0) return false;
    if (w < 1 || h < 1 || w > 4096 || h > 4096) return false;
    width = w;
    height = h;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = std::getenv("ZEPHRIN_ROOT") != nullptr ? std::getenv("ZEPHRIN_ROOT") : "";
    int channels = 2;
    bool echo = false;
    std::string keys, transcript;
    Demo demo;
    bool badSize = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--echo") == 0) {
            echo = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
        if (std::strcmp(argv[i], "--channels") == 0) channels = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--keys") == 0) keys = argv[i + 1];
        if (std::strcmp(argv[i], "--transcript") == 0) transcript = argv[i + 1];
        if (std::strcmp(argv[i], "--demo") == 0) demo.url = argv[i + 1];
        if (std::strcmp(argv[i], "--size") == 0 && !parseSize(argv[i + 1], demo.width, demo.height)) badSize = true;
        if (std::strcmp(argv[i], "--png") == 0) demo.png = argv[i + 1];
        ++i;
    }
    if (badSize) {
        std::fprintf(stderr, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096\n");
        return 2;
    }
    if (root.empty()) {
        std::fprintf(stderr,
                     "usage: zephrin-java [--root SANDBOX] [--channels N] [--keys FILE] [--transcript FILE] [--echo]"
                     " (or ZEPHRIN_ROOT)\n");
        return 2;
    }
    simjava::JavaSide side(root, keys, transcript);
    if (!keys.empty() && !side.keysLoaded()) {
        std::fprintf(stderr, "zephrin-java: cannot read the key file %s\n", keys.c_str());
        return 2;
    }
    simhost::setRoot(root);  // the rings' semaphores are named by the same sandbox
    ::mkdir((root + "/services").c_str(), 0700);
    simjava::Listener listener(root + "/services/jvm");
    if (!listener.listening()) {
        std::fprintf(stderr, "zephrin-java: cannot listen at %s/services/jvm\n", root.c_str());
        return 1;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < channels; ++i) {
        const int fd = listener.accept(-1);
        if (fd < 0) break;
        threads.emplace_back([fd, root, echo, &side, &demo] {
            simjava::Channel channel(fd);
            if (!channel.accept(simjava::hostBlockMapper(root))) return;
            if (!echo && !demo.url.empty() && channel.request().type == 5)
                runDemo(side, channel, root, demo);
            else if (echo)
                serve(channel);
            else
                side.serve(channel);
        });
    }
    for (auto& t : threads) t.join();
    return 0;
}
