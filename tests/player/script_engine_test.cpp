// The engine stand-in's script interface: what the script bridge and the device objects rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/Script.h"
#include "simengine/script.h"

using namespace Zephrin::WebKit;

namespace {

// Each test gets a fresh context from SetUp and loses it in TearDown. Strings made through str()
// are released only in the destructor, which runs after TearDown, so they outlive the context they
// were used in.
class ScriptEngineTest : public ::testing::Test {
protected:
    void SetUp() override { context = simengine::createScriptContext(); }
    void TearDown() override { simengine::destroyScriptContext(context); }

    // The returned string is owned by the fixture through `strings`; callers must not release it,
    // or the destructor would release it a second time.
    ScriptString* str(const char* text) {
        ScriptString* s = ScriptString::createWithUTF8(text);
        strings.push_back(s);
        return s;
    }
    // A thrown or syntax error makes this return nullptr and, when a slot is given, leaves the
    // thrown value in *exception; the tests below rely on both.
    ScriptValue* eval(const char* source, ScriptValue** exception = nullptr) {
        return ScriptContext::evaluateScript(context, str(source), nullptr, nullptr, 0, exception);
    }
    // Converts through the engine's own string conversion, then narrows each UTF-16 unit to a char
    // by truncation, so the result is exact only for ASCII text; for example the number 5.5 gives
    // "5.5". The copy is released before returning.
    std::string text(ScriptValue* value) {
        ScriptString* s = ScriptValue::toStringCopy(context, value, nullptr);
        std::string out;
        for (std::size_t i = 0; i < ScriptString::length(s); ++i)
            out += static_cast<char>(ScriptString::characters(s)[i]);
        ScriptString::release(s);
        return out;
    }
    std::string evalText(const char* source) { return text(eval(source)); }
    ScriptObject* global() { return ScriptContext::globalObject(context); }
    // A global function answered by the callback (an object of a class of its own).
    void defineFunction(const char* name, ObjectCallAsFunctionCallback callback) {
        // Value-initialized so that every callback left unset is null; only the name and the call
        // callback are filled in.
        ClassDefinition definition{};
        definition.className = name;
        definition.callAsFunction = callback;
        ScriptClass* k = ScriptClass::create(&definition);
        ScriptObject::setProperty(context, global(), str(name), ScriptObject::make(context, k, nullptr), 0, nullptr);
        // Releasing the creating reference is fine because an object keeps its class, as the class
        // test further down checks.
        ScriptClass::release(k);
    }

    // Runs after TearDown, so strings are released after the context is destroyed; they are not
    // tied to any context.
    ~ScriptEngineTest() override {
        for (ScriptString* s : strings) ScriptString::release(s);
    }

    // Tests that destroy the context replace it with a new one, so TearDown always has a live
    // context to destroy.
    ScriptContext* context = nullptr;
    std::vector<ScriptString*> strings;
};

TEST_F(ScriptEngineTest, ValuesOfTheSixKindsAndTheirConversions) {
    EXPECT_EQ(ScriptValue::type(context, ScriptValue::makeUndefined(context)), ScriptValue::Undefined);
    EXPECT_EQ(ScriptValue::type(context, ScriptValue::makeNull(context)), ScriptValue::Null);
    EXPECT_EQ(ScriptValue::type(context, ScriptValue::makeBoolean(context, true)), ScriptValue::Boolean);
    EXPECT_EQ(ScriptValue::type(context, ScriptValue::makeNumber(context, 1.5)), ScriptValue::Number);
    EXPECT_EQ(ScriptValue::type(context, ScriptValue::makeString(context, str("x"))), ScriptValue::String);
    EXPECT_EQ(ScriptValue::type(context, global()), ScriptValue::Object);
    // A function has no kind of its own; it reports as Object.
    EXPECT_EQ(ScriptValue::type(context, eval("(function () {})")), ScriptValue::Object);

    // The string '42' converts to 42. Negative zero compares equal to 0, so its sign is checked
    // with signbit.
    EXPECT_EQ(ScriptValue::toNumber(context, eval("'42'"), nullptr), 42);
    EXPECT_TRUE(std::signbit(ScriptValue::toNumber(context, eval("-0"), nullptr)));
    // An empty string is false, while any object, even an empty one, is true.
    EXPECT_FALSE(ScriptValue::toBoolean(context, eval("''")));
    EXPECT_TRUE(ScriptValue::toBoolean(context, eval("({})")));
    EXPECT_EQ(text(ScriptValue::makeNumber(context, 5.5)), "5.5");
    // A number converted to an object is a Number object; undefined cannot be.
    ScriptValue* exception = nullptr;
    // Converting undefined fails: nullptr comes back and an error object is placed in the slot.
    EXPECT_EQ(ScriptValue::toObject(context, ScriptValue::makeUndefined(context), &exception), nullptr);
    EXPECT_TRUE(ScriptValue::isObject(context, exception));
    // The name is an owned copy and must be released.
    ScriptString* name = ScriptObject::className(context, ScriptValue::toObject(context, eval("5"), nullptr));
    EXPECT_TRUE(ScriptString::equals(name, "Number"));
    ScriptString::release(name);
}

TEST_F(ScriptEngineTest, StringsKeepTheirUtf16Units) {
    // A pair, a lone surrogate and a zero unit go in and come back as they were.
    const char16_t units[] = {u'a', 0xD83D, 0xDE00, 0xDC00, 0, u'\x00e9'};
    // Six UTF-16 units go in. The length counts units, not characters, so the surrogate pair
    // counts as two and s.length is 6. charCodeAt(3) reads the lone 0xDC00.
    ScriptString* s = ScriptString::createWithCharacters(units, 6);
    ScriptValue* value = ScriptValue::makeString(context, s);
    // The test reads the string back through script after this release, so the value must stay
    // usable without the caller's reference.
    ScriptString::release(s);
    ScriptObject* g = global();
    ScriptObject::setProperty(context, g, str("s"), value, 0, nullptr);
    EXPECT_EQ(ScriptValue::toNumber(context, eval("s.length"), nullptr), 6);
    EXPECT_EQ(ScriptValue::toNumber(context, eval("s.charCodeAt(3)"), nullptr), 0xDC00);
    ScriptString* back = ScriptValue::toStringCopy(context, eval("s"), nullptr);
    ASSERT_EQ(ScriptString::length(back), 6u);
    EXPECT_EQ(std::u16string(ScriptString::characters(back), 6), std::u16string(units, 6));
    ScriptString::release(back);
    // The retain and release balance; the fixture still releases its own reference from str().
    ScriptString* retained = ScriptString::retain(str("x"));
    ScriptString::release(retained);
    // UTF-8 input is decoded, and equals compares against UTF-8 text; each two-byte sequence here
    // is one unit.
    EXPECT_TRUE(ScriptString::equals(str("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9"));
    // A four-byte UTF-8 sequence encodes a code point above U+FFFF, which becomes two UTF-16
    // units.
    EXPECT_EQ(ScriptString::length(str("\xF0\x9F\x98\x80")), 2u);
}

TEST_F(ScriptEngineTest, AttributesControlWritingEnumeratingAndDeleting) {
    ScriptObject* o = ScriptObject::make(context, nullptr, nullptr);
    ScriptObject::setProperty(context, global(), str("o"), o, 0, nullptr);
    // The cases show the attribute bits: 2 makes a property read-only, 4 hides it from enumeration
    // and 8 stops deletion. So 10 is 2|8 and 14 sets all three.
    struct Case {
        const char* name;
        unsigned attributes;
        bool writable, enumerable, deletable;
    } cases[] = {{"plain", 0, true, true, true},  {"ro", 2, false, true, true},     {"hidden", 4, true, false, true},
                 {"fixed", 8, true, true, false}, {"ten", 10, false, true, false}, {"all", 14, false, false, false}};
    for (const Case& c : cases) {
        ScriptObject::setProperty(context, o, str(c.name), ScriptValue::makeNumber(context, 1), c.attributes, nullptr);
        std::string n = c.name;
        // Script assignment to a read-only property is silently ignored, so the value stays 1.
        EXPECT_EQ(evalText(("o." + n + " = 2; String(o." + n + ")").c_str()), c.writable ? "2" : "1") << n;
        EXPECT_EQ(evalText(("String(Object.keys(o).indexOf('" + n + "') >= 0)").c_str()),
                  c.enumerable ? "true" : "false")
            << n;
        ScriptValue* exception = nullptr;
        // deleteProperty reports a refused delete as false and puts nothing in the slot.
        EXPECT_EQ(ScriptObject::deleteProperty(context, o, str(c.name), &exception), c.deletable) << n;
        EXPECT_EQ(exception, nullptr);
    }
    // Writing through the interface respects read-only too, without an exception.
    ScriptObject::setProperty(context, o, str("keep"), ScriptValue::makeNumber(context, 1), 2, nullptr);
    ScriptValue* exception = nullptr;
    // Setting again with attributes 0 neither clears the read-only bit nor throws, so the value
    // stays 1.
    ScriptObject::setProperty(context, o, str("keep"), ScriptValue::makeNumber(context, 9), 0, &exception);
    EXPECT_EQ(exception, nullptr);
    EXPECT_EQ(ScriptValue::toNumber(context, ScriptObject::getProperty(context, o, str("keep"), nullptr), nullptr), 1);

    // After the loop, plain, ro and hidden are deleted. Of fixed, ten and all, only "all" has bit
    // 4, so the enumerable names in insertion order are fixed, ten, keep.
    PropertyNameArray* names = ScriptObject::copyPropertyNames(context, o);
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < PropertyNameArray::count(names); ++i)
        listed.push_back(text(ScriptValue::makeString(context, PropertyNameArray::nameAtIndex(names, i))));
    PropertyNameArray::release(names);
    EXPECT_EQ(listed, (std::vector<std::string>{"fixed", "ten", "keep"}));
}

TEST_F(ScriptEngineTest, ExceptionsComeBackInTheSlot) {
    ScriptValue* exception = nullptr;
    // `throw 7` makes evaluation return nullptr and leaves the number 7 itself in the slot.
    EXPECT_EQ(eval("throw 7", &exception), nullptr);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(ScriptValue::toNumber(context, exception, nullptr), 7);

    exception = nullptr;
    // A parse error comes back through the same slot. It is stored in a global so script can test
    // it with instanceof.
    EXPECT_EQ(eval("(", &exception), nullptr);
    ScriptObject::setProperty(context, global(), str("e"), exception, 0, nullptr);
    EXPECT_EQ(evalText("e instanceof SyntaxError"), "true");

    // Conversions that run script code fail through the slot as well.
    ScriptValue* bad = eval("({ valueOf: function () { throw 'no'; }, toString: function () { throw 'no'; } })");
    exception = nullptr;
    // A failed number conversion yields NaN, while a failed string conversion yields nullptr;
    // either way the thrown 'no' lands in the slot.
    EXPECT_TRUE(std::isnan(ScriptValue::toNumber(context, bad, &exception)));
    EXPECT_EQ(text(exception), "no");
    exception = nullptr;
    EXPECT_EQ(ScriptValue::toStringCopy(context, bad, &exception), nullptr);
    EXPECT_EQ(text(exception), "no");
    exception = nullptr;
    // A null object is refused with an exception rather than dereferenced.
    EXPECT_EQ(ScriptObject::getProperty(context, nullptr, str("x"), &exception), nullptr);
    EXPECT_NE(exception, nullptr);
    // A failed call, and a good one.
    ScriptObject* f = ScriptValue::toObject(context, eval("(function (a, b) { if (!a) throw 'zero'; return a + b + this.k; })"), nullptr);
    ScriptObject* self = ScriptValue::toObject(context, eval("({k: 100})"), nullptr);
    ScriptValue* arguments[] = {ScriptValue::makeNumber(context, 0), ScriptValue::makeNumber(context, 2)};
    exception = nullptr;
    EXPECT_EQ(ScriptObject::callAsFunction(context, f, self, 2, arguments, &exception), nullptr);
    EXPECT_EQ(text(exception), "zero");
    arguments[0] = ScriptValue::makeNumber(context, 1);
    // With a = 1 the result is 1 + 2 + 100 = 103, which shows that `self` becomes `this`. The null
    // slot is allowed when no throw is expected.
    EXPECT_EQ(ScriptValue::toNumber(context, ScriptObject::callAsFunction(context, f, self, 2, arguments, nullptr), nullptr), 103);
}

TEST_F(ScriptEngineTest, DatesArraysPrototypesAndConstructors) {
    ScriptValue* ms[] = {ScriptValue::makeNumber(context, 1234567890123.0)};
    // One numeric argument is a time value in milliseconds, and converting the date to a number
    // gives it back unchanged.
    ScriptObject* date = ScriptObject::makeDate(context, 1, ms, nullptr);
    ScriptString* name = ScriptObject::className(context, date);
    EXPECT_TRUE(ScriptString::equals(name, "Date"));
    ScriptString::release(name);
    EXPECT_EQ(ScriptValue::toNumber(context, date, nullptr), 1234567890123.0);

    ScriptValue* elements[] = {ScriptValue::makeNumber(context, 1), ScriptValue::makeString(context, str("b")),
                               ScriptValue::makeNull(context)};
    ScriptObject* array = ScriptValue::makeArray(context, 3, elements, nullptr);
    ScriptObject::setProperty(context, global(), str("a"), array, 0, nullptr);
    // String concatenation shows the null element as "null", and the array passes Array.isArray.
    EXPECT_EQ(evalText("Array.isArray(a) + ' ' + a.length + ' ' + a[1] + ' ' + a[2]"), "true 3 b null");
    // Writing index 5 into a three-element array leaves 3 and 4 unset and raises the length to 6,
    // the same as in script.
    ScriptObject::setPropertyAtIndex(context, array, 5, ScriptValue::makeNumber(context, 9), nullptr);
    EXPECT_EQ(text(ScriptObject::getPropertyAtIndex(context, array, 5, nullptr)), "9");
    EXPECT_EQ(evalText("a.length"), "6");

    ScriptObject* proto = ScriptValue::toObject(context, eval("({greet: 'hi'})"), nullptr);
    ScriptObject* child = ScriptObject::make(context, nullptr, nullptr);
    // prototype returns the very handle that was set, and property lookup on child walks to it to
    // find greet.
    ScriptObject::setPrototype(context, child, proto);
    EXPECT_EQ(ScriptObject::prototype(context, child), proto);
    EXPECT_EQ(text(ScriptObject::getProperty(context, child, str("greet"), nullptr)), "hi");

    // A named function expression is both callable and constructible; the plain object is neither.
    ScriptObject* point = ScriptValue::toObject(context, eval("(function Point(x) { this.x = x; })"), nullptr);
    EXPECT_TRUE(ScriptObject::isFunction(context, point));
    EXPECT_TRUE(ScriptObject::isConstructor(context, point));
    EXPECT_FALSE(ScriptObject::isFunction(context, proto));
    // The ms array is reused as the constructor's single argument, so x becomes 1234567890123.
    ScriptObject* made = ScriptObject::callAsConstructor(context, point, 1, ms, nullptr);
    EXPECT_EQ(ScriptValue::toNumber(context, ScriptObject::getProperty(context, made, str("x"), nullptr), nullptr),
              1234567890123.0);
}

TEST_F(ScriptEngineTest, ProtectCountsKeepObjectsThroughCollections) {
    ScriptObject* o = ScriptValue::toObject(context, eval("({tag: 'kept'})"), nullptr);
    // One object, one handle, however often it is handed out.
    ScriptValue* first = eval("var same = {}; same");
    EXPECT_EQ(eval("same"), first);
    // o has no script reference, so only its protect count keeps it. Two protects and one
    // unprotect leave 1, and the collection keeps it.
    ScriptValue::protect(context, o);
    ScriptValue::protect(context, o);
    EXPECT_EQ(simengine::protectCount(context, o), 2);
    ScriptValue::unprotect(context, o);
    ScriptContext::garbageCollect(context);
    EXPECT_EQ(simengine::protectCount(context, o), 1);
    EXPECT_EQ(text(ScriptObject::getProperty(context, o, str("tag"), nullptr)), "kept");
    ScriptValue::unprotect(context, o);
    EXPECT_EQ(simengine::protectCount(context, o), 0);
    ScriptValue::unprotect(context, o);  // never below zero
    EXPECT_EQ(simengine::protectCount(context, o), 0);
    // An object of another context is not taken in (another heap): it reads as undefined there.
    ScriptContext* other = simengine::createScriptContext();
    // Protecting in a context that does not own o is ignored, and storing o there makes the
    // property undefined.
    ScriptValue::protect(other, o);
    EXPECT_EQ(simengine::protectCount(other, o), 0);
    ScriptObject::setProperty(other, ScriptContext::globalObject(other), str("foreign"), o, 0, nullptr);
    EXPECT_EQ(text(ScriptContext::evaluateScript(other, str("typeof foreign"), nullptr, nullptr, 0, nullptr)),
              "undefined");
    ScriptValue* exception = nullptr;
    EXPECT_EQ(ScriptValue::toObject(other, o, &exception), nullptr);
    EXPECT_NE(exception, nullptr);
    // Only `context` is destroyed by TearDown, so the second context must be destroyed here.
    simengine::destroyScriptContext(other);
    // The global object's handle stays.
    ScriptObject* g = global();
    ScriptContext::garbageCollect(context);
    EXPECT_EQ(ScriptValue::toObject(context, eval("this"), nullptr), g);
}

// A class like the extension objects: property callbacks, calls, a parent, private data.
struct Calls {
    std::vector<std::string> log;
    int finalized = 0;
};
Calls gCalls;

// Narrows each UTF-16 unit to a char the same way text() does, without needing a context.
std::string narrow(ScriptString* s) {
    std::string out;
    for (std::size_t i = 0; i < ScriptString::length(s); ++i) out += static_cast<char>(ScriptString::characters(s)[i]);
    return out;
}

// Every object of a class using this getter must carry private data pointing to an int, which is
// logged with the name. "bad" fails through the slot; "missing" returns nullptr with no exception,
// which script reads as undefined. Any other name is its own value.
ScriptValue* getField(ScriptContext* c, ScriptObject* o, ScriptString* name, ScriptValue** exception) {
    gCalls.log.push_back("get " + narrow(name) + " " + std::to_string(*static_cast<int*>(ScriptObject::privateData(o))));
    if (narrow(name) == "bad") {
        ScriptString* m = ScriptString::createWithUTF8("bad field");
        *exception = ScriptValue::makeString(c, m);
        ScriptString::release(m);
        return nullptr;
    }
    if (narrow(name) == "missing") return nullptr;
    return ScriptValue::makeString(c, name);
}
// Returning true tells the engine the write was handled, so "remote" is never stored. Returning
// false for "local" lets it become an ordinary property, which is why it later shows up in the
// for-in loop.
bool setField(ScriptContext*, ScriptObject*, ScriptString* name, ScriptValue*, ScriptValue**) {
    gCalls.log.push_back("set " + narrow(name));
    return narrow(name) != "local";
}
// These names are listed after the object's own properties, giving "local,alpha,beta". Each one is
// released once added, so the accumulator must hold its own reference.
void fieldNames(ScriptContext*, ScriptObject*, PropertyNameAccumulator* names) {
    for (const char* n : {"alpha", "beta"}) {
        ScriptString* s = ScriptString::createWithUTF8(n);
        PropertyNameAccumulator::addName(names, s);
        ScriptString::release(s);
    }
}
void finalizeField(ScriptObject* o) {
    ++gCalls.finalized;
    gCalls.log.push_back("finalize " + std::to_string(*static_cast<int*>(ScriptObject::privateData(o))));
}
// A plain call such as f(5, 6) passes no `this` object. The first argument is returned, or
// undefined when there are none.
ScriptValue* invoke(ScriptContext* c, ScriptObject*, ScriptObject* self, std::size_t count, ScriptValue* const arguments[],
                    ScriptValue**) {
    gCalls.log.push_back("call " + std::to_string(count) + (self == nullptr ? " no-this" : " this"));
    return count > 0 ? arguments[0] : ScriptValue::makeUndefined(c);
}
// The result is a plain object with no class, so it does not add to the class-object count checked
// later.
ScriptObject* construct(ScriptContext* c, ScriptObject*, std::size_t count, ScriptValue* const[], ScriptValue**) {
    gCalls.log.push_back("construct " + std::to_string(count));
    return ScriptObject::make(c, nullptr, nullptr);
}

// Both class tests start from this base of name, finalize and getter, and each adds its own
// callbacks on top.
ClassDefinition fieldClass() {
    ClassDefinition base{};
    base.className = "Scriptable";
    base.finalize = finalizeField;
    base.getProperty = getField;
    return base;
}

TEST_F(ScriptEngineTest, ClassesForwardToTheirCallbacksAndFinalizeOnACollection) {
    gCalls = {};
    ClassDefinition base = fieldClass();
    base.setProperty = setField;
    base.getPropertyNames = fieldNames;
    ScriptClass* scriptable = ScriptClass::create(&base);
    ClassDefinition derived{};
    derived.className = "ScriptableFunction";
    derived.parentClass = scriptable;
    derived.callAsFunction = invoke;
    derived.callAsConstructor = construct;
    // With parentClass set, the derived class inherits the base's callbacks. That is why
    // f.inherited goes through getField and logs private data 2.
    ScriptClass* function = ScriptClass::create(&derived);

    // These are static so the private-data pointers stay valid until the finalizer reads them.
    static int one = 1, two = 2;
    ScriptObject* plain = ScriptObject::make(context, scriptable, &one);
    ScriptObject* callable = ScriptObject::make(context, function, &two);
    ScriptClass::release(function);  // the object keeps its class
    ScriptObject::setProperty(context, global(), str("p"), plain, 0, nullptr);
    ScriptObject::setProperty(context, global(), str("f"), callable, 0, nullptr);

    // An object of a derived class counts as its parent class, but not the other way round.
    EXPECT_TRUE(ScriptValue::isObjectOfClass(context, callable, scriptable));
    EXPECT_TRUE(ScriptValue::isObjectOfClass(context, plain, scriptable));
    EXPECT_FALSE(ScriptValue::isObjectOfClass(context, plain, function));
    EXPECT_FALSE(ScriptValue::isObjectOfClass(context, eval("({})"), scriptable));
    EXPECT_EQ(ScriptObject::privateData(plain), &one);
    ScriptString* name = ScriptObject::className(context, callable);
    EXPECT_TRUE(ScriptString::equals(name, "ScriptableFunction"));
    ScriptString::release(name);
    EXPECT_TRUE(ScriptObject::isFunction(context, callable));
    EXPECT_FALSE(ScriptObject::isFunction(context, plain));

    EXPECT_EQ(evalText("p.width"), "width");
    EXPECT_EQ(evalText("p.missing"), "undefined");
    ScriptValue* exception = nullptr;
    eval("p.bad", &exception);
    EXPECT_EQ(text(exception), "bad field");
    EXPECT_EQ(evalText("p.remote = 1; p.local = 2; var k = []; for (var n in p) k.push(n); k.join()"),
              "local,alpha,beta");
    EXPECT_EQ(evalText("f(5, 6) + ' ' + typeof new f(1)"), "5 object");
    EXPECT_EQ(evalText("f.inherited"), "inherited");
    // Only the calls listed here reach the callbacks. Neither the for-in walk nor reading the
    // globals p and f calls the getter.
    EXPECT_EQ(gCalls.log, (std::vector<std::string>{"get width 1", "get missing 1", "get bad 1", "set remote",
                                                     "set local", "call 2 no-this", "construct 1",
                                                     "get inherited 2"}));

    // Kept while the page refers to them; finalized by the collection after it lets go.
    ScriptContext::garbageCollect(context);
    EXPECT_EQ(gCalls.finalized, 0);
    // Both class objects stay alive while globals refer to them. Once the script clears the
    // globals, the next collection finalizes both, and the count drops from 2 to 0.
    EXPECT_EQ(simengine::liveClassObjects(context), 2);
    eval("p = undefined; f = undefined;");
    ScriptContext::garbageCollect(context);
    EXPECT_EQ(gCalls.finalized, 2);
    EXPECT_EQ(simengine::liveClassObjects(context), 0);
    // The objects are already finalized, so dropping the test's last reference to the parent class
    // is all that is left.
    ScriptClass::release(scriptable);
}

ScriptValue* staticGetter(ScriptContext* c, ScriptObject*, ScriptString* name, ScriptValue**) {
    return ScriptValue::makeString(c, name);
}

TEST_F(ScriptEngineTest, StaticValuesReadThroughTheirGetter) {
    // Each row is a name, a getter, no setter and attributes. 10 is read-only plus not deletable,
    // and 14 also hides the value, so Object.keys lists only "shown". The zeroed row ends the
    // table.
    const StaticValue rows[] = {{"shown", staticGetter, nullptr, 10}, {"secret", staticGetter, nullptr, 14}, {}};
    ClassDefinition definition{};
    definition.className = "Fixed";
    definition.staticValues = rows;
    ScriptClass* k = ScriptClass::create(&definition);
    ScriptObject* o = ScriptObject::make(context, k, nullptr);
    ScriptClass::release(k);
    // The global o gets attributes 10, so `delete o` is refused. With no setter and read-only set,
    // writing and deleting o.shown both leave the getter's answer in place.
    ScriptObject::setProperty(context, global(), str("o"), o, 10, nullptr);
    EXPECT_EQ(evalText("o.shown + ' ' + o.secret + ' ' + Object.keys(o).join()"), "shown secret shown");
    EXPECT_EQ(evalText("o.shown = 'x'; delete o.shown; delete o; o.shown"), "shown");
}

TEST_F(ScriptEngineTest, EndingTheContextFinalizesLiveObjects) {
    gCalls = {};
    ClassDefinition base = fieldClass();
    ScriptClass* k = ScriptClass::create(&base);
    static int three = 3;
    ScriptObject::setProperty(context, global(), str("x"), ScriptObject::make(context, k, &three), 0, nullptr);
    ScriptClass::release(k);
    // Destroying the context runs the finalizer of x, which is still referenced. A new context is
    // made so that TearDown has one to destroy.
    simengine::destroyScriptContext(context);
    context = simengine::createScriptContext();
    EXPECT_EQ(gCalls.log, std::vector<std::string>{"finalize 3"});
}

// The context that endContext destroys; it is set just before the script calls it.
ScriptContext* gEnding = nullptr;
// A collection asked from inside a callback keeps what the calls under way were handed.
ScriptValue* collectInside(ScriptContext* c, ScriptObject*, ScriptObject*, std::size_t count, ScriptValue* const arguments[],
                           ScriptValue**) {
    // The argument {v: 7} is only held by the call under way, yet it must survive this collection
    // because it is returned and read afterwards.
    ScriptContext::garbageCollect(c);
    return count > 0 ? arguments[0] : nullptr;
}

TEST_F(ScriptEngineTest, ACollectionInsideACallbackKeepsWhatTheCallsHold) {
    defineFunction("collect", collectInside);
    ScriptObject* held = ScriptValue::toObject(context, eval("({tag: 'held'})"), nullptr);
    EXPECT_EQ(evalText("collect({v: 7}).v"), "7");
    // held has no script reference and is not protected, yet the test expects it still readable
    // after the collection inside the callback.
    EXPECT_EQ(text(ScriptObject::getProperty(context, held, str("tag"), nullptr)), "held");
}

ScriptValue* endContext(ScriptContext* c, ScriptObject*, ScriptObject*, std::size_t, ScriptValue* const[], ScriptValue**) {
    // The callback destroys the very context it runs in, then still builds its result in it. The
    // script adds 1 to it, giving 42.
    simengine::destroyScriptContext(gEnding);
    return ScriptValue::makeNumber(c, 41);
}

// A page closed while one of its callbacks waits: the script under way still returns through.
TEST_F(ScriptEngineTest, AContextEndedFromItsOwnCallbackLetsTheCallsUnderWayReturn) {
    defineFunction("close", endContext);
    gEnding = context;
    EXPECT_EQ(evalText("var r = close() + 1; r"), "42");
    context = simengine::createScriptContext();  // the ended one is not ended again
}

// A callback that runs script in its own context while it answers (the nested calls of a Java
// function that evaluates in the page).
ScriptValue* evaluateNested(ScriptContext* c, ScriptObject*, ScriptObject*, std::size_t count,
                            ScriptValue* const arguments[], ScriptValue** exception) {
    // This nested script defines the global inner and evaluates inner(20) + 1 = 41. Next, inner is
    // fetched from the global object and called with the callback's own arguments and no `this`.
    ScriptString* script = ScriptString::createWithUTF8("var inner = function (a) { return a * 2; }; inner(20) + 1");
    ScriptValue* value = ScriptContext::evaluateScript(c, script, nullptr, nullptr, 0, exception);
    ScriptString::release(script);
    ScriptString* name = ScriptString::createWithUTF8("inner");
    ScriptObject* inner =
        ScriptValue::toObject(c, ScriptObject::getProperty(c, ScriptContext::globalObject(c), name, nullptr), nullptr);
    ScriptString::release(name);
    ScriptValue* twice = ScriptObject::callAsFunction(c, inner, nullptr, count, arguments, exception);
    // With f(3, 'x'), inner(3) is 6 and the extra argument is ignored, so f returns 47 and the
    // outer script's + 1 gives 48.
    return ScriptValue::makeNumber(c, ScriptValue::toNumber(c, value, nullptr) + ScriptValue::toNumber(c, twice, nullptr));
}

TEST_F(ScriptEngineTest, CallbacksRunScriptInTheirOwnContext) {
    ClassDefinition parent = fieldClass();
    // The finalizer is cleared, so the private int is read only by the getter; this test never
    // reads gCalls.
    parent.finalize = nullptr;
    ScriptClass* scriptable = ScriptClass::create(&parent);
    ClassDefinition child{};
    child.className = "ScriptableFunction";
    child.parentClass = scriptable;
    child.callAsFunction = evaluateNested;
    ScriptClass* function = ScriptClass::create(&child);
    static int one = 1;
    ScriptObject::setProperty(context, global(), str("f"), ScriptObject::make(context, function, &one), 0, nullptr);
    // Both classes are released while the object that uses them is still alive; the object keeps
    // its class.
    ScriptClass::release(function);
    ScriptClass::release(scriptable);
    // 41 from the nested script, 2 * 3 from the nested call with the callback's own argument.
    EXPECT_EQ(evalText("f(3, 'x') + 1"), "48");
    // Calling f from inside map works the same way: v = 1 gives 41 + 2 = 43 and v = 2 gives 41 + 4
    // = 45.
    EXPECT_EQ(evalText("[1, 2].map(function (v) { return f(v); }).join()"), "43,45");
}

}  // namespace
