// The description sanitiser as it was first built, over libxml2's HTML tree: kept as the oracle
// that the tree-less one must match byte for byte (the same lists, the same wrapped parses).
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/Feed.h"

namespace ztest::treesanitizer {

using Zephrin::Platform::appendEscaped;

// Appends the cleaned form of a sibling list to `out`. Text and CDATA are escaped. Comments and
// other non-element nodes are dropped.
inline void emit(const xmlNode* node, int depth, std::string& out) {
    for (const xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content != nullptr) appendEscaped(out, reinterpret_cast<const char*>(n->content));
            continue;
        }
        if (n->type != XML_ELEMENT_NODE || n->name == nullptr) continue;
        const char* name = reinterpret_cast<const char*>(n->name);
        // Elements that feedElementDroppedWhole accepts are skipped together with all their
        // content.
        if (Zephrin::Platform::feedElementDroppedWhole(name)) continue;
        // At depth 32 or more, elements are dropped with their subtrees. Text at that depth is
        // still emitted, because the text test comes first.
        if (depth >= 32) continue;
        // An element that is not allowed is unwrapped: its tag is lost, but its children are
        // emitted one level deeper.
        if (!Zephrin::Platform::feedElementAllowed(name)) {
            emit(n->children, depth + 1, out);
            continue;
        }
        out += '<';
        out += name;
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
            const char* attribute = reinterpret_cast<const char*>(a->name);
            const bool isUrl = std::strcmp(attribute, "href") == 0 || std::strcmp(attribute, "src") == 0;
            // Only href, src, alt and title are kept. Any other attribute is dropped silently.
            if (!isUrl && std::strcmp(attribute, "alt") != 0 && std::strcmp(attribute, "title") != 0) continue;
            xmlChar* raw = xmlNodeListGetString(n->doc, a->children, 1);
            std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
            xmlFree(raw);
            if (isUrl) {
                value = Zephrin::Platform::safeUrl(value);
                // A URL that safeUrl turns into "" is dropped with its attribute name.
                if (value.empty()) continue;
            }
            out += ' ';
            out += attribute;
            out += "=\"";
            out += Zephrin::Platform::escapeHtml(value);
            out += '"';
        }
        out += '>';
        // The br and img elements get no content and no end tag, even when the parser gave them
        // children.
        if (std::strcmp(name, "br") == 0 || std::strcmp(name, "img") == 0) continue;
        emit(n->children, depth + 1, out);
        out += "</";
        out += name;
        out += '>';
    }
}

// The caller frees the result with xmlFreeDoc. The result may be null.
inline htmlDocPtr parse(const std::string& document) {
    return htmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                          HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
}

// Returns the last element child of the root that is named body, or null when the root is null or
// has no such child.
inline const xmlNode* lastBody(const xmlNode* root) {
    const xmlNode* body = nullptr;
    for (const xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "body") == 0) body = n;
    return body;
}

// Succeeds only when every child of the last body is a `wrapper` element. Each wrapper's children
// are emitted at depth 1 and pushed as one part. Stray text or another element between wrappers
// makes it false, and `parts` may then be partly filled.
inline bool sanitizeWrapped(const std::string& document, const char* wrapper, std::vector<std::string>& parts) {
    htmlDocPtr doc = parse(document);
    if (doc == nullptr) return false;
    const xmlNode* body = lastBody(xmlDocGetRootElement(doc));
    bool ok = body != nullptr;
    for (const xmlNode* n = ok ? body->children : nullptr; n != nullptr && ok; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), wrapper) != 0) {
            ok = false;
            break;
        }
        std::string out;
        emit(n->children, 1, out);
        parts.push_back(std::move(out));
    }
    xmlFreeDoc(doc);
    return ok;
}

inline std::string sanitizeHtml(const std::string& html) {
    if (html.empty()) return html;
    // Input without "<" or "&" cannot hold markup, so it is only escaped.
    if (html.find_first_of("<&") == std::string::npos) return Zephrin::Platform::escapeHtml(html);
    const std::string wrapped = "<html><body><div>" + html + "</div></body></html>";
    std::vector<std::string> parts;
    // The input is accepted from one wrapped parse when it comes back as exactly one div. For
    // example, "a</div>b" closes the wrapper early, so body gets the div and then the text "b",
    // and this test fails.
    if (sanitizeWrapped(wrapped, "div", parts) && parts.size() == 1) return parts[0];
    htmlDocPtr doc = parse(wrapped);
    if (doc == nullptr) return Zephrin::Platform::escapeHtml(html);
    std::string out;
    const xmlNode* root = xmlDocGetRootElement(doc);
    // This fallback emits the children of every body element at depth 0, including any div the
    // parser produced.
    for (const xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "body") == 0)
            emit(n->children, 0, out);
    xmlFreeDoc(doc);
    return out;
}

// Does an ASCII case-folded substring test for markers that could close or move a shared wrapper.
// A false positive only costs a separate sanitizeHtml call, which is also what the shared path
// falls back to.
inline bool mayEscapeWrapper(const std::string& html) {
    std::string lower(html);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* tag : {"zfeedpart", "<html", "<body", "<head", "<frameset", "<plaintext", "</div"})
        if (lower.find(tag) != std::string::npos) return true;
    return false;
}

// The results come back in the order of the input pointers, which must not be null. Plain text is
// escaped directly, and risky inputs are cleaned alone. The rest share one document, each inside
// its own zfeedpart element, and are parsed once.
inline std::vector<std::string> sanitizeHtmlAll(const std::vector<const std::string*>& htmls) {
    std::vector<std::string> out(htmls.size());
    std::vector<std::size_t> shared;
    std::string document = "<html><body>";
    for (std::size_t k = 0; k < htmls.size(); ++k) {
        const std::string& h = *htmls[k];
        if (h.find_first_of("<&") == std::string::npos) out[k] = Zephrin::Platform::escapeHtml(h);
        else if (mayEscapeWrapper(h)) out[k] = sanitizeHtml(h);
        else {
            shared.push_back(k);
            document += "<zfeedpart>" + h + "</zfeedpart>";
        }
    }
    document += "</body></html>";
    std::vector<std::string> parts;
    // The shared parse is used only when it yields one part per shared input. For example, 3
    // shared inputs but 2 parts sends all three through sanitizeHtml one by one.
    if (!shared.empty() && sanitizeWrapped(document, "zfeedpart", parts) && parts.size() == shared.size()) {
        for (std::size_t k = 0; k < shared.size(); ++k) out[shared[k]] = std::move(parts[k]);
    } else {
        for (const std::size_t k : shared) out[k] = sanitizeHtml(*htmls[k]);
    }
    return out;
}

}  // namespace ztest::treesanitizer
