// zephrin-sim and zephrin-java as a person runs them: without a Java side, with two Java sides
// on one root, and a whole run whose transcript and leftovers are looked at.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_logs.h"
#include "sandbox.h"
#include "simhost/names.h"
#include "tool_cases.h"

extern char** environ;

namespace {

using ztest::contents;
using ztest::exitedWith;
using ztest::lastLine;
using ztest::waitFor;

// Whether the child ended by itself within the bound, with its wait status.
bool endsByItself(pid_t pid, int& status) {
    return waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
}

int objectsInDevShm(const std::string& root) { return static_cast<int>(ztest::devShmObjects(root).size()); }

TEST(SimProgram, WithoutItsJavaSideSaysSoInOneLine) {
    const std::string root = ztest::sandboxRoot();
    ztest::checkToolCases(ZEPHRIN_SIM_PROGRAM, {
        {{"--root", root}, 1, "zephrin-sim: no Java side listens at " + root + "/services/jvm (start zephrin-java --root " + root + " first)"},
        {{"--root", root + "/none"}, 1, "zephrin-sim: the sandbox root " + root + "/none: No such file or directory"},
        {{}, 2, "zephrin-sim: no sandbox root: give --root SANDBOX (zephrin-sim --help says more)"},
        {{"--root"}, 2, "zephrin-sim: --root needs a value (zephrin-sim --help says more)"},
        {{"--bogus", "x"}, 2, "zephrin-sim: unknown option --bogus (zephrin-sim --help says more)"},
        {{"--root", root, "HEAP_LIMIT", "-1", "-v"}, 2, "zephrin-sim: unknown option -v (zephrin-sim --help says more)"},
        {{"--help"}, 0, ""},
    });
    EXPECT_EQ(objectsInDevShm(root), 0) << "no semaphore is left behind";
}

// One Java side and one simulator per root (a second simulator is refused and changes nothing);
// the simulator says it connected; the transcript records both directions; the start-up reads no
// message past its end; the bridges' pipes and the simulator's objects go with it; then the Java
// side ends by itself, its socket removed.
TEST(SimProgram, ARunWithItsJavaSide) {
    const std::string root = ztest::sandboxRoot();
    const std::string javaLog = root + ".java.log", simLog = root + ".sim.log", transcript = root + ".transcript";
    const pid_t java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root, "--transcript", transcript}, javaLog);
    ASSERT_GT(java, 0);
    ASSERT_TRUE(waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; }));
    EXPECT_EQ(contents(javaLog), "zephrin-java: listening at " + root + "/services/jvm\n");

    ztest::checkToolCases(ZEPHRIN_JAVA_PROGRAM, {
        {{"--root", root}, 1, "zephrin-java: another Java side listens at " + root + "/services/jvm"},
    });

    const pid_t sim = ztest::spawnLogged({ZEPHRIN_SIM_PROGRAM, "--root", root}, simLog);
    ASSERT_GT(sim, 0);
    // Both bridges connected once the device information went out on the command bridge.
    ASSERT_TRUE(waitFor([&] { return contents(transcript).find("5 out message 0x211") != std::string::npos; }))
        << contents(transcript);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::is_empty(root + "/sys/fifo"));
    const int objects = objectsInDevShm(root);
    EXPECT_GE(objects, 6) << "the rings' four semaphores, the out-of-memory one, the bridges' block";
    ztest::checkToolCases(ZEPHRIN_SIM_PROGRAM, {
        {{"--root", root}, 1, "zephrin-sim: another simulator runs on " + root},
    });
    EXPECT_EQ(objectsInDevShm(root), objects) << "the refused simulator removed nothing";
    ASSERT_EQ(::kill(sim, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(sim, &status, 0), sim);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string simText = contents(simLog);
    EXPECT_EQ(simText.rfind("zephrin-sim: connected to the Java side at " + root + "/services/jvm\n", 0), 0u) << simText;
    EXPECT_EQ(simText.find("DataListReader"), std::string::npos) << simText;
    EXPECT_TRUE(std::filesystem::is_empty(root + "/sys/fifo")) << "the bridges' pipes are removed at exit";
    EXPECT_EQ(objectsInDevShm(root), 0);

    int javaStatus = 0;
    if (!endsByItself(java, javaStatus)) {
        ADD_FAILURE() << "the Java side did not end after its simulator";
        ::kill(java, SIGKILL);
        ::waitpid(java, &javaStatus, 0);
    }
    EXPECT_TRUE(exitedWith(javaStatus, 0)) << javaStatus;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/services/jvm")));
    for (const auto& path : {javaLog, simLog, transcript}) std::filesystem::remove(path);
}

// A Java side and a simulator started on a root of their own, connected (both bridges' handshakes
// are done: the data bridge's acknowledgement and the device information went out), with their
// logs beside the root.
struct Pair {
    std::string root, javaLog, simLog, transcript;
    pid_t java = -1, sim = -1;

    explicit Pair(const std::string& name) : root(ztest::sandboxRoot() + "/" + name) {
        std::filesystem::create_directories(root);
        javaLog = root + ".java.log";
        simLog = root + ".sim.log";
        transcript = root + ".transcript";
    }
    ~Pair() {
        ztest::killIfRunning({java, sim});
        for (const auto& path : {javaLog, simLog, transcript}) std::filesystem::remove(path);
    }
    bool start() {
        java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root, "--transcript", transcript}, javaLog);
        if (java < 0 || !waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; })) return false;
        sim = ztest::spawnLogged({ZEPHRIN_SIM_PROGRAM, "--root", root}, simLog);
        return sim > 0 && waitFor([&] {
                   const std::string t = contents(transcript);
                   return t.find("7 out system 0x1 24") != std::string::npos &&
                          t.find("5 out message 0x211") != std::string::npos;
               });
    }
    // The child's wait status once it ended by itself within the bound; -1 (and a failure) if not.
    int ended(pid_t& pid, const char* who) {
        int status = -1;
        if (!endsByItself(pid, status)) {
            ADD_FAILURE() << who << " did not end\n" << contents(simLog);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            status = -1;
        }
        pid = -1;
        return status;
    }
    // Nothing of the simulator's is left: no object in /dev/shm, no bridge pipe.
    void expectNothingLeft() const {
        EXPECT_EQ(objectsInDevShm(root), 0);
        EXPECT_TRUE(std::filesystem::is_empty(root + "/sys/fifo"));
    }
};

// The Java side ends first, by SIGTERM (its own way out) or SIGKILL (gone at once): the simulator
// sees the channels end and ends by itself (exit 0), and nothing of its run is left in /dev/shm or
// among the pipes.
TEST(SimProgram, TheJavaSideEndingFirstEndsTheSimulator) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        Pair run("java-first-" + std::to_string(signal));
        ASSERT_TRUE(run.start()) << contents(run.transcript);
        EXPECT_GE(objectsInDevShm(run.root), 6);
        ASSERT_EQ(::kill(run.java, signal), 0);
        ASSERT_EQ(::waitpid(run.java, nullptr, 0), run.java);
        run.java = -1;
        const int status = run.ended(run.sim, "the simulator");
        EXPECT_TRUE(exitedWith(status, 0)) << status;
        const std::string simText = contents(run.simLog);
        EXPECT_NE(simText.find("zephrin-sim: the Java side closed the channels; ending\n"), std::string::npos)
            << simText;
        EXPECT_EQ(simText.find("Crashed"), std::string::npos) << simText;
        run.expectNothingLeft();
    }
}

// What the host's objects of a root are called now: in /dev/shm (named with the root's token)
// and the bridges' pipes.
std::vector<std::string> objectNames(const std::string& root) {
    std::vector<std::string> names = ztest::devShmObjects(root);
    for (const auto& entry : std::filesystem::directory_iterator(root + "/sys/fifo")) names.push_back(entry.path());
    return names;
}

// A simulator killed by SIGKILL removes nothing; the next simulator on the root removes what it
// left, says so in one line, and leaves alone an object named after a process that still runs
// (here the test itself: a process that runs the library on the root).
TEST(SimProgram, TheNextSimulatorRemovesWhatAKilledOneLeft) {
    Pair run("killed");
    ASSERT_TRUE(run.start()) << contents(run.transcript);
    const std::vector<std::string> left = objectNames(run.root);
    ASSERT_EQ(::kill(run.sim, SIGKILL), 0);
    ASSERT_EQ(::waitpid(run.sim, nullptr, 0), run.sim);
    run.sim = -1;
    const int javaStatus = run.ended(run.java, "the Java side");
    EXPECT_TRUE(exitedWith(javaStatus, 0)) << javaStatus;
    ASSERT_EQ(objectNames(run.root), left);
    EXPECT_GE(left.size(), 10u) << "the bridges' block, five semaphores, four pipes";
    const std::string alive = "/dev/shm/zephrin." + simhost::names::sandboxToken(run.root) +
                              ".shm.ZephrinWebKitHeap." + std::to_string(::getpid());
    std::ofstream(alive).put('x');
    ASSERT_TRUE(std::filesystem::exists(alive));

    std::filesystem::remove(run.transcript);
    ASSERT_TRUE(run.start()) << contents(run.transcript);
    for (const std::string& name : objectNames(run.root))
        EXPECT_TRUE(std::find(left.begin(), left.end(), name) == left.end()) << name << " is still there";
    EXPECT_TRUE(std::filesystem::exists(alive)) << "an object of a process that runs stays";
    const std::string simText = contents(run.simLog);
    EXPECT_NE(simText.find("zephrin-sim: removed " + std::to_string(left.size()) + " objects an earlier run on " +
                           run.root + " left\n"),
              std::string::npos)
        << simText;
    ASSERT_EQ(::kill(run.sim, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(run.ended(run.sim, "the simulator"), 0));
    std::filesystem::remove(alive);
    run.expectNothingLeft();
}

// The simulator's other ways out: SIGINT, the crash line's SIGABRT (the process then ends by it),
// and SIGTERM to both ends at once (the Java side, ending because its channels ended and because
// of the signal, ends once and cleanly). Each leaves nothing behind, and the Java side ends by
// itself with 0, its socket removed.
TEST(SimProgram, EveryWayOutOfTheSimulatorLeavesNothing) {
    struct Case {
        int signal;
        bool javaToo;
    };
    int round = 0;
    for (const Case c : {Case{SIGINT, false}, Case{SIGABRT, false}, Case{SIGTERM, true}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.javaToo ? " to both" : ""));
        Pair run("way-out-" + std::to_string(round++));
        ASSERT_TRUE(run.start()) << contents(run.transcript);
        ASSERT_EQ(::kill(run.sim, c.signal), 0);
        if (c.javaToo) {
            ASSERT_EQ(::kill(run.java, SIGTERM), 0);
        }
        const int simStatus = run.ended(run.sim, "the simulator");
        const bool asSaid = c.signal == SIGABRT ? WIFSIGNALED(simStatus) && WTERMSIG(simStatus) == SIGABRT
                                                : exitedWith(simStatus, 0);
        EXPECT_TRUE(asSaid) << simStatus << "\n" << contents(run.simLog);
        run.expectNothingLeft();
        const int javaStatus = run.ended(run.java, "the Java side");
        EXPECT_TRUE(exitedWith(javaStatus, 0)) << javaStatus << "\n" << contents(run.javaLog);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run.root + "/services/jvm")));
    }
}

// Either side ended by a signal in the first milliseconds of the library's run (0 to 6 ms after
// the simulator said it connected), while the library is still making its semaphores, blocks and
// pipes: the Java side by SIGTERM or SIGKILL (the simulator then ends by itself: the channels
// ended, or the library's connect failed and its crash line ended it), the simulator by SIGTERM or
// SIGINT. Whenever the end comes, nothing of the run is left in /dev/shm or among the pipes, no
// half-made semaphore either (one is made under a name of the run's own), and the simulator's
// last line is its own, saying why it ended (none of the library's lines comes after it), unless
// the signal ended it before it started anything.
TEST(SimProgram, EarlyEndsOfEitherSideLeaveNothing) {
    struct Kind {
        bool java;
        int signal;
    };
    int round = 0;
    for (const Kind kind : {Kind{true, SIGTERM}, Kind{true, SIGKILL}, Kind{false, SIGTERM}, Kind{false, SIGINT}}) {
        for (int delayMs = 0; delayMs <= 6; ++delayMs) {
            SCOPED_TRACE(std::string(kind.java ? "the Java side" : "the simulator") + " got " +
                         ::sigabbrev_np(kind.signal) + " " + std::to_string(delayMs) + " ms after the start");
            Pair run("early-" + std::to_string(round++));
            run.java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", run.root}, run.javaLog);
            ASSERT_GT(run.java, 0);
            ASSERT_TRUE(waitFor([&] { return contents(run.javaLog).find("listening") != std::string::npos; }));
            run.sim = ztest::spawnLogged({ZEPHRIN_SIM_PROGRAM, "--root", run.root}, run.simLog);
            ASSERT_GT(run.sim, 0);
            // From the simulator's "connected" line (looked for every 0.1 ms), the library starts.
            for (int looks = 0; looks < 600000 && contents(run.simLog).find("connected") == std::string::npos; ++looks)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ASSERT_EQ(::kill(kind.java ? run.java : run.sim, kind.signal), 0);
            if (kind.java) {
                ASSERT_EQ(::waitpid(run.java, nullptr, 0), run.java);
                run.java = -1;
            }
            const int status = run.ended(run.sim, "the simulator");
            const std::string log = contents(run.simLog);
            if (WIFSIGNALED(status) && WTERMSIG(status) == kind.signal && !kind.java) {
                EXPECT_EQ(log.find("Inside ZephrinWebKit main"), std::string::npos) << log;
            } else {
                // Ended by itself (0), before the library started (1: no Java side any more), or
                // by the library's crash line (SIGABRT) when its connect found the Java side gone.
                EXPECT_TRUE(exitedWith(status, 0) || exitedWith(status, 1) ||
                            (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT))
                    << status << "\n" << log;
                const std::string last = lastLine(log);
                EXPECT_EQ(last.rfind("zephrin-sim: ", 0), 0u) << log;
                if (!exitedWith(status, 1)) {
                    EXPECT_EQ(last.substr(last.size() < 8 ? 0 : last.size() - 8), "; ending") << log;
                }
            }
            for (const std::string& name : ztest::devShmObjects(run.root)) ADD_FAILURE() << name << " is left\n" << log;
            if (std::filesystem::exists(run.root + "/sys/fifo")) {
                EXPECT_TRUE(std::filesystem::is_empty(run.root + "/sys/fifo")) << log;
            }
            // A Java side still running (its simulator ended before it connected, or it is ending).
            if (run.java > 0) {
                ::kill(run.java, SIGTERM);
                ::waitpid(run.java, nullptr, 0);
                run.java = -1;
            }
        }
    }
}

}  // namespace
