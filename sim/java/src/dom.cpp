// The Java side's walk of a page's DOM (simjava/dom.h).
#include "simjava/dom.h"

#include <cstdio>
#include <vector>

#include "zlibc/stdlib.h"

namespace simjava {
namespace {

using hollowreed::bridge::DataListWriter;

// Walks the DOM over Peer calls, one request per node property. It records in held every nonzero
// object handle it is handed, so dumpDocument can post them all in one message at the end.
class Walker {
public:
    explicit Walker(Peer& peer) : peer_(peer) {}

    // One request on a handle; the reply's reader, or null.
    std::unique_ptr<hollowreed::bridge::DataListReader> ask(std::uint16_t id, std::int32_t handle) {
        DataListWriter w;
        w.writeInt32(handle);
        Peer::Received r;
        // Waits up to 10000 ms for the reply; any status other than kOk counts as failure.
        if (peer_.call(id, &w, r, 10000) != Peer::Status::kOk) return nullptr;
        auto in = r.reader();
        // Replies to request ids from 0x8100 upward start with a status byte, and a nonzero one
        // means the request failed. Lower ids have no such byte, so their reader starts at the
        // payload.
        if (id >= 0x8100 && in->readUInt8() != 0) return nullptr;
        return in;
    }
    bool object(std::uint16_t id, std::int32_t handle, std::int32_t& out) {
        auto in = ask(id, handle);
        if (in == nullptr) return false;
        // The reply is an object handle followed by a 16-bit field that is read and dropped. A
        // zero handle means no object, as for a last sibling, and is not kept.
        out = in->readInt32();
        in->readUInt16();
        if (out != 0) held.push_back(out);
        return true;
    }
    bool text(std::uint16_t id, std::int32_t handle, std::string& out, bool& isNull) {
        auto in = ask(id, handle);
        if (in == nullptr) return false;
        int length = 0;
        char16_t* chars = in->readWideString(&length);
        isNull = chars == nullptr;
        for (int i = 0; i < length; ++i) {
            const char16_t c = chars[i];
            if (c == u'"' || c == u'\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == u'\n') {
                out += "\\n";
            } else if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
                out += b;
            }
        }
        zlibc::free(chars);
        return true;
    }
    bool walk(std::int32_t node, int depth, std::string& out) {
        std::string name;
        bool isNull = false;
        if (!text(0x8119, node, name, isNull)) return false;  // nodeName
        auto type = ask(0x811C, node);                       // nodeType
        if (type == nullptr) return false;
        const int nodeType = type->readUInt16();
        // Each level of depth indents by two spaces, so a grandchild's line starts with four.
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
        out += name;
        // Only for these four node types is the node value also requested, and it is printed
        // quoted after the name.
        if (nodeType == 3 || nodeType == 4 || nodeType == 7 || nodeType == 8) {
            std::string value;
            if (!text(0x811B, node, value, isNull)) return false;  // nodeValue
            out += " \"" + value + "\"";
        }
        out += '\n';
        // A frame, iframe or object element: the document it shows, below it.
        const std::uint16_t contentDocument = name == "IFRAME" ? 0x859B : name == "FRAME" ? 0x8585
                                              : name == "OBJECT"                          ? 0x84BD
                                                                                          : 0;
        // A failed or zero content-document request is passed over, and the walk goes on to the
        // children. Only a failing walk of a returned document aborts.
        std::int32_t shown = 0;
        if (contentDocument != 0 && object(contentDocument, node, shown) && shown != 0 && !walk(shown, depth + 1, out))
            return false;
        std::int32_t child = 0;
        if (!object(0x811F, node, child)) return false;  // firstChild
        // Children are visited in order through firstChild, then nextSibling, each one level
        // deeper. Any failed request stops the whole walk with false, leaving out holding the
        // lines written so far.
        while (child != 0) {
            if (!walk(child, depth + 1, out)) return false;
            std::int32_t next = 0;
            if (!object(0x8122, child, next)) return false;  // nextSibling
            child = next;
        }
        return true;
    }

    std::vector<std::int32_t> held;

private:
    Peer& peer_;
};

}  // namespace

// Asks 0x8000 for the root of the player's document and walks it into out. It then posts every
// collected handle in one 0x8001 array, whether or not the walk succeeded. The early returns
// before the walk post nothing.
bool dumpDocument(Peer& peer, std::int32_t playerHandle, std::string& out) {
    Walker walker(peer);
    auto document = walker.ask(0x8000, playerHandle);
    if (document == nullptr) return false;
    const std::int32_t root = document->readInt32();
    if (root == 0) return false;
    walker.held.push_back(root);
    const bool ok = walker.walk(root, 0, out);
    DataListWriter freed;
    freed.writeInt32Array(static_cast<int>(walker.held.size()), walker.held.data());
    peer.post(0x8001, &freed);
    return ok;
}

}  // namespace simjava
