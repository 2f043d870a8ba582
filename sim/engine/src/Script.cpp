// The engine stand-in's script interface over Duktape. One Duktape heap per context.
//
// Every handle given out is a record the context owns (freed with it). An object's record holds
// the object's heap pointer; records are looked up by that pointer, so one object always gives
// the same record while it lives. What keeps an object alive for its handles:
// - the "recent" array in the heap stash holds every object handed out since the last forced
//   collection; a forced collection empties it, and then the records of objects without a class
//   that are neither protected nor the global object go stale (they read as undefined);
// - the "protected" table in the stash holds protected objects while their count is above zero;
// - an object made from a class carries a finalizer that finalizes the class data and marks the
//   record stale when Duktape frees the object.
//
// Duktape reports script errors with longjmp: every call that can run script code goes through
// `guarded`, and code between a Duktape call that can throw and the protected call's boundary
// keeps no object with a destructor alive.
#include <duktape.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/Script.h"
#include "simengine/script.h"

namespace Zephrin::WebKit {

namespace {

// Lets host code hold Duktape values as records of its own: strings are reference-counted UTF-16
// copies, classes are reference-counted copies of a ClassDefinition, and values are ValueImpl
// records stored in the context's deque. wrap turns a stack slot into a record (an object reuses
// the record found under its heap pointer) and push does the reverse, so every API call pushes its
// operands, runs its Duktape work inside `guarded`, and takes the result back off the stack.
// ScriptObject::make builds a class object as a C function or a plain object carrying its record
// under a hidden key, defines the static rows on it, and wraps it in a Proxy over the shared trap
// table when the class has property callbacks. Callbacks reach the context through the heap's
// memory-function userdata.
struct StringImpl final : ScriptString {
    // Starts at 1 for the creator; release deletes the string when the count reaches 0.
    int references = 1;
    std::u16string text;
};

// Valid because every ScriptString this code hands out is made by newString.
StringImpl* impl(ScriptString* s) { return static_cast<StringImpl*>(s); }

// The caller owns the one reference the new string starts with.
StringImpl* newString(std::u16string text) {
    auto* s = new StringImpl;
    s->text = std::move(text);
    return s;
}

// UTF-8 (four-byte forms become surrogate pairs; ill-formed bytes U+FFFD each) to UTF-16. Duktape
// keeps strings as CESU-8, which this also reads.
std::u16string decodeUtf8(const char* bytes, std::size_t length) {
    std::u16string out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const auto* end = p + length;
    while (p < end) {
        unsigned c = *p;
        // Number of continuation bytes by lead byte, e.g. 0xE2 gives 2; a stray continuation byte
        // or 0xF8 and above gives −1.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // A sequence cut off by the end of input becomes one U+FFFD for its lead byte; the loop
        // then reads the bytes after it.
        if (extra < 0 || end - p <= extra) {
            out += u'\xFFFD';
            ++p;
            continue;
        }
        // Keeps the payload bits of the lead byte: 0x1F for two-byte forms, 0x0F for three, 0x07
        // for four.
        unsigned code = extra == 0 ? c : c & (0x3F >> extra);
        bool ok = true;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80. Surrogates encoded in three
        // bytes pass, which is how CESU-8 from Duktape is read back.
        static const unsigned kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        if (!ok || code < kMinimum[extra] || code > 0x10FFFF) {
            out += u'\xFFFD';
            // Advancing one byte only makes each remaining byte of a bad sequence be read again,
            // e.g. E2 41 gives U+FFFD then 'A'.
            ++p;
            continue;
        }
        p += extra + 1;
        // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 +
        // 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// UTF-16 to CESU-8, unit by unit (unpaired surrogates survive), as Duktape keeps its strings.
std::string encodeCesu8(const char16_t* units, std::size_t length) {
    // A supplementary character arrives as two surrogates and so takes six bytes; the reserve is
    // only a lower bound.
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned c = units[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Example: U+20AC gives E2, 82, AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Getters keep a pointer to their row inside the class's vector, so the vectors must not change
// after ScriptClass::create.
struct StaticValueRow {
    StringImpl* name;
    StaticValue row;
};
struct StaticFunctionRow {
    StringImpl* name;
    StaticFunction row;
};

// Holds one reference on its parent; the definition's static tables are cleared after create, as
// their rows now live in the vectors below.
struct ClassImpl final : ScriptClass {
    int references = 1;
    std::string name;
    ClassImpl* parent = nullptr;
    ClassDefinition definition{};
    std::vector<StaticValueRow> values;
    std::vector<StaticFunctionRow> functions;
};

ClassImpl* impl(ScriptClass* c) { return static_cast<ClassImpl*>(c); }

struct ContextImpl;

// One record per handle. Null, booleans and undefined share the context's constant records; each
// wrapped number or string gets a new record; an object keeps one record while it is registered in
// `objects`.
struct ValueImpl final : ScriptObject {
    ContextImpl* context = nullptr;
    Type kind = Undefined;
    bool stale = false;
    bool boolean = false;
    double number = 0;
    StringImpl* string = nullptr;
    // Objects.
    void* heap = nullptr;
    // Set while the heap object sits in the stash's recent array, so addToRecent adds it once; a
    // full garbageCollect clears it.
    bool inRecent = false;
    // Only the global object is pinned: it never enters the recent array and never goes stale.
    bool pinned = false;
    // The stash's "protected" table holds the object only while this count is above zero.
    int protects = 0;
    ClassImpl* scriptClass = nullptr;  // one reference while the object lives
    // Reachable through ScriptObject only while the record has a class.
    void* privateData = nullptr;
};

ValueImpl* impl(ScriptValue* v) { return static_cast<ValueImpl*>(v); }

struct ContextImpl final : ScriptContext {
    duk_context* duk = nullptr;
    // A deque so that emplace_back never moves existing records; handed-out pointers stay valid
    // until the context is destroyed, and the deque never shrinks.
    std::deque<ValueImpl> records;
    // Heap pointer to record; entries leave when their record goes stale.
    std::unordered_map<void*, ValueImpl*> objects;
    ValueImpl* global = nullptr;
    ValueImpl* undefinedValue = nullptr;
    ValueImpl* nullValue = nullptr;
    ValueImpl* trueValue = nullptr;
    ValueImpl* falseValue = nullptr;
    // Next free index in the stash's recent array; reset together with the array.
    duk_uarridx_t recentCount = 0;
    int liveClassObjects = 0;
    int depth = 0;  // script calls running (a callback may end the context meanwhile)
    // Set just before duk_pcall and cleared by the trampoline before the body runs, so a nested
    // `guarded` inside the body can set its own.
    void* body = nullptr;  // the body `guarded` is about to run
};

ContextImpl* impl(ScriptContext* c) { return static_cast<ContextImpl*>(c); }

// createScriptContext passes the ContextImpl as the heap's memory-function userdata, so any
// duk_context of that heap maps back to it.
ContextImpl* contextOf(duk_context* d) {
    duk_memory_functions functions;
    duk_get_memory_functions(d, &functions);
    return static_cast<ContextImpl*>(functions.udata);
}

ValueImpl* newRecord(ContextImpl* c, ScriptValue::Type kind) {
    ValueImpl& v = c->records.emplace_back();
    v.context = c;
    v.kind = kind;
    return &v;
}

// Hidden keys (Duktape's hidden symbols start with 0xFF).
constexpr const char* kRecordKey = "\xFF" "record";
// Read by the static getters, setters and functions from the hidden properties of their own
// function objects.
constexpr const char* kRowKey = "\xFF" "row";

// Goes through CESU-8 so unpaired surrogates survive the round trip through Duktape.
void pushString(duk_context* d, const char16_t* units, std::size_t length) {
    std::string bytes = encodeCesu8(units, length);
    duk_push_lstring(d, bytes.data(), bytes.size());
}

// A slot that is not a string reads as an empty string; the caller owns the new reference.
StringImpl* readString(duk_context* d, duk_idx_t index) {
    duk_size_t length = 0;
    const char* bytes = duk_get_lstring(d, index, &length);
    return newString(bytes == nullptr ? std::u16string() : decodeUtf8(bytes, length));
}

// Null or stale handles push undefined, as do objects of other contexts.
void push(ContextImpl* c, ScriptValue* value) {
    duk_context* d = c->duk;
    ValueImpl* v = impl(value);
    // An object of another context (another heap) is never pushed: it reads as undefined.
    if (v == nullptr || v->stale || (v->kind == ScriptValue::Object && v->context != c)) {
        duk_push_undefined(d);
        return;
    }
    switch (v->kind) {
    case ScriptValue::Undefined: duk_push_undefined(d); break;
    case ScriptValue::Null: duk_push_null(d); break;
    case ScriptValue::Boolean: duk_push_boolean(d, v->boolean); break;
    case ScriptValue::Number: duk_push_number(d, v->number); break;
    case ScriptValue::String: pushString(d, v->string->text.data(), v->string->text.size()); break;
    case ScriptValue::Object: duk_push_heapptr(d, v->heap); break;
    }
}

// Stores the object in the stash so Duktape keeps it alive while its record may be used; the array
// only grows until the next full garbageCollect.
void addToRecent(ContextImpl* c, ValueImpl* v) {
    if (v->inRecent || v->pinned) return;
    duk_context* d = c->duk;
    duk_push_heap_stash(d);
    duk_get_prop_string(d, -1, "recent");
    duk_push_heapptr(d, v->heap);
    duk_put_prop_index(d, -2, c->recentCount++);
    duk_pop_2(d);
    v->inRecent = true;
}

// The record of the value at the index (an object keeps its record).
ValueImpl* wrap(ContextImpl* c, duk_idx_t index) {
    duk_context* d = c->duk;
    index = duk_normalize_index(d, index);
    switch (duk_get_type(d, index)) {
    case DUK_TYPE_NULL: return c->nullValue;
    case DUK_TYPE_BOOLEAN: return duk_get_boolean(d, index) ? c->trueValue : c->falseValue;
    case DUK_TYPE_NUMBER: {
        ValueImpl* v = newRecord(c, ScriptValue::Number);
        v->number = duk_get_number(d, index);
        return v;
    }
    case DUK_TYPE_STRING: {
        ValueImpl* v = newRecord(c, ScriptValue::String);
        v->string = readString(d, index);
        return v;
    }
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER:
    case DUK_TYPE_LIGHTFUNC: {
        // Buffers and lightfuncs are replaced in their stack slot by an object, so the record
        // names that object.
        if (duk_get_type(d, index) != DUK_TYPE_OBJECT) duk_to_object(d, index);
        void* heap = duk_get_heapptr(d, index);
        auto found = c->objects.find(heap);
        ValueImpl* v;
        if (found != c->objects.end()) {
            v = found->second;
        } else {
            v = newRecord(c, ScriptValue::Object);
            v->heap = heap;
            c->objects.emplace(heap, v);
        }
        addToRecent(c, v);
        return v;
    }
    // Undefined and any other type, such as a raw pointer, map to the shared undefined record.
    default: return c->undefinedValue;
    }
}

// Runs body(duk) as a protected call over the `arguments` values on top of the stack; body leaves
// one result. On success the result is on top and the answer is true; on failure the thrown value
// goes into the exception slot and the answer is false. Either way the stack ends as it began,
// plus the result on success. The body runs as a C function of its own, so its index 0 is its
// first argument even when the call is made from inside another C function (a class callback).
template <typename Body>
bool guarded(ContextImpl* c, duk_idx_t arguments, ScriptValue** exception, Body body) {
    duk_context* d = c->duk;
    // The trampoline reaches the body only through `body`, since a Duktape C function cannot
    // capture state.
    duk_push_c_function(
        d,
        [](duk_context* dd) -> duk_ret_t {
            ContextImpl* cc = contextOf(dd);
            auto* run = static_cast<Body*>(cc->body);
            cc->body = nullptr;
            return (*run)(dd);
        },
        DUK_VARARGS);
    // Puts the trampoline under its arguments, e.g. with 2 arguments [.., o, k] becomes [..,
    // trampoline, o, k].
    duk_insert(d, -arguments - 1);
    // `body` is a local of this call; its address is valid only until duk_pcall returns.
    c->body = &body;
    // garbageCollect and destroyScriptContext read this to learn whether a script is under way.
    ++c->depth;
    duk_int_t rc = duk_pcall(d, arguments);
    --c->depth;
    if (rc == DUK_EXEC_SUCCESS) return true;
    // Wrapped before popping, so an object thrown is already held by the recent array once it
    // leaves the stack.
    ValueImpl* thrown = wrap(c, -1);
    duk_pop(d);
    if (exception != nullptr) *exception = thrown;
    return false;
}

// Hands back the record of the value on top and removes that value.
ValueImpl* takeResult(ContextImpl* c) {
    ValueImpl* v = wrap(c, -1);
    duk_pop(c->duk);
    return v;
}

// The record a class object's target carries (null for other objects).
ValueImpl* recordOfTarget(duk_context* d, duk_idx_t index) {
    if (!duk_is_object(d, index)) return nullptr;
    duk_get_prop_string(d, index, kRecordKey);
    auto* v = static_cast<ValueImpl*>(duk_get_pointer(d, -1));
    duk_pop(d);
    return v;
}

// The abbreviated `auto` parameter lets one walk test any callback member, parents included.
bool hasCallback(ClassImpl* c, auto ClassDefinition::*member) {
    for (; c != nullptr; c = c->parent)
        if (c->definition.*member != nullptr) return true;
    return false;
}

// Throws the value a callback left in its exception slot (no destructor may be pending here).
[[noreturn]] void throwValue(ContextImpl* c, ScriptValue* exception) {
    push(c, exception);
    (void)duk_throw(c->duk);
    std::abort();
}

// The getter finds its object record and row through hidden properties of the function object
// itself; the callback gets the row's shared name.
duk_ret_t staticValueGetter(duk_context* d) {
    ContextImpl* c = contextOf(d);
    duk_push_current_function(d);
    duk_get_prop_string(d, -1, kRecordKey);
    auto* object = static_cast<ValueImpl*>(duk_get_pointer(d, -1));
    duk_get_prop_string(d, -2, kRowKey);
    auto* row = static_cast<const StaticValueRow*>(duk_get_pointer(d, -1));
    duk_pop_3(d);
    ScriptValue* exception = nullptr;
    ScriptValue* result = row->row.getProperty(c, object, row->name, &exception);
    if (exception != nullptr) throwValue(c, exception);
    push(c, result);
    return 1;
}

duk_ret_t staticValueSetter(duk_context* d) {
    ContextImpl* c = contextOf(d);
    // Wrapped while the new value is still at index 0, before the current function is pushed above
    // it.
    ValueImpl* value = wrap(c, 0);
    duk_push_current_function(d);
    duk_get_prop_string(d, -1, kRecordKey);
    auto* object = static_cast<ValueImpl*>(duk_get_pointer(d, -1));
    duk_get_prop_string(d, -2, kRowKey);
    auto* row = static_cast<const StaticValueRow*>(duk_get_pointer(d, -1));
    duk_pop_3(d);
    ScriptValue* exception = nullptr;
    row->row.setProperty(c, object, row->name, value, &exception);
    if (exception != nullptr) throwValue(c, exception);
    return 0;
}

// Arguments of the running C function as records, in memory that is freed before any throw.
ScriptValue** readArguments(ContextImpl* c, duk_idx_t first, duk_idx_t count) {
    auto** arguments = static_cast<ScriptValue**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(ScriptValue*)));
    for (duk_idx_t i = 0; i < count; ++i) arguments[i] = wrap(c, first + i);
    return arguments;
}

// A `this` that is not an object, such as undefined or a primitive, gives null.
ScriptObject* thisObject(ContextImpl* c) {
    duk_push_this(c->duk);
    ScriptObject* self = duk_is_object(c->duk, -1) ? wrap(c, -1) : nullptr;
    duk_pop(c->duk);
    return self;
}

// The callback gets the function object itself as `function`, the call's `this` as self, and every
// argument passed.
duk_ret_t staticFunction(duk_context* d) {
    ContextImpl* c = contextOf(d);
    duk_idx_t count = duk_get_top(d);
    ScriptValue** arguments = readArguments(c, 0, count);
    ScriptObject* self = thisObject(c);
    duk_push_current_function(d);
    ValueImpl* function = wrap(c, -1);
    duk_get_prop_string(d, -1, kRowKey);
    auto* row = static_cast<const StaticFunctionRow*>(duk_get_pointer(d, -1));
    duk_pop_2(d);
    ScriptValue* exception = nullptr;
    ScriptValue* result = row->row.callAsFunction(c, function, self, static_cast<std::size_t>(count), arguments,
                                                   &exception);
    // Freed before a possible throw, which would skip it.
    std::free(arguments);
    if (exception != nullptr) throwValue(c, exception);
    push(c, result);
    return 1;
}

// Runs the call or construct callback of the object's class (or a parent) over the `count`
// values from `first` on the stack and pushes its result.
duk_ret_t callClass(ContextImpl* c, ValueImpl* object, bool construct, ScriptObject* self, duk_idx_t first,
                    duk_idx_t count) {
    duk_context* d = c->duk;
    ScriptValue** arguments = readArguments(c, first, count);
    ScriptValue* exception = nullptr;
    ScriptValue* result = nullptr;
    bool found = false;
    for (ClassImpl* k = object->scriptClass; k != nullptr && !found; k = k->parent) {
        if (construct && k->definition.callAsConstructor != nullptr) {
            found = true;
            result = k->definition.callAsConstructor(c, object, static_cast<std::size_t>(count), arguments, &exception);
        } else if (!construct && k->definition.callAsFunction != nullptr) {
            found = true;
            result = k->definition.callAsFunction(c, object, self, static_cast<std::size_t>(count), arguments,
                                                  &exception);
        }
    }
    std::free(arguments);
    if (exception != nullptr) throwValue(c, exception);
    // With neither callback anywhere in the chain a TypeError is thrown; duk_type_error does not
    // return.
    if (!found) (void)duk_type_error(d, construct ? "not a constructor" : "not a function");
    // A null result pushes undefined.
    push(c, result);
    return 1;
}

// The target function of a class object that can be called.
duk_ret_t classCall(duk_context* d) {
    ContextImpl* c = contextOf(d);
    bool construct = duk_is_constructor_call(d) != 0;
    duk_idx_t count = duk_get_top(d);
    duk_push_current_function(d);
    ValueImpl* object = recordOfTarget(d, -1);
    duk_pop(d);
    return callClass(c, object, construct, construct ? nullptr : thisObject(c), 0, count);
}

// Spreads the array at the index onto the stack; gives the count.
duk_idx_t spread(duk_context* d, duk_idx_t array) {
    auto count = static_cast<duk_idx_t>(duk_get_length(d, array));
    for (duk_idx_t i = 0; i < count; ++i) duk_get_prop_index(d, array, static_cast<duk_uarridx_t>(i));
    return count;
}

// Proxy traps for calls (target, this, arguments) and constructions (target, arguments, new
// target): straight to the callbacks, as the target function would.
duk_ret_t trapApply(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    ScriptObject* self = duk_is_object(d, 1) ? wrap(c, 1) : nullptr;
    duk_set_top(d, 3);
    duk_idx_t count = spread(d, 2);
    return callClass(c, object, false, self, 3, count);
}

// Index 1 holds the argument array; the new target at index 2 is not used.
duk_ret_t trapConstruct(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    duk_set_top(d, 3);
    duk_idx_t count = spread(d, 1);
    callClass(c, object, true, nullptr, 3, count);
    // A constructor callback must give an object, otherwise `new` fails with a TypeError.
    if (!duk_is_object(d, -1)) (void)duk_type_error(d, "constructor gave no object");
    return 1;
}

// Every class in the chain gets finalize, the object's own first; the stale check makes a second
// call do nothing, so the count and class reference drop once.
void finalizeRecord(ContextImpl* c, ValueImpl* v) {
    if (v == nullptr || v->stale) return;
    for (ClassImpl* k = v->scriptClass; k != nullptr; k = k->parent)
        if (k->definition.finalize != nullptr) k->definition.finalize(v);
    v->stale = true;
    c->objects.erase(v->heap);
    --c->liveClassObjects;
    ScriptClass::release(v->scriptClass);
    v->scriptClass = nullptr;
}

// Duktape calls this with the object being freed at index 0, which for a proxied object is the
// target.
duk_ret_t classFinalizer(duk_context* d) {
    finalizeRecord(contextOf(d), recordOfTarget(d, 0));
    return 0;
}

// Proxy traps of class objects with property callbacks; argument 0 is the target.
StringImpl* keyName(duk_context* d, duk_idx_t index) {
    if (!duk_is_string(d, index) || duk_is_symbol(d, index)) return nullptr;
    return readString(d, index);
}

void nonStrict(duk_context* d, const char* helper, duk_idx_t arguments);

// Offers the named property to one callback of each class in turn, the object's own class first;
// true when one handled it. ask(class, exception slot) answers false for a class without the
// callback. The name is released; an exception a callback gives is thrown.
template <typename Ask>
bool offerToClasses(ContextImpl* c, ValueImpl* object, StringImpl* name, Ask ask) {
    // Stops at the first class that handles the name or at the first exception. The name is
    // released afterwards, so a callback that keeps it must retain it.
    bool handled = false;
    ScriptValue* exception = nullptr;
    for (ClassImpl* k = object->scriptClass; k != nullptr && !handled && exception == nullptr; k = k->parent)
        handled = ask(k, &exception);
    ScriptString::release(name);
    if (exception != nullptr) throwValue(c, exception);
    return handled;
}

// The getProperty callback of a class: pushes the value and answers true when it gave one.
bool askGet(ContextImpl* c, ClassImpl* k, ValueImpl* object, StringImpl* name, ScriptValue** exception) {
    if (k->definition.getProperty == nullptr) return false;
    ScriptValue* value = k->definition.getProperty(c, object, name, exception);
    if (value == nullptr || *exception != nullptr) return false;
    push(c, value);
    return true;
}

// When no class gives a value the read goes to the target, where static rows and ownKeys
// placeholders live.
duk_ret_t trapGet(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    StringImpl* name = keyName(d, 1);
    if (name != nullptr && object != nullptr &&
        offerToClasses(c, object, name, [&](ClassImpl* k, ScriptValue** exception) {
            return askGet(c, k, object, name, exception);
        }))
        return 1;
    duk_dup(d, 1);
    duk_get_prop(d, 0);
    return 1;
}

duk_ret_t trapSet(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    StringImpl* name = keyName(d, 1);
    if (name != nullptr && object != nullptr) {
        // Wrapped once before the classes are offered it, so every setProperty callback gets the
        // same record.
        ValueImpl* value = wrap(c, 2);
        if (offerToClasses(c, object, name, [&](ClassImpl* k, ScriptValue** exception) {
                return k->definition.setProperty != nullptr &&
                       k->definition.setProperty(c, object, name, value, exception);
            })) {
            duk_push_true(d);
            return 1;
        }
    }
    // Unhandled writes go to the target through the non-strict helper, so a refused write does not
    // throw; the trap always reports success.
    duk_dup(d, 0);
    duk_dup(d, 1);
    duk_dup(d, 2);
    nonStrict(d, "put", 3);
    duk_push_true(d);
    return 1;
}

duk_ret_t trapHas(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    StringImpl* name = keyName(d, 1);
    if (name != nullptr && object != nullptr &&
        offerToClasses(c, object, name, [&](ClassImpl* k, ScriptValue** exception) {
            // A class with hasProperty answers alone; without it, a getProperty that gives a value
            // counts as present and its pushed value is dropped.
            if (k->definition.hasProperty != nullptr) return k->definition.hasProperty(c, object, name);
            if (!askGet(c, k, object, name, exception)) return false;
            duk_pop(c->duk);
            return true;
        })) {
        duk_push_true(d);
        return 1;
    }
    // Unhandled names ask the target, including what it inherits.
    duk_push_boolean(d, duk_has_prop(d, 0));
    return 1;
}

duk_ret_t trapDelete(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    StringImpl* name = keyName(d, 1);
    if (name != nullptr && object != nullptr &&
        offerToClasses(c, object, name, [&](ClassImpl* k, ScriptValue** exception) {
            return k->definition.deleteProperty != nullptr &&
                   k->definition.deleteProperty(c, object, name, exception);
        })) {
        duk_push_true(d);
        return 1;
    }
    // Unhandled deletes answer with the helper's `delete` result from the target.
    duk_dup(d, 0);
    duk_dup(d, 1);
    nonStrict(d, "del", 2);
    return 1;
}

// Each name it holds carries one reference taken by addName.
class AccumulatorImpl final : public PropertyNameAccumulator {
public:
    std::vector<StringImpl*> names;
};

class NameArrayImpl final : public PropertyNameArray {
public:
    std::vector<StringImpl*> names;
};

// Own keys: the target's, plus the names the getPropertyNames callbacks add (each given an
// enumerable placeholder on the target, so that enumeration lists it; reads still go to the
// callbacks first).
duk_ret_t trapOwnKeys(duk_context* d) {
    ContextImpl* c = contextOf(d);
    ValueImpl* object = recordOfTarget(d, 0);
    if (object != nullptr) {
        auto* names = new AccumulatorImpl;
        for (ClassImpl* k = object->scriptClass; k != nullptr; k = k->parent)
            if (k->definition.getPropertyNames != nullptr) k->definition.getPropertyNames(c, object, names);
        for (StringImpl* name : names->names) {
            pushString(d, name->text.data(), name->text.size());
            duk_dup(d, -1);
            // Consumes the key copy and pushes the descriptor or undefined, leaving the original
            // key underneath for duk_def_prop.
            duk_get_prop_desc(d, 0, 0);
            bool own = duk_is_object(d, -1) != 0;
            duk_pop(d);
            if (!own) {
                duk_push_undefined(d);
                duk_def_prop(d, 0, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                                       DUK_DEFPROP_SET_CONFIGURABLE);
            } else {
                duk_pop(d);
            }
            ScriptString::release(name);
        }
        delete names;
    }
    duk_push_array(d);
    // Lists every own key of the target, non-enumerable ones included, without going through the
    // proxy again.
    duk_enum(d, 0, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE | DUK_ENUM_NO_PROXY_BEHAVIOR);
    duk_uarridx_t i = 0;
    while (duk_next(d, -1, 0)) duk_put_prop_index(d, -3, i++);
    duk_pop(d);
    return 1;
}

// Calls the non-strict helper (put: object, key, value; del: object, key) over the `arguments`
// values on top; leaves its result.
void nonStrict(duk_context* d, const char* helper, duk_idx_t arguments) {
    duk_push_heap_stash(d);
    duk_get_prop_string(d, -1, helper);
    duk_remove(d, -2);
    duk_insert(d, -arguments - 1);
    duk_call(d, arguments);
}

// Static values become accessor properties and static functions become data properties;
// DUK_DEFPROP_FORCE lets a later class in the chain replace a row a parent defined.
void defineStaticRows(ContextImpl* c, ValueImpl* object, ClassImpl* k) {
    duk_context* d = c->duk;  // target on top
    for (const StaticValueRow& row : k->values) {
        pushString(d, row.name->text.data(), row.name->text.size());
        duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
                           DUK_DEFPROP_FORCE;
        if ((row.row.attributes & PropertyAttributeDontEnum) == 0) flags |= DUK_DEFPROP_ENUMERABLE;
        if ((row.row.attributes & PropertyAttributeDontDelete) == 0) flags |= DUK_DEFPROP_CONFIGURABLE;
        duk_push_c_function(d, staticValueGetter, 0);
        duk_push_pointer(d, object);
        duk_put_prop_string(d, -2, kRecordKey);
        duk_push_pointer(d, const_cast<StaticValueRow*>(&row));
        duk_put_prop_string(d, -2, kRowKey);
        if (row.row.setProperty != nullptr && (row.row.attributes & PropertyAttributeReadOnly) == 0) {
            flags |= DUK_DEFPROP_HAVE_SETTER;
            duk_push_c_function(d, staticValueSetter, 1);
            duk_push_pointer(d, object);
            duk_put_prop_string(d, -2, kRecordKey);
            duk_push_pointer(d, const_cast<StaticValueRow*>(&row));
            duk_put_prop_string(d, -2, kRowKey);
        }
        // Stack is target, key, getter and maybe setter, so the target sits at −3 without a setter
        // and −4 with one.
        duk_def_prop(d, -3 - ((flags & DUK_DEFPROP_HAVE_SETTER) ? 1 : 0), flags);
    }
    for (const StaticFunctionRow& row : k->functions) {
        pushString(d, row.name->text.data(), row.name->text.size());
        // Only the row pointer is attached; staticFunction finds the object as the call's `this`,
        // not through a record key.
        duk_push_c_function(d, staticFunction, DUK_VARARGS);
        duk_push_pointer(d, const_cast<StaticFunctionRow*>(&row));
        duk_put_prop_string(d, -2, kRowKey);
        duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_ENUMERABLE |
                           DUK_DEFPROP_HAVE_CONFIGURABLE | DUK_DEFPROP_FORCE;
        if ((row.row.attributes & PropertyAttributeReadOnly) == 0) flags |= DUK_DEFPROP_WRITABLE;
        if ((row.row.attributes & PropertyAttributeDontEnum) == 0) flags |= DUK_DEFPROP_ENUMERABLE;
        if ((row.row.attributes & PropertyAttributeDontDelete) == 0) flags |= DUK_DEFPROP_CONFIGURABLE;
        duk_def_prop(d, -3, flags);
    }
}

// Called by Duktape on an unrecoverable heap error; execution cannot continue, so it aborts.
void fatal(void*, const char* message) {
    std::fprintf(stderr, "script engine: fatal error: %s\n", message != nullptr ? message : "(none)");
    std::abort();
}

ValueImpl* constantRecord(ContextImpl* c, ScriptValue::Type kind, bool boolean) {
    ValueImpl* v = newRecord(c, kind);
    v->boolean = boolean;
    return v;
}

// Replacing the array drops the stash's references to every object in the old one.
void newRecentArray(duk_context* d) {
    duk_push_heap_stash(d);
    duk_push_array(d);
    duk_put_prop_string(d, -2, "recent");
    duk_pop(d);
}

}  // namespace

// ---- strings ----

ScriptString* ScriptString::createWithCharacters(const char16_t* characters, std::size_t length) {
    return newString(characters == nullptr ? std::u16string() : std::u16string(characters, length));
}

ScriptString* ScriptString::createWithUTF8(const char* text) {
    return newString(text == nullptr ? std::u16string() : decodeUtf8(text, std::strlen(text)));
}

ScriptString* ScriptString::retain(ScriptString* string) {
    if (string != nullptr) ++impl(string)->references;
    return string;
}

void ScriptString::release(ScriptString* string) {
    // Releasing null is allowed and does nothing.
    if (string != nullptr && --impl(string)->references == 0) delete impl(string);
}

std::size_t ScriptString::length(ScriptString* string) { return string == nullptr ? 0 : impl(string)->text.size(); }

const char16_t* ScriptString::characters(ScriptString* string) {
    return string == nullptr ? u"" : impl(string)->text.data();
}

// Compares UTF-16 units; two nulls are not equal.
bool ScriptString::equals(ScriptString* a, ScriptString* b) {
    return a != nullptr && b != nullptr && impl(a)->text == impl(b)->text;
}

bool ScriptString::equals(ScriptString* string, const char* utf8) {
    return string != nullptr && utf8 != nullptr && impl(string)->text == decodeUtf8(utf8, std::strlen(utf8));
}

// ---- classes ----

ScriptClass* ScriptClass::create(const ClassDefinition* definition) {
    // A row with a null name ends each table; rows without getProperty or callAsFunction are
    // dropped. The class starts with one reference for the caller.
    if (definition == nullptr || definition->className == nullptr) return nullptr;
    auto* k = new ClassImpl;
    k->name = definition->className;
    k->definition = *definition;
    k->parent = impl(ScriptClass::retain(definition->parentClass));
    for (const StaticValue* row = definition->staticValues; row != nullptr && row->name != nullptr; ++row)
        if (row->getProperty != nullptr)
            k->values.push_back({impl(ScriptString::createWithUTF8(row->name)), *row});
    for (const StaticFunction* row = definition->staticFunctions; row != nullptr && row->name != nullptr; ++row)
        if (row->callAsFunction != nullptr)
            k->functions.push_back({impl(ScriptString::createWithUTF8(row->name)), *row});
    // The row pointers of the caller's tables are not kept after create.
    k->definition.staticValues = nullptr;
    k->definition.staticFunctions = nullptr;
    return k;
}

ScriptClass* ScriptClass::retain(ScriptClass* scriptClass) {
    if (scriptClass != nullptr) ++impl(scriptClass)->references;
    return scriptClass;
}

// Releases the parent too, so dropping the last class reference can free a whole chain.
void ScriptClass::release(ScriptClass* scriptClass) {
    ClassImpl* k = impl(scriptClass);
    if (k == nullptr || --k->references > 0) return;
    for (auto& row : k->values) ScriptString::release(row.name);
    for (auto& row : k->functions) ScriptString::release(row.name);
    ScriptClass::release(k->parent);
    delete k;
}

// ---- property names ----

std::size_t PropertyNameArray::count(PropertyNameArray* array) {
    return array == nullptr ? 0 : static_cast<NameArrayImpl*>(array)->names.size();
}

ScriptString* PropertyNameArray::nameAtIndex(PropertyNameArray* array, std::size_t index) {
    auto* a = static_cast<NameArrayImpl*>(array);
    return a == nullptr || index >= a->names.size() ? nullptr : a->names[index];
}

void PropertyNameArray::release(PropertyNameArray* array) {
    auto* a = static_cast<NameArrayImpl*>(array);
    if (a == nullptr) return;
    for (StringImpl* s : a->names) ScriptString::release(s);
    delete a;
}

// Takes its own reference, so the caller keeps and still releases its own.
void PropertyNameAccumulator::addName(PropertyNameAccumulator* accumulator, ScriptString* name) {
    if (accumulator == nullptr || name == nullptr) return;
    static_cast<AccumulatorImpl*>(accumulator)->names.push_back(impl(ScriptString::retain(name)));
}

// ---- values ----

ScriptValue::Type ScriptValue::type(ScriptContext*, ScriptValue* value) {
    // A stale record reads as Undefined, so every is* test below sees stale objects as undefined.
    ValueImpl* v = impl(value);
    return v == nullptr || v->stale ? Undefined : v->kind;
}

bool ScriptValue::isUndefined(ScriptContext* c, ScriptValue* v) { return type(c, v) == Undefined; }
bool ScriptValue::isNull(ScriptContext* c, ScriptValue* v) { return type(c, v) == Null; }
bool ScriptValue::isBoolean(ScriptContext* c, ScriptValue* v) { return type(c, v) == Boolean; }
bool ScriptValue::isNumber(ScriptContext* c, ScriptValue* v) { return type(c, v) == Number; }
bool ScriptValue::isString(ScriptContext* c, ScriptValue* v) { return type(c, v) == String; }
bool ScriptValue::isObject(ScriptContext* c, ScriptValue* v) { return type(c, v) == Object; }

// A match anywhere up the object's parent chain counts.
bool ScriptValue::isObjectOfClass(ScriptContext* c, ScriptValue* value, ScriptClass* scriptClass) {
    if (!isObject(c, value) || scriptClass == nullptr) return false;
    for (ClassImpl* k = impl(value)->scriptClass; k != nullptr; k = k->parent)
        if (k == scriptClass) return true;
    return false;
}

// Returns shared records that every call hands out again.
ScriptValue* ScriptValue::makeUndefined(ScriptContext* c) { return impl(c)->undefinedValue; }
ScriptValue* ScriptValue::makeNull(ScriptContext* c) { return impl(c)->nullValue; }
ScriptValue* ScriptValue::makeBoolean(ScriptContext* c, bool value) {
    return value ? impl(c)->trueValue : impl(c)->falseValue;
}

ScriptValue* ScriptValue::makeNumber(ScriptContext* c, double value) {
    ValueImpl* v = newRecord(impl(c), Number);
    v->number = value;
    return v;
}

ScriptValue* ScriptValue::makeString(ScriptContext* c, ScriptString* string) {
    ValueImpl* v = newRecord(impl(c), String);
    v->string = string != nullptr ? impl(ScriptString::retain(string)) : newString(std::u16string());
    return v;
}

// The exception slot is not used; a null element array or a null element pushes undefined.
ScriptObject* ScriptValue::makeArray(ScriptContext* context, std::size_t count, ScriptValue* const elements[],
                                     ScriptValue**) {
    ContextImpl* c = impl(context);
    duk_push_array(c->duk);
    for (std::size_t i = 0; i < count; ++i) {
        push(c, elements != nullptr ? elements[i] : nullptr);
        duk_put_prop_index(c->duk, -2, static_cast<duk_uarridx_t>(i));
    }
    return takeResult(c);
}

// Works from the record alone and runs no script code: NaN, 0 and the empty string are false,
// every live object is true.
bool ScriptValue::toBoolean(ScriptContext* context, ScriptValue* value) {
    ValueImpl* v = impl(value);
    if (v == nullptr || v->stale) return false;
    switch (v->kind) {
    case Undefined:
    case Null: return false;
    case Boolean: return v->boolean;
    case Number: return v->number != 0 && !std::isnan(v->number);
    case String: return !v->string->text.empty();
    case Object: break;
    }
    (void)context;
    return true;
}

// Other values are converted through Duktape, which may run valueOf, so it runs under `guarded`;
// NaN comes back on a throw.
double ScriptValue::toNumber(ScriptContext* context, ScriptValue* value, ScriptValue** exception) {
    ValueImpl* v = impl(value);
    if (v != nullptr && !v->stale && v->kind == Number) return v->number;
    ContextImpl* c = impl(context);
    push(c, value);
    if (!guarded(c, 1, exception, [](duk_context* d) -> duk_ret_t {
            duk_to_number(d, 0);
            return 1;
        }))
        return std::nan("");
    double number = duk_get_number(c->duk, -1);
    duk_pop(c->duk);
    return number;
}

// The caller owns a reference to the answer; a throwing toString gives null.
ScriptString* ScriptValue::toStringCopy(ScriptContext* context, ScriptValue* value, ScriptValue** exception) {
    ValueImpl* v = impl(value);
    if (v != nullptr && !v->stale && v->kind == String) return ScriptString::retain(v->string);
    ContextImpl* c = impl(context);
    push(c, value);
    if (!guarded(c, 1, exception, [](duk_context* d) -> duk_ret_t {
            duk_to_string(d, 0);
            return 1;
        }))
        return nullptr;
    StringImpl* s = readString(c->duk, -1);
    duk_pop(c->duk);
    return s;
}

// An object of another context pushes undefined, which duk_to_object rejects, so the answer is
// null with the exception set.
ScriptObject* ScriptValue::toObject(ScriptContext* context, ScriptValue* value, ScriptValue** exception) {
    ValueImpl* v = impl(value);
    ContextImpl* c = impl(context);
    if (v != nullptr && !v->stale && v->kind == Object && v->context == c) return v;
    push(c, value);
    if (!guarded(c, 1, exception, [](duk_context* d) -> duk_ret_t {
            duk_to_object(d, 0);
            return 1;
        }))
        return nullptr;
    return takeResult(c);
}

// Only the first protect stores the heap object in the stash, keyed by the record's address; later
// ones only count.
void ScriptValue::protect(ScriptContext* context, ScriptValue* value) {
    ValueImpl* v = impl(value);
    if (v == nullptr || v->stale || v->kind != Object || v->context != impl(context)) return;
    if (v->protects++ > 0) return;
    duk_context* d = impl(context)->duk;
    duk_push_heap_stash(d);
    duk_get_prop_string(d, -1, "protected");
    duk_push_pointer(d, v);
    duk_push_heapptr(d, v->heap);
    duk_put_prop(d, -3);
    duk_pop_2(d);
}

// The stash entry goes when the count drops back to zero; unprotecting an unprotected value does
// nothing.
void ScriptValue::unprotect(ScriptContext* context, ScriptValue* value) {
    ValueImpl* v = impl(value);
    if (v == nullptr || v->stale || v->kind != Object || v->context != impl(context) || v->protects == 0) return;
    if (--v->protects > 0) return;
    duk_context* d = impl(context)->duk;
    duk_push_heap_stash(d);
    duk_get_prop_string(d, -1, "protected");
    duk_push_pointer(d, v);
    duk_del_prop(d, -2);
    duk_pop_2(d);
}

// ---- objects ----

ScriptObject* ScriptObject::make(ScriptContext* context, ScriptClass* scriptClass, void* privateData) {
    ContextImpl* c = impl(context);
    duk_context* d = c->duk;
    ClassImpl* k = impl(scriptClass);
    if (k == nullptr) {
        duk_push_object(d);
        return takeResult(c);
    }
    bool callable = hasCallback(k, &ClassDefinition::callAsFunction) ||
                    hasCallback(k, &ClassDefinition::callAsConstructor);
    bool proxied = hasCallback(k, &ClassDefinition::hasProperty) || hasCallback(k, &ClassDefinition::getProperty) ||
                   hasCallback(k, &ClassDefinition::setProperty) ||
                   hasCallback(k, &ClassDefinition::deleteProperty) ||
                   hasCallback(k, &ClassDefinition::getPropertyNames);
    ValueImpl* v = newRecord(c, Object);
    v->scriptClass = impl(ScriptClass::retain(k));
    v->privateData = privateData;
    if (callable)
        duk_push_c_function(d, classCall, DUK_VARARGS);
    else
        duk_push_object(d);
    duk_push_pointer(d, v);
    duk_put_prop_string(d, -2, kRecordKey);
    duk_push_c_function(d, classFinalizer, 2);
    duk_set_finalizer(d, -2);
    std::vector<ClassImpl*> chain;
    // Root class first, so a child's rows replace a parent's of the same name.
    for (ClassImpl* p = k; p != nullptr; p = p->parent) chain.insert(chain.begin(), p);
    for (ClassImpl* p : chain) defineStaticRows(c, v, p);
    if (proxied) {
        duk_push_heap_stash(d);
        duk_get_prop_string(d, -1, "traps");
        duk_remove(d, -2);
        // Takes the target and the shared trap object off the stack and pushes the proxy.
        duk_push_proxy(d, 0);
    }
    v->heap = duk_get_heapptr(d, -1);
    c->objects.emplace(v->heap, v);
    addToRecent(c, v);
    duk_pop(d);
    ++c->liveClassObjects;
    // initialize runs root class first, after the object is registered and reachable.
    for (ClassImpl* p : chain)
        if (p->definition.initialize != nullptr) p->definition.initialize(c, v);
    return v;
}

// Stack holds Date and then the arguments, so duk_new takes top − 1 of them.
ScriptObject* ScriptObject::makeDate(ScriptContext* context, std::size_t argumentCount,
                                     ScriptValue* const arguments[], ScriptValue** exception) {
    ContextImpl* c = impl(context);
    duk_get_global_string(c->duk, "Date");
    for (std::size_t i = 0; i < argumentCount; ++i) push(c, arguments[i]);
    if (!guarded(c, static_cast<duk_idx_t>(argumentCount) + 1, exception, [](duk_context* d) -> duk_ret_t {
            duk_new(d, duk_get_top(d) - 1);
            return 1;
        }))
        return nullptr;
    return takeResult(c);
}

void* ScriptObject::privateData(ScriptObject* object) {
    ValueImpl* v = impl(object);
    return v == nullptr || v->stale || v->scriptClass == nullptr ? nullptr : v->privateData;
}

bool ScriptObject::setPrivateData(ScriptObject* object, void* data) {
    ValueImpl* v = impl(object);
    if (v == nullptr || v->stale || v->scriptClass == nullptr) return false;
    v->privateData = data;
    return true;
}

// Unclassed objects take the name from Object.prototype.toString, e.g. "[object Date]" has 13
// characters and gives text from offset 8 with length 4, "Date".
ScriptString* ScriptObject::className(ScriptContext* context, ScriptObject* object) {
    ValueImpl* v = impl(object);
    if (v != nullptr && !v->stale && v->scriptClass != nullptr) return ScriptString::createWithUTF8(v->scriptClass->name.c_str());
    ContextImpl* c = impl(context);
    duk_context* d = c->duk;
    duk_get_global_string(d, "Object");
    duk_get_prop_string(d, -1, "prototype");
    duk_get_prop_string(d, -1, "toString");
    duk_remove(d, -2);
    duk_remove(d, -2);
    push(c, object);
    if (!guarded(c, 2, nullptr, [](duk_context* dd) -> duk_ret_t {
            duk_call_method(dd, 0);
            return 1;
        }))
        return ScriptString::createWithUTF8("Object");
    duk_size_t length = 0;
    const char* text = duk_get_lstring(d, -1, &length);
    std::string name = text != nullptr && length > 9 ? std::string(text + 8, length - 9) : std::string("Object");
    duk_pop(d);
    return ScriptString::createWithUTF8(name.c_str());
}

// Answers undefined for anything not a live object.
ScriptValue* ScriptObject::prototype(ScriptContext* context, ScriptObject* object) {
    ContextImpl* c = impl(context);
    if (!isObject(context, object)) return c->undefinedValue;
    push(c, object);
    duk_get_prototype(c->duk, -1);
    duk_remove(c->duk, -2);
    return takeResult(c);
}

// Only an object or null may become a prototype; other values leave the object unchanged.
void ScriptObject::setPrototype(ScriptContext* context, ScriptObject* object, ScriptValue* value) {
    ContextImpl* c = impl(context);
    Type kind = type(context, value);
    if (!isObject(context, object) || (kind != Object && kind != Null)) return;
    push(c, object);
    push(c, value);
    (void)guarded(c, 2, nullptr, [](duk_context* d) -> duk_ret_t {
        duk_set_prototype(d, 0);
        duk_push_undefined(d);
        return 1;
    });
    duk_pop(c->duk);
}

// Runs under `guarded` because a proxy's has trap can run callbacks; a throw answers false.
bool ScriptObject::hasProperty(ScriptContext* context, ScriptObject* object, ScriptString* name) {
    ContextImpl* c = impl(context);
    push(c, object);
    pushString(c->duk, ScriptString::characters(name), ScriptString::length(name));
    if (!guarded(c, 2, nullptr, [](duk_context* d) -> duk_ret_t {
            duk_push_boolean(d, duk_has_prop(d, 0));
            return 1;
        }))
        return false;
    bool has = duk_get_boolean(c->duk, -1) != 0;
    duk_pop(c->duk);
    return has;
}

namespace {

// The object and the key on top of the stack.
ScriptValue* getKey(ContextImpl* c, ScriptValue** exception) {
    if (!guarded(c, 2, exception, [](duk_context* d) -> duk_ret_t {
            duk_get_prop(d, 0);
            return 1;
        }))
        return nullptr;
    return takeResult(c);
}

// The object, the key and the value on top of the stack.
void putKey(ContextImpl* c, ScriptValue** exception) {
    if (guarded(c, 3, exception, [](duk_context* d) -> duk_ret_t {
            nonStrict(d, "put", 3);
            return 1;
        }))
        duk_pop(c->duk);
}

}  // namespace

ScriptValue* ScriptObject::getProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                       ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    pushString(c->duk, ScriptString::characters(name), ScriptString::length(name));
    return getKey(c, exception);
}

// Attributes 0 is an ordinary assignment, running setters and traps; any attribute bit defines an
// own data property with those attributes, replacing what was there.
void ScriptObject::setProperty(ScriptContext* context, ScriptObject* object, ScriptString* name, ScriptValue* value,
                               unsigned attributes, ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    pushString(c->duk, ScriptString::characters(name), ScriptString::length(name));
    push(c, value);
    if (attributes == 0) {
        putKey(c, exception);
        return;
    }
    duk_push_uint(c->duk, attributes);
    if (guarded(c, 4, exception, [](duk_context* d) -> duk_ret_t {
            // The attribute bits travel as a fourth stack value and are popped so the key and
            // value sit on top for duk_def_prop.
            auto bits = static_cast<unsigned>(duk_get_uint(d, 3));
            duk_pop(d);
            duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_ENUMERABLE |
                               DUK_DEFPROP_HAVE_CONFIGURABLE | DUK_DEFPROP_FORCE;
            if ((bits & PropertyAttributeReadOnly) == 0) flags |= DUK_DEFPROP_WRITABLE;
            if ((bits & PropertyAttributeDontEnum) == 0) flags |= DUK_DEFPROP_ENUMERABLE;
            if ((bits & PropertyAttributeDontDelete) == 0) flags |= DUK_DEFPROP_CONFIGURABLE;
            duk_def_prop(d, 0, flags);
            duk_push_undefined(d);
            return 1;
        }))
        duk_pop(c->duk);
}

// A throw answers false; otherwise the helper's `delete` result decides.
bool ScriptObject::deleteProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                  ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    pushString(c->duk, ScriptString::characters(name), ScriptString::length(name));
    if (!guarded(c, 2, exception, [](duk_context* d) -> duk_ret_t {
            nonStrict(d, "del", 2);
            return 1;
        }))
        return false;
    bool deleted = duk_to_boolean(c->duk, -1) != 0;
    duk_pop(c->duk);
    return deleted;
}

// Index keys go through the same path as named ones, so proxies and getters see them too.
ScriptValue* ScriptObject::getPropertyAtIndex(ScriptContext* context, ScriptObject* object, unsigned index,
                                              ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    duk_push_uint(c->duk, index);
    return getKey(c, exception);
}

void ScriptObject::setPropertyAtIndex(ScriptContext* context, ScriptObject* object, unsigned index,
                                      ScriptValue* value, ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    duk_push_uint(c->duk, index);
    push(c, value);
    putKey(c, exception);
}

// Lists enumerable string keys, own and inherited; a throw or a non-object gives an empty array
// that the caller still releases.
PropertyNameArray* ScriptObject::copyPropertyNames(ScriptContext* context, ScriptObject* object) {
    ContextImpl* c = impl(context);
    auto* names = new NameArrayImpl;
    push(c, object);
    if (!guarded(c, 1, nullptr, [](duk_context* d) -> duk_ret_t {
            duk_push_array(d);
            if (!duk_is_object(d, 0)) return 1;
            duk_enum(d, 0, 0);
            duk_uarridx_t i = 0;
            while (duk_next(d, -1, 0)) duk_put_prop_index(d, 1, i++);
            duk_pop(d);
            return 1;
        }))
        return names;
    duk_context* d = c->duk;
    auto count = static_cast<duk_uarridx_t>(duk_get_length(d, -1));
    for (duk_uarridx_t i = 0; i < count; ++i) {
        duk_get_prop_index(d, -1, i);
        names->names.push_back(readString(d, -1));
        duk_pop(d);
    }
    duk_pop(d);
    return names;
}

namespace {

// A test of the object on the stack that runs no script code.
bool testObject(ScriptContext* context, ScriptObject* object, duk_bool_t (*test)(duk_context*, duk_idx_t)) {
    if (!ScriptValue::isObject(context, object)) return false;
    ContextImpl* c = impl(context);
    push(c, object);
    bool answer = test(c->duk, -1) != 0;
    duk_pop(c->duk);
    return answer;
}

}  // namespace

bool ScriptObject::isFunction(ScriptContext* context, ScriptObject* object) {
    return testObject(context, object, duk_is_function);
}

bool ScriptObject::isConstructor(ScriptContext* context, ScriptObject* object) {
    return testObject(context, object, duk_is_constructable);
}

// A null thisObject calls with the global object as `this`.
ScriptValue* ScriptObject::callAsFunction(ScriptContext* context, ScriptObject* object, ScriptObject* thisObject,
                                          std::size_t argumentCount, ScriptValue* const arguments[],
                                          ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    push(c, thisObject != nullptr ? thisObject : c->global);
    for (std::size_t i = 0; i < argumentCount; ++i) push(c, arguments[i]);
    if (!guarded(c, static_cast<duk_idx_t>(argumentCount) + 2, exception, [](duk_context* d) -> duk_ret_t {
            duk_call_method(d, duk_get_top(d) - 2);
            return 1;
        }))
        return nullptr;
    return takeResult(c);
}

// A non-object result answers null.
ScriptObject* ScriptObject::callAsConstructor(ScriptContext* context, ScriptObject* object,
                                              std::size_t argumentCount, ScriptValue* const arguments[],
                                              ScriptValue** exception) {
    ContextImpl* c = impl(context);
    push(c, object);
    for (std::size_t i = 0; i < argumentCount; ++i) push(c, arguments[i]);
    if (!guarded(c, static_cast<duk_idx_t>(argumentCount) + 1, exception, [](duk_context* d) -> duk_ret_t {
            duk_new(d, duk_get_top(d) - 1);
            return 1;
        }))
        return nullptr;
    ValueImpl* v = takeResult(c);
    return v->kind == Object ? v : nullptr;
}

// ---- contexts ----

ScriptObject* ScriptContext::globalObject(ScriptContext* context) { return impl(context)->global; }

// Inside the body the stack is this, source, name: duk_compile replaces source and name with the
// function, and the swap puts it below `this` for duk_call_method.
ScriptValue* ScriptContext::evaluateScript(ScriptContext* context, ScriptString* script, ScriptObject* thisObject,
                                           ScriptString* sourceURL, int, ScriptValue** exception) {
    ContextImpl* c = impl(context);
    duk_context* d = c->duk;
    push(c, thisObject != nullptr ? thisObject : c->global);
    pushString(d, ScriptString::characters(script), ScriptString::length(script));
    if (ScriptString::length(sourceURL) > 0)
        pushString(d, ScriptString::characters(sourceURL), ScriptString::length(sourceURL));
    else
        duk_push_string(d, "script");
    if (!guarded(c, 3, exception, [](duk_context* dd) -> duk_ret_t {
            duk_compile(dd, 0);
            duk_swap(dd, 0, 1);
            duk_call_method(dd, 0);
            return 1;
        }))
        return nullptr;
    return takeResult(c);
}

// A full collection stales every unclassed, unpinned, unprotected record and empties the recent
// array, then runs Duktape's collector twice so the second pass frees what the first pass's
// finalizers let go.
void ScriptContext::garbageCollect(ScriptContext* context) {
    ContextImpl* c = impl(context);
    if (c->depth > 0) {
        // Asked while a script runs (from inside a callback's wait): the calls under way may
        // hold any handle, so every handed-out object stays; only what nothing refers to goes.
        duk_gc(c->duk, 0);
        duk_gc(c->duk, 0);
        return;
    }
    for (auto it = c->objects.begin(); it != c->objects.end();) {
        ValueImpl* v = it->second;
        v->inRecent = false;
        if (v->scriptClass == nullptr && !v->pinned && v->protects == 0) {
            v->stale = true;
            it = c->objects.erase(it);
        } else {
            ++it;
        }
    }
    c->recentCount = 0;
    newRecentArray(c->duk);
    duk_gc(c->duk, 0);
    duk_gc(c->duk, 0);
}

}  // namespace Zephrin::WebKit

namespace simengine {

using namespace Zephrin::WebKit;

// The context becomes the heap's userdata before anything else runs, since contextOf needs it in
// every callback. The stash gets the recent array, the protected table, the two non-strict helpers
// and one trap table shared by all proxies.
ScriptContext* createScriptContext() {
    auto* c = new ContextImpl;
    c->duk = duk_create_heap(nullptr, nullptr, nullptr, c, fatal);
    if (c->duk == nullptr) fatal(nullptr, "no heap");
    duk_context* d = c->duk;
    c->undefinedValue = constantRecord(c, ScriptValue::Undefined, false);
    c->nullValue = constantRecord(c, ScriptValue::Null, false);
    c->trueValue = constantRecord(c, ScriptValue::Boolean, true);
    c->falseValue = constantRecord(c, ScriptValue::Boolean, false);
    newRecentArray(d);
    duk_push_heap_stash(d);
    duk_push_object(d);
    duk_put_prop_string(d, -2, "protected");
    // Compiled as non-strict functions so writes and deletes that fail answer instead of throwing.
    duk_compile_string(d, DUK_COMPILE_FUNCTION, "function (o, k, v) { o[k] = v; }");
    duk_put_prop_string(d, -2, "put");
    duk_compile_string(d, DUK_COMPILE_FUNCTION, "function (o, k) { return delete o[k]; }");
    duk_put_prop_string(d, -2, "del");
    duk_push_object(d);
    duk_push_c_function(d, trapGet, 3);
    duk_put_prop_string(d, -2, "get");
    duk_push_c_function(d, trapSet, 4);
    duk_put_prop_string(d, -2, "set");
    duk_push_c_function(d, trapHas, 2);
    duk_put_prop_string(d, -2, "has");
    duk_push_c_function(d, trapDelete, 2);
    duk_put_prop_string(d, -2, "deleteProperty");
    duk_push_c_function(d, trapOwnKeys, 1);
    duk_put_prop_string(d, -2, "ownKeys");
    duk_push_c_function(d, trapApply, 3);
    duk_put_prop_string(d, -2, "apply");
    duk_push_c_function(d, trapConstruct, 3);
    duk_put_prop_string(d, -2, "construct");
    duk_put_prop_string(d, -2, "traps");
    duk_pop(d);
    duk_push_global_object(d);
    ValueImpl* global = newRecord(c, ScriptValue::Object);
    global->heap = duk_get_heapptr(d, -1);
    // Pinned so full collections never stale it and it never enters the recent array.
    global->pinned = true;
    c->objects.emplace(global->heap, global);
    c->global = global;
    duk_push_object(d);
    duk_put_prop_string(d, -2, "navigator");
    duk_pop(d);
    return c;
}

// Once the heap is destroyed, the records' string and class references are dropped; class objects
// whose finalizers already ran have no class left to release.
void destroyScriptContext(ScriptContext* context) {
    ContextImpl* c = impl(context);
    if (c == nullptr) return;
    if (c->depth > 0) {
        // Ended from a callback while its script runs (a page closed during a wait): the heap
        // stays for the calls still under way to return through, and is kept from then on.
        static auto* ended = new std::vector<ContextImpl*>;
        ended->push_back(c);
        return;
    }
    duk_destroy_heap(c->duk);
    c->duk = nullptr;
    for (ValueImpl& v : c->records) {
        if (v.string != nullptr) ScriptString::release(v.string);
        if (v.scriptClass != nullptr) ScriptClass::release(v.scriptClass);
    }
    delete c;
}

// Stale or null handles report 0.
int protectCount(ScriptContext*, ScriptValue* value) {
    ValueImpl* v = impl(value);
    return v == nullptr || v->stale ? 0 : v->protects;
}

int liveClassObjects(ScriptContext* context) { return impl(context)->liveClassObjects; }

}  // namespace simengine
