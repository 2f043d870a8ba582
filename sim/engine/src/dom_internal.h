// What the stand-in's DOM sources share: string helpers, the exception hook and the member table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "simengine/dom.h"

namespace simengine::dom {

using Member = Value (*)(Object* self, const std::vector<Value>& args);
// "Interface.member" -> the stand-in's own member.
const std::map<std::string, Member>& members();

// Raises a W3C DOMException through the engine's handler.
void raise(int code);
Zephrin::WebKit::DOMStringValue fromU16(const std::u16string& s);
std::u16string toU16(const Zephrin::WebKit::DOMStringValue& s);

}  // namespace simengine::dom
