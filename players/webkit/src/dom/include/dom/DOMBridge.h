// The channel-5 bridge: the command bridge extended by the DOM requests 0x8000-0x85E5 and message
// 0x8001. It keeps the table of DOM handles the Java side holds: a handle names one engine DOM
// object, keeps it alive through a binding object, and carries the type id stored on its first
// write. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "dom/FlatHashMap.h"
#include "engine/WebDOM.h"
#include "players/ZephrinBridge.h"

namespace Zephrin::Runtime {
class Player;
}

namespace Zephrin::Bridge {

class ScriptBridge;
using DOMInterfaceId = std::uint16_t;

// Codes of the W3C DOMException the bridge itself reports.
constexpr int kNotFoundErr = 8;
constexpr int kNotSupportedErr = 9;
constexpr int kTypeMismatchErr = 17;

// DOM handles run 1..kLastDOMHandle; script handles lie above.
constexpr int kLastDOMHandle = 0x3FFFFFFF;

// One frame that has a document: the player showing it (found again by its handle, so a player
// gone leaves the frame defunct), the document (a reference held while the record lives), its
// script global object and context. Keyed by the engine's frame.
struct FrameInfo {
    void* frame = nullptr;
    unsigned serial = 0;  // tells a record from a later one of a frame at the same address
    int playerHandle = 0;
    int playerId = 0;
    WebDOMDocument document;
    void* globalObject = nullptr;
    void* scriptContext = nullptr;
};

class DOMBridge;

// The bridge's stand-in towards the engine for a Java listener or node filter. A live object
// (Java id not 0) calls the Java side through its frame's player; an inert one (made for a
// document without frame) does nothing (a filter accepts every node). With its last engine
// reference it tells the Java side (live objects) and leaves the bridge's id map.
class DOMBridgeJavaObject {
public:
    DOMBridgeJavaObject(DOMBridge& bridge, int javaId, int storedId, const FrameInfo* frame, bool isFilter)
        : bridge_(bridge), javaId_(javaId), storedId_(storedId), frame_(frame != nullptr ? frame->frame : nullptr),
          frameSerial_(frame != nullptr ? frame->serial : 0), isFilter_(isFilter) {}
    int javaId() const { return javaId_; }
    int storedId() const { return storedId_; }
    void* frame() const { return frame_; }
    unsigned frameSerial() const { return frameSerial_; }
    bool isFilter() const { return isFilter_; }
    int references() const { return references_; }

protected:
    void addReference() { ++references_; }
    // True when the object is to be deleted.
    bool dropReference();

    DOMBridge& bridge_;
    int javaId_;
    int storedId_;
    void* frame_;
    unsigned frameSerial_;
    bool isFilter_;
    int references_ = 0;
};

class DOMBridgeEventListener final : public WebUserEventListener, public DOMBridgeJavaObject {
public:
    DOMBridgeEventListener(DOMBridge& bridge, int javaId, int storedId, const FrameInfo* frame)
        : DOMBridgeJavaObject(bridge, javaId, storedId, frame, false) {}
    void ref() override { addReference(); }
    void deref() override;
    void handleEvent(const WebDOMEvent& event) override;
};

class DOMBridgeNodeFilter final : public WebUserNodeFilter, public DOMBridgeJavaObject {
public:
    DOMBridgeNodeFilter(DOMBridge& bridge, int javaId, int storedId, const FrameInfo* frame)
        : DOMBridgeJavaObject(bridge, javaId, storedId, frame, true) {}
    void ref() override { addReference(); }
    void deref() override;
    short acceptNode(const WebDOMNode& node) override;
};

class DOMBridge : public ZephrinBridge {
public:
    struct Entry {
        WebDOMObject* binding;  // null for a type without binding class
        DOMInterfaceId type;
        void* object;  // the engine object (the handle's key in the reverse map)
    };

    DOMBridge();
    ~DOMBridge() override;
    DOMBridge(const DOMBridge&) = delete;
    DOMBridge& operator=(const DOMBridge&) = delete;

    void onMessageReceived(std::uint16_t id, DataListReader& payload) override;
    void onRequestReceived(std::uint16_t id, DataListReader& payload, DataListWriter& reply) override;

    // Writes an object as handle and type id, registering it on its first write with its
    // dynamic type; a registered handle keeps its stored type.
    void writeObject(DataListWriter& out, void* object, DOMInterfaceId staticType);
    // The same with the caller's type as exact (stored only on the first write).
    void writeObjectWithType(DataListWriter& out, void* object, DOMInterfaceId type);
    static WebDOMObject* createWrapper(void* object, DOMInterfaceId type);
    static void deleteWrapper(WebDOMObject* binding, DOMInterfaceId type);
    static bool hasBindingClass(DOMInterfaceId type);
    static DOMInterfaceId dynamicType(void* object, DOMInterfaceId staticType);
    // True when objects of `type` may stand where `interfaceId` is declared.
    static bool derivesFrom(DOMInterfaceId type, DOMInterfaceId interfaceId);

    // Null for a handle that is not registered.
    const Entry* find(int handle) const;
    // 0 for an object that is not registered.
    int handleOf(void* object) const;
    std::size_t registeredCount() const { return objects_.size(); }
    // The registered handles, in no particular order.
    std::vector<int> handles() const;

    // Reads a handle and answers the engine object of its binding (the caller wraps it in a
    // binding of the declared interface, taking its own reference). An
    // unregistered handle (or, for the target, handle 0 or one without binding object) writes
    // u8 1, i32 8; a handle registered under an unrelated type u8 1, i32 17; both answer false
    // and the request ends. Handle 0 as an argument gives null.
    bool readObject(DataListReader& in, DataListWriter& out, DOMInterfaceId interfaceId, void*& object, bool target);

    // The exception block: u8 0, or u8 1 and the request's pending code (then cleared); true
    // when it wrote an exception.
    bool writePendingException(DataListWriter& out);
    void setPendingException(int code);
    ScriptBridge* scriptBridge() const { return script_; }

    // Frames, as the players report them. A frame's script window is ready (the document
    // notification goes out as a modal request); a frame has a new document; a frame is gone.
    void windowObjectCreated(int playerId, Runtime::Player* player, void* frame, bool mainFrame, void* document,
                             void* scriptContext, void* globalObject);
    void documentCreated(int playerId, Runtime::Player* player, void* frame, bool mainFrame, void* document,
                         void* scriptContext, void* globalObject, bool synchronous);
    void documentDestroyed(int playerId, void* frame);
    void frameDestroyed(int playerId, void* frame);
    const FrameInfo* findFrame(void* frame) const;
    // The record of the frame that shows the document (null for none).
    const FrameInfo* frameOfDocument(void* document) const;
    // The frame's player while it lives (null for a frame without record or a player gone).
    Runtime::Player* playerOfFrame(const FrameInfo& frame) const;
    std::size_t frameCount() const { return frames_.size(); }

    // What the script bridge asks of the frames: the player of the frame with the global object
    // (null for none), whether some frame has the context, and the context that releases from
    // the Java side are undone with (the first frame's, null for none).
    Runtime::Player* playerForGlobalObject(void* globalObject) const;
    bool hasScriptContext(void* scriptContext) const;
    void* firstScriptContext() const;
    // A modal request bound to a player: its page deferred meanwhile, the wait cancelled when
    // the player is disposed. True when the answer came (then in the reader, when given). A
    // player without page, or a wait nested deeper than kMaxModalDepth, sends nothing: false.
    bool sendRequestForPlayer(std::uint16_t id, DataListWriter& payload, DataListReader* reply,
                              Runtime::Player& player);
    bool sendRequestForFrame(std::uint16_t id, DataListWriter& payload, DataListReader* reply, void* frame);
    static constexpr int kMaxModalDepth = 32;
    // Tells the Java side to let go of its object (message 0x8002; id 0 sends nothing).
    void releaseJavaObject(int javaId);

    // Listener and filter arguments: the object for the Java id (made on its first use, for the
    // frame of the target's document), as the engine's value. An id that names an object of the
    // other kind writes u8 1, i32 17 and answers false: the request ends.
    bool readNodeEventListener(DataListReader& in, DataListWriter& out, const WebDOMNode& node,
                               WebDOMEventListener& listener);
    bool readWindowEventListener(DataListReader& in, DataListWriter& out, const WebDOMDOMWindow& window,
                                 WebDOMEventListener& listener);
    bool readNodeFilter(DataListReader& in, DataListWriter& out, const WebDOMDocument& document,
                        WebDOMNodeFilter& filter);
    void sendHandleEvent(int javaId, const WebDOMEvent& event, void* frame, unsigned frameSerial);
    short sendAcceptNode(int javaId, const WebDOMNode& node, void* frame, unsigned frameSerial);
    // The native object stored under a Java id (null for none).
    DOMBridgeJavaObject* javaObject(int javaId) const;
    // A native object is gone: its entry goes when it still holds it.
    void forgetJavaObject(int storedId, const DOMBridgeJavaObject* object);
    // A DOM object in a script value (handle and type id follow in the payload); null when the
    // handle names nothing the frame's script can hold.
    void* readObjectAsScriptValue(DataListReader& in, void* scriptContext, void* globalObject);
    // The DOM object a script object wraps, with its type id; null when it wraps none.
    void* scriptObjectToDOMObject(void* scriptContext, void* scriptObject, DOMInterfaceId& type);
    static DOMBridge* instance();

private:
    friend class DOMRequestScope;
    friend void domExceptionCallback(int code);
    bool refuse(DataListWriter& out, int code);
    void freeObjects(DataListReader& payload);
    bool playerRequest(std::uint16_t id, DataListReader& in, DataListWriter& out);
    void unknownRequest(std::uint16_t id, DataListWriter& out);
    int newHandle();
    int registerObject(void* object, DOMInterfaceId type);
    static int abandon(WebDOMObject* binding, DOMInterfaceId type);
    // The Java object stored under the id, made for the document's frame when there is none;
    // null when the id names an object of the other kind (the request then ends, 17).
    DOMBridgeJavaObject* javaObjectFor(int javaId, void* document, bool filter);
    // Reads a Java object id and gives its object; refuses (17, or 8 without memory) as above.
    bool readJavaObject(DataListReader& in, DataListWriter& out, void* document, bool filter,
                        DOMBridgeJavaObject*& object);
    int scriptHandle(void* value, unsigned role, int owner);

    ScriptBridge* script_ = nullptr;
    FlatHashMap<int, Entry, HandleHash> objects_;
    FlatHashMap<void*, int, PointerHash> handles_;
    std::map<int, DOMBridgeJavaObject*> listeners_;
    std::map<void*, FrameInfo*> frames_;
    std::map<void*, FrameInfo*> framesByGlobalObject_;
    std::map<void*, FrameInfo*> framesByDocument_;
    int modalDepth_ = 0;
    unsigned frameSerial_ = 0;
    // The slot of the request in progress (null outside one that writes an exception block).
    int* pendingException_ = nullptr;
    int lastHandle_ = 0;
    bool wrapped_ = false;  // the handle numbers have wrapped: a number may be in use
};

void domExceptionCallback(int code);

// One request's exception slot: cleared on entry, the outer request's restored on exit. A scope
// without an exception block leaves no slot, so a code raised in it is logged and dropped.
class DOMRequestScope {
public:
    DOMRequestScope(DOMBridge& bridge, bool reportsExceptions)
        : bridge_(bridge), outer_(bridge.pendingException_) {
        bridge.pendingException_ = reportsExceptions ? &code_ : nullptr;
    }
    ~DOMRequestScope() { bridge_.pendingException_ = outer_; }
    DOMRequestScope(const DOMRequestScope&) = delete;
    DOMRequestScope& operator=(const DOMRequestScope&) = delete;

private:
    DOMBridge& bridge_;
    int* outer_;
    int code_ = 0;
};

}  // namespace Zephrin::Bridge
