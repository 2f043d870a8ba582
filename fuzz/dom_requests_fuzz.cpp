// The DOM bridge's dispatcher with random request ids and payloads over a small loaded page,
// answered by the engine stand-in's own members: one bridge for the run; per input the first byte
// picks the page (a small one, a form with every control, a table with every section) and six of
// its objects are registered anew (the document, four of its nodes, an event) and every aligned
// payload word of 1 to 6 names the k-th of them; then operations of [selector, id - 0x8000 (16
// bits, taken modulo the range), payload length, payload...]: a request in the DOM range or the
// free message 0x8001. Every member reply must be a well-formed exception block, and once the
// input's handles are freed every engine object of the input must be gone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dom/DOMBridge.h"
#include "dom_pages.h"
#include "simengine/dom.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::DOMBridge;
namespace dom = simengine::dom;

DataListReader* readerOver(const std::uint8_t* data, std::size_t size, const int (&fixture)[6]) {
    auto* copy = static_cast<std::uint8_t*>(zlibc::malloc(size + 1));
    if (size > 0) std::memcpy(copy, data, size);
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        std::int32_t word = 0;
        std::memcpy(&word, copy + at, 4);
        if (word >= 1 && word <= 6) std::memcpy(copy + at, &fixture[word - 1], 4);
    }
    return new DataListReader(copy, size);
}

DOMBridge& bridge() {
    static DOMBridge* b = new DOMBridge;
    return *b;
}

const char kPage[] =
    "<!DOCTYPE html><html><head><title>t</title></head><body><div id=\"a\" class=\"x\">one<p>two</p>"
    "<!--c--></div><input type=\"text\"><span>s</span></body></html>";

// The n-th element of the tag under `root` (null when there is none).
dom::Object* element(dom::Object* root, const char16_t* tag, int nth = 0) {
    for (dom::Object* n : dom::descendants(root))
        if (n->nodeType == 1 && n->localName == tag && nth-- == 0) return n;
    return nullptr;
}

void run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // The stand-in's own members answer (no probe): the page as the loader makes it.
    const int pick = data[0] % 3;
    ++data;
    --size;
    dom::Ref doc = dom::loadDocument(pick == 0 ? kPage : pick == 1 ? dompages::kForm : dompages::kTable,
                                     "test:fuzz.html");
    dom::Object* nodes[4];
    if (pick == 0) {
        dom::Object* div = element(doc.get(), u"div");
        nodes[0] = element(doc.get(), u"body");
        nodes[1] = div;
        nodes[2] = div->children.front();
        nodes[3] = div->attributes.front();
    } else if (pick == 1) {
        nodes[0] = element(doc.get(), u"form");
        nodes[1] = element(doc.get(), u"select");
        nodes[2] = element(doc.get(), u"input", 16);  // the checkbox
        nodes[3] = element(doc.get(), u"option", 2);
    } else {
        nodes[0] = element(doc.get(), u"table");
        nodes[1] = element(doc.get(), u"tbody");
        nodes[2] = element(doc.get(), u"tr");
        nodes[3] = element(doc.get(), u"td", 1);
    }
    dom::Ref event = dom::makeObject(dom::Kind::Event, 0);
    dom::initEvent(event.get(), pick == 1 ? u"click" : u"x", true, true);
    DOMBridge& bridge = ::bridge();
    DataListWriter sink;
    bridge.writeObject(sink, doc.get(), 0x8189);
    for (dom::Object* n : nodes) bridge.writeObject(sink, n, 0x8106);
    bridge.writeObject(sink, event.get(), 0x82F5);
    int fixture[6];
    void* objects[6] = {doc.get(), nodes[0], nodes[1], nodes[2], nodes[3], event.get()};
    for (int i = 0; i < 6; ++i) fixture[i] = bridge.handleOf(objects[i]);

    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint8_t selector = data[at];
        const auto id = static_cast<std::uint16_t>(0x8000 + ((data[at + 1] | (data[at + 2] << 8)) % 0x5E6));
        std::size_t n = data[at + 3];
        at += 4;
        if (n > size - at) n = size - at;
        DataListReader* reader = readerOver(data + at, n, fixture);
        at += n;
        if (selector % 4 == 0) {
            bridge.onMessageReceived(0x8001, *reader);
        } else {
            DataListWriter reply;
            bridge.onRequestReceived(id, *reader, reply);
            const std::uint8_t* r = reply.data();
            if (id >= 0x8100) {
                // An exception block always leads; an exception carries nothing after its code.
                if (reply.size() == 0 || r[0] > 1 || (r[0] == 1 && reply.size() != 5)) std::abort();
            }
        }
        delete reader;
    }
    const std::vector<int> held = bridge.handles();
    DataListWriter freed;
    freed.writeInt32Array(static_cast<int>(held.size()), held.data());
    const unsigned length = freed.size();
    DataListReader all(freed.data(true), length);
    bridge.onMessageReceived(0x8001, all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int live = dom::liveObjects();
    run(data, size);
    if (dom::liveObjects() != live) std::abort();
    return 0;
}
