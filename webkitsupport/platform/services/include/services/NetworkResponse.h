// A buffered response: status, headers, body as received pieces or one flattened string, the
// URL and the charset of its Content-Type. The feed filter holds a response back in one; the
// script debugger's resource manager keeps and replays them.
#pragma once

#include <cstddef>

#include "services/MainHeap.h"

namespace Zephrin::Platform {

class NetworkResponse {
public:
    struct HeaderPair {
        char* name;   // separately allocated copies (zlibc::malloc)
        char* value;
    };
    // A piece of the body: its bytes (with a zero byte after them) and its length, so pieces
    // holding zero bytes survive flattening, cutting and replay.
    struct Piece {
        char* data;
        int length;
    };

    NetworkResponse() = default;
    ~NetworkResponse();
    NetworkResponse(const NetworkResponse&) = delete;
    NetworkResponse& operator=(const NetworkResponse&) = delete;

    // Status, headers and body go; url, charset, load state and piece size stay.
    void clear();

    int statusCode() const { return statusCode_; }
    void setStatusCode(int code) { statusCode_ = code; }
    const char* statusText() const { return statusText_; }
    // A null text leaves the field unchanged.
    void setStatusText(const char* text);
    int loadState() const { return loadState_; }
    void setLoadState(int state) { loadState_ = state; }

    const HeapVector<HeaderPair>& headers() const { return headers_; }
    void addHeader(const char* name, const char* value);
    // The first pair whose name equals this one ignoring ASCII case gets the value; else added.
    void setHeader(const char* name, const char* value);
    void removeHeader(const char* name);

    bool hasBody() const { return !pieces_.empty() || !body_.empty(); }
    // The flattened body, built from the pieces when it is empty.
    const HeapString& body();
    // Empties both forms, then the flattened body := the bytes. A negative length is refused.
    void setBody(const char* data, int length);
    // The pieces, cut from the flattened body when there are none.
    const HeapVector<Piece>& bodyChunks();
    // One more piece; a negative length or a failed allocation appends nothing.
    void appendData(const char* data, int length);
    unsigned pieceSize() const { return pieceSize_; }

    const HeapString& url() const { return url_; }
    void setUrl(const char* url);
    // The "charset=" parameter of the first Content-Type header, trimmed; empty without one.
    const HeapString& charset();

    ZEPHRIN_MAIN_HEAP_OPERATORS

private:
    void freePieces();

    char* statusText_ = nullptr;
    HeapVector<HeaderPair> headers_;
    HeapVector<Piece> pieces_;
    HeapString url_;
    HeapString body_;
    HeapString charset_;
    int statusCode_ = 0;
    int loadState_ = 0;
    unsigned pieceSize_ = 8192;
};

}  // namespace Zephrin::Platform
