// The feed filter: the outermost stream of a chain when feed transcoding is enabled. A response
// recognised as an RSS 1.0, RSS 2.0 or Atom feed is held back to its end and delivered as one
// HTML page with its headers changed to match; any other response passes through unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "services/NetworkResponse.h"
#include "services/Stream.h"

namespace Zephrin::Platform {

class FeedParser;
class FeedHTMLGenerator;

class RSSFilterStream : public FilterStream {
public:
    // A body held beyond this is forwarded as it is, and the rest passes through.
    static constexpr std::size_t kMaxHeldBody = 4u << 20;

    explicit RSSFilterStream(int playerHandle);
    ~RSSFilterStream() override;

    void setRequest(const NetworkRequest& request) override;
    void notifyStatusReceived(int code, const char* message) override;
    void notifyHeaderReceived(const char* name, const char* value) override;
    void notifyDataReceived(const char* data, int length) override;
    void notifyDone() override;

    int mode() const { return mode_; }
    int playerHandle() const { return playerHandle_; }

private:
    // Each answers false when a listener deleted the chain inside an event it forwarded: the
    // caller then returns at once, touching nothing of the filter.
    bool decide();
    void finish();
    bool passThrough();
    bool forwardHeaders();
    // The body to deliver: the page when the feed parses, else the body as received.
    std::string transcode();

    NetworkResponse response_;
    FeedParser* parser_ = nullptr;
    FeedHTMLGenerator* generator_ = nullptr;
    int mode_ = 0;  // 0 undecided, 1 pass through, 2 RSS 1.0, 3 RSS 2.0, 4 Atom
    int contentTypeIndex_ = -1;
    int sniffedTypeIndex_ = -1;
    int playerHandle_;
    std::size_t held_ = 0;  // body bytes held back so far
};

// The charset named by a feed body: its XML declaration's encoding, else its first <language>
// (en and en-US give ISO-8859-1, zh-cn GBK); "" when neither names one.
std::string feedBodyCharset(const std::string& body);
// The feed body as UTF-8 with its declaration rewritten to say so; false when the declaration
// has no end.
bool feedToUtf8(const std::string& body, const std::string& charset, std::string& text);

}  // namespace Zephrin::Platform
