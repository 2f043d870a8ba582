// The feed filter and the feed pages: events played by a scripted inner stream, golden pages for
// each format and charset, and the safety table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "feed_page_oracle.h"
#include "chain_deleter.h"
#include "null_debugger.h"
#include "sandbox.h"
#include "services/Feed.h"
#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"

namespace {

using namespace Zephrin::Platform;

// An inner stream that plays its events when opened.
class ScriptedStream : public IStream {
public:
    using Event = std::function<void(IStreamListener&)>;
    // The events are kept in order and replayed on each call to open().
    explicit ScriptedStream(std::vector<Event> events) : events_(std::move(events)) {}
    // Only the URL of the request is kept, so a test can see what the filter passed down.
    void setRequest(const NetworkRequest& request) override { url = request.url(); }
    // The whole script runs synchronously inside open, against whatever listener() returns at that
    // moment. Every event has therefore reached the filter before open returns 0.
    int open() override {
        for (const Event& e : events_) e(*listener());
        return 0;
    }
    // There is no connection behind this stream, so there is nothing to stop.
    int cancel() override { return 0; }
    std::string url;

private:
    std::vector<Event> events_;
};

// The status text is fixed, and Recorder drops it, so only the code is compared.
ScriptedStream::Event status(int code) {
    return [code](IStreamListener& l) { l.notifyStatusReceived(code, "S"); };
}
// Both strings are captured by copy, so the c_str pointers stay valid each time the event is
// replayed, even after the caller's strings are gone.
ScriptedStream::Event header(std::string name, std::string value) {
    return [=](IStreamListener& l) { l.notifyHeaderReceived(name.c_str(), value.c_str()); };
}
// The length is cast to int because the listener takes an int; the largest chunk used here is 3
// MiB, which fits.
ScriptedStream::Event data(std::string bytes) {
    return [=](IStreamListener& l) { l.notifyDataReceived(bytes.data(), static_cast<int>(bytes.size())); };
}
ScriptedStream::Event done() {
    return [](IStreamListener& l) { l.notifyDone(); };
}

// What reaches the engine, as one line per event.
class Recorder : public IStreamListener {
public:
    // Only the code is recorded, so the expected lines read "status 200".
    void notifyStatusReceived(int code, const char*) override { events.push_back("status " + std::to_string(code)); }
    // None of the scripts emit a bare event directly, so a "bare" line can only come from the
    // filter.
    void notifyBareEvent() override { events.push_back("bare"); }
    // The header name is kept with its original case, so a test can tell which spelling the filter
    // forwarded or rewrote.
    void notifyHeaderReceived(const char* name, const char* value) override {
        events.push_back(std::string("header ") + name + ": " + value);
    }
    // Each chunk's length is recorded, and its bytes are appended to body. Chunk boundaries
    // therefore show in events, and the full content shows in body.
    void notifyDataReceived(const char* d, int length) override {
        events.push_back("data " + std::to_string(length));
        body.append(d, static_cast<std::size_t>(length));
    }
    void notifyDone() override { events.push_back("done"); }
    std::vector<std::string> events;
    std::string body;
};

// A copy of what the recorder saw, plus the filter's mode read after open returned.
struct Played {
    std::vector<std::string> events;
    std::string body;
    int mode;
};

// Builds a one-level chain: an RSSFilterStream over a ScriptedStream, with the recorder as
// listener. Wrapping, listener and request are all set before open, because open is what plays the
// script through the filter. The results are copied out before the recorder and filter go out of
// scope.
Played play(std::vector<ScriptedStream::Event> events, const char* url = "http://example.com/feeds/feed.xml") {
    Recorder recorder;
    RSSFilterStream filter(7);
    filter.setWrappedStream(new ScriptedStream(std::move(events)));
    filter.setListener(&recorder);
    NetworkRequest request;
    request.setRequestUrl(url, "GET", NetworkRequest::CachePolicy{}, NetworkRequest::TargetType{1}, 30.0);
    filter.setRequest(request);
    // EXPECT rather than ASSERT, because the function returns a value; a failed open still lets
    // the recorded events be checked.
    EXPECT_EQ(filter.open(), 0);
    return {recorder.events, recorder.body, filter.mode()};
}

// A minimal well-formed feed with a channel title, a link and one item. Tests split it at byte 40
// or 30 so that a page has to be built across two data events.
const std::string kRss20 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>T</title>"
    "<link>http://example.com/</link><item><title>One</title></item></channel></rss>";

class FeedFilter : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the files from ZEPHRIN_CODE_TABLES_DIR are under
    // /sys whatever order the tests run in.
    void SetUp() override { ztest::installFiles(ZEPHRIN_CODE_TABLES_DIR, "/sys"); }
};

// The table shows the rules the filter keeps. Header names match in any case. The media type is
// compared ignoring case and surrounding spaces. An unquoted version=1.0 gives 2, while the quoted
// form gives 3. The sniffed-type header overrides Content-Type in both directions. No headers at
// all gives 1.
TEST_F(FeedFilter, RecognitionFromTheHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int mode;
    } cases[] = {
        {{{"Content-Type", "application/rss+xml"}}, 3},
        {{{"content-type", "application/rss+xml; version=1.0"}}, 2},
        {{{"Content-Type", "application/rss+xml; version=\"1.0\""}}, 3},
        {{{"Content-Type", " Application/Atom+XML ;charset=utf-8"}}, 4},
        {{{"Content-Type", "text/xml"}}, 1},
        {{{"Content-Type", "application/rss+xml"}, {"x-qov-sniffed-mime-type", "text/html"}}, 1},
        {{{"Content-Type", "text/plain"}, {"X-Qov-Sniffed-Mime-Type", "APPLICATION/ATOM+XML"}}, 4},
        {{}, 1},
    };
    // Every case sends status 200, its headers, one byte "x" and done. Feed cases still expect
    // their feed mode although "x" cannot become a page, so here the mode follows the headers
    // alone.
    for (const Case& c : cases) {
        std::vector<ScriptedStream::Event> events{status(200)};
        for (const auto& [n, v] : c.headers) events.push_back(header(n, v));
        events.push_back(data("x"));
        events.push_back(done());
        // The failure message shows the first header's value; the empty case prints nothing.
        EXPECT_EQ(play(events).mode, c.mode) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST_F(FeedFilter, PassThroughKeepsEveryEventInOrder) {
    // A redirect passes through even with a feed type; with neither header the held headers go
    // out when the first data arrives.
    const Played redirect = play({status(301), header("Content-Type", "application/rss+xml"), data(kRss20), done()});
    // Despite the feed Content-Type, the 301 body goes out unchanged, as a single data event of
    // kRss20.size() bytes.
    EXPECT_EQ(redirect.events, (std::vector<std::string>{"status 301", "header Content-Type: application/rss+xml",
                                                         "data " + std::to_string(kRss20.size()), "done"}));
    // With no type header, the two held headers come out at the first data event. The 2-byte and
    // 1-byte chunks stay separate, so pass-through does not merge data.
    const Played plain = play({status(200), header("Server", "x"), header("Date", "d"), data("ab"), data("c"), done()});
    EXPECT_EQ(plain.events, (std::vector<std::string>{"status 200", "header Server: x", "header Date: d", "data 2",
                                                      "data 1", "done"}));
    // The decision is taken at the second of the two headers.
    const Played both = play({header("Content-Type", "text/html"), header("x-qov-sniffed-mime-type", "text/html"),
                              header("Later", "1"), done()});
    // No data is ever sent. The two headers are released when the decision is taken, and "Later"
    // is forwarded directly after them.
    EXPECT_EQ(both.events, (std::vector<std::string>{"header Content-Type: text/html",
                                                     "header x-qov-sniffed-mime-type: text/html", "header Later: 1",
                                                     "done"}));
}

TEST_F(FeedFilter, AFeedBecomesOnePageWithItsHeadersRewritten) {
    // The script repeats both Content-Encoding and Content-Type in different spellings. The
    // expected output replaces the first Content-Type in place and drops the first
    // Content-Encoding (gzip). It passes the second of each through unchanged, then appends a
    // sniffed-type header and Content-Length.
    const Played p = play({status(200), header("Content-Encoding", "gzip"), header("Content-Type", "application/rss+xml"),
                           header("Content-Encoding", "br"), header("content-type", "application/rss+xml; x=2"), data(kRss20.substr(0, 40)),
                           data(kRss20.substr(40)), done()});
    // Eight events: status, three forwarded headers, two added headers, one data event and done.
    // The two body chunks become one data event.
    ASSERT_EQ(p.events.size(), 8u);
    EXPECT_EQ(p.events[0], "status 200");
    EXPECT_EQ(p.events[1], "header Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(p.events[2], "header Content-Encoding: br");
    EXPECT_EQ(p.events[3], "header content-type: application/rss+xml; x=2");
    EXPECT_EQ(p.events[4], "header x-qov-sniffed-mime-type: text/html");
    // Content-Length is the size of the generated page, not of the feed bytes received.
    EXPECT_EQ(p.events[5], "header Content-Length: " + std::to_string(p.body.size()));
    EXPECT_EQ(p.events[6], "data " + std::to_string(p.body.size()));
    EXPECT_EQ(p.events[7], "done");
    // Golden page: the channel title appears in the head title and in the h2 link. The item has no
    // link or id, so its anchor href and div id are empty.
    EXPECT_EQ(p.body,
              "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />"
              "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable= no\"><title>T</title><style>"
              "</style></head><body><script type=\"text/javascript\">\n</script><h2><a href=\"http://example.com/\">T"
              "</a></h2><div id=\"\" class=\"article\">\n<a href=\"\"><b>One</b></a>\n<br /><br /><br /><br /><br /></div>\n"
              "</body></html>\n");
}

TEST_F(FeedFilter, AnUnparsableFeedArrivesAsReceived) {
    // The channel and rss elements are never closed, so parsing fails.
    const std::string broken = "<rss><channel><title>x</title>";
    const Played p = play({header("Content-Type", "application/rss+xml"), data(broken), done()});
    // The held header, then the whole body as one data event of the received size, unchanged.
    EXPECT_EQ(p.events, (std::vector<std::string>{"header Content-Type: application/rss+xml",
                                                  "data " + std::to_string(broken.size()), "done"}));
    EXPECT_EQ(p.body, broken);
    // An empty Atom body still gives one data event.
    const Played empty = play({header("Content-Type", "application/atom+xml"), data("<?xml version=\"1.0\"?>"), done()});
    EXPECT_EQ(empty.events.back(), "done");
    // 21 is the length of the declaration itself, so the body went out unchanged in a single
    // chunk.
    EXPECT_EQ(empty.events[empty.events.size() - 2], "data 21");
    // A declaration without its end cannot be converted.
    const std::string open = "<?xml version=\"1.0\" <rss/>";
    // The declaration never reaches "?>", so even with a charset in the header the body comes back
    // byte for byte.
    EXPECT_EQ(play({header("Content-Type", "application/rss+xml; charset=koi8-r"), data(open), done()}).body, open);
}

TEST_F(FeedFilter, ABodyOverTheCapPassesThrough) {
    // Five 1 MiB chunks, 5 MiB in all. The expected mode falls back to 1, all 5 MiB arrive, and
    // the first event is the original Content-Type rather than a rewritten one.
    const std::string piece(1u << 20, 'a');
    std::vector<ScriptedStream::Event> events{header("Content-Type", "application/rss+xml")};
    for (int k = 0; k < 5; ++k) events.push_back(data(piece));
    events.push_back(done());
    const Played p = play(events);
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.body.size(), 5 * piece.size());
    EXPECT_EQ(p.events.front(), "header Content-Type: application/rss+xml");
    EXPECT_EQ(p.events.back(), "done");
}

// The factory's chain (the feed filter outermost, a debug filter, the connection stream's place
// taken by a plain filter) with a listener that deletes the whole chain inside its k-th event:
// nothing may reach the listener after that, and nothing may touch a deleted filter (the sanitizer
// build checks). Each script is played once to count its events, then once per event.
TEST_F(FeedFilter, AListenerMayDeleteTheChainInsideEveryEvent) {
    // The debug filter in the chain needs a debugger; this one is only passed to its constructor.
    ztest::NullDebugger debugger;
    using Deleter = ztest::ChainDeleter;
    using Step = std::function<void(IStreamListener&)>;
    // Two 3 MiB chunks push the last script over the cap.
    const std::string piece(3u << 20, 'a');
    const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
        {"a feed made a page", {status(200), header("Content-Type", "application/rss+xml"), header("Server", "s"),
                                data(kRss20.substr(0, 30)), data(kRss20.substr(30)), done()}},
        {"a feed that does not parse", {header("Content-Type", "application/rss+xml"), header("A", "1"),
                                        data("<rss>"), done()}},
        {"decided at the second header", {header("Server", "s"), header("Content-Type", "text/html"),
                                          header("x-qov-sniffed-mime-type", "text/html"), data("x"), done()}},
        {"decided at the first data", {header("Server", "s"), header("Date", "d"), data("x"), data("y"), done()}},
        {"decided at the end", {header("Server", "s"), header("Date", "d"), done()}},
        {"a redirect after held data", {status(200), header("Content-Type", "application/rss+xml"),
                                        header("Server", "s"), data("<rss>"), data("<chan"), status(301),
                                        data("z"), done()}},
        {"a body over the cap", {header("Content-Type", "application/atom+xml"), header("Server", "s"), data(piece),
                                 data(piece), data("z"), done()}},
    };
    for (const auto& [name, steps] : scripts) {
        // Stays -1 until the counting pass has run for this script.
        int events = -1;
        // Pass 0 counts the events; passes 1 to events then delete at that event. For example, a
        // script whose listener sees 5 events runs 6 times.
        for (int deleteAt = 0; deleteAt == 0 || deleteAt <= events; ++deleteAt) {
            // A fresh listener on every pass, so its counters start from zero.
            Deleter listener;
            listener.deleteAt = deleteAt;
            // Events are fed into the innermost filter and climb through the debug filter and the
            // feed filter to the listener.
            auto* inner = new FilterStream;
            auto* debug = new DebugFilterStream(7, &debugger);
            debug->setWrappedStream(inner);
            auto* feed = new RSSFilterStream(7);
            feed->setWrappedStream(debug);
            NetworkRequest request;
            request.setRequestUrl("http://example.com/feed.xml", "GET", NetworkRequest::CachePolicy{},
                                  NetworkRequest::TargetType{1}, 30.0);
            feed->setRequest(request);
            feed->setListener(&listener);
            // The loop below stops feeding once chain is null, which the checks expect to happen
            // at the deleteAt-th event.
            listener.chain = feed;
            // The connection stream's events, while the chain stands.
            for (const Step& step : steps)
                if (listener.chain != nullptr) step(*inner);
            // On the counting pass nothing deletes the chain, so seen is the total that reached
            // the listener. The test then deletes the chain itself.
            if (deleteAt == 0) {
                events = listener.seen;
                // At least two events are required, so at least one pass deletes before the last
                // event.
                ASSERT_GT(events, 1) << name;
                delete listener.chain;
                continue;
            }
            // After deletion at event k, the chain is null, exactly k events were seen, and none
            // arrived late.
            EXPECT_EQ(listener.chain, nullptr) << name << ", event " << deleteAt;
            EXPECT_EQ(listener.seen, deleteAt) << name << ", event " << deleteAt;
            EXPECT_EQ(listener.late, 0) << name << ", event " << deleteAt;
        }
    }
}

// Sends a feed as one chunk with the given Content-Type and returns only the delivered body.
std::string page(const std::string& contentType, const std::string& body) {
    return play({header("Content-Type", contentType), data(body), done()}).body;
}

TEST_F(FeedFilter, CharsetsFromHeaderDeclarationAndLanguage) {
    // Each single non-ASCII byte in the title is expected as a two-byte sequence in the page.
    const std::string item = "<item><title>\xE9t\xE9</title></item>";
    // ISO-8859-1 without declaration (named by <language>en</language>).
    std::string p = page("application/rss+xml",
                         "<rss><channel><language>en</language><title>Caf\xE9</title>" + item + "</channel></rss>");
    EXPECT_NE(p.find("<title>Caf\xC3\xA9</title>"), std::string::npos) << p;
    EXPECT_NE(p.find("<b>\xC3\xA9t\xC3\xA9</b>"), std::string::npos);
    // GBK named by the declaration, then by <language>zh-cn</language>.
    const std::string zhong = "\xD6\xD0";  // U+4E2D
    p = page("application/rss+xml", "<?xml version=\"1.0\" encoding=\"GBK\"?><rss><channel><title>" + zhong +
                                         "</title></channel></rss>");
    EXPECT_NE(p.find("<title>\xE4\xB8\xAD</title>"), std::string::npos) << p;
    // The language value has surrounding spaces and mixed case, yet it selects the same charset as
    // the GBK declaration.
    p = page("application/rss+xml", "<?xml version=\"1.0\" standalone=\"yes\"?><rss><channel><language> zh-CN "
                                    "</language><title>" + zhong + "</title></channel></rss>");
    EXPECT_NE(p.find("<title>\xE4\xB8\xAD</title>"), std::string::npos) << p;
    // windows-1251 named only by the header, quoted and followed by a parameter; Cyrillic text
    // needs more room than 1.5 times the body.
    std::string cyrillic(40, '\xC0');
    p = page("application/rss+xml; charset=\"windows-1251\"; x=1",
             "<rss><channel><title>" + cyrillic + "</title></channel></rss>");
    std::string expected;
    for (int k = 0; k < 40; ++k) expected += "\xD0\x90";
    EXPECT_NE(p.find("<title>" + expected + "</title>"), std::string::npos) << p;
}

TEST(FeedParsers, RssOneAndAtomFillTheModel) {
    RSS10Parser rss1;
    const std::string rdf =
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
        "<channel><title>R</title><link>http://r/</link><description>D</description></channel>"
        "<item><title>I1</title><link>http://r/1</link></item><item><title>I2</title></item></rdf:RDF>";
    // parse takes the bytes, their length, the feed's URL and a charset name, and reports success
    // as a bool.
    ASSERT_TRUE(rss1.parse(rdf.data(), static_cast<int>(rdf.size()), "http://r/feed", "UTF-8"));
    ASSERT_EQ(rss1.feed()->entries.size(), 2u);
    EXPECT_EQ(rss1.feed()->title, "R");
    // The second item has no link, and it is still counted as an entry.
    EXPECT_EQ(rss1.feed()->entries[0]->link, "http://r/1");

    AtomParser atom;
    const std::string doc =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>A</title><link href=\"http://a/\"/>"
        "<link rel=\"self\" href=\"http://a/self\"/><author><name>N</name><email>e@a</email></author>"
        "<entry xml:base=\"posts\"><title>E</title><link href=\"post.html\"/>"
        "<link rel=\"enclosure\" type=\"audio/mpeg\" href=\"http://a/x.mp3\" length=\"9\"/>"
        "<category term=\"t\" label=\"L\"/><category term=\"t2\"/><published>P</published>"
        "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><b>bold</b></div></content></entry>"
        "<entry><link href=\"post.html\"/><link href=\"/abs\" rel=\"ALTERNATE\"/><content src=\"c.txt\"/></entry></feed>";
    // Expected: the link with no rel becomes the feed link, and the self link is ignored. The
    // author is "name (email)". The entry link is joined to its xml:base but left relative. A
    // category label is preferred to its term, and the term is used when there is no label. The
    // base tag joins the feed URL's directory with the entry's xml:base and a trailing slash.
    ASSERT_TRUE(atom.parse(doc.data(), static_cast<int>(doc.size()), "http://a/feeds/atom.xml", "UTF-8"));
    const Feed& f = *atom.feed();
    EXPECT_EQ(f.link, "http://a/");
    EXPECT_EQ(f.author, "N (e@a)");
    ASSERT_EQ(f.entries.size(), 2u);
    EXPECT_EQ(f.entries[0]->link, "posts/post.html");
    EXPECT_EQ(f.entries[0]->categories, (std::vector<std::string>{"L", "t2"}));
    ASSERT_NE(f.entries[0]->enclosure, nullptr);
    EXPECT_EQ(f.entries[0]->enclosure->computeKind(), 2);
    EXPECT_EQ(f.entries[0]->descriptionBase, "<base href='http://a/feeds/posts/' />");
    EXPECT_EQ(f.entries[0]->description, "<div xmlns=\"http://www.w3.org/1999/xhtml\"><b>bold</b></div>");
    const std::string html = FeedHTMLGenerator().generate(f);
    // In the page the base tag precedes the content, and the xhtml namespace is removed from the
    // div.
    EXPECT_NE(html.find("<base href='http://a/feeds/posts/' /><div><b>bold</b></div>"), std::string::npos) << html;
    EXPECT_NE(html.find("<br /><a href=\"http://a/x.mp3\">Embedded Audio Source: x.mp3</a><br /><br />"),
              std::string::npos);
    EXPECT_NE(html.find("By <b>N (e@a)</b> Under <b>L</b>, <b>t2</b><br />P<br />"), std::string::npos);
    // A rel of "ALTERNATE" is matched regardless of case, and it wins over the earlier link
    // without rel. A content src becomes a link, expected as "/c.txt".
    EXPECT_EQ(f.entries[1]->link, "/abs");
    EXPECT_EQ(f.entries[1]->description, "<a href=\"/c.txt\">/c.txt</a>");

    RSS20Parser rss2;
    const std::string two =
        "<rss><channel><item><dc:creator xmlns:dc=\"d\">C</dc:creator><author>A</author>"
        "<enclosure url=\"http://e/1.png\" type=\"image/png\"/><enclosure url=\"http://e/2\" type=\"x\"/></item>"
        "<item><author>A</author><creator>C</creator></item></channel></rss>";
    // An empty feed URL is accepted.
    ASSERT_TRUE(rss2.parse(two.data(), static_cast<int>(two.size()), "", "UTF-8"));
    // The author element is preferred to a creator in either order: item one has creator first,
    // item two has author first, and both give "A". Of two enclosures, the later one is kept.
    EXPECT_EQ(rss2.feed()->entries[0]->author, "A");
    EXPECT_EQ(rss2.feed()->entries[0]->enclosure->url, "http://e/2");
    EXPECT_EQ(rss2.feed()->entries[1]->author, "A");
    const std::string noChannel = "<rss><title/><channel/></rss>";
    // A title outside the channel and an empty channel make parse return false.
    EXPECT_FALSE(rss2.parse(noChannel.data(), static_cast<int>(noChannel.size()), "", "UTF-8"));
}

// Each payload in every field of each format: the page must stay safe.
TEST_F(FeedFilter, HostilePayloadsGiveSafePages) {
    // Each payload is placed in every text field and, escaped, in every attribute of three
    // formats.
    const std::string payloads[] = {
        "<script>alert(1)</script>",
        "</title><script>alert(1)</script>",
        "\" onmouseover=\"x",
        "' onload='x",
        "JAVASCRIPT:alert(1)",
        " javascript:alert(1)",
        "java\tscript:alert(1)",
        "java\nscript:alert(1)",
        "&#106;avascript:alert(1)",
        "data:text/html,<script>alert(1)</script>",
        "vbscript:msgbox(1)",
        "&lt;script&gt;alert(1)&lt;/script&gt;",
        "&amp;lt;",
        "&lt;img src=x onerror=alert(1)&gt;",
        "&lt;svg onload=alert(1)&gt;",
        "&lt;iframe src=http://x&gt;&lt;/iframe&gt;",
        "&lt;meta http-equiv=refresh content=0;url=javascript:alert(1)&gt;",
        "&lt;a href=&quot;javascript&amp;colon;alert(1)&quot;&gt;x&lt;/a&gt;",
        "<![CDATA[<img src=x onerror=alert(1)>]]>",
        "&lt;p style=&quot;x&quot; onclick=&quot;y&quot;&gt;&amp;Tab;&lt;/p&gt;",
    };
    for (const std::string& raw : payloads) {
        // Payloads in attributes need XML escaping of their own quotes and markup.
        std::string attr;
        // Only double quotes and "<" are escaped. "&" and ">" stay, so entity text in a payload is
        // decoded by the parser into the value.
        for (char c : raw) attr += c == '"' ? std::string("&quot;") : c == '<' ? std::string("&lt;") : std::string(1, c);
        // A CDATA section cannot sit inside an attribute, so that payload puts "x" in attribute
        // positions.
        if (raw.find("CDATA") != std::string::npos) attr = "x";
        const std::string rss = "<rss><channel><title>" + raw + "</title><link>" + raw + "</link><description>" + raw +
                                "</description><item><title>" + raw + "</title><link>" + raw + "</link><description>" +
                                raw + "</description><author>" + raw + "</author><category>" + raw +
                                "</category><pubDate>" + raw + "</pubDate><enclosure url=\"" + attr + "\" type=\"" + attr +
                                "\"/></item></channel></rss>";
        // Three entries cover html content, content taken from a src, and xhtml content under an
        // xml:base.
        const std::string atom = "<feed><title>" + raw + "</title><link href=\"" + attr + "\"/><entry xml:base=\"" + attr +
                                 "\"><title>" + raw + "</title><link href=\"" + attr + "\"/><link rel=\"enclosure\" href=\"" +
                                 attr + "\"/><category label=\"" + attr + "\"/><author><name>" + raw + "</name></author>"
                                 "<content type=\"html\">" + raw + "</content></entry><entry><content src=\"" + attr +
                                 "\"/></entry><entry xml:base=\"" + attr + "\"><content type=\"xhtml\"><div>" + raw +
                                 "</div></content></entry></feed>";
        // The RDF variant has no namespaces and is sent with the version=1.0 media type.
        const std::string rdf = "<RDF><channel><title>" + raw + "</title><link>" + raw + "</link></channel><item><title>" +
                                raw + "</title><description>" + raw + "</description><link>" + raw + "</link></item></RDF>";
        const std::pair<std::string, std::string> feeds[] = {
            {"application/rss+xml", rss}, {"application/atom+xml", atom}, {"application/rss+xml; version=1.0", rdf}};
        for (const auto& [type, body] : feeds) {
            const Played p = play({header("Content-Type", type), data(body), done()});
            if (p.body == body) continue;  // not well-formed: delivered as received, not a page
            // feedPageProblem returns an empty string when the page passes all of its checks, so
            // any other text is the reason the page failed.
            EXPECT_EQ(ztest::feedPageProblem(p.body), "") << raw << "\n" << p.body;
        }
    }
    // Markup in a title shows as text; an escaped reference shows literally.
    const std::string titled = page("application/rss+xml", "<rss><channel><title>&lt;b&gt; &amp;lt;</title></channel></rss>");
    // The escaped markup stays escaped, and "&amp;lt;" stays double-escaped, so neither becomes a
    // tag.
    EXPECT_NE(titled.find("<title>&lt;b&gt; &amp;lt;</title>"), std::string::npos) << titled;
}

TEST_F(FeedFilter, EntitiesAreNotExpanded) {
    // An external entity is never read; libxml2 refuses the nested one, and the feed arrives as
    // received. Either way nothing is expanded.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
        "<rss><channel><title>t&ext;</title></channel></rss>";
    std::string p = page("application/rss+xml", external);
    EXPECT_EQ(p.find("root:"), std::string::npos);
    // The external reference contributes no text, so the title is just "t".
    EXPECT_NE(p.find("<title>t</title>"), std::string::npos) << p;
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<rss><channel><title>t&d;</title></channel></rss>";
    p = page("application/rss+xml", laughs);
    // Either the body passed unchanged, or a page was built and it passes the page checks.
    EXPECT_TRUE(p == laughs || ztest::feedPageProblem(p).empty());
    // One expansion of a gives 10 "a" characters, and b alone yields 80 in a row. The unchanged
    // body has runs of only 10, so a run of 20 appears only if something was expanded.
    EXPECT_EQ(p.find(std::string(20, 'a')), std::string::npos);
}

// An entry's xml:base keeps the page's relative links on the feed's own origin.
TEST(FeedPages, EntryBasesStayOnTheFeedsOrigin) {
    // Each case is feed URL, xml:base, expected href. The base follows the feed URL's last slash,
    // even inside a query. A leading double slash or backslash stays in the path, so the host is
    // unchanged. A relative feed URL gives a root path. An empty URL or a non-http scheme gives an
    // empty result.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"http://a/feeds/atom.xml", "posts", "http://a/feeds/posts/"},
        {"http://example.com", "//evil.example/x", "http://example.com///evil.example/x/"},
        {"http://example.com?q=/x", "y", "http://example.com?q=/y/"},
        {"http://example.com", "\\evil.example", "http://example.com/\\evil.example/"},
        {"https://a:8/f", "x", "https://a:8/x/"},
        {"", "//evil.example/x", ""},
        {"", "\\/evil.example", ""},
        {"feed.xml", "posts", "/posts/"},
        {"http://a/f/feed.xml", "javascript:x", "http://a/f/javascript:x/"},
        {"javascript:x/y", "z", ""},
    };
    // The failure message shows the URL and the base that produced the wrong href.
    for (const auto& [url, base, href] : cases) EXPECT_EQ(entryBaseHref(url, base), href) << url << " " << base;
    // Through the parser, as the page gets it.
    AtomParser atom;
    const std::string doc = "<feed><entry xml:base=\"//evil.example/x\"><content type=\"xhtml\"><div>d</div></content>"
                            "</entry></feed>";
    ASSERT_TRUE(atom.parse(doc.data(), static_cast<int>(doc.size()), "http://example.com", "UTF-8"));
    // The parser wraps the same joined href in a base tag, so the double slash still lands in the
    // path.
    EXPECT_EQ(atom.feed()->entries[0]->descriptionBase, "<base href='http://example.com///evil.example/x/' />");
}

TEST(FeedPages, SafeUrlRules) {
    // Each case is input and expected output: the input comes back unchanged or as an empty
    // string. Scheme checks ignore case, leading spaces and control bytes, and embedded tabs or
    // newlines. A colon after a slash counts as part of a relative path, and an empty scheme is
    // rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"http://a/", "http://a/"},         {"HTTPS://a", "HTTPS://a"},   {"/x", "/x"},
        {"post.html", "post.html"},         {"javascript:x", ""},         {"  JaVa\tScRiPt:x", ""},
        {"\x01javascript:x", ""},           {"data:x", ""},               {"vbscript:x", ""},
        {"a/b:c", "a/b:c"},                 {"java\nscript:x", ""},       {":x", ""},
    };
    // The failure message shows the input that was mapped wrongly.
    for (const auto& [in, out] : cases) EXPECT_EQ(safeUrl(in), out) << in;
}

}  // namespace
