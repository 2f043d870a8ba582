// The engine stand-in's script wrappers of DOM objects: one wrapper per (context, object), an
// object of a class named after the object's most specific interface, holding a reference on
// the object until the script engine finalizes it.
#include <map>
#include <string>
#include <utility>

#include "engine/Script.h"
#include "simengine/dom.h"

namespace Zephrin::WebKit {
namespace {

namespace dom = simengine::dom;

// The private data of each wrapper: the object it holds a reference on, the family it was made for
// (unwrap checks it), and the context that, with the object, keys its entry in the wrappers table.
struct Wrapped {
    dom::Object* object;  // holds a reference
    ScriptDOMFamily family;
    ScriptContext* context;
};

// Maps each (context, object) pair to its live wrapper, so wrap hands back the same script object
// while it lives; the table is heap-allocated once and never deleted.
std::map<std::pair<ScriptContext*, dom::Object*>, ScriptObject*>& wrappers() {
    static auto* table = new std::map<std::pair<ScriptContext*, dom::Object*>, ScriptObject*>;
    return *table;
}

// The finalizer of every class made by classFor: it drops the table entry, so a later wrap of the
// same object in that context makes a fresh wrapper, then gives back the reference wrap took and
// frees the record; an object with no record is left alone.
void finalizeWrapper(ScriptObject* object) {
    auto* record = static_cast<Wrapped*>(ScriptObject::privateData(object));
    if (record == nullptr) return;
    wrappers().erase({record->context, record->object});
    dom::deref(record->object);
    delete record;
}

// One class per interface name, made on first use and kept for the process.
std::map<std::string, ScriptClass*>& classes() {
    static auto* table = new std::map<std::string, ScriptClass*>;
    return *table;
}
// Cached per name; a miss builds a class with only a name and the finalizer. The name string is
// heap-allocated and never freed because the class keeps its pointer.
ScriptClass* classFor(const std::string& name) {
    auto it = classes().find(name);
    if (it != classes().end()) return it->second;
    ClassDefinition definition{};
    auto* stored = new std::string(name);  // the class keeps a pointer to its name
    definition.className = stored->c_str();
    definition.finalize = &finalizeWrapper;
    ScriptClass* made = ScriptClass::create(&definition);
    classes()[name] = made;
    return made;
}

// Lowercase local names to the middle of the HTML interface name; some tags share one, so h1
// through h6 all give "HTMLHeadingElement" and thead, tbody and tfoot give
// "HTMLTableSectionElement".
const std::map<std::u16string, const char*>& elementNames() {
    static const std::map<std::u16string, const char*> names = {
        {u"html", "Html"}, {u"head", "Head"}, {u"link", "Link"}, {u"title", "Title"}, {u"meta", "Meta"},
        {u"base", "Base"}, {u"isindex", "IsIndex"}, {u"style", "Style"}, {u"body", "Body"}, {u"form", "Form"},
        {u"select", "Select"}, {u"optgroup", "OptGroup"}, {u"option", "Option"}, {u"input", "Input"},
        {u"textarea", "TextArea"}, {u"button", "Button"}, {u"label", "Label"}, {u"fieldset", "FieldSet"},
        {u"legend", "Legend"}, {u"ul", "UList"}, {u"ol", "OList"}, {u"dl", "DList"}, {u"dir", "Directory"},
        {u"menu", "Menu"}, {u"li", "LI"}, {u"div", "Div"}, {u"p", "Paragraph"}, {u"h1", "Heading"},
        {u"h2", "Heading"}, {u"h3", "Heading"}, {u"h4", "Heading"}, {u"h5", "Heading"}, {u"h6", "Heading"},
        {u"q", "Quote"}, {u"pre", "Pre"}, {u"br", "BR"}, {u"basefont", "BaseFont"}, {u"font", "Font"},
        {u"hr", "HR"}, {u"ins", "Mod"}, {u"del", "Mod"}, {u"a", "Anchor"}, {u"img", "Image"},
        {u"object", "Object"}, {u"param", "Param"}, {u"applet", "Applet"}, {u"map", "Map"}, {u"area", "Area"},
        {u"script", "Script"}, {u"table", "Table"}, {u"caption", "TableCaption"}, {u"col", "TableCol"},
        {u"colgroup", "TableCol"}, {u"thead", "TableSection"}, {u"tbody", "TableSection"},
        {u"tfoot", "TableSection"}, {u"tr", "TableRow"}, {u"td", "TableCell"}, {u"th", "TableCell"},
        {u"frameset", "FrameSet"}, {u"frame", "Frame"}, {u"iframe", "IFrame"}};
    return names;
}

// The W3C name of the object's most specific interface, empty for an object without wrapper.
std::string interfaceName(const dom::Object* o) {
    switch (o->kind) {
    case dom::Kind::Node: {
        static const char* const kNodes[] = {"Node", "Element", "Attr", "Text", "CDATASection", "EntityReference",
                                             "Entity", "ProcessingInstruction", "Comment", "Document",
                                             "DocumentType", "DocumentFragment", "Notation"};
        // Node type 9 is a document; only one flagged as HTML gets the HTML interface.
        if (o->nodeType == 9 && o->htmlDocument) return "HTMLDocument";
        // Only type 1 in the XHTML namespace counts as an HTML element; the lookup is exact, so
        // "UL" finds nothing and gives "HTMLElement", while "ul" gives "HTMLUListElement".
        if (o->nodeType == 1 && o->hasNamespace && o->namespaceURI == u"http://www.w3.org/1999/xhtml") {
            auto it = elementNames().find(o->localName);
            return it == elementNames().end() ? "HTMLElement" : std::string("HTML") + it->second + "Element";
        }
        // kNodes is indexed by node type, so type 3 gives "Text"; types outside 1 to 12, and
        // elements outside the XHTML namespace that fall through, map as shown (an element of type
        // 1 gives "Element").
        return o->nodeType >= 1 && o->nodeType <= 12 ? kNodes[o->nodeType] : kNodes[0];
    }
    case dom::Kind::NodeList: return "NodeList";
    case dom::Kind::NamedNodeMap: return "NamedNodeMap";
    case dom::Kind::Event: {
        static const char* const kEvents[] = {"Event", "UIEvent", "MouseEvent", "MutationEvent"};
        // The code indexes kEvents; a code outside 0 to 3 falls back to plain "Event".
        return o->code >= 0 && o->code <= 3 ? kEvents[o->code] : kEvents[0];
    }
    case dom::Kind::StyleSheet: return o->code == 1 ? "CSSStyleSheet" : "StyleSheet";
    case dom::Kind::Window: return "DOMWindow";
    case dom::Kind::Range: return "Range";
    case dom::Kind::NodeIterator: return "NodeIterator";
    case dom::Kind::TreeWalker: return "TreeWalker";
    case dom::Kind::Implementation: return "DOMImplementation";
    case dom::Kind::StyleDeclaration: return "CSSStyleDeclaration";
    case dom::Kind::StyleSheetList: return "StyleSheetList";
    case dom::Kind::CSSRule: return "CSSRule";
    case dom::Kind::CSSValue: return "CSSValue";
    // An empty name makes wrap refuse the object.
    default: return {};
    }
}

}  // namespace

// Null context or object gives null; an existing wrapper is returned as is, the family being
// recorded only when a wrapper is made. The reference is taken before make and undone, with the
// record, if make fails, so the table only ever holds made wrappers.
ScriptValue* ScriptDOM::wrap(ScriptDOMFamily family, ScriptContext* context, ScriptObject*, void* object) {
    auto* o = static_cast<dom::Object*>(object);
    if (context == nullptr || o == nullptr) return nullptr;
    auto it = wrappers().find({context, o});
    if (it != wrappers().end()) return it->second;
    const std::string name = interfaceName(o);
    if (name.empty()) return nullptr;
    dom::ref(o);
    auto* record = new Wrapped{o, family, context};
    ScriptObject* made = ScriptObject::make(context, classFor(name), record);
    if (made == nullptr) {
        dom::deref(o);
        delete record;
        return nullptr;
    }
    wrappers()[{context, o}] = made;
    return made;
}

// The class name is copied out and released before the lookup, each UTF-16 unit narrowed to one
// char. The class check stops an object of some other class with the same name from being read as
// a Wrapped record; a family other than the one recorded gives null.
void* ScriptDOM::unwrap(ScriptDOMFamily family, ScriptContext* context, ScriptObject* object) {
    if (context == nullptr || object == nullptr) return nullptr;
    ScriptString* name = ScriptObject::className(context, object);
    if (name == nullptr) return nullptr;
    const std::u16string units(ScriptString::characters(name), ScriptString::length(name));
    ScriptString::release(name);
    const auto it = classes().find(std::string(units.begin(), units.end()));
    if (it == classes().end() || !ScriptValue::isObjectOfClass(context, object, it->second)) return nullptr;
    auto* record = static_cast<Wrapped*>(ScriptObject::privateData(object));
    return record != nullptr && record->family == family ? record->object : nullptr;
}

}  // namespace Zephrin::WebKit
