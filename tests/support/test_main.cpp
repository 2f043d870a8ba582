// main() of every test program: a fresh sandbox root per process, handed to the simulated host
// through ZEPHRIN_ROOT (the host reads it on first use), removed when the process exits. The
// sandbox's host objects outside it (named semaphores and shared memory in /dev/shm, also those
// a death test's child left behind) go with it, and a process that aborts or is stopped
// (SIGABRT, SIGINT, SIGTERM, SIGHUP) removes both on its way out (the handler uses only system
// calls) and then ends by the same signal. A ctest time-out kills with SIGKILL, which no process
// can clean up after, so under ctest (ZEPHRIN_TEST_TIMEOUT, set by zephrin_test to the test's
// time-out) a watchdog ends the program with SIGALRM two seconds earlier, cleaning up too.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "simhost/names.h"
#include "simhost/sandbox_removal.h"
#include "zlibc/stdlib.h"

namespace ztest {
void setSandboxRootForTests(const std::string& root);
}

namespace hollowreed::bridge {
[[gnu::weak]] void setGiveUpFactorForTests(int factor);
}

namespace {
pid_t gOwner = 0;
char gRootPath[4096];
char gShmPrefix[64];  // "zephrin.<token>." (shared memory), with "sem." before it (semaphores)

void removeRoot() {
    if (gRootPath[0] == 0 || getpid() != gOwner) return;
    simhost::removeSandbox(gRootPath, gShmPrefix);
}

void removeRootAndEnd(int signal) {
    if (signal == SIGALRM) {
        static const char kLine[] = "test_main: the test ran out of time; its sandbox is removed\n";
        [[maybe_unused]] const ssize_t n = write(2, kLine, sizeof kLine - 1);
    }
    removeRoot();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Before any other static initialiser of the program (the main heap's set-up logs), the host
// is told to keep its debug lines off stderr, so that test discovery (--gtest_list_tests) prints
// nothing but the list. ZEPHRIN_HOST_VERBOSE turns the lines back on.
__attribute__((constructor(101))) void quietHostFromTheStart() {
    if (std::getenv("ZEPHRIN_HOST_VERBOSE") == nullptr) setenv("ZEPHRIN_HOST_QUIET", "1", 1);
}

// The bridge's ring transfers give up after about 1.44 s without progress; on a loaded machine a
// peer may not run for that long. Tests stretch it by the factor ZEPHRIN_TEST_BRIDGE_PATIENCE,
// 10 unless the environment gives another (1: the real give-up); the peers a test starts (the
// Java-side stand-in) inherit the variable. Weak: a program without the bridge has none.
void stretchTheBridgeGiveUp() {
    setenv("ZEPHRIN_TEST_BRIDGE_PATIENCE", "10", 0);
    if (hollowreed::bridge::setGiveUpFactorForTests != nullptr)
        hollowreed::bridge::setGiveUpFactorForTests(std::atoi(std::getenv("ZEPHRIN_TEST_BRIDGE_PATIENCE")));
}

bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--gtest_internal_run_death_test", 0) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    stretchTheBridgeGiveUp();
    // A death test's child re-runs this program: it works in its parent's root (inherited
    // through ZEPHRIN_ROOT), which the parent removes, since the child may never exit cleanly.
    const bool child = isDeathTestChild(argc, argv) && std::getenv("ZEPHRIN_ROOT") != nullptr;
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (child) {
        ztest::setSandboxRootForTests(std::getenv("ZEPHRIN_ROOT"));
        return RUN_ALL_TESTS();
    }
    std::string root = (std::filesystem::temp_directory_path() / "zephrin-test-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) return 2;
    gOwner = getpid();
    std::snprintf(gRootPath, sizeof gRootPath, "%s", root.c_str());
    // The sandbox's secret is made here, so the objects named by it can be found at exit.
    std::snprintf(gShmPrefix, sizeof gShmPrefix, "zephrin.%s.", simhost::names::sandboxToken(root).c_str());
    for (const char* dir : {"/sys", "/tmp", "/dev", "/etc", "/media", "/media/mmc", "/media/usd"})
        std::filesystem::create_directories(root + dir);
    setenv("ZEPHRIN_ROOT", root.c_str(), 1);
    ztest::setSandboxRootForTests(root);
    std::atexit(removeRoot);
    for (int stop : {SIGABRT, SIGINT, SIGTERM, SIGHUP, SIGALRM}) signal(stop, removeRootAndEnd);
    if (const char* timeout = std::getenv("ZEPHRIN_TEST_TIMEOUT"); timeout != nullptr && std::atoi(timeout) > 2)
        alarm(static_cast<unsigned>(std::atoi(timeout) - 2));
    // Asked by tools/check_heaps.py: which heap this program's allocation seam reaches.
    if (std::getenv("ZEPHRIN_REPORT_HEAP") != nullptr) {
        std::printf("%s\n", zlibc::malloc_reaches_main_heap() ? "main" : "glibc");
        return 0;
    }
    return RUN_ALL_TESTS();
}
