// zephrin-sim at its edges, as a person meets them: a library that faults inside a host call (and
// SIGTERM at the same moment), the library's own exit, the objects a killed simulator left under
// numbers of every size, every signal that would end a process (in its first milliseconds and
// while its library runs), signals 32 and 33 (the C library's), a standard output without a
// reader and a small file-size limit. Most
// runs load a stand-in library (sim_standin_library.cpp) against a socket that only listens, so
// that what is looked at is the simulator's own start and end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ending_signals.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "program_logs.h"
#include "sandbox.h"
#include "simhost/names.h"
#include "tool_cases.h"

namespace {

std::string program(const std::string& name) {
    const std::string table = ZEPHRIN_PROGRAMS;
    const std::size_t at = table.find(name + "=");
    return at == std::string::npos ? "" : table.substr(at + name.size() + 1, table.find('|', at) - at - name.size() - 1);
}
const std::string kSim = program("zephrin-sim"), kJava = program("zephrin-java");

using ztest::contents;
using ztest::devShmObjects;
using ztest::exitedWith;
using ztest::lastLine;
using ztest::waitFor;

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::vector<std::string> pipesIn(const std::string& root) {
    std::vector<std::string> names;
    if (std::filesystem::exists(root + "/sys/fifo"))
        for (const auto& entry : std::filesystem::directory_iterator(root + "/sys/fifo"))
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A root of its own beside the test's, with a socket at its "/services/jvm" that only listens
// (the simulator's check for a Java side connects and goes) or, `listening` false, one that is
// bound and refuses (a Java side that went without removing it).
struct Root {
    std::string path, log;
    int socket = -1;

    Root(const std::string& name, bool listening = true) : path(ztest::sandboxRoot() + "/" + name) {
        std::filesystem::create_directories(path + "/services");
        log = path + ".log";
        socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string at = path + "/services/jvm";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            (listening && ::listen(socket, 16) != 0))
            ADD_FAILURE() << "cannot make the socket " << at;
    }
    ~Root() {
        ::close(socket);
        std::filesystem::remove_all(path);
        std::filesystem::remove(log);
    }
};

struct Start {
    std::vector<std::string> args;
    std::string log;
    bool stopSignalsHeld = false;  // the ending signals blocked from the start (as a parent may)
    rlim_t fileSizeSoft = RLIM_INFINITY;
    rlim_t fileSizeHard = RLIM_INFINITY;
    int output = -1;  // standard output goes to this descriptor (a pipe), not to the log
};

// Signals 32 and 33, which the C library keeps for itself (its sigaction refuses them), to their
// default action through the system call, as a shell leaves them: a test started by glibc's
// posix_spawn inherits 32 ignored. Async-signal-safe.
void internalSignalsToDefault() {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{SIG_DFL, 0, nullptr, 0};
    for (const int signal : {32, 33}) ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// Starts a program with its standard output and error going to `log`.
pid_t start(const Start& s) {
    std::vector<char*> argv;
    for (const auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Held from the fork on, so that a signal sent at once waits in the child.
    sigset_t stop, before;
    sigemptyset(&stop);
    for (const ztest::NamedSignal& e : ztest::endingSignals()) sigaddset(&stop, e.signal);
    ::sigprocmask(SIG_BLOCK, &stop, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls until exec
        if (!s.stopSignalsHeld) ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        internalSignalsToDefault();
        if (s.fileSizeSoft != RLIM_INFINITY) {
            const rlimit limit{s.fileSizeSoft, s.fileSizeHard};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(s.output >= 0 ? s.output : fd, 1);
        ::dup2(fd, 2);
        ::signal(SIGPIPE, SIG_DFL);  // as a shell leaves it, whatever this process does with it
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

// Whether the child ended (its wait status kept in `status`), without waiting.
bool hasEnded(pid_t pid, int& status) {
    if (status != -1) return true;
    int got = 0;
    if (::waitpid(pid, &got, WNOHANG) != pid) return false;
    status = got;
    return true;
}

// The child's wait status once it ended within the bound (`status`: what hasEnded kept); -1
// (killed, with a failure) if not.
int ended(pid_t pid, const std::string& log, int status = -1) {
    if (!waitFor([&] { return hasEnded(pid, status); })) {
        ADD_FAILURE() << "the simulator did not end\n" << contents(log);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return status;
}

// A Java side and a simulator on a root of their own (logs and transcript beside it), the
// simulator started with `limits` (a file-size limit): running once both bridges are up (the data
// bridge's acknowledgement and the device information went out), or once the simulator ended
// (its wait status kept in `simStatus`).
struct Pair {
    std::string root, javaLog, simLog, transcript;
    pid_t java = -1, sim = -1;
    int simStatus = -1;

    explicit Pair(const std::string& name, const Start& limits = {})
        : root(ztest::sandboxRoot() + "/" + name), javaLog(root + ".java.log"), simLog(root + ".sim.log"),
          transcript(root + ".transcript") {
        std::filesystem::create_directories(root);
        java = start({{kJava, "--root", root, "--transcript", transcript}, javaLog});
        if (java <= 0 || !waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; })) {
            ADD_FAILURE() << "the Java side did not start\n" << contents(javaLog);
            return;
        }
        Start s = limits;
        s.args = {kSim, "--root", root};
        s.log = simLog;
        sim = start(s);
        EXPECT_TRUE(sim > 0 && waitFor([&] {
                        const std::string t = contents(transcript);
                        return (t.find("7 out system 0x1 24") != std::string::npos &&
                                t.find("5 out message 0x211") != std::string::npos) ||
                               hasEnded(sim, simStatus);
                    }))
            << contents(simLog);
    }
    ~Pair() {
        ztest::killIfRunning({java, sim});
        for (const auto& path : {javaLog, simLog, transcript}) std::filesystem::remove(path);
        std::filesystem::remove_all(root);
    }
    // The simulator's wait status once it ended, and the Java side's (each -1, with a failure,
    // when it did not end within the bound).
    int simEnded() {
        const int status = ended(sim, simLog, simStatus);
        sim = -1;
        return status;
    }
    int javaEnded() {
        const int status = ended(java, javaLog);
        java = -1;
        return status;
    }
};

// Whether the simulator has started its library's thread (after its fault handlers were put in
// place): it has two threads or more.
bool libraryStarted(pid_t pid) {
    std::error_code error;
    int threads = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    return threads >= 2;
}

// Whether the process holds a lock of flock (the simulator locks its root first thing).
bool holdsAFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, holder;
        fields >> number >> kind >> mode >> access >> holder;
        if (kind == "FLOCK" && holder == std::to_string(pid)) return true;
    }
    return false;
}

// For a test's runs whose library faults: under the sanitizer, its report of the fault (after the
// simulator's last line) comes unsymbolized, which is quick.
class QuickFaultReports {
public:
#ifdef ZEPHRIN_SANITIZED
    QuickFaultReports() {
        const char* options = std::getenv("ASAN_OPTIONS");
        had_ = options != nullptr;
        before_ = had_ ? options : "";
        ::setenv("ASAN_OPTIONS", (before_.empty() ? "symbolize=0" : before_ + ":symbolize=0").c_str(), 1);
    }
    ~QuickFaultReports() {
        if (had_) {
            ::setenv("ASAN_OPTIONS", before_.c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }

private:
    bool had_ = false;
    std::string before_;
#endif
};

// The library's main thread faults inside a host call while eight threads make and remove
// semaphores, blocks and pipes: the simulator ends once, on every run, by one removal that
// finishes (no pipe or object left) and with its last line, then as the fault says.
TEST(SimEdges, AFaultInsideAHostCallEndsOnceWithTheLastLine) {
    [[maybe_unused]] const QuickFaultReports quick;
    for (int run = 0; run < 60 && !testing::Test::HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Root root("fault-" + std::to_string(run));
        const pid_t sim = start({{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "fault"},
                                 root.log});
        ASSERT_GT(sim, 0);
        const int status = ended(sim, root.log);
        const std::string log = contents(root.log);
        EXPECT_EQ(count(log, "; ending"), 1) << log;
        EXPECT_EQ(count(log, "zephrin-sim: got SIGSEGV; ending\n"), 1) << log;
#ifndef ZEPHRIN_SANITIZED  // there the sanitizer's own report follows, and it ends the process
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << "\n" << log;
        EXPECT_EQ(lastLine(log), "zephrin-sim: got SIGSEGV; ending") << log;
#else
        (void)status;
#endif
        EXPECT_EQ(pipesIn(root.path), std::vector<std::string>{}) << log;
        EXPECT_EQ(devShmObjects(root.path), std::vector<std::string>{}) << log;
    }
}

// A fault and SIGTERM at about the same moment (the stand-in sends it from 1 ms before the fault
// to 2 ms after, in steps): whichever end began first gives both the last line and the way the
// process ends. A SIGTERM line ends with exit 0, a SIGSEGV line by SIGSEGV (under the sanitizer,
// by its report: not with 0); once, with nothing left. Which of the two comes first is the
// machine's affair; the runs are bounded in number and time.
TEST(SimEdges, AFaultAndSIGTERMAtOnceEndAsTheFirstSays) {
    [[maybe_unused]] const QuickFaultReports quick;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ends[2] = {0, 0};  // by SIGTERM's line, by SIGSEGV's
    for (int run = 0; run < 150 && std::chrono::steady_clock::now() < deadline && !testing::Test::HasFailure(); ++run) {
        const int offsetUs = -1000 + (run % 31) * 100;
        SCOPED_TRACE("run " + std::to_string(run) + ", SIGTERM " + std::to_string(offsetUs) + " us after the fault");
        Root root("fault-term-" + std::to_string(run));
        const pid_t sim = start({{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "fault", "TERM",
                                  std::to_string(offsetUs)},
                                 root.log});
        ASSERT_GT(sim, 0);
        const int status = ended(sim, root.log);
        const std::string log = contents(root.log);
        EXPECT_EQ(count(log, "; ending"), 1) << log;
        const std::string last = lastLine(log);
        if (last == "zephrin-sim: got SIGTERM; ending") {
            ++ends[0];
            EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log;
        } else {
            ++ends[1];
            EXPECT_EQ(count(log, "zephrin-sim: got SIGSEGV; ending\n"), 1) << log;
#ifndef ZEPHRIN_SANITIZED
            EXPECT_EQ(last, "zephrin-sim: got SIGSEGV; ending") << log;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << "\n" << log;
#else
            EXPECT_FALSE(exitedWith(status, 0)) << log;
#endif
        }
        EXPECT_EQ(pipesIn(root.path), std::vector<std::string>{}) << log;
        EXPECT_EQ(devShmObjects(root.path), std::vector<std::string>{}) << log;
    }
    std::printf("ended by SIGTERM's line %d times, by SIGSEGV's %d times\n", ends[0], ends[1]);
}

// The library's own exit (its out-of-memory report ends with status 255, -1 as it says; any
// status): the simulator ends with that status, its last line saying so, what the run made
// removed.
TEST(SimEdges, TheLibrarysOwnExitIsSaidAndItsStatusKept) {
    for (const auto& [given, status] : {std::pair{"3", 3}, std::pair{"0", 0}, std::pair{"-1", 255}}) {
        SCOPED_TRACE(std::string("status ") + given);
        Root root(std::string("exit-") + given);
        const pid_t sim = start({{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "exit",
                                  "STATUS", given},
                                 root.log});
        ASSERT_GT(sim, 0);
        const int waitStatus = ended(sim, root.log);
        const std::string log = contents(root.log);
        EXPECT_TRUE(exitedWith(waitStatus, status)) << waitStatus << "\n" << log;
        EXPECT_EQ(lastLine(log), "zephrin-sim: the library exited with status " + std::to_string(status) + "; ending")
            << log;
        EXPECT_EQ(count(log, "; ending"), 1) << log;
        EXPECT_EQ(pipesIn(root.path), std::vector<std::string>{}) << log;
        EXPECT_EQ(devShmObjects(root.path), std::vector<std::string>{}) << log;
    }
}

// What a simulator killed by SIGKILL left is removed by the next one on the root whatever the
// size of the numbers in its names (a canvas's number is unsigned, up to 4294967295, and any
// decimal is taken); only a process id is checked against the range, and an object of a process
// that runs, or whose id no process can have, stays. A semaphore's draft (the host's temporary
// name while it makes one) of a process that ended goes with its semaphores; one of a process
// that runs stays. The line counts exactly what went.
TEST(SimEdges, LeftObjectsGoWhateverTheirNumbers) {
    Root root("left");
    const std::string token = simhost::names::sandboxToken(root.path);
    ASSERT_FALSE(token.empty());
    int pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    ASSERT_GT(pidMax, 0);
    const std::string gone = std::to_string(pidMax + 1);  // no process has it
    const std::string live = std::to_string(::getpid());
    const pid_t child = ::fork();  // a process that ended
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string over = std::to_string(child);
    const std::string draft = "sem.zephrin." + token + "..making.";
    char goneHex[16], liveHex[16];
    std::snprintf(goneHex, sizeof goneHex, "%x", pidMax + 1);
    std::snprintf(liveHex, sizeof liveHex, "%x", static_cast<unsigned>(::getpid()));
    const std::string sem = "sem.zephrin." + token + ".sys.sem.", shm = "zephrin." + token + ".shm.";
    const std::vector<std::string> goes = {
        sem + "canvas" + gone + "-7", sem + "canvas" + gone + "-2147483648", sem + "canvas" + gone + "-3000000000",
        sem + "canvas" + gone + "-4294967295", sem + "canvas" + gone + "-123456789012345678901234567890",
        sem + "OOM." + gone + ".3000000000", sem + "Fifo.5." + gone + ".O2I", shm + "ZephrinWebKitHeap." + gone,
        draft + over + ".0", sem + "Fifo.7." + over + ".I2O", draft + gone + ".4294967296"};
    const std::vector<std::string> stays = {
        sem + "canvas" + live + "-3000000000", sem + "canvas2147483648-1", sem + "canvas99999999999-1",
        sem + "canvas" + gone + "-12x", sem + "OOM." + gone + ".", draft + live + ".3", draft + over};
    for (const auto& set : {goes, stays})
        for (const std::string& name : set) std::ofstream("/dev/shm/" + name).put('x');
    std::filesystem::create_directories(root.path + "/sys/fifo");
    const std::vector<std::string> pipesGo = {std::string("bridge_5_") + goneHex, std::string("bridge_5_") + goneHex + "_stop"};
    const std::vector<std::string> pipesStay = {"bridge_5_80000000", std::string("bridge_5_") + liveHex};
    for (const auto& set : {pipesGo, pipesStay})
        for (const std::string& name : set) ASSERT_EQ(::mkfifo((root.path + "/sys/fifo/" + name).c_str(), 0600), 0);

    const pid_t sim = start({{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "idle"}, root.log});
    ASSERT_GT(sim, 0);
    EXPECT_TRUE(waitFor([&] { return contents(root.log).find("connected") != std::string::npos; }));
    ASSERT_EQ(::kill(sim, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(ended(sim, root.log), 0));
    const std::string log = contents(root.log);
    EXPECT_NE(log.find("zephrin-sim: removed " + std::to_string(goes.size() + pipesGo.size()) +
                       " objects an earlier run on " + root.path + " left\n"),
              std::string::npos)
        << log;
    std::vector<std::string> kept = stays;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(devShmObjects(root.path), kept);
    std::vector<std::string> keptPipes = pipesStay;
    std::sort(keptPipes.begin(), keptPipes.end());
    EXPECT_EQ(pipesIn(root.path), keptPipes);
    for (const std::string& name : devShmObjects(root.path)) std::filesystem::remove("/dev/shm/" + name);
}

// A signal that would end a process (SIGTERM, SIGINT, SIGHUP, SIGQUIT, ...) in the simulator's
// first milliseconds: already there when it starts (a parent that blocked it), a few milliseconds
// after its start, and while it checks its root (it holds the root's lock and asks a socket that
// refuses again and again). Each time it ends by its own road, with exit 0 and its last line
// naming the signal, and leaves nothing in /dev/shm or the root.
TEST(SimEdges, SignalsInTheFirstMillisecondsEndItByItsOwnRoad) {
    int round = 0;
    for (const auto& [signal, name] : ztest::endingSignals()) {
        const std::string line = "zephrin-sim: got " + name + "; ending";
        for (const int delayMs : {-1, 0, 2, 10, 40}) {  // -1: while it checks its root
            SCOPED_TRACE(line + (delayMs < 0 ? " while it checks its root" : " " + std::to_string(delayMs) + " ms after its start"));
            for (int tries = 0;; ++tries) {
                Root root("early-" + std::to_string(round++), delayMs >= 0);
                Start s{{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "idle"}, root.log};
                // A signal before main is the system's to take: a test that sends one so early
                // holds it back until the simulator takes it.
                s.stopSignalsHeld = delayMs >= 0;
                const pid_t sim = start(s);
                ASSERT_GT(sim, 0);
                int status = -1;
                if (delayMs < 0) {
                    ASSERT_TRUE(waitFor([&] { return holdsAFlock(sim) || hasEnded(sim, status); }));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                }
                if (status == -1) ::kill(sim, signal);
                status = ended(sim, root.log, status);
                const std::string log = contents(root.log);
                // The root's check gives up after 2 s: a test held up that long tries again.
                if (delayMs < 0 && exitedWith(status, 1) && log.find("no Java side listens") != std::string::npos &&
                    tries < 5)
                    continue;
                EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log;
                EXPECT_EQ(lastLine(log), line) << log;
                EXPECT_EQ(devShmObjects(root.path), std::vector<std::string>{});
                EXPECT_EQ(pipesIn(root.path), std::vector<std::string>{});
                break;
            }
        }
    }
}

// A fault's signal sent by kill to a running simulator (its library idle, its handlers in place)
// is taken as the fault would be: the last line names it, and the process then ends by it.
TEST(SimEdges, AFaultsSignalSentByKillEndsItByThatSignal) {
    for (const auto& [signal, name] : {std::pair{SIGSYS, "SIGSYS"}, std::pair{SIGBUS, "SIGBUS"}, std::pair{SIGSEGV, "SIGSEGV"}}) {
        SCOPED_TRACE(name);
        Root root(std::string("killed-by-") + name);
        const pid_t sim = start({{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "idle"}, root.log});
        ASSERT_GT(sim, 0);
        int status = -1;
        ASSERT_TRUE(waitFor([&] {
            return (contents(root.log).find("connected") != std::string::npos && libraryStarted(sim)) ||
                   hasEnded(sim, status);
        }));
        ASSERT_EQ(status, -1) << contents(root.log);
        ASSERT_EQ(::kill(sim, signal), 0);
        status = ended(sim, root.log);
        const std::string log = contents(root.log);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << "\n" << log;
        EXPECT_EQ(lastLine(log), std::string("zephrin-sim: got ") + name + "; ending") << log;
    }
}

// A standard output whose reader left (a pipe no one reads): the library's write to it fails, no
// end by SIGPIPE, and the simulator says so when it ends (here by SIGTERM), exit 1, having removed
// what the run made.
TEST(SimEdges, AStandardOutputWithoutAReaderIsSaidAtTheEnd) {
    Root root("no-reader");
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);
    Start s{{kSim, "--root", root.path, "--library", ZEPHRIN_STANDIN_LIBRARY, "MODE", "say"}, root.log};
    s.output = pipe[1];
    const pid_t sim = start(s);
    ::close(pipe[1]);
    ASSERT_GT(sim, 0);
    int status = -1;
    // The library made its semaphore once it wrote.
    EXPECT_TRUE(waitFor([&] { return !devShmObjects(root.path).empty() || hasEnded(sim, status); }));
    if (status == -1) ::kill(sim, SIGTERM);
    status = ended(sim, root.log, status);
    const std::string log = contents(root.log);
    EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << log;
    EXPECT_NE(log.find("zephrin-sim: got SIGTERM; ending\n"), std::string::npos) << log;
    EXPECT_EQ(lastLine(log), "zephrin-sim: cannot write standard output: Broken pipe") << log;
    EXPECT_EQ(devShmObjects(root.path), std::vector<std::string>{});
}

// A file-size limit (ulimit -f) below the library's largest file in /dev/shm: a soft limit is
// raised, and the real library runs with its Java side; a hard limit that allows too little is
// refused in one line that names it and what is needed, before anything starts.
TEST(SimEdges, ASmallFileSizeLimitIsRaisedOrRefused) {
    {
        // Refused in one line, and the Java side waiting for this run (a demo) ends too.
        const std::string refused = ztest::sandboxRoot() + "/limit-refused";
        std::filesystem::create_directories(refused);
        const std::string javaLog = refused + ".java.log", simLog = refused + ".sim.log";
        const pid_t java =
            start({{kJava, "--root", refused, "--demo", "file:///demo/index.html", "--png", refused + "/p.png"},
                   javaLog});
        ASSERT_GT(java, 0);
        ASSERT_TRUE(waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; }));
        Start s{{kSim, "--root", refused}, simLog};
        s.fileSizeSoft = s.fileSizeHard = 10240;
        const pid_t sim = start(s);
        ASSERT_GT(sim, 0);
        EXPECT_TRUE(exitedWith(ended(sim, simLog), 1));
        EXPECT_EQ(contents(simLog),
                  "zephrin-sim: the file-size limit (ulimit -f) allows files of at most 10240 bytes, and the library's "
                  "shared graphics heap is a file of " +
                      std::to_string(Zephrin::Platform::SharedGraphicsMemoryAllocator::kSize) + " bytes in /dev/shm\n");
        EXPECT_TRUE(exitedWith(ended(java, javaLog), 1)) << contents(javaLog);
        EXPECT_NE(contents(javaLog).find("ended before its channels were set up"), std::string::npos)
            << contents(javaLog);
        EXPECT_EQ(devShmObjects(refused), std::vector<std::string>{});
        for (const auto& path : {javaLog, simLog}) std::filesystem::remove(path);
        std::filesystem::remove_all(refused);
    }

    Start limits;
    limits.fileSizeSoft = 10240;
    Pair run("limit-raised", limits);
    if (run.simStatus == -1) ::kill(run.sim, SIGTERM);
    const int status = run.simEnded();
    const std::string log = contents(run.simLog);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log;
    EXPECT_EQ(log.find("Crashed"), std::string::npos) << log;
    EXPECT_EQ(lastLine(log), "zephrin-sim: got SIGTERM; ending") << log;
    EXPECT_EQ(devShmObjects(run.root), std::vector<std::string>{});
    EXPECT_TRUE(exitedWith(run.javaEnded(), 0)) << contents(run.javaLog);
}

// A signal that would end a process, sent to a simulator whose library runs against its Java side
// (both bridges up, the run's six objects in /dev/shm and four pipes in the root): the simulator
// ends by its own road, exit 0, its last line naming the signal, and nothing of the run is left;
// the Java side then ends by itself (0), its socket removed. SIGPIPE and SIGXFSZ change nothing:
// the SIGTERM sent after one is what ends the run.
TEST(SimEdges, SignalsEndARunningSimulatorByItsOwnRoad) {
    int round = 0;
    for (const ztest::SignalCase& c : ztest::signalCases()) {
        SCOPED_TRACE("signals " + std::to_string(c.sent.front()) + (c.sent.size() > 1 ? " and SIGTERM" : ""));
        Pair run("running-" + std::to_string(round++));
        ASSERT_GT(run.sim, 0);
        ASSERT_EQ(run.simStatus, -1) << contents(run.simLog);
        EXPECT_GE(devShmObjects(run.root).size(), 6u);
        EXPECT_EQ(pipesIn(run.root).size(), 4u);
        for (const int signal : c.sent) ASSERT_EQ(::kill(run.sim, signal), 0);
        const int status = run.simEnded();
        const std::string log = contents(run.simLog);
        EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log;
        EXPECT_EQ(lastLine(log), "zephrin-sim: got " + c.named + "; ending") << log;
        EXPECT_EQ(devShmObjects(run.root), std::vector<std::string>{});
        EXPECT_EQ(pipesIn(run.root), std::vector<std::string>{});
        EXPECT_TRUE(exitedWith(run.javaEnded(), 0)) << contents(run.javaLog);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run.root + "/services/jvm")));
    }
}

// Signals 32 and 33, the kernel's first real-time signals, lie below SIGRTMIN: the C library keeps
// them for itself, and neither program takes them. 32, at its default action, ends each program
// by it, removing nothing: what the simulator's run left (its objects in /dev/shm, its pipes) goes
// when the next simulator on the root starts, in its line's count; the Java side ended so leaves
// its socket, and its simulator then ends by its own road, leaving nothing. 33 changes nothing
// in programs that run threads (the C library's own handler drops a 33 it did not send): the
// run goes on, and SIGTERM then ends it by its own road.
TEST(SimEdges, Signal32EndsBothByItsDefaultActionAnd33ChangesNothing) {
    {
        Pair run("internal-33");
        ASSERT_GT(run.sim, 0);
        ASSERT_EQ(run.simStatus, -1) << contents(run.simLog);
        ASSERT_EQ(::kill(run.sim, 33), 0);
        ASSERT_EQ(::kill(run.java, 33), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::kill(run.sim, SIGTERM), 0);
        EXPECT_TRUE(exitedWith(run.simEnded(), 0)) << contents(run.simLog);
        EXPECT_EQ(lastLine(contents(run.simLog)), "zephrin-sim: got SIGTERM; ending");
        EXPECT_TRUE(exitedWith(run.javaEnded(), 0)) << contents(run.javaLog);
        EXPECT_EQ(devShmObjects(run.root), std::vector<std::string>{});
    }
    Pair run("internal-32");
    ASSERT_GT(run.sim, 0);
    ASSERT_EQ(run.simStatus, -1) << contents(run.simLog);
    const std::vector<std::string> objects = devShmObjects(run.root), pipes = pipesIn(run.root);
    EXPECT_GE(objects.size(), 6u);
    ASSERT_EQ(::kill(run.sim, 32), 0);
    const int status = run.simEnded();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 32) << status << "\n" << contents(run.simLog);
    EXPECT_TRUE(exitedWith(run.javaEnded(), 0)) << contents(run.javaLog);
    ASSERT_EQ(devShmObjects(run.root), objects);
    ASSERT_EQ(pipesIn(run.root), pipes);

    for (const auto& path : {run.javaLog, run.simLog, run.transcript}) std::filesystem::remove(path);
    Pair next("internal-32");  // the same root, its token kept (its logs named as the first run's)
    ASSERT_GT(next.sim, 0);
    ASSERT_EQ(next.simStatus, -1) << contents(next.simLog);
    const std::string log = contents(next.simLog);
    EXPECT_NE(log.find("zephrin-sim: removed " + std::to_string(objects.size() + pipes.size()) +
                       " objects an earlier run on " + next.root + " left\n"),
              std::string::npos)
        << log;
    for (const std::string& object : devShmObjects(next.root))
        EXPECT_TRUE(std::find(objects.begin(), objects.end(), object) == objects.end()) << object << " is still there";
    ASSERT_EQ(::kill(next.java, 32), 0);
    const int javaStatus = next.javaEnded();
    EXPECT_TRUE(WIFSIGNALED(javaStatus) && WTERMSIG(javaStatus) == 32) << javaStatus << "\n" << contents(next.javaLog);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(next.root + "/services/jvm")));
    EXPECT_TRUE(exitedWith(next.simEnded(), 0)) << contents(next.simLog);
    EXPECT_EQ(lastLine(contents(next.simLog)), "zephrin-sim: the Java side closed the channels; ending");
    EXPECT_EQ(devShmObjects(next.root), std::vector<std::string>{});
    EXPECT_EQ(pipesIn(next.root), std::vector<std::string>{});
}

}  // namespace
