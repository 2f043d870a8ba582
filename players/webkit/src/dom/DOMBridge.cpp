// The DOM bridge: the handle registry, message 0x8001, the dynamic type of an object, the
// dispatch of DOM requests and the player-level requests.
#include "dom/DOMBridge.h"

#include <new>

#include "dom/DOMRequest.h"
#include "dom/ScriptBridge.h"
#include "engine/Script.h"
#include "engine/WebPage.h"
#include "platform/Platform.h"
#include "players/Player.h"
#include "quemo/log.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

namespace {

// The single live bridge. The constructor sets it and the destructor clears it, and the engine's
// exception callback reaches the bridge only through it.
DOMBridge* gInstance = nullptr;

constexpr DOMInterfaceId kNode = 0x8106;
constexpr DOMInterfaceId kElement = 0x814C;
constexpr DOMInterfaceId kDocument = 0x8189;
constexpr DOMInterfaceId kHTMLElement = 0x8336;
constexpr DOMInterfaceId kHTMLInputElement = 0x83C2;
constexpr DOMInterfaceId kRange = 0x85C7;
constexpr DOMInterfaceId kEventTarget = 0x85E6;
constexpr char kXhtmlNamespace[] = "http://www.w3.org/1999/xhtml";

// Compares the local name against kDOMTags, checking length before content. An unlisted tag gets
// the generic kHTMLElement.
DOMInterfaceId htmlElementType(void* object) {
    const WebKit::DOMStringValue name = WebDOMNode(object).localName();
    const int length = name.length();
    for (int i = 0; i < kDOMTagCount; ++i)
        if (kDOMTags[i].length == length && name.equals(kDOMTags[i].tag)) return kDOMTags[i].type;
    return kHTMLElement;
}

// Only elements in the XHTML namespace get a specific HTML type. Any other namespace gives
// kElement.
DOMInterfaceId elementType(void* object) {
    return WebDOMNode(object).namespaceURI().equals(kXhtmlNamespace) ? htmlElementType(object) : kElement;
}

DOMInterfaceId documentType(void* object) {
    return WebDOMDocument(object).isHTMLDocument() ? 0x8322 : kDocument;
}

// Codes 1 and 9 are refined further by the element and document checks. Codes 2 to 12 each map to
// a fixed id, and any other code falls back to kNode.
DOMInterfaceId nodeType(void* object) {
    switch (WebDOMNode(object).nodeType()) {
    case 1: return elementType(object);
    case 2: return 0x8144;
    case 3: return 0x8168;
    case 4: return 0x816E;
    case 5: return 0x8180;
    case 6: return 0x8179;
    case 7: return 0x8181;
    case 8: return 0x816D;
    case 9: return documentType(object);
    case 10: return 0x816F;
    case 11: return 0x8186;
    case 12: return 0x8176;
    default: return kNode;
    }
}

// The 14 input types whose inputs are edited as text, compared without regard to ASCII case.
bool isTextInputType(const WebKit::DOMStringValue& type) {
    static const char* const kTypes[] = {"text",  "password", "file",   "color",  "date", "datetime", "datetime-local",
                                         "email", "month",    "number", "search", "tel",  "url",      "time"};
    const unsigned short* chars = type.characters();
    const int length = type.length();
    if (chars == nullptr || length <= 0) return false;
    // Both strings must end together. "tex" reaches i == length while candidate[3] is 't', so it
    // fails. "texts" stops at i == 4 on the terminator, while its length is 5, so it fails too.
    for (const char* candidate : kTypes) {
        int i = 0;
        for (; i < length && candidate[i] != '\0'; ++i) {
            unsigned short c = chars[i];
            // Only ASCII capitals are folded, so any non-ASCII character never matches.
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c + 32);
            if (c != static_cast<unsigned char>(candidate[i])) break;
        }
        if (i == length && candidate[i] == '\0') return true;
    }
    return false;
}

}  // namespace

// An exception raised while no bridge exists is dropped.
void domExceptionCallback(int code) {
    DOMBridge* bridge = gInstance;
    if (bridge == nullptr) return;
    bridge->setPendingException(code);
}

// A null from the reader gives a default value. Otherwise the text is copied into the value before
// the reader's buffer is freed.
WebKit::DOMStringValue readString(DataListReader& in) {
    int length = 0;
    char16_t* chars = in.readWideString(&length);
    if (chars == nullptr) return WebKit::DOMStringValue();
    WebKit::DOMStringValue value(reinterpret_cast<const unsigned short*>(chars), length);
    zlibc::free(chars);
    return value;
}

void writeString(DataListWriter& out, const WebKit::DOMStringValue& value) {
    const unsigned short* chars = value.characters();
    const int length = value.length();
    // A negative length is written as 0.
    out.writeWideString(length < 0 ? 0 : length, reinterpret_cast<const char16_t*>(chars));
}

// The nothrow allocation can leave script_ null, and each use below checks for it. gInstance is
// set before the handler is installed, so a callback finds this bridge.
DOMBridge::DOMBridge() {
    script_ = new (std::nothrow) ScriptBridge(this);
    gInstance = this;
    WebKit::setDOMExceptionHandler(&domExceptionCallback);
}

// Wrappers still registered are destroyed with the bridge, and the frames held in frames_ are
// deleted.
DOMBridge::~DOMBridge() {
    delete script_;
    script_ = nullptr;
    if (gInstance == this) gInstance = nullptr;
    objects_.forEach([](int, const Entry& entry) {
        if (entry.binding != nullptr) deleteWrapper(entry.binding, entry.type);
    });
    for (auto& [id, frame] : frames_) delete frame;
}

DOMBridge* DOMBridge::instance() { return gInstance; }

const DOMBridge::Entry* DOMBridge::find(int handle) const {
    return objects_.find(handle);
}

std::vector<int> DOMBridge::handles() const {
    std::vector<int> out;
    out.reserve(objects_.size());
    objects_.forEach([&](int handle, const Entry&) { out.push_back(handle); });
    return out;
}

// Returns 0 for an unregistered object; 0 is never given out as a handle.
int DOMBridge::handleOf(void* object) const {
    const int* handle = handles_.find(object);
    return handle == nullptr ? 0 : *handle;
}

// The next number after the last one given out that is free, wrapping to 1 past the DOM range,
// so a freed number comes back only after the whole range has been used.
int DOMBridge::newHandle() {
    // Before the first wrap, numbers are fresh, so no lookup is made. After it, numbers still in
    // use are skipped. From kLastDOMHandle the next result is 1, or the first free number above 1.
    do {
        if (lastHandle_ >= kLastDOMHandle) {
            lastHandle_ = 1;
            wrapped_ = true;
        } else {
            ++lastHandle_;
        }
    } while (wrapped_ && objects_.find(lastHandle_) != nullptr);
    return lastHandle_;
}

// Returns true with object set, or true with null when handle 0 is sent for a non-target argument.
// On failure it writes the error reply and returns false, so the caller has to stop there. A
// target may not be null.
bool DOMBridge::readObject(DataListReader& in, DataListWriter& out, DOMInterfaceId interfaceId, void*& object,
                           bool target) {
    object = nullptr;
    const int handle = in.readInt32();
    if (handle == 0 && !target) return true;
    const Entry* entry = objects_.find(handle);
    if (entry == nullptr || entry->binding == nullptr) return refuse(out, kNotFoundErr);
    // Walks the registered type's base chain, so a handle registered as a subtype passes for any
    // of its bases.
    if (!derivesFrom(entry->type, interfaceId)) return refuse(out, kTypeMismatchErr);
    object = entry->object;
    return true;
}

// Out of memory for an object's binding or its registry slots: nothing is registered (a null
// binding would answer 8 for ever) and the Java side gets null.
int DOMBridge::abandon(WebDOMObject* binding, DOMInterfaceId type) {
    // Returns 0 so that callers can write it directly as the handle.
    hollowreed::quemo::log(0, "DOMBridge: no memory for a binding of type 0x%x", type);
    if (binding != nullptr) deleteWrapper(binding, type);
    return 0;
}

// Registers an object not registered yet; 0 when there was no memory for it.
int DOMBridge::registerObject(void* object, DOMInterfaceId type) {
    // A null wrapper is a failure only for types that have a binding class; other types register
    // with a null binding. If the second map insert fails, the first is undone, keeping the maps
    // in step.
    WebDOMObject* binding = createWrapper(object, type);
    if (binding == nullptr && hasBindingClass(type)) return abandon(nullptr, type);
    const int handle = newHandle();
    if (!objects_.insert(handle, Entry{binding, type, object})) return abandon(binding, type);
    if (!handles_.insert(object, handle)) {
        objects_.erase(handle);
        return abandon(binding, type);
    }
    return handle;
}

// Writes the handle, then the type id. A null object writes 0 and the static type. A known object
// reuses its handle and the type stored when it was registered, so its type is computed only once.
void DOMBridge::writeObject(DataListWriter& out, void* object, DOMInterfaceId staticType) {
    if (object == nullptr) {
        out.writeInt32(0);
        out.writeUInt16(staticType);
        return;
    }
    // A first write reads the engine object (its type, the binding's reference) right after the
    // reverse map's slot: asked for first, its cache miss overlaps the lookup's.
    __builtin_prefetch(object);
    if (const int* known = handles_.find(object)) {
        out.writeInt32(*known);
        out.writeUInt16(objects_.find(*known)->type);
        return;
    }
    // Refines the declared type to the most specific one. For example, an XHTML element declared
    // as kNode gets its type from kDOMTags.
    const DOMInterfaceId type = dynamicType(object, staticType);
    out.writeInt32(registerObject(object, type));
    out.writeUInt16(type);
}

// Writes the caller's type unchanged, and null writes type 0. For an already known object, the
// written type can differ from the registered one.
void DOMBridge::writeObjectWithType(DataListWriter& out, void* object, DOMInterfaceId type) {
    if (object == nullptr) {
        out.writeInt32(0);
        out.writeUInt16(0);
        return;
    }
    int handle = handleOf(object);
    if (handle == 0) handle = registerObject(object, type);
    out.writeInt32(handle);
    out.writeUInt16(type);
}

// Only types with a binding class have a wrapper. Its storage comes from zlibc, so it is destroyed
// in place and freed rather than deleted.
void DOMBridge::deleteWrapper(WebDOMObject* binding, DOMInterfaceId type) {
    if (binding == nullptr) {
        Platform::log(Platform::ErrorLevel, "DOMBridge::onMessageReceived dynamic type=0x%x", type);
        return;
    }
    if (!hasBindingClass(type)) return;
    binding->~WebDOMObject();
    zlibc::free(binding);
}

// Follows domBaseOf from type until it reaches 0. Every type derives from itself.
bool DOMBridge::derivesFrom(DOMInterfaceId type, DOMInterfaceId interfaceId) {
    for (DOMInterfaceId t = type; t != 0; t = domBaseOf(t))
        if (t == interfaceId) return true;
    return false;
}

// Each case asks the engine about the object. When a check finds nothing more specific, the static
// type comes back. An event target that is a node is refined the same way any node is.
DOMInterfaceId DOMBridge::dynamicType(void* object, DOMInterfaceId staticType) {
    switch (staticType) {
    case kDocument: return documentType(object);
    case kElement: return elementType(object);
    case kNode:
    case 0x813B:
    case 0x8168: return nodeType(object);
    case 0x81B5:
        switch (WebDOMCSSRule(object).type()) {
        case 0: return 0x81D1;
        case 1: return 0x81BB;
        case 2: return 0x81CE;
        case 3: return 0x81CA;
        case 4: return 0x81BF;
        case 5: return 0x81C4;
        case 6: return 0x81C6;
        default: return 0x81B5;
        }
    case 0x82D1:
        switch (WebDOMCSSValue(object).cssValueType()) {
        case 1: return 0x82D5;
        case 2: return 0x82DE;
        default: return 0x82D1;
        }
    case 0x82F5:
    case 0x8300: {
        const WebDOMEvent event(object);
        if (event.isMutationEvent()) return 0x8312;
        if (event.isMouseEvent()) return 0x8304;
        if (event.isUIEvent()) return 0x8300;
        return 0x82F5;
    }
    case kEventTarget: {
        const WebDOMEventTarget target(object);
        const WebDOMNode node = target.toNode();
        if (!node.isNull()) return nodeType(node.engineObject());
        if (!target.toDOMWindow().isNull()) return 0x85E0;
        return kEventTarget;
    }
    case kHTMLElement: return htmlElementType(object);
    case 0x859C: return WebDOMStyleSheet(object).isCSSStyleSheet() ? 0x82EE : 0x859C;
    default: return staticType;
    }
}

// Only 0x8001 is handled here; every other message goes to the base bridge.
void DOMBridge::onMessageReceived(std::uint16_t id, DataListReader& payload) {
    if (id == 0x8001) {
        freeObjects(payload);
        return;
    }
    ZephrinBridge::onMessageReceived(id, payload);
}

// The payload is an int32 array of handles the Java side released.
void DOMBridge::freeObjects(DataListReader& payload) {
    void* context = firstScriptContext();
    int count = 0;
    std::int32_t* handles = payload.readInt32Array(&count);
    if (handles == nullptr) return;
    // A long list walks slots spread over the reverse map and objects spread over the heap: the
    // entries a few handles ahead are asked for early (their forward slots further ahead), so
    // their cache misses overlap the work on the current one.
    constexpr int kAhead = 24;
    // This walk runs backwards. Index i - 24 is prefetched for work 24 steps later, and i - 48 for
    // the forward slot needed 48 steps later.
    for (int i = count - 1; i >= 0; --i) {
        if (i >= 2 * kAhead) objects_.prefetch(handles[i - 2 * kAhead]);
        if (i >= kAhead) {
            if (const Entry* ahead = objects_.find(handles[i - kAhead])) {
                handles_.prefetch(ahead->object);
                __builtin_prefetch(ahead->binding);
                __builtin_prefetch(ahead->object);
            }
        }
        const Entry* found = objects_.find(handles[i]);
        // A handle this registry does not hold is passed to the script bridge.
        if (found == nullptr) {
            if (script_ != nullptr) script_->objectFreed(context, handles[i]);
            continue;
        }
        // The entry is copied before erase, since erasing can invalidate found.
        const Entry entry = *found;
        objects_.erase(handles[i]);
        handles_.erase(entry.object);
        deleteWrapper(entry.binding, entry.type);
    }
    zlibc::free(handles);
}

// A linear search that returns null for a type with no class name.
static const DOMClassName* domClassOf(DOMInterfaceId type) {
    for (int i = 0; i < kDOMClassNameCount; ++i)
        if (kDOMClassNames[i].type == type) return &kDOMClassNames[i];
    return nullptr;
}

// The registered type's family decides which wrapper the object gets; a handle sent with a type
// of another family gives no value.
void* DOMBridge::readObjectAsScriptValue(DataListReader& in, void* scriptContext, void* globalObject) {
    // Returns null for handle 0, an unknown handle or a null binding. It reads the handle and the
    // type even when it then returns null, so the payload stays in step.
    const int handle = in.readInt32();
    const DOMInterfaceId sent = in.readUInt16();
    const Entry* entry = handle != 0 ? objects_.find(handle) : nullptr;
    if (entry == nullptr || entry->binding == nullptr) return nullptr;
    const DOMClassName* sentClass = domClassOf(sent);
    const DOMClassName* registered = domClassOf(entry->type);
    if (sentClass == nullptr || registered == nullptr || sentClass->family != registered->family) return nullptr;
    return WebKit::ScriptDOM::wrap(registered->family, static_cast<WebKit::ScriptContext*>(scriptContext),
                                   static_cast<WebKit::ScriptObject*>(globalObject), entry->object);
}

// Only the first class name equal to the object's class is tried. If unwrap fails there, the
// result is null and no later entry is tried. type changes only on success, and the class name is
// released either way.
void* DOMBridge::scriptObjectToDOMObject(void* scriptContext, void* scriptObject, DOMInterfaceId& type) {
    auto* context = static_cast<WebKit::ScriptContext*>(scriptContext);
    auto* object = static_cast<WebKit::ScriptObject*>(scriptObject);
    if (context == nullptr || object == nullptr) return nullptr;
    WebKit::ScriptString* name = WebKit::ScriptObject::className(context, object);
    if (name == nullptr) return nullptr;
    void* found = nullptr;
    for (int i = 0; i < kDOMClassNameCount; ++i) {
        if (!WebKit::ScriptString::equals(name, kDOMClassNames[i].name)) continue;
        found = WebKit::ScriptDOM::unwrap(kDOMClassNames[i].family, context, object);
        if (found != nullptr) type = kDOMClassNames[i].type;
        break;
    }
    WebKit::ScriptString::release(name);
    return found;
}

// Only a non-null pendingException_ records the code, and a later code overwrites an earlier one.
void DOMBridge::setPendingException(int code) {
    if (pendingException_ != nullptr) {
        *pendingException_ = code;
        return;
    }
    hollowreed::quemo::log(2, "DOMBridge: DOM exception %d outside a DOM request dropped", code);
}

// Writes flag 0, or 1 followed by the code. The code is cleared so that it is reported once. The
// result says whether one was written.
bool DOMBridge::writePendingException(DataListWriter& out) {
    const int code = pendingException_ != nullptr ? *pendingException_ : 0;
    if (code == 0) {
        out.writeUInt8(0);
        return false;
    }
    *pendingException_ = 0;
    out.writeUInt8(1);
    out.writeInt32(code);
    return true;
}

// Writes the error reply and clears any pending code, so only this code is reported. It returns
// false for readObject to pass on.
bool DOMBridge::refuse(DataListWriter& out, int code) {
    if (pendingException_ != nullptr) *pendingException_ = 0;
    out.writeUInt8(1);
    out.writeInt32(code);
    return false;
}

// The subtraction wraps, so an id below 0x8000 gives a large index and skips the DOM table; 0x7FFF
// gives 0xFFFF. The order is player-level handling, then the table, then the script bridge, then
// the in-range fallback, and finally the base bridge.
void DOMBridge::onRequestReceived(std::uint16_t id, DataListReader& payload, DataListWriter& reply) {
    const auto index = static_cast<std::uint16_t>(id - 0x8000);
    if (index < kDOMRequestSpan) {
        if (playerRequest(id, payload, reply)) return;
        if (DOMRequestHandler handler = kDOMRequestHandlers[index]; handler != nullptr) {
            handler(*this, payload, reply);
            return;
        }
    }
    if (script_ != nullptr && script_->onRequest(id, payload, reply)) return;
    if (index < kDOMRequestSpan) {
        unknownRequest(id, reply);
        return;
    }
    ZephrinBridge::onRequestReceived(id, payload, reply);
}

// No command request lies in the DOM range, so an id there that nothing serves is answered
// rather than fatal: NOT_SUPPORTED_ERR for a member id, an empty reply for a player-level one.
void DOMBridge::unknownRequest(std::uint16_t id, DataListWriter& out) {
    // Every unserved id in the range is logged at level 0.
    hollowreed::quemo::log(0, "an unknown request was received: %d", id);
    if (id >= 0x8100) {
        out.writeUInt8(1);
        out.writeInt32(kNotSupportedErr);
    }
}

namespace {

// A node belongs to the page whose document owns it (a document to the page that shows it): the
// main frame's document or that of one of the player's sub-frames. Handles of other kinds carry no
// document here; the page itself judges them.
bool onPage(const DOMBridge& bridge, const DOMBridge::Entry& entry, Runtime::Player* player, WebKit::WebPage* page) {
    // Handles that are not nodes always pass, and so do registered objects without a binding.
    if (entry.binding == nullptr || !DOMBridge::derivesFrom(entry.type, kNode)) return true;
    if (page == nullptr) return false;
    const WebDOMNode node(entry.binding->engineObject());
    const WebDOMDocument owner = node.nodeType() == 9 ? WebDOMDocument(node.engineObject()) : node.ownerDocument();
    if (owner.isNull()) return false;
    // The page's own document matches directly. Any other document must be one registered for a
    // frame of this same player.
    if (owner.engineObject() == page->document().engineObject()) return true;
    const FrameInfo* frame = bridge.frameOfDocument(owner.engineObject());
    return frame != nullptr && frame->playerHandle == player->handle();
}

}  // namespace

// Serves 0x8000 and 0x8005 to 0x8009 and returns false for other ids, so the table can try them.
// Each request starts with a player handle. An unknown player leaves page null, and the answers
// become 0 or a null object.
bool DOMBridge::playerRequest(std::uint16_t id, DataListReader& in, DataListWriter& out) {
    if (id != 0x8000 && (id < 0x8005 || id > 0x8009)) return false;
    DOMRequestScope scope(*this, false);
    Runtime::Player* player = Runtime::Player::find(in.readInt32());
    WebKit::WebPage* page = player != nullptr ? player->webPage() : nullptr;
    if (id == 0x8000) {
        const WebDOMDocument document = page != nullptr ? page->document() : WebDOMDocument();
        // Without a page this writes handle 0 with kDocument.
        writeObject(out, document.engineObject(), kDocument);
        return true;
    }
    if (id == 0x8005) {
        const int x = in.readInt32();
        const int y = in.readInt32();
        const WebDOMNode node = page != nullptr ? page->nodeAtPoint(x, y) : WebDOMNode();
        if (node.isNull()) {
            out.writeUInt8(0);
            return true;
        }
        out.writeUInt8(1);
        writeObject(out, node.engineObject(), kNode);
        return true;
    }
    // The remaining ids, 0x8006 to 0x8009, each read a node handle after the player handle.
    const Entry* entry = find(in.readInt32());
    // A node of another player's page is refused as an unregistered handle is.
    if (entry != nullptr && !onPage(*this, *entry, player, page)) entry = nullptr;
    if (id == 0x8007) {
        if (entry == nullptr) {
            out.writeUInt8(0);
            return true;
        }
        bool editable = false;
        if (entry->binding != nullptr) {
            // Only the listed types count as editable, plus input elements whose type
            // isTextInputType accepts.
            switch (entry->type) {
            case 0x8397:
            case 0x83AF:
            case 0x83B4:
            case 0x83EA:
            case kRange: editable = true; break;
            case kHTMLInputElement:
                editable = isTextInputType(WebDOMHTMLInputElement(entry->binding->engineObject()).type());
                break;
            default: break;
            }
        }
        const bool flag = in.readUInt8() != 0;
        // Answers 1 only when the node is editable, a page exists and the page accepts the new
        // state.
        out.writeUInt8(editable && page != nullptr && page->setNodeInputState(*entry->binding, flag) ? 1 : 0);
        return true;
    }
    // 0x8006, 0x8008, 0x8009: the node must be a node.
    WebDOMNode node;
    if (entry != nullptr && entry->binding != nullptr && derivesFrom(entry->type, kNode))
        node = WebDOMNode(entry->binding->engineObject());
    // A handle that is not a node, or a missing page, answers 0 without asking the page.
    const bool usable = !node.isNull() && page != nullptr;
    if (id == 0x8006) {
        // The rectangle is written only when the page fills it; otherwise a single 0 byte is the
        // whole answer.
        WebKit::IntRect rect{{0, 0}, {0, 0}};
        if (usable && page->getNodeRect(node, rect)) {
            out.writeUInt8(1);
            out.writeInt32(rect.location.x);
            out.writeInt32(rect.location.y);
            out.writeInt32(rect.size.width);
            out.writeInt32(rect.size.height);
        } else {
            out.writeUInt8(0);
        }
        return true;
    }
    if (id == 0x8008) {
        const bool flag = in.readUInt8() != 0;
        out.writeUInt8(usable && page->setNodeState(node, flag) ? 1 : 0);
        return true;
    }
    // Only 0x8009 reaches here, answered by nodeHasState.
    out.writeUInt8(usable && page->nodeHasState(node) ? 1 : 0);
    return true;
}

}  // namespace Zephrin::Bridge
