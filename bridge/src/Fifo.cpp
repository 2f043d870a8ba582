/*
 * Runs two one-way byte rings between two processes over one shared memory block. The block starts
 * with a control area holding magic and version words and ring descriptors at offsets 8 and 32,
 * followed by two equal data areas. Endpoint 0 (the creator) writes through descriptor 0 and reads
 * through descriptor 1; endpoint 1 does the reverse. Each ring is guarded by a named semaphore
 * that both endpoints open by the same name. Every access checks a descriptor out into a local
 * RingBuffer, validates and changes it, then checks it back in. initialize must succeed before
 * write, read or peek do anything.
 */
#include "bridge/Fifo.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "Internal.h"
#include "quemo/format.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace hollowreed::bridge {

namespace {

// Offsets of the two ring descriptors in the control block, after the magic word at 0 and the
// version word at 4.
constexpr std::size_t kDescriptor0 = 8;
constexpr std::size_t kDescriptor1 = 32;
// Owner read and write only, in the usual permission bits passed to sem_open.
constexpr int kSemaphoreMode = 0600;

// Trace and error lines: "UM <function> <text>".
void trace(unsigned level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Text is cut to what fits in 448 bytes; a formatting failure logs the line with empty text
// instead of dropping it.
void trace(unsigned level, const char* function, const char* format, ...) {
    if (level > quemo::getLogLevel()) return;  // formatted only when the line is written
    char text[448];
    va_list ap;
    va_start(ap, format);
    if (quemo::formatV(text, sizeof text, format, ap) < 0) text[0] = 0;
    va_end(ap);
    quemo::log(level, "UM %s %s", function, text);
}

// Only for log lines: prints the semaphore pointer's value as a number.
int handleNumber(const zlibc::sem_t* semaphore) { return static_cast<int>(reinterpret_cast<std::intptr_t>(semaphore)); }

// Byte copies allow unaligned control-block words; values are in host byte order.
std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A descriptor's count is also looked at without the semaphore (Fifo::mayMove): it is stored and
// loaded as one 32-bit word where it lies aligned (as in every segment the bridge makes).
constexpr std::size_t kCountAt = offsetof(SharedRingDescriptor, count);

// Chooses between the single atomic word access and a plain byte copy of the count.
bool countAligned(const std::uint8_t* descriptor) {
    return reinterpret_cast<std::uintptr_t>(descriptor + kCountAt) % alignof(std::uint32_t) == 0;
}

void storeCount(std::uint8_t* descriptor, std::uint32_t count) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(descriptor + kCountAt), count, __ATOMIC_RELAXED);
}

std::uint32_t loadCount(const std::uint8_t* descriptor) {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(descriptor + kCountAt), __ATOMIC_RELAXED);
}

}  // namespace

// ---- Ring ---------------------------------------------------------------------------------------

bool RingBuffer::isValid(const std::uint8_t* expectedBuffer, std::uint32_t expectedSize) const {
    // The descriptor must describe exactly the data area this endpoint computed, and both indices
    // must lie inside it.
    if (pBuffer != expectedBuffer || maxSize != expectedSize) return false;
    if (headIdx >= maxSize || tailIdx >= maxSize) return false;
    // Example: maxSize 100, headIdx 90, tailIdx 10 requires count (10 + 100 - 90) % 100 = 20.
    // Equal indices mean either empty or full, so count must then be 0 or maxSize.
    if (headIdx != tailIdx) return count == (tailIdx + maxSize - headIdx) % maxSize;
    return count == 0 || count == maxSize;
}

std::uint32_t RingBuffer::write(const void* source, std::uint32_t n) {
    // A protected ring takes no bytes; peek refuses too, but skip and commit do not check the
    // flag.
    if (accessProtected != 0) return 0;
    n = std::min(n, freeSpace());
    if (n == 0) return 0;
    const auto* in = static_cast<const std::uint8_t*>(source);
    // Splits the copy at the buffer end. Example: maxSize 100, tailIdx 95, n 10 copies 5 bytes to
    // 95..99 and 5 to 0..4, leaving tailIdx 5.
    const std::uint32_t first = std::min(n, maxSize - tailIdx);
    std::memcpy(pBuffer + tailIdx, in, first);
    std::memcpy(pBuffer, in + first, n - first);
    tailIdx = (tailIdx + n) % maxSize;
    count += n;
    return n;
}

std::uint32_t RingBuffer::peekAt(void* destination, std::uint32_t offset, std::uint32_t n) const {
    // Copies from offset bytes past the head without moving it; an offset at or beyond count
    // yields 0. It ignores accessProtected, which peek checks.
    if (offset >= count) return 0;
    n = std::min(n, count - offset);
    if (n == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(destination);
    const std::uint32_t from = (headIdx + offset) % maxSize;
    const std::uint32_t first = std::min(n, maxSize - from);
    std::memcpy(out, pBuffer + from, first);
    std::memcpy(out + first, pBuffer, n - first);
    return n;
}

std::uint32_t RingBuffer::peek(void* destination, std::uint32_t n) const {
    if (accessProtected != 0) return 0;
    return peekAt(destination, 0, n);
}

std::uint32_t RingBuffer::skip(std::uint32_t n) {
    // Drops bytes from the head without copying them; a request beyond count is cut to count.
    n = std::min(n, count);
    if (n == 0) return 0;
    headIdx = (headIdx + n) % maxSize;
    count -= n;
    return n;
}

// Drops only as many bytes as peek copied, so a protected ring reads nothing and loses nothing.
std::uint32_t RingBuffer::read(void* destination, std::uint32_t n) { return skip(peek(destination, n)); }

void RingBuffer::commit(std::uint32_t n) {
    // Publishes n bytes already placed at the tail. The step is all or nothing: an oversize or
    // zero n changes nothing.
    if (n > freeSpace() || n == 0) return;
    tailIdx = (tailIdx + n) % maxSize;
    count += n;
}

std::uint32_t RingBuffer::contiguousFree() const {
    if (count == maxSize) return 0;
    // Free bytes from the tail before wrapping or reaching the head. Example: maxSize 100, head
    // 20, tail 80 gives 20; head 80, tail 20 gives 60.
    return tailIdx >= headIdx ? maxSize - tailIdx : headIdx - tailIdx;
}

std::uint32_t RingBuffer::contiguousUsed() const {
    if (count == 0) return 0;
    // Held bytes from the head before wrapping. With head below tail that is all of them;
    // otherwise it runs to the buffer end, which also covers a full ring with equal indices.
    return headIdx < tailIdx ? count : maxSize - headIdx;
}

// ---- Fifo ---------------------------------------------------------------------------------------

void Fifo::initialize(bool creator, int bridgeType, int processId, void* memory, std::size_t size,
                      const Options& options) {
    static const char* const fn = "hollowreed::bridge::Fifo::initialize";
    const bool attach = options.attach;
    trace(2, fn, "(memaddr) enter");
    // The creator is endpoint 0 and the other side is endpoint 1; the ids pick the descriptors and
    // semaphore suffixes below.
    m_id = creator ? 0 : 1;
    m_remote_id = 1 - m_id;
    type = bridgeType;
    pid = processId;
    // openSemaphore reads this to decide whether it is creating, so it must be set before the
    // semaphores are opened.
    m_initialized = attach;  // carries the attach argument until the outcome is known
    m_destroy = options.destroy;
    m_thirdFlag = options.thirdFlag;
    m_memaddr = static_cast<std::uint8_t*>(memory);
    m_size = size;
    m_control_data = m_memaddr;
    m_write_semaphore = options.writeSemaphore;
    m_read_semaphore = options.readSemaphore;
    m_error_code = kNotInitialized;

    // Checks run in order and the first failure sets the code: endpoint 1 may only attach, and the
    // block must exist and be large enough. Semaphores passed in Options are used as given; only
    // missing ones are opened by name. The suffixes cross, so endpoint 0's write semaphore "O2I"
    // is endpoint 1's read semaphore.
    if (m_id != 0 && !attach) {
        m_error_code = kNotCreator;
    } else if (m_memaddr == nullptr) {
        m_error_code = kNoMemory;
    } else if (size < kControlSize) {  // also a block too small to hold the control block
        m_error_code = kNoSize;
    } else if ((m_write_semaphore == nullptr &&
                !openSemaphore(&m_write_semaphore, m_write_name, m_id == 0 ? "O2I" : "I2O")) ||
               (m_read_semaphore == nullptr &&
                !openSemaphore(&m_read_semaphore, m_read_name, m_id == 0 ? "I2O" : "O2I"))) {
        m_error_code = kSemOpenFailed;
    } else {
        // Each endpoint writes the ring the other reads: endpoint 0 writes descriptor 0, endpoint
        // 1 writes descriptor 1.
        m_write_buffer = m_control_data + (m_id == 0 ? kDescriptor0 : kDescriptor1);
        m_read_buffer = m_control_data + (m_id == 0 ? kDescriptor1 : kDescriptor0);
        if (attach) {
            // Attaching only validates the header the creator wrote; the descriptors are checked
            // again on each transfer.
            if (load32(m_control_data) != kMagic)
                m_error_code = kBadMagic;
            else if (load32(m_control_data + 4) != kVersion)
                m_error_code = kBadVersion;
            else
                m_error_code = kOk;
        } else {
            // Fresh creation zeros the control area and lays both rings out empty with d bytes
            // each. Ring 0's data starts right after the control area and ring 1's after that,
            // each stored as an offset.
            const std::uint32_t d = dataSize(size);
            std::memset(m_control_data, 0, kControlSize);
            store32(m_control_data, kMagic);
            store32(m_control_data + 4, kVersion);
            const SharedRingDescriptor ring0{static_cast<std::uint32_t>(kControlSize), 0, 0, d, 0, 0, {}};
            const SharedRingDescriptor ring1{static_cast<std::uint32_t>(kControlSize) + d, 0, 0, d, 0, 0, {}};
            std::memcpy(m_control_data + kDescriptor0, &ring0, sizeof ring0);
            std::memcpy(m_control_data + kDescriptor1, &ring1, sizeof ring1);
            m_error_code = kOk;
        }
    }
    // Only kOk leaves the fifo usable; with any other code every transfer returns kNotInitialized.
    m_initialized = m_error_code == kOk;
    trace(2, fn, "(memaddr) exit, error code: %d", m_error_code);
}

// The creating endpoint (endpoint 0, not attaching) first removes a semaphore of the same name
// that an earlier process with the same id left behind (possibly taken), then creates it as an
// unlocked lock, exclusively: a semaphore it cannot remove (another user's) is never used.
bool Fifo::openSemaphore(zlibc::sem_t** semaphore, char* name, const char* suffix) {
    static const char* const fn = "hollowreed::bridge::Fifo::openSemaphore";
    // The name depends on type and pid, so both endpoints must pass the same pair to share the
    // semaphore.
    quemo::format(name, sizeof m_write_name, "/sys/sem/Fifo.%x.%d.%s", static_cast<unsigned>(type), pid, suffix);
    trace(2, fn, "name: %s", name);
    const bool creating = m_id == 0 && !m_initialized;
    // ENOENT just means nothing was left behind. Any other unlink failure is only logged, and the
    // exclusive create below then fails.
    if (creating && zlibc::sem_unlink(name) != 0 && zlibc::get_errno() != zlibc::host::kENOENT)
        trace(0, fn, "ERROR %s exists and cannot be removed (another user's?): sem_unlink %d", name,
              zlibc::get_errno());
    const int flags = zlibc::host::kOpenCreate | (creating ? zlibc::host::kOpenExclusive : 0);
    // Initial value 1 makes the semaphore an unlocked binary lock.
    zlibc::sem_t* opened = zlibc::sem_open(name, flags, kSemaphoreMode, 1);
    // Both a null pointer and the -1 failure value count as failure. The name is cleared so
    // closeSemaphore never unlinks a semaphore this side did not open.
    if (opened == nullptr || opened == reinterpret_cast<zlibc::sem_t*>(-1)) {
        trace(0, fn, "ERROR sem_open %d", zlibc::get_errno());
        name[0] = 0;
        return false;
    }
    *semaphore = opened;
    trace(2, fn, "exit ok, sem: %d", handleNumber(opened));
    return true;
}

bool Fifo::isInitialized(int* code) const {
    if (code != nullptr) *code = m_error_code;
    return m_initialized;
}

bool Fifo::checkOutRingBuffer(std::uint8_t* descriptor, RingBuffer& ring) const {
    SharedRingDescriptor shared;
    std::memcpy(&shared, descriptor, sizeof shared);
    const std::uint32_t d = dataSize(m_size);
    // The data area follows from which descriptor this is, not from the stored offset, so the
    // stored pBuffer is never used to address memory.
    const std::size_t area = descriptor == m_control_data + kDescriptor0 ? kControlSize : kControlSize + d;
    ring.pBuffer = m_memaddr + area;
    ring.headIdx = shared.headIdx;
    ring.tailIdx = shared.tailIdx;
    ring.maxSize = shared.maxSize;
    ring.count = shared.count;
    ring.accessProtected = shared.accessProtected;
    // Rejects a descriptor whose size differs from the one this side computed, or whose indices
    // and count disagree.
    if (!ring.isValid(m_memaddr + area, d)) {
        trace(0, "hollowreed::bridge::Fifo::checkOutRingBuffer", "exit INVALID RING BUF");
        return false;
    }
    return true;
}

void Fifo::checkInRingBuffer(std::uint8_t* descriptor, const RingBuffer& ring) const {
    // The buffer is stored as an offset from the block start, so it does not depend on where this
    // process mapped the block.
    const SharedRingDescriptor shared{static_cast<std::uint32_t>(ring.pBuffer - m_memaddr),
                                      ring.headIdx,
                                      ring.tailIdx,
                                      ring.maxSize,
                                      ring.count,
                                      ring.accessProtected,
                                      {}};
    if (!countAligned(descriptor)) {
        std::memcpy(descriptor, &shared, sizeof shared);
        return;
    }
    // Bytes before and after count go by plain copy, while count itself is one relaxed atomic
    // store. That way mayMove, reading without the semaphore, never sees half of an update.
    std::memcpy(descriptor, &shared, kCountAt);
    storeCount(descriptor, shared.count);
    std::memcpy(descriptor + kCountAt + 4, &shared.accessProtected, sizeof shared - kCountAt - 4);
}

bool Fifo::mayMove(bool writing) const {
    const std::uint8_t* descriptor = writing ? m_write_buffer : m_read_buffer;
    // An unlocked hint: when it cannot look this way it answers true, so the caller goes on to the
    // locked path anyway.
    if (!m_initialized || descriptor == nullptr || !countAligned(descriptor)) return true;
    const std::uint32_t held = loadCount(descriptor);
    // A writer may move while the ring holds less than its full data size; a reader may move while
    // it holds anything.
    return writing ? held < dataSize(m_size) : held != 0;
}

// Takes the ring's semaphore: kOk when taken, kBusy when the other side holds it, else the error.
int Fifo::enter(zlibc::sem_t* semaphore, const char* function) {
    // sem_trywait never blocks: EAGAIN means the other endpoint holds the lock right now.
    if (zlibc::sem_trywait(semaphore) == 0) return kOk;
    const int error = zlibc::get_errno();
    if (error == zlibc::host::kEAGAIN) return kBusy;
    trace(0, function, "ERROR sem_trywait %d %d", -1, error);
    trace(0, function, "exit ERR ACQ SEM");
    return kSemAcquireFailed;
}

int Fifo::leave(zlibc::sem_t* semaphore, const char* function, int result) {
    const int released = zlibc::sem_post(semaphore);
    // A failed release overrides the caller's result with kSemReleaseFailed.
    if (released == 0) return result;
    trace(0, function, "ERROR sem_post %d %d", released, zlibc::get_errno());
    trace(0, function, "exit ERR REL SEM");
    return kSemReleaseFailed;
}

// A write or read holds the ring's semaphore only to look at the descriptor and to commit what
// it moved; the bytes themselves are copied in between, in pieces of at most kPiece bytes, so the
// other side can drain (or fill) the ring while this side copies. That is sound because each ring
// has one writer and one reader: the writer copies only into free space, which nobody else
// touches until it commits, and the reader only out of held bytes, which the writer leaves alone
// until the reader commits. A commit that finds the semaphore held retries briefly; when it
// cannot get it the piece is simply not committed (the copy is invisible to the other side) and
// the call answers what it moved before.
int Fifo::transfer(Op op, std::uint8_t* bytes, int n, int* moved, const char* function) {
    if (!m_initialized) {
        trace(0, function, "exit NOT INIT");
        return kNotInitialized;
    }
    zlibc::sem_t* semaphore = op == Op::kWrite ? m_write_semaphore : m_read_semaphore;
    std::uint8_t* descriptor = op == Op::kWrite ? m_write_buffer : m_read_buffer;
    trace(2, function, "enter sem: %d", handleNumber(semaphore));
    // A negative n asks for nothing.
    const std::uint32_t wanted = n < 0 ? 0 : static_cast<std::uint32_t>(n);
    std::uint32_t done = 0;
    int result = kOk;
    for (bool first = true;; first = false) {
        // Look: where the piece goes and how large it is.
        const int entered = enter(semaphore, function);
        // A busy semaphore is not an error: the call returns kOk with what it moved so far, which
        // on the first pass is 0.
        if (entered == kBusy) {
            if (first) trace(2, function, "exit OK without lock");
            break;
        }
        if (entered != kOk) {
            result = entered;
            break;
        }
        RingBuffer ring;
        if (!checkOutRingBuffer(descriptor, ring)) {
            trace(0, function, "exit ERR INVALID RING BUF");
            result = leave(semaphore, function, kInvalidRing);
            break;
        }
        // Peek copies at most one look's worth from the head and never moves it; the offset given
        // to peek applies to the caller's buffer, not the ring.
        if (op == Op::kPeek) {  // no caller moves much this way: done under the semaphore
            done = ring.peek(bytes, wanted);
            result = leave(semaphore, function, kOk);
            break;
        }
        // Writes start at the tail and reads at the head. Room is free space or held bytes, and 0
        // on a protected ring.
        const std::uint32_t at = op == Op::kWrite ? ring.tailIdx : ring.headIdx;
        const std::uint32_t room =
            ring.accessProtected != 0 ? 0 : (op == Op::kWrite ? ring.freeSpace() : ring.count);
        // Example: with 10000 bytes still wanted and 3000 free, at most 3000 move now, and never
        // more than kPiece in one piece.
        const std::uint32_t piece = std::min({wanted - done, room, kPiece});
        result = leave(semaphore, function, kOk);
        // The lock is dropped before the copy. A zero piece means the ring is full, empty or
        // protected, and the call ends with kOk.
        if (result != kOk || piece == 0) break;

        // Copy, outside the semaphore.
        const std::uint32_t firstPart = std::min(piece, ring.maxSize - at);
        if (op == Op::kWrite) {
            std::memcpy(ring.pBuffer + at, bytes + done, firstPart);
            std::memcpy(ring.pBuffer, bytes + done + firstPart, piece - firstPart);
        } else {
            std::memcpy(bytes + done, ring.pBuffer + at, firstPart);
            std::memcpy(bytes + done + firstPart, ring.pBuffer, piece - firstPart);
        }

        // Commit.
        int committing = enter(semaphore, function);
        // First kCommitSpins short pauses, then kCommitYields yields, retrying the semaphore after
        // each.
        for (int spin = 0; committing == kBusy && spin < kCommitSpins + kCommitYields; ++spin) {
            if (spin < kCommitSpins)
                detail::spinPause(16);
            else
                zlibc::sched_yield();
            committing = enter(semaphore, function);
        }
        // Still busy: the piece stays uncommitted and the call returns kOk, with done not counting
        // it.
        if (committing == kBusy) break;
        if (committing != kOk) {
            result = committing;
            break;
        }
        if (!checkOutRingBuffer(descriptor, ring)) {
            trace(0, function, "exit ERR INVALID RING BUF");
            result = leave(semaphore, function, kInvalidRing);
            break;
        }
        // Only this side moves its own index, and the other side only makes room (or adds data):
        // anything else means the shared block was changed under the copy, which then cannot be
        // trusted. The block may also have been taken away (the host maps zeros over it).
        const bool unchanged = op == Op::kWrite ? ring.tailIdx == at && ring.freeSpace() >= piece
                                                : ring.headIdx == at && ring.count >= piece;
        // A magic word that no longer matches means the mapping was replaced; either failure ends
        // the call with kInvalidRing.
        if (!unchanged || load32(m_control_data) != kMagic) {
            trace(0, function, "exit ERR INVALID RING BUF");
            result = leave(semaphore, function, kInvalidRing);
            break;
        }
        // This only advances the checked-out index and count; checkInRingBuffer publishes them.
        if (op == Op::kWrite)
            ring.commit(piece);
        else
            ring.skip(piece);
        checkInRingBuffer(descriptor, ring);
        result = leave(semaphore, function, kOk);
        if (result != kOk) break;
        done += piece;
        if (done == wanted) break;
    }
    // On any error *moved is left untouched, even if earlier pieces were already committed.
    if (result != kOk) return result;
    if (moved != nullptr) *moved = static_cast<int>(done);
    trace(2, function, "exit ok");
    return kOk;
}

int Fifo::write(const void* data, int offset, int n, int* moved) {
    // transfer takes a mutable pointer, but on Op::kWrite it only copies out of this buffer;
    // offset skips into the caller's data.
    auto* bytes = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)) + offset;
    return transfer(Op::kWrite, bytes, n, moved, "hollowreed::bridge::Fifo::write");
}

int Fifo::read(void* buffer, int offset, int n, int* moved) {
    return transfer(Op::kRead, static_cast<std::uint8_t*>(buffer) + offset, n, moved, "hollowreed::bridge::Fifo::read");
}

// Takes offset before the buffer, unlike write and read; it still offsets into the caller's
// buffer, not into the ring.
int Fifo::peek(int offset, void* buffer, int n, int* moved) {
    return transfer(Op::kPeek, static_cast<std::uint8_t*>(buffer) + offset, n, moved, "hollowreed::bridge::Fifo::peek");
}

void Fifo::closeSemaphore(zlibc::sem_t** semaphore, char* name) {
    // Logs under the destructor's name, since the destructor is its caller.
    static const char* const fn = "hollowreed::bridge::Fifo::~Fifo";
    if (*semaphore == nullptr) return;
    const int closed = zlibc::sem_close(*semaphore);
    // On a failed close the handle and name are both kept.
    if (closed != 0) {
        trace(0, fn, "ERROR sem_close %d %d", closed, zlibc::get_errno());
        return;
    }
    *semaphore = nullptr;
    if (name[0] == 0) return;  // given by the caller: not ours to remove
    const int unlinked = zlibc::sem_unlink(name);
    if (unlinked != 0) {
        trace(0, fn, "ERROR sem_unlink %d %d", unlinked, zlibc::get_errno());
        return;
    }
    // Clearing the name marks the semaphore as removed.
    name[0] = 0;
}

Fifo::~Fifo() {
    // Without m_destroy the semaphores stay open and named when the object goes.
    if (!m_destroy) return;
    closeSemaphore(&m_write_semaphore, m_write_name);
    closeSemaphore(&m_read_semaphore, m_read_name);
}

void Fifo::log(unsigned level) const {
    static const char* const fn = "hollowreed::bridge::Fifo::log";
    trace(level, fn, "m_id: %d, m_remote_id: %d, type: %d, pid: %d", m_id, m_remote_id, type, pid);
    trace(level, fn, "m_initialized: %d, m_destroy: %d, third flag: %d, m_error_code: %d", m_initialized, m_destroy,
          m_thirdFlag, m_error_code);
    trace(level, fn, "m_memaddr: %p, m_size: %u, m_write_semaphore: %d, m_read_semaphore: %d",
          static_cast<void*>(m_memaddr), static_cast<unsigned>(m_size), handleNumber(m_write_semaphore),
          handleNumber(m_read_semaphore));
    // The header and rings are decoded only when the control area exists in full.
    if (m_control_data == nullptr || m_size < kControlSize) return;
    trace(level, fn, "magic: 0x%08x, version: %u", load32(m_control_data), load32(m_control_data + 4));
    for (std::size_t at : {kDescriptor0, kDescriptor1}) {
        SharedRingDescriptor r;
        std::memcpy(&r, m_control_data + at, sizeof r);
        trace(level, fn,
              "ring %d: pBuffer: 0x%08x, headIdx: %u, tailIdx: %u, maxSize: %u, count: %u, accessProtected: %u",
              at == kDescriptor0 ? 0 : 1, r.pBuffer, r.headIdx, r.tailIdx, r.maxSize, r.count, r.accessProtected);
    }
    trace(level, fn, "data length 0x%08x (%d)", static_cast<unsigned>(kControlSize), static_cast<int>(kControlSize));
    // Hex dump of the control area, 16 bytes a line: three characters per byte fill the
    // 48-character hex column, and non-printable bytes show as '.' in the text column.
    for (std::size_t line = 0; line < kControlSize; line += 16) {
        char hex[49] = {};
        char text[17] = {};
        const std::size_t n = std::min<std::size_t>(16, kControlSize - line);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = m_control_data[line + i];
            // Each byte writes its two digits and a space plus a terminator within 4 bytes; the
            // next byte's write overwrites that terminator.
            quemo::format(hex + 3 * i, 4, "%02x ", b);
            text[i] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
        }
        trace(level, fn, "data 0x%08x %-48s| %s", static_cast<unsigned>(line), hex, text);
    }
}

}  // namespace hollowreed::bridge
