// The Java side's endpoint of one bridge: dispatches what the native side sends to handlers,
// answers requests, and sends its own messages and requests with the Java side's request ids.
// A test scripts it step by step (receive one datagram, reply in any order, send a request
// while handling one, close) or lets it serve until the channel ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "simjava/channel.h"

namespace simjava {

class Peer {
public:
    using Received = Channel::Received;
    using Status = Channel::Status;
    // Fills the reply to a native request. Returning false sends nothing: the script replies
    // later (reply()), in any order.
    using RequestHandler = std::function<bool(Peer& peer, const Received& request, hollowreed::bridge::DataListWriter& reply)>;
    using MessageHandler = std::function<void(Peer& peer, const Received& message)>;

    explicit Peer(Channel& channel) : channel_(channel) {}

    // Without a handler, requests get an empty reply and messages are dropped.
    void onRequest(RequestHandler handler) { onRequest_ = std::move(handler); }
    void onMessage(MessageHandler handler) { onMessage_ = std::move(handler); }

    bool post(std::uint16_t type, const hollowreed::bridge::DataListWriter* payload = nullptr);
    // A request: while a native request is being handled it carries that request's id, else the
    // Java side's next id (0x01 up to 0x7F, then 0x01 again; the native side uses 0x80-0xFF).
    // Answers the id, 0 when it could not be sent. newId: the next id even while handling one.
    std::uint8_t request(std::uint16_t type, const hollowreed::bridge::DataListWriter* payload = nullptr,
                         bool newId = false);
    bool reply(std::uint16_t type, std::uint8_t requestId, const hollowreed::bridge::DataListWriter* payload = nullptr);
    bool sendSystem(std::uint16_t systemType, const hollowreed::bridge::DataListWriter* payload = nullptr) {
        return channel_.sendSystem(systemType, payload);
    }

    // One datagram from the native side: a request or a message goes to its handler (with the
    // request's id on the id stack), and is also handed back; replies and system datagrams are
    // only handed back.
    Status serveOne(Received& out, int timeoutMs);
    // Serves until the reply of this type and id came (dispatching everything else, so native
    // requests made meanwhile are answered); replies that came before are found first.
    Status waitReply(std::uint16_t type, std::uint8_t requestId, Received& out, int timeoutMs);
    // Serves until the channel ends or nothing comes within the timeout.
    Status serve(int timeoutMs);
    // A request and the wait for its reply.
    Status call(std::uint16_t type, const hollowreed::bridge::DataListWriter* payload, Received& out, int timeoutMs,
                bool newId = false);

    Channel& channel() { return channel_; }

private:
    void dispatch(const Received& datagram);

    Channel& channel_;
    RequestHandler onRequest_;
    MessageHandler onMessage_;
    std::vector<std::uint8_t> idStack_;
    std::uint8_t lastId_ = 0;
    std::deque<Received> replies_;  // replies nobody waited for yet
};

// Deterministic test bytes: n bytes from a seed (shared by the program and the tests).
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed);

}  // namespace simjava

namespace simjava::burst {

// The burst exchange between the Java-side program and a native test: message kExpect {int32
// count} announces count kItem messages, after which the receiver posts kResult {int32 good};
// kSend {int32 count} asks the Java side to send count kItem messages itself. Item i carries
// item(i) as a byte array; one in 101 is large (100,000 bytes and more).
constexpr std::uint16_t kExpect = 0x7F00;
constexpr std::uint16_t kItem = 0x7F01;
constexpr std::uint16_t kResult = 0x7F02;
constexpr std::uint16_t kSend = 0x7F10;
inline bool isLarge(int i) { return i % 101 == 100; }
inline std::vector<std::uint8_t> item(int i) {
    const std::size_t n = isLarge(i) ? 100000 + static_cast<std::size_t>(i / 101) * 3000 : 1 + static_cast<std::size_t>(i % 20);
    return pattern(n, static_cast<std::uint32_t>(i));
}

}  // namespace simjava::burst
