// The Java-side program in a process of its own and both bridges of this process: 10,100
// datagrams (100 of them large) cross each way on each bridge, and both sides check every byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/Bridge.h"
#include "quemo/iomultiplexer.h"
#include "bridge_support.h"
#include "run_program.h"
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
        // The socket's name exists from bind on, a moment before the Java side listens: on a
        // loaded machine a connection can be refused in between, so it is tried for up to 30 s.
        bool connected = false;
        for (int attempt = 0; attempt < 300 && !(connected = b->connect()); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(connected);
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(b);
    }
    // This side's bursts first (the Java side only reads meanwhile), then the Java side's. The
    // Java side is asked for its bursts only once this side has sent everything: while this
    // thread sends, it dispatches nothing, so a bridge's worker soon waits under back-pressure
    // and a Java side sending meanwhile makes no progress; a loaded machine can keep that up
    // past the give-up, which ends the Java side's program, and then this process.
    for (BurstBridge* b : {&command, &data}) {
        ASSERT_TRUE(b->post(burst::kExpect, kCount));
        for (int i = 0; i < kCount; ++i) {
            const auto bytes = burst::item(i);
            DataListWriter w;
            w.writeByteArray(static_cast<int>(bytes.size()), bytes.data());
            ASSERT_TRUE(b->postDatagram(burst::kItem, &w));
        }
    }
    for (BurstBridge* b : {&command, &data}) ASSERT_TRUE(b->post(burst::kSend, kCount));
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

namespace {

// What a person sees when zephrin-java is given something it cannot use: one line saying why
// (with the system's reason where there is one), the usage, and exit 2 (1 when it cannot listen).
// A malformed key file is named with its line (never its key); the demo's options need --demo,
// a page whose canvas the library's shared graphics heap cannot hold is refused at once, and so is
// a --parent that is not the process that started it (one that is gone ends the demo, exit 1).
TEST(ZephrinJavaProgram, ExplainsWhatItRefuses) {
    const std::string root = ztest::sandboxRoot();
    ztest::writeFile("/services/jvm", "not a socket");
    const std::string keys = root + "/keys";
    const std::vector<std::pair<std::string, std::string>> keyFiles = {
        {"odd", "# PATH KEY HEADER\n\n* 000102 16\n/media/mmc/a.db 0a0b0 16\n"},
        {"nothex", "* 0g 16\n"},
        {"two", "* 0a0b\n"},
        {"four", "* 0a0b 16 more\n"},
        {"negative", "* 0a0b -1\n"},
        {"notnumber", "* 0a0b 16k\n"},
    };
    ::mkdir(keys.c_str(), 0700);
    for (const auto& [name, text] : keyFiles) {
        std::FILE* f = std::fopen((keys + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    const std::string fields = "wants three fields, PATH HEX-KEY HEADER-LENGTH",
                      hex = "the key is not an even number of hex digits",
                      header = "the header length is not a number from 0 to 2147483647";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
    } cases[] = {
        {{"--channels", "abc"}, 2, "zephrin-java: --channels wants a number from 1 to 64, not \"abc\" (zephrin-java --help lists the options)"},
        {{"--channels", "0"}, 2, "zephrin-java: --channels wants a number from 1 to 64, not \"0\" (zephrin-java --help lists the options)"},
        {{"--channels", "-3"}, 2, "zephrin-java: --channels wants a number from 1 to 64, not \"-3\" (zephrin-java --help lists the options)"},
        {{"--channels", "2x"}, 2, "zephrin-java: --channels wants a number from 1 to 64, not \"2x\" (zephrin-java --help lists the options)"},
        {{"--channels", "+2"}, 2, "zephrin-java: --channels wants a number from 1 to 64, not \"+2\" (zephrin-java --help lists the options)"},
        {{"--frobnicate"}, 2, "zephrin-java: unknown option --frobnicate (zephrin-java --help lists the options)"},
        {{"--root"}, 2, "zephrin-java: --root needs a value (zephrin-java --help lists the options)"},
        {{"--root", root + "/none"}, 2, "zephrin-java: the sandbox root " + root + "/none: No such file or directory"},
        {{"--root", root + "/services/jvm"}, 2, "zephrin-java: the sandbox root " + root + "/services/jvm: Not a directory"},
        {{"--keys", root + "/none"}, 1, "zephrin-java: cannot read the key file " + root + "/none: No such file or directory"},
        {{"--keys", root}, 1, "zephrin-java: cannot read the key file " + root + ": not a regular file"},
        {{"--transcript", root + "/none/t"}, 1, "zephrin-java: cannot write the transcript " + root + "/none/t: No such file or directory"},
        {{"--keys", keys + "/odd"}, 2, "zephrin-java: the key file " + keys + "/odd, line 4: " + hex},
        {{"--keys", keys + "/nothex"}, 2, "zephrin-java: the key file " + keys + "/nothex, line 1: " + hex},
        {{"--keys", keys + "/two"}, 2, "zephrin-java: the key file " + keys + "/two, line 1: " + fields},
        {{"--keys", keys + "/four"}, 2, "zephrin-java: the key file " + keys + "/four, line 1: " + fields},
        {{"--keys", keys + "/negative"}, 2, "zephrin-java: the key file " + keys + "/negative, line 1: " + header},
        {{"--keys", keys + "/notnumber"}, 2, "zephrin-java: the key file " + keys + "/notnumber, line 1: " + header},
        {{"--size", "100x100"}, 2, "zephrin-java: --size needs --demo URL (zephrin-java --help lists the options)"},
        {{"--size", " 10x10"}, 2, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096, not \" 10x10\" (zephrin-java --help lists the options)"},
        {{"--size", "+10x+10"}, 2, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096, not \"+10x+10\" (zephrin-java --help lists the options)"},
        {{"--size", "10x 10"}, 2, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096, not \"10x 10\" (zephrin-java --help lists the options)"},
        {{"--size", "10x10x"}, 2, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096, not \"10x10x\" (zephrin-java --help lists the options)"},
        {{"--size", "0x10"}, 2, "zephrin-java: --size takes WIDTHxHEIGHT, each from 1 to 4096, not \"0x10\" (zephrin-java --help lists the options)"},
        {{"--png", root + "/p.png", "--size", "4x4"}, 2, "zephrin-java: --png needs --demo URL (zephrin-java --help lists the options)"},
        {{"--dom-dump", root + "/dom.txt"}, 2, "zephrin-java: --dom-dump needs --demo URL (zephrin-java --help lists the options)"},
        {{"--size", "1304x1307", "--demo", "file:///x"}, 2,
         "zephrin-java: --size 1304x1307 is too large: its canvas takes 3411280 bytes, the library's shared graphics heap "
         "gives at most 3407784 (1304x1306 and 480x3548 fit) (zephrin-java --help lists the options)"},
        {{"--demo", "file:///x", "--size", "4096x415"}, 2,
         "zephrin-java: --size 4096x415 is too large: its canvas takes 3407888 bytes, the library's shared graphics heap "
         "gives at most 3407784 (1304x1306 and 480x3548 fit) (zephrin-java --help lists the options)"},
        {{"--parent", "12"}, 2, "zephrin-java: --parent needs --demo URL (zephrin-java --help lists the options)"},
        {{"--demo", "file:///x", "--parent", "-5"}, 2, "zephrin-java: --parent wants a process id, not \"-5\" (zephrin-java --help lists the options)"},
        {{"--demo", "file:///x", "--parent", "1"}, 2, "zephrin-java: --parent 1 is not the process that started zephrin-java (zephrin-java --help lists the options)"},
        // Past the largest process id the system gives: a parent gone before the check began.
        {{"--demo", "file:///x", "--parent", "4194305"}, 1, "zephrin-java: the process that started the demo (process 4194305) ended"},
        {{"--root", root}, 1, "zephrin-java: cannot listen at " + root + "/services/jvm: Address already in use"},
        {{"--help"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{ZEPHRIN_JAVA_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ztest::ProgramRun run = ztest::runProgram(args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.firstLine.empty() ? "" : c.firstLine + "\n") << "one line";
        if (c.exitCode == 0) {
            EXPECT_EQ(run.out.rfind("usage: zephrin-java", 0), 0u) << run.out;
        }
    }
}

// SIGTERM and SIGINT end the Java side with 0 and take its socket with it.
TEST(ZephrinJavaProgram, RemovesItsSocketWhenStopped) {
    const std::string socket = ztest::hostPath("/services/jvm");
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        char* const args[] = {const_cast<char*>(ZEPHRIN_JAVA_PROGRAM), nullptr};
        pid_t java = 0;
        ASSERT_EQ(posix_spawn(&java, ZEPHRIN_JAVA_PROGRAM, nullptr, nullptr, args, environ), 0);
        struct ::stat st;
        for (int i = 0; i < 5000 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ::kill(java, signal);
        int status = 0;
        ASSERT_EQ(waitpid(java, &status, 0), java);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(::lstat(socket.c_str(), &st), 0);
    }
}

}  // namespace
