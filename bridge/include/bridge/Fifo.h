// Shared-memory FIFO rings: each bridge carries payloads larger than a datagram's inline bytes
// through two byte rings in its segment of the shared memory, one per direction, each guarded by
// a named host semaphore. The native side is endpoint 0 and creates the control block; the Java
// side is endpoint 1 and attaches to it.
//
// Segment layout (S = segment size, D = (S - 56) / 2; little-endian 32-bit values):
//   0      magic 0x5a5af1f0
//   4      version 17
//   8      ring descriptor 0 (24 bytes): endpoint 0 writes, endpoint 1 reads
//   32     ring descriptor 1 (24 bytes): endpoint 1 writes, endpoint 0 reads
//   56     data area of ring 0 (D bytes)
//   56+D   data area of ring 1 (D bytes)
// The descriptors' buffer field holds the offset of the ring's data area in the segment; each
// side works on its own address of it, which never enters the shared bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlibc/types.h"

namespace hollowreed::bridge {

// A ring descriptor as it lies in shared memory.
struct SharedRingDescriptor {
    std::uint32_t pBuffer;  // offset of the data area in the segment
    std::uint32_t headIdx;
    std::uint32_t tailIdx;
    std::uint32_t maxSize;
    std::uint32_t count;
    std::uint8_t accessProtected;
    std::uint8_t zero[3];
};
static_assert(sizeof(SharedRingDescriptor) == 24);

// A ring descriptor checked out of shared memory: pBuffer is this side's address of the data
// area. headIdx is where reads start, tailIdx where writes go, count the bytes held.
struct RingBuffer {
    std::uint8_t* pBuffer = nullptr;
    std::uint32_t headIdx = 0;
    std::uint32_t tailIdx = 0;
    std::uint32_t maxSize = 0;
    std::uint32_t count = 0;
    std::uint8_t accessProtected = 0;

    // The data area and size are the expected ones, the indices lie inside the ring and the count
    // matches them.
    bool isValid(const std::uint8_t* expectedBuffer, std::uint32_t expectedSize) const;
    // Each moves what it can (nothing while accessProtected) and answers the bytes moved.
    std::uint32_t write(const void* source, std::uint32_t n);
    std::uint32_t read(void* destination, std::uint32_t n);
    std::uint32_t peek(void* destination, std::uint32_t n) const;
    std::uint32_t peekAt(void* destination, std::uint32_t offset, std::uint32_t n) const;
    std::uint32_t skip(std::uint32_t n);
    void commit(std::uint32_t n);
    std::uint32_t freeSpace() const { return maxSize - count; }
    std::uint32_t contiguousFree() const;
    std::uint32_t contiguousUsed() const;
};

class Fifo {
public:
    // Results of initialize (kept in m_error_code), read, write and peek.
    enum : int {
        kOk = 0,
        kNotInitialized = 1,
        kNotCreator = 3,
        kNoMemory = 4,
        kNoSize = 5,
        kBadMagic = 6,
        kBadVersion = 7,
        kSemOpenFailed = 8,
        kSemAcquireFailed = 9,
        kSemReleaseFailed = 10,
        kInvalidRing = 11,
    };
    static constexpr std::uint32_t kMagic = 0x5a5af1f0;
    static constexpr std::uint32_t kVersion = 17;
    static constexpr std::size_t kControlSize = 56;

    // The data area of each ring in a segment of the given size.
    static constexpr std::uint32_t dataSize(std::size_t segmentSize) {
        return segmentSize < kControlSize ? 0 : static_cast<std::uint32_t>((segmentSize - kControlSize) / 2);
    }

    Fifo() = default;
    virtual ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    // How an endpoint sets up its rings.
    struct Options {
        bool attach = false;     // use the control block already in the memory, not write a new one
        bool destroy = false;    // close and unlink both semaphores on destruction
        bool thirdFlag = false;  // recorded (and logged) only
        // Used instead of opening the semaphores by name when given.
        zlibc::sem_t* writeSemaphore = nullptr;
        zlibc::sem_t* readSemaphore = nullptr;
    };
    // What the bridge's own (creating) endpoint asks for, and what an attaching peer asks for.
    static constexpr Options kCreate{false, true, true, nullptr, nullptr};
    static constexpr Options kAttach{true, false, false, nullptr, nullptr};

    // creator: endpoint 0, else 1.
    void initialize(bool creator, int type, int pid, void* memory, std::size_t size, const Options& options);
    bool isInitialized(int* code) const;

    // Move up to n bytes into the write ring / out of the read ring. A ring whose semaphore the
    // other side holds moves nothing and answers kOk: the caller retries.
    int write(const void* data, int offset, int n, int* moved);
    int read(void* buffer, int offset, int n, int* moved);
    int peek(int offset, void* buffer, int n, int* moved);

    // Whether the write ring has room (writing) or the read ring holds bytes (reading), as its
    // shared descriptor shows it right now, looked at without the semaphore: a hint for a side
    // that waits for the other one of when to try again (a transfer checks everything under the
    // semaphore). True when it cannot tell.
    bool mayMove(bool writing) const;

    // Writes every field, the control block and a hex dump of it to the log.
    void log(unsigned level) const;

private:
    enum class Op { kWrite, kRead, kPeek };
    // The largest piece copied between looking at a descriptor and committing to it.
    static constexpr std::uint32_t kPiece = 64 * 1024;
    // Tries for the semaphore again before a copied piece is left uncommitted: first spinning
    // (the other side holds it only to look at a descriptor or to commit), then yielding between.
    static constexpr int kCommitSpins = 64;
    static constexpr int kCommitYields = 64;
    static constexpr int kBusy = -1;  // the other side holds the semaphore (never a result)
    int enter(zlibc::sem_t* semaphore, const char* function);
    int leave(zlibc::sem_t* semaphore, const char* function, int result);
    int transfer(Op op, std::uint8_t* bytes, int n, int* moved, const char* function);
    bool openSemaphore(zlibc::sem_t** semaphore, char* name, const char* suffix);
    bool checkOutRingBuffer(std::uint8_t* descriptor, RingBuffer& ring) const;
    void checkInRingBuffer(std::uint8_t* descriptor, const RingBuffer& ring) const;
    void closeSemaphore(zlibc::sem_t** semaphore, char* name);

    int m_id = 0;
    int m_remote_id = 1;
    int type = 0;
    int pid = 0;
    bool m_initialized = false;
    bool m_destroy = false;
    bool m_thirdFlag = false;
    int m_error_code = kNotInitialized;
    std::uint8_t* m_memaddr = nullptr;
    std::size_t m_size = 0;
    zlibc::sem_t* m_write_semaphore = nullptr;
    zlibc::sem_t* m_read_semaphore = nullptr;
    std::uint8_t* m_control_data = nullptr;
    std::uint8_t* m_write_buffer = nullptr;
    std::uint8_t* m_read_buffer = nullptr;
    char m_write_name[64] = {};
    char m_read_name[64] = {};
};

}  // namespace hollowreed::bridge
