// zephrin-java's ends as a person meets them: a refused start leaves an existing transcript as it
// was, the native side's end at any stage of its connecting ends the Java side in one line with
// its socket removed (a stand-in for the simulator and its library, fake_native_side, kills
// itself after each step: no race with a real simulator), and every signal that would end a
// process ends it by its own road.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "program_logs.h"
#include "sandbox.h"
#include "simhost/names.h"
#include "simhost/sandbox_removal.h"
#include "tool_cases.h"

namespace {

using ztest::contents;
using ztest::waitFor;

// The child's wait status once it ended by itself within the bound; else it is killed, and -1.
int ended(pid_t pid) {
    int status = 0;
    if (waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A root of its own, removed with what was made under its token in /dev/shm.
struct Root {
    std::string path;
    explicit Root(const std::string& name) : path(ztest::sandboxRoot() + "/" + name) {
        std::filesystem::create_directories(path);
    }
    ~Root() {
        const std::string prefix = "zephrin." + simhost::names::sandboxToken(path) + ".";
        simhost::removeSandbox(path.c_str(), prefix.c_str());
    }
};

// A run refused for any reason leaves the transcript it names as it was: the running Java side's
// own, and a file given with a malformed key file or a socket place that cannot be taken.
TEST(ZephrinJavaEnds, ARefusedStartLeavesTheTranscriptAsItWas) {
    Root root("refused");
    const std::string transcript = root.path + ".transcript", log = root.path + ".log", keys = root.path + ".keys";
    const pid_t java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root.path, "--transcript", transcript}, log);
    ASSERT_GT(java, 0);
    ASSERT_TRUE(waitFor([&] { return contents(log).find("listening") != std::string::npos; })) << contents(log);
    const std::string earlier = "a record of an earlier run\n";
    std::ofstream(transcript) << earlier;
    std::ofstream(keys) << "* 0g 16\n";
    ztest::checkToolCases(ZEPHRIN_JAVA_PROGRAM, {
        {{"--root", root.path, "--transcript", transcript}, 1,
         "zephrin-java: another Java side listens at " + root.path + "/services/jvm"},
        {{"--root", root.path, "--transcript", transcript, "--keys", keys}, 2,
         "zephrin-java: the key file " + keys + ", line 1: the key is not an even number of hex digits"},
    });
    EXPECT_EQ(contents(transcript), earlier);
    ::kill(java, SIGTERM);
    EXPECT_EQ(ended(java), 0);

    // Where the socket goes stands a file: the listener cannot be made.
    Root taken("taken");
    std::filesystem::create_directories(taken.path + "/services");
    std::ofstream(taken.path + "/services/jvm") << "not a socket";
    ztest::checkToolCases(ZEPHRIN_JAVA_PROGRAM, {
        {{"--root", taken.path, "--transcript", transcript}, 1,
         "zephrin-java: cannot listen at " + taken.path + "/services/jvm: Address already in use"},
    });
    EXPECT_EQ(contents(transcript), earlier);

    // An accepted run empties it.
    const pid_t next = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root.path, "--transcript", transcript}, log);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(waitFor([&] { return contents(log).find("listening") != std::string::npos; })) << contents(log);
    EXPECT_EQ(contents(transcript), "");
    ::kill(next, SIGTERM);
    EXPECT_EQ(ended(next), 0);
    for (const auto& path : {transcript, log, keys}) std::filesystem::remove(path);
}

// The native side killed at each step of its connecting: before its first channel (only the
// simulator's probe; a channel that never sent its request), with one channel set up (the command
// bridge, the data bridge, the command bridge and a second connection without its request), and
// with both. Until both are set up the Java side ends by itself in one line naming the process,
// exit 1; with both it ends as after any run, exit 0, and the demo, whose page was not written,
// names the process too (its command bridge waited for the reply to its create). The socket is
// always removed. A second Java side asking first (refused) is never taken for the native side.
TEST(ZephrinJavaEnds, TheNativeSideEndingAtAnyStepEndsIt) {
    struct Case {
        bool demo;
        std::string step;
        int exit;
        std::string line;  // after "the native side (process N) ", or the whole line with "zephrin-java: "
    } cases[] = {
        {false, "probe", 1, "ended before its channels were set up (0 of 2)"},
        {false, "silent", 1, "ended before its channels were set up (0 of 2)"},
        {false, "command", 1, "closed a channel before its channels were set up (1 of 2)"},
        {false, "data", 1, "closed a channel before its channels were set up (1 of 2)"},
        {false, "command+silent", 1, "closed a channel before its channels were set up (1 of 2)"},
        {false, "both", 0, ""},
        {true, "probe", 1, "ended before its channels were set up (0 of 2)"},
        {true, "silent", 1, "ended before its channels were set up (0 of 2)"},
        {true, "data", 1, "closed a channel before its channels were set up (1 of 2)"},
        {true, "command", 1, "closed a channel before its channels were set up (1 of 2)"},
        {true, "both", 1, "closed a channel before the demo's page was written"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.demo ? "demo, " : "") + "killed after " + c.step);
        Root root("stage-" + std::to_string(round++));
        const std::string log = root.path + ".log", png = root.path + ".png";
        std::vector<std::string> args{ZEPHRIN_JAVA_PROGRAM, "--root", root.path};
        if (c.demo) args.insert(args.end(), {"--demo", "file:///page.html", "--png", png});
        const pid_t java = ztest::spawnLogged(args, log);
        ASSERT_GT(java, 0);
        ASSERT_TRUE(waitFor([&] { return contents(log).find("listening") != std::string::npos; })) << contents(log);
        ztest::checkToolCases(ZEPHRIN_JAVA_PROGRAM, {
            {{"--root", root.path}, 1, "zephrin-java: another Java side listens at " + root.path + "/services/jvm"},
        });
        // Left unreaped until the Java side ended, so that its process id stays its own.
        const std::string nativeLog = root.path + ".native.log";
        const pid_t native = ztest::spawnLogged({FAKE_NATIVE_SIDE, root.path, c.step}, nativeLog);
        ASSERT_GT(native, 0);
        siginfo_t killed{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(native), &killed, WEXITED | WNOWAIT), 0);
        const int status = ended(java);
        ::waitpid(native, nullptr, 0);
        EXPECT_EQ(killed.si_code, CLD_KILLED) << contents(nativeLog);
        ASSERT_NE(status, -1) << "the Java side did not end\n" << contents(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << status << "\n" << contents(log);
        std::string said = "zephrin-java: listening at " + root.path + "/services/jvm\n";
        if (c.line.rfind("zephrin-java: ", 0) == 0)
            said += c.line + "\n";
        else if (!c.line.empty())
            said += "zephrin-java: the native side (process " + std::to_string(native) + ") " + c.line + "\n";
        EXPECT_EQ(contents(log), said);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.path + "/services/jvm")));
        EXPECT_FALSE(std::filesystem::exists(png));
        for (const auto& path : {log, nativeLog}) std::filesystem::remove(path);
    }
}

// A signal that would end a process (SIGHUP, SIGQUIT, SIGUSR1, ...), sent to the Java side while
// it listens alone and while it serves a native side (both channels up): it ends by its own road,
// exit 0, its last line naming the signal, its socket removed. SIGPIPE and SIGXFSZ change nothing:
// the SIGTERM sent after one is what ends it.
TEST(ZephrinJavaEnds, SignalsEndItByItsOwnRoad) {
    int round = 0;
    for (const bool serving : {false, true}) {
        for (const ztest::SignalCase& c : ztest::signalCases()) {
            SCOPED_TRACE(std::string(serving ? "serving" : "listening") + ", signal " + std::to_string(c.sent.front()));
            Root root("signal-" + std::to_string(round++));
            const std::string log = root.path + ".log", nativeLog = root.path + ".native.log";
            const pid_t java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root.path}, log);
            ASSERT_GT(java, 0);
            ASSERT_TRUE(waitFor([&] { return contents(log).find("listening") != std::string::npos; })) << contents(log);
            pid_t native = -1;
            if (serving) {
                native = ztest::spawnLogged({FAKE_NATIVE_SIDE, root.path, "hold"}, nativeLog);
                ASSERT_GT(native, 0);
                ASSERT_TRUE(waitFor([&] { return contents(nativeLog).find("channels are up") != std::string::npos; }))
                    << contents(nativeLog);
            }
            for (const int signal : c.sent) ASSERT_EQ(::kill(java, signal), 0);
            const int status = ended(java);
            ztest::killIfRunning({native});
            EXPECT_TRUE(ztest::exitedWith(status, 0)) << status << "\n" << contents(log);
            EXPECT_EQ(ztest::lastLine(contents(log)), "zephrin-java: got " + c.named + "; ending") << contents(log);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.path + "/services/jvm")));
            for (const auto& path : {log, nativeLog}) std::filesystem::remove(path);
        }
    }
}

}  // namespace
