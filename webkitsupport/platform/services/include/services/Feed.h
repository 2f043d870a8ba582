// Feeds: the model the parsers fill from an RSS 1.0, RSS 2.0 or Atom document (read with
// libxml2), and the generator that writes it out as one HTML page.
//
// The page is safe to serve in the feed's origin: every feed text is HTML-escaped, URLs keep
// their href only with http, https or no scheme, and descriptions keep their formatting through
// an allow-list of elements and attributes.
#pragma once

#include <string>
#include <vector>

namespace Zephrin::Platform {

struct Feed;

struct FeedEnclosure {
    std::string url, type, length;
    int kind = 0;  // 1 image, 2 audio, 3 video, 4 application, 5 anything else
    int computeKind();
};

struct FeedEntry {
    explicit FeedEntry(Feed* owner);
    ~FeedEntry();
    FeedEntry(const FeedEntry&) = delete;
    FeedEntry& operator=(const FeedEntry&) = delete;
    void setEnclosure(FeedEnclosure* enclosure);

    Feed* feed;
    // The description is HTML, filtered when the page is written; an xhtml content's base
    // element (its URL checked and escaped) goes before it.
    std::string title, link, description, author, published, descriptionBase;
    std::vector<std::string> categories;
    FeedEnclosure* enclosure = nullptr;
};

struct Feed {
    Feed() = default;
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    std::string title, link, description, author;
    std::vector<FeedEntry*> entries;
};

class FeedParser {
public:
    virtual ~FeedParser();
    virtual bool parse(const char* data, int length, const char* baseUrl, const char* encoding) = 0;
    const Feed* feed() const { return feed_; }

protected:
    Feed* feed_ = nullptr;
};

class RSS20Parser : public FeedParser {
public:
    bool parse(const char* data, int length, const char* baseUrl, const char* encoding) override;
};

class RSS10Parser : public FeedParser {
public:
    bool parse(const char* data, int length, const char* baseUrl, const char* encoding) override;
};

class AtomParser : public FeedParser {
public:
    bool parse(const char* data, int length, const char* baseUrl, const char* encoding) override;

private:
    // The entry description of a content element (an xmlNode) under the entry's base.
    std::string contentText(const void* node, const std::string& base, std::string& baseElement) const;
    std::string documentUrl_;
};

class FeedHTMLGenerator {
public:
    std::string generate(const Feed& feed) const;

private:
    std::string style_, script_;
};

// The safe forms the generator uses, for tests and tools.
std::string escapeHtml(const std::string& text);
void appendEscaped(std::string& out, const std::string& text);
// The URL with tab, LF and CR removed and leading spaces and controls dropped, or "" when it
// names a scheme other than http or https.
std::string safeUrl(const std::string& url);
// The page base for an Atom entry's xml:base: the document URL up to the last "/" of its path (its
// origin when it has no path), "/", the base and "/"; "" when that is no safe URL or would leave
// the document's origin (or, for a document without one, names another host).
std::string entryBaseHref(const std::string& documentUrl, const std::string& base);
// HTML reduced to the allowed elements and attributes, texts escaped (plain text stays text).
std::string sanitizeHtml(const std::string& html);
// The same for several texts at once, in one parse where that is safe.
std::vector<std::string> sanitizeHtmlAll(const std::vector<const std::string*>& htmls);

}  // namespace Zephrin::Platform
