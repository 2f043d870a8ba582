// Players: creation and the canvas block, the canvas semaphore, storage names and paths, dispose,
// groups, and the callbacks that need no Java side (quota arithmetic, refused posts).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "platform/Settings.h"
#include "players/PlayerGroup.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "quemo/thread.h"
#include "quemo/timer.h"
#include "services/Graphics.h"
#include "simengine/control.h"
#include "simhost/host.h"
#include "simhost/names.h"

namespace {

using Zephrin::Platform::SharedGraphicsMemoryAllocator;
using Zephrin::Runtime::CanvasHeader;
using Zephrin::Runtime::GroupActivityController;
using Zephrin::Runtime::Player;
using Zephrin::Runtime::PlayerGroup;

// Pixels start 16 bytes past the canvas header, rows are stride bytes apart and each pixel takes 2
// bytes; for stride 484, (1, 2) reads offset 16 + 968 + 2 = 986. memcpy reads the two bytes
// whatever their alignment.
std::uint16_t pixel(const Player* p, int x, int y) {
    const CanvasHeader* h = p->canvasBlock();
    std::uint16_t v;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(h) + 16 + y * h->stride + x * 2, 2);
    return v;
}

// True when exactly this line is among the engine calls recorded since the last clearCalls.
bool called(const std::string& line) {
    auto calls = simengine::calls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// Each test starts on the main thread with the shared graphics heap initialized and the recorded
// engine calls cleared, so the call checks see only that test's work.
class PlayerTest : public testing::Test {
protected:
    void SetUp() override {
        hollowreed::quemo::setMainThread();
        SharedGraphicsMemoryAllocator::initialize();
        simengine::clearCalls();
    }
};

// Each case creates, inspects and disposes one player, so both canvases are never in the heap
// together.
TEST_F(PlayerTest, CanvasBlockHeaderAndWhiteFill) {
    struct Case {
        const char* name;
        int width, height;
        int expectWidth, expectStride, expectHeight;
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {"news_2", 241, 320, 241, 484, 320, 154880},
        {"ZephrinDebugger", 320, 240, 800, 1600, 600, 960000},
    };
    for (const Case& c : cases) {
        // Capacity is stride times height: 484 × 320 = 154880 and 1600 × 600 = 960000, so the
        // 16-bit pixels are packed with no row padding.
        EXPECT_EQ(Zephrin::Runtime::canvasCapacity(c.expectWidth, c.expectHeight), c.capacity);
        // The debugger page asks for 320 x 240 but gets an 800 x 600 canvas, which matches the
        // layout and viewport sizes checked after the loop.
        Player* p = Player::create(7, c.name, c.width, c.height);
        ASSERT_NE(p, nullptr);
        const CanvasHeader* h = p->canvasBlock();
        EXPECT_EQ(h->width, c.expectWidth);
        EXPECT_EQ(h->stride, c.expectStride);
        EXPECT_EQ(h->height, c.expectHeight);
        auto* base = static_cast<std::uint8_t*>(SharedGraphicsMemoryAllocator::base());
        // pixelOffset is counted from the heap base, not from the header, so a reader with its own
        // mapping of the heap finds the pixels directly.
        EXPECT_EQ(h->pixelOffset, p->canvasOffset() + 16);
        EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(h), base + p->canvasOffset());
        // 0xFFFF is the white fill; checking the first and the last pixel shows the whole stride ×
        // height area was filled.
        EXPECT_EQ(pixel(p, 0, 0), 0xFFFF);
        EXPECT_EQ(pixel(p, c.expectWidth - 1, c.expectHeight - 1), 0xFFFF);
        EXPECT_EQ(Player::find(p->handle()), p);
        EXPECT_EQ(p->id(), 7);
        // Layout commands are expected to be off only for the page whose name starts with 'Z'.
        EXPECT_EQ(p->layoutCommandsEnabled(), c.name[0] != 'Z');
        p->dispose();
    }
    EXPECT_TRUE(called("setDefaultLayoutSize 800,600"));
    EXPECT_TRUE(called("setVirtualViewportSize 800,600"));
    // Without a deferral in force, dispose removes the player from all() at once.
    EXPECT_TRUE(Player::all().empty());
}

// Negative sizes, a size whose product overflows, and 2000 x 2000 (8,000,000 bytes of pixels) all
// give nullptr rather than a player.
TEST_F(PlayerTest, SizesTheHeapCannotHoldGiveNoPlayer) {
    EXPECT_EQ(Player::create(1, "a", -1, 10), nullptr);
    EXPECT_EQ(Player::create(1, "a", 10, -1), nullptr);
    // 0x7FFFFFFF squared wraps in 32-bit arithmetic, so a wrapped small block must not slip
    // through as a valid size.
    EXPECT_EQ(Player::create(1, "a", 0x7FFFFFFF, 0x7FFFFFFF), nullptr);
    EXPECT_EQ(Player::create(1, "a", 2000, 2000), nullptr);
    // Four 480 x 800 canvases (768,016 bytes each) fit the shared heap, a fifth does not.
    std::vector<Player*> players;
    for (int i = 0; i < 4; ++i) {
        players.push_back(Player::create(i, "four", 480, 800));
        ASSERT_NE(players.back(), nullptr) << i;
    }
    // A refused create registers nothing: the count stays at the four that fit.
    EXPECT_EQ(Player::create(5, "four", 480, 800), nullptr);
    EXPECT_EQ(Player::all().size(), 4u);
    players.front()->dispose();
    // Disposing the first player returns its 768,016-byte block to the heap, so the same size fits
    // again.
    Player* again = Player::create(5, "four", 480, 800);
    EXPECT_NE(again, nullptr);
    again->dispose();
    for (std::size_t i = 1; i < players.size(); ++i) players[i]->dispose();
}

// All players share one process-wide canvas semaphore, named after the pid, and its lock nests.
TEST_F(PlayerTest, OneSemaphoreForAllPlayersAndNestedLocks) {
    Player* a = Player::create(1, "a", 10, 10);
    std::string name = Player::canvasSemaphoreName();
    EXPECT_EQ(name.rfind("/sys/sem/canvas" + std::to_string(getpid()) + "-", 0), 0u) << name;
    Player* b = Player::create(2, "b", 10, 10);
    EXPECT_EQ(name, Player::canvasSemaphoreName());

    // The emulated name is mapped to the host's POSIX semaphore under the simhost root; oflag 0
    // opens only an existing one.
    sem_t* linux = sem_open(simhost::names::semaphoreName(simhost::root(), name.c_str()).c_str(), 0);
    ASSERT_NE(linux, SEM_FAILED);
    int value = -1;
    // The semaphore value follows the nesting: 0 after two locks, still 0 after the first unlock,
    // 1 only when the count returns to zero.
    a->lockCanvas();
    a->lockCanvas();
    sem_getvalue(linux, &value);
    EXPECT_EQ(value, 0);
    a->unlockCanvas();
    sem_getvalue(linux, &value);
    EXPECT_EQ(value, 0);
    a->unlockCanvas();
    sem_getvalue(linux, &value);
    EXPECT_EQ(value, 1);
    sem_close(linux);
    // A third unlock with no lock held ends the process; EXPECT_DEATH runs it in a child, so this
    // process's lock count is untouched.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            a->unlockCanvas();
        },
        ztest::crashLine("Webkit", "players/webkit/src/Player", 960, "Zephrin::Runtime::Player::unlockCanvas"));
    a->dispose();
    b->dispose();
}

// Locking rewrites the header from the buffer's contents: it still reads 100 x 50 with stride 200,
// not the 10 x 10 the buffer was resized to.
TEST_F(PlayerTest, LockResizesToTheContentsWithinTheCapacity) {
    Player* p = Player::create(1, "r", 100, 50);
    // The stand-in's contents are the page's size; a resize beyond the capacity keeps the size.
    p->canvasBuffer()->resize({10, 10});
    p->lockCanvas();
    EXPECT_EQ(p->canvasBlock()->width, 100);
    EXPECT_EQ(p->canvasBlock()->stride, 200);
    EXPECT_EQ(p->canvasBlock()->height, 50);
    p->unlockCanvas();
    p->dispose();
}

// The child maps the parent's heap read-only under its shared-memory name and checks the header
// and every pixel byte; exit codes 2 to 5 tell which step failed (open, map, header, pixels).
TEST_F(PlayerTest, AnotherProcessReadsTheHeaderAndWhitePixels) {
    Player* p = Player::create(3, "shared", 30, 20);
    const int offset = p->canvasOffset();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        std::string name = simhost::names::sharedMemoryName(simhost::root(), "ZephrinWebKitHeap", parent);
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        // _exit is used in the child so gtest's exit handlers and buffered output do not run a
        // second time.
        if (fd < 0) _exit(2);
        auto* view = static_cast<std::uint8_t*>(
            mmap(nullptr, SharedGraphicsMemoryAllocator::kSize, PROT_READ, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED) _exit(3);
        CanvasHeader h;
        std::memcpy(&h, view + offset, 16);
        if (h.width != 30 || h.stride != 60 || h.height != 20) _exit(4);
        // Every byte of stride × height from pixelOffset must be 0xFF, the two bytes of each
        // 0xFFFF pixel.
        for (int i = 0; i < h.stride * h.height; ++i)
            if (view[h.pixelOffset + i] != 0xFF) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    p->dispose();
}

// The cases show the escape rule: letters, digits and '_' pass through, and any other byte becomes
// '-' plus two lowercase hex digits plus '-'; '-' itself is escaped (x-y gives x-2d-y), so no
// escaped name is ambiguous. An empty name stays empty.
TEST_F(PlayerTest, StorageNamesAndPaths) {
    struct Case {
        const char* name;
        const char* escaped;
    };
    const Case cases[] = {{"news_2", "news_2"}, {"my page", "my-20-page"}, {"a.b", "a-2e-b"},
                          {"x-y", "x-2d-y"},    {"\xE9", "-e9-"},         {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(Zephrin::Runtime::escapeStorageName(c.name), c.escaped) << c.name;

    // The medium is 0 until the first player makes the storage root known, and a change reported
    // before then is dropped.
    EXPECT_EQ(Zephrin::Runtime::storageMedium(), 0);
    Zephrin::Runtime::storageMediumChanged(0, 1);  // before the root is known: ignored
    Player* p = Player::create(1, "news_2", 10, 10);
    const std::string& root = Zephrin::Runtime::storageRoot();
    const int medium = Zephrin::Runtime::storageMedium();
    // Medium 2 maps the root to /media/mmc; any other medium maps it to /media/usd.
    EXPECT_EQ(root, std::string(medium == 2 ? "/media/mmc" : "/media/usd") + "/Hollowreed/system/appdata/qov/webstorage/");
    auto calls = simengine::calls();
    std::vector<std::string> storage;
    for (const auto& line : calls)
        if (line.rfind("WebSettings::set", 0) == 0) storage.push_back(line);
    // Each player's storage lives under the root plus its name; the limit 5242880 is 5 × 1024 ×
    // 1024.
    const std::vector<std::string> expected = {
        "WebSettings::setLocalStorageEnabled 1",
        "WebSettings::setLocalStoragePath " + root + "news_2/localstorage",
        "WebSettings::setDatabaseEnabled 1",
        "WebSettings::setDatabasePath " + root + "news_2/database",
        "WebSettings::setApplicationCacheEnabled 1",
        "WebSettings::setApplicationCachePath " + root + "news_2/appcache",
        "WebSettings::setStorageLimit 5242880",
    };
    EXPECT_EQ(storage, expected);
    simengine::clearCalls();
    // For medium 1 or 2, 3 - medium is the other one: a change on the medium not in use makes no
    // call, while an unmount (0) of the one in use calls both unmount hooks in order.
    Zephrin::Runtime::storageMediumChanged(3 - medium, 1);
    EXPECT_TRUE(simengine::calls().empty());
    Zephrin::Runtime::storageMediumChanged(medium, 0);
    EXPECT_EQ(simengine::calls(), (std::vector<std::string>{"storageMediumUnmountedA", "storageMediumUnmountedB"}));
    p->dispose();
}

// The deferral is placement-constructed in zephrinMalloc memory, so it is destroyed explicitly and
// freed with zephrinFree in that order.
TEST_F(PlayerTest, DisposeOfADeferredPageWaitsForTheDeferralToEnd) {
    Player* p = Player::create(1, "held", 10, 10);
    const int handle = p->handle();
    void* memory = zephrinMalloc(sizeof(Zephrin::WebKit::PageDeferral));
    auto* deferral = new (memory) Zephrin::WebKit::PageDeferral(p->webPage());
    // While a deferral holds the page, dispose only stops loading and marks the player pending; it
    // stays findable by handle.
    p->dispose();
    EXPECT_EQ(Player::find(handle), p);
    EXPECT_TRUE(p->disposePending());
    EXPECT_TRUE(called("stopLoading"));
    deferral->~PageDeferral();  // the engine ends the hold: the dispose timer runs at 0 ms
    zephrinFree(memory);
    // Ending the deferral schedules the disposal on a 0 ms timer, and firing the expired timers
    // finishes it.
    hollowreed::quemo::TimerQueue::instance()->fireExpiredTimers();
    EXPECT_EQ(Player::find(handle), nullptr);
}

TEST_F(PlayerTest, QuotaArithmetic) {
    // No bridge: the question cannot be posted, so a need above the limit falls back.
    Player* p = Player::create(1, "quota", 10, 10);
    struct Case {
        std::int64_t limit, grant, u, v, w, expected;
    };
    // Traced on the fourth case: the need exceeds the grant, and the grant plus u exceeds L =
    // 52428800. The question cannot be posted, so the answer is L - u + v = 52428800 - 50000000 +
    // 0 = 2428800. In the fifth case that sum is negative and is held at 0.
    const Case cases[] = {
        {52428800, 5242880, 1000, 0, 100, 5242880},             // below the grant: the grant
        {52428800, 5242880, 1000, 6000000, 100, 6000100},        // at least the grant: what is used
        {52428800, 5242880, 50000000, 0, 100, 100},              // grant + u above the limit: what is used
        {52428800, 5242880, 50000000, 0, 4000000, 2428800},      // asked, refused: L - u + v
        {52428800, 5242880, 60000000, 0, 0, 0},                  // L - u + v below 0 stops at 0
    };
    for (const Case& c : cases) {
        p->setStorageQuota(c.limit, c.grant);
        EXPECT_EQ(p->ask1001(nullptr, 0, 0, 0, c.u, c.v, c.w), c.expected) << c.u << " " << c.w;
    }
    // Questions that cannot be posted answer their failure values at once.
    EXPECT_TRUE(p->ask0A09());
    EXPECT_FALSE(p->ask0A05(nullptr, 0, nullptr, 0));
    EXPECT_EQ(p->ask0A00(1, 2, 3, 4, 5), nullptr);
    EXPECT_EQ(p->ask0308(999, "a", "b").length(), 0);
    EXPECT_EQ(p->ask0D09(1), 0.0f);
    p->dispose();
}

// setActive(false) defers the group's page at once through the controller's own deferral, which
// holds() does not count.
TEST_F(PlayerTest, GroupDefersItsFirstPageThroughTheSchedule) {
    simhost::useTestClock(1000);
    Player* p = Player::create(1, "grp", 10, 10);
    GroupActivityController& c = PlayerGroup::named("grp")->controller();
    // Advances the clock, then fires what has expired; the schedule below moves only through these
    // steps.
    auto fire = [](std::uint32_t ms) {
        simhost::advanceTicks(ms);
        hollowreed::quemo::TimerQueue::instance()->fireExpiredTimers();
    };
    c.setActive(false);
    EXPECT_TRUE(c.deferred());
    EXPECT_TRUE(p->webPage()->isDeferred());
    EXPECT_EQ(c.holds(), 0);  // the controller's own deferral is not a hold
    // At level 0 each window is 10 s deferred, then 1 s released; after the 60th window the level
    // rises to 1.
    for (int window = 0; window < 60; ++window) {
        EXPECT_EQ(c.level(), 0u);
        fire(10000);
        EXPECT_FALSE(c.deferred());
        fire(1000);
        EXPECT_TRUE(c.deferred());
    }
    EXPECT_EQ(c.level(), 1u);
    fire(10000);
    // At level 1 the deferral lasts 60 s: still deferred after 10 s, released after 50 s more.
    EXPECT_TRUE(c.deferred());  // now 60 s
    fire(50000);
    EXPECT_FALSE(c.deferred());
    // Reactivating releases the page and stops the schedule's timer.
    c.setActive(true);
    EXPECT_FALSE(c.deferred());
    EXPECT_FALSE(c.timerActive());

    // A hold in force keeps the change back until it ends.
    void* memory = zephrinMalloc(sizeof(Zephrin::WebKit::PageDeferral));
    auto* hold = new (memory) Zephrin::WebKit::PageDeferral(p->webPage());
    EXPECT_EQ(c.holds(), 1);
    // With a hold counted, setAwake(false) is only recorded as pending; the page is not deferred
    // yet.
    c.setAwake(false);
    EXPECT_FALSE(c.deferred());
    EXPECT_TRUE(c.pending());
    hold->~PageDeferral();
    zephrinFree(memory);
    // Once the hold ends, a 0 ms timer applies the pending change, and the group lands at level 3.
    fire(0);
    EXPECT_TRUE(c.deferred());
    EXPECT_EQ(c.level(), 3u);
    c.setAwake(true);
    EXPECT_FALSE(c.deferred());
    p->dispose();

    // A group without players cannot defer.
    GroupActivityController& empty = PlayerGroup::named("nobody")->controller();
    // PlayerGroup::named creates or returns the group, but with no player to defer nothing happens
    // and no timer starts.
    empty.setActive(false);
    EXPECT_FALSE(empty.deferred());
    EXPECT_FALSE(empty.timerActive());
}

// 0x807 and 0x808 for names no player has keep no group, however many names come; a group with a
// player stays and defers, and goes once its last player has gone and its timer is idle.
TEST_F(PlayerTest, GroupsOfNamesWithoutPlayersAreNotKept) {
    simhost::useTestClock(1000);
    // The bridge is created once and never deleted, so it outlives the lambda that uses it.
    static auto* bridge = new Zephrin::Bridge::ZephrinBridge;
    // Builds a message the way the Java side sends it, a zero-terminated name and a flag byte, and
    // hands it straight to the bridge.
    auto send = [](std::uint16_t type, const std::string& name, bool value) {
        hollowreed::bridge::DataListWriter w;
        w.writeStringZ(name.c_str());
        w.writeUInt8(value ? 1 : 0);
        const unsigned n = w.size();
        hollowreed::bridge::DataListReader r(w.data(true), n);
        bridge->onMessageReceived(type, r);
    };
    Player* p = Player::create(1, "kept", 10, 10);
    const std::size_t before = PlayerGroup::count();
    // Names alternate between 0x808 and 0x807, with values true, true, false, false repeating;
    // none of these names matches a player's group.
    for (int i = 0; i < 50000; ++i) send(i % 2 == 0 ? 0x808 : 0x807, "name" + std::to_string(i), i % 4 < 2);
    EXPECT_EQ(PlayerGroup::count(), before);
    // "kept" already has a group from its player, so switching it keeps the count and defers that
    // player's page.
    send(0x808, "kept", false);
    EXPECT_EQ(PlayerGroup::count(), before);
    EXPECT_TRUE(p->webPage()->isDeferred());
    send(0x808, "kept", true);
    EXPECT_FALSE(p->webPage()->isDeferred());
    send(0x808, "kept", false);
    p->dispose();
    // Up to 20 steps of 10 s give the group's idle timer time to run out before it is removed.
    for (int k = 0; k < 20 && PlayerGroup::count() == before; ++k) {
        simhost::advanceTicks(10000);
        hollowreed::quemo::TimerQueue::instance()->fireExpiredTimers();
    }
    EXPECT_EQ(PlayerGroup::count(), before - 1);
}

}  // namespace

namespace {

// The steps run on one player in order: the touch state a step leaves behind decides how the next
// one is handled.
TEST_F(PlayerTest, TouchSequences) {
    using Values = std::int32_t[10];
    struct Step {
        Values values;   // kind 0, x 0, y 0, rx, ry, kind 1, x 1, y 1, -, -
        bool consumed;   // the page's answer to touch events
        bool mouse;      // the page's answer to the mouse fallback
        // The value onTouchEvent must return.
        bool result;
        std::vector<std::string> calls;
    };
    const Step single[] = {
        {{0, 10, 20, 1, 2, 3, 0, 0, 0, 0}, true, false, true, {"touchEvent 0 1 {0,2 10,20}"}},
        {{2, 11, 21, 1, 2, 3, 0, 0, 0, 0}, true, false, true, {"touchEvent 1 1 {0,1 11,21}"}},
        {{1, 12, 22, 1, 2, 3, 0, 0, 0, 0}, true, false, true, {"touchEvent 2 1 {0,0 12,22}"}},
        // After the reset: refused, so the same values go to the mouse fallback.
        {{0, -5, 7, 1, 2, 3, 0, 0, 0, 0}, false, true, true, {"touchEvent 0 1 {0,2 -5,7}", "mouseEventFromTouch 0 -5,7"}},
        // A second finger: refused requests no longer fall back until a reset.
        {{2, 1, 1, 1, 2, 0, 30, 40, 0, 0}, false, true, false, {"touchEvent 1 2 {0,1 1,1} {1,2 30,40}"}},
        {{1, 1, 1, 1, 2, 1, 30, 40, 0, 0}, false, true, false, {"touchEvent 2 2 {0,0 1,1} {1,0 30,40}"}},
        // No points: no touch event, the fallback with mouse type 1.
        {{5, 3, 4, 1, 2, 3, 0, 0, 0, 0}, false, true, true, {"mouseEventFromTouch 1 3,4"}},
        // Kinds 3 and 3: false at once.
        {{3, 0, 0, 0, 0, 3, 0, 0, 0, 0}, true, true, false, {}},
        // A kind-1 for an id that is not active still ends the touch.
        {{1, 9, 9, 1, 2, 3, 0, 0, 0, 0}, true, false, true, {"touchEvent 2 1 {0,0 9,9}"}},
    };
    Player* p = Player::create(1, "touch", 40, 40);
    int i = 0;
    for (const Step& s : single) {
        // answers() sets what simengine replies to the touch call and the mouse fallback in this
        // step.
        simengine::answers().touchConsumed = s.consumed;
        simengine::answers().mouseFromTouchConsumed = s.mouse;
        simengine::clearCalls();
        EXPECT_EQ(p->onTouchEvent(s.values), s.result) << "step " << i;
        EXPECT_EQ(simengine::calls(), s.calls) << "step " << i;
        ++i;
    }
    simengine::clearCalls();
    // Each cancel sends its own touch event type with no points before its engine call.
    p->onTouchCancel();
    p->onTouchCancelAndClearFocusedNode();
    EXPECT_EQ(simengine::calls(), (std::vector<std::string>{"touchEvent 3 0", "touchCancel", "touchEvent 4 0",
                                                             "touchCancelAndClearFocusedNode"}));
    p->dispose();
}

}  // namespace

namespace {

// True when exactly this text was written as a debug line.
bool logged(const std::string& text) {
    auto lines = ztest::debugTexts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST_F(PlayerTest, SettingsMessage) {
    using hollowreed::bridge::DataListReader;
    using hollowreed::bridge::DataListWriter;
    hollowreed::quemo::setLogLevel(1);
    Player* p = Player::create(1, "settings", 10, 10);
    // A local bridge receives the 0x206 settings messages; send clears the calls first and returns
    // only the WebSettings::set lines.
    Zephrin::Bridge::ZephrinBridge bridge;
    auto send = [&](const std::function<void(DataListWriter&)>& fill) {
        DataListWriter w;
        fill(w);
        const unsigned n = w.size();
        DataListReader r(w.data(true), n);
        simengine::clearCalls();
        bridge.onMessageReceived(0x206, r);
        std::vector<std::string> settings;
        for (const auto& c : simengine::calls())
            if (c.rfind("WebSettings::set", 0) == 0) settings.push_back(c);
        return settings;
    };
    // Each item is a key as int32 and a type byte, followed by a value of that type; the message
    // traces 1 as a byte, 2 as int32, 3 as a double and 4 as a zero-terminated string. A key of 0
    // ends the list.
    auto item = [](DataListWriter& w, int key, int type) {
        w.writeInt32(key);
        w.writeUInt8(static_cast<std::uint8_t>(type));
    };
    // Handle 0: nothing is read or applied.
    EXPECT_TRUE(send([](DataListWriter& w) {
                    w.writeInt32(0);
                    w.writeInt32(1);
                    w.writeUInt8(1);
                    w.writeUInt8(1);
                }).empty());
    // Two items applied; a wrong type and an unknown key cost their item only; key 26 goes to the
    // group's settings and 103 to the platform's.
    auto applied = send([&](DataListWriter& w) {
        w.writeInt32(p->handle());
        item(w, 1, 1);
        w.writeUInt8(1);
        item(w, 3, 2);
        w.writeInt32(7);
        // Key 3 comes again with type 1: its byte is read and skipped, and a warning is logged, so
        // the next item still lines up.
        item(w, 3, 1);
        w.writeUInt8(1);
        item(w, 33, 2);
        w.writeInt32(5);
        item(w, 16, 1);
        w.writeUInt8(1);
        item(w, 6, 4);
        w.writeStringZ("text");
        item(w, 101, 3);
        w.writeDouble(1.5);
        item(w, 26, 1);
        w.writeUInt8(1);
        item(w, 103, 2);
        w.writeInt32(3);
        w.writeInt32(0);
    });
    EXPECT_EQ(applied, (std::vector<std::string>{"WebSettings::setKey01 1", "WebSettings::setKey03 7",
                                                 "WebSettings::setKey06 text", "WebSettings::setKey101 1.500000",
                                                 "WebSettings::setIsCookieCacheEnabled 1"}));
    EXPECT_TRUE(logged("unexpected setting type for: 3"));
    EXPECT_TRUE(logged("Unrecognized Setting: 33"));
    // Key 103 sets the platform's maxWorkers from its int32 value, 3.
    EXPECT_EQ(Zephrin::Platform::Settings::get()->maxWorkers, 3u);
    // A bad type stops the message (the process goes on); the item after it is not applied.
    applied = send([&](DataListWriter& w) {
        w.writeInt32(p->handle());
        // Type 5 has no known value size, so reading stops here; key 1 after it is never applied.
        item(w, 2, 5);
        item(w, 1, 1);
        w.writeUInt8(1);
        w.writeInt32(0);
    });
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(logged("FATAL ERROR: unrecognized Setting Type: 5 for Key: 2"));
    p->dispose();
}

}  // namespace
