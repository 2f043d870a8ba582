// The feed filter and the feed pages: events played by a scripted inner stream, golden pages for
// each format and charset, and the safety table.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "feed_page_oracle.h"
#include "feed_tree_sanitizer.h"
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
    explicit ScriptedStream(std::vector<Event> events) : events_(std::move(events)) {}
    void setRequest(const NetworkRequest& request) override { url = request.url(); }
    int open() override {
        for (const Event& e : events_) e(*listener());
        return 0;
    }
    int cancel() override { return 0; }
    std::string url;

private:
    std::vector<Event> events_;
};

ScriptedStream::Event status(int code) {
    return [code](IStreamListener& l) { l.notifyStatusReceived(code, "S"); };
}
ScriptedStream::Event header(std::string name, std::string value) {
    return [=](IStreamListener& l) { l.notifyHeaderReceived(name.c_str(), value.c_str()); };
}
ScriptedStream::Event data(std::string bytes) {
    return [=](IStreamListener& l) { l.notifyDataReceived(bytes.data(), static_cast<int>(bytes.size())); };
}
ScriptedStream::Event done() {
    return [](IStreamListener& l) { l.notifyDone(); };
}

// What reaches the engine, as one line per event.
class Recorder : public IStreamListener {
public:
    void notifyStatusReceived(int code, const char*) override { events.push_back("status " + std::to_string(code)); }
    void notifyBareEvent() override { events.push_back("bare"); }
    void notifyHeaderReceived(const char* name, const char* value) override {
        events.push_back(std::string("header ") + name + ": " + value);
    }
    void notifyDataReceived(const char* d, int length) override {
        events.push_back("data " + std::to_string(length));
        body.append(d, static_cast<std::size_t>(length));
    }
    void notifyDone() override { events.push_back("done"); }
    std::vector<std::string> events;
    std::string body;
};

struct Played {
    std::vector<std::string> events;
    std::string body;
    int mode;
};

Played play(std::vector<ScriptedStream::Event> events, const char* url = "http://example.com/feeds/feed.xml") {
    Recorder recorder;
    RSSFilterStream filter(7);
    filter.setWrappedStream(new ScriptedStream(std::move(events)));
    filter.setListener(&recorder);
    NetworkRequest request;
    request.setRequestUrl(url, "GET", NetworkRequest::CachePolicy{}, NetworkRequest::TargetType{1}, 30.0);
    filter.setRequest(request);
    EXPECT_EQ(filter.open(), 0);
    return {recorder.events, recorder.body, filter.mode()};
}

const std::string kRss20 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>T</title>"
    "<link>http://example.com/</link><item><title>One</title></item></channel></rss>";

class FeedFilter : public ::testing::Test {
protected:
    void SetUp() override { ztest::installFiles(ZEPHRIN_CODE_TABLES_DIR, "/sys"); }
};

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
    for (const Case& c : cases) {
        std::vector<ScriptedStream::Event> events{status(200)};
        for (const auto& [n, v] : c.headers) events.push_back(header(n, v));
        events.push_back(data("x"));
        events.push_back(done());
        EXPECT_EQ(play(events).mode, c.mode) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST_F(FeedFilter, PassThroughKeepsEveryEventInOrder) {
    // A redirect passes through even with a feed type; with neither header the held headers go
    // out when the first data arrives.
    const Played redirect = play({status(301), header("Content-Type", "application/rss+xml"), data(kRss20), done()});
    EXPECT_EQ(redirect.events, (std::vector<std::string>{"status 301", "header Content-Type: application/rss+xml",
                                                         "data " + std::to_string(kRss20.size()), "done"}));
    const Played plain = play({status(200), header("Server", "x"), header("Date", "d"), data("ab"), data("c"), done()});
    EXPECT_EQ(plain.events, (std::vector<std::string>{"status 200", "header Server: x", "header Date: d", "data 2",
                                                      "data 1", "done"}));
    // The decision is taken at the second of the two headers.
    const Played both = play({header("Content-Type", "text/html"), header("x-qov-sniffed-mime-type", "text/html"),
                              header("Later", "1"), done()});
    EXPECT_EQ(both.events, (std::vector<std::string>{"header Content-Type: text/html",
                                                     "header x-qov-sniffed-mime-type: text/html", "header Later: 1",
                                                     "done"}));
}

TEST_F(FeedFilter, AFeedBecomesOnePageWithItsHeadersRewritten) {
    const Played p = play({status(200), header("Content-Encoding", "gzip"), header("Content-Type", "application/rss+xml"),
                           header("Content-Encoding", "br"), header("content-type", "application/rss+xml; x=2"), data(kRss20.substr(0, 40)),
                           data(kRss20.substr(40)), done()});
    ASSERT_EQ(p.events.size(), 8u);
    EXPECT_EQ(p.events[0], "status 200");
    EXPECT_EQ(p.events[1], "header Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(p.events[2], "header Content-Encoding: br");
    EXPECT_EQ(p.events[3], "header content-type: application/rss+xml; x=2");
    EXPECT_EQ(p.events[4], "header x-qov-sniffed-mime-type: text/html");
    EXPECT_EQ(p.events[5], "header Content-Length: " + std::to_string(p.body.size()));
    EXPECT_EQ(p.events[6], "data " + std::to_string(p.body.size()));
    EXPECT_EQ(p.events[7], "done");
    EXPECT_EQ(p.body,
              "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />"
              "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable= no\"><title>T</title><style>"
              "</style></head><body><script type=\"text/javascript\">\n</script><h2><a href=\"http://example.com/\">T"
              "</a></h2><div id=\"\" class=\"article\">\n<a href=\"\"><b>One</b></a>\n<br /><br /><br /><br /><br /></div>\n"
              "</body></html>\n");
}

TEST_F(FeedFilter, AnUnparsableFeedArrivesAsReceived) {
    const std::string broken = "<rss><channel><title>x</title>";
    const Played p = play({header("Content-Type", "application/rss+xml"), data(broken), done()});
    EXPECT_EQ(p.events, (std::vector<std::string>{"header Content-Type: application/rss+xml",
                                                  "data " + std::to_string(broken.size()), "done"}));
    EXPECT_EQ(p.body, broken);
    // An empty Atom body still gives one data event.
    const Played empty = play({header("Content-Type", "application/atom+xml"), data("<?xml version=\"1.0\"?>"), done()});
    EXPECT_EQ(empty.events.back(), "done");
    EXPECT_EQ(empty.events[empty.events.size() - 2], "data 21");
    // A declaration without its end cannot be converted.
    const std::string open = "<?xml version=\"1.0\" <rss/>";
    EXPECT_EQ(play({header("Content-Type", "application/rss+xml; charset=koi8-r"), data(open), done()}).body, open);
}

TEST_F(FeedFilter, ABodyOverTheCapPassesThrough) {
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
    ztest::NullDebugger debugger;
    using Deleter = ztest::ChainDeleter;
    using Step = std::function<void(IStreamListener&)>;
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
        int events = -1;
        for (int deleteAt = 0; deleteAt == 0 || deleteAt <= events; ++deleteAt) {
            Deleter listener;
            listener.deleteAt = deleteAt;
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
            listener.chain = feed;
            // The connection stream's events, while the chain stands.
            for (const Step& step : steps)
                if (listener.chain != nullptr) step(*inner);
            if (deleteAt == 0) {
                events = listener.seen;
                ASSERT_GT(events, 1) << name;
                delete listener.chain;
                continue;
            }
            EXPECT_EQ(listener.chain, nullptr) << name << ", event " << deleteAt;
            EXPECT_EQ(listener.seen, deleteAt) << name << ", event " << deleteAt;
            EXPECT_EQ(listener.late, 0) << name << ", event " << deleteAt;
        }
    }
}

std::string page(const std::string& contentType, const std::string& body) {
    return play({header("Content-Type", contentType), data(body), done()}).body;
}

TEST_F(FeedFilter, CharsetsFromHeaderDeclarationAndLanguage) {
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
    ASSERT_TRUE(rss1.parse(rdf.data(), static_cast<int>(rdf.size()), "http://r/feed", "UTF-8"));
    ASSERT_EQ(rss1.feed()->entries.size(), 2u);
    EXPECT_EQ(rss1.feed()->title, "R");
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
    EXPECT_NE(html.find("<base href='http://a/feeds/posts/' /><div><b>bold</b></div>"), std::string::npos) << html;
    EXPECT_NE(html.find("<br /><a href=\"http://a/x.mp3\">Embedded Audio Source: x.mp3</a><br /><br />"),
              std::string::npos);
    EXPECT_NE(html.find("By <b>N (e@a)</b> Under <b>L</b>, <b>t2</b><br />P<br />"), std::string::npos);
    EXPECT_EQ(f.entries[1]->link, "/abs");
    EXPECT_EQ(f.entries[1]->description, "<a href=\"/c.txt\">/c.txt</a>");

    RSS20Parser rss2;
    const std::string two =
        "<rss><channel><item><dc:creator xmlns:dc=\"d\">C</dc:creator><author>A</author>"
        "<enclosure url=\"http://e/1.png\" type=\"image/png\"/><enclosure url=\"http://e/2\" type=\"x\"/></item>"
        "<item><author>A</author><creator>C</creator></item></channel></rss>";
    ASSERT_TRUE(rss2.parse(two.data(), static_cast<int>(two.size()), "", "UTF-8"));
    EXPECT_EQ(rss2.feed()->entries[0]->author, "A");
    EXPECT_EQ(rss2.feed()->entries[0]->enclosure->url, "http://e/2");
    EXPECT_EQ(rss2.feed()->entries[1]->author, "A");
    const std::string noChannel = "<rss><title/><channel/></rss>";
    EXPECT_FALSE(rss2.parse(noChannel.data(), static_cast<int>(noChannel.size()), "", "UTF-8"));
}

// Each payload in every field of each format: the page must stay safe.
TEST_F(FeedFilter, HostilePayloadsGiveSafePages) {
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
        for (char c : raw) attr += c == '"' ? std::string("&quot;") : c == '<' ? std::string("&lt;") : std::string(1, c);
        if (raw.find("CDATA") != std::string::npos) attr = "x";
        const std::string rss = "<rss><channel><title>" + raw + "</title><link>" + raw + "</link><description>" + raw +
                                "</description><item><title>" + raw + "</title><link>" + raw + "</link><description>" +
                                raw + "</description><author>" + raw + "</author><category>" + raw +
                                "</category><pubDate>" + raw + "</pubDate><enclosure url=\"" + attr + "\" type=\"" + attr +
                                "\"/></item></channel></rss>";
        const std::string atom = "<feed><title>" + raw + "</title><link href=\"" + attr + "\"/><entry xml:base=\"" + attr +
                                 "\"><title>" + raw + "</title><link href=\"" + attr + "\"/><link rel=\"enclosure\" href=\"" +
                                 attr + "\"/><category label=\"" + attr + "\"/><author><name>" + raw + "</name></author>"
                                 "<content type=\"html\">" + raw + "</content></entry><entry><content src=\"" + attr +
                                 "\"/></entry><entry xml:base=\"" + attr + "\"><content type=\"xhtml\"><div>" + raw +
                                 "</div></content></entry></feed>";
        const std::string rdf = "<RDF><channel><title>" + raw + "</title><link>" + raw + "</link></channel><item><title>" +
                                raw + "</title><description>" + raw + "</description><link>" + raw + "</link></item></RDF>";
        const std::pair<std::string, std::string> feeds[] = {
            {"application/rss+xml", rss}, {"application/atom+xml", atom}, {"application/rss+xml; version=1.0", rdf}};
        for (const auto& [type, body] : feeds) {
            const Played p = play({header("Content-Type", type), data(body), done()});
            if (p.body == body) continue;  // not well-formed: delivered as received, not a page
            EXPECT_EQ(ztest::feedPageProblem(p.body), "") << raw << "\n" << p.body;
        }
    }
    // Markup in a title shows as text; an escaped reference shows literally.
    const std::string titled = page("application/rss+xml", "<rss><channel><title>&lt;b&gt; &amp;lt;</title></channel></rss>");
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
    EXPECT_NE(p.find("<title>t</title>"), std::string::npos) << p;
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<rss><channel><title>t&d;</title></channel></rss>";
    p = page("application/rss+xml", laughs);
    EXPECT_TRUE(p == laughs || ztest::feedPageProblem(p).empty());
    EXPECT_EQ(p.find(std::string(20, 'a')), std::string::npos);
}

// An entry's xml:base keeps the page's relative links on the feed's own origin.
TEST(FeedPages, EntryBasesStayOnTheFeedsOrigin) {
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
    for (const auto& [url, base, href] : cases) EXPECT_EQ(entryBaseHref(url, base), href) << url << " " << base;
    // Through the parser, as the page gets it.
    AtomParser atom;
    const std::string doc = "<feed><entry xml:base=\"//evil.example/x\"><content type=\"xhtml\"><div>d</div></content>"
                            "</entry></feed>";
    ASSERT_TRUE(atom.parse(doc.data(), static_cast<int>(doc.size()), "http://example.com", "UTF-8"));
    EXPECT_EQ(atom.feed()->entries[0]->descriptionBase, "<base href='http://example.com///evil.example/x/' />");
}

TEST(FeedPages, SafeUrlRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://a/", "http://a/"},         {"HTTPS://a", "HTTPS://a"},   {"/x", "/x"},
        {"post.html", "post.html"},         {"javascript:x", ""},         {"  JaVa\tScRiPt:x", ""},
        {"\x01javascript:x", ""},           {"data:x", ""},               {"vbscript:x", ""},
        {"a/b:c", "a/b:c"},                 {"java\nscript:x", ""},       {":x", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safeUrl(in), out) << in;
}

// The descriptions are sanitised from the parser's events, without a tree: the result must be the
// tree walk's, byte for byte, alone and in shared parses (all texts at once, and runs of
// neighbours: one bad text sends a run back one by one).
void expectTreeWalkOutput(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) EXPECT_EQ(sanitizeHtml(t), ztest::treesanitizer::sanitizeHtml(t)) << t;
    std::vector<const std::string*> all;
    for (const std::string& t : texts) all.push_back(&t);
    EXPECT_EQ(sanitizeHtmlAll(all), ztest::treesanitizer::sanitizeHtmlAll(all));
    for (std::size_t from = 0; from + 4 <= all.size(); from += 3) {
        const std::vector<const std::string*> run(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                  all.begin() + static_cast<std::ptrdiff_t>(from + 4));
        EXPECT_EQ(sanitizeHtmlAll(run), ztest::treesanitizer::sanitizeHtmlAll(run)) << *run[0];
    }
}

// Markup that the parser repairs, moves, nests past every limit or cuts off.
TEST(FeedPages, TreeLessSanitizerMatchesTheTreeWalk) {
    std::vector<std::string> texts = {
        "plain", "a &amp; b", "<p>Some <b>text</b> of the item.</p>", "<P CLASS=x>upper <B>case</B>",
        "<a href=\"http://a/\" title=\"t&quot;\" onclick=x>l</a><a href=javascript:x>j</a><a href>e</a>",
        "<img src=\"x.png\" alt=a>after<br>br<br/>", "<img src=a>inside</img>", "<br>text</br>",
        "<script>alert(1)</script>kept<style>p{}</style>", "<p>unclosed <b>bold <i>both", "</p></b>stray ends",
        "<ul><li>one<li>two</ul><ol><li>x</ol>", "<table><tr><td>cell</td></tr></table>text",
        "<p>a<p>b<div>c</div>d", "<!-- c --><?pi x?>t<![CDATA[<b>x</b>]]>", "  \n <b> </b> \t",
        "&lt;b&gt; &#60;i&#62; &nosuch; &amp", "caf\xc3\xa9 \xe2\x82\xac \xff\xfe bad", "<meta charset=latin1>caf\xc3\xa9",
        "</div>after the wrapper<div>again", "</body>out<p>of body", "</html>after all<p>x", "</body><body>second",
        "<body><p>b</p>", "<html><body>in</body></html>", "<head><title>t</title></head>h", "<frameset><frame>",
        "<plaintext><b>x", "<xmp><b>x</xmp>y", "<textarea>t<b>x</b></textarea>z", "<select><option>o</select>",
        "<form><input value=x>f</form>", "<noscript><p>n</p></noscript>", "<svg><a href=x>s</a></svg>m",
        "<object><param><embed></object>", "<zfeedpart>inner</zfeedpart>", "</zfeedpart>x<zfeedpart>",
        "<blockquote><pre><code>c</code></pre></blockquote><span>s</span><u>u</u><em>e</em><strong>s</strong>",
        "<a href=' http://a/\n'>ws</a><a href='HTTP:x'>h</a><a href='://x'>c</a><img src=data:x>",
        "<p title=\"a\" title=\"b\">dup</p>", "<Html>x", "a<BoDy>b", "</DIV>c", "<ZFeedPart>", "zfeedpar", "<plaintex", "<input checked disabled>b", "<center><font>f</font></center>",
    };
    std::string deep, deeper;
    for (int k = 0; k < 40; ++k) deep += k % 2 ? "<b>" : "<span>";
    for (int k = 0; k < 300; ++k) deeper += k % 3 ? "<span>" : "<div>";
    texts.push_back(deep + "deep" + "</b>tail");
    texts.push_back(deeper + "deeper</i>tail");
    texts.push_back("<p>" + deeper + "<zfeedpart>x");
    std::string nested;  // the builder stops at the 258th open element: nothing after it is kept
    for (int k = 0; k < 300; ++k) nested = "<div>" + nested + "</div>";
    texts.push_back(nested + "<b>after</b>");
    // Random markup from pieces the parser (or the builder) treats in special ways.
    const char* const pieces[] = {"<p>", "</p>", "<b>", "</b>", "<li>", "<ul>", "</ul>", "<table>", "<td>", "<tr>",
                                  "</table>", "<script>", "</script>", "<br>", "<img src=x>", "<a href=http://a>",
                                  "</a>", "text", " ", "&amp;", "&lt;", "<!--c-->", "</div>", "<div>", "<title>",
                                  "<option>", "<select>", "</body>", "<span>", "\n", "<h1>", "<dl><dt>", "<dd>",
                                  "<x:b>", "</x:b>", "<q:1>", "<a title=\"", "<!DOCTYPE html>", "</html>", "<x:body>"};
    std::mt19937 random(41);
    for (int k = 0; k < 600; ++k) {
        std::string t;
        for (int n = static_cast<int>(random() % 12); n >= 0; --n) t += pieces[random() % std::size(pieces)];
        texts.push_back(t);
    }
    expectTreeWalkOutput(texts);
}

// Names and attributes the parser takes apart in odd ways, and every place where libxml2's tree
// builder does more than link nodes: names split at a colon (<x:b> makes a "b"; a local part that
// cannot start a name stops the parser's text events), the node stack's depth limit, a start tag
// that the end of the input cuts off (the parser ends it without an event), text cut at a NUL.
TEST(FeedPages, MalformedMarkupMatchesTheTreeWalk) {
    std::vector<std::string> texts = {
        // The input feed_fuzz found, and the rule behind it.
        "<a href=http:/tle><entry x<el></el><b:1>dropped</b:1>after &amp; <b>b</b> more<!--c-->",
        "<p>a<x:1b>text</x:1b>after &amp; <b>bold</b> more</p>", "<foo:b>bold</foo:b><x:a href=http://a title=t>l</x:a>",
        "<x:script>shown</x:script><y:style>s</y:style><z:br>z", "<xml:b>x</xml:b><a:>y</a:><:b>z</:b><a::b>w</a::b>",
        "<a:b:c>v</a:b:c><x:1>t</x:1>rest<p>p", "<x:\xc3\xa9>accent</x:\xc3\xa9>ok", "<x:-a>minus</x:-a>after",
        "</div><x:div>second wrapper</x:div>", "</div></body><x:body>body by its local name", "<x:zfeedpart>z</x:zfeedpart>",
        "<p>x</p></div></body></html><x:1>late</x:1>tail",
        // Attribute names and values.
        "<a href=x<y>t</a>", "<a hr<ef=http://a>t</a>", "<a href/=http://a>t</a>", "<a =href=http://a>t</a>",
        "<a href==http://a>t</a>", "<a \"href\"=http://a>t</a>", "<a 'href'='http://a'>t</a>", "<a href=\"http://a'>t</a>",
        "<a x:href=http://a href=http://b>t</a>", "<a xmlns=x xmlns:q=y href=http://a>t</a>", "<a HREF=http://A TITLE=T>t</a>",
        "<img src=http://a/x.png alt=\"a<b\" title='t\"'>", "<b id=x>1</b><b id=x>2</b><a name=n>3</a><a name=n>4</a>",
        "<a title=\"unterminated", "<b title='unterminated>x", "<p>a<b x", "<b <i>x</i>", "<b/x>y</b>", "</b x=y>z",
        // NULs, control characters and bytes that are not UTF-8.
        std::string("a\0b<i>c</i>", 11), std::string("<b title=x\0>m</b>t", 18), std::string("<p>x\0", 5),
        std::string("&a\0;", 4), std::string("<a href=\"http://a\0b\">t</a>", 26), "\x01\x02<b>\x7f</b>\x1b",
        "\xff\xfe<b>x</b>", "<b>\xc3</b>\xc3(", "\xe2\x82<i>x</i>", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 past",
        "<b\xc3\xa9>x</b\xc3\xa9>", "<\xc3\xa9>x", "<a title=\"\xff\">t</a>",
        // Unclosed comments, CDATA, processing instructions, declarations.
        "<!-- never closed <b>x</b>", "<!--->x", "<!-->x", "<![CDATA[<b>x", "<?pi never closed <b>x", "<!x>y<!>z",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"> <b> </b> x", "</div></body></html><!DOCTYPE x><p>y",
        // Scripts, styles and other raw text.
        "<script>a</b>c</script>d", "<script>never closed <b>x", "<style>a</style >b", "<script><!--</script>-->x",
        "<SCRIPT>x</SCRIPT>y", "<textarea><b>x", "<title>t", "<iframe src=http://a>x</iframe>y", "<xmp></xmp>z",
        // Entities.
        "&amp;&lt;&gt;&quot;&apos;&nbsp;&eacute;&#233;&#xE9;&#x110000;&#0;&#-1;&#xD800;&#99999999999;",
        "&amp &lt;b&gt; &notit; &notin; &;", "&#x3C;b&#x3E;x", "<a href=\"http://a/?x=1&amp;y=2&lt;\">t</a>",
        "<a href=http://a/?a=&quot;&#39;>t</a>",
    };
    // Nesting up to and past the builder's depth limit, with text and elements after each level.
    for (const int levels : {253, 254, 255, 256, 300}) {
        std::string t;
        for (int k = 0; k < levels; ++k) t += k % 2 ? "<b>" : "<span>";
        texts.push_back(t + "inner<i>i</i>" + std::string(10, ' ') + "</span>out</b>after<p>x");
    }
    expectTreeWalkOutput(texts);
}

// Text that grows one node past libxml2's limit (10,000,000 bytes): the builder keeps what it had
// and stops the parse; text split by a comment or an element makes two nodes and goes on.
TEST(FeedPages, TextNodeLimitMatchesTheTreeWalk) {
    const std::string big(10000000, 'a');
    const std::string past = "<p>" + big + "&amp;b<b>after</b>";
    const std::string split = "<p>" + big.substr(4000000) + "<!--c-->" + big.substr(4000000) + "<b>x</b>";
    EXPECT_EQ(sanitizeHtml(past), ztest::treesanitizer::sanitizeHtml(past));
    EXPECT_EQ(sanitizeHtml(split), ztest::treesanitizer::sanitizeHtml(split));
    const std::string small = "<i>small</i>";
    const std::vector<const std::string*> shared{&small, &past, &small};
    EXPECT_EQ(sanitizeHtmlAll(shared), ztest::treesanitizer::sanitizeHtmlAll(shared));
}

}  // namespace
