// What the stand-in's DOM sources share: string helpers, the exception hook, the member table,
// argument and result helpers, the core's tree operations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "simengine/dom.h"

namespace simengine::dom {


using Member = Value (*)(Object* self, const std::vector<Value>& args);
// "Interface.member" -> the stand-in's own member.
const std::map<std::string, Member>& members();
// The core members (nodes, elements, documents, the window), and each family's, which replace
// core entries of the same name.
std::map<std::string, Member> coreMembers();
void addStyleMembers(std::map<std::string, Member>& table);
void addEventMembers(std::map<std::string, Member>& table);
void addTraversalMembers(std::map<std::string, Member>& table);
void addHTMLMembers(std::map<std::string, Member>& table);
// The form controls', tables', maps', scripts' and frame elements' members (DomControls.cpp).
void addControlMembers(std::map<std::string, Member>& table);
// An int content attribute: an optional sign and digits, else (or on overflow) the fallback.
long long reflectedInt(const Object* element, const std::u16string& content, long long fallback);

// An element's attribute without namespace, by its name.
bool hasAttribute(const Object* element, const std::u16string& name);
void removeAttributeNamed(Object* element, const std::u16string& name);

// Raises a W3C DOMException through the engine's handler.
void raise(int code);
Zephrin::WebKit::DOMStringValue fromU16(const std::u16string& s);
std::u16string toU16(const Zephrin::WebKit::DOMStringValue& s);

// W3C DOMException codes.
constexpr int kIndexSize = 1;
constexpr int kHierarchyRequest = 3;
constexpr int kWrongDocument = 4;
constexpr int kInvalidCharacter = 5;
constexpr int kNoModificationAllowed = 7;
constexpr int kNotFound = 8;
constexpr int kNotSupported = 9;
constexpr int kInuseAttribute = 10;
constexpr int kInvalidState = 11;
constexpr int kSyntax = 12;
constexpr int kNamespace = 14;

using Args = std::vector<Value>;

inline Object* asNode(void* p) {
    auto* o = static_cast<Object*>(p);
    return o != nullptr && o->kind == Kind::Node ? o : nullptr;
}
inline Object* nodeArg(const Args& a, std::size_t i) { return i < a.size() ? asNode(a[i].object()) : nullptr; }
inline Object* objectArg(const Args& a, std::size_t i) { return i < a.size() ? static_cast<Object*>(a[i].object()) : nullptr; }
inline std::u16string textArg(const Args& a, std::size_t i) { return i < a.size() ? toU16(a[i].string()) : std::u16string(); }
inline bool nullArg(const Args& a, std::size_t i) { return i >= a.size() || a[i].string().isNull(); }
inline long long numberArg(const Args& a, std::size_t i) { return i < a.size() ? a[i].number() : 0; }

inline Value str(const std::u16string& s) { return Value::ofString(fromU16(s)); }
inline Value nul() { return Value::ofString(Zephrin::WebKit::DOMStringValue()); }
inline Value strOrNull(bool has, const std::u16string& s) { return has ? str(s) : nul(); }
inline Value obj(Object* o) { return Value::ofObject(o); }
inline Value num(long long n) { return Value::ofNumber(n); }
inline Value none() { return Value(); }
inline Value fail(int code) {
    raise(code);
    return Value();
}

inline const std::u16string kXhtmlNamespace = u"http://www.w3.org/1999/xhtml";

// Whether the object is an HTML element of that tag.
bool isTag(const Object* o, const char16_t* tag);
// Text with its runs of white space made one space and trimmed (an option's or a title's text).
inline std::u16string collapsedWhitespace(const std::u16string& s) {
    std::u16string out;
    bool space = false;
    for (char16_t c : s) {
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f') {
            space = !out.empty();
            continue;
        }
        if (space) out += u' ';
        space = false;
        out += c;
    }
    return out;
}
// A live HTML collection: the elements under `root` (in document order, not root itself) that
// `match` takes; an options collection's length can be set.
using CollectionMatch = bool (*)(const Object* element, const Object* root);
Ref makeCollection(Object* root, CollectionMatch match, bool options = false);

// The core's tree operations that the families share.
namespace tree {
bool isHTMLElement(const Object* o);
bool isCharacterData(const Object* o);
bool isAncestorOrSelf(const Object* ancestor, const Object* node);
void detach(Object* child);
std::size_t indexOf(const Object* child);
// The node after `node` in document order within `root`'s subtree (null past its end).
Object* following(Object* node, const Object* root);
// The checked insertion (the Node.insertBefore member).
Value insertBefore(Object* parent, Object* child, Object* before);
Ref cloneInto(const Object* from, Object* document, bool deep);
// A static node list of the nodes.
Value staticList(const std::vector<Object*>& nodes);
std::u16string textContent(const Object* node);
Object* documentOf(Object* node);
// An iterator's or walker's verdict on a node: its whatToShow, then its filter (1 accept, 2
// reject, 3 skip).
int verdict(Object* walker, Object* node);
}  // namespace tree

}  // namespace simengine::dom
