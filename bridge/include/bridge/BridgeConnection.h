// Reading and writing datagrams and payloads on a bridge channel, with the retry, time-out and
// back-off rules of the transport. Timeouts are in milliseconds, -1 for none. Channel, pipe and
// Fifo errors end the process; a time-out is no error (the short count goes back to the caller).
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/Datagram.h"

namespace hollowreed::bridge {

class Fifo;

class BridgeConnection {
public:
    // Poll events.
    static constexpr short kReadable = 1;
    static constexpr short kWritable = 4;

    // One read / write of up to n bytes; "try again" gives 0.
    static int readNonBlocking(int fd, void* buffer, int n);
    static int writeNonBlocking(int fd, const void* buffer, int n);
    // Waits until fd has one of the events; the revents, or 0 after a time-out.
    static short pollFor(int fd, short events, int timeout);
    // Ten non-blocking attempts, then (timeout not 0) reads / writes again as long as each poll
    // reports the descriptor ready within the timeout. Answers the bytes done.
    static int readWithTimeout(int fd, void* buffer, int n, int timeout);
    static int writeWithTimeout(int fd, const void* buffer, int n, int timeout);

    // True when all 28 bytes came; a large payload is then read from the Fifo into a new buffer
    // whose address the datagram keeps.
    static bool readDatagram(int fd, Fifo& fifo, BridgeDatagram& datagram);
    static bool readDatagramWithTimeout(int fd, Fifo& fifo, BridgeDatagram& datagram, int timeout);
    static bool writeDatagram(int fd, BridgeDatagram& datagram, int timeout);
    static bool writeDatagramNonBlocking(int fd, BridgeDatagram& datagram);

    // The largest payload accepted from the peer: a longer announced length is refused before
    // anything is allocated for it.
    static constexpr std::int32_t kMaxPayload = 16 << 20;
    // How the worker's read of one datagram ended.
    enum class Outcome {
        kNone,      // no whole datagram was there
        kDatagram,  // one datagram, with its large payload
        kRefused,   // the peer broke the protocol (a payload longer than kMaxPayload or negative, or
                    // a ring that failed its checks): logged at level 1, the bridge closes
        kStopped,   // `stop` was set while the payload was coming
    };
    // readDatagram for the worker: the payload's length is checked first and `stop` is looked at
    // before every ring attempt; giving up on a payload that stops coming is fatal as in readFifo.
    static Outcome receiveDatagram(int fd, Fifo& fifo, BridgeDatagram& datagram, const std::atomic<bool>& stop);

    static void readFifoForDatagram(Fifo& fifo, BridgeDatagram& datagram);
    // A new buffer (zlibc::malloc) of n bytes filled from the Fifo; gives up after 20 attempts
    // in a row without progress, sleeping 1.5 ms doubling up to 96 ms between them.
    static std::uint8_t* readFifo(Fifo& fifo, int n);
    // The same into the caller's n bytes (for a receiver that keeps its buffer from one payload to
    // the next); giving up is fatal as in readFifo.
    static void readFifoInto(Fifo& fifo, std::uint8_t* buffer, int n);
    // One Fifo write; the bytes moved (possibly 0).
    static int writeFifoNonBlocking(Fifo& fifo, const void* data, int offset, int n);
    // Writes all n bytes with the back-off of readFifo.
    static void writeFifoBlocking(Fifo& fifo, const void* data, int offset, int n);
    // The same for the bridge's sending: false on a Fifo error (a ring that failed its checks:
    // the peer broke the shared block), which the bridge answers by closing.
    static bool sendFifo(Fifo& fifo, const void* data, int offset, int n);
};

// Tests only: a ring transfer without progress gives up after about 1.44 s times `factor` (1 to
// 100; anything else is 1) instead of about 1.44 s, so that a peer not scheduled for a while on a
// loaded machine does not end a test. Called once at start-up, before any transfer, by the test
// programs' main and by the Java-side stand-in when ZEPHRIN_TEST_BRIDGE_PATIENCE is set; the
// library and the tools never call it.
void setGiveUpFactorForTests(int factor);

}  // namespace hollowreed::bridge
