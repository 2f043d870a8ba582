#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace {

namespace h = zlibc::host;

// A listening socket where the Java side would listen.
int listenAt(const std::string& simulatedPath) {
    const std::string path = ztest::hostPath(simulatedPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

TEST(HostChannel, OpenConnectsToTheJavaSide) {
    EXPECT_EQ(zlibc::open("/services/jvm", h::kOpenReadWrite), -1);  // nobody listens yet
    EXPECT_EQ(zlibc::get_errno(), h::kENOENT);

    const int listener = listenAt("/services/jvm");
    const int channel = zlibc::open("/services/jvm", h::kOpenReadWrite);
    ASSERT_GE(channel, 0);
    const int java = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(java, 0);

    char buf[100];
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), -1);  // non-blocking
    EXPECT_EQ(zlibc::get_errno(), h::kEAGAIN);

    const std::string one(28, 'a'), two(28, 'b');
    ASSERT_EQ(::send(java, one.data(), 28, 0), 28);
    ASSERT_EQ(::send(java, two.data(), 28, 0), 28);
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), 28);  // one read, one datagram
    EXPECT_EQ(std::string(buf, 28), one);
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), 28);
    EXPECT_EQ(std::string(buf, 28), two);

    EXPECT_EQ(zlibc::write(channel, one.data(), 28), 28);
    EXPECT_EQ(::recv(java, buf, sizeof buf, 0), 28);

    ::close(java);
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), 0);  // the end of the channel
    EXPECT_EQ(zlibc::write(channel, one.data(), 28), -1);  // and no SIGPIPE
    EXPECT_EQ(zlibc::get_errno(), h::kEPIPE);
    EXPECT_EQ(zlibc::close(channel), 0);
    ::close(listener);
}

// A Java side that stops sending without closing: what it sent still arrives, then the channel
// reports the hang-up with its end of file, so a reader waiting for readability does not spin.
TEST(HostChannel, AJavaSideThatStopsSendingHangsUp) {
    const int listener = listenAt("/services/jvm");
    const int channel = zlibc::open("/services/jvm", h::kOpenReadWrite);
    ASSERT_GE(channel, 0);
    const int java = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(java, 0);
    const std::string one(28, 'a');
    ASSERT_EQ(::send(java, one.data(), 28, 0), 28);
    ASSERT_EQ(::shutdown(java, SHUT_WR), 0);
    zlibc::pollfd record{channel, h::kPollIn, 0};
    EXPECT_EQ(zlibc::poll(&record, 1, 0), 1);
    EXPECT_EQ(record.revents, h::kPollIn | h::kPollHup);
    char buf[100];
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), 28);
    EXPECT_EQ(zlibc::read(channel, buf, sizeof buf), 0);
    zlibc::pollfd writable{channel, h::kPollOut, 0};  // its own sending is not hung up
    EXPECT_EQ(zlibc::poll(&writable, 1, 0), 1);
    EXPECT_EQ(writable.revents, h::kPollOut);
    EXPECT_EQ(zlibc::write(channel, one.data(), 28), 28);
    zlibc::close(channel);
    ::close(java);
    ::close(listener);
}

// Once the process has had channels and none is open any more (each closed here or ended by the
// Java side: its end of file, or a reset), the host says so.
TEST(HostChannel, TheEndOfEveryChannelIsSaid) {
    const int ended = simhost::channelsEndedDescriptor();
    ASSERT_GE(ended, 0);
    std::uint64_t count = 0;
    while (::read(ended, &count, sizeof count) > 0) {  // the ends of earlier tests' channels
    }
    const auto said = [ended] {
        pollfd record{ended, POLLIN, 0};
        return ::poll(&record, 1, 0) == 1;
    };
    const int listener = listenAt("/services/jvm");
    const int first = zlibc::open("/services/jvm", h::kOpenReadWrite);
    const int second = zlibc::open("/services/jvm", h::kOpenReadWrite);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int javaFirst = ::accept(listener, nullptr, nullptr), javaSecond = ::accept(listener, nullptr, nullptr);
    // The Java side goes with a datagram of ours unread: the channel is reset, which reads as its end.
    EXPECT_EQ(zlibc::write(first, "datagram", 8), 8);
    ::close(javaFirst);
    char buf[28];
    EXPECT_EQ(zlibc::read(first, buf, sizeof buf), 0);
    EXPECT_EQ(zlibc::write(first, "late", 4), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kEPIPE);
    EXPECT_FALSE(said()) << "one channel is still open";
    EXPECT_EQ(zlibc::close(second), 0);
    EXPECT_TRUE(said());
    zlibc::close(first);
    ::close(javaSecond);
    ::close(listener);
}

TEST(HostChannel, TheJavaSideMayListenElsewhereInTheSandbox) {
    simhost::setChannelSocket("/tmp/java/channel");
    const int listener = listenAt("/tmp/java/channel");
    const int channel = zlibc::open("/services/jvm", h::kOpenReadWrite);
    EXPECT_GE(channel, 0);
    zlibc::close(channel);
    ::close(listener);
}

// A socket outside the sandbox, planted as the last component of the channel's place (a link),
// is never connected: the handshake cannot leave the sandbox.
TEST(HostChannel, ALinkPlantedAsTheSocketIsNotFollowed) {
    char outside[] = "/tmp/zephrin-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string target = std::string(outside) + "/jvm";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.c_str());
    const int foreign = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::bind(foreign, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(foreign, 4), 0);
    std::filesystem::create_directories(ztest::hostPath("/services"));
    std::filesystem::create_symlink(target, ztest::hostPath("/services/jvm"));

    EXPECT_EQ(zlibc::open("/services/jvm", h::kOpenReadWrite), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kELOOP);
    EXPECT_LT(::accept(foreign, nullptr, nullptr), 0);  // nothing reached the outside socket
    EXPECT_EQ(errno, EAGAIN);

    // A regular file there is no channel either.
    std::filesystem::remove(ztest::hostPath("/services/jvm"));
    ztest::writeFile("/services/jvm", "x");
    EXPECT_EQ(zlibc::open("/services/jvm", h::kOpenReadWrite), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kEIO);  // ECONNREFUSED
    ::close(foreign);
    std::filesystem::remove_all(outside);
}

TEST(HostFifo, MkfifoMakesANamedPipeInTheSandbox) {
    ASSERT_EQ(zlibc::mkdir("/sys/fifo", 0700), 0);
    ASSERT_EQ(zlibc::mkfifo("/sys/fifo/bridge_5_1", 0600), 0);
    struct ::stat st;
    ASSERT_EQ(::stat(ztest::hostPath("/sys/fifo/bridge_5_1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zlibc::mkfifo("/sys/fifo/bridge_5_1", 0600), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kEEXIST);

    const int r = zlibc::open("/sys/fifo/bridge_5_1", h::kOpenReadOnly | h::kOpenNonBlock);
    const int w = zlibc::open("/sys/fifo/bridge_5_1", h::kOpenWriteOnly | h::kOpenNonBlock);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    char c = 0;
    EXPECT_EQ(zlibc::read(r, &c, 1), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kEAGAIN);
    EXPECT_EQ(zlibc::write(w, "x", 1), 1);
    EXPECT_EQ(zlibc::read(r, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    zlibc::close(r);
    zlibc::close(w);
    EXPECT_EQ(zlibc::unlink("/sys/fifo/bridge_5_1"), 0);
}

}  // namespace
