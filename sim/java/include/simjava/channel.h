// The Java side of one bridge channel: answers the native side's connect request, attaches to
// the bridge's rings as endpoint 1 and exchanges datagrams with DataList payloads. The socket is
// the Java side's own (plain Linux calls); the rings are the system's own Fifo code.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DataList.h"
#include "bridge/Datagram.h"
#include "bridge/Fifo.h"

namespace simjava {

// The connect request's payload.
struct ConnectRequest {
    std::int32_t type = 0;
    std::int64_t interfaceStamp = 0;
    std::int32_t blockSize = 0;
    std::int32_t segmentSize = 0;
    std::int32_t offset = 0;
};

// Maps the native process's shared block of the given size; null when it cannot.
using BlockMapper = std::function<void*(int nativePid, int blockSize)>;

// Maps the bridge block the simulated host of that sandbox root made for the native process:
// the POSIX shared-memory object of ftok("BridgeManager", native pid) by the host's naming rule
// (simhost/names.h). The mapping stays for the life of the process.
BlockMapper hostBlockMapper(const std::string& sandboxRoot);

class Channel {
public:
    enum class Status { kOk, kTimeout, kClosed };

    // One received datagram and its payload (the inline bytes, or the large payload). The header
    // never holds the payload's buffer, so a copy copies its 28 bytes.
    struct Received {
        hollowreed::bridge::BridgeDatagram header;
        std::vector<std::uint8_t> payload;
        Received() = default;
        Received(hollowreed::bridge::BridgeDatagram&& h, std::vector<std::uint8_t> p)
            : header(std::move(h)), payload(std::move(p)) {}
        Received(const Received& other) : header(other.header.bytes()), payload(other.payload) {}
        Received& operator=(const Received& other) {
            header = hollowreed::bridge::BridgeDatagram(other.header.bytes());
            payload = other.payload;
            return *this;
        }
        Received(Received&&) = default;
        Received& operator=(Received&&) = default;
        // A reader over a copy of the payload.
        std::unique_ptr<hollowreed::bridge::DataListReader> reader() const;
    };

    // Takes a connected SOCK_SEQPACKET socket.
    explicit Channel(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for the connect request, maps the block, attaches the rings and answers with the
    // acknowledgement carrying `answer` (1 accepts). False when no valid request came, the
    // block could not be mapped or the rings not attached (the answer is then 0), or the answer
    // could not be sent. `onAttached`, when given, runs once the rings are attached and before
    // the answer goes: whoever counts the channels has counted this one before the native side
    // can know it is set up.
    bool accept(const BlockMapper& map, std::int32_t answer = 1, int timeoutMs = 5000,
                const std::function<void()>& onAttached = {});
    // Whether the peer sent only datagrams too short for a connect request before its accept
    // ended: how zephrin-java asks whether another Java side listens (a peer that says nothing
    // at all may be a simulator's probe, or a library gone before its request).
    bool heardOnlyShortDatagrams() const { return heardShort_ && !heardRequest_; }
    const ConnectRequest& request() const { return request_; }
    // The connect request's 28 bytes as they came.
    const hollowreed::bridge::BridgeDatagram& requestDatagram() const { return requestDatagram_; }
    // The peer's process (SO_PEERCRED), known from the start of accept on, also when it fails.
    int nativePid() const { return nativePid_; }

    // One datagram: up to 24 payload bytes inline; more through the ring, as much as fits before
    // the header and the rest after it. A request id of 0 sends a message. Any thread may send.
    bool send(std::uint16_t type, const hollowreed::bridge::DataListWriter* payload, std::uint8_t requestId = 0,
              bool isReply = false);
    bool sendSystem(std::uint16_t systemType, const hollowreed::bridge::DataListWriter* payload);
    // Called with every datagram sent from now on (its header and payload size), on the sending
    // thread; set before the channel is shared between threads.
    void onSent(std::function<void(const hollowreed::bridge::BridgeDatagram& header, std::size_t size)> observer) {
        onSent_ = std::move(observer);
    }
    // The next datagram, waiting up to timeoutMs (-1 for ever).
    Status receive(Received& out, int timeoutMs);
    // Whether the channel met its end (a receive its end of file, a send a peer that is gone): the
    // native side closed it, or is gone.
    bool ended() const { return ended_.load(); }
    // For a script that plays a peer breaking the protocol: a header as it stands (its payload,
    // if any, is the script's to write into the rings), and the rings themselves.
    bool sendRawHeader(hollowreed::bridge::BridgeDatagram& header) { return sendHeader(header); }
    hollowreed::bridge::Fifo& fifo() { return fifo_; }
    // Closes the socket: the native side sees the end of the channel.
    void close();
    // Stops sending without closing (the socket's sending side shut down): the native side sees
    // the end of the channel and can still write.
    void stopSending();

private:
    bool sendHeader(hollowreed::bridge::BridgeDatagram& header);

    int fd_;
    std::mutex sendLock_;  // senders on several threads (the network service's transfers)
    std::function<void(const hollowreed::bridge::BridgeDatagram&, std::size_t)> onSent_;
    int nativePid_ = 0;
    bool heardShort_ = false, heardRequest_ = false;
    std::atomic<bool> ended_{false};
    ConnectRequest request_;
    hollowreed::bridge::BridgeDatagram requestDatagram_;
    hollowreed::bridge::Fifo fifo_;
};

// Where the Java side listens for the native side's channels: a UNIX SOCK_SEQPACKET socket at a
// simulated path beneath a sandbox root (the host connects "/services/jvm"), resolved inside the root
// without following its last component (simhost/confined_socket.h). The directory must exist;
// a socket at the place is replaced (zephrin-java first makes sure nobody listens on it), anything
// else there is left alone (the listener then fails with EADDRINUSE). The socket file is removed with the listener.
class Listener {
public:
    Listener(const std::string& root, const std::string& simulatedPath);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return fd_ >= 0; }
    // Why it is not listening (a Linux errno).
    int error() const { return error_; }
    // The next connection (for a Channel), or -1 after the timeout (-1 waits for ever).
    int accept(int timeoutMs);
    // The listening socket, for a caller that waits for it among other things (readable when a
    // connection waits); -1 when not listening.
    int descriptor() const { return fd_; }
    // Removes the socket file if it is still the one bound here; async-signal-safe, so a
    // program's signal handling may call it.
    void removeSocket() const;

private:
    std::string name_;
    int dirFd_ = -1;
    int fd_ = -1;
    int error_ = 0;
    struct stat bound_ {};
};

}  // namespace simjava
