// One typed, two-way channel between the system and the Java side. A bridge connects with a
// handshake over the host's "/services/jvm" channel, sends datagrams (messages, requests,
// replies) from any thread under its send lock, receives them on its worker thread and hands
// them to its subclass on the main thread, one per multiplexer pass. Requests wait for their
// reply either blocking (nothing dispatched meanwhile) or modally (nested multiplexer passes,
// cancellable by key).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "bridge/BridgeQueue.h"
#include "bridge/DataList.h"
#include "bridge/Datagram.h"
#include "bridge/WakePipe.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "zlibc/pthread.h"

namespace hollowreed::bridge {

class Bridge;
class Fifo;

// A request from the Java side being handled.
struct ReplyContext {
    std::uint16_t type;
    std::uint8_t requestId;
    bool replied;
};

// One pending modal wait: before the reply only the datagram's type is set.
class WaitingDatagram {
public:
    virtual ~WaitingDatagram() = default;
    BridgeDatagram datagram;
    bool arrived = false;
    int cancelKey = 0;
    bool cancelled = false;
};

// The reader thread of a bridge: takes datagrams off the channel, lets a filter consume some on
// the spot and queues the rest for the main thread, waking its event loop through the wake-up
// pipe (a reply a blocking wait expects goes into the queue's slot instead and wakes that wait
// through the queue's condition). The end of the channel (hang-up without data) is queued as the
// Java side's close. While a blocking wait or the event loop (a LoopReading) reads the channel
// itself the worker stands aside: it polls only its stop pipe until the reading is handed back
// (Bridge, "Who reads the channel").
class BridgeWorker {
public:
    // Runs on whichever thread reads the channel (the worker, a thread in a blocking wait reading
    // its own reply, or the main thread's event loop while a LoopReading lives); true consumes the
    // datagram (its large payload is released with it unless the filter takes it with
    // takeLargePayload).
    using Filter = bool (*)(BridgeDatagram& datagram, void* argument);

    BridgeWorker() = default;
    virtual ~BridgeWorker();
    BridgeWorker(const BridgeWorker&) = delete;
    BridgeWorker& operator=(const BridgeWorker&) = delete;

    void init(int channel, Bridge* bridge);
    // Starts the thread (64 KB stack asked for).
    void start();
    // Sets the stop flag, wakes the thread from its poll and a back-pressure wait, joins it.
    void stop();
    void setDatagramFilter(Filter filter, void* argument);

private:
    friend class Bridge;
    static void* run(void* worker);
    void loop();

    int channel_ = -1;
    Bridge* bridge_ = nullptr;
    zlibc::pthread_t thread_ = 0;
    Filter filter_ = nullptr;
    void* filterArgument_ = nullptr;
    std::atomic<bool> stop_{false};
    bool started_ = false;
};

class Bridge : public quemo::IOMuxed {
public:
    // Every bridge asks the manager for a segment of this size.
    static constexpr int segmentSize = 0x80000;
    // Timeout of each wait of the handshake.
    static constexpr int kConnectTimeoutMs = 120000;
    // How often a thread reading its own reply looks whether the queue was closed meanwhile.
    static constexpr int kSelfReadPollMs = 50;
    // How long the reading stays with the thread whose blocking wait ended, when that thread does
    // not come back to the event loop (which hands it to the worker at once); then the worker
    // takes it back by itself.
    static constexpr int kLentReadingMs = 5;
    // How many looks in a row a worker standing aside finds one holding of the reading before it
    // stops looking until the reading is lent.
    static constexpr int kHeldLooks = 4;

    // Registers the type with the bridge manager.
    explicit Bridge(int type);
    // Disconnects, then releases the members.
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The multiplexer's side: each pass hands the main thread at most one queued datagram.
    short getPollEvents(bool* allowIdle, bool* allowTimers, bool* busy) override;
    void onPollEvents(short revents) override;
    // The Java side closed (the bridge disconnects right after).
    virtual void onClosed() {}
    virtual void onMessageReceived(std::uint16_t type, DataListReader& payload);
    // What the override leaves in the writer becomes the reply (unless it replied with sendReply).
    virtual void onRequestReceived(std::uint16_t type, DataListReader& payload, DataListWriter& reply);
    // Sent in the handshake.
    virtual std::int64_t interfaceStamp() { return 0; }
    virtual void shrinkMemory() {}

    // The handshake; false after logging the reason (and tearing down what was made).
    bool connect();
    // Leaves the multiplexer, stops the worker, then takes down rings, semaphores, channel and
    // wake-up pipe, and cancels the pending modal waits. Safe to call again.
    void disconnect();
    bool isConnected() const { return channel_ >= 0; }

    // A message.
    bool postDatagram(std::uint16_t type, DataListWriter* payload);
    // One datagram; a request id of 0 sends a message. False when the header could not be sent.
    bool postDatagramInternal(std::uint16_t type, DataListWriter* payload, std::uint8_t requestId, bool isReply);
    // The same from bytes the caller wrote (no allocation on the way: usable when out of memory).
    bool postBytes(std::uint16_t type, const std::uint8_t* bytes, unsigned size, std::uint8_t requestId = 0,
                   bool isReply = false);
    // The type of the oldest queued datagram, 0 when none is queued.
    std::uint16_t nextQueuedType() { return queue_.nextQueuedType(); }
    BridgeWorker& worker() { return worker_; }
    const std::vector<ReplyContext*>& replyStack() const { return replyContexts_; }

    // Requests. True when the reply is in the reader; a modal request answers false when it was
    // cancelled, a blocking one when the channel ended before the reply came.
    bool sendRequest(std::uint16_t type, DataListWriter* payload, DataListReader* reply);
    bool sendModalRequest(std::uint16_t type, DataListWriter* payload, DataListReader* reply, int cancelKey);
    // Marks every pending modal wait with this key cancelled.
    void cancelWaits(int cancelKey);
    // Replies to a request being handled before its handler returns.
    bool sendReply(ReplyContext* context, DataListWriter* payload);

    // While one lives, on the thread that runs the event loop (the main loop, a waitable's
    // wait), every pass of the loop reads this bridge's channel on that thread whenever it polls,
    // instead of leaving it to the worker: a request or an answer then wakes only that thread
    // ("Who reads the channel"). Nested passes (modal waits, the engine's) read the same way.
    // It ends before its bridge is destroyed, in the order LoopReadings were made.
    class LoopReading {
    public:
        explicit LoopReading(Bridge& bridge);
        ~LoopReading();
        LoopReading(const LoopReading&) = delete;
        LoopReading& operator=(const LoopReading&) = delete;
        // One event-loop pass that polls the channel beside the loop's own descriptors.
        void pass();

    private:
        Bridge& bridge_;
        quemo::PollParker* previous_;  // the multiplexer's standing parker before this one
    };

    int type() const { return type_; }
    std::uint8_t* segmentBase() const { return segmentBase_; }
    // Datagrams waiting for the main thread.
    std::size_t queuedCount() { return queue_.size(); }

protected:
    std::uint8_t nextRequestId();
    bool sendRequestInternal(std::uint16_t type, DataListWriter* payload, DataListReader* reply, int cancelKey,
                             bool modal);
    bool waitForDatagram(std::uint16_t type, std::uint8_t requestId, DataListReader* reply);
    // The rest of a blocking wait whose slot is armed: reads the channel until the reply is in
    // the slot (true, taken into out) or the channel ended (false). The caller took the reading
    // (takeReading) before it sent the request.
    bool readOwnReply(BridgeDatagram& out);
    bool readUntilReply(BridgeDatagram& out);
    bool modalWaitForSpecificDatagram(std::uint16_t type, std::uint8_t requestId, int cancelKey,
                                      DataListReader* reply);

private:
    friend class BridgeWorker;

    bool createFifo();
    void destroyFifo();
    bool handshake();
    bool dispatchOneQueued();
    bool ringFailed(std::uint16_t type);
    void dispatchDatagram(BridgeDatagram& datagram);
    // Who reads the channel. The worker, unless a blocking wait took the reading (kWaiter), the
    // event loop's thread polls it while a LoopReading lives (kLoop), or either has just ended
    // (kLent: nobody reads until the event loop, or kLentReadingMs, hands it back).
    enum class Reader : std::uint8_t { kWorker, kWaiter, kLoop, kLent };
    // Reads every datagram the channel holds into the filter, the queue or the expected-reply
    // slot, as `self`; true when one was queued for the main thread. It stops early when `stop`
    // is set, when the reading was taken from the worker or the loop, and (for the loop, which
    // must not wait for itself) when the queue is over its back-pressure limits; `drained` tells
    // whether the channel was read to its end. `broken` is set when the peer broke the protocol or
    // overran the queue: the bridge then closes. With `justOne` it reads at most one datagram.
    // Only the holder of channelReader_ reads.
    bool readChannel(Reader self, const std::atomic<bool>& stop, bool& broken, bool& drained, bool justOne = false);
    // The blocking wait's side: takes the reading (waking the worker out of its channel poll)
    // and channelReader_ (waiting for a worker in the middle of a datagram); lendReading gives
    // both up without waking the worker.
    void takeReading();
    void lendReading();
    // The event loop's side: hands lent reading back to the worker.
    void returnReading();
    // The worker's side: whether it reads the channel now (a lending past kLentReadingMs ends).
    // Given `standAsideMs`, also how long the worker standing aside polls its stop pipe before it
    // looks again: kLentReadingMs, or no limit once one holding of the reading has lasted
    // kHeldLooks looks (a long wait; whoever lends the reading then wakes the worker).
    bool workerReads(int* standAsideMs = nullptr);
    // The reading lent (reader_ = kLent, readerLock_ held): true when the worker sleeps without a
    // limit and must be woken through the stop pipe.
    bool lentLocked();
    // The reading taken by `holder` (kWaiter or kLoop; readerLock_ held): true when the worker
    // polls the channel and must be moved off it through the stop pipe.
    bool heldLocked(Reader holder);
    // The event loop's side while a LoopReading lives: before each poll the loop
    // takes the reading (parkReading, which answers the channel to poll, or -1 while another
    // thread's blocking wait reads) and after it lends it (wokeReading, which first reads what
    // came and dispatches one datagram as onPollEvents does).
    int parkReading();
    void wokeReading(short revents);
    struct Parker final : quemo::PollParker {
        explicit Parker(Bridge* b) : bridge(b) {}
        int parking() override { return bridge->parkReading(); }
        void woke(short revents) override { bridge->wokeReading(revents); }
        Bridge* bridge;
    };
    // Hands the payload to the reader (an inline one as a 24-byte copy).
    static void takePayload(BridgeDatagram& datagram, DataListReader* reader);
    void wake() { wakePipe_.wake(); }

    int type_;
    int channel_ = -1;
    Fifo* fifo_ = nullptr;
    BridgeQueue queue_;
    quemo::Mutex sendLock_;
    // Held by whoever reads the channel: the worker, or a thread in a blocking wait (which then
    // reads its own reply).
    quemo::Mutex channelReader_;
    // Guards the changes of reader_ (read without it by a reader deciding whether to stop),
    // workerPolling_, lentAtMs_ and the holding counts below.
    quemo::Mutex readerLock_;
    std::atomic<Reader> reader_{Reader::kWorker};
    bool workerPolling_ = false;  // the worker polls the channel (whoever takes the reading wakes it)
    std::int64_t lentAtMs_ = 0;
    std::uint64_t holdings_ = 0;     // times the reading was taken from the worker or the lending
    std::uint64_t lookedHolding_ = 0;  // the holding the worker saw at its last look
    int sameHoldingLooks_ = 0;
    bool workerAsleep_ = false;  // the worker polls its stop pipe without a limit
    int loopReadings_ = 0;  // LoopReadings alive (main thread only): passes keep lent reading lent
    Parker parker_{this};
    std::map<std::uint8_t, WaitingDatagram*> pendingWaits_;
    std::vector<std::uint8_t> idStack_;
    std::vector<ReplyContext*> replyContexts_;
    BridgeWorker worker_;
    WakePipe wakePipe_;
    WakePipe stopPipe_;  // wakes the worker's poll when the bridge goes down
    std::uint8_t nextRequestId_ = 0xFF;
    std::uint8_t* segmentBase_ = nullptr;
};

}  // namespace hollowreed::bridge
