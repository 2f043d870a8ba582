// The engine stand-in's DOM: a small reference-counted tree (documents, elements with namespace,
// local name and attributes, text and the other node kinds), the other DOM objects as plain
// records, the page's node queries over fixture tables, and a probe that answers chosen members
// itself. Every binding member goes through invoke.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "engine/WebDOM.h"
#include "platform/Geometry.h"

namespace Zephrin::WebKit {
class WebPage;
}

namespace simengine::dom {

enum class Kind {
    Node,
    NodeList,
    NamedNodeMap,
    CSSRule,
    CSSValue,
    Event,
    StyleSheet,
    Window,
    Listener,
    Filter,
    Range,
    NodeIterator,
    TreeWalker,
    Implementation,
    StyleDeclaration,
    StyleSheetList,
    Other
};

// A family's own state on an object (a style sheet's rules, a range's detach, a document's
// cookie); the object owns it.
struct Extra {
    virtual ~Extra() = default;
};

struct Object {
    explicit Object(Kind k);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind;
    int references = 0;
    int serial = 0;
    // CSS rule type, cssValueType, event kind (0 plain, 1 UI, 2 mouse, 3 mutation), style sheet
    // (1 CSS), named node map (0 an element's attributes, 1 entities, 2 notations), node list (1 a
    // static list of `items`), style declaration (1 read-only).
    int code = 0;
    // Nodes.
    int nodeType = 0;
    bool htmlDocument = false;
    std::u16string name;  // the node name (elements: the qualified name)
    std::u16string namespaceURI;
    bool hasNamespace = false;
    std::u16string localName;
    std::u16string prefix;
    std::u16string value;  // character data, attribute values, a processing instruction's data
    // Elements: the attribute nodes (Attr), each holding a reference; an attribute's owner is its
    // element (no reference).
    std::vector<Object*> attributes;
    Object* owner = nullptr;
    Object* parent = nullptr;
    Object* document = nullptr;  // not a reference: a document outlives none of its nodes' uses
    std::vector<Object*> children;  // each holds a reference
    // Documents: their XML properties and window (no reference; the window holds the document).
    // Document types, entities, notations: public and system ids; document types: their internal
    // subset and their entities and notations (references); entities: their notation name.
    std::u16string documentURI, xmlVersion = u"1.0", xmlEncoding, inputEncoding;
    bool hasXmlEncoding = false, hasInputEncoding = false, xmlStandalone = false;
    Object* window = nullptr;
    std::unordered_set<Object*> nodes;  // documents: the nodes whose `document` they are
    std::u16string publicId, systemId, internalSubset, notationName;
    bool hasPublicId = false, hasSystemId = false, hasInternalSubset = false, hasNotationName = false;
    std::vector<Object*> entities, notations;
    // Event targets: their listeners (type, the listener object held, capture).
    struct Listener {
        std::u16string type;
        Object* listener;
        bool capture;
    };
    std::vector<Listener> listeners;
    // Events: type and state; node lists made by a query: their nodes (references); ranges and
    // iterators: their nodes and offsets (references in `items`).
    std::u16string eventType;
    bool bubbles = false, cancelable = false, stopped = false, defaultPrevented = false, dispatching = false;
    Object* eventTarget = nullptr;
    Object* currentTarget = nullptr;
    int phase = 0;
    std::vector<Object*> items;
    int whatToShow = 0;
    Object* filter = nullptr;     // iterators and walkers: their filter (a reference)
    Object* reference = nullptr;  // iterators: the reference node; walkers: the current one
    Object* implementation = nullptr;  // documents: their DOMImplementation (a reference)
    int offsets[2] = {0, 0};
    bool beforeReference = true;
    // Node lists (their node) and windows (their document): a reference.
    Object* target = nullptr;
    // Listeners and filters: the user's object, holding one of its references.
    WebUserEventListener* userListener = nullptr;
    WebUserNodeFilter* userFilter = nullptr;
    std::unique_ptr<Extra> extra;
    // Form controls: the value and checkedness set over their defaults (dirty), an option's
    // selectedness, a select's selection set explicitly. Documents: the focused element (a
    // reference). Frame, iframe and object elements: their sub-frame's document (a reference).
    std::u16string controlValue;
    bool dirtyValue = false, checked = false, dirtyChecked = false, selected = false, dirtySelected = false;
    Object* focused = nullptr;
    Object* contentDocument = nullptr;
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
// Makes the node belong to the document (null: to none); a document's end leaves its nodes
// without one.
void setDocument(Object* node, Object* document);
Ref makeWindow(Object* document);
// Appends without checks (fixture building).
void append(Object* parent, Object* child);
// A page's document from its bytes (libxml2): XML when the bytes begin with an XML declaration or
// the URL ends in .xml, .xhtml or .svg, HTML otherwise. Nothing is fetched, entities are not
// expanded.
Ref loadDocument(const std::string& bytes, const std::string& url);
// The nodes under a node (not itself) in document order.
std::vector<Object*> descendants(Object* root);
// An attribute's value (empty when absent).
std::u16string attribute(const Object* element, const std::u16string& name);
// Sets an element's attribute (no namespace) as a fixture does.
void setAttribute(Object* element, const std::u16string& name, const std::u16string& value);
// Prepares an event as its init request would: type, bubbles, cancelable.
void initEvent(Object* event, const std::u16string& type, bool bubbles, bool cancelable);
// Whether the stand-in answers the member ("Node.appendChild") itself.
bool hasMember(const std::string& key);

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
// A reflected attribute's member: taken by the probe as invoke's are; otherwise the element's
// content attribute `content` read (no argument) or written (one), as a string ("" when absent)
// or, when `isBool`, as its presence.
Value reflect(const char* interfaceName, const char* member, void* self, std::vector<Value> args,
              const char16_t* content, bool isBool);
// An int attribute reflected the same way: read as an optional sign and digits (anything else,
// or overflow, reads `fallback`), written in decimal.
Value reflectInt(const char* interfaceName, const char* member, void* self, std::vector<Value> args,
                 const char16_t* content, long long fallback);

// Style sheets the pages link to, by href (a <link rel=stylesheet> or @import finds its text here;
// nothing is fetched).
std::map<std::u16string, std::string>& styleSheetFixtures();
// The style sheet a text makes: its rules as the stand-in's parser reads them (a rule it cannot
// read is left out).
Ref parseStyleSheet(const std::string& text);
// A select element's options collection (live; its length can be set).
Ref makeOptionsCollection(Object* select);
// The clock events are stamped with (milliseconds).
void setEventClock(long long milliseconds);
// The rectangle of a node in any page's fixture; false when no page has one.
bool nodeRectangle(const Object* node, Zephrin::Platform::IntRect& rect);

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

// Forms: each submit's name=value pairs joined by '&', oldest first (nothing is sent).
std::vector<std::u16string>& submissions();
// Installs the engine's answer to a frame, iframe or object element whose source changed (its
// sub-frame is loaded again); null for none.
void setFrameSourceHook(void (*hook)(Object* element));
// Drops every page's fixture (their references with them).
void clearPageFixtures();

}  // namespace simengine::dom
