/*
 * Runs one bridge connection to the native side over a socket descriptor, using a shared-memory
 * fifo for payloads too large to fit inline. accept() has to come first: it reads the native
 * connect datagram, maps the named shared block through a BlockMapper, attaches the fifo at the
 * requested offset and acknowledges. After that, send() and sendSystem() write headers under the
 * send lock, and receive() reads one header plus, for large datagrams, its payload from the fifo.
 * Listener binds a seqpacket socket beneath the sandbox root and hands out accepted descriptors.
 */
#include "simjava/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/BridgeConnection.h"
#include "simhost/confined_socket.h"
#include "simhost/names.h"
#include "zlibc/stdlib.h"

namespace simjava {

using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::Fifo;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

namespace {

// Waits for the event; false after the timeout.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        // An interrupted poll is restarted with the same timeout; a negative timeoutMs waits
        // without limit.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Without a timeout the receive blocks in recv itself (the descriptor is blocking; every other
// call on it says MSG_DONTWAIT): one call per datagram instead of a recv that finds nothing, a
// poll and another recv. A short datagram is no datagram: it is skipped, and noted in `heardShort`.
Channel::Status receiveRaw(int fd, std::uint8_t* bytes, int timeoutMs, bool* heardShort = nullptr) {
    // A negative timeout uses a plain blocking recv; otherwise each recv is non-blocking and
    // EAGAIN leads to a poll.
    const int flags = timeoutMs < 0 ? 0 : MSG_DONTWAIT;
    for (;;) {
        const ssize_t r = ::recv(fd, bytes, ChannelDatagram::kSize, flags);
        if (r == static_cast<ssize_t>(ChannelDatagram::kSize)) return Channel::Status::kOk;
        // Zero bytes means the peer shut down, which is reported as closed.
        if (r == 0) return Channel::Status::kClosed;
        if (r > 0 && heardShort != nullptr) *heardShort = true;
        if (r > 0 || errno == EINTR) continue;
        // Any error other than EAGAIN ends the channel as closed rather than as a timeout.
        if (errno != EAGAIN) return Channel::Status::kClosed;
        if (!waitFor(fd, POLLIN, timeoutMs)) return Channel::Status::kTimeout;
    }
}

}  // namespace

std::unique_ptr<DataListReader> Channel::Received::reader() const {
    // At least one byte is allocated, so an empty payload still yields a buffer; the reader is
    // given size 0.
    void* copy = zlibc::malloc(payload.empty() ? 1 : payload.size());
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    return std::make_unique<DataListReader>(copy, payload.size());
}

Channel::Channel(int fd) : fd_(fd) {
    // Clears O_NONBLOCK, which Listener::accept sets, so that receiveRaw's blocking path really
    // blocks.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Channel::~Channel() { close(); }

void Channel::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Channel::stopSending() {
    // Closes only the write half; receive() keeps working until the peer closes.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Channel::accept(const BlockMapper& map, std::int32_t answer, int timeoutMs, const std::function<void()>& onAttached) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // The peer's pid names the shared block in map(); if getsockopt fails, nativePid_ is left
    // unchanged.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) nativePid_ = peer.pid;
    std::uint8_t raw[ChannelDatagram::kSize];
    if (receiveRaw(fd_, raw, timeoutMs, &heardShort_) != Status::kOk) return false;
    heardRequest_ = true;
    const BridgeDatagram request(raw);
    requestDatagram_ = BridgeDatagram(raw);
    bool attached = false;
    // The connect payload is 24 inline bytes: int32 type, int64 stamp, then three int32s (4 + 8 +
    // 12).
    if (request.isSystem() && request.type() == ChannelDatagram::kSystemConnect && !request.isLarge()) {
        Received r{BridgeDatagram(raw),
                   std::vector<std::uint8_t>(request.inlinePayload(), request.inlinePayload() + 24)};
        auto reader = r.reader();
        request_.type = reader->readInt32();
        request_.interfaceStamp = reader->readInt64();
        request_.blockSize = reader->readInt32();
        request_.segmentSize = reader->readInt32();
        request_.offset = reader->readInt32();
        // For example, blockSize 4096, offset 1024 and segment 2048 give 3072 <= 4096, so it
        // passes. The sum is taken in 64 bits so a large offset cannot wrap around.
        const bool sane = request_.offset >= 0 && request_.segmentSize > 0 &&
                          static_cast<std::int64_t>(request_.offset) + request_.segmentSize <= request_.blockSize;
        auto* block = sane ? static_cast<std::uint8_t*>(map(nativePid_, request_.blockSize)) : nullptr;
        if (block != nullptr) {
            fifo_.initialize(false, request_.type, nativePid_, block + request_.offset,
                             static_cast<std::size_t>(request_.segmentSize), Fifo::kAttach);
            attached = fifo_.isInitialized(nullptr);
        }
    }
    // Runs before the ack, so whatever it sets up exists before the native side learns the
    // connection is live.
    if (attached && onAttached) onAttached();
    DataListWriter value;
    // The ack goes out even on failure, carrying 0 instead of the answer.
    value.writeInt32(attached ? answer : 0);
    if (!sendSystem(ChannelDatagram::kSystemConnectAck, &value)) return false;
    return attached;
}

bool Channel::sendHeader(BridgeDatagram& header) {
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; a full buffer waits on
        // POLLOUT with no limit.
        const ssize_t r = ::send(fd_, header.data(), ChannelDatagram::kSize, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r == static_cast<ssize_t>(ChannelDatagram::kSize)) return true;
        if (r >= 0 || errno == EINTR) continue;
        // A reset or broken pipe marks the channel ended for later callers.
        if (errno == EPIPE || errno == ECONNRESET) ended_.store(true);
        if (errno != EAGAIN || !waitFor(fd_, POLLOUT, -1)) return false;
    }
}

bool Channel::send(std::uint16_t type, const DataListWriter* payload, std::uint8_t requestId, bool isReply) {
    auto* writer = const_cast<DataListWriter*>(payload);
    const int n = writer == nullptr ? 0 : static_cast<int>(writer->size());
    const std::uint8_t* bytes = writer == nullptr ? nullptr : writer->data();
    BridgeDatagram header = hollowreed::bridge::datagramFor(type, bytes, static_cast<std::size_t>(n), requestId, isReply);
    std::lock_guard guard(sendLock_);
    // Called under the send lock, so the hook sees headers in the order they go out.
    if (onSent_) onSent_(header, static_cast<std::size_t>(n));
    if (!header.isLarge()) return sendHeader(header);
    // Whatever fits goes into the fifo before the header is sent; the rest is written blocking
    // afterwards, so the native side hears of the payload before this side waits for room.
    const int first = BridgeConnection::writeFifoNonBlocking(fifo_, bytes, 0, n);
    if (!sendHeader(header)) return false;
    if (first < n) BridgeConnection::writeFifoBlocking(fifo_, bytes, first, n - first);
    return true;
}

bool Channel::sendSystem(std::uint16_t systemType, const DataListWriter* payload) {
    auto* writer = const_cast<DataListWriter*>(payload);
    BridgeDatagram header;
    header.setSystem(true);
    header.setType(systemType);
    // System datagrams always carry their payload inline.
    if (writer != nullptr) header.setInlinePayload(writer->data(), writer->size());
    std::lock_guard guard(sendLock_);
    if (onSent_) onSent_(header, writer != nullptr ? writer->size() : 0);
    return sendHeader(header);
}

Channel::Status Channel::receive(Received& out, int timeoutMs) {
    std::uint8_t raw[ChannelDatagram::kSize];
    const Status status = receiveRaw(fd_, raw, timeoutMs);
    if (status == Status::kClosed) ended_.store(true);
    if (status != Status::kOk) return status;
    out.header = BridgeDatagram(raw);
    if (!out.header.isLarge()) {
        // All kInlineSize bytes are copied, whatever length the sender actually meant.
        out.payload.assign(out.header.inlinePayload(), out.header.inlinePayload() + ChannelDatagram::kInlineSize);
        return Status::kOk;
    }
    const int n = out.header.largeLength();
    // A negative large length cannot be read from the fifo, so it is reported as closed.
    if (n < 0) return Status::kClosed;
    // Straight into the payload's bytes, which a caller receiving into the same record reuses.
    out.payload.resize(static_cast<std::size_t>(n));
    BridgeConnection::readFifoInto(fifo_, out.payload.data(), n);
    return Status::kOk;
}

BlockMapper hostBlockMapper(const std::string& sandboxRoot) {
    return [sandboxRoot](int nativePid, int blockSize) -> void* {
        // The shared object is named from the sandbox root, "BridgeManager" and the native pid.
        const std::string name = simhost::names::sharedMemoryName(sandboxRoot, "BridgeManager", nativePid);
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        struct stat st;
        void* block = nullptr;
        // Maps only when the object holds at least blockSize bytes; the mapping stays valid after
        // the descriptor is closed.
        if (::fstat(fd, &st) == 0 && blockSize > 0 && st.st_size >= blockSize) {
            block = ::mmap(nullptr, static_cast<std::size_t>(blockSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (block == MAP_FAILED) block = nullptr;
        }
        ::close(fd);
        return block;
    };
}

Listener::Listener(const std::string& root, const std::string& simulatedPath) {
    namespace confined = simhost::confined;
    std::string dir;
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0 || !confined::splitLast(simulatedPath, dir, name_) ||
        (dirFd_ = confined::openBeneath(rootFd, dir.c_str(), O_DIRECTORY)) < 0) {
        // error_ keeps the errno of whichever step failed.
        error_ = errno;
        if (rootFd >= 0) ::close(rootFd);
        return;
    }
    ::close(rootFd);
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Bound relative to the directory descriptor; bound_ is kept so removeSocket can unlink the
    // same entry.
    if (fd_ >= 0 && confined::bindAt(fd_, dirFd_, name_.c_str(), bound_) == 0 && ::listen(fd_, 8) == 0) return;
    error_ = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Listener::~Listener() {
    if (fd_ >= 0) {
        // The socket file is unlinked before the descriptor closes.
        removeSocket();
        ::close(fd_);
    }
    if (dirFd_ >= 0) ::close(dirFd_);
}

void Listener::removeSocket() const {
    if (fd_ >= 0) simhost::confined::unlinkBoundAt(dirFd_, name_.c_str(), bound_);
}

int Listener::accept(int timeoutMs) {
    for (;;) {
        // Accepted descriptors start out non-blocking; the Channel constructor clears that flag.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        // Returns -1 on a timeout or on any error other than EAGAIN.
        if (errno != EAGAIN || !waitFor(fd_, POLLIN, timeoutMs)) return -1;
    }
}

}  // namespace simjava
