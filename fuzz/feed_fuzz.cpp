// The feed filter over any body and content type, in the factory's chain (the feed filter
// outermost, a debug filter, a plain filter standing for the connection stream): the page it
// delivers must pass the page oracle (no script but the generator's empty one, no on* or style
// attribute, no element off the list, no href or src of another scheme, no "&" that is not a plain
// reference). The first byte picks the feed kind and the event inside which the listener deletes
// the whole chain (none for 0); the second how the response arrives: the body in one to eight
// pieces, a sniffed type, a redirect status after the first piece. Nothing may reach the listener
// after the deletion, and nothing may touch a deleted filter (the address sanitizer checks).
// feedtool's sniffing of the root element runs on the same body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feed_page_oracle.h"
#include "feed_sniff.h"
#include "null_debugger.h"
#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"

using namespace Zephrin::Platform;

namespace {

class Collector : public IStreamListener {
public:
    void notifyStatusReceived(int, const char*) override { event(); }
    void notifyBareEvent() override { event(); }
    void notifyHeaderReceived(const char* name, const char* value) override {
        if (std::string(name) == "Content-Type" && std::string(value) == "text/html; charset=utf-8") page = true;
        event();
    }
    void notifyDataReceived(const char* data, int length) override {
        body.append(data, static_cast<std::size_t>(length));
        event();
    }
    void notifyDone() override { event(); }
    void event() {
        if (chain == nullptr) std::abort();  // an event after the chain was deleted
        if (++seen == deleteAt) {
            delete chain;
            chain = nullptr;
        }
    }
    bool page = false;
    std::string body;
    int seen = 0;
    int deleteAt = 0;
    IStream* chain = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const char* const types[] = {"application/rss+xml", "application/rss+xml; version=1.0",
                                        "application/atom+xml", "application/rss+xml; charset=windows-1252"};
    static ztest::NullDebugger debugger;
    const std::uint8_t how = data[1];
    const int pieces = 1 + (how & 7);
    const bool sniffed = (how & 8) != 0;
    const bool redirect = (how & 16) != 0;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    Collector collector;
    collector.deleteAt = data[0] >> 2;
    auto* inner = new FilterStream;
    auto* debug = new DebugFilterStream(1, &debugger);
    debug->setWrappedStream(inner);
    auto* feed = new RSSFilterStream(1);
    feed->setWrappedStream(debug);
    feed->setListener(&collector);
    collector.chain = feed;
    NetworkRequest request;
    request.setRequestUrl("http://example.com/a/feed.xml", "GET", NetworkRequest::CachePolicy{},
                          NetworkRequest::TargetType{1}, 30.0);
    feed->setRequest(request);
    // The connection stream's events, while the chain stands.
    auto live = [&] { return collector.chain != nullptr; };
    if (live()) inner->notifyStatusReceived(200, "OK");
    if (live()) inner->notifyHeaderReceived("Content-Type", types[data[0] % 4]);
    if (live()) inner->notifyHeaderReceived("Server", "fuzz");
    if (live() && sniffed) inner->notifyHeaderReceived("x-qov-sniffed-mime-type", (how & 32) ? "text/html" : "application/atom+xml");
    for (int k = 0; k < pieces && live(); ++k) {
        const std::size_t from = length * static_cast<std::size_t>(k) / static_cast<std::size_t>(pieces);
        const std::size_t to = length * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(pieces);
        inner->notifyDataReceived(body + from, static_cast<int>(to - from));
        if (k == 0 && redirect && live()) inner->notifyStatusReceived(302, "Found");
    }
    if (live()) inner->notifyDone();
    const bool whole = collector.deleteAt == 0;
    delete collector.chain;
    if (whole && collector.page && !ztest::feedPageProblem(collector.body).empty()) std::abort();
    // feedtool's sniffing of the same bytes: a root element found lies inside the document.
    const std::string document(body, length);
    const std::string root = servicestools::rootElement(document);
    if (document.find(root) == std::string::npos) std::abort();
    servicestools::sniffedType(root);
    return 0;
}
