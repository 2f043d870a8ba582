// A bridge's incoming side: the queue of datagrams the worker thread read for the main thread,
// the expected-reply slot of a blocking request, and the back-pressure between the two. One
// condition's mutex guards all of it; the condition wakes a worker waiting under back-pressure
// and a main thread waiting for its reply (at most one of the two waits at any time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "bridge/Datagram.h"
#include "quemo/thread.h"

namespace hollowreed::bridge {

class BridgeQueue {
public:
    // Above this many queued datagrams, or this many queued payload bytes, the worker waits
    // (once) for the main thread to take one.
    static constexpr std::size_t kBackPressureLimit = 1024;
    static constexpr std::size_t kBackPressureBytes = 8u << 20;
    // What the queue may hold at all (reached only while the main thread takes nothing, in a
    // blocking wait, or by a peer that ignores back-pressure): past either the bridge closes.
    static constexpr std::size_t kHeldLimit = 16 * 1024;
    static constexpr std::size_t kHeldBytes = 32u << 20;

    // What enqueueDatagram did with a datagram.
    enum class Enqueued {
        kQueued,      // appended for the main thread
        kQueuedFull,  // appended; the queue is now over its back-pressure limits (a caller that may
                      // not wait stops reading instead)
        kSlot,        // the reply an armed blocking wait expects: into the slot
        kOverLimit,   // dropped: the queue holds kHeldLimit datagrams or kHeldBytes bytes already
    };

    BridgeQueue() = default;
    BridgeQueue(const BridgeQueue&) = delete;
    BridgeQueue& operator=(const BridgeQueue&) = delete;

    // Worker side. A reply (request id with the reply flag) of the type and id the armed slot
    // waits for goes into the slot and wakes the waiting main thread; everything else is
    // appended, unless the queue is over its hold limits (the datagram is then dropped).
    // When the queue then holds more than the back-pressure limits, `wake` is called and the
    // worker waits once on the condition, except while a blocking wait is armed (the main thread
    // takes nothing then) or after release(). A reader that may not wait (the main thread reading
    // for its own event loop, which is the one to take the datagrams) gets kQueuedFull instead.
    Enqueued enqueueDatagram(BridgeDatagram&& datagram, const std::function<void()>& wake, bool mayWait = true);
    // Ends the queue the way the peer's close does: release(), then the system datagram 2
    // (closed) appended whatever the limits, once.
    void close(const std::function<void()>& wake);

    // Main-thread side: the oldest datagram; a worker waiting under back-pressure is signalled
    // when the queue held more than the limit.
    bool takeOldest(BridgeDatagram& out);
    // The type of the oldest datagram, 0 when the queue is empty.
    std::uint16_t nextQueuedType();
    // Takes the first queued reply of this type and id; the others keep their order.
    bool collectQueuedReply(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out);

    // The expected-reply slot of a blocking request: armed with the type and id (which also ends
    // a back-pressure wait), then taken (and cleared) once the worker put the reply there.
    void armExpectedReply(std::uint16_t type, std::uint8_t requestId);
    bool takeExpectedReply(BridgeDatagram& out);
    // Takes a queued reply of this type and id, or arms the slot for it when none is queued: one
    // step under the lock, so a reply cannot slip in between.
    bool collectOrArm(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out);
    // Clears the slot (a reply that arrived meanwhile is released).
    void disarm();
    // Waits on the condition until the armed slot holds its reply (taken into out: true) or the
    // queue is released (the slot is cleared: false).
    bool waitForExpectedReply(BridgeDatagram& out);

    // Ends a back-pressure wait and keeps the worker from waiting again (the bridge goes down).
    void release();
    bool released();
    std::size_t size();
    // Payload bytes held by queued datagrams.
    std::size_t bytes();

private:
    struct ExpectedReply {
        BridgeDatagram datagram;
        std::uint16_t type = 0;
        std::uint8_t requestId = 0;
        bool arrived = false;
        bool waiting = false;
    };
    // Takes queue_[index] out; signals a waiting worker when the queue was over the limit.
    void takeAt(std::size_t index, BridgeDatagram& out);
    // With the lock held.
    bool takeArrived(BridgeDatagram& out);
    bool takeQueuedReply(std::uint16_t type, std::uint8_t requestId, BridgeDatagram& out);
    void arm(std::uint16_t type, std::uint8_t requestId);

    quemo::Condition condition_;
    std::deque<BridgeDatagram> queue_;
    std::size_t bytes_ = 0;  // large payload bytes in queue_
    ExpectedReply expected_;
    bool released_ = false;
    bool closed_ = false;
};

}  // namespace hollowreed::bridge
