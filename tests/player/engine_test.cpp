// The engine stand-in: the test pattern's callbacks, group holds and idle units.
#include <gtest/gtest.h>

#include <algorithm>

#include <new>

#include "engine/WebPage.h"
#include "recording_client.h"
#include "simengine/control.h"

namespace {

using Zephrin::WebKit::PageDeferral;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;

// Pages live in caller memory, as the player allocates them.
struct Page {
    explicit Page(ztest::RecordingClient* client, const char* name = "group", int w = 80, int h = 20)
        : page(new(memory) WebPage(client, WebString(name), {{0, 0}, {w, h}})) {}
    ~Page() { page->~WebPage(); }
    alignas(WebPage) unsigned char memory[sizeof(WebPage)];
    WebPage* page;
};

void runAll(WebPage* page) {
    auto* idle = page->idleWorkSource();
    while (idle->hasPendingWork()) idle->runPendingWork();
}

TEST(EngineStandIn, TestPatternLoadsAsIdleUnits) {
    ztest::RecordingClient client;
    Page p(&client);
    auto* idle = p.page->idleWorkSource();
    p.page->load("about:test-pattern", nullptr, false);
    EXPECT_FALSE(idle->hasPendingWork()) << "no work before the source is started";
    idle->start();
    ASSERT_TRUE(idle->hasPendingWork());
    idle->runPendingWork();
    EXPECT_EQ(client.calls, std::vector<std::string>{"post0500"}) << "one unit per call";
    runAll(p.page);
    const std::vector<std::string> golden = {
        "post0500", "post0503 50", "post0300 Test pattern", "post020B 80 20", "lockCanvas", "clearBufferWhite",
        "clearBuffer 0 0 10 20 255 255 255", "clearBuffer 10 0 10 20 255 255 0", "clearBuffer 20 0 10 20 0 255 255",
        "clearBuffer 30 0 10 20 0 255 0", "clearBuffer 40 0 10 20 255 0 255", "clearBuffer 50 0 10 20 255 0 0",
        "clearBuffer 60 0 10 20 0 0 255", "clearBuffer 70 0 10 20 0 0 0", "unlockCanvas", "post020C 0 0 80 20",
        "post0503 100", "post0507"};
    EXPECT_EQ(client.calls, golden);
    const auto calls = simengine::calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "load about:test-pattern (null) 0"), calls.end());
}

TEST(EngineStandIn, BlankPaintsWhiteAndOtherUrlsFailAtOnce) {
    ztest::RecordingClient client;
    Page p(&client);
    p.page->idleWorkSource()->start();
    p.page->load("about:blank", "", false);
    runAll(p.page);
    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "clearBufferWhite"), 1);
    EXPECT_EQ(std::count_if(client.calls.begin(), client.calls.end(),
                            [](const std::string& c) { return c.rfind("clearBuffer ", 0) == 0; }),
              0);
    client.calls.clear();
    p.page->load("http://example.invalid/", nullptr, false);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"post0500", "post0502", "post0507"}));
    EXPECT_FALSE(p.page->idleWorkSource()->hasPendingWork());
}

// A deferral holds every page of its group (and only that group) until the last one ends.
TEST(EngineStandIn, DeferralsHoldTheWholeGroup) {
    ztest::RecordingClient a, b, other;
    Page pa(&a, "news"), pb(&b, "news"), po(&other, "mail");
    auto* first = new PageDeferral(pa.page);
    EXPECT_TRUE(pa.page->isDeferred());
    EXPECT_TRUE(pb.page->isDeferred());
    EXPECT_FALSE(po.page->isDeferred());
    auto* second = new PageDeferral(pb.page);
    delete first;
    EXPECT_TRUE(pb.page->isDeferred()) << "still held by the second deferral";
    delete second;
    EXPECT_FALSE(pa.page->isDeferred());
    EXPECT_EQ(a.calls, (std::vector<std::string>{"beginGroupHold", "endGroupHold"}));
    EXPECT_EQ(b.calls, a.calls);
    EXPECT_TRUE(other.calls.empty());
}

TEST(EngineStandIn, AnswersAreScriptedAndStringsShareTheirText) {
    ztest::RecordingClient client;
    Page p(&client);
    EXPECT_FALSE(p.page->keyboardEvent(1, 65, false, 0));
    simengine::answers().keyConsumed = true;
    simengine::answers().findResult = true;
    EXPECT_TRUE(p.page->keyboardEvent(1, 65, false, 0));
    EXPECT_TRUE(p.page->find("x"));
    WebString s("abc"), t;
    t = s;
    EXPECT_TRUE(t.equals("abc"));
    EXPECT_EQ(t.characters(), s.characters());
    EXPECT_EQ(WebString().length(), 0);
    EXPECT_TRUE(p.page->settings()->groupName().equals("group"));
}

}  // namespace
