// The engine stand-in's HTML document and collections: live collections by predicate (namedItem by
// id, then by name), getElementsByName, open, close and write (the markup parsed and appended to
// the body), the title through the title element, the body, a cookie string per document, the
// title element's text and the isindex element's form.
#include <algorithm>

#include "dom_internal.h"
#include "utf8/utf8.h"

namespace simengine::dom {
namespace {

// State of one collection object: its root, held by Ref, the predicate chosen, and whether it is
// an options collection. Only an options collection permits setLength.
struct CollectionData : Extra {
    Ref root;
    CollectionMatch match = nullptr;
    bool options = false;
};

// Per-document state, attached lazily to a document node: cookie pairs in first-set order, and the
// open flag that open and close set and clear.
struct DocumentData : Extra {
    std::vector<std::pair<std::u16string, std::u16string>> cookies;
    bool open = false;
};

// The options collection grows by one option per unit; a peer's int above this is refused.
constexpr long long kMaxOptions = 10000;

// Null for an object whose extra is absent or of another type. The collection members turn that
// null into a null, zero or no-op result.
CollectionData* collection(Object* o) { return dynamic_cast<CollectionData*>(o->extra.get()); }

DocumentData* documentData(Object* d) {
    // Node type 9 is a document; any other node gets null and never gains the data.
    if (d->nodeType != 9) return nullptr;
    if (d->extra == nullptr) d->extra = std::make_unique<DocumentData>();
    return dynamic_cast<DocumentData*>(d->extra.get());
}

// Recomputed on every call, which is what makes collections live. The walk covers root's
// descendants in document order, root excluded, and tests only elements (type 1) against the
// predicate.
std::vector<Object*> collected(CollectionData& c) {
    std::vector<Object*> out;
    Object* root = c.root.get();
    for (Object* n = tree::following(root, root); n != nullptr; n = tree::following(n, root))
        if (n->nodeType == 1 && c.match(n, root)) out.push_back(n);
    return out;
}

// Only direct children are searched, and the first match wins.
Object* child(Object* parent, const char16_t* tag) {
    for (Object* c : parent->children)
        if (isTag(c, tag)) return c;
    return nullptr;
}
// The first element child; a doctype, comment or text before it is skipped.
Object* documentElement(Object* d) {
    for (Object* c : d->children)
        if (c->nodeType == 1) return c;
    return nullptr;
}
// Only a body or frameset directly under the document element counts; one nested deeper is not
// found.
Object* body(Object* d) {
    Object* html = documentElement(d);
    if (html == nullptr) return nullptr;
    for (Object* c : html->children)
        if (isTag(c, u"body") || isTag(c, u"frameset")) return c;
    return nullptr;
}
// The first match in document order among root's descendants, root itself excluded.
Object* firstTag(Object* root, const char16_t* tag) {
    for (Object* n = tree::following(root, root); n != nullptr; n = tree::following(n, root))
        if (isTag(n, tag)) return n;
    return nullptr;
}

// Two passes: the first conversion, with no output buffer, gives the byte count that sizes the
// string, and the second fills it.
std::string narrow(const std::u16string& s) {
    const auto* units = reinterpret_cast<const std::uint16_t*>(s.data());
    std::string out(OrvBase::Utf16ToUtf8(units, s.size(), nullptr, 0, nullptr), '\0');
    OrvBase::Utf16ToUtf8(units, s.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nullptr);
    return out;
}

// Markup written into the document: parsed as a page of its own, its body's children copied to
// the end of this document's body.
void write(Object* d, const std::u16string& markup) {
    // Nothing happens when this document has no body or the parse yields none. The markup starts
    // with "<html>" and the URL has no XML suffix, so loadDocument takes its HTML path.
    Object* target = body(d);
    if (target == nullptr) return;
    Ref parsed = loadDocument("<html><body>" + narrow(markup) + "</body></html>", "about:blank");
    Object* from = parsed.get() == nullptr ? nullptr : body(parsed.get());
    if (from == nullptr) return;
    for (Object* c : from->children) {
        // Each child is cloned deeply into this document and appended at the body's end, so
        // successive writes keep their order.
        Ref copy = tree::cloneInto(c, d, true);
        tree::insertBefore(target, copy.get(), nullptr);
    }
}

// Children are removed from the back until none remain. An empty text leaves the element with no
// children at all rather than an empty text node.
void setText(Object* element, const std::u16string& text) {
    while (!element->children.empty()) tree::detach(element->children.back());
    if (!text.empty()) tree::insertBefore(element, makeText(element->document, text).get(), nullptr);
}

// A new collection object is made on each access; it is still live, since its content is
// recomputed on every use.
Value makeCollectionValue(Object* root, CollectionMatch match) { return obj(makeCollection(root, match).get()); }

// None of these predicates uses its second parameter, the collection root.
bool isImage(const Object* e, const Object*) { return isTag(e, u"img"); }
bool isApplet(const Object* e, const Object*) { return isTag(e, u"applet"); }
// Links are a or area elements with an href; anchors are only a elements with a name.
bool isLink(const Object* e, const Object*) {
    return (isTag(e, u"a") || isTag(e, u"area")) && hasAttribute(e, u"href");
}
bool isForm(const Object* e, const Object*) { return isTag(e, u"form"); }
bool isAnchor(const Object* e, const Object*) { return isTag(e, u"a") && hasAttribute(e, u"name"); }

}  // namespace

bool isTag(const Object* o, const char16_t* tag) {
    // The localName comparison is exact and case-sensitive; elements of an HTML page get lowercase
    // names from the loader.
    return o != nullptr && o->nodeType == 1 && tree::isHTMLElement(o) && o->localName == tag;
}

Ref makeCollection(Object* root, CollectionMatch match, bool options) {
    // The collection is a plain object whose extra carries the data; members find it through
    // collection(), not by its kind.
    Ref made = makeObject(Kind::Other, 0);
    auto data = std::make_unique<CollectionData>();
    data->root = Ref(root);
    data->match = match;
    data->options = options;
    made->extra = std::move(data);
    return made;
}

Ref makeOptionsCollection(Object* select) {
    // options is true, so setLength works on this collection. The predicate matches option
    // elements at any depth below the select.
    return makeCollection(select, [](const Object* e, const Object*) { return isTag(e, u"option"); }, true);
}

void addHTMLMembers(std::map<std::string, Member>& table) {
    const std::pair<const char*, Member> entries[] = {
        {"HTMLCollection.item",
         [](Object* s, const Args& a) {
             CollectionData* c = collection(s);
             if (c == nullptr) return obj(nullptr);
             const auto items = collected(*c);
             // A negative or too large index gives null: with three items, item(3) is null.
             const long long i = numberArg(a, 0);
             return obj(i >= 0 && i < static_cast<long long>(items.size()) ? items[static_cast<std::size_t>(i)] : nullptr);
         }},
        {"HTMLCollection.namedItem",
         [](Object* s, const Args& a) {
             CollectionData* c = collection(s);
             if (c == nullptr || nullArg(a, 0)) return obj(nullptr);
             const std::u16string name = textArg(a, 0);
             const auto items = collected(*c);
             // Every id match is tried before any name match. If element A has name "x" and a
             // later element B has id "x", namedItem("x") returns B.
             for (const char16_t* by : {u"id", u"name"})
                 for (Object* e : items)
                     if (hasAttribute(e, by) && attribute(e, by) == name) return obj(e);
             return obj(nullptr);
         }},
        {"HTMLCollection.length",
         [](Object* s, const Args&) {
             CollectionData* c = collection(s);
             return num(c == nullptr ? 0 : static_cast<long long>(collected(*c).size()));
         }},
        {"HTMLOptionsCollection.length",
         [](Object* s, const Args&) {
             // The same count as HTMLCollection.length, registered under the options collection's
             // key.
             CollectionData* c = collection(s);
             return num(c == nullptr ? 0 : static_cast<long long>(collected(*c).size()));
         }},
        // New options are appended to the collection's root; surplus ones are removed from the end.
        {"HTMLOptionsCollection.setLength",
         [](Object* s, const Args& a) {
             CollectionData* c = collection(s);
             // A collection that is not an options collection ignores the call.
             if (c == nullptr || !c->options) return none();
             const long long wanted = numberArg(a, 0);
             // A negative length, or one above kMaxOptions, fails with kIndexSize before anything
             // changes.
             if (wanted < 0 || wanted > kMaxOptions) return fail(kIndexSize);
             auto items = collected(*c);
             // With 2 options and wanted 5, three new option elements are appended. items is not
             // updated, so the removal loop below then does nothing.
             for (auto n = static_cast<long long>(items.size()); n < wanted; ++n)
                 tree::insertBefore(c->root.get(), makeElement(c->root->document, kXhtmlNamespace, u"option").get(), nullptr);
             while (static_cast<long long>(items.size()) > wanted) {
                 // The Ref holds each option while it is detached. With 4 options and wanted 1,
                 // the last three are removed, starting from the end in document order.
                 Ref gone(items.back());
                 items.pop_back();
                 tree::detach(gone.get());
             }
             return none();
         }},
        {"HTMLDocument.open",
         [](Object* d, const Args&) {
             // Opening empties the body but keeps the body element itself.
             if (DocumentData* data = documentData(d)) data->open = true;
             if (Object* b = body(d)) setText(b, u"");
             return none();
         }},
        {"HTMLDocument.close",
         [](Object* d, const Args&) {
             // Closing only clears the flag; the body is not touched.
             if (DocumentData* data = documentData(d)) data->open = false;
             return none();
         }},
        {"HTMLDocument.write",
         [](Object* d, const Args& a) {
             write(d, textArg(a, 0));
             return none();
         }},
        {"HTMLDocument.writeln",
         [](Object* d, const Args& a) {
             // writeln is write with one newline appended to the markup.
             write(d, textArg(a, 0) + u"\n");
             return none();
         }},
        {"HTMLDocument.getElementsByName",
         [](Object* d, const Args& a) {
             // Unlike the collections, the result is a static list: a snapshot of the whole
             // document at call time. It holds, in document order, every element of any namespace
             // whose name attribute matches.
             const std::u16string name = textArg(a, 0);
             std::vector<Object*> found;
             for (Object* n = tree::following(d, d); n != nullptr; n = tree::following(n, d))
                 if (n->nodeType == 1 && hasAttribute(n, u"name") && attribute(n, u"name") == name) found.push_back(n);
             return tree::staticList(found);
         }},
        {"HTMLDocument.title",
         [](Object* d, const Args&) {
             Object* t = firstTag(d, u"title");
             // The whole text content of the document's first title, whitespace collapsed; no
             // title gives an empty string.
             return str(t == nullptr ? std::u16string() : collapsedWhitespace(tree::textContent(t)));
         }},
        // A title set where there is none goes into the head (made when missing).
        {"HTMLDocument.setTitle",
         [](Object* d, const Args& a) {
             Object* t = firstTag(d, u"title");
             if (t == nullptr) {
                 Object* html = documentElement(d);
                 // A document with no document element is left unchanged.
                 if (html == nullptr) return none();
                 Object* head = child(html, u"head");
                 if (head == nullptr) {
                     Ref made = makeElement(d, kXhtmlNamespace, u"head");
                     // A new head goes before the document element's first child, and the new
                     // title goes at the end of the head.
                     tree::insertBefore(html, made.get(), html->children.empty() ? nullptr : html->children.front());
                     head = made.get();
                 }
                 Ref made = makeElement(d, kXhtmlNamespace, u"title");
                 tree::insertBefore(head, made.get(), nullptr);
                 t = made.get();
             }
             // Whatever children the title had, old or new, are replaced by one text node.
             setText(t, textArg(a, 0));
             return none();
         }},
        {"HTMLDocument.referrer", [](Object*, const Args&) { return str(u""); }},
        {"HTMLDocument.domain",
         [](Object* d, const Args&) {
             const std::u16string& url = d->documentURI;
             const std::size_t scheme = url.find(u"://");
             if (scheme == std::u16string::npos) return str(u"");
             const std::size_t start = scheme + 3;
             const std::size_t end = url.find_first_of(u"/:?#", start);
             return str(url.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
         }},
        {"HTMLDocument.URL", [](Object* d, const Args&) { return str(d->documentURI); }},
        {"HTMLDocument.body", [](Object* d, const Args&) { return obj(body(d)); }},
        // Only a body or frameset element becomes the body; it takes the old one's place.
        {"HTMLDocument.setBody",
         [](Object* d, const Args& a) {
             Object* e = nodeArg(a, 0);
             // The checks run in this order: wrong element, no document element, same body
             // (nothing to do), other document.
             if (e == nullptr || !(isTag(e, u"body") || isTag(e, u"frameset"))) return fail(kHierarchyRequest);
             Object* html = documentElement(d);
             if (html == nullptr) return fail(kHierarchyRequest);
             Object* old = body(d);
             if (old == e) return none();
             if (e->document != d) return fail(kWrongDocument);
             // The Ref holds the old body while it is replaced. With no old body, insertBefore
             // gets a null reference and appends e to the end of the document element.
             Ref keep(old);
             tree::insertBefore(html, e, old);
             if (old != nullptr) tree::detach(old);
             return none();
         }},
        {"HTMLDocument.images", [](Object* d, const Args&) { return makeCollectionValue(d, &isImage); }},
        {"HTMLDocument.applets", [](Object* d, const Args&) { return makeCollectionValue(d, &isApplet); }},
        {"HTMLDocument.links", [](Object* d, const Args&) { return makeCollectionValue(d, &isLink); }},
        {"HTMLDocument.forms", [](Object* d, const Args&) { return makeCollectionValue(d, &isForm); }},
        {"HTMLDocument.anchors", [](Object* d, const Args&) { return makeCollectionValue(d, &isAnchor); }},
        // The cookie string: "name=value" pairs in the order first set, a pair set again in place.
        {"HTMLDocument.cookie",
         [](Object* d, const Args&) {
             DocumentData* data = documentData(d);
             std::u16string out;
             if (data != nullptr)
                 for (const auto& [name, value] : data->cookies) out += (out.empty() ? u"" : u"; ") + name + u"=" + value;
             return str(out);
         }},
        {"HTMLDocument.setCookie",
         [](Object* d, const Args& a) {
             DocumentData* data = documentData(d);
             if (data == nullptr) return none();
             std::u16string text = textArg(a, 0);
             // Everything from the first ';' on, such as a path or expiry attribute, is dropped.
             text = text.substr(0, text.find(u';'));
             const std::size_t equals = text.find(u'=');
             // Without an '=', the whole text is the name and the value is empty. A pair whose
             // name comes out empty is ignored.
             const std::u16string name = collapsedWhitespace(text.substr(0, equals));
             const std::u16string value = equals == std::u16string::npos ? u"" : collapsedWhitespace(text.substr(equals + 1));
             if (name.empty()) return none();
             auto it = std::find_if(data->cookies.begin(), data->cookies.end(), [&](const auto& c) { return c.first == name; });
             // Setting an existing name replaces its value in place: after "a=1", "b=2", "a=3",
             // the string reads "a=3; b=2".
             if (it != data->cookies.end()) it->second = value;
             else data->cookies.emplace_back(name, value);
             return none();
         }},
        {"HTMLTitleElement.text", [](Object* s, const Args&) { return str(tree::textContent(s)); }},
        {"HTMLTitleElement.setText",
         [](Object* s, const Args& a) {
             // All children are replaced by a single text node. The getter above reads textContent
             // raw, without the whitespace collapsing that HTMLDocument.title applies.
             setText(s, textArg(a, 0));
             return none();
         }},
        {"HTMLIsIndexElement.form",
         [](Object* s, const Args&) {
             // The nearest form ancestor at any depth, or null when there is none.
             for (Object* p = s->parent; p != nullptr; p = p->parent)
                 if (isTag(p, u"form")) return obj(p);
             return obj(nullptr);
         }},
    };
    // Later entries overwrite members of the same name already in the table.
    for (const auto& [key, member] : entries) table[key] = member;
}

}  // namespace simengine::dom
