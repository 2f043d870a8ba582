// The script bridge: requests into page scripts, the tagged values both ways, the handle table
// (forged handles and counts refused before the engine sees them), protection and release,
// extension objects, and the callbacks' modal requests through the Java side's stand-in:
// nested calls, a player disposed during a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "debug_lines.h"
#include "dom/DOMBridge.h"
#include "dom/ScriptBridge.h"
#include "engine/WebPage.h"
#include "java_fixture.h"
#include "players.h"
#include "recording_client.h"
#include "simengine/dom.h"
#include "simengine/script.h"
#include "simhost/host.h"
#include "simjava/script.h"
#include "zlibc/stdlib.h"

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using JV = simjava::ScriptValue;
using Zephrin::Bridge::DOMBridge;
using Zephrin::Bridge::ScriptBridge;
using Zephrin::Runtime::Player;
using Zephrin::WebKit::ScriptContext;
using Zephrin::WebKit::ScriptValue;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;
using Bytes = std::vector<std::uint8_t>;

namespace simjava {
// Readable failures: the tag and what it carries.
void PrintTo(const ScriptValue& v, std::ostream* os) {
    *os << "tag " << int{v.tag} << " handle " << v.handle << " number " << v.number << " time " << v.time << " text \"";
    // Units at or above 0x80 print as '?', keeping the failure message ASCII.
    for (char16_t c : v.text) *os << (c < 0x80 ? static_cast<char>(c) : '?');
    *os << "\"";
    // Nested items print recursively, each in its own brackets, so an array of arrays shows its
    // full depth.
    for (const auto& item : v.items) {
        *os << " [";
        PrintTo(item, os);
        *os << "]";
    }
}
}  // namespace simjava

namespace {

// Copies the bytes into a zlibc buffer one byte larger than the data, so an empty input still gets
// an allocation, and hands that copy to the reader.
std::unique_ptr<DataListReader> readerOf(const Bytes& bytes) {
    void* copy = zlibc::malloc(bytes.size() + 1);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return std::make_unique<DataListReader>(copy, bytes.size());
}

// Copies exactly the writer's size bytes out of its buffer.
Bytes bytesOf(DataListWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

// Reads one tagged value. A failed read is recorded as a test failure, and whatever was read so
// far is still returned.
JV valueOf(const Bytes& bytes) {
    JV v;
    auto in = readerOf(bytes);
    EXPECT_TRUE(simjava::readScriptValue(*in, v));
    return v;
}

JV error(const char16_t* text) { return JV::exception(JV::string(text)); }

// The exception text the bridge returns for a request it refuses.
constexpr char16_t kInternal[] = u"Internal error";

struct PageClient final : ztest::RecordingClient {};

// Tells the DOM bridge of the page's main frame as the engine does when the page's window is made:
// a document (the frame's record holds it) with the page's script context and global object.
void announceMainFrame(Player& player, WebPage& page) {
    // A fresh document per call. The DOM bridge gets the player id, the player, the page, true for
    // the main frame, the document, the page's script context and that context's global object.
    simengine::dom::Ref document = simengine::dom::makeDocument(true);
    auto* context = static_cast<ScriptContext*>(page.scriptContext());
    DOMBridge::instance()->documentCreated(player.id(), &player, &page, true, document.get(), context,
                                           ScriptContext::globalObject(context), false);
}

// Members are destroyed in reverse order, so the player goes before the page and the page before
// the client it points at. Tests that reset the player early rely on that same order.
struct Page {
    std::unique_ptr<PageClient> client = std::make_unique<PageClient>();
    std::unique_ptr<WebPage> page;
    std::unique_ptr<Player> player;
    // Context and global object handles from the 0x8080 reply; 0 until open() fills them.
    std::int32_t context = 0;
    std::int32_t global = 0;
    ScriptContext* engineContext() const { return static_cast<ScriptContext*>(page->scriptContext()); }
};

class ScriptBridgeTest : public testing::Test {
protected:
    // Cleared per test so that logged() only sees lines written during this test.
    void SetUp() override { simhost::clearDebugLines(); }

    // The reply bytes, how many request bytes the bridge consumed, and the request's full size, so
    // a test can check how much of a request was read.
    struct Answer {
        Bytes reply;
        std::size_t read;
        std::size_t size;
    };
    // Sends the payload as a request with the given id to this fixture's DOM bridge and captures
    // its reply.
    Answer ask(std::uint16_t id, DataListWriter& payload) {
        Bytes bytes = bytesOf(payload);
        auto in = readerOf(bytes);
        DataListWriter out;
        bridge->onRequestReceived(id, *in, out);
        return {bytesOf(out), in->position(), bytes.size()};
    }
    // Builds a page and player, announces the main frame, then asks 0x8080 with the player handle.
    // The reply holds the context handle first and the global object handle second.
    Page open(int javaId) {
        Page p;
        p.page = std::make_unique<WebPage>(p.client.get(), WebString("script"), Zephrin::WebKit::IntRect{{0, 0}, {10, 10}});
        p.player = ztest::makePlayer(javaId, p.page.get());
        announceMainFrame(*p.player, *p.page);
        DataListWriter w;
        w.writeInt32(p.player->handle());
        auto in = readerOf(ask(0x8080, w).reply);
        p.context = in->readInt32();
        p.global = in->readInt32();
        return p;
    }
    // The script goes with an explicit length, so embedded zero units are sent as they are.
    JV eval(const Page& p, const std::u16string& script) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeWideString(static_cast<int>(script.size()), script.data());
        return valueOf(ask(0x8082, w).reply);
    }
    // Only a boolean true counts; a truthy number or string does not.
    bool truthy(const Page& p, const std::u16string& script) { return eval(p, script) == JV::boolean(true); }
    // 0x8086 on an object: true, or the exception.
    JV set(const Page& p, std::int32_t object, const std::u16string& name, const JV& value) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(object);
        w.writeWideString(static_cast<int>(name.size()), name.data());
        simjava::writeScriptValue(w, value);
        auto in = readerOf(ask(0x8086, w).reply);
        // The first reply byte is consumed either way. With 16 the next byte is compared with 1.
        // Any other first byte is taken as the exception's marker, and the thrown value is read
        // from the bytes after it.
        if (in->readUInt8() == 16) return JV::boolean(in->readUInt8() == 1);
        JV thrown;
        simjava::readScriptValue(*in, thrown);
        return JV::exception(thrown);
    }
    JV get(const Page& p, std::int32_t object, const std::u16string& name) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(object);
        w.writeWideString(static_cast<int>(name.size()), name.data());
        return valueOf(ask(0x8085, w).reply);
    }
    // Sends the handles as one 0x8001 message holding an int32 array; there is no reply to read.
    void release(const std::vector<std::int32_t>& handles) {
        DataListWriter w;
        w.writeInt32Array(static_cast<int>(handles.size()), handles.data());
        Bytes bytes = bytesOf(w);
        auto in = readerOf(bytes);
        bridge->onMessageReceived(0x8001, *in);
    }
    // Matches whole debug lines exactly; a line that only contains text does not count.
    bool logged(const std::string& text) {
        for (const auto& line : ztest::debugTexts())
            if (line == text) return true;
        return false;
    }
    ScriptBridge& script() { return *bridge->scriptBridge(); }

    // A new bridge per test, destroyed with the fixture, so handle tables do not carry over
    // between tests.
    std::unique_ptr<DOMBridge> bridge = std::make_unique<DOMBridge>();
};

TEST_F(ScriptBridgeTest, PageContextHandlesAndDeadContexts) {
    Page p = open(1);
    EXPECT_GE(p.context, Zephrin::Bridge::kFirstScriptHandle);
    EXPECT_GE(p.global, Zephrin::Bridge::kFirstScriptHandle);
    EXPECT_NE(p.context, p.global);
    // A second page for the same Java id gets its own context. The temporary Page is destroyed at
    // the end of this statement.
    EXPECT_EQ(open(1).context == p.context, false);  // another page, another context
    {
        DataListWriter w;
        w.writeInt32(p.player->handle());
        auto in = readerOf(ask(0x8080, w).reply);
        // Asking again does not create new entries: the same two handles come back.
        EXPECT_EQ(in->readInt32(), p.context);  // asked again: the same handles
        EXPECT_EQ(in->readInt32(), p.global);
    }
    // A player without a page and a handle that names no player both get 0 for context and global
    // object.
    auto pageless = ztest::makePlayer(2);
    for (std::int32_t player : {pageless->handle(), 987654}) {
        DataListWriter w;
        w.writeInt32(player);
        auto in = readerOf(ask(0x8080, w).reply);
        EXPECT_EQ(in->readInt32(), 0);
        EXPECT_EQ(in->readInt32(), 0);
    }
    // Any other request in a context no live page has: the fixed reply, nothing more read.
    Bytes dead{15, 3, 1, 46, 0, 0, 0};
    // The text is appended byte by byte after the leading bytes; it is 46 characters long.
    for (char c : std::string("This script engine has already been destroyed.")) dead.push_back(static_cast<std::uint8_t>(c));
    Page gone = open(3);
    const std::int32_t goneContext = gone.context;
    // Counted before the player goes, so the drop of exactly two entries can be checked.
    const std::size_t entries = script().handles().size();
    gone.player.reset();
    EXPECT_EQ(script().handles().size(), entries - 2) << "the gone player's context and global object leave the table";
    EXPECT_EQ(script().handles().find(goneContext), nullptr);
    // The page goes only after the table has been checked, so the drop above comes from the player
    // alone.
    gone.page.reset();
    // The dead context, a global object handle used as a context, an unrelated value, a small one
    // and zero all get the same fixed reply.
    for (std::int32_t context : {goneContext, p.global, 0x40001234, 5, 0}) {
        // Every request id from 0x8081 through 0x808B inclusive, eleven in all.
        for (std::uint16_t id = 0x8081; id <= 0x808B; ++id) {
            DataListWriter w;
            w.writeInt32(context);
            w.writeInt32(p.global);
            const Answer a = ask(id, w);
            EXPECT_EQ(a.reply, dead) << std::hex << id << " " << context;
            // Only the context int32 is consumed; the global handle written after it stays unread.
            EXPECT_EQ(a.read, 4u);
        }
    }
}

TEST_F(ScriptBridgeTest, ValuesToJavaByKind) {
    Page p = open(1);
    const struct {
        const char16_t* script;
        JV expected;
    } cases[] = {
        {u"null", JV::null()},
        {u"undefined", JV::undefined()},
        {u"'h\u00e9'", JV::string(u"h\u00e9")},
        {u"''", JV::string(u"")},
        {u"5", JV::integer(5)},
        {u"-2147483648", JV::integer(-2147483647 - 1)},
        {u"-0", JV::integer(0)},
        {u"5.5", JV::real(5.5)},
        {u"2147483648", JV::real(2147483648.0)},
        {u"true", JV::boolean(true)},
        {u"false", JV::boolean(false)},
        {u"new Date(1234.9)", JV::date(1234)},
        {u"new Date(-5)", JV::date(-5)},
        {u"throw 'x'", error(u"x")},
        {u"d = new Date(1); d.valueOf = function () { throw d; }; d", error(kInternal)},
    };
    // The failure message names the case by its first three units, each cast to char.
    for (const auto& c : cases) EXPECT_EQ(eval(p, c.script), c.expected) << std::string(c.script, c.script + 3);
    // NaN is checked by tag and isnan because NaN never compares equal to itself.
    const JV nan = eval(p, u"NaN");
    // -0 arrives as integer 0 and 2147483648, one past the int32 range, as a real, while
    // -2147483648 still fits an integer. new Date(1234.9) arrives as date 1234.
    EXPECT_EQ(nan.tag, JV::kNumber);
    EXPECT_TRUE(std::isnan(nan.number));
    // Objects and functions by reference: handles of the script range.
    for (const char16_t* s : {u"({})", u"[1, 2]", u"this"}) {
        const JV v = eval(p, s);
        EXPECT_EQ(v.tag, JV::kObject);
        EXPECT_GE(v.handle, Zephrin::Bridge::kFirstScriptHandle);
    }
    // The script's this and the 0x8080 global object resolve to the same handle.
    EXPECT_EQ(eval(p, u"this").handle, p.global);
    EXPECT_EQ(eval(p, u"(function () {})").tag, JV::kFunction);
    // Built-in constructors arrive with the function tag just as script functions do.
    EXPECT_EQ(eval(p, u"Object").tag, JV::kFunction);
}

TEST_F(ScriptBridgeTest, ValuesFromJavaByTag) {
    Page p = open(1);
    Page other = open(2);
    // Handles of script-made values, reused below as inputs from the Java side.
    const std::int32_t obj = eval(p, u"({k: 1})").handle;
    const std::int32_t fn = eval(p, u"(function () { return 7; })").handle;
    const struct {
        JV value;
        const char16_t* check;
    } cases[] = {
        {JV::null(), u"v === null"},
        {JV::undefined(), u"v === undefined"},
        {JV::string(u"a\u20acb"), u"v === 'a\u20acb'"},
        {JV::integer(-7), u"v === -7"},
        {JV::boolean(true), u"v === true"},
        {JV::boolean(false), u"v === false"},
        {JV::real(2.5), u"v === 2.5"},
        {JV::array({JV::integer(1), JV::string(u"a"), JV::array({JV::boolean(true)})}), u"JSON.stringify(v) === '[1,\"a\",[true]]'"},
        {JV::array({}), u"Array.isArray(v) && v.length === 0"},
        {JV::date(1234), u"v instanceof Date && v.getTime() === 1234"},
        {JV::object(obj), u"v.k === 1"},
        {JV::function(fn), u"v() === 7"},
        {JV::object(p.global), u"v === this"},
        {JV::javaObject(3, p.global), u"typeof v === 'object'"},
        {JV::javaFunction(4, p.global), u"typeof v === 'function'"},
        {JV::javaObject(3, other.global), u"typeof v === 'object'"},
        {JV::dom(p.global, 999, 0x8106), u"v === undefined"},  // a handle naming nothing
    };
    for (const auto& c : cases) {
        // Each value is stored as v on the global object and then tested by a script, so a failed
        // store and a wrong value are reported apart.
        EXPECT_EQ(set(p, p.global, u"v", c.value), JV::boolean(true)) << std::string(c.check, c.check + 8);
        EXPECT_TRUE(truthy(p, c.check)) << std::string(c.check, c.check + 8);
    }
    // An exception as the value: the request fails with it.
    EXPECT_EQ(set(p, p.global, u"v", JV::exception(JV::integer(3))), JV::exception(JV::integer(3)));
    // Extension objects: one script object per (Java handle, global object) while it lives.
    set(p, p.global, u"a", JV::javaObject(9, p.global));
    set(p, p.global, u"b", JV::javaObject(9, p.global));
    set(p, p.global, u"c", JV::javaObject(9, other.global));
    // The same Java handle and global object give one script object, so a and b are identical. c
    // names another page's global object and gets a different object.
    EXPECT_TRUE(truthy(p, u"a === b && a !== c"));
    // Read back, an extension object carries its Java handle with 0 in the global object field.
    EXPECT_EQ(get(p, p.global, u"a"), JV::javaObject(9, 0));
    set(p, p.global, u"ef", JV::javaFunction(8, p.global));
    EXPECT_EQ(get(p, p.global, u"ef"), JV::javaFunction(8, 0));
    // v still holds undefined from the last case in the loop, because the store of the exception
    // failed.
    EXPECT_EQ(get(p, p.global, u"v").tag, JV::kUndefined);
}

TEST_F(ScriptBridgeTest, ProtectedOnceReleasedOnce) {
    Page p = open(1);
    eval(p, u"o = {}; f = function () {}");
    // Reading o twice gives the same handle, and the engine object is protected once, not once per
    // read.
    const JV first = get(p, p.global, u"o");
    const JV again = get(p, p.global, u"o");
    EXPECT_EQ(first, again);
    ScriptValue* engineObject = static_cast<ScriptValue*>(script().handles().find(first.handle)->value);
    EXPECT_EQ(simengine::protectCount(p.engineContext(), engineObject), 1);
    const JV fn = get(p, p.global, u"f");
    EXPECT_EQ(fn.tag, JV::kFunction);
    // 77 names nothing and is passed over, while the real handle is released and its protection
    // count falls to 0.
    release({first.handle, 77});
    EXPECT_EQ(simengine::protectCount(p.engineContext(), engineObject), 0);
    EXPECT_EQ(script().handles().find(first.handle), nullptr);
    // objectFreed on a handle already released reports false.
    EXPECT_FALSE(script().objectFreed(p.engineContext(), first.handle));
    // A released handle is unknown from then on.
    EXPECT_EQ(set(p, first.handle, u"x", JV::integer(1)), error(kInternal));
    // Without a context (no page left), the handle still leaves the set, with a line.
    const std::int32_t fnHandle = fn.handle;
    // The player's end leaves no context, yet objectFreed still removes the function's handle
    // once, logs the line, and reports false on a second call.
    p.player.reset();
    EXPECT_TRUE(script().objectFreed(nullptr, fnHandle));
    EXPECT_TRUE(logged("ScriptBridge::objectFreed unable to unprotect object; no context available"));
    EXPECT_FALSE(script().objectFreed(nullptr, fnHandle));
}

TEST_F(ScriptBridgeTest, DottedPathProperty) {
    Page p = open(1);
    // A null path is written as an absent string, with length -1 and no units.
    auto setPath = [&](std::int32_t base, const std::u16string* path, const JV& value) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(base);
        if (path != nullptr)
            w.writeWideString(static_cast<int>(path->size()), path->data());
        else
            w.writeWideString(-1, nullptr);
        simjava::writeScriptValue(w, value);
        return ask(0x8081, w).reply;
    };
    // stop is six units long, with a zero unit at index 3 between "q" and ".r".
    const std::u16string abc = u"a.b.c", num = u"n.x", dotted = u"t.", stop = std::u16string(u"s.q\0.r", 6);
    // A successful set replies with the single byte 16, and the missing a and a.b are created as
    // objects on the way.
    EXPECT_EQ(setPath(p.global, &abc, JV::integer(1)), Bytes{16});
    EXPECT_TRUE(truthy(p, u"typeof a === 'object' && typeof a.b === 'object' && a.b.c === 1"));
    eval(p, u"n = 4");
    // n holds 4, which is not an object, so the walk stops with this error.
    EXPECT_EQ(valueOf(setPath(p.global, &num, JV::integer(1))), error(u"Unable to find object in chain"));
    // The trailing dot leaves an empty last segment, so the value is stored under the name ''.
    EXPECT_EQ(setPath(p.global, &dotted, JV::integer(2)), Bytes{16});
    EXPECT_TRUE(truthy(p, u"t[''] === 2"));
    // Splitting stops at the zero unit, so "q", the zero and ".r" together become one property
    // name on s.
    EXPECT_EQ(setPath(p.global, &stop, JV::integer(3)), Bytes{16});  // the walk ends at the zero
    EXPECT_TRUE(truthy(p, u"s['q\\u0000.r'] === 3"));
    // Without a path the reply is empty.
    EXPECT_EQ(setPath(p.global, nullptr, JV::integer(1)), Bytes{});
}

// A DOM object crosses as tag 14 both ways: Java hands a registered element to the page, and the
// page hands it back as the same handle and type; an element the page made itself arrives
// registered under its type.
TEST_F(ScriptBridgeTest, DOMObjectsAsValues) {
    Page p = open(1);
    simengine::dom::Ref doc = simengine::dom::makeDocument(true);
    simengine::dom::Ref div = simengine::dom::makeElement(doc.get(), u"http://www.w3.org/1999/xhtml", u"div");
    DataListWriter sink;
    // Writing the element registers it with the bridge, which is what gives handleOf a handle. The
    // written bytes in sink are not used.
    bridge->writeObject(sink, div.get(), 0x8106);
    const int handle = bridge->handleOf(div.get());
    EXPECT_EQ(set(p, p.global, u"d", JV::dom(p.global, handle, 0x8437)), JV::boolean(true));
    // Read back, the element keeps its handle and type, with 0 in the global object field.
    EXPECT_EQ(eval(p, u"d"), JV::dom(0, handle, 0x8437));
    EXPECT_TRUE(truthy(p, u"d === d && typeof d === 'object'"));
    EXPECT_EQ(set(p, p.global, u"e", JV::dom(p.global, handle, 0x82F5)), JV::boolean(true));
    EXPECT_TRUE(truthy(p, u"e === undefined")) << "a type of another family gives no value";
    // Releases the element's handle through 0x8001 so its registration ends before the bridge is
    // destroyed.
    DataListWriter freed;
    const std::int32_t handles[1] = {handle};
    freed.writeInt32Array(1, handles);
    auto in = readerOf(bytesOf(freed));
    bridge->onMessageReceived(0x8001, *in);
}

TEST_F(ScriptBridgeTest, ObjectRequests) {
    Page p = open(1);
    auto simple = [&](std::uint16_t id, std::int32_t object, std::vector<std::int32_t> more = {}) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(object);
        for (auto v : more) w.writeInt32(v);
        return ask(id, w).reply;
    };
    // Lengths are cut toward zero (3.9 to 3, -3.9 to -3). A missing length gives 0, and 1e12 is
    // held at 2147483647.
    for (const auto& [script, length] : std::vector<std::pair<std::u16string, std::int32_t>>{
             {u"({length: 3.9})", 3}, {u"({length: -3.9})", -3}, {u"[1, 2]", 2}, {u"({})", 0}, {u"({length: 1e12})", 2147483647}}) {
        auto in = readerOf(simple(0x8087, eval(p, script).handle));
        // A successful length reply starts with the byte 16, followed by the int32 length.
        EXPECT_EQ(in->readUInt8(), 16);
        EXPECT_EQ(in->readInt32(), length);
    }
    // A length getter that throws turns the reply into its exception.
    EXPECT_EQ(valueOf(simple(0x8087, eval(p, u"({get length() { throw 'L'; }})").handle)), error(u"L"));
    // Prototypes: a plain one by reference, none as null, an extension object's by its handle.
    EXPECT_EQ(valueOf(simple(0x8083, eval(p, u"({})").handle)), eval(p, u"Object.prototype"));
    EXPECT_EQ(valueOf(simple(0x8083, eval(p, u"Object.create(null)").handle)), JV::null());
    EXPECT_EQ(valueOf(simple(0x8083, eval(p, u"Object.create(function () {})").handle)).tag, JV::kFunction);
    // Names.
    auto names = readerOf(simple(0x8084, eval(p, u"({a: 1, b: 2})").handle));
    EXPECT_EQ(names->readInt32(), 2);
    // Indexes.
    const std::int32_t array = eval(p, u"arr = [10, 20]").handle;
    EXPECT_EQ(valueOf(simple(0x8088, array, {1})), JV::integer(20));
    {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(array);
        w.writeInt32(2);
        simjava::writeScriptValue(w, JV::string(u"z"));
        // The reply is 16 then 1; the script check that follows confirms the store.
        EXPECT_EQ(ask(0x8089, w).reply, (Bytes{16, 1}));
        EXPECT_TRUE(truthy(p, u"arr[2] === 'z'"));
    }
    // Calls: this null is the global object; a this value; a constructor.
    const std::int32_t fn = eval(p, u"(function (a, b) { return this === x ? a + b : -1; })").handle;
    eval(p, u"x = {}");
    auto call = [&](std::uint16_t id, std::int32_t f, const JV& self, const std::vector<JV>& args) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(f);
        simjava::writeScriptValue(w, self);
        w.writeInt32(static_cast<std::int32_t>(args.size()));
        for (const auto& a : args) simjava::writeScriptValue(w, a);
        return valueOf(ask(id, w).reply);
    };
    EXPECT_EQ(call(0x808A, fn, get(p, p.global, u"x"), {JV::integer(2), JV::integer(3)}), JV::integer(5));
    // A null this becomes the global object, which is not x, so the function returns -1.
    EXPECT_EQ(call(0x808A, fn, JV::null(), {JV::integer(2), JV::integer(3)}), JV::integer(-1));
    const std::int32_t ctor = eval(p, u"(function (v) { this.v = v; })").handle;
    // 0x808B constructs with the given arguments and returns the new object, whose v is the 8
    // passed in.
    const JV made = call(0x808B, ctor, JV::integer(99), {JV::integer(8)});
    EXPECT_EQ(made.tag, JV::kObject);
    EXPECT_EQ(get(p, made.handle, u"v"), JV::integer(8));
    EXPECT_EQ(call(0x808A, eval(p, u"(function () { throw 'boom'; })").handle, JV::null(), {}), error(u"boom"));
}

// Handles, counts and tags from the Java side that name nothing, or too much: the "Internal
// error" exception, and the script never runs.
TEST_F(ScriptBridgeTest, ForgedHandlesCountsAndTagsRunNothing) {
    Page p = open(1);
    Page other = open(2);
    // Sets ran when it runs. The checks at the end show that none of the refused calls below ran
    // it.
    const std::int32_t fn = eval(p, u"(function () { ran = true; })").handle;
    const std::int32_t foreign = eval(other, u"({})").handle;
    auto callWith = [&](std::int32_t target, const std::function<void(DataListWriter&)>& rest) {
        DataListWriter w;
        w.writeInt32(p.context);
        w.writeInt32(target);
        rest(w);
        return valueOf(ask(0x808A, w).reply);
    };
    auto args = [](std::int32_t count, std::vector<JV> values) {
        return [count, values](DataListWriter& w) {
            simjava::writeScriptValue(w, JV::null());
            w.writeInt32(count);
            for (const auto& v : values) simjava::writeScriptValue(w, v);
        };
    };
    // Targets: unknown, DOM-range, context, another page's object, zero.
    for (std::int32_t target : {0x40005555, 7, p.context, foreign, 0, -1})
        EXPECT_EQ(callWith(target, args(0, {})), error(kInternal)) << std::hex << target;
    // Argument values naming nothing, and counts beyond the payload.
    JV deep = JV::integer(1);
    // Seventy nested arrays, and below seventy nested exceptions; both are refused.
    for (int i = 0; i < 70; ++i) deep = JV::array({deep});
    JV deepThrow = JV::integer(1);
    for (int i = 0; i < 70; ++i) deepThrow = JV::exception(deepThrow);
    const std::vector<std::function<void(DataListWriter&)>> bad{
        args(1, {JV::object(0x40005555)}),
        args(1, {JV::function(foreign)}),
        args(1, {JV::object(p.context)}),
        args(1, {JV::javaObject(1, 0x40005555)}),
        args(1, {JV::javaObject(1, p.context)}),
        args(1, {JV::dom(0x40005555, 1, 0x8106)}),
        args(-1, {}),
        args(0x7FFFFFFF, {JV::integer(1)}),
        args(3, {JV::integer(1)}),
        args(1, {deep}),
        args(1, {deepThrow}),
        [](DataListWriter& w) {  // a forged count inside an array
            simjava::writeScriptValue(w, JV::null());
            w.writeInt32(1);
            w.writeUInt8(8);
            w.writeInt32(-5);
        },
        [](DataListWriter& w) {  // tag 16 as a value
            simjava::writeScriptValue(w, JV::null());
            w.writeInt32(1);
            w.writeUInt8(16);
        },
        [](DataListWriter& w) {  // the this value: tag 0
            w.writeUInt8(0);
            w.writeInt32(0);
        },
    };
    // Every malformed payload gets the same Internal error, with no hint of which part was
    // rejected.
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(callWith(fn, bad[i]), error(kInternal)) << i;
    // A tag of 16 or 0 where a value belongs is also logged with the tag it saw.
    EXPECT_TRUE(logged("ScriptBridge::readScriptObject got unexpected type: [16]"));
    EXPECT_TRUE(logged("ScriptBridge::readScriptObject got unexpected type: [0]"));
    EXPECT_TRUE(truthy(p, u"typeof ran === 'undefined'"));
    // A well-formed call to the same function then runs, returns undefined and sets ran. This
    // shows the refusals came from the payloads, not from the function.
    EXPECT_EQ(callWith(fn, args(0, {})), JV::undefined());
    EXPECT_TRUE(truthy(p, u"ran === true"));
}

TEST_F(ScriptBridgeTest, ValueReaderAndExceptionCheck) {
    Page p = open(1);
    ScriptContext* context = p.engineContext();
    // Each single byte forms a whole payload. readScriptObject yields no value and sets an
    // exception for all three.
    for (int byte : {16, 0, 200}) {
        DataListWriter w;
        w.writeUInt8(static_cast<std::uint8_t>(byte));
        Bytes bytes = bytesOf(w);
        auto in = readerOf(bytes);
        ScriptValue* exception = nullptr;
        EXPECT_EQ(script().readScriptObject(*in, context, &exception), nullptr);
        ASSERT_NE(exception, nullptr);
        auto again = readerOf(bytes);
        exception = nullptr;
        // checkForExceptions returns false for every one of these bytes, but sets an exception
        // only when the byte is not 16.
        EXPECT_FALSE(script().checkForExceptions(*again, context, &exception));
        EXPECT_EQ(byte == 16, exception == nullptr);
    }
    EXPECT_TRUE(logged("ScriptBridge::checkForExceptions got unexpected type: [200]"));
    DataListWriter w;
    simjava::writeScriptValue(w, JV::exception(JV::string(u"e")));
    auto in = readerOf(bytesOf(w));
    ScriptValue* exception = nullptr;
    // A real exception returns true, and the exception holds the thrown value, which writes back
    // as the plain string "e".
    EXPECT_TRUE(script().checkForExceptions(*in, context, &exception));
    DataListWriter back;
    script().writeScriptObject(back, context, exception);
    EXPECT_EQ(valueOf(bytesOf(back)), JV::string(u"e"));
}

TEST_F(ScriptBridgeTest, CallbacksWithoutAFrameOrOfTheWrongClass) {
    Page p = open(1);
    Page other = open(2);
    set(p, p.global, u"ext", JV::javaObject(5, other.global));
    set(p, p.global, u"extf", JV::javaFunction(6, other.global));
    // Ending the other player leaves the extension objects in p's page while their frame is gone.
    other.player.reset();  // the extension objects' frame is gone
    EXPECT_EQ(eval(p, u"try { ext.x; 'no' } catch (e) { e }"), JV::string(u"Frame has been closed"));
    EXPECT_EQ(eval(p, u"try { ext.x = 1; 'no' } catch (e) { e }"), JV::string(u"Frame has been closed"));
    EXPECT_EQ(eval(p, u"try { extf(); 'no' } catch (e) { e }"), JV::string(u"Frame has been closed"));
    EXPECT_EQ(eval(p, u"try { new extf(); 'no' } catch (e) { e }"), JV::string(u"Frame has been closed"));
    // Enumerating such an object yields no names and throws nothing.
    EXPECT_EQ(eval(p, u"var n = 0; for (var k in ext) ++n; n"), JV::integer(0));
    ScriptContext* context = p.engineContext();
    const JV plain = eval(p, u"({})");
    // A plain script object, fetched through the handle table, to pass where an extension object
    // is expected.
    auto* object = static_cast<Zephrin::WebKit::ScriptObject*>(script().handles().find(plain.handle)->value);
    ScriptValue* exception = nullptr;
    // The static callbacks, given an object that is not an extension object, set an exception with
    // the message checked below instead of failing outright.
    ScriptBridge::getExtensionProperty(context, object, nullptr, &exception);
    DataListWriter w;
    script().writeScriptObject(w, context, exception);
    EXPECT_EQ(valueOf(bytesOf(w)), JV::string(u"Object is not an extension object"));
    exception = nullptr;
    ScriptBridge::callExtensionFunction(context, object, nullptr, 0, nullptr, &exception);
    DataListWriter w2;
    script().writeScriptObject(w2, context, exception);
    EXPECT_EQ(valueOf(bytesOf(w2)), JV::string(u"Object is not an extension function object"));
    // Finalized with the page: the map forgets them.
    EXPECT_EQ(script().extensionObjectCount(), 2u);
    p.player.reset();
    p.page.reset();
    EXPECT_EQ(script().extensionObjectCount(), 0u);
}

TEST_F(ScriptBridgeTest, HandleTableWrapsAndSkipsHandlesInUse) {
    Zephrin::Bridge::ScriptHandleTable table;
    int a = 0, b = 0, c = 0;
    // The first handle a new table gives out is kFirstScriptHandle.
    const int first = table.handleFor(&a, Zephrin::Bridge::ScriptHandleTable::kProtected, 1);
    EXPECT_EQ(first, Zephrin::Bridge::kFirstScriptHandle);
    // Moves the counter so that the next handle given out is kLastScriptHandle.
    table.setLastHandle(Zephrin::Bridge::kLastScriptHandle - 1);
    EXPECT_EQ(table.handleFor(&b, Zephrin::Bridge::ScriptHandleTable::kContext, 1), Zephrin::Bridge::kLastScriptHandle);
    // After the last handle, allocation wraps to the start and passes over first, which a still
    // holds, giving first + 1.
    EXPECT_EQ(table.handleFor(&c, Zephrin::Bridge::ScriptHandleTable::kContext, 1), first + 1);  // wrapped, skipping a's
    // The same address and owner under another role keep the same handle, and the roles add up.
    EXPECT_EQ(table.handleFor(&a, Zephrin::Bridge::ScriptHandleTable::kGlobalObject, 1), first);
    table.dropRoles(first, Zephrin::Bridge::ScriptHandleTable::kProtected);
    EXPECT_NE(table.find(first), nullptr);
    // The entry leaves the table only when its last role is dropped.
    table.dropRoles(first, Zephrin::Bridge::ScriptHandleTable::kGlobalObject);
    EXPECT_EQ(table.find(first), nullptr);
    // The same address under another owner (a page gone, a new one): a new handle.
    const int old = table.handleOf(&c);
    // The same address under owner 2 gets a new handle, and the old entry is removed.
    EXPECT_NE(table.handleFor(&c, Zephrin::Bridge::ScriptHandleTable::kContext, 2), old);
    EXPECT_EQ(table.find(old), nullptr);
    // A null address gets 0 and no entry.
    EXPECT_EQ(table.handleFor(nullptr, Zephrin::Bridge::ScriptHandleTable::kContext, 1), 0);
}

// ---- Through the Java side's stand-in ------------------------------------------------------------

// The scripts return when they are done; the page's end afterwards finalizes its extension
// objects, which tells the Java side (0x8002) after its script returned: the fixture reads
// those until the native side has closed.
class ScriptBridgeJavaTest : public ztest::JavaFixture {};

TEST_F(ScriptBridgeJavaTest, ExtensionObjectsReachJavaFields) {
    ztest::RecordingClient client;
    auto page = std::make_unique<WebPage>(&client, WebString("java"), Zephrin::WebKit::IntRect{{0, 0}, {10, 10}});
    auto player = ztest::makePlayer(41, page.get());
    const int playerHandle = player->handle();
    std::atomic<bool> done{false}, dropped{false};
    JV read, written, listed;
    std::map<std::u16string, JV> fields;
    std::vector<std::int32_t> released;
    connect<DOMBridge>([&](simjava::Peer& peer) {
        simjava::ScriptSide side;
        // Requests from the native side are answered by the script side's model of Java objects.
        // Other messages, such as releases, are passed to note().
        peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter& reply) {
            return side.answer(p, r, reply);
        });
        peer.onMessage([&](simjava::Peer&, const simjava::Peer::Received& m) { side.note(m); });
        simjava::ScriptSide::PageContext pc;
        EXPECT_TRUE(side.getPageContext(peer, playerHandle, pc));
        const std::int32_t obj = side.addObject({{u"x", JV::integer(5)}, {u"s", JV::string(u"t")}});
        side.setProperty(peer, pc.context, pc.global, u"j", JV::javaObject(obj, pc.global));
        // j.missing is undefined, so the sum gives "5tundefined".
        read = side.evaluate(peer, pc.context, u"j.x + j.s + j.missing");
        // The assignment becomes a Java field, which fields(obj) later shows as y.
        written = side.evaluate(peer, pc.context, u"j.y = {q: 1}; j.y");
        // The names come out as "s,x,y", in that order.
        listed = side.evaluate(peer, pc.context, u"var s = []; for (var k in j) s.push(k); s.join(',')");
        fields = side.fields(obj);
        // Dropped by the page: a collection finalizes it and Java hears 0x8002.
        const std::int32_t dropMe = side.addObject();
        side.setProperty(peer, pc.context, pc.global, u"k", JV::javaObject(dropMe, pc.global));
        // Drops the page's only reference to the second object, so a collection can finalize it.
        side.evaluate(peer, pc.context, u"k = null");
        dropped = true;
        simjava::ScriptSide::PageContext wake;  // any request wakes the native loop to collect
        side.getPageContext(peer, playerHandle, wake);
        // Serves for up to 500 rounds of 20 each, until a release has been noted.
        for (int i = 0; i < 500 && side.released().empty(); ++i) {
            simjava::Peer::Received next;
            peer.serveOne(next, 20);
        }
        // dropMe is the second object added, and the check expects exactly {2} to have been
        // released.
        released = side.released();
        side.release(peer);
        done = true;
    });
    announceMainFrame(*player, *page);
    pumpUntil([&] { return dropped.load(); });
    // Collection runs on the test thread after the script side has dropped k. Finalizing k's
    // object is what sends the release the loop above waits for.
    ScriptContext::garbageCollect(static_cast<ScriptContext*>(page->scriptContext()));
    pumpUntil([&] { return done.load(); });
    EXPECT_EQ(read, JV::string(u"5tundefined"));
    EXPECT_EQ(written.tag, JV::kObject);
    EXPECT_EQ(listed, JV::string(u"s,x,y"));
    EXPECT_EQ(fields.count(u"y"), 1u);
    EXPECT_EQ(released, std::vector<std::int32_t>{2});
    player.reset();
    page.reset();
}

// Java evaluates f(); f is a Java function that evaluates g() + 1 while answering; g is a Java
// function answering 40. The replies come innermost first.
TEST_F(ScriptBridgeJavaTest, NestedCallsThreeDeepAnswerInReverseOrder) {
    ztest::RecordingClient client;
    auto page = std::make_unique<WebPage>(&client, WebString("nest"), Zephrin::WebKit::IntRect{{0, 0}, {10, 10}});
    auto player = ztest::makePlayer(42, page.get());
    const int playerHandle = player->handle();
    std::atomic<bool> done{false};
    JV result;
    std::vector<std::string> order;
    connect<DOMBridge>([&](simjava::Peer& peer) {
        simjava::ScriptSide side;
        peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter& reply) {
            return side.answer(p, r, reply);
        });
        simjava::ScriptSide::PageContext pc;
        side.getPageContext(peer, playerHandle, pc);
        // g answers 40 when it gets arguments and -1 otherwise; "g(0) + 1" gives it one, so the
        // inner result is 41.
        const std::int32_t g = side.addFunction([&](simjava::ScriptSide&, simjava::Peer&, const simjava::ScriptSide::Call& c) {
            order.push_back("g");
            return JV::integer(c.arguments.empty() ? -1 : 40);
        });
        const std::int32_t f = side.addFunction([&](simjava::ScriptSide& s, simjava::Peer& p, const simjava::ScriptSide::Call&) {
            // Runs while the native side is still waiting inside the call to f, which makes the
            // evaluation nested.
            const JV inner = s.evaluate(p, pc.context, u"g(0) + 1");
            order.push_back("evaluate");
            // The integer value is read from the handle field: 41 + 1 gives 42.
            return JV::integer(inner.handle + 1);
        });
        side.setProperty(peer, pc.context, pc.global, u"f", JV::javaFunction(f, pc.global));
        side.setProperty(peer, pc.context, pc.global, u"g", JV::javaFunction(g, pc.global));
        result = side.evaluate(peer, pc.context, u"f()");
        order.push_back("f");
        done = true;
    });
    announceMainFrame(*player, *page);
    pumpUntil([&] { return done.load(); });
    EXPECT_EQ(result, JV::integer(42));
    // g is answered first, then the inner evaluation returns, then f.
    EXPECT_EQ(order, (std::vector<std::string>{"g", "evaluate", "f"}));
    player.reset();
    page.reset();
}

// The order in which the tests above may end: the page's end has released extension objects
// (0x8002) and the Java side's script returns before it read them. The native side reads the end
// of the channel and closes the bridge; its read is never reset (which would end the process).
TEST_F(ScriptBridgeJavaTest, AScriptReturningWithReleasesUnreadClosesTheBridge) {
    std::atomic<bool> released{false};
    // The Java side waits until the releases have been posted and then returns without reading
    // them.
    auto* b = connect<DOMBridge>([&](simjava::Peer&) {
        while (!released) std::this_thread::yield();
    });
    // Three releases are posted while the Java side's script is still running.
    for (int javaId = 1; javaId <= 3; ++javaId) b->releaseJavaObject(javaId);
    released = true;
    // Pumps until the native side has seen the channel end and closed the bridge.
    pumpUntil([&] { return !b->isConnected(); });
}

// The Java side disposes of the player while a page's call waits for it: the wait ends without
// an answer, the script sees the failure, and the player goes afterwards.
TEST_F(ScriptBridgeJavaTest, PlayerDisposedDuringAWait) {
    ztest::RecordingClient client;
    auto page = std::make_unique<WebPage>(&client, WebString("dispose"), Zephrin::WebKit::IntRect{{0, 0}, {10, 10}});
    // Ownership is taken from the unique_ptr, and the player is deleted below through Player::find
    // instead.
    Player* player = ztest::makePlayer(43, page.get()).release();
    const int playerHandle = player->handle();
    std::atomic<bool> done{false};
    JV result;
    connect<DOMBridge>([&](simjava::Peer& peer) {
        simjava::ScriptSide side;
        peer.onRequest([&](simjava::Peer& p, const simjava::Peer::Received& r, DataListWriter& reply) {
            // Instead of replying, the Java side posts 0x201 with the player handle and returns
            // false, so the native wait ends with no answer.
            if (r.header.type() == 0x809A) {  // dispose instead of answering
                DataListWriter w;
                w.writeInt32(playerHandle);
                p.post(0x201, &w);
                return false;
            }
            return side.answer(p, r, reply);
        });
        simjava::ScriptSide::PageContext pc;
        side.getPageContext(peer, playerHandle, pc);
        // h is never answered, since its call request is caught above before the script side sees
        // it.
        side.setProperty(peer, pc.context, pc.global, u"h", JV::javaFunction(side.addFunction(nullptr), pc.global));
        result = side.evaluate(peer, pc.context, u"try { h(); 'answered' } catch (e) { e }");
        done = true;
    });
    announceMainFrame(*player, *page);
    pumpUntil([&] { return done.load(); });
    // The script's catch receives the failure text of the unanswered call.
    EXPECT_EQ(result, JV::string(u"SCRIPT_JAVA_INVOKE_FUNCTION failed"));
    // The page has no client to hear its deferral end; the player waits for deletion.
    if (Player* still = Player::find(playerHandle); still != nullptr) {
        EXPECT_TRUE(still->disposePending());
        delete still;
    }
    // The page goes after the player, the same order Page keeps.
    page.reset();
}

}  // namespace
