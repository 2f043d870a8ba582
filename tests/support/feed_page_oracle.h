// The safety oracle of a generated feed page, shared by the feed tests and the feed fuzz target:
// parses the page with libxml2's HTML parser and names the first thing that could run script or
// reach outside the allowed forms, or returns "" when the page is safe.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace ztest {

// Tabs, line feeds and carriage returns are dropped anywhere in the URL, and leading bytes up to
// 0x20 are skipped, before the scheme is read. So "java\tscript:x" becomes "javascript:x" and is
// refused.
inline bool feedUrlIsSafe(const std::string& url) {
    std::string u;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') u += c;
    std::size_t k = 0;
    while (k < u.size() && static_cast<unsigned char>(u[k]) <= 0x20) ++k;
    u = u.substr(k);
    // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t end = 0;
    // The scheme's first character must be a letter. Digits, "+", "-" and "." count only after it.
    while (end < u.size() && (std::isalpha(static_cast<unsigned char>(u[end])) ||
                              (end > 0 && (std::isdigit(static_cast<unsigned char>(u[end])) || u[end] == '+' ||
                                           u[end] == '-' || u[end] == '.'))))
        ++end;
    // When no ":" ends a scheme-shaped prefix, the URL has no scheme and is accepted as relative.
    // For example, "/a:b" and "1x:y" both stop at index 0 on a character other than ":".
    if (end == u.size() || u[end] != ':') return end != 0 || u.empty() || u[0] != ':';
    std::string scheme = u.substr(0, end);
    // The scheme is lower-cased so that "HTTPS:" passes and "JavaScript:" is still refused.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https";
}

// Walks a sibling list depth first, in document order, and returns the first problem found. Every
// script element it meets is counted in `scripts` for the caller.
inline std::string feedPageProblem(const xmlNode* node, int& scripts) {
    static const std::set<std::string> allowed = {
        "html", "head", "meta", "title", "style", "body", "script", "h2", "p", "br", "b", "i", "em", "strong",
        "u", "ul", "ol", "li", "blockquote", "pre", "code", "span", "div", "a", "img", "base"};
    for (const xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(n->name);
        if (allowed.count(name) == 0) return "element " + name;
        if (name == "script") {
            ++scripts;
            // A script may hold only spaces and line feeds. Any other character in a child's
            // content, such as a tab or code, is a problem.
            for (const xmlNode* c = n->children; c != nullptr; c = c->next)
                if (c->content != nullptr && std::strspn(reinterpret_cast<const char*>(c->content), " \n") !=
                                                 std::strlen(reinterpret_cast<const char*>(c->content)))
                    return "script text";
        }
        // Any child of a style element fails, even whitespace.
        if (name == "style" && n->children != nullptr) return "style text";
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
            std::string an = reinterpret_cast<const char*>(a->name);
            // Attribute names are lower-cased, so "ONCLICK" is caught by the "on" prefix test.
            for (char& c : an) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (an.rfind("on", 0) == 0 || an == "style" || an == "srcdoc" || an == "formaction")
                return "attribute " + an;
            if (an == "href" || an == "src") {
                // The value is rebuilt from the attribute's child nodes with entities resolved.
                // The freed libxml2 string is copied first.
                xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
                const std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "";
                xmlFree(v);
                if (!feedUrlIsSafe(value)) return "url " + value;
            }
        }
        // Descendants are checked before the next sibling, so the first problem in document order
        // wins.
        const std::string inner = feedPageProblem(n->children, scripts);
        if (!inner.empty()) return inner;
    }
    return "";
}

inline std::string feedPageProblem(const std::string& page) {
    // Every "&" must start a reference that libxml2 and browsers read alike.
    for (std::size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
        static const char* const refs[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
        bool ok = false;
        for (const char* r : refs) ok = ok || page.compare(at, std::strlen(r), r) == 0;
        if (!ok) return "reference at " + std::to_string(at);
    }
    // The parser is kept off the network and its errors and warnings are suppressed. A null
    // document is reported as unparsable.
    htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (doc == nullptr) return "unparsable";
    int scripts = 0;
    std::string problem = feedPageProblem(xmlDocGetRootElement(doc), scripts);
    xmlFreeDoc(doc);
    // More than one script element fails even when every script is empty. This check runs only
    // when the tree walk found nothing.
    if (problem.empty() && scripts > 1) problem = "more than one script";
    return problem;
}

}  // namespace ztest
