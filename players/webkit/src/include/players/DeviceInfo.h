// Device information for page scripts: the process-wide store the Java side fills with text pairs
// (message 0x211), and the "device" objects under a page's "navigator" whose properties read the
// store by their bare name at each access.
#pragma once

#include <string>

#include "engine/Script.h"

namespace Zephrin::Runtime {

class DeviceInfo {
public:
    // Keys stored besides the names a device object reads.
    static constexpr std::size_t kMaxKeys = 64;
    // Stores the value under the key (replacing an earlier one). The names a device object reads
    // are always stored; once the store holds kMaxKeys keys, a pair with any other new key is
    // dropped, so the store stays bounded however many pairs arrive. Any thread.
    static void setValue(const char16_t* key, int keyLength, const char16_t* value, int valueLength);
    // A copy of the value stored under the key, or "unknown". Any thread.
    static std::u16string value(const char16_t* key, int length);
    // Keys stored.
    static std::size_t count();
};

// Builds navigator.device (hidden, read-only, undeletable) and its network, mouse, keyboard and
// screen objects (read-only, undeletable) in the global object. Exceptions go to the slot; the
// installation goes on regardless.
void installDeviceObjects(WebKit::ScriptContext* context, WebKit::ScriptObject* globalObject,
                          WebKit::ScriptValue** exception);

// An object of a class made from the definition (the class is released again), set as the named
// property of the parent with attributes 14 when hidden, else 10.
WebKit::ScriptObject* makeDeviceObject(const WebKit::ClassDefinition* definition, const char* propertyName,
                                       WebKit::ScriptContext* context, WebKit::ScriptObject* parent,
                                       WebKit::ScriptValue** exception, bool hidden);

// The getter of every device property: the stored value of the property's name, as a string.
WebKit::ScriptValue* deviceInfoGetter(WebKit::ScriptContext* context, WebKit::ScriptObject* object,
                                      WebKit::ScriptString* propertyName, WebKit::ScriptValue** exception);

}  // namespace Zephrin::Runtime
