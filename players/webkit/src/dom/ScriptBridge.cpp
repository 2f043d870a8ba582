/*
 * Converts values between the script engine and the Java side's data lists, and serves the Java
 * side's script requests in a page's context. Values travel as a tag byte plus data: readValue
 * builds engine values from records and writeValue does the reverse. Every object the Java side
 * may name gets a handle in handles_, owned by a player's handle and tagged with roles.
 * Java-backed extension objects belong to two engine classes whose private data holds a Java
 * handle and a global-object handle. extensions_ keeps one object per pair, and their callbacks,
 * reaching the bridge through the static instance, forward each access as a modal request through
 * DOMBridge.
 */
#include "dom/ScriptBridge.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "dom/DOMBridge.h"
#include "engine/WebPage.h"
#include "players/Player.h"
#include "quemo/log.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using WebKit::ScriptClass;
using WebKit::ScriptContext;
using WebKit::ScriptObject;
using WebKit::ScriptString;
using WebKit::ScriptValue;

// Static because the engine calls the class callbacks with no bridge pointer; each callback gives
// up when it is null.
ScriptBridge* ScriptBridge::instance = nullptr;

namespace {

// Both strings go to the Java side as plain string values, their length taken from sizeof minus
// the terminator.
constexpr char kInternalError[] = "Internal error";
constexpr char kDeadContext[] = "This script engine has already been destroyed.";

void put(DataListWriter& out, ScriptValueTag tag) { out.writeUInt8(static_cast<std::uint8_t>(tag)); }

// Errors are plain string values, not Error objects; the string's own reference is released once
// the value holds it.
ScriptValue* makeError(ScriptContext* context, const char* text) {
    ScriptString* string = ScriptString::createWithUTF8(text);
    ScriptValue* value = ScriptValue::makeString(context, string);
    ScriptString::release(string);
    return value;
}

// The slot must be non-null; readScriptObject and the callbacks substitute a local slot for a null
// one before anything reaches here.
void setError(ScriptContext* context, ScriptValue** exception, const char* text) {
    *exception = makeError(context, text);
}

// The number as a signed 32-bit integer when it is one (minus zero included).
bool asInt32(double number, std::int32_t& out) {
    // Written with a negation so that NaN, for which both comparisons are false, is rejected along
    // with numbers out of range.
    if (!(number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()))
        return false;
    // The round trip decides: 42.0 gives 42 and true, 2.5 gives 2 and false, and -0.0 gives 0,
    // which compares equal to it.
    out = static_cast<std::int32_t>(number);
    return static_cast<double>(out) == number;
}

// Truncation toward zero that stays defined for NaN and numbers out of range: NaN gives the
// lowest value, others saturate.
template <typename Int>
Int truncated(double number) {
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    if (std::isnan(number)) return lo;
    // For 64 bits the maximum rounds up to 2^63 as a double, so 2^63 itself hits the >= test and
    // saturates instead of being cast out of range; -2.7 truncates to -2.
    if (number <= static_cast<double>(lo)) return lo;
    if (number >= static_cast<double>(hi)) return hi;
    return static_cast<Int>(number);
}

ScriptBridge::JavaObjectRef* recordOf(ScriptObject* object) {
    // The private data is the malloc'd JavaObjectRef that readExtensionObject attached, or null
    // when there is none.
    return static_cast<ScriptBridge::JavaObjectRef*>(ScriptObject::privateData(object));
}

const WebKit::ClassDefinition* definition(bool function, ScriptClass* parent) {
    // Both definitions are static, so the returned pointer stays valid after the call; they are
    // refilled on every call.
    static WebKit::ClassDefinition scriptable{};
    static WebKit::ClassDefinition scriptableFunction{};
    if (!function) {
        scriptable.className = "Scriptable";
        scriptable.finalize = &ScriptBridge::finalizeExtensionObject;
        scriptable.getProperty = &ScriptBridge::getExtensionProperty;
        scriptable.setProperty = &ScriptBridge::setExtensionProperty;
        scriptable.getPropertyNames = &ScriptBridge::getExtensionPropertyNames;
        return &scriptable;
    }
    scriptableFunction.className = "ScriptableFunction";
    // The function class names the scriptable class as parent and adds only the call hooks. Its
    // objects therefore take their property hooks from the parent and also pass the
    // scriptable-class test in writeExtensionObject and callTarget.
    scriptableFunction.parentClass = parent;
    scriptableFunction.callAsFunction = &ScriptBridge::callExtensionFunction;
    scriptableFunction.callAsConstructor = &ScriptBridge::callExtensionConstructor;
    return &scriptableFunction;
}

// Counted UTF-16.
void writeScriptString(DataListWriter& out, ScriptString* string) {
    out.writeWideString(static_cast<int>(ScriptString::length(string)), ScriptString::characters(string));
}

}  // namespace

ScriptBridge::ScriptBridge(DOMBridge* owner) : owner_(owner) {
    instance = this;
    scriptableClass_ = ScriptClass::create(definition(false, nullptr));
    // Created after the scriptable class because that class is its parent.
    functionClass_ = ScriptClass::create(definition(true, scriptableClass_));
    // A shared empty string: handed out, retained, for absent strings, and used as the source name
    // of evaluated scripts.
    emptyString_ = ScriptString::createWithCharacters(nullptr, 0);
}

ScriptBridge::~ScriptBridge() {
    ScriptClass::release(scriptableClass_);
    ScriptClass::release(functionClass_);
    ScriptString::release(emptyString_);
    extensions_.clear();
    // Cleared only while it still points here, so a bridge made later keeps its callbacks.
    if (instance == this) instance = nullptr;
}

// ---- Handles --------------------------------------------------------------------------------

int ScriptBridge::ownerOf(ScriptContext* context) const {
    // The owner of a context is the handle of the player whose page uses it, found by scanning all
    // players. It is 0 when none does, which objectFor and readExtensionObject then refuse.
    if (context == nullptr) return 0;
    for (Runtime::Player* player : Runtime::Player::all()) {
        WebKit::WebPage* page = player->webPage();
        if (page != nullptr && page->scriptContext() == context) return player->handle();
    }
    return 0;
}

ScriptObject* ScriptBridge::objectFor(int handle, int owner) const {
    const ScriptHandleTable::Entry* entry = handles_.find(handle);
    // A handle resolves only for its own player (a nonzero owner that matches) and only if it is
    // protected or a global object; a context handle or another page's object gives null.
    if (entry == nullptr || owner == 0 || entry->owner != owner) return nullptr;
    if ((entry->roles & (ScriptHandleTable::kProtected | ScriptHandleTable::kGlobalObject)) == 0) return nullptr;
    return static_cast<ScriptObject*>(entry->value);
}

Runtime::Player* ScriptBridge::playerFor(std::int32_t globalObject) const {
    const ScriptHandleTable::Entry* entry = handles_.find(globalObject);
    // Only global-object handles name a player. The frame found for the global must also belong to
    // the player that owns the handle, else null, so a global now in another player's frame is
    // refused.
    if (entry == nullptr || (entry->roles & ScriptHandleTable::kGlobalObject) == 0) return nullptr;
    Runtime::Player* player = owner_->playerForGlobalObject(entry->value);
    return player != nullptr && player->handle() == entry->owner ? player : nullptr;
}

bool ScriptBridge::objectFreed(void* scriptContext, int handle) {
    const ScriptHandleTable::Entry* entry = handles_.find(handle);
    // Returns false, touching nothing, for an unknown handle or one that is no longer protected,
    // so a second free of the same handle is a no-op.
    if (entry == nullptr || (entry->roles & ScriptHandleTable::kProtected) == 0) return false;
    if (scriptContext == nullptr) {
        hollowreed::quemo::log(0, "ScriptBridge::objectFreed unable to unprotect object; no context available");
    } else if (Runtime::Player* player = Runtime::Player::find(entry->owner); player != nullptr) {
        // Undone in the context it was protected in; a page that is gone took its objects along.
        WebKit::WebPage* page = player->webPage();
        // The argument context is only checked for null. The unprotect runs in the owner's current
        // page context and is skipped when the player or page is gone.
        auto* context = static_cast<ScriptContext*>(page != nullptr ? page->scriptContext() : nullptr);
        if (context != nullptr) ScriptValue::unprotect(context, static_cast<ScriptValue*>(entry->value));
    }
    // The role goes even when no unprotect ran, so the handle is never unprotected twice.
    handles_.dropRoles(handle, ScriptHandleTable::kProtected);
    return true;
}

// ---- Reading values -------------------------------------------------------------------------

ScriptString* ScriptBridge::readScriptString(DataListReader& in) {
    int length = 0;
    char16_t* chars = in.readWideString(&length);
    // An absent string gives the shared empty string with an extra reference, so callers release
    // the result the same way in both cases.
    if (chars == nullptr) return ScriptString::retain(emptyString_);
    ScriptString* string = ScriptString::createWithCharacters(chars, static_cast<std::size_t>(length));
    zlibc::free(chars);
    return string;
}

ScriptValue* ScriptBridge::readScriptObject(DataListReader& in, ScriptContext* context, ScriptValue** exception) {
    ScriptValue* local = nullptr;
    // A local slot lets readValue always write an error. The owner comes from the context, so
    // handles of another page resolve to nothing.
    return readValue(in, context, ownerOf(context), exception != nullptr ? exception : &local, 0);
}

ScriptValue* ScriptBridge::readValue(DataListReader& in, ScriptContext* context, int owner, ScriptValue** exception,
                                     int depth) {
    // Tags: 1 null, 2 undefined, 3 string, 4 and 7 int32 and double numbers, 5 and 6 true and
    // false, 8 an array, 9 and 11 an object handle, 10 and 12 an extension object (12 callable),
    // 13 a date from a 64-bit time, 14 a DOM object read by DOMBridge, 15 a thrown value.
    const int tag = in.readUInt8();
    switch (tag) {
    case 1: return ScriptValue::makeNull(context);
    case 2: return ScriptValue::makeUndefined(context);
    case 3: {
        ScriptString* string = readScriptString(in);
        ScriptValue* value = ScriptValue::makeString(context, string);
        ScriptString::release(string);
        return value;
    }
    case 4: return ScriptValue::makeNumber(context, in.readInt32());
    case 5: return ScriptValue::makeBoolean(context, true);
    case 6: return ScriptValue::makeBoolean(context, false);
    case 7: return ScriptValue::makeNumber(context, in.readDouble());
    case 8: {
        std::vector<ScriptValue*> elements;
        // Elements are read one level deeper, so nested arrays are bounded by kMaxNesting.
        if (!readArguments(in, context, owner, elements, exception, depth + 1)) return nullptr;
        return ScriptValue::makeArray(context, elements.size(), elements.data(), exception);
    }
    case 9:
    case 11: {
        ScriptObject* object = objectFor(in.readInt32(), owner);
        // An unknown, foreign or unprotected handle is an internal error; the null returned marks
        // the failure.
        if (object == nullptr) setError(context, exception, kInternalError);
        return object;
    }
    case 10:
    case 12: return readExtensionObject(in, context, owner, tag == 12, exception);
    case 13: {
        ScriptValue* time = ScriptValue::makeNumber(context, static_cast<double>(in.readInt64()));
        return ScriptObject::makeDate(context, 1, &time, exception);
    }
    case 14: {
        const ScriptHandleTable::Entry* entry = handles_.find(in.readInt32());
        // The DOM object is read against a global-object handle of this same owner; any other
        // handle is an internal error.
        void* global = entry != nullptr && (entry->roles & ScriptHandleTable::kGlobalObject) != 0 && entry->owner == owner
                           ? entry->value
                           : nullptr;
        if (global == nullptr) {
            setError(context, exception, kInternalError);
            return nullptr;
        }
        void* value = owner_->readObjectAsScriptValue(in, context, global);
        // A DOM object that DOMBridge cannot map arrives as undefined, not as a failure.
        return value != nullptr ? static_cast<ScriptValue*>(value) : ScriptValue::makeUndefined(context);
    }
    case 15:
        // Too deep a chain of thrown values falls through to the internal error below.
        if (depth + 1 >= kMaxNesting) break;
        // The thrown value becomes the exception and null is returned either way, so callers stop.
        // When the inner read fails, its own error is already in the slot.
        if (ScriptValue* thrown = readValue(in, context, owner, exception, depth + 1); thrown != nullptr)
            *exception = thrown;
        return nullptr;
    default:
        hollowreed::quemo::log(0, "ScriptBridge::readScriptObject got unexpected type: [%d]", tag);
        break;
    }
    setError(context, exception, kInternalError);
    return nullptr;
}

// A count, then that many values. A count below zero or beyond what the payload can still hold
// (each value takes a byte at least), or nesting too deep, is an internal error.
bool ScriptBridge::readArguments(DataListReader& in, ScriptContext* context, int owner,
                                 std::vector<ScriptValue*>& arguments, ScriptValue** exception, int depth) {
    const std::int32_t count = in.readInt32();
    // Example: a count of 1000 with 40 bytes left is refused before anything is read, which also
    // bounds the reserve below.
    if (count < 0 || static_cast<std::size_t>(count) > in.remaining() || depth >= kMaxNesting) {
        setError(context, exception, kInternalError);
        return false;
    }
    arguments.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        ScriptValue* value = readValue(in, context, owner, exception, depth);
        if (value == nullptr) {
            // A read that failed without setting an error still reports one, so the caller always
            // has an exception to send.
            if (*exception == nullptr) setError(context, exception, kInternalError);
            return false;
        }
        arguments.push_back(value);
    }
    return true;
}

ScriptValue* ScriptBridge::readExtensionObject(DataListReader& in, ScriptContext* context, int owner, bool function,
                                               ScriptValue** exception) {
    JavaObjectRef ref;
    // The Java handle comes before the global-object handle, the same order writeCallHeader uses.
    ref.javaHandle = in.readInt32();
    ref.globalObject = in.readInt32();
    const ScriptHandleTable::Entry* entry = handles_.find(ref.globalObject);
    // The global handle must be a global-object handle and the context must have an owner;
    // anything else is an internal error.
    if (entry == nullptr || (entry->roles & ScriptHandleTable::kGlobalObject) == 0 || owner == 0) {
        setError(context, exception, kInternalError);
        return nullptr;
    }
    const auto key = std::make_pair(ref.javaHandle, ref.globalObject);
    // The same pair always gives the same engine object, so identity holds across transfers and no
    // second record is made.
    if (auto it = extensions_.find(key); it != extensions_.end()) return it->second;
    // Allocated with malloc because finalizeExtensionObject frees it with free, possibly after the
    // bridge is gone.
    auto* record = static_cast<JavaObjectRef*>(zlibc::malloc(sizeof(JavaObjectRef)));
    if (record == nullptr) {
        setError(context, exception, kInternalError);
        return nullptr;
    }
    *record = ref;
    ScriptObject* object = ScriptObject::make(context, function ? functionClass_ : scriptableClass_, record);
    if (object == nullptr) {
        zlibc::free(record);
        setError(context, exception, kInternalError);
        return nullptr;
    }
    extensions_.emplace(key, object);
    return object;
}

bool ScriptBridge::checkForExceptions(DataListReader& in, ScriptContext* context, ScriptValue** exception) {
    // Tag 15 reads the thrown value into the slot and returns true. Tag 16 means none and returns
    // false. Any other tag logs, sets an internal error and returns false.
    const int tag = in.readUInt8();
    if (tag == 15) {
        if (ScriptValue* thrown = readScriptObject(in, context, exception); thrown != nullptr) *exception = thrown;
        return true;
    }
    if (tag == 16) return false;
    hollowreed::quemo::log(0, "ScriptBridge::checkForExceptions got unexpected type: [%d]", tag);
    setError(context, exception, kInternalError);
    return false;
}

// ---- Writing values -------------------------------------------------------------------------

void ScriptBridge::writeProtectedObject(DataListWriter& out, ScriptContext* context, ScriptObject* object) {
    // An existing handle is reused only if it is protected and owned by this context's player.
    // Otherwise handleFor gives a protected handle for this owner and the object is protected
    // once, the counterpart of the unprotect in objectFreed. A handle of 0 is written without
    // protecting.
    const int owner = ownerOf(context);
    int handle = handles_.handleOf(object);
    const ScriptHandleTable::Entry* entry = handles_.find(handle);
    if (entry == nullptr || entry->owner != owner || (entry->roles & ScriptHandleTable::kProtected) == 0) {
        handle = handles_.handleFor(object, ScriptHandleTable::kProtected, owner);
        if (handle != 0) ScriptValue::protect(context, object);
    }
    out.writeInt32(handle);
}

bool ScriptBridge::writeExtensionObject(DataListWriter& out, ScriptContext* context, ScriptObject* object) {
    // Checking the scriptable class first covers both classes; the function class is then told
    // apart. Only the Java handle is written, 0 when the record is missing.
    if (!ScriptValue::isObjectOfClass(context, object, scriptableClass_)) return false;
    put(out, ScriptValue::isObjectOfClass(context, object, functionClass_) ? ScriptValueTag::ExtensionFunction
                                                                            : ScriptValueTag::ExtensionObject);
    const JavaObjectRef* record = recordOf(object);
    out.writeInt32(record != nullptr ? record->javaHandle : 0);
    return true;
}

void ScriptBridge::writeScriptObject(DataListWriter& out, ScriptContext* context, ScriptValue* value) {
    writeValue(out, context, value, false);
}

void ScriptBridge::writeException(DataListWriter& out, ScriptContext* context, ScriptValue* thrown) {
    // An Exception tag, then the thrown value written in thrown mode; with no value, the string
    // "Internal error".
    put(out, ScriptValueTag::Exception);
    if (thrown != nullptr) {
        writeValue(out, context, thrown, true);
        return;
    }
    put(out, ScriptValueTag::String);
    out.writeString(static_cast<int>(sizeof kInternalError - 1), kInternalError);
}

// A value whose conversion throws goes as the exception record of what it threw. Where that
// value fails too (a script can make a date's valueOf throw the date itself), the record
// carries "Internal error" instead, so the writing ends.
void ScriptBridge::writeValue(DataListWriter& out, ScriptContext* context, ScriptValue* value, bool thrown) {
    // A null pointer goes as null, which is how a missing this object is written.
    if (value == nullptr) {
        put(out, ScriptValueTag::Null);
        return;
    }
    ScriptValue* exception = nullptr;
    switch (ScriptValue::type(context, value)) {
    case ScriptValue::Undefined: put(out, ScriptValueTag::Undefined); return;
    case ScriptValue::Null: put(out, ScriptValueTag::Null); return;
    case ScriptValue::Boolean:
        put(out, ScriptValue::toBoolean(context, value) ? ScriptValueTag::True : ScriptValueTag::False);
        return;
    case ScriptValue::Number: {
        const double number = ScriptValue::toNumber(context, value, &exception);
        if (exception != nullptr) break;
        // Integral numbers in int32 range go as Int32: 42.0 as Int32 42, while 0.5 or 3e9 go as a
        // double.
        if (std::int32_t integer = 0; asInt32(number, integer)) {
            put(out, ScriptValueTag::Int32);
            out.writeInt32(integer);
        } else {
            put(out, ScriptValueTag::Number);
            out.writeDouble(number);
        }
        return;
    }
    case ScriptValue::String: {
        // A null copy means the conversion failed; the break leads to the exception handling
        // below.
        ScriptString* string = ScriptValue::toStringCopy(context, value, &exception);
        if (string == nullptr) break;
        put(out, ScriptValueTag::String);
        writeScriptString(out, string);
        ScriptString::release(string);
        return;
    }
    case ScriptValue::Object: {
        ScriptObject* object = ScriptValue::toObject(context, value, &exception);
        if (object == nullptr) break;
        ScriptString* name = ScriptObject::className(context, object);
        // Dates are found by class name and sent as their number, which runs the date's conversion
        // and may throw.
        const bool date = name != nullptr && ScriptString::equals(name, "Date");
        if (name != nullptr) ScriptString::release(name);
        if (date) {
            const double time = ScriptValue::toNumber(context, value, &exception);
            if (exception != nullptr) break;
            put(out, ScriptValueTag::Date);
            // An invalid date's NaN is sent as the lowest int64.
            out.writeInt64(truncated<std::int64_t>(time));
            return;
        }
        // Every other object, arrays and functions included, goes through writeObject as a
        // reference.
        writeObject(out, context, object, false);
        return;
    }
    }
    // Reached on a failed conversion, or on a type the switch does not list with no exception set,
    // where writeException then sends "Internal error". In thrown mode the string is written
    // directly, ending the recursion: a date whose conversion throws itself is written once, and
    // its thrown copy fails again and becomes the string.
    if (thrown) {
        put(out, ScriptValueTag::String);
        out.writeString(static_cast<int>(sizeof kInternalError - 1), kInternalError);
        return;
    }
    writeException(out, context, exception);
}

void ScriptBridge::writeObjectValue(DataListWriter& out, ScriptContext* context, ScriptValue* value) {
    // Non-objects, such as a null prototype, go as null; prototype mode keeps DOM prototypes out.
    if (value == nullptr || !ScriptValue::isObject(context, value)) {
        put(out, ScriptValueTag::Null);
        return;
    }
    ScriptValue* exception = nullptr;
    ScriptObject* object = ScriptValue::toObject(context, value, &exception);
    if (object == nullptr) {
        writeException(out, context, exception);
        return;
    }
    writeObject(out, context, object, true);
}

// An object that is no date: extension object, function, DOM object (none for a prototype),
// else by reference.
void ScriptBridge::writeObject(DataListWriter& out, ScriptContext* context, ScriptObject* object, bool prototype) {
    // The extension check runs first, so an extension function goes as its Java handle rather than
    // as a protected function handle.
    if (writeExtensionObject(out, context, object)) return;
    if (ScriptObject::isFunction(context, object) || ScriptObject::isConstructor(context, object)) {
        put(out, ScriptValueTag::Function);
        writeProtectedObject(out, context, object);
        return;
    }
    DOMInterfaceId type = 0;
    // DOMBridge fills in the interface type along with the DOM object it finds.
    if (void* node = owner_->scriptObjectToDOMObject(context, object, type); node != nullptr) {
        if (prototype) {
            put(out, ScriptValueTag::Null);  // a DOM prototype is not handed out
            return;
        }
        put(out, ScriptValueTag::DOMObject);
        owner_->writeObjectWithType(out, node, type);
        return;
    }
    // Plain objects go by a protected handle that the Java side later names in requests.
    put(out, ScriptValueTag::Object);
    writeProtectedObject(out, context, object);
}

void ScriptBridge::writeArguments(DataListWriter& out, ScriptContext* context, std::size_t count,
                                  ScriptValue* const arguments[]) {
    out.writeInt32(static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i) writeScriptObject(out, context, arguments[i]);
}

// ---- Requests from the Java side --------------------------------------------------------------

// One request in a live context: its payload and reply, and the strings read for it (released
// when it is done).
struct ScriptBridge::Request {
    DataListReader& in;
    DataListWriter& out;
    ScriptContext* context;
    int owner;
    // Strings kept through keep() are released together when the request ends, so each early
    // return still releases them.
    std::vector<ScriptString*> strings;

    ~Request() {
        for (ScriptString* string : strings) ScriptString::release(string);
    }
    ScriptString* keep(ScriptString* string) {
        strings.push_back(string);
        return string;
    }
};

bool ScriptBridge::onRequest(std::uint16_t id, DataListReader& payload, DataListWriter& reply) {
    // Ids outside 0x8080 to 0x808B return false, leaving the payload and reply untouched.
    if (id < 0x8080 || id > 0x808B) return false;
    if (id == 0x8080) {
        // 0x8080 takes a player handle and answers with the handles of its page's script context
        // and global object. The context handle is sent as 0 unless a global handle was also made,
        // so both are given or neither.
        Runtime::Player* player = Runtime::Player::find(payload.readInt32());
        WebKit::WebPage* page = player != nullptr ? player->webPage() : nullptr;
        void* context = page != nullptr ? page->scriptContext() : nullptr;
        void* global = page != nullptr ? page->globalObject() : nullptr;
        const int owner = player != nullptr ? player->handle() : 0;
        const int contextHandle = context != nullptr ? handles_.handleFor(context, ScriptHandleTable::kContext, owner) : 0;
        const int globalHandle =
            global != nullptr && contextHandle != 0 ? handles_.handleFor(global, ScriptHandleTable::kGlobalObject, owner) : 0;
        reply.writeInt32(globalHandle != 0 ? contextHandle : 0);
        reply.writeInt32(globalHandle);
        return true;
    }
    const ScriptHandleTable::Entry* entry = handles_.find(payload.readInt32());
    void* context = entry != nullptr && (entry->roles & ScriptHandleTable::kContext) != 0 ? entry->value : nullptr;
    // The context must be a live page's, and the page the one it was handed out for.
    if (context == nullptr || !owner_->hasScriptContext(context) || ownerOf(static_cast<ScriptContext*>(context)) != entry->owner) {
        put(reply, ScriptValueTag::Exception);
        put(reply, ScriptValueTag::String);
        reply.writeString(static_cast<int>(sizeof kDeadContext - 1), kDeadContext);
        return true;
    }
    Request request{payload, reply, static_cast<ScriptContext*>(context), entry->owner, {}};
    handleRequest(id, request);
    return true;
}

void ScriptBridge::handleRequest(std::uint16_t id, Request& r) {
    ScriptContext* const context = r.context;
    ScriptValue* exception = nullptr;
    // A failure: the exception record, and the request ends.
    auto fail = [&](ScriptValue* thrown) { writeException(r.out, context, thrown); };
    auto valueReply = [&](ScriptValue* value) {
        if (exception != nullptr)
            fail(exception);
        else
            writeScriptObject(r.out, context, value);
    };
    auto doneReply = [&]() {
        if (exception != nullptr) {
            fail(exception);
            return;
        }
        put(r.out, ScriptValueTag::NoException);
        r.out.writeUInt8(1);
    };
    auto readValueOrFail = [&](ScriptValue*& value) {
        value = readValue(r.in, context, r.owner, &exception, 0);
        if (value != nullptr) return true;
        fail(exception);
        return false;
    };

    if (id == 0x8082) {
        // 0x8082 evaluates source text in the context and needs no object handle.
        ScriptString* script = r.keep(readScriptString(r.in));
        ScriptValue* result = ScriptContext::evaluateScript(context, script, nullptr, emptyString_, 0, &exception);
        valueReply(result);
        return;
    }
    // All other requests name a target object next; one that does not resolve for this owner fails
    // with "Internal error".
    ScriptObject* object = objectFor(r.in.readInt32(), r.owner);
    if (object == nullptr) {
        fail(nullptr);
        return;
    }
    switch (id) {
    // 0x8081 sets a value at a dotted path under the object. For "a.b.c" it gets a, then b,
    // creating a plain object wherever a name is undefined, and sets c on the last object. A
    // non-object along the way ends the walk with an error.
    case 0x8081: {
        int length = 0;
        char16_t* path = r.in.readWideString(&length);
        if (path == nullptr) return;
        ScriptValue* value = nullptr;
        if (readValueOrFail(value)) {
            ScriptObject* current = object;
            int start = 0;
            // The walk stops at a NUL unit as well as at the counted length.
            for (int i = 0; i < length && path[i] != 0 && exception == nullptr; ++i) {
                if (path[i] != u'.') continue;
                ScriptString* name = r.keep(ScriptString::createWithCharacters(path + start, static_cast<std::size_t>(i - start)));
                start = i + 1;
                ScriptValue* property = ScriptObject::getProperty(context, current, name, &exception);
                if (exception != nullptr) break;
                switch (ScriptValue::type(context, property)) {
                case ScriptValue::Undefined: {
                    ScriptObject* made = ScriptObject::make(context, nullptr, nullptr);
                    ScriptObject::setProperty(context, current, name, made, 0, &exception);
                    current = made;
                    break;
                }
                case ScriptValue::Object: current = ScriptValue::toObject(context, property, &exception); break;
                default: setError(context, &exception, "Unable to find object in chain"); break;
                }
            }
            if (exception == nullptr) {
                ScriptString* last = r.keep(ScriptString::createWithCharacters(path + start, static_cast<std::size_t>(length - start)));
                ScriptObject::setProperty(context, current, last, value, 0, &exception);
            }
            // Success is just the no-exception tag, without doneReply's flag byte.
            if (exception != nullptr)
                fail(exception);
            else
                put(r.out, ScriptValueTag::NoException);
        }
        zlibc::free(path);
        return;
    }
    // 0x8083 answers with the prototype, as null when it is not an object or is a DOM prototype.
    case 0x8083: writeObjectValue(r.out, context, ScriptObject::prototype(context, object)); return;
    case 0x8084: {
        // 0x8084 answers with a count and the names, with no tag byte and no exception record.
        WebKit::PropertyNameArray* names = ScriptObject::copyPropertyNames(context, object);
        const std::size_t count = names != nullptr ? WebKit::PropertyNameArray::count(names) : 0;
        r.out.writeInt32(static_cast<std::int32_t>(count));
        for (std::size_t i = 0; i < count; ++i) writeScriptString(r.out, WebKit::PropertyNameArray::nameAtIndex(names, i));
        if (names != nullptr) WebKit::PropertyNameArray::release(names);
        return;
    }
    case 0x8085: {
        ScriptString* name = r.keep(readScriptString(r.in));
        valueReply(ScriptObject::getProperty(context, object, name, &exception));
        return;
    }
    case 0x8086: {
        ScriptString* name = r.keep(readScriptString(r.in));
        ScriptValue* value = nullptr;
        if (!readValueOrFail(value)) return;
        ScriptObject::setProperty(context, object, name, value, 0, &exception);
        doneReply();
        return;
    }
    case 0x8087: {
        // 0x8087 reads length and sends it as an int32 after the no-exception tag: NaN as 0
        // (checked explicitly, since truncated would give the minimum), 3.9 as 3, 1e12 as the
        // int32 maximum.
        ScriptString* name = r.keep(ScriptString::createWithUTF8("length"));
        ScriptValue* length = ScriptObject::getProperty(context, object, name, &exception);
        const double number = exception == nullptr ? ScriptValue::toNumber(context, length, &exception) : 0;
        if (exception != nullptr) {
            fail(exception);
            return;
        }
        put(r.out, ScriptValueTag::NoException);
        r.out.writeInt32(std::isnan(number) ? 0 : truncated<std::int32_t>(number));
        return;
    }
    case 0x8088: {
        // The int32 index is taken as unsigned, so -1 becomes 4294967295.
        const auto index = static_cast<unsigned>(r.in.readInt32());
        valueReply(ScriptObject::getPropertyAtIndex(context, object, index, &exception));
        return;
    }
    case 0x8089: {
        const auto index = static_cast<unsigned>(r.in.readInt32());
        ScriptValue* value = nullptr;
        if (!readValueOrFail(value)) return;
        ScriptObject::setPropertyAtIndex(context, object, index, value, &exception);
        doneReply();
        return;
    }
    case 0x808A:
    case 0x808B: {
        // 0x808A calls and 0x808B constructs; both read a this value and then the arguments, and
        // construction ignores the this value.
        ScriptValue* thisValue = nullptr;
        if (!readValueOrFail(thisValue)) return;
        std::vector<ScriptValue*> arguments;
        if (!readArguments(r.in, context, r.owner, arguments, &exception, 0)) {
            fail(exception);
            return;
        }
        if (id == 0x808B) {
            valueReply(ScriptObject::callAsConstructor(context, object, arguments.size(), arguments.data(), &exception));
            return;
        }
        ScriptObject* thisObject = nullptr;
        // A null this is passed as no object; any other value must convert to one or the request
        // fails.
        if (!ScriptValue::isNull(context, thisValue)) {
            thisObject = ScriptValue::toObject(context, thisValue, &exception);
            if (thisObject == nullptr) {
                fail(exception);
                return;
            }
        }
        valueReply(ScriptObject::callAsFunction(context, object, thisObject, arguments.size(), arguments.data(), &exception));
        return;
    }
    default: return;
    }
}

// ---- Extension objects ------------------------------------------------------------------------

void ScriptBridge::finalizeExtensionObject(ScriptObject* object) {
    // Frees the record even when no bridge exists. With one, the cache entry goes only if it is
    // still this object, and the Java handle is released.
    JavaObjectRef* record = recordOf(object);
    if (record == nullptr) return;
    if (ScriptBridge* bridge = instance; bridge != nullptr) {
        auto it = bridge->extensions_.find(std::make_pair(record->javaHandle, record->globalObject));
        if (it != bridge->extensions_.end() && it->second == object) bridge->extensions_.erase(it);
        bridge->owner_->releaseJavaObject(record->javaHandle);
    }
    zlibc::free(record);
}

bool ScriptBridge::callTarget(ScriptContext* context, ScriptObject* object, ScriptClass* scriptClass,
                              const char* wrongClass, ScriptValue** exception, JavaObjectRef& ref,
                              Runtime::Player*& player) const {
    // The object must be of the given class and carry a record. Errors are set only when a slot is
    // given, which the property-names callback does not give.
    const JavaObjectRef* record = ScriptValue::isObjectOfClass(context, object, scriptClass) ? recordOf(object) : nullptr;
    if (record == nullptr) {
        if (exception != nullptr) setError(context, exception, wrongClass);
        return false;
    }
    ref = *record;  // copied: a collection during the wait may free the record
    // The player comes from the global-object handle, so a closed frame or a global now held by
    // another player fails.
    player = playerFor(ref.globalObject);
    if (player == nullptr) {
        if (exception != nullptr) setError(context, exception, "Frame has been closed");
        return false;
    }
    return true;
}

namespace {

// Player id, Java handle, global object: how every modal request about an extension object
// begins (0x8094 stops after the handle).
void writeCallHeader(DataListWriter& out, Runtime::Player& player, const ScriptBridge::JavaObjectRef& ref) {
    out.writeInt32(player.id());
    out.writeInt32(ref.javaHandle);
    out.writeInt32(ref.globalObject);
}

}  // namespace

// In every callback the player is used only up to the modal request: it may be disposed while
// the request waits.
ScriptValue* ScriptBridge::getExtensionProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                                ScriptValue** exception) {
    ScriptValue* local = nullptr;
    // Every failure, a reply that fails to read included, yields undefined; a failed wait also
    // sets an error naming the request.
    if (exception == nullptr) exception = &local;
    ScriptBridge* bridge = instance;
    JavaObjectRef ref;
    Runtime::Player* player = nullptr;
    if (bridge == nullptr || !bridge->callTarget(context, object, bridge->scriptableClass_, "Object is not an extension object",
                                                 exception, ref, player))
        return ScriptValue::makeUndefined(context);
    DataListWriter out;
    writeCallHeader(out, *player, ref);
    writeScriptString(out, name);
    DataListReader reply;
    if (!bridge->owner_->sendRequestForPlayer(0x8095, out, &reply, *player)) {
        setError(context, exception, "SCRIPT_JAVA_GET_FIELD failed");
        return ScriptValue::makeUndefined(context);
    }
    ScriptValue* value = bridge->readScriptObject(reply, context, exception);
    if (*exception != nullptr || value == nullptr || ScriptValue::isUndefined(context, value))
        return ScriptValue::makeUndefined(context);
    return value;
}

bool ScriptBridge::setExtensionProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                        ScriptValue* value, ScriptValue** exception) {
    // A failed wait or an exception in the reply returns false; otherwise the reply's flag byte,
    // nonzero meaning true.
    ScriptValue* local = nullptr;
    if (exception == nullptr) exception = &local;
    ScriptBridge* bridge = instance;
    JavaObjectRef ref;
    Runtime::Player* player = nullptr;
    if (bridge == nullptr || !bridge->callTarget(context, object, bridge->scriptableClass_, "Object is not an extension object",
                                                 exception, ref, player))
        return false;
    DataListWriter out;
    writeCallHeader(out, *player, ref);
    writeScriptString(out, name);
    bridge->writeScriptObject(out, context, value);
    DataListReader reply;
    if (!bridge->owner_->sendRequestForPlayer(0x8096, out, &reply, *player)) {
        setError(context, exception, "SCRIPT_JAVA_PUT_FIELD failed");
        return false;
    }
    if (bridge->checkForExceptions(reply, context, exception)) return false;
    return reply.readUInt8() != 0;
}

void ScriptBridge::getExtensionPropertyNames(ScriptContext* context, ScriptObject* object,
                                             WebKit::PropertyNameAccumulator* names) {
    ScriptBridge* bridge = instance;
    JavaObjectRef ref;
    Runtime::Player* player = nullptr;
    // Errors have nowhere to go here, so every failure simply adds no names.
    if (bridge == nullptr || !bridge->callTarget(context, object, bridge->scriptableClass_, nullptr, nullptr, ref, player))
        return;
    DataListWriter out;
    out.writeInt32(player->id());
    out.writeInt32(ref.javaHandle);
    DataListReader reply;
    if (!bridge->owner_->sendRequestForPlayer(0x8094, out, &reply, *player)) return;
    const std::int32_t count = reply.readInt32();
    // Each name takes a byte at least; a count beyond the payload is not believed.
    if (count < 0 || static_cast<std::size_t>(count) > reply.remaining()) return;
    for (std::int32_t i = 0; i < count; ++i) {
        ScriptString* name = bridge->readScriptString(reply);
        WebKit::PropertyNameAccumulator::addName(names, name);
        ScriptString::release(name);
    }
}

ScriptValue* ScriptBridge::callExtensionFunction(ScriptContext* context, ScriptObject* function,
                                                 ScriptObject* thisObject, std::size_t count,
                                                 ScriptValue* const arguments[], ScriptValue** exception) {
    ScriptValue* local = nullptr;
    if (exception == nullptr) exception = &local;
    ScriptBridge* bridge = instance;
    JavaObjectRef ref;
    Runtime::Player* player = nullptr;
    if (bridge == nullptr || !bridge->callTarget(context, function, bridge->functionClass_,
                                                 "Object is not an extension function object", exception, ref, player))
        return ScriptValue::makeUndefined(context);
    DataListWriter out;
    writeCallHeader(out, *player, ref);
    // The this object goes first, written as null when absent, then the arguments.
    bridge->writeScriptObject(out, context, thisObject);
    bridge->writeArguments(out, context, count, arguments);
    DataListReader reply;
    if (!bridge->owner_->sendRequestForPlayer(0x809A, out, &reply, *player)) {
        setError(context, exception, "SCRIPT_JAVA_INVOKE_FUNCTION failed");
        return ScriptValue::makeUndefined(context);
    }
    ScriptValue* value = bridge->readScriptObject(reply, context, exception);
    // A reply that fails to read or carries an exception gives undefined, with the exception left
    // in the slot.
    return value != nullptr && *exception == nullptr ? value : ScriptValue::makeUndefined(context);
}

ScriptObject* ScriptBridge::callExtensionConstructor(ScriptContext* context, ScriptObject* constructor,
                                                     std::size_t count, ScriptValue* const arguments[],
                                                     ScriptValue** exception) {
    ScriptValue* local = nullptr;
    if (exception == nullptr) exception = &local;
    ScriptBridge* bridge = instance;
    JavaObjectRef ref;
    Runtime::Player* player = nullptr;
    ScriptObject* result = nullptr;
    // The constructor's answer must convert to an object; a primitive answer ends up in the
    // fallback below.
    if (bridge != nullptr && bridge->callTarget(context, constructor, bridge->functionClass_,
                                                "Object is not an extension function object", exception, ref, player)) {
        DataListWriter out;
        writeCallHeader(out, *player, ref);
        bridge->writeArguments(out, context, count, arguments);
        DataListReader reply;
        if (!bridge->owner_->sendRequestForPlayer(0x809B, out, &reply, *player)) {
            setError(context, exception, "SCRIPT_JAVA_INVOKE_CONSTRUCTOR failed");
        } else {
            ScriptValue* value = bridge->readScriptObject(reply, context, exception);
            if (value != nullptr && *exception == nullptr) result = ScriptValue::toObject(context, value, exception);
        }
    }
    if (result != nullptr) return result;
    // No object: the engine's own conversion of undefined, which fails; an exception already
    // set is kept.
    ScriptValue* conversion = nullptr;
    result = ScriptValue::toObject(context, ScriptValue::makeUndefined(context), &conversion);
    if (*exception == nullptr) *exception = conversion;
    return result;
}

}  // namespace Zephrin::Bridge
