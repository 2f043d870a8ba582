/*
 * Serves the Java end of each bridge channel. serve() wraps a channel in a Peer, attach() installs
 * request and message handlers chosen by the channel's bridge type, and the peer's loop then runs.
 * A type 5 channel is the command channel: its pointer is shared under lock_ with the debugger and
 * geolocation services. Its messages are shown to the observer, then offered to the script,
 * network, debugger and geolocation handlers in turn, and the cases here handle what none claims.
 * A type 7 channel becomes the network service's data channel. Database keys come from a key file
 * read at construction, and datagrams in both directions are logged to a transcript when one is
 * open.
 */
#include "simjava/javaside.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "simjava/deviceinfo.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"
#include "ztools/output.h"

namespace simjava {

using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::DataListWriter;

namespace {

// Keeps UTF-16 units below 0x80 and turns every other unit into '?'. Two paths that differ only in
// non-ASCII characters therefore narrow to the same string.
std::string narrow(const char16_t* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// Zeroes key bytes (an empty vector may have no storage at all).
void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// A key: an even number of hex digits, at least two.
bool parseHex(const std::string& hex, std::vector<std::uint8_t>& out) {
    // For example, "0aFF" gives the bytes 0x0a and 0xff. Bytes decoded before a bad digit stay in
    // out, which the caller wipes.
    if (hex.empty() || hex.size() % 2 != 0) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

}  // namespace

// Splits one line on whitespace into path, hex key and header length, and returns an empty string
// on success or a message otherwise. A blank line, or one whose first field starts with '#',
// returns empty with path cleared, so the caller skips it. For example, "db/a.db 00ff 1024" sets
// path db/a.db, the bytes 0x00 0xff and headerLength 1024.
std::string parseKeyLine(const std::string& line, std::string& path, JavaSide::Key& key) {
    std::istringstream fields(line);
    std::string hex, length, extra;
    if (!(fields >> path) || path[0] == '#') {
        path.clear();
        return "";
    }
    if (!(fields >> hex >> length) || (fields >> extra)) return "wants three fields, PATH HEX-KEY HEADER-LENGTH";
    if (!parseHex(hex, key.bytes)) return "the key is not an even number of hex digits";
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(length.c_str(), &end, 10);
    // strtoll would accept a sign, so the first character must be a digit, the whole field must be
    // consumed and the value must fit in int32. "+5", "-0" and "0x10" are all rejected.
    if (*end != 0 || errno != 0 || value < 0 || value > INT32_MAX || !std::isdigit(static_cast<unsigned char>(length[0])))
        return "the header length is not a number from 0 to 2147483647";
    key.headerLength = static_cast<std::int32_t>(value);
    return "";
}

// Without a key file nothing is read. A file that cannot be opened leaves keysLoaded_ false. A bad
// line also wipes and drops every key read so far and stops the loop, so the keys load all or
// nothing.
JavaSide::JavaSide(std::string root, const std::string& keyFile)
    : root_(std::move(root)), network_(root_) {
    if (!keyFile.empty()) {
        std::ifstream in(keyFile);
        keysLoaded_ = static_cast<bool>(in);
        std::string line;
        for (int number = 1; keysLoaded_ && std::getline(in, line); ++number) {
            std::string path;
            Key key;
            const std::string problem = parseKeyLine(line, path, key);
            // Each raw line is zeroed once parsed, since it held a key in hex.
            explicit_bzero(line.data(), line.size());
            if (!problem.empty()) {
                keyFileProblem_ = "line " + std::to_string(number) + ": " + problem;
                keysLoaded_ = false;
                wipeKeys();
                wipe(key.bytes);
            } else if (!path.empty()) {
                // A repeated path replaces the earlier key. The local copy is wiped because the
                // map holds its own copy.
                keys_[path] = key;
                wipe(key.bytes);
            }
        }
    }
}

// Opened without waiting: a FIFO without a reader would block the open until one comes (it is
// refused with ENXIO instead), and so would some devices. Writes then wait as usual.
bool JavaSide::openTranscript(const std::string& path) {
    transcriptPath_ = path;
    // The file is not truncated here; beginTranscript does that for a regular file. The mode 0666
    // is still subject to the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        transcriptError_ = errno;
        return false;
    }
    // Blocking mode is restored so later writes wait instead of failing. On any failure here the
    // descriptor is closed and errno is kept in transcriptError_.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (transcript_ = ::fdopen(fd, "w")) == nullptr) {
        transcriptError_ = errno;
        ::close(fd);
        return false;
    }
    return true;
}

bool JavaSide::beginTranscript() {
    // With no transcript open, the result is false only if openTranscript recorded an error.
    if (transcript_ == nullptr) return transcriptError_ == 0;
    struct stat st;
    const int fd = ::fileno(transcript_);
    // Only a regular file is truncated to zero; a FIFO or device is written as is.
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
        transcriptError_ = errno;
        return false;
    }
    return true;
}

void JavaSide::wipeKeys() {
    for (auto& [path, key] : keys_) wipe(key.bytes);
    keys_.clear();
}

JavaSide::~JavaSide() {
    network_.stopAll();
    if (transcript_ != nullptr) std::fclose(transcript_);
    wipeKeys();
}

std::map<std::string, std::string> JavaSide::cookies() {
    std::lock_guard guard(lock_);
    return cookies_;
}

// An exact path match wins. Otherwise a "*" entry serves every other path, and with neither the
// result is null.
const JavaSide::Key* JavaSide::keyFor(const std::string& path) const {
    auto it = keys_.find(path);
    if (it == keys_.end()) it = keys_.find("*");
    return it == keys_.end() ? nullptr : &it->second;
}

// The database layer never creates files: the Java side makes a missing one, with its plain
// header, when it hands out that file's key. Only paths inside the sandbox.
void JavaSide::makeDatabaseFile(const std::string& path, std::int32_t headerLength) {
    namespace fs = std::filesystem;
    // Both sides are made canonical, so ".." steps and symlinks in existing parts are resolved
    // before the check. relative_path drops a leading '/', so "/db/a" lands at root_/db/a.
    const fs::path base = fs::weakly_canonical(root_);
    const fs::path target = fs::weakly_canonical(base / fs::path(path).relative_path());
    const auto rel = target.lexically_relative(base);
    // An empty result means no relative path exists, and a first element of ".." means the target
    // lies outside root_. Both cases return without creating anything.
    if (rel.empty() || *rel.begin() == "..") return;
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    // O_EXCL leaves an existing file untouched, so the header is written only when the file is
    // first created. O_NOFOLLOW refuses a symlink as the last component.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The header is headerLength zero bytes, so 1024 gives a new file of 1024 zeros, and a
    // negative length gives an empty file.
    const std::vector<std::uint8_t> header(static_cast<std::size_t>(headerLength > 0 ? headerLength : 0));
    if (!header.empty() && ::write(fd, header.data(), header.size()) < 0) std::perror("zephrin-java: header");
    ::close(fd);
}

// Writes the header length, then the key bytes. With no key for the path it writes 0 and an empty
// array. Finding a key also creates the database file if it is missing.
void JavaSide::answerKey(DataListWriter& out, const std::string& path) {
    const Key* key = keyFor(path);
    if (key == nullptr) {
        out.writeInt32(0);
        out.writeByteArray(0, "");
        return;
    }
    makeDatabaseFile(path, key->headerLength);
    out.writeInt32(key->headerLength);
    out.writeByteArray(static_cast<int>(key->bytes.size()), key->bytes.data());
}

void JavaSide::record(int bridgeType, const char* direction, const Channel::Received& d) {
    // Only a large datagram's payload length is logged. Any other datagram logs the fixed 24,
    // matching the outbound lines that serve records.
    record(bridgeType, direction, d.header, d.header.isLarge() ? d.payload.size() : std::size_t{24});
}

void JavaSide::record(int bridgeType, const char* direction, const BridgeDatagram& header, std::size_t size) {
    // The unlocked null check is only a fast exit. The line is written under lock_ so that
    // concurrent callers do not interleave lines.
    if (transcript_ == nullptr) return;
    std::lock_guard guard(lock_);
    const char* kind = header.isSystem() ? "system" : !header.hasRequestId() ? "message"
                                                     : header.isReply()       ? "reply"
                                                                              : "request";
    // After the first write error nothing more is written, so the failure is reported once.
    if (transcriptError_ != 0) return;
    // Each line holds the bridge type, direction, kind, message type in hex and size, as in "5 in
    // request 0x100 24".
    std::fprintf(transcript_, "%d %s %s 0x%x %zu\n", bridgeType, direction, kind, header.type(), size);
    if (const int error = ztools::flushStream(transcript_); error != 0) {
        transcriptError_ = error;
        ztools::reportWriteFailure("the transcript " + transcriptPath_, error);
    }
}

// Logs a connect request, then its acknowledgement, both as system datagrams at the inline size.
void JavaSide::recordHandshake(int bridgeType) {
    BridgeDatagram request, acknowledgement;
    request.setSystem(true);
    request.setType(ChannelDatagram::kSystemConnect);
    acknowledgement.setSystem(true);
    acknowledgement.setType(ChannelDatagram::kSystemConnectAck);
    record(bridgeType, "in", request, ChannelDatagram::kInlineSize);
    record(bridgeType, "out", acknowledgement, ChannelDatagram::kInlineSize);
}

void JavaSide::attach(Peer& peer, int bridgeType, int nativePid) {
    // Requests are always answered with true. On type 5 the script gets the first chance to fill
    // the reply, then 0x100 is answered with the database key for the narrowed path. Any other
    // request returns with nothing written to reply.
    peer.onRequest([this, bridgeType](Peer& p, const Peer::Received& r, DataListWriter& reply) {
        record(bridgeType, "in", r);
        if (bridgeType == 5 && script_.answer(p, r, reply)) return true;
        if (bridgeType == 5 && r.header.type() == 0x100) {
            auto reader = r.reader();
            // The leading int32 is read and discarded here and in the message cases below; the
            // fields that are used follow it.
            reader->readInt32();
            int n = 0;
            char16_t* path = reader->readWideString(&n);
            answerKey(reply, path == nullptr ? "" : narrow(path, n));
            zlibc::free(path);
        }
        return true;
    });
    // A type 7 channel becomes the network service's data channel. A type 5 channel becomes the
    // command channel shared with the debugger and geolocation services, set under lock_ so that
    // pullPageData and serve's teardown see it consistently.
    if (bridgeType == 7) network_.setDataChannel(&peer.channel());
    if (bridgeType == 5) {
        std::lock_guard guard(lock_);
        command_ = &peer.channel();
        debugger_.setCommandChannel(command_);
        geolocation_.setCommandChannel(command_);
    }
    peer.onMessage([this, bridgeType, nativePid](Peer& p, const Peer::Received& m) {
        record(bridgeType, "in", m);
        // Only the command channel's messages go further than the transcript. The first handler
        // that returns true ends the message's handling, so the order of these calls decides who
        // sees it.
        if (bridgeType != 5) return;
        if (observer_) observer_(m);
        if (script_.note(m)) return;
        if (network_.handle(m.header.type(), m.payload)) return;
        if (debugger_.handle(m.header.type(), m.payload)) return;
        if (geolocation_.handle(m)) return;
        auto reader = m.reader();
        DataListWriter out;
        switch (m.header.type()) {
        case 0xe01:
        case 0xe03: {
            reader->readInt32();
            const std::int32_t handle = reader->readInt32();
            std::lock_guard guard(lock_);
            // pageData_[handle] creates an entry on first use. 0xe01 appends one piece of bytes
            // and counts it, and 0xe03 marks the end and whether it failed.
            PageData& d = pageData_[handle];
            if (m.header.type() == 0xe01) {
                int n = 0;
                std::uint8_t* bytes = reader->readByteArray(&n);
                if (bytes != nullptr && n > 0) d.bytes.insert(d.bytes.end(), bytes, bytes + n);
                zlibc::free(bytes);
                ++d.pieces;
            } else {
                d.ended = true;
                d.failed = reader->readUInt8() != 0;
            }
            break;
        }
        // 0x101 is the message form of the key request. The answer is posted back as 0x102 with
        // the handle first, then the same fields as the 0x100 reply.
        case 0x101: {
            reader->readInt32();
            const std::int32_t handle = reader->readInt32();
            int n = 0;
            char16_t* path = reader->readWideString(&n);
            out.writeInt32(handle);
            answerKey(out, path == nullptr ? "" : narrow(path, n));
            zlibc::free(path);
            p.post(0x102, &out);
            break;
        }
        case 0x800: {
            reader->readInt32();
            const auto id = static_cast<std::uint32_t>(reader->readInt32());
            char name[64];
            // The name joins the native pid and the id: pid 42 and id 7 give "/sys/sem/OOM.42.7".
            // Flags of 0 only open an existing semaphore, and a failure, whether null or the -1
            // failure value, is ignored.
            std::snprintf(name, sizeof name, "/sys/sem/OOM.%d.%u", nativePid, id);
            zlibc::sem_t* s = zlibc::sem_open(name, 0, 0, 0);
            if (s != nullptr && s != reinterpret_cast<zlibc::sem_t*>(-1)) {
                zlibc::sem_post(s);
                zlibc::sem_close(s);
            }
            break;
        }
        // 0x803 is echoed back as 0x804, carrying the second int32 alone.
        case 0x803:
            reader->readInt32();
            out.writeInt32(reader->readInt32());
            p.post(0x804, &out);
            break;
        case 0xa0b: {
            reader->readInt32();
            const std::int32_t handle = reader->readInt32();
            int n = 0;
            char* url = reader->readString(&n);
            std::string cookie;
            bool found = false;
            {
                std::lock_guard guard(lock_);
                // A null URL looks up the empty key. A missing cookie is answered with a null
                // string of length -1, which differs from a stored empty cookie.
                auto it = cookies_.find(url == nullptr ? "" : url);
                if ((found = it != cookies_.end())) cookie = it->second;
            }
            zlibc::free(url);
            out.writeInt32(handle);
            if (found)
                out.writeString(static_cast<int>(cookie.size()), cookie.data());
            else
                out.writeString(-1, nullptr);
            p.post(0xa0c, &out);
            break;
        }
        case 0xa0d: {
            reader->readInt32();
            int n = 0, c = 0;
            char* url = reader->readString(&n);
            char* cookie = reader->readString(&c);
            if (url != nullptr) {
                std::lock_guard guard(lock_);
                // A message without a URL is ignored. A null cookie stores an empty string, and a
                // later message for the same URL replaces the earlier value.
                cookies_[url] = cookie == nullptr ? std::string() : std::string(cookie, static_cast<std::size_t>(c));
            }
            zlibc::free(url);
            zlibc::free(cookie);
            break;
        }
        default:
            break;
        }
    });
}

void JavaSide::serve(Channel& channel) {
    const int type = channel.request().type;
    // The outbound hook is installed only if a transcript was open when serve started.
    if (transcript_ != nullptr)
        channel.onSent([this, type](const BridgeDatagram& header, std::size_t size) {
            // As the native side sees it: an inline payload is always its 24 bytes.
            record(type, "out", header, header.isLarge() ? size : std::size_t{24});
        });
    Peer peer(channel);
    attach(peer, channel.request().type, channel.nativePid());
    if (channel.request().type == 5) postDeviceInfo(peer, defaultDeviceInfo());  // once, at the start
    peer.serve(-1);
    if (channel.request().type == 7) network_.setDataChannel(nullptr);
    std::lock_guard guard(lock_);
    // The command pointer is cleared only if it still names this channel, so a newer type 5
    // channel is left in place.
    if (command_ == &channel) {
        command_ = nullptr;
        debugger_.setCommandChannel(nullptr);
        geolocation_.setCommandChannel(nullptr);
    }
}

// Both pull overloads and dropPageData hold lock_ across the send and return false while no
// command channel is set. This form sends 0xe00, and the two-argument form sends 0xe02 with a flag
// byte.
bool JavaSide::pullPageData(std::int32_t handle) {
    DataListWriter w;
    w.writeInt32(handle);
    std::lock_guard guard(lock_);
    return command_ != nullptr && command_->send(0xe00, &w);
}

bool JavaSide::pullPageData(std::int32_t handle, bool more) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeUInt8(more ? 1 : 0);
    std::lock_guard guard(lock_);
    return command_ != nullptr && command_->send(0xe02, &w);
}

bool JavaSide::dropPageData(std::int32_t handle) {
    DataListWriter w;
    w.writeInt32(handle);
    std::lock_guard guard(lock_);
    return command_ != nullptr && command_->send(0xe04, &w);
}

// operator[] inserts an empty entry for an unknown handle, so asking about a handle makes it
// present. The returned copy is a snapshot.
JavaSide::PageData JavaSide::pageData(std::int32_t handle) {
    std::lock_guard guard(lock_);
    return pageData_[handle];
}

}  // namespace simjava
