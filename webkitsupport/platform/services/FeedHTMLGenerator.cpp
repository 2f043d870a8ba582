#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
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
// through libxml2's SAX interface, without a tree. libxml2's tree builder is itself a set of SAX
// callbacks, so the walk sees the events it would see; it keeps the builder's rules where they
// change the tree, and does to the parser context what the builder's callbacks do to it, so that
// the parse runs on exactly as it would under the builder:
// - an element's node is named by the local part of its name (libxml2 splits "a:b" at the first
//   colon, so <x:b> makes a "b"); the split is libxml2's own `xmlSplitQName`, which also raises
//   its error when the local part cannot start a name: that error stops the parser's text events
//   (and most others) for the rest of the document, as under the builder;
// - the builder's node stack follows the parser's name stack, including the pops that the parser
//   makes without an end event (a start tag cut off by the end of the input); an element that
//   would stand deeper than libxml2's maximum (`xmlParserMaxDepth`, 256: the 258th open one)
//   halts the parse, and is not made;
// - text is made into a node only below an element; the text events between two other nodes
//   form one text node, which the builder lets grow to `XML_MAX_TEXT_LENGTH` bytes and no
//   further (the event that would pass it is dropped and the parse stops); a node's text is read
//   up to its first NUL;
// - the root is the first element; once it has ended nothing more reaches its children (later
//   content hangs below an implied second root, or beside a DOCTYPE at document level);
// - of the root's children named "body" the last one counts for the wrapped parts, and the
//   children of all of them, at depth 0, make the whole output.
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
        h.startElement = [](void* context, const xmlChar* name, const xmlChar** atts) {
            current->start(static_cast<htmlParserCtxtPtr>(context), name, atts);
        };
        h.endElement = [](void* context, const xmlChar*) { current->end(static_cast<htmlParserCtxtPtr>(context)); };
        h.characters = [](void* context, const xmlChar* text, int length) {
            current->text(static_cast<htmlParserCtxtPtr>(context), text, length, Run::Text);
        };
        h.cdataBlock = [](void* context, const xmlChar* text, int length) {
            current->text(static_cast<htmlParserCtxtPtr>(context), text, length, Run::Cdata);
        };
        h.ignorableWhitespace = [](void*, const xmlChar*, int) {};  // what the builder does
        h.comment = [](void* context, const xmlChar*) { current->other(static_cast<htmlParserCtxtPtr>(context)); };
        h.processingInstruction = [](void* context, const xmlChar*, const xmlChar*) {
            current->other(static_cast<htmlParserCtxtPtr>(context));
        };
        h.initialized = 1;
        return h;
    }

    // Ends what is still open when the parse stops, as the builder's tree keeps it.
    void finish() {
        while (!open_.empty()) close();
    }

    static thread_local SanitizingWalk* current;

private:
    static constexpr std::size_t kMaxDepth = 32;
    enum class Place : std::uint8_t { Root, Body, Outside, Inside };
    enum class Run : std::uint8_t { None, Text, Cdata };  // the kind of the last child being a text node
    struct Open {
        Place place;
        bool wrapper;            // a wrapper child of a body
        const char* endTag;      // the allow-list's name when a closing tag is due, else null
        std::size_t innerBegin;  // where a wrapper's content starts in `whole`
    };

    bool ignoring() const { return halted_ || rootEnded_; }
    // Text added now would be written: it lies in a body, outside anything skipped.
    bool emitting() const {
        return skipFrom_ == 0 && (open_.back().place == Place::Body || open_.back().place == Place::Inside);
    }

    // The builder's stack holds as many nodes as the parser has names open (`open` of them at an
    // event that comes before the parser's own push or pop): elements beyond that were ended by
    // the parser without an event.
    void follow(int open) {
        const std::size_t depth = open > 0 ? static_cast<std::size_t>(open) : 0;
        while (open_.size() > depth && !rootEnded_) close();
    }

    void start(htmlParserCtxtPtr context, const xmlChar* fullName, const xmlChar** atts) {
        if (ignoring()) return;
        follow(context->nameNr - 1);
        if (rootEnded_) return;
        // The node's name, as the builder makes it (with the builder's error for a bad one).
        xmlChar* prefix = nullptr;
        xmlChar* local = nullptr;
        if (std::strchr(reinterpret_cast<const char*>(fullName), ':') != nullptr) {
            local = xmlSplitQName(context, fullName, &prefix);
            xmlFree(prefix);
        }
        const char* name = reinterpret_cast<const char*>(local != nullptr ? local : fullName);
        if (open_.size() > xmlParserMaxDepth && (context->options & XML_PARSE_HUGE) == 0) {
            // The builder's node stack refuses it: the parser is halted, as the builder halts it.
            xmlStopParser(context);
            context->errNo = XML_ERR_INTERNAL_ERROR;
            context->wellFormed = 0;
            halted_ = true;
            xmlFree(local);
            return;
        }
        run_ = Run::None;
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
        xmlFree(local);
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

    void end(htmlParserCtxtPtr context) {
        if (ignoring()) return;
        follow(context->nameNr);
        if (!open_.empty() && !rootEnded_) close();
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
        run_ = Run::None;
        if (open_.empty()) rootEnded_ = true;
    }

    void text(htmlParserCtxtPtr context, const xmlChar* chars, int length, Run kind) {
        if (ignoring()) return;
        follow(context->nameNr);
        if (rootEnded_ || open_.empty()) return;  // no node to hang it on
        std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
        if (run_ != kind) {
            run_ = kind;
            runLength_ = size;
            runCut_ = false;
        } else if (runLength_ + size > XML_MAX_TEXT_LENGTH && (context->options & XML_PARSE_HUGE) == 0) {
            // The builder refuses to grow the node further and stops the parse.
            context->errNo = XML_ERR_NO_MEMORY;
            context->instate = XML_PARSER_EOF;
            context->disableSAX = 1;
            halted_ = true;
            return;
        } else {
            runLength_ += size;
        }
        if (open_.back().place == Place::Body) wrappedOnly = false;
        if (!emitting() || runCut_) return;
        const char* bytes = reinterpret_cast<const char*>(chars);
        if (const void* nul = std::memchr(bytes, 0, size)) {
            size = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
            runCut_ = true;
        }
        appendEscaped(*out_, bytes, size);
    }

    // A comment or processing instruction: nothing to write, but a node beside the wrappers.
    void other(htmlParserCtxtPtr context) {
        if (ignoring()) return;
        follow(context->nameNr);
        if (rootEnded_ || open_.empty()) return;
        run_ = Run::None;
        if (open_.back().place == Place::Body) wrappedOnly = false;
    }

    const char* wrapper_;
    bool keepWhole_;
    std::string scratch_;  // what is written and not kept
    std::string* out_;     // where writing goes now
    std::vector<Open> open_;
    std::size_t skipFrom_ = 0;  // the open element (counted from 1) whose content is skipped, 0 for none
    Run run_ = Run::None;       // the text node being grown
    std::size_t runLength_ = 0;
    bool runCut_ = false;  // it holds a NUL: the tree's text ends there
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
    htmlCtxtReset(context);  // the input's buffers go now, not at the next parse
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
    std::size_t bound = 26;  // the document's size when every text shares it
    for (const std::string* h : htmls) bound += h->size() + 23;
    std::string document;
    document.reserve(bound);
    document += "<html><body>";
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
