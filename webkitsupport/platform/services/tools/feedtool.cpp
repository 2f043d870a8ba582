// feedtool: runs a feed file through the feed filter as if it were a response and prints what
// the engine would receive: the page (or the body unchanged when it is not a feed).
//
//   feedtool [--content-type T] [--url U] [--headers] feed.xml
//
// Without --content-type the type is sniffed from the document's root element (<rss>: RSS,
// <rdf:RDF>: RSS 1.0, <feed>: Atom) and named on stderr. A document that the filter passes
// through unchanged (not a feed, malformed, larger than the filter holds) is printed as it is,
// with one line on stderr saying why. The code tables come from the build's generated tables, as
// for codectool.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"
#include "feed_sniff.h"
#include "code_tables.h"
#include "ztools/files.h"
#include "ztools/output.h"

using namespace Zephrin::Platform;

namespace {

constexpr const char* kHelp =
    "usage: feedtool [--content-type T] [--url U] [--headers] feed.xml\n"
    "Runs an RSS or Atom file through the library's feed filter and prints the page it makes.\n"
    "  --content-type T  the response's Content-Type (default: sniffed from the root element:\n"
    "                    <rss> application/rss+xml, <rdf:RDF> application/rss+xml; version=1.0,\n"
    "                    <feed> application/atom+xml; anything else passes through)\n"
    "  --url U           the feed's URL, the base of its relative links (default http://localhost/feed.xml)\n"
    "  --headers         print the delivered headers before the body (default: the body only)\n"
    "  --help            print this and exit\n"
    "A document that passes through unchanged is printed as it is, with one line on stderr saying why.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "feedtool: %s (feedtool --help says more)\n", message.c_str());
    return 2;
}

// Collects what the filter delivers.
class Printer : public IStreamListener {
public:
    void notifyStatusReceived(int, const char*) override {}
    void notifyBareEvent() override {}
    void notifyHeaderReceived(const char* name, const char* value) override {
        headers += std::string(name) + ": " + value + "\n";
    }
    void notifyDataReceived(const char* data, int length) override { body.append(data, static_cast<std::size_t>(length)); }
    void notifyDone() override { done = true; }
    std::string headers, body;
    bool done = false;
};

// Whether the filter takes a response of this content type for a feed.
bool namesAFeed(std::string type) {
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type.find("application/rss+xml") != std::string::npos || type.find("application/atom+xml") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("feedtool");
    std::string contentType, url = "http://localhost/feed.xml", path;
    bool showHeaders = false, typeGiven = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--content-type" || a == "--url") {
            if (k + 1 >= argc) return usageError(a + " needs a value");
            (a == "--url" ? url : contentType) = argv[++k];
            typeGiven = typeGiven || a == "--content-type";
        } else if (a == "--headers") {
            showHeaders = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (!path.empty()) {
            return usageError("give one feed file");
        } else {
            path = a;
        }
    }
    if (path.empty()) return usageError("give a feed file");
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ztools::readWholeFile(path, &bytes, &error)) {
        std::fprintf(stderr, "feedtool: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    const std::string feed(bytes.begin(), bytes.end());
    std::string note;
    if (!typeGiven) {
        const std::string root = servicestools::rootElement(feed);
        contentType = servicestools::sniffedType(root);
        if (contentType.empty()) {
            contentType = "application/xml";
            note = root.empty() ? "no root element found: not a feed, passed through unchanged"
                                : "the root element <" + root + "> is not a feed's: passed through unchanged";
        } else {
            std::fprintf(stderr, "feedtool: content type %s (from the root element <%s>)\n", contentType.c_str(),
                         root.c_str());
        }
    }
    if (!servicestools::showCodeTables(ZEPHRIN_CODE_TABLES_DIR, &error)) {
        std::fprintf(stderr, "feedtool: %s\n", error.c_str());
        return 1;
    }
    Printer printer;
    {
        RSSFilterStream filter(1);
        filter.setListener(&printer);
        NetworkRequest request;
        request.setRequestUrl(url.c_str(), "GET", NetworkRequest::CachePolicy{}, NetworkRequest::TargetType{1}, 30.0);
        filter.setRequest(request);
        filter.notifyStatusReceived(200, "OK");
        filter.notifyHeaderReceived("Content-Type", contentType.c_str());
        filter.notifyDataReceived(feed.data(), static_cast<int>(feed.size()));
        filter.notifyDone();
    }
    if (note.empty() && printer.body == feed && printer.headers.find("text/html") == std::string::npos) {
        if (feed.size() > RSSFilterStream::kMaxHeldBody)
            note = "larger than the filter holds (" + std::to_string(RSSFilterStream::kMaxHeldBody) +
                   " bytes): passed through unchanged";
        else if (!namesAFeed(contentType))
            note = "content type " + contentType + " is not a feed's: passed through unchanged";
        else
            note = "does not parse as the feed its content type names: passed through unchanged";
    }
    if (!note.empty()) std::fprintf(stderr, "feedtool: %s: %s\n", path.c_str(), note.c_str());
    if (showHeaders) std::printf("%s\n", printer.headers.c_str());
    ztools::writeStandardOutput(printer.body.data(), printer.body.size());
    return ztools::flushStandardOutput() ? 0 : 1;
}
