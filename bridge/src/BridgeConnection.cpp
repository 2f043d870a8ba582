#include "bridge/BridgeConnection.h"

#include <algorithm>
#include <atomic>

#include "bridge/Fifo.h"
#include "Internal.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"
#include "zlibc/time.h"

namespace hollowreed::bridge {

namespace {

constexpr const char* kSource = "bridge/src/BridgeConnection";
constexpr int kAttempts = 10;
constexpr int kFifoAttempts = 20;
// Sleeps in a row without progress before a ring transfer gives up: kFifoAttempts, unless a test
// program stretched it (setGiveUpFactorForTests).
std::atomic<int> gFifoGiveUp{kFifoAttempts};
constexpr short kClosed = zlibc::host::kPollHup | zlibc::host::kPollErr | zlibc::host::kPollNval;

void sleepMicroseconds(std::int32_t us) {
    const zlibc::timespec request{us / 1000000, us % 1000000 * 1000};
    zlibc::nanosleep(&request, nullptr);
}

using Step = int (*)(int fd, std::uint8_t* at, int n);
int readStep(int fd, std::uint8_t* at, int n) { return BridgeConnection::readNonBlocking(fd, at, n); }
int writeStep(int fd, std::uint8_t* at, int n) { return BridgeConnection::writeNonBlocking(fd, at, n); }

int transferWithTimeout(Step step, short event, int fd, std::uint8_t* bytes, int n, int timeout) {
    int done = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        done += step(fd, bytes + done, n - done);
        if (done == n) return done;
        zlibc::sched_yield();
    }
    if (timeout == 0) return done;
    while (done < n) {
        const short revents = BridgeConnection::pollFor(fd, event, timeout);
        if (revents == 0) break;
        const int moved = step(fd, bytes + done, n - done);
        // A hung-up descriptor stays "ready" for ever without moving anything.
        if (moved == 0 && (revents & kClosed) != 0) break;
        done += moved;
    }
    return done;
}

// A large payload's buffer starts at most this big and doubles as the data arrives: a length
// announced by the peer never allocates more than what came through the ring (and 1 MB).
constexpr std::size_t kFirstPayloadBuffer = 1 << 20;

enum class Pump { kDone, kGaveUp, kFifoError, kNoMemory, kStopped };

// Moves n bytes through the Fifo. After a transfer that moved something it tries again at once
// (room or data may remain). One that moved nothing is followed by three kinds of waiting:
// - a spin: looks at the ring without its semaphore, kSpinPauses pauses apart, and a new try as
//   soon as it shows room (data). The other side is usually copying a piece or about to commit
//   one; giving the processor up instead can cost a whole time slice on a busy machine. How many
//   looks a thread takes adapts: a spin that saw the ring move doubles the next one's looks, one
//   that did not halves them (down to a few: the other side then most likely waits for this
//   thread's processor, and only giving it up helps);
// - a poll: kPollAttempts retries spread over kPollMicroseconds, each after giving up the
//   processor;
// - the back-off sleeps of 1.5 ms doubling to 96 ms. Only attempts that slept count: it gives up
//   after 20 of them in a row without progress (about 1.44 s).
// It also stops on a Fifo error, when a growing buffer cannot grow, or (checked before every
// attempt) once *stop is set. With `capacity`, *bytes is a zlibc heap buffer of *capacity bytes
// that grows (doubling, at most to n) whenever it is full and more is to come.
constexpr int kSpinPauses = 16;
constexpr int kFewestSpinLooks = 8;
constexpr int kMostSpinLooks = 512;
constexpr int kPollAttempts = 64;
// Long enough to cover the other side's shortest back-off sleep and a copy of a ring's worth, so
// two sides streaming a payload through a ring smaller than it rarely both fall asleep.
constexpr std::int64_t kPollMicroseconds = 2000;
constexpr int kMostSpins = 10000;  // a clock that stands still still ends each retry's wait

// The looks of this thread's next spin.
constinit thread_local int tSpinLooks = 256;

// Spins until the ring shows room (writing) or data (reading), at most `looks` looks; answers
// whether it did, and adds the looks taken to `taken`.
bool spinUntilMovable(const Fifo& fifo, bool toFifo, int looks, int& taken) {
    for (int look = 0; look < looks; ++look) {
        ++taken;
        if (fifo.mayMove(toFifo)) return true;
        detail::spinPause(kSpinPauses);
    }
    return false;
}

Pump pumpFifo(Fifo& fifo, bool toFifo, std::uint8_t** bytes, int offset, int n, std::size_t* capacity = nullptr,
              const std::atomic<bool>* stop = nullptr) {
    int done = 0;
    int slept = 0;
    int spun = 0;  // looks taken in this spin; -1 once it is over
    int polled = 0;
    std::int64_t pollStart = 0;
    while (done < n) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Pump::kStopped;
        int room = n - done;
        if (capacity != nullptr) {
            if (static_cast<std::size_t>(done) == *capacity) {
                const std::size_t grown = std::min(*capacity * 2, static_cast<std::size_t>(n));
                void* larger = zlibc::realloc(*bytes, grown);
                if (larger == nullptr) return Pump::kNoMemory;
                *bytes = static_cast<std::uint8_t*>(larger);
                *capacity = grown;
            }
            room = static_cast<int>(*capacity) - done;
        }
        int moved = 0;
        const int result = toFifo ? fifo.write(*bytes, offset + done, room, &moved)
                                  : fifo.read(*bytes, offset + done, room, &moved);
        if (result != Fifo::kOk) return Pump::kFifoError;
        if (moved > 0) {
            if (spun > 0) tSpinLooks = std::min(tSpinLooks * 2, kMostSpinLooks);  // the spin paid
            done += moved;
            slept = 0;
            spun = 0;
            polled = 0;
            continue;
        }
        if (spun >= 0) {
            if (spun < tSpinLooks && spinUntilMovable(fifo, toFifo, tSpinLooks - spun, spun)) continue;
            tSpinLooks = std::max(tSpinLooks / 2, kFewestSpinLooks);
            spun = -1;
        }
        if (polled < kPollAttempts) {
            // The retries are spread over kPollMicroseconds: each first gives up the processor,
            // then watches the ring for its share of the time when the yield came back early.
            if (polled == 0) pollStart = detail::nowMicroseconds();
            ++polled;
            zlibc::sched_yield();
            const std::int64_t until = pollStart + kPollMicroseconds * polled / kPollAttempts;
            for (int spins = 0; spins < kMostSpins && !fifo.mayMove(toFifo) && detail::nowMicroseconds() < until;
                 ++spins)
                detail::spinPause(64);
            continue;
        }
        if (slept >= gFifoGiveUp.load(std::memory_order_relaxed)) return Pump::kGaveUp;
        sleepMicroseconds((1 << std::min(slept, 6)) * 1500);
        ++slept;
    }
    return Pump::kDone;
}

// A new buffer for a payload of n bytes (n >= 0): min(n, 1 MB), growing as the bytes arrive.
std::uint8_t* payloadBuffer(int n, std::size_t& capacity) {
    capacity = std::min(static_cast<std::size_t>(n), kFirstPayloadBuffer);
    return static_cast<std::uint8_t*>(zlibc::malloc(capacity == 0 ? 1 : capacity));
}

}  // namespace

int BridgeConnection::readNonBlocking(int fd, void* buffer, int n) {
    const zlibc::ssize_t r = zlibc::read(fd, buffer, static_cast<std::size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    const int error = zlibc::get_errno();
    if (error == zlibc::host::kEAGAIN) return 0;
    detail::fail(kSource, 37, "hollowreed::bridge::BridgeConnection::readNonBlocking", "read failed: %d", error);
}

int BridgeConnection::writeNonBlocking(int fd, const void* buffer, int n) {
    const zlibc::ssize_t r = zlibc::write(fd, buffer, static_cast<std::size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    const int error = zlibc::get_errno();
    // A peer that closed the channel is its end, not a failure of this process: nothing moves, and
    // the hang-up that a wait then sees ends it (the worker queues the close).
    if (error == zlibc::host::kEAGAIN || error == zlibc::host::kEPIPE) return 0;
    detail::fail(kSource, 52, "hollowreed::bridge::BridgeConnection::writeNonBlocking", "write failed: %d", error);
}

short BridgeConnection::pollFor(int fd, short events, int timeout) {
    static const char* const fn = "hollowreed::bridge::BridgeConnection::pollFor";
    if (fd < 0) detail::fail(kSource, 264, fn, "fd is not open");
    if (events == 0) detail::fail(kSource, 268, fn, "polling on neither readability nor writability");
    for (;;) {
        zlibc::pollfd record{fd, events, 0};
        const int r = zlibc::poll(&record, 1, timeout);
        if (r >= 0) return r == 0 ? 0 : record.revents;
        const int error = zlibc::get_errno();
        if (error != zlibc::host::kEAGAIN) detail::fail(kSource, 283, fn, "poll() error: %d", error);
    }
}

int BridgeConnection::readWithTimeout(int fd, void* buffer, int n, int timeout) {
    return transferWithTimeout(readStep, kReadable, fd, static_cast<std::uint8_t*>(buffer), n, timeout);
}

int BridgeConnection::writeWithTimeout(int fd, const void* buffer, int n, int timeout) {
    auto* bytes = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer));
    return transferWithTimeout(writeStep, kWritable, fd, bytes, n, timeout);
}

bool BridgeConnection::readDatagram(int fd, Fifo& fifo, BridgeDatagram& datagram) {
    if (readNonBlocking(fd, datagram.data(), ChannelDatagram::kSize) != ChannelDatagram::kSize) return false;
    readFifoForDatagram(fifo, datagram);
    return true;
}

bool BridgeConnection::readDatagramWithTimeout(int fd, Fifo& fifo, BridgeDatagram& datagram, int timeout) {
    if (readWithTimeout(fd, datagram.data(), ChannelDatagram::kSize, timeout) != ChannelDatagram::kSize) return false;
    readFifoForDatagram(fifo, datagram);
    return true;
}

bool BridgeConnection::writeDatagram(int fd, BridgeDatagram& datagram, int timeout) {
    return writeWithTimeout(fd, datagram.data(), ChannelDatagram::kSize, timeout) == ChannelDatagram::kSize;
}

bool BridgeConnection::writeDatagramNonBlocking(int fd, BridgeDatagram& datagram) {
    return writeNonBlocking(fd, datagram.data(), ChannelDatagram::kSize) == ChannelDatagram::kSize;
}

void BridgeConnection::readFifoForDatagram(Fifo& fifo, BridgeDatagram& datagram) {
    if (!datagram.isLarge()) return;
    std::uint8_t* payload = readFifo(fifo, datagram.largeLength());
    if (payload == nullptr)
        detail::fail(kSource, 170, "hollowreed::bridge::BridgeConnection::readFifoForDatagram",
                     "failed to read from fifo");
    datagram.setLargePayload(payload);
}

void setGiveUpFactorForTests(int factor) {
    if (factor < 1 || factor > 100) factor = 1;
    // The first six sleeps (1.5 ms doubling) take 94.5 ms, each further one 96 ms.
    gFifoGiveUp.store(6 + (kFifoAttempts - 6) * factor, std::memory_order_relaxed);
}

std::uint8_t* BridgeConnection::readFifo(Fifo& fifo, int n) {
    if (n < 0) return nullptr;
    std::size_t capacity = 0;
    std::uint8_t* buffer = payloadBuffer(n, capacity);
    if (buffer == nullptr) return nullptr;
    if (n == 0 || pumpFifo(fifo, false, &buffer, 0, n, &capacity) == Pump::kDone) return buffer;
    zlibc::free(buffer);
    detail::fail(kSource, 209, "hollowreed::bridge::BridgeConnection::readFifo", "Failed to read from fifo.");
}

void BridgeConnection::readFifoInto(Fifo& fifo, std::uint8_t* buffer, int n) {
    if (n <= 0 || pumpFifo(fifo, false, &buffer, 0, n) == Pump::kDone) return;
    detail::fail(kSource, 209, "hollowreed::bridge::BridgeConnection::readFifo", "Failed to read from fifo.");
}

BridgeConnection::Outcome BridgeConnection::receiveDatagram(int fd, Fifo& fifo, BridgeDatagram& datagram,
                                                            const std::atomic<bool>& stop) {
    if (readNonBlocking(fd, datagram.data(), ChannelDatagram::kSize) != ChannelDatagram::kSize) return Outcome::kNone;
    if (!datagram.isLarge()) return Outcome::kDatagram;
    const int n = datagram.largeLength();
    if (n < 0 || n > kMaxPayload) {
        quemo::log(1, "bridge: refused a payload of %d bytes (at most %d are accepted)", n, kMaxPayload);
        return Outcome::kRefused;
    }
    std::size_t capacity = 0;
    std::uint8_t* buffer = payloadBuffer(n, capacity);
    Pump result = buffer == nullptr ? Pump::kNoMemory : Pump::kDone;
    if (buffer != nullptr && n > 0) result = pumpFifo(fifo, false, &buffer, 0, n, &capacity, &stop);
    if (result == Pump::kDone) {
        datagram.setLargePayload(buffer);
        return Outcome::kDatagram;
    }
    zlibc::free(buffer);
    switch (result) {
        case Pump::kStopped:
            return Outcome::kStopped;
        case Pump::kFifoError:
            quemo::log(1, "bridge: the ring of a %d-byte payload failed (the shared block is not as it was made)", n);
            return Outcome::kRefused;
        default:
            detail::fail(kSource, 209, "hollowreed::bridge::BridgeConnection::readFifo", "Failed to read from fifo.");
    }
}

int BridgeConnection::writeFifoNonBlocking(Fifo& fifo, const void* data, int offset, int n) {
    int moved = 0;
    if (fifo.write(data, offset, n, &moved) != Fifo::kOk)
        detail::fail(kSource, 221, "hollowreed::bridge::BridgeConnection::writeFifoNonBlocking",
                     "failed to write to fifo.");
    return moved;
}

bool BridgeConnection::sendFifo(Fifo& fifo, const void* data, int offset, int n) {
    auto* bytes = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data));
    const Pump result = pumpFifo(fifo, true, &bytes, offset, n);
    if (result == Pump::kDone) return true;
    if (result == Pump::kFifoError) return false;
    detail::fail(kSource, 255, "hollowreed::bridge::BridgeConnection::writeFifoBlocking", "failed to write to fifo.");
}

void BridgeConnection::writeFifoBlocking(Fifo& fifo, const void* data, int offset, int n) {
    auto* bytes = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data));
    if (pumpFifo(fifo, true, &bytes, offset, n) != Pump::kDone)
        detail::fail(kSource, 255, "hollowreed::bridge::BridgeConnection::writeFifoBlocking",
                     "failed to write to fifo.");
}

}  // namespace hollowreed::bridge
