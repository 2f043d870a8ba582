// The style sheet, CSS, event, traversal, range and HTML document requests over the engine
// stand-in's own objects: loaded pages, their sheets and values, events and their targets,
// filtered walks whose filter acts on the walk, ranges, collections and the document.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dom/DOMRequest.h"
#include "dom_fixture.h"
#include "engine/WebPage.h"

using namespace domtest;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;

namespace {

// A page with one rule of each kind, an inline style, a linked sheet and an @import.
const char kStylePage[] =
    "<html><head><title> A  page </title>"
    "<style media=\"screen\">@charset \"utf-8\"; @import url(\"base.css\") print;"
    " p.x { color: red; margin: 2px !important; width: 1.5px; background: rgb(1, 2, 3);"
    " padding: 1px 2px; content: counter(item, upper-roman); clip: rect(1px, 2px, 3px, 4px); }"
    " @media tv, print { div { color: blue } } @font-face { font-family: f }"
    " @page :first { margin: 1in } @unknown stuff;</style>"
    "<link rel=\"stylesheet\" href=\"x.css\" title=\"t\"><link rel=\"icon\" href=\"i.png\"></head>"
    "<body><p class=\"x\" style=\"color: blue\" id=\"first\">one</p><div id=\"d\"><p>two</p>"
    "<a name=\"n1\" href=\"#\">a</a><img id=\"i1\" name=\"pic\"><img name=\"i1\"></div>"
    "<form id=\"f\"><isindex prompt=\"q\"></form><isindex></body></html>";

// Reads an object reply: the status byte, then the handle in bytes 1 to 4 and the written type in
// bytes 5 and 6, low byte first, which is the layout that Wire().u8(0).i32(h).u16(t) builds.
std::pair<int, int> objectOf(const Bytes& reply) {
    int handle = 0;
    std::memcpy(&handle, reply.data() + 1, 4);
    return {handle, reply[5] | (reply[6] << 8)};
}

// Returns the n-th element with this local name in dom::descendants order, counting from zero; n
// counts down only on matches, so nth(page, u"p", 1) is the second p, and the result is nullptr
// when there are fewer.
dom::Object* nth(dom::Object* root, const char16_t* name, int n) {
    for (dom::Object* o : dom::descendants(root))
        if (o->nodeType == 1 && o->localName == name && n-- == 0) return o;
    return nullptr;
}

class DOMRequestsTest : public DOMBridgeTest {
protected:
    void SetUp() override {
        DOMBridgeTest::SetUp();
        // The linked x.css and the style element's @import of base.css load from these fixtures,
        // so both resolve to sheets in the tests below.
        dom::styleSheetFixtures()[u"x.css"] = "h1 { color: green }";
        dom::styleSheetFixtures()[u"base.css"] = "body { margin: 0 }";
    }
    void TearDown() override {
        // Every handle the bridge still holds is freed in one message before the base TearDown
        // resets the bridge and compares the live-object count with its baseline.
        std::vector<std::int32_t> all;
        for (int h : bridge->handles()) all.push_back(h);
        freeHandles(*bridge, all);
        dom::styleSheetFixtures().clear();
        DOMBridgeTest::TearDown();
    }
    Bytes reply(std::uint16_t id, const Bytes& payload) { return send(*bridge, id, payload).reply; }
    std::pair<int, int> object(std::uint16_t id, const Bytes& payload) { return objectOf(reply(id, payload)); }
    // Registers o with static type 0x8106 unless another is given; writing an object again answers
    // the handle it already has, so later replies can be compared with handles taken here.
    int handle(dom::Object* o, std::uint16_t type = 0x8106) { return write(*bridge, o, type).first; }
    dom::Object* objectAt(int h) {
        // Gives nullptr for a handle the bridge no longer knows.
        const auto* entry = bridge->find(h);
        return entry == nullptr ? nullptr : static_cast<dom::Object*>(entry->object);
    }
};

// The rows of style sheets and CSS (76), events (32), traversal and range (44), HTML collections,
// document and element (37), head and body elements (59); the 246 members without a row in
// those ranges take the default path.
TEST_F(DOMRequestsTest, RowCountsAndUnhandledMembers) {
    struct Range {
        int first, last, rows;
    };
    // For the first three ranges only their summed count is checked, against 76; the rows field is
    // compared for the last four.
    const Range ranges[] = {{0x81B2, 0x82D0, 10}, {0x82D1, 0x82F2, 0}, {0x859C, 0x85AE, 0}, {0x82F3, 0x8318, 32},
                            {0x85AF, 0x85DF, 44}, {0x8319, 0x8341, 37}, {0x8342, 0x8385, 59}};
    int counts[7] = {};
    // Each row id is counted in every range that contains it.
    for (int i = 0; i < Zephrin::Bridge::kDOMRequestRowCount; ++i) {
        const int id = Zephrin::Bridge::kDOMRequestRows[i].id;
        for (int k = 0; k < 7; ++k)
            if (id >= ranges[k].first && id <= ranges[k].last) ++counts[k];
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 76) << "style sheets and CSS";
    for (int k = 3; k < 7; ++k) EXPECT_EQ(counts[k], ranges[k].rows) << k;
    std::vector<std::uint16_t> unhandled{0x82F4, 0x85B8};
    // The ids 0x81DD to 0x82D0 inclusive are 244, and with the two listed above the total is 246.
    for (int id = 0x81DD; id <= 0x82D0; ++id) unhandled.push_back(static_cast<std::uint16_t>(id));
    EXPECT_EQ(unhandled.size(), 246u);
    // An empty parsed sheet, registered as 0x82EE, gives every request a live handle to name.
    dom::Ref decl = dom::parseStyleSheet("");
    const int h = handle(decl.get(), 0x82EE);
    for (std::uint16_t id : unhandled) {
        // Each default answer is the refusal 1 with code 9, and the bridge leaves the handle
        // unread, so read stays 0.
        const Answer a = send(*bridge, id, Wire().i32(h).b);
        EXPECT_EQ(a.reply, Wire().u8(1).i32(9).b) << std::hex << id;
        EXPECT_EQ(a.read, 0u) << std::hex << id;
    }
    // 0x81DC, the declaration's parentRule, is the last one answered.
    EXPECT_EQ(reply(0x81DC, Wire().i32(h).b), Wire().u8(1).i32(17).b);
}

TEST_F(DOMRequestsTest, StyleSheetsRulesAndValues) {
    dom::Ref page = dom::loadDocument(kStylePage, "http://example.com/style.html");
    const int doc = handle(page.get(), 0x8189);
    // The sheet list, written as 0x85A5, has two entries: the style element's sheet and x.css.
    const auto sheets = object(0x81AB, Wire().i32(doc).b);
    EXPECT_EQ(sheets.second, 0x85A5);
    EXPECT_EQ(reply(0x85A7, Wire().i32(sheets.first).b), Wire().u8(0).i32(2).b) << "the icon link has no sheet";
    const auto sheet = object(0x85A6, Wire().i32(sheets.first).i32(0).b);
    EXPECT_EQ(sheet.second, 0x82EE);
    EXPECT_EQ(reply(0x85A6, Wire().i32(sheets.first).i32(2).b), Wire().u8(0).i32(0).u16(0x859C).b);
    const auto rules = object(0x82F2, Wire().i32(sheet.first).b);
    EXPECT_EQ(rules.second, 0x81B2);
    // Seven rules in source order: @charset, @import, p.x, @media, @font-face, @page and the
    // unknown at-rule, matching the kinds below.
    EXPECT_EQ(reply(0x81B4, Wire().i32(rules.first).b), Wire().u8(0).i32(7).b);
    // Each rule kind gets its own type when first written.
    const int kinds[] = {0x81CE, 0x81CA, 0x81BB, 0x81BF, 0x81C4, 0x81C6, 0x81D1};
    std::vector<int> rule;
    for (int i = 0; i < 7; ++i) {
        const auto r = object(0x81B3, Wire().i32(rules.first).i32(i).b);
        EXPECT_EQ(r.second, kinds[i]) << i;
        // rule keeps each handle, so rule[2] is p.x and rule[3] is the @media rule.
        rule.push_back(r.first);
    }
    const int styleRule = rule[2];
    // Null parents carry the static types; a known sheet keeps its stored type.
    EXPECT_EQ(reply(0x81BA, Wire().i32(styleRule).b), Wire().u8(0).i32(0).u16(0x81B5).b);
    EXPECT_EQ(reply(0x82F1, Wire().i32(sheet.first).b), Wire().u8(0).i32(0).u16(0x81B5).b);
    EXPECT_EQ(reply(0x85A1, Wire().i32(sheet.first).b), Wire().u8(0).i32(0).u16(0x859C).b);
    // The style rule's sheet comes back as the same handle, with the 0x82EE it was first written
    // with.
    EXPECT_EQ(reply(0x81B9, Wire().i32(styleRule).b), Wire().u8(0).i32(sheet.first).u16(0x82EE).b);
    // The unknown rule answers the CSSRule rows only.
    EXPECT_EQ(reply(0x81B6, Wire().i32(rule[6]).b), Wire().u8(0).u16(0).b);
    EXPECT_EQ(reply(0x81B8, Wire().i32(rule[6]).b), Wire().u8(0).str(u"@unknown stuff;").b);
    EXPECT_EQ(reply(0x81BD, Wire().i32(rule[6]).b), Wire().u8(1).i32(17).b);
    EXPECT_EQ(reply(0x81B6, Wire().i32(styleRule).b), Wire().u8(0).u16(1).b);
    EXPECT_EQ(reply(0x81BD, Wire().i32(styleRule).b), Wire().u8(0).str(u"p.x").b);
    EXPECT_EQ(reply(0x81D0, Wire().i32(rule[0]).b), Wire().u8(0).str(u"utf-8").b);
    EXPECT_EQ(reply(0x81CB, Wire().i32(rule[1]).b), Wire().u8(0).str(u"base.css").b);
    EXPECT_EQ(reply(0x81C8, Wire().i32(rule[5]).b), Wire().u8(0).str(u":first").b);

    // Declarations: an ordered list of name, value, priority.
    const auto style = object(0x81BE, Wire().i32(styleRule).b);
    EXPECT_EQ(style.second, 0x81D2);
    // Name lookup ignores case, so COLOR finds color; an absent name answers the empty string.
    EXPECT_EQ(reply(0x81D3, Wire().i32(style.first).str(u"COLOR").b), Wire().u8(0).str(u"red").b);
    EXPECT_EQ(reply(0x81D6, Wire().i32(style.first).str(u"margin").b), Wire().u8(0).str(u"important").b);
    EXPECT_EQ(reply(0x81D3, Wire().i32(style.first).str(u"nothing").b), Wire().u8(0).str(u"").b);
    // There are seven declarations: color, margin, width, background, padding, content and clip,
    // so item 1 is margin.
    EXPECT_EQ(reply(0x81DB, Wire().i32(style.first).b), Wire().u8(0).i32(7).b);
    EXPECT_EQ(reply(0x81D8, Wire().i32(style.first).i32(1).b), Wire().u8(0).str(u"margin").b);
    EXPECT_EQ(reply(0x81DC, Wire().i32(style.first).b), Wire().u8(0).i32(styleRule).u16(0x81BB).b);
    // Sets top to 3em; a u8(0) in a string's place is a null string, here the priority.
    EXPECT_EQ(reply(0x81D7, Wire().i32(style.first).str(u"top").str(u"3em").u8(0).b), Wire().u8(0).b);
    // Removes color and answers its old value; top, appended last, now sits at index 6 because
    // color no longer holds index 0.
    EXPECT_EQ(reply(0x81D5, Wire().i32(style.first).str(u"color").b), Wire().u8(0).str(u"red").b);
    EXPECT_EQ(reply(0x81D8, Wire().i32(style.first).i32(6).b), Wire().u8(0).str(u"top").b);
    // A name containing a semicolon is refused with 12, and the cssText checked later shows no
    // such declaration.
    EXPECT_EQ(reply(0x81D7, Wire().i32(style.first).str(u"a;b").str(u"1").u8(0).b), Wire().u8(1).i32(12).b);

    // Values: only in their own unit.
    const auto width = object(0x81D4, Wire().i32(style.first).str(u"width").b);
    EXPECT_EQ(width.second, 0x82D5);
    // Width 1.5 comes back as a float, 00 00 C0 3F after the status byte; asking in unit 1, or
    // through 0x82D9, is refused with 15.
    EXPECT_EQ(reply(0x82D7, Wire().i32(width.first).u16(5).b), (Bytes{0, 0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(reply(0x82D7, Wire().i32(width.first).u16(1).b), Wire().u8(1).i32(15).b);
    EXPECT_EQ(reply(0x82D9, Wire().i32(width.first).b), Wire().u8(1).i32(15).b);
    // Setting 2.0 in unit 3 changes the value's unit, which 0x82DD then reads back as 3; unit 19
    // is refused with 15.
    EXPECT_EQ(reply(0x82D6, Wire().i32(width.first).u16(3).f32(2.0f).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x82DD, Wire().i32(width.first).b), Wire().u8(0).u16(3).b);
    EXPECT_EQ(reply(0x82D6, Wire().i32(width.first).u16(19).f32(2.0f).b), Wire().u8(1).i32(15).b);
    const auto colour = object(0x81D4, Wire().i32(style.first).str(u"background").b);
    const auto rgb = object(0x82DC, Wire().i32(colour.first).b);
    EXPECT_EQ(rgb.second, 0x82E1);
    const auto blue = object(0x82E4, Wire().i32(rgb.first).b);
    EXPECT_EQ(blue.second, 0x82D5);
    // The third channel of rgb(1, 2, 3) reads 3.0 in unit 1.
    EXPECT_EQ(reply(0x82D7, Wire().i32(blue.first).u16(1).b), Wire().u8(0).f32(3.0f).b);
    const auto clip = object(0x81D4, Wire().i32(style.first).str(u"clip").b);
    const auto rect = object(0x82DB, Wire().i32(clip.first).b);
    EXPECT_EQ(rect.second, 0x82E5);
    const auto left = object(0x82E9, Wire().i32(rect.first).b);
    // The rect's fourth component, 4px, reads 4.0 in unit 5, the same unit in which width's 1.5px
    // answered.
    EXPECT_EQ(reply(0x82D7, Wire().i32(left.first).u16(5).b), Wire().u8(0).f32(4.0f).b);
    const auto content = object(0x81D4, Wire().i32(style.first).str(u"content").b);
    const auto counter = object(0x82DA, Wire().i32(content.first).b);
    EXPECT_EQ(counter.second, 0x82EA);
    EXPECT_EQ(reply(0x82EB, Wire().i32(counter.first).b), Wire().u8(0).str(u"item").b);
    EXPECT_EQ(reply(0x82EC, Wire().i32(counter.first).b), Wire().u8(0).str(u"upper-roman").b);
    const auto padding = object(0x81D4, Wire().i32(style.first).str(u"padding").b);
    EXPECT_EQ(padding.second, 0x82DE);
    // padding: 1px 2px holds two values.
    EXPECT_EQ(reply(0x82E0, Wire().i32(padding.first).b), Wire().u8(0).i32(2).b);
    EXPECT_EQ(reply(0x82D4, Wire().i32(padding.first).b), Wire().u8(0).u16(2).b);

    // Rule list edits: indexes (1), syntax (12), a misplaced @import (3); the list is live.
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"a { top: 0 }").i32(99).b), Wire().u8(1).i32(1).b);
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"a {").i32(0).b), Wire().u8(1).i32(12).b);
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"a {} b {}").i32(0).b), Wire().u8(1).i32(12).b);
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"@import \"y.css\";").i32(4).b), Wire().u8(1).i32(3).b);
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"a { top: 0 }").i32(1).b), Wire().u8(1).i32(3).b);
    // An @import placed right after the first one is accepted at 2, and appending at 8 makes nine
    // rules, which the earlier rules handle sees at once.
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"@import \"y.css\";").i32(2).b), Wire().u8(0).i32(2).b);
    EXPECT_EQ(reply(0x82EF, Wire().i32(sheet.first).str(u"a { top: 0 }").i32(8).b), Wire().u8(0).i32(8).b);
    EXPECT_EQ(reply(0x81B4, Wire().i32(rules.first).b), Wire().u8(0).i32(9).b);
    // Index 9 is now past the end; index 3 holds p.x after the new @import shifted it, so that
    // delete takes the style rule off its sheet.
    EXPECT_EQ(reply(0x82F0, Wire().i32(sheet.first).i32(9).b), Wire().u8(1).i32(1).b);
    EXPECT_EQ(reply(0x82F0, Wire().i32(sheet.first).i32(3).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x81B9, Wire().i32(styleRule).b), Wire().u8(0).i32(0).u16(0x82EE).b) << "deleted";
    // The @media rule refuses an inserted @import with 3.
    EXPECT_EQ(reply(0x81C0, Wire().i32(rule[3]).str(u"@import \"y.css\";").i32(0).b), Wire().u8(1).i32(3).b);
    // The deleted rule keeps its declarations, without color and with the top set earlier.
    EXPECT_EQ(reply(0x81B8, Wire().i32(styleRule).b),
              Wire().u8(0).str(u"p.x { margin: 2px !important; width: 1.5px; background: rgb(1, 2, 3); padding: 1px 2px;"
                               u" content: counter(item, upper-roman); clip: rect(1px, 2px, 3px, 4px); top: 3em; }").b);
    // Replacing a style rule's text with a different rule kind is refused with 13.
    EXPECT_EQ(reply(0x81B7, Wire().i32(styleRule).str(u"@page { }").b), Wire().u8(1).i32(13).b);

    // Media lists.
    const auto media = object(0x81C2, Wire().i32(rule[3]).b);
    EXPECT_EQ(media.second, 0x85A8);
    // The medium radio is refused with 8; 0x85AB with TV succeeds, and the text then reads print,
    // tv.
    EXPECT_EQ(reply(0x85AA, Wire().i32(media.first).str(u"radio").b), Wire().u8(1).i32(8).b);
    EXPECT_EQ(reply(0x85AB, Wire().i32(media.first).str(u"TV").b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85AD, Wire().i32(media.first).b), Wire().u8(0).str(u"print, tv").b);
    EXPECT_EQ(reply(0x85A9, Wire().i32(media.first).i32(5).b), Wire().u8(0).u8(0).b) << "past the end: null";
    const auto nested = object(0x81C3, Wire().i32(rule[3]).b);
    const auto inner = object(0x81B3, Wire().i32(nested.first).i32(0).b);
    // A rule inside @media names the media rule as its parent, with 0x81BF, the type rule[3] was
    // first written with.
    EXPECT_EQ(reply(0x81BA, Wire().i32(inner.first).b), Wire().u8(0).i32(rule[3]).u16(0x81BF).b);

    // The import's sheet, the linked sheet, a link without one.
    const auto imported = object(0x81CD, Wire().i32(rule[1]).b);
    EXPECT_EQ(imported.second, 0x82EE);
    // The imported sheet names its @import rule as owner and the outer sheet as parent.
    EXPECT_EQ(reply(0x82F1, Wire().i32(imported.first).b), Wire().u8(0).i32(rule[1]).u16(0x81CA).b);
    EXPECT_EQ(reply(0x85A1, Wire().i32(imported.first).b), Wire().u8(0).i32(sheet.first).u16(0x82EE).b);
    const int link = handle(nth(page.get(), u"link", 0));
    const auto linked = object(0x835B, Wire().i32(link).b);
    EXPECT_EQ(linked.second, 0x82EE);
    // The href and title of x.css's sheet come from the link, and its owner node is the link
    // itself; the icon link answers a null sheet.
    EXPECT_EQ(reply(0x85A2, Wire().i32(linked.first).b), Wire().u8(0).str(u"x.css").b);
    EXPECT_EQ(reply(0x85A3, Wire().i32(linked.first).b), Wire().u8(0).str(u"t").b);
    EXPECT_EQ(reply(0x85A0, Wire().i32(linked.first).b), Wire().u8(0).i32(link).u16(0x8348).b);
    EXPECT_EQ(reply(0x835B, Wire().i32(handle(nth(page.get(), u"link", 1))).b), Wire().u8(0).i32(0).u16(0x859C).b);
    const int styleElement = handle(nth(page.get(), u"style", 0));
    // The style element's sheet is the sheet handle already given out.
    EXPECT_EQ(reply(0x8378, Wire().i32(styleElement).b), Wire().u8(0).i32(sheet.first).u16(0x82EE).b);

    // Inline style writes its attribute; computed style is read-only.
    dom::Object* p = nth(page.get(), u"p", 0);
    const int hp = handle(p);
    const auto inlineStyle = object(0x8341, Wire().i32(hp).b);
    // The p's style attribute gives color blue, and setting top writes the attribute back in
    // declaration order.
    EXPECT_EQ(reply(0x81D3, Wire().i32(inlineStyle.first).str(u"color").b), Wire().u8(0).str(u"blue").b);
    EXPECT_EQ(reply(0x81D7, Wire().i32(inlineStyle.first).str(u"top").str(u"0").str(u"").b), Wire().u8(0).b);
    EXPECT_EQ(dom::attribute(p, u"style"), u"color: blue; top: 0;");
    const int window = handle(dom::makeWindow(page.get()).get(), 0x85E0);
    // The computed style of the p, taken through a window made for the page; setting a property or
    // a value on it is refused with 7.
    const auto computed = object(0x85E1, Wire().i32(window).i32(hp).u8(0).b);
    EXPECT_EQ(reply(0x81D7, Wire().i32(computed.first).str(u"top").str(u"1").str(u"").b), Wire().u8(1).i32(7).b);
    const auto fixed = object(0x81D4, Wire().i32(computed.first).str(u"color").b);
    EXPECT_EQ(reply(0x82D8, Wire().i32(fixed.first).u16(21).str(u"red").b), Wire().u8(1).i32(7).b);
}

// What the parser reads from broken sheets: the readable rules, nothing past an open block.
TEST_F(DOMRequestsTest, ParserSkipsWhatItCannotRead) {
    struct Case {
        const char* text;
        int rules;
    };
    // Each case's expected rule count: an unclosed block at the end still yields its rule, a rule
    // without an opening brace yields none, and a brace inside a quoted value does not end the
    // block.
    const Case cases[] = {
        {"", 0},
        {"p { color: red", 1},
        {"p color: red }", 0},
        {"} p {} @media { a {} ", 2},
        {"@import;", 0},
        {"@import url(a.css) ; q {}", 2},
        {"/* open comment p {}", 0},
        {"@;", 0},
        {"a { b: \"}\" } c {}", 2},
        {"<!-- a {} -->", 1},
    };
    for (const Case& c : cases) {
        dom::Ref sheet = dom::parseStyleSheet(c.text);
        const int h = handle(sheet.get(), 0x82EE);
        const auto rules = object(0x82F2, Wire().i32(h).b);
        EXPECT_EQ(reply(0x81B4, Wire().i32(rules.first).b), Wire().u8(0).i32(c.rules).b) << c.text;
    }
    std::string deep;
    // 100,000 nested open @media blocks; the only check is that parsing still returns a sheet.
    for (int i = 0; i < 100000; ++i) deep += "@media a { ";
    dom::Ref sheet = dom::parseStyleSheet(deep);
    EXPECT_NE(sheet.get(), nullptr);
}

// A listener that runs a step while it hears an event.
struct Listener : WebUserEventListener {
    std::function<void(const WebDOMEvent&)> step;
    // ref and deref do nothing; the listener is a local of the test and is removed before the test
    // returns.
    void ref() override {}
    void deref() override {}
    void handleEvent(const WebDOMEvent& event) override { step(event); }
};

TEST_F(DOMRequestsTest, EventsTheirTargetsAndFields) {
    dom::Ref page = dom::loadDocument(kStylePage, "test:events.html");
    dom::Ref window = dom::makeWindow(page.get());
    const int doc = handle(page.get(), 0x8189);
    dom::Object* div = nth(page.get(), u"div", 0);
    const int hDiv = handle(div);
    const int hWindow = handle(window.get(), 0x85E0);
    // This is set before the event is made, so the event's time stamp is this value, sent as the
    // eight bytes of an i64.
    dom::setEventClock(0x123456789LL);
    const auto mouse = object(0x81AA, Wire().i32(doc).str(u"MouseEvents").b);
    EXPECT_EQ(mouse.second, 0x8304);
    EXPECT_EQ(reply(0x82FF, Wire().i32(mouse.first).b), Wire().u8(0).i64(0x123456789LL).b);
    EXPECT_EQ(reply(0x82FA, Wire().i32(mouse.first).b), Wire().u8(0).i32(0).u16(0x85E6).b) << "not dispatched";
    // The modifiers come ctrl, alt, shift, meta; their getters are ctrl, shift, alt, meta.
    auto init = [&](int ctrl, int alt, int shift, int meta, int view, int related) {
        // detail 2 comes back below at 0x8303, and the 30 and 40 come back as offsets from the
        // div's rectangle.
        return reply(0x8305, Wire().i32(mouse.first).str(u"click").u8(1).u8(1).i32(view).i32(2).i32(10).i32(20).i32(30)
                                 .i32(40).u8(ctrl).u8(alt).u8(shift).u8(meta).u16(1).i32(related).b);
    };
    struct Modifiers {
        int flags[4];
        int getters[4];  // +6 ctrl, +7 shift, +8 alt, +9 meta
    };
    const Modifiers table[] = {{{1, 0, 0, 0}, {1, 0, 0, 0}}, {{0, 1, 0, 0}, {0, 0, 1, 0}}, {{0, 0, 1, 0}, {0, 1, 0, 0}},
                               {{0, 0, 0, 1}, {0, 0, 0, 1}}};
    // Each flag is set alone: ctrl and meta read back at their own getter, while alt and shift
    // appear at each other's place because the getter order differs.
    for (const Modifiers& m : table) {
        EXPECT_EQ(init(m.flags[0], m.flags[1], m.flags[2], m.flags[3], 0, 0), Wire().u8(0).b);
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ(reply(static_cast<std::uint16_t>(0x830A + g), Wire().i32(mouse.first).b), Wire().u8(0).u8(m.getters[g]).b) << g;
    }
    EXPECT_EQ(reply(0x8302, Wire().i32(mouse.first).b), Wire().u8(0).i32(0).u16(0x85E0).b) << "null view";
    EXPECT_EQ(reply(0x8311, Wire().i32(mouse.first).b), Wire().u8(0).i32(0).u16(0x85E6).b) << "null related target";
    // Initialised again with the window and the div, the view and the related target come back as
    // those handles, the div with 0x8437.
    EXPECT_EQ(init(0, 0, 0, 0, hWindow, hDiv), Wire().u8(0).b);
    EXPECT_EQ(reply(0x8302, Wire().i32(mouse.first).b), Wire().u8(0).i32(hWindow).u16(0x85E0).b);
    EXPECT_EQ(reply(0x8311, Wire().i32(mouse.first).b), Wire().u8(0).i32(hDiv).u16(0x8437).b);
    EXPECT_EQ(reply(0x8303, Wire().i32(mouse.first).b), Wire().u8(0).i32(2).b) << "a UIEvent row";
    EXPECT_EQ(reply(0x82F9, Wire().i32(mouse.first).b), Wire().u8(0).str(u"click").b) << "an Event row";

    // Dispatched at the div: its own type and its offsets from its rectangle.
    WebPage webPage(nullptr, WebString("events"), {{0, 0}, {10, 10}});
    dom::pageFixture(&webPage).rects[div] = {{7, 5}, {100, 100}};
    // Dispatched at the div, the event's target becomes the div, and 30 and 40 become 23 and 35,
    // less the rectangle origin 7, 5 set on the page fixture.
    EXPECT_EQ(reply(0x812E, Wire().i32(hDiv).i32(mouse.first).b), Wire().u8(0).u8(1).b);
    EXPECT_EQ(reply(0x82FA, Wire().i32(mouse.first).b), Wire().u8(0).i32(hDiv).u16(0x8437).b);
    EXPECT_EQ(reply(0x830F, Wire().i32(mouse.first).b), Wire().u8(0).i32(30 - 7).b);
    EXPECT_EQ(reply(0x8310, Wire().i32(mouse.first).b), Wire().u8(0).i32(40 - 5).b);
    const auto plain = object(0x81AA, Wire().i32(doc).str(u"Events").b);
    // An event never given a type is refused with 11; once initialised, it dispatches at the
    // window and names the window as its target.
    EXPECT_EQ(reply(0x85E4, Wire().i32(hWindow).i32(plain.first).b), Wire().u8(1).i32(11).b) << "no type";
    EXPECT_EQ(reply(0x82F8, Wire().i32(plain.first).str(u"x").u8(0).u8(1).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85E4, Wire().i32(hWindow).i32(plain.first).b), Wire().u8(0).u8(1).b);
    EXPECT_EQ(reply(0x82FA, Wire().i32(plain.first).b), Wire().u8(0).i32(hWindow).u16(0x85E0).b);

    // A target neither node nor window: 0x85E6, registered without a binding.
    const auto other = object(0x81AA, Wire().i32(doc).str(u"Events").b);
    dom::Ref stranger = dom::makeObject(dom::Kind::Other, 0);
    auto* otherEvent = static_cast<dom::Object*>(objectAt(other.first));
    ASSERT_NE(otherEvent, nullptr);
    dom::ref(stranger.get());
    otherEvent->eventTarget = stranger.get();
    // The target is written as 0x85E6, and an Event row asked on that handle is refused with 8.
    const auto neither = object(0x82FA, Wire().i32(other.first).b);
    EXPECT_EQ(neither.second, 0x85E6);
    EXPECT_EQ(reply(0x82F9, Wire().i32(neither.first).b), Wire().u8(1).i32(8).b);

    // A released relatedNode: 8, the event as it was.
    const auto mutation = object(0x81AA, Wire().i32(doc).str(u"MutationEvents").b);
    auto initMutation = [&](int related) {
        return reply(0x8313, Wire().i32(mutation.first).str(u"m").u8(0).u8(0).i32(related).str(u"a").str(u"b").str(u"c").u16(2).b);
    };
    EXPECT_EQ(initMutation(hDiv), Wire().u8(0).b);
    // A p is registered and freed at once, so its handle names nothing; init then refuses with 8,
    // and the event keeps hDiv and attrChange 2 from the first init.
    const int released = handle(nth(page.get(), u"p", 1));
    freeHandles(*bridge, {released});
    EXPECT_EQ(initMutation(released), Wire().u8(1).i32(8).b);
    EXPECT_EQ(reply(0x8314, Wire().i32(mutation.first).b), Wire().u8(0).i32(hDiv).u16(0x8437).b);
    EXPECT_EQ(reply(0x8318, Wire().i32(mutation.first).b), Wire().u8(0).u16(2).b);

    // An event already in dispatch is refused where its own listener dispatches it again.
    Listener listener;
    Bytes nested;
    // Inside the listener the same event is dispatched again at the div; that nested request is
    // refused with 11 while the outer one succeeds.
    listener.step = [&](const WebDOMEvent&) { nested = reply(0x812E, Wire().i32(hDiv).i32(plain.first).b); };
    WebDOMEventListener made = WebDOMEventListener::fromUserListener(&listener);
    dom::invoke("Node", "addEventListener", div, {dom::Value::ofString(dom::text(u"x")), dom::Value::ofObject(made.engineObject()),
                                                   dom::Value::ofNumber(0)});
    EXPECT_EQ(reply(0x812E, Wire().i32(hDiv).i32(plain.first).b), Wire().u8(0).u8(1).b);
    EXPECT_EQ(nested, Wire().u8(1).i32(11).b);
    dom::invoke("Node", "removeEventListener", div, {dom::Value::ofString(dom::text(u"x")), dom::Value::ofObject(made.engineObject()),
                                                      dom::Value::ofNumber(0)});
    // The rectangle map is cleared while webPage, its key, is still in scope.
    dom::clearPageFixtures();
}

// A filter that runs a step on each node it is asked about.
struct Filter : WebUserNodeFilter {
    std::function<short(dom::Object*)> step;
    void ref() override {}
    void deref() override {}
    // Hands the engine object behind the node to step and returns its verdict.
    short acceptNode(const WebDOMNode& node) override { return step(static_cast<dom::Object*>(node.engineObject())); }
};

TEST_F(DOMRequestsTest, WalksAndTheirFilters) {
    dom::Ref page = dom::loadDocument(kStylePage, "test:walk.html");
    const int doc = handle(page.get(), 0x8189);
    dom::Object* body = nth(page.get(), u"body", 0);
    const int hBody = handle(body);
    // All bits shown, no filter: the first node is the p (0x843A), whatToShow the int -1.
    const auto it = object(0x81AC, Wire().i32(doc).i32(hBody).i32(-1).i32(0).u8(0).b);
    EXPECT_EQ(it.second, 0x85AF);
    EXPECT_EQ(reply(0x85B4, Wire().i32(it.first).b), Wire().u8(0).i32(-1).b);
    // The root reads back as body with 0x8379.
    EXPECT_EQ(reply(0x85B0, Wire().i32(it.first).b), Wire().u8(0).i32(hBody).u16(0x8379).b);
    const auto p = object(0x85B0, Wire().i32(it.first).b);
    EXPECT_EQ(p.second, 0x843A);
    // After nextNode reached the p, the first 0x85B1 answers the p again, then body, then null at
    // the root; after 0x85B2, nextNode is refused with 11.
    EXPECT_EQ(reply(0x85B1, Wire().i32(it.first).b), Wire().u8(0).i32(p.first).u16(0x843A).b);
    EXPECT_EQ(reply(0x85B1, Wire().i32(it.first).b), Wire().u8(0).i32(hBody).u16(0x8379).b);
    EXPECT_EQ(reply(0x85B1, Wire().i32(it.first).b), Wire().u8(0).i32(0).u16(0x8106).b);
    EXPECT_EQ(reply(0x85B2, Wire().i32(it.first).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85B0, Wire().i32(it.first).b), Wire().u8(1).i32(11).b) << "detached";

    // Walker moves with a filter: elements only (whatToShow 1), the div's subtree rejected.
    Filter filter;
    // Returning 2 for the div rejects it together with its subtree, and 1 accepts everything else.
    filter.step = [](dom::Object* n) -> short { return n->localName == u"div" ? 2 : 1; };
    WebDOMNodeFilter made = WebDOMNodeFilter::fromUserFilter(&filter);
    auto walker = [&](dom::Object* root, int show) {
        dom::Value w = dom::invoke("Document", "createTreeWalker", page.get(),
                                   {dom::Value::ofObject(root), dom::Value::ofNumber(show), dom::Value::ofObject(made.engineObject()),
                                    dom::Value::ofNumber(0)});
        // The walker is made through the engine with the filter, then registered as 0x85B9.
        return handle(static_cast<dom::Object*>(w.object()), 0x85B9);
    };
    const int w = walker(body, 1);
    std::vector<std::string> seen;
    // 0x85C0 repeats until the null answer; the div's p, link and images are skipped along with
    // the div.
    for (;;) {
        const Bytes r = reply(0x85C0, Wire().i32(w).b);
        ASSERT_EQ(r[0], 0);
        const auto n = objectOf(r);
        if (n.first == 0) break;
        seen.push_back(dom::utf8(dom::text(static_cast<dom::Object*>(objectAt(n.first))->name.c_str())));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"P", "FORM", "ISINDEX", "ISINDEX"}));
    // From the last isindex the walk steps back to the form's isindex, whose type ends in 0x6D,
    // then up to the form.
    EXPECT_EQ(reply(0x85BF, Wire().i32(w).b)[5], 0x6D) << "back to the form's isindex (0x836D)";
    EXPECT_EQ(reply(0x85BA, Wire().i32(w).b), Wire().u8(0).i32(handle(nth(page.get(), u"form", 0))).u16(0x8386).b);
    // The form's previous sibling skips the rejected div and lands on the p, and 0x85BE goes
    // forward to the form again.
    EXPECT_EQ(reply(0x85BD, Wire().i32(w).b), Wire().u8(0).i32(p.first).u16(0x843A).b) << "over the rejected div";
    EXPECT_EQ(reply(0x85BE, Wire().i32(w).b)[5], 0x86) << "the form";
    EXPECT_EQ(reply(0x85BB, Wire().i32(w).b)[5], 0x6D);
    // Setting the current node to null is refused with 9; setting it to body succeeds, and body's
    // last child, the outer isindex, also ends in 0x6D.
    EXPECT_EQ(reply(0x85C5, Wire().i32(w).i32(0).b), Wire().u8(1).i32(9).b);
    EXPECT_EQ(reply(0x85C5, Wire().i32(w).i32(hBody).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85BC, Wire().i32(w).b)[5], 0x6D) << "the last isindex";
    EXPECT_EQ(reply(0x85C3, Wire().i32(w).b)[5], 0xB7) << "the filter as a NodeFilter";

    // The filter removes the nodes the walk stands on, detaches the iterator, releases handles.
    const int it2 = objectOf(reply(0x81AC, Wire().i32(doc).i32(hBody).i32(1).i32(0).u8(0).b)).first;
    auto* iterator = static_cast<dom::Object*>(objectAt(it2));
    dom::Ref keepFilter(static_cast<dom::Object*>(made.engineObject()));
    dom::ref(keepFilter.get());
    dom::deref(iterator->filter);
    iterator->filter = keepFilter.get();
    int calls = 0;
    // On each node the filter removes that node from its parent and returns 3; on the second call
    // it also frees both handles and detaches the iterator.
    filter.step = [&](dom::Object* n) -> short {
        ++calls;
        if (n->parent != nullptr) dom::invoke("Node", "removeChild", n->parent, {dom::Value::ofObject(n)});
        if (calls == 2) {
            freeHandles(*bridge, {it2, w});
            dom::invoke("NodeIterator", "detach", iterator, {});
        }
        return 3;
    };
    // nextNode is refused with 11, and the filter has run exactly twice.
    EXPECT_EQ(reply(0x85B0, Wire().i32(it2).b), Wire().u8(1).i32(11).b);
    EXPECT_EQ(calls, 2);
}

TEST_F(DOMRequestsTest, RangeBoundariesAndContents) {
    dom::Ref page = dom::loadDocument("<!DOCTYPE html><html><body><p>hello</p><div><i>a</i><b>b</b><u>c</u></div></body></html>",
                                      "test:range.html");
    dom::Ref other = dom::loadDocument("<p>x</p>", "test:other.html");
    const int doc = handle(page.get(), 0x8189);
    // The p's only child, the text hello.
    dom::Object* text = nth(page.get(), u"p", 0)->children[0];
    const int hText = handle(text);
    dom::Object* div = nth(page.get(), u"div", 0);
    const int hDiv = handle(div);
    ASSERT_EQ(page->children[0]->nodeType, 10);
    const int hDoctype = handle(page->children[0]);
    const int hOther = handle(nth(other.get(), u"p", 0));
    const int r = object(0x81AE, Wire().i32(doc).b).first;
    // Offset 6 on the five-unit hello is refused with 1, the doctype with 24, and a node of
    // another document with 4.
    EXPECT_EQ(reply(0x85C8, Wire().i32(r).i32(hText).i32(6).b), Wire().u8(1).i32(1).b) << "past the length";
    EXPECT_EQ(reply(0x85C8, Wire().i32(r).i32(hDoctype).i32(0).b), Wire().u8(1).i32(24).b);
    EXPECT_EQ(reply(0x85C8, Wire().i32(r).i32(hOther).i32(0).b), Wire().u8(1).i32(4).b);
    EXPECT_EQ(reply(0x85C8, Wire().i32(r).i32(hText).i32(1).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85C9, Wire().i32(r).i32(hText).i32(4).b), Wire().u8(0).b);
    // Start 1 and end 4 on hello give ell.
    EXPECT_EQ(reply(0x85D8, Wire().i32(r).b), Wire().u8(0).str(u"ell").b);
    // compareBoundaryPoints: -1 as FF FF, 1 as 01 00.
    const int r2 = object(0x85D7, Wire().i32(r).b).first;
    EXPECT_EQ(reply(0x85D0, Wire().i32(r2).i32(hDiv).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85D1, Wire().i32(r).u16(0).i32(r2).b), Wire().u8(0).u16(0xFFFF).b);
    EXPECT_EQ(reply(0x85D1, Wire().i32(r2).u16(0).i32(r).b), Wire().u8(0).u16(1).b);
    EXPECT_EQ(reply(0x85D1, Wire().i32(r).u16(7).i32(r2).b), Wire().u8(1).i32(9).b);
    EXPECT_EQ(reply(0x85D1, Wire().i32(r).u16(0).i32(0).b), Wire().u8(1).i32(8).b);
    // Contents within one container: clone, extract, delete; across containers 9.
    EXPECT_EQ(reply(0x85C8, Wire().i32(r2).i32(hDiv).i32(1).b), Wire().u8(0).b);
    const auto copy = object(0x85D4, Wire().i32(r2).b);
    EXPECT_EQ(copy.second, 0x8186);
    EXPECT_EQ(dom::descendants(static_cast<dom::Object*>(objectAt(copy.first))).size(), 4u);
    const auto cut = object(0x85D3, Wire().i32(r2).b);
    EXPECT_EQ(cut.second, 0x8186);
    EXPECT_EQ(div->children.size(), 1u);
    // Extracting collapses r2; moving its start into the p's text then leaves its two ends in
    // different containers, which is refused with 9.
    EXPECT_EQ(reply(0x85DE, Wire().i32(r2).b), Wire().u8(0).u8(1).b);
    EXPECT_EQ(reply(0x85C8, Wire().i32(r2).i32(hText).i32(2).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85D2, Wire().i32(r2).b), Wire().u8(1).i32(9).b) << "across containers";
    // A container that shrinks: the offsets clamp when used.
    text->value = u"he";
    EXPECT_EQ(reply(0x85DD, Wire().i32(r).b), Wire().u8(0).i32(2).b);
    EXPECT_EQ(reply(0x85D8, Wire().i32(r).b), Wire().u8(0).str(u"e").b);
    EXPECT_EQ(reply(0x85D2, Wire().i32(r).b), Wire().u8(0).b);
    EXPECT_EQ(text->value, u"h");
    // insertNode splits the text; surroundContents wraps the selection.
    dom::Ref em = dom::makeElement(page.get(), kXhtml, u"em");
    // Inserting em splits the text at the range's start, so the p holds three children.
    EXPECT_EQ(reply(0x85D5, Wire().i32(r).i32(handle(em.get())).b), Wire().u8(0).b);
    EXPECT_EQ(nth(page.get(), u"p", 0)->children.size(), 3u);
    EXPECT_EQ(reply(0x85D0, Wire().i32(r).i32(hDiv).b), Wire().u8(0).b);
    dom::Ref span = dom::makeElement(page.get(), kXhtml, u"span");
    // With r set on the div, surrounding its contents with span leaves span as the div's only
    // child, and the common ancestor is the div.
    EXPECT_EQ(reply(0x85D6, Wire().i32(r).i32(handle(span.get())).b), Wire().u8(0).b);
    EXPECT_EQ(div->children.size(), 1u);
    EXPECT_EQ(div->children[0], span.get());
    EXPECT_EQ(reply(0x85DF, Wire().i32(r).b), Wire().u8(0).i32(hDiv).u16(0x8437).b);
    // Once detached, the range refuses further requests with 11.
    EXPECT_EQ(reply(0x85D9, Wire().i32(r).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x85DA, Wire().i32(r).b), Wire().u8(1).i32(11).b) << "detached";
}

TEST_F(DOMRequestsTest, HTMLDocumentAndCollections) {
    dom::Ref page = dom::loadDocument(kStylePage, "http://example.com:8080/path/doc.html");
    // The page is registered as 0x8322 here, and images and the four other collections are all
    // written as 0x8319.
    const int doc = handle(page.get(), 0x8322);
    const auto images = object(0x832F, Wire().i32(doc).b);
    EXPECT_EQ(images.second, 0x8319);
    for (std::uint16_t id : {0x8330, 0x8331, 0x8332, 0x8333}) EXPECT_EQ(object(id, Wire().i32(doc).b).second, 0x8319);
    // The page has two img elements.
    EXPECT_EQ(reply(0x831C, Wire().i32(images.first).b), Wire().u8(0).i32(2).b);
    // namedItem: by id first, then by name.
    const int firstImage = handle(nth(page.get(), u"img", 0));
    // i1 is the first img's id and the second img's name, and the id wins; pic finds the first img
    // by name; no match and index 2 both answer null with 0x8106.
    EXPECT_EQ(reply(0x831B, Wire().i32(images.first).str(u"i1").b), Wire().u8(0).i32(firstImage).u16(0x8480).b);
    EXPECT_EQ(reply(0x831B, Wire().i32(images.first).str(u"pic").b), Wire().u8(0).i32(firstImage).u16(0x8480).b);
    EXPECT_EQ(reply(0x831B, Wire().i32(images.first).str(u"none").b), Wire().u8(0).i32(0).u16(0x8106).b);
    EXPECT_EQ(reply(0x831A, Wire().i32(images.first).i32(2).b), Wire().u8(0).i32(0).u16(0x8106).b);
    // Only the a with an href counts as a link.
    EXPECT_EQ(reply(0x831C, Wire().i32(object(0x8331, Wire().i32(doc).b).first).b), Wire().u8(0).i32(1).b) << "links";
    // Live: a new image counts.
    dom::Ref img = dom::makeElement(page.get(), kXhtml, u"img");
    dom::invoke("Node", "appendChild", nth(page.get(), u"body", 0), {dom::Value::ofObject(img.get())});
    // The images handle taken before the append also sees the third img.
    EXPECT_EQ(reply(0x831C, Wire().i32(images.first).b), Wire().u8(0).i32(3).b);

    const auto named = object(0x8327, Wire().i32(doc).str(u"i1").b);
    // Only the second img has the name i1; the first img's id i1 does not count here.
    EXPECT_EQ(reply(0x8131, Wire().i32(named.first).b), Wire().u8(0).i32(1).b);

    // The isindex form: its nearest form ancestor, else 0 with 0x8386.
    const int formIndex = handle(nth(page.get(), u"isindex", 0));
    EXPECT_EQ(reply(0x836E, Wire().i32(formIndex).b), Wire().u8(0).i32(handle(nth(page.get(), u"form", 0))).u16(0x8386).b);
    EXPECT_EQ(reply(0x836E, Wire().i32(handle(nth(page.get(), u"isindex", 1))).b), Wire().u8(0).i32(0).u16(0x8386).b);

    // body first written as HTMLBodyElement; set body refuses other elements (3).
    const auto body = object(0x832E, Wire().i32(doc).b);
    EXPECT_EQ(body.second, 0x8379);
    // A div or null offered as body is refused with 3; a new body element is accepted and read
    // back.
    EXPECT_EQ(reply(0x832D, Wire().i32(doc).i32(handle(nth(page.get(), u"div", 0))).b), Wire().u8(1).i32(3).b);
    EXPECT_EQ(reply(0x832D, Wire().i32(doc).i32(0).b), Wire().u8(1).i32(3).b);
    dom::Ref newBody = dom::makeElement(page.get(), kXhtml, u"body");
    const int hNew = handle(newBody.get());
    EXPECT_EQ(reply(0x832D, Wire().i32(doc).i32(hNew).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x832E, Wire().i32(doc).b), Wire().u8(0).i32(hNew).u16(0x8379).b);
    // write appends parsed markup to the body; open empties it.
    EXPECT_EQ(reply(0x8325, Wire().i32(doc).str(u"<p id=w>x</p>").b), Wire().u8(0).b);
    ASSERT_EQ(newBody->children.size(), 1u);
    EXPECT_EQ(dom::attribute(newBody->children[0], u"id"), u"w");
    EXPECT_EQ(reply(0x8326, Wire().i32(doc).u8(0).b), Wire().u8(0).b) << "null string";
    EXPECT_EQ(reply(0x8323, Wire().i32(doc).b), Wire().u8(0).b);
    EXPECT_TRUE(newBody->children.empty());
    // Title, cookie, URL parts, getElementsByName.
    EXPECT_EQ(reply(0x8329, Wire().i32(doc).b), Wire().u8(0).str(u"A page").b);
    EXPECT_EQ(reply(0x8328, Wire().i32(doc).str(u"New").b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x835E, Wire().i32(handle(nth(page.get(), u"title", 0))).b), Wire().u8(0).str(u"New").b);
    // The path attribute is not kept, and a=3 replaces a=1 in place, so the cookie reads a=3; b=2.
    EXPECT_EQ(reply(0x8334, Wire().i32(doc).str(u"a=1; path=/").b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x8334, Wire().i32(doc).str(u"b=2").b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x8334, Wire().i32(doc).str(u"a=3").b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x8335, Wire().i32(doc).b), Wire().u8(0).str(u"a=3; b=2").b);
    // The domain drops the port, and the URL is answered whole.
    EXPECT_EQ(reply(0x832B, Wire().i32(doc).b), Wire().u8(0).str(u"example.com").b);
    EXPECT_EQ(reply(0x832C, Wire().i32(doc).b), Wire().u8(0).str(u"http://example.com:8080/path/doc.html").b);
    // The options collection: length set grows and shrinks; above 10,000 it raises 1.
    dom::Ref select = dom::makeElement(page.get(), kXhtml, u"select");
    dom::Ref options = dom::makeOptionsCollection(select.get());
    const int hOptions = handle(options.get(), 0x831D);
    // Length 3 on an empty select makes three options, and 0x831E at index 0 answers as item does.
    EXPECT_EQ(reply(0x8320, Wire().i32(hOptions).i32(3).b), Wire().u8(0).b);
    EXPECT_EQ(reply(0x8321, Wire().i32(hOptions).b), Wire().u8(0).i32(3).b);
    EXPECT_EQ(reply(0x831C, Wire().i32(hOptions).b), Wire().u8(0).i32(3).b) << "the collection's row";
    EXPECT_EQ(reply(0x831E, Wire().i32(hOptions).i32(0).b), reply(0x831A, Wire().i32(hOptions).i32(0).b));
    // Length 1 shrinks the select to one option; 10001 and -1 are refused with 1, and the select
    // keeps its one child.
    EXPECT_EQ(reply(0x8320, Wire().i32(hOptions).i32(1).b), Wire().u8(0).b);
    EXPECT_EQ(select->children.size(), 1u);
    EXPECT_EQ(reply(0x8320, Wire().i32(hOptions).i32(10001).b), Wire().u8(1).i32(1).b);
    EXPECT_EQ(reply(0x8320, Wire().i32(hOptions).i32(-1).b), Wire().u8(1).i32(1).b);
    EXPECT_EQ(select->children.size(), 1u);
}

}  // namespace
