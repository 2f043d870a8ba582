// The engine's description of one request (URL, method, cache policy, target type, timeout,
// extra headers, body parts), read by the streams while setRequest runs.
#pragma once

#include <cstdint>

#include "services/MainHeap.h"

namespace Zephrin::Platform {

class NetworkRequest {
public:
    enum CachePolicy : std::int32_t {};
    enum TargetType : std::int32_t {};

    struct BodyPart {
        bool isData = true;
        HeapVector<std::uint8_t> data;   // when isData
        HeapVector<char16_t> fileName;   // otherwise
    };
    struct Header {
        HeapString name;
        HeapString value;
    };

    // The longest body part a DataList byte array carries.
    static constexpr unsigned kMaxPartLength = 0x7FFFFFFF;

    NetworkRequest();
    ~NetworkRequest();
    NetworkRequest(const NetworkRequest&) = delete;
    NetworkRequest& operator=(const NetworkRequest&) = delete;

    // A null URL or method counts as empty.
    void setRequestUrl(const char* url, const char* method, CachePolicy cachePolicy, TargetType targetType,
                       double timeout);
    // The first request of a page: no URL or method, cache policy 0, target type 1.
    void setRequestInitial(double timeout);
    void setData(const char* data, unsigned length);
    // Nothing for null data, a zero length or a part longer than kMaxPartLength.
    void addMultipartData(const char* data, unsigned length);
    void addMultipartFilename(const unsigned short* name, unsigned length);
    // Refuses (logged at level 1) a null name or value, a name that is not an HTTP token, and a
    // name or value holding CR or LF.
    void addHeader(const char* name, const char* value);

    bool isInitial() const;
    const HeapString& url() const;
    const HeapString& method() const;
    CachePolicy cachePolicy() const;
    TargetType targetType() const;
    double timeout() const;
    const HeapVector<BodyPart>& parts() const;
    const HeapVector<Header>& headers() const;

    ZEPHRIN_MAIN_HEAP_OPERATORS

private:
    struct Record;
    Record* record_;
};

// Whether a header can go on the wire: the name an HTTP token, name and value without CR, LF.
bool isValidHeaderName(const char* name, int length);
bool isValidHeaderValue(const char* value, int length);

}  // namespace Zephrin::Platform
