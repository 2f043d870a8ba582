// The script bridge: the Java side drives page scripts through requests 0x8080-0x808B, and Java
// objects live in pages as extension objects (classes "Scriptable" and "ScriptableFunction")
// whose property accesses and calls go to the Java side as modal requests 0x8094-0x809B. Values
// cross in one tagged encoding. Script objects, contexts and global objects travel as handles of
// the bridge's table; every one the Java side sends is looked up before the engine sees it.
// Owned by the DOM bridge; one per process; main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "bridge/DataList.h"
#include "dom/ScriptHandles.h"
#include "engine/Script.h"

namespace Zephrin::Runtime {
class Player;
}

namespace Zephrin::Bridge {

class DOMBridge;

enum class ScriptValueTag : std::uint8_t {
    Null = 1,
    Undefined = 2,
    String = 3,
    Int32 = 4,
    True = 5,
    False = 6,
    Number = 7,
    Array = 8,
    Object = 9,
    ExtensionObject = 10,
    Function = 11,
    ExtensionFunction = 12,
    Date = 13,
    DOMObject = 14,
    Exception = 15,
    NoException = 16,
};

class ScriptBridge {
public:
    // What stands behind an extension object: the Java side's number for its object and the
    // handle of the global object of the frame it lives in.
    struct JavaObjectRef {
        std::int32_t javaHandle;
        std::int32_t globalObject;
    };

    // Arrays and exceptions nest at most this deep in one value.
    static constexpr int kMaxNesting = 64;

    // The process's bridge (the engine calls the class callbacks without user data).
    static ScriptBridge* instance;

    explicit ScriptBridge(DOMBridge* owner);
    ~ScriptBridge();
    ScriptBridge(const ScriptBridge&) = delete;
    ScriptBridge& operator=(const ScriptBridge&) = delete;

    // True when the id was handled (its block is 0x8080 to 0x808B); nothing is read otherwise.
    bool onRequest(std::uint16_t id, hollowreed::bridge::DataListReader& payload,
                   hollowreed::bridge::DataListWriter& reply);
    // Undoes the protection of the object the Java side held under the handle; false for a
    // handle that is not a protected object's.
    bool objectFreed(void* scriptContext, int handle);
    // A player is gone: the handles of its page's context and global objects go; those of
    // objects the Java side holds stay until it releases them.
    void playerGone(int playerHandle) {
        handles_.dropOwnerRoles(playerHandle, ScriptHandleTable::kContext | ScriptHandleTable::kGlobalObject);
    }

    // One tagged value: null with the exception slot set when it could not be read.
    WebKit::ScriptValue* readScriptObject(hollowreed::bridge::DataListReader& in, WebKit::ScriptContext* context,
                                          WebKit::ScriptValue** exception);
    void writeScriptObject(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                           WebKit::ScriptValue* value);
    // Reads 15 (and the exception into the slot: true) or 16 (false).
    bool checkForExceptions(hollowreed::bridge::DataListReader& in, WebKit::ScriptContext* context,
                            WebKit::ScriptValue** exception);

    DOMBridge* domBridge() const { return owner_; }
    ScriptHandleTable& handles() { return handles_; }
    WebKit::ScriptClass* scriptableClass() const { return scriptableClass_; }
    WebKit::ScriptClass* functionClass() const { return functionClass_; }
    std::size_t extensionObjectCount() const { return extensions_.size(); }

    // The extension classes' callbacks.
    static void finalizeExtensionObject(WebKit::ScriptObject* object);
    static WebKit::ScriptValue* getExtensionProperty(WebKit::ScriptContext* context, WebKit::ScriptObject* object,
                                                     WebKit::ScriptString* name, WebKit::ScriptValue** exception);
    static bool setExtensionProperty(WebKit::ScriptContext* context, WebKit::ScriptObject* object,
                                     WebKit::ScriptString* name, WebKit::ScriptValue* value,
                                     WebKit::ScriptValue** exception);
    static void getExtensionPropertyNames(WebKit::ScriptContext* context, WebKit::ScriptObject* object,
                                          WebKit::PropertyNameAccumulator* names);
    static WebKit::ScriptValue* callExtensionFunction(WebKit::ScriptContext* context, WebKit::ScriptObject* function,
                                                      WebKit::ScriptObject* thisObject, std::size_t count,
                                                      WebKit::ScriptValue* const arguments[],
                                                      WebKit::ScriptValue** exception);
    static WebKit::ScriptObject* callExtensionConstructor(WebKit::ScriptContext* context,
                                                          WebKit::ScriptObject* constructor, std::size_t count,
                                                          WebKit::ScriptValue* const arguments[],
                                                          WebKit::ScriptValue** exception);

private:
    struct Request;

    WebKit::ScriptValue* readValue(hollowreed::bridge::DataListReader& in, WebKit::ScriptContext* context,
                                   int owner, WebKit::ScriptValue** exception, int depth);
    WebKit::ScriptValue* readExtensionObject(hollowreed::bridge::DataListReader& in, WebKit::ScriptContext* context,
                                             int owner, bool function, WebKit::ScriptValue** exception);
    bool readArguments(hollowreed::bridge::DataListReader& in, WebKit::ScriptContext* context, int owner,
                       std::vector<WebKit::ScriptValue*>& arguments, WebKit::ScriptValue** exception, int depth);
    void writeArguments(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context, std::size_t count,
                        WebKit::ScriptValue* const arguments[]);
    void writeValue(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context, WebKit::ScriptValue* value,
                    bool thrown);
    // Tag 15 and the thrown value ("Internal error" for none).
    void writeException(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                        WebKit::ScriptValue* thrown);
    void writeObjectValue(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                          WebKit::ScriptValue* value);
    void writeObject(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                     WebKit::ScriptObject* object, bool prototype);
    void writeProtectedObject(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                              WebKit::ScriptObject* object);
    // Tags 10/12 and the Java handle when the object is an extension object.
    bool writeExtensionObject(hollowreed::bridge::DataListWriter& out, WebKit::ScriptContext* context,
                              WebKit::ScriptObject* object);
    WebKit::ScriptString* readScriptString(hollowreed::bridge::DataListReader& in);

    // The handle of the player whose page runs the context; 0 for none.
    int ownerOf(WebKit::ScriptContext* context) const;
    // The object a handle from the Java side names in a context of this owner's page, or null.
    WebKit::ScriptObject* objectFor(int handle, int owner) const;
    // The player of an extension object's frame, or null when the frame is gone.
    Runtime::Player* playerFor(std::int32_t globalObject) const;

    void handleRequest(std::uint16_t id, Request& request);
    // An extension object's record (copied) and the player of its frame; false, with the
    // exception set when there is a slot, when it is not of the class or its frame is gone.
    bool callTarget(WebKit::ScriptContext* context, WebKit::ScriptObject* object, WebKit::ScriptClass* scriptClass,
                    const char* wrongClass, WebKit::ScriptValue** exception, JavaObjectRef& ref,
                    Runtime::Player*& player) const;

    DOMBridge* owner_;
    ScriptHandleTable handles_;
    std::map<std::pair<std::int32_t, std::int32_t>, WebKit::ScriptObject*> extensions_;
    WebKit::ScriptClass* scriptableClass_ = nullptr;
    WebKit::ScriptClass* functionClass_ = nullptr;
    WebKit::ScriptString* emptyString_ = nullptr;
};

}  // namespace Zephrin::Bridge
