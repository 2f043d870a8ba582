// The network request the engine builds and the buffered response the feed filter holds back.
// Only what the feed filter needs is here so far; the data path completes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Zephrin::Platform {

class NetworkRequest {
public:
    enum CachePolicy : int {};
    enum TargetType : int {};

    void setRequestUrl(const char* url, const char* method, CachePolicy cachePolicy, TargetType targetType,
                       double timeout);
    void setRequestInitial(double timeout);
    bool isInitial() const { return initial_; }
    const std::string& url() const { return url_; }
    const std::string& method() const { return method_; }
    TargetType targetType() const { return targetType_; }

private:
    bool initial_ = false;
    std::string url_, method_;
    CachePolicy cachePolicy_{};
    TargetType targetType_{};
    double timeout_ = 2147483647.0;
};

class NetworkResponse {
public:
    using Header = std::pair<std::string, std::string>;

    void clear();
    std::vector<Header>& headers() { return headers_; }
    void addHeader(const char* name, const char* value) { headers_.emplace_back(name, value); }
    // The first header of that name (ASCII case ignored) gets the value; else one is added.
    void setHeader(const char* name, const char* value);
    // Removes the first header of that name (ASCII case ignored).
    void removeHeader(const char* name);
    bool hasBody() const { return !pieces_.empty() || !body_.empty(); }
    // The pieces joined (built once); each piece keeps its length, zero bytes included.
    const std::string& body();
    const std::vector<std::string>& bodyChunks() const { return pieces_; }
    std::size_t heldBytes() const { return held_; }
    void appendData(const char* data, int length);
    const std::string& url() const { return url_; }
    void setUrl(const char* url) { url_ = url != nullptr ? url : ""; }
    // The "charset=" parameter of the first Content-Type header, trimmed ("" when none).
    const std::string& charset();

private:
    std::vector<Header> headers_;
    std::vector<std::string> pieces_;
    std::size_t held_ = 0;
    std::string url_, body_, charset_;
};

bool equalsIgnoringAsciiCase(const std::string& a, const char* b);

}  // namespace Zephrin::Platform
