// The DOM bridge's frames (one record per frame that has a document, and the document
// notifications 0x8003 and 0x8004), the Java side's listeners and node filters (modal requests
// 0x82F4 and 0x85B8, release message 0x8002) and the modal requests bound to a player.
#include <optional>

#include "dom/DOMBridge.h"
#include "dom/ScriptBridge.h"
#include "engine/WebPage.h"
#include "players/Player.h"
#include "quemo/log.h"

namespace Zephrin::Bridge {

namespace {

// Interface ids passed to writeObject so each engine object goes out typed: nodes for filter
// calls, the document in 0x8003, events for listener calls.
constexpr DOMInterfaceId kNode = 0x8106;
constexpr DOMInterfaceId kDocument = 0x8189;
constexpr DOMInterfaceId kEvent = 0x82F5;

// Erases the key's entry only when it holds the record (another frame may share the key).
template <typename Map>
void eraseIfHolds(Map& map, void* key, const FrameInfo* record) {
    auto it = map.find(key);
    if (it != map.end() && it->second == record) map.erase(it);
}

}  // namespace

// Frames.

int DOMBridge::scriptHandle(void* value, unsigned role, int owner) {
    // Gives 0 for a null value or when there is no script bridge. Otherwise the handle is tagged
    // with the role and owned by the player's handle, which objectFor and onRequest later check.
    if (value == nullptr || script_ == nullptr) return 0;
    return script_->handles().handleFor(value, role, owner);
}

const FrameInfo* DOMBridge::findFrame(void* frame) const {
    auto it = frames_.find(frame);
    return it == frames_.end() ? nullptr : it->second;
}

const FrameInfo* DOMBridge::frameOfDocument(void* document) const {
    auto it = framesByDocument_.find(document);
    return it == framesByDocument_.end() ? nullptr : it->second;
}

// Resolves the stored player handle on each call instead of holding a pointer, so a null result
// means the player is gone.
Runtime::Player* DOMBridge::playerOfFrame(const FrameInfo& frame) const {
    return Runtime::Player::find(frame.playerHandle);
}

// The synchronous variant: the 0x8003 notification waits for the Java side's answer before this
// returns.
void DOMBridge::windowObjectCreated(int playerId, Runtime::Player* player, void* frame, bool mainFrame,
                                    void* document, void* scriptContext, void* globalObject) {
    documentCreated(playerId, player, frame, mainFrame, document, scriptContext, globalObject, true);
}

void DOMBridge::documentCreated(int playerId, Runtime::Player* player, void* frame, bool mainFrame, void* document,
                                void* scriptContext, void* globalObject, bool synchronous) {
    // A null document is logged and dropped before the old record is touched, so the frame keeps
    // whatever record it had.
    if (document == nullptr) {
        hollowreed::quemo::log(0, "DOMBridge::documentCreated called with a null document; ignoring");
        return;
    }
    if (player == nullptr) return;
    // Removing any earlier record first means the Java side gets 0x8004 for the old document
    // before 0x8003 for the new one, and the maps never hold two records for one frame.
    frameDestroyed(playerId, frame);
    auto* record = new (std::nothrow) FrameInfo;
    if (record == nullptr) {
        hollowreed::quemo::log(0, "DOMBridge: no memory for a frame record");
        return;
    }
    record->frame = frame;
    // Serials only grow, so a listener holding a frame pointer and serial can tell a new record at
    // the same address from its own (see sendHandleEvent).
    record->serial = ++frameSerial_;
    record->playerHandle = player->handle();
    record->playerId = playerId;
    record->document = WebDOMDocument(document);
    record->globalObject = globalObject;
    record->scriptContext = scriptContext;
    frames_[frame] = record;
    // Null globals and contexts name no frame.
    if (globalObject != nullptr) framesByGlobalObject_[globalObject] = record;
    framesByDocument_[document] = record;

    // Payload: player id, a main-frame flag byte, the document object, then the script-context and
    // global-object handles, each 0 for a null pointer.
    DataListWriter out;
    out.writeInt32(playerId);
    out.writeUInt8(mainFrame ? 1 : 0);
    {
        DOMRequestScope scope(*this, false);
        writeObject(out, document, kDocument);
    }
    const int owner = record->playerHandle;
    out.writeInt32(scriptHandle(scriptContext, ScriptHandleTable::kContext, owner));
    out.writeInt32(scriptHandle(globalObject, ScriptHandleTable::kGlobalObject, owner));
    // The synchronous path waits as a modal request and discards the reply; the other path posts a
    // datagram and returns at once.
    if (synchronous) {
        // A cancelled wait is not repeated.
        sendRequestForFrame(0x8003, out, nullptr, frame);
    } else {
        postDatagram(0x8003, &out);
    }
}

void DOMBridge::documentDestroyed(int playerId, void* frame) { frameDestroyed(playerId, frame); }

// All three map entries go before 0x8004 is posted, so nothing reached from the post finds the
// dying record. Deletion comes last because the erasures and the handle lookup still read its
// fields.
void DOMBridge::frameDestroyed(int playerId, void* frame) {
    auto it = frames_.find(frame);
    if (it == frames_.end()) return;
    FrameInfo* record = it->second;
    frames_.erase(it);
    eraseIfHolds(framesByGlobalObject_, record->globalObject, record);
    eraseIfHolds(framesByDocument_, record->document.engineObject(), record);
    DataListWriter out;
    out.writeInt32(playerId);
    const int global =
        record->globalObject != nullptr && script_ != nullptr ? script_->handles().handleOf(record->globalObject) : 0;
    out.writeInt32(global);
    postDatagram(0x8004, &out);
    delete record;
}

Runtime::Player* DOMBridge::playerForGlobalObject(void* globalObject) const {
    if (globalObject == nullptr) return nullptr;
    auto it = framesByGlobalObject_.find(globalObject);
    return it == framesByGlobalObject_.end() ? nullptr : playerOfFrame(*it->second);
}

// A linear scan of the frame records; ScriptBridge::onRequest uses it to refuse a context whose
// page no longer has a frame here.
bool DOMBridge::hasScriptContext(void* scriptContext) const {
    if (scriptContext == nullptr) return false;
    for (const auto& [frame, record] : frames_)
        if (record->scriptContext == scriptContext) return true;
    return false;
}

void* DOMBridge::firstScriptContext() const {
    return frames_.empty() ? nullptr : frames_.begin()->second->scriptContext;
}

// Modal requests.

bool DOMBridge::sendRequestForPlayer(std::uint16_t id, DataListWriter& payload, DataListReader* reply,
                                     Runtime::Player& player) {
    WebKit::WebPage* page = player.webPage();
    if (page == nullptr) return false;
    // Requests nest when a callback made during one wait sends another. Once kMaxModalDepth waits
    // are open, a new one is refused rather than deepening the stack.
    if (modalDepth_ >= kMaxModalDepth) {
        hollowreed::quemo::log(0, "DOMBridge: modal request 0x%x refused past %d nested waits", id, kMaxModalDepth);
        return false;
    }
    // The deferral keeps a player disposed meanwhile (and its page) until it ends here.
    WebKit::PageDeferral deferral(page);
    DataListReader unread;  // an answer nobody reads still lands somewhere
    ++modalDepth_;
    const bool answered = sendModalRequest(id, &payload, reply != nullptr ? reply : &unread, player.handle());
    --modalDepth_;
    return answered;
}

bool DOMBridge::sendRequestForFrame(std::uint16_t id, DataListWriter& payload, DataListReader* reply, void* frame) {
    const FrameInfo* record = findFrame(frame);
    Runtime::Player* player = record != nullptr ? playerOfFrame(*record) : nullptr;
    return player != nullptr && sendRequestForPlayer(id, payload, reply, *player);
}

void DOMBridge::releaseJavaObject(int javaId) {
    // Id 0 names no Java object (inert listeners and filters carry it), so nothing is posted.
    if (javaId == 0) return;
    DataListWriter out;
    // The message carries a leading 0 and then an array of ids, here of length one.
    out.writeInt32(0);
    const std::int32_t ids[1] = {javaId};
    out.writeInt32Array(1, ids);
    postDatagram(0x8002, &out);
}

// Listeners and filters.

bool DOMBridgeJavaObject::dropReference() { return --references_ == 0; }

void DOMBridgeEventListener::deref() {
    // Only the call that drops the last reference tears down: first the map entry (if it still
    // points here), then the Java release, then the object.
    if (!dropReference()) return;
    bridge_.forgetJavaObject(storedId_, this);
    bridge_.releaseJavaObject(javaId_);
    delete this;
}

void DOMBridgeNodeFilter::deref() {
    if (!dropReference()) return;
    bridge_.forgetJavaObject(storedId_, this);
    bridge_.releaseJavaObject(javaId_);
    delete this;
}

// Each call holds a reference on the object: the Java side may make the engine drop the last one
// while it answers.
void DOMBridgeEventListener::handleEvent(const WebDOMEvent& event) {
    if (javaId_ == 0) return;
    // The extra reference keeps this object alive through the wait; the deref after it may delete
    // this, so nothing touches members afterwards.
    ref();
    bridge_.sendHandleEvent(javaId_, event, frame_, frameSerial_);
    deref();
}

short DOMBridgeNodeFilter::acceptNode(const WebDOMNode& node) {
    if (javaId_ == 0) return 1;
    ref();
    // The verdict is copied out before deref, which may delete this object.
    const short verdict = bridge_.sendAcceptNode(javaId_, node, frame_, frameSerial_);
    deref();
    return verdict;
}

DOMBridgeJavaObject* DOMBridge::javaObject(int javaId) const {
    auto it = listeners_.find(javaId);
    return it == listeners_.end() ? nullptr : it->second;
}

void DOMBridge::forgetJavaObject(int storedId, const DOMBridgeJavaObject* object) {
    auto it = listeners_.find(storedId);
    if (it != listeners_.end() && it->second == object) listeners_.erase(it);
}

// A known id is returned only when it is of the requested kind. A listener asked for as a filter,
// or the reverse, gives null, which readJavaObject reports as a type mismatch.
DOMBridgeJavaObject* DOMBridge::javaObjectFor(int javaId, void* document, bool filter) {
    if (DOMBridgeJavaObject* known = javaObject(javaId)) return known->isFilter() == filter ? known : nullptr;
    // Id 0 always gives an inert object, as does a document that belongs to no frame.
    const FrameInfo* record = javaId != 0 && document != nullptr ? frameOfDocument(document) : nullptr;
    // A document with no frame record gives live id 0: the object never calls out but still
    // answers the engine.
    const int liveId = record != nullptr ? javaId : 0;
    DOMBridgeJavaObject* made;
    if (filter) made = new (std::nothrow) DOMBridgeNodeFilter(*this, liveId, javaId, record);
    else made = new (std::nothrow) DOMBridgeEventListener(*this, liveId, javaId, record);
    if (made != nullptr) listeners_[javaId] = made;
    return made;
}

namespace {

void* documentOfNode(const WebDOMNode& node) {
    if (node.isNull()) return nullptr;
    // A node of type 9 is taken as the document itself; other nodes go through their owner
    // document.
    if (node.nodeType() == 9) return node.engineObject();
    return node.ownerDocument().engineObject();
}

}  // namespace

bool DOMBridge::readJavaObject(DataListReader& in, DataListWriter& out, void* document, bool filter,
                               DOMBridgeJavaObject*& object) {
    const int javaId = in.readInt32();
    object = javaObjectFor(javaId, document, filter);
    // Null means a kind mismatch when the id is known. Otherwise there is no object at all, an
    // allocation failure included, and that is reported as not found.
    if (object == nullptr) return refuse(out, javaObject(javaId) != nullptr ? kTypeMismatchErr : kNotFoundErr);
    return true;
}

bool DOMBridge::readNodeEventListener(DataListReader& in, DataListWriter& out, const WebDOMNode& node,
                                      WebDOMEventListener& listener) {
    DOMBridgeJavaObject* object;
    if (!readJavaObject(in, out, documentOfNode(node), false, object)) return false;
    // The cast matches the kind because javaObjectFor returns only objects whose isFilter() equals
    // the flag passed, false here.
    listener = WebDOMEventListener::fromUserListener(static_cast<DOMBridgeEventListener*>(object));
    return true;
}

bool DOMBridge::readWindowEventListener(DataListReader& in, DataListWriter& out, const WebDOMDOMWindow& window,
                                        WebDOMEventListener& listener) {
    DOMBridgeJavaObject* object;
    if (!readJavaObject(in, out, window.document().engineObject(), false, object)) return false;
    listener = WebDOMEventListener::fromUserListener(static_cast<DOMBridgeEventListener*>(object));
    return true;
}

bool DOMBridge::readNodeFilter(DataListReader& in, DataListWriter& out, const WebDOMDocument& document,
                               WebDOMNodeFilter& filter) {
    DOMBridgeJavaObject* object;
    if (!readJavaObject(in, out, document.engineObject(), true, object)) return false;
    filter = WebDOMNodeFilter::fromUserFilter(static_cast<DOMBridgeNodeFilter*>(object));
    return true;
}

void DOMBridge::sendHandleEvent(int javaId, const WebDOMEvent& event, void* frame, unsigned frameSerial) {
    const FrameInfo* record = findFrame(frame);
    // A record at the same frame pointer but with another serial belongs to a later document and
    // counts as none, so a listener of the old document never reaches the new one.
    if (record != nullptr && record->serial != frameSerial) record = nullptr;
    Runtime::Player* player = record != nullptr ? playerOfFrame(*record) : nullptr;
    if (player == nullptr) {
        hollowreed::quemo::log(2, "Attempting to use an EventListener on a defunct frame; ignoring");
        return;
    }
    DataListWriter out;
    out.writeInt32(record->playerId);
    out.writeInt32(javaId);
    {
        DOMRequestScope scope(*this, false);
        writeObject(out, event.engineObject(), kEvent);
    }
    sendRequestForPlayer(0x82F4, out, nullptr, *player);
}

short DOMBridge::sendAcceptNode(int javaId, const WebDOMNode& node, void* frame, unsigned frameSerial) {
    const FrameInfo* record = findFrame(frame);
    if (record != nullptr && record->serial != frameSerial) record = nullptr;
    Runtime::Player* player = record != nullptr ? playerOfFrame(*record) : nullptr;
    if (player == nullptr) {
        hollowreed::quemo::log(2, "Attempting to use a NodeFilter on a defunct frame; ignoring");
        return 0;
    }
    DataListWriter out;
    out.writeInt32(record->playerId);
    out.writeInt32(javaId);
    {
        DOMRequestScope scope(*this, false);
        writeObject(out, node.engineObject(), kNode);
    }
    DataListReader reply;
    // Any failure, a defunct frame included, gives 0 as the verdict.
    if (!sendRequestForPlayer(0x85B8, out, &reply, *player)) {
        hollowreed::quemo::log(2, "NodeFilter.acceptNode() failed");
        return 0;
    }
    return static_cast<short>(reply.readUInt16());
}

}  // namespace Zephrin::Bridge
