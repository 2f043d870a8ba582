/*
 * Holds datagrams that a worker reads off the channel until the main thread takes them, with one
 * mutex and condition guarding every member. enqueueDatagram puts a reply that the main thread
 * armed for, matched by type and request id, into a one-datagram slot and signals; everything else
 * joins a queue that has hard count and byte limits and a back-pressure threshold. Above that
 * threshold the worker waits until something is taken, a reply is armed, or the queue is released.
 * collectOrArm searches the queue and arms in one locked step, so a reply arriving between the two
 * cannot be missed; waitForExpectedReply then blocks until the slot fills or the queue is
 * released.
 */
#include "bridge/BridgeQueue.h"

#include <utility>

namespace hollowreed::bridge {

namespace {

// A match must not be a system datagram, must carry a request id and be marked as a reply, and
// must agree in both type and id.
bool isReplyTo(const BridgeDatagram& d, std::uint16_t type, std::uint8_t requestId) {
    return !d.isSystem() && d.hasRequestId() && d.isReply() && d.type() == type && d.requestId() == requestId;
}

// Only large datagrams with a positive length count toward bytes_.
std::size_t payloadBytesOf(const BridgeDatagram& d) {
    return d.isLarge() && d.largeLength() > 0 ? static_cast<std::size_t>(d.largeLength()) : 0;
}

}  // namespace

BridgeQueue::Enqueued BridgeQueue::enqueueDatagram(BridgeDatagram&& datagram, const std::function<void()>& wake,
                                                   bool mayWait) {
    {
        quemo::MutexLocker lock(condition_.mutex());
        // Queued unless a slot is armed, still empty, and this datagram answers it.
        if (!expected_.waiting || expected_.arrived || !isReplyTo(datagram, expected_.type, expected_.requestId)) {
            // The hard limits look at the totals before adding, so the datagram that is accepted
            // last can take bytes_ past kHeldBytes.
            if (queue_.size() >= kHeldLimit || bytes_ >= kHeldBytes) return Enqueued::kOverLimit;
            bytes_ += payloadBytesOf(datagram);
            queue_.push_back(std::move(datagram));
            // No back-pressure while a reply is expected (the main thread would not drain) or
            // after release. With mayWait false the datagram stays queued and kQueuedFull tells
            // the caller.
            if ((queue_.size() > kBackPressureLimit || bytes_ > kBackPressureBytes) && !expected_.waiting &&
                !released_) {
                if (!mayWait) return Enqueued::kQueuedFull;
                wake();
                // A single wait, not a loop: any signal (a take from over the threshold, arming,
                // release, close) returns kQueued even if the queue is still over the threshold.
                condition_.wait();
            }
            return Enqueued::kQueued;
        }
        expected_.datagram = std::move(datagram);
        // arrived blocks further matching until takeArrived empties the slot, so a second matching
        // reply is queued.
        expected_.arrived = true;
    }
    // The main thread waits for nothing else while the slot is armed. Signalled once the lock is
    // free, so the woken thread does not go to sleep again on the lock.
    condition_.signal();
    return Enqueued::kSlot;
}

void BridgeQueue::close(const std::function<void()>& wake) {
    {
        quemo::MutexLocker lock(condition_.mutex());
        // released_ is set on every call, but the closed marker is queued only once. It bypasses
        // the limits.
        released_ = true;
        if (!closed_) {
            closed_ = true;
            BridgeDatagram closed;
            closed.setSystem(true);
            closed.setType(ChannelDatagram::kSystemClosed);
            queue_.push_back(std::move(closed));
        }
    }
    condition_.signal();
    // The wake callback runs after the lock is dropped.
    wake();
}

// Caller holds the mutex. overLimit is computed before the removal, so the take that may bring the
// queue under the threshold signals a worker waiting under back-pressure.
void BridgeQueue::takeAt(std::size_t index, BridgeDatagram& out) {
    const bool overLimit = queue_.size() > kBackPressureLimit || bytes_ > kBackPressureBytes;
    bytes_ -= payloadBytesOf(queue_[index]);
    out = std::move(queue_[index]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    if (overLimit) condition_.signal();
}

bool BridgeQueue::takeOldest(BridgeDatagram& out) {
    quemo::MutexLocker lock(condition_.mutex());
    if (queue_.empty()) return false;
    takeAt(0, out);
    return true;
}

std::uint16_t BridgeQueue::nextQueuedType() {
    quemo::MutexLocker lock(condition_.mutex());
    // Answers 0 when the queue is empty.
    return queue_.empty() ? 0 : queue_.front().type();
}

bool BridgeQueue::takeQueuedReply(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out) {
    // Caller holds the mutex. The oldest match is taken, so replies can leave ahead of older
    // datagrams.
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        if (isReplyTo(queue_[i], type, requestId)) {
            takeAt(i, out);
            return true;
        }
    }
    return false;
}

void BridgeQueue::arm(std::uint16_t type, std::uint8_t requestId) {
    // Arming discards any reply still in the slot.
    expected_ = ExpectedReply{};
    expected_.type = type;
    expected_.requestId = requestId;
    expected_.waiting = true;
    // A worker already waiting under back-pressure reads on: the main thread takes nothing off
    // the queue until the reply is in.
    condition_.signal();
}

bool BridgeQueue::collectQueuedReply(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out) {
    quemo::MutexLocker lock(condition_.mutex());
    return takeQueuedReply(type, requestId, out);
}

void BridgeQueue::armExpectedReply(std::uint16_t type, std::uint8_t requestId) {
    quemo::MutexLocker lock(condition_.mutex());
    arm(type, requestId);
}

bool BridgeQueue::takeExpectedReply(BridgeDatagram& out) {
    quemo::MutexLocker lock(condition_.mutex());
    return takeArrived(out);
}

bool BridgeQueue::takeArrived(BridgeDatagram& out) {
    if (!expected_.arrived) return false;
    out = std::move(expected_.datagram);
    // Emptying the slot also clears waiting, so later replies are queued.
    expected_ = ExpectedReply{};
    return true;
}

bool BridgeQueue::waitForExpectedReply(BridgeDatagram& out) {
    quemo::MutexLocker lock(condition_.mutex());
    for (;;) {
        if (takeArrived(out)) return true;
        // The channel ended: the reply cannot come any more.
        if (released_) {
            // Clearing the slot here makes a late reply go to the queue.
            expected_ = ExpectedReply{};
            return false;
        }
        // The loop rechecks after every wake, so signals meant for a back-pressured worker are
        // harmless here.
        condition_.wait();
    }
}

bool BridgeQueue::collectOrArm(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out) {
    quemo::MutexLocker lock(condition_.mutex());
    if (takeQueuedReply(type, requestId, out)) return true;
    arm(type, requestId);
    return false;
}

void BridgeQueue::disarm() {
    quemo::MutexLocker lock(condition_.mutex());
    // An abandoned reply that arrives later is queued as an ordinary datagram.
    expected_ = ExpectedReply{};
}

bool BridgeQueue::released() {
    quemo::MutexLocker lock(condition_.mutex());
    return released_;
}

void BridgeQueue::release() {
    quemo::MutexLocker lock(condition_.mutex());
    // Release without the closed marker that close queues.
    released_ = true;
    condition_.signal();
}

std::size_t BridgeQueue::size() {
    quemo::MutexLocker lock(condition_.mutex());
    return queue_.size();
}

std::size_t BridgeQueue::bytes() {
    quemo::MutexLocker lock(condition_.mutex());
    return bytes_;
}

}  // namespace hollowreed::bridge
