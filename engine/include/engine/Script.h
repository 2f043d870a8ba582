// The engine's plain-function script interface: contexts, values, objects, strings, classes and
// property-name lists. Every handle is a plain pointer to an object the engine owns; none is ever
// constructed or deleted by the caller.
//
// Lifetimes:
// - Strings are reference-counted: createWith* and toStringCopy and className give a string the
//   caller owns (one reference); retain adds one, release drops one.
// - Values and objects belong to their context. A value stays valid while the context lives and
//   the value has not been collected: an object is collected only by a collection when nothing
//   reachable from the global object refers to it and it is not protected. protect and unprotect
//   count; an object is kept while its count is above zero. Values that are not objects never
//   go stale while their context lives.
// - Classes are reference-counted like strings; an object keeps its class for as long as it lives.
// - Property-name arrays are released with PropertyNameArray::release.
//
// Exception slots: an operation that can fail takes `ScriptValue** exception`; on failure it
// stores the thrown value there (when the slot is not null) and gives null or false. A callback
// that puts a value into its exception slot makes the script operation that ran it throw that
// value. All calls run on the thread that runs scripts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zephrin::WebKit {

class ScriptContext;
class ScriptValue;
class ScriptObject;
class ScriptString;
class ScriptClass;
class PropertyNameArray;
class PropertyNameAccumulator;

// Attribute bits of a property.
enum ScriptPropertyAttribute : unsigned {
    PropertyAttributeNone = 0,
    PropertyAttributeReadOnly = 2,    // writes are ignored
    PropertyAttributeDontEnum = 4,    // not listed when the object's properties are enumerated
    PropertyAttributeDontDelete = 8,  // delete fails
};

// Callbacks of a class. `object` is the object the class made (or an object derived from it).
using ObjectInitializeCallback = void (*)(ScriptContext* context, ScriptObject* object);
// Runs once, when the object is collected (a forced collection, or the context's end). It may
// read the object's private data but must not call into the context.
using ObjectFinalizeCallback = void (*)(ScriptObject* object);
using ObjectHasPropertyCallback = bool (*)(ScriptContext* context, ScriptObject* object, ScriptString* name);
// Gives the value, or null when the object has no such property of its own (the lookup goes on
// through the static values and the prototype).
using ObjectGetPropertyCallback = ScriptValue* (*)(ScriptContext* context, ScriptObject* object,
                                                    ScriptString* name, ScriptValue** exception);
// Gives true when it handled the write; false lets the write go to the object itself.
using ObjectSetPropertyCallback = bool (*)(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                           ScriptValue* value, ScriptValue** exception);
using ObjectDeletePropertyCallback = bool (*)(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                              ScriptValue** exception);
using ObjectGetPropertyNamesCallback = void (*)(ScriptContext* context, ScriptObject* object,
                                                PropertyNameAccumulator* names);
using ObjectCallAsFunctionCallback = ScriptValue* (*)(ScriptContext* context, ScriptObject* function,
                                                       ScriptObject* thisObject, std::size_t argumentCount,
                                                       ScriptValue* const arguments[], ScriptValue** exception);
using ObjectCallAsConstructorCallback = ScriptObject* (*)(ScriptContext* context, ScriptObject* constructor,
                                                           std::size_t argumentCount,
                                                           ScriptValue* const arguments[],
                                                           ScriptValue** exception);
using ObjectHasInstanceCallback = bool (*)(ScriptContext* context, ScriptObject* constructor,
                                           ScriptValue* possibleInstance, ScriptValue** exception);
using ObjectConvertToTypeCallback = ScriptValue* (*)(ScriptContext* context, ScriptObject* object, int type,
                                                      ScriptValue** exception);

// A property every object of a class has, read and written through callbacks. A table ends with
// a row of zeros. The getter is asked with the property's name.
struct StaticValue {
    const char* name;
    ObjectGetPropertyCallback getProperty;
    ObjectSetPropertyCallback setProperty;  // none: the property cannot be written
    unsigned attributes;                    // ScriptPropertyAttribute bits
};

// A function property every object of a class has. A table ends with a row of zeros.
struct StaticFunction {
    const char* name;
    ObjectCallAsFunctionCallback callAsFunction;
    unsigned attributes;
};

// Describes a class: seventeen pointer-wide words; a zero word means none.
struct ClassDefinition {
    std::intptr_t version;
    std::uintptr_t attributes;
    const char* className;  // 0-terminated 8-bit text
    ScriptClass* parentClass;
    const StaticValue* staticValues;
    const StaticFunction* staticFunctions;
    ObjectInitializeCallback initialize;
    ObjectFinalizeCallback finalize;
    ObjectHasPropertyCallback hasProperty;
    ObjectGetPropertyCallback getProperty;
    ObjectSetPropertyCallback setProperty;
    ObjectDeletePropertyCallback deleteProperty;
    ObjectGetPropertyNamesCallback getPropertyNames;
    ObjectCallAsFunctionCallback callAsFunction;
    ObjectCallAsConstructorCallback callAsConstructor;
    ObjectHasInstanceCallback hasInstance;
    ObjectConvertToTypeCallback convertToType;
};
static_assert(sizeof(ClassDefinition) == 17 * sizeof(void*));

// UTF-16 text, reference-counted.
class ScriptString {
public:
    static ScriptString* createWithCharacters(const char16_t* characters, std::size_t length);
    // From 0-terminated UTF-8 (an ill-formed sequence becomes U+FFFD).
    static ScriptString* createWithUTF8(const char* text);
    static ScriptString* retain(ScriptString* string);
    static void release(ScriptString* string);
    static std::size_t length(ScriptString* string);
    // The units (not terminated); valid while the string lives.
    static const char16_t* characters(ScriptString* string);
    static bool equals(ScriptString* a, ScriptString* b);
    // Equal to the 0-terminated UTF-8 text.
    static bool equals(ScriptString* string, const char* utf8);

protected:
    ScriptString() = default;
};

// A value of one of six kinds. Every ScriptObject* is also a ScriptValue*.
class ScriptValue {
public:
    enum Type : int { Undefined = 0, Null = 1, Boolean = 2, Number = 3, String = 4, Object = 5 };

    static Type type(ScriptContext* context, ScriptValue* value);
    static bool isUndefined(ScriptContext* context, ScriptValue* value);
    static bool isNull(ScriptContext* context, ScriptValue* value);
    static bool isBoolean(ScriptContext* context, ScriptValue* value);
    static bool isNumber(ScriptContext* context, ScriptValue* value);
    static bool isString(ScriptContext* context, ScriptValue* value);
    static bool isObject(ScriptContext* context, ScriptValue* value);
    // An object made with the class or with a class derived from it.
    static bool isObjectOfClass(ScriptContext* context, ScriptValue* value, ScriptClass* scriptClass);

    static ScriptValue* makeUndefined(ScriptContext* context);
    static ScriptValue* makeNull(ScriptContext* context);
    static ScriptValue* makeBoolean(ScriptContext* context, bool value);
    static ScriptValue* makeNumber(ScriptContext* context, double value);
    // The value keeps its own reference to the string.
    static ScriptValue* makeString(ScriptContext* context, ScriptString* string);
    // A new array of the elements (a null element becomes undefined).
    static ScriptObject* makeArray(ScriptContext* context, std::size_t count, ScriptValue* const elements[],
                                   ScriptValue** exception);

    // The script conversions; toNumber, toStringCopy and toObject can run script code (valueOf,
    // toString) and fail. toNumber gives NaN on failure, toStringCopy and toObject null.
    static bool toBoolean(ScriptContext* context, ScriptValue* value);
    static double toNumber(ScriptContext* context, ScriptValue* value, ScriptValue** exception);
    static ScriptString* toStringCopy(ScriptContext* context, ScriptValue* value, ScriptValue** exception);
    static ScriptObject* toObject(ScriptContext* context, ScriptValue* value, ScriptValue** exception);

    // Counted: each protect needs one unprotect. Not objects: nothing to keep, no effect.
    static void protect(ScriptContext* context, ScriptValue* value);
    static void unprotect(ScriptContext* context, ScriptValue* value);

protected:
    ScriptValue() = default;
};

class ScriptObject : public ScriptValue {
public:
    // An object of the class (none: a plain object) holding the private data; the class's
    // initialize callbacks run, the parent's first.
    static ScriptObject* make(ScriptContext* context, ScriptClass* scriptClass, void* privateData);
    // `new Date(arguments...)`: no argument is now, one number is milliseconds since 1970.
    static ScriptObject* makeDate(ScriptContext* context, std::size_t argumentCount,
                                  ScriptValue* const arguments[], ScriptValue** exception);

    // The private data given to make (null for objects not made from a class).
    static void* privateData(ScriptObject* object);
    // False for objects not made from a class.
    static bool setPrivateData(ScriptObject* object, void* data);
    // The class's name, or the built-in kind ("Object", "Array", "Function", "Date", "Error"...);
    // the caller releases it.
    static ScriptString* className(ScriptContext* context, ScriptObject* object);

    static ScriptValue* prototype(ScriptContext* context, ScriptObject* object);
    static void setPrototype(ScriptContext* context, ScriptObject* object, ScriptValue* value);

    static bool hasProperty(ScriptContext* context, ScriptObject* object, ScriptString* name);
    // Undefined when the object has no such property.
    static ScriptValue* getProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                                    ScriptValue** exception);
    // Defines or overwrites the object's own property with the attributes (0: an ordinary
    // property). A read-only property keeps its value.
    static void setProperty(ScriptContext* context, ScriptObject* object, ScriptString* name, ScriptValue* value,
                            unsigned attributes, ScriptValue** exception);
    static bool deleteProperty(ScriptContext* context, ScriptObject* object, ScriptString* name,
                               ScriptValue** exception);
    static ScriptValue* getPropertyAtIndex(ScriptContext* context, ScriptObject* object, unsigned index,
                                           ScriptValue** exception);
    static void setPropertyAtIndex(ScriptContext* context, ScriptObject* object, unsigned index,
                                   ScriptValue* value, ScriptValue** exception);
    // The names a for-in loop over the object would visit (enumerable ones, the prototype's too).
    static PropertyNameArray* copyPropertyNames(ScriptContext* context, ScriptObject* object);

    static bool isFunction(ScriptContext* context, ScriptObject* object);
    static bool isConstructor(ScriptContext* context, ScriptObject* object);
    // thisObject null: the global object.
    static ScriptValue* callAsFunction(ScriptContext* context, ScriptObject* object, ScriptObject* thisObject,
                                       std::size_t argumentCount, ScriptValue* const arguments[],
                                       ScriptValue** exception);
    static ScriptObject* callAsConstructor(ScriptContext* context, ScriptObject* object,
                                           std::size_t argumentCount, ScriptValue* const arguments[],
                                           ScriptValue** exception);

protected:
    ScriptObject() = default;
};

class ScriptClass {
public:
    // A class from the definition (its tables are copied; the parent is retained). Null when the
    // definition has no class name.
    static ScriptClass* create(const ClassDefinition* definition);
    static ScriptClass* retain(ScriptClass* scriptClass);
    static void release(ScriptClass* scriptClass);

protected:
    ScriptClass() = default;
};

class PropertyNameArray {
public:
    static std::size_t count(PropertyNameArray* array);
    // Owned by the array.
    static ScriptString* nameAtIndex(PropertyNameArray* array, std::size_t index);
    static void release(PropertyNameArray* array);

protected:
    PropertyNameArray() = default;
};

// Collects the names a getPropertyNames callback adds.
class PropertyNameAccumulator {
public:
    // The accumulator keeps its own reference.
    static void addName(PropertyNameAccumulator* accumulator, ScriptString* name);

protected:
    PropertyNameAccumulator() = default;
};

// The families by which the script engine wraps DOM objects: each DOM interface with a script
// wrapper belongs to one, and the family's wrapper serves all its interfaces.
enum class ScriptDOMFamily {
    CSSRule,
    CSSRuleList,
    CSSStyleDeclaration,
    CSSValue,
    Counter,
    DOMImplementation,
    DOMWindow,
    Event,
    HTMLCollection,
    MediaList,
    NamedNodeMap,
    Node,
    NodeFilter,
    NodeIterator,
    NodeList,
    RGBColor,
    Range,
    Rect,
    StyleSheet,
    StyleSheetList,
    TreeWalker,
};

// The script wrappers of DOM objects: one wrap and one unwrap per family. A wrapper reports the
// W3C name of its object's most specific interface as its class name (ScriptObject::className).
class ScriptDOM {
public:
    // The context's wrapper of the engine DOM object (the same one while it lives), made for the
    // frame whose global object is given; null when the family has no wrapper for it.
    static ScriptValue* wrap(ScriptDOMFamily family, ScriptContext* context, ScriptObject* globalObject,
                             void* object);
    // The engine DOM object a wrapper of the family stands for; null for any other object.
    static void* unwrap(ScriptDOMFamily family, ScriptContext* context, ScriptObject* object);

protected:
    ScriptDOM() = default;
};

class ScriptContext {
public:
    static ScriptObject* globalObject(ScriptContext* context);
    // Runs the script as a program (thisObject null: the global object); gives the completion
    // value, or null with the thrown value in the exception slot.
    static ScriptValue* evaluateScript(ScriptContext* context, ScriptString* script, ScriptObject* thisObject,
                                       ScriptString* sourceURL, int startingLineNumber, ScriptValue** exception);
    // A full collection now: unprotected objects that nothing reachable refers to are finalized
    // and freed. Asked while a script of the context runs (from inside a callback), objects
    // handed out to the calls under way are kept.
    static void garbageCollect(ScriptContext* context);

protected:
    ScriptContext() = default;
};

}  // namespace Zephrin::WebKit
