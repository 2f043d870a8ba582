// feedtool's guess of a feed's content type from the document itself (the library's filter goes
// by the response's headers only). Header only, so the feed fuzz target runs it on its inputs.
#pragma once

#include <string>

namespace servicestools {

// The name of the document's root element (with its prefix), or empty: skips a byte-order mark,
// white space, processing instructions (the XML declaration among them), comments and a
// document type without an internal subset.
inline std::string rootElement(const std::string& text) {
    std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (;;) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos || text[at] != '<') return "";
        std::size_t end;
        if (text.compare(at, 2, "<?") == 0) end = text.find("?>", at + 2);
        else if (text.compare(at, 4, "<!--") == 0) end = text.find("-->", at + 4);
        else if (text.compare(at, 2, "<!") == 0) end = text.find('>', at + 2);
        else break;
        if (end == std::string::npos) return "";
        at = text.find('>', end) + 1;
    }
    const std::size_t start = at + 1;
    const std::size_t stop = text.find_first_of(" \t\r\n/>", start);
    return stop == std::string::npos ? "" : text.substr(start, stop - start);
}

// The content type the filter takes for the feed whose root element this is, or empty.
inline std::string sniffedType(const std::string& root) {
    const std::size_t colon = root.find(':');
    const std::string local = colon == std::string::npos ? root : root.substr(colon + 1);
    if (local == "rss") return "application/rss+xml";
    if (local == "RDF") return "application/rss+xml; version=1.0";
    if (local == "feed") return "application/atom+xml";
    return "";
}

}  // namespace servicestools
