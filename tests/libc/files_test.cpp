// errno through the control block, the working directory, access checks, directory streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/dirent.h"
#include "zlibc/errno.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"
#include "zlibc/unistd.h"

namespace {

namespace h = zlibc::host;

// The errno word is the first field of the control block, so the accessor's address equals
// GetTcb(). A new thread starts at 0, and its set_errno leaves the main thread's value alone.
TEST(Errno, LivesAtTheStartOfEachThreadsControlBlock) {
    EXPECT_EQ(static_cast<void*>(zlibc::_last_error_accessor()), static_cast<void*>(GetTcb()));
    zlibc::set_errno(17);
    EXPECT_EQ(GetTcb()->err, 17);
    EXPECT_EQ(zlibc::get_errno(), 17);
    std::thread([] {
        EXPECT_EQ(zlibc::get_errno(), 0);
        zlibc::set_errno(4);
    }).join();
    EXPECT_EQ(zlibc::get_errno(), 17);
}

// The mode argument is read only with the create flag: a caller without it passes none, and the
// host then sees a mode word of 0.
TEST(Open, ReadsTheModeOnlyWithTheCreateFlag) {
    std::vector<std::uintptr_t> modes;
    // The hook records the third host argument, the mode word. It returns no value, and both opens
    // still succeed.
    simhost::setHook(h::kOpen, [&modes](const simhost::Args& a) -> std::optional<std::intptr_t> {
        modes.push_back(static_cast<std::uintptr_t>(a.a[2]));
        return std::nullopt;
    });
    const int created = zlibc::open("/tmp/f", h::kOpenWriteOnly | h::kOpenCreate, 0640u);
    ASSERT_GE(created, 0);
    zlibc::close(created);
    const int opened = zlibc::open("/tmp/f", h::kOpenReadOnly);
    ASSERT_GE(opened, 0);
    zlibc::close(opened);
    simhost::clearHooks();
    EXPECT_EQ(modes, (std::vector<std::uintptr_t>{0640u, 0u}));
}

TEST(Getcwd, IsAlwaysTheRoot) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // A size of 2 holds "/" and its zero. A size of 1 fails with EINVAL and leaves buf untouched,
    // and a null buffer fails with EFAULT.
    EXPECT_EQ(zlibc::getcwd(buf, 2), buf);
    EXPECT_STREQ(buf, "/");
    buf[0] = 'x';
    EXPECT_EQ(zlibc::getcwd(buf, 1), nullptr);
    EXPECT_EQ(zlibc::get_errno(), h::kEINVAL);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(zlibc::getcwd(nullptr, 10), nullptr);
    EXPECT_EQ(zlibc::get_errno(), h::kEFAULT);
}

TEST(Access, TestsAnyOwnerPermissionBit) {
    ztest::writeFile("/tmp/none", "");
    ztest::writeFile("/tmp/ro", "");
    ztest::writeFile("/tmp/x", "");
    // The owner bits are set to none, read only and execute only, through the host paths.
    ASSERT_EQ(::chmod(ztest::hostPath("/tmp/none").c_str(), 0), 0);
    ASSERT_EQ(::chmod(ztest::hostPath("/tmp/ro").c_str(), 0400), 0);
    ASSERT_EQ(::chmod(ztest::hostPath("/tmp/x").c_str(), 0100), 0);
    struct {
        const char* path;
        int mode;
        int result;
        int err;  // 0: errno not looked at
    } cases[] = {
        {"/tmp/none", 1, 0, 0},                // existence only
        {"/tmp/none", 0x20, -1, 0},
        {"/tmp/none", 0, -1, 0},               // not existence: the bits are tested
        {"/tmp/ro", 0x20, 0, 0},
        {"/tmp/ro", 0x10, 0, 0},               // any bit will do
        {"/tmp/x", 0x38, 0, 0},
        {"/tmp", 0x08, 0, 0},
        {"/tmp/ro", 0x02, -1, h::kEINVAL},     // outside 0x39
        {"/tmp/ro", 0x40, -1, h::kEINVAL},
        {"/tmp/missing", 1, -1, h::kENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        // errno is cleared first, so only a value set by this call is checked.
        zlibc::set_errno(0);
        EXPECT_EQ(zlibc::access(c.path, c.mode), c.result);
        if (c.err != 0) {
            EXPECT_EQ(zlibc::get_errno(), c.err);
        }
    }
}

// Reads until readdir returns null. A set makes the order of entries irrelevant.
std::set<std::string> list(zlibc::DIR* dir) {
    std::set<std::string> names;
    while (zlibc::dirent* e = zlibc::readdir(dir)) names.insert(e->d_name);
    return names;
}

TEST(DirectoryStreams, ListOpenAndClose) {
    ztest::writeFile("/tmp/d/a", "");
    ztest::writeFile("/tmp/d/b", "");
    zlibc::DIR* dir = zlibc::opendir("/tmp/d");
    ASSERT_NE(dir, nullptr);
    // The stream carries a magic word and a copy of the path, and its entry starts 8 bytes in.
    EXPECT_EQ(dir->magic, 0xa0b0c0d0u);
    EXPECT_STREQ(dir->path, "/tmp/d");
    EXPECT_EQ(reinterpret_cast<char*>(&dir->entry) - reinterpret_cast<char*>(dir), 8);
    EXPECT_EQ(list(dir), (std::set<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(zlibc::readdir(dir), nullptr);
    const int fd = dir->fd;
    EXPECT_EQ(zlibc::closedir(dir), 0);
    EXPECT_EQ(zlibc::sys_fd_check(fd), -1);  // the descriptor went with it

    EXPECT_EQ(zlibc::opendir("/tmp/missing"), nullptr);
    EXPECT_EQ(zlibc::opendir(nullptr), nullptr);
    EXPECT_EQ(zlibc::readdir(nullptr), nullptr);
    EXPECT_EQ(zlibc::closedir(nullptr), 0);
    // A value-initialized DIR yields no entry, and closing it returns 0 while leaving descriptor 1
    // open.
    zlibc::DIR notOpen{};
    notOpen.fd = 1;
    EXPECT_EQ(zlibc::readdir(&notOpen), nullptr);
    EXPECT_EQ(zlibc::closedir(&notOpen), 0);
    EXPECT_EQ(zlibc::sys_fd_check(1), 1);
}

TEST(DirectoryStreams, PathsOf1024CharactersAreNotTried) {
    // Builds a path of exactly 1023 characters from "/tmp" and components of at most 200 'p's.
    std::string path = "/tmp";
    while (path.size() < 1023) path += "/" + std::string(std::min<std::size_t>(200, 1023 - path.size() - 1), 'p');
    ASSERT_EQ(path.size(), 1023u);
    std::filesystem::create_directories(ztest::hostPath(path));
    ztest::writeFile(path + "/leaf", "");

    zlibc::DIR* dir = zlibc::opendir(path.c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(list(dir).count("leaf"), 1u);
    EXPECT_EQ(zlibc::closedir(dir), 0);

    // With a trailing '/' the path reaches 1024 characters, and opendir fails without any host
    // open call.
    const auto opens = simhost::callCount(h::kOpen);
    EXPECT_EQ(zlibc::opendir((path + "/").c_str()), nullptr);
    EXPECT_EQ(simhost::callCount(h::kOpen), opens);
}

}  // namespace
