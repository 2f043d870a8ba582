// What the generated request handlers use: the dispatch table's shape, the string reader and
// writer, and the binding allocation.
#pragma once

#include <array>
#include <new>

#include "dom/DOMBridge.h"
#include "engine/Script.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

using DOMRequestHandler = void (*)(DOMBridge&, DataListReader&, DataListWriter&);
// Request ids 0x8000 to 0x85E5.
constexpr std::size_t kDOMRequestSpan = 0x5E6;
extern const std::array<DOMRequestHandler, kDOMRequestSpan> kDOMRequestHandlers;

struct DOMTag {
    const char* tag;
    int length;
    DOMInterfaceId type;
};
extern const DOMTag kDOMTags[];
extern const int kDOMTagCount;
// One row of the request table: its id, the target's interface, the binding member the stand-in
// answers it with ("Node.appendChild"), the argument and result type words, and the stand-in's
// own member for it (null: the probe only).
struct DOMRequestRow {
    std::uint16_t id;
    DOMInterfaceId target;
    const char* member;
    const char* arguments;  // type words separated by spaces
    const char* result;
    const char* impl;
};
extern const DOMRequestRow kDOMRequestRows[];
extern const int kDOMRequestRowCount;

// The interfaces whose objects script wrappers stand for, in id order: the class name a wrapper
// reports, the type id, the family.
struct DOMClassName {
    const char* name;
    DOMInterfaceId type;
    WebKit::ScriptDOMFamily family;
};
extern const DOMClassName kDOMClassNames[];
extern const int kDOMClassNameCount;

// The direct base interface's id, 0 for none.
DOMInterfaceId domBaseOf(DOMInterfaceId type);

// A DataList string as an engine string: width 0 the null string, width 1 widened.
WebKit::DOMStringValue readString(DataListReader& in);
// An engine string as a DataList string: a negative length as 0, no characters as the null string.
void writeString(DataListWriter& out, const WebKit::DOMStringValue& value);

// Binding objects live on the main heap; null when it is exhausted.
template <typename Binding>
WebDOMObject* makeBinding(void* object) {
    void* block = zlibc::malloc(sizeof(Binding));
    if (block == nullptr) return nullptr;
    return new (block) Binding(object);
}

}  // namespace Zephrin::Bridge
