/*
 * Turns an RSS 2.0, RSS 1.0 (RDF) or Atom document held in memory into a newly allocated Feed with
 * its FeedEntry and FeedEnclosure objects. Each parser's parse builds a Document, which runs
 * libxml2 with external loading refused, and finds its root element. It then walks direct children
 * with eachElement, reading element text through elementText and attributes through LowerName and
 * attributeText, with most names compared lower-cased. Only on success does the new Feed replace
 * feed_, which the parser owns and deletes; the Feed owns its entries and each entry owns its one
 * enclosure. Atom content of type xhtml is serialized back to markup, with a base element built by
 * entryBaseHref from the document URL and the entry's base.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdarg>
#include <cstring>

#include "platform/Platform.h"
#include "services/Feed.h"

namespace Zephrin::Platform {

namespace {

// NOBLANKS drops whitespace-only text nodes between elements, which the RSS 2.0 parser needs in
// order to see channel as the rss element's first child; NONET keeps libxml2 from fetching
// anything over the network.
constexpr int kParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET;  // 2304

// ASCII whitespace only: space plus tab, line feed, vertical tab, form feed and carriage return;
// bytes at or above 0x80 never count, so trimming never cuts into a multi-byte UTF-8 character.
bool isSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Narrows [a, b) from both ends over the given size, not up to a terminator; an empty or all-space
// input gives "" because the second loop stops at a.
std::string trim(const char* s, std::size_t size) {
    std::size_t a = 0, b = size;
    while (a < b && isSpace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && isSpace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s + a, b - a);
}

std::string trim(const std::string& s) { return trim(s.data(), s.size()); }

// Folds only ASCII A-Z and leaves every other byte as it is; a null pointer reads as the empty
// string.
std::string lower(const char* s) {
    std::string out(s != nullptr ? s : "");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Both sides are folded, so "Alternate" equals "ALTERNATE"; a null b compares as "".
bool equalsIgnoringCase(const std::string& a, const char* b) { return lower(a.c_str()) == lower(b); }

// An element's name lower-cased, in a buffer of the caller's (names that do not fit read as "").
struct LowerName {
    // Room for 31 characters plus the terminator: a name of exactly 31 characters fits, and one of
    // 32 reads as "".
    char text[32];
    // A null name gives "": the loop and the reset are both skipped, and text[0] becomes the
    // terminator.
    explicit LowerName(const xmlChar* raw) {
        const char* name = reinterpret_cast<const char*>(raw);
        std::size_t k = 0;
        for (; name != nullptr && name[k] != '\0' && k + 1 < sizeof text; ++k) {
            const char c = name[k];
            text[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // Characters still left when the loop stops mean the name was cut short, so k goes back to
        // 0 and the whole text is empty rather than a prefix that could match a shorter name.
        if (name != nullptr && name[k] != '\0') k = 0;
        text[k] = '\0';
    }
    bool operator==(const char* other) const { return std::strcmp(text, other) == 0; }
};

// libxml2 keeps the local name, without any namespace prefix, in node->name, so dc:creator is seen
// as "creator" and xml:base as "base".
LowerName nameOf(const xmlNode* node) { return LowerName(node->name); }

// The text and CDATA children (not deeper), trimmed.
std::string elementText(const xmlNode* node) {
    const xmlNode* first = nullptr;  // the only text child, trimmed without a copy first
    std::string text;
    // Only direct text or CDATA children with content count, so nested elements' text is skipped:
    // <title>a<b>c</b>d</title> gives "ad".
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if ((c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || c->content == nullptr) continue;
        if (first == nullptr && text.empty()) {
            first = c;
            continue;
        }
        // On the second piece the held first child is copied in before appending; pieces " x" and
        // "y " join as " xy " and trim to "xy".
        if (first != nullptr) {
            text = reinterpret_cast<const char*>(first->content);
            first = nullptr;
        }
        text += reinterpret_cast<const char*>(c->content);
    }
    // Exactly one piece: it is trimmed straight from the node's content.
    if (first != nullptr) {
        const char* content = reinterpret_cast<const char*>(first->content);
        return trim(content, std::strlen(content));
    }
    return trim(text);
}

// Concatenates only text-type children of the attribute and trims the result; an attribute with
// none gives "".
std::string attributeText(const xmlAttr* attribute) {
    std::string text;
    for (const xmlNode* c = attribute->children; c != nullptr; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content != nullptr) text += reinterpret_cast<const char*>(c->content);
    return trim(text);
}

LowerName attributeName(const xmlAttr* attribute) { return LowerName(attribute->name); }

// The printf format attribute lets the compiler check each format against its arguments. Installed
// as libxml2's generic error handler, this forwards every message at WarningLevel through logV and
// ignores the context pointer.
void logParserError(void*, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logParserError(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logV(WarningLevel, format, args);
    va_end(args);
}

// No external entity or DTD is ever read, whatever a document declares.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// A parsed document, freed with the holder.
class Document {
public:
    // The error handler is installed for the whole process. refuseExternal replaces the loader
    // only for the duration of xmlReadMemory, and the previous loader is then restored. Null data
    // or a negative length skip parsing and leave doc_ null, so find returns null and each parse
    // reports failure.
    Document(const char* data, int length, const char* baseUrl, const char* encoding) {
        xmlSetGenericErrorFunc(nullptr, logParserError);
        const xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(refuseExternal);
        doc_ = data == nullptr || length < 0 ? nullptr : xmlReadMemory(data, length, baseUrl, encoding, kParseOptions);
        xmlSetExternalEntityLoader(previous);
    }
    ~Document() {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
    }
    // Copying is deleted because two holders of one doc_ would both free it.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // The root element or the first of its following siblings that `matches`.
    template <typename Match>
    xmlNode* find(Match matches) const {
        // Looks only at the top level of the document, the root element and its later siblings,
        // never at descendants; nodes that are not elements are skipped.
        if (doc_ == nullptr) return nullptr;
        for (xmlNode* n = xmlDocGetRootElement(doc_); n != nullptr; n = n->next)
            if (n->type == XML_ELEMENT_NODE && matches(n)) return n;
        return nullptr;
    }

private:
    // Owned; null when the input was refused or libxml2 could not parse it.
    xmlDoc* doc_;
};

// Calls visit on each direct element child with its lower-cased local name; text, comments and
// other node kinds are skipped, and grandchildren are not visited.
template <typename Visit>
void eachElement(const xmlNode* parent, Visit visit) {
    for (xmlNode* c = parent->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) visit(c, nameOf(c));
}

bool isRelative(const std::string& href) { return !(href.starts_with("/") || href.find(":/") != std::string::npos); }

// One Atom link's attributes, matched case-insensitively; a repeated attribute keeps its last
// value and an absent one stays empty.
struct AtomLink {
    std::string rel, href, hreflang, type, title, length;
    int relation = 0;
    explicit AtomLink(const xmlNode* node) {
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            const LowerName name = attributeName(a);
            std::string* field = name == "rel"        ? &rel
                                 : name == "href"     ? &href
                                 : name == "hreflang" ? &hreflang
                                 : name == "type"     ? &type
                                 : name == "title"    ? &title
                                 : name == "length"   ? &length
                                                      : nullptr;
            if (field != nullptr) *field = attributeText(a);
        }
        // Codes the rel value: 1 for empty or alternate, 2 related, 3 self, 4 enclosure, 5 via, 6
        // anything else. For example, rel="Enclosure" gives 4.
        relation = rel.empty() || equalsIgnoringCase(rel, "alternate") ? 1
                   : equalsIgnoringCase(rel, "related")                ? 2
                   : equalsIgnoringCase(rel, "self")                   ? 3
                   : equalsIgnoringCase(rel, "enclosure")              ? 4
                   : equalsIgnoringCase(rel, "via")                    ? 5
                                                                       : 6;
    }
};

// Reads the name and email children, the last of each winning. Name N with email E gives "N (E)",
// no email gives N alone, and an email without a name gives " (E)".
std::string authorText(const xmlNode* node) {
    std::string name, email;
    eachElement(node, [&](xmlNode* c, const LowerName& n) {
        if (n == "name") name = elementText(c);
        else if (n == "email") email = elementText(c);
    });
    return email.empty() ? name : name + " (" + email + ")";
}

// A label attribute wins and is returned as soon as it is met; without one, the last term read is
// used, and a category with neither gives "".
std::string categoryText(const xmlNode* node) {
    std::string result;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        const LowerName n = attributeName(a);
        if (n == "term") result = attributeText(a);
        else if (n == "label") return attributeText(a);
    }
    return result;
}

}  // namespace

// kind is cached, with 0 meaning not yet computed, so a set kind is kept even if type later
// changes. The part before the first "/" is lower-cased: "Audio/mpeg" gives 2, "image/png" 1,
// "text/html" 5, and an empty type or one without "/" also gives 5.
int FeedEnclosure::computeKind() {
    if (kind != 0) return kind;
    const std::size_t slash = type.find('/');
    const std::string major = slash == std::string::npos ? "" : lower(type.substr(0, slash).c_str());
    kind = major == "image" ? 1 : major == "audio" ? 2 : major == "video" ? 3 : major == "application" ? 4 : 5;
    return kind;
}

// Each entry appends itself to its owner's list on construction, and the Feed destructor deletes
// every listed entry.
FeedEntry::FeedEntry(Feed* owner) : feed(owner) { owner->entries.push_back(this); }
FeedEntry::~FeedEntry() { delete enclosure; }
// Takes ownership of e and deletes any earlier enclosure, so when an item has several only the
// last is kept.
void FeedEntry::setEnclosure(FeedEnclosure* e) {
    delete enclosure;
    enclosure = e;
}

Feed::~Feed() {
    for (FeedEntry* e : entries) delete e;
}

// feed_ is owned by the parser, so the last successful result goes with it.
FeedParser::~FeedParser() { delete feed_; }

// Fails when there is no top-level rss element or its first child is not a channel element;
// nothing is allocated then, and the previous feed_ stays.
bool RSS20Parser::parse(const char* data, int length, const char* baseUrl, const char* encoding) {
    Document doc(data, length, baseUrl, encoding);
    const xmlNode* rss = doc.find([](xmlNode* n) { return nameOf(n) == "rss"; });
    if (rss == nullptr) return false;
    const xmlNode* channel = rss->children;
    if (channel == nullptr || channel->type != XML_ELEMENT_NODE || nameOf(channel) != "channel") return false;
    auto* feed = new Feed();
    // Channel-level link, title and description go to the Feed; every item becomes an entry, even
    // one with no recognised children.
    eachElement(channel, [&](xmlNode* c, const LowerName& n) {
        if (n == "item") {
            auto* entry = new FeedEntry(feed);
            eachElement(c, [&](xmlNode* i, const LowerName& m) {
                if (m == "link") entry->link = elementText(i);
                else if (m == "title") entry->title = elementText(i);
                else if (m == "description") entry->description = elementText(i);
                else if (m == "author") entry->author = elementText(i);
                else if (m == "pubdate") entry->published = elementText(i);
                else if (m == "creator") {
                    // creator fills author only while it is empty: an author read first wins, and
                    // an author read after a creator overwrites it anyway.
                    if (entry->author.empty()) entry->author = elementText(i);
                } else if (m == "category") entry->categories.push_back(elementText(i));
                else if (m == "enclosure") {
                    // Only the url, type and length attributes are read; the enclosure goes
                    // straight to the entry through setEnclosure.
                    auto* e = new FeedEnclosure();
                    for (const xmlAttr* a = i->properties; a != nullptr; a = a->next) {
                        const LowerName an = attributeName(a);
                        if (an == "url") e->url = attributeText(a);
                        else if (an == "type") e->type = attributeText(a);
                        else if (an == "length") e->length = attributeText(a);
                    }
                    entry->setEnclosure(e);
                }
            });
        } else if (n == "link") feed->link = elementText(c);
        else if (n == "title") feed->title = elementText(c);
        else if (n == "description") feed->description = elementText(c);
    });
    // Replaced only after the whole walk, so a failed parse never touches the current feed_.
    delete feed_;
    feed_ = feed;
    return true;
}

// The root must be named exactly "RDF", compared case-sensitively on the local name unlike the
// other roots; without it the parse fails before anything is allocated.
bool RSS10Parser::parse(const char* data, int length, const char* baseUrl, const char* encoding) {
    Document doc(data, length, baseUrl, encoding);
    const xmlNode* rdf = doc.find([](xmlNode* n) { return std::strcmp(reinterpret_cast<const char*>(n->name), "RDF") == 0; });
    if (rdf == nullptr) return false;
    auto* feed = new Feed();
    eachElement(rdf, [&](xmlNode* c, const LowerName& n) {
        // channel and item are siblings under the root; every other child is skipped.
        if (!(n == "channel") && !(n == "item")) return;
        // entry stays null for channel, so the inner lambda routes link, title and description to
        // the Feed; for an item they go to the new entry.
        FeedEntry* entry = n == "item" ? new FeedEntry(feed) : nullptr;
        eachElement(c, [&](xmlNode* i, const LowerName& m) {
            std::string* field = m == "link"          ? (entry ? &entry->link : &feed->link)
                                 : m == "title"       ? (entry ? &entry->title : &feed->title)
                                 : m == "description" ? (entry ? &entry->description : &feed->description)
                                                      : nullptr;
            if (field != nullptr) *field = elementText(i);
        });
    });
    delete feed_;
    feed_ = feed;
    return true;
}

// Set before parsing, even when parsing then fails, because contentText later reads it through
// entryBaseHref.
bool AtomParser::parse(const char* data, int length, const char* baseUrl, const char* encoding) {
    documentUrl_ = baseUrl != nullptr ? baseUrl : "";
    Document doc(data, length, baseUrl, encoding);
    const xmlNode* root = doc.find([](xmlNode* n) { return nameOf(n) == "feed"; });
    if (root == nullptr) return false;
    auto* feed = new Feed();
    eachElement(root, [&](xmlNode* c, const LowerName& n) {
        if (n == "entry") {
            auto* entry = new FeedEntry(feed);
            // The first base attribute found on the entry, which is how xml:base reads, prefixes
            // relative link and content src values; feed-level links are never rebased.
            std::string base;
            for (const xmlAttr* a = c->properties; a != nullptr; a = a->next)
                if (attributeName(a) == "base") {
                    base = attributeText(a);
                    break;
                }
            eachElement(c, [&](xmlNode* i, const LowerName& m) {
                if (m == "link") {
                    AtomLink link(i);
                    if (isRelative(link.href)) link.href = base + "/" + link.href;
                    // Only alternate (1) sets the link and only enclosure (4) makes an enclosure;
                    // related, self, via and other links are dropped.
                    if (link.relation == 1) {
                        entry->link = link.href;
                    } else if (link.relation == 4) {
                        auto* e = new FeedEnclosure();
                        e->url = link.href, e->type = link.type, e->length = link.length;
                        entry->setEnclosure(e);
                    }
                } else if (m == "title") entry->title = elementText(i);
                else if (m == "author") entry->author = authorText(i);
                else if (m == "content") entry->description = contentText(i, base, entry->descriptionBase);
                else if (m == "category") entry->categories.push_back(categoryText(i));
                else if (m == "published") entry->published = elementText(i);
            });
        } else if (n == "title") feed->title = elementText(c);
        else if (n == "content") feed->description = elementText(c);
        else if (n == "link") {
            // A feed-level link is used as given, without any base, and only when it is an
            // alternate.
            const AtomLink link(c);
            if (link.relation == 1) feed->link = link.href;
        } else if (n == "author") feed->author = authorText(c);
    });
    delete feed_;
    feed_ = feed;
    return true;
}

std::string entryBaseHref(const std::string& documentUrl, const std::string& base) {
    // The document's origin: its scheme, "://" and authority (up to the first "/", "?", "#" or
    // "\\" after it); none for a URL without "://".
    std::size_t authorityEnd = 0;
    // An empty document URL leaves authorityEnd 0 and prefix "", so base "/x" produces "//x/",
    // which the check below refuses.
    const std::size_t scheme = documentUrl.find("://");
    if (scheme != std::string::npos) {
        authorityEnd = documentUrl.find_first_of("/?#\\", scheme + 3);
        if (authorityEnd == std::string::npos) authorityEnd = documentUrl.size();
    }
    // Up to the last "/" of the path; a URL without a path keeps its whole origin.
    const std::size_t slash = documentUrl.rfind('/');
    const std::string prefix = slash != std::string::npos && slash >= authorityEnd ? documentUrl.substr(0, slash)
                                                                                  : documentUrl.substr(0, authorityEnd);
    // Whatever safeUrl returns is used as it is; an empty result means no base href at all.
    const std::string href = safeUrl(prefix + "/" + base + "/");
    if (href.empty()) return "";
    // With an origin the authority ends before what was added, so the base stays on it. Without
    // one, a base that begins with two slashes (either way round) would name another host.
    if (authorityEnd == 0 && href.size() >= 2 && (href[0] == '/' || href[0] == '\\') &&
        (href[1] == '/' || href[1] == '\\'))
        return "";
    return href;
}

// src wins over inline content and becomes an escaped anchor. Type xhtml, matched exactly,
// serializes the first child element back to markup. Any other type, or none, gives the element's
// own trimmed text.
std::string AtomParser::contentText(const void* node, const std::string& base, std::string& baseElement) const {
    const auto* element = static_cast<const xmlNode*>(node);
    std::string type = "default", src;
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        const LowerName n = attributeName(a);
        if (n == "type") type = attributeText(a);
        else if (n == "src") src = attributeText(a);
    }
    // Cleared first, so a base element from an earlier call is never left behind when this content
    // sets none.
    baseElement.clear();
    if (!src.empty()) {
        if (isRelative(src)) src = base + "/" + src;
        const std::string text = escapeHtml(src);
        return "<a href=\"" + text + "\">" + text + "</a>";
    }
    if (type == "xhtml") {
        const xmlNode* child = element->children;
        // The wrapping element must be the first child; text there, or no child at all, yields "".
        if (child == nullptr || child->type != XML_ELEMENT_NODE) return "";
        if (!base.empty()) {
            // Only the entry's base, resolved against documentUrl_, can produce a base element,
            // and its href is escaped before being quoted.
            const std::string href = entryBaseHref(documentUrl_, base);
            if (!href.empty()) baseElement = "<base href='" + escapeHtml(href) + "' />";
        }
        xmlBuffer* buffer = xmlBufferCreate();
        // Level 0 and format 0 dump the child and its whole subtree without indentation, the
        // wrapper element's own tags included; the buffer is freed only after its content has been
        // copied into result.
        xmlNodeDump(buffer, child->doc, const_cast<xmlNode*>(child), 0, 0);
        std::string result = reinterpret_cast<const char*>(xmlBufferContent(buffer));
        xmlBufferFree(buffer);
        return result;
    }
    return elementText(element);
}

}  // namespace Zephrin::Platform
