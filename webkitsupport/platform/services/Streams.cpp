/*
 * Provides the stream wrapper that owns one inner stream and relays requests down and events up.
 * It also holds NetworkRequest's two ways of resetting its fields, and NetworkResponse's header
 * list, piece-by-piece body buffer and charset lookup. Header names are matched with
 * equalsIgnoringAsciiCase, which folds only A to Z.
 */
#include "services/Streams.h"

#include "services/Network.h"

namespace Zephrin::Platform {

// Detaches and deletes the inner stream through the same path used to replace it.
FilterStream::~FilterStream() { setWrappedStream(nullptr); }

void FilterStream::setWrappedStream(IStream* stream) {
    if (wrapped_ != nullptr) {
        wrapped_->setListener(nullptr);
        delete wrapped_;
    }
    wrapped_ = stream;
    if (wrapped_ != nullptr) wrapped_->setListener(this);
}

void FilterStream::notifyStatusReceived(int code, const char* message) {
    if (IStreamListener* l = listener()) l->notifyStatusReceived(code, message);
}
void FilterStream::notifyBareEvent() {
    if (IStreamListener* l = listener()) l->notifyBareEvent();
}
void FilterStream::notifyHeaderReceived(const char* name, const char* value) {
    if (IStreamListener* l = listener()) l->notifyHeaderReceived(name, value);
}
void FilterStream::notifyDataReceived(const char* data, int length) {
    if (IStreamListener* l = listener()) l->notifyDataReceived(data, length);
}
void FilterStream::notifyDone() {
    if (IStreamListener* l = listener()) l->notifyDone();
}

void FilterStream::setRequest(const NetworkRequest& request) {
    if (wrapped_ != nullptr) wrapped_->setRequest(request);
}
int FilterStream::open() { return wrapped_ != nullptr ? wrapped_->open() : -1; }
int FilterStream::cancel() { return wrapped_ != nullptr ? wrapped_->cancel() : -1; }

void NetworkRequest::setRequestUrl(const char* url, const char* method, CachePolicy cachePolicy,
                                   TargetType targetType, double timeout) {
    initial_ = false;
    url_ = url;
    method_ = method;
    cachePolicy_ = cachePolicy;
    targetType_ = targetType;
    timeout_ = timeout;
}

void NetworkRequest::setRequestInitial(double timeout) {
    initial_ = true;
    url_.clear();
    method_.clear();
    cachePolicy_ = CachePolicy{};
    targetType_ = TargetType{1};
    timeout_ = timeout;
}

// Returns true only when both strings reach their ends together. "Content-Type" matches
// "content-type", but "Content" against "Content-Type" stops at k = 7 with b[7] still '-' and
// returns false.
bool equalsIgnoringAsciiCase(const std::string& a, const char* b) {
    std::size_t k = 0;
    for (; k < a.size() && b[k] != '\0'; ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return k == a.size() && b[k] == '\0';
}

void NetworkResponse::clear() {
    headers_.clear();
    pieces_.clear();
    held_ = 0;
    body_.clear();
}

// Only the first case-insensitive match is changed, so later duplicates keep their values. With no
// match, the header is appended.
void NetworkResponse::setHeader(const char* name, const char* value) {
    for (Header& h : headers_)
        if (equalsIgnoringAsciiCase(h.first, name)) {
            h.second = value;
            return;
        }
    addHeader(name, value);
}

// Removes only the first match. Returning at once also avoids using the erased iterator.
void NetworkResponse::removeHeader(const char* name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it)
        if (equalsIgnoringAsciiCase(it->first, name)) {
            headers_.erase(it);
            return;
        }
}

// Joins the pieces only while body_ is empty, reserving held_ bytes, which is the sum of all
// appended lengths.
const std::string& NetworkResponse::body() {
    if (body_.empty() && !pieces_.empty()) {
        body_.reserve(held_);
        for (const std::string& p : pieces_) body_ += p;
    }
    return body_;
}

// Null data and nonpositive lengths are ignored. The length form of the string constructor keeps
// embedded zero bytes.
void NetworkResponse::appendData(const char* data, int length) {
    if (data == nullptr || length <= 0) return;
    pieces_.emplace_back(data, static_cast<std::size_t>(length));
    held_ += static_cast<std::size_t>(length);
}

// Only the first Content-Type header is examined, and "charset=" is searched case-sensitively.
// Everything after it is kept and trimmed: "charset= utf-8 " gives "utf-8", but "charset=utf-8;
// q=1" gives "utf-8; q=1". An empty result is not cached, so the headers are scanned again on the
// next call.
const std::string& NetworkResponse::charset() {
    if (!charset_.empty()) return charset_;
    for (const Header& h : headers_) {
        if (!equalsIgnoringAsciiCase(h.first, "Content-Type")) continue;
        const std::size_t at = h.second.find("charset=");
        if (at != std::string::npos) {
            std::string value = h.second.substr(at + 8);
            auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
            while (!value.empty() && space(value.back())) value.pop_back();
            std::size_t start = 0;
            while (start < value.size() && space(value[start])) ++start;
            charset_ = value.substr(start);
        }
        break;
    }
    return charset_;
}

}  // namespace Zephrin::Platform
