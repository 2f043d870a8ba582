// The DOM bridge: the handle registry and dynamic types, message 0x8001, the generated member
// handlers (over the engine stand-in's tree and its probe), the player-level requests, the
// default path, nested requests, and a tree walk from the Java side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <iterator>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "debug_lines.h"
#include "dom_fixture.h"
#include "dom/DOMBridge.h"
#include "dom/DOMRequest.h"
#include "dom/ScriptBridge.h"
#include "dom/FlatHashMap.h"
#include "dom_pages.h"
#include "engine/WebPage.h"
#include "java_fixture.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "players.h"
#include "quemo/log.h"
#include "recording_client.h"
#include "simengine/control.h"
#include "simengine/dom.h"
#include "simengine/script.h"
#include "simhost/host.h"
#include "simjava/dom.h"
#include "simjava/player.h"
#include "zlibc/stdlib.h"

using Zephrin::Bridge::DOMBridge;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
namespace dom = simengine::dom;
using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace domtest;

// Each case pairs a tag, created in the kXhtml namespace, with the dynamic type expected under
// every static type tried. Tags match case-sensitively: "TD" and the empty tag fall through to
// 0x8336 like blockquote. That type is returned even when the element was asked as 0x8106 or
// 0x814C. Several tags share one type: h1 to h6, ins and del, col and colgroup, thead, tbody and
// tfoot, td and th.
TEST_F(DOMBridgeTest, DynamicTypeOfElementsByTagAndNamespace) {
    struct Case {
        const char16_t* tag;
        int type;
    };
    const Case tags[] = {
        {u"html", 0x8342},   {u"head", 0x8345},     {u"link", 0x8348},     {u"title", 0x835C},    {u"meta", 0x835F},
        {u"base", 0x8368},   {u"isindex", 0x836D},  {u"style", 0x8371},    {u"body", 0x8379},     {u"form", 0x8386},
        {u"select", 0x8397}, {u"optgroup", 0x83AF}, {u"option", 0x83B4},   {u"input", 0x83C2},    {u"textarea", 0x83EA},
        {u"button", 0x8402}, {u"label", 0x840F},    {u"fieldset", 0x8415}, {u"legend", 0x8417},   {u"ul", 0x841D},
        {u"ol", 0x8422},     {u"dl", 0x8429},       {u"dir", 0x842C},      {u"menu", 0x842F},     {u"li", 0x8432},
        {u"div", 0x8437},    {u"p", 0x843A},        {u"h1", 0x843D},       {u"h2", 0x843D},       {u"h3", 0x843D},
        {u"h4", 0x843D},     {u"h5", 0x843D},       {u"h6", 0x843D},       {u"q", 0x8440},        {u"pre", 0x8443},
        {u"br", 0x8446},     {u"basefont", 0x8449}, {u"font", 0x8450},     {u"hr", 0x8457},       {u"ins", 0x8460},
        {u"del", 0x8460},    {u"a", 0x8465},        {u"img", 0x8480},      {u"object", 0x8499},   {u"param", 0x84BE},
        {u"applet", 0x84C7}, {u"map", 0x84DE},      {u"area", 0x84E2},     {u"script", 0x84F3},   {u"table", 0x8502},
        {u"caption", 0x8525}, {u"col", 0x8528},     {u"colgroup", 0x8528}, {u"thead", 0x8535},    {u"tbody", 0x8535},
        {u"tfoot", 0x8535},  {u"tr", 0x8541},       {u"td", 0x8551},       {u"th", 0x8551},       {u"frameset", 0x856F},
        {u"frame", 0x8574},  {u"iframe", 0x8586},   {u"blockquote", 0x8336}, {u"TD", 0x8336},     {u"", 0x8336},
    };
    // The flag makes an HTML document (the next test names its true and false documents html and
    // xml); here it only owns the elements.
    dom::Ref doc = dom::makeDocument(true);
    for (const Case& c : tags) {
        dom::Ref e = dom::makeElement(doc.get(), kXhtml, c.tag);
        // The answer must not depend on which of the three static types the caller wrote the
        // element under; 0x8336 is also the fallback type of the table above.
        for (std::uint16_t staticType : {0x8106, 0x814C, 0x8336})
            EXPECT_EQ(DOMBridge::dynamicType(e.get(), staticType), c.type)
                << dom::utf8(dom::text(c.tag)) << " as 0x" << std::hex << staticType;
    }
    // The namespace guards only the way in from Node and Element.
    dom::Ref svgTd = dom::makeElement(doc.get(), u"http://www.w3.org/2000/svg", u"td");
    // An element with no namespace at all; the loop below holds it to the same results as the svg
    // td.
    dom::Ref bareTd = dom::makeElementWithoutNamespace(doc.get(), u"td");
    for (void* e : {static_cast<void*>(svgTd.get()), static_cast<void*>(bareTd.get())}) {
        // From 0x8106 or 0x814C a td outside kXhtml stops at 0x814C. Asked as 0x8336 the tag alone
        // decides, so td reaches 0x8551 as in the table.
        EXPECT_EQ(DOMBridge::dynamicType(e, 0x8106), 0x814C);
        EXPECT_EQ(DOMBridge::dynamicType(e, 0x814C), 0x814C);
        EXPECT_EQ(DOMBridge::dynamicType(e, 0x8336), 0x8551);
    }
}

// Dynamic types chosen from each object's own kind field: nodeType for nodes, the subtype for
// rules, values, events and sheets, and the window or element behind an event target.
TEST_F(DOMBridgeTest, DynamicTypeOfNodesRulesValuesEventsTargetsAndSheets) {
    dom::Ref html = dom::makeDocument(true);
    dom::Ref xml = dom::makeDocument(false);
    // Indexed by nodeType. Slot 0 is unused, 1 (element) and 9 (document) are checked separately,
    // and 13 expects 0x8106 whichever of the three static types is asked.
    const int byNodeType[] = {0, 0 /* element: below */, 0x8144, 0x8168, 0x816E, 0x8180, 0x8179, 0x8181, 0x816D,
                              0 /* document */, 0x816F, 0x8186, 0x8176, 0x8106};
    // nodeType 9 is skipped because makeNode would make a document; documents are checked after
    // the loop, by their HTML flag.
    for (int t = 2; t <= 13; ++t) {
        if (t == 9) continue;
        dom::Ref n = dom::makeNode(xml.get(), t, u"n");
        // All three static types refine to the same type; for example nodeType 3 gives 0x8168 and
        // nodeType 10 gives 0x816F.
        for (std::uint16_t staticType : {0x8106, 0x813B, 0x8168})
            EXPECT_EQ(DOMBridge::dynamicType(n.get(), staticType), byNodeType[t]) << "nodeType " << t;
        // 0x8144 is not one of the static types refinement starts from, so even a nodeType 7 node
        // written under it keeps 0x8144.
        EXPECT_EQ(DOMBridge::dynamicType(n.get(), 0x8144), 0x8144) << "another static type is kept";
    }
    // An HTML document reads 0x8322 whether asked as a node (0x8106) or as a document (0x8189); an
    // XML document stays 0x8189.
    EXPECT_EQ(DOMBridge::dynamicType(html.get(), 0x8106), 0x8322);
    EXPECT_EQ(DOMBridge::dynamicType(html.get(), 0x8189), 0x8322);
    EXPECT_EQ(DOMBridge::dynamicType(xml.get(), 0x8106), 0x8189);
    dom::Ref div = dom::makeElement(html.get(), kXhtml, u"div");
    EXPECT_EQ(DOMBridge::dynamicType(div.get(), 0x8106), 0x8437);

    // Indexed by the CSSRule subtype 0 to 7. Subtype 7 expects 0x81B5, the static type asked.
    const int rules[] = {0x81D1, 0x81BB, 0x81CE, 0x81CA, 0x81BF, 0x81C4, 0x81C6, 0x81B5};
    for (int t = 0; t <= 7; ++t)
        EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::CSSRule, t).get(), 0x81B5), rules[t]) << t;
    // Value subtypes 0 and 3 both give 0x82D1, the static type asked; only 1 and 2 refine.
    const int values[] = {0x82D1, 0x82D5, 0x82DE, 0x82D1};
    for (int t = 0; t <= 3; ++t)
        EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::CSSValue, t).get(), 0x82D1), values[t]) << t;
    // Events refine by subtype to the same type from either static type. Subtype 2, for example,
    // gives 0x8304 from 0x82F5 and from 0x8300.
    const int events[] = {0x82F5, 0x8300, 0x8304, 0x8312};
    for (int k = 0; k <= 3; ++k)
        for (std::uint16_t staticType : {0x82F5, 0x8300})
            EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::Event, k).get(), staticType), events[k]) << k;
    // A style sheet refines only for subtype 1; subtype 0 keeps 0x859C.
    EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::StyleSheet, 1).get(), 0x859C), 0x82EE);
    EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::StyleSheet, 0).get(), 0x859C), 0x859C);

    // 0x85E6 is the id rows::interfaceId gives EventTarget. From it an element takes its tag's
    // type, a window takes 0x85E0, and anything else keeps 0x85E6.
    dom::Ref window = dom::makeWindow(html.get());
    EXPECT_EQ(DOMBridge::dynamicType(div.get(), 0x85E6), 0x8437);
    EXPECT_EQ(DOMBridge::dynamicType(window.get(), 0x85E6), 0x85E0);
    EXPECT_EQ(DOMBridge::dynamicType(dom::makeObject(dom::Kind::Other, 0).get(), 0x85E6), 0x85E6);
}

// The registry hands one handle per object and remembers the type of the object's first write.
// Each entry owns a reference that keeps its object alive until the handle is freed.
TEST_F(DOMBridgeTest, RegistryKeepsFirstTypeAndObjectAlive) {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref cell = dom::makeElement(doc.get(), kXhtml, u"td");
    // The write helper answers (handle, type as stored). A td first written as a node is stored as
    // its dynamic type 0x8551.
    const auto [h, t] = write(*bridge, cell.get(), 0x8106);
    EXPECT_NE(h, 0);
    EXPECT_EQ(t, 0x8551);
    EXPECT_EQ(write(*bridge, cell.get(), 0x814C), std::make_pair(h, 0x8551)) << "the first write's type stays";
    // A null object gets handle 0 and the caller's type back, and nothing is registered.
    EXPECT_EQ(write(*bridge, nullptr, 0x8106), std::make_pair(0, 0x8106));

    DataListWriter w;
    bridge->writeObjectWithType(w, nullptr, 0x8106);
    // On the wire a null object is a zero handle followed by a zero type word, although the helper
    // above reported 0x8106 for the same call.
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()), Wire().i32(0).u16(0).b);

    // writeObjectWithType writes the caller's type but stores nothing over the first.
    DataListWriter w2;
    bridge->writeObjectWithType(w2, cell.get(), 0x8106);
    EXPECT_EQ(Bytes(w2.data(), w2.data() + w2.size()), Wire().i32(h).u16(0x8106).b);
    // find answers the registry entry; its type is still the one from the first write.
    EXPECT_EQ(bridge->find(h)->type, 0x8551);

    // The registry's reference keeps the element alive after the test drops its own.
    const int before = dom::liveObjects();
    {
        dom::Ref span = dom::makeElement(doc.get(), kXhtml, u"span");
        write(*bridge, span.get(), 0x8106);
    }
    EXPECT_EQ(dom::liveObjects(), before + 1);
    // h + 1 relies on handles being given out in order: the cell took h and the span was the next
    // first write.
    freeHandles(*bridge, {h + 1});
    EXPECT_EQ(dom::liveObjects(), before);
}

// A 0x8001 message carries an int32 array of handles to release. It also logs the type of each
// entry it drops, and passes handles the DOM registry does not hold on to the script bridge.
TEST_F(DOMBridgeTest, FreeMessageReleasesLastFirstOnceAndLogsTypesWithoutBinding) {
    dom::Ref a = dom::makeObject(dom::Kind::Other, 0);
    dom::Ref b = dom::makeObject(dom::Kind::Other, 0);
    DataListWriter w;
    // Both objects are registered under the type given: 0x85E6 and the made-up 0x1234 have no
    // dynamic refinement for a plain object.
    bridge->writeObjectWithType(w, a.get(), 0x85E6);  // no binding class
    bridge->writeObjectWithType(w, b.get(), 0x1234);
    const int ha = bridge->handleOf(a.get());
    const int hb = bridge->handleOf(b.get());
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    // A registered object whose type has no binding is refused with 8, the same code as an unknown
    // handle.
    EXPECT_EQ(send(*bridge, 0x8119, Wire().i32(ha).b).reply, Wire().u8(1).i32(8).b) << "registered without binding";
    // The last first; a handle listed twice is released once, then handed to the script bridge,
    // which holds no such object (nothing logged).
    freeHandles(*bridge, {ha, hb, ha});
    std::vector<std::string> lines;
    // Only lines from the two bridges count; other log traffic in the run is ignored.
    for (const auto& l : ztest::debugTexts())
        if (l.rfind("DOMBridge::onMessageReceived", 0) == 0 || l.rfind("ScriptBridge::", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"DOMBridge::onMessageReceived dynamic type=0x85e6",
                                               "DOMBridge::onMessageReceived dynamic type=0x1234"}));
    EXPECT_EQ(bridge->registeredCount(), 0u);

    // Absent and empty arrays do nothing; handles the registry does not hold go elsewhere.
    message(*bridge, 0x8001, Wire().i32(-1).b);
    message(*bridge, 0x8001, Wire().i32(0).b);
    // 0x40000001 was never given out here, so it goes to the script bridge; 0 is skipped.
    freeHandles(*bridge, {0x40000001, 0});
    EXPECT_EQ(bridge->registeredCount(), 0u) << "handle 0 names no entry";
}

// A freed handle number is not reused by the next write. Every handle stays in 1..kLastDOMHandle.
TEST_F(DOMBridgeTest, HandlesAreFreshUntilTheRangeWraps) {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref e1 = dom::makeElement(doc.get(), kXhtml, u"p");
    const int h1 = write(*bridge, e1.get(), 0x8106).first;
    freeHandles(*bridge, {h1});
    dom::Ref e2 = dom::makeElement(doc.get(), kXhtml, u"p");
    const int h2 = write(*bridge, e2.get(), 0x8106).first;
    EXPECT_NE(h1, h2) << "a freed number does not come back at once";
    EXPECT_GT(h2, 0);
    // kLastDOMHandle bounds the DOM registry's range; numbers above it, like the 0x40000001 freed
    // earlier, do not name DOM entries.
    EXPECT_LE(h2, Zephrin::Bridge::kLastDOMHandle);
}

// Replies of the generated handlers against the probe: results by type word, the exception
// block, refused targets and arguments (nothing more read, no engine call), short payloads.
TEST_F(DOMBridgeTest, MemberHandlersReplyExactly) {
    // Each object is written once so that its stored type is known. The div, the text and the
    // document are nodes, the list is 0x812F, and the value, event, options and range objects
    // serve the other interfaces.
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref div = dom::makeElement(doc.get(), kXhtml, u"div");
    dom::Ref text = dom::makeText(doc.get(), u"hi");
    dom::Ref other = dom::makeElement(doc.get(), kXhtml, u"p");
    const int hDiv = write(*bridge, div.get(), 0x8106).first;
    const int hText = write(*bridge, text.get(), 0x8106).first;
    const int hDoc = write(*bridge, doc.get(), 0x8189).first;
    // The list is bound to the div through its target field, and a reference on the div is added
    // for that field, as wherever a list's target is set in this file.
    dom::Ref nodes = dom::makeObject(dom::Kind::NodeList, 0);
    nodes->target = div.get();
    dom::ref(div.get());
    const int hList = write(*bridge, nodes.get(), 0x812F).first;
    // handleOf answers 0 for an object never written; the p stays out of the registry.
    const int hOther = bridge->handleOf(other.get());
    ASSERT_EQ(hOther, 0);
    dom::Ref value = dom::makeObject(dom::Kind::CSSValue, 1);
    const int hValue = write(*bridge, value.get(), 0x82D1).first;
    dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
    const int hEvent = write(*bridge, event.get(), 0x82F5).first;
    dom::Ref options = dom::makeObject(dom::Kind::Other, 0);
    const int hOptions = write(*bridge, options.get(), 0x831D).first;
    dom::Ref range = dom::makeObject(dom::Kind::Range, 0);
    const int hRange = write(*bridge, range.get(), 0x85C7).first;
    const std::string on = " @";

    // One request, what the probe answers for its member, and the exact reply and byte count
    // expected.
    struct Case {
        const char* what;
        std::uint16_t id;
        Bytes payload;
        std::string member;  // probed member; empty: no engine call expected
        dom::Value result;
        // A DOM exception code the probe raises in the call; 0 raises none.
        int raise;
        Bytes reply;
        // Payload bytes the handler consumed: 4 for the target, plus its arguments, or fewer where
        // reading stops early.
        std::size_t read;
        // The probe's record of the call, checked when not empty: member, " @" and the object's
        // serial, then the arguments.
        std::string call;
    };
    // Byte counts: a string argument is 5 header bytes plus its units. "ab" at width 1 gives 4 + 7
    // = 11, u"z" at width 2 also 11, the empty string 4 + 5 = 9, and a null string the single byte
    // 0 (5). An exception reply is 1 then the code, with no result. Refusals (8 unknown, 17 wrong
    // type) stop reading right after the refused handle.
    const Case cases[] = {
        {"string result", 0x8119, Wire().i32(hDiv).b, "Node.nodeName", dom::Value::ofString(dom::text(u"DIV")), 0,
         Wire().u8(0).str(u"DIV").b, 4, "Node.nodeName @" + std::to_string(div->serial)},
        {"null string result", 0x8125, Wire().i32(hDiv).b, "Node.namespaceURI", dom::Value::ofString(dom::text(nullptr)), 0,
         Wire().u8(0).u8(0).b, 4, ""},
        {"negative length", 0x812B, Wire().i32(hText).b, "Node.textContent",
         dom::Value::ofString(dom::stringWithLength(u"x", -1)), 0, Wire().u8(0).str(u"").b, 4, ""},
        {"bool result", 0x810B, Wire().i32(hDiv).b, "Node.hasChildNodes", dom::Value::ofNumber(1), 0, Wire().u8(0).u8(1).b, 4,
         ""},
        {"ushort result", 0x811C, Wire().i32(hDoc).b, "Node.nodeType", dom::Value::ofNumber(9), 0, Wire().u8(0).u16(9).b, 4,
         ""},
        {"int result", 0x8131, Wire().i32(hList).b, "NodeList.length", dom::Value::ofNumber(-2), 0, Wire().u8(0).i32(-2).b,
         4, ""},
        {"int argument, null object result", 0x8130, Wire().i32(hList).i32(7).b, "NodeList.item",
         dom::Value::ofObject(nullptr), 0, Wire().u8(0).i32(0).u16(0x8106).b, 8,
         "NodeList.item @" + std::to_string(nodes->serial) + " 7"},
        {"object result keeps its stored type", 0x811D, Wire().i32(hText).b, "Node.parentNode",
         dom::Value::ofObject(doc.get()), 0, Wire().u8(0).i32(hDoc).u16(0x8322).b, 4, ""},
        {"width-1 string argument widened", 0x812A, Wire().i32(hText).str8("ab").b, "Node.setTextContent", dom::Value(), 0,
         Wire().u8(0).b, 11, "Node.setTextContent @" + std::to_string(text->serial) + " \"ab\""},
        {"null string argument", 0x811A, Wire().i32(hText).u8(0).b, "Node.setNodeValue", dom::Value(), 0, Wire().u8(0).b, 5,
         "Node.setNodeValue @" + std::to_string(text->serial) + " null"},
        {"empty string argument", 0x811A, Wire().i32(hText).str(u"").b, "Node.setNodeValue", dom::Value(), 0,
         Wire().u8(0).b, 9, "Node.setNodeValue @" + std::to_string(text->serial) + " \"\""},
        {"engine exception, no result", 0x810A, Wire().i32(hDiv).i32(hText).b, "Node.appendChild",
         dom::Value::ofObject(text.get()), 3, Wire().u8(1).i32(3).b, 8, ""},
        {"engine exception on a setter", 0x812A, Wire().i32(hDiv).str(u"z").b, "Node.setTextContent", dom::Value(), 7,
         Wire().u8(1).i32(7).b, 11, ""},
        {"short payload: argument null", 0x810A, Wire().i32(hDiv).b, "Node.appendChild", dom::Value::ofObject(nullptr), 0,
         Wire().u8(0).i32(0).u16(0x8106).b, 4, "Node.appendChild @" + std::to_string(div->serial) + " @0"},
        {"unregistered target", 0x810A, Wire().i32(hDiv + 1000).i32(hText).b, "", dom::Value(), 0, Wire().u8(1).i32(8).b, 4,
         ""},
        {"target 0", 0x8119, Wire().i32(0).b, "", dom::Value(), 0, Wire().u8(1).i32(8).b, 4, ""},
        {"unregistered argument", 0x810A, Wire().i32(hDiv).i32(4242).b, "", dom::Value(), 0, Wire().u8(1).i32(8).b, 8, ""},
        {"target of the wrong type", 0x8119, Wire().i32(hList).b, "", dom::Value(), 0, Wire().u8(1).i32(17).b, 4, ""},
        {"argument of the wrong type", 0x810A, Wire().i32(hDiv).i32(hList).b, "", dom::Value(), 0, Wire().u8(1).i32(17).b,
         8, ""},
        {"node target for a list request", 0x8131, Wire().i32(hDiv).b, "", dom::Value(), 0, Wire().u8(1).i32(17).b, 4, ""},
        {"ushort then float argument", 0x82D6, Wire().i32(hValue).u16(1).f32(1.5f).b, "CSSPrimitiveValue.setFloatValue",
         dom::Value(), 0, Wire().u8(0).b, 10, "CSSPrimitiveValue.setFloatValue" + on + std::to_string(value->serial) + " 1 1.5"},
        {"float result", 0x82D7, Wire().i32(hValue).u16(5).b, "CSSPrimitiveValue.getFloatValue", dom::Value::ofReal(1.5), 0,
         Bytes{0, 0x00, 0x00, 0xC0, 0x3F}, 6, "CSSPrimitiveValue.getFloatValue" + on + std::to_string(value->serial) + " 5"},
        {"float result under an exception: no float", 0x82D7, Wire().i32(hValue).u16(5).b,
         "CSSPrimitiveValue.getFloatValue", dom::Value::ofReal(1.5), 15, Wire().u8(1).i32(15).b, 6, ""},
        {"int64 result above 2^32", 0x82FF, Wire().i32(hEvent).b, "Event.timeStamp", dom::Value::ofNumber(0x100000005LL), 0,
         Wire().u8(0).i64(0x100000005LL).b, 4, ""},
        {"int64 result under an exception", 0x82FF, Wire().i32(hEvent).b, "Event.timeStamp", dom::Value::ofNumber(7), 11,
         Wire().u8(1).i32(11).b, 4, ""},
        {"base class member", 0x831E, Wire().i32(hOptions).i32(2).b, "HTMLCollection.item", dom::Value::ofObject(nullptr), 0,
         Wire().u8(0).i32(0).u16(0x8106).b, 8, "HTMLCollection.item" + on + std::to_string(options->serial) + " 2"},
        {"short -1 as a ushort", 0x85D1, Wire().i32(hRange).u16(0).i32(hRange).b, "Range.compareBoundaryPoints",
         dom::Value::ofNumber(-1), 0, Wire().u8(0).u16(0xFFFF).b, 10, ""},
        {"a div for a body row", 0x8380, Wire().i32(hDiv).b, "", dom::Value(), 0, Wire().u8(1).i32(17).b, 4, ""},
    };
    // Every case starts from a cleared probe, so calls and a raised code from one case cannot leak
    // into the next.
    for (const Case& c : cases) {
        dom::resetProbe();
        dom::Probe& p = dom::probe();
        p.enabled = true;
        p.member = c.member;  // empty: every member, so any engine call shows
        p.result = c.result;
        p.raise = c.raise;
        // send returns the reply bytes and how many payload bytes the handler read.
        const Answer a = send(*bridge, c.id, c.payload);
        EXPECT_EQ(a.reply, c.reply) << c.what;
        EXPECT_EQ(a.read, c.read) << c.what;
        // With no member named, the probe records any engine call, so an empty list proves a
        // refused request never reached the engine.
        if (c.member.empty()) {
            EXPECT_TRUE(p.calls.empty()) << c.what;
        } else {
            EXPECT_EQ(p.calls.size(), 1u) << c.what;
        }
        if (!c.call.empty() && !p.calls.empty()) {
            EXPECT_EQ(p.calls[0], c.call) << c.what;
        }
    }
    // An exception of one request does not reach the next.
    dom::resetProbe();
    // With the probe reset the reply comes from the div's own name, with no exception left from
    // the raising cases above.
    EXPECT_EQ(send(*bridge, 0x8119, Wire().i32(hDiv).b).reply, Wire().u8(0).str(u"DIV").b);
    freeHandles(*bridge, {hDiv, hText, hDoc, hList, hValue, hEvent, hOptions, hRange});
}

// Reflected attributes over the stand-in: a string reads "" when absent and writes its content
// attribute (className is class, httpEquiv http-equiv); a bool is the attribute's presence.
TEST_F(DOMBridgeTest, ReflectedAttributesRoundTrip) {
    dom::Ref doc = dom::makeDocument(true);
    struct Case {
        const char16_t* tag;
        // Each setter id is followed by its getter, so c.setter + 1 reads back what c.setter
        // wrote.
        std::uint16_t setter;  // the getter follows
        const char16_t* content;
    };
    const Case cases[] = {
        {u"html", 0x8343, u"version"},  {u"head", 0x8346, u"profile"},  {u"link", 0x834B, u"charset"},
        {u"link", 0x834D, u"href"},     {u"link", 0x8357, u"target"},   {u"meta", 0x8362, u"http-equiv"},
        {u"meta", 0x8364, u"name"},     {u"base", 0x8369, u"href"},     {u"isindex", 0x836F, u"prompt"},
        {u"style", 0x8376, u"type"},    {u"body", 0x837A, u"alink"},    {u"body", 0x837E, u"bgcolor"},
        {u"body", 0x8382, u"text"},     {u"body", 0x8384, u"vlink"},    {u"div", 0x833F, u"class"},
        {u"div", 0x8337, u"id"},        {u"div", 0x833B, u"lang"},
    };
    for (const Case& c : cases) {
        dom::Ref e = dom::makeElement(doc.get(), kXhtml, c.tag);
        const int h = write(*bridge, e.get(), 0x8106).first;
        SCOPED_TRACE(dom::utf8(dom::text(c.content)));
        // Before any write the content attribute is absent, and the getter answers the empty
        // string, not null.
        EXPECT_EQ(send(*bridge, c.setter + 1, Wire().i32(h).b).reply, Wire().u8(0).str(u"").b);
        EXPECT_EQ(send(*bridge, c.setter, Wire().i32(h).str(u"v1").b).reply, Wire().u8(0).b);
        // The attribute is checked under its content name, which differs from the member for
        // className (class) and httpEquiv (http-equiv).
        EXPECT_EQ(dom::attribute(e.get(), c.content), u"v1");
        EXPECT_EQ(send(*bridge, c.setter + 1, Wire().i32(h).b).reply, Wire().u8(0).str(u"v1").b);
        freeHandles(*bridge, {h});
    }
    // Two bool attributes: their presence is the value, and writing false removes the attribute
    // again.
    for (const char16_t* tag : {u"link", u"style"}) {
        dom::Ref e = dom::makeElement(doc.get(), kXhtml, tag);
        const int h = write(*bridge, e.get(), 0x8106).first;
        // The first letter tells link from style, which carry their bool pair at different ids.
        const std::uint16_t setter = tag[0] == u'l' ? 0x8349 : 0x8372;
        EXPECT_EQ(send(*bridge, setter + 1, Wire().i32(h).b).reply, Wire().u8(0).u8(0).b);
        EXPECT_EQ(send(*bridge, setter, Wire().i32(h).u8(1).b).reply, Wire().u8(0).b);
        EXPECT_EQ(send(*bridge, setter + 1, Wire().i32(h).b).reply, Wire().u8(0).u8(1).b);
        EXPECT_EQ(send(*bridge, setter, Wire().i32(h).u8(0).b).reply, Wire().u8(0).b);
        EXPECT_EQ(send(*bridge, setter + 1, Wire().i32(h).b).reply, Wire().u8(0).u8(0).b);
        freeHandles(*bridge, {h});
    }
}

// Request 0x8007 names a player, a node or range, and a flag byte. It answers 1 only for an
// editable object of that player's page, and only then asks the page's input state.
TEST_F(DOMBridgeTest, EditableFlagByTypeAndInputType) {
    // Player 1 has no page, so its requests must answer 0 without touching any fixture.
    auto player = ztest::makePlayer(1);
    WebPage page(nullptr, WebString("dom"), {{0, 0}, {10, 10}});
    auto withPage = ztest::makePlayer(2, &page);
    dom::Ref doc = dom::makeDocument(true);
    auto& fixture = dom::pageFixture(&page);
    fixture.document = doc;
    // Another player's page: its requests may not name this page's nodes.
    WebPage otherPage(nullptr, WebString("other"), {{0, 0}, {10, 10}});
    auto stranger = ztest::makePlayer(5, &otherPage);
    dom::pageFixture(&otherPage).document = dom::makeDocument(true);

    // Mixed case in several entries shows the input type is compared without regard to case.
    const std::u16string texts[] = {u"text", u"PassWord", u"FILE", u"color", u"Date", u"datetime", u"DateTime-Local",
                                    u"Email", u"month", u"number", u"search", u"tel", u"URL", u"time"};
    struct Case {
        std::string what;
        void* object;
        std::uint16_t type;
        bool editable;
    };
    std::vector<dom::Ref> keep;
    std::vector<Case> cases;
    // Each input is kept alive in keep, since only raw pointers go into the cases.
    auto input = [&](const std::u16string* type) {
        dom::Ref e = dom::makeElement(doc.get(), kXhtml, u"input");
        if (type != nullptr) dom::setAttribute(e.get(), u"type", *type);
        keep.push_back(e);
        return e.get();
    };
    for (const auto& t : texts) cases.push_back({"input " + dom::utf8(dom::text(t.c_str())), input(&t), 0x83C2, true});
    // The type as the input reads it back: an unknown type, or none, reads text.
    for (const std::u16string t : {u"checkbox", u"Radio", u"hidden"})
        cases.push_back({"input " + dom::utf8(dom::text(t.c_str())), input(&t), 0x83C2, false});
    // "texts" and "tex" read back as text too: an unknown type is no near match of a known one.
    for (const std::u16string t : {u"", u"texts", u"tex"})
        cases.push_back({"input " + dom::utf8(dom::text(t.c_str())), input(&t), 0x83C2, true});
    cases.push_back({"input without type", input(nullptr), 0x83C2, true});
    for (const auto& [tag, type, editable] : std::vector<std::tuple<std::u16string, int, bool>>{
             {u"select", 0x8397, true}, {u"optgroup", 0x83AF, true}, {u"option", 0x83B4, true},
             {u"textarea", 0x83EA, true}, {u"div", 0x8437, false}}) {
        dom::Ref e = dom::makeElement(doc.get(), kXhtml, tag);
        keep.push_back(e);
        cases.push_back({dom::utf8(dom::text(tag.c_str())), e.get(), static_cast<std::uint16_t>(type), editable});
    }
    // A plain object written as 0x85C7, so the registry treats it as a range.
    dom::Ref range = dom::makeObject(dom::Kind::Other, 0);
    cases.push_back({"range", range.get(), 0x85C7, true});

    for (const Case& c : cases) {
        const auto [h, t] = write(*bridge, c.object, c.type);
        // Every object is stored under the type given, so each case tests the flag for exactly
        // that type.
        ASSERT_EQ(t, c.type) << c.what;
        fixture.inputStateCalls.clear();
        // Payload: player handle, object handle, flag byte, 9 bytes, all read when the handle is
        // known.
        const Answer a = send(*bridge, 0x8007, Wire().i32(withPage->handle()).i32(h).u8(1).b);
        EXPECT_EQ(a.reply, Wire().u8(c.editable ? 1 : 0).b) << c.what;
        EXPECT_EQ(a.read, 9u) << c.what;
        // The page's input state is asked once for each editable object and never for the others.
        EXPECT_EQ(fixture.inputStateCalls.size(), c.editable ? 1u : 0u) << c.what;
        // Without a page (or player) nothing is called.
        EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(player->handle()).i32(h).u8(1).b).reply, Wire().u8(0).b);
        EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(999).i32(h).u8(1).b).reply, Wire().u8(0).b);
        const Answer foreign = send(*bridge, 0x8007, Wire().i32(stranger->handle()).i32(h).u8(1).b);
        const bool node = c.type != 0x85C7;  // a range carries no document: its page judges it
        // Only the range passes for the foreign player, as a range has no document to tie it to
        // this page.
        EXPECT_EQ(foreign.reply, Wire().u8(!node && c.editable ? 1 : 0).b) << c.what;
        // The count is unchanged, so the foreign player's request called nothing on this page's
        // fixture.
        EXPECT_EQ(fixture.inputStateCalls.size(), c.editable ? 1u : 0u) << c.what;
    }
    // A node in a sub-frame of the player's own page belongs to the page; another player's page
    // may not name it.
    dom::Ref child = dom::makeDocument(true);
    dom::Ref field = dom::makeElement(child.get(), kXhtml, u"textarea");
    int subFrame = 0;
    // The sub-frame is keyed by &subFrame and tied to withPage's player; documentCreated registers
    // the child document under it.
    bridge->documentCreated(7, withPage.get(), &subFrame, false, child.get(), nullptr, nullptr, false);
    const int hField = write(*bridge, field.get(), 0x83EA).first;
    EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(withPage->handle()).i32(hField).u8(1).b).reply, Wire().u8(1).b);
    EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(stranger->handle()).i32(hField).u8(1).b).reply, Wire().u8(0).b);
    // Once the frame record is gone the child document no longer belongs to the page, so the same
    // request answers 0.
    bridge->frameDestroyed(7, &subFrame);
    EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(withPage->handle()).i32(hField).u8(1).b).reply, Wire().u8(0).b);
    // With the page's input state answering false, an editable select reports 0.
    fixture.inputStateResult = false;
    // keep ends with select, optgroup, option, textarea and div, so the fifth from the end is the
    // select.
    const int hSelect = bridge->handleOf(keep[keep.size() - 5].get());
    EXPECT_EQ(send(*bridge, 0x8007, Wire().i32(withPage->handle()).i32(hSelect).u8(0).b).reply, Wire().u8(0).b);
    // An unregistered handle: 0, and the flag byte stays unread.
    const Answer a = send(*bridge, 0x8007, Wire().i32(withPage->handle()).i32(777777).u8(1).b);
    EXPECT_EQ(a.reply, Wire().u8(0).b);
    // 8 bytes read: the player and the object, and nothing after the refused handle.
    EXPECT_EQ(a.read, 8u);
}

// Requests addressed by player handle: 0x8000 the main document, 0x8005 the node at a point,
// 0x8006 a node's rect, and 0x8008 and 0x8009 a per-node flag.
TEST_F(DOMBridgeTest, PlayerLevelRequests) {
    WebPage page(nullptr, WebString("dom"), {{0, 0}, {10, 10}});
    auto player = ztest::makePlayer(3, &page);
    auto pageless = ztest::makePlayer(4);
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref body = dom::makeElement(doc.get(), kXhtml, u"body");
    dom::append(doc.get(), body.get());
    auto& f = dom::pageFixture(&page);
    f.document = doc;
    f.nodesAtPoints[{5, 6}] = body;
    f.rects[body.get()] = {{1, 2}, {3, 4}};
    const int p = player->handle();

    // 0x8000 has no status byte. An unknown player or one without a page answers a null handle
    // with type 0x8189.
    EXPECT_EQ(send(*bridge, 0x8000, Wire().i32(9999).b).reply, Wire().i32(0).u16(0x8189).b);
    EXPECT_EQ(send(*bridge, 0x8000, Wire().i32(pageless->handle()).b).reply, Wire().i32(0).u16(0x8189).b);
    const Answer main = send(*bridge, 0x8000, Wire().i32(p).b);
    const int hDoc = bridge->handleOf(doc.get());
    // The main document is written on this request and stored as an HTML document, 0x8322.
    EXPECT_EQ(main.reply, Wire().i32(hDoc).u16(0x8322).b);

    // The first byte of 0x8005 is a found flag. The point (0, 0) has no node in f.nodesAtPoints,
    // so the reply is only that 0.
    EXPECT_EQ(send(*bridge, 0x8005, Wire().i32(p).i32(0).i32(0).b).reply, Wire().u8(0).b);
    const Answer at = send(*bridge, 0x8005, Wire().i32(p).i32(5).i32(6).b);
    const int hBody = bridge->handleOf(body.get());
    EXPECT_EQ(at.reply, Wire().u8(1).i32(hBody).u16(0x8379).b);

    // Found flag, then the four ints of the rect set in f.rects for the body.
    EXPECT_EQ(send(*bridge, 0x8006, Wire().i32(p).i32(hBody).b).reply, Wire().u8(1).i32(1).i32(2).i32(3).i32(4).b);
    // The document has no rect entry, so the reply is the found flag 0 alone.
    EXPECT_EQ(send(*bridge, 0x8006, Wire().i32(p).i32(hDoc).b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x8006, Wire().i32(pageless->handle()).i32(hBody).b).reply, Wire().u8(0).b);

    // 0x8009 reads the flag, 0x8008 sets it from its payload byte and answers 1; an unknown handle
    // answers 0 and sets nothing.
    EXPECT_EQ(send(*bridge, 0x8009, Wire().i32(p).i32(hBody).b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x8008, Wire().i32(p).i32(hBody).u8(1).b).reply, Wire().u8(1).b);
    EXPECT_EQ(send(*bridge, 0x8009, Wire().i32(p).i32(hBody).b).reply, Wire().u8(1).b);
    EXPECT_EQ(send(*bridge, 0x8008, Wire().i32(p).i32(12345).u8(1).b).reply, Wire().u8(0).b);

    // A node of another player's page is refused as an unregistered handle is, and left alone.
    WebPage otherPage(nullptr, WebString("other"), {{0, 0}, {10, 10}});
    auto stranger = ztest::makePlayer(5, &otherPage);
    auto& g = dom::pageFixture(&otherPage);
    g.document = dom::makeDocument(true);
    // The other page does have a rect for the body, so the 0 below comes from the refusal and not
    // from a missing rect.
    g.rects[body.get()] = {{9, 9}, {9, 9}};
    const int s = stranger->handle();
    EXPECT_EQ(send(*bridge, 0x8006, Wire().i32(s).i32(hBody).b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x8006, Wire().i32(s).i32(hDoc).b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x8008, Wire().i32(s).i32(hBody).u8(0).b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x8009, Wire().i32(s).i32(hBody).b).reply, Wire().u8(0).b);
    // The stranger's 0x8008 with flag 0 changed nothing: the body's flag still reads 1.
    EXPECT_EQ(send(*bridge, 0x8009, Wire().i32(p).i32(hBody).b).reply, Wire().u8(1).b);

    // A list is no node: refused by 0x8006/0x8008/0x8009.
    dom::Ref nodes = dom::makeObject(dom::Kind::NodeList, 0);
    nodes->target = body.get();
    dom::ref(body.get());
    const int hList = write(*bridge, nodes.get(), 0x812F).first;
    for (std::uint16_t id : {0x8006, 0x8008, 0x8009})
        EXPECT_EQ(send(*bridge, id, Wire().i32(p).i32(hList).u8(1).b).reply, Wire().u8(0).b) << std::hex << id;
    freeHandles(*bridge, {hDoc, hBody, hList});
}

// Ids in the DOM range that nothing serves are answered, logged, and the process goes on.
TEST_F(DOMBridgeTest, UnknownIdsInTheDOMRange) {
    // Ids from 0x8100 upwards reply as an unhandled member (exception 9). The ids below 0x8100 get
    // an empty reply. Each is logged with its decimal id.
    struct Case {
        std::uint16_t id;
        Bytes reply;
    };
    const Case cases[] = {
        {0x8100, Wire().u8(1).i32(9).b}, {0x8106, Wire().u8(1).i32(9).b}, {0x8116, Wire().u8(1).i32(9).b},
        {0x8118, Wire().u8(1).i32(9).b}, {0x82F4, Wire().u8(1).i32(9).b}, {0x85B8, Wire().u8(1).i32(9).b},
        {0x8001, {}},                    {0x8002, {}},
        {0x8003, {}},                    {0x8004, {}},                    {0x808C, {}},
        {0x80FF, {}},
    };
    for (const Case& c : cases) {
        // Cleared per case, so each logged check sees only its own request's line.
        simhost::clearDebugLines();
        EXPECT_EQ(send(*bridge, c.id, Wire().i32(1).b).reply, c.reply) << std::hex << c.id;
        EXPECT_TRUE(logged("an unknown request was received: " + std::to_string(c.id))) << std::hex << c.id;
    }
}

// An id outside the DOM range ends the process after logging it; 0x85E6 is 34278 in decimal.
TEST_F(DOMBridgeTest, UnknownIdOutsideTheDOMRangeIsFatal) {
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            send(*bridge, 0x85E6, {});
        },
        "an unknown request was received: 34278");
}

// A member call during which a modal wait dispatches traffic: a 0x8001 of the target and a
// request that raises an exception. Both replies are right and the outer call survives.
TEST_F(DOMBridgeTest, NestedRequestsKeepTheirOwnExceptionAndTarget) {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref div = dom::makeElement(doc.get(), kXhtml, u"div");
    // The registry's reference is the only one besides the test's Ref; before is taken with both
    // alive.
    const int hDiv = write(*bridge, div.get(), 0x8106).first;
    const int before = dom::liveObjects();
    Answer inner;
    dom::Probe& p = dom::probe();
    p.enabled = true;
    p.member = "Node.nodeName";
    p.result = dom::Value::ofString(dom::text(u"DIV"));
    // during runs while the outer nodeName call is inside the probe, so the requests here nest
    // within it.
    p.during = [&] {
        // Freeing the outer call's own target while that call runs.
        freeHandles(*bridge, {hDiv});
        dom::Probe& q = dom::probe();
        // Cleared at once, so the nested calls do not run this block again.
        q.during = nullptr;
        q.raise = 12;
        // The freed handle is refused with 8 before the probe could raise 12.
        inner = send(*bridge, 0x8119, Wire().i32(hDiv).b);  // freed now: 8
        q.member = "Node.textContent";
        dom::Ref other = dom::makeElement(doc.get(), kXhtml, u"p");
        const int hOther = write(*bridge, other.get(), 0x8106).first;
        const Answer raised = send(*bridge, 0x812B, Wire().i32(hOther).b);
        EXPECT_EQ(raised.reply, Wire().u8(1).i32(12).b);
        freeHandles(*bridge, {hOther});
        // Restored before returning, since the outer call's answer is still to come.
        q.raise = 0;
        q.member = "Node.nodeName";
    };
    const Answer outer = send(*bridge, 0x8119, Wire().i32(hDiv).b);
    EXPECT_EQ(inner.reply, Wire().u8(1).i32(8).b);
    EXPECT_EQ(outer.reply, Wire().u8(0).str(u"DIV").b);
    // The registry's reference is gone and the div lives on the test's Ref alone, so the count is
    // back to before.
    EXPECT_EQ(dom::liveObjects(), before) << "the div is the test's again, not freed under the call";
    EXPECT_EQ(bridge->registeredCount(), 0u);
}

TEST_F(DOMBridgeTest, ExceptionOutsideARequestIsDropped) {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref div = dom::makeElement(doc.get(), kXhtml, u"div");
    const int hDiv = write(*bridge, div.get(), 0x8106).first;
    // Log level 2 lets the drop message through; it is turned back to 0 at once.
    hollowreed::quemo::setLogLevel(2);
    bridge->setPendingException(5);
    hollowreed::quemo::setLogLevel(0);
    EXPECT_TRUE(logged("DOMBridge: DOM exception 5 outside a DOM request dropped"));
    // The dropped code is not kept for the next request, which still succeeds.
    EXPECT_EQ(send(*bridge, 0x8119, Wire().i32(hDiv).b).reply, Wire().u8(0).str(u"DIV").b);
    freeHandles(*bridge, {hDiv});
}

// The registry's map against std::unordered_map, with a hash that piles keys into a few runs
// that wrap around the table's end, so erasing moves entries back across the wrap.
TEST(FlatHashMap, AgreesWithUnorderedMapUnderCollisions) {
    struct Crowded {
        // Keys go to seven hashes by key % 7, for example key 8 to 1 * 9 + 60 = 69, so long
        // collision runs form.
        std::size_t operator()(int key) const { return static_cast<std::size_t>(key % 7) * 9 + 60; }
    };
    Zephrin::Bridge::FlatHashMap<int, int, Crowded> map;
    std::unordered_map<int, int> oracle;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // Keys 1 to 300: 0 is never drawn, since the map does not store it.
        const int key = static_cast<int>(random() % 300) + 1;
        // Two steps in three insert an absent key; the rest erase, often a key that is absent,
        // where both maps must answer false.
        if (random() % 3 != 0 && oracle.count(key) == 0) {
            ASSERT_TRUE(map.insert(key, step));
            oracle.emplace(key, step);
        } else {
            ASSERT_EQ(map.erase(key), oracle.erase(key) == 1) << key;
        }
        // Every 97 steps each key from 1 to 300 is looked up in both maps and the values compared.
        if (step % 97 == 0) {
            ASSERT_EQ(map.size(), oracle.size());
            for (int k = 1; k <= 300; ++k) {
                const int* found = map.find(k);
                auto it = oracle.find(k);
                ASSERT_EQ(found != nullptr, it != oracle.end()) << k;
                if (found != nullptr) {
                    ASSERT_EQ(*found, it->second);
                }
            }
        }
    }
    // The zero key marks free slots: it is never found, erased or stored.
    EXPECT_EQ(map.find(0), nullptr);
    EXPECT_FALSE(map.erase(0));
    EXPECT_FALSE(map.insert(0, 1));
    EXPECT_EQ(map.size(), oracle.size());
    std::size_t seen = 0;
    // forEach must visit each stored pair exactly once, with the oracle's value.
    map.forEach([&](int key, int value) {
        ++seen;
        EXPECT_EQ(oracle.at(key), value);
    });
    EXPECT_EQ(seen, oracle.size());
}

// The seed rows over a real tree.
// The request table: 51 rows of nodes and collections, 57 of elements, attributes and character
// data, 40 of the document and window; the 18 members inside those ranges without a row take the
// default path.
TEST_F(DOMBridgeTest, RequestTableCountsAndUnhandledMembers) {
    // Rows are counted into three id ranges: 0x8100 to 0x813A, 0x813B to 0x8188, and 0x8189 to
    // 0x81B1 together with everything from 0x85E0 up.
    int nodes = 0, elements = 0, documents = 0;
    for (int i = 0; i < Zephrin::Bridge::kDOMRequestRowCount; ++i) {
        const int id = Zephrin::Bridge::kDOMRequestRows[i].id;
        if (id >= 0x8100 && id < 0x813B) ++nodes;
        else if (id >= 0x813B && id < 0x8189) ++elements;
        else if ((id >= 0x8189 && id < 0x81B2) || id >= 0x85E0) ++documents;
        // A row the stand-in answers names its own member there.
        if (const char* impl = Zephrin::Bridge::kDOMRequestRows[i].impl) {
            EXPECT_TRUE(dom::hasMember(impl)) << impl;
        }
    }
    EXPECT_EQ(nodes, 51);
    EXPECT_EQ(elements, 57);
    EXPECT_EQ(documents, 40);
    // Ids inside those ranges that have no row; each must take the default path.
    const std::uint16_t unhandled[] = {0x8104, 0x8116, 0x8117, 0x8118, 0x814A, 0x815C, 0x815D, 0x815E, 0x8160,
                                       0x816B, 0x817D, 0x817E, 0x817F, 0x8199, 0x819A, 0x81A4, 0x81A5, 0x81A8};
    EXPECT_EQ(std::size(unhandled), 18u);
    for (std::uint16_t id : unhandled) {
        const Answer a = send(*bridge, id, Wire().i32(1).b);
        EXPECT_EQ(a.reply, Wire().u8(1).i32(9).b) << std::hex << id;
        // Read 0: the default path answers exception 9 without reading even the target.
        EXPECT_EQ(a.read, 0u) << std::hex << id;
    }
}

namespace rows {

// Splits a space-separated list and drops empty words, so "int  string" gives {"int", "string"}
// and "" gives nothing; the list must not be null.
std::vector<std::string> words(const char* list) {
    std::vector<std::string> out;
    std::string word;
    for (const char* c = list;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*c == '\0') return out;
        } else {
            word += *c;
        }
    }
}

// An interface's id by its name: the script class names name every interface but the event target.
int interfaceId(const std::string& name) {
    // EventTarget has no entry in kDOMClassNames, so its id is given here.
    if (name == "EventTarget") return 0x85E6;
    for (int i = 0; i < Zephrin::Bridge::kDOMClassNameCount; ++i)
        if (name == Zephrin::Bridge::kDOMClassNames[i].name) return Zephrin::Bridge::kDOMClassNames[i].type;
    // 0 for a name in neither place; the caller treats it as an unknown interface.
    return 0;
}

}  // namespace rows

// Every row through the generic handler with the probe answering its member: success with each
// result written by its type word (null objects with the row's static type), an engine exception,
// an unregistered or null target, a target of an unrelated type (17), an unregistered object
// argument (nothing after it read, no call) and a payload that ends after the target.
TEST_F(DOMBridgeTest, EveryRowByShape) {
    std::vector<dom::Ref> keep;
    // Node types, 0x8106 or 0x813B to 0x8189, get an element without a document; every other type
    // gets a plain object. Each is written under the type asked and kept alive in keep.
    auto registered = [&](int type) {
        dom::Ref o = type == 0x8106 || (type >= 0x813B && type <= 0x8189) ? dom::makeNode(nullptr, 1, u"x")
                                                                           : dom::makeObject(dom::Kind::Other, 0);
        keep.push_back(o);
        DataListWriter w;
        // An event target argument is any node (the bare event target type has no binding).
        if (type == 0x85E6) type = 0x8106;
        bridge->writeObjectWithType(w, o.get(), static_cast<std::uint16_t>(type));
        return bridge->handleOf(o.get());
    };
    for (int i = 0; i < Zephrin::Bridge::kDOMRequestRowCount; ++i) {
        const auto& row = Zephrin::Bridge::kDOMRequestRows[i];
        SCOPED_TRACE(row.member);
        const int target = registered(row.target);
        // A target of another type, for the 17 case: 0x812F, or 0x8132 when the row itself targets
        // 0x812F.
        const int stranger = registered(row.target == 0x812F ? 0x8132 : 0x812F);
        Wire args;
        std::size_t firstObject = 0;  // payload bytes before the first object argument (0: none)
        for (const std::string& w : rows::words(row.arguments)) {
            // Scalars get fixed values. Listener and filter ids travel as ints, and every other
            // word must name an interface.
            if (w == "int" || w == "listener" || w == "filter") args.i32(5);
            else if (w == "bool") args.u8(1);
            else if (w == "ushort") args.u16(3);
            else if (w == "float") args.f32(2.5f);
            else if (w == "int64") args.i64(-3);
            else if (w == "string") args.str(u"s");
            else {
                ASSERT_NE(rows::interfaceId(w), 0) << w;
                // The offset just past the first object argument: 4 for the target, the arguments
                // before it, and its own 4. With (int, Node) this is 4 + 4 + 4 = 12.
                if (firstObject == 0) firstObject = 4 + args.b.size() + 4;
                args.i32(registered(rows::interfaceId(w)));
            }
        }
        Wire full = Wire().i32(target);
        full.b.insert(full.b.end(), args.b.begin(), args.b.end());
        const std::string result = row.result;
        // The reply expected on success: status 0, then the probe's answer in the row's result
        // encoding.
        Wire success = Wire().u8(0);
        dom::Value answer;
        if (result == "int") answer = dom::Value::ofNumber(-4), success.i32(-4);
        else if (result == "bool") answer = dom::Value::ofNumber(1), success.u8(1);
        else if (result == "ushort") answer = dom::Value::ofNumber(9), success.u16(9);
        else if (result == "float") answer = dom::Value::ofReal(0.75), success.f32(0.75f);
        else if (result == "int64") answer = dom::Value::ofNumber(0x123456789LL), success.i64(0x123456789LL);
        else if (result == "string") answer = dom::Value::ofString(dom::text(u"r")), success.str(u"r");
        else if (result != "none") answer = dom::Value::ofObject(nullptr), success.i32(0).u16(rows::interfaceId(result));

        // Runs one request against a reset probe answering `answer` for probeMember, and returns
        // the reply with the probe's recorded calls.
        auto run = [&](const Bytes& payload, int raise, const std::string& probeMember) {
            dom::resetProbe();
            dom::Probe& p = dom::probe();
            p.enabled = true;
            p.member = probeMember;
            p.result = answer;
            p.raise = raise;
            Answer a = send(*bridge, row.id, payload);
            return std::make_pair(a, p.calls);
        };
        auto [ok, okCalls] = run(full.b, 0, row.member);
        EXPECT_EQ(ok.reply, success.b);
        EXPECT_EQ(ok.read, full.b.size());
        ASSERT_EQ(okCalls.size(), 1u);
        // The recorded call starts with the row's member, so the row reached the member it names.
        EXPECT_EQ(okCalls[0].rfind(row.member, 0), 0u) << okCalls[0];

        auto [thrown, thrownCalls] = run(full.b, 5, row.member);
        EXPECT_EQ(thrown.reply, Wire().u8(1).i32(5).b);
        // All arguments are read even when the call raises; the exception block replaces only the
        // result.
        EXPECT_EQ(thrown.read, full.b.size());

        // 0 and 0x3FFFFF00, a number no write here returns, are both refused with 8 after the
        // target's 4 bytes.
        for (int bad : {0, 0x3FFFFF00}) {
            auto [refused, calls] = run(Wire().i32(bad).b, 0, "");
            EXPECT_EQ(refused.reply, Wire().u8(1).i32(8).b) << bad;
            EXPECT_EQ(refused.read, 4u);
            EXPECT_TRUE(calls.empty());
        }
        auto [mismatch, mismatchCalls] = run(Wire().i32(stranger).b, 0, "");
        EXPECT_EQ(mismatch.reply, Wire().u8(1).i32(17).b);
        EXPECT_EQ(mismatch.read, 4u);
        EXPECT_TRUE(mismatchCalls.empty());

        if (firstObject != 0) {
            Bytes payload = full.b;
            const std::int32_t unknown = 0x3FFFFF01;
            // Overwrites the first object argument's handle, which ends 4 bytes before
            // firstObject.
            std::memcpy(payload.data() + firstObject - 4, &unknown, 4);
            auto [refused, calls] = run(payload, 0, "");
            EXPECT_EQ(refused.reply, Wire().u8(1).i32(8).b);
            // Reading stops right after the refused argument, and the probe records no call.
            EXPECT_EQ(refused.read, firstObject);
            EXPECT_TRUE(calls.empty());
        }
        // A payload ending after the target still calls the member: the remaining arguments read
        // as zero or null.
        auto [shortReply, shortCalls] = run(Wire().i32(target).b, 0, row.member);
        EXPECT_EQ(shortReply.reply, success.b);
        EXPECT_EQ(shortCalls.size(), 1u);
    }
    dom::resetProbe();
    std::vector<std::int32_t> all;
    // Every handle still held, from all rows and their arguments, is freed.
    for (int h : bridge->handles()) all.push_back(h);
    freeHandles(*bridge, all);
    EXPECT_EQ(bridge->registeredCount(), 0u);
}

// The dom tree's own members answer here, with the probe not set.
TEST_F(DOMBridgeTest, TreeRequestsOverTheStandIn) {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref html = dom::makeElement(doc.get(), kXhtml, u"html");
    dom::append(doc.get(), html.get());
    const int hDoc = write(*bridge, doc.get(), 0x8189).first;
    const int hHtml = write(*bridge, html.get(), 0x8106).first;
    dom::Ref t = dom::makeText(doc.get(), u"x");
    const int hText = write(*bridge, t.get(), 0x8106).first;
    // appendChild answers the appended text under its dynamic type 0x8168.
    EXPECT_EQ(send(*bridge, 0x810A, Wire().i32(hHtml).i32(hText).b).reply, Wire().u8(0).i32(hText).u16(0x8168).b);
    // Appending the html element under its own text child is refused with 3.
    EXPECT_EQ(send(*bridge, 0x810A, Wire().i32(hText).i32(hHtml).b).reply, Wire().u8(1).i32(3).b) << "hierarchy";
    EXPECT_EQ(send(*bridge, 0x812A, Wire().i32(hHtml).str(u"new").b).reply, Wire().u8(0).b);
    EXPECT_EQ(send(*bridge, 0x812B, Wire().i32(hHtml).b).reply, Wire().u8(0).str(u"new").b);
    // 0x8124 answers the html element's document under its stored type 0x8322, and for the
    // document itself a null object typed 0x8189.
    EXPECT_EQ(send(*bridge, 0x8124, Wire().i32(hHtml).b).reply, Wire().u8(0).i32(hDoc).u16(0x8322).b);
    EXPECT_EQ(send(*bridge, 0x8124, Wire().i32(hDoc).b).reply, Wire().u8(0).i32(0).u16(0x8189).b);
    // Setting textContent on the html element replaced its children, so the text has no parent
    // left.
    EXPECT_EQ(send(*bridge, 0x811D, Wire().i32(hText).b).reply, Wire().u8(0).i32(0).u16(0x8106).b) << "detached";
    EXPECT_EQ(send(*bridge, 0x811C, Wire().i32(hDoc).b).reply, Wire().u8(0).u16(9).b);
    EXPECT_EQ(send(*bridge, 0x8119, Wire().i32(hHtml).b).reply, Wire().u8(0).str(u"HTML").b);
    freeHandles(*bridge, {hDoc, hHtml, hText});
    EXPECT_EQ(bridge->registeredCount(), 0u);
}

// The Java side creates a player with the create request, then walks its page through the seed
// rows over the bridge, frees what it holds and disposes of the player.
class DOMBridgeJavaTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        // The shared graphics allocator is set up before any test here creates a player.
        Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize();
    }
    // A player whose page shows `document`: `script` runs on the Java side with the player's
    // handle, then the player is disposed of (after which every handle is taken). Answers the
    // bridge it went through.
    DOMBridge* withPlayerPage(const dom::Ref& document, const std::function<void(simjava::Peer&, int)>& script) {
        std::atomic<bool> created{false}, ready{false}, done{false};
        simjava::CreatedPlayer player;
        // connect runs the lambda on the Java side's thread and answers the bridge that side talks
        // to.
        DOMBridge* used = connect<DOMBridge>([&](simjava::Peer& peer) {
            // Java id 7 and a 40 by 30 page; on failure the lambda returns and created stays
            // false.
            if (!simjava::createPlayer(peer, 7, "page", 40, 30, player)) return;
            created = true;
            DataListWriter nothing;  // an empty 0x8001 wakes the library's loop to see `created`
            nothing.writeInt32Array(0, nullptr);
            peer.post(0x8001, &nothing);
            while (!ready) std::this_thread::yield();
            script(peer, player.handle);
            simjava::postPlayerCommand(peer, 0x201, player.handle);
            DataListWriter w;
            w.writeInt32(player.handle);
            simjava::Peer::Received r;
            peer.call(0x8000, &w, r, 10000);  // after the dispose: all taken
            done = true;
        });
        // The native loop must run for the create request to be served; the player exists once
        // created is set.
        pumpUntil([&] { return created.load(); });
        Zephrin::Runtime::Player* p = Zephrin::Runtime::Player::find(player.handle);
        // The document is installed only after the player exists, and before ready lets the script
        // start.
        if (p != nullptr) dom::pageFixture(p->webPage()).document = document;
        EXPECT_NE(p, nullptr);
        ready = true;
        pumpUntil([&] { return done.load(); });
        // Drops the fixtures' document references so the caller's live-object counts can balance.
        dom::clearPageFixtures();
        return used;
    }
    std::string dumpThroughJava(const dom::Ref& document, DOMBridge*& used) {
        std::string dumped;
        used = withPlayerPage(document, [&](simjava::Peer& peer, int player) {
            EXPECT_TRUE(simjava::dumpDocument(peer, player, dumped));
        });
        return dumped;
    }

    // A request of a golden script and how many bytes of its (padded) reply count.
    struct GoldenCall {
        std::uint16_t id;
        Bytes payload;
        // Replies arrive padded, so only this many leading bytes are compared.
        std::size_t replySize;
    };
    // The Java side creates a player whose page is `page`, asks 0x8000 for its document (handle 1,
    // the first reply), makes the calls, frees handles 1 to `handles` and disposes of the player.
    // Answers each reply cut to its size.
    std::vector<Bytes> goldenReplies(const char* name, const char* page, const std::vector<GoldenCall>& calls,
                                     int handles) {
        std::vector<Bytes> replies;
        // The page is loaded from markup under the URL test:<name>.html.
        const dom::Ref doc = dom::loadDocument(page, std::string("test:") + name + ".html");
        withPlayerPage(doc, [&](simjava::Peer& peer, int player) {
            auto call = [&](const GoldenCall& c) {
                DataListWriter w;
                for (auto v : c.payload) w.writeUInt8(v);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(c.id, &w, r, 10000), simjava::Peer::Status::kOk);
                // A reply shorter than replySize is padded with zeros, so the slice below stays in
                // range.
                r.payload.resize(std::max(r.payload.size(), c.replySize));
                replies.emplace_back(r.payload.begin(), r.payload.begin() + static_cast<long>(c.replySize));
            };
            // Handle 1 is the document, as handles are numbered from 1 on a fresh bridge.
            call({0x8000, Wire().i32(player).b, 6});
            for (const GoldenCall& c : calls) call(c);
            DataListWriter freed;
            std::vector<std::int32_t> all;
            // Frees 1 to handles, trusting the numbering above: every handle the calls made is
            // freed.
            for (int h = 1; h <= handles; ++h) all.push_back(h);
            freed.writeInt32Array(handles, all.data());
            peer.post(0x8001, &freed);
        });
        return replies;
    }
};

TEST_F(DOMBridgeJavaTest, JavaWalksAPage) {
    // Taken before the block, so every object built inside, the tree included, must be gone at the
    // end.
    const int live = dom::liveObjects();
    {
        std::vector<std::string> seen;
        std::atomic<bool> created{false}, treeReady{false}, done{false};
        simjava::CreatedPlayer player;
        connect<DOMBridge>([&](simjava::Peer& peer) {
            if (!simjava::createPlayer(peer, 7, "walk", 40, 30, player)) return;
            created = true;
            DataListWriter nothing;  // an empty 0x8001 wakes the library's loop to see `created`
            nothing.writeInt32Array(0, nullptr);
            peer.post(0x8001, &nothing);
            while (!treeReady) std::this_thread::yield();
            const int playerHandle = player.handle;
            // The reader is given a zlibc::malloc copy. The extra byte keeps the allocation
            // non-empty when the reply is.
            auto call = [&](std::uint16_t id, const Bytes& payload) {
                DataListWriter w;
                for (auto b : payload) w.writeUInt8(b);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(id, &w, r, 10000), simjava::Peer::Status::kOk) << std::hex << id;
                void* copy = zlibc::malloc(r.payload.size() + 1);
                if (!r.payload.empty()) std::memcpy(copy, r.payload.data(), r.payload.size());
                return std::make_unique<DataListReader>(copy, r.payload.size());
            };
            // Narrows each UTF-16 unit to one char: only ASCII node names come out right.
            auto readName = [&](DataListReader& in) {
                int n = 0;
                char16_t* s = in.readWideString(&n);
                std::string out;
                for (int i = 0; i < n; ++i) out += static_cast<char>(s[i]);
                zlibc::free(s);
                return out;
            };
            std::vector<std::int32_t> held;
            auto docReply = call(0x8000, Wire().i32(playerHandle).b);
            // 0x8000 has no status byte: the handle comes first, then the type.
            const int hDoc = docReply->readInt32();
            EXPECT_EQ(docReply->readUInt16(), 0x8322);
            held.push_back(hDoc);
            // Depth first through firstChild and nextSibling, names and types.
            std::vector<int> stack{hDoc};
            // nextSibling is pushed before firstChild, so a node's child is taken before its
            // sibling. This gives #document, HTML, HEAD, BODY, #text for the tree built below.
            while (!stack.empty()) {
                const int h = stack.back();
                stack.pop_back();
                auto name = call(0x8119, Wire().i32(h).b);
                EXPECT_EQ(name->readUInt8(), 0);
                seen.push_back(readName(*name));
                for (std::uint16_t id : {0x8122 /* nextSibling */, 0x811F /* firstChild */}) {
                    auto r = call(id, Wire().i32(h).b);
                    EXPECT_EQ(r->readUInt8(), 0);
                    const int next = r->readInt32();
                    r->readUInt16();
                    if (next != 0) {
                        stack.push_back(next);
                        // held records every handle the walk was given, so that all can be freed
                        // in one message.
                        held.push_back(next);
                    }
                }
            }
            // The html element's children through its list.
            auto list = call(0x811E, Wire().i32(held[1]).b);  // childNodes
            EXPECT_EQ(list->readUInt8(), 0);
            const int hList = list->readInt32();
            EXPECT_EQ(list->readUInt16(), 0x812F);
            held.push_back(hList);
            auto length = call(0x8131, Wire().i32(hList).b);
            EXPECT_EQ(length->readUInt8(), 0);
            // The html element's two children, head and body.
            EXPECT_EQ(length->readInt32(), 2);
            // Item 1 is the body, answered under its element type.
            auto item = call(0x8130, Wire().i32(hList).i32(1).b);
            EXPECT_EQ(item->readUInt8(), 0);
            EXPECT_NE(item->readInt32(), 0);
            EXPECT_EQ(item->readUInt16(), 0x8379);
            auto text = call(0x812B, Wire().i32(hDoc).b);
            EXPECT_EQ(text->readUInt8(), 0);
            EXPECT_EQ(text->readUInt8(), 0) << "a document's textContent is null";
            DataListWriter freed;
            // One 0x8001 frees every handle the walk collected.
            freed.writeInt32Array(static_cast<int>(held.size()), held.data());
            peer.post(0x8001, &freed);
            // A request after the message makes sure it was taken.
            auto gone = call(0x8119, Wire().i32(hDoc).b);
            EXPECT_EQ(gone->readUInt8(), 1);
            EXPECT_EQ(gone->readInt32(), 8);
            // 0x201 disposes of the player.
            simjava::postPlayerCommand(peer, 0x201, playerHandle);
            // The player is gone once a request for it answers the missing-player reply.
            auto after = call(0x8000, Wire().i32(playerHandle).b);
            EXPECT_EQ(after->readInt32(), 0);
            done = true;
        });
        pumpUntil([&] { return created.load(); });
        Zephrin::Runtime::Player* p = Zephrin::Runtime::Player::find(player.handle);
        ASSERT_NE(p, nullptr);
        {
            // Built only after the player exists. The block drops the test's references, leaving
            // the page fixture to hold the document.
            dom::Ref doc = dom::makeDocument(true);
            dom::Ref html = dom::makeElement(doc.get(), kXhtml, u"html");
            dom::append(doc.get(), html.get());
            for (const char16_t* tag : {u"head", u"body"}) {
                dom::Ref e = dom::makeElement(doc.get(), kXhtml, tag);
                dom::append(html.get(), e.get());
            }
            dom::Ref text = dom::makeText(doc.get(), u"hello");
            // children[1] is the body, the second element appended.
            dom::append(html->children[1], text.get());
            dom::pageFixture(p->webPage()).document = doc;
        }
        treeReady = true;
        pumpUntil([&] { return done.load(); });
        EXPECT_EQ(seen, (std::vector<std::string>{"#document", "HTML", "HEAD", "BODY", "#text"}));
        // Every handle the walk took was freed through Java.
        EXPECT_EQ(static_cast<DOMBridge*>(bridge.get())->registeredCount(), 0u);
        EXPECT_EQ(Zephrin::Runtime::Player::find(player.handle), nullptr);
        dom::clearPageFixtures();
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

}  // namespace

namespace frames {

// True when any logged line equals text exactly.
bool logged(const std::string& text) {
    for (const auto& line : ztest::debugTexts())
        if (line == text) return true;
    return false;
}

// Two lowercase hex digits per byte, with no separators.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// A request from the Java side and the first bytes of its reply, in hex.
std::string askHex(simjava::Peer& peer, std::uint16_t id, const Bytes& payload, std::size_t replySize) {
    DataListWriter w;
    for (auto v : payload) w.writeUInt8(v);
    simjava::Peer::Received r;
    EXPECT_EQ(peer.call(id, &w, r, 10000), simjava::Peer::Status::kOk);
    return hex(std::vector<std::uint8_t>(r.payload.begin(), r.payload.begin() + static_cast<long>(replySize)));
}

// A player on a page of its own (html > body) whose main frame the test reports to the bridge.
struct Framed {
    // Declared before page, so it is built first and outlives the page that points to it.
    ztest::RecordingClient client;
    std::unique_ptr<WebPage> page;
    std::unique_ptr<Zephrin::Runtime::Player> player;
    // Initialised before the constructor body, which then hangs html and body under it.
    dom::Ref document = dom::makeDocument(true);
    dom::Ref body;
    explicit Framed(int javaId) {
        page = std::make_unique<WebPage>(&client, WebString("framed"), Zephrin::WebKit::IntRect{{0, 0}, {10, 10}});
        player = ztest::makePlayer(javaId, page.get());
        dom::Ref html = dom::makeElement(document.get(), kXhtml, u"html");
        body = dom::makeElement(document.get(), kXhtml, u"body");
        dom::append(document.get(), html.get());
        dom::append(html.get(), body.get());
    }
    // The page's script context, as passed to documentCreated.
    void* context() const { return page->scriptContext(); }
    void* global() const {
        return Zephrin::WebKit::ScriptContext::globalObject(static_cast<Zephrin::WebKit::ScriptContext*>(context()));
    }
};

}  // namespace frames

// Java adds listener 7 to the body and dispatches an event there: the bridge asks handleEvent
// (0x82F4) with the event, Java reads the body's name in that wait (the page deferred meanwhile),
// answers, and only then gets the dispatch's reply; removing the listener lets the engine drop
// it, and the Java side hears 0x8002 [0, 1, 7] before the removal's reply.
TEST_F(DOMBridgeJavaTest, ListenerRoundTrip) {
    const int live = dom::liveObjects();
    {
        std::vector<std::string> seen;
        std::atomic<bool> ready{false}, done{false};
        std::atomic<int> hBody{0}, hEvent{0};
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            // Records messages with their decimal type and their payload in hex.
            peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) {
                seen.push_back("message " + std::to_string(m.header.type()) + " " + frames::hex(m.payload));
            });
            // The engine's call on listener 7 arrives here. Java asks the body's name inside that
            // wait before answering.
            peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter&) {
                seen.push_back("request " + std::to_string(r.header.type()) + " " + frames::hex(r.payload));
                DataListWriter name;
                name.writeInt32(hBody);
                simjava::Peer::Received nested;
                EXPECT_EQ(p.call(0x8119, &name, nested, 10000), simjava::Peer::Status::kOk);
                seen.push_back("nested " + frames::hex(nested.payload));
                return true;
            });
            while (!ready) std::this_thread::yield();
            auto call = [&](std::uint16_t id, const Bytes& payload) {
                DataListWriter w;
                for (auto v : payload) w.writeUInt8(v);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(id, &w, r, 10000), simjava::Peer::Status::kOk);
                seen.push_back("reply " + std::to_string(id) + " " + frames::hex(r.payload));
            };
            // Adds listener 7 for "ping" on the body: target, type string, listener id, flag byte.
            call(0x812C, Wire().i32(hBody).str(u"ping").i32(7).u8(0).b);
            // Dispatches the event on the body; the handleEvent request comes in before this
            // reply.
            call(0x812E, Wire().i32(hBody).i32(hEvent).b);
            // Removes the same listener; the bridge's 0x8002 for id 7 arrives before this reply.
            call(0x812D, Wire().i32(hBody).str(u"ping").i32(7).u8(0).b);
            // What comes later (the frame's end) is no part of the record the test reads.
            peer.onMessage([](simjava::Peer&, const simjava::Peer::Received&) {});
            done = true;
            // As in withPlayerPage, an empty 0x8001 wakes the native loop so that it sees done.
            DataListWriter none;
            none.writeInt32Array(0, nullptr);
            peer.post(0x8001, &none);
            peer.serve(200);
        });
        frames::Framed f(21);
        // Java id 21 and the page as the frame key, a main frame with context and global; Java
        // gets a 0x8003 message for it.
        b->documentCreated(21, f.player.get(), f.page.get(), true, f.document.get(), f.context(), f.global(), false);
        dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
        dom::initEvent(event.get(), u"ping", true, true);
        hBody = write(*b, f.body.get(), 0x8106).first;
        hEvent = write(*b, event.get(), 0x82F5).first;
        bool deferredInWait = false;
        // The probe answers the nested nodeName with BODY and, during that call, notes whether the
        // page is deferred.
        dom::probe().enabled = true;
        dom::probe().member = "Node.nodeName";
        dom::probe().result = dom::Value::ofString(dom::text(u"BODY"));
        dom::probe().during = [&] { deferredInWait = f.page->isDeferred(); };
        ready = true;
        pumpUntil([&] { return done.load(); });
        dom::resetProbe();
        EXPECT_TRUE(deferredInWait);
        EXPECT_FALSE(f.page->isDeferred());
        // The handleEvent request's payload: frame id 21, listener 7, the event's handle and its
        // type.
        const std::string event16 = frames::hex(Wire().i32(21).i32(7).i32(hEvent).u16(0x82F5).b);
        // Decimal ids: 32771 is 0x8003, 33068 0x812C, 33524 0x82F4, 33070 0x812E, 32770 0x8002,
        // 33069 0x812D. The dispatch's reply has 01 after its status.
        const std::vector<std::string> expected = {
            "message 32771 " + frames::hex(Wire().i32(21).u8(1).i32(1).u16(0x8322).b) +
                frames::hex(Wire().i32(b->scriptBridge()->handles().handleOf(f.context())).b) +
                frames::hex(Wire().i32(b->scriptBridge()->handles().handleOf(f.global())).b),
            "reply 33068 00",
            "request 33524 " + event16,
            "nested " + frames::hex(Wire().u8(0).str(u"BODY").b),
            "reply 33070 0001",
            "message 32770 " + frames::hex(Wire().i32(0).i32(1).i32(7).b),
            "reply 33069 00",
        };
        // Small payloads arrive padded with zeros to the datagram's inline size.
        ASSERT_EQ(seen.size(), expected.size());
        // Each line must start with its expected text and continue with zeros only, the datagram
        // padding.
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_TRUE(seen[i].rfind(expected[i], 0) == 0 &&
                        seen[i].find_first_not_of('0', expected[i].size()) == std::string::npos)
                << seen[i] << " / " << expected[i];
        // After the removal the bridge holds no object for Java id 7.
        EXPECT_EQ(b->javaObject(7), nullptr);
        // The frame record goes before the remaining handles are freed.
        b->frameDestroyed(21, f.page.get());
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// Frame reports and filters, each call with the datagrams the Java side gets for it: documents
// replacing one another in a frame (0x8004 of the old record first), a script window's
// synchronous 0x8003, a null document, a filter asked through an iterator and released with
// its last reference, an id of the other kind refused (17), a listener on a frameless document
// that never reaches Java, a destroyed frame whose filter logs and answers 0.
TEST_F(DOMBridgeJavaTest, FramesAndFilters) {
    const int live = dom::liveObjects();
    {
        // Records are written on the Java thread and read here, so both sides lock.
        std::mutex lock;
        std::vector<std::string> seen;
        std::atomic<bool> done{false};
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) {
                std::lock_guard guard(lock);
                seen.push_back("message " + std::to_string(m.header.type()) + " " + frames::hex(m.payload));
            });
            peer.onRequest([&](simjava::Peer&, const simjava::Peer::Received& r, DataListWriter& reply) {
                {
                    std::lock_guard guard(lock);
                    seen.push_back("request " + std::to_string(r.header.type()) + " " + frames::hex(r.payload));
                }
                // Filter requests (0x85B8) are answered 1, which the iterator below takes as
                // accepting the node.
                if (r.header.type() == 0x85B8) reply.writeUInt16(1);
                return true;
            });
            // Java serves requests and messages until done, or until the channel closes.
            while (!done) {
                simjava::Peer::Received next;
                if (peer.serveOne(next, 20) == simjava::Peer::Status::kClosed) return;
            }
        });
        // Waits about two seconds at most for n records, then takes them all, trailing zeros cut.
        auto take = [&](std::size_t n) {
            // Messages are posted: wait until n came.
            for (int i = 0; i < 1000; ++i) {
                {
                    std::lock_guard guard(lock);
                    if (seen.size() >= n) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::lock_guard guard(lock);
            std::vector<std::string> out;
            out.swap(seen);
            // A zero-ended payload loses that zero too; the expected lines go through trim the
            // same way, so both sides match.
            for (auto& line : out) line = line.substr(0, line.find_last_not_of('0') + 1);
            return out;
        };
        auto trim = [](std::string s) { return s.substr(0, s.find_last_not_of('0') + 1); };
        frames::Framed f(21);
        auto& handles = b->scriptBridge()->handles();
        dom::Ref second = dom::makeDocument(true);
        // The page pointer serves as the main frame's key.
        void* frameA = f.page.get();
        b->documentCreated(21, f.player.get(), frameA, true, f.document.get(), f.context(), f.global(), false);
        // documentCreated registered the document, so it has a handle without any write here.
        const int hFirst = b->handleOf(f.document.get());
        const int ctx = handles.handleOf(f.context()), global = handles.handleOf(f.global());
        // 0x8003 for the main frame: id 21, main flag 1, the document as an object, then the
        // context's and global's script handles.
        EXPECT_EQ(take(1), (std::vector<std::string>{trim("message 32771 " + frames::hex(Wire().i32(21).u8(1).i32(hFirst).u16(0x8322).i32(ctx).i32(global).b))}));
        EXPECT_TRUE(b->hasScriptContext(f.context()));
        EXPECT_EQ(b->playerForGlobalObject(f.global()), f.player.get());

        // A new document in the same frame: 0x8004 for the old record (id and global) comes before
        // the new 0x8003.
        b->documentCreated(21, f.player.get(), frameA, true, second.get(), f.context(), f.global(), false);
        const int hSecond = b->handleOf(second.get());
        EXPECT_EQ(take(2), (std::vector<std::string>{
                               trim("message 32772 " + frames::hex(Wire().i32(21).i32(global).b)),
                               trim("message 32771 " + frames::hex(Wire().i32(21).u8(1).i32(hSecond).u16(0x8322).i32(ctx).i32(global).b))}));

        dom::Ref child = dom::makeDocument(false);
        int frameB = 0;
        // A child window through the player, with no context: a synchronous 0x8003 request with
        // main flag 0, the XML document typed 0x8189, and no script handles.
        f.player->windowObjectCreated(&frameB, false, child.get(), nullptr, nullptr);  // through the player
        const int hChild = b->handleOf(child.get());
        EXPECT_EQ(take(1), (std::vector<std::string>{trim("request 32771 " + frames::hex(Wire().i32(21).u8(0).i32(hChild).u16(0x8189).b))}));
        EXPECT_EQ(b->frameCount(), 2u);

        simhost::clearDebugLines();
        // A null document is logged and ignored; the frame count is unchanged.
        b->documentCreated(21, f.player.get(), &frameB, false, nullptr, nullptr, nullptr, false);
        EXPECT_TRUE(frames::logged("DOMBridge::documentCreated called with a null document; ignoring"));
        EXPECT_EQ(b->frameCount(), 2u);

        // A filter of the second document, asked by the iterator's walk.
        const Answer made = send(*b, 0x81AC, Wire().i32(hSecond).i32(hSecond).i32(-1).i32(9).u8(0).b);
        ASSERT_EQ(made.reply.size(), 7u);
        EXPECT_EQ(made.reply[0], 0);
        int hIterator = 0;
        std::memcpy(&hIterator, made.reply.data() + 1, 4);
        void* iterator = b->find(hIterator)->object;
        // The walk asks Java's filter about the root (request 34232 is 0x85B8). Its answer 1
        // accepts the root, so the root is returned.
        EXPECT_EQ(dom::invoke("NodeIterator", "nextNode", iterator, {}).object(), second.get());
        EXPECT_EQ(take(1), (std::vector<std::string>{trim("request 34232 " + frames::hex(Wire().i32(21).i32(9).i32(hSecond).u16(0x8322).b))}));
        // Id 9 is a filter: as a listener it is refused, nothing more read.
        const int hBody = write(*b, f.body.get(), 0x8106).first;
        // Payload of 4 + 7 + 4 + 1 bytes; reading stops after the id, and the flag byte stays
        // unread.
        const Answer refused = send(*b, 0x812C, Wire().i32(hBody).str(u"x").i32(9).u8(0).b);
        EXPECT_EQ(refused.reply, Wire().u8(1).i32(17).b);
        EXPECT_EQ(refused.read, 4u + 7u + 4u);
        // A listener on a document without frame: added, dispatched to, removed, all without Java.
        dom::Ref lone = dom::makeDocument(true);
        dom::Ref loneBody = dom::makeElement(lone.get(), kXhtml, u"body");
        dom::append(lone.get(), loneBody.get());
        const int hLone = write(*b, loneBody.get(), 0x8106).first;
        dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
        dom::initEvent(event.get(), u"x", false, false);
        const int hEvent = write(*b, event.get(), 0x82F5).first;
        EXPECT_EQ(send(*b, 0x812C, Wire().i32(hLone).str(u"x").i32(11).u8(0).b).reply, Wire().u8(0).b);
        // The dispatch answers its result 1 without any request to Java.
        EXPECT_EQ(send(*b, 0x812E, Wire().i32(hLone).i32(hEvent).b).reply, Wire().u8(0).u8(1).b);
        EXPECT_EQ(send(*b, 0x812D, Wire().i32(hLone).str(u"x").i32(11).u8(0).b).reply, Wire().u8(0).b);
        // Java id 11 never reached the bridge's object table.
        EXPECT_EQ(b->javaObject(11), nullptr);

        // The frame goes: 0x8004; its filter now logs and answers 0, which the walk skips.
        b->frameDestroyed(21, frameA);
        b->frameDestroyed(21, frameA);  // no record: nothing
        EXPECT_FALSE(b->hasScriptContext(f.context()));
        EXPECT_EQ(b->playerForGlobalObject(f.global()), nullptr);
        simhost::clearDebugLines();
        const unsigned level = hollowreed::quemo::getLogLevel();
        // Log level 2 lets the defunct-frame line through; the old level is put back after.
        hollowreed::quemo::setLogLevel(2);
        // A new node gives the iterator a node to offer; the filter of the destroyed frame answers
        // 0 and the walk skips it.
        dom::Ref extra = dom::makeElement(second.get(), kXhtml, u"p");
        dom::append(second.get(), extra.get());
        EXPECT_EQ(dom::invoke("NodeIterator", "nextNode", iterator, {}).object(), nullptr);
        EXPECT_TRUE(frames::logged("Attempting to use a NodeFilter on a defunct frame; ignoring"));
        hollowreed::quemo::setLogLevel(level);
        // Java frees the iterator: the engine drops the filter, Java hears 0x8002 [0, 1, 9].
        freeHandles(*b, {hIterator});
        EXPECT_EQ(take(2), (std::vector<std::string>{trim("message 32772 " + frames::hex(Wire().i32(21).i32(global).b)),
                                                     trim("message 32770 " + frames::hex(Wire().i32(0).i32(1).i32(9).b))}));
        // The child frame's record goes too; its message is taken and not checked.
        b->frameDestroyed(21, &frameB);
        take(1);
        done = true;
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
        // Runs the native loop once more so Java's last traffic is handled before joining.
        pumpUntil([&] { return true; });
        joinJavaSide();
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// A walker with Java filter 9: its nextNode asks acceptNode twice (the first node skipped, the
// second accepted) before the move's single reply, which names the second node by its own type.
TEST_F(DOMBridgeJavaTest, WalkerAsksTwiceBeforeItsReply) {
    const int live = dom::liveObjects();
    {
        std::mutex lock;
        std::vector<std::uint16_t> asked;
        std::atomic<bool> done{false};
        std::atomic<bool> frameGone{false};
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) {
                // 0x8004 is the last post the native side makes; Java may leave only after it
                // came.
                if (m.header.type() == 0x8004) frameGone = true;
            });
            peer.onRequest([&](simjava::Peer&, const simjava::Peer::Received& r, DataListWriter& reply) {
                if (r.header.type() != 0x85B8) return true;
                std::size_t count;
                {
                    std::lock_guard guard(lock);
                    asked.push_back(r.header.type());
                    count = asked.size();
                }
                // The first request is answered 3, every later one 1.
                reply.writeUInt16(count == 1 ? 3 : 1);
                return true;
            });
            while (!done) {
                simjava::Peer::Received next;
                if (peer.serveOne(next, 20) == simjava::Peer::Status::kClosed) return;
            }
        });
        frames::Framed f(22);
        b->documentCreated(22, f.player.get(), f.page.get(), true, f.document.get(), f.context(), f.global(), false);
        dom::Ref first = dom::makeElement(f.document.get(), kXhtml, u"p");
        dom::Ref second = dom::makeElement(f.document.get(), kXhtml, u"div");
        dom::append(f.body.get(), first.get());
        dom::append(f.body.get(), second.get());
        const int hDoc = b->handleOf(f.document.get());
        const int hBody = write(*b, f.body.get(), 0x8106).first;
        // Walker on the document rooted at the body, whatToShow 1, filter 9, flag 0; 7-byte reply
        // as for the iterator.
        const Answer made = send(*b, 0x81AD, Wire().i32(hDoc).i32(hBody).i32(1).i32(9).u8(0).b);
        ASSERT_EQ(made.reply.size(), 7u);
        int walker = 0;
        std::memcpy(&walker, made.reply.data() + 1, 4);
        // The single move (0x85C0); both filter requests are answered inside it.
        const Answer moved = send(*b, 0x85C0, Wire().i32(walker).b);
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(asked.size(), 2u);
        }
        const int hSecond = b->handleOf(second.get());
        EXPECT_EQ(moved.reply, Wire().u8(0).i32(hSecond).u16(0x8437).b);
        // What the native side posts at the end (0x8002 for the filter, 0x8004) goes while the
        // Java side is still there.
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
        b->frameDestroyed(22, f.page.get());
        // The Java side leaves only after the last post (0x8004) reached it: a channel closed
        // with datagrams unread ends the native side's read with a reset, which is fatal.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!frameGone && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(frameGone.load());
        done = true;
        joinJavaSide();
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

namespace fixtures {

// Markup loaded through dom::loadDocument; the second p ends in a four-byte UTF-8 character, two
// UTF-16 units in the tree.
const char kCore[] =
    "<html><head><title>T</title></head><body><div id=\"a\" class=\"x y\"><p>one</p><p class=\"y\">two\xF0\x9F\x98\x80"
    "</p></div><span>s</span></body></html>";
// The XML fixture: a document type declaring a notation and two entities, a processing
// instruction, an entity reference and a CDATA section.
const char kDtd[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE doc [\n<!NOTATION gif PUBLIC \"image/gif\">\n<!ENTITY pic SYSTEM \"pic.gif\" NDATA gif>\n"
    "<!ENTITY who \"world\">\n]>\n<?style href=\"s.css\"?><doc>hello &who;<![CDATA[a<b]]></doc>";
// XHTML with an svg prefix, for the namespace lookups on the root.
const char kNs[] =
    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:svg=\"http://www.w3.org/2000/svg\">"
    "<body><svg:svg><svg:rect/></svg:svg></body></html>";

// The first node under `root` of the type and name (nodeName).
dom::Object* find(dom::Object* root, int type, const std::u16string& name) {
    for (dom::Object* n : dom::descendants(root))
        if (n->nodeType == type && (name.empty() || n->name == name)) return n;
    return nullptr;
}

}  // namespace fixtures

// Pages loaded through libxml2 and the node, element and document rows on them, each with the
// reply the Java side gets: selectors and their syntax error (12), tree faults (3, 4, 8), names
// (5, 14), events (9), offsets in UTF-16 units around a surrogate pair (1), a split CDATA
// section keeping its type, the document type with its entities and notations, namespaces.
TEST_F(DOMBridgeTest, RowsOnLoadedPages) {
    dom::Ref core = dom::loadDocument(fixtures::kCore, "test:core.html");
    dom::Ref dtd = dom::loadDocument(fixtures::kDtd, "test:dtd.xml");
    dom::Ref ns = dom::loadDocument(fixtures::kNs, "test:ns.xhtml");
    // Writes as a node, so each element is stored under its tag's type.
    auto h = [&](dom::Object* o) { return write(*bridge, o, 0x8106).first; };
    const int doc = write(*bridge, core.get(), 0x8189).first;
    const int body = h(fixtures::find(core.get(), 1, u"BODY"));
    const int div = h(fixtures::find(core.get(), 1, u"DIV"));
    // children[1] of the div is the second p, the one with class y.
    dom::Object* secondP = fixtures::find(core.get(), 1, u"DIV")->children[1];
    const int p2 = h(secondP);
    // The second p's text: "two" and the surrogate pair.
    const int two = h(secondP->children[0]);
    const int xmlDoc = write(*bridge, dtd.get(), 0x8189).first;
    const int nsDoc = write(*bridge, ns.get(), 0x8189).first;
    // The first CDATA node (type 4), whatever its name.
    const int cdata = h(fixtures::find(dtd.get(), 4, u""));
    auto reply = [&](std::uint16_t id, const Bytes& payload) { return send(*bridge, id, payload).reply; };
    // Reads an object reply: the handle from bytes 1 to 4 in native order, the type little-endian
    // from bytes 5 and 6.
    auto objectOf = [](const Bytes& r) {
        int handle = 0;
        std::memcpy(&handle, r.data() + 1, 4);
        return std::make_pair(handle, r[5] | (r[6] << 8));
    };
    // Selectors.
    EXPECT_EQ(reply(0x81B0, Wire().i32(doc).str(u"div > p.y").b), Wire().u8(0).i32(p2).u16(0x843A).b);
    EXPECT_EQ(reply(0x8166, Wire().i32(div).str(u"[class=y]").b), Wire().u8(0).i32(p2).u16(0x843A).b);
    // No match answers a null handle typed 0x814C.
    EXPECT_EQ(reply(0x8166, Wire().i32(div).str(u"span").b), Wire().u8(0).i32(0).u16(0x814C).b) << "no match";
    const auto list = objectOf(reply(0x81B1, Wire().i32(doc).str(u"#a p, span").b));
    EXPECT_EQ(list.second, 0x812F);
    // "#a p, span" matches both p elements and the span: 3.
    EXPECT_EQ(reply(0x8131, Wire().i32(list.first).b), Wire().u8(0).i32(3).b);
    // A selector syntax error and an empty selector both answer exception 12.
    EXPECT_EQ(reply(0x81B1, Wire().i32(doc).str(u"p[").b), Wire().u8(1).i32(12).b);
    EXPECT_EQ(reply(0x81B0, Wire().i32(doc).str(u"").b), Wire().u8(1).i32(12).b) << "empty";
    // Tree faults.
    EXPECT_EQ(reply(0x810A, Wire().i32(div).i32(body).b), Wire().u8(1).i32(3).b) << "an ancestor";
    EXPECT_EQ(reply(0x810A, Wire().i32(two).i32(div).b), Wire().u8(1).i32(3).b) << "under text";
    // The CDATA node belongs to the XML document, so appending it to the body answers 4.
    EXPECT_EQ(reply(0x810A, Wire().i32(body).i32(cdata).b), Wire().u8(1).i32(4).b) << "another document";
    // 0x8109 with p2, which is no child of the body, answers 8.
    EXPECT_EQ(reply(0x8109, Wire().i32(body).i32(p2).b), Wire().u8(1).i32(8).b) << "not a child";
    // Names and events.
    EXPECT_EQ(reply(0x818A, Wire().i32(doc).str(u"1x").b), Wire().u8(1).i32(5).b);
    EXPECT_EQ(reply(0x8194, Wire().i32(xmlDoc).u8(0).str(u"a:b").b), Wire().u8(1).i32(14).b);
    EXPECT_EQ(reply(0x81AA, Wire().i32(doc).str(u"Bogus").b), Wire().u8(1).i32(9).b);
    EXPECT_EQ(objectOf(reply(0x81AA, Wire().i32(doc).str(u"MouseEvents").b)).second, 0x8304);
    EXPECT_EQ(reply(0x818E, Wire().i32(doc).str(u"x").b), Wire().u8(1).i32(9).b) << "no CDATA in HTML";
    // UTF-16 offsets: "two" and U+1F600 as a surrogate pair.
    EXPECT_EQ(reply(0x8143, Wire().i32(two).b), Wire().u8(0).i32(5).b);
    // From offset 3, 2 units give the whole pair.
    EXPECT_EQ(reply(0x813C, Wire().i32(two).i32(3).i32(2).b), Wire().u8(0).str(u"\U0001F600").b);
    // Offset 6 lies past the length 5 and answers 1.
    EXPECT_EQ(reply(0x813C, Wire().i32(two).i32(6).i32(1).b), Wire().u8(1).i32(1).b);
    // A split CDATA section stays one.
    EXPECT_EQ(objectOf(reply(0x8169, Wire().i32(cdata).i32(1).b)).second, 0x816E);
    // The split leaves "a" in the original node.
    EXPECT_EQ(reply(0x8142, Wire().i32(cdata).b), Wire().u8(0).str(u"a").b) << "the head stays";
    // The document type, its entities and notations; the processing instruction; the entity
    // reference left unexpanded.
    const auto doctype = objectOf(reply(0x819B, Wire().i32(xmlDoc).b));
    EXPECT_EQ(doctype.second, 0x816F);
    EXPECT_EQ(reply(0x8170, Wire().i32(doctype.first).b), Wire().u8(0).str(u"doc").b);
    const auto entities = objectOf(reply(0x8171, Wire().i32(doctype.first).b));
    // The document type declares two entities, pic and who.
    EXPECT_EQ(reply(0x813A, Wire().i32(entities.first).b), Wire().u8(0).i32(2).b);
    const auto pic = objectOf(reply(0x8133, Wire().i32(entities.first).str(u"pic").b));
    EXPECT_EQ(pic.second, 0x8179);
    // pic is unparsed, with NDATA gif, so its notation name is gif.
    EXPECT_EQ(reply(0x817C, Wire().i32(pic.first).b), Wire().u8(0).str(u"gif").b);
    const auto notations = objectOf(reply(0x8172, Wire().i32(doctype.first).b));
    const auto gif = objectOf(reply(0x8136, Wire().i32(notations.first).i32(0).b));
    EXPECT_EQ(gif.second, 0x8176);
    EXPECT_EQ(reply(0x8177, Wire().i32(gif.first).b), Wire().u8(0).str(u"image/gif").b);
    // Status 0, then a string whose first byte is non-zero, so the internal subset is not null.
    EXPECT_EQ(reply(0x8175, Wire().i32(doctype.first).b)[0], 0);
    EXPECT_NE(reply(0x8175, Wire().i32(doctype.first).b)[1], 0) << "an internal subset";
    EXPECT_EQ(reply(0x8182, Wire().i32(h(fixtures::find(dtd.get(), 7, u"style"))).b), Wire().u8(0).str(u"style").b);
    // The reference to &who; stays in the tree as a type 5 node and is not replaced by its text.
    EXPECT_NE(fixtures::find(dtd.get(), 5, u"who"), nullptr);
    EXPECT_EQ(reply(0x81A3, Wire().i32(xmlDoc).b), Wire().u8(0).str(u"1.0").b);
    EXPECT_EQ(reply(0x819F, Wire().i32(xmlDoc).b), Wire().u8(0).str(u"UTF-8").b);
    // Namespaces in an XHTML document: its elements are HTML elements, its document is not HTML.
    const auto root = objectOf(reply(0x819D, Wire().i32(nsDoc).b));
    // The root of the XHTML document answers as an HTML element type (0x8342), though the document
    // itself is written as 0x8189.
    EXPECT_EQ(root.second, 0x8342);
    EXPECT_EQ(reply(0x8114, Wire().i32(root.first).str(u"svg").b), Wire().u8(0).str(u"http://www.w3.org/2000/svg").b);
    EXPECT_EQ(reply(0x8112, Wire().i32(root.first).str(u"http://www.w3.org/2000/svg").b), Wire().u8(0).str(u"svg").b);
    // The XHTML namespace is the root's default namespace: bool 1.
    EXPECT_EQ(reply(0x8113, Wire().i32(root.first).str(u"http://www.w3.org/1999/xhtml").b), Wire().u8(0).u8(1).b);
    EXPECT_EQ(objectOf(reply(0x819C, Wire().i32(nsDoc).b)).second, 0x8100) << "implementation";
    dom::resetProbe();
    std::vector<std::int32_t> all;
    for (int handle : bridge->handles()) all.push_back(handle);
    // Frees every handle the rows above created along the way, objects made by replies included.
    freeHandles(*bridge, all);
}

namespace frames {

// Records the frame callbacks with what they carry: main or child, the document's element.
struct FrameClient final : ztest::RecordingClient {
    // Each frame callback as a line of text, for comparing whole sequences.
    std::vector<std::string> frameCalls;
    // Frames in the order their windows were made; the first is taken as the main frame.
    std::vector<void*> frames;
    // localName of the first element below document that is not html, head or body, or "-" when
    // there is none.
    static std::string root(void* document) {
        auto* d = static_cast<dom::Object*>(document);
        for (dom::Object* n : dom::descendants(d))
            if (n->nodeType == 1 && n->localName != u"html" && n->localName != u"head" && n->localName != u"body")
                return dom::utf8(dom::text(n->localName.c_str()));
        return "-";
    }
    void windowObjectCreated(void* frame, bool isMainFrame, void* document, void* context, void*) override {
        frames.push_back(frame);
        frameCalls.push_back(std::string("window ") + (isMainFrame ? "main " : "child ") + root(document) +
                             (context != nullptr ? " context" : ""));
    }
    void documentCreated(void*, bool isMainFrame, void* document, void*, void*) override {
        frameCalls.push_back(std::string("document ") + (isMainFrame ? "main " : "child ") + root(document));
    }
    // Compares with the first window's frame, so this is only right once the main frame's window
    // has been recorded.
    void frameDestroyed(void* frame) override {
        frameCalls.push_back(std::string("destroyed ") + (frame == frames.front() ? "main" : "child"));
    }
};

}  // namespace frames

// The stand-in's frames: a page from a test's sources with an iframe gets a window for the main
// frame and for the child (each with its document and context); the next page is a new document
// of the main frame after the child is gone; the page's end destroys the main frame.
TEST(DOMEngineFrames, WindowsDocumentsAndTeardown) {
    const int live = dom::liveObjects();
    // Page sources by URL, so that the iframe's test:child loads its own markup.
    simengine::setPageSource("test:main", "<html><body><h1>M</h1><iframe src=\"test:child\"></iframe></body></html>");
    simengine::setPageSource("test:child", "<html><body><em>C</em></body></html>");
    {
        frames::FrameClient client;
        auto page = std::make_unique<WebPage>(&client, WebString("frames"), Zephrin::WebKit::IntRect{{0, 0}, {20, 20}});
        page->idleWorkSource()->start();
        page->load("test:main", "", false);
        while (page->idleWorkSource()->hasPendingWork()) page->idleWorkSource()->runPendingWork();
        EXPECT_EQ(client.frameCalls, (std::vector<std::string>{"window main h1 context", "window child em context"}));
        EXPECT_EQ(frames::FrameClient::root(page->document().engineObject()), "h1");
        // Leaving the page destroys the child frame, and the main frame gets a new document with
        // no element to name.
        page->load("about:blank", "", false);
        while (page->idleWorkSource()->hasPendingWork()) page->idleWorkSource()->runPendingWork();
        // Destroying the page destroys the main frame last.
        page.reset();
        EXPECT_EQ(client.frameCalls, (std::vector<std::string>{"window main h1 context", "window child em context",
                                                               "destroyed child", "document main -", "destroyed main"}));
    }
    simengine::clearPageSources();
    EXPECT_EQ(dom::liveObjects(), live);
}

// Script values: the 102 interface names with their families in id order; objects wrapped by
// their registered type's family and recognised again by their wrapper's class name; types
// without family, families that differ, unregistered handles and plain objects give nothing.
TEST_F(DOMBridgeTest, ScriptValueInterop) {
    using Zephrin::Bridge::kDOMClassNames;
    using Zephrin::WebKit::ScriptDOMFamily;
    ASSERT_EQ(Zephrin::Bridge::kDOMClassNameCount, 102);
    EXPECT_STREQ(kDOMClassNames[0].name, "DOMImplementation");
    EXPECT_STREQ(kDOMClassNames[101].name, "DOMWindow");
    std::map<ScriptDOMFamily, int> perFamily;
    for (int i = 0; i < 102; ++i) {
        ++perFamily[kDOMClassNames[i].family];
        if (i > 0) {
            // Ids strictly increase with the index, so the table is in id order with no repeats.
            EXPECT_LT(kDOMClassNames[i - 1].type, kDOMClassNames[i].type);
        }
        // 0x82F3 is never in the table; below it reads back null for having no family.
        EXPECT_NE(kDOMClassNames[i].type, 0x82F3);
    }
    // 21 families over 102 names: 68 Node, 8 CSSRule, 4 Event, 22 among the other 18.
    EXPECT_EQ(perFamily.size(), 21u);
    EXPECT_EQ(perFamily[ScriptDOMFamily::Node], 68);
    EXPECT_EQ(perFamily[ScriptDOMFamily::CSSRule], 8);
    EXPECT_EQ(perFamily[ScriptDOMFamily::Event], 4);

    // A script context of its own, destroyed at the end after its wrappers.
    auto* context = simengine::createScriptContext();
    auto* global = Zephrin::WebKit::ScriptContext::globalObject(context);
    {
        dom::Ref doc = dom::makeDocument(true);
        dom::Ref div = dom::makeElement(doc.get(), kXhtml, u"div");
        dom::Ref event = dom::makeObject(dom::Kind::Event, 2);
        dom::Ref list = dom::makeObject(dom::Kind::NodeList, 1);
        const auto hDiv = write(*bridge, div.get(), 0x8106);
        EXPECT_EQ(hDiv.second, 0x8437);
        const int hDoc = write(*bridge, doc.get(), 0x8106).first;
        const int hEvent = write(*bridge, event.get(), 0x82F5).first;
        const int hList = write(*bridge, list.get(), 0x812F).first;
        // Builds the handle and type bytes in a zlibc::malloc buffer and reads them as a script
        // value in context.
        auto read = [&](int handle, int type) {
            Bytes bytes = Wire().i32(handle).u16(type).b;
            void* copy = zlibc::malloc(bytes.size());
            std::memcpy(copy, bytes.data(), bytes.size());
            DataListReader in(copy, bytes.size());
            return static_cast<Zephrin::WebKit::ScriptObject*>(bridge->readObjectAsScriptValue(in, context, global));
        };
        // Maps a wrapper back to its DOM object and the type it answers.
        auto back = [&](Zephrin::WebKit::ScriptObject* value) {
            std::uint16_t type = 0;
            void* object = bridge->scriptObjectToDOMObject(context, value, type);
            return std::make_pair(object, static_cast<int>(type));
        };
        auto* wrapped = read(hDiv.first, 0x8437);
        ASSERT_NE(wrapped, nullptr);
        // Reading the same object again, under another type, answers the same wrapper.
        EXPECT_EQ(read(hDiv.first, 0x8106), wrapped) << "one wrapper per object and context";
        EXPECT_EQ(back(wrapped), std::make_pair(static_cast<void*>(div.get()), 0x8437));
        // The document comes back under its stored type 0x8322, not the 0x8189 read.
        EXPECT_EQ(back(read(hDoc, 0x8189)), std::make_pair(static_cast<void*>(doc.get()), 0x8322));
        // Event subtype 2 was stored as 0x8304 on its first write.
        EXPECT_EQ(back(read(hEvent, 0x82F5)), std::make_pair(static_cast<void*>(event.get()), 0x8304));
        EXPECT_EQ(back(read(hList, 0x812F)), std::make_pair(static_cast<void*>(list.get()), 0x812F));
        EXPECT_EQ(read(hDiv.first, 0x82F3), nullptr) << "EventListener has no family";
        EXPECT_EQ(read(hDiv.first, 0x85E6), nullptr) << "EventTarget has no family";
        // The div is stored as an element; read as 0x812F it answers null.
        EXPECT_EQ(read(hDiv.first, 0x812F), nullptr) << "another family than the registered one";
        EXPECT_EQ(read(0, 0x8106), nullptr);
        EXPECT_EQ(read(hDiv.first + 100, 0x8106), nullptr);
        // A script object the bridge did not make maps to no DOM object.
        auto* plain = Zephrin::WebKit::ScriptObject::make(context, nullptr, nullptr);
        EXPECT_EQ(back(plain).first, nullptr);
        freeHandles(*bridge, {hDiv.first, hDoc, hEvent, hList});
    }
    simengine::destroyScriptContext(context);
}

namespace dump {

// The stand-in's tree as the Java side's walk prints it.
void lines(const dom::Object* node, int depth, std::string& out) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += dom::utf8(dom::text(node->name.c_str()));
    if (node->nodeType == 3 || node->nodeType == 4 || node->nodeType == 7 || node->nodeType == 8) {
        std::string value;
        for (char16_t c : node->value) {
            if (c == u'\n') value += "\\n";
            else if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') value += static_cast<char>(c);
            else if (c == u'"' || c == u'\\') value += std::string("\\") + static_cast<char>(c);
            else {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
                value += b;
            }
        }
        out += " \"" + value + "\"";
    }
    out += '\n';
    for (const dom::Object* c : node->children) lines(c, depth + 1, out);
}

}  // namespace dump

// The Java side's dump of a loaded page (what ./run demo writes to page-dom.txt) is the stand-in's
// tree, node for node, and leaves no handle behind.
TEST_F(DOMBridgeJavaTest, DumpMatchesTheTree) {
    const int live = dom::liveObjects();
    {
        dom::Ref doc = dom::loadDocument(fixtures::kCore, "test:core.html");
        DOMBridge* b = nullptr;
        // The walk runs on the Java side with handle 1 as the document; b is the bridge it talked
        // to.
        const std::string dumped = dumpThroughJava(doc, b);
        std::string expected;
        dump::lines(doc.get(), 0, expected);
        EXPECT_EQ(dumped, expected);
        EXPECT_NE(dumped.find("\\ud83d\\ude00"), std::string::npos) << "the surrogate pair unit by unit";
        EXPECT_EQ(b->registeredCount(), 0u);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// While the Java side answers handleEvent it removes that very listener and frees the node it
// listens on: the listener lives until its call is over (then 0x8002), the dispatch finishes on
// the node it holds, and the reply still comes.
TEST_F(DOMBridgeJavaTest, JavaRemovesTheListenerInItsWait) {
    const int live = dom::liveObjects();
    {
        std::vector<std::string> seen;
        std::atomic<bool> ready{false}, done{false};
        std::atomic<int> hBody{0}, hEvent{0};
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) {
                if (m.header.type() == 0x8002) seen.push_back("message 8002 " + frames::hex(m.payload).substr(0, 24));
            });
            // Inside the engine's handleEvent call Java removes listener 7 and then posts the
            // freeing of the body's handle; the node stays held by the tree and by the dispatch.
            peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter&) {
                seen.push_back("request " + std::to_string(r.header.type()));
                DataListWriter remove;
                remove.writeInt32(hBody);
                // 4 is the unit count of "ping".
                remove.writeWideString(4, u"ping");
                remove.writeInt32(7);
                remove.writeUInt8(0);
                simjava::Peer::Received removed;
                EXPECT_EQ(p.call(0x812D, &remove, removed, 10000), simjava::Peer::Status::kOk);
                seen.push_back("removed " + frames::hex(removed.payload).substr(0, 2));
                DataListWriter freed;
                const std::int32_t handles[1] = {hBody};
                freed.writeInt32Array(1, handles);
                p.post(0x8001, &freed);
                return true;
            });
            while (!ready) std::this_thread::yield();
            auto call = [&](std::uint16_t id, const Bytes& payload) {
                DataListWriter w;
                for (auto v : payload) w.writeUInt8(v);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(id, &w, r, 10000), simjava::Peer::Status::kOk);
                seen.push_back("reply " + std::to_string(id) + " " + frames::hex(r.payload).substr(0, 4));
            };
            call(0x812C, Wire().i32(hBody).str(u"ping").i32(7).u8(0).b);
            // Copied so the dispatch uses the value Java had before the removal.
            const int body = hBody;
            call(0x812E, Wire().i32(body).i32(hEvent).b);
            peer.onMessage([](simjava::Peer&, const simjava::Peer::Received&) {});
            done = true;
            DataListWriter none;
            none.writeInt32Array(0, nullptr);
            peer.post(0x8001, &none);
            peer.serve(200);
        });
        frames::Framed f(22);
        b->documentCreated(22, f.player.get(), f.page.get(), true, f.document.get(), f.context(), f.global(), false);
        dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
        dom::initEvent(event.get(), u"ping", true, true);
        hBody = write(*b, f.body.get(), 0x8106).first;
        hEvent = write(*b, event.get(), 0x82F5).first;
        dom::Object* body = f.body.get();
        f.body = dom::Ref();  // only the tree and the Java side's handle hold the body now

        ready = true;
        pumpUntil([&] { return done.load(); });
        // The 0x8002 for id 7 comes after the removal's reply and before the dispatch's: the
        // listener is released once its call has returned.
        EXPECT_EQ(seen, (std::vector<std::string>{"reply 33068 0000", "request 33524", "removed 00",
                                                  "message 8002 000000000100000007000000", "reply 33070 0001"}));
        // The body is still alive through the tree; its listener list is empty.
        EXPECT_TRUE(body->listeners.empty());
        EXPECT_EQ(b->javaObject(7), nullptr);
        b->frameDestroyed(22, f.page.get());
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// The two request examples as the Java side sends them and the whole replies it gets, from a
// fresh bridge (handles are numbered from 1 in the order of first writes): insertBefore (0x8107)
// with a null reference child appends and answers the inserted node with its element type, and
// raises HIERARCHY_REQUEST_ERR for an ancestor; createNodeIterator (0x81AC) answers the new
// iterator with type 0x85AF, and NOT_SUPPORTED_ERR for a null root.
TEST_F(DOMBridgeJavaTest, GoldenExamples) {
    const int live = dom::liveObjects();
    // Sizes: 7 for status, handle and type; 5 for an exception block; 6 for 0x8000, which has no
    // status byte.
    const std::vector<Bytes> replies = goldenReplies(
        "golden", "<html><body></body></html>",
        {{0x811F, Wire().i32(1).b, 7},                               // firstChild: handle 2, HTMLHtmlElement
         {0x818A, Wire().i32(1).str(u"p").b, 7},                     // createElement: handle 3, HTMLParagraphElement
         {0x8107, Wire().i32(2).i32(3).i32(0).b, 7},                 // insertBefore(p, null): p
         {0x8107, Wire().i32(3).i32(2).i32(0).b, 5},                 // the html element under p: 3
         {0x81AC, Wire().i32(1).i32(1).i32(-1).i32(0).u8(0).b, 7},   // iterator: handle 4
         {0x81AC, Wire().i32(1).i32(0).i32(-1).i32(0).u8(0).b, 5}},  // null root: 9
        4);
    // Handle 3 is answered by both insertBefore calls: the p, then the html element's failed move
    // under it (exception 3).
    EXPECT_EQ(replies, (std::vector<Bytes>{
                           Wire().i32(1).u16(0x8322).b, Wire().u8(0).i32(2).u16(0x8342).b,
                           Wire().u8(0).i32(3).u16(0x843A).b, Wire().u8(0).i32(3).u16(0x843A).b,
                           Wire().u8(1).i32(3).b, Wire().u8(0).i32(4).u16(0x85AF).b,
                           Wire().u8(1).i32(9).b}));
    EXPECT_EQ(dom::liveObjects(), live);
}

// Replies of the style, event, traversal and range rows as the Java side reads them: a range
// compared both ways (-1 as FF FF), the modifiers of initMouseEvent (the second flag is alt), a
// time stamp above 2^32, whatToShow of all bits, getFloatValue of 1.5 and the same in another
// unit (the exception block alone).
TEST_F(DOMBridgeJavaTest, GoldenStyleEventAndRangeReplies) {
    const int live = dom::liveObjects();
    // The event clock makes timeStamp 0x100000005, a value above 32 bits.
    dom::setEventClock(0x100000005LL);
    // Handles are numbered as the comments at each call say. Setters that answer only their status
    // count 1 byte, int getters 5, bool getters 2 and ushort results 3.
    const std::vector<Bytes> replies = goldenReplies(
        "golden2", "<html><body style=\"width: 1.5px\"><p>x</p></body></html>",
        {{0x81AE, Wire().i32(1).b, 7},                               // createRange: 2
         {0x85D7, Wire().i32(2).b, 7},                               // cloneRange: 3
         {0x832E, Wire().i32(1).b, 7},                               // body: 4
         {0x85D0, Wire().i32(3).i32(4).b, 1},                        // selectNodeContents(body)
         {0x85D1, Wire().i32(2).u16(0).i32(3).b, 3},                 // -1
         {0x85D1, Wire().i32(3).u16(0).i32(2).b, 3},                 // 1
         {0x81AA, Wire().i32(1).str(u"MouseEvents").b, 7},           // createEvent: 5
         {0x8305, Wire().i32(5).str(u"click").u8(1).u8(0).i32(0).i32(1).i32(2).i32(3).i32(4).i32(5)
                      .u8(0).u8(1).u8(0).u8(0).u16(0).i32(0).b, 1},  // modifier flags 0, 1, 0, 0
         {0x830B, Wire().i32(5).b, 2},                               // shiftKey
         {0x830C, Wire().i32(5).b, 2},                               // altKey
         {0x82FF, Wire().i32(5).b, 9},                               // timeStamp
         {0x81AC, Wire().i32(1).i32(1).i32(-1).i32(0).u8(0).b, 7},   // createNodeIterator: 6
         {0x85B4, Wire().i32(6).b, 5},                               // whatToShow
         {0x8341, Wire().i32(4).b, 7},                               // style: 7
         {0x81D4, Wire().i32(7).str(u"width").b, 7},                 // getPropertyCSSValue: 8
         {0x82D7, Wire().i32(8).u16(5).b, 5},                        // getFloatValue(px)
         {0x82D7, Wire().i32(8).u16(1).b, 5}},                       // getFloatValue(number)
        8);
    // The compare replies are 3 bytes: -1 as a ushort, then 1. The time stamp takes 9 bytes and
    // whatToShow 5. getFloatValue in the other unit answers exception 15 alone.
    EXPECT_EQ(replies, (std::vector<Bytes>{
                           Wire().i32(1).u16(0x8322).b, Wire().u8(0).i32(2).u16(0x85C7).b,
                           Wire().u8(0).i32(3).u16(0x85C7).b, Wire().u8(0).i32(4).u16(0x8379).b,
                           Wire().u8(0).b, Bytes{0, 0xFF, 0xFF}, Bytes{0, 0x01, 0x00},
                           Wire().u8(0).i32(5).u16(0x8304).b, Wire().u8(0).b,
                           Wire().u8(0).u8(0).b, Wire().u8(0).u8(1).b,
                           Bytes{0, 0x05, 0, 0, 0, 0x01, 0, 0, 0}, Wire().u8(0).i32(6).u16(0x85AF).b,
                           Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF}, Wire().u8(0).i32(7).u16(0x81D2).b,
                           Wire().u8(0).i32(8).u16(0x82D5).b, Bytes{0, 0x00, 0x00, 0xC0, 0x3F},
                           Wire().u8(1).i32(15).b}));
    EXPECT_EQ(dom::liveObjects(), live);
}

// The Java side disposes of the player instead of answering a frame's synchronous 0x8003: the
// wait ends, the notification is not repeated, and the frame, whose player is gone, is defunct.
TEST_F(DOMBridgeJavaTest, DisposedDuringASynchronousDocumentNotification) {
    const int live = dom::liveObjects();
    {
        std::atomic<bool> created{false}, done{false};
        std::atomic<int> notifications{0};
        simjava::CreatedPlayer player;
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            // Java answers no 0x8003: it disposes of the player and returns false, leaving the
            // synchronous request unanswered.
            peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter&) {
                if (r.header.type() != 0x8003) return true;
                ++notifications;
                simjava::postPlayerCommand(p, 0x201, player.handle);  // dispose instead of answering
                return false;
            });
            // The handler is installed before the create, so no 0x8003 can come in unhandled.
            if (!simjava::createPlayer(peer, 9, "disposed", 40, 30, player)) return;
            created = true;
            DataListWriter nothing;
            nothing.writeInt32Array(0, nullptr);
            peer.post(0x8001, &nothing);
            while (!done) {
                simjava::Peer::Received next;
                if (peer.serveOne(next, 20) == simjava::Peer::Status::kClosed) return;
            }
        });
        pumpUntil([&] { return created.load(); });
        Zephrin::Runtime::Player* p = Zephrin::Runtime::Player::find(player.handle);
        ASSERT_NE(p, nullptr);
        dom::Ref doc = dom::makeDocument(true);
        int frame = 0;
        p->windowObjectCreated(&frame, false, doc.get(), nullptr, nullptr);  // returns once the wait is cancelled
        // Disposal runs in the native loop; find answers null once it is done.
        pumpUntil([&] { return Zephrin::Runtime::Player::find(player.handle) == nullptr; });
        // The cancelled wait is not followed by a second notification.
        EXPECT_EQ(notifications.load(), 1);
        const Zephrin::Bridge::FrameInfo* record = b->findFrame(&frame);
        ASSERT_NE(record, nullptr);
        // The frame record outlives its player, which playerOfFrame reports as null.
        EXPECT_EQ(b->playerOfFrame(*record), nullptr) << "defunct";
        b->frameDestroyed(9, &frame);
        done = true;
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
        joinJavaSide();
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// The HTML element requests on loaded pages (tests/player/dom_pages.h), answered by the stand-in's
// own members: each case is one request and the whole reply the Java side gets.
namespace html {

// A loaded page with the bridge it is asked through; handles come from write, and ask returns a
// request's whole reply.
struct Page {
    DOMBridge& bridge;
    dom::Ref document;
    Page(DOMBridge& b, const char* markup, const char* url) : bridge(b), document(dom::loadDocument(markup, url)) {}
    // First element whose id attribute equals id, or null.
    dom::Object* byId(const std::u16string& id) const {
        for (dom::Object* n : dom::descendants(document.get()))
            if (n->nodeType == 1 && dom::attribute(n, u"id") == id) return n;
        return nullptr;
    }
    // nth counts down over matches, so nth 2 answers the third element with that local name.
    dom::Object* byTag(const std::u16string& tag, int nth = 0) const {
        for (dom::Object* n : dom::descendants(document.get()))
            if (n->nodeType == 1 && n->localName == tag && nth-- == 0) return n;
        return nullptr;
    }
    // The element's handle, written the first time as the Java side gets it (its tag's type).
    int h(dom::Object* e) const { return write(bridge, e, 0x8106).first; }
    int h(const std::u16string& id) const { return h(byId(id)); }
    Bytes ask(std::uint16_t id, const Wire& payload) const { return send(bridge, id, payload.b).reply; }
    // Frees every handle the bridge holds, whatever wrote it.
    void freeAll() const {
        std::vector<std::int32_t> all;
        for (int handle : bridge.handles()) all.push_back(handle);
        freeHandles(bridge, all);
    }
};

// Builders for whole replies: status 0 alone, an exception code, or status 0 and a value.
Bytes ok() { return Wire().u8(0).b; }
Bytes code(int c) { return Wire().u8(1).i32(c).b; }
Bytes okInt(int v) { return Wire().u8(0).i32(v).b; }
Bytes okBool(bool v) { return Wire().u8(0).u8(v ? 1 : 0).b; }
Bytes okStr(const std::u16string& s) { return Wire().u8(0).str(s).b; }
Bytes okObject(int handle, int type) { return Wire().u8(0).i32(handle).u16(type).b; }

}  // namespace html

// Rows per Part range and the shapes of three of them, counted from the type words alone.
TEST_F(DOMBridgeTest, HtmlElementRowCountsAndShapes) {
    struct Range {
        int first, last, rows;
    };
    const Range ranges[] = {{0x8386, 0x83E9, 95}, {0x83EA, 0x841C, 46}, {0x841D, 0x8464, 56}, {0x8465, 0x84BD, 86},
                            {0x84BE, 0x8501, 63}, {0x8502, 0x856E, 103}, {0x856F, 0x859B, 42}};
    std::map<int, int> counted;
    std::map<std::string, int> shapes[3];  // the embedded, table and frame ranges
    int shared = 0;
    for (int i = 0; i < Zephrin::Bridge::kDOMRequestRowCount; ++i) {
        const auto& row = Zephrin::Bridge::kDOMRequestRows[i];
        for (const Range& r : ranges)
            if (row.id > r.first && row.id <= r.last) ++counted[r.first];
        // Rows in all seven ranges whose member belongs to HTMLElement itself; 22 are expected.
        if (row.id > 0x8386 && row.id <= 0x859B && std::string(row.member).rfind("HTMLElement.", 0) == 0) ++shared;
        // Shapes are counted only in three ranges: 0 for 0x84BF to 0x8501, 1 for 0x8503 to 0x856E,
        // 2 for 0x8570 to 0x859B.
        const int part = row.id > 0x84BE && row.id <= 0x8501 ? 0 : row.id > 0x8502 && row.id <= 0x856E ? 1
                       : row.id > 0x856F && row.id <= 0x859B                                        ? 2
                                                                                                     : -1;
        if (part < 0) continue;
        const std::string args = row.arguments, result = row.result, member = row.member;
        const bool setter = member.find(".set") != std::string::npos;
        std::string shape;
        // Classification: a setter by its argument word, an int-argument row as insert or index
        // delete, a no-argument row by its result word.
        if (setter) shape = (args == "int" || args == "bool" || args == "string" ? args : "object") + " setter";
        else if (args == "int") shape = result == "none" ? "index delete" : "insert";
        else if (result == "none") shape = "delete";
        else if (result == "HTMLElement") shape = "create";
        else if (result == "HTMLCollection") shape = "collection";
        else if (result == "int" || result == "bool" || result == "string") shape = result + " getter";
        else shape = "object getter";
        ++shapes[part][shape];
    }
    for (const Range& r : ranges) EXPECT_EQ(counted[r.first], r.rows) << std::hex << r.first;
    EXPECT_EQ(shared, 22);
    using Shapes = std::map<std::string, int>;
    EXPECT_EQ(shapes[0], (Shapes{{"string setter", 26}, {"string getter", 26}, {"int setter", 3}, {"int getter", 3},
                                 {"bool setter", 2}, {"bool getter", 2}, {"collection", 1}}));
    EXPECT_EQ(shapes[1], (Shapes{{"string setter", 35}, {"string getter", 35}, {"int setter", 3}, {"int getter", 6},
                                 {"bool setter", 1}, {"bool getter", 1}, {"create", 3}, {"delete", 3}, {"insert", 3},
                                 {"index delete", 3}, {"object setter", 3}, {"object getter", 3}, {"collection", 4}}));
    EXPECT_EQ(shapes[2], (Shapes{{"string setter", 19}, {"string getter", 19}, {"bool setter", 1}, {"bool getter", 1},
                                 {"object getter", 2}}));
}

// form.html: form owners, collections on first write, select and option state, the type traps,
// input values over their defaults, radio groups, reflection with its content names and int
// parsing, submit and reset.
TEST_F(DOMBridgeTest, FormControlsOnALoadedPage) {
    using namespace html;
    const Page page(*bridge, dompages::kForm, "test:form.html");
    const int form = page.h(u"f");
    const int who = page.h(u"who"), pick = page.h(u"pick"), note = page.h(u"note");
    // The input's form is the f form, answered under 0x8386.
    EXPECT_EQ(page.ask(0x83CB, Wire().i32(who)), okObject(form, 0x8386)) << "input form";
    for (const char16_t* loose : {u"outside", u"lonely", u"loose", u"free", u"lab", u"obj"}) {
        const int handle = page.h(loose);
        // Each loose control is asked at its own form member: input, select, textarea, button,
        // label and object have different ids.
        const int formId = loose == std::u16string(u"outside") ? 0x83CB : loose == std::u16string(u"lonely") ? 0x83A3
                           : loose == std::u16string(u"loose")                                             ? 0x83F0
                           : loose == std::u16string(u"free")                                              ? 0x8403
                           : loose == std::u16string(u"lab")                                               ? 0x8410
                                                                                                           : 0x849A;
        EXPECT_EQ(page.ask(static_cast<std::uint16_t>(formId), Wire().i32(handle)), okObject(0, 0x8386)) << "no form";
    }
    const Bytes elements = page.ask(0x8389, Wire().i32(form));
    ASSERT_EQ(elements.size(), 7u);
    EXPECT_EQ(elements[5] | (elements[6] << 8), 0x8319);
    // 27 controls: fieldset, 23 inputs, 2 selects, the textarea and 2 buttons.
    EXPECT_EQ(page.ask(0x838A, Wire().i32(form)), okInt(27)) << "fieldset, 23 inputs, 2 selects, textarea, 2 buttons";
    const Bytes options = page.ask(0x83A4, Wire().i32(pick));
    ASSERT_EQ(options.size(), 7u);
    EXPECT_EQ(options[5] | (options[6] << 8), 0x831D);
    EXPECT_EQ(page.ask(0x838E, Wire().i32(form)), okStr(u"UTF-8")) << "acceptCharset";
    EXPECT_EQ(page.ask(0x8390, Wire().i32(form)), okStr(u"/buy"));

    // Select: selection, value, length, remove and add.
    EXPECT_EQ(page.ask(0x839C, Wire().i32(pick)), okStr(u"select-one"));
    EXPECT_EQ(page.ask(0x839C, Wire().i32(page.h(u"many"))), okStr(u"select-multiple"));
    EXPECT_EQ(page.ask(0x839E, Wire().i32(pick)), okInt(1));
    EXPECT_EQ(page.ask(0x83A0, Wire().i32(pick)), okStr(u"2"));
    // Setting selectedIndex -1 deselects all, so value reads the empty string.
    EXPECT_EQ(page.ask(0x839D, Wire().i32(pick).i32(-1)), ok());
    EXPECT_EQ(page.ask(0x839E, Wire().i32(pick)), okInt(-1));
    EXPECT_EQ(page.ask(0x83A0, Wire().i32(pick)), okStr(u""));
    // No option has value "three now", so the match goes by text and picks the third option.
    EXPECT_EQ(page.ask(0x839F, Wire().i32(pick).str(u"three now")), ok());
    EXPECT_EQ(page.ask(0x839E, Wire().i32(pick)), okInt(2)) << "value falls back to the text";
    dom::Object* third = page.byTag(u"option", 2);
    const int hThird = page.h(third);
    EXPECT_EQ(page.ask(0x83B8, Wire().i32(hThird)), okStr(u"three now"));
    EXPECT_EQ(page.ask(0x83B9, Wire().i32(hThird)), okInt(2)) << "index";
    EXPECT_EQ(page.ask(0x83B5, Wire().i32(hThird)), okObject(form, 0x8386)) << "option form";
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(pick)), okInt(3));
    // Removing past the end is no error and changes nothing.
    EXPECT_EQ(page.ask(0x8399, Wire().i32(pick).i32(7)), ok()) << "remove past the end";
    // Lengths above 10000 and below 0 answer 1, and the length stays 3.
    EXPECT_EQ(page.ask(0x83A1, Wire().i32(pick).i32(10001)), code(1)) << "more than 10,000 options";
    EXPECT_EQ(page.ask(0x83A1, Wire().i32(pick).i32(-1)), code(1));
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(pick)), okInt(3));
    const int lonely = page.h(u"lonely");
    EXPECT_EQ(page.ask(0x83A1, Wire().i32(lonely).i32(2)), ok());
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(lonely)), okInt(2));
    EXPECT_EQ(page.ask(0x83A1, Wire().i32(lonely).i32(0)), ok());
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(lonely)), okInt(0));
    EXPECT_EQ(page.ask(0x8398, Wire().i32(lonely).i32(hThird).i32(page.h(u"who"))), code(8)) << "before: no child";
    // add with a null before appends the third option to lonely, taking it from pick: lonely 1,
    // pick 2.
    EXPECT_EQ(page.ask(0x8398, Wire().i32(lonely).i32(hThird).i32(0)), ok());
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(lonely)), okInt(1));
    EXPECT_EQ(page.ask(0x83A2, Wire().i32(pick)), okInt(2));

    // Inputs: the type as read back, the dirty value over the default, reset.
    auto inputType = [&](dom::Object* input) { return page.ask(0x83E5, Wire().i32(page.h(input))); };
    EXPECT_EQ(inputType(page.byTag(u"input", 0)), okStr(u"text")) << "no type";
    EXPECT_EQ(inputType(page.byTag(u"input", 14)), okStr(u"text")) << "TEXT";
    EXPECT_EQ(inputType(page.byTag(u"input", 15)), okStr(u"text")) << "foo";
    EXPECT_EQ(inputType(page.byTag(u"input", 6)), okStr(u"datetime-local"));
    EXPECT_EQ(inputType(page.byTag(u"input", 16)), okStr(u"checkbox"));
    EXPECT_EQ(page.ask(0x840C, Wire().i32(page.h(u"again"))), okStr(u"reset"));
    EXPECT_EQ(page.ask(0x840C, Wire().i32(page.h(u"free"))), okStr(u"submit"));
    EXPECT_EQ(page.ask(0x83FF, Wire().i32(note)), okStr(u"textarea"));
    // rows="x" is not an int, so the default 2 is read.
    EXPECT_EQ(page.ask(0x83FC, Wire().i32(note)), okInt(2)) << "rows=\"x\" reads the default";
    EXPECT_EQ(page.ask(0x83F4, Wire().i32(note)), okInt(40));
    EXPECT_EQ(page.ask(0x83EF, Wire().i32(note)), okStr(u"Hello")) << "defaultValue";
    EXPECT_EQ(page.ask(0x83E9, Wire().i32(who)), okStr(u"Ann"));
    // The value is changed; defaultValue still reads Ann.
    EXPECT_EQ(page.ask(0x83E8, Wire().i32(who).str(u"Bob")), ok());
    EXPECT_EQ(page.ask(0x83E9, Wire().i32(who)), okStr(u"Bob"));
    EXPECT_EQ(page.ask(0x83C8, Wire().i32(who)), okStr(u"Ann")) << "defaultValue";
    EXPECT_EQ(page.ask(0x83D9, Wire().i32(who)), okInt(12)) << "maxLength";
    EXPECT_EQ(page.ask(0x83E3, Wire().i32(who)), okInt(3)) << "tabIndex";
    const int small = page.h(u"small"), large = page.h(u"large");
    // Checking large unchecks small, its radio group partner.
    EXPECT_EQ(page.ask(0x83D4, Wire().i32(large).u8(1)), ok());
    EXPECT_EQ(page.ask(0x83D5, Wire().i32(small)), okBool(false)) << "one of a radio group";
    EXPECT_EQ(page.ask(0x83CA, Wire().i32(small)), okBool(true)) << "defaultChecked";
    // 0x8387 submits and 0x8388 resets. The second submit sends the defaults back: Ann and size=s.
    EXPECT_EQ(page.ask(0x8387, Wire().i32(form)), ok());
    EXPECT_EQ(page.ask(0x8388, Wire().i32(form)), ok());
    EXPECT_EQ(page.ask(0x83E9, Wire().i32(who)), okStr(u"Ann")) << "after reset";
    EXPECT_EQ(page.ask(0x83D5, Wire().i32(small)), okBool(true)) << "after reset";
    EXPECT_EQ(page.ask(0x8387, Wire().i32(form)), ok());
    // pick appears only in the second entry: after the move its selected option was gone until
    // reset restored one.
    EXPECT_EQ(dom::submissions(),
              (std::vector<std::u16string>{u"who=Bob&pw=&upper=&odd=&news=on&size=l&many=a&note=Hello&h=x",
                                           u"who=Ann&pw=&upper=&odd=&news=on&size=s&pick=2&many=a&note=Hello&h=x"}));
    // submissions is shared across tests and is emptied here.
    dom::submissions().clear();

    // Reflection: content names and ints; the area's tab index reads back.
    EXPECT_EQ(page.ask(0x8414, Wire().i32(page.h(page.byTag(u"label")))), okStr(u"who")) << "htmlFor";
    const int area = page.h(u"a1");
    // The area's tab index reads 4, then -7 after the write.
    EXPECT_EQ(page.ask(0x84F0, Wire().i32(area)), okInt(4));
    EXPECT_EQ(page.ask(0x84EF, Wire().i32(area).i32(-7)), ok());
    EXPECT_EQ(page.ask(0x84F0, Wire().i32(area)), okInt(-7));
    EXPECT_EQ(page.ask(0x84EC, Wire().i32(page.h(page.byTag(u"area", 1)))), okBool(true)) << "noHref";
    const Bytes areas = page.ask(0x84DF, Wire().i32(page.h(page.byTag(u"map"))));
    ASSERT_EQ(areas.size(), 7u);
    EXPECT_EQ(areas[5] | (areas[6] << 8), 0x8319);
    const int script = page.h(u"js");
    EXPECT_EQ(page.ask(0x84F5, Wire().i32(script)), okStr(u"var x = 1;"));
    EXPECT_EQ(page.ask(0x84F4, Wire().i32(script).str(u"y()")), ok());
    EXPECT_EQ(page.ask(0x84F5, Wire().i32(script)), okStr(u"y()"));
    page.freeAll();
}

// Ints reflect as an optional sign and digits; anything else, or overflow, reads the default.
TEST_F(DOMBridgeTest, ReflectedIntsParseStrictly) {
    using namespace html;
    const Page page(*bridge, "<html><body><ol></ol><table><tr><td></td></tr></table></body></html>", "test:ints.html");
    const int ol = page.h(page.byTag(u"ol")), td = page.h(page.byTag(u"td"));
    // Strict parsing: an optional sign and digits only. start falls back to 0 and colSpan to 1. "
    // 7", "7x", "-" and 2147483648 take the default, and -2147483648 parses.
    const struct {
        const char16_t* text;
        int start, colSpan;
    } cases[] = {{u"12", 12, 12},   {u"+5", 5, 5},           {u"-3", -3, -3},        {u"", 0, 1},
                 {u"x", 0, 1},      {u"7x", 0, 1},           {u" 7", 0, 1},          {u"-", 0, 1},
                 {u"2147483647", 2147483647, 2147483647},    {u"2147483648", 0, 1},  {u"-2147483648", INT_MIN, INT_MIN}};
    for (const auto& c : cases) {
        // Set straight into the content attributes, and read back through the bridge.
        dom::setAttribute(page.byTag(u"ol"), u"start", c.text);
        dom::setAttribute(page.byTag(u"td"), u"colspan", c.text);
        EXPECT_EQ(page.ask(0x8426, Wire().i32(ol)), okInt(c.start)) << dom::utf8(dom::text(c.text));
        EXPECT_EQ(page.ask(0x8560, Wire().i32(td)), okInt(c.colSpan)) << dom::utf8(dom::text(c.text));
    }
    // The setter writes the int back as decimal text.
    EXPECT_EQ(page.ask(0x8425, Wire().i32(ol).i32(-9)), ok());
    EXPECT_EQ(dom::attribute(page.byTag(u"ol"), u"start"), u"-9");
    page.freeAll();
}

// table.html: sections made or found, rows and cells inserted and deleted by index, row indexes
// across the sections, the caption, head and foot setters with their refusals.
TEST_F(DOMBridgeTest, TablesOnALoadedPage) {
    using namespace html;
    // Row and section ids of the table interface used below.
    constexpr std::uint16_t kInsertRow = 0x8509, kDeleteRow = 0x850A, kCaption = 0x850C, kSetTHead = 0x850D,
                            kTHead = 0x850E, kSetTFoot = 0x850F, kTFoot = 0x8510;
    const Page page(*bridge, dompages::kTable, "test:table.html");
    const int table = page.h(u"t"), bare = page.h(u"bare");
    dom::Object* head = page.byTag(u"thead");
    // t took handle table and bare table + 1, so the existing head, written by this reply, is
    // table + 2.
    EXPECT_EQ(page.ask(0x8503, Wire().i32(table)), okObject(table + 2, 0x8535)) << "the existing head";
    EXPECT_EQ(bridge->handleOf(head), table + 2);
    EXPECT_EQ(page.ask(kCaption, Wire().i32(bare)), okObject(0, 0x8525)) << "no caption";
    EXPECT_EQ(page.ask(kTHead, Wire().i32(bare)), okObject(0, 0x8535)) << "no head";
    EXPECT_EQ(page.ask(kTFoot, Wire().i32(bare)), okObject(0, 0x8535)) << "no foot";
    // A new head table + 3 and a new caption table + 4, in the order of first writes.
    EXPECT_EQ(page.ask(0x8503, Wire().i32(bare)), okObject(table + 3, 0x8535)) << "a new head";
    EXPECT_EQ(page.ask(0x8507, Wire().i32(bare)), okObject(table + 4, 0x8525)) << "a new caption";
    // The bare table has no row, so index 1 is past the count; -2 is out of range too; -1 appends.
    EXPECT_EQ(page.ask(kInsertRow, Wire().i32(bare).i32(1)), code(1)) << "past the count";
    EXPECT_EQ(page.ask(kInsertRow, Wire().i32(bare).i32(-2)), code(1));
    // The new row goes into a new body: table + 5.
    EXPECT_EQ(page.ask(kInsertRow, Wire().i32(bare).i32(-1)), okObject(table + 5, 0x8541)) << "into a new body";
    dom::Object* bareTable = page.byId(u"bare");
    EXPECT_EQ(bareTable->children.size(), 3u) << "caption, head, body";
    EXPECT_EQ(bareTable->children[2]->localName, u"tbody");
    const int row = table + 5;
    // -1 appends a cell, table + 6; index 2 lies past the row's one cell.
    EXPECT_EQ(page.ask(0x8542, Wire().i32(row).i32(-1)), okObject(table + 6, 0x8551));
    EXPECT_EQ(page.ask(0x8542, Wire().i32(row).i32(2)), code(1));
    EXPECT_EQ(page.ask(0x8543, Wire().i32(row).i32(-1)), ok());
    EXPECT_EQ(page.ask(0x8543, Wire().i32(row).i32(-1)), ok()) << "no cell left: nothing";
    // With no cell left, index 0 answers 1, while -1 is no error.
    EXPECT_EQ(page.ask(0x8543, Wire().i32(row).i32(0)), code(1));

    // Row indexes in head, body, foot order; cell indexes.
    const int rows[] = {page.h(page.byTag(u"tr", 0)), page.h(page.byTag(u"tr", 1)), page.h(page.byTag(u"tr", 2)),
                        page.h(page.byTag(u"tr", 3))};
    // rowIndex counts across head, body and foot (0 to 3); sectionRowIndex counts within the row's
    // own section.
    const int sectionIndexes[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(page.ask(0x8544, Wire().i32(rows[i])), okInt(i));
        EXPECT_EQ(page.ask(0x8545, Wire().i32(rows[i])), okInt(sectionIndexes[i]));
    }
    const int spanned = page.h(page.byTag(u"td", 1));
    EXPECT_EQ(page.ask(0x8552, Wire().i32(spanned)), okInt(1)) << "cellIndex";
    EXPECT_EQ(page.ask(0x8560, Wire().i32(spanned)), okInt(2)) << "colSpan";
    EXPECT_EQ(page.ask(0x8568, Wire().i32(spanned)), okInt(1)) << "rowSpan default";
    EXPECT_EQ(page.ask(0x855C, Wire().i32(spanned)), okStr(u".")) << "ch";
    EXPECT_EQ(page.ask(0x855E, Wire().i32(spanned)), okStr(u"3")) << "chOff";
    // span="x" reads the default 1; the colgroup's span reads 2.
    EXPECT_EQ(page.ask(0x8530, Wire().i32(page.h(page.byTag(u"col")))), okInt(1)) << "span=\"x\"";
    EXPECT_EQ(page.ask(0x8530, Wire().i32(page.h(page.byTag(u"colgroup")))), okInt(2));

    // Insert in the middle of the table, delete the last row, the caption goes.
    EXPECT_EQ(page.ask(kInsertRow, Wire().i32(table).i32(2)).size(), 7u);
    EXPECT_EQ(page.byTag(u"tbody")->children.size(), 3u);
    // -1 deletes the last row, the foot's only row.
    EXPECT_EQ(page.ask(kDeleteRow, Wire().i32(table).i32(-1)), ok());
    EXPECT_EQ(page.byTag(u"tfoot")->children.size(), 0u);
    EXPECT_EQ(page.ask(kDeleteRow, Wire().i32(table).i32(9)), code(1));
    EXPECT_EQ(page.ask(0x8508, Wire().i32(table)), ok()) << "deleteCaption";
    EXPECT_EQ(page.ask(kCaption, Wire().i32(table)), okObject(0, 0x8525));

    // set tHead: 0 removes, a body is the wrong section (3), a cell the wrong type (17), a handle
    // never written is unknown (8, the setter not called).
    const int body = page.h(page.byTag(u"tbody"));
    EXPECT_EQ(page.ask(kSetTHead, Wire().i32(table).i32(body)), code(3));
    EXPECT_EQ(page.ask(kSetTHead, Wire().i32(table).i32(spanned)), code(17));
    const Answer unknown = send(*bridge, kSetTHead, Wire().i32(table).i32(0x3FFFFF00).b);
    EXPECT_EQ(unknown.reply, code(8));
    // Read 8: the handle argument was read and refused, and the setter was not called.
    EXPECT_EQ(unknown.read, 8u);
    // 0 removes the head; tHead then reads null.
    EXPECT_EQ(page.ask(kSetTHead, Wire().i32(table).i32(0)), ok());
    EXPECT_EQ(page.ask(kTHead, Wire().i32(table)), okObject(0, 0x8535));
    const int lonelyHead = page.h(head);
    EXPECT_EQ(page.ask(kSetTHead, Wire().i32(table).i32(lonelyHead)), ok());
    EXPECT_EQ(page.ask(kTHead, Wire().i32(table)), okObject(lonelyHead, 0x8535));
    // A head set as foot is the wrong section: 3.
    EXPECT_EQ(page.ask(kSetTFoot, Wire().i32(table).i32(lonelyHead)), code(3)) << "a head as foot";
    page.freeAll();
}

// frames.html: an iframe and an object with data get sub-frames with documents of their own (an
// object without data none); contentDocument answers HTMLDocument the first time and the same
// handle after; setting src loads the frame again. A page that frames itself stops at its first
// sub-frame, which stays empty, and frames nest at most 8 deep.
TEST_F(DOMBridgeTest, FrameElementsLoadNestAndStop) {
    using namespace html;
    simengine::setPageSource("test:frames.html", dompages::kFrames);
    simengine::setPageSource("test:child.html", dompages::kChild);
    simengine::setPageSource("test:leaf.html", dompages::kLeaf);
    simengine::setPageSource("test:self.html", dompages::kSelf);
    // test:n0 to test:n11 each embed the next, a chain longer than the nesting allows.
    for (int i = 0; i < 12; ++i)
        simengine::setPageSource("test:n" + std::to_string(i),
                                 "<html><body><iframe src=\"test:n" + std::to_string(i + 1) + "\"></iframe></body></html>");
    {
        frames::FrameClient client;
        auto page = std::make_unique<WebPage>(&client, WebString("frames"), Zephrin::WebKit::IntRect{{0, 0}, {20, 20}});
        page->idleWorkSource()->start();
        auto load = [&](const char* url) {
            client.frameCalls.clear();
            page->load(url, "", false);
            while (page->idleWorkSource()->hasPendingWork()) page->idleWorkSource()->runPendingWork();
        };
        load("test:frames.html");
        // The main window's first element is the iframe; the iframe's child page shows p, the
        // object's leaf em.
        EXPECT_EQ(client.frameCalls, (std::vector<std::string>{"window main iframe context", "window child p context",
                                                               "window child em context"}));
        auto* doc = static_cast<dom::Object*>(page->document().engineObject());
        dom::Object *iframe = nullptr, *object = nullptr, *empty = nullptr;
        for (dom::Object* n : dom::descendants(doc)) {
            if (n->nodeType != 1) continue;
            const std::u16string id = dom::attribute(n, u"id");
            if (id == u"i") iframe = n;
            if (id == u"o") object = n;
            if (id == u"empty") empty = n;
        }
        ASSERT_NE(iframe, nullptr);
        const int hIframe = write(*bridge, iframe, 0x8106).first;
        // The first contentDocument writes the child document, typed 0x8322 as an HTML document.
        const Answer first = send(*bridge, 0x859B, Wire().i32(hIframe).b);
        const int hChild = bridge->handleOf(iframe->contentDocument);
        EXPECT_NE(hChild, 0);
        EXPECT_EQ(first.reply, html::okObject(hChild, 0x8322));
        EXPECT_EQ(send(*bridge, 0x859B, Wire().i32(hIframe).b).reply, html::okObject(hChild, 0x8322)) << "the same";
        EXPECT_EQ(iframe->contentDocument->documentURI, u"test:child.html");
        EXPECT_EQ(object->contentDocument->documentURI, u"test:leaf.html");
        // An object with no data has no sub-frame, so its document is null, typed 0x8189.
        EXPECT_EQ(send(*bridge, 0x84BD, Wire().i32(write(*bridge, empty, 0x8106).first).b).reply, html::okObject(0, 0x8189));
        // Setting src destroys the old child frame and makes a new window for the leaf page.
        EXPECT_EQ(send(*bridge, 0x8597, Wire().i32(hIframe).str(u"test:leaf.html").b).reply, html::ok());
        EXPECT_EQ(client.frameCalls, (std::vector<std::string>{"window main iframe context", "window child p context",
                                                               "window child em context", "destroyed child",
                                                               "window child em context"}));
        EXPECT_EQ(iframe->contentDocument->documentURI, u"test:leaf.html");
        std::vector<std::int32_t> all;
        for (int h : bridge->handles()) all.push_back(h);
        freeHandles(*bridge, all);

        load("test:self.html");
        // The two old children go, the main frame gets a new document, and the self-framing iframe
        // gets one window whose page stays empty.
        EXPECT_EQ(client.frameCalls, (std::vector<std::string>{"destroyed child", "destroyed child", "document main iframe",
                                                               "window child - context"}));
        load("test:n0");
        // 10 calls: the old child's end, the main document, and 8 nested frames.
        EXPECT_EQ(client.frameCalls.size(), 1u + 1u + 8u) << "the old child goes, the main document, 8 frames";
        EXPECT_EQ(client.frameCalls.back(), "window child iframe context");
        page.reset();
    }
    simengine::clearPageSources();
}

// Java's click listener on a checkbox: cancelling through a nested preventDefault leaves it
// unchanged, an uncancelled click toggles it, and removing the form from the page and freeing
// the handles of form and input inside the wait leaves the click working on the input and form it
// holds (nothing else holds them then: the sanitizer build sees any use after their end).
TEST_F(DOMBridgeJavaTest, ClickThroughJavasListener) {
    const int live = dom::liveObjects();
    {
        std::vector<std::string> seen;
        std::atomic<bool> ready{false}, done{false};
        std::atomic<int> hInput{0}, hForm{0}, hBody{0}, mode{0};
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter&) {
                // The event's handle is the third int of the handleEvent payload, after the frame
                // id and the listener id.
                std::int32_t event = 0;
                std::memcpy(&event, r.payload.data() + 8, 4);
                simjava::Peer::Received nested;
                // Mode 0 cancels the click through a nested preventDefault; mode 2 removes the
                // form from the body and frees the form's and input's handles within the wait.
                if (mode == 0) {
                    DataListWriter prevent;
                    prevent.writeInt32(event);
                    EXPECT_EQ(p.call(0x82F7, &prevent, nested, 10000), simjava::Peer::Status::kOk);
                    seen.push_back("prevented " + frames::hex(nested.payload).substr(0, 2));
                } else if (mode == 2) {
                    DataListWriter remove;
                    remove.writeInt32(hBody);
                    remove.writeInt32(hForm);
                    EXPECT_EQ(p.call(0x8109, &remove, nested, 10000), simjava::Peer::Status::kOk);
                    seen.push_back("removed " + frames::hex(nested.payload).substr(0, 2));
                    DataListWriter freed;
                    const std::int32_t handles[2] = {hInput, hForm};
                    freed.writeInt32Array(2, handles);
                    p.post(0x8001, &freed);
                } else {
                    seen.push_back("heard");
                }
                return true;
            });
            while (!ready) std::this_thread::yield();
            auto call = [&](std::uint16_t id, const Bytes& payload) {
                DataListWriter w;
                for (auto v : payload) w.writeUInt8(v);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(id, &w, r, 10000), simjava::Peer::Status::kOk);
                // Ids are printed less 0x8000: 300 is 0x812C, 966 0x83C6, 981 0x83D5.
                seen.push_back("reply " + std::to_string(id - 0x8000) + " " + frames::hex(r.payload).substr(0, 4));
            };
            const int input = hInput;
            call(0x812C, Wire().i32(input).str(u"click").i32(7).u8(0).b);
            // The click comes back cancelled, so checked stays 00.
            call(0x83C6, Wire().i32(input).b);  // cancelled
            call(0x83D5, Wire().i32(input).b);
            mode = 1;
            call(0x83C6, Wire().i32(input).b);
            call(0x83D5, Wire().i32(input).b);
            mode = 2;
            // The click runs while its form is detached and the handles freed; the reply still
            // comes.
            call(0x83C6, Wire().i32(input).b);
            done = true;
            DataListWriter none;
            none.writeInt32Array(0, nullptr);
            peer.post(0x8001, &none);
            peer.serve(200);
        });
        frames::Framed f(23);
        {
            dom::Ref form = dom::makeElement(f.document.get(), kXhtml, u"form");
            dom::Ref box = dom::makeElement(f.document.get(), kXhtml, u"input");
            dom::setAttribute(box.get(), u"type", u"checkbox");
            dom::append(f.body.get(), form.get());
            dom::append(form.get(), box.get());
            b->documentCreated(23, f.player.get(), f.page.get(), true, f.document.get(), f.context(), f.global(), false);
            hForm = write(*b, form.get(), 0x8106).first;
            hInput = write(*b, box.get(), 0x8106).first;
            hBody = write(*b, f.body.get(), 0x8106).first;
        }
        ready = true;
        pumpUntil([&] { return done.load(); });
        // Replies without a result are padded with zeros to the datagram's inline size.
        EXPECT_EQ(seen, (std::vector<std::string>{"reply 300 0000", "prevented 00", "reply 966 0000", "reply 981 0000",
                                                  "heard", "reply 966 0000", "reply 981 0001", "removed 00",
                                                  "reply 966 0000"}));
        EXPECT_TRUE(f.body->children.empty());
        b->frameDestroyed(23, f.page.get());
        std::vector<std::int32_t> all;
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// The dump goes into the document an iframe shows, one level below the iframe, before the
// iframe's own children.
TEST_F(DOMBridgeJavaTest, DumpDescendsIntoFrames) {
    const int live = dom::liveObjects();
    {
        dom::Ref doc = dom::loadDocument("<html><body><iframe>x</iframe><p>after</p></body></html>", "test:outer.html");
        dom::Ref inner = dom::loadDocument(dompages::kChild, "test:child.html");
        dom::Object* iframe = fixtures::find(doc.get(), 1, u"IFRAME");
        ASSERT_NE(iframe, nullptr);
        // A raw contentDocument pointer, with a reference added for it, as done for a list's
        // target elsewhere.
        iframe->contentDocument = inner.get();
        dom::ref(inner.get());
        DOMBridge* b = nullptr;
        const std::string dumped = dumpThroughJava(doc, b);
        std::string outer, shown;
        dump::lines(doc.get(), 0, outer);
        // Depth 4: the iframe is at depth 3 (document, html, body, iframe), and its document is
        // one level below.
        dump::lines(inner.get(), 4, shown);
        // Six spaces: the iframe line at depth 3.
        const std::string iframeLine = "      IFRAME\n";
        ASSERT_NE(outer.find(iframeLine), std::string::npos) << outer;
        // The frame's document goes right after the iframe line, before the iframe's own text
        // child.
        outer.insert(outer.find(iframeLine) + iframeLine.size(), shown);
        EXPECT_EQ(dumped, outer);
        EXPECT_EQ(b->registeredCount(), 0u);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// Whole replies as the Java side gets them, on a fresh bridge (handles numbered from 1 in the
// order of first writes): the type traps (size an int for a base font and a string for a font,
// width an int for pre and a string for a rule, an image's height an int and an object's height
// and width strings; noHref, defer and noResize one-byte bools), a text area's read-only type
// followed by the value setter, add's two handles, set tHead with 0, with a handle never written
// (8, the setter not called) and with a cell (17).
TEST_F(DOMBridgeJavaTest, HtmlElementGoldens) {
    const int live = dom::liveObjects();
    {
        std::vector<std::string> replies;
        dom::Ref doc = dom::loadDocument(
            "<html><body><basefont id=\"bf\"><font id=\"ft\">f</font><pre id=\"pr\">p</pre><hr id=\"hr\">"
            "<img id=\"im\"><object id=\"ob\"></object><map><area id=\"ar\"></map><script id=\"sc\"></script>"
            "<textarea id=\"ta\"></textarea><select id=\"se\"><option id=\"op\">o</option></select>"
            "<table id=\"tb\"><tr><td id=\"td\">c</td></tr></table></body></html>",
            "test:golden.html");
        withPlayerPage(doc, [&](simjava::Peer& peer, int player) {
            auto call = [&](std::uint16_t id, const Bytes& payload, std::size_t replySize) {
                replies.push_back(frames::askHex(peer, id, payload, replySize));
            };
            // Handle 1 is the document.
            call(0x8000, Wire().i32(player).b, 6);
            // getElementById writes the 13 elements in order as handles 2 to 14.
            for (const char16_t* id : {u"bf", u"ft", u"pr", u"hr", u"im", u"ob", u"ar", u"sc", u"ta", u"se", u"op",
                                       u"tb", u"td"})
                call(0x8197, Wire().i32(1).str(id).b, 7);  // getElementById: handles 2 to 14
            call(0x818A, Wire().i32(1).str(u"frame").b, 7);  // createElement: 15
            // Setter then getter, on size, width, height and the flags. An int reply is 5 bytes. A
            // string reply is 6 bytes plus its units, so "+1" takes 10, "50%" 12, "9" 8 and
            // "textarea" 22.
            call(0x844E, Wire().i32(2).i32(-3).b, 1);
            call(0x844F, Wire().i32(2).b, 5);
            call(0x8455, Wire().i32(3).str(u"+1").b, 1);
            call(0x8456, Wire().i32(3).b, 10);
            call(0x8444, Wire().i32(4).i32(80).b, 1);
            call(0x8445, Wire().i32(4).b, 5);
            call(0x845E, Wire().i32(5).str(u"50%").b, 1);
            call(0x845F, Wire().i32(5).b, 12);
            call(0x8489, Wire().i32(6).i32(40).b, 1);
            call(0x848A, Wire().i32(6).b, 5);
            call(0x84AB, Wire().i32(7).str(u"9").b, 1);
            call(0x84AC, Wire().i32(7).b, 8);
            call(0x84BB, Wire().i32(7).str(u"8").b, 1);
            call(0x84BC, Wire().i32(7).b, 8);
            call(0x84EB, Wire().i32(8).u8(1).b, 1);
            call(0x84EC, Wire().i32(8).b, 2);
            call(0x84FC, Wire().i32(9).u8(1).b, 1);
            call(0x84FD, Wire().i32(9).b, 2);
            call(0x857F, Wire().i32(15).u8(1).b, 1);
            call(0x8580, Wire().i32(15).b, 2);
            call(0x83FF, Wire().i32(10).b, 22);
            call(0x8400, Wire().i32(10).str(u"v").b, 1);
            call(0x8401, Wire().i32(10).b, 8);
            // add of the option already in the select, with a null before, moves it to the end.
            call(0x8398, Wire().i32(11).i32(12).i32(0).b, 1);  // add(option, null): moves it to the end
            // set tHead on the table: 0 clears it, an unwritten handle answers 8, and the cell
            // (14) answers 17.
            call(0x850D, Wire().i32(13).i32(0).b, 1);
            call(0x850D, Wire().i32(13).i32(0x3FFFFF00).b, 5);
            call(0x850D, Wire().i32(13).i32(14).b, 5);
            // Frees the document and the 14 elements written, handles 1 to 15.
            std::vector<std::int32_t> all(15);
            for (int i = 0; i < 15; ++i) all[static_cast<std::size_t>(i)] = i + 1;
            DataListWriter freed;
            freed.writeInt32Array(15, all.data());
            peer.post(0x8001, &freed);
        });
        auto hex = [](const Wire& w) { return frames::hex(w.b); };
        std::vector<std::string> expected = {hex(Wire().i32(1).u16(0x8322))};
        // The tag types of the 13 elements and the frame created, handles 2 to 15.
        const int types[] = {0x8449, 0x8450, 0x8443, 0x8457, 0x8480, 0x8499, 0x84E2, 0x84F3, 0x83EA, 0x8397, 0x83B4,
                             0x8502, 0x8551, 0x8574};
        for (int i = 0; i < 14; ++i) expected.push_back(hex(Wire().u8(0).i32(i + 2).u16(types[i])));
        const std::string ok = hex(Wire().u8(0));
        for (const std::string& s : {ok, hex(Wire().u8(0).i32(-3)), ok, hex(Wire().u8(0).str(u"+1")), ok,
                                     hex(Wire().u8(0).i32(80)), ok, hex(Wire().u8(0).str(u"50%")), ok,
                                     hex(Wire().u8(0).i32(40)), ok, hex(Wire().u8(0).str(u"9")), ok,
                                     hex(Wire().u8(0).str(u"8")), ok, hex(Wire().u8(0).u8(1)), ok,
                                     hex(Wire().u8(0).u8(1)), ok, hex(Wire().u8(0).u8(1)),
                                     hex(Wire().u8(0).str(u"textarea")), ok, hex(Wire().u8(0).str(u"v")), ok, ok,
                                     hex(Wire().u8(1).i32(8)), hex(Wire().u8(1).i32(17))})
            expected.push_back(s);
        EXPECT_EQ(replies, expected);
    }
    EXPECT_EQ(dom::liveObjects(), live);
}

// A player loads frames.html (the main frame, the iframe's and the object's sub-frames announced
// by synchronous 0x8003s); then Java sets the iframe's src: inside that request the old
// sub-frame's 0x8004 comes, then the new one's synchronous 0x8003, then the request's reply.
TEST_F(DOMBridgeJavaTest, SettingAFrameSourceInsideARequest) {
    const int live = dom::liveObjects();
    simengine::setPageSource("test:frames.html", dompages::kFrames);
    simengine::setPageSource("test:child.html", dompages::kChild);
    simengine::setPageSource("test:leaf.html", dompages::kLeaf);
    {
        std::mutex lock;
        std::vector<std::string> seen;
        std::atomic<bool> done{false};
        simjava::CreatedPlayer player;
        auto* b = connect<DOMBridge>([&](simjava::Peer& peer) {
            auto note = [&](const std::string& line) {
                std::lock_guard guard(lock);
                seen.push_back(line);
            };
            peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) {
                // Only frame messages are noted; other messages are ignored.
                if (m.header.type() == 0x8003 || m.header.type() == 0x8004) note("message " + std::to_string(m.header.type()));
            });
            peer.onRequest([&](simjava::Peer&, const simjava::Peer::Received& r, DataListWriter&) {
                note("request " + std::to_string(r.header.type()));
                return true;
            });
            if (!simjava::createPlayer(peer, 7, "frames", 40, 30, player)) return;
            EXPECT_TRUE(simjava::loadUrl(peer, player.handle, "test:frames.html"));
            // Waits up to 500 polls for the three frame announcements, serving requests meanwhile.
            for (int i = 0; i < 500; ++i) {
                {
                    std::lock_guard guard(lock);
                    if (seen.size() >= 3) break;
                }
                simjava::Peer::Received next;
                peer.serveOne(next, 20);
            }
            {
                std::lock_guard guard(lock);
                EXPECT_EQ(seen, (std::vector<std::string>{"request 32771", "request 32771", "request 32771"}));
                seen.clear();
            }
            std::int32_t document = 0, iframe = 0;
            {
                DataListWriter w;
                w.writeInt32(player.handle);
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(0x8000, &w, r, 10000), simjava::Peer::Status::kOk);
                // 0x8000 has no status byte, so the document handle comes first.
                document = r.reader()->readInt32();
            }
            {
                DataListWriter w;
                w.writeInt32(document);
                w.writeWideString(1, u"i");
                simjava::Peer::Received r;
                EXPECT_EQ(peer.call(0x8197, &w, r, 10000), simjava::Peer::Status::kOk);
                auto in = r.reader();
                // Skips the status before the iframe's handle.
                in->readUInt8();
                iframe = in->readInt32();
            }
            // The src reply is the status byte alone.
            note("reply " + frames::askHex(peer, 0x8597, Wire().i32(iframe).str(u"test:leaf.html").b, 1));
            DataListWriter freed;
            const std::int32_t held[2] = {document, iframe};
            freed.writeInt32Array(2, held);
            peer.post(0x8001, &freed);
            // After the dispose, the 0x8000 call makes sure the disposal has been served before
            // done is set.
            simjava::postPlayerCommand(peer, 0x201, player.handle);
            DataListWriter w;
            w.writeInt32(player.handle);
            simjava::Peer::Received r;
            peer.call(0x8000, &w, r, 10000);
            done = true;
        });
        pumpUntil([&] {
            for (Zephrin::Runtime::Player* p : Zephrin::Runtime::Player::all()) {  // the load runs as idle work
                Zephrin::WebKit::IdleWorkSource* idle = p->webPage()->idleWorkSource();
                while (idle->hasPendingWork()) idle->runPendingWork();
            }
            return done.load();
        });
        // Frame documents the bridge wrote on its own for the 0x8003s are freed here.
        std::vector<std::int32_t> all;  // the frames' documents the Java side was given
        for (int h : b->handles()) all.push_back(h);
        freeHandles(*b, all);
        std::lock_guard guard(lock);
        ASSERT_GE(seen.size(), 3u);
        seen.resize(3);  // then the frames end with the player
        // Inside the src request: the old frame's 0x8004, then the new frame's synchronous 0x8003,
        // then the reply.
        EXPECT_EQ(seen, (std::vector<std::string>{"message 32772", "request 32771", "reply 00"}));
    }
    simengine::clearPageSources();
    EXPECT_EQ(dom::liveObjects(), live);
}
