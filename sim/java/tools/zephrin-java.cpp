// zephrin-java: the Java side as a program of its own. It listens where the simulated host
// connects "/services/jvm" (the sandbox root from --root or ZEPHRIN_ROOT), accepts one channel
// per bridge (--channels, 2 by default) and serves each on a thread of its own until the native
// side closes it. By default it gives the library's start-up and platform client their answers
// (simjava::JavaSide: database keys from --keys FILE, the out-of-memory confirmation, scheduled
// calls, cookies, the device information of 0x211 once the command bridge connects, the network
// streams: "file:" from the sandbox, "http:" to loopback through libcurl; geolocation trackers
// get an id at once; --transcript FILE records every datagram: any path, opened without waiting,
// so a FIFO that no one reads is refused, and a reader that goes away is a failed write; it is
// emptied only once nothing can refuse the run any more). With
// --echo it echoes instead: requests are answered with their own payload, messages echoed back,
// and the burst exchange (simjava/peer.h) is checked and answered byte by byte.
//
// With --demo URL it also drives one page: it creates a player of --size WxH (480x800 by
// default; a page whose canvas the library's shared graphics heap cannot hold is refused before
// anything starts, simjava::kLargestCanvasBlock), shows it, sets its screen, layout and view
// sizes to that size, loads the URL, waits (at most 60 s) for the page's load to end, copies the
// canvas under the canvas semaphore, writes it as PNG to --png FILE and ends (0 when the PNG was
// written, 1 otherwise). With --dom-dump FILE it also walks the page's main document through the
// DOM requests into FILE, a line per node (simjava/dom.h). With --parent PID (the process that
// started it, a demo's script) it ends by its own road once that process is gone, in one line
// ("zephrin-java: the process that started the demo (process N) ended"), exit 1, also when it was
// gone before the check began; a running process that is not its parent is a bad value.
//
//   zephrin-java [--root SANDBOX] [--channels N] [--keys FILE] [--transcript FILE] [--echo]
//                [--demo URL [--size WxH] [--png FILE] [--dom-dump FILE] [--parent PID]]
//
// Arguments are checked before anything starts (an unknown option, a missing value, a bad number,
// a demo option without --demo or a malformed line of the key file is an error with exit 2;
// --help prints the usage and exits 0). SIGTERM, SIGINT and every other signal that would end the
// process (SIGHUP, SIGQUIT, SIGUSR1, ...: simhost/ending_signals.h; SIGPIPE is ignored) end the
// program from then on, whatever it waits for, its last line naming the signal ("zephrin-java: got
// SIGHUP; ending"). The socket is made and removed through the sandbox's confined resolution
// (simjava::Listener) on every way out: those signals, the demo's end, the end of every
// channel; each ends with 0, or 1 when standard output or the transcript lost a write (said in
// one line). It prints one line, "zephrin-java: listening at ...", once it listens; while another
// Java side listens on the same root it refuses to start (a stale socket is replaced). A
// connection counts as a channel once its handshake is done. Until all channels are set up, the
// end of the native side at any stage ends it in one line, exit 1: a channel that closes, or,
// before the first channel, the end of the process that connected (the simulator's probe, or a
// library whose handshake broke off; its own probe says a byte, so a second Java side asking is
// never taken for a simulator). The demo names the native side's end in the same words whenever
// that end is what stopped it, also once the channels are set up ("... closed a channel before
// the demo's page was written", or, once the page is written, "... after the demo's page was
// written, before its DOM was").
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeConnection.h"
#include "simhost/confined_socket.h"
#include "simhost/ending_signals.h"
#include "simhost/host.h"
#include "simjava/dom.h"
#include "simjava/javaside.h"
#include "simjava/peer.h"
#include "ztools/files.h"
#include "ztools/output.h"
#include "simjava/player.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListWriter;
using simjava::Peer;

std::mutex gListenerLock;  // held while the listener is made and published, and by the end
const simjava::Listener* gListener = nullptr;
std::atomic<bool> gEnding{false};

// The program has several ways out (a signal, the demo's end, the end of every channel), on
// different threads: the first one to come removes the socket (and what the host made for this
// process) and goes on to end the process; any later one waits for that. So the socket is removed
// once, and never through a listener that main's return has destroyed; a signal that comes while
// the socket is being made waits for it, and removes it.
void claimTheEnd() {
    if (gEnding.exchange(true)) {
        for (;;) ::pause();
    }
    std::lock_guard guard(gListenerLock);
    if (gListener != nullptr) gListener->removeSocket();
    simhost::removeCreatedObjects();
}

// Ends the process from any thread, without exit handlers (other threads still run).
[[noreturn]] void endNow(int code) {
    claimTheEnd();
    std::_Exit(code);
}

// The same with one line on standard error saying why: only the way out that claims the end says
// it, so two threads noticing the same end give one line.
[[noreturn]] void endSaying(int code, const std::string& line) {
    claimTheEnd();
    std::fprintf(stderr, "zephrin-java: %s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// The native side's channels: how many it is to have (--channels) and how many are set up, each
// counted before its acknowledgement goes, so the native side never knows of a channel not
// counted yet.
int gChannels = 2;
std::atomic<int> gChannelsSetUp{0};
std::atomic<bool> gPageWritten{false};  // the demo's PNG is in place, whole

// The native side's end as what ends the run, exit 1: what it did ("ended", "closed a channel")
// before its channels were set up, or, with all of them set up, before the demo's page was
// written, or after it and before its DOM was.
[[noreturn]] void endAsTheNativeSideDid(int pid, const char* what) {
    const int setUp = gChannelsSetUp.load();
    const std::string when = setUp < gChannels ? "before its channels were set up (" + std::to_string(setUp) + " of " +
                                                     std::to_string(gChannels) + ")"
                             : gPageWritten.load() ? "after the demo's page was written, before its DOM was"
                                                   : "before the demo's page was written";
    endSaying(1, "the native side (process " + std::to_string(pid) + ") " + what + " " + when);
}

// Whether the process `pid` ended, or ends within `waitMs` (a pidfd reads as ready once it ended).
bool processEnds(int pid, int waitMs) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, waitMs) > 0;
    ::close(fd);
    return gone;
}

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
    std::string domDump;
    int parent = 0;  // --parent: the process whose end ends the demo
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
    auto fail = [](const std::string& what) { endSaying(1, "demo: " + what); };
    // A step that needs the library failed: when the native side's end is why (its channel ended,
    // or its process ends within 2 s), that is what is said.
    const int nativePid = channel.nativePid();
    auto failWithTheLibrary = [&](const std::string& what) {
        if (channel.ended()) endAsTheNativeSideDid(nativePid, "closed a channel");
        if (processEnds(nativePid, 2000)) endAsTheNativeSideDid(nativePid, "ended");
        fail(what);
    };
    simjava::CreatedPlayer player;
    // The size was checked against the heap's largest canvas before anything started: what is
    // left is the library's own failure.
    if (!simjava::createPlayer(peer, kJavaId, "demo", demo.width, demo.height, player))
        failWithTheLibrary("no reply to create");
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
        const simjava::Channel::Status status = peer.serveOne(next, static_cast<int>(left.count()));
        if (status == simjava::Channel::Status::kClosed)
            failWithTheLibrary("the command bridge closed before the page finished loading");
    }
    simjava::CanvasReader reader(root, nativePid, player.semaphoreName);
    simjava::Canvas canvas;
    if (!reader.ready() || !reader.read(player.canvasOffset, canvas)) failWithTheLibrary("cannot read the canvas");
    std::string error;
    if (!simjava::writePng(canvas, demo.png, &error)) fail("cannot write " + demo.png + ": " + error);
    gPageWritten = true;
    if (!demo.domDump.empty()) {
        std::string lines;
        if (!simjava::dumpDocument(peer, player.handle, lines)) failWithTheLibrary("cannot walk the page's document");
        if (!ztools::writeWholeFile(demo.domDump, lines.data(), lines.size(), &error))
            fail("cannot write " + demo.domDump + ": " + error);
    }
    simjava::postPlayerCommand(peer, 0x201, player.handle);
    std::printf("%s\n", demo.png.c_str());
    endNow(ztools::flushStandardOutput() && side.transcriptError() == 0 ? 0 : 1);
}

// What a size that the library's shared graphics heap cannot hold is told (its canvas block
// compared with the heap's largest).
std::string tooLarge(int width, int height) {
    return "--size " + std::to_string(width) + "x" + std::to_string(height) + " is too large: its canvas takes " +
           std::to_string(simjava::canvasBlockBytes(width, height)) +
           " bytes, the library's shared graphics heap gives at most " + std::to_string(simjava::kLargestCanvasBlock) +
           " (1304x1306 and 480x3548 fit)";
}

// A number of decimal digits only (no sign, no space) within [low, high], or nothing.
std::optional<int> number(const std::string& text, int low, int high) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// WIDTHxHEIGHT: digits, 'x', digits.
bool parseSize(const char* text, int& width, int& height) {
    const char* x = std::strchr(text, 'x');
    if (x == nullptr) return false;
    const auto w = number(std::string(text, x), 1, 4096), h = number(x + 1, 1, 4096);
    if (!w || !h) return false;
    width = *w;
    height = *h;
    return true;
}

constexpr const char* kUsage =
    "usage: zephrin-java [--root SANDBOX] [--channels N] [--keys FILE] [--transcript FILE] [--echo]\n"
    "                    [--demo URL [--size WxH] [--png FILE] [--dom-dump FILE] [--parent PID]]\n"
    "  --root SANDBOX     the sandbox root the simulated host uses (default: $ZEPHRIN_ROOT)\n"
    "  --channels N       bridges to accept, 1 to 64 (default 2)\n"
    "  --keys FILE        database keys: lines of \"PATH HEX HEADER-LENGTH\"\n"
    "  --transcript FILE  record every datagram in FILE\n"
    "  --echo             echo every message and request instead of answering as the Java side\n"
    "  --demo URL         create a page, load URL, write its canvas as PNG and end\n"
    "  --size WxH         the demo page's size, each from 1 to 4096, its canvas at most\n"
    "                     3407784 bytes (1304x1306, 480x3548, 4096x414; default 480x800)\n"
    "  --png FILE         where the demo writes its PNG (default page.png)\n"
    "  --dom-dump FILE    the demo also writes its page's DOM to FILE, a line per node\n"
    "  --parent PID       the process that started zephrin-java (a demo's script): the demo\n"
    "                     ends, removing what it made, once that process is gone\n"
    "  --help             print this and exit\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "zephrin-java: %s (zephrin-java --help lists the options)\n", message.c_str());
    return 2;
}

// Why `path` cannot serve: the errno of stat, or of a wrong type; 0 when it is of `type`.
int unusable(const std::string& path, mode_t type) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    if ((st.st_mode & S_IFMT) == type) return 0;
    return type == S_IFDIR ? ENOTDIR : EINVAL;
}

std::atomic<const simjava::JavaSide*> gSide{nullptr};

// Whether a Java side already listens at the root's "/services/jvm" (a stale socket, whose
// program is gone, is replaced by the listener). The probe says one byte before it closes: the
// Java side there tells it apart from a simulator's probe, which says nothing and whose process
// it then watches.
bool listensThere(const std::string& root) {
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dirFd = rootFd < 0 ? -1 : simhost::confined::openBeneath(rootFd, "/services", O_DIRECTORY);
    const bool live = dirFd >= 0 && simhost::confined::listensAt(dirFd, "jvm", "?");
    if (dirFd >= 0) ::close(dirFd);
    if (rootFd >= 0) ::close(rootFd);
    return live;
}

// The native side's process, watched until its channels are set up (a pidfd reads as ready once
// the process ended).
struct NativeProcess {
    int pid = 0;
    int fd = -1;
    ~NativeProcess() { forget(); }
    // False when the process already ended.
    bool watch(int newPid) {
        forget();
        pid = newPid;
        fd = static_cast<int>(::syscall(SYS_pidfd_open, newPid, 0));
        return fd >= 0 || errno != ESRCH;  // without pidfds (an old kernel) it is not watched
    }
    void forget() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The demo's end with the process that started it (--parent PID, its script): a script killed
// alone (SIGKILL) must not leave its demo waiting for a simulator for ever, holding what the
// script held (the socket, a lock the script's descriptors carry). The process is checked to be
// this one's parent once its pidfd is open, so a parent gone before this check (the pid now
// another process's, or this process adopted) is known as gone. Then a thread waits for its end
// and ends the demo by its own road, exit 1. False when PID is a running process that did not
// start this one (a wrong number); without pidfds (an old kernel) the parent is not watched.
bool endWithTheParent(int pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno != ESRCH) return true;
    pollfd ended{fd, POLLIN, 0};
    if (fd >= 0 && ::getppid() != pid && ::poll(&ended, 1, 0) == 0) {
        ::close(fd);
        return false;
    }
    const std::string line = "the process that started the demo (process " + std::to_string(pid) + ") ended";
    if (fd < 0 || ::getppid() != pid) endSaying(1, line);
    std::thread([ended, line]() mutable {
        while (::poll(&ended, 1, -1) <= 0) {
        }
        endSaying(1, line);
    }).detach();
    return true;
}

// Waits for SIGTERM, SIGINT or another signal that would end the process (blocked in every
// thread), removes the socket and ends, its last line naming the signal.
void stopOnSignal(sigset_t stop) {
    std::thread([stop] {
        int signal = 0;
        sigwait(&stop, &signal);
        claimTheEnd();  // first: once main has claimed the end, the side may be gone
        std::fprintf(stderr, "zephrin-java: got %s; ending\n", simhost::signalName(signal).c_str());
        // Output that did not arrive (standard output, the transcript) makes the end a failure.
        const simjava::JavaSide* side = gSide.load();
        std::_Exit(ztools::flushStandardOutput() && (side == nullptr || side->transcriptError() == 0) ? 0 : 1);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("zephrin-java");
    // Tests stretch the bridge's give-up in this peer as in their own process.
    if (const char* factor = std::getenv("ZEPHRIN_TEST_BRIDGE_PATIENCE"))
        hollowreed::bridge::setGiveUpFactorForTests(std::atoi(factor));
    std::string root = std::getenv("ZEPHRIN_ROOT") != nullptr ? std::getenv("ZEPHRIN_ROOT") : "";
    bool echo = false;
    std::string keys, transcript;
    Demo demo;
    const char* demoOnly = nullptr;  // the first option given that only the demo takes
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(option, "--echo") == 0) {
            echo = true;
            continue;
        }
        const bool takesValue = std::strcmp(option, "--root") == 0 || std::strcmp(option, "--channels") == 0 ||
                                std::strcmp(option, "--keys") == 0 || std::strcmp(option, "--transcript") == 0 ||
                                std::strcmp(option, "--demo") == 0 || std::strcmp(option, "--size") == 0 ||
                                std::strcmp(option, "--png") == 0 || std::strcmp(option, "--dom-dump") == 0 ||
                                std::strcmp(option, "--parent") == 0;
        if (!takesValue)
            return usageError(std::string(option[0] == '-' ? "unknown option " : "unexpected argument ") + option);
        if (i + 1 >= argc) return usageError(std::string(option) + " needs a value");
        const char* value = argv[++i];
        if (std::strcmp(option, "--root") == 0) root = value;
        if (std::strcmp(option, "--keys") == 0) keys = value;
        if (std::strcmp(option, "--transcript") == 0) transcript = value;
        if (std::strcmp(option, "--demo") == 0) demo.url = value;
        if (std::strcmp(option, "--png") == 0) demo.png = value;
        if (std::strcmp(option, "--dom-dump") == 0) demo.domDump = value;
        if (demoOnly == nullptr && (std::strcmp(option, "--size") == 0 || std::strcmp(option, "--png") == 0 ||
                                    std::strcmp(option, "--dom-dump") == 0 || std::strcmp(option, "--parent") == 0))
            demoOnly = option;
        if (std::strcmp(option, "--size") == 0 && !parseSize(value, demo.width, demo.height))
            return usageError(std::string("--size takes WIDTHxHEIGHT, each from 1 to 4096, not \"") + value + "\"");
        if (std::strcmp(option, "--parent") == 0) {
            const auto pid = number(value, 1, std::numeric_limits<int>::max());
            if (!pid) return usageError(std::string("--parent wants a process id, not \"") + value + "\"");
            demo.parent = *pid;
        }
        if (std::strcmp(option, "--channels") == 0) {
            const auto n = number(value, 1, 64);
            if (!n) return usageError(std::string("--channels wants a number from 1 to 64, not \"") + value + "\"");
            gChannels = *n;
        }
    }
    if (demo.url.empty() && demoOnly != nullptr) return usageError(std::string(demoOnly) + " needs --demo URL");
    if (simjava::canvasBlockBytes(demo.width, demo.height) > simjava::kLargestCanvasBlock)
        return usageError(tooLarge(demo.width, demo.height));

    // From here on SIGTERM, SIGINT and the other signals that would end the process
    // (simhost::endingSignals) end the program whatever it waits for: they are blocked in every
    // thread (each inherits the mask) and reach the stopping thread only.
    // SIGPIPE is ignored: a transcript FIFO whose reader went away is a failed write.
    const sigset_t stop = simhost::blockEndingSignals();
    stopOnSignal(stop);
    if (demo.parent > 0 && !endWithTheParent(demo.parent))
        return usageError("--parent " + std::to_string(demo.parent) + " is not the process that started zephrin-java");

    if (root.empty()) return usageError("no sandbox root: give --root SANDBOX or set ZEPHRIN_ROOT");
    if (const int error = unusable(root, S_IFDIR)) {
        std::fprintf(stderr, "zephrin-java: the sandbox root %s: %s\n", root.c_str(), std::strerror(error));
        return 2;
    }
    if (const int error = keys.empty() ? 0 : unusable(keys, S_IFREG)) {
        std::fprintf(stderr, "zephrin-java: cannot read the key file %s: %s\n", keys.c_str(),
                     error == EINVAL ? "not a regular file" : std::strerror(error));
        return 1;  // a file that cannot be read is a failure, as in every tool
    }

    // Everything that can refuse the run is checked before the transcript is emptied: the key
    // file, another Java side, the transcript's opening, the listener. A refused run leaves an
    // existing transcript as it was (another Java side's own included).
    simjava::JavaSide side(root, keys);
    if (!side.keyFileProblem().empty()) {
        std::fprintf(stderr, "zephrin-java: the key file %s, %s\n", keys.c_str(), side.keyFileProblem().c_str());
        return 2;
    }
    if (!keys.empty() && !side.keysLoaded()) {
        std::fprintf(stderr, "zephrin-java: cannot read the key file %s: %s\n", keys.c_str(), std::strerror(errno));
        return 1;
    }
    simhost::setRoot(root);  // the rings' semaphores are named by the same sandbox
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0) {
        ::mkdirat(rootFd, "services", 0700);  // never follows a link planted as "services"
        ::close(rootFd);
    }
    const std::string socketPath = root + "/services/jvm";
    if (listensThere(root)) {
        std::fprintf(stderr, "zephrin-java: another Java side listens at %s\n", socketPath.c_str());
        return 1;
    }
    auto cannotWriteTranscript = [&] {
        const int error = side.transcriptError();
        struct stat st;
        const bool unread = error == ENXIO && ::stat(transcript.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        return "cannot write the transcript " + transcript + ": " +
               (unread ? "a FIFO that no one reads (start its reader first)" : std::strerror(error));
    };
    if (!transcript.empty() && !side.openTranscript(transcript)) {
        std::fprintf(stderr, "zephrin-java: %s\n", cannotWriteTranscript().c_str());
        return 1;
    }
    std::optional<simjava::Listener> made;
    {
        std::lock_guard guard(gListenerLock);
        made.emplace(root, "/services/jvm");
        if (made->listening()) gListener = &*made;
    }
    simjava::Listener& listener = *made;
    if (!listener.listening()) {
        std::fprintf(stderr, "zephrin-java: cannot listen at %s: %s\n", socketPath.c_str(),
                     std::strerror(listener.error()));
        return 1;
    }
    if (!side.beginTranscript()) endSaying(1, cannotWriteTranscript());
    gSide = &side;
    std::printf("zephrin-java: listening at %s\n", socketPath.c_str());
    if (!ztools::flushStandardOutput()) return 1;

    // Until every channel is set up, the end of the native side is noticed at every stage: a
    // channel that closes (its thread says so), or, before the first channel, the end of the
    // process that connected (a simulator's probe, a library whose handshake broke off). Once all
    // are set up, the end of every channel ends the program (exit 0).
    const int channelEnded = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    NativeProcess native;
    std::vector<std::thread> threads;
    while (gChannelsSetUp.load() < gChannels) {
        pollfd waits[3] = {{listener.descriptor(), POLLIN, 0}, {channelEnded, POLLIN, 0}, {native.fd, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) continue;  // EINTR
        if (waits[1].revents != 0) endAsTheNativeSideDid(native.pid, "closed a channel");
        if (waits[2].revents != 0) endAsTheNativeSideDid(native.pid, "ended");
        const int fd = listener.accept(0);
        if (fd < 0) continue;
        auto channel = std::make_shared<simjava::Channel>(fd);
        // A connection counts once its handshake is done: a probe (a second Java side or a
        // simulator checking that this one listens) connects and closes without one.
        bool counted = false;
        if (!channel->accept(simjava::hostBlockMapper(root), 1, 120000, [&] {
                gChannelsSetUp.fetch_add(1);
                counted = true;
            })) {
            if (counted) gChannelsSetUp.fetch_sub(1);  // its acknowledgement could not go
            // What connected without a handshake and said nothing may be a simulator that goes on
            // to load its library: it is watched until a channel comes. A second Java side's
            // probe says a byte, and ends at once.
            if (gChannelsSetUp.load() == 0 && channel->nativePid() > 0 && !channel->heardOnlyShortDatagrams() &&
                !native.watch(channel->nativePid()))
                endAsTheNativeSideDid(native.pid, "ended");
            continue;
        }
        native.forget();
        native.pid = channel->nativePid();
        side.recordHandshake(channel->request().type);
        threads.emplace_back([channel, echo, &side, &demo, root, channelEnded] {
            if (!echo && !demo.url.empty() && channel->request().type == 5)
                runDemo(side, *channel, root, demo);
            else if (echo)
                serve(*channel);
            else
                side.serve(*channel);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t told = ::write(channelEnded, &one, sizeof one);
        });
    }
    for (auto& t : threads) t.join();
    claimTheEnd();  // the listener is destroyed on return: a signal from now on only waits
    return side.transcriptError() == 0 ? 0 : 1;
}
