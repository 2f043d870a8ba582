/*
 * Wraps a channel with request and reply matching. Outgoing requests carry 8-bit ids, dispatch
 * routes each incoming datagram, and waitReply parks replies in replies_ until one is asked for.
 * While a request or plain message is being handled, its id (0 for a message) sits on idStack_.
 * That lets a request sent from inside a handler reuse the id of the request it serves. pattern
 * makes deterministic test bytes from a seed.
 */
#include "simjava/peer.h"

namespace simjava {

using hollowreed::bridge::DataListWriter;

bool Peer::post(std::uint16_t type, const DataListWriter* payload) { return channel_.send(type, payload); }

std::uint8_t Peer::request(std::uint16_t type, const DataListWriter* payload, bool newId) {
    std::uint8_t id;
    if (!newId && !idStack_.empty() && idStack_.back() != 0) {
        id = idStack_.back();
    } else {
        // Ids cycle through 1..127 and skip 0, because a return of 0 means the send failed; after
        // 0x7F the next id is 1.
        lastId_ = static_cast<std::uint8_t>(lastId_ >= 0x7F ? 1 : lastId_ + 1);
        id = lastId_;
    }
    return channel_.send(type, payload, id, false) ? id : 0;
}

bool Peer::reply(std::uint16_t type, std::uint8_t requestId, const DataListWriter* payload) {
    return channel_.send(type, payload, requestId, true);
}

void Peer::dispatch(const Received& datagram) {
    const auto& h = datagram.header;
    if (h.isSystem()) return;
    if (h.hasRequestId() && h.isReply()) {
        replies_.push_back(datagram);
        return;
    }
    if (h.hasRequestId()) {
        DataListWriter answer;
        idStack_.push_back(h.requestId());
        const bool replyNow = onRequest_ ? onRequest_(*this, datagram, answer) : true;
        idStack_.pop_back();
        if (replyNow) reply(h.type(), h.requestId(), &answer);
        return;
    }
    // Pushing 0 stops a request sent from a message handler from reusing an outer request's id.
    idStack_.push_back(0);
    if (onMessage_) onMessage_(*this, datagram);
    idStack_.pop_back();
}

Peer::Status Peer::serveOne(Received& out, int timeoutMs) {
    const Status status = channel_.receive(out, timeoutMs);
    if (status == Status::kOk) dispatch(out);
    return status;
}

Peer::Status Peer::waitReply(std::uint16_t type, std::uint8_t requestId, Received& out, int timeoutMs) {
    for (;;) {
        // Queued replies are checked before reading more; requests that arrive while waiting are
        // served in between, possibly nesting further waits.
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if (it->header.type() == type && it->header.requestId() == requestId) {
                out = std::move(*it);
                replies_.erase(it);
                return Status::kOk;
            }
        }
        Received next;
        const Status status = serveOne(next, timeoutMs);
        if (status != Status::kOk) return status;
    }
}

Peer::Status Peer::serve(int timeoutMs) {
    Received next;
    Status status;
    while ((status = serveOne(next, timeoutMs)) == Status::kOk) {
    }
    return status;
}

Peer::Status Peer::call(std::uint16_t type, const DataListWriter* payload, Received& out, int timeoutMs, bool newId) {
    const std::uint8_t id = request(type, payload, newId);
    if (id == 0) return Status::kClosed;
    return waitReply(type, id, out, timeoutMs);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(n);
    // The +1 keeps seed 0 from starting the xorshift state at 0, where it would stay.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

}  // namespace simjava
