#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "simhost/host.h"
#include "simhost/names.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace zlibc {
namespace {

int err() { return gate::tcb()->err; }
bool failed(sem_t* s) { return s == nullptr || s == reinterpret_cast<sem_t*>(-1); }

// The POSIX semaphores of this sandbox, as Linux keeps them in /dev/shm (tests running beside
// this one make semaphores of their own sandboxes meanwhile).
std::vector<std::string> sandboxSemaphores() {
    const std::string prefix = "sem.zephrin." + simhost::names::sandboxToken(simhost::root()) + ".";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    return names;
}

TEST(HostSemaphores, HostNamesBecomeFlatNamesWithTheSandboxToken) {
    const auto before = sandboxSemaphores();
    sem_t* s = sem_open("/sys/sem/Fifo.5.1234.O2I", host::kOpenCreate, 0600, 1);
    ASSERT_FALSE(failed(s));
    std::string made;
    for (const auto& n : sandboxSemaphores())
        if (std::find(before.begin(), before.end(), n) == before.end()) made = n;
    ASSERT_FALSE(made.empty());
    // "sem." + "zephrin." + 32 hex digits + "." + the host name with dots for slashes
    EXPECT_EQ(made.size(), 4 + 8 + 32 + 1 + std::string("sys.sem.Fifo.5.1234.O2I").size()) << made;
    EXPECT_EQ(made.substr(made.size() - 24), ".sys.sem.Fifo.5.1234.O2I");
    struct ::stat st;
    ASSERT_EQ(::stat(("/dev/shm/" + made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second sandbox root gives another name for the same host name.
    const std::string root = simhost::root();
    std::filesystem::create_directory(root + "/other");
    simhost::setRoot(root + "/other");
    sem_t* other = sem_open("/sys/sem/Fifo.5.1234.O2I", host::kOpenCreate, 0600, 0);
    ASSERT_FALSE(failed(other));
    EXPECT_EQ(sem_trywait(other), -1);  // not the first one, whose value is 1
    EXPECT_EQ(sem_close(other), 0);
    EXPECT_EQ(sem_unlink("/sys/sem/Fifo.5.1234.O2I"), 0);
    simhost::setRoot(root);

    EXPECT_EQ(sem_close(s), 0);
    EXPECT_EQ(sem_unlink("/sys/sem/Fifo.5.1234.O2I"), 0);
    EXPECT_EQ(::stat(("/dev/shm/" + made).c_str(), &st), -1);
}

TEST(HostSemaphores, LockOperations) {
    const char* name = "/sys/sem/lock";
    sem_t* s = sem_open(name, host::kOpenCreate, 0600, 1);
    ASSERT_FALSE(failed(s));
    sem_t* again = sem_open(name, 0, 0, 0);  // opening an existing one needs no create flag
    ASSERT_FALSE(failed(again));
    EXPECT_NE(again, s);
    EXPECT_EQ(sem_trywait(s), 0);
    EXPECT_EQ(sem_trywait(again), -1);
    EXPECT_EQ(err(), host::kEAGAIN);
    std::int64_t now = 0;
    ASSERT_EQ(sys_time_ms(&now), 0);
    now += 20;
    const timespec deadline{static_cast<std::int32_t>(now / 1000), static_cast<std::int32_t>(now % 1000 * 1000000)};
    EXPECT_EQ(sem_timedwait(again, &deadline), -1);
    EXPECT_EQ(err(), host::kETIMEDOUT);
    EXPECT_EQ(sem_post(s), 0);
    EXPECT_EQ(sem_wait(again), 0);
    EXPECT_EQ(sem_post(again), 0);
    EXPECT_EQ(sem_close(again), 0);
    EXPECT_EQ(sem_close(again), -1);  // the handle is gone
    EXPECT_EQ(err(), host::kEINVAL);
    EXPECT_EQ(sem_post(again), -1);
    EXPECT_EQ(sem_close(s), 0);
    EXPECT_EQ(sem_unlink(name), 0);
    EXPECT_EQ(sem_unlink(name), -1);
    EXPECT_EQ(err(), host::kENOENT);
}

TEST(HostSemaphores, OpenFailures) {
    EXPECT_TRUE(failed(sem_open("/sys/sem/none", 0, 0, 0)));
    EXPECT_EQ(err(), host::kENOENT);
    sem_t* s = sem_open("/sys/sem/x", host::kOpenCreate, 0600, 0);
    ASSERT_FALSE(failed(s));
    EXPECT_TRUE(failed(sem_open("/sys/sem/x", host::kOpenCreate | host::kOpenExclusive, 0600, 0)));
    EXPECT_EQ(err(), host::kEEXIST);
    EXPECT_TRUE(failed(sem_open("", host::kOpenCreate, 0600, 0)));
    EXPECT_EQ(err(), host::kEINVAL);
    EXPECT_TRUE(failed(sem_open(std::string(300, 'n').c_str(), host::kOpenCreate, 0600, 0)));
    EXPECT_EQ(err(), host::kENAMETOOLONG);
    EXPECT_EQ(sem_close(s), 0);
    EXPECT_EQ(sem_unlink("/sys/sem/x"), 0);
}

// What a process made goes with it, and only that: a child (as a simulator would) makes a
// semaphore, opens one that was there before without the exclusive flag, makes a block and a
// named pipe, makes and removes one more semaphore, and removes what it made on its way out.
TEST(HostObjects, AProcessRemovesWhatItMadeAndNothingElse) {
    const std::string root = simhost::root();
    const std::string before = simhost::names::semaphoreName(root, "/sys/sem/before");
    sem_t* there = reinterpret_cast<sem_t*>(::sem_open(before.c_str(), O_CREAT | O_EXCL, 0600, 1));
    ASSERT_NE(reinterpret_cast<void*>(there), SEM_FAILED);
    ASSERT_EQ(mkdir("/sys", 0700) == 0 || err() == host::kEEXIST, true);
    ASSERT_EQ(mkdir("/sys/fifo", 0700) == 0 || err() == host::kEEXIST, true);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool made = !failed(sem_open("/sys/sem/made", host::kOpenCreate, 0600, 1)) &&
                          !failed(sem_open("/sys/sem/before", host::kOpenCreate, 0600, 1)) &&
                          !failed(sem_open("/sys/sem/gone", host::kOpenCreate | host::kOpenExclusive, 0600, 1)) &&
                          sem_unlink("/sys/sem/gone") == 0 &&
                          shmat(shmget(ftok("BridgeManager", getpid()), 0x1000, 0x41000), nullptr, 0) != nullptr &&
                          mkfifo("/sys/fifo/bridge_5_child", 0600) == 0;
        simhost::removeCreatedObjects();
        ::_exit(made ? 0 : 3);  // no exit handlers: the removal above is all
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto exists = [](const std::string& file) { return std::filesystem::exists("/dev/shm/" + file); };
    EXPECT_FALSE(exists("sem." + simhost::names::semaphoreName(root, "/sys/sem/made").substr(1)));
    EXPECT_TRUE(exists("sem." + before.substr(1))) << "opened, not made: it stays";
    EXPECT_FALSE(exists(simhost::names::sharedMemoryName(root, "BridgeManager", child).substr(1)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/sys/fifo/bridge_5_child")));
    ::sem_unlink(before.c_str());
}

// A child that makes semaphores, runs `body` and ends with its answer, removing nothing itself
// (no exit handlers); the parent then finds none of them left in /dev/shm.
template <typename Body>
void inChildNothingLeft(Body body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(sandboxSemaphores().size(), 0u);
}

// Every object made is recorded, also past the record's first table of slots: 600 made, 600
// removed.
TEST(HostObjects, EveryObjectMadeIsRemovedHoweverMany) {
    ASSERT_EQ(sandboxSemaphores().size(), 0u);
    inChildNothingLeft([] {
        for (int i = 0; i < 600; ++i)
            if (failed(sem_open(("/sys/sem/many." + std::to_string(i)).c_str(), host::kOpenCreate, 0600, 1))) return 3;
        simhost::removeCreatedObjects();
        return 0;
    });
}

// Making and the removal are exclusive: a thread that makes semaphores while the process's end
// removes what it made finds its next make refused (4, the process is ending), and nothing it
// made is left; nor is a semaphore removed twice (the process's own unlink is refused too).
TEST(HostObjects, NothingIsMadeOnceTheRemovalBegan) {
    ASSERT_EQ(sandboxSemaphores().size(), 0u);
    inChildNothingLeft([] {
        std::atomic<int> made{0};
        int refusal = 0;
        std::thread maker([&] {
            for (int i = 0; i < 100000; ++i) {
                if (failed(sem_open(("/sys/sem/race." + std::to_string(i)).c_str(), host::kOpenCreate, 0600, 1))) {
                    refusal = err();
                    return;
                }
                made.fetch_add(1);
            }
        });
        while (made.load() < 50) std::this_thread::yield();
        simhost::removeCreatedObjects();
        maker.join();
        if (refusal != host::kEINTR) return 3;
        if (sem_unlink("/sys/sem/race.0") != -1 || err() != host::kEINTR) return 4;
        return 0;
    });
}

// The exit call while another thread ends the process (the simulator's end on a signal) waits
// for that end rather than remove and end at the same time.
TEST(HostObjects, TheExitCallWaitsForAnEndUnderWay) {
    inChildNothingLeft([] {
        if (failed(sem_open("/sys/sem/ending", host::kOpenCreate, 0600, 1))) return 3;
        simhost::beginEnd();
        std::thread exiting([] { _exit(5); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        simhost::removeCreatedObjects();
        ::_exit(0);
    });
}

}  // namespace
}  // namespace zlibc
