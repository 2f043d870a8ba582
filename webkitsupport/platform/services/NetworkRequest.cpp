/*
 * Holds an outgoing network request (URL, method, cache policy, target type, timeout, body parts
 * and headers) in a heap record owned by each NetworkRequest. The setters fill the record, and the
 * getters hand out references into it. Headers are checked against the HTTP token and field-value
 * rules before they are stored. Body parts that are empty or over the size limit are dropped
 * without notice.
 */
#include "services/NetworkRequest.h"

#include <cstring>

#include "platform/Platform.h"

namespace Zephrin::Platform {

// Each NetworkRequest owns one of these, created in its constructor and deleted in its destructor.
struct NetworkRequest::Record {
    bool initial = false;
    HeapString url;
    HeapString method;
    CachePolicy cachePolicy{};
    TargetType targetType{};
    double timeout = 2147483647.0;
    HeapVector<BodyPart> parts;
    HeapVector<Header> headers;

    ZEPHRIN_MAIN_HEAP_OPERATORS
};

namespace {

// RFC 9110's token characters.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z'; any other character it changes lands outside
    // that range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The zero test is needed because strchr also finds the terminating NUL.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool isValidHeaderName(const char* name, int length) {
    // An empty name is invalid, while an empty value passes isValidHeaderValue.
    if (name == nullptr || length <= 0) return false;
    for (int i = 0; i < length; ++i)
        if (!isTokenChar(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool isValidHeaderValue(const char* value, int length) {
    if (value == nullptr || length < 0) return false;
    for (int i = 0; i < length; ++i)
        if (value[i] == '\r' || value[i] == '\n' || value[i] == 0) return false;
    return true;
}

NetworkRequest::NetworkRequest() : record_(new Record) {
    if (record_ == nullptr) std::abort();  // the out-of-memory chain gave up
}

NetworkRequest::~NetworkRequest() { delete record_; }

void NetworkRequest::setRequestUrl(const char* url, const char* method, CachePolicy cachePolicy,
                                   TargetType targetType, double timeout) {
    record_->initial = false;
    record_->url = url == nullptr ? "" : url;
    record_->method = method == nullptr ? "" : method;
    record_->cachePolicy = cachePolicy;
    record_->targetType = targetType;
    record_->timeout = timeout;
}

// Clears the URL and method, resets cache policy and target type, and marks the request as the
// initial one.
void NetworkRequest::setRequestInitial(double timeout) {
    record_->initial = true;
    record_->url.clear();
    record_->method.clear();
    record_->cachePolicy = CachePolicy{0};
    record_->targetType = TargetType{1};
    record_->timeout = timeout;
}

// Replaces every body part with this one, so a refused part leaves the body empty.
void NetworkRequest::setData(const char* data, unsigned length) {
    record_->parts.clear();
    addMultipartData(data, length);
}

void NetworkRequest::addMultipartData(const char* data, unsigned length) {
    if (data == nullptr || length == 0 || length > kMaxPartLength) return;
    BodyPart part;
    part.isData = true;
    part.data.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    record_->parts.push_back(std::move(part));
}

void NetworkRequest::addMultipartFilename(const unsigned short* name, unsigned length) {
    // The limit counts bytes, and each UTF-16 unit takes two.
    if (name == nullptr || length == 0 || length > kMaxPartLength / 2) return;
    BodyPart part;
    part.isData = false;
    part.fileName.assign(reinterpret_cast<const char16_t*>(name), reinterpret_cast<const char16_t*>(name) + length);
    record_->parts.push_back(std::move(part));
}

void NetworkRequest::addHeader(const char* name, const char* value) {
    // A null pointer gets length -1, which both checks reject.
    const int nameLength = name == nullptr ? -1 : static_cast<int>(std::strlen(name));
    const int valueLength = value == nullptr ? -1 : static_cast<int>(std::strlen(value));
    if (!isValidHeaderName(name, nameLength) || !isValidHeaderValue(value, valueLength)) {
        log(WarningLevel, "NetworkRequest::addHeader refused a header that cannot go on the wire");
        return;
    }
    record_->headers.push_back(Header{HeapString(name), HeapString(value)});
}

bool NetworkRequest::isInitial() const { return record_->initial; }
const HeapString& NetworkRequest::url() const { return record_->url; }
const HeapString& NetworkRequest::method() const { return record_->method; }
NetworkRequest::CachePolicy NetworkRequest::cachePolicy() const { return record_->cachePolicy; }
NetworkRequest::TargetType NetworkRequest::targetType() const { return record_->targetType; }
double NetworkRequest::timeout() const { return record_->timeout; }
const HeapVector<NetworkRequest::BodyPart>& NetworkRequest::parts() const { return record_->parts; }
const HeapVector<NetworkRequest::Header>& NetworkRequest::headers() const { return record_->headers; }

}  // namespace Zephrin::Platform
