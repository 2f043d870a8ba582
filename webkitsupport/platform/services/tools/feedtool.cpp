// feedtool: runs a feed file through the feed filter as if it were a response and prints what
// the engine would receive: the page (or the body unchanged when it is not a feed).
//
//   feedtool [--content-type T] [--url U] [--headers] feed.xml
//
// The Content-Type defaults to "application/rss+xml"; --headers prints the delivered headers
// first. The code tables come from the build's generated tables, as for codectool.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"
#include "simhost/host.h"

namespace fs = std::filesystem;
using namespace Zephrin::Platform;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    std::string contentType = "application/rss+xml", url = "http://localhost/feed.xml", path;
    bool showHeaders = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--content-type") == 0 && k + 1 < argc) contentType = argv[++k];
        else if (std::strcmp(argv[k], "--url") == 0 && k + 1 < argc) url = argv[++k];
        else if (std::strcmp(argv[k], "--headers") == 0) showHeaders = true;
        else if (path.empty() && argv[k][0] != '-') path = argv[k];
        else path.clear(), k = argc;
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: feedtool [--content-type T] [--url U] [--headers] feed.xml\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "feedtool: cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream contents;
    contents << in.rdbuf();
    const std::string feed = contents.str();

    fs::path root;
    if (std::getenv("ZEPHRIN_ROOT") == nullptr) {
        char pattern[] = "/tmp/feedtool.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        root = pattern;
        std::error_code error;
        fs::create_directories(root / "sys");
        for (const auto& file : fs::directory_iterator(ZEPHRIN_CODE_TABLES_DIR, error))
            if (file.path().extension() == ".enc") fs::copy_file(file.path(), root / "sys" / file.path().filename(), error);
        simhost::setRoot(root.string());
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
    if (showHeaders) std::printf("%s\n", printer.headers.c_str());
    std::fwrite(printer.body.data(), 1, printer.body.size(), stdout);
    if (!root.empty()) {
        std::error_code error;
        fs::remove_all(root, error);
    }
    return 0;
}
