// The device-information store and the device objects of page scripts.
#include "players/DeviceInfo.h"

#include <map>

#include "quemo/thread.h"

namespace Zephrin::Runtime {

namespace {

using namespace Zephrin::WebKit;

// Maps each property name to the text scripts read for it. Every DeviceInfo access takes lock
// first.
struct Store {
    hollowreed::quemo::Mutex lock;
    std::map<std::u16string, std::u16string> values;
};

// Made on first use and never destroyed (the bridge's thread and the main thread share it).
Store& store() {
    // A function-local static is initialized only once, even if both threads call store() first at
    // the same time.
    static Store* s = new Store;
    return *s;
}

// A null pointer or a non-positive length yields the empty name, so such keys share one store
// entry.
std::u16string text(const char16_t* characters, int length) {
    return characters == nullptr || length <= 0 ? std::u16string()
                                                : std::u16string(characters, static_cast<std::size_t>(length));
}

// Device properties are read-only and cannot be deleted. The hidden set also keeps
// navigator.device out of enumeration.
constexpr unsigned kShown = PropertyAttributeReadOnly | PropertyAttributeDontDelete;  // 10
constexpr unsigned kHidden = kShown | PropertyAttributeDontEnum;                      // 14

// Each row reads through deviceInfoGetter and has no setter, so a script sees only what the store
// holds under the property's own name.
constexpr StaticValue row(const char* name) { return {name, deviceInfoGetter, nullptr, kShown}; }

// Each table ends with an empty entry, whose null name stops the loops in readable. Values are
// keyed by name alone, so mouse.present and keyboard.present read the same entry.
constexpr StaticValue kDeviceValues[] = {row("model"), row("vendor"), {}};
constexpr StaticValue kNetworkValues[] = {row("CurrentCarrier"), row("HomeCarrier"), {}};
constexpr StaticValue kMouseValues[] = {row("present"), row("buttons"), {}};
constexpr StaticValue kKeyboardValues[] = {row("present"), {}};
constexpr StaticValue kScreenValues[] = {row("touch"),          row("multitouch"), row("width"), row("height"),
                                         row("physicalWidth"), row("physicalHeight"), row("dpi"), row("depth"),
                                         {}};

// Version 0, attributes 0, no parent, no callbacks: a name and its static values.
constexpr ClassDefinition definition(const char* name, const StaticValue* values) {
    ClassDefinition d{};
    d.className = name;
    d.staticValues = values;
    return d;
}

constexpr ClassDefinition kDevice = definition("Device", kDeviceValues);
struct Child {
    const char* property;
    ClassDefinition definition;
};
// Each child pairs the property installed on navigator.device with the class built for it.
constexpr Child kChildren[] = {{"network", definition("DeviceNetwork", kNetworkValues)},
                               {"mouse", definition("DeviceMouse", kMouseValues)},
                               {"keyboard", definition("DeviceKeyboard", kKeyboardValues)},
                               {"screen", definition("DeviceScreen", kScreenValues)}};

}  // namespace

namespace {

// Compares a UTF-16 key with an ASCII name, and both must end together. For example, key "wid"
// with length 3 against "width" stops at i == 3, but name[3] is 't', so the result is false.
bool sameName(const char16_t* key, int length, const char* name) {
    int i = 0;
    for (; i < length && name[i] != '\0'; ++i)
        if (key[i] != static_cast<unsigned char>(name[i])) return false;
    return i == length && name[i] == '\0';
}

// A property of one of the device objects has this name.
bool readable(const char16_t* key, int length) {
    // A null key or a non-positive length matches nothing.
    if (key == nullptr || length <= 0) return false;
    for (const StaticValue* v = kDeviceValues; v->name != nullptr; ++v)
        if (sameName(key, length, v->name)) return true;
    for (const Child& child : kChildren)
        for (const StaticValue* v = child.definition.staticValues; v->name != nullptr; ++v)
            if (sameName(key, length, v->name)) return true;
    return false;
}

}  // namespace

void DeviceInfo::setValue(const char16_t* key, int keyLength, const char16_t* value, int valueLength) {
    Store& s = store();
    hollowreed::quemo::MutexLocker locker(&s.lock);
    std::u16string name = text(key, keyLength);
    auto it = s.values.find(name);
    if (it != s.values.end()) {
        it->second = text(value, valueLength);
        return;
    }
    // Existing keys are always updated. A new key is refused once the store holds kMaxKeys
    // entries, unless it names a device property. So at the cap "model" is still added, while any
    // unknown name is not.
    if (!readable(key, keyLength) && s.values.size() >= kMaxKeys) return;
    s.values.emplace(std::move(name), text(value, valueLength));
}

std::u16string DeviceInfo::value(const char16_t* key, int length) {
    Store& s = store();
    hollowreed::quemo::MutexLocker locker(&s.lock);
    auto it = s.values.find(text(key, length));
    // A missing key reads as "unknown", and the getter returns that to scripts unchanged.
    return it == s.values.end() ? std::u16string(u"unknown") : it->second;
}

std::size_t DeviceInfo::count() {
    Store& s = store();
    hollowreed::quemo::MutexLocker locker(&s.lock);
    return s.values.size();
}

ScriptObject* makeDeviceObject(const ClassDefinition* classDefinition, const char* propertyName,
                               ScriptContext* context, ScriptObject* parent, ScriptValue** exception, bool hidden) {
    ScriptClass* scriptClass = ScriptClass::create(classDefinition);
    ScriptObject* object = ScriptValue::toObject(context, ScriptObject::make(context, scriptClass, nullptr), exception);
    // The class reference returned by create is released once the object has been made from it.
    ScriptClass::release(scriptClass);
    ScriptString* name = ScriptString::createWithUTF8(propertyName);
    // Only navigator.device itself is made hidden. Its children are shown.
    ScriptObject::setProperty(context, parent, name, object, hidden ? kHidden : kShown, exception);
    ScriptString::release(name);
    return object;
}

// Reads navigator from the global object, hangs the hidden device object on it, then adds the four
// children in table order. Every call shares one exception slot.
void installDeviceObjects(ScriptContext* context, ScriptObject* globalObject, ScriptValue** exception) {
    ScriptString* name = ScriptString::createWithUTF8("navigator");
    ScriptValue* navigatorValue = ScriptObject::getProperty(context, globalObject, name, exception);
    ScriptString::release(name);
    ScriptObject* navigator = ScriptValue::toObject(context, navigatorValue, exception);
    ScriptObject* device = makeDeviceObject(&kDevice, "device", context, navigator, exception, true);
    for (const Child& child : kChildren)
        makeDeviceObject(&child.definition, child.property, context, device, exception, false);
}

// The result depends only on the property name, not on which device object is read.
ScriptValue* deviceInfoGetter(ScriptContext* context, ScriptObject*, ScriptString* propertyName, ScriptValue**) {
    const std::u16string found = DeviceInfo::value(ScriptString::characters(propertyName),
                                                   static_cast<int>(ScriptString::length(propertyName)));
    ScriptString* s = ScriptString::createWithCharacters(found.data(), found.size());
    ScriptValue* value = ScriptValue::makeString(context, s);
    ScriptString::release(s);
    return value;
}

}  // namespace Zephrin::Runtime
