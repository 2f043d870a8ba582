// The engine's cookie calls through the installed client to the Java side's jar (zephrin-java's
// store): bad input goes through as it is, and only a player the registry knows asks anything.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "java_fixture.h"
#include "platform/Client.h"
#include "players.h"
#include "players/ClientImpl.h"
#include "services/Cookies.h"
#include "simjava/javaside.h"
#include "zlibc/syscalls.h"

namespace {

using Zephrin::Platform::getCookieString;
using Zephrin::Platform::setCookieString;
using Received = simjava::Peer::Received;

class CookiesTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        side = std::make_unique<simjava::JavaSide>(ztest::sandboxRoot(), "");
        side->observeCommandMessages([this](const Received& m) {
            std::lock_guard guard(lock);
            seen.push_back(m);
        });
        connect([this](simjava::Peer& peer) {
            side->attach(peer, 5, zlibc::getpid());
            peer.serve(10000);
        });
        Zephrin::Platform::setClient(&client);
    }
    void TearDown() override {
        Zephrin::Platform::setClient(nullptr);
        JavaFixture::TearDown();
    }
    std::vector<Received> messages() {
        std::lock_guard guard(lock);
        return seen;
    }

    Zephrin::Runtime::ClientImpl client;
    std::unique_ptr<simjava::JavaSide> side;
    std::mutex lock;
    std::vector<Received> seen;
};

// Reads one string item: null stays null.
struct Text {
    bool null;
    std::string bytes;
};
Text readText(hollowreed::bridge::DataListReader& r) {
    int n = 0;
    char* s = r.readString(&n);
    Text t{s == nullptr, s == nullptr ? std::string() : std::string(s, static_cast<std::size_t>(n))};
    zlibc::free(s);
    return t;
}

TEST_F(CookiesTest, BadInputPassesThroughToTheJar) {
    auto player = ztest::makePlayer(77);
    const int h = player->handle();
    const std::string big = "big=" + std::string(1u << 20, 'x');
    const std::string raw = "a=1\r\nb=\xC3\xA9\xFF\x80; c=\"\t\"";
    const struct {
        const char* url;
        const char* cookie;
    } sets[] = {
        {nullptr, "lost=1"},         // a null URL goes as the null string (the jar keeps nothing)
        {"http://n/", nullptr},      // a null cookie likewise (the jar keeps an empty line)
        {"http://big/", big.c_str()},
        {"http://raw/", raw.c_str()},
    };
    for (const auto& s : sets) EXPECT_TRUE(setCookieString(h, s.url, s.cookie)) << (s.url ? s.url : "(null)");
    // A zero byte inside the answer: stored through a counted string.
    const std::string zero("z=1\0tail", 8);
    ASSERT_TRUE(bridge->post0A0D(77, "http://zero/", Zephrin::Bridge::Text8(zero.data(), 8)));

    const struct {
        const char* url;
        bool found;
        std::string bytes;
    } gets[] = {
        {nullptr, false, ""},  // the jar has nothing under the null URL
        {"http://n/", true, ""},
        {"http://big/", true, big},
        {"http://raw/", true, raw},
        {"http://zero/", true, zero},
        {"http://none/", false, ""},
    };
    for (const auto& g : gets) {
        UnsharedArray<char> holder;
        char* before = static_cast<char*>(zlibc::malloc(4));
        std::memcpy(before, "old", 4);
        holder.reset(before, before, &freeMainHeapArray<char>);
        const char* name = g.url ? g.url : "(null)";
        ASSERT_EQ(getCookieString(h, g.url, holder), g.found) << name;
        if (!g.found) {
            EXPECT_EQ(holder.data(), nullptr) << name << ": a null answer leaves the holder empty";
            continue;
        }
        ASSERT_NE(holder.data(), nullptr) << name;
        EXPECT_EQ(std::memcmp(holder.data(), g.bytes.data(), g.bytes.size()), 0) << name << ": every byte kept";
        EXPECT_EQ(holder.data()[g.bytes.size()], '\0') << name << ": then a terminator";
    }
    EXPECT_EQ(side->cookies().count("http://zero/"), 1u);

    // On the wire: the player's Java id, and the null string for the null pointers.
    std::vector<Text> setUrls, setCookies, getUrls;
    for (const Received& m : messages()) {
        auto r = m.reader();
        if (m.header.type() == 0xa0d) {
            EXPECT_EQ(r->readInt32(), 77);
            setUrls.push_back(readText(*r));
            setCookies.push_back(readText(*r));
        } else if (m.header.type() == 0xa0b) {
            EXPECT_EQ(r->readInt32(), 77);
            r->readInt32();
            getUrls.push_back(readText(*r));
        }
    }
    ASSERT_EQ(setUrls.size(), 5u);
    EXPECT_TRUE(setUrls[0].null);
    EXPECT_FALSE(setCookies[0].null);
    EXPECT_FALSE(setUrls[1].null);
    EXPECT_TRUE(setCookies[1].null);
    EXPECT_EQ(setCookies[2].bytes.size(), big.size());
    EXPECT_EQ(setCookies[3].bytes, raw);
    ASSERT_EQ(getUrls.size(), 6u);
    EXPECT_TRUE(getUrls[0].null);
}

TEST_F(CookiesTest, AnUnknownPlayerAnswersFalseAndPostsNothing) {
    auto player = ztest::makePlayer(5);
    const int unknown = player->handle() + 1;
    UnsharedArray<char> holder;
    EXPECT_FALSE(getCookieString(unknown, "http://a/", holder));
    EXPECT_EQ(holder.data(), nullptr);
    EXPECT_FALSE(setCookieString(unknown, "http://a/", "k=v"));
    // A known player's round trip: everything posted before it has reached the Java side.
    EXPECT_TRUE(setCookieString(player->handle(), "http://a/", "k=v"));
    ASSERT_TRUE(getCookieString(player->handle(), "http://a/", holder));
    EXPECT_STREQ(holder.data(), "k=v");
    const auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header.type(), 0xa0d);
    EXPECT_EQ(got[1].header.type(), 0xa0b);
}

}  // namespace
