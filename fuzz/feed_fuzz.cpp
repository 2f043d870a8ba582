// The feed filter over any body and content type: the page it delivers must pass the page
// oracle (no script but the generator's empty one, no on* or style attribute, no element off
// the list, no href or src of another scheme, no "&" that is not a plain reference). The first
// byte picks the feed kind. feedtool's sniffing of the root element runs on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feed_page_oracle.h"
#include "feed_sniff.h"
#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"

using namespace Zephrin::Platform;

namespace {

class Collector : public IStreamListener {
public:
    void notifyStatusReceived(int, const char*) override {}
    void notifyBareEvent() override {}
    void notifyHeaderReceived(const char* name, const char* value) override {
        if (std::string(name) == "Content-Type" && std::string(value) == "text/html; charset=utf-8") page = true;
    }
    void notifyDataReceived(const char* data, int length) override { body.append(data, static_cast<std::size_t>(length)); }
    void notifyDone() override {}
    bool page = false;
    std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const types[] = {"application/rss+xml", "application/rss+xml; version=1.0",
                                        "application/atom+xml", "application/rss+xml; charset=windows-1252"};
    Collector collector;
    {
        RSSFilterStream filter(1);
        filter.setListener(&collector);
        NetworkRequest request;
        request.setRequestUrl("http://example.com/a/feed.xml", "GET", NetworkRequest::CachePolicy{},
                              NetworkRequest::TargetType{1}, 30.0);
        filter.setRequest(request);
        filter.notifyStatusReceived(200, "OK");
        filter.notifyHeaderReceived("Content-Type", types[data[0] % 4]);
        filter.notifyDataReceived(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
        filter.notifyDone();
    }
    if (collector.page && !ztest::feedPageProblem(collector.body).empty()) std::abort();
    // feedtool's sniffing of the same bytes: a root element found lies inside the document.
    const std::string document(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string root = servicestools::rootElement(document);
    if (document.find(root) == std::string::npos) std::abort();
    servicestools::sniffedType(root);
    return 0;
}
