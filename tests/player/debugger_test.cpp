// The JavaScript debugger link: the resource manager on its own (ids, records, overrides and
// their delivery), then the link inside one process with the command and data bridges, the Java
// side's debugger and network service (on threads of the test) and the engine stand-in's page:
// commands reaching the page, the engine's notifications and the pause rule, the resource list,
// content served from a record instead of the network, and detaching while streams are open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "java_road.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "platform/Client.h"
#include "players/ClientImpl.h"
#include "players/JavaScriptDebugger.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "quemo/timer.h"
#include "sandbox.h"
#include "services/NetworkResponse.h"
#include "simengine/control.h"
#include "simjava/javaside.h"
#include "zlibc/stdlib.h"

namespace {

using Zephrin::Platform::IStreamListener;
using Zephrin::Runtime::JavaScriptResourceManager;
using Zephrin::Runtime::Player;
using Zephrin::Runtime::PlayerJavaScriptDebugger;
using Event = simjava::DebuggerSide::Event;
using Lines = std::vector<std::string>;

// Serves the event loop until done; a 10 ms tick keeps a pass from waiting for ever.
void pumpUntil(const std::function<bool()>& done, int seconds = 20) {
    // The deadline bounds the whole wait: if done() never turns true, this returns after `seconds`
    // (20 by default), and the caller's own expectations then report the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The callback does nothing. The timer exists only so that processNextMessage has something to
    // return on, and the loop can re-check done() and the deadline.
    hollowreed::quemo::Timer tick([](hollowreed::quemo::Timer*, void*) {}, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // The timer is restarted only once it has fired, so each pass waits at most about one 10
        // ms tick.
        if (!tick.isActive()) tick.start(10);
        hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    }
}

// Only whole-line matches are counted, so a line that merely contains `line` does not count.
int count(const Lines& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// An engine listener that writes down what reaches it; it may act from inside an event.
struct RecordingListener final : IStreamListener {
    Lines events;
    // This runs after the status line is recorded, so a test can end the stream from inside the
    // first event and then check that nothing more arrives.
    std::function<void()> onStatus;
    void notifyStatusReceived(int code, const char* message) override {
        // A null message is written as "(null)" so the line can still be built.
        events.push_back("status " + std::to_string(code) + " " + (message == nullptr ? "(null)" : message));
        if (onStatus) onStatus();
    }
    void notifyBareEvent() override { events.push_back("bare"); }
    void notifyHeaderReceived(const char* name, const char* value) override {
        events.push_back(std::string("header ") + name + " " + value);
    }
    void notifyDataReceived(const char* data, int length) override {
        // The line is built from the length rather than up to a zero byte. The piece "c\0d" gives
        // "data c\0d", all 8 bytes, matching the expected list.
        events.push_back("data " + std::string(data, static_cast<std::size_t>(length)));
    }
    void notifyDone() override { events.push_back("done"); }
};

// A record as a network load leaves it: status, two headers, two pieces, finished.
void loadRecord(JavaScriptResourceManager& m, int id) {
    // On delivery these six reports replay as six listener events in this order: status, header A,
    // header B, two data pieces, done.
    m.didReceiveStatus(id, 200, "OK");
    m.didReceiveHeader(id, "A", "1");
    m.didReceiveHeader(id, "B", "2");
    m.didReceiveData(id, "ab", 2);
    // This 3-byte piece has a zero in the middle, and the body becomes "abc\0d", 5 bytes. That
    // shows pieces are appended by length.
    m.didReceiveData(id, "c\0d", 3);
    m.didFinishLoading(id);
}

class ResourceManager : public testing::Test {
protected:
    void SetUp() override { hollowreed::quemo::setMainThread(); }
};

TEST_F(ResourceManager, IdsFromOneRecordsAndWhatMayOverride) {
    JavaScriptResourceManager m;
    // Ids start at 1 and follow first sight. A URL already seen gets its old id back.
    EXPECT_EQ(m.resourceIdForUrl("http://a/"), 1);
    EXPECT_EQ(m.resourceIdForUrl("http://a/"), 1);
    EXPECT_EQ(m.resourceIdForUrl("http://b/"), 2);
    EXPECT_EQ(m.resourceIdForUrl("http://a"), 3) << "URLs compare byte for byte";

    EXPECT_FALSE(m.shouldOverrideStream(1)) << "only named, no data yet";
    loadRecord(m, 1);
    EXPECT_TRUE(m.shouldOverrideStream(1));
    Zephrin::Platform::NetworkResponse* r = m.record(1);
    EXPECT_EQ(r->statusCode(), 200);
    EXPECT_STREQ(r->statusText(), "OK");
    EXPECT_EQ(r->headers().size(), 2u);
    // A finished load leaves state 2. A fresh status below puts it back to 1.
    EXPECT_EQ(r->loadState(), 2);
    EXPECT_EQ(std::string(r->body().data(), r->body().size()), std::string("abc\0d", 5));

    // A second status on id 1 starts the record over: state 1, no headers, and no override until
    // content comes again.
    m.didReceiveStatus(1, 304, "Again");
    EXPECT_FALSE(m.shouldOverrideStream(1)) << "a new load empties the record first";
    EXPECT_EQ(r->loadState(), 1);
    EXPECT_TRUE(r->headers().empty());

    m.record(2)->setBody("x", 1);
    EXPECT_TRUE(m.shouldOverrideStream(2)) << "content set by the Java side";

    // Reports for ids without a record change nothing.
    for (int id : {0, -1, 99}) {
        m.didReceiveStatus(id, 200, "OK");
        m.didReceiveData(id, "z", 1);
        m.didFinishLoading(id);
        EXPECT_FALSE(m.shouldOverrideStream(id));
        EXPECT_FALSE(m.openOverride(id));
    }
    EXPECT_EQ(m.records().size(), 3u);
}

TEST_F(ResourceManager, OverridesQueueDeliverAndCancel) {
    JavaScriptResourceManager m;
    const int id = m.resourceIdForUrl("http://a/");
    loadRecord(m, id);
    // Opening needs both a record with data and a listener stored for its id.
    EXPECT_FALSE(m.openOverride(id)) << "no listener stored";
    EXPECT_TRUE(m.pending().empty());

    RecordingListener listener;
    m.setOverrideListener(id, &listener);
    // Cancelling before any open returns false and sends the listener nothing, not even done.
    EXPECT_FALSE(m.cancelOverride(id)) << "not pending";
    EXPECT_TRUE(listener.events.empty());

    ASSERT_TRUE(m.openOverride(id));
    ASSERT_TRUE(m.openOverride(id));  // the manager is listed twice: its list is taken whole
    // The manager is queued once per open, so the record is replayed twice to the same listener.
    EXPECT_EQ(m.pending().size(), 2u);
    // The call is static: one call drains the whole queue, whichever managers are in it.
    JavaScriptResourceManager::deliverPendingOverrides();
    const Lines once = {"status 200 OK", "header A 1", "header B 2", "data ab", std::string("data c\0d", 8), "done"};
    Lines twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(listener.events, twice);
    EXPECT_TRUE(m.pending().empty());

    listener.events.clear();
    ASSERT_TRUE(m.openOverride(id));
    // Cancelling a pending override ends the listener's stream at once with a single done and
    // takes the entry off the queue.
    EXPECT_TRUE(m.cancelOverride(id));
    EXPECT_EQ(listener.events, Lines{"done"});
    JavaScriptResourceManager::deliverPendingOverrides();
    EXPECT_EQ(listener.events, Lines{"done"}) << "a cancelled override is not delivered";

    m.setOverrideListener(id, nullptr);
    EXPECT_FALSE(m.openOverride(id)) << "a null listener removes the entry";
}

TEST_F(ResourceManager, DeliveryRunsFromTheTimerAfterOpenReturns) {
    JavaScriptResourceManager m;
    const int id = m.resourceIdForUrl("http://a/");
    loadRecord(m, id);
    RecordingListener listener;
    m.setOverrideListener(id, &listener);
    ASSERT_TRUE(m.openOverride(id));
    EXPECT_TRUE(listener.events.empty()) << "open only queues";
    // openOverride only queues, so the events arrive only while the event loop is served; the wait
    // gives up after 5 s.
    pumpUntil([&] { return !listener.events.empty() && listener.events.back() == "done"; }, 5);
    // Six events are the one replay of loadRecord's reports.
    EXPECT_EQ(listener.events.size(), 6u);
}

TEST_F(ResourceManager, ListenersThatGoAndManagersThatGoBeforeDelivery) {
    // A listener whose stream ends inside the status event hears nothing more.
    JavaScriptResourceManager m;
    const int id = m.resourceIdForUrl("http://a/");
    loadRecord(m, id);
    RecordingListener listener;
    // The listener is removed from inside its own status event, so only "status 200 OK" is heard.
    listener.onStatus = [&] { m.setOverrideListener(id, nullptr); };
    m.setOverrideListener(id, &listener);
    ASSERT_TRUE(m.openOverride(id));

    // A manager deleted while queued leaves the pending list.
    auto* gone = new JavaScriptResourceManager;
    const int other = gone->resourceIdForUrl("http://b/");
    loadRecord(*gone, other);
    RecordingListener unheard;
    gone->setOverrideListener(other, &unheard);
    ASSERT_TRUE(gone->openOverride(other));
    // After this, the delivery below finds only m's entry, and `unheard` stays empty.
    delete gone;

    JavaScriptResourceManager::deliverPendingOverrides();
    EXPECT_EQ(listener.events, Lines{"status 200 OK"});
    EXPECT_TRUE(unheard.events.empty());
}

// --- The link inside one process ----------------------------------------------------------------

const std::string kPageUrl = "file:///dbg/page.html";

void writeSandboxFile(const std::string& path, const std::string& text) {
    // hostPath maps a sandbox path such as "/dbg/page.html" to the host. Its parent directories
    // are made before the file is written.
    std::filesystem::create_directories(std::filesystem::path(ztest::hostPath(path)).parent_path());
    // Binary mode keeps the text byte for byte. The temporary stream is closed at the end of the
    // statement, before the page is loaded.
    std::ofstream(ztest::hostPath(path), std::ios::binary) << text;
}

std::u16string read16(hollowreed::bridge::DataListReader& r) {
    int n = 0;
    // n receives the count of UTF-16 units, so embedded zeros are kept.
    char16_t* s = r.readWideString(&n);
    // A null string becomes "(null)" so that it differs from an empty one.
    std::u16string out = s == nullptr ? u"(null)" : std::u16string(s, static_cast<std::size_t>(n));
    zlibc::free(s);
    return out;
}

class DebuggerRoad : public testing::Test {
protected:
    void SetUp() override {
        hollowreed::quemo::setMainThread();
        Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize();
        Zephrin::Platform::setClient(&platformClient);
        const bool connected = road.connect([this](simjava::JavaSide& side) {
            side.network().setTimeoutCap(5000);
            // Command messages arrive on a Java-side thread, hence the lock. For 0x300, a 32-bit
            // value is skipped and the wide string after it is kept as a title. Each 0x507 counts
            // one ended load.
            side.observeCommandMessages([this](const simjava::Peer::Received& m) {
                std::lock_guard guard(lock);
                if (m.header.type() == 0x300) {
                    auto r = m.reader();
                    r->readInt32();
                    titles.push_back(read16(*r));
                } else if (m.header.type() == 0x507) {
                    ++loadsEnded;
                }
            });
        });
        java = road.java.get();
        ASSERT_TRUE(connected);
        player = Player::create(7, "dbg", 64, 48);
        ASSERT_NE(player, nullptr);
        handle = player->handle();
        // This ties player id 7, the id given to Player::create, to the player's handle for the
        // Java side's network service.
        java->network().setPlayerHandle(7, handle);
        // The debugger side connects on its own time. This waits up to 10 s in 1 ms sleeps,
        // without serving the event loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!java->debugger().connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(java->debugger().connected());
        // The engine calls made during setup are dropped, so each test's expected list starts
        // empty.
        simengine::clearCalls();
    }
    void TearDown() override {
        // Tests that delete the player themselves set it to null first; deleting null does
        // nothing.
        delete player;
        road.disconnect();
        Zephrin::Platform::setClient(nullptr);
    }

    simjava::DebuggerSide& debugger() { return java->debugger(); }
    // Sends 0x70b and serves the bridges until its answer came: everything sent before it has
    // been handled. The 0x70c that answered.
    Event sync() {
        // Only events after this index count, so an earlier 0x70c cannot end the wait.
        const std::size_t before = debugger().events().size();
        debugger().listResources(handle);
        pumpUntil([&] {
            auto e = debugger().events();
            return std::any_of(e.begin() + static_cast<long>(before), e.end(),
                               [](const Event& x) { return x.type == 0x70c; });
        });
        auto e = debugger().events();
        for (std::size_t i = before; i < e.size(); ++i)
            if (e[i].type == 0x70c) return e[i];
        // If no answer came within pumpUntil's 20 s, the test fails here and an empty Event is
        // returned, so callers fail their checks instead of reading past the end.
        ADD_FAILURE() << "no 0x70c";
        return {};
    }
    void load(const std::string& url) {
        // The count is taken before the load; the wait ends when one more 0x507 has arrived.
        const int before = ended();
        player->load(url.c_str(), nullptr, false);
        pumpUntil([&] { return ended() > before; });
    }
    int ended() {
        std::lock_guard guard(lock);
        return loadsEnded;
    }
    std::vector<std::u16string> seenTitles() {
        std::lock_guard guard(lock);
        return titles;
    }
    std::vector<std::uint16_t> eventTypes() {
        std::vector<std::uint16_t> out;
        for (const Event& e : debugger().events()) out.push_back(e.type);
        return out;
    }

    // Declared before road, so it is destroyed after it. It stays set as the platform client until
    // TearDown clears it.
    Zephrin::Runtime::ClientImpl platformClient;
    ztest::JavaRoad road;
    simjava::JavaSide* java = nullptr;
    Player* player = nullptr;
    int handle = 0;
    // The lock guards titles and loadsEnded, which the observer thread writes and the test thread
    // reads.
    std::mutex lock;
    std::vector<std::u16string> titles;
    int loadsEnded = 0;
};

TEST_F(DebuggerRoad, CommandsReachThePageOnlyWhileALinkIsAttached) {
    // This is sent with no link attached, so it reaches no engine call.
    debugger().pause(handle);  // no link yet: nothing
    debugger().attach(handle);
    debugger().attach(handle);  // a second attach does nothing
    debugger().setDebuggerFlag(handle, 1);
    // The name is 12 units with a zero after "main.js". The engine receives "main.js" with length
    // 7, as the expected line shows.
    debugger().addBreakpoint(handle, std::u16string(u"main.js\0tail", 12), 12);
    debugger().removeBreakpoint(handle, u"main.js", 12);
    debugger().pause(handle);
    debugger().resume(handle);
    debugger().stepOver(handle);
    debugger().stepInto(handle);
    debugger().stepOut(handle);
    // Neither this message nor the next one appears in the engine's calls.
    debugger().post070D(handle, 3);  // read and dropped
    debugger().post070F(handle, "a", "b");
    debugger().pause(handle + 1000);  // another handle finds no player
    // Once sync returns, every command above has been handled, so the checks below see their
    // effects.
    sync();
    EXPECT_FALSE(player->isDebugFilteringNeeded()) << "a link starts in mode 1";
    debugger().setMode(handle, 0);
    sync();
    EXPECT_TRUE(player->isDebugFilteringNeeded());
    // The platform client finds the same link by the player's handle.
    EXPECT_EQ(platformClient.getHttpStreamDebugger(handle), player->debugger());
    debugger().detach(handle);
    debugger().pause(handle);
    debugger().detach(handle);
    // This is sent while detached and gets no answer. The three 0x70c checked at the end come from
    // the three syncs only.
    debugger().listResources(handle);
    // A new link is attached, and it starts in mode 1.
    debugger().attach(handle);
    sync();

    const Lines expected = {"attachScriptDebugger",
                            "setScriptDebuggerFlag 1",
                            "addScriptBreakpoint main.js 7 12 0 0",
                            "removeScriptBreakpoint main.js 7 12",
                            "pauseScript",
                            "resumeScript",
                            "stepOverScript",
                            "stepIntoScript",
                            "stepOutOfScript",
                            "detachScriptDebugger",
                            "attachScriptDebugger"};
    EXPECT_EQ(simengine::calls(), expected);
    EXPECT_FALSE(player->isDebugFilteringNeeded()) << "the new link starts in mode 1 again";
    EXPECT_EQ(eventTypes(), (std::vector<std::uint16_t>{0x70c, 0x70c, 0x70c})) << "no 0x70c without a link";
}

TEST_F(DebuggerRoad, NotificationsCarryTheEnginesCountsAndThePauseRule) {
    debugger().attach(handle);
    sync();
    PlayerJavaScriptDebugger* link = player->debugger();
    ASSERT_NE(link, nullptr);
    debugger().clearEvents();
    simengine::clearCalls();

    // The text holds 8 units with a zero at index 6, so the counts decide where each text ends.
    const unsigned short text[] = {'s', 'c', 'r', 'i', 'p', 't', 0, 'x'};
    // Mode 1: data never pauses.
    link->didReceiveData(handle, 0, "z", 1);
    // With counts 6 and 3, the texts are "script" and "scr".
    player->post0713(text, 6, text, 3);
    // Mode 0: stream data, then two notifications: one pause.
    link->setMode(0);
    link->didReceiveData(handle, 0, "z", 1);
    // A count of 8 runs past the zero to all 8 units. A count of 0 gives an empty text.
    player->post0713(text, 8, text, 0);
    player->post0713(nullptr, 0, text, 1);
    player->post0714(text, 2, text, 8, -5);
    player->post0715(text, 4);
    player->post0716();
    // Several notifications in mode 0 still gave exactly one pause.
    EXPECT_EQ(simengine::calls(), Lines{"pauseScript"});
    // There are six events in order: three 0x713, then 0x714, 0x715 and 0x716.
    auto e = debugger().waitForEvents(6);
    ASSERT_EQ(e.size(), 6u);
    const std::u16string all(reinterpret_cast<const char16_t*>(text), 8);
    EXPECT_EQ(e[0].type, 0x713);
    EXPECT_EQ(e[0].playerId, 7);
    EXPECT_EQ(e[0].first, u"script");
    EXPECT_EQ(e[0].second, u"scr");
    EXPECT_EQ(e[1].first, all) << "counted, not up to a zero unit";
    EXPECT_EQ(e[1].second, u"");
    EXPECT_EQ(e[2].first, u"") << "a null text goes as the null string";
    EXPECT_EQ(e[3].type, 0x714);
    EXPECT_EQ(e[3].first, u"sc");
    EXPECT_EQ(e[3].second, all);
    EXPECT_EQ(e[3].value, -5);
    EXPECT_EQ(e[4].type, 0x715);
    EXPECT_EQ(e[4].first, u"scri");
    EXPECT_EQ(e[5].type, 0x716);
    EXPECT_EQ(e[5].playerId, 7);
}

TEST_F(DebuggerRoad, ResourceListAndAnotherPlayersStreams) {
    debugger().attach(handle);
    Event empty = sync();
    EXPECT_FALSE(empty.textIsNull);
    // With no resources, the list is empty but not null.
    EXPECT_EQ(empty.text, "");
    PlayerJavaScriptDebugger* link = player->debugger();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->resourceIdForUrl("a"), 1);
    EXPECT_EQ(link->resourceIdForUrl("b"), 2);
    // Each URL is followed by a newline, in id order.
    EXPECT_EQ(sync().text, "a\nb\n");
    debugger().setResourceContent(handle, 2, std::string("ab\0cd", 5));
    sync();
    EXPECT_EQ(std::string(link->manager()->record(2)->body().data(), link->manager()->record(2)->body().size()), "ab")
        << "0x710's content goes as far as its first zero byte";

    const int other = handle + 1000;
    // These reports name another player's handle. The checks that follow show they record nothing:
    // no data seen, no override, and record 1 still has no body.
    link->didReceiveStatus(other, 1, 200, "OK");
    link->didReceiveData(other, 1, "body", 4);
    EXPECT_FALSE(link->dataSeen());
    EXPECT_FALSE(link->shouldOverrideStream(other, 1));
    EXPECT_FALSE(link->manager()->record(1)->hasBody());
    RecordingListener l;
    link->setOverrideListener(other, 1, &l);
    link->didReceiveData(handle, 1, "body", 4);
    // The listener given for the other handle was never stored, so neither handle can open record
    // 1.
    EXPECT_FALSE(link->openOverride(other, 1));
    EXPECT_FALSE(link->openOverride(handle, 1)) << "the other player's listener was not stored";
    link->didFinishLoading(other, 1);
    // Only record 2 sends 0x711. Its value is the id, 2, and its text is the URL, "b".
    link->didFinishLoading(handle, 99);  // no record: no 0x711
    link->didFinishLoading(handle, 2);
    sync();
    std::vector<Event> finished;
    for (const Event& e : debugger().events())
        if (e.type == 0x711) finished.push_back(e);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].value, 2);
    EXPECT_EQ(finished[0].text, "b");
}

TEST_F(DebuggerRoad, ContentSetByTheJavaSideIsServedInsteadOfTheNetwork) {
    writeSandboxFile("/dbg/page.html", "<title>Network</title><body bgcolor=\"#000080\">");
    debugger().attach(handle);
    debugger().setMode(handle, 0);
    sync();
    // This load comes from the network and gives record 1 for kPageUrl, with one 0x711 carrying id
    // 1.
    load(kPageUrl);
    Event list = sync();
    EXPECT_EQ(list.text, kPageUrl + "\n");
    auto events = debugger().events();
    auto finished = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.type == 0x711; });
    ASSERT_NE(finished, events.end());
    EXPECT_EQ(finished->playerId, 7);
    EXPECT_EQ(finished->value, 1);
    EXPECT_EQ(finished->text, kPageUrl);

    // The network copy would now fail: only the record can give the page its title.
    std::filesystem::remove(ztest::hostPath("/dbg/page.html"));
    debugger().setResourceContent(handle, 1, "<title>Served</title><body bgcolor=\"#008000\">");
    // Id 42 has no record, so this content is dropped; the list below still holds one URL.
    debugger().setResourceContent(handle, 42, "no record");
    sync();
    debugger().clearEvents();
    load(kPageUrl);
    // "Served" can only have come from record 1, because the file is gone.
    EXPECT_EQ(seenTitles(), (std::vector<std::u16string>{u"Network", u"Served"}));
    EXPECT_EQ(sync().text, kPageUrl + "\n") << "the same URL keeps its id";
    // Even in mode 0, content served from the record causes no pause.
    EXPECT_EQ(count(simengine::calls(), "pauseScript"), 0);
    for (const Event& e : debugger().events()) EXPECT_NE(e.type, 0x711) << "a served response is no network load";
}

TEST_F(DebuggerRoad, DetachWhileStreamsAreOpen) {
    // A network stream open across 0x701: the rest of its response reaches a silent link.
    std::atomic<bool> release{false};
    // The server sends the headers and the first 5 body bytes, then holds the rest until `release`
    // is set. That keeps the load open across the detach.
    ztest::ScriptedHttpServer server([&](int fd, const ztest::ScriptedHttpServer::Request&) {
        const std::string body = "<title>Slow</title><body bgcolor=\"#000080\">";
        ztest::ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body.substr(0, 5));
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ztest::ScriptedHttpServer::write(fd, body.substr(5));
    });
    debugger().attach(handle);
    debugger().setMode(handle, 0);
    sync();
    PlayerJavaScriptDebugger* first = player->debugger();
    const int before = ended();
    player->load(server.url("/slow").c_str(), nullptr, false);
    // This waits until the first piece is in record 1, so the stream is mid-body when the link
    // detaches.
    pumpUntil([&] {
        Zephrin::Platform::NetworkResponse* r = first->manager()->record(1);
        return r != nullptr && r->hasBody();
    });
    debugger().detach(handle);
    // Detaching completes only while the event loop is served.
    pumpUntil([&] { return player->debugger() == nullptr; });
    EXPECT_TRUE(first->retired());
    release = true;
    pumpUntil([&] { return ended() > before; });
    EXPECT_EQ(seenTitles(), std::vector<std::u16string>{u"Slow"});
    // A finished load would have left state 2. The rest of the response arrived after the link
    // retired, so the record stayed at 1.
    EXPECT_EQ(first->manager()->record(1)->loadState(), 1) << "the retired link records nothing more";

    // An override queued across 0x701 is never delivered; the page's stream outlives the link's
    // detachment and is deleted with the page.
    writeSandboxFile("/dbg/page.html", "<title>Network</title>");
    debugger().attach(handle);
    debugger().setMode(handle, 0);
    sync();
    load(kPageUrl);
    // Record 1 now has content of its own, so the next load of the same URL is served from it.
    debugger().setResourceContent(handle, 1, "<title>Served</title>");
    sync();
    PlayerJavaScriptDebugger* second = player->debugger();
    ASSERT_NE(second, first);
    // This load is not pumped, so its override is still queued when the link goes.
    player->load(kPageUrl.c_str(), nullptr, false);
    ASSERT_EQ(second->manager()->pending().size(), 1u);
    player->detachDebugger();
    EXPECT_TRUE(second->manager()->pending().empty());
    debugger().clearEvents();
    debugger().attach(handle);  // a third link answers the sync, once the delivery timer has run
    sync();
    // "Served" is absent because the queued override was dropped with the second link.
    EXPECT_EQ(seenTitles(), (std::vector<std::u16string>{u"Slow", u"Network"}));
    for (const Event& e : debugger().events()) EXPECT_EQ(e.type, 0x70c);
    // Teardown: the page and its open stream go first, then the retired links.
    delete player;
    player = nullptr;
}

TEST_F(DebuggerRoad, TeardownWithALiveLinkAndAQueuedOverride) {
    writeSandboxFile("/dbg/page.html", "<title>Network</title>");
    debugger().attach(handle);
    debugger().setMode(handle, 0);
    sync();
    load(kPageUrl);
    // A second load of a URL that already has a record queues an override instead of going to the
    // network.
    player->load(kPageUrl.c_str(), nullptr, false);
    ASSERT_EQ(player->debugger()->manager()->pending().size(), 1u);
    delete player;
    player = nullptr;
    // Delivery after the player is gone has no queued entry to reach.
    JavaScriptResourceManager::deliverPendingOverrides();  // nothing left to deliver to
    // The engine's page was destroyed exactly once, even though the link and a queued override
    // were still present.
    EXPECT_EQ(count(simengine::calls(), "~WebPage dbg"), 1);
}

}  // namespace
