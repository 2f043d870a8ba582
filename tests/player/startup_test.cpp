// The start-up's pieces: argument pairs, the idle handler and the timer gate over the players,
// and the key callback without a bridge.
#include <gtest/gtest.h>

#include <new>

#include "engine/WebPage.h"
#include "platform/Platform.h"
#include "players.h"
#include "players/Zephrin.h"
#include "recording_client.h"
#include "simengine/control.h"

namespace {

using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;

// In the first case, each key after the program name takes the next argument as its value. A
// trailing key with no value stays unset, and the program name is never stored. The second case
// shows that a repeated key keeps its first value, "1".
TEST(StartUp, ArgumentsArePairsAfterTheProgramName) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::pair<const char*, const char*>> expected;
    };
    const std::vector<Case> cases = {
        {{"prog", "a", "1", "b", "2", "c"}, {{"a", "1"}, {"b", "2"}, {"c", nullptr}, {"prog", nullptr}}},
        {{"prog", "d", "1", "d", "2"}, {{"d", "1"}}},
        {{"prog"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // zephrinApplyArguments takes mutable pointers, like main's argv, so the literal strings
        // are cast.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        zephrinApplyArguments(static_cast<int>(argv.size()), argv.data());
        for (const auto& [key, value] : c.expected) {
            const char* got = Zephrin::Platform::environment(key);
            // A null expected value means the key must not be set at all.
            if (value == nullptr)
                EXPECT_EQ(got, nullptr) << key;
            else
                EXPECT_STREQ(got, value) << key;
        }
    }
}

struct PagedPlayer {
    // Members are built in declaration order: client and memory exist before the page is placed
    // into memory with a pointer to client.
    explicit PagedPlayer(int id) : page(new(memory) WebPage(&client, WebString("p"), {{0, 0}, {8, 8}})) {
        player = ztest::makePlayer(id, page);
        page->idleWorkSource()->start();
    }
    ~PagedPlayer() {
        // The player was made with the page, so it goes first. The page was built by placement
        // new, so it gets an explicit destructor call and no delete.
        player.reset();
        page->~WebPage();
    }
    ztest::RecordingClient client;
    alignas(WebPage) unsigned char memory[sizeof(WebPage)];
    WebPage* page;
    std::unique_ptr<Zephrin::Runtime::Player> player;
};

TEST(StartUp, WithoutPlayersThereIsNoIdleWorkAndTimersMayFire) {
    ZephrinIdleTimeHandler idle;
    TimerClientImpl timers;
    EXPECT_FALSE(idle.hasIdleWork());
    idle.doIdleWork();  // nothing to do, only the shrink
    // With no players, nothing holds the timers back.
    EXPECT_TRUE(timers.isReadyToFire());
}

// Each pass serves one unit, always to the lower handle while it has work.
TEST(StartUp, IdleWorkGoesToTheFirstPlayerInHandleOrder) {
    ZephrinIdleTimeHandler idle;
    PagedPlayer a(1), b(2);
    // The rest of the test relies on a's handle being the lower one.
    ASSERT_LT(a.player->handle(), b.player->handle());
    // b has work first, but once a has work too, each pass serves a.
    b.page->load("about:blank", nullptr, false);
    EXPECT_TRUE(idle.hasIdleWork());
    a.page->load("about:blank", nullptr, false);
    idle.doIdleWork();
    idle.doIdleWork();
    EXPECT_EQ(a.client.calls.size(), 3u);  // the first unit also announces the window
    EXPECT_TRUE(b.client.calls.empty());
    while (a.player->hasIdleWork()) idle.doIdleWork();
    // Once a is drained, the next pass goes to b.
    idle.doIdleWork();
    // That single pass gives b the window announcement plus one unit.
    EXPECT_EQ(b.client.calls.size(), 2u);
}

TEST(StartUp, ABusyPageThatRefusesTimersHoldsThemBack) {
    TimerClientImpl timers;
    PagedPlayer a(1), b(2);
    struct Case {
        bool busy, allows, ready;
    };
    // Only a busy page that refuses timers makes isReadyToFire false.
    for (const Case& c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
        simengine::answers().busy = c.busy;
        simengine::answers().allowsTimersWhenBusy = c.allows;
        EXPECT_EQ(timers.isReadyToFire(), c.ready) << c.busy << c.allows;
    }
}

TEST(StartUp, KeyCallbackWithoutABridgeGivesMinusOne) {
    void* key = nullptr;
    int keyLength = 0, headerLength = 0;
    EXPECT_EQ(GetEncryptionInfoFromZephrinBridge("/card/a.db", &key, &keyLength, &headerLength), -1);
    // The result is -1 whether or not a key pointer is given.
    EXPECT_EQ(GetEncryptionInfoFromZephrinBridge("/card/a.db", nullptr, &keyLength, &headerLength), -1);
    // Freeing a null key must simply return.
    Zephrin::Runtime::freeEncryptionInfo(nullptr);
}

}  // namespace
