#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "debug_lines.h"
#include "bridge/WakePipe.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::WakePipe;
namespace h = zlibc::host;

bool logged(const std::string& text) {
    for (const auto& l : simhost::debugLines())
        if (l.level == 0 && l.text == text) return true;
    return false;
}

TEST(BridgeDirectories, CreatedPrivateAndExistingOnesCount) {
    ASSERT_TRUE(hollowreed::bridge::createBridgeDirectories());
    for (const char* dir : {"/sys/fifo", "/sys/sem"}) {
        struct ::stat st;
        ASSERT_EQ(::stat(ztest::hostPath(dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_TRUE(hollowreed::bridge::createBridgeDirectories());
    simhost::failNext(h::kMkdir, h::kEACCES);
    EXPECT_FALSE(hollowreed::bridge::createBridgeDirectories());
    EXPECT_TRUE(logged("failed to create /sys dir: 13"));
}

TEST(WakePipe, WakesAndDrains) {
    ASSERT_TRUE(hollowreed::bridge::createBridgeDirectories());
    WakePipe pipe;
    ASSERT_TRUE(pipe.open(5, 0x1234));
    EXPECT_STREQ(pipe.name(), "/sys/fifo/bridge_5_1234");
    struct ::stat st;
    ASSERT_EQ(::stat(ztest::hostPath(pipe.name()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (int i = 0; i < 20; ++i) pipe.wake();
    pipe.drain();  // 16 of them
    char bytes[8] = {};
    EXPECT_EQ(zlibc::read(pipe.readFd(), bytes, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "xxxx");
    EXPECT_EQ(zlibc::read(pipe.readFd(), bytes, sizeof bytes), -1);  // empty, and it does not block

    // A full pipe is ignored.
    std::string full(4096, 'x');
    while (zlibc::write(pipe.writeFd(), full.data(), full.size()) > 0) {
    }
    pipe.wake();

    const std::string path = ztest::hostPath(pipe.name());
    pipe.close();
    EXPECT_EQ(pipe.readFd(), -1);
    EXPECT_STREQ(pipe.name(), "");
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(WakePipe, FailuresAreLoggedAndLeaveNothingBehind) {
    ASSERT_TRUE(hollowreed::bridge::createBridgeDirectories());
    struct ::stat st;
    WakePipe pipe;
    simhost::failNext(h::kMkfifo, h::kEACCES);
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to create pipe: 13"));
    EXPECT_STREQ(pipe.name(), "");

    simhost::failNext(h::kOpen, h::kEACCES);
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to open fifo for reading: 13"));
    EXPECT_NE(::stat(ztest::hostPath("/sys/fifo/bridge_7_1").c_str(), &st), 0);

    int opens = 0;
    simhost::setHook(h::kOpen, [&opens](const simhost::Args&) -> std::optional<std::intptr_t> {
        if (++opens != 2) return std::nullopt;
        zlibc::gate::tcb()->err = h::kENXIO;  // the write end fails
        return -1;
    });
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to open fifo for writing: 6"));
    EXPECT_EQ(pipe.readFd(), -1);
    EXPECT_NE(::stat(ztest::hostPath("/sys/fifo/bridge_7_1").c_str(), &st), 0);
}

}  // namespace
