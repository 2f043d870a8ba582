// The script bridge's value reader and its requests with random bytes, over a page of the
// engine stand-in made anew for every input (so that what an input makes goes with it, and the
// fuzzer's leak check stays on): the first byte picks the reader (a value, the exception
// check, or a request 0x8081/0x8083-0x808B in the page's context with the bytes as its payload;
// never an evaluation); every aligned payload word of 1 to 3 names the page's context, its
// global object and an object handed out before. Property accesses on extension objects ask a
// Java side that is not there (the modal request fails at once). A failed read must leave an
// exception; what the input got protected is released after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dom/DOMBridge.h"
#include "dom/ScriptBridge.h"
#include "engine/WebPage.h"
#include "players/Player.h"
#include "recording_client.h"
#include "simengine/control.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ScriptHandleTable;
using Zephrin::WebKit::ScriptContext;
using Zephrin::WebKit::ScriptValue;

// A page and what the inputs find in it.
struct Fixture {
    Zephrin::Bridge::DOMBridge& bridge;
    ztest::RecordingClient client;  // a deferred page tells its client
    Zephrin::WebKit::WebPage page{&client, Zephrin::WebKit::WebString("fuzz"), {{0, 0}, {10, 10}}};
    Zephrin::Runtime::Player player{1, &page};
    std::int32_t words[3] = {};
    ScriptContext* context = nullptr;

    void ask(std::uint16_t id, DataListWriter& payload, DataListReader& answer) {
        const unsigned n = payload.size();
        DataListReader in(payload.data(true), n);
        DataListWriter out;
        bridge.onRequestReceived(id, in, out);
        const unsigned m = out.size();
        answer.reset(out.data(true), m);
    }
    explicit Fixture(Zephrin::Bridge::DOMBridge& b) : bridge(b) {
        context = static_cast<ScriptContext*>(page.scriptContext());
        DataListWriter w;
        w.writeInt32(player.handle());
        DataListReader r;
        ask(0x8080, w, r);
        words[0] = r.readInt32();
        words[1] = r.readInt32();
        DataListWriter e;
        e.writeInt32(words[0]);
        const char16_t script[] = u"({a: [1, 'x'], n: 2.5, d: new Date(3), f: function () {}})";
        e.writeWideString(static_cast<int>(sizeof script / 2 - 1), script);
        DataListReader v;
        ask(0x8082, e, v);
        v.readUInt8();
        words[2] = v.readInt32();
    }
    // What the input got protected is released, as the Java side would; the page's own handles go.
    ~Fixture() {
        Zephrin::Bridge::ScriptBridge& script = *bridge.scriptBridge();
        for (int handle : script.handles().handles(ScriptHandleTable::kProtected)) script.objectFreed(context, handle);
        script.handles().dropRoles(words[0], ScriptHandleTable::kContext);
        script.handles().dropRoles(words[1], ScriptHandleTable::kGlobalObject);
    }
};

Zephrin::Bridge::DOMBridge& domBridge() {
    static auto* b = new Zephrin::Bridge::DOMBridge;
    return *b;
}

DataListReader* readerOver(const Fixture& f, const std::uint8_t* data, std::size_t size, const std::int32_t* prefix) {
    const std::size_t extra = prefix != nullptr ? 4 : 0;
    auto* copy = static_cast<std::uint8_t*>(zlibc::malloc(size + extra + 1));
    if (prefix != nullptr) std::memcpy(copy, prefix, 4);
    if (size > 0) std::memcpy(copy + extra, data, size);
    for (std::size_t at = extra; at + 4 <= size + extra; at += 4) {
        std::int32_t word = 0;
        std::memcpy(&word, copy + at, 4);
        if (word >= 1 && word <= 3) std::memcpy(copy + at, &f.words[word - 1], 4);
    }
    return new DataListReader(copy, size + extra);
}

// One input over a page of its own; the page and what the input got protected go at the end.
void runOne(const std::uint8_t* data, std::size_t size) {
    Fixture f(domBridge());
    Zephrin::Bridge::ScriptBridge& bridge = *f.bridge.scriptBridge();
    const std::uint8_t mode = data[0] % 3;
    if (mode == 2) {
        static const std::uint16_t kIds[] = {0x8081, 0x8083, 0x8084, 0x8085, 0x8086,
                                             0x8087, 0x8088, 0x8089, 0x808A, 0x808B};
        DataListReader* in = readerOver(f, data + 2, size - 2, &f.words[0]);
        DataListWriter reply;
        f.bridge.onRequestReceived(kIds[data[1] % 10], *in, reply);
        delete in;
    } else {
        DataListReader* in = readerOver(f, data + 1, size - 1, nullptr);
        ScriptValue* exception = nullptr;
        if (mode == 0) {
            ScriptValue* value = bridge.readScriptObject(*in, f.context, &exception);
            if (value == nullptr && exception == nullptr) std::abort();
            DataListWriter out;
            bridge.writeScriptObject(out, f.context, value != nullptr ? value : exception);
        } else if (bridge.checkForExceptions(*in, f.context, &exception) && exception == nullptr) {
            std::abort();
        }
        delete in;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    runOne(data, size);
    simengine::clearCalls();  // the stand-in's call record would grow through the run
    return 0;
}
