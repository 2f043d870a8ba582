/*
 * Builds an HTML page for a feed and cleans the feed's HTML descriptions before they go into it.
 * Descriptions pass through libxml2's HTML parser, and emit rebuilds the tree: text is escaped, a
 * fixed set of elements is kept, and only href, src, alt and title attributes survive, with href
 * and src filtered by safeUrl. sanitizeHtmlAll parses many descriptions as one document, each in
 * its own wrapper element, and falls back to sanitizeHtml per text when that parse does not return
 * one wrapper per text. The parser contexts are function-level statics reused across calls.
 */
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>

#include "services/Feed.h"

namespace Zephrin::Platform {

namespace {

// Elements this deep are dropped with their content, which also bounds emit's recursion.
constexpr int kMaxDepth = 32;

// Only these elements keep their tags; br and img are written without children or a closing tag.
const char* const kAllowed[] = {"p",    "br",  "b",   "i",    "em",   "strong", "u",   "ul",
                                "ol",   "li",  "blockquote", "pre", "code", "span", "div", "a", "img"};
// Dropped with everything inside them; other elements off the list give up only their tags.
const char* const kDroppedWhole[] = {"script", "style",  "iframe", "object", "embed", "form",   "meta",
                                     "base",   "svg",    "math",   "head",   "title", "template", "noscript",
                                     "textarea", "select", "link", "frame", "frameset", "applet", "noembed",
                                     "noframes", "xmp", "plaintext", "audio", "video"};

// Exact, case-sensitive comparison against each name in the list.
bool isOneOf(const char* name, const char* const* list, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (std::strcmp(name, list[k]) == 0) return true;
    return false;
}

// Walks a sibling list and appends its cleaned markup to out. Text and CDATA are escaped, and
// other non-element nodes vanish. Dropped elements vanish with their subtree, unlisted elements
// are replaced by their children, and listed ones are rebuilt from their name and kept attributes.
// depth grows by one per element level, kept or not.
void emit(const xmlNode* node, int depth, std::string& out) {
    for (const xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content != nullptr) appendEscaped(out, reinterpret_cast<const char*>(n->content));
            continue;
        }
        if (n->type != XML_ELEMENT_NODE || n->name == nullptr) continue;
        const char* name = reinterpret_cast<const char*>(n->name);
        if (isOneOf(name, kDroppedWhole, std::size(kDroppedWhole))) continue;
        if (depth >= kMaxDepth) continue;
        if (!isOneOf(name, kAllowed, std::size(kAllowed))) {
            emit(n->children, depth + 1, out);
            continue;
        }
        out += '<';
        out += name;
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
            const char* attribute = reinterpret_cast<const char*>(a->name);
            const bool isUrl = std::strcmp(attribute, "href") == 0 || std::strcmp(attribute, "src") == 0;
            // Every other attribute, event handlers and style included, is left out.
            if (!isUrl && std::strcmp(attribute, "alt") != 0 && std::strcmp(attribute, "title") != 0) continue;
            // Passing 1 expands entity references, so the value is escaped once, by escapeHtml
            // below.
            xmlChar* raw = xmlNodeListGetString(n->doc, a->children, 1);
            std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
            xmlFree(raw);
            if (isUrl) {
                // A URL that safeUrl refuses drops the attribute instead of leaving it empty.
                value = safeUrl(value);
                if (value.empty()) continue;
            }
            out += ' ';
            out += attribute;
            out += "=\"";
            out += escapeHtml(value);
            out += '"';
        }
        out += '>';
        // These void elements take no children and no closing tag.
        if (std::strcmp(name, "br") == 0 || std::strcmp(name, "img") == 0) continue;
        emit(n->children, depth + 1, out);
        out += "</";
        out += name;
        out += '>';
    }
}

// The template's anchor: an empty link, or one of a refused scheme, gives an empty href.
void appendAnchor(std::string& page, const std::string& url) {
    page += "<a href=\"";
    // safeUrl returns its text unescaped, so quotes and angle brackets are escaped here to keep
    // the attribute closed.
    appendEscaped(page, safeUrl(url));
    page += "\">";
}

}  // namespace

// Escapes the five characters that could end text or a quoted attribute, so the result can stand
// in either place.
void appendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    // Reserves an eighth more for the growth escaping causes; e.g. 80 bytes reserve 90.
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

// Returns url with tab, CR and LF removed and leading bytes up to 0x20 trimmed, or an empty string
// when it names a scheme other than http or https. Text without a scheme comes back whole, so
// relative references pass. Example: "JavaScript:x" lowers to the scheme javascript and is
// refused, while "page.html" never reaches a ":" and is returned.
std::string safeUrl(const std::string& url) {
    std::string clean;
    // Browsers drop these characters inside URLs, so a scheme split by a tab or newline is checked
    // as it would be read.
    if (url.find_first_of("\t\n\r") == std::string::npos) {
        clean = url;
    } else {
        clean.reserve(url.size());
        for (const char c : url)
            if (c != '\t' && c != '\n' && c != '\r') clean += c;
    }
    // Controls and spaces at the start are trimmed, so a scheme after them is still seen.
    std::size_t start = 0;
    while (start < clean.size() && static_cast<unsigned char>(clean[start]) <= 0x20) ++start;
    if (start > 0) clean.erase(0, start);
    // A scheme: a letter, then letters, digits, "+", "-" or "." up to a ":".
    std::size_t k = 0;
    while (k < clean.size()) {
        const char c = clean[k];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (k > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) break;
        ++k;
    }
    // The scheme is compared in lower case, so "HTTP:" passes.
    if (k > 0 && k < clean.size() && clean[k] == ':') {
        std::string scheme = clean.substr(0, k);
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (scheme != "http" && scheme != "https") return "";
    } else if (k < clean.size() && clean[k] == ':') {
        return "";  // ":" before any scheme character: not a relative reference a browser reads alike
    }
    return clean;
}

namespace {

// NONET keeps the parser from loading anything over the network; errors and warnings are not
// reported.
constexpr int kHtmlOptions = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;

// Parses `document` and emits the children of each top-level `wrapper` element of its body, in
// order; false when the body holds anything else (the parts then go one by one).
bool sanitizeWrapped(const std::string& document, const char* wrapper, std::vector<std::string>& parts) {
    // One parser context serves every parse (main thread only, like the feed filter).
    static htmlParserCtxtPtr context = htmlNewParserCtxt();
    // A failed context creation stays in the static, and every later call then returns false.
    if (context == nullptr) return false;
    htmlDocPtr doc =
        htmlCtxtReadMemory(context, document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", kHtmlOptions);
    if (doc == nullptr) return false;
    const xmlNode* root = xmlDocGetRootElement(doc);
    const xmlNode* body = nullptr;
    // If several body elements appear at the top level, the last one is used.
    for (const xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "body") == 0) body = n;
    bool ok = body != nullptr;
    // Stops at the first child of body that is not the wrapper, text included, which sends the
    // caller to its fallback.
    for (const xmlNode* n = ok ? body->children : nullptr; n != nullptr && ok; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), wrapper) != 0) {
            ok = false;
            break;
        }
        std::string out;
        // Starting at depth 1 counts the wrapper itself as one level.
        emit(n->children, 1, out);
        parts.push_back(std::move(out));
    }
    xmlFreeDoc(doc);
    return ok;
}

// Markup that could reach past its own wrapper in a shared parse.
bool mayEscapeWrapper(const std::string& html) {
    // A case-insensitive substring search; e.g. "a</DIV>b" returns true and is cleaned alone.
    std::string lower(html);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* tag : {"zfeedpart", "<html", "<body", "<head", "<frameset", "<plaintext", "</div"})
        if (lower.find(tag) != std::string::npos) return true;
    return false;
}

}  // namespace

// Cleans one text. The single-wrapper parse answers when body comes back as exactly one div.
// Otherwise the text is parsed again and every child of body is emitted, so content the parser
// placed outside the div still goes through emit. If that parse fails, the whole text is escaped.
std::string sanitizeHtml(const std::string& html) {
    // An empty text is returned as is, without a parse.
    if (html.empty()) return html;
    // Plain text (no markup, no reference) is only escaped.
    if (html.find_first_of("<&") == std::string::npos) return escapeHtml(html);
    std::vector<std::string> parts;
    // Example: "a</div><p>b" closes the wrapper early, leaving body with a div and a p, so
    // sanitizeWrapped returns false and the second parse keeps both.
    if (sanitizeWrapped("<html><body><div>" + html + "</div></body></html>", "div", parts) && parts.size() == 1)
        return parts[0];
    // Anything the parser moved out of the wrapper is emitted in document order too.
    static htmlParserCtxtPtr context = htmlNewParserCtxt();
    const std::string wrapped = "<html><body><div>" + html + "</div></body></html>";
    // The same wrapped document, parsed with this function's own context.
    htmlDocPtr doc = context == nullptr ? nullptr
                                        : htmlCtxtReadMemory(context, wrapped.data(), static_cast<int>(wrapped.size()),
                                                             nullptr, "UTF-8", kHtmlOptions);
    if (doc == nullptr) return escapeHtml(html);
    std::string out;
    const xmlNode* root = xmlDocGetRootElement(doc);
    // Emitting from depth 0 keeps the div itself, a listed element, in the output.
    for (const xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "body") == 0)
            emit(n->children, 0, out);
    xmlFreeDoc(doc);
    return out;
}

// Returns one cleaned text per input pointer, in order. Plain text is only escaped and texts that
// could escape a wrapper are cleaned alone. The rest are joined into one document, so many entries
// cost one parse when it succeeds.
std::vector<std::string> sanitizeHtmlAll(const std::vector<const std::string*>& htmls) {
    std::vector<std::string> out(htmls.size());
    // Texts with markup share one parse, each in a wrapper element of its own; a text that could
    // close its wrapper, or a parse that does not give back one wrapper per text, goes alone.
    std::vector<std::size_t> shared;
    std::string document = "<html><body>";
    for (std::size_t k = 0; k < htmls.size(); ++k) {
        const std::string& h = *htmls[k];
        if (h.find_first_of("<&") == std::string::npos) out[k] = escapeHtml(h);
        else if (mayEscapeWrapper(h)) out[k] = sanitizeHtml(h);
        else {
            shared.push_back(k);
            // Example: texts at positions 1 and 3 add two wrappers, and parts 0 and 1 then go back
            // to out[1] and out[3].
            document += "<zfeedpart>" + h + "</zfeedpart>";
        }
    }
    document += "</body></html>";
    std::vector<std::string> parts;
    // A wrong wrapper count means parts can no longer be matched to texts, so every shared text is
    // redone alone.
    if (!shared.empty() && sanitizeWrapped(document, "zfeedpart", parts) && parts.size() == shared.size()) {
        for (std::size_t k = 0; k < shared.size(); ++k) out[shared[k]] = std::move(parts[k]);
    } else {
        for (const std::size_t k : shared) out[k] = sanitizeHtml(*htmls[k]);
    }
    return out;
}

// Lays out a head with title, style_ and script_, a linked heading, the cleaned feed description,
// and one div per entry. Each div holds a link, title, author, categories, date, description and
// enclosure. Feed fields are escaped or cleaned before insertion; style_, script_ and
// descriptionBase are added as given.
std::string FeedHTMLGenerator::generate(const Feed& feed) const {
    std::string page;
    // Reserves 4096 bytes plus 512 per entry; e.g. 10 entries reserve 9216.
    page.reserve(4096 + 512 * feed.entries.size());
    page += "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />";
    page += "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable= no\">";
    page += "<title>";
    // The title falls back to the link, then to a fixed text; the heading below falls back only to
    // the fixed text.
    appendEscaped(page, !feed.title.empty() ? feed.title : !feed.link.empty() ? feed.link : "Untitled Feed");
    page += "</title><style>";
    page += style_;
    page += "</style></head><body><script type=\"text/javascript\">\n";
    page += script_;
    page += "</script>";
    page += "<h2>";
    if (!feed.link.empty()) appendAnchor(page, feed.link);
    appendEscaped(page, !feed.title.empty() ? feed.title : "Untitled Feed");
    if (!feed.link.empty()) page += "</a>";
    page += "</h2>";
    // Index 0 holds the feed description and index k the k-th entry's, so descriptions[++index]
    // below lines up with the entries.
    std::vector<const std::string*> texts{&feed.description};
    for (const FeedEntry* entry : feed.entries) texts.push_back(&entry->description);
    const std::vector<std::string> descriptions = sanitizeHtmlAll(texts);
    // An empty cleaned description adds no paragraph.
    if (!descriptions[0].empty()) page += "<p>" + descriptions[0] + "</p>";
    std::size_t index = 0;
    for (const FeedEntry* entry : feed.entries) {
        const std::string& description = descriptions[++index];
        page += "<div id=\"";
        page += "\" class=\"article\">\n";
        // The anchor opened here is closed after the title; an empty or refused link still gives
        // an anchor, with an empty href.
        appendAnchor(page, entry->link);
        page += "<b>";
        appendEscaped(page, !entry->title.empty() ? entry->title : "Untitled Entry");
        page += "</b></a>\n<br />";
        // An entry without an author takes the feed's author.
        const std::string& author = !entry->author.empty() ? entry->author : feed.author;
        if (!author.empty()) {
            page += "By <b>";
            appendEscaped(page, author);
            page += "</b> ";
        }
        if (!entry->categories.empty()) {
            page += entry->author.empty() ? "Under " : "under ";
            for (std::size_t k = 0; k < entry->categories.size(); ++k) {
                if (k > 0) page += ", ";
                page += "<b>";
                appendEscaped(page, entry->categories[k]);
                page += "</b>";
            }
        }
        page += "<br />";
        if (!entry->published.empty()) appendEscaped(page, entry->published);
        page += "<br />";
        if (!entry->descriptionBase.empty() || !description.empty()) page += entry->descriptionBase + description;
        page += "<br />";
        if (entry->enclosure != nullptr) {
            FeedEnclosure& e = *entry->enclosure;
            page += "<br />";
            appendAnchor(page, e.url);
            page += "Embedded ";
            const int kind = e.computeKind();
            // computeKind values 1 to 3 pick a label; any other value gives Unknown Content.
            page += kind == 1 ? "Image" : kind == 2 ? "Audio" : kind == 3 ? "Video" : "Unknown Content";
            page += " Source: ";
            // The link text is the part after the URL's last slash, or the whole URL without one;
            // e.g. media/song.mp3 shows song.mp3.
            const std::size_t slash = e.url.rfind('/');
            appendEscaped(page, slash == std::string::npos ? e.url : e.url.substr(slash + 1));
            page += "</a><br /><br />";
        }
        page += "<br /></div>\n";
    }
    page += "</body></html>\n";
    return page;
}

}  // namespace Zephrin::Platform
