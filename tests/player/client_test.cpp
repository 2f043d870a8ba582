// The platform client over the bridge: log events by level, cookies, geolocation ids, calls
// scheduled on the main thread, and the out-of-memory report.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "debug_lines.h"
#include "java_fixture.h"
#include "players.h"
#include "players/ClientImpl.h"
#include "quemo/format.h"
#include "quemo/log.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Runtime::ClientImpl;
using Received = simjava::Peer::Received;

// Every Java-side message is recorded before any answer, so sync can poll the record for this type
// and types() lists the marker last.
constexpr std::uint16_t kMarker = 0x7777;

// The peer's handler appends to got while the test thread reads it, so every access to got in the
// fixture's helpers takes lock.
class ClientTest : public ztest::JavaFixture {
protected:
    // A Java side that keeps every message, echoes 0x803 as 0x804 when asked, answers cookie
    // questions with `cookie` (null: the absent string) and acknowledges the marker.
    void connectJava(bool echoCalls = false, const char* cookie = nullptr) {
        connect([this, echoCalls, cookie](simjava::Peer& peer) {
            peer.onMessage([this, echoCalls, cookie](simjava::Peer& p, const Received& m) {
                {
                    std::lock_guard guard(lock);
                    got.push_back(m);
                }
                auto r = m.reader();
                DataListWriter w;
                // The second int is copied into 0x804. In the scheduling test that second int is
                // the call's handle, so the echo asks the client to run that call.
                if (m.header.type() == 0x803 && echoCalls) {
                    r->readInt32();
                    w.writeInt32(r->readInt32());
                    p.post(0x804, &w);
                } else if (m.header.type() == 0xa0b) {
                    r->readInt32();
                    w.writeInt32(r->readInt32());
                    w.writeStringZ(cookie);
                    p.post(0xa0c, &w);
                } else if (m.header.type() == kMarker) {
                    p.post(kMarker);
                }
            });
            peer.serve(10000);
        });
    }
    // Everything posted before this has reached the Java side once it returns.
    void sync() {
        bool seen = false;
        ASSERT_TRUE(bridge->postDatagram(kMarker, nullptr));
        // This busy-waits, taking the lock on each pass so the handler can still append between
        // passes.
        while (!seen) {
            std::lock_guard guard(lock);
            for (const auto& m : got) seen = seen || m.header.type() == kMarker;
        }
    }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<std::uint16_t> types() {
        std::lock_guard guard(lock);
        std::vector<std::uint16_t> out;
        for (const auto& m : got) out.push_back(m.header.type());
        return out;
    }

    std::mutex lock;
    std::vector<Received> got;
};

// Level 2 is above the level set here and posts nothing, so only one 0x806 comes before the
// marker. Its payload is 0, the level, then a string that the test frees with zlibc::free.
TEST_F(ClientTest, LogEventsOnlyUpToTheLogLevel) {
    connectJava();
    ClientImpl client;
    hollowreed::quemo::setLogLevel(1);
    client.logEvent(2, "quiet");
    client.logEvent(1, "heard");
    sync();
    ASSERT_EQ(types(), (std::vector<std::uint16_t>{0x806, kMarker}));
    auto r = got[0].reader();
    EXPECT_EQ(r->readInt32(), 0);
    EXPECT_EQ(r->readInt32(), 1);
    int n = 0;
    char* text = r->readString(&n);
    EXPECT_STREQ(text, "heard");
    zlibc::free(text);
}

TEST_F(ClientTest, CookiesGoThroughTheJavaSide) {
    connectJava(false, "k=v");
    ClientImpl client;
    auto player = ztest::makePlayer(42);
    UnsharedArray<char> cookies;
    // A handle that matches no player fails without posting anything. The five messages counted
    // below are the good get, the good set, the geo create, the geo destroy and the marker.
    EXPECT_FALSE(client.getCookieString(player->handle() + 1, "http://a/", cookies)) << "no such player";
    ASSERT_TRUE(client.getCookieString(player->handle(), "http://a/", cookies));
    EXPECT_STREQ(cookies.data(), "k=v");
    EXPECT_FALSE(client.setCookieString(player->handle() + 1, "http://a/", "x=1"));
    EXPECT_TRUE(client.setCookieString(player->handle(), "http://a/", "x=1"));
    // Unlike the cookie calls, an unknown player here is still posted, with Java id 0.
    client.createGeoTracker(player->handle() + 1, 5, true, 10, 20);
    client.destroyGeoTracker(player->handle(), 9);
    sync();
    std::lock_guard guard(lock);
    ASSERT_EQ(got.size(), 5u);
    auto set = got[1].reader();
    EXPECT_EQ(set->readInt32(), 42) << "the player's Java id, not its handle";
    auto geo = got[2].reader();
    EXPECT_EQ(geo->readInt32(), 0) << "no player: id 0";
    auto destroy = got[3].reader();
    EXPECT_EQ(destroy->readInt32(), 42);
    EXPECT_EQ(destroy->readInt32(), 9);
    EXPECT_FALSE(client.isDebugFilteringNeeded(player->handle()));
    EXPECT_EQ(client.getHttpStreamDebugger(player->handle()), nullptr);
}

// The Java side answers with an absent string, so the call returns false and the holder keeps a
// null buffer.
TEST_F(ClientTest, AnAbsentCookieAnswerIsFalseAndLeavesTheHolderEmpty) {
    connectJava(false, nullptr);
    ClientImpl client;
    auto player = ztest::makePlayer(1);
    UnsharedArray<char> cookies;
    EXPECT_FALSE(client.getCookieString(player->handle(), "http://a/", cookies));
    EXPECT_EQ(cookies.data(), nullptr);
}

// Scheduled calls are passed as bare function addresses, so these functions record their runs in a
// global.
std::vector<int> gRan;
void first() { gRan.push_back(1); }
void second() { gRan.push_back(2); }

// Echoed in reverse order the calls run in reverse order; a repeated echo runs nothing.
TEST_F(ClientTest, ScheduledCallsRunOnceWhenEchoed) {
    connectJava();
    ClientImpl client;
    client.scheduleCallOnMainThread(&first);
    client.scheduleCallOnMainThread(&second);
    sync();
    std::vector<int> handles;
    for (const auto& m : got)
        if (m.header.type() == 0x803) {
            auto r = m.reader();
            EXPECT_EQ(r->readInt32(), 0);
            handles.push_back(r->readInt32());
        }
    ASSERT_EQ(handles.size(), 2u);
    // Handle 1 runs second (2), then handle 0 runs first (1). The repeated handle 0 and the
    // unknown 12345 run nothing, which leaves {2, 1}.
    for (int h : {handles[1], handles[0], handles[0], 12345}) ClientImpl::runScheduledCall(h);
    EXPECT_EQ(gRan, (std::vector<int>{2, 1}));
}

std::atomic<int> gCalls{0};
void count() { ++gCalls; }

// Eight threads make 50 calls each, so 400 are expected. echoCalls makes the Java side answer each
// 0x803, and pumpUntil drives the main thread until every call has run. The threads are joined
// only afterwards.
TEST_F(ClientTest, CallsScheduledFromEightThreadsAllRunOnTheMainThread) {
    connectJava(true);
    ClientImpl client;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) client.scheduleCallOnMainThread(&count);
        });
    pumpUntil([] { return gCalls.load() == 400; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(gCalls.load(), 400);
}

TEST(ClientImplTest, AFailedScheduleTakesItsBoxBack) {
    ClientImpl client;  // no bridge: the post fails and the box is freed (ASan checks)
    client.scheduleCallOnMainThread(&count);
    ClientImpl::runScheduledCall(1);
    EXPECT_EQ(gCalls.load(), 0);
}

// Without the Java side's confirmation (the host fails the timed wait) the report says so;
// either way it ends with status 255.
TEST(ClientOomDeathTest, ReportEndsTheProcess) {
    // Each block runs in a child process. Debug lines are echoed to stderr so the pattern can
    // match them. The three cases are: a failed timed wait, a semaphore already posted under the
    // client's pid and oomId name, and a failed semaphore open.
    EXPECT_EXIT(
        {
            ztest::echoDebugLinesToStderr();
            ClientImpl client;
            simhost::failNext(zlibc::host::kSemTimedWait, 81);
            client.reportOutOfMemory();
        },
        testing::ExitedWithCode(255),
        "OOM: Reporting to JVM\n0: OOM: Failed to get confirmation from JVM. The message may have been lost!\n0: OOM: Exiting");
    // The confirmation arrives in time: no failure line.
    EXPECT_EXIT(
        {
            ztest::echoDebugLinesToStderr();
            ClientImpl client;
            char name[64];
            hollowreed::quemo::format(name, sizeof name, "/sys/sem/OOM.%u.%u", static_cast<unsigned>(zlibc::getpid()),
                                      client.oomId());
            zlibc::sem_t* s = zlibc::sem_open(name, 0, 0, 0);
            zlibc::sem_post(s);
            zlibc::sem_close(s);
            client.reportOutOfMemory();
        },
        testing::ExitedWithCode(255), "OOM: Reporting to JVM\n0: OOM: Exiting");
    // No semaphore: ten yields, then the end.
    EXPECT_EXIT(
        {
            ztest::echoDebugLinesToStderr();
            simhost::failNext(zlibc::host::kSemOpen, 5, 0);
            ClientImpl client;
            client.reportOutOfMemory();
        },
        testing::ExitedWithCode(255), "OOM semaphore failed to create: /sys/sem/OOM(.|\n)*OOM: Exiting");
}

}  // namespace
