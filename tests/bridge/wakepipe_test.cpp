/*
 * Tests the bridge's wake pipe on the simulated host. createBridgeDirectories makes /sys/fifo and
 * /sys/sem with mode 0700, and it returns false when mkdir fails. WakePipe::open makes a 0600 FIFO
 * whose name comes from its two arguments and opens both ends of it; wake and drain move bytes
 * through the pipe, and close removes the node. Failures are injected through simhost::failNext or
 * an open hook. Each test checks the level-0 debug line that was written and that no node is left
 * on disk. A node planted at the pipe's path is refused unless it is a FIFO.
 */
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

// Failures are checked by their message: this scans the simulated host's debug lines for an exact
// match at level 0.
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
    // A second call finds both directories already there and still returns true, so a directory
    // that already exists counts as made.
    EXPECT_TRUE(hollowreed::bridge::createBridgeDirectories());
    // failNext fails only the next mkdir. The logged line ends with the numeric code of the
    // injected error.
    simhost::failNext(h::kMkdir, h::kEACCES);
    EXPECT_FALSE(hollowreed::bridge::createBridgeDirectories());
    EXPECT_TRUE(logged("failed to create /sys dir: 13"));
}

TEST(WakePipe, WakesAndDrains) {
    ASSERT_TRUE(hollowreed::bridge::createBridgeDirectories());
    WakePipe pipe;
    // The name carries the first argument in decimal and the second in hex, so 0x1234 shows up as
    // "1234".
    ASSERT_TRUE(pipe.open(5, 0x1234));
    EXPECT_STREQ(pipe.name(), "/sys/fifo/bridge_5_1234");
    struct ::stat st;
    ASSERT_EQ(::stat(ztest::hostPath(pipe.name()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (int i = 0; i < 20; ++i) pipe.wake();
    // Twenty wakes queue twenty bytes. The test expects drain to take 16 of them, which leaves 4
    // 'x' bytes for the direct read below.
    pipe.drain();  // 16 of them
    char bytes[8] = {};
    EXPECT_EQ(zlibc::read(pipe.readFd(), bytes, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "xxxx");
    // A read on the emptied pipe returns -1 at once instead of waiting, which shows the read end
    // does not block.
    EXPECT_EQ(zlibc::read(pipe.readFd(), bytes, sizeof bytes), -1);  // empty, and it does not block

    // A full pipe is ignored.
    std::string full(4096, 'x');
    // Writes go on until the pipe takes no more. The wake that follows must then return without
    // blocking or failing.
    while (zlibc::write(pipe.writeFd(), full.data(), full.size()) > 0) {
    }
    pipe.wake();

    // The host path is saved first because close clears name() to the empty string.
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
    // When mkfifo fails, open returns false, logs, and leaves no name behind.
    simhost::failNext(h::kMkfifo, h::kEACCES);
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to create pipe: 13"));
    EXPECT_STREQ(pipe.name(), "");

    // Here the FIFO is made but opening its read end fails, so open must remove the node it just
    // created.
    simhost::failNext(h::kOpen, h::kEACCES);
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to open fifo for reading: 13"));
    EXPECT_NE(::stat(ztest::hostPath("/sys/fifo/bridge_7_1").c_str(), &st), 0);

    int opens = 0;
    // The hook returns nullopt to let the host run the first open, which is the read end. On the
    // second open it sets the thread's error to ENXIO and returns -1.
    simhost::setHook(h::kOpen, [&opens](const simhost::Args&) -> std::optional<std::intptr_t> {
        if (++opens != 2) return std::nullopt;
        zlibc::gate::tcb()->err = h::kENXIO;  // the write end fails
        return -1;
    });
    EXPECT_FALSE(pipe.open(7, 1));
    EXPECT_TRUE(logged("failed to open fifo for writing: 6"));
    // readFd is -1 again, so the read end that opened first was closed when the write end failed.
    EXPECT_EQ(pipe.readFd(), -1);
    EXPECT_NE(::stat(ztest::hostPath("/sys/fifo/bridge_7_1").c_str(), &st), 0);
}

// Only a pipe the bridge made itself is used: a stale pipe at the name is made anew, while a
// symbolic link (here to a file) or a plain file planted there fails with a clear line and stays
// as it was; nothing is ever written through it.
TEST(WakePipe, APlantedNodeIsNeverUsed) {
    ASSERT_TRUE(hollowreed::bridge::createBridgeDirectories());
    ztest::writeFile("/tmp/target", "kept");
    // This is the host path of the node that open(5, 9) will use.
    const std::string at = ztest::hostPath("/sys/fifo/bridge_5_9");
    struct Case {
        const char* name;
        bool planted;  // not a pipe: refused
    };
    for (const Case c : {Case{"link", true}, Case{"file", true}, Case{"stale pipe", false}}) {
        simhost::clearDebugLines();
        const std::string kind = c.name;
        // The node kinds are a symlink to /tmp/target, a regular file, and a real FIFO left over
        // from before.
        const int planted = kind == "link"   ? ::symlink(ztest::hostPath("/tmp/target").c_str(), at.c_str())
                         : kind == "file" ? (ztest::writeFile("/sys/fifo/bridge_5_9", "planted"), 0)
                                          : ::mkfifo(at.c_str(), 0600);
        ASSERT_EQ(planted, 0) << c.name;
        struct ::stat before;
        // lstat looks at the planted node itself, not at the target of a link.
        ASSERT_EQ(::lstat(at.c_str(), &before), 0);
        WakePipe pipe;
        EXPECT_EQ(pipe.open(5, 9), !c.planted) << c.name;
        if (c.planted) {
            EXPECT_TRUE(logged("/sys/fifo/bridge_5_9 exists and is not a named pipe")) << c.name;
            struct ::stat after;
            ASSERT_EQ(::lstat(at.c_str(), &after), 0) << c.name;
            // The inode is unchanged, so open neither removed nor replaced the node it refused.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
            ::unlink(at.c_str());
        } else {
            // A stale FIFO is made anew, so the pipe must open and take a wake.
            pipe.wake();
            pipe.close();
        }
    }
    // The link's target keeps its contents, so nothing was written through the link.
    EXPECT_EQ(ztest::readFile("/tmp/target"), "kept");
}

}  // namespace
