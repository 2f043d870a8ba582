// The Java-side program in a process of its own and both bridges of this process: 10,100
// datagrams (100 of them large) cross each way on each bridge, and both sides check every byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bridge/Bridge.h"
#include "quemo/iomultiplexer.h"
#include "bridge_support.h"
#include "sandbox.h"
#include "simjava/peer.h"
#include "zlibc/stdlib.h"

extern char** environ;

namespace {

using hollowreed::bridge::Bridge;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
namespace burst = simjava::burst;

constexpr int kCount = 10100;

class BurstBridge : public Bridge {
public:
    explicit BurstBridge(int type) : Bridge(type) {}
    std::int64_t interfaceStamp() override { return ztest::interfaceStampFor(type()); }
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override {
        if (type == burst::kResult) {
            javaGood = payload.readInt32();
        } else if (type == burst::kItem) {
            int length = 0;
            std::uint8_t* bytes = payload.readByteArray(&length);
            const auto want = burst::item(received++);
            if (length >= 0 && static_cast<std::size_t>(length) == want.size() &&
                (length == 0 || std::memcmp(bytes, want.data(), want.size()) == 0))
                ++good;
            large += burst::isLarge(received - 1);
            zlibc::free(bytes);
        }
    }
    bool post(std::uint16_t type, std::int32_t value) {
        DataListWriter w;
        w.writeInt32(value);
        return postDatagram(type, &w);
    }
    int received = 0, good = 0, large = 0, javaGood = -1;
};

TEST(BridgeTwoProcesses, BurstsBothWaysOnBothBridges) {
    const std::string socket = ztest::hostPath("/services/jvm");
    char* const args[] = {const_cast<char*>(ZEPHRIN_JAVA_PROGRAM), const_cast<char*>("--echo"), nullptr};
    pid_t java = 0;
    ASSERT_EQ(posix_spawn(&java, ZEPHRIN_JAVA_PROGRAM, nullptr, nullptr, args, environ), 0);
    // A failed assertion leaves the test early: the Java side must not outlive it (it would wait
    // in accept for ever and hold the test runner's output pipes open).
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{java};
    struct ::stat st;
    for (int i = 0; i < 5000 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    BurstBridge command(5), data(7);
    for (BurstBridge* b : {&command, &data}) {
        ASSERT_TRUE(b->connect());
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(b);
    }
    // This side's burst first (the Java side only reads meanwhile), then the Java side's.
    for (BurstBridge* b : {&command, &data}) {
        ASSERT_TRUE(b->post(burst::kExpect, kCount));
        for (int i = 0; i < kCount; ++i) {
            const auto bytes = burst::item(i);
            DataListWriter w;
            w.writeByteArray(static_cast<int>(bytes.size()), bytes.data());
            ASSERT_TRUE(b->postDatagram(burst::kItem, &w));
        }
        ASSERT_TRUE(b->post(burst::kSend, kCount));
    }
    auto done = [&] {
        for (BurstBridge* b : {&command, &data})
            if (b->received < kCount || b->javaGood < 0) return false;
        return true;
    };
    while (!done()) hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    for (BurstBridge* b : {&command, &data}) {
        EXPECT_EQ(b->good, kCount) << b->type();
        EXPECT_EQ(b->large, 100);
        EXPECT_EQ(b->javaGood, kCount) << b->type();
        b->disconnect();
    }
    int status = 0;
    ASSERT_EQ(waitpid(java, &status, 0), java);
    java = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
