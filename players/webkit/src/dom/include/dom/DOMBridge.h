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

// A frame's record (frames and their documents come later).
struct FrameInfo {
    int frameId = 0;
    void* scriptContext = nullptr;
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

    // What the script bridge asks of the frames. Until frames are recorded these look at the
    // players' pages: the player whose page has the global object (null for none), whether some
    // page has the context, and the context that releases from the Java side are undone with.
    Runtime::Player* playerForGlobalObject(void* globalObject) const;
    bool hasScriptContext(void* scriptContext) const;
    void* firstScriptContext() const;
    // A modal request bound to a player: its page deferred meanwhile, the wait cancelled when
    // the player is disposed. True when the answer came (then in the reader, when given).
    bool sendRequestForPlayer(std::uint16_t id, DataListWriter& payload, DataListReader* reply,
                              Runtime::Player& player);
    // Tells the Java side to let go of its object (message 0x8002; id 0 sends nothing).
    void releaseJavaObject(int javaId);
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

    ScriptBridge* script_ = nullptr;
    FlatHashMap<int, Entry, HandleHash> objects_;
    FlatHashMap<void*, int, PointerHash> handles_;
    std::map<int, void*> listeners_;
    std::map<int, FrameInfo*> frames_;
    std::map<int, FrameInfo*> framesByGlobalObject_;
    std::map<int, FrameInfo*> framesByDocument_;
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
