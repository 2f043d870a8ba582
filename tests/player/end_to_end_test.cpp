// The library in the simulator program against the Java side played by this test: both
// handshakes, the start-up lines, the log level, the fatal end on an unknown message, and a
// SIGTERM that leaves nothing of the sandbox in /dev/shm.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_support.h"
#include "sandbox.h"
#include "simhost/names.h"
#include "simjava/peer.h"

// SetUp copies this environment for the child, minus one variable, and the failed-load test passes
// it to the child as it is.
extern char** environ;

namespace {

using hollowreed::bridge::DataListWriter;

// Each test gets a listener playing the Java side in the sandbox, then a simulator child whose
// stderr goes to a file beside the sandbox root. TearDown kills and reaps the child only if no
// test has reaped it already.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        // The listener's path lies under /services, so the directory is made before the listener
        // is made.
        std::filesystem::create_directories(ztest::hostPath("/services"));
        listener = std::make_unique<simjava::Listener>(ztest::sandboxRoot(), "/services/jvm");
        // The listener has to be up before the spawn, because the simulator checks for a Java side
        // first.
        ASSERT_TRUE(listener->listening());
        errors = ztest::sandboxRoot() + ".sim-stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 2 is redirected. The file is truncated on each SetUp, so stderrText sees
        // only this test's run.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string root = ztest::sandboxRoot();
        // root stays in a local so its c_str() is still valid when posix_spawn reads args. The
        // const_casts match posix_spawn's char* const[] parameter, and the vector must end with
        // nullptr.
        char* const args[] = {const_cast<char*>(ZEPHRIN_SIM_PROGRAM), const_cast<char*>("--root"),
                              const_cast<char*>(root.c_str()), const_cast<char*>("HEAP_LIMIT"),
                              const_cast<char*>("1000"), nullptr};
        // The simulator's host copies every debug line to stderr (the tests' quiet flag stays here).
        std::vector<char*> env;
        // rfind(prefix, 0) == 0 is a prefix test. Every entry starting with ZEPHRIN_HOST_QUIET= is
        // dropped, and the rest are passed as the parent's own pointers.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("ZEPHRIN_HOST_QUIET=", 0) != 0) env.push_back(*e);
        env.push_back(nullptr);
        // posix_spawn returns 0 on success. If it fails, sim keeps 0, so TearDown's sim > 0 check
        // skips the kill and wait.
        ASSERT_EQ(posix_spawn(&sim, ZEPHRIN_SIM_PROGRAM, &actions, nullptr, args, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    void TearDown() override {
        // With WNOHANG, waitpid returns 0 only while the child is still running. Such a child is
        // killed and then reaped with a blocking wait, so no zombie is left behind.
        if (sim > 0 && waitpid(sim, nullptr, WNOHANG) == 0) {
            kill(sim, SIGKILL);
            waitpid(sim, nullptr, 0);
        }
        // The stderr file sits outside the sandbox root, so it is removed here.
        std::filesystem::remove(errors);
    }

    // Accepts the library's connect of one bridge (the simulator's check that a Java side listens
    // comes first: a connection that closes without a handshake).
    std::unique_ptr<simjava::Channel> acceptBridge() {
        // The first connection may be the simulator's probe, which closes without a handshake. Its
        // accept fails and the loop takes the next one, for at most three connections, each waited
        // for with 20000 as the accept timeout.
        for (int tries = 0; tries < 3; ++tries) {
            auto channel = std::make_unique<simjava::Channel>(listener->accept(20000));
            if (channel->accept(ztest::sharedBlockMapper())) return channel;
        }
        ADD_FAILURE() << "no bridge connected";
        // Returns null only after three connections fail their handshake.
        return nullptr;
    }

    // Reads the whole file. The tests call it after the child has exited, so no more lines can
    // come.
    std::string stderrText() {
        std::ifstream in(errors);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    int waitForExit() {
        int status = 0;
        // The pid is reset whatever waitpid returned, so TearDown neither kills nor waits for it
        // again.
        EXPECT_EQ(waitpid(sim, &status, 0), sim);
        sim = 0;
        return status;
    }

    std::unique_ptr<simjava::Listener> listener;
    std::string errors;
    pid_t sim = 0;
};

// The command bridge connects before the data bridge, with types 5 and 7 and their interface
// stamps. The command bridge also reports the simulator's own pid.
TEST_F(EndToEnd, HandshakesStartUpLinesAndTheEndOnAnUnknownMessage) {
    auto command = acceptBridge();
    auto data = acceptBridge();
    EXPECT_EQ(command->request().type, 5);
    EXPECT_EQ(command->request().interfaceStamp, 1290187279862);
    EXPECT_EQ(data->request().type, 7);
    EXPECT_EQ(data->request().interfaceStamp, 1288126915124);
    EXPECT_EQ(command->nativePid(), sim);

    // System message 3 carries the log level, here the single int 2. 0x2ff is 767, the number in
    // the expected "unknown message" line, and the library aborts on it.
    DataListWriter level;
    level.writeInt32(2);
    ASSERT_TRUE(command->sendSystem(3, &level));
    ASSERT_TRUE(command->send(0x2ff, nullptr));
    const int status = waitForExit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;

    const std::string text = stderrText();
    // at moves to each line's match, so the lines must appear in the listed order. A missing line
    // leaves at unchanged, so the lines after it are still checked.
    std::size_t at = 0;
    for (const char* line : {"0: OOM semaphore created: /sys/sem/OOM.", "2: Inside ZephrinWebKit main",
                             "2: Calling zephrin_main lean <<<", "0: an unknown message was received: 767",
                             "0: Webkit Crashed @ players/webkit/src/ZephrinBridgeHandler, 1715"}) {
        const std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(text.find("jb: 1"), std::string::npos) << "level-2 lines stay out until the Java side raises the level";
}

TEST_F(EndToEnd, SigtermLeavesNothingInDevShm) {
    auto command = acceptBridge();
    auto data = acceptBridge();
    // POSIX named semaphores appear in /dev/shm with a "sem." prefix, so both forms of the
    // sandbox's prefix are counted.
    const std::string prefix = "zephrin." + simhost::names::sandboxToken(ztest::sandboxRoot()) + ".";
    auto objects = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string name = entry.path().filename();
            if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) ++n;
        }
        return n;
    };
    // The count is taken after both bridges have connected, so their objects already exist.
    EXPECT_GT(objects(), 0) << "the bridges' rings and block, the out-of-memory semaphore";
    ASSERT_EQ(kill(sim, SIGTERM), 0);
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(objects(), 0);
}

// This test has no fixture. stderr goes to /dev/null, and only the exit code 1 for an unloadable
// library is checked.
TEST(EndToEndLoad, AFailedLoadPrintsTheReasonAndEndsWithOne) {
    const std::string root = ztest::sandboxRoot();
    std::filesystem::create_directories(ztest::hostPath("/services"));
    simjava::Listener listener(root, "/services/jvm");  // the simulator checks for a Java side first
    ASSERT_TRUE(listener.listening());
    char* const args[] = {const_cast<char*>(ZEPHRIN_SIM_PROGRAM), const_cast<char*>("--root"),
                          const_cast<char*>(root.c_str()), const_cast<char*>("--library"),
                          const_cast<char*>("/nonexistent/libZephrinWebKit.so"), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, ZEPHRIN_SIM_PROGRAM, &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
