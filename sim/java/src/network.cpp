/*
 * Serves the page's network streams. handle() decodes each stream request, registers a Transfer
 * under its stream id and runs it on its own thread. run() checks the request, then reads file:
 * URLs from the sandbox under root_, fetches http: URLs to a loopback host with libcurl, and fails
 * every other URL. Results go back on the data channel as a status, a header list, body pieces and
 * an end message, each carrying the handle and stream id, through send(), which waits up to ten
 * seconds for a data channel. Cancelling sets a flag that the callbacks and send check, and
 * stopAll cancels and joins every thread.
 */
#include "simjava/network.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "simhost/host.h"
#include "zlibc/stdlib.h"

namespace simjava {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

namespace {

// Accepts the HTTP token characters: digits, ASCII letters (c | 0x20 folds upper case to lower)
// and the listed symbols. The c != 0 test is needed because strchr finds the terminating NUL,
// which would otherwise pass.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// present tells a null string from an empty one, and a negative length yields an empty string.
std::string takeString(DataListReader& r, bool& present) {
    int n = 0;
    char* s = r.readString(&n);
    present = s != nullptr;
    std::string out = s == nullptr || n < 0 ? std::string() : std::string(s, static_cast<std::size_t>(n));
    zlibc::free(s);
    return out;
}

std::string lowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Percent-decoding; false for a bad escape or a decoded NUL.
bool percentDecode(const std::string& in, std::string& out) {
    // c | 0x20 lowercases letters, so 'A' and 'a' both give 10.
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // A '%' needs two hex digits after it. "%41" decodes to 'A', while "%4" at the end, "%zz"
        // or "%00" makes the whole decode fail.
        if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) return false;
        const char c = static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
        if (c == 0) return false;
        out += c;
        i += 2;
    }
    return true;
}

// Matches the lowercased path's suffix against the table in order, so "INDEX.HTM" gives text/html.
// An unknown suffix gives application/octet-stream.
const char* typeByExtension(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},      {".txt", "text/plain"},
        {".css", "text/css"},          {".js", "application/javascript"}, {".json", "application/json"},
        {".xml", "application/xml"},   {".png", "image/png"},      {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    };
    const std::string lower = lowerAscii(path);
    for (const auto& [ext, type] : kTypes) {
        const std::size_t n = std::strlen(ext);
        if (lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0) return type;
    }
    return "application/octet-stream";
}

}  // namespace

// The name must be a nonempty token, and the value must hold no CR, LF or NUL. The length-3 string
// puts the NUL into the search set instead of ending it.
bool requestHeaderAllowed(const std::string& name, const std::string& value) {
    return isToken(name) && value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Reads the fields in wire order: player id, stream id, URL, method, cache policy, target type and
// timeout. Name/value header pairs follow until a null name, then either one byte array or a list
// of parts ending at kind 0. complete is false when a read ran past the payload, and run() answers
// that with "bad request".
StreamRequest decodeStreamRequest(const std::vector<std::uint8_t>& payload, bool multipart) {
    StreamRequest q;
    void* copy = zlibc::malloc(payload.empty() ? 1 : payload.size());
    if (copy == nullptr) return q;
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    DataListReader r(copy, payload.size());
    q.playerId = r.readInt32();
    q.streamId = r.readInt32();
    bool urlPresent = false, methodPresent = false;
    q.url = takeString(r, urlPresent);
    q.method = takeString(r, methodPresent);
    // Only a request with both URL and method null is marked initial; empty strings do not count.
    q.initial = !urlPresent && !methodPresent;
    q.cachePolicy = r.readInt32();
    q.targetType = r.readInt32();
    q.timeout = r.readDouble();
    for (;;) {
        bool present = false;
        std::string name = takeString(r, present);
        // A position beyond the payload size means the read ran off the end, which also ends the
        // header list.
        if (!present || r.position() > payload.size()) break;
        std::string value = takeString(r, present);
        q.headers.emplace_back(std::move(name), std::move(value));
    }
    if (!multipart) {
        int n = 0;
        std::uint8_t* bytes = r.readByteArray(&n);
        // A null array means no body. An empty but present array still sets hasBody.
        if (bytes != nullptr) {
            q.hasBody = true;
            q.parts.push_back({true, std::vector<std::uint8_t>(bytes, bytes + (n > 0 ? n : 0)), {}});
        }
        zlibc::free(bytes);
    } else {
        for (;;) {
            const std::int32_t kind = r.readInt32();
            // Kind 1 is a data part and kind 2 a file part named in UTF-16. Any other kind returns
            // at once, before complete is computed.
            if (kind == 0 || r.position() > payload.size()) break;
            StreamRequest::Part part;
            if (kind == 1) {
                int n = 0;
                std::uint8_t* bytes = r.readByteArray(&n);
                if (bytes != nullptr && n > 0) part.data.assign(bytes, bytes + n);
                zlibc::free(bytes);
            } else if (kind == 2) {
                int n = 0;
                char16_t* name = r.readWideString(&n);
                part.isData = false;
                if (name != nullptr && n > 0) part.fileName.assign(name, static_cast<std::size_t>(n));
                zlibc::free(name);
            } else {
                return q;  // unknown kind: malformed
            }
            q.parts.push_back(std::move(part));
        }
        // A multipart request always counts as having a body, even with no parts.
        q.hasBody = true;
    }
    q.complete = r.position() <= payload.size();
    return q;
}

// Holds per-stream state shared by the worker thread running the transfer, libcurl's callbacks and
// the threads that cancel it. Only cancelled is atomic, because it is set from other threads while
// the worker reads it.
struct NetworkService::Transfer {
    std::int32_t handle = 0;
    std::int32_t streamId = 0;
    std::atomic<bool> cancelled{false};
    // Tells onBody and serveHttp whether the status and headers still need to be sent.
    bool statusSent = false;
    // The http road's state.
    int code = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    // Running total of header bytes across all responses, interim ones included, checked against
    // kMaxHeaderBytes.
    std::size_t headerBytes = 0;
    // Set by a callback that aborts the transfer; serveHttp prefers it to libcurl's own error
    // text.
    std::string failure;
    NetworkService* service = nullptr;
};

// Builds each outbound stream message. Every payload starts with the transfer's handle and stream
// id, and every message goes through NetworkService::send.
struct TransferAccess {
    static DataListWriter& ids(NetworkService::Transfer& t, DataListWriter& w) {
        w.writeInt32(t.handle);
        w.writeInt32(t.streamId);
        return w;
    }
    static void status(NetworkService::Transfer& t, int code, const std::string& text) {
        DataListWriter w;
        ids(t, w).writeInt32(code);
        w.writeString(static_cast<int>(text.size()), text.data());
        t.service->send(t, 0x100, w);
        t.statusSent = true;
    }
    static void headers(NetworkService::Transfer& t, const std::vector<std::pair<std::string, std::string>>& list) {
        DataListWriter w;
        // The count is the number of strings, two per header, so three headers write 6.
        ids(t, w).writeInt32(static_cast<std::int32_t>(list.size() * 2));
        for (const auto& [name, value] : list) {
            w.writeString(static_cast<int>(name.size()), name.data());
            w.writeString(static_cast<int>(value.size()), value.data());
        }
        t.service->send(t, 0x101, w);
    }
    static bool data(NetworkService::Transfer& t, const std::uint8_t* bytes, std::size_t n) {
        // Sends the body in pieces of at most kPieceSize bytes, so a body of two and a half pieces
        // goes as two full pieces, then a half one. An empty body sends nothing and returns true.
        // A failed send stops the rest and returns false, so the caller skips the end message.
        for (std::size_t at = 0; at < n; at += NetworkService::kPieceSize) {
            DataListWriter w;
            const std::size_t piece = std::min(NetworkService::kPieceSize, n - at);
            ids(t, w).writeByteArray(static_cast<int>(piece), bytes + at);
            if (!t.service->send(t, 0x102, w)) return false;
        }
        return true;
    }
    // Sends only the ids under the given type. 0x103 is the closing message sent after the status,
    // and serveHttp sends 0x104 before it when a failure follows the status.
    static void end(NetworkService::Transfer& t, std::uint16_t type) {
        DataListWriter w;
        t.service->send(t, type, ids(t, w));
    }
    // Status 0 and done: the transfer failed before a status.
    static void failBeforeStatus(NetworkService::Transfer& t, const std::string& why) {
        status(t, 0, why);
        end(t, 0x103);
    }
};

NetworkService::NetworkService(std::string root) : root_(std::move(root)) { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Destruction cancels and joins every transfer thread, so none outlives the service.
NetworkService::~NetworkService() { stopAll(); }

void NetworkService::setDataChannel(Channel* channel) {
    std::lock_guard guard(lock_);
    // Clearing a channel that was set marks the data side as ended, so waiting sends give up at
    // once instead of after ten seconds. Every change wakes the waiters.
    if (channel == nullptr && data_ != nullptr) dataEnded_ = true;
    data_ = channel;
    dataReady_.notify_all();
}

void NetworkService::setPlayerHandle(std::int32_t playerId, std::int32_t handle) {
    std::lock_guard guard(lock_);
    handles_[playerId] = handle;
}

std::int32_t NetworkService::handleFor(std::int32_t playerId) {
    std::lock_guard guard(lock_);
    auto it = handles_.find(playerId);
    // With no handle registered, the player id itself is used as the handle.
    return it == handles_.end() ? playerId : it->second;
}

bool NetworkService::send(Transfer& t, std::uint16_t type, DataListWriter& payload) {
    std::unique_lock guard(lock_);
    // Waits at most ten seconds for a data channel; a cancel or the end of the data side cuts the
    // wait short. In those cases, or on a timeout with no channel, the message is dropped and
    // false is returned. The send runs under lock_, so setDataChannel cannot swap the channel
    // during it.
    dataReady_.wait_for(guard, std::chrono::seconds(10), [&] { return data_ != nullptr || dataEnded_ || t.cancelled; });
    if (t.cancelled || data_ == nullptr) return false;
    return data_->send(type, &payload);
}

bool NetworkService::handle(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    // 0xf02 cancels the stream named by its second int32. An unknown stream id is ignored, and the
    // message is claimed either way, even if copying the payload failed.
    if (type == 0xf02) {
        void* copy = zlibc::malloc(payload.empty() ? 1 : payload.size());
        if (copy == nullptr) return true;
        if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
        DataListReader r(copy, payload.size());
        r.readInt32();
        const std::int32_t streamId = r.readInt32();
        std::lock_guard guard(lock_);
        auto it = transfers_.find(streamId);
        if (it != transfers_.end()) it->second->cancelled = true;
        return true;
    }
    // 0xf00 is a plain request and 0xf01 a multipart one; any other type is left for the next
    // handler.
    if (type != 0xf00 && type != 0xf01) return false;
    StreamRequest request = decodeStreamRequest(payload, type == 0xf01);
    auto transfer = std::make_shared<Transfer>();
    transfer->handle = handleFor(request.playerId);
    transfer->streamId = request.streamId;
    transfer->service = this;
    std::lock_guard guard(lock_);
    // A repeated stream id replaces the map entry. run() later erases an entry only if it still
    // holds its own transfer, so an older transfer that finishes does not remove the newer one.
    transfers_[request.streamId] = transfer;
    // The thread holds the shared_ptr, so the Transfer lives until run() returns even after its
    // map entry is gone. Threads are joined only in stopAll.
    threads_.emplace_back([this, transfer, request = std::move(request)]() mutable { run(transfer, std::move(request)); });
    return true;
}

void NetworkService::stopAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        for (auto& [id, t] : transfers_) t->cancelled = true;
        // The threads are swapped out under lock_ and joined after the lock is released, because
        // each worker needs lock_ to send and to remove itself.
        threads.swap(threads_);
        dataReady_.notify_all();
    }
    for (auto& t : threads) t.join();
}

void NetworkService::run(std::shared_ptr<Transfer> transfer, StreamRequest request) {
    Transfer& t = *transfer;
    // The checks run in this order: a truncated request, then any disallowed header, then the
    // scheme. The scheme is compared case-insensitively, so "FILE:" and "Http:" both match.
    if (!request.complete) {
        TransferAccess::failBeforeStatus(t, "bad request");
    } else if (std::any_of(request.headers.begin(), request.headers.end(),
                           [](const auto& h) { return !requestHeaderAllowed(h.first, h.second); })) {
        TransferAccess::failBeforeStatus(t, "bad request header");
    } else if (lowerAscii(request.url).rfind("file:", 0) == 0) {
        serveFile(t, request);
    } else if (lowerAscii(request.url).rfind("http:", 0) == 0) {
        serveHttp(t, request);
    } else {
        TransferAccess::failBeforeStatus(t, "unsupported URL");
    }
    std::lock_guard guard(lock_);
    auto it = transfers_.find(t.streamId);
    if (it != transfers_.end() && it->second == transfer) transfers_.erase(it);
}

bool NetworkService::readSandboxFile(const std::string& path, std::vector<std::uint8_t>& out, int& error) {
    const int fd = simhost::openConfined(root_, path.c_str(), O_RDONLY, 0);
    // On failure, error keeps the errno from the open.
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st {};
    // A directory, or a failing fstat, both report EISDIR.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = EISDIR;
        ::close(fd);
        return false;
    }
    out.clear();
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Reads the whole file in 64 KiB chunks and retries reads that a signal interrupted. End
        // of file returns true with error 0, and a read error returns false with its errno.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            ::close(fd);
            return n == 0;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

void NetworkService::serveFile(Transfer& t, const StreamRequest& request) {
    std::string rest = request.url.substr(5);
    if (rest.rfind("//", 0) == 0) {
        const std::size_t slash = rest.find('/', 2);
        const std::string host = lowerAscii(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
        if (!host.empty() && host != "localhost") {
            TransferAccess::failBeforeStatus(t, "host not allowed");
            return;
        }
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    // The query and fragment are cut before percent-decoding, so "%3F" stays part of the file
    // name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    if (!percentDecode(rest, path)) {
        TransferAccess::failBeforeStatus(t, "bad request");
        return;
    }
    std::vector<std::uint8_t> body;
    int error = 0;
    if (!readSandboxFile(path, body, error)) {
        // ENOENT and ENOTDIR answer 404, and any other failure answers 403, a directory included
        // through EISDIR. Both answers carry an empty body and Content-Length 0.
        const bool missing = error == ENOENT || error == ENOTDIR;
        TransferAccess::status(t, missing ? 404 : 403, missing ? "Not Found" : "Forbidden");
        TransferAccess::headers(t, {{"Content-Length", "0"}});
        TransferAccess::end(t, 0x103);
        return;
    }
    TransferAccess::status(t, 200, "OK");
    TransferAccess::headers(t, {{"Content-Type", typeByExtension(path)}, {"Content-Length", std::to_string(body.size())}});
    // The end message is sent only if every body piece was sent.
    if (TransferAccess::data(t, body.data(), body.size())) TransferAccess::end(t, 0x103);
}

namespace {

using T = NetworkService::Transfer;

// The status line and the header lines of the final response; interim (1xx) blocks are skipped.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<T*>(user);
    const std::size_t n = size * count;
    // Returning a count other than n makes libcurl abort the transfer. A cancel does this, and so
    // does exceeding the header limit, which also leaves a reason in failure.
    if (t.cancelled) return 0;
    t.headerBytes += n;
    if (t.headerBytes > NetworkService::kMaxHeaderBytes) {
        t.failure = "response headers too large";
        return 0;
    }
    std::string line(data, n);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        line.resize(line.size() - 2);
    else if (!line.empty() && line.back() == '\n')
        line.pop_back();
    // A status line starts a new response and drops the headers of any interim one. "HTTP/1.1 404
    // Not Found" gives code 404 and reason "Not Found", with control characters removed from the
    // reason.
    if (line.rfind("HTTP/", 0) == 0) {
        t.headers.clear();
        const std::size_t sp = line.find(' ');
        t.code = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        const std::size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
        t.reason.clear();
        if (sp2 != std::string::npos)
            for (char c : line.substr(sp2 + 1))
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) t.reason += c;
        return n;
    }
    if (line.empty()) {
        // The blank line ends a header block. For an interim code such as 100 nothing is sent;
        // otherwise the status and the collected headers go out.
        if (t.code >= 100 && t.code < 200) return n;  // an interim response
        TransferAccess::status(t, t.code, t.reason);
        TransferAccess::headers(t, t.headers);
        return n;
    }
    // Skips continuation lines, lines with a stray CR, lines without a colon and names that are
    // not tokens. The value is trimmed of spaces and tabs at both ends.
    if (line[0] == ' ' || line[0] == '\t' || line.find('\r') != std::string::npos) return n;  // folding, bare CR
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!isToken(name)) return n;
    const std::size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    t.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<T*>(user);
    const std::size_t n = size * count;
    if (t.cancelled) return 0;
    // If body data arrives before any status was sent, the status and headers are sent first.
    if (!t.statusSent) {
        TransferAccess::status(t, t.code, t.reason);
        TransferAccess::headers(t, t.headers);
    }
    // Returning 0 after a failed send aborts the transfer.
    return TransferAccess::data(t, reinterpret_cast<const std::uint8_t*>(data), n) ? n : 0;
}

// A nonzero return aborts the transfer, so a cancel takes effect at the next progress check even
// while no data flows.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<T*>(user)->cancelled ? 1 : 0;
}

bool loopbackHost(const std::string& url) {
    CURLU* u = curl_url();
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string h = lowerAscii(host);
        ok = lowerAscii(scheme) == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "::1" || h == "localhost");
    }
    // curl_free accepts null, so both strings are freed whether or not their gets ran.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

void NetworkService::serveHttp(Transfer& t, const StreamRequest& request) {
    if (!loopbackHost(request.url)) {
        TransferAccess::failBeforeStatus(t, "host not allowed");
        return;
    }
    std::string body;
    // The body is built before the request: data parts as they are, and file parts read from the
    // sandbox. A file part's name is narrowed to ASCII, with non-ASCII units becoming '?'. One
    // unreadable file fails the whole transfer before any status.
    for (const auto& part : request.parts) {
        if (part.isData) {
            body.append(part.data.begin(), part.data.end());
            continue;
        }
        std::string name;
        for (char16_t c : part.fileName) name += c < 0x80 ? static_cast<char>(c) : '?';
        std::vector<std::uint8_t> file;
        int error = 0;
        if (!readSandboxFile(name, file, error)) {
            TransferAccess::failBeforeStatus(t, "cannot read the file to send");
            return;
        }
        body.append(file.begin(), file.end());
    }
    // With no method given, a request with a body uses POST and one without uses GET.
    const std::string method = request.method.empty() ? (request.hasBody ? "POST" : "GET") : request.method;
    if (!isToken(method)) {
        TransferAccess::failBeforeStatus(t, "bad request");
        return;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        TransferAccess::failBeforeStatus(t, "no transfer");
        return;
    }
    // An empty "Expect:" stops libcurl from adding its own Expect header to a POST. A header with
    // an empty value is passed as "Name;", libcurl's form for sending it empty, since "Name:"
    // alone would remove it.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    // The timeout is the smaller of timeoutCapMs_ and the request's own timeout, which is in
    // seconds: 2.5 gives 2500 ms, and zero or a negative value keeps the cap.
    long timeout = timeoutCapMs_;
    if (request.timeout > 0 && request.timeout * 1000 < static_cast<double>(timeout))
        timeout = static_cast<long>(request.timeout * 1000);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only http is allowed, redirects are not followed and every proxy is bypassed, so the host
    // that loopbackHost checked is the one contacted. NOSIGNAL keeps libcurl from using signals
    // for timeouts in this threaded code.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress callbacks are turned on so onProgress can cancel the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (request.hasBody) {
        // libcurl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform
        // returns below.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    // HEAD uses NOBODY so no body is read. Any method other than the default for the body case is
    // set as a custom request string.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method != (request.hasBody ? "POST" : "GET"))
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // A cancelled transfer sends nothing more.
    if (t.cancelled) return;
    if (result == CURLE_OK) {
        // Sends the status and headers here if no callback has sent them yet.
        if (!t.statusSent) {
            TransferAccess::status(t, t.code, t.reason);
            TransferAccess::headers(t, t.headers);
        }
        TransferAccess::end(t, 0x103);
    } else if (t.statusSent) {
        TransferAccess::end(t, 0x104);
        TransferAccess::end(t, 0x103);
    } else {
        TransferAccess::failBeforeStatus(t, t.failure.empty() ? curl_easy_strerror(result) : t.failure);
    }
}

}  // namespace simjava
