// The engine stand-in's DOM semantics behind the binding members: tree changes, clones, names
// and namespaces, character data in UTF-16 units, attributes, selectors, documents, events and
// their dispatch, iterators. Faults raise the W3C DOMException codes.
#include <algorithm>
#include <cstdint>

#include "dom_internal.h"

namespace simengine::dom {
namespace {

// Implements DOM behaviour over one shared Object graph: nodes linked by parent, children,
// attributes and owner, with counted references taken on every link and dropped on every unlink.
// Interface members are stored as "Interface.member" entries in a map of lambdas. Each entry gets
// the receiving Object and the call's Args, and returns a Value or raises a DOMException code
// through raise or fail. The helpers in the anonymous namespace do the real work: tree edits, name
// checks, attribute lookup, selector matching, event dispatch and traversal verdicts. The tree
// namespace and the free functions at the end expose a few of them to the rest of the engine.
// members() builds its table once, from coreMembers() and then the family adders, so a family
// entry replaces a core entry with the same key.
const std::u16string kXmlNamespace = u"http://www.w3.org/XML/1998/namespace";
// The xmlns namespace decides which names splitQualifiedName accepts and which attributes
// lookupNamespaceURI treats as declarations.
const std::u16string kXmlnsNamespace = u"http://www.w3.org/2000/xmlns/";

// Node types follow the DOM numbering. 3 (text) and 4 (CDATA) both count as text for textRun,
// textContent and splitText.
bool isText(const Object* o) { return o->nodeType == 3 || o->nodeType == 4; }
// Character data adds comments (8) to the two text types.
bool isCharacterData(const Object* o) { return isText(o) || o->nodeType == 8; }
// Attributes (2) and processing instructions (7) also carry a value. nodeValue, setNodeValue and
// setTextContent read or write value only on these nodes.
bool hasValue(const Object* o) { return isCharacterData(o) || o->nodeType == 2 || o->nodeType == 7; }

// Only ASCII A to Z shift by 32. Every other unit, including non-ASCII letters, is returned
// unchanged.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
// Compares lengths first, then each UTF-16 unit after ASCII folding, so "ID" equals "id" but never
// "id " or any accented form.
bool equalsIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
// Takes the string by value and returns a folded copy. The caller's string is not touched.
std::u16string lowered(std::u16string s) {
    for (auto& c : s) c = lower(c);
    return s;
}
// A node with no document is never in an HTML document.
bool inHTMLDocument(const Object* o) { return o->document != nullptr && o->document->htmlDocument; }
// All three must hold: element type, the XHTML namespace, and an HTML owner document. An XHTML
// element inside an XML document is therefore matched case-sensitively.
bool isHTMLElement(const Object* o) {
    return o->nodeType == 1 && o->hasNamespace && o->namespaceURI == u"http://www.w3.org/1999/xhtml" &&
           inHTMLDocument(o);
}

// XML names: a letter, '_' or ':' first, then letters, digits, '.', '-', '_', ':'; every unit
// from U+0080 up counts as a letter.
bool nameStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80; }
// Digits, '.' and '-' are allowed only after the first unit.
bool nameChar(char16_t c) { return nameStart(c) || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'; }
// An empty string is invalid. For example, "a1" and ":x" pass, while "1a" and "-a" fail on their
// first unit.
bool validName(const std::u16string& s) {
    if (s.empty() || !nameStart(s[0])) return false;
    return std::all_of(s.begin() + 1, s.end(), nameChar);
}

// Splits a qualified name for a namespace; false after raising 5 or 14.
bool splitQualifiedName(const std::u16string& ns, bool hasNamespace, const std::u16string& qualified,
                        std::u16string& prefix, std::u16string& local) {
    // Character validity is checked first, so a bad name raises the invalid-character error even
    // when it would also break the namespace rules.
    if (!validName(qualified)) {
        raise(kInvalidCharacter);
        return false;
    }
    // Only the first colon splits the name. With "a:b:c" the local part "b:c" still holds a colon
    // and raises the namespace error.
    const auto colon = qualified.find(u':');
    if (colon == std::u16string::npos) {
        prefix.clear();
        local = qualified;
    } else {
        prefix = qualified.substr(0, colon);
        local = qualified.substr(colon + 1);
        // ":a" gives an empty prefix and "a:" gives an empty local part. Both raise the namespace
        // error.
        if (prefix.empty() || local.empty() || local.find(u':') != std::u16string::npos) {
            raise(kNamespace);
            return false;
        }
    }
    // A null namespace and an empty one are treated alike from here on.
    const bool emptyNamespace = !hasNamespace || ns.empty();
    // Three rules apply. A prefix needs a namespace. The prefix "xml" needs the XML namespace. The
    // xmlns namespace is allowed exactly when the prefix is "xmlns" or the whole name is "xmlns",
    // so "xmlns:p" with the xmlns namespace passes, but "p" with it fails.
    if ((!prefix.empty() && emptyNamespace) || (prefix == u"xml" && ns != kXmlNamespace) ||
        ((prefix == u"xmlns" || qualified == u"xmlns") != (ns == kXmlnsNamespace && !emptyNamespace))) {
        raise(kNamespace);
        return false;
    }
    return true;
}

// Tree.

bool isAncestorOrSelf(const Object* ancestor, const Object* node) {
    // Walks from node up through its parents, so a node counts as its own ancestor.
    for (const Object* n = node; n != nullptr; n = n->parent)
        if (n == ancestor) return true;
    return false;
}

// Unlinks child from its parent and drops the reference insertAt took. A caller that still needs
// the node holds its own Ref before calling. A node with no parent is left as is.
void detach(Object* child) {
    Object* parent = child->parent;
    if (parent == nullptr) return;
    auto& list = parent->children;
    // The child is located through its parent's list, which holds it whenever child->parent points
    // at that parent.
    list.erase(std::find(list.begin(), list.end(), child));
    child->parent = nullptr;
    deref(child);
}

// Takes a reference for the parent's list and links both ways. It does not unlink the child from
// an old parent, so every caller detaches first. index may range from 0 to the current child
// count.
void insertAt(Object* parent, Object* child, std::size_t index) {
    ref(child);
    child->parent = parent;
    parent->children.insert(parent->children.begin() + static_cast<long>(index), child);
}

// Position of child among its parent's children. The child must have a parent.
std::size_t indexOf(const Object* child) {
    const auto& list = child->parent->children;
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), child) - list.begin());
}

// step is -1 for the previous sibling and +1 for the next. At the first child, step -1 gives j =
// -1 and so null. Roots and null nodes have no siblings.
Object* sibling(Object* node, int step) {
    if (node == nullptr || node->parent == nullptr) return nullptr;
    const auto& list = node->parent->children;
    const long j = static_cast<long>(indexOf(node)) + step;
    return j >= 0 && j < static_cast<long>(list.size()) ? list[static_cast<std::size_t>(j)] : nullptr;
}

// The next node after `node` in document order, inside `root` (null past its end).
Object* following(Object* node, const Object* root) {
    // Pre-order: the first child comes first. Otherwise the loop climbs to the nearest ancestor
    // with a next sibling, but never past root, so root's own siblings are never visited. With
    // root R holding A (which holds B) and then C, the node after B is C.
    if (!node->children.empty()) return node->children.front();
    for (Object* n = node; n != nullptr && n != root; n = n->parent)
        if (Object* next = sibling(n, 1)) return next;
    return nullptr;
}

// Visits root first, then every node under it in document order.
template <typename Visit>
void walk(Object* root, Visit&& visit) {
    // Each step uses following with the same root, so the walk ends when root's subtree is
    // exhausted.
    for (Object* n = root; n != nullptr; n = following(n, root)) visit(n);
}

// Decides whether a node of child's type may sit under parent. child must be a single node, not a
// fragment, because insertedNodes has already opened fragments.
bool allowsChild(const Object* parent, const Object* child) {
    const int c = child->nodeType;
    switch (parent->nodeType) {
    // A document takes only elements, processing instructions, comments and doctypes.
    case 9: {
        if (c != 1 && c != 7 && c != 8 && c != 10) return false;
        // It holds at most one element and one doctype. The existing node is skipped when it is
        // child itself, so moving the document's own element within it still passes.
        if (c == 1 || c == 10)
            for (const Object* existing : parent->children)
                if (existing->nodeType == c && existing != child) return false;
        return true;
    }
    case 1:
    case 11:
    case 5:
    // Elements, fragments, entity references and entities take elements, text, CDATA, entity
    // references, processing instructions and comments.
    case 6: return c == 1 || c == 3 || c == 4 || c == 5 || c == 7 || c == 8;
    // An attribute holds only text and entity references. Every other parent type takes nothing.
    case 2: return c == 3 || c == 5;
    default: return false;
    }
}

// The nodes an insertion moves: a fragment's children, or the node itself.
std::vector<Ref> insertedNodes(Object* node) {
    // Returns Refs so each node stays alive while it is detached from the fragment and reinserted.
    // The vector is copied up front because each detach shrinks the fragment's child list.
    std::vector<Ref> out;
    if (node->nodeType == 11)
        for (Object* c : node->children) out.emplace_back(c);
    else
        out.emplace_back(node);
    return out;
}

// The checks of an insertion of `child` into `parent`; false after raising.
bool checkInsertion(Object* parent, Object* child) {
    // A null child raises not-found. The checks then run in a fixed order: cycle, document, then
    // child type.
    if (child == nullptr) return raise(kNotFound), false;
    // Inserting a node into itself or into its own subtree raises the hierarchy error.
    if (isAncestorOrSelf(child, parent)) return raise(kHierarchyRequest), false;
    // For a document parent, the owner compared against is the document itself rather than its
    // null document field.
    const Object* ownerOfParent = parent->nodeType == 9 ? parent : parent->document;
    // Doctypes skip the owner check, since makeDocumentType creates them with no document.
    if (child->document != ownerOfParent && child->nodeType != 10) return raise(kWrongDocument), false;
    for (const Ref& n : insertedNodes(child))
        if (!allowsChild(parent, n.get())) return raise(kHierarchyRequest), false;
    return true;
}

// Insertion checks run before the check on `before`, so a bad child raises first. `before` must be
// a child of self, and null means append.
Value insertBefore(Object* self, Object* child, Object* before) {
    if (!checkInsertion(self, child)) return obj(nullptr);
    if (before != nullptr && before->parent != self) return fail(kNotFound);
    // Holds the argument alive across detach, which drops the old parent's reference.
    Ref keep(child);
    for (const Ref& n : insertedNodes(child)) {
        // A node inserted before itself is left where it is.
        if (n.get() == before) continue;
        detach(n.get());
        // The index is taken again after each detach, because detaching from the same parent can
        // shift `before`. With [A, B, C] and A inserted before C, A is detached to give [B, C],
        // indexOf(C) is 1, and the result is [B, A, C].
        insertAt(self, n.get(), before == nullptr ? self->children.size() : indexOf(before));
    }
    // Returns the argument. A fragment passed in comes back empty.
    return obj(child);
}

// Recurses through attributes and children. The entity and notation lists are not visited.
void setDocumentDeep(Object* node, Object* document) {
    setDocument(node, document);
    for (Object* a : node->attributes) setDocumentDeep(a, document);
    for (Object* c : node->children) setDocumentDeep(c, document);
}

// Clones a node (deep: with its subtree) into a document.
Ref cloneInto(const Object* from, Object* document, bool deep) {
    // The fresh node is owned by the returned Ref. It has no parent, so the caller decides where
    // it goes.
    Ref copy(new Object(Kind::Node));
    Object* c = copy.get();
    c->nodeType = from->nodeType;
    c->name = from->name;
    c->namespaceURI = from->namespaceURI;
    c->hasNamespace = from->hasNamespace;
    c->localName = from->localName;
    c->prefix = from->prefix;
    c->value = from->value;
    c->publicId = from->publicId;
    c->systemId = from->systemId;
    c->internalSubset = from->internalSubset;
    c->notationName = from->notationName;
    c->hasPublicId = from->hasPublicId;
    c->hasSystemId = from->hasSystemId;
    c->hasInternalSubset = from->hasInternalSubset;
    c->hasNotationName = from->hasNotationName;
    // The copy belongs to the given document. owner, listeners, entities and notations are not
    // copied.
    setDocument(c, document);
    // Attributes are copied even for a shallow clone. Each copy is deep so it keeps its text
    // children.
    for (const Object* a : from->attributes) {
        Ref attribute = cloneInto(a, document, true);
        attribute->owner = c;
        // The element's attribute list takes its own reference. The local Ref is released when the
        // loop iteration ends.
        ref(attribute.get());
        c->attributes.push_back(attribute.get());
    }
    // An attribute's children make up its value, so they are copied even when deep is false.
    if (deep || from->nodeType == 2)
        for (const Object* child : from->children) {
            Ref copied = cloneInto(child, document, true);
            append(c, copied.get());
        }
    return copy;
}

// Attributes.

bool attributeNamed(const Object* element, const Object* a, const std::u16string& name) {
    // Attribute names match ASCII case-insensitively on HTML elements and exactly on all other
    // elements.
    return isHTMLElement(element) ? equalsIgnoringCase(a->name, name) : a->name == name;
}
// Returns the first match in the element's attribute order, or null.
Object* findAttribute(const Object* element, const std::u16string& name) {
    for (Object* a : element->attributes)
        if (attributeNamed(element, a, name)) return a;
    return nullptr;
}
// A null namespace and an empty one match each other. The local name compares exactly and the
// prefix is ignored.
Object* findAttributeNS(const Object* element, bool hasNamespace, const std::u16string& ns,
                        const std::u16string& local) {
    const bool emptyNamespace = !hasNamespace || ns.empty();
    for (Object* a : element->attributes) {
        const bool aEmpty = !a->hasNamespace || a->namespaceURI.empty();
        if (aEmpty == emptyNamespace && (emptyNamespace || a->namespaceURI == ns) && a->localName == local) return a;
    }
    return nullptr;
}
Ref makeAttribute(Object* document, const std::u16string& name) {
    // The attribute starts with its full name as local name and no prefix or namespace.
    // createAttributeNS overwrites these afterwards.
    Ref a = makeNode(document, 2, name);
    a->localName = name;
    return a;
}
// Appends without looking for a duplicate name, so every caller first looks up or removes any
// existing attribute.
void addAttribute(Object* element, Object* attribute) {
    ref(attribute);
    attribute->owner = element;
    element->attributes.push_back(attribute);
}
// Unlinks the attribute from the list and from its owner, then drops the list's reference. A
// caller returning the node holds a Ref first.
void removeAttribute(Object* element, Object* attribute) {
    auto& list = element->attributes;
    list.erase(std::find(list.begin(), list.end(), attribute));
    attribute->owner = nullptr;
    deref(attribute);
}
// Puts the attribute node in place of the one it replaces; gives the replaced one.
Value putAttributeNode(Object* element, Object* attribute, bool byNamespace) {
    // A null or non-attribute argument raises the hierarchy error. A foreign document raises the
    // wrong-document error.
    if (attribute == nullptr || attribute->nodeType != 2) return fail(kHierarchyRequest);
    if (attribute->document != element->document) return fail(kWrongDocument);
    // An attribute already on this element is returned unchanged.
    if (attribute->owner == element) return obj(attribute);
    // An attribute owned by another element raises the in-use error.
    if (attribute->owner != nullptr) return fail(kInuseAttribute);
    // The namespace form replaces by namespace and local name. The plain form replaces by name,
    // with HTML case folding.
    Object* old = byNamespace ? findAttributeNS(element, attribute->hasNamespace, attribute->namespaceURI, attribute->localName)
                              : findAttribute(element, attribute->name);
    // Keeps the replaced attribute alive past removeAttribute's deref so it can be returned.
    Ref keep(old);
    if (old != nullptr) removeAttribute(element, old);
    addAttribute(element, attribute);
    // Null when nothing was replaced.
    return obj(old);
}
// found tells a missing attribute apart from one whose value is empty. Both give an empty string.
std::u16string attributeValue(const Object* element, const std::u16string& name, bool& found) {
    const Object* a = findAttribute(element, name);
    found = a != nullptr;
    return found ? a->value : std::u16string();
}

// Namespaces, by the DOM's look-up algorithms.

Object* namespaceElement(Object* node) {
    // Chooses the element a namespace lookup starts from. For an element it is the element itself.
    // For a document it is the first element child. For an attribute it is the owner element.
    // Entities, notations, doctypes and fragments have none. Any other node uses its parent when
    // that parent is an element.
    switch (node->nodeType) {
    case 1: return node;
    case 9: {
        for (Object* c : node->children)
            if (c->nodeType == 1) return c;
        return nullptr;
    }
    case 2: return node->owner;
    case 6:
    case 12:
    case 10:
    case 11: return nullptr;
    default: return node->parent != nullptr && node->parent->nodeType == 1 ? node->parent : nullptr;
    }
}

Value lookupNamespaceURI(Object* node, bool hasPrefix, const std::u16string& prefix) {
    // Climbs through element ancestors only and stops at the first parent that is not an element,
    // such as the document.
    for (Object* e = namespaceElement(node); e != nullptr; e = e->parent != nullptr && e->parent->nodeType == 1 ? e->parent : nullptr) {
        // The element's own namespace answers when its prefix matches. A lookup without a prefix
        // matches an element that has no prefix.
        if (e->hasNamespace && (hasPrefix ? e->prefix == prefix : e->prefix.empty())) return str(e->namespaceURI);
        for (Object* a : e->attributes) {
            // Only attributes in the xmlns namespace count as declarations.
            if (!(a->hasNamespace && a->namespaceURI == kXmlnsNamespace)) continue;
            // A prefixed lookup for "p" matches xmlns:p. A lookup without a prefix matches the
            // attribute named "xmlns". On an element with xmlns:p="urn:x", looking up "p" gives
            // "urn:x". An empty declared value gives null.
            if ((hasPrefix && a->prefix == u"xmlns" && a->localName == prefix) || (!hasPrefix && a->name == u"xmlns"))
                return a->value.empty() ? nul() : str(a->value);
        }
    }
    return nul();
}

Value lookupPrefix(Object* node, const std::u16string& ns) {
    // An empty namespace never has a prefix.
    if (ns.empty()) return nul();
    for (Object* e = namespaceElement(node); e != nullptr; e = e->parent != nullptr && e->parent->nodeType == 1 ? e->parent : nullptr) {
        // An element's namespace counts only when the element has a prefix.
        if (e->hasNamespace && e->namespaceURI == ns && !e->prefix.empty()) return str(e->prefix);
        // Any attribute with the prefix xmlns whose value equals ns answers with its local name,
        // whatever the attribute's own namespace.
        for (Object* a : e->attributes)
            if (a->prefix == u"xmlns" && a->value == ns) return str(a->localName);
    }
    return nul();
}

bool isDefaultNamespace(Object* node, bool hasNamespace, const std::u16string& ns) {
    // Compares the namespace found by a lookup without a prefix against the argument.
    const Value found = lookupNamespaceURI(node, false, u"");
    const auto value = found.string();
    // When nothing is declared, a null or empty argument counts as the default.
    if (value.isNull()) return !hasNamespace || ns.empty();
    return hasNamespace && toU16(value) == ns;
}

// Equality of nodes.

bool equalNodes(const Object* a, const Object* b);
// Lists must match in length and pairwise in order, so reordered children make two nodes unequal.
bool equalLists(const std::vector<Object*>& x, const std::vector<Object*>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!equalNodes(x[i], y[i])) return false;
    return true;
}
bool equalNodes(const Object* a, const Object* b) {
    // Two nulls are equal. A single null is not.
    if (a == nullptr || b == nullptr) return a == b;
    // Type, names, namespace, prefix, value and the doctype strings must match. notationName and
    // the presence flags are not compared.
    if (a->nodeType != b->nodeType || a->name != b->name || a->localName != b->localName ||
        a->hasNamespace != b->hasNamespace || a->namespaceURI != b->namespaceURI || a->prefix != b->prefix ||
        a->value != b->value || a->publicId != b->publicId || a->systemId != b->systemId ||
        a->internalSubset != b->internalSubset)
        return false;
    // Attributes are paired by namespace and local name, not by position, so attribute order does
    // not matter.
    if (a->attributes.size() != b->attributes.size()) return false;
    for (const Object* x : a->attributes) {
        const Object* y = findAttributeNS(b, x->hasNamespace, x->namespaceURI, x->localName);
        if (y == nullptr || !equalNodes(x, y)) return false;
    }
    // Children, entities and notations must be equal in the same order.
    return equalLists(a->children, b->children) && equalLists(a->entities, b->entities) &&
           equalLists(a->notations, b->notations);
}

// Returns the DOM position bitmask of other relative to self: 1 disconnected, 2 preceding, 4
// following, 8 contains, 16 contained by, 32 implementation-specific. The same node gives 0.
unsigned short comparePosition(Object* self, Object* other) {
    if (self == other) return 0;
    // An attached attribute is placed by its owner element.
    Object* a = self->nodeType == 2 && self->owner != nullptr ? self->owner : self;
    Object* b = other->nodeType == 2 && other->owner != nullptr ? other->owner : other;
    auto rootOf = [](Object* n) {
        while (n->parent != nullptr) n = n->parent;
        return n;
    };
    // Nodes in different trees, or two attributes of the same element, are ordered by address.
    // That gives one fixed answer for a given pair while both live. For example, other at a lower
    // address in another tree gives 1|32|2 = 35.
    if (rootOf(a) != rootOf(b) || (a == b && self->nodeType == 2 && other->nodeType == 2)) {
        const bool before = reinterpret_cast<std::uintptr_t>(other) < reinterpret_cast<std::uintptr_t>(self);
        return static_cast<unsigned short>((a == b ? 0 : 1) | 32 | (before ? 2 : 4));
    }
    // When one node is an attribute and the other is its owner element, the result depends only on
    // which one is the attribute: 2 when other is the attribute, 4 otherwise.
    if (a == b) return other->nodeType == 2 ? 2 : 4;  // attributes come before their element's children
    // other contains self gives 8|2 = 10, and other inside self gives 16|4 = 20.
    if (isAncestorOrSelf(b, a)) return 8 | 2;
    if (isAncestorOrSelf(a, b)) return 16 | 4;
    // Otherwise a pre-order walk from the shared root meets one of them first. With siblings A
    // then B and self A, the walk meets A first and returns 4.
    Object* root = rootOf(a);
    for (Object* n = root; n != nullptr; n = following(n, root)) {
        if (n == a) return 4;
        if (n == b) return 2;
    }
    return 0;
}

// Selectors: type or *, #id, .class, [a], [a=v] in compounds, joined by descendant and child
// combinators, in comma-separated lists.

struct Simple {
    // Type carries a tag name. Id and Class carry a name. Has carries an attribute name. Equals
    // carries an attribute name and the value it must equal.
    enum Kind { Type, Id, Class, Has, Equals } kind;
    std::u16string name;
    std::u16string value;
};
// Every simple in a compound must match. An empty simples list, from "*", matches any element.
struct Compound {
    std::vector<Simple> simples;
    // The flag sits on the right-hand compound of a "a > b" pair and ties it to the compound just
    // before it.
    bool child = false;  // joined to the compound before it by '>'
};
using Complex = std::vector<Compound>;

// A hand-written recursive-descent parser over one selector string. s_ is a reference, so the text
// must outlive the parser. at_ is the shared cursor that every method advances.
class SelectorParser {
public:
    explicit SelectorParser(const std::u16string& text) : s_(text) {}
    // Parses one complex selector per comma-separated part. Any leftover text other than a comma
    // fails. So do empty text and a trailing comma, because the next part then has no compound.
    bool parse(std::vector<Complex>& out) {
        for (;;) {
            Complex complex;
            if (!parseComplex(complex)) return false;
            out.push_back(std::move(complex));
            skipSpace();
            if (at_ == s_.size()) return true;
            if (s_[at_] != u',') return false;
            ++at_;
        }
    }

private:
    // Identifier units are ASCII letters, digits, '-', '_' and any unit from U+0080 up. Escapes
    // are not recognised.
    static bool identChar(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
               c == u'_' || c >= 0x80;
    }
    // Only space, tab and newline count as whitespace. Carriage return and form feed do not.
    void skipSpace() {
        while (at_ < s_.size() && (s_[at_] == u' ' || s_[at_] == u'\t' || s_[at_] == u'\n')) ++at_;
    }
    // Consumes the longest run of identifier units. It fails on an empty run or a leading digit,
    // so ".1a" is rejected while ".-a" is accepted.
    bool ident(std::u16string& out) {
        const std::size_t start = at_;
        while (at_ < s_.size() && identChar(s_[at_])) ++at_;
        out = s_.substr(start, at_ - start);
        return !out.empty() && !(out[0] >= u'0' && out[0] <= u'9');
    }
    // Compounds are read left to right. The combinator read after each one is stored on the next
    // compound.
    bool parseComplex(Complex& out) {
        skipSpace();
        bool child = false;
        for (;;) {
            Compound compound;
            compound.child = child;
            if (!parseCompound(compound)) return false;
            out.push_back(std::move(compound));
            // Records the cursor before skipping whitespace. If nothing was skipped and no '>'
            // follows, there was no combinator.
            const std::size_t before = at_;
            skipSpace();
            // End of text or a comma ends this complex selector, and a trailing space is allowed.
            if (at_ == s_.size() || s_[at_] == u',') return true;
            child = s_[at_] == u'>';
            if (child) {
                ++at_;
                skipSpace();
            } else if (at_ == before) {
                return false;  // two compounds without a combinator
            }
        }
    }
    bool parseCompound(Compound& out) {
        // '*' adds no simple, which leaves the compound universal unless more simples follow.
        if (at_ < s_.size() && s_[at_] == u'*') {
            ++at_;
        } else if (at_ < s_.size() && identChar(s_[at_])) {
            Simple type{Simple::Type, {}, {}};
            if (!ident(type.name)) return false;
            out.simples.push_back(type);
        }
        // Marks where the suffixes begin, for the final success test.
        const std::size_t start = at_;
        while (at_ < s_.size()) {
            const char16_t c = s_[at_];
            if (c == u'#' || c == u'.') {
                ++at_;
                // '#' or '.' must be followed directly by an identifier.
                Simple simple{c == u'#' ? Simple::Id : Simple::Class, {}, {}};
                if (!ident(simple.name)) return false;
                out.simples.push_back(simple);
            } else if (c == u'[') {
                ++at_;
                skipSpace();
                // Whitespace is allowed inside the brackets around the name, the '=' and the
                // value.
                Simple simple{Simple::Has, {}, {}};
                if (!ident(simple.name)) return false;
                skipSpace();
                if (at_ < s_.size() && s_[at_] == u'=') {
                    ++at_;
                    skipSpace();
                    simple.kind = Simple::Equals;
                    // A quoted value runs to the next identical quote with no escapes, and may be
                    // empty. An unquoted value must be an identifier.
                    if (at_ < s_.size() && (s_[at_] == u'"' || s_[at_] == u'\'')) {
                        const char16_t quote = s_[at_++];
                        const std::size_t end = s_.find(quote, at_);
                        if (end == std::u16string::npos) return false;
                        simple.value = s_.substr(at_, end - at_);
                        at_ = end + 1;
                    } else if (!ident(simple.value)) {
                        return false;
                    }
                    skipSpace();
                }
                // The attribute part must end with ']'.
                if (at_ >= s_.size() || s_[at_] != u']') return false;
                ++at_;
                out.simples.push_back(simple);
            } else {
                break;
            }
        }
        // Succeeds when the compound has a simple, or when it was a lone "*" (detected by the unit
        // just before the cursor), or when the cursor moved past the type.
        return !out.simples.empty() || (at_ > 0 && s_[at_ - 1] == u'*') || at_ != start;
    }

    const std::u16string& s_;
    std::size_t at_ = 0;
};

// Splits the class attribute on spaces only, so a tab is part of a token. Tokens must match
// exactly and case-sensitively. A missing attribute gives an empty list and false.
bool hasClass(const Object* e, const std::u16string& name) {
    bool found = false;
    const std::u16string classes = attributeValue(e, u"class", found);
    std::size_t i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && classes[i] == u' ') ++i;
        const std::size_t start = i;
        while (i < classes.size() && classes[i] != u' ') ++i;
        // Length is compared as well, so that a prefix match is not enough: with class="a bb", the
        // name "b" fails against "bb".
        if (i > start && classes.compare(start, i - start, name) == 0 && i - start == name.size()) return true;
    }
    return false;
}

// Every simple must hold. Attribute names go through findAttribute, so they follow HTML case
// folding.
bool matchesCompound(const Object* e, const Compound& compound) {
    for (const Simple& s : compound.simples) {
        bool found = false;
        switch (s.kind) {
        case Simple::Type:
            // HTML elements match their local name ASCII case-insensitively. Other elements must
            // match their full qualified name exactly.
            if (!(isHTMLElement(e) ? equalsIgnoringCase(e->localName, s.name) : e->name == s.name)) return false;
            break;
        case Simple::Id:
            // The id value compares case-sensitively. found is required so that a missing id never
            // matches an empty name.
            if (attributeValue(e, u"id", found) != s.name || !found) return false;
            break;
        case Simple::Class:
            if (!hasClass(e, s.name)) return false;
            break;
        case Simple::Has:
            if (findAttribute(e, s.name) == nullptr) return false;
            break;
        case Simple::Equals:
            // Equals needs the attribute to exist and its value to match exactly.
            if (attributeValue(e, s.name, found) != s.value || !found) return false;
            break;
        }
    }
    return true;
}

const Object* parentElement(const Object* e) {
    // Stops at the first parent that is not an element, so documents and fragments are never
    // matched as ancestors.
    return e->parent != nullptr && e->parent->nodeType == 1 ? e->parent : nullptr;
}

// Matches right to left: e must satisfy the compound at index, and then the compounds before it
// are matched against e's ancestors.
bool matchesFrom(const Object* e, const Complex& complex, std::size_t index) {
    if (!matchesCompound(e, complex[index])) return false;
    if (index == 0) return true;
    // A child combinator lets only the direct parent element match index - 1.
    if (complex[index].child) {
        const Object* p = parentElement(e);
        return p != nullptr && matchesFrom(p, complex, index - 1);
    }
    // A descendant combinator tries every ancestor element, backtracking on failure. With "div > p
    // span", span matches index 2, any ancestor p is tried for index 1, and that p's parent must
    // be a div.
    for (const Object* p = parentElement(e); p != nullptr; p = parentElement(p))
        if (matchesFrom(p, complex, index - 1)) return true;
    return false;
}

// The elements under `root` (not itself) that match, in document order; false after raising 12.
bool select(Object* root, const Args& a, bool first, std::vector<Object*>& out) {
    std::vector<Complex> list;
    const std::u16string text = textArg(a, 0);
    // A null argument and a parse failure both raise the syntax error before anything is searched.
    if (nullArg(a, 0) || !SelectorParser(text).parse(list)) return raise(kSyntax), false;
    // Starts after root, so root itself can never match.
    for (Object* n = following(root, root); n != nullptr; n = following(n, root)) {
        if (n->nodeType != 1) continue;
        // An element matching several selectors in the list is added once.
        for (const Complex& c : list)
            if (matchesFrom(n, c, c.size() - 1)) {
                out.push_back(n);
                break;
            }
        // In first mode the walk stops at the first match, which is also the first in document
        // order.
        if (first && !out.empty()) return true;
    }
    return true;
}

// Builds a snapshot list with code 1 and no target, so NodeList.item and length read items. Later
// tree changes do not show in it. Each item holds a reference.
Value staticList(const std::vector<Object*>& nodes) {
    Ref list = makeObject(Kind::NodeList, 1);
    for (Object* n : nodes) {
        ref(n);
        list->items.push_back(n);
    }
    return obj(list.get());
}

// Gives null after a syntax error as well as when nothing matches.
Value querySelector(Object* self, const Args& a) {
    std::vector<Object*> found;
    if (!select(self, a, true, found)) return obj(nullptr);
    return obj(found.empty() ? nullptr : found.front());
}
Value querySelectorAll(Object* self, const Args& a) {
    std::vector<Object*> found;
    if (!select(self, a, false, found)) return obj(nullptr);
    return staticList(found);
}

// Returns a static snapshot of the matching elements below root, in document order.
Value elementsByTagName(Object* root, bool byNamespace, bool hasNamespace, const std::u16string& ns,
                        const std::u16string& name) {
    std::vector<Object*> found;
    for (Object* n = following(root, root); n != nullptr; n = following(n, root)) {
        if (n->nodeType != 1) continue;
        bool match;
        if (byNamespace) {
            // A non-null "*" namespace matches any. A null or empty namespace matches elements
            // without one. Any other value must match exactly.
            const bool nsMatch = (hasNamespace && ns == u"*") ||
                                 ((!hasNamespace || ns.empty()) ? (!n->hasNamespace || n->namespaceURI.empty())
                                                                 : n->hasNamespace && n->namespaceURI == ns);
            // The namespace form compares local names exactly, with "*" matching any.
            match = nsMatch && (name == u"*" || n->localName == name);
        } else {
            // The plain form matches "*" or the qualified name. HTML elements compare their local
            // name case-insensitively.
            match = name == u"*" || (isHTMLElement(n) ? equalsIgnoringCase(n->localName, name) : n->name == name);
        }
        if (match) found.push_back(n);
    }
    return staticList(found);
}

// Character data, in UTF-16 units.

bool checkOffset(const Object* s, long long offset, long long count) {
    // The offset may equal the length, to insert at the end. count has no upper bound: the
    // standard string operations stop at the end, so with length 5, offset 3 and count 10 only 2
    // units are affected. Failure raises the index-size error.
    if (offset < 0 || offset > static_cast<long long>(s->value.size()) || count < 0) return raise(kIndexSize), false;
    return true;
}
Value replaceData(Object* s, long long offset, long long count, const std::u16string& with) {
    if (!checkOffset(s, offset, count)) return none();
    // Insert is a replace of zero units and delete is a replace with "". All three share the
    // offset check.
    s->value.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(count), with);
    return none();
}

// Adjacent text nodes (text and CDATA) around a text node, in order.
std::vector<Object*> textRun(Object* self) {
    // A node without a parent is its own run.
    std::vector<Object*> run{self};
    if (self->parent == nullptr) return run;
    // Previous siblings are put at the front one by one, so the run keeps document order.
    for (Object* n = sibling(self, -1); n != nullptr && isText(n); n = sibling(n, -1)) run.insert(run.begin(), n);
    for (Object* n = sibling(self, 1); n != nullptr && isText(n); n = sibling(n, 1)) run.push_back(n);
    return run;
}

void normalize(Object* node) {
    // i is advanced only at the bottom of the loop, so a removed child is never skipped.
    for (std::size_t i = 0; i < node->children.size();) {
        Object* c = node->children[i];
        // Only text (3) is merged. CDATA (4) stays separate and also ends a run of text.
        if (c->nodeType == 3) {
            while (i + 1 < node->children.size() && node->children[i + 1]->nodeType == 3) {
                // Each following text node's value is appended and that node is detached, so
                // [T"a", T"", T"b"] becomes one T"ab".
                c->value += node->children[i + 1]->value;
                detach(node->children[i + 1]);
            }
            // A text node left empty after merging is removed. The loop continues without
            // advancing i, because the next child has shifted into slot i.
            if (c->value.empty()) {
                detach(c);
                continue;
            }
        } else {
            normalize(c);
        }
        ++i;
    }
    // Attribute children are normalized too.
    for (Object* a : node->attributes) normalize(a);
}

// Appends the text and CDATA values in document order. Processing instructions and comments below
// the node are skipped along with their subtrees.
void textContent(const Object* node, std::u16string& out) {
    if (isText(node)) out += node->value;
    for (const Object* c : node->children)
        if (c->nodeType != 7 && c->nodeType != 8) textContent(c, out);
}

// Features.

bool hasFeature(const Args& a) {
    static const char16_t* const kFeatures[] = {u"core",     u"xml",       u"html",           u"events",
                                                u"uievents", u"mouseevents", u"mutationevents", u"htmlevents",
                                                u"range",    u"traversal", u"css",            u"css2",
                                                u"stylesheets", u"views"};
    // The feature name is ASCII-folded, and one leading '+' is dropped, so "+XML" becomes "xml".
    std::u16string feature = lowered(textArg(a, 0));
    if (!feature.empty() && feature[0] == u'+') feature.erase(0, 1);
    const std::u16string version = textArg(a, 1);
    // An empty version or 1.0, 2.0 or 3.0 is accepted. Any other version is refused for every
    // feature.
    if (!(version.empty() || version == u"1.0" || version == u"2.0" || version == u"3.0")) return false;
    for (const char16_t* f : kFeatures)
        if (feature == f) return true;
    return false;
}

// Events.

void callListener(Object* listener, Object* event) {
    // A listener object with no user listener is skipped without error.
    if (listener->userListener != nullptr) listener->userListener->handleEvent(WebDOMEvent(event));
}

void fire(Object* node, Object* event, bool captureListeners, bool others) {
    // The node's listeners as they are now: one added or removed meanwhile does not change who
    // hears this event at this node.
    std::vector<std::pair<Ref, Object::Listener>> snapshot;
    // Each Ref keeps its listener object alive even if a call removes it.
    for (const auto& l : node->listeners) snapshot.emplace_back(Ref(l.listener), l);
    // currentTarget is set before any call, so each listener at this node sees it.
    event->currentTarget = node;
    for (auto& [keep, l] : snapshot) {
        // Capture listeners run when captureListeners is set, and the rest run when others is set.
        // At the target both are set. stopPropagation does not stop the remaining listeners on
        // this node.
        if (l.type != event->eventType || !((l.capture && captureListeners) || (!l.capture && others))) continue;
        callListener(l.listener, event);
    }
}

Value dispatch(Object* target, Object* event) {
    // A null argument or a non-event raises not-found.
    if (event == nullptr || event->kind != Kind::Event) return fail(kNotFound);
    // An event already being dispatched, or one whose type is empty (not yet initialised), raises
    // the invalid-state error.
    if (event->dispatching || event->eventType.empty()) return fail(kInvalidState);
    Ref keepEvent(event);
    std::vector<Ref> path;  // the target's ancestors, nearest first, then the document's window
    if (target->kind == Kind::Node) {
        // The path is fixed before any listener runs. Tree changes made by listeners do not alter
        // who is visited.
        for (Object* n = target->parent; n != nullptr; n = n->parent) path.emplace_back(n);
        // The window is added only when the top of the tree is a document with a window. A window
        // target has an empty path.
        Object* top = path.empty() ? target : path.back().get();
        if (top->nodeType == 9 && top->window != nullptr) path.emplace_back(top->window);
    }
    const Ref keepTarget(target);
    event->dispatching = true;
    // stopped is cleared so a finished event can be dispatched again.
    event->stopped = false;
    // The event keeps its target for later target requests.
    ref(target);
    // The new target is referenced before the old one is released, which stays correct when both
    // are the same object.
    deref(event->eventTarget);
    event->eventTarget = target;
    event->phase = 1;
    // The capture phase (1) runs from the outermost node, the window if present, inward, and stops
    // between nodes once stopped is set.
    for (auto it = path.rbegin(); it != path.rend() && !event->stopped; ++it) fire(it->get(), event, true, false);
    if (!event->stopped) {
        event->phase = 2;
        // The target phase (2) runs both capture and non-capture listeners.
        fire(target, event, true, true);
    }
    // The bubble phase (3) runs only for bubbling events, nearest ancestor first, with non-capture
    // listeners only.
    if (event->bubbles) {
        event->phase = 3;
        for (auto it = path.begin(); it != path.end() && !event->stopped; ++it) fire(it->get(), event, false, true);
    }
    event->phase = 0;
    event->currentTarget = nullptr;
    event->dispatching = false;
    // Returns 1 unless preventDefault took effect on a cancelable event.
    return num(event->defaultPrevented ? 0 : 1);
}

bool sameListener(const Object* a, const Object* b) {
    // Two wrapper objects around the same user listener count as one. Wrappers without a user
    // listener never match.
    return a != nullptr && b != nullptr && a->userListener != nullptr && a->userListener == b->userListener;
}

Value addListener(Object* self, const Args& a) {
    Object* listener = objectArg(a, 1);
    // An argument that is not a listener is ignored without error.
    if (listener == nullptr || listener->kind != Kind::Listener) return none();
    const std::u16string type = textArg(a, 0);
    const bool capture = numberArg(a, 2) != 0;
    for (const auto& l : self->listeners)
        if (l.type == type && l.capture == capture && sameListener(l.listener, listener)) return none();
    ref(listener);
    // The listener list holds a reference, which removeListener drops.
    self->listeners.push_back({type, listener, capture});
    return none();
}

Value removeListener(Object* self, const Args& a) {
    Object* listener = objectArg(a, 1);
    const std::u16string type = textArg(a, 0);
    const bool capture = numberArg(a, 2) != 0;
    auto& list = self->listeners;
    // Only the first matching entry is removed. No match is a no-op.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->type == type && it->capture == capture && sameListener(it->listener, listener)) {
            Object* gone = it->listener;
            list.erase(it);
            deref(gone);
            break;
        }
    }
    return none();
}

// Traversal: whatToShow, then the filter; a verdict other than accept (1) or reject (2) skips.
int verdict(Object* walker, Object* node) {
    // Node type n maps to bit n - 1, so elements are 1 and text is 4. Types outside 1 to 32 get no
    // bit and are skipped.
    const unsigned bit = node->nodeType >= 1 && node->nodeType <= 32 ? 1u << (node->nodeType - 1) : 0;
    if ((static_cast<unsigned>(walker->whatToShow) & bit) == 0) return 3;
    // Without a filter object or user filter, every shown node is accepted.
    if (walker->filter == nullptr || walker->filter->userFilter == nullptr) return 1;
    const short answer = walker->filter->userFilter->acceptNode(WebDOMNode(node));
    // Any answer other than 1 or 2 from the filter is treated as skip (3).
    return answer == 1 || answer == 2 ? answer : 3;
}

Value makeTraversal(Object* document, const Args& a, Kind kind) {
    Object* root = nodeArg(a, 0);
    // A null root raises not-supported.
    if (root == nullptr) return fail(kNotSupported);
    Ref t = makeObject(kind, 0);
    t->target = root;
    // The root is referenced twice, once as target and once as reference, the current node, which
    // starts at root.
    ref(root);
    t->whatToShow = static_cast<int>(numberArg(a, 1));
    Object* filter = objectArg(a, 2);
    // Only a Filter object is kept. Any other argument means no filter.
    if (filter != nullptr && filter->kind == Kind::Filter) {
        t->filter = filter;
        ref(filter);
    }
    t->reference = root;
    ref(root);
    (void)document;
    return obj(t.get());
}

// Documents.

Object* documentOf(Object* node) { return node->nodeType == 9 ? node : node->document; }

Value createElement(Object* d, const Args& a) {
    const std::u16string name = textArg(a, 0);
    if (!validName(name)) return fail(kInvalidCharacter);
    // In an HTML document the name is lowered and the element gets the XHTML namespace. Elsewhere
    // it gets no namespace and keeps the name's case.
    if (d->htmlDocument) return obj(makeElement(d, u"http://www.w3.org/1999/xhtml", lowered(name)).get());
    return obj(makeElementWithoutNamespace(d, name).get());
}

Value createElementNS(Object* d, const Args& a) {
    std::u16string prefix, local;
    const std::u16string ns = textArg(a, 0);
    // A null namespace and an empty one both mean none.
    const bool hasNamespace = !nullArg(a, 0) && !ns.empty();
    const std::u16string qualified = textArg(a, 1);
    // Null is returned after splitQualifiedName has raised.
    if (!splitQualifiedName(ns, hasNamespace, qualified, prefix, local)) return obj(nullptr);
    Ref e = hasNamespace ? makeElement(d, ns, local) : makeElementWithoutNamespace(d, local);
    e->prefix = prefix;
    // The node name is the whole qualified name, and the local name is the part after the colon.
    e->name = qualified;
    return obj(e.get());
}

Value createAttributeNS(Object* d, const Args& a) {
    std::u16string prefix, local;
    const std::u16string ns = textArg(a, 0);
    const bool hasNamespace = !nullArg(a, 0) && !ns.empty();
    const std::u16string qualified = textArg(a, 1);
    if (!splitQualifiedName(ns, hasNamespace, qualified, prefix, local)) return obj(nullptr);
    // The attribute's name is the qualified name. The namespace string is stored even when it is
    // empty.
    Ref attribute = makeAttribute(d, qualified);
    attribute->localName = local;
    attribute->prefix = prefix;
    attribute->hasNamespace = hasNamespace;
    attribute->namespaceURI = ns;
    return obj(attribute.get());
}

Value importNode(Object* d, const Args& a) {
    Object* node = nodeArg(a, 0);
    if (node == nullptr) return fail(kNotSupported);
    // Documents and doctypes cannot be imported. The imported node is a copy, and the source is
    // left unchanged.
    if (node->nodeType == 9 || node->nodeType == 10) return fail(kNotSupported);
    // Attributes are always copied deep. Other nodes are copied deep only when the second argument
    // is non-zero.
    return obj(cloneInto(node, d, numberArg(a, 1) != 0 || node->nodeType == 2).get());
}

Value adoptNode(Object* d, const Args& a) {
    Object* node = nodeArg(a, 0);
    // A null node gives null without raising.
    if (node == nullptr) return obj(nullptr);
    if (node->nodeType == 9 || node->nodeType == 10) return fail(kNotSupported);
    Ref keep(node);
    // An attached attribute leaves its owner element first.
    if (node->nodeType == 2 && node->owner != nullptr) removeAttribute(node->owner, node);
    detach(node);
    // The whole subtree, attributes included, moves to this document.
    setDocumentDeep(node, d);
    return obj(node);
}

Value createEvent(Object*, const Args& a) {
    static const struct {
        const char16_t* name;
        int kind;
    } kKinds[] = {{u"Events", 0}, {u"HTMLEvents", 0}, {u"UIEvents", 1}, {u"MouseEvents", 2}, {u"MutationEvents", 3}};
    const std::u16string name = textArg(a, 0);
    for (const auto& k : kKinds)
        if (name == k.name) return obj(makeObject(Kind::Event, k.kind).get());
    return fail(kNotSupported);
}

Value makeDocumentType(const Args& a) {
    std::u16string prefix, local;
    const std::u16string qualified = textArg(a, 0);
    if (!validName(qualified)) return fail(kInvalidCharacter);
    const auto colon = qualified.find(u':');
    // The same colon rules as splitQualifiedName, without the namespace checks.
    if (colon != std::u16string::npos && (colon == 0 || colon + 1 == qualified.size() ||
                                          qualified.find(u':', colon + 1) != std::u16string::npos))
        return fail(kNamespace);
    // The doctype has no document until makeXMLDocument adopts it. Its internal subset stays
    // unset.
    Ref doctype = makeNode(nullptr, 10, qualified);
    doctype->publicId = textArg(a, 1);
    doctype->hasPublicId = !nullArg(a, 1);
    doctype->systemId = textArg(a, 2);
    doctype->hasSystemId = !nullArg(a, 2);
    return obj(doctype.get());
}

Value makeXMLDocument(const Args& a) {
    // The arguments are the namespace, the qualified name and the doctype. A doctype already in a
    // document or tree raises the wrong-document error.
    Object* doctype = nodeArg(a, 2);
    if (doctype != nullptr && (doctype->nodeType != 10 || doctype->document != nullptr || doctype->parent != nullptr))
        return fail(kWrongDocument);
    Ref element;
    Ref document = makeDocument(false);
    if (!nullArg(a, 1)) {
        // The same Args are passed on, since argument 0 (namespace) and 1 (qualified name) line up
        // with createElementNS.
        Value made = createElementNS(document.get(), a);
        if (made.object() == nullptr) return obj(nullptr);
        element = Ref(static_cast<Object*>(made.object()));
    } else if (!nullArg(a, 0) && !textArg(a, 0).empty()) {
        return fail(kNamespace);
    }
    // The doctype is adopted and appended before the element, so it comes first.
    if (doctype != nullptr) {
        setDocumentDeep(doctype, document.get());
        append(document.get(), doctype);
    }
    if (element.get() != nullptr) append(document.get(), element.get());
    return obj(document.get());
}

Value namedMap(Object* target, int code) {
    // code 0 reads attributes, 1 entities and 2 notations. The map holds the target and reads its
    // list at each call, so it stays current.
    Ref map = makeObject(Kind::NamedNodeMap, code);
    map->target = target;
    ref(target);
    return obj(map.get());
}
std::vector<Object*>* mapItems(Object* map) {
    // Null for any object that is not a map, or a map without a target.
    if (map->kind != Kind::NamedNodeMap || map->target == nullptr) return nullptr;
    if (map->code == 1) return &map->target->entities;
    if (map->code == 2) return &map->target->notations;
    return &map->target->attributes;
}
Value mapGet(Object* map, const Args& a, bool byNamespace) {
    auto* items = mapItems(map);
    if (items == nullptr) return obj(nullptr);
    // Attribute maps use the attribute lookups, with HTML case folding and namespace equivalence.
    if (map->code == 0)
        return obj(byNamespace ? findAttributeNS(map->target, !nullArg(a, 0), textArg(a, 0), textArg(a, 1))
                               : findAttribute(map->target, textArg(a, 0)));
    // Entity and notation maps match the name, or in the namespace form only the local name in
    // argument 1. The namespace argument is ignored.
    for (Object* n : *items)
        if (byNamespace ? n->localName == textArg(a, 1) : n->name == textArg(a, 0)) return obj(n);
    return obj(nullptr);
}
Value mapSet(Object* map, const Args& a, bool byNamespace) {
    if (mapItems(map) == nullptr) return obj(nullptr);
    // Only attribute maps can be changed. The others raise the no-modification error.
    if (map->code != 0) return fail(kNoModificationAllowed);
    return putAttributeNode(map->target, nodeArg(a, 0), byNamespace);
}
Value mapRemove(Object* map, const Args& a, bool byNamespace) {
    if (mapItems(map) == nullptr) return obj(nullptr);
    if (map->code != 0) return fail(kNoModificationAllowed);
    Value found = mapGet(map, a, byNamespace);
    auto* attribute = static_cast<Object*>(found.object());
    // Removing an absent name raises not-found.
    if (attribute == nullptr) return fail(kNotFound);
    removeAttribute(map->target, attribute);
    return found;
}

Value setPrefix(Object* s, const Args& a) {
    // Only elements and attributes take a prefix. Other nodes ignore the call.
    if (s->nodeType != 1 && s->nodeType != 2) return none();
    const std::u16string prefix = textArg(a, 0);
    // A null or empty prefix clears it. Anything else must be a valid name.
    if (!nullArg(a, 0) && !prefix.empty() && !validName(prefix)) return fail(kInvalidCharacter);
    std::u16string p, l;
    // The rebuilt name is checked against the node's current namespace, so "xml" on a non-XML
    // namespace raises the namespace error and leaves the node unchanged.
    const std::u16string qualified = prefix.empty() ? s->localName : prefix + u":" + s->localName;
    if (!splitQualifiedName(s->namespaceURI, s->hasNamespace, qualified, p, l)) return none();
    s->prefix = prefix;
    s->name = qualified;
    return none();
}

Value setTextContent(Object* s, const Args& a) {
    const std::u16string text = textArg(a, 0);
    // Elements and fragments lose all children and get one new text node, or none for empty text.
    // Value nodes take the text as value. Documents and doctypes are left alone.
    if (s->nodeType == 1 || s->nodeType == 11) {
        while (!s->children.empty()) detach(s->children.back());
        if (!text.empty()) append(s, makeText(s->document, text).get());
    } else if (hasValue(s)) {
        s->value = text;
    }
    return none();
}

Value splitText(Object* s, const Args& a) {
    const long long offset = numberArg(a, 0);
    // The offset is checked with count 0, so an offset equal to the length gives an empty tail.
    if (!isText(s) || !checkOffset(s, offset, 0)) return obj(nullptr);
    // The tail has the same type as the source, so CDATA splits into CDATA.
    Ref tail = makeNode(s->document, s->nodeType, s->name);
    tail->value = s->value.substr(static_cast<std::size_t>(offset));
    // "hello" split at 2 leaves "he" and returns "llo".
    s->value.resize(static_cast<std::size_t>(offset));
    // The tail is placed right after the source only when the source has a parent.
    if (s->parent != nullptr) insertAt(s->parent, tail.get(), indexOf(s) + 1);
    return obj(tail.get());
}

Value replaceWholeText(Object* s, const Args& a) {
    if (!isText(s)) return obj(nullptr);
    // Keeps s alive in case it is detached below.
    Ref keep(s);
    for (Object* n : textRun(s))
        if (n != s) detach(n);
    s->value = textArg(a, 0);
    // Empty text removes s too and returns null. Otherwise s stays in place and carries the whole
    // text.
    if (s->value.empty()) {
        detach(s);
        return obj(nullptr);
    }
    return obj(s);
}

Value elementChild(Object* s, bool first) {
    // The first or last child with element type, skipping text and the rest.
    if (first) {
        for (Object* c : s->children)
            if (c->nodeType == 1) return obj(c);
    } else {
        for (auto it = s->children.rbegin(); it != s->children.rend(); ++it)
            if ((*it)->nodeType == 1) return obj(*it);
    }
    return obj(nullptr);
}
Value elementSibling(Object* s, int step) {
    // Walks siblings in one direction until an element is found.
    for (Object* n = sibling(s, step); n != nullptr; n = sibling(n, step))
        if (n->nodeType == 1) return obj(n);
    return obj(nullptr);
}

Value setAttributeMember(Object* e, const Args& a) {
    std::u16string name = textArg(a, 0);
    // The name is checked before folding. On HTML elements it is then lowered, so the stored name
    // is lowercase.
    if (!validName(name)) return fail(kInvalidCharacter);
    if (isHTMLElement(e)) name = lowered(name);
    // An existing attribute keeps its node and position, and only its value changes.
    Object* existing = findAttribute(e, name);
    if (existing == nullptr) {
        Ref attribute = makeAttribute(e->document, name);
        addAttribute(e, attribute.get());
        existing = attribute.get();
    }
    existing->value = textArg(a, 1);
    return none();
}

Value setAttributeNSMember(Object* e, const Args& a) {
    // Builds a fresh attribute to validate the name. It raises and changes nothing on bad input.
    Value made = createAttributeNS(e->document, a);
    auto* attribute = static_cast<Object*>(made.object());
    if (attribute == nullptr) return none();
    Object* existing = findAttributeNS(e, attribute->hasNamespace, attribute->namespaceURI, attribute->localName);
    if (existing == nullptr) {
        addAttribute(e, attribute);
        existing = attribute;
    } else {
        // An existing match by namespace and local name takes the new prefix and name. The fresh
        // attribute is then left to its Ref.
        existing->prefix = attribute->prefix;
        existing->name = attribute->name;
    }
    existing->value = textArg(a, 2);
    return none();
}

Object* implementationOf(Object* d) {
    // Created on first request and cached with a reference, so every later call returns the same
    // object.
    if (d->implementation == nullptr) {
        Ref made = makeObject(Kind::Implementation, 0);
        d->implementation = made.get();
        ref(made.get());
    }
    return d->implementation;
}

}  // namespace

void initEvent(Object* event, const std::u16string& type, bool bubbles, bool cancelable) {
    event->eventType = type;
    event->bubbles = bubbles;
    event->cancelable = cancelable;
    // Clears any earlier preventDefault. stopped and phase are reset by dispatch itself.
    event->defaultPrevented = false;
}

void setAttribute(Object* element, const std::u16string& name, const std::u16string& value) {
    // Unlike Element.setAttribute, there is no name check or lowering. The name is looked up and
    // stored as given.
    Object* existing = findAttribute(element, name);
    if (existing == nullptr) {
        Ref attribute = makeAttribute(element->document, name);
        addAttribute(element, attribute.get());
        existing = attribute.get();
    }
    existing->value = value;
}

std::vector<Object*> descendants(Object* root) {
    std::vector<Object*> out;
    // Every node below root in document order, root excluded.
    for (Object* n = following(root, root); n != nullptr; n = following(n, root)) out.push_back(n);
    return out;
}

std::u16string attribute(const Object* element, const std::u16string& name) {
    bool found = false;
    // A missing attribute gives an empty string.
    return attributeValue(element, name, found);
}

namespace tree {
// The functions here only forward to the helpers of the same name.
bool isHTMLElement(const Object* o) { return dom::isHTMLElement(o); }
bool isCharacterData(const Object* o) { return dom::isCharacterData(o); }
bool isAncestorOrSelf(const Object* ancestor, const Object* node) { return dom::isAncestorOrSelf(ancestor, node); }
void detach(Object* child) { dom::detach(child); }
std::size_t indexOf(const Object* child) { return dom::indexOf(child); }
Object* following(Object* node, const Object* root) { return dom::following(node, root); }
Value insertBefore(Object* parent, Object* child, Object* before) { return dom::insertBefore(parent, child, before); }
Ref cloneInto(const Object* from, Object* document, bool deep) { return dom::cloneInto(from, document, deep); }
Value staticList(const std::vector<Object*>& nodes) { return dom::staticList(nodes); }
std::u16string textContent(const Object* node) {
    std::u16string out;
    dom::textContent(node, out);
    return out;
}
Object* documentOf(Object* node) { return dom::documentOf(node); }
int verdict(Object* walker, Object* node) { return dom::verdict(walker, node); }
}  // namespace tree

bool hasAttribute(const Object* element, const std::u16string& name) { return findAttribute(element, name) != nullptr; }

void removeAttributeNamed(Object* element, const std::u16string& name) {
    // Removing a name that is absent is a no-op.
    if (Object* existing = findAttribute(element, name)) removeAttribute(element, existing);
}

// Reflected attributes ("reflect:class") are answered from the element's attributes.
bool hasMember(const std::string& key) { return key.rfind("reflect:", 0) == 0 || members().count(key) != 0; }

const std::map<std::string, Member>& members() {
    // Built on the first call and shared by all later calls.
    static const std::map<std::string, Member> table = [] {
        std::map<std::string, Member> all = coreMembers();
        // The families' members, each taking the place of a core entry of the same name.
        for (auto add : {&addStyleMembers, &addEventMembers, &addTraversalMembers, &addHTMLMembers,
                          &addControlMembers})
            add(all);
        return all;
    }();
    return table;
}

std::map<std::string, Member> coreMembers() {
    std::map<std::string, Member> table = {
        // DOMImplementation
        {"DOMImplementation.hasFeature", [](Object*, const Args& a) { return num(hasFeature(a)); }},
        {"DOMImplementation.createDocumentType", [](Object*, const Args& a) { return makeDocumentType(a); }},
        {"DOMImplementation.createDocument", [](Object*, const Args& a) { return makeXMLDocument(a); }},
        {"DOMImplementation.createCSSStyleSheet",
         [](Object*, const Args&) { return obj(makeObject(Kind::StyleSheet, 1).get()); }},
        // Node
        {"Node.insertBefore", [](Object* s, const Args& a) { return insertBefore(s, nodeArg(a, 0), nodeArg(a, 1)); }},
        {"Node.replaceChild",
         [](Object* s, const Args& a) {
             // Argument 0 is the new child and argument 1 the child being replaced.
             Object* child = nodeArg(a, 0);
             Object* old = nodeArg(a, 1);
             // The new child is checked first, then the old child must belong to s.
             if (!checkInsertion(s, child)) return obj(nullptr);
             if (old == nullptr || old->parent != s) return fail(kNotFound);
             // Replacing a node with itself changes nothing.
             if (child == old) return obj(old);
             Ref keep(old);
             Ref keepChild(child);
             // The document's one element or doctype may be replaced by another.
             const std::size_t at = indexOf(old);
             // old is detached before the type check, so a document can swap its one element. On
             // failure old goes back to the same index.
             detach(old);
             // A fragment skips this test, since checkInsertion already checked each of its
             // children.
             if (child->nodeType != 11 && !allowsChild(s, child)) {
                 insertAt(s, old, at);
                 return fail(kHierarchyRequest);
             }
             std::size_t index = at;
             for (const Ref& n : insertedNodes(child)) {
                 // A new node already under s before the slot moves the slot left when it is
                 // detached. With [A, B, C] and C replaced by A: at = 2, and detaching C gives [A,
                 // B]. A sits at 0 < 2, so the index becomes 1, and detaching A gives [B].
                 // Inserting at 1 gives [B, A].
                 if (n->parent == s && indexOf(n.get()) < index) --index;
                 detach(n.get());
                 insertAt(s, n.get(), index++);
             }
             return obj(old);
         }},
        {"Node.removeChild",
         [](Object* s, const Args& a) {
             Object* old = nodeArg(a, 0);
             if (old == nullptr || old->parent != s) return fail(kNotFound);
             Ref keep(old);
             detach(old);
             return obj(old);
         }},
        {"Node.appendChild", [](Object* s, const Args& a) { return insertBefore(s, nodeArg(a, 0), nullptr); }},
        {"Node.hasChildNodes", [](Object* s, const Args&) { return num(!s->children.empty()); }},
        {"Node.cloneNode",
         [](Object* s, const Args& a) {
             // Cloning a document gives null. Other nodes are cloned into their own document.
             if (s->nodeType == 9) return obj(nullptr);
             return obj(cloneInto(s, s->document, numberArg(a, 0) != 0).get());
         }},
        {"Node.normalize",
         [](Object* s, const Args&) {
             normalize(s);
             return none();
         }},
        {"Node.isSupported", [](Object*, const Args& a) { return num(hasFeature(a)); }},
        {"Node.hasAttributes", [](Object* s, const Args&) { return num(!s->attributes.empty()); }},
        {"Node.compareDocumentPosition",
         [](Object* s, const Args& a) {
             Object* other = nodeArg(a, 0);
             // A null other raises not-found.
             return other == nullptr ? fail(kNotFound) : num(comparePosition(s, other));
         }},
        {"Node.isSameNode", [](Object* s, const Args& a) { return num(nodeArg(a, 0) == s); }},
        {"Node.lookupPrefix", [](Object* s, const Args& a) { return nullArg(a, 0) ? nul() : lookupPrefix(s, textArg(a, 0)); }},
        {"Node.isDefaultNamespace",
         [](Object* s, const Args& a) { return num(isDefaultNamespace(s, !nullArg(a, 0), textArg(a, 0))); }},
        {"Node.lookupNamespaceURI",
         [](Object* s, const Args& a) {
             // An empty prefix is looked up as no prefix.
             const bool hasPrefix = !nullArg(a, 0) && !textArg(a, 0).empty();
             return lookupNamespaceURI(s, hasPrefix, textArg(a, 0));
         }},
        {"Node.isEqualNode", [](Object* s, const Args& a) { return num(equalNodes(s, nodeArg(a, 0))); }},
        {"Node.nodeName", [](Object* s, const Args&) { return str(s->name); }},
        {"Node.nodeValue", [](Object* s, const Args&) { return hasValue(s) ? str(s->value) : nul(); }},
        {"Node.setNodeValue",
         [](Object* s, const Args& a) {
             if (hasValue(s)) s->value = textArg(a, 0);
             return none();
         }},
        {"Node.nodeType", [](Object* s, const Args&) { return num(s->nodeType); }},
        {"Node.parentNode", [](Object* s, const Args&) { return obj(s->parent); }},
        {"Node.childNodes",
         [](Object* s, const Args&) {
             // A live list: the target is set, so item and length read the node's current
             // children.
             Ref list = makeObject(Kind::NodeList, 0);
             list->target = s;
             ref(s);
             return obj(list.get());
         }},
        {"Node.firstChild", [](Object* s, const Args&) { return obj(s->children.empty() ? nullptr : s->children.front()); }},
        {"Node.lastChild", [](Object* s, const Args&) { return obj(s->children.empty() ? nullptr : s->children.back()); }},
        {"Node.previousSibling", [](Object* s, const Args&) { return obj(sibling(s, -1)); }},
        {"Node.nextSibling", [](Object* s, const Args&) { return obj(sibling(s, 1)); }},
        {"Node.attributes", [](Object* s, const Args&) { return s->nodeType == 1 ? namedMap(s, 0) : obj(nullptr); }},
        {"Node.ownerDocument", [](Object* s, const Args&) { return obj(s->nodeType == 9 ? nullptr : s->document); }},
        {"Node.namespaceURI",
         [](Object* s, const Args&) { return strOrNull(s->hasNamespace && !s->namespaceURI.empty(), s->namespaceURI); }},
        {"Node.setPrefix", &setPrefix},
        {"Node.prefix", [](Object* s, const Args&) { return strOrNull(!s->prefix.empty(), s->prefix); }},
        {"Node.localName",
         [](Object* s, const Args&) { return s->nodeType == 1 || s->nodeType == 2 ? str(s->localName) : nul(); }},
        {"Node.baseURI",
         [](Object* s, const Args&) {
             // Taken from the owning document's URI, and null when that URI is empty.
             Object* d = documentOf(s);
             return d != nullptr && !d->documentURI.empty() ? str(d->documentURI) : nul();
         }},
        {"Node.textContent",
         [](Object* s, const Args&) {
             // Null for documents, doctypes and notations.
             if (s->nodeType == 9 || s->nodeType == 10 || s->nodeType == 12) return nul();
             // Value nodes give their own value. Elements and the rest concatenate their text
             // descendants.
             if (hasValue(s) && s->nodeType != 2) return str(s->value);
             if (s->nodeType == 2) return str(s->value);
             std::u16string out;
             textContent(s, out);
             return str(out);
         }},
        {"Node.setTextContent", &setTextContent},
        {"Node.addEventListener", &addListener},
        {"Node.removeEventListener", &removeListener},
        {"Node.dispatchEvent", [](Object* s, const Args& a) { return dispatch(s, objectArg(a, 0)); }},
        // NodeList
        {"NodeList.item",
         [](Object* s, const Args& a) {
             // A live list reads its target's children and a static list reads items. Out-of-range
             // indexes give null.
             const auto& list = s->target != nullptr ? s->target->children : s->items;
             const long long i = numberArg(a, 0);
             return obj(i >= 0 && i < static_cast<long long>(list.size()) ? list[static_cast<std::size_t>(i)] : nullptr);
         }},
        {"NodeList.length",
         [](Object* s, const Args&) {
             return num(static_cast<long long>(s->target != nullptr ? s->target->children.size() : s->items.size()));
         }},
        // NamedNodeMap
        {"NamedNodeMap.getNamedItem", [](Object* s, const Args& a) { return mapGet(s, a, false); }},
        {"NamedNodeMap.setNamedItem", [](Object* s, const Args& a) { return mapSet(s, a, false); }},
        {"NamedNodeMap.removeNamedItem", [](Object* s, const Args& a) { return mapRemove(s, a, false); }},
        {"NamedNodeMap.item",
         [](Object* s, const Args& a) {
             auto* items = mapItems(s);
             const long long i = numberArg(a, 0);
             return obj(items != nullptr && i >= 0 && i < static_cast<long long>(items->size())
                            ? (*items)[static_cast<std::size_t>(i)]
                            : nullptr);
         }},
        {"NamedNodeMap.getNamedItemNS", [](Object* s, const Args& a) { return mapGet(s, a, true); }},
        {"NamedNodeMap.setNamedItemNS", [](Object* s, const Args& a) { return mapSet(s, a, true); }},
        {"NamedNodeMap.removeNamedItemNS", [](Object* s, const Args& a) { return mapRemove(s, a, true); }},
        {"NamedNodeMap.length",
         [](Object* s, const Args&) {
             auto* items = mapItems(s);
             return num(items == nullptr ? 0 : static_cast<long long>(items->size()));
         }},
        // CharacterData
        {"CharacterData.substringData",
         [](Object* s, const Args& a) {
             // The offset must be in range. A count running past the end is cut at the end.
             const long long offset = numberArg(a, 0), count = numberArg(a, 1);
             if (!checkOffset(s, offset, count)) return nul();
             return str(s->value.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)));
         }},
        {"CharacterData.appendData",
         [](Object* s, const Args& a) {
             // Appends without an offset check.
             s->value += textArg(a, 0);
             return none();
         }},
        {"CharacterData.insertData", [](Object* s, const Args& a) { return replaceData(s, numberArg(a, 0), 0, textArg(a, 1)); }},
        {"CharacterData.deleteData",
         [](Object* s, const Args& a) { return replaceData(s, numberArg(a, 0), numberArg(a, 1), u""); }},
        {"CharacterData.replaceData",
         [](Object* s, const Args& a) { return replaceData(s, numberArg(a, 0), numberArg(a, 1), textArg(a, 2)); }},
        {"CharacterData.setData",
         [](Object* s, const Args& a) {
             s->value = textArg(a, 0);
             return none();
         }},
        {"CharacterData.data", [](Object* s, const Args&) { return str(s->value); }},
        {"CharacterData.length", [](Object* s, const Args&) { return num(static_cast<long long>(s->value.size())); }},
        // Attr
        {"Attr.name", [](Object* s, const Args&) { return str(s->name); }},
        {"Attr.specified", [](Object*, const Args&) { return num(1); }},
        {"Attr.setValue",
         [](Object* s, const Args& a) {
             s->value = textArg(a, 0);
             return none();
         }},
        {"Attr.value", [](Object* s, const Args&) { return str(s->value); }},
        {"Attr.ownerElement", [](Object* s, const Args&) { return obj(s->owner); }},
        {"Attr.isId", [](Object* s, const Args&) { return num(s->owner != nullptr && equalsIgnoringCase(s->name, u"id")); }},
        // Element
        {"Element.getAttribute",
         [](Object* s, const Args& a) {
             bool found = false;
             const std::u16string v = attributeValue(s, textArg(a, 0), found);
             // A missing attribute gives null, not an empty string.
             return strOrNull(found, v);
         }},
        {"Element.setAttribute", &setAttributeMember},
        {"Element.removeAttribute",
         [](Object* s, const Args& a) {
             if (Object* attribute = findAttribute(s, textArg(a, 0))) removeAttribute(s, attribute);
             return none();
         }},
        {"Element.getAttributeNode", [](Object* s, const Args& a) { return obj(findAttribute(s, textArg(a, 0))); }},
        {"Element.setAttributeNode", [](Object* s, const Args& a) { return putAttributeNode(s, nodeArg(a, 0), false); }},
        {"Element.removeAttributeNode",
         [](Object* s, const Args& a) {
             Object* attribute = nodeArg(a, 0);
             // The attribute must belong to this element, or not-found is raised.
             if (attribute == nullptr || attribute->owner != s) return fail(kNotFound);
             Ref keep(attribute);
             removeAttribute(s, attribute);
             return obj(attribute);
         }},
        {"Element.getElementsByTagName",
         [](Object* s, const Args& a) { return elementsByTagName(s, false, false, u"", textArg(a, 0)); }},
        {"Element.getAttributeNS",
         [](Object* s, const Args& a) {
             Object* attribute = findAttributeNS(s, !nullArg(a, 0), textArg(a, 0), textArg(a, 1));
             return attribute == nullptr ? nul() : str(attribute->value);
         }},
        {"Element.setAttributeNS", &setAttributeNSMember},
        {"Element.removeAttributeNS",
         [](Object* s, const Args& a) {
             if (Object* attribute = findAttributeNS(s, !nullArg(a, 0), textArg(a, 0), textArg(a, 1)))
                 removeAttribute(s, attribute);
             return none();
         }},
        {"Element.getAttributeNodeNS",
         [](Object* s, const Args& a) { return obj(findAttributeNS(s, !nullArg(a, 0), textArg(a, 0), textArg(a, 1))); }},
        {"Element.setAttributeNodeNS", [](Object* s, const Args& a) { return putAttributeNode(s, nodeArg(a, 0), true); }},
        {"Element.getElementsByTagNameNS",
         [](Object* s, const Args& a) { return elementsByTagName(s, true, !nullArg(a, 0), textArg(a, 0), textArg(a, 1)); }},
        {"Element.hasAttribute", [](Object* s, const Args& a) { return num(findAttribute(s, textArg(a, 0)) != nullptr); }},
        {"Element.hasAttributeNS",
         [](Object* s, const Args& a) {
             return num(findAttributeNS(s, !nullArg(a, 0), textArg(a, 0), textArg(a, 1)) != nullptr);
         }},
        {"Element.tagName", [](Object* s, const Args&) { return str(s->name); }},
        {"Element.firstElementChild", [](Object* s, const Args&) { return elementChild(s, true); }},
        {"Element.lastElementChild", [](Object* s, const Args&) { return elementChild(s, false); }},
        {"Element.previousElementSibling", [](Object* s, const Args&) { return elementSibling(s, -1); }},
        {"Element.nextElementSibling", [](Object* s, const Args&) { return elementSibling(s, 1); }},
        {"Element.childElementCount",
         [](Object* s, const Args&) {
             // Only element children are counted.
             return num(std::count_if(s->children.begin(), s->children.end(), [](const Object* c) { return c->nodeType == 1; }));
         }},
        {"Element.querySelector", &querySelector},
        {"Element.querySelectorAll", &querySelectorAll},
        // Text
        {"Text.splitText", &splitText},
        {"Text.replaceWholeText", &replaceWholeText},
        {"Text.wholeText",
         [](Object* s, const Args&) {
             std::u16string out;
             // Concatenates the values of the adjacent text run in order.
             for (const Object* n : textRun(s)) out += n->value;
             return str(out);
         }},
        // DocumentType, Notation, Entity
        {"DocumentType.name", [](Object* s, const Args&) { return str(s->name); }},
        {"DocumentType.entities", [](Object* s, const Args&) { return namedMap(s, 1); }},
        {"DocumentType.notations", [](Object* s, const Args&) { return namedMap(s, 2); }},
        {"DocumentType.publicId", [](Object* s, const Args&) { return strOrNull(s->hasPublicId, s->publicId); }},
        {"DocumentType.systemId", [](Object* s, const Args&) { return strOrNull(s->hasSystemId, s->systemId); }},
        {"DocumentType.internalSubset",
         [](Object* s, const Args&) { return strOrNull(s->hasInternalSubset, s->internalSubset); }},
        {"Notation.publicId", [](Object* s, const Args&) { return strOrNull(s->hasPublicId, s->publicId); }},
        {"Notation.systemId", [](Object* s, const Args&) { return strOrNull(s->hasSystemId, s->systemId); }},
        {"Entity.publicId", [](Object* s, const Args&) { return strOrNull(s->hasPublicId, s->publicId); }},
        {"Entity.systemId", [](Object* s, const Args&) { return strOrNull(s->hasSystemId, s->systemId); }},
        {"Entity.notationName", [](Object* s, const Args&) { return strOrNull(s->hasNotationName, s->notationName); }},
        // ProcessingInstruction
        {"ProcessingInstruction.target", [](Object* s, const Args&) { return str(s->name); }},
        {"ProcessingInstruction.setData",
         [](Object* s, const Args& a) {
             s->value = textArg(a, 0);
             return none();
         }},
        {"ProcessingInstruction.data", [](Object* s, const Args&) { return str(s->value); }},
        {"ProcessingInstruction.sheet", [](Object*, const Args&) { return obj(nullptr); }},
        // DocumentFragment
        {"DocumentFragment.querySelector", &querySelector},
        {"DocumentFragment.querySelectorAll", &querySelectorAll},
        // Document
        {"Document.createElement", &createElement},
        {"Document.createDocumentFragment", [](Object* d, const Args&) { return obj(makeNode(d, 11, u"#document-fragment").get()); }},
        {"Document.createTextNode", [](Object* d, const Args& a) { return obj(makeText(d, textArg(a, 0)).get()); }},
        {"Document.createComment",
         [](Object* d, const Args& a) {
             Ref c = makeNode(d, 8, u"#comment");
             c->value = textArg(a, 0);
             return obj(c.get());
         }},
        {"Document.createCDATASection",
         [](Object* d, const Args& a) {
             // CDATA sections are refused in HTML documents.
             if (d->htmlDocument) return fail(kNotSupported);
             Ref c = makeNode(d, 4, u"#cdata-section");
             c->value = textArg(a, 0);
             return obj(c.get());
         }},
        {"Document.createProcessingInstruction",
         [](Object* d, const Args& a) {
             // The name is checked before the HTML check, so a bad name raises invalid-character
             // even in an HTML document.
             if (!validName(textArg(a, 0))) return fail(kInvalidCharacter);
             if (d->htmlDocument) return fail(kNotSupported);
             Ref pi = makeNode(d, 7, textArg(a, 0));
             pi->value = textArg(a, 1);
             return obj(pi.get());
         }},
        {"Document.createAttribute",
         [](Object* d, const Args& a) {
             std::u16string name = textArg(a, 0);
             if (!validName(name)) return fail(kInvalidCharacter);
             // Names are lowered in HTML documents, matching what Element.setAttribute stores.
             if (d->htmlDocument) name = lowered(name);
             return obj(makeAttribute(d, name).get());
         }},
        {"Document.createEntityReference",
         [](Object* d, const Args& a) {
             if (!validName(textArg(a, 0))) return fail(kInvalidCharacter);
             if (d->htmlDocument) return fail(kNotSupported);
             return obj(makeNode(d, 5, textArg(a, 0)).get());
         }},
        {"Document.getElementsByTagName",
         [](Object* d, const Args& a) { return elementsByTagName(d, false, false, u"", textArg(a, 0)); }},
        {"Document.importNode", &importNode},
        {"Document.createElementNS", &createElementNS},
        {"Document.createAttributeNS", &createAttributeNS},
        {"Document.getElementsByTagNameNS",
         [](Object* d, const Args& a) { return elementsByTagName(d, true, !nullArg(a, 0), textArg(a, 0), textArg(a, 1)); }},
        {"Document.getElementById",
         [](Object* d, const Args& a) {
             const std::u16string id = textArg(a, 0);
             // Walks the whole document in order and returns the first element whose id attribute
             // matches exactly. A missing id never matches an empty argument.
             for (Object* n = d; n != nullptr; n = following(n, d)) {
                 bool found = false;
                 if (n->nodeType == 1 && attributeValue(n, u"id", found) == id && found) return obj(n);
             }
             return obj(nullptr);
         }},
        {"Document.adoptNode", &adoptNode},
        {"Document.doctype",
         [](Object* d, const Args&) {
             // The first doctype child, or null.
             for (Object* c : d->children)
                 if (c->nodeType == 10) return obj(c);
             return obj(nullptr);
         }},
        {"Document.implementation", [](Object* d, const Args&) { return obj(implementationOf(d)); }},
        {"Document.documentElement",
         [](Object* d, const Args&) {
             for (Object* c : d->children)
                 if (c->nodeType == 1) return obj(c);
             return obj(nullptr);
         }},
        {"Document.inputEncoding", [](Object* d, const Args&) { return strOrNull(d->hasInputEncoding, d->inputEncoding); }},
        {"Document.xmlEncoding", [](Object* d, const Args&) { return strOrNull(d->hasXmlEncoding, d->xmlEncoding); }},
        {"Document.setXmlStandalone",
         [](Object* d, const Args& a) {
             d->xmlStandalone = numberArg(a, 0) != 0;
             return none();
         }},
        {"Document.xmlStandalone", [](Object* d, const Args&) { return num(d->xmlStandalone); }},
        {"Document.setXmlVersion",
         [](Object* d, const Args& a) {
             const std::u16string v = textArg(a, 0);
             // Only "1.0" and "1.1" are accepted. Anything else raises not-supported and leaves
             // the version unchanged.
             if (v != u"1.0" && v != u"1.1") return fail(kNotSupported);
             d->xmlVersion = v;
             return none();
         }},
        {"Document.xmlVersion", [](Object* d, const Args&) { return str(d->xmlVersion); }},
        {"Document.setDocumentURI",
         [](Object* d, const Args& a) {
             d->documentURI = textArg(a, 0);
             return none();
         }},
        {"Document.documentURI", [](Object* d, const Args&) { return strOrNull(!d->documentURI.empty(), d->documentURI); }},
        {"Document.getOverrideStyle", [](Object*, const Args&) { return obj(nullptr); }},
        {"Document.createEvent", &createEvent},
        {"Document.styleSheets", [](Object*, const Args&) { return obj(makeObject(Kind::StyleSheetList, 0).get()); }},
        {"Document.createNodeIterator", [](Object* d, const Args& a) { return makeTraversal(d, a, Kind::NodeIterator); }},
        {"Document.createTreeWalker", [](Object* d, const Args& a) { return makeTraversal(d, a, Kind::TreeWalker); }},
        {"Document.createRange",
         [](Object* d, const Args&) {
             // The range's items hold the document twice, each with its own reference.
             Ref range = makeObject(Kind::Range, 0);
             for (int i = 0; i < 2; ++i) {
                 ref(d);
                 range->items.push_back(d);
             }
             return obj(range.get());
         }},
        {"Document.defaultView", [](Object* d, const Args&) { return obj(d->window); }},
        {"Document.querySelector", &querySelector},
        {"Document.querySelectorAll", &querySelectorAll},
        // DOMWindow
        {"DOMWindow.getComputedStyle",
         [](Object*, const Args& a) {
             // Any non-null node gets a new style declaration object, and a null node gets null.
             if (nodeArg(a, 0) == nullptr) return obj(nullptr);
             return obj(makeObject(Kind::StyleDeclaration, 1).get());
         }},
        {"DOMWindow.addEventListener", &addListener},
        {"DOMWindow.removeEventListener", &removeListener},
        {"DOMWindow.dispatchEvent", [](Object* s, const Args& a) { return dispatch(s, objectArg(a, 0)); }},
        {"DOMWindow.document", [](Object* s, const Args&) { return obj(s->target); }},
        // The bridge's type queries.
        {"Document.isHTMLDocument", [](Object* s, const Args&) { return num(s->htmlDocument); }},
        {"CSSRule.type", [](Object* s, const Args&) { return num(s->code); }},
        {"CSSValue.cssValueType", [](Object* s, const Args&) { return num(s->code); }},
        {"StyleSheet.isCSSStyleSheet", [](Object* s, const Args&) { return num(s->code == 1); }},
        {"Event.isMutationEvent", [](Object* s, const Args&) { return num(s->code == 3); }},
        {"Event.isMouseEvent", [](Object* s, const Args&) { return num(s->code == 2); }},
        {"Event.isUIEvent", [](Object* s, const Args&) { return num(s->code == 1 || s->code == 2); }},
        {"EventTarget.toNode", [](Object* s, const Args&) { return obj(s->kind == Kind::Node ? s : nullptr); }},
        {"EventTarget.toDOMWindow", [](Object* s, const Args&) { return obj(s->kind == Kind::Window ? s : nullptr); }},
        // Events.
        {"Event.stopPropagation",
         [](Object* s, const Args&) {
             // dispatch checks this between nodes, so listeners still pending at the current node
             // run.
             s->stopped = true;
             return none();
         }},
        {"Event.preventDefault",
         [](Object* s, const Args&) {
             // Has no effect on an event that is not cancelable.
             if (s->cancelable) s->defaultPrevented = true;
             return none();
         }},
    };
    return table;
}

}  // namespace simengine::dom
