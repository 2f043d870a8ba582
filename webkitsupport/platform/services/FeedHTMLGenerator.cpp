#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>

#include "services/Feed.h"

namespace Zephrin::Platform {

namespace {

constexpr int kMaxDepth = 32;

const char* const kAllowed[] = {"p",    "br",  "b",   "i",    "em",   "strong", "u",   "ul",
                                "ol",   "li",  "blockquote", "pre", "code", "span", "div", "a", "img"};
// Dropped with everything inside them; other elements off the list give up only their tags.
const char* const kDroppedWhole[] = {"script", "style",  "iframe", "object", "embed", "form",   "meta",
                                     "base",   "svg",    "math",   "head",   "title", "template", "noscript",
                                     "textarea", "select", "link", "frame", "frameset", "applet", "noembed",
                                     "noframes", "xmp", "plaintext", "audio", "video"};

bool isOneOf(const char* name, const char* const* list, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (std::strcmp(name, list[k]) == 0) return true;
    return false;
}

void emit(const xmlNode* node, int depth, std::string& out) {
    for (const xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content != nullptr) out += escapeHtml(reinterpret_cast<const char*>(n->content));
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
            if (!isUrl && std::strcmp(attribute, "alt") != 0 && std::strcmp(attribute, "title") != 0) continue;
            xmlChar* raw = xmlNodeListGetString(n->doc, a->children, 1);
            std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
            xmlFree(raw);
            if (isUrl) {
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
        if (std::strcmp(name, "br") == 0 || std::strcmp(name, "img") == 0) continue;
        emit(n->children, depth + 1, out);
        out += "</";
        out += name;
        out += '>';
    }
}

void appendAnchor(std::string& page, const std::string& url) {
    const std::string href = safeUrl(url);
    page += href.empty() ? "<a>" : "<a href=\"" + escapeHtml(href) + "\">";
}

}  // namespace

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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
    return out;
}

std::string safeUrl(const std::string& url) {
    std::string clean;
    for (const char c : url)
        if (c != '\t' && c != '\n' && c != '\r') clean += c;
    std::size_t start = 0;
    while (start < clean.size() && static_cast<unsigned char>(clean[start]) <= 0x20) ++start;
    clean.erase(0, start);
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

std::string sanitizeHtml(const std::string& html) {
    if (html.empty()) return html;
    const std::string wrapped = "<html><body><div>" + html + "</div></body></html>";
    htmlDocPtr doc = htmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    std::string out;
    if (doc == nullptr) return escapeHtml(html);
    const xmlNode* root = xmlDocGetRootElement(doc);
    const xmlNode* body = nullptr;
    for (const xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "body") == 0) body = n;
    if (body != nullptr) {
        // The wrapper's own children; anything the parser moved out of it follows.
        for (const xmlNode* n = body->children; n != nullptr; n = n->next) {
            if (n == body->children && n->type == XML_ELEMENT_NODE &&
                std::strcmp(reinterpret_cast<const char*>(n->name), "div") == 0)
                emit(n->children, 1, out);
            else {
                const xmlNode* next = n->next;
                const_cast<xmlNode*>(n)->next = nullptr;
                emit(n, 1, out);
                const_cast<xmlNode*>(n)->next = const_cast<xmlNode*>(next);
            }
        }
    }
    xmlFreeDoc(doc);
    return out;
}

std::string FeedHTMLGenerator::generate(const Feed& feed) const {
    std::string page;
    page += "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />";
    page += "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable= no\">";
    page += "<title>";
    page += escapeHtml(!feed.title.empty() ? feed.title : !feed.link.empty() ? feed.link : "Untitled Feed");
    page += "</title><style>";
    page += style_;
    page += "</style></head><body><script type=\"text/javascript\">\n";
    page += script_;
    page += "</script>";
    page += "<h2>";
    if (!feed.link.empty()) appendAnchor(page, feed.link);
    page += escapeHtml(!feed.title.empty() ? feed.title : "Untitled Feed");
    if (!feed.link.empty()) page += "</a>";
    page += "</h2>";
    if (!feed.description.empty()) page += "<p>" + feed.description + "</p>";
    for (const FeedEntry* entry : feed.entries) {
        page += "<div id=\"";
        page += "\" class=\"article\">\n";
        appendAnchor(page, entry->link);
        page += "<b>";
        page += escapeHtml(!entry->title.empty() ? entry->title : "Untitled Entry");
        page += "</b></a>\n<br />";
        const std::string& author = !entry->author.empty() ? entry->author : feed.author;
        if (!author.empty()) page += "By <b>" + escapeHtml(author) + "</b> ";
        if (!entry->categories.empty()) {
            page += entry->author.empty() ? "Under " : "under ";
            for (std::size_t k = 0; k < entry->categories.size(); ++k) {
                if (k > 0) page += ", ";
                page += "<b>" + escapeHtml(entry->categories[k]) + "</b>";
            }
        }
        page += "<br />";
        if (!entry->published.empty()) page += escapeHtml(entry->published);
        page += "<br />";
        if (!entry->description.empty()) page += entry->description;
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
            page += escapeHtml(slash == std::string::npos ? e.url : e.url.substr(slash + 1));
            page += "</a><br /><br />";
        }
        page += "<br /></div>\n";
    }
    page += "</body></html>\n";
    return page;
}

}  // namespace Zephrin::Platform
