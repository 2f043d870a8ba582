// The engine stand-in's DOM: a small reference-counted tree (documents, elements with namespace,
// local name and attributes, text and the other node kinds), the other DOM objects as plain
// records, the page's node queries over fixture tables, and a probe that answers chosen members
// itself. Every binding member goes through invoke.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/WebDOM.h"
#include "platform/Geometry.h"

namespace Zephrin::WebKit {
class WebPage;
}

namespace simengine::dom {

enum class Kind { Node, NodeList, CSSRule, CSSValue, Event, StyleSheet, Window, Other };

struct Object {
    explicit Object(Kind k);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind;
    int references = 0;
    int serial = 0;
    // CSS rule type, cssValueType, event kind (0 plain, 1 UI, 2 mouse, 3 mutation), style sheet
    // (1 CSS).
    int code = 0;
    // Nodes.
    int nodeType = 0;
    bool htmlDocument = false;
    std::u16string name;  // the node name (elements: the qualified name)
    std::u16string namespaceURI;
    bool hasNamespace = false;
    std::u16string localName;
    std::u16string value;
    std::map<std::u16string, std::u16string> attributes;
    Object* parent = nullptr;
    Object* document = nullptr;  // not a reference: a document outlives none of its nodes' uses
    std::vector<Object*> children;  // each holds a reference
    // Node lists (their node) and windows (their document): a reference.
    Object* target = nullptr;
};

void ref(Object* object);
void deref(Object* object);
// Objects alive now.
int liveObjects();

// Holds one reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(Object* object) : object_(object) { ref(object_); }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref& operator=(const Ref& other);
    ~Ref() { deref(object_); }
    Object* get() const { return object_; }
    Object* operator->() const { return object_; }

private:
    Object* object_ = nullptr;
};

Ref makeDocument(bool html);
Ref makeElement(Object* document, const std::u16string& namespaceURI, const std::u16string& localName);
Ref makeElementWithoutNamespace(Object* document, const std::u16string& localName);
Ref makeText(Object* document, const std::u16string& text);
// Any other node type (2, 4-12), named as given.
Ref makeNode(Object* document, int nodeType, const std::u16string& name);
Ref makeObject(Kind kind, int code);
Ref makeWindow(Object* document);
// Appends without checks (fixture building).
void append(Object* parent, Object* child);

// A string whose reported length is the given one (a negative one for tests of the reader).
Zephrin::WebKit::DOMStringValue stringWithLength(const std::u16string& text, int reportedLength);
Zephrin::WebKit::DOMStringValue text(const char16_t* text);  // null gives the null string
std::string utf8(const Zephrin::WebKit::DOMStringValue& s);   // "null" for the null string

// A member's argument or result.
class Value {
public:
    static Value ofNumber(long long n);
    static Value ofReal(double r);
    static Value ofString(const Zephrin::WebKit::DOMStringValue& s);
    static Value ofObject(void* object);
    Value() = default;
    long long number() const { return number_; }
    double real() const { return real_; }
    Zephrin::WebKit::DOMStringValue string() const { return string_; }
    void* object() const { return object_.get(); }
    std::string describe() const;

private:
    enum class Type { None, Number, Real, String, Object } type_ = Type::None;
    long long number_ = 0;
    double real_ = 0;
    Zephrin::WebKit::DOMStringValue string_;
    Ref object_;
};

// The probe: while enabled, calls of the chosen member ("Node.appendChild"; empty for every
// member) are recorded ("Node.appendChild @3 1 \"x\"", the target first), run `during` (traffic a
// modal wait would dispatch), raise `raise` (when not 0) through the exception handler and answer
// `result`.
struct Probe {
    bool enabled = false;
    std::string member;
    Value result;
    int raise = 0;
    std::function<void()> during;
    std::vector<std::string> calls;
};
Probe& probe();
void resetProbe();

Value invoke(const char* interfaceName, const char* member, void* self, std::vector<Value> args);

// The page's node queries: a document, nodes at points, rectangles, per-node states.
struct PageFixture {
    Ref document;
    std::map<std::pair<int, int>, Ref> nodesAtPoints;
    std::map<Object*, Zephrin::Platform::IntRect> rects;
    bool inputStateResult = true;
    std::vector<std::pair<int, bool>> inputStateCalls;  // (node serial, flag)
    std::map<Object*, bool> states;
};
PageFixture& pageFixture(Zephrin::WebKit::WebPage* page);
// Drops every page's fixture (their references with them).
void clearPageFixtures();

}  // namespace simengine::dom
