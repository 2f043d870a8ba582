/*
 * Collects a received response: status, headers as copied C strings, and a body held either as one
 * string or as a list of pieces. Each body form is built from the other on demand. Header and
 * piece texts are allocated with zlibc::malloc and freed by clear, freePieces or removal, so each
 * pointer belongs to the response. charset reads the first Content-Type header and caches its
 * charset parameter.
 */
#include "services/NetworkResponse.h"

#include <cstring>

#include "zlibc/string.h"

namespace Zephrin::Platform {

namespace {

// Copies the text with its terminator; null is copied as "", and a failed allocation gives null.
char* copyText(const char* text) {
    if (text == nullptr) text = "";
    const std::size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(zlibc::malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, text, n + 1);
    return copy;
}

bool isBlank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

NetworkResponse::~NetworkResponse() { clear(); }

void NetworkResponse::setUrl(const char* url) {
    if (url == nullptr) url = "";
    url_.assign(url, std::strlen(url));
}

void NetworkResponse::freePieces() {
    for (Piece& p : pieces_) zlibc::free(p.data);
    pieces_.clear();
}

// Frees the status text, headers and pieces, while url_, charset_ and pieceSize_ stay as they are.
void NetworkResponse::clear() {
    statusCode_ = 0;
    zlibc::free(statusText_);
    statusText_ = nullptr;
    for (HeaderPair& h : headers_) {
        zlibc::free(h.name);
        zlibc::free(h.value);
    }
    headers_.clear();
    freePieces();
    body_.clear();
}

void NetworkResponse::setStatusText(const char* text) {
    // A null text or a failed copy keeps the old text.
    if (text == nullptr) return;
    char* copy = copyText(text);
    if (copy == nullptr) return;
    zlibc::free(statusText_);
    statusText_ = copy;
}

void NetworkResponse::addHeader(const char* name, const char* value) {
    char* n = copyText(name);
    char* v = copyText(value);
    // Stores both copies or neither.
    if (n == nullptr || v == nullptr) {
        zlibc::free(n);
        zlibc::free(v);
        return;
    }
    headers_.push_back(HeaderPair{n, v});
}

void NetworkResponse::setHeader(const char* name, const char* value) {
    for (HeaderPair& h : headers_) {
        // Names match without regard to case, and only the first match is replaced; when none
        // matches, a new header is appended.
        if (zlibc::strcasecmp(h.name, name == nullptr ? "" : name) != 0) continue;
        char* v = copyText(value);
        // Running out of memory keeps the old value.
        if (v == nullptr) return;
        zlibc::free(h.value);
        h.value = v;
        return;
    }
    addHeader(name, value);
}

void NetworkResponse::removeHeader(const char* name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (zlibc::strcasecmp(it->name, name == nullptr ? "" : name) != 0) continue;
        zlibc::free(it->name);
        zlibc::free(it->value);
        // Only the first matching header is removed, and the loop returns before the erased
        // iterator is used.
        headers_.erase(it);
        return;
    }
}

const HeapString& NetworkResponse::body() {
    // Joins the pieces only when no body is held yet; afterwards both forms exist and both are
    // kept.
    if (body_.empty() && !pieces_.empty()) {
        std::size_t total = 0;
        for (const Piece& p : pieces_) total += static_cast<std::size_t>(p.length);
        body_.reserve(total + 1);
        for (const Piece& p : pieces_) body_.append(p.data, static_cast<std::size_t>(p.length));
    }
    return body_;
}

void NetworkResponse::setBody(const char* data, int length) {
    body_.clear();
    freePieces();
    // Null data or a non-positive length leaves an empty body with no pieces.
    if (data == nullptr || length <= 0) return;
    body_.assign(data, static_cast<std::size_t>(length));
}

const HeapVector<NetworkResponse::Piece>& NetworkResponse::bodyChunks() {
    if (pieces_.empty() && !body_.empty()) {
        const std::size_t total = body_.size();
        std::size_t position = 0;
        while (position < total) {
            const std::size_t step = pieceSize_;  // read anew: the second piece may set it
            const std::size_t n = step < total - position ? step : total - position;
            appendData(body_.data() + position, static_cast<int>(n));
            // Advances by the full step, so the last, shorter piece ends the loop: 10 bytes with a
            // step of 4 give pieces of 4, 4 and 2.
            position += step;
        }
    }
    return pieces_;
}

void NetworkResponse::appendData(const char* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) return;
    // One extra byte keeps each piece NUL-terminated, and a length of 0 with null data still makes
    // an empty piece.
    auto* copy = static_cast<char*>(zlibc::malloc(static_cast<std::size_t>(length) + 1));
    if (copy == nullptr) return;
    if (length > 0) std::memcpy(copy, data, static_cast<std::size_t>(length));
    copy[length] = 0;
    // The piece size follows the first piece once a second arrives; it never becomes 0.
    if (pieces_.size() == 1 && pieces_[0].length > 0) pieceSize_ = static_cast<unsigned>(pieces_[0].length);
    pieces_.push_back(Piece{copy, length});
}

const HeapString& NetworkResponse::charset() {
    if (!charset_.empty()) return charset_;
    for (const HeaderPair& h : headers_) {
        if (zlibc::strcasecmp(h.name, "Content-Type") != 0) continue;
        // The parameter name is matched case-sensitively, and the value runs to the end of the
        // header, so "text/xml; charset=utf-8; x=y" yields "utf-8; x=y".
        const char* at = std::strstr(h.value, "charset=");
        if (at != nullptr) {
            const char* begin = at + 8;
            const char* end = begin + std::strlen(begin);
            while (begin < end && isBlank(*begin)) ++begin;
            while (end > begin && isBlank(end[-1])) --end;
            charset_.assign(begin, static_cast<std::size_t>(end - begin));
        }
        // Only the first Content-Type header is read, and an empty result is looked up again on
        // the next call.
        break;
    }
    return charset_;
}

}  // namespace Zephrin::Platform
