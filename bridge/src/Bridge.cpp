#include "bridge/Bridge.h"

#include <cstring>
#include <utility>

#include "bridge/BridgeConnection.h"
#include "bridge/BridgeManager.h"
#include "bridge/Fifo.h"
#include "Internal.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace hollowreed::bridge {

namespace {

constexpr const char* kSource = "bridge/src/Bridge";
constexpr const char* kWorkerSource = "bridge/src/BridgeWorker";
constexpr const char* kChannel = "/services/jvm";
constexpr std::size_t kWorkerStack = 0x10000;
constexpr short kClosed = zlibc::host::kPollHup | zlibc::host::kPollErr | zlibc::host::kPollNval;

std::int64_t nowMs() { return detail::nowMicroseconds() / 1000; }

}  // namespace

// ---- Worker ---------------------------------------------------------------------------------

BridgeWorker::~BridgeWorker() { stop(); }

void BridgeWorker::init(int channel, Bridge* bridge) {
    channel_ = channel;
    bridge_ = bridge;
}

void BridgeWorker::setDatagramFilter(Filter filter, void* argument) {
    filter_ = filter;
    filterArgument_ = argument;
}

void BridgeWorker::start() {
    static const char* const fn = "hollowreed::bridge::BridgeWorker::start";
    started_ = true;
    stop_ = false;
    zlibc::pthread_attr_t attr;
    if (zlibc::pthread_attr_init(&attr) != 0) quemo::crash(kWorkerSource, 66, fn);
    if (zlibc::pthread_attr_setstack(&attr, nullptr, kWorkerStack) != 0) quemo::crash(kWorkerSource, 70, fn);
    if (zlibc::pthread_create(&thread_, &attr, run, this) != 0) quemo::crash(kWorkerSource, 74, fn);
}

void BridgeWorker::stop() {
    stop_ = true;
    if (!started_) return;
    if (bridge_ != nullptr) {
        bridge_->stopPipe_.wake();
        bridge_->queue_.release();
    }
    zlibc::pthread_join(thread_, nullptr);
    started_ = false;
}

void* BridgeWorker::run(void* worker) {
    static_cast<BridgeWorker*>(worker)->loop();
    zlibc::pthread_exit(nullptr);
}

void BridgeWorker::loop() {
    const int stopFd = bridge_->stopPipe_.readFd();
    const auto wake = [this] { bridge_->wake(); };
    while (!stop_) {
        // Standing aside (a blocking wait or the event loop reads), the worker polls only the stop
        // pipe, through which the reading is handed back, and looks again after the lending time.
        int standAsideMs = -1;
        const bool reads = bridge_->workerReads(&standAsideMs);
        zlibc::pollfd records[2] = {{reads ? channel_ : -1, BridgeConnection::kReadable, 0},
                                    {stopFd, BridgeConnection::kReadable, 0}};
        if (zlibc::poll(records, stopFd >= 0 ? 2 : 1, reads ? -1 : standAsideMs) == -1) {
            const int error = zlibc::get_errno();
            if (error != zlibc::host::kEAGAIN) quemo::log(0, "poll failed: %d", error);
            continue;
        }
        if (stop_) break;
        if ((records[1].revents & BridgeConnection::kReadable) != 0) bridge_->stopPipe_.drain();
        const short revents = records[0].revents;
        if (revents == 0) continue;
        bool broken = false, drained = false;
        {
            // A blocking wait that took the reading meanwhile holds channelReader_ until it ends;
            // the worker then finds the reading lent and polls the stop pipe again.
            quemo::MutexLocker reading(&bridge_->channelReader_);
            if (stop_) break;
            if (!bridge_->workerReads()) continue;
            if (bridge_->readChannel(Bridge::Reader::kWorker, stop_, broken, drained)) wake();
        }
        // A peer that broke the protocol or overran the queue, and the end of the channel (hung
        // up with nothing left to read), end the bridge like the Java side's close: blocking
        // waits end; the main thread disconnects when it dispatches the close. A worker that
        // handed the reading over before the end leaves the rest, and the close, to the new reader.
        if (broken || (drained && (revents & kClosed) != 0)) {
            if (!stop_) bridge_->queue_.close(wake);
            break;
        }
    }
}

// ---- Endpoint -------------------------------------------------------------------------------

Bridge::Bridge(int type) : type_(type) { BridgeManager::instance().registerBridge(type, segmentSize, this); }

Bridge::~Bridge() {
    disconnect();
    BridgeManager::instance().unregisterBridge(type_);
}

void Bridge::onMessageReceived(std::uint16_t, DataListReader&) {}

void Bridge::onRequestReceived(std::uint16_t, DataListReader&, DataListWriter&) {}

bool Bridge::connect() {
    if (channel_ != -1) {
        quemo::log(0, "bridge::connect started off with m_channelID: %d", channel_);
        quemo::crash(kSource, 118, "hollowreed::bridge::Bridge::connect");
    }
    const int pid = zlibc::getpid();
    if (!createBridgeDirectories()) return false;
    if (!wakePipe_.open(type_, pid) || !stopPipe_.open(type_, pid, "_stop")) {
        disconnect();
        return false;
    }
    fd = wakePipe_.readFd();
    channel_ = zlibc::open(kChannel, zlibc::host::kOpenReadWrite);
    if (channel_ < 0) {
        quemo::log(0, "channel open failed: %d", zlibc::get_errno());
        disconnect();
        return false;
    }
    BridgeManager::instance().lockBridgeManager();
    if (!createFifo()) {
        quemo::log(0, "Failed to create fifo");
        disconnect();
        return false;
    }
    if (!handshake()) {
        disconnect();
        return false;
    }
    worker_.init(channel_, this);
    worker_.start();
    return true;
}

bool Bridge::createFifo() {
    BridgeManager& manager = BridgeManager::instance();
    segmentBase_ = manager.getBridgeMemoryAddress(type_);
    fifo_ = new Fifo;
    fifo_->initialize(true, type_, zlibc::getpid(), segmentBase_,
                      static_cast<std::size_t>(manager.getSegmentSize(type_)), Fifo::kCreate);
    if (fifo_->isInitialized(nullptr)) return true;
    destroyFifo();
    return false;
}

void Bridge::destroyFifo() {
    if (fifo_ == nullptr) return;
    delete fifo_;
    fifo_ = nullptr;
    segmentBase_ = nullptr;
    BridgeManager::instance().unregisterBridge(type_);
}

bool Bridge::handshake() {
    BridgeManager& manager = BridgeManager::instance();
    DataListWriter request;
    request.writeInt32(type_);
    request.writeInt64(interfaceStamp());
    request.writeInt32(manager.getShmemSize());
    request.writeInt32(manager.getSegmentSize(type_));
    request.writeInt32(manager.getOffset(type_));
    BridgeDatagram out;
    out.setSystem(true);
    out.setType(ChannelDatagram::kSystemConnect);
    out.setInlinePayload(request.data(), request.size());
    if (!BridgeConnection::writeDatagram(channel_, out, kConnectTimeoutMs)) {
        quemo::log(0, "bridge connection failed to send bridge create message to jvm");
        return false;
    }
    BridgeDatagram answer;
    if (!BridgeConnection::readDatagramWithTimeout(channel_, *fifo_, answer, kConnectTimeoutMs)) {
        quemo::log(0, "bridge connection timed out waiting for jvm to respond");
        return false;
    }
    // An answer marked large carries no inline value: it reads as 0 (its payload goes with it).
    if (!answer.isSystem()) {
        quemo::log(0, "bridge connection expected system datagram");
        return false;
    }
    if (answer.type() != ChannelDatagram::kSystemConnectAck) {
        quemo::log(0, "bridge connection expected CREATE_ACK datagram");
        return false;
    }
    std::int32_t value = 0;
    if (!answer.isLarge()) std::memcpy(&value, answer.inlinePayload(), sizeof value);
    if (value != 1) {
        quemo::log(0, "bridge connection request was rejected by jvm");
        return false;
    }
    return true;
}

void Bridge::disconnect() {
    if (multiplexer != nullptr && multiplexer->isRegistered(this)) multiplexer->deregisterMuxed(this);
    worker_.stop();
    {
        quemo::MutexLocker lock(&sendLock_);
        destroyFifo();
        if (channel_ >= 0) zlibc::close(channel_);
        channel_ = -1;
    }
    wakePipe_.close();
    stopPipe_.close();
    fd = -1;
    for (auto& [id, wait] : pendingWaits_) wait->cancelled = true;
}

// Reads every datagram the channel holds: each goes through the filter, then into the queue or the
// expected-reply slot. True when one was queued for the main thread. Called with channelReader_
// held, by the worker, by a thread in a blocking wait, or by the event loop's thread.
bool Bridge::readChannel(Reader self, const std::atomic<bool>& stop, bool& broken, bool& drained, bool justOne) {
    bool arrived = false;
    drained = false;
    bool first = true;
    // The stop flag is looked at before every datagram, so a peer that keeps sending cannot hold
    // a disconnect up; the worker and the loop also stop at the next datagram when the reading is
    // taken from them (the datagrams stay in the channel, in order, for the new reader).
    while (!stop && (self == Reader::kWaiter || reader_.load() == self) && (first || !justOne)) {
        first = false;
        BridgeDatagram datagram;
        switch (BridgeConnection::receiveDatagram(channel_, *fifo_, datagram, stop)) {
            case BridgeConnection::Outcome::kDatagram:
                break;
            case BridgeConnection::Outcome::kRefused:
                broken = true;
                return arrived;
            case BridgeConnection::Outcome::kNone:
                drained = true;
                return arrived;
            case BridgeConnection::Outcome::kStopped:
                return arrived;
        }
        // A consumed datagram's large payload goes with it unless the filter took it.
        BridgeWorker::Filter filter = worker_.filter_;
        if (filter != nullptr && filter(datagram, worker_.filterArgument_)) continue;
        // A reply that fills the expected-reply slot wakes the blocking wait through the queue's
        // condition; only what is queued wakes the event loop.
        // The event loop's thread takes the queued datagrams itself: it stops reading (the rest
        // waits in the channel) where the worker would wait for it.
        switch (queue_.enqueueDatagram(std::move(datagram), [this] { wake(); }, self != Reader::kLoop)) {
            case BridgeQueue::Enqueued::kQueued:
                arrived = true;
                break;
            case BridgeQueue::Enqueued::kQueuedFull:
                return true;
            case BridgeQueue::Enqueued::kSlot:
                break;
            case BridgeQueue::Enqueued::kOverLimit:
                quemo::log(1, "bridge %d: the peer sent more than the queue holds (%u datagrams or %u bytes)", type_,
                           static_cast<unsigned>(BridgeQueue::kHeldLimit),
                           static_cast<unsigned>(BridgeQueue::kHeldBytes));
                broken = true;
                return arrived;
        }
    }
    return arrived;
}

// ---- Sending --------------------------------------------------------------------------------

bool Bridge::postDatagram(std::uint16_t type, DataListWriter* payload) {
    return postDatagramInternal(type, payload, 0, false);
}

bool Bridge::postDatagramInternal(std::uint16_t type, DataListWriter* payload, std::uint8_t requestId, bool isReply) {
    const unsigned size = payload == nullptr ? 0 : payload->size();
    return postBytes(type, size == 0 ? nullptr : payload->data(), size, requestId, isReply);
}

bool Bridge::postBytes(std::uint16_t type, const std::uint8_t* bytes, unsigned size, std::uint8_t requestId,
                       bool isReply) {
    BridgeDatagram datagram = datagramFor(type, bytes, size, requestId, isReply);
    quemo::MutexLocker lock(&sendLock_);
    if (size > 0x7FFFFFFFu) {
        quemo::log(2, "data length overflow");
        quemo::crash(kSource, 661, "hollowreed::bridge::Bridge::postDatagramInternal");
    }
    if (channel_ < 0) {  // disconnected: nothing to write to
        quemo::log(2, "failed to send datagram of type: %d", type);
        return false;
    }
    const int n = static_cast<int>(size);
    int first = n;
    if (datagram.isLarge() && fifo_->write(bytes, 0, n, &first) != Fifo::kOk) return ringFailed(type);
    if (!BridgeConnection::writeDatagram(channel_, datagram, -1)) {
        // Without a time-out the header fails only when the channel hung up: the peer has gone, and
        // a payload's part in the ring without its header no longer matters. The bridge closes as
        // at the peer's close (the main thread disconnects when it dispatches the close).
        quemo::log(2, "failed to send datagram of type: %d", type);
        queue_.close([this] { wake(); });
        return false;
    }
    if (first < n && !BridgeConnection::sendFifo(*fifo_, bytes, first, n - first)) return ringFailed(type);
    return true;
}

// A ring that fails its checks while sending: the peer broke the shared block. The bridge closes
// as if the peer had (the main thread disconnects when it dispatches the close).
bool Bridge::ringFailed(std::uint16_t type) {
    quemo::log(1, "bridge %d: the ring failed its checks while sending (the shared block is not as it was made)",
               type_);
    quemo::log(2, "failed to send datagram of type: %d", type);
    queue_.close([this] { wake(); });
    return false;
}

// ---- Main-thread side -----------------------------------------------------------------------

short Bridge::getPollEvents(bool* allowIdle, bool* allowTimers, bool* busy) {
    if (loopReadings_ == 0) returnReading();  // a wait of this thread lent it
    const bool dispatched = dispatchOneQueued();
    if (dispatched) *busy = true;
    if (dispatched || !pendingWaits_.empty()) {
        *allowIdle = false;
        *allowTimers = false;
    }
    return BridgeConnection::kReadable;
}

void Bridge::onPollEvents(short revents) {
    if ((revents & BridgeConnection::kReadable) == 0) return;
    wakePipe_.drain();
    dispatchOneQueued();
}

bool Bridge::dispatchOneQueued() {
    BridgeDatagram datagram;
    if (!queue_.takeOldest(datagram)) return false;
    dispatchDatagram(datagram);
    return true;
}

void Bridge::takePayload(BridgeDatagram& datagram, DataListReader* reader) {
    if (datagram.isLarge()) {
        reader->reset(datagram.takeLargePayload(), static_cast<std::size_t>(datagram.largeLength()));
        return;
    }
    void* copy = zlibc::malloc(ChannelDatagram::kInlineSize);
    if (copy != nullptr) std::memcpy(copy, datagram.inlinePayload(), ChannelDatagram::kInlineSize);
    reader->reset(copy, copy != nullptr ? ChannelDatagram::kInlineSize : 0);
}

void Bridge::dispatchDatagram(BridgeDatagram& datagram) {
    if (datagram.isSystem()) {
        if (datagram.type() == ChannelDatagram::kSystemClosed) {
            onClosed();
            disconnect();
        } else if (datagram.type() == ChannelDatagram::kSystemLogLevel) {
            DataListReader payload;
            takePayload(datagram, &payload);
            quemo::setLogLevel(static_cast<unsigned>(payload.readInt32()));
        }
        return;
    }
    if (datagram.hasRequestId() && datagram.isReply()) {
        auto it = pendingWaits_.find(datagram.requestId());
        WaitingDatagram* wait = it == pendingWaits_.end() ? nullptr : it->second;
        if (wait == nullptr || wait->arrived || wait->datagram.type() != datagram.type()) return;  // a stray reply
        wait->datagram = std::move(datagram);
        wait->arrived = true;
        return;
    }
    DataListReader payload;
    takePayload(datagram, &payload);
    if (datagram.hasRequestId()) {
        ReplyContext context{datagram.type(), datagram.requestId(), false};
        DataListWriter reply;
        replyContexts_.push_back(&context);
        idStack_.push_back(datagram.requestId());
        onRequestReceived(datagram.type(), payload, reply);
        idStack_.pop_back();
        replyContexts_.pop_back();
        if (!context.replied) postDatagramInternal(context.type, &reply, context.requestId, true);
        return;
    }
    idStack_.push_back(0);
    onMessageReceived(datagram.type(), payload);
    idStack_.pop_back();
}

// ---- Requests -------------------------------------------------------------------------------

std::uint8_t Bridge::nextRequestId() {
    do {
        --nextRequestId_;
        if (static_cast<std::int8_t>(nextRequestId_) > 0) nextRequestId_ = 0xFF;
    } while (pendingWaits_.count(nextRequestId_) != 0);
    return nextRequestId_;
}

bool Bridge::sendRequest(std::uint16_t type, DataListWriter* payload, DataListReader* reply) {
    return sendRequestInternal(type, payload, reply, 0, false);
}

bool Bridge::sendModalRequest(std::uint16_t type, DataListWriter* payload, DataListReader* reply, int cancelKey) {
    return sendRequestInternal(type, payload, reply, cancelKey, true);
}

bool Bridge::sendRequestInternal(std::uint16_t type, DataListWriter* payload, DataListReader* reply, int cancelKey,
                                 bool modal) {
    const std::uint8_t id = !idStack_.empty() && idStack_.back() != 0 ? idStack_.back() : nextRequestId();
    if (!postDatagramInternal(type, payload, id, false)) return false;
    return modal ? modalWaitForSpecificDatagram(type, id, cancelKey, reply) : waitForDatagram(type, id, reply);
}

bool Bridge::waitForDatagram(std::uint16_t type, std::uint8_t requestId, DataListReader* reply) {
    BridgeDatagram datagram;
    // The worker signals the queue's condition when the reply fills the slot, or when the
    // channel ends (then the reply cannot come any more).
    if (!queue_.collectOrArm(type, requestId, datagram) && !readOwnReply(datagram)) return false;
    takePayload(datagram, reply);
    return true;
}

// ---- Who reads the channel ------------------------------------------------------------------
// The worker reads, except while a blocking wait reads its own reply. The wait takes the reading
// after its request went out (before, a peer that writes while it reads a large payload could
// wait on a channel nobody drains) and lends it when it ends: nobody reads then until the thread
// comes back to the event loop, whose next pass hands the reading back to the worker, or until
// kLentReadingMs have passed (a thread that goes on without the loop: datagrams for other
// threads, the filter's, are late by at most that much). So blocking requests in a row leave
// the worker out of their hops (it looks every kLentReadingMs), and a reply wakes only the
// thread that waits for it: a worker woken with
// it, only to find the reading taken, makes a second runnable thread at every reply, which the
// scheduler answers by spreading the threads over processors, and every later hop between them
// then wakes an idle processor (270-390 us per question answered through the event loop on a
// virtual machine, instead of ~35 us with the threads on one processor).

void Bridge::takeReading() {
    bool polling;
    {
        quemo::MutexLocker lock(&readerLock_);
        polling = heldLocked(Reader::kWaiter);
    }
    if (polling) stopPipe_.wake();
    channelReader_.lock();
}

void Bridge::lendReading() {
    bool asleep;
    {
        quemo::MutexLocker lock(&readerLock_);
        asleep = lentLocked();
    }
    channelReader_.unlock();
    if (asleep) stopPipe_.wake();
}

bool Bridge::heldLocked(Reader holder) {
    reader_ = holder;
    ++holdings_;
    const bool polling = workerPolling_;
    workerPolling_ = false;
    return polling;
}

bool Bridge::lentLocked() {
    reader_ = Reader::kLent;
    lentAtMs_ = nowMs();
    const bool asleep = workerAsleep_;
    workerAsleep_ = false;
    return asleep;
}

void Bridge::returnReading() {
    {
        quemo::MutexLocker lock(&readerLock_);
        if (reader_ != Reader::kLent) return;
        reader_ = Reader::kWorker;
    }
    stopPipe_.wake();
}

bool Bridge::workerReads(int* standAsideMs) {
    quemo::MutexLocker lock(&readerLock_);
    if (reader_ == Reader::kLent) {
        const std::int64_t now = nowMs();
        if (now - lentAtMs_ >= kLentReadingMs || now < lentAtMs_) reader_ = Reader::kWorker;
    }
    workerPolling_ = reader_ == Reader::kWorker;
    if (standAsideMs != nullptr) {
        // A wait that holds the reading for long (a dialog's answer, a slow reply) leaves the
        // worker asleep until the reading is lent, instead of looking every kLentReadingMs.
        *standAsideMs = kLentReadingMs;
        workerAsleep_ = false;
        if (!workerPolling_ && reader_ != Reader::kLent) {
            sameHoldingLooks_ = holdings_ == lookedHolding_ ? sameHoldingLooks_ + 1 : 0;
            lookedHolding_ = holdings_;
            if (sameHoldingLooks_ >= kHeldLooks) {
                workerAsleep_ = true;
                *standAsideMs = -1;
            }
        }
    }
    return workerPolling_;
}

// The waiting thread reads the channel itself (the worker standing aside, above): the reply comes
// straight to the thread that wants it, without a hop through the worker. Whatever else arrives
// meanwhile goes, in the channel's order, through the filter into the queue (and wakes the event
// loop) exactly as the worker would have put it there. The poll looks up every kSelfReadPollMs
// whether the queue was closed from elsewhere (a ring that failed while another thread sent).
bool Bridge::readOwnReply(BridgeDatagram& out) {
    takeReading();
    const bool got = readUntilReply(out);
    lendReading();
    return got;
}

bool Bridge::readUntilReply(BridgeDatagram& out) {
    for (;;) {
        if (queue_.takeExpectedReply(out)) return true;
        if (queue_.released() || channel_ < 0 || fifo_ == nullptr) {
            queue_.disarm();
            return false;
        }
        // The poll answers at once when something is there already.
        zlibc::pollfd record{channel_, BridgeConnection::kReadable, 0};
        const short revents = zlibc::poll(&record, 1, kSelfReadPollMs) > 0 ? record.revents : 0;
        if (revents == 0) continue;
        bool broken = false, drained = false;
        if (readChannel(Reader::kWaiter, worker_.stop_, broken, drained)) wake();
        if (queue_.takeExpectedReply(out)) return true;
        // A broken protocol, or the end of the channel (hung up with nothing left to read), ends
        // the bridge as the worker would have ended it.
        if (broken || (revents & kClosed) != 0) queue_.close([this] { wake(); });
    }
}

// The event loop's thread reads the channel while a LoopReading lives (the main loop's, a
// waitable's wait): every pass polls the channel beside the loop's own descriptors, so a request
// or an answer wakes only that thread and is dispatched by the same pass (the worker, standing
// aside, wakes for nothing). The reading is the loop's only
// while it polls; in between (dispatches, timers, idle work) it is lent, so the worker takes it
// back after kLentReadingMs when a pass runs long and the channel is never left unread longer.
// Taken again from a worker that polls, it costs the worker one wake-up.
Bridge::LoopReading::LoopReading(Bridge& bridge)
    : bridge_(bridge), previous_(quemo::IOMultiplexer::instance()->setStandingParker(&bridge.parker_)) {
    ++bridge_.loopReadings_;
}

Bridge::LoopReading::~LoopReading() {
    --bridge_.loopReadings_;
    quemo::IOMultiplexer::instance()->setStandingParker(previous_);
}

void Bridge::LoopReading::pass() { quemo::IOMultiplexer::instance()->processNextMessage(&bridge_.parker_); }

int Bridge::parkReading() {
    if (channel_ < 0 || fifo_ == nullptr) return -1;
    bool polling;
    {
        quemo::MutexLocker lock(&readerLock_);
        if (reader_ == Reader::kWaiter) return -1;  // another thread's blocking wait reads
        polling = heldLocked(Reader::kLoop);
    }
    if (polling) stopPipe_.wake();
    return channel_;
}

void Bridge::wokeReading(short revents) {
    if (revents != 0) {
        // A worker in the middle of a datagram finishes it first; a blocking wait of another thread
        // that took the reading meanwhile reads for itself (its datagrams reach the queue as ever).
        // A worker may also be waiting under back-pressure (holding the reading) for this thread
        // to take a datagram: with datagrams queued the loop dispatches one instead of reading,
        // and reads at a later pass. (With none queued no worker waits under back-pressure.)
        bool reading = true;
        while (zlibc::pthread_mutex_trylock(channelReader_.native()) != 0) {
            if (reader_.load() != Reader::kLoop || queue_.size() > 0) {
                reading = false;
                break;
            }
            zlibc::sched_yield();
        }
        if (reading) {
            // One datagram a wake-up, as the pass dispatches one: what else came makes the next
            // pass's poll answer at once, and no read finds the channel empty. The end of the
            // channel is read to its end (the close goes behind everything that came before it).
            bool broken = false, drained = false;
            readChannel(Reader::kLoop, worker_.stop_, broken, drained, (revents & kClosed) == 0);
            // As the worker would: a broken protocol, or the end of the channel with nothing left.
            if (broken || (drained && (revents & kClosed) != 0)) queue_.close([this] { wake(); });
            channelReader_.unlock();
        }
    }
    bool asleep = false;
    {
        quemo::MutexLocker lock(&readerLock_);
        if (reader_ == Reader::kLoop) asleep = lentLocked();
    }
    if (asleep) stopPipe_.wake();
    if (revents != 0) dispatchOneQueued();
}

bool Bridge::modalWaitForSpecificDatagram(std::uint16_t type, std::uint8_t requestId, int cancelKey,
                                          DataListReader* reply) {
    BridgeDatagram datagram;
    if (queue_.collectQueuedReply(type, requestId, datagram)) {
        takePayload(datagram, reply);
        return true;
    }
    if (pendingWaits_.count(requestId) != 0)
        quemo::crash(kSource, 397, "hollowreed::bridge::Bridge::modalWaitForSpecificDatagram");
    WaitingDatagram wait;
    wait.datagram.setType(type);
    wait.cancelKey = cancelKey;
    pendingWaits_[requestId] = &wait;
    quemo::IOMultiplexer* mux = multiplexer != nullptr ? multiplexer : quemo::IOMultiplexer::instance();
    // While a LoopReading lives the passes go on reading its channel (the standing parker).
    while (!wait.cancelled && !wait.arrived) mux->processNextMessage();
    const bool result = !wait.cancelled;
    if (result) takePayload(wait.datagram, reply);
    pendingWaits_.erase(requestId);
    return result;
}

void Bridge::cancelWaits(int cancelKey) {
    for (auto& [id, wait] : pendingWaits_)
        if (wait->cancelKey == cancelKey) wait->cancelled = true;
}

bool Bridge::sendReply(ReplyContext* context, DataListWriter* payload) {
    context->replied = true;
    return postDatagramInternal(context->type, payload, context->requestId, true);
}

}  // namespace hollowreed::bridge
