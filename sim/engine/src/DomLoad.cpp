// The engine stand-in's page loader: page bytes become the stand-in's DOM through libxml2. HTML
// gives an HTML document (elements in the XHTML namespace); XML keeps its namespaces, CDATA
// sections, processing instructions, entity references (entities are not expanded) and its
// internal subset (the document type with its entities and notations). Nothing is fetched.
#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "dom_internal.h"
#include "utf8/utf8.h"

namespace simengine::dom {
namespace {

// The namespace given to every element of an HTML page.
const std::u16string kXhtml = u"http://www.w3.org/1999/xhtml";

// libxml2's text (always UTF-8) as UTF-16.
std::u16string widen(const xmlChar* text) {
    // Null gives an empty string. n units always suffice, because UTF-8 never needs fewer bytes
    // than UTF-16 needs units; the string is then shrunk to the count converted, so the two bytes
    // of "é" become one unit.
    if (text == nullptr) return {};
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
    std::u16string out(n, u'\0');
    const std::size_t units =
        OrvBase::Utf8ToUtf16(text, n, reinterpret_cast<std::uint16_t*>(out.data()), out.size(), nullptr);
    out.resize(units);
    return out;
}

std::u16string lowered(std::u16string s) {
    // Only ASCII letters change; every other character is kept.
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string qualified(const xmlNs* ns, const xmlChar* name) {
    std::u16string local = widen(name);
    // "p:local" when the namespace has a prefix, the bare local name otherwise.
    if (ns == nullptr || ns->prefix == nullptr) return local;
    return widen(ns->prefix) + u":" + local;
}

void addAttribute(Object* element, Object* document, const std::u16string& name, const std::u16string& local,
                  const std::u16string& prefix, bool hasNamespace, const std::u16string& ns,
                  const std::u16string& value) {
    // Node type 2 is an attribute. Its owner is set and ref is called before the raw pointer goes
    // into the element's list, the same way entities and notations are stored.
    Ref a = makeNode(document, 2, name);
    a->localName = local;
    a->prefix = prefix;
    a->hasNamespace = hasNamespace;
    a->namespaceURI = ns;
    a->value = value;
    a->owner = element;
    ref(a.get());
    element->attributes.push_back(a.get());
}

void convertChildren(xmlNode* from, Object* to, Object* document, bool html);

void convertElement(xmlNode* n, Object* parent, Object* document, bool html) {
    Ref e;
    // HTML elements get lowercased names in the XHTML namespace and no namespace-declaration
    // attributes.
    if (html) {
        e = makeElement(document, kXhtml, lowered(widen(n->name)));
    } else {
        const bool hasNamespace = n->ns != nullptr && n->ns->href != nullptr;
        e = hasNamespace ? makeElement(document, widen(n->ns->href), widen(n->name))
                         : makeElementWithoutNamespace(document, widen(n->name));
        // In XML the node name keeps the prefix while the local name does not.
        e->name = qualified(n->ns, n->name);
        if (hasNamespace && n->ns->prefix != nullptr) e->prefix = widen(n->ns->prefix);
        // Namespace declarations are attributes in the DOM.
        for (xmlNs* d = n->nsDef; d != nullptr; d = d->next) {
            // A default declaration becomes the attribute "xmlns", with local name "xmlns" and no
            // prefix. A declaration of prefix p becomes "xmlns:p", with local name p and prefix
            // "xmlns". All of them go in the XMLNS namespace.
            const std::u16string local = d->prefix != nullptr ? widen(d->prefix) : u"xmlns";
            addAttribute(e.get(), document, d->prefix != nullptr ? u"xmlns:" + local : u"xmlns", local,
                         d->prefix != nullptr ? u"xmlns" : u"", true, u"http://www.w3.org/2000/xmlns/", widen(d->href));
        }
    }
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        // The attribute's children are flattened into one string, which is freed after widening.
        xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
        // HTML attributes never carry a namespace and are lowercased; XML attributes keep their
        // qualified name and namespace.
        const bool hasNamespace = !html && a->ns != nullptr && a->ns->href != nullptr;
        const std::u16string local = html ? lowered(widen(a->name)) : widen(a->name);
        addAttribute(e.get(), document, html ? local : qualified(a->ns, a->name), local,
                     hasNamespace && a->ns->prefix != nullptr ? widen(a->ns->prefix) : u"", hasNamespace,
                     hasNamespace ? widen(a->ns->href) : u"", widen(value));
        xmlFree(value);
    }
    // The element is appended before the recursion, so its subtree is built in place, depth first.
    append(parent, e.get());
    convertChildren(n, e.get(), document, html);
}

void convertChildren(xmlNode* from, Object* to, Object* document, bool html) {
    for (xmlNode* n = from->children; n != nullptr; n = n->next) {
        switch (n->type) {
        // The node types made here: CDATA 4, comment 8, processing instruction 7, and entity
        // reference 5, which keeps only its name since entities stay unexpanded. Other libxml2
        // node types are skipped, including the DTD node, which convertDoctype handles.
        case XML_ELEMENT_NODE: convertElement(n, to, document, html); break;
        case XML_TEXT_NODE: append(to, makeText(document, widen(n->content)).get()); break;
        case XML_CDATA_SECTION_NODE: {
            Ref c = makeNode(document, 4, u"#cdata-section");
            c->value = widen(n->content);
            append(to, c.get());
            break;
        }
        case XML_COMMENT_NODE: {
            Ref c = makeNode(document, 8, u"#comment");
            c->value = widen(n->content);
            append(to, c.get());
            break;
        }
        case XML_PI_NODE: {
            Ref pi = makeNode(document, 7, widen(n->name));
            pi->value = widen(n->content);
            append(to, pi.get());
            break;
        }
        case XML_ENTITY_REF_NODE: append(to, makeNode(document, 5, widen(n->name)).get()); break;
        default: break;
        }
    }
}

// Context passed to addNotation through xmlHashScan's void pointer.
struct SubsetScan {
    Object* doctype;
    Object* document;
};

// Notations are added in the hash table's scan order, not in declaration order.
void addNotation(void* payload, void* data, const xmlChar*) {
    auto* notation = static_cast<xmlNotation*>(payload);
    auto* scan = static_cast<SubsetScan*>(data);
    Ref n = makeNode(scan->document, 12, widen(notation->name));
    n->publicId = widen(notation->PublicID);
    n->hasPublicId = notation->PublicID != nullptr;
    n->systemId = widen(notation->SystemID);
    n->hasSystemId = notation->SystemID != nullptr;
    ref(n.get());
    scan->doctype->notations.push_back(n.get());
}

void convertDoctype(xmlDtd* dtd, Object* document) {
    // Node type 10 is the document type. The has-flags tell an absent identifier apart from an
    // empty one.
    Ref doctype = makeNode(document, 10, widen(dtd->name));
    doctype->publicId = widen(dtd->ExternalID);
    doctype->hasPublicId = dtd->ExternalID != nullptr;
    doctype->systemId = widen(dtd->SystemID);
    doctype->hasSystemId = dtd->SystemID != nullptr;
    std::u16string subset;
    xmlBuffer* buffer = xmlBufferCreate();
    for (xmlNode* n = dtd->children; n != nullptr; n = n->next) {
        // Each entity declaration becomes a type 6 node; an unparsed external entity takes its
        // notation name from its content.
        if (n->type == XML_ENTITY_DECL) {
            auto* entity = reinterpret_cast<xmlEntity*>(n);
            Ref e = makeNode(document, 6, widen(entity->name));
            e->publicId = widen(entity->ExternalID);
            e->hasPublicId = entity->ExternalID != nullptr;
            e->systemId = widen(entity->SystemID);
            e->hasSystemId = entity->SystemID != nullptr;
            if (entity->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY && entity->content != nullptr) {
                e->notationName = widen(entity->content);
                e->hasNotationName = true;
            }
            ref(e.get());
            doctype->entities.push_back(e.get());
        }
        // Every declaration, entity or not, is serialized into the subset text, one per line, with
        // the buffer emptied before each dump. If the buffer cannot be made, entities are still
        // collected but the subset text stays empty.
        if (buffer != nullptr) {
            xmlBufferEmpty(buffer);
            if (xmlNodeDump(buffer, dtd->doc, n, 0, 0) > 0) {
                if (!subset.empty()) subset += u"\n";
                subset += widen(xmlBufferContent(buffer));
            }
        }
    }
    if (buffer != nullptr) xmlBufferFree(buffer);
    doctype->internalSubset = subset;
    // The subset is marked present whenever it has any declaration, even if no dump produced text.
    doctype->hasInternalSubset = dtd->children != nullptr;
    if (dtd->notations != nullptr) {
        SubsetScan scan{doctype.get(), document};
        xmlHashScan(static_cast<xmlHashTable*>(dtd->notations), &addNotation, &scan);
    }
    // Called before the children are converted, so the document type comes before the root
    // element.
    append(document, doctype.get());
}

bool looksLikeXML(const std::string& bytes, const std::string& url) {
    auto endsWith = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return url.size() >= n && url.compare(url.size() - n, n, suffix) == 0;
    };
    // rfind at position 0 only tests the prefix. Bytes starting with "<?xml", or a URL ending in
    // .xml, .xhtml or .svg, select the XML parser.
    return bytes.rfind("<?xml", 0) == 0 || endsWith(".xml") || endsWith(".xhtml") || endsWith(".svg");
}

// Swallows libxml2's generic error messages.
void quiet(void*, const char*, ...) {}

}  // namespace

Ref loadDocument(const std::string& bytes, const std::string& url) {
    const bool xml = looksLikeXML(bytes, url);
    // This sets libxml2's process-wide generic error handler, not one limited to this parse.
    xmlSetGenericErrorFunc(nullptr, &quiet);
    // No network, no entity expansion, no external subset.
    xmlDoc* parsed = xml ? xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), url.c_str(), nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                         : htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), url.c_str(), "UTF-8",
                                          HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NODEFDTD |
                                              HTML_PARSE_RECOVER);
    // The flag is true for HTML input.
    Ref document = makeDocument(!xml);
    // Each URL byte becomes one UTF-16 unit, so only an ASCII URL comes through unchanged.
    document->documentURI = std::u16string(url.begin(), url.end());
    // The encoding is recorded as UTF-8 for both parsers, whatever the page declares.
    document->inputEncoding = u"UTF-8";
    document->hasInputEncoding = true;
    // A failed parse still yields an empty document with its URI and encoding set.
    if (parsed == nullptr) return document;
    if (xml) {
        if (parsed->version != nullptr) document->xmlVersion = widen(parsed->version);
        if (parsed->encoding != nullptr) {
            document->xmlEncoding = widen(parsed->encoding);
            document->hasXmlEncoding = true;
        }
        // Only standalone="yes" gives true.
        document->xmlStandalone = parsed->standalone == 1;
    }
    if (parsed->intSubset != nullptr) convertDoctype(parsed->intSubset, document.get());
    // An xmlDoc begins with the same fields as an xmlNode, so its children can be walked like a
    // node's. The new document is both the target and the owner of every node.
    convertChildren(reinterpret_cast<xmlNode*>(parsed), document.get(), document.get(), !xml);
    // Every string was copied by widen, so the libxml2 tree can be freed now.
    xmlFreeDoc(parsed);
    return document;
}

}  // namespace simengine::dom
