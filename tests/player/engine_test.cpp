// The engine stand-in: the test pattern's callbacks, group holds and idle units.
#include <gtest/gtest.h>

#include <algorithm>

#include <new>

#include "engine/WebPage.h"
#include "services/NetworkRequest.h"
#include "services/SharedTimer.h"
#include "services/Stream.h"
#include "simengine/pageformat.h"
#include "recording_client.h"
#include "simengine/control.h"

namespace {

using Zephrin::WebKit::PageDeferral;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;

// Pages live in caller memory, as the player allocates them.
struct Page {
    // Placement new builds the WebPage inside memory, and the destructor calls ~WebPage explicitly
    // because the storage is not on the heap. page points into this object, so a Page must not be
    // copied or moved.
    explicit Page(ztest::RecordingClient* client, const char* name = "group", int w = 80, int h = 20)
        : page(new(memory) WebPage(client, WebString(name), {{0, 0}, {w, h}})) {}
    ~Page() { page->~WebPage(); }
    alignas(WebPage) unsigned char memory[sizeof(WebPage)];
    WebPage* page;
};

// Runs one unit per call until nothing is pending, so units queued by earlier units also run.
void runAll(WebPage* page) {
    auto* idle = page->idleWorkSource();
    while (idle->hasPendingWork()) idle->runPendingWork();
}

// load queues the work, but the source reports none pending until start is called.
TEST(EngineStandIn, TestPatternLoadsAsIdleUnits) {
    ztest::RecordingClient client;
    Page p(&client);
    auto* idle = p.page->idleWorkSource();
    p.page->load("about:test-pattern", nullptr, false);
    EXPECT_FALSE(idle->hasPendingWork()) << "no work before the source is started";
    idle->start();
    ASSERT_TRUE(idle->hasPendingWork());
    idle->runPendingWork();
    // The first unit makes exactly two client calls.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"post0500", "windowObjectCreated"})) << "one unit per call";
    runAll(p.page);
    // On the 80-by-20 page the eight colour stripes are each 10 pixels wide, at x = 0, 10, …, 70.
    // Progress is posted as 50 before the paint and as 100 after it.
    const std::vector<std::string> golden = {
        "post0500", "windowObjectCreated", "post0503 50", "post0300 Test pattern", "post020B 80 20", "lockCanvas", "clearBufferWhite",
        "clearBuffer 0 0 10 20 255 255 255", "clearBuffer 10 0 10 20 255 255 0", "clearBuffer 20 0 10 20 0 255 255",
        "clearBuffer 30 0 10 20 0 255 0", "clearBuffer 40 0 10 20 255 0 255", "clearBuffer 50 0 10 20 255 0 0",
        "clearBuffer 60 0 10 20 0 0 255", "clearBuffer 70 0 10 20 0 0 0", "unlockCanvas", "post020C 0 0 80 20",
        "post0503 100", "post0507"};
    EXPECT_EQ(client.calls, golden);
    // The engine's call log prints the null second argument as (null) and false as 0.
    const auto calls = simengine::calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "load about:test-pattern (null) 0"), calls.end());
}

TEST(EngineStandIn, BlankPaintsWhiteAndOtherUrlsFailAtOnce) {
    ztest::RecordingClient client;
    Page p(&client);
    p.page->idleWorkSource()->start();
    p.page->load("about:blank", "", false);
    runAll(p.page);
    // about:blank clears to white once and draws no coloured rectangle.
    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "clearBufferWhite"), 1);
    EXPECT_EQ(std::count_if(client.calls.begin(), client.calls.end(),
                            [](const std::string& c) { return c.rfind("clearBuffer ", 0) == 0; }),
              0);
    // Cleared so the next expectation sees only the second load's calls.
    client.calls.clear();
    // This client has no factory, so the load fails inside load itself. The error band is 204 0 0
    // across the whole 80-by-20 page.
    p.page->load("http://example.invalid/", nullptr, false);
    // The main frame has its window already: the new page's empty document is a new document.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"post0500", "documentCreated", "networkStreamFactory", "lockCanvas",
                                                      "clearBufferWhite", "clearBuffer 0 0 80 20 204 0 0",
                                                      "unlockCanvas", "post020C 0 0 80 20",
                                                      "post0502 http://example.invalid/ | no network", "post0507"}))
        << "without a stream factory the load fails at once";
    // The failure is painted directly, so nothing is left queued.
    EXPECT_FALSE(p.page->idleWorkSource()->hasPendingWork());
}

// Pages made without a client (as bridge tests make them) can be deferred.
TEST(EngineStandIn, APageWithoutAClientCanBeDeferred) {
    // Lives on the stack with a null client. The deferral ends at the closing brace.
    WebPage page(nullptr, WebString("solo"), {{0, 0}, {10, 10}});
    {
        PageDeferral hold(&page);
        EXPECT_TRUE(page.isDeferred());
    }
    EXPECT_FALSE(page.isDeferred());
}

// A deferral holds every page of its group (and only that group) until the last one ends.
TEST(EngineStandIn, DeferralsHoldTheWholeGroup) {
    ztest::RecordingClient a, b, other;
    Page pa(&a, "news"), pb(&b, "news"), po(&other, "mail");
    // new and delete let the test end the deferrals in a chosen order. A deferral on pa also holds
    // pb, which shares the group "news", but not po in "mail".
    auto* first = new PageDeferral(pa.page);
    EXPECT_TRUE(pa.page->isDeferred());
    EXPECT_TRUE(pb.page->isDeferred());
    EXPECT_FALSE(po.page->isDeferred());
    auto* second = new PageDeferral(pb.page);
    delete first;
    EXPECT_TRUE(pb.page->isDeferred()) << "still held by the second deferral";
    delete second;
    EXPECT_FALSE(pa.page->isDeferred());
    // Two deferrals still give each client of the group one begin, at the first deferral, and one
    // end, at the last.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"beginGroupHold", "endGroupHold"}));
    EXPECT_EQ(b.calls, a.calls);
    EXPECT_TRUE(other.calls.empty());
}

TEST(EngineStandIn, AnswersAreScriptedAndStringsShareTheirText) {
    ztest::RecordingClient client;
    Page p(&client);
    // Scripted answers start false, and setting the fields of simengine::answers() changes what
    // the page returns.
    EXPECT_FALSE(p.page->keyboardEvent(1, 65, false, 0));
    simengine::answers().keyConsumed = true;
    simengine::answers().findResult = true;
    EXPECT_TRUE(p.page->keyboardEvent(1, 65, false, 0));
    EXPECT_TRUE(p.page->find("x"));
    WebString s("abc"), t;
    t = s;
    EXPECT_TRUE(t.equals("abc"));
    // Equal character pointers show that the copy shares the text of s.
    EXPECT_EQ(t.characters(), s.characters());
    EXPECT_EQ(WebString().length(), 0);
    // The group name is the default that Page passes, "group".
    EXPECT_TRUE(p.page->settings()->groupName().equals("group"));
}

// The page format: the three tags, in any case, and what is ignored.
TEST(EngineStandInPageFormat, TitleBackgroundAndBands) {
    using simengine::parsePage;
    // The title loses its outer spaces but keeps its inner ones, and the first title wins over the
    // later "second". Tag and attribute names match in any case, and #0a0B0c gives 10, 11, 12.
    // Only the red and green divs make bands. Height 0, height 4097, the colour "blue", a missing
    // height, a missing bgcolor and single-quoted values are all skipped. With the gap of 8, red
    // sits at 8, green at 8 + 10 + 8 = 26, and the content ends at 26 + 5 + 8 = 39.
    auto doc = parsePage("<TITLE> Hello  page </Title><Body BGCOLOR=\"#0a0B0c\"><p>x</p>"
                         "<div bgcolor=\"#ff0000\" height=\"10\"></div>"
                         "<div height=\"5\" bgcolor=\"#00ff00\">"
                         "<div bgcolor=\"#0000ff\" height=\"0\"><div bgcolor=\"#0000ff\" height=\"4097\">"
                         "<div bgcolor=\"blue\" height=\"3\"><div bgcolor=\"#0000ff\"><div height=\"3\">"
                         "<div bgcolor='#0000ff' height='3'><title>second</title>");
    EXPECT_TRUE(doc.hasTitle);
    EXPECT_EQ(doc.title, "Hello  page");
    EXPECT_EQ(doc.background.r, 10);
    EXPECT_EQ(doc.background.g, 11);
    EXPECT_EQ(doc.background.b, 12);
    ASSERT_EQ(doc.bands.size(), 2u);
    EXPECT_EQ(doc.bands[0].top, 8);
    EXPECT_EQ(doc.bands[0].height, 10);
    EXPECT_EQ(doc.bands[1].top, 26);
    EXPECT_EQ(doc.bands[1].colour.g, 255);
    EXPECT_EQ(doc.contentHeight, 39);

    // With no valid tags, the content is one gap tall and the background stays white.
    auto empty = parsePage("no tags <title>unclosed");
    EXPECT_FALSE(empty.hasTitle);
    EXPECT_EQ(empty.contentHeight, simengine::kBandGap);
    EXPECT_EQ(empty.background.r, 255);

    std::string many;
    // 300 bands are capped at kMaxBands. The expected height shows a cap of 256 bands and that
    // 4096 is an accepted height, unlike 4097 above.
    for (int i = 0; i < 300; ++i) many += "<div bgcolor=\"#010203\" height=\"4096\">";
    auto capped = parsePage(many);
    EXPECT_EQ(capped.bands.size(), simengine::kMaxBands);
    EXPECT_EQ(capped.contentHeight, 256 * (4096 + 8) + 8);
}

// A band's text and its attributes: tags left out, white space collapsed, the four entities
// decoded, bad attribute values falling back to the defaults.
TEST(EngineStandInPageFormat, BandTextAndItsAttributes) {
    // Text is trimmed, and runs of white space, including the newline, become one space. Tags such
    // as <i> are removed, and &amp; &lt; &gt; &quot; are decoded. "&amp" without its semicolon and
    // &nbsp; stay literal. Style words split on | or a space and match in any case. Size 257, size
    // 0 and the colour #zz0000 fall back to the defaults. UTF-8 bytes pass through, and the
    // unclosed "<b" tag is dropped.
    auto doc = simengine::parsePage(
        "<div bgcolor=\"#ffffff\" height=\"40\" color=\"#102030\" size=\"20\" font=\"Garuda\" "
        "style=\"Bold|italic underline\">  Tea &amp;\n <i>cake</i> &lt;b&gt; &quot;q&quot; &amp &nbsp;</div>"
        "<div bgcolor=\"#000000\" height=\"9\" size=\"257\" color=\"#zz0000\">x<div bgcolor=\"#000000\" "
        "height=\"9\" size=\"0\">\xce\xb1<b unclosed</div>");
    ASSERT_EQ(doc.bands.size(), 3u);
    const simengine::Band& a = doc.bands[0];
    EXPECT_EQ(a.text, "Tea & cake <b> \"q\" &amp &nbsp;");
    EXPECT_EQ(a.textColour.r, 0x10);
    EXPECT_EQ(a.textColour.b, 0x30);
    EXPECT_EQ(a.textSize, 20);
    EXPECT_EQ(a.font, "Garuda");
    EXPECT_TRUE(a.bold && a.italic && a.underline);
    const simengine::Band& b = doc.bands[1];
    EXPECT_EQ(b.text, "x");
    EXPECT_EQ(b.textSize, simengine::kDefaultTextSize);
    EXPECT_EQ(b.textColour.r, 0);
    EXPECT_TRUE(b.font.empty());
    EXPECT_FALSE(b.bold || b.italic || b.underline);
    EXPECT_EQ(doc.bands[2].text, "\xce\xb1");
    EXPECT_EQ(doc.bands[2].textSize, simengine::kDefaultTextSize);
    // Band a has no pictures, so the box spans the band's full height, inset by kTextMargin on
    // both sides.
    const simengine::TextBox box = simengine::textBox(a, 480);
    EXPECT_EQ(box.x, simengine::kTextMargin);
    EXPECT_EQ(box.y, a.top);
    EXPECT_EQ(box.width, 480 - 2 * simengine::kTextMargin);
    EXPECT_EQ(box.height, a.height);
}

// Pictures: an <img> with a URL and both sizes in range stands in its band's row, which moves the
// text box down; the rest are ignored, and a page takes at most kMaxPictures.
TEST(EngineStandInPageFormat, PicturesStandInARowAtTheirBandsTop) {
    // "a<IMG ...>b" gives "a b", so a tag separates words. A self-closed tag and width 2048 are
    // accepted. Width 2049, an empty or missing src, height 0, single-quoted values and the
    // <image> tag are ignored.
    auto doc = simengine::parsePage(
        "<div bgcolor=\"#ffffff\" height=\"100\">a<IMG SRC=\"p/a.qpi\" Width=\"30\" height=\"20\">b"
        "<img src=\"b.qgi\" width=\"2048\" height=\"40\"/><img src=\"c\" width=\"2049\" height=\"4\">"
        "<img src=\"\" width=\"4\" height=\"4\"><img width=\"4\" height=\"4\"><img src=\"d\" width=\"4\" height=\"0\">"
        "<img src='e' width='4' height='4'><image src=\"f\" width=\"4\" height=\"4\"></div>"
        "<div bgcolor=\"#000000\" height=\"9\">no pictures</div>");
    ASSERT_EQ(doc.bands.size(), 2u);
    ASSERT_EQ(doc.pictures.size(), 2u);
    EXPECT_EQ(doc.bands[0].text, "a b");
    const simengine::Picture& a = doc.pictures[0];
    const simengine::Picture& b = doc.pictures[1];
    EXPECT_EQ(a.src, "p/a.qpi");
    EXPECT_EQ(a.band, 0u);
    // The first picture sits at margin 8 and at y 16, which is the band top 8 plus the gap 8. The
    // next one starts at 8 + 30 + 8.
    EXPECT_EQ(a.x, 8);
    EXPECT_EQ(a.y, 16);
    EXPECT_EQ(a.width, 30);
    EXPECT_EQ(a.height, 20);
    EXPECT_EQ(b.x, 8 + 30 + 8);
    EXPECT_EQ(b.width, 2048);
    // The picture row is the gap plus the tallest picture, 8 + 40 = 48. The text box starts below
    // it at 8 + 48 and loses 48 of the band's 100.
    EXPECT_EQ(doc.bands[0].pictureRow, 8 + 40);
    const simengine::TextBox box = simengine::textBox(doc.bands[0], 480);
    EXPECT_EQ(box.y, 8 + 48);
    EXPECT_EQ(box.height, 100 - 48);
    EXPECT_EQ(simengine::textBox(doc.bands[1], 480).y, doc.bands[1].top);

    std::string many = "<div bgcolor=\"#010203\" height=\"9\">";
    for (int i = 0; i < 40; ++i) many += "<img src=\"x\" width=\"1\" height=\"1\">";
    // 40 pictures in one band are capped at kMaxPictures.
    EXPECT_EQ(simengine::parsePage(many).pictures.size(), simengine::kMaxPictures);
}

// A relative src replaces the part after the page's last '/' in its path, and the query is
// ignored, even with a '/' inside it. "/..." keeps only the scheme, host and port, and "//..."
// keeps only the scheme. Absolute URLs pass unchanged, with their scheme's case kept. A page with
// no scheme leaves src as it is.
TEST(EngineStandInPageFormat, PictureUrlsResolveAgainstThePage) {
    const struct {
        const char *page, *src, *url;
    } cases[] = {
        {"file:///demo/index.html", "pictures/a.qpi", "file:///demo/pictures/a.qpi"},
        {"file:///demo/index.html", "/a.qpi", "file:///a.qpi"},
        {"http://127.0.0.1:8080/d/p?x=/y", "a.qgi", "http://127.0.0.1:8080/d/a.qgi"},
        {"http://127.0.0.1:8080/d/p", "/a.qgi", "http://127.0.0.1:8080/a.qgi"},
        {"http://127.0.0.1:8080", "/a.qgi", "http://127.0.0.1:8080/a.qgi"},
        {"http://127.0.0.1/d/p", "//other/a", "http://other/a"},
        {"http://127.0.0.1/d/p", "file:///x.qdi", "file:///x.qdi"},
        {"http://127.0.0.1/d/p", "HTTP://h/x.qwi", "HTTP://h/x.qwi"},
        {"nothing", "a", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(simengine::resolvePictureUrl(c.page, c.src), c.url) << c.page << " " << c.src;
}

// Hostile pages cost work in proportion to their size: each shape repeated to 64 KiB and to 1 MiB
// has the parse look at about 16 times as many bytes, and at most a few times each byte.
TEST(EngineStandInPageFormat, ParseWorkGrowsWithThePageOnly) {
    const std::string band = "<div bgcolor=\"#010203\" height=\"9\">";
    const struct {
        const char* name;
        std::string head, unit;
    } cases[] = {
        {"unclosed titles", "", "<title>"},
        {"titles and near closes", "", "<TiTlE a=\"b\"></titl x</tit>"},
        {"bands", "", band + "a &amp; b"},
        {"styled bands with pictures", "", band.substr(0, band.size() - 1) + " style=\"bold|italic underline\">"
                                             "<img src=\"x\" width=\"1\" height=\"1\">"},
        {"pictures in one band", band, "<img src=\"x\" width=\"1\" height=\"0\">"},
        {"unclosed attribute quotes", band, "<img src=\"x"},
        {"entities and white space", band, "&amp &lt;&gt; \t&quot;<b>"},
        {"empty tags", "", "<>"},
        {"no tag end", "", "<div"},
    };
    // Each page grows by whole units until it reaches the target, and sizes[k] becomes the real
    // size. The bytes examined must stay within 8 per byte of page. The 1 MiB page is 16 times the
    // 64 KiB one, and 17 leaves room for the unit overshoot.
    for (const auto& c : cases) {
        std::size_t examined[2];
        std::size_t sizes[2] = {64 * 1024, 1024 * 1024};
        for (int k = 0; k < 2; ++k) {
            std::string page = c.head;
            while (page.size() < sizes[k]) page += c.unit;
            sizes[k] = page.size();
            const simengine::PageDocument doc = simengine::parsePage(page);
            examined[k] = simengine::lastParseBytesExamined();
            // No shape closes a title. Attributes and cut-short close tags such as "</titl x" do
            // not count as closes.
            EXPECT_FALSE(doc.hasTitle) << c.name;
            // Stops at 64 KiB: a quadratic parse of the 1 MiB page would run for an hour.
            ASSERT_LE(examined[k], 8 * sizes[k]) << c.name;
        }
        EXPECT_LE(examined[1], 17 * examined[0]) << c.name;
    }
    // The first closed title still wins, however many unclosed ones a page ends with.
    std::string page = "<title> a </title>";
    while (page.size() < 64 * 1024) page += "<title>";
    // The title is trimmed to "a".
    EXPECT_EQ(simengine::parsePage(page).title, "a");
    // substr(18) removes the 18-character "<title> a </title>". An uppercase close that runs
    // straight into the next tag still ends the title as "b".
    page = "<title>b</TITLE " + page.substr(18);
    EXPECT_EQ(simengine::parsePage(page).title, "b");
}

// A stream factory whose streams record the request, open and cancel, and let the test play the
// Java side's events.
struct ScriptedStream : Zephrin::Platform::IStream {
    // The log is the factory's vector, held by reference, so the stream's deletion is still
    // recorded after the stream is gone.
    explicit ScriptedStream(std::vector<std::string>& events) : log(events) {}
    ~ScriptedStream() override { log.push_back("stream deleted"); }
    // Logs url, method, targetType and timeout (as an int). The tests expect "GET 1 60" for a page
    // and "GET 6 60" for a picture.
    void setRequest(const Zephrin::Platform::NetworkRequest& r) override {
        log.push_back("request " + std::string(r.url().c_str()) + " " + r.method().c_str() + " " +
                      std::to_string(r.targetType()) + " " + std::to_string(static_cast<int>(r.timeout())));
    }
    // A nonzero openResult, such as -1, is the failure case for an open.
    int open() override {
        log.push_back("open");
        return openResult;
    }
    int cancel() override {
        log.push_back("cancel");
        return 0;
    }
    std::vector<std::string>& log;
    int openResult = 0;
};

struct ScriptedFactory : Zephrin::Platform::NetworkStreamFactory {
    // The request is logged before the stream is returned, so the log reads createStream, request,
    // then open once the engine opens the stream. The factory never deletes what it makes, so
    // these pointers are read only while their streams are still in use.
    Zephrin::Platform::IStream* createStream(const Zephrin::Platform::NetworkRequest& r, int handle) override {
        log.push_back("createStream " + std::to_string(handle));
        last = new ScriptedStream(log);
        last->openResult = openResult;
        last->setRequest(r);
        streams.push_back(last);
        return last;
    }
    std::vector<std::string> log;
    ScriptedStream* last = nullptr;
    std::vector<ScriptedStream*> streams;  // every one made (deleted ones too)
    int openResult = 0;
};

TEST(EngineStandInNetwork, APageLoadsWithProgressTitleAndBands) {
    ztest::RecordingClient client;
    ScriptedFactory factory;
    client.factory = &factory;
    client.playerHandle = 4;
    Page p(&client, "group", 80, 30);
    p.page->load("http://127.0.0.1/page", nullptr, false);
    ASSERT_NE(factory.last, nullptr);
    // The handle passed in is the client's playerHandle, 4.
    EXPECT_EQ(factory.log, (std::vector<std::string>{"createStream 4", "request http://127.0.0.1/page GET 1 60", "open"}));
    Zephrin::Platform::IStreamListener* l = factory.last->listener();
    ASSERT_NE(l, nullptr);
    const std::string body = "<title>T</title><div bgcolor=\"#112233\" height=\"9\"><div bgcolor=\"#445566\" height=\"9\">";
    l->notifyStatusReceived(200, "OK");
    l->notifyHeaderReceived("Content-Length", std::to_string(body.size()).c_str());
    // With Content-Length 84, the first 40 bytes post progress 47, which is 40 × 100 / 84 rounded
    // down. The whole body posts 99, and 100 comes only with the paint.
    l->notifyDataReceived(body.data(), 40);
    l->notifyDataReceived(body.data() + 40, static_cast<int>(body.size()) - 40);
    l->notifyDone();
    // The bytes become the main frame's document when they are all there.
    const std::vector<std::string> loaded = {"post0500",    "windowObjectCreated", "networkStreamFactory", "post0503 47",
                                             "post0503 99", "documentCreated",     "post0300 T",           "post020B 80 42"};
    EXPECT_EQ(client.calls, loaded) << "the paint waits for the shared timer";
    Zephrin::Platform::TimerImpl::get().fire();
    std::vector<std::string> painted = loaded;
    // The second band starts at y 25 and is clipped to 30 − 25 = 5 rows on the 30-tall page.
    painted.insert(painted.end(),
                   {"lockCanvas", "clearBuffer 0 0 80 30 255 255 255", "clearBuffer 0 8 80 9 17 34 51",
                    "clearBuffer 0 25 80 5 68 85 102", "blitToBufferFromDrawingSurface", "blitToBuffer",
                    "alphaBlendToBuffer", "unlockCanvas", "post020C 0 0 80 30", "post0503 100", "post0507"});
    EXPECT_EQ(client.calls, painted);
    EXPECT_EQ(factory.log.back(), "stream deleted");
}

// A page's pictures load as streams of their own once its body is in; the page paints when every
// one has ended. One that fails is a grey box (its log line: player_demo_test); a stopped load
// cancels them.
TEST(EngineStandInNetwork, PicturesLoadBeforeThePagePaints) {
    ztest::RecordingClient client;
    ScriptedFactory factory;
    client.factory = &factory;
    Page p(&client, "group", 80, 60);
    p.page->load("http://127.0.0.1/dir/page", nullptr, false);
    const std::string body = "<div bgcolor=\"#112233\" height=\"40\"><img src=\"a.qpi\" width=\"10\" height=\"10\">"
                             "<img src=\"/b.qgi\" width=\"10\" height=\"10\"></div>";
    Zephrin::Platform::IStreamListener* page = factory.last->listener();
    page->notifyStatusReceived(200, "OK");
    page->notifyDataReceived(body.data(), static_cast<int>(body.size()));
    page->notifyDone();
    // The page stream and one stream per picture make three streams.
    ASSERT_EQ(factory.streams.size(), 3u);
    EXPECT_NE(std::find(factory.log.begin(), factory.log.end(), "request http://127.0.0.1/dir/a.qpi GET 6 60"),
              factory.log.end());
    EXPECT_NE(std::find(factory.log.begin(), factory.log.end(), "request http://127.0.0.1/b.qgi GET 6 60"),
              factory.log.end());
    auto painted = [&client] { return std::count(client.calls.begin(), client.calls.end(), "post0507"); };
    Zephrin::Platform::TimerImpl::get().fire();
    EXPECT_EQ(painted(), 0) << "the pictures are still loading";
    // The 404 ends the first picture, but the page still waits for the second one.
    factory.streams[1]->listener()->notifyStatusReceived(404, "Not Found");
    Zephrin::Platform::TimerImpl::get().fire();
    EXPECT_EQ(painted(), 0);
    Zephrin::Platform::IStreamListener* second = factory.streams[2]->listener();
    second->notifyStatusReceived(200, "OK");
    second->notifyDataReceived("GIF89a..", 8);
    second->notifyDone();
    Zephrin::Platform::TimerImpl::get().fire();
    EXPECT_EQ(painted(), 1);
    // Both grey, in their row.
    EXPECT_NE(std::find(client.calls.begin(), client.calls.end(), "clearBuffer 8 16 10 10 192 192 192"), client.calls.end());
    EXPECT_NE(std::find(client.calls.begin(), client.calls.end(), "clearBuffer 26 16 10 10 192 192 192"), client.calls.end());
    EXPECT_EQ(std::count(factory.log.begin(), factory.log.end(), "cancel"), 1) << "the 404 is cancelled";

    // A new load while pictures load cancels them and nothing paints.
    factory.streams.clear();
    p.page->load("http://127.0.0.1/dir/page", nullptr, false);
    page = factory.last->listener();
    page->notifyStatusReceived(200, "OK");
    page->notifyDataReceived(body.data(), static_cast<int>(body.size()));
    page->notifyDone();
    ASSERT_EQ(factory.streams.size(), 3u);
    const auto cancels = std::count(factory.log.begin(), factory.log.end(), "cancel");
    // Stopping cancels the two picture streams that are still open, and the page never paints
    // again.
    p.page->stopLoading();
    EXPECT_EQ(std::count(factory.log.begin(), factory.log.end(), "cancel"), cancels + 2);
    Zephrin::Platform::TimerImpl::get().fire();
    EXPECT_EQ(painted(), 1);
}

// A paint waiting for the timer is dropped by a new load and by the page's end; the pages still
// waiting paint once, in the order they finished loading.
TEST(EngineStandInNetwork, APendingPaintIsDroppedByANewLoadOrThePagesEnd) {
    ztest::RecordingClient a, b, c;
    ScriptedFactory factory;
    for (auto* client : {&a, &b, &c}) client->factory = &factory;
    // Each load gets a status 200 and ends with no body, so each page then waits only for the
    // timer to paint.
    auto loaded = [&factory](Page& page) {
        page.page->load("http://127.0.0.1/p", nullptr, false);
        Zephrin::Platform::IStreamListener* l = factory.last->listener();
        l->notifyStatusReceived(200, "OK");
        l->notifyDone();
    };
    Page pa(&a, "group", 20, 20), pc(&c, "group", 20, 20);
    loaded(pa);
    {
        // pb ends before the timer fires, so its waiting paint has to go with it.
        Page pb(&b, "group", 20, 20);
        loaded(pb);
    }
    loaded(pc);
    // about:blank takes the idle path, which this page never started, so no paint comes from it
    // either.
    pc.page->load("about:blank", nullptr, false);  // drops its paint
    Zephrin::Platform::TimerImpl::get().fire();
    auto count = [](const ztest::RecordingClient& client) {
        return std::count(client.calls.begin(), client.calls.end(), "post0507");
    };
    EXPECT_EQ(count(a), 1);
    EXPECT_EQ(count(c), 0);
    // A second fire finds nothing waiting, so a is not painted again.
    Zephrin::Platform::TimerImpl::get().fire();
    EXPECT_EQ(count(a), 1) << "painted once";
}

// Each failure paints the error band and reports the URL and the reason; the stream is deleted,
// and cancelled first when the Java side would otherwise go on sending.
TEST(EngineStandInNetwork, FailuresPaintTheErrorBandAndReportTheReason) {
    using Listener = Zephrin::Platform::IStreamListener;
    // play runs the Java side's events on the page stream. cancelled is true where the stream
    // would go on sending: after a 404 and when the size cap is passed.
    struct Case {
        const char* name;
        int openResult;
        void (*play)(Listener*);
        const char* reason;
        bool cancelled;
    } cases[] = {
        {"open refused", -1, [](Listener*) {}, "could not open the connection", false},
        {"404", 0, [](Listener* l) { l->notifyStatusReceived(404, "Not Found"); }, "HTTP 404 Not Found", true},
        {"status 0", 0, [](Listener* l) { l->notifyStatusReceived(0, "connection refused"); }, "connection refused", false},
        {"status 0 without text", 0, [](Listener* l) { l->notifyStatusReceived(0, ""); }, "no response", false},
        {"broken transfer", 0,
         [](Listener* l) {
             l->notifyStatusReceived(200, "OK");
             l->notifyDataReceived("<title>x", 8);
             l->notifyBareEvent();
         },
         "transfer broke off", false},
        {"Content-Length over the cap", 0,
         [](Listener* l) {
             l->notifyStatusReceived(200, "OK");
             // 4194305 is one byte over 4 MiB. The five 1 MiB pieces below pass the same cap.
             l->notifyHeaderReceived("content-length", "4194305");
         },
         "page too large", true},
        {"body over the cap", 0,
         [](Listener* l) {
             static const std::string piece(1 << 20, 'a');
             l->notifyStatusReceived(200, "OK");
             for (int i = 0; i < 5; ++i) l->notifyDataReceived(piece.data(), static_cast<int>(piece.size()));
         },
         "page too large", true},
    };
    for (const Case& c : cases) {
        ztest::RecordingClient client;
        ScriptedFactory factory;
        factory.openResult = c.openResult;
        client.factory = &factory;
        Page p(&client, "group", 80, 30);
        p.page->load("http://h/x", nullptr, false);
        ASSERT_NE(factory.last, nullptr) << c.name;
        // A refused open has no events to play.
        if (c.openResult == 0) c.play(factory.last->listener());
        // The error band on this 80-by-30 page is 80 by 24, drawn over white, and the post0502
        // line reports the URL and the reason.
        const std::vector<std::string> tail = {"lockCanvas", "clearBufferWhite", "clearBuffer 0 0 80 24 204 0 0",
                                               "unlockCanvas", "post020C 0 0 80 30",
                                               std::string("post0502 http://h/x | ") + c.reason, "post0507"};
        ASSERT_GE(client.calls.size(), tail.size()) << c.name;
        // Only the tail is compared, because the calls before it differ from case to case.
        EXPECT_EQ(std::vector<std::string>(client.calls.end() - static_cast<long>(tail.size()), client.calls.end()), tail)
            << c.name;
        EXPECT_EQ(factory.log.back(), "stream deleted") << c.name;
        EXPECT_EQ(std::count(factory.log.begin(), factory.log.end(), "cancel"), c.cancelled ? 1 : 0) << c.name;
    }
}

}  // namespace
