// The DOM bridge in process: a string getter (nodeName) and a 1 KB string setter (textContent)
// through the generated handler against a hand-written handler of the same row; the registry's
// first writes of 100,000 objects and the one 0x8001 that frees them against std::unordered_map
// insert and erase with a binding allocated per object (on the same heap as the bridge's); a walk
// and a style declaration's getPropertyValue through the dispatch against direct binding calls;
// every request row once, answered by the probe, against as many requests of one row; 1,000 input
// value setters through the dispatch against the same binding calls made directly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "dom/DOMBridge.h"
#include "dom/DOMRequest.h"
#include "ratio_reporter.h"
#include "simengine/dom.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::DOMBridge;
namespace dom = simengine::dom;

// The document and div most benchmarks use. writeObject registers the div with type 0x8106 only
// for its side effect on the bridge; the written bytes are dropped and the handle is read back
// with handleOf.
struct Page {
    dom::Ref doc = dom::makeDocument(true);
    dom::Ref div = dom::makeElement(doc.get(), u"http://www.w3.org/1999/xhtml", u"div");
    DOMBridge bridge;
    int handle = 0;
    Page() {
        DataListWriter w;
        bridge.writeObject(w, div.get(), 0x8106);
        handle = bridge.handleOf(div.get());
    }
};
// Allocated once and never deleted, so the bridge and its registrations last for the whole program
// and are not destroyed at exit.
Page& page() {
    static Page* p = new Page;
    return *p;
}

// Builds a request payload: the handle, then a string of stringUnits 'x' units when stringUnits is
// not negative. Passing 512 gives 1 KB of UTF-16.
std::vector<std::uint8_t> payloadFor(int handle, int stringUnits) {
    DataListWriter w;
    w.writeInt32(handle);
    if (stringUnits >= 0) {
        std::u16string s(static_cast<std::size_t>(stringUnits), u'x');
        w.writeWideString(stringUnits, s.data());
    }
    return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
}

// The same row written out by hand (the same checks), called as directly as the generated one.
void handWritten(DOMBridge& bridge, std::uint16_t id, DataListReader& in, DataListWriter& out) {
    // Checks in the same order as the generated handler. A missing entry or binding replies 1 then
    // 8; a type not derived from 0x8106 replies 1 then 17. Only two ids are told apart: 0x8119
    // reads the name and any other id sets text content.
    const DOMBridge::Entry* entry = bridge.find(in.readInt32());
    if (entry == nullptr || entry->binding == nullptr || !DOMBridge::derivesFrom(entry->type, 0x8106)) {
        out.writeUInt8(1);
        out.writeInt32(entry == nullptr || entry->binding == nullptr ? 8 : 17);
        return;
    }
    WebDOMNode node(entry->binding->engineObject());
    Zephrin::Bridge::DOMRequestScope scope(bridge, true);
    if (id == 0x8119) {
        const Zephrin::WebKit::DOMStringValue name = node.nodeName();
        // When an exception is pending, it has been written as the reply and the name is not
        // written.
        if (bridge.writePendingException(out)) return;
        Zephrin::Bridge::writeString(out, name);
    } else {
        node.setTextContent(Zephrin::Bridge::readString(in));
        bridge.writePendingException(out);
    }
}

template <bool Generated>
void run(benchmark::State& state, std::uint16_t id, int stringUnits) {
    Page& p = page();
    const std::vector<std::uint8_t> payload = payloadFor(p.handle, stringUnits);
    for (auto _ : state) {
        void* copy = zlibc::malloc(payload.size());
        std::memcpy(copy, payload.data(), payload.size());
        DataListReader in(copy, payload.size());
        DataListWriter out;
        // The handler table is indexed by id minus 0x8000. For example, 0x8119 is entry 0x119
        // (281) and 0x812A is entry 0x12A (298).
        if constexpr (Generated) Zephrin::Bridge::kDOMRequestHandlers[id - 0x8000](p.bridge, in, out);
        else handWritten(p.bridge, id, in, out);
        benchmark::DoNotOptimize(out.size());
    }
}

// -1 sends only the handle; 512 adds a 512-unit string.
void BM_NodeNameGenerated(benchmark::State& s) { run<true>(s, 0x8119, -1); }
void BM_NodeNameHandWritten(benchmark::State& s) { run<false>(s, 0x8119, -1); }
void BM_TextContent1KGenerated(benchmark::State& s) { run<true>(s, 0x812A, 512); }
void BM_TextContent1KHandWritten(benchmark::State& s) { run<false>(s, 0x812A, 512); }
BENCHMARK(BM_NodeNameGenerated);
BENCHMARK(BM_NodeNameHandWritten);
BENCHMARK(BM_TextContent1KGenerated);
BENCHMARK(BM_TextContent1KHandWritten);

constexpr int kObjects = 100000;

// 100,000 NodeList objects made once and kept alive. Both registry benchmarks register and drop
// the same objects every iteration.
std::vector<dom::Ref>& objects() {
    static auto* v = [] {
        auto* list = new std::vector<dom::Ref>;
        for (int i = 0; i < kObjects; ++i) list->push_back(dom::makeObject(dom::Kind::NodeList, 0));
        return list;
    }();
    return *v;
}

// Each iteration registers every object, then frees all their handles in one 0x8001 message. The
// registry should end each iteration as it began.
void BM_RegistryWriteAndFree(benchmark::State& state) {
    auto& list = objects();
    DOMBridge& bridge = page().bridge;
    for (auto _ : state) {
        DataListWriter sink;
        std::vector<std::int32_t> handles;
        handles.reserve(kObjects);
        for (const dom::Ref& o : list) {
            bridge.writeObject(sink, o.get(), 0x812F);
            std::int32_t handle;
            // The handle is read as the four bytes ending two bytes before the end of what this
            // writeObject call appended. For example, if the writer now holds N bytes, the handle
            // sits at N-6..N-3.
            std::memcpy(&handle, sink.data() + sink.size() - 6, 4);
            handles.push_back(handle);
        }
        DataListWriter freed;
        freed.writeInt32Array(kObjects, handles.data());
        // The length is taken before data(true) is called. Every place in this file that hands a
        // writer's buffer to a reader keeps that order.
        const unsigned length = freed.size();
        DataListReader in(freed.data(true), length);
        bridge.onMessageReceived(0x8001, in);
    }
}
BENCHMARK(BM_RegistryWriteAndFree)->Unit(benchmark::kMillisecond);

// Anchor: a counter starting at 1 maps to a binding made per object. The entries are then looked
// up, deleted with deleteWrapper and erased in reverse order.
void BM_UnorderedMapWithBindings(benchmark::State& state) {
    auto& list = objects();
    for (auto _ : state) {
        std::unordered_map<int, WebDOMObject*> map;
        std::vector<std::int32_t> handles;
        handles.reserve(kObjects);
        int next = 0;
        for (const dom::Ref& o : list) {
            map.emplace(++next, Zephrin::Bridge::makeBinding<WebDOMNodeList>(o.get()));
            handles.push_back(next);
        }
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
            auto found = map.find(*it);
            DOMBridge::deleteWrapper(found->second, 0x812F);
            map.erase(found);
        }
    }
}
BENCHMARK(BM_UnorderedMapWithBindings)->Unit(benchmark::kMillisecond);

// A walk of 10,000 nodes by firstChild and nextSibling: through the dispatcher (each step a
// request with its payload read and its reply written) against the same binding calls made
// directly with the same registry writes. The handles are freed after each walk.
constexpr int kWalkNodes = 10000;

// Built once. Counting the document and body as 2, each pass adds a paragraph and its text. 4,999
// passes bring the count to exactly 10,000, the number the walk checks for.
dom::Object* walkTree() {
    static dom::Ref* doc = [] {
        auto* d = new dom::Ref(dom::makeDocument(true));
        dom::Ref body = dom::makeElement(d->get(), u"http://www.w3.org/1999/xhtml", u"body");
        dom::append(d->get(), body.get());
        // Rows of ten paragraphs with a text each: two levels below the body.
        int made = 2;
        while (made < kWalkNodes) {
            dom::Ref p = dom::makeElement(d->get(), u"http://www.w3.org/1999/xhtml", u"p");
            dom::append(body.get(), p.get());
            dom::Ref t = dom::makeText(d->get(), u"x");
            dom::append(p.get(), t.get());
            made += 2;
        }
        return d;
    }();
    return doc->get();
}

// Reads four raw bytes in native order at `at`. The result is 0 when no node was written.
int handleIn(DataListWriter& out, std::size_t at) {
    int handle = 0;
    std::memcpy(&handle, out.data() + at, 4);
    return handle;
}

// Frees every handle taken in one walk with a single 0x8001 message and empties the list. The next
// walk then starts with no handles held.
void freeAll(DOMBridge& bridge, std::vector<std::int32_t>& held) {
    DataListWriter freed;
    freed.writeInt32Array(static_cast<int>(held.size()), held.data());
    const unsigned length = freed.size();
    DataListReader in(freed.data(true), length);
    bridge.onMessageReceived(0x8001, in);
    held.clear();
}

template <bool ThroughDispatch>
void walk(benchmark::State& state) {
    dom::Object* root = walkTree();
    DOMBridge& bridge = page().bridge;
    std::vector<std::int32_t> held;
    held.reserve(kWalkNodes);
    std::vector<int> stack;
    int visited = 0;
    for (auto _ : state) {
        DataListWriter first;
        // The walk starts from the document, registered with type 0x8189. Its handle is at offset
        // 0 of that writer.
        bridge.writeObject(first, root, 0x8189);
        stack.assign(1, handleIn(first, 0));
        held.push_back(stack.back());
        visited = 0;
        while (!stack.empty()) {
            const int node = stack.back();
            stack.pop_back();
            ++visited;
            for (std::uint16_t id : {std::uint16_t{0x8122}, std::uint16_t{0x811F}}) {  // nextSibling, firstChild
                DataListWriter out;
                if constexpr (ThroughDispatch) {
                    DataListWriter request;
                    request.writeInt32(node);
                    const unsigned length = request.size();
                    DataListReader in(request.data(true), length);
                    bridge.onRequestReceived(id, in, out);
                } else {
                    // The direct path makes the same scope, lookup, binding call, exception check
                    // and registry write. Only the request encoding and dispatch are left out of
                    // it.
                    Zephrin::Bridge::DOMRequestScope scope(bridge, true);
                    const WebDOMNode target(bridge.find(node)->object);
                    const WebDOMNode next = id == 0x8122 ? target.nextSibling() : target.firstChild();
                    if (!bridge.writePendingException(out)) bridge.writeObject(out, next.engineObject(), 0x8106);
                }
                // Both variants read the next handle at offset 1 of their reply.
                const int next = handleIn(out, 1);
                if (next != 0) {
                    stack.push_back(next);
                    held.push_back(next);
                }
            }
        }
        freeAll(bridge, held);
    }
    // Checks only the last iteration's count, since `visited` is reset at the start of each walk.
    if (visited != kWalkNodes) state.SkipWithError("the walk missed nodes");
}

void BM_WalkThroughDispatch(benchmark::State& s) { walk<true>(s); }
void BM_WalkDirect(benchmark::State& s) { walk<false>(s); }
BENCHMARK(BM_WalkThroughDispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkDirect)->Unit(benchmark::kMillisecond);

// getPropertyValue of an inline style declaration (the third of five properties): the request
// through the dispatcher (target and string read, the reply's string written) against the binding
// member called directly with the same string.
struct Style {
    // A body element whose inline style holds five properties. Its style declaration comes from an
    // engine invoke and is registered with type 0x81D2. The request, the handle and the five units
    // "color", is encoded once for reuse.
    dom::Ref declaration;
    int handle = 0;
    std::vector<std::uint8_t> payload;
    Style() {
        dom::Ref body = dom::makeElement(page().doc.get(), u"http://www.w3.org/1999/xhtml", u"body");
        dom::setAttribute(body.get(), u"style", u"margin: 0; padding: 1px 2px; color: red; width: 50%; top: 3em");
        declaration = dom::Ref(static_cast<dom::Object*>(dom::invoke("HTMLElement", "style", body.get(), {}).object()));
        DataListWriter w;
        page().bridge.writeObject(w, declaration.get(), 0x81D2);
        handle = page().bridge.handleOf(declaration.get());
        DataListWriter request;
        request.writeInt32(handle);
        request.writeWideString(5, u"color");
        payload.assign(request.data(), request.data() + request.size());
    }
};
Style& style() {
    static Style* s = new Style;
    return *s;
}

void BM_GetPropertyValueDispatch(benchmark::State& state) {
    Style& s = style();
    for (auto _ : state) {
        void* copy = zlibc::malloc(s.payload.size());
        std::memcpy(copy, s.payload.data(), s.payload.size());
        DataListReader in(copy, s.payload.size());
        DataListWriter out;
        // Each iteration sends request 0x81D3 through the dispatcher over a fresh heap copy of the
        // payload, as `run` does.
        page().bridge.onRequestReceived(0x81D3, in, out);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_GetPropertyValueDispatch);

void BM_GetPropertyValueDirect(benchmark::State& state) {
    Style& s = style();
    const WebDOMCSSStyleDeclaration declaration(s.declaration.get());
    const std::u16string name = u"color";
    for (auto _ : state) {
        // Builds the string from the same five units each iteration, as the dispatcher must do
        // from the payload.
        const Zephrin::WebKit::DOMStringValue value =
            declaration.getPropertyValue(Zephrin::WebKit::DOMStringValue(reinterpret_cast<const unsigned short*>(name.data()), 5));
        benchmark::DoNotOptimize(value.length());
    }
}
BENCHMARK(BM_GetPropertyValueDirect);

// Every row of the request table once, each with a payload of its argument types and the probe
// answering every member, against the same number of requests of one row (nodeName): what the
// spread over the ids costs beyond one index into the handler table.
struct RowPayloads {
    // ids[i] goes with payloads[i]. `objects` keeps a reference to every object registered for the
    // payloads, so their handles stay valid.
    std::vector<std::uint16_t> ids;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<dom::Ref> objects;
};

RowPayloads& rowPayloads() {
    static RowPayloads* rows = [] {
        auto* out = new RowPayloads;
        DOMBridge& bridge = page().bridge;
        std::map<int, int> handleOfType;
        // Makes, registers and caches one object per type, so repeated types reuse the same
        // handle.
        auto registered = [&](int type) {
            auto found = handleOfType.find(type);
            if (found != handleOfType.end()) return found->second;
            dom::Ref o = dom::makeObject(dom::Kind::Other, 0);
            out->objects.push_back(o);
            DataListWriter w;
            bridge.writeObjectWithType(w, o.get(), static_cast<std::uint16_t>(type));
            return handleOfType[type] = bridge.handleOf(o.get());
        };
        // Linear search of the class-name table; a name it does not find falls back to type
        // 0x85E6.
        auto typeOf = [](const std::string& name) {
            for (int i = 0; i < Zephrin::Bridge::kDOMClassNameCount; ++i)
                if (name == Zephrin::Bridge::kDOMClassNames[i].name) return static_cast<int>(Zephrin::Bridge::kDOMClassNames[i].type);
            return 0x85E6;
        };
        // Each payload is the target's handle followed by one value per space-separated word of
        // the row's arguments. For example, "int string bool" writes 5, a one-unit string and 1.
        // Any word not matched is taken as a class name and writes a handle of that type.
        for (int i = 0; i < Zephrin::Bridge::kDOMRequestRowCount; ++i) {
            const auto& row = Zephrin::Bridge::kDOMRequestRows[i];
            DataListWriter w;
            w.writeInt32(registered(row.target));
            std::string word;
            // A word ends at a space or at the terminating NUL. Empty words, such as those between
            // two spaces, write nothing. The loop breaks only after the final word is handled.
            for (const char* c = row.arguments;; ++c) {
                if (*c != ' ' && *c != '\0') {
                    word += *c;
                    continue;
                }
                if (word == "int" || word == "listener" || word == "filter") w.writeInt32(5);
                else if (word == "bool") w.writeUInt8(1);
                else if (word == "ushort") w.writeUInt16(3);
                else if (word == "float") w.writeFloat(1.5f);
                else if (word == "int64") w.writeInt64(7);
                else if (word == "string") w.writeWideString(1, u"s");
                else if (!word.empty()) w.writeInt32(registered(typeOf(word)));
                word.clear();
                if (*c == '\0') break;
            }
            out->ids.push_back(row.id);
            out->payloads.emplace_back(w.data(), w.data() + w.size());
        }
        return out;
    }();
    return *rows;
}

template <bool Spread>
void probedRows(benchmark::State& state) {
    RowPayloads& rows = rowPayloads();
    DOMBridge& bridge = page().bridge;
    const std::vector<std::uint8_t> one = payloadFor(page().handle, -1);
    dom::resetProbe();
    dom::probe().enabled = true;
    for (auto _ : state) {
        for (std::size_t i = 0; i < rows.ids.size(); ++i) {
            const std::vector<std::uint8_t>& payload = Spread ? rows.payloads[i] : one;
            void* copy = zlibc::malloc(payload.size() + 1);
            std::memcpy(copy, payload.data(), payload.size());
            DataListReader in(copy, payload.size());
            DataListWriter out;
            bridge.onRequestReceived(Spread ? rows.ids[i] : std::uint16_t{0x8119}, in, out);
            benchmark::DoNotOptimize(out.size());
        }
        // The probe's call log is cleared every iteration so it does not grow with the iteration
        // count.
        dom::probe().calls.clear();
    }
    dom::resetProbe();
    state.counters["requests"] = static_cast<double>(rows.ids.size());
}
void BM_EveryRowProbed(benchmark::State& s) { probedRows<true>(s); }
void BM_OneRowProbed(benchmark::State& s) { probedRows<false>(s); }
BENCHMARK(BM_EveryRowProbed);
BENCHMARK(BM_OneRowProbed);

// 1,000 inputs' value setters (0x83E8, a 16-unit string each) through the dispatch against the
// same binding calls made directly with the same string built from the same units.
constexpr int kInputs = 1000;

// 1,000 input elements on their own document. Each is registered on the page's bridge with type
// 0x8106, and its handle is kept for the setter requests.
struct Inputs {
    dom::Ref doc = dom::makeDocument(true);
    std::vector<dom::Ref> inputs;
    std::vector<int> handles;
    Inputs() {
        for (int i = 0; i < kInputs; ++i) {
            inputs.push_back(dom::makeElement(doc.get(), u"http://www.w3.org/1999/xhtml", u"input"));
            DataListWriter w;
            page().bridge.writeObject(w, inputs.back().get(), 0x8106);
            handles.push_back(page().bridge.handleOf(inputs.back().get()));
        }
    }
};
Inputs& inputs() {
    static Inputs* i = new Inputs;
    return *i;
}

template <bool ThroughDispatch>
void setValues(benchmark::State& state) {
    Inputs& all = inputs();
    DOMBridge& bridge = page().bridge;
    const std::u16string value = u"0123456789abcdef";
    for (auto _ : state) {
        for (int handle : all.handles) {
            DataListWriter out;
            if constexpr (ThroughDispatch) {
                DataListWriter request;
                request.writeInt32(handle);
                request.writeWideString(static_cast<int>(value.size()), value.data());
                const unsigned length = request.size();
                DataListReader in(request.data(true), length);
                bridge.onRequestReceived(0x83E8, in, out);
            } else {
                Zephrin::Bridge::DOMRequestScope scope(bridge, true);
                const WebDOMHTMLInputElement input(bridge.find(handle)->object);
                input.setValue(Zephrin::WebKit::DOMStringValue(reinterpret_cast<const unsigned short*>(value.data()),
                                                               static_cast<int>(value.size())));
                bridge.writePendingException(out);
            }
            benchmark::DoNotOptimize(out.size());
        }
    }
}
void BM_InputValuesThroughDispatch(benchmark::State& s) { setValues<true>(s); }
void BM_InputValuesDirect(benchmark::State& s) { setValues<false>(s); }
BENCHMARK(BM_InputValuesThroughDispatch);
BENCHMARK(BM_InputValuesDirect);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("time ratios, ours / anchor (goal <= 1.00):\n");
    reporter.printRatio("nodeName generated / hand-written", "BM_NodeNameGenerated", "BM_NodeNameHandWritten");
    reporter.printRatio("textContent 1 KB generated / hand-written", "BM_TextContent1KGenerated",
                        "BM_TextContent1KHandWritten");
    reporter.printRatio("registry / unordered_map", "BM_RegistryWriteAndFree", "BM_UnorderedMapWithBindings");
    // 1.11 is the ratio inverse of 0.9: 1 / 0.9 ≈ 1.11.
    std::printf("time ratio, ours / anchor (goal <= 1.11, a speed of at least 0.9 of the direct walk):\n");
    reporter.printRatio("10,000-node walk through the dispatch / direct binding calls", "BM_WalkThroughDispatch",
                        "BM_WalkDirect");
    std::printf("time ratio, ours / anchor (goal <= 1.11, a speed of at least 0.9 of the direct call):\n");
    reporter.printRatio("getPropertyValue through the dispatch / direct binding call", "BM_GetPropertyValueDispatch",
                        "BM_GetPropertyValueDirect");
    reporter.printRatio("1,000 input value setters through the dispatch / direct binding calls",
                        "BM_InputValuesThroughDispatch", "BM_InputValuesDirect");
    std::printf("time ratio, ours / anchor (goal <= 1.05):\n");
    reporter.printRatio("every request row once, probed / as many requests of one row", "BM_EveryRowProbed",
                        "BM_OneRowProbed");
    benchmark::Shutdown();
    return 0;
}
