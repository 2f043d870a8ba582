/*
 * Checks host-side naming and shared memory. Semaphore and block names come from the sandbox
 * root's secret token plus a host path or an ftok pair. shmget and shmat go through the host and
 * leave a POSIX shared memory object that a peer can open by that name. A process's normal exit
 * removes the blocks it created itself. The helpers read the calling thread's error from its Tcb
 * and test whether a named object exists by opening it read-only.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "maps.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

using namespace zlibc;

int lastError() {
    return gate::tcb()->err;
}

std::string blockName(const char* path, int id) {
    return simhost::names::sharedMemoryName(simhost::root(), path, id);
}

bool objectExists(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The token is the sandbox's random secret, made once in a 0600 file of the root and read back
// by every process of the sandbox; names are flat. A secret file that is not surely the
// sandbox's own names nothing.
TEST(Names, TheTokenIsTheSandboxSecretAndNamesAreFlat) {
    const std::string root = simhost::root() + "/names";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // The first call for this fresh root writes the 0600 secret file that the stat below finds.
    const std::string token = simhost::names::sandboxToken(root);
    ASSERT_EQ(token.size(), 32u);
    struct stat st;
    ASSERT_EQ(::stat((root + "/.zephrin-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(token, simhost::names::sandboxToken(simhost::root()));
    EXPECT_EQ(simhost::names::semaphoreName(root, "/sys/sem/Fifo.5.1234.O2I"),
              "/zephrin." + token + ".sys.sem.Fifo.5.1234.O2I");
    EXPECT_EQ(simhost::names::sharedMemoryName(root, "ZephrinWebKitHeap", 4242),
              "/zephrin." + token + ".shm.ZephrinWebKitHeap.4242");
    // Slashes in the name turn into dots, and a negative id is written with its sign.
    EXPECT_EQ(simhost::names::sharedMemoryName(root, "a/b", -1), "/zephrin." + token + ".shm.a.b.-1");
    // An empty root has no token.
    EXPECT_EQ(simhost::names::sandboxToken(""), "");

    // Another process of the sandbox (nothing cached there) reads the same secret.
    const pid_t child = ::fork();
    // The child's answer is its exit status: 0 when it reads back the same token.
    if (child == 0) ::_exit(simhost::names::sandboxToken(root) == token ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Secrets that others may read or change, or that are not plain files, are refused.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    // Three planted secrets: the right 32 characters but mode 0644, a symbolic link to a secret
    // that is itself accepted, and a 0600 file of three characters; each must yield no token.
    const std::vector<Case> cases = {
        {"readable by others", [](const std::string& p) { std::ofstream(p) << std::string(32, 'a'); ::chmod(p.c_str(), 0644); }},
        {"a symbolic link", [&](const std::string& p) { ::symlink((root + "/.zephrin-secret").c_str(), p.c_str()); }},
        {"short", [](const std::string& p) { std::ofstream(p) << "abc"; ::chmod(p.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        // The case's index in the vector gives each case its own fresh root.
        const std::string other = simhost::root() + "/planted-" + std::to_string(&c - cases.data());
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        c.plant(other + "/.zephrin-secret");
        EXPECT_EQ(simhost::names::sandboxToken(other), "") << c.name;
        // Without a token, no name is made either.
        EXPECT_EQ(simhost::names::semaphoreName(other, "/sys/sem/x"), "") << c.name;
    }
}

TEST(SharedMemory, FtokNamesAKeyForEachPairWithoutAFile) {
    // Keys come from the name and id alone; the same pair gives the same key, and another id gives
    // another key.
    const key_t heap = ftok("ZephrinWebKitHeap", 17);
    const key_t bridge = ftok("BridgeManager", 17);
    EXPECT_GT(heap, 0);
    EXPECT_GT(bridge, 0);
    EXPECT_NE(heap, bridge);
    EXPECT_EQ(ftok("ZephrinWebKitHeap", 17), heap);
    EXPECT_NE(ftok("ZephrinWebKitHeap", 18), heap);
    // Empty, null and over-long names each fail with their own error code.
    EXPECT_EQ(ftok("", 1), -1);
    EXPECT_EQ(lastError(), host::kEINVAL);
    EXPECT_EQ(ftok(nullptr, 1), -1);
    EXPECT_EQ(lastError(), host::kEFAULT);
    EXPECT_EQ(ftok(std::string(300, 'x').c_str(), 1), -1);
    EXPECT_EQ(lastError(), host::kENAMETOOLONG);
    EXPECT_EQ(shmget(12345, 4096, 0x41000), -1);  // not a key of ftok
    EXPECT_EQ(lastError(), host::kENOENT);
}

TEST(SharedMemory, TheBlockIsAPrivateObjectAPeerOpensByName) {
    const int pid = zlibc::getpid();
    const int id = shmget(ftok("BridgeManager", pid), 0x2000, 0x41000);
    ASSERT_GT(id, 0);
    // A second shmget on the same key returns the first id, and the block keeps the first size,
    // 0x2000, as the peer's fstat shows.
    EXPECT_EQ(shmget(ftok("BridgeManager", pid), 0x1000, 0x41000), id);  // the same block
    auto* block = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(block, nullptr);
    std::strcpy(block + 0x1000, "through the host");

    const std::string name = blockName("BridgeManager", pid);
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0x2000);
    // The peer maps the object by name on its own, so the string written at offset 0x1000 through
    // the host's mapping shows that both see the same memory.
    auto* peer = static_cast<char*>(::mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    EXPECT_STREQ(peer + 0x1000, "through the host");
    ::munmap(peer, 0x2000);

    EXPECT_EQ(shmat(id, block, 0), nullptr);  // the host chooses the address
    EXPECT_EQ(lastError(), host::kEINVAL);
    EXPECT_EQ(shmat(id + 1, nullptr, 0), nullptr);
    EXPECT_EQ(shmdt(block), 0);
    // Detaching twice fails the second time with kEINVAL, as the block is no longer attached.
    EXPECT_EQ(shmdt(block), -1);
    EXPECT_EQ(lastError(), host::kEINVAL);
}

TEST(SharedMemory, AStaleObjectIsReplacedAndNormalExitRemovesTheBlock) {
    const int pid = zlibc::getpid();
    const std::string name = blockName("ZephrinWebKitHeap", pid);
    // A leftover object under the block's name, mode 0644 and holding "old", exists before the
    // child asks for the block.
    const int stale = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(::ftruncate(stale, 4096), 0);
    ASSERT_EQ(::write(stale, "old", 3), 3);
    ::close(stale);

    // A child that exits normally removes what it created; one that is killed leaves it behind.
    for (const bool normal : {true, false}) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int id = shmget(ftok("ZephrinWebKitHeap", pid), 0x10000, 0x43000);
            auto* block = static_cast<char*>(shmat(id, nullptr, 0));
            // A first byte of 0 shows the child got a new object rather than the leftover one that
            // starts with 'o'.
            if (block == nullptr || block[0] != 0) ::_exit(3);
            // std::exit ends the child normally, which removes its block; SIGKILL ends it without
            // that, so the object stays.
            if (normal) std::exit(0);
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (normal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_FALSE(objectExists(name));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_TRUE(objectExists(name));
        }
    }
    ::shm_unlink(name.c_str());
}

// A child forked after its parent created a block removes what it created itself at a normal
// exit, and leaves the parent's block alone.
TEST(SharedMemory, AForkedChildRemovesItsOwnBlocksOnly) {
    const int pid = zlibc::getpid();
    const int parentId = shmget(ftok("BridgeManager", pid), 0x1000, 0x41000);
    ASSERT_GT(parentId, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child keys its block with its own pid, so its name differs from the parent's.
        const int id = shmget(ftok("ZephrinWebKitHeap", ::getpid()), 0x1000, 0x43000);
        std::exit(id > 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string childName = blockName("ZephrinWebKitHeap", child);
    EXPECT_FALSE(objectExists(childName));
    EXPECT_TRUE(objectExists(blockName("BridgeManager", pid)));
    ::shm_unlink(childName.c_str());
}

TEST(Protection, MprotectTakesReadWriteExecuteBits) {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The protection argument takes read, write and execute bits: 1 gives r--, 7 gives rwx, and 8,
    // outside those bits, is refused with kEINVAL.
    EXPECT_EQ(zlibc::mprotect(page, 4096, 1), 0);
    EXPECT_EQ(ztest::protectionAt(page), "r--p");
    EXPECT_EQ(zlibc::mprotect(page, 4096, 7), 0);
    EXPECT_EQ(ztest::protectionAt(page), "rwxp");
    EXPECT_EQ(zlibc::mprotect(page, 4096, 8), -1);
    EXPECT_EQ(lastError(), host::kEINVAL);
    ::munmap(page, 4096);
}

}  // namespace
