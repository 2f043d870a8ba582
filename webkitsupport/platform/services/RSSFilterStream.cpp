/*
 * Sits in a response stream and turns RSS and Atom feeds into HTML pages. While the type is
 * unknown (mode_ 0), headers are held in response_. decide then picks a parser from the sniffed
 * MIME type and the Content-Type header, or else switches to pass-through (mode_ 1) and forwards
 * what it held. In feed modes the body is held up to kMaxHeldBody. At the end, transcode converts
 * it to UTF-8, parses it, generates HTML and rewrites the headers, and finish forwards it all.
 * Every forwarding call may destroy the stream, so each is followed by a Liveness check and an
 * early return.
 */
#include "services/RSSFilterStream.h"

#include <utility>
#include <vector>

#include "services/Feed.h"
#include "services/NetworkRequest.h"
#include "services/TextCodec.h"
#include "zlibc/stdio.h"
#include "zlibc/string.h"

namespace Zephrin::Platform {

namespace {

bool sameName(const char* a, const char* b) { return zlibc::strcasecmp(a, b) == 0; }

// Space and the ASCII controls 0x09..0x0D.
bool isSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
// The bytes the declaration reader skips: not above 0x20 as a signed byte.
bool isSkipped(char c) { return static_cast<signed char>(c) <= 0x20; }

// Only ASCII letters are folded; other bytes stay as they are.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trimmed(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && isSpace(s[a])) ++a;
    while (b > a && isSpace(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The encoding value of the declaration "<?xml " ... "?>" of `body`: the positions of its
// opening and closing quotes, false when it cannot be read.
bool declaredEncoding(const std::string& body, std::size_t& open, std::size_t& close) {
    // The declaration must start with "<?xml " including the space. In <?xml version="1.0"
    // encoding='GBK'?>, open is the index of the first ' and close the index of the second.
    const std::size_t start = body.find("<?xml ");
    if (start == std::string::npos) return false;
    const std::size_t end = body.find("?>", start + 6);
    if (end == std::string::npos) return false;
    std::size_t at = body.find("encoding", start + 6);
    if (at == std::string::npos || at > end) return false;
    at += 8;
    while (at < body.size() && isSkipped(body[at])) ++at;
    if (at >= body.size() || body[at] != '=') return false;
    ++at;
    while (at < body.size() && isSkipped(body[at])) ++at;
    if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) return false;
    const std::size_t quote = body.find(body[at], at + 1);
    // An empty value, or one whose closing quote lies beyond "?>", is not read.
    if (quote == std::string::npos || quote == at + 1 || quote > end) return false;
    open = at;
    close = quote;
    return true;
}

// The charset token of a header's charset parameter: quotes and further parameters cut off.
std::string charsetToken(const std::string& value) {
    // " \"utf-8\"; x=y" loses its quotes and becomes "utf-8", and an unquoted "utf-8; x=y" stops
    // at the ';'.
    std::string v = trimmed(value);
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
        const std::size_t q = v.find(v[0], 1);
        v = v.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    }
    std::size_t k = 0;
    while (k < v.size() && v[k] != ';' && v[k] != ',' && !isSpace(v[k]) && v[k] != '"' && v[k] != '\'') ++k;
    return v.substr(0, k);
}

// The standalone pseudo-attribute of a declaration (" standalone='yes'"), or "".
std::string standaloneOf(const std::string& declaration) {
    const std::size_t at = declaration.find("standalone");
    if (at == std::string::npos) return "";
    std::size_t k = at + 10;
    while (k < declaration.size() && isSkipped(declaration[k])) ++k;
    if (k >= declaration.size() || declaration[k] != '=') return "";
    ++k;
    while (k < declaration.size() && isSkipped(declaration[k])) ++k;
    if (k >= declaration.size() || (declaration[k] != '"' && declaration[k] != '\'')) return "";
    const std::size_t q = declaration.find(declaration[k], k + 1);
    if (q == std::string::npos) return "";
    const std::string value = declaration.substr(k + 1, q - k - 1);
    if (value != "yes" && value != "no") return "";
    // The result uses double quotes whatever quote the source used, and values other than yes or
    // no are dropped.
    return " standalone=\"" + value + "\"";
}

}  // namespace

std::string feedBodyCharset(const std::string& body) {
    std::size_t open = 0, close = 0;
    // A declared encoding wins over the language guess.
    if (declaredEncoding(body, open, close)) return body.substr(open + 1, close - open - 1);
    const std::size_t start = body.find("<language>");
    if (start == std::string::npos) return "";
    const std::size_t end = body.find("</language>", start + 10);
    if (end == std::string::npos) return "";
    std::size_t a = start + 10, b = end;
    while (a < b && isSkipped(body[a])) ++a;
    while (b > a && isSkipped(body[b - 1])) --b;
    const std::string language = lowered(body.substr(a, b - a));
    // The language is compared after trimming and lower-casing, so "EN-US" matches too.
    if (language == "en" || language == "en-us") return "ISO-8859-1";
    if (language == "zh-cn") return "GBK";
    return "";
}

bool feedToUtf8(const std::string& body, const std::string& charset, std::string& text) {
    std::string prefix;
    std::size_t from = 0;
    const std::size_t start = body.find("<?xml ");
    if (start != std::string::npos) {
        const std::size_t end = body.find("?>", start + 6);
        // A declaration without "?>" is the only failing case; every other path returns true.
        if (end == std::string::npos) return false;
        std::size_t open = 0, close = 0;
        if (declaredEncoding(body, open, close)) {
            // Keeps everything up to the opening quote and from the closing quote to "?>", so only
            // the encoding value changes to UTF-8.
            prefix = body.substr(0, open + 1) + "UTF-8" + body.substr(close, end + 2 - close);
        } else {
            // A declaration without an encoding: written anew with a version, the encoding, and
            // its standalone declaration, in the order XML requires.
            prefix = body.substr(0, start) + "<?xml version=\"1.0\" encoding=\"UTF-8\"" +
                     standaloneOf(body.substr(start, end - start)) + "?>";
        }
        // Conversion starts after the declaration, and any text before the declaration stays
        // unconverted in the prefix.
        from = end + 2;
    } else {
        prefix = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    }
    const char* source = body.data() + from;
    const char* sourceEnd = body.data() + body.size();
    TextCodec::Encoding codec{};
    // A charset the codec does not know is read as ISO-8859-1.
    bool ok = TextCodec::getEncoding(charset.c_str(), codec) || TextCodec::getEncoding("ISO-8859-1", codec);
    std::string output;
    if (ok) {
        // One unit per source byte, plus one.
        std::vector<unsigned short> units(static_cast<std::size_t>(sourceEnd - source) + 1);
        const char* s = source;
        unsigned short* u = units.data();
        // decode moves u past the last unit it wrote, so u - units.data() is the number of units
        // produced.
        ok = TextCodec::decode(codec.id, s, sourceEnd, u, units.data() + units.size()) == TextCodec::Ok;
        if (ok) {
            const TextCodec::Encoding utf8{nullptr, TextCodec::findEncoding("UTF-8")};
            // Three bytes for each unit at most (a surrogate pair needs four for two).
            output.resize(3 * static_cast<std::size_t>(u - units.data()) + 1);
            const unsigned short* e = units.data();
            char* o = output.data();
            ok = TextCodec::encode(utf8.id, e, u, o, output.data() + output.size()) == TextCodec::Ok;
            output.resize(static_cast<std::size_t>(o - output.data()));
        }
    }
    if (!ok) {
        // A lossy copy of the whole text: ASCII kept, every other byte "?".
        output.clear();
        for (const char* p = source; p < sourceEnd; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            // NUL bytes become "?" as well.
            output += c >= 0x01 && c <= 0x7F ? static_cast<char>(c) : '?';
        }
    }
    text = prefix + output;
    return true;
}

RSSFilterStream::RSSFilterStream(int playerHandle) : playerHandle_(playerHandle) {}

RSSFilterStream::~RSSFilterStream() {
    delete parser_;
    delete generator_;
}

// The URL kept in response_ is the base URL later given to the parser.
void RSSFilterStream::setRequest(const NetworkRequest& request) {
    response_.setUrl(request.url().c_str());
    FilterStream::setRequest(request);
}

void RSSFilterStream::notifyStatusReceived(int code, const char* message) {
    // A negative code or a 3xx code switches to pass-through first; the status is then forwarded
    // unless the stream died on the way.
    if ((code < 0 || (code >= 300 && code <= 399)) && !passThrough()) return;
    FilterStream::notifyStatusReceived(code, message);
}

void RSSFilterStream::notifyHeaderReceived(const char* name, const char* value) {
    if (mode_ == 1) {
        FilterStream::notifyHeaderReceived(name, value);
        return;
    }
    if (mode_ == 0) {
        // The index is taken before the header is added, so it is the position the new header
        // gets; a repeated name moves it to the latest copy.
        const int index = static_cast<int>(response_.headers().size());
        if (sameName(name, "Content-Type")) contentTypeIndex_ = index;
        else if (sameName(name, "x-qov-sniffed-mime-type")) sniffedTypeIndex_ = index;
    }
    response_.addHeader(name, value);
    // Deciding waits until both headers have been seen; otherwise the first data or the end
    // triggers it.
    if (mode_ == 0 && contentTypeIndex_ >= 0 && sniffedTypeIndex_ >= 0) decide();
}

void RSSFilterStream::notifyDataReceived(const char* data, int length) {
    // A false result means the stream is gone.
    if (!decide()) return;
    if (parser_ == nullptr) {
        FilterStream::notifyDataReceived(data, length);
        return;
    }
    const std::size_t more = static_cast<std::size_t>(length > 0 ? length : 0);
    // Past the limit, the held headers and pieces are forwarded first and then this chunk, and the
    // feed is no longer converted.
    if (held_ + more > kMaxHeldBody) {
        if (!passThrough()) return;
        FilterStream::notifyDataReceived(data, length);
        return;
    }
    response_.appendData(data, length);
    held_ += more;
}

void RSSFilterStream::notifyDone() {
    if (!decide()) return;
    if (parser_ != nullptr) finish();
    else FilterStream::notifyDone();
}

bool RSSFilterStream::decide() {
    if (mode_ != 0) return true;
    const auto& headers = response_.headers();
    const std::string contentType = contentTypeIndex_ >= 0 ? headers[contentTypeIndex_].value : "";
    const std::string sniffed = sniffedTypeIndex_ >= 0 ? headers[sniffedTypeIndex_].value : "";
    enum { kNone, kRss, kAtom } kind = kNone;
    std::string version;
    bool versionKnown = false;
    bool readContentType = true;
    // A sniffed type other than the two feed types overrides Content-Type, and the response is
    // treated as not a feed.
    if (!sniffed.empty()) {
        const std::string s = lowered(sniffed);
        if (s == "application/atom+xml") kind = kAtom;
        else if (s == "application/rss+xml") kind = kRss;
        else readContentType = false;
    }
    // For "application/rss+xml; version=1.0", the first part gives kind RSS and the second gives
    // version "1.0", which chooses RSS10Parser.
    if (readContentType && kind != kAtom && !contentType.empty()) {
        std::size_t at = 0;
        // The <= lets the part after the last ';' be read, and moving at past the end stops the
        // loop.
        while (at <= contentType.size()) {
            std::size_t end = contentType.find(';', at);
            if (end == std::string::npos) end = contentType.size();
            const std::string part = lowered(trimmed(contentType.substr(at, end - at)));
            at = end + 1;
            if (kind == kNone && part == "application/atom+xml") {
                kind = kAtom;
                break;
            }
            if (kind == kNone && part == "application/rss+xml") kind = kRss;
            const std::size_t equals = part.find('=');
            if (equals != std::string::npos && part.substr(0, equals) == "version") {
                version = part.substr(equals + 1);
                versionKnown = true;
            }
            if (kind != kNone && versionKnown) break;
        }
    }
    if (kind == kAtom) {
        mode_ = 4;
        parser_ = new AtomParser();
    } else if (kind == kRss && version == "1.0") {
        mode_ = 2;
        parser_ = new RSS10Parser();
    } else if (kind == kRss) {
        mode_ = 3;
        parser_ = new RSS20Parser();
    } else {
        // Not a feed: the headers held so far go out now, and later calls forward directly.
        mode_ = 1;
        return forwardHeaders();
    }
    return true;
}

bool RSSFilterStream::forwardHeaders() {
    Liveness alive(*this);
    for (std::size_t i = 0; i < response_.headers().size(); ++i) {
        const NetworkResponse::HeaderPair& h = response_.headers()[i];
        FilterStream::notifyHeaderReceived(h.name, h.value);
        if (alive.gone()) return false;
    }
    return true;
}

bool RSSFilterStream::passThrough() {
    const bool holding = mode_ != 1;
    // mode_ is set before forwarding, so a call that comes back in during forwarding takes the
    // direct path.
    mode_ = 1;
    if (!holding) return true;
    Liveness alive(*this);
    if (!forwardHeaders()) return false;
    // Body pieces are held only in feed modes, where a parser exists.
    if (parser_ != nullptr) {
        for (std::size_t i = 0; i < response_.bodyChunks().size(); ++i) {
            const NetworkResponse::Piece& piece = response_.bodyChunks()[i];
            FilterStream::notifyDataReceived(piece.data, piece.length);
            if (alive.gone()) return false;
        }
        delete parser_;
        parser_ = nullptr;
    }
    // The held response is dropped once it has been forwarded.
    response_.clear();
    held_ = 0;
    return true;
}

std::string RSSFilterStream::transcode() {
    const std::string body(response_.body().data(), response_.body().size());
    if (generator_ == nullptr) generator_ = new FeedHTMLGenerator();
    // Uses the charset parameter of Content-Type, or else a guess from the body.
    std::string charset = charsetToken(std::string(response_.charset().c_str()));
    if (charset.empty()) charset = feedBodyCharset(body);
    TextCodec::Encoding codec{};
    // Conversion is skipped only for a charset the codec knows as UTF-8.
    const bool convert = !TextCodec::getEncoding(charset.c_str(), codec) || !sameName(codec.name, "UTF-8");
    std::string converted;
    // On any failure, the original body goes out with its original headers.
    if (convert && !feedToUtf8(body, charset, converted)) return body;
    const std::string& text = convert ? converted : body;
    if (!parser_->parse(text.data(), static_cast<int>(text.size()), response_.url().c_str(), "UTF-8")) return body;
    std::string html = generator_->generate(*parser_->feed());
    // The new body is uncompressed HTML, so Content-Encoding is removed and the type and length
    // are replaced.
    response_.removeHeader("Content-Encoding");
    response_.setHeader("Content-Type", "text/html; charset=utf-8");
    response_.setHeader("x-qov-sniffed-mime-type", "text/html");
    // Large enough for any int in decimal, with sign and terminator.
    char length[16];
    zlibc::snprintf(length, sizeof length, "%d", static_cast<int>(html.size()));
    response_.setHeader("Content-Length", length);
    return html;
}

// transcode runs before any forwarding, so the headers sent are already rewritten.
void RSSFilterStream::finish() {
    const std::string body = transcode();
    Liveness alive(*this);
    if (!forwardHeaders()) return;
    FilterStream::notifyDataReceived(body.data(), static_cast<int>(body.size()));
    if (alive.gone()) return;
    FilterStream::notifyDone();
}

}  // namespace Zephrin::Platform
