// zephrin-java's answers (simjava::JavaSide) to the library: keys from the key file with the
// database file made inside the sandbox, scheduled calls and cookies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "java_fixture.h"
#include "players.h"
#include "players/ClientImpl.h"
#include "players/Zephrin.h"
#include "simjava/javaside.h"
#include "zlibc/syscalls.h"

namespace {

// Each test builds its own Java side from a key file it writes, so the keys of that test decide
// every answer to an encryption question.
class JavaSideTest : public ztest::JavaFixture {
protected:
    // Writes the keys next to the sandbox root, builds the Java side from that file and removes
    // the file before the bridge connects, so the keys the tests expect are the ones the
    // constructor read.
    void connectSide(const std::string& keys) {
        const std::string file = ztest::sandboxRoot() + ".keys";
        std::ofstream(file) << keys;
        side = std::make_unique<simjava::JavaSide>(ztest::sandboxRoot(), file);
        std::filesystem::remove(file);
        connect([this](simjava::Peer& peer) {
            side->attach(peer, 5, zlibc::getpid());
            peer.serve(10000);
        });
    }
    std::unique_ptr<simjava::JavaSide> side;
};

// Outputs of one encryption question: result is 1 when a key was found and -1 when none was, as
// the tests below expect; key and the two lengths stay at their defaults otherwise.
struct Key {
    int result = 0;
    void* key = nullptr;
    int keyLength = 0, headerLength = 0;
};

// The key buffer it hands back belongs to the caller, which releases it with freeEncryptionInfo.
Key ask(const char* path) {
    Key k;
    k.result = GetEncryptionInfoFromZephrinBridge(path, &k.key, &k.keyLength, &k.headerLength);
    return k;
}

TEST_F(JavaSideTest, KeysComeFromTheKeyFileAndMissingFilesAreMadeInsideTheSandbox) {
    // One 16-byte key (32 hex digits) with a 32-byte header for a single path; the first line of
    // the key file is a comment.
    connectSide("# path key header\n/media/mmc/a.db 000102030405060708090a0b0c0d0e0f 32\n");
    Key main = ask("/media/mmc/a.db");
    ASSERT_EQ(main.result, 1);
    EXPECT_EQ(main.keyLength, 16);
    EXPECT_EQ(main.headerLength, 32);
    EXPECT_EQ(static_cast<std::uint8_t*>(main.key)[15], 0x0f);
    Zephrin::Runtime::freeEncryptionInfo(main.key);
    EXPECT_EQ(std::filesystem::file_size(ztest::hostPath("/media/mmc/a.db")), 32u) << "the plain header, zeros";
    Key other;
    // A second question for the same path, asked from another thread once the file already exists,
    // must still get the key.
    std::thread database([&] { other = ask("/media/mmc/a.db"); });
    database.join();
    EXPECT_EQ(other.result, 1);
    Zephrin::Runtime::freeEncryptionInfo(other.key);
    EXPECT_EQ(ask("/media/mmc/unknown.db").result, -1) << "no key for the path";
    EXPECT_FALSE(std::filesystem::exists(ztest::hostPath("/media/mmc/unknown.db")));
}

TEST_F(JavaSideTest, AKeyForEveryPathNeverMakesFilesOutsideTheSandbox) {
    // The star stands for any path; its 48 hex digits make the 24-byte key checked below, with no
    // header.
    connectSide("* 00112233445566778899aabbccddeeff0011223344556677 0\n");
    Key k = ask("/../../outside.db");
    EXPECT_EQ(k.result, 1);
    EXPECT_EQ(k.keyLength, 24);
    Zephrin::Runtime::freeEncryptionInfo(k.key);
    // The path climbs two levels, so the file would land two directories above the sandbox root if
    // the climb were followed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ztest::sandboxRoot()).parent_path().parent_path() /
                                         "outside.db"));
}

// Counts runs of ran, the call the Java side echoes back for the main thread to run.
std::atomic<int> gRan{0};
void ran() { ++gRan; }

TEST_F(JavaSideTest, EchoesScheduledCallsAndKeepsCookies) {
    connectSide("");
    Zephrin::Runtime::ClientImpl client;
    auto player = ztest::makePlayer(3);
    client.scheduleCallOnMainThread(&ran);
    // The fixture's pump has no deadline: if the echo never comes, this test hangs.
    pumpUntil([] { return gRan.load() == 1; });
    ASSERT_TRUE(client.setCookieString(player->handle(), "http://a/", "k=v"));
    UnsharedArray<char> cookies;
    ASSERT_TRUE(client.getCookieString(player->handle(), "http://a/", cookies));
    EXPECT_STREQ(cookies.data(), "k=v");
    // No cookie was set for this origin, so the lookup fails.
    EXPECT_FALSE(client.getCookieString(player->handle(), "http://b/", cookies));
}

}  // namespace
