// The engine stand-in's DOM: objects, strings, the exception hook, the members behind the
// generated binding classes (their members are in DomCore.cpp), the probe and the page's node
// queries.
#include "simengine/dom.h"

#include <cstdio>
#include <cstring>

#include "dom_internal.h"
#include "engine/WebPage.h"

using Zephrin::WebKit::DOMStringValue;

namespace simengine::dom {
namespace {

// Count of Objects constructed and not yet destroyed: the constructor adds one, the destructor
// takes one away, and liveObjects reports it.
int gLive = 0;
// Last serial handed out; pre-incremented, so the first Object gets 1 and 0 can stand for "no
// object" in describe and in the input-state log.
int gSerial = 0;
Zephrin::WebKit::DOMExceptionHandler gHandler = nullptr;

// Shared body of a DOMStringValue, counted by `references`. `reportedLength` is what length()
// returns and how many units toU16 copies; it equals the text's size unless stringWithLength sets
// it apart.
struct StringImpl {
    int references;
    std::u16string text;
    int reportedLength;
};

// Function-local static, so the table exists on first use whatever the order of static
// initialisation.
std::map<Zephrin::WebKit::WebPage*, PageFixture>& fixtures() {
    static std::map<Zephrin::WebKit::WebPage*, PageFixture> table;
    return table;
}

}  // namespace

void raise(int code) {
    if (gHandler != nullptr) gHandler(code);
}
DOMStringValue fromU16(const std::u16string& s) {
    return DOMStringValue(reinterpret_cast<const unsigned short*>(s.data()), static_cast<int>(s.size()));
}
std::u16string toU16(const DOMStringValue& s) {
    if (s.isNull() || s.length() <= 0) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(s.characters()), static_cast<std::size_t>(s.length()));
}

Object::Object(Kind k) : kind(k), serial(++gSerial) { ++gLive; }
// Tears down every link this object holds. Back pointers in children, attributes and the
// document's nodes are cleared before or instead of dropping references, so a survivor never
// points at the freed object.
Object::~Object() {
    for (Object* c : children) {
        c->parent = nullptr;
        deref(c);
    }
    for (Object* a : attributes) {
        a->owner = nullptr;
        deref(a);
    }
    for (auto* list : {&entities, &notations, &items})
        for (Object* o : *list) deref(o);
    for (auto& l : listeners) deref(l.listener);
    // Removes this node from its own document's `nodes` set; the next loop covers this object
    // acting as a document.
    setDocument(this, nullptr);
    // The document's nodes held elsewhere lose it.
    for (Object* n : nodes) n->document = nullptr;
    // A document's `window` pointer holds no reference, so a dying window clears it only if it
    // still names this window.
    if (kind == Kind::Window && target != nullptr && target->window == this) target->window = nullptr;
    deref(eventTarget);
    deref(filter);
    deref(reference);
    deref(implementation);
    deref(focused);
    deref(contentDocument);
    if (target != nullptr) deref(target);
    if (userListener != nullptr) userListener->deref();
    if (userFilter != nullptr) userFilter->deref();
    --gLive;
}

void ref(Object* object) {
    if (object != nullptr) ++object->references;
}
// Deletes at zero. A null pointer is ignored, so callers may pass optional members directly.
void deref(Object* object) {
    if (object != nullptr && --object->references == 0) delete object;
}
int liveObjects() { return gLive; }

// Copy-and-swap: the copy takes its reference first, and the old object is released when `copy`
// goes out of scope. This makes self-assignment harmless.
Ref& Ref::operator=(const Ref& other) {
    Ref copy(other);
    std::swap(object_, copy.object_);
    return *this;
}

// Keeps `document->nodes` in step with `node->document`, which is what lets ~Object detach
// surviving nodes from a dying document.
void setDocument(Object* node, Object* document) {
    if (node->document == document) return;
    if (node->document != nullptr) node->document->nodes.erase(node);
    node->document = document;
    if (document != nullptr) document->nodes.insert(node);
}

Ref makeDocument(bool html) {
    Ref d(new Object(Kind::Node));
    d->nodeType = 9;
    d->htmlDocument = html;
    d->name = u"#document";
    return d;
}
Ref makeElement(Object* document, const std::u16string& namespaceURI, const std::u16string& localName) {
    Ref e = makeElementWithoutNamespace(document, localName);
    e->namespaceURI = namespaceURI;
    e->hasNamespace = true;
    return e;
}
Ref makeElementWithoutNamespace(Object* document, const std::u16string& localName) {
    Ref e(new Object(Kind::Node));
    e->nodeType = 1;
    setDocument(e.get(), document);
    e->localName = localName;
    e->name = localName;
    // In an HTML document only ASCII letters of `name` are upper-cased, so "div" gets name "DIV"
    // while localName stays "div". Without a document the name is kept as given.
    if (document != nullptr && document->htmlDocument)
        for (auto& c : e->name)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return e;
}
Ref makeText(Object* document, const std::u16string& text) {
    Ref t(new Object(Kind::Node));
    t->nodeType = 3;
    setDocument(t.get(), document);
    t->name = u"#text";
    t->value = text;
    return t;
}
Ref makeNode(Object* document, int nodeType, const std::u16string& name) {
    Ref n(new Object(Kind::Node));
    n->nodeType = nodeType;
    setDocument(n.get(), document);
    n->name = name;
    return n;
}
Ref makeObject(Kind kind, int code) {
    Ref o(new Object(kind));
    o->code = code;
    return o;
}
// The window holds a counted reference to its document (released in ~Object through `target`); the
// document's back pointer to the window is uncounted.
Ref makeWindow(Object* document) {
    Ref w = makeObject(Kind::Window, 0);
    w->target = document;
    ref(document);
    if (document != nullptr) document->window = w.get();
    return w;
}
// The parent takes a reference that its destructor gives back.
void append(Object* parent, Object* child) {
    ref(child);
    child->parent = parent;
    parent->children.push_back(child);
}

// Reaches through the value to its StringImpl so length() reports `reportedLength` instead of the
// text's real size.
DOMStringValue stringWithLength(const std::u16string& text, int reportedLength) {
    DOMStringValue s = fromU16(text);
    static_cast<StringImpl*>(*reinterpret_cast<void**>(&s))->reportedLength = reportedLength;
    return s;
}
DOMStringValue text(const char16_t* t) {
    return t == nullptr ? DOMStringValue() : fromU16(std::u16string(t));
}
std::string utf8(const DOMStringValue& s) {
    if (s.isNull()) return "null";
    std::string out;
    for (char16_t c : toU16(s)) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

Value Value::ofNumber(long long n) {
    Value v;
    v.type_ = Type::Number;
    v.number_ = n;
    return v;
}
Value Value::ofReal(double r) {
    Value v;
    v.type_ = Type::Real;
    v.real_ = r;
    return v;
}
Value Value::ofString(const DOMStringValue& s) {
    Value v;
    v.type_ = Type::String;
    v.string_ = s;
    return v;
}
Value Value::ofObject(void* object) {
    Value v;
    v.type_ = Type::Object;
    v.object_ = Ref(static_cast<Object*>(object));
    return v;
}
// Text form used in probe lines: numbers in decimal, reals by %g, strings quoted, objects as "@"
// and their serial (@0 for null), and "-" for no value.
std::string Value::describe() const {
    switch (type_) {
    case Type::Number: return std::to_string(number_);
    case Type::Real: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", real_);
        return buffer;
    }
    case Type::String: return string_.isNull() ? "null" : "\"" + utf8(string_) + "\"";
    case Type::Object: return "@" + std::to_string(object_.get() == nullptr ? 0 : object_->serial);
    case Type::None: break;
    }
    return "-";
}

// One process-wide probe; resetProbe replaces it with a default-constructed one.
Probe& probe() {
    static Probe p;
    return p;
}
void resetProbe() { probe() = Probe(); }

namespace {

// Whether the probe takes the call; then `answer` is its result.
bool probed(const std::string& key, void* self, const std::vector<Value>& args, Value& answer) {
    Probe& p = probe();
    // The probe takes every call when `member` is empty, otherwise only the one whose
    // "Interface.member" key matches.
    if (!p.enabled || !(p.member.empty() || p.member == key)) return false;
    // Each call is recorded as its key, the receiver and the arguments, e.g. "HTMLElement.id @3
    // \"x\"".
    std::string line = key + " " + Value::ofObject(self).describe();
    for (const Value& a : args) line += " " + a.describe();
    p.calls.push_back(line);
    if (p.during) {
        auto during = p.during;  // the hook may reset the probe
        during();
    }
    // Read through probe() again, not `p`, so that a hook which reset or changed the probe decides
    // the raise and the answer. The call still returns its answer after the exception handler
    // runs.
    if (probe().raise != 0) raise(probe().raise);
    answer = probe().result;
    return true;
}

}  // namespace

// Generic reflected attribute. With no arguments it is a getter: a bool reads as 1 or 0 by
// presence, a string as the attribute's value. With an argument it is a setter. Anything but an
// element (nodeType 1) gives an empty Value.
Value reflect(const char* interfaceName, const char* member, void* self, std::vector<Value> args,
              const char16_t* content, bool isBool) {
    Value answer;
    if (probed(std::string(interfaceName) + "." + member, self, args, answer)) return answer;
    auto* element = static_cast<Object*>(self);
    if (element == nullptr || element->kind != Kind::Node || element->nodeType != 1) return Value();
    const std::u16string name(content);
    if (args.empty()) {
        if (isBool) return Value::ofNumber(hasAttribute(element, name) ? 1 : 0);
        return Value::ofString(fromU16(attribute(element, name)));
    }
    if (!isBool) setAttribute(element, name, toU16(args[0].string()));
    else if (args[0].number() != 0) {
        if (!hasAttribute(element, name)) setAttribute(element, name, std::u16string());
    } else {
        removeAttributeNamed(element, name);
    }
    return Value();
}

Value reflectInt(const char* interfaceName, const char* member, void* self, std::vector<Value> args,
                 const char16_t* content, long long fallback) {
    Value answer;
    if (probed(std::string(interfaceName) + "." + member, self, args, answer)) return answer;
    auto* element = static_cast<Object*>(self);
    if (element == nullptr || element->kind != Kind::Node || element->nodeType != 1) return Value();
    if (args.empty()) return Value::ofNumber(reflectedInt(element, content, fallback));
    // The number is cut to int before writing, so 42 is stored as the text "42".
    const std::string decimal = std::to_string(static_cast<int>(args[0].number()));
    setAttribute(element, content, std::u16string(decimal.begin(), decimal.end()));
    return Value();
}

Value invoke(const char* interfaceName, const char* member, void* self, std::vector<Value> args) {
    const std::string key = std::string(interfaceName) + "." + member;
    Value answer;
    if (probed(key, self, args, answer)) return answer;
    // After the probe, the member is looked up by its "Interface.member" key. An unknown key or a
    // null receiver gives an empty Value, not an exception.
    auto it = members().find(key);
    if (it == members().end() || self == nullptr) return Value();
    return it->second(static_cast<Object*>(self), args);
}

// operator[] creates an empty fixture the first time a page is asked for.
PageFixture& pageFixture(Zephrin::WebKit::WebPage* page) { return fixtures()[page]; }
bool nodeRectangle(const Object* node, Zephrin::Platform::IntRect& rect) {
    // Searches every page's fixture in the map's key order and returns the first rectangle found
    // for the node.
    for (auto& [page, fixture] : fixtures()) {
        auto it = fixture.rects.find(const_cast<Object*>(node));
        if (it != fixture.rects.end()) {
            rect = it->second;
            return true;
        }
    }
    return false;
}
void clearPageFixtures() { fixtures().clear(); }

}  // namespace simengine::dom

namespace Zephrin::WebKit {

using simengine::dom::StringImpl;

// A negative length counts as zero. The new body starts with one reference, owned by this value.
DOMStringValue::DOMStringValue(const unsigned short* characters, int length) {
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    impl_ = new StringImpl{1, std::u16string(reinterpret_cast<const char16_t*>(characters), n), static_cast<int>(n)};
}
DOMStringValue::DOMStringValue(const DOMStringValue& other) : impl_(other.impl_) {
    if (impl_ != nullptr) ++static_cast<StringImpl*>(impl_)->references;
}
DOMStringValue& DOMStringValue::operator=(const DOMStringValue& other) {
    DOMStringValue copy(other);
    std::swap(impl_, copy.impl_);
    return *this;
}
int DOMStringValue::length() const { return impl_ == nullptr ? 0 : static_cast<StringImpl*>(impl_)->reportedLength; }
const unsigned short* DOMStringValue::characters() const {
    return impl_ == nullptr ? nullptr : reinterpret_cast<const unsigned short*>(static_cast<StringImpl*>(impl_)->text.c_str());
}
// Compares each UTF-16 unit with the byte read as unsigned char, so a Latin-1 byte matches the
// same code point. It uses the text's real size, not the reported length.
bool DOMStringValue::equals(const char* text) const {
    if (impl_ == nullptr || text == nullptr) return false;
    const std::u16string& s = static_cast<StringImpl*>(impl_)->text;
    if (s.size() != std::strlen(text)) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != static_cast<unsigned char>(text[i])) return false;
    return true;
}
// Detaches before dropping the reference, so the value is null afterwards whether or not the body
// was deleted.
void DOMStringValue::release() {
    auto* s = static_cast<StringImpl*>(impl_);
    impl_ = nullptr;
    if (s != nullptr && --s->references == 0) delete s;
}

void setDOMExceptionHandler(DOMExceptionHandler handler) { simengine::dom::gHandler = handler; }

WebDOMNode WebPage::nodeAtPoint(int x, int y) {
    auto& f = simengine::dom::pageFixture(this);
    // A point with no fixture entry yields a node wrapping null.
    auto it = f.nodesAtPoints.find({x, y});
    return WebDOMNode(it == f.nodesAtPoints.end() ? nullptr : it->second.get());
}
bool WebPage::getNodeRect(const WebDOMNode& node, IntRect& rect) {
    auto& f = simengine::dom::pageFixture(this);
    auto it = f.rects.find(static_cast<simengine::dom::Object*>(node.engineObject()));
    if (it == f.rects.end()) return false;
    rect = it->second;
    return true;
}
bool WebPage::setNodeInputState(const WebDOMObject& node, bool flag) {
    auto& f = simengine::dom::pageFixture(this);
    auto* o = static_cast<simengine::dom::Object*>(node.engineObject());
    // Each call is logged as the node's serial (0 for none) and the flag; the answer is whatever
    // the fixture was told to return.
    f.inputStateCalls.emplace_back(o == nullptr ? 0 : o->serial, flag);
    return f.inputStateResult;
}
bool WebPage::setNodeState(const WebDOMNode& node, bool flag) {
    auto* o = static_cast<simengine::dom::Object*>(node.engineObject());
    // A null node is refused before the page's fixture is touched.
    if (o == nullptr) return false;
    simengine::dom::pageFixture(this).states[o] = flag;
    return true;
}
bool WebPage::nodeHasState(const WebDOMNode& node) {
    auto& states = simengine::dom::pageFixture(this).states;
    auto it = states.find(static_cast<simengine::dom::Object*>(node.engineObject()));
    return it != states.end() && it->second;
}

}  // namespace Zephrin::WebKit

WebDOMObject::WebDOMObject(void* engineObject) : object_(engineObject) {
    simengine::dom::ref(static_cast<simengine::dom::Object*>(object_));
}
// References the incoming object before releasing the current one, so assigning a wrapper to
// itself cannot delete its object.
WebDOMObject& WebDOMObject::operator=(const WebDOMObject& other) {
    simengine::dom::ref(static_cast<simengine::dom::Object*>(other.object_));
    simengine::dom::deref(static_cast<simengine::dom::Object*>(object_));
    object_ = other.object_;
    return *this;
}
WebDOMObject::~WebDOMObject() { simengine::dom::deref(static_cast<simengine::dom::Object*>(object_)); }

// Wraps the user listener in a Listener object that holds a reference to it; ~Object gives that
// reference back. A null listener gives an empty wrapper.
WebDOMEventListener WebDOMEventListener::fromUserListener(WebUserEventListener* listener) {
    if (listener == nullptr) return WebDOMEventListener();
    simengine::dom::Ref object = simengine::dom::makeObject(simengine::dom::Kind::Listener, 0);
    listener->ref();
    object->userListener = listener;
    return WebDOMEventListener(object.get());
}
WebDOMNodeFilter WebDOMNodeFilter::fromUserFilter(WebUserNodeFilter* filter) {
    if (filter == nullptr) return WebDOMNodeFilter();
    simengine::dom::Ref object = simengine::dom::makeObject(simengine::dom::Kind::Filter, 0);
    filter->ref();
    object->userFilter = filter;
    return WebDOMNodeFilter(object.get());
}
