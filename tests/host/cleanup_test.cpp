// A test program that is stopped mid-run (SIGINT, SIGTERM, or its own watchdog before a ctest
// time-out) leaves nothing behind: its sandbox root, named semaphores and shared memory go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "run_program.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "zlibc/syscalls.h"

namespace {

// The host's objects of a sandbox in /dev/shm.
int objectsOf(const std::string& root) {
    const std::string token = simhost::names::sandboxToken(root);
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = e.path().filename().string();
        n += name.find("zephrin." + token + ".") != std::string::npos;
    }
    return n;
}

// Run only as the child of the test below: makes host objects, says where its root is, waits.
TEST(Cleanup, DISABLED_MakeObjectsAndWait) {
    ASSERT_NE(zlibc::sem_open("/sys/sem/a", zlibc::host::kOpenCreate, 0600, 1), nullptr);
    ASSERT_NE(zlibc::sem_open("/sys/sem/b", zlibc::host::kOpenCreate, 0600, 1), nullptr);
    const int id = zlibc::shmget(zlibc::ftok("BridgeManager", zlibc::getpid()), 0x2000, 0x41000);
    ASSERT_GE(id, 0);
    ASSERT_NE(zlibc::shmat(id, nullptr, 0), nullptr);
    ztest::writeFile("/tmp/file", "x");
    std::printf("%s\n", ztest::sandboxRoot().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST(Cleanup, AStoppedTestProgramLeavesNothingBehind) {
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
        SCOPED_TRACE(stop);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], 1);
            ::unsetenv("ZEPHRIN_ROOT");
            // SIGALRM: the watchdog of a one-second budget does the stopping.
            ::setenv("ZEPHRIN_TEST_TIMEOUT", stop == SIGALRM ? "3" : "120", 1);
            ::execl("/proc/self/exe", "cleanup", "--gtest_also_run_disabled_tests",
                    "--gtest_filter=Cleanup.DISABLED_MakeObjectsAndWait", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string output, line, root;
        char c;
        while (root.empty() && ::read(out[0], &c, 1) == 1) {
            output += c;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind('/', 0) == 0) root = line;
            line.clear();
        }
        ASSERT_TRUE(std::filesystem::exists(root + "/tmp/file")) << output;
        EXPECT_EQ(objectsOf(root), 3);
        if (stop != SIGALRM) ::kill(child, stop);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_EQ(objectsOf(root), 0);
    }
}

}  // namespace
