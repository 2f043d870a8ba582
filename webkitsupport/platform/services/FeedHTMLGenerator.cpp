#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>

#include "services/Feed.h"

namespace Zephrin::Platform {

namespace {

const char* const kAllowed[] = {"p",    "br",  "b",   "i",    "em",   "strong", "u",   "ul",
                                "ol",   "li",  "blockquote", "pre", "code", "span", "div", "a", "img"};
// Dropped with everything inside them; other elements off the list give up only their tags.
const char* const kDroppedWhole[] = {"script", "style",  "iframe", "object", "embed", "form",   "meta",
                                     "base",   "svg",    "math",   "head",   "title", "template", "noscript",
                                     "textarea", "select", "link", "frame", "frameset", "applet", "noembed",
                                     "noframes", "xmp", "plaintext", "audio", "video"};

// The list's entry equal to `name`, or null. Names are looked up for every element of every
// description: the first letter picks the few entries worth comparing.
const char* findIn(const char* name, const char* const* list, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (list[k][0] == name[0] && std::strcmp(name, list[k]) == 0) return list[k];
    return nullptr;
}

// The template's anchor: an empty link, or one of a refused scheme, gives an empty href.
void appendAnchor(std::string& page, const std::string& url) {
    page += "<a href=\"";
    appendEscaped(page, safeUrl(url));
    page += "\">";
}

}  // namespace

void appendEscaped(std::string& out, const char* text, std::size_t length) {
    std::size_t plain = 0;  // the start of the run of characters that stay as they are
    for (std::size_t k = 0; k < length; ++k) {
        const char* entity;
        switch (text[k]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out.append(text + plain, k - plain);
        out += entity;
        plain = k + 1;
    }
    out.append(text + plain, length - plain);
}

void appendEscaped(std::string& out, const std::string& text) { appendEscaped(out, text.data(), text.size()); }

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

std::string safeUrl(const std::string& url) {
    std::string clean;
    if (url.find_first_of("\t\n\r") == std::string::npos) {
        clean = url;
    } else {
        clean.reserve(url.size());
        for (const char c : url)
            if (c != '\t' && c != '\n' && c != '\r') clean += c;
    }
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

bool feedElementAllowed(const char* name) { return findIn(name, kAllowed, std::size(kAllowed)) != nullptr; }
bool feedElementDroppedWhole(const char* name) { return findIn(name, kDroppedWhole, std::size(kDroppedWhole)) != nullptr; }

bool feedTextMayEscapeWrapper(const std::string& html) {
    // Each marker, ASCII case ignored, starts with '<' or 'z'.
    static const char* const kMarkers[] = {"zfeedpart", "<html", "<body", "<head", "<frameset", "<plaintext", "</div"};
    const std::size_t size = html.size();
    for (std::size_t at = 0; at < size; ++at) {
        const char c = html[at];
        if (c != '<' && c != 'z' && c != 'Z') continue;
        for (const char* marker : kMarkers) {
            std::size_t k = 0;
            for (; marker[k] != '\0' && at + k < size; ++k) {
                char h = html[at + k];
                if (h >= 'A' && h <= 'Z') h = static_cast<char>(h - 'A' + 'a');
                if (h != marker[k]) break;
            }
            if (marker[k] == '\0') return true;
        }
    }
    return false;
}

namespace {

constexpr int kHtmlOptions = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;

// One parse of a wrapped document ("<html><body><wrapper>...</wrapper>...</body></html>") read
// through libxml2's SAX interface, without a tree. The HTML parser hands a tree builder exactly
// these events, so the walk below sees the tree the builder would make and writes what a walk of
// that tree writes:
// - the root is the first element; once it has ended nothing more reaches its children (later
//   content would hang below an implied second root or at document level);
// - of the root's children named "body" the last one counts for the wrapped parts, and the
//   children of all of them, at depth 0, make the whole output;
// - the builder halts the parse at an element that would be the 258th open one.
// Elements on the allow-list are written with their allowed attributes, others give up their tags
// only, the dropped ones and those 32 levels below a body vanish with everything inside them.
class SanitizingWalk {
public:
    // `keepWhole`: also write `whole` (else the wrappers' contents go straight into `parts`).
    SanitizingWalk(const char* wrapper, bool keepWhole)
        : wrapper_(wrapper), keepWhole_(keepWhole), out_(keepWhole ? &whole : &scratch_) {}

    bool started = false;  // the parser began a document (a builder would have made one)
    std::string whole;     // every body's children, in order (when kept)
    std::vector<std::string> parts;  // the last body's wrapper children
    bool wrappedOnly = false;        // the last body held wrapper elements and nothing else

    static htmlSAXHandler handler() {
        htmlSAXHandler h{};
        h.startDocument = [](void*) { current->started = true; };
        h.startElement = [](void*, const xmlChar* name, const xmlChar** atts) {
            current->start(reinterpret_cast<const char*>(name), atts);
        };
        h.endElement = [](void*, const xmlChar*) {
            if (!current->ignoring()) current->close();
        };
        h.characters = [](void*, const xmlChar* text, int length) { current->text(text, length); };
        h.cdataBlock = h.characters;
        h.ignorableWhitespace = [](void*, const xmlChar*, int) {};  // what the builder does
        h.comment = [](void*, const xmlChar*) { current->other(); };
        h.processingInstruction = [](void*, const xmlChar*, const xmlChar*) { current->other(); };
        h.initialized = 1;
        return h;
    }

    // Ends what is still open when the parse stops, as the builder's tree keeps it.
    void finish() {
        while (!open_.empty()) close();
    }

    static thread_local SanitizingWalk* current;

private:
    static constexpr std::size_t kMaxOpen = 257;  // the builder's node stack: 256 deep and one
    static constexpr std::size_t kMaxDepth = 32;
    enum class Place : std::uint8_t { Root, Body, Outside, Inside };
    struct Open {
        Place place;
        bool wrapper;            // a wrapper child of a body
        const char* endTag;      // the allow-list's name when a closing tag is due, else null
        std::size_t innerBegin;  // where a wrapper's content starts in `whole`
    };

    bool ignoring() const { return halted_ || rootEnded_ || open_.empty(); }
    // Text added now would be written: it lies in a body, outside anything skipped.
    bool emitting() const {
        return skipFrom_ == 0 && (open_.back().place == Place::Body || open_.back().place == Place::Inside);
    }

    void start(const char* name, const xmlChar** atts) {
        if (halted_ || rootEnded_) return;
        if (open_.size() >= kMaxOpen) {
            halted_ = true;
            return;
        }
        Open o{open_.empty() ? Place::Root : Place::Outside, false, nullptr, 0};
        bool skip = false;
        if (!open_.empty()) {
            const Place parent = open_.back().place;
            if (parent == Place::Root && std::strcmp(name, "body") == 0) {
                o.place = Place::Body;
                parts.clear();
                wrappedOnly = true;
            } else if (parent == Place::Body || parent == Place::Inside) {
                o.place = Place::Inside;
                if (parent == Place::Body) {
                    o.wrapper = std::strcmp(name, wrapper_) == 0;
                    if (!o.wrapper) wrappedOnly = false;
                    if (!keepWhole_) scratch_.clear();
                }
                // The root and a body above: a body's children stand at depth 0.
                if (skipFrom_ == 0) skip = write(name, atts, open_.size() - 2, o);
                if (o.wrapper && !keepWhole_) {
                    parts.emplace_back();
                    out_ = &parts.back();
                }
            }
        }
        open_.push_back(o);
        if (skip) skipFrom_ = open_.size();
    }

    // Writes an element's opening tag; true when what it holds is not written.
    bool write(const char* name, const xmlChar** atts, std::size_t depth, Open& o) {
        std::string& text = *out_;
        if (feedElementDroppedWhole(name) || depth >= kMaxDepth) return true;
        const char* allowed = findIn(name, kAllowed, std::size(kAllowed));
        if (allowed == nullptr) {
            o.innerBegin = text.size();
            return false;
        }
        text += '<';
        text += allowed;
        for (const xmlChar** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
            const char* attribute = reinterpret_cast<const char*>(a[0]);
            const bool isUrl = std::strcmp(attribute, "href") == 0 || std::strcmp(attribute, "src") == 0;
            if (!isUrl && std::strcmp(attribute, "alt") != 0 && std::strcmp(attribute, "title") != 0) continue;
            std::string value = a[1] != nullptr ? reinterpret_cast<const char*>(a[1]) : "";
            if (isUrl) {
                value = safeUrl(value);
                if (value.empty()) continue;
            }
            text += ' ';
            text += attribute;
            text += "=\"";
            appendEscaped(text, value);
            text += '"';
        }
        text += '>';
        o.innerBegin = text.size();
        if (std::strcmp(allowed, "br") == 0 || std::strcmp(allowed, "img") == 0) return true;
        o.endTag = allowed;
        return false;
    }

    void close() {
        const Open& o = open_.back();
        if (skipFrom_ == open_.size()) skipFrom_ = 0;
        if (skipFrom_ == 0 && o.place == Place::Inside) {
            if (o.wrapper) {
                if (keepWhole_) parts.push_back(whole.substr(o.innerBegin));
                else out_ = &scratch_;
            }
            if (o.endTag != nullptr) {
                *out_ += "</";
                *out_ += o.endTag;
                *out_ += '>';
            }
        }
        open_.pop_back();
        if (open_.empty()) rootEnded_ = true;
    }

    void text(const xmlChar* chars, int length) {
        if (ignoring()) return;
        if (open_.back().place == Place::Body) wrappedOnly = false;
        if (emitting()) appendEscaped(*out_, reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
    }

    // A comment or processing instruction: nothing to write, but a node beside the wrappers.
    void other() {
        if (!ignoring() && open_.back().place == Place::Body) wrappedOnly = false;
    }

    const char* wrapper_;
    bool keepWhole_;
    std::string scratch_;  // what is written and not kept
    std::string* out_;     // where writing goes now
    std::vector<Open> open_;
    std::size_t skipFrom_ = 0;  // the open element (counted from 1) whose content is skipped, 0 for none
    bool halted_ = false, rootEnded_ = false;
};

thread_local SanitizingWalk* SanitizingWalk::current = nullptr;

// Parses `document` (main thread only, like the feed filter: one parser context serves every
// parse); false when the parser could not begin.
bool walk(const std::string& document, SanitizingWalk& w) {
    static const htmlSAXHandler handler = SanitizingWalk::handler();
    static htmlParserCtxtPtr context = [] {
        htmlParserCtxtPtr c = htmlNewParserCtxt();
        if (c != nullptr && c->sax != nullptr) *c->sax = handler;
        return c;
    }();
    if (context == nullptr || context->sax == nullptr) return false;
    *context->sax = handler;  // (the options clear the error slots of the copy)
    SanitizingWalk::current = &w;
    htmlDocPtr doc =
        htmlCtxtReadMemory(context, document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", kHtmlOptions);
    SanitizingWalk::current = nullptr;
    if (doc != nullptr) xmlFreeDoc(doc);
    w.finish();
    return w.started;
}

}  // namespace

std::string sanitizeHtml(const std::string& html) {
    if (html.empty()) return html;
    // Plain text (no markup, no reference) is only escaped.
    if (html.find_first_of("<&") == std::string::npos) return escapeHtml(html);
    SanitizingWalk w("div", true);
    if (!walk("<html><body><div>" + html + "</div></body></html>", w)) return escapeHtml(html);
    if (w.wrappedOnly && w.parts.size() == 1) return std::move(w.parts[0]);
    // Anything the parser moved out of the wrapper is written in document order too.
    return std::move(w.whole);
}

std::vector<std::string> sanitizeHtmlAll(const std::vector<const std::string*>& htmls) {
    std::vector<std::string> out(htmls.size());
    // Texts with markup share one parse, each in a wrapper element of its own; a text that could
    // close its wrapper, or a parse that does not give back one wrapper per text, goes alone.
    std::vector<std::size_t> shared;
    std::string document = "<html><body>";
    for (std::size_t k = 0; k < htmls.size(); ++k) {
        const std::string& h = *htmls[k];
        if (h.find_first_of("<&") == std::string::npos) out[k] = escapeHtml(h);
        else if (feedTextMayEscapeWrapper(h)) out[k] = sanitizeHtml(h);
        else {
            shared.push_back(k);
            document += "<zfeedpart>";
            document += h;
            document += "</zfeedpart>";
        }
    }
    document += "</body></html>";
    SanitizingWalk w("zfeedpart", false);
    if (!shared.empty() && walk(document, w) && w.wrappedOnly && w.parts.size() == shared.size()) {
        for (std::size_t k = 0; k < shared.size(); ++k) out[shared[k]] = std::move(w.parts[k]);
    } else {
        for (const std::size_t k : shared) out[k] = sanitizeHtml(*htmls[k]);
    }
    return out;
}

std::string FeedHTMLGenerator::generate(const Feed& feed) const {
    std::string page;
    page.reserve(4096 + 512 * feed.entries.size());
    page += "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />";
    page += "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable= no\">";
    page += "<title>";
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
    std::vector<const std::string*> texts{&feed.description};
    for (const FeedEntry* entry : feed.entries) texts.push_back(&entry->description);
    const std::vector<std::string> descriptions = sanitizeHtmlAll(texts);
    if (!descriptions[0].empty()) page += "<p>" + descriptions[0] + "</p>";
    std::size_t index = 0;
    for (const FeedEntry* entry : feed.entries) {
        const std::string& description = descriptions[++index];
        page += "<div id=\"";
        page += "\" class=\"article\">\n";
        appendAnchor(page, entry->link);
        page += "<b>";
        appendEscaped(page, !entry->title.empty() ? entry->title : "Untitled Entry");
        page += "</b></a>\n<br />";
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
            page += kind == 1 ? "Image" : kind == 2 ? "Audio" : kind == 3 ? "Video" : "Unknown Content";
            page += " Source: ";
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
