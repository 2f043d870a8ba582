/*
 * Checks the ring buffer and the two-endpoint Fifo built on it. The ring tests drive RingBuffer
 * over a plain array against a std::deque model, and after every step they assert that the count,
 * free space and contiguous spans agree with the model. The Fifo tests use a control block at the
 * start of a caller-given block: a magic value and version in bytes 0..7, two 24-byte descriptors
 * at offsets 8 and 32, and data from offset 56. One endpoint creates that block and the other
 * attaches to it. Host failures are injected through simhost, its captured debug lines are read
 * back, and a forked child runs the second endpoint over a MAP_SHARED mapping.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bridge/Fifo.h"
#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::Fifo;
using hollowreed::bridge::RingBuffer;
using hollowreed::bridge::SharedRingDescriptor;

// Counts the captured host debug lines that contain the text anywhere. Tests call it after
// clearDebugLines() to assert that a message was logged exactly once.
int linesContaining(const std::string& text) {
    int n = 0;
    for (const auto& l : simhost::debugLines())
        if (l.text.find(text) != std::string::npos) ++n;
    return n;
}

// ---- Ring logic over a plain block -------------------------------------------------------------

TEST(RingBuffer, RandomOperationsMatchADequeModel) {
    // The fixed seed keeps the 20000-step run reproducible. The sizes include 1 and odd sizes so
    // that wrap-around lands on awkward boundaries.
    std::mt19937 rng(7);
    for (std::uint32_t size : {1u, 7u, 64u, 257u}) {
        std::vector<std::uint8_t> area(size);
        RingBuffer ring;
        ring.pBuffer = area.data();
        ring.maxSize = size;
        std::deque<std::uint8_t> model;
        std::uint8_t next = 0;
        // Large enough for the biggest n drawn below, size + size/2 + 1, so overlong requests
        // never overrun the scratch buffer.
        std::vector<std::uint8_t> buf(2 * size + 4);
        for (int step = 0; step < 20000; ++step) {
            // n may exceed the ring size, which checks truncation to the free or held bytes. For
            // size 64, n ranges over 0..97.
            const std::uint32_t n = rng() % (size + size / 2 + 2);
            // held is the model's byte count before this step, and every expectation below is
            // computed from it.
            const std::uint32_t held = static_cast<std::uint32_t>(model.size());
            switch (rng() % 7) {
                case 0:
                case 1: {
                    // Bytes are a running counter, so any reordering or loss shows up as a
                    // mismatch against the model.
                    for (std::uint32_t i = 0; i < n; ++i) buf[i] = next++;
                    const std::uint32_t moved = ring.write(buf.data(), n);
                    ASSERT_EQ(moved, std::min(n, size - held));
                    // Rewinds the counter by the bytes the ring refused so the next write
                    // continues the sequence. For example, size 7 with 5 held and n 4 moves 2
                    // bytes and rewinds by 2.
                    next = static_cast<std::uint8_t>(next - (n - moved));
                    model.insert(model.end(), buf.begin(), buf.begin() + moved);
                    break;
                }
                case 2:
                case 3: {
                    const bool consume = rng() % 2 == 0;
                    // read and peek must return the same bytes, but only read removes them, so the
                    // model is erased only when consuming.
                    const std::uint32_t moved = consume ? ring.read(buf.data(), n) : ring.peek(buf.data(), n);
                    ASSERT_EQ(moved, std::min(n, held));
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + moved, model.begin()));
                    if (consume) model.erase(model.begin(), model.begin() + moved);
                    break;
                }
                case 4: {
                    // Offsets run up to held+2, which includes offsets at or past the end where
                    // peekAt must return 0.
                    const std::uint32_t offset = rng() % (held + 3);
                    const std::uint32_t moved = ring.peekAt(buf.data(), offset, n);
                    ASSERT_EQ(moved, offset >= held ? 0 : std::min(n, held - offset));
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + moved, model.begin() + offset));
                    break;
                }
                case 5: {
                    // skip drops up to n bytes without copying and reports how many it dropped.
                    ASSERT_EQ(ring.skip(n), std::min(n, held));
                    model.erase(model.begin(), model.begin() + std::min(n, held));
                    break;
                }
                default: {
                    // commit takes whatever bytes lie at the write position
                    const std::uint32_t tail = ring.tailIdx;
                    ring.commit(n);
                    // A commit larger than the free space must change nothing. The model is left
                    // as it is, and the count check below fails if the ring advanced anyway.
                    if (n <= size - held)
                        for (std::uint32_t i = 0; i < n; ++i) model.push_back(area[(tail + i) % size]);
                    break;
                }
            }
            // Spans stop at the end of the area. For example, size 8 with headIdx 6 and count 5
            // gives contiguousUsed min(5, 8-6) = 2.
            ASSERT_TRUE(ring.isValid(area.data(), size));
            ASSERT_EQ(ring.count, model.size());
            ASSERT_EQ(ring.freeSpace(), size - ring.count);
            ASSERT_EQ(ring.contiguousUsed(), std::min(ring.count, size - ring.headIdx));
            ASSERT_EQ(ring.contiguousFree(), std::min(ring.freeSpace(), size - ring.tailIdx));
        }
    }
}

// Walks one 8-byte ring through these states: empty, exactly full with the tail wrapping to 0,
// full, a partial refill, and protected access. It then checks that isValid rejects broken fields
// and a mismatched area or size.
TEST(RingBuffer, EdgeCases) {
    std::uint8_t area[8] = {};
    std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    RingBuffer ring;
    ring.pBuffer = area;
    ring.maxSize = 8;
    std::uint8_t out[16] = {};
    EXPECT_EQ(ring.read(out, 4), 0u);  // empty: nothing, no failure
    EXPECT_EQ(ring.write(bytes, 8), 8u);  // ends exactly at the end of the area
    EXPECT_EQ(ring.tailIdx, 0u);
    EXPECT_EQ(ring.count, 8u);
    EXPECT_EQ(ring.write(bytes, 1), 0u);  // full
    EXPECT_EQ(ring.read(out, 3), 3u);
    // After reading 3, head and tail both sit at 3 and only 3 bytes are free. The refill makes the
    // ring full again, so no contiguous room remains.
    EXPECT_EQ(ring.write(bytes, 10), 3u);  // only the free space
    EXPECT_EQ(ring.contiguousFree(), 0u);
    // While accessProtected is set, read and peek move nothing even though 8 bytes are held.
    ring.accessProtected = 1;
    EXPECT_EQ(ring.read(out, 8), 0u);
    EXPECT_EQ(ring.peek(out, 8), 0u);
    ring.accessProtected = 0;
    EXPECT_EQ(ring.read(out, 16), 8u);
    // Oldest first: bytes 4..8 remain from the first write, then 1..3 come from the refill that
    // wrapped to the start.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 1, 2, 3}));

    RingBuffer bad = ring;
    bad.count = 5;  // head == tail needs 0 or maxSize
    EXPECT_FALSE(bad.isValid(area, 8));
    bad = ring;
    // An index equal to maxSize is out of range.
    bad.headIdx = 8;
    EXPECT_FALSE(bad.isValid(area, 8));
    // A ring whose pBuffer or maxSize differs from what the caller passes is refused too.
    EXPECT_FALSE(ring.isValid(area + 1, 8));
    EXPECT_FALSE(ring.isValid(area, 9));
}

// ---- Fifo over a caller-given block -------------------------------------------------------------

constexpr std::size_t kSegment = 0x80000;

// Builds the semaphore name expected for a given type and direction suffix, keyed by this
// process's pid. Tests open it directly to hold or inspect the Fifo's semaphore.
std::string semName(int type, const char* suffix) {
    return "/sys/sem/Fifo." + std::to_string(type) + "." + std::to_string(zlibc::getpid()) + "." + suffix;
}

SharedRingDescriptor descriptorAt(const std::uint8_t* block, std::size_t offset) {
    SharedRingDescriptor d;
    std::memcpy(&d, block + offset, sizeof d);
    return d;
}

TEST(Fifo, CreatorWritesTheControlBlock) {
    // Filled with 0xEE so bytes that initialisation left untouched are recognisable.
    std::vector<std::uint8_t> block(kSegment, 0xEE);
    Fifo fifo;
    fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    int code = -1;
    ASSERT_TRUE(fifo.isInitialized(&code));
    EXPECT_EQ(code, 0);
    const std::vector<std::uint8_t> head(block.begin(), block.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0xf0, 0xf1, 0x5a, 0x5a, 17, 0, 0, 0}));
    // Each ring gets half of what follows the 56-byte control block: (524288 - 56) / 2 = 262116.
    EXPECT_EQ(Fifo::dataSize(kSegment), 262116u);
    const SharedRingDescriptor r0 = descriptorAt(block.data(), 8);
    const SharedRingDescriptor r1 = descriptorAt(block.data(), 32);
    // pBuffer holds an offset from the start of the block. Ring 0 starts right after the control
    // block, and ring 1 starts after ring 0's data.
    EXPECT_EQ(r0.pBuffer, 56u);
    EXPECT_EQ(r1.pBuffer, 56u + 262116u);
    for (const auto& r : {r0, r1}) {
        EXPECT_EQ(r.maxSize, 262116u);
        EXPECT_EQ(r.headIdx | r.tailIdx | r.count | r.accessProtected | r.zero[0] | r.zero[1] | r.zero[2], 0u);
    }
    EXPECT_EQ(block[56], 0xEE);  // the data areas are left alone

    simhost::clearDebugLines();
    // log dumps the 56-byte control block as hex. The first row ends with ring 0's offset 0x38 in
    // little-endian order.
    fifo.log(0);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::log data length 0x00000038 (56)"), 1);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::log data 0x00000000 f0 f1 5a 5a 11 00 00 00 38 00 00 00"), 1);
}

// Both endpoints over one block, against a model of the two rings; also the hint of
// `mayMove`.
TEST(Fifo, TwoEndpointsMoveBytesBothWays) {
    // (0x4000 - 56) / 2 = 8164.
    constexpr std::size_t kSmall = 0x4000;  // rings of 8164 bytes, so transfers wrap often
    std::vector<std::uint8_t> block(kSmall);
    Fifo native, java;
    // Both endpoints share one block in one process. The creator writes the control block, then
    // the other endpoint attaches to it.
    native.initialize(true, 7, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    java.initialize(false, 7, zlibc::getpid(), block.data(), block.size(), Fifo::kAttach);
    int code = -1;
    ASSERT_TRUE(native.isInitialized(&code));
    ASSERT_TRUE(java.isInitialized(&code)) << code;
    const std::uint32_t d = Fifo::dataSize(kSmall);
    std::mt19937 rng(99);
    std::deque<std::uint8_t> toJava, toNative;
    // Holds requests of up to 1.5 rings plus the 3-byte and 1-byte offsets used below.
    std::vector<std::uint8_t> buf(3 * d);
    std::uint8_t next = 0;
    for (int step = 0; step < 3000; ++step) {
        const int n = static_cast<int>(rng() % (d + d / 2));
        Fifo& side = rng() % 2 ? native : java;
        // Whatever one side writes, the other reads, so native's outbound queue is java's inbound
        // queue.
        auto& outbound = &side == &native ? toJava : toNative;
        auto& inbound = &side == &native ? toNative : toJava;
        int moved = -1;
        if (rng() % 2) {
            // The data starts at offset 3 of buf to check that write honours its offset argument.
            // Reads below use offset 1.
            for (int i = 0; i < n; ++i) buf[static_cast<std::size_t>(i) + 3] = static_cast<std::uint8_t>(next + i);
            ASSERT_EQ(side.write(buf.data(), 3, n, &moved), 0);
            ASSERT_EQ(moved, std::min<int>(n, static_cast<int>(d - outbound.size())));
            outbound.insert(outbound.end(), buf.begin() + 3, buf.begin() + 3 + moved);
            next = static_cast<std::uint8_t>(next + moved);
        } else {
            const bool consume = rng() % 4 != 0;
            // peek takes the offset before the buffer, unlike read. A quarter of the reads only
            // peek, which leaves the model unchanged.
            ASSERT_EQ(consume ? side.read(buf.data(), 1, n, &moved) : side.peek(1, buf.data(), n, &moved), 0);
            ASSERT_EQ(moved, std::min<int>(n, static_cast<int>(inbound.size())));
            ASSERT_TRUE(std::equal(buf.begin() + 1, buf.begin() + 1 + moved, inbound.begin()));
            if (consume) inbound.erase(inbound.begin(), inbound.begin() + moved);
        }
        // The hint a waiting side looks at without the semaphore: room to write, bytes to read.
        ASSERT_EQ(native.mayMove(true), toJava.size() < d);
        ASSERT_EQ(native.mayMove(false), !toNative.empty());
        ASSERT_EQ(java.mayMove(true), toNative.size() < d);
        ASSERT_EQ(java.mayMove(false), !toJava.empty());
    }
    // The shared descriptors hold offsets, never addresses.
    EXPECT_EQ(descriptorAt(block.data(), 8).pBuffer, 56u);
    // After thousands of wrapping transfers, the second descriptor still holds the offset 56 +
    // 8164.
    EXPECT_EQ(descriptorAt(block.data(), 32).pBuffer, 56u + d);
}

// Each failure path must leave the Fifo uninitialised with its own code. Writes must then fail
// with kNotInitialized and leave the caller's moved count untouched.
TEST(Fifo, InitialisationFailures) {
    std::vector<std::uint8_t> block(kSegment);
    struct Case {
        const char* name;
        bool creator;
        void* memory;
        std::size_t size;
        bool attach;
        int code;
    };
    {
        Fifo creator;
        // A real creator writes a valid control block into block. The copies below therefore start
        // from a well-formed header that differs in one byte each.
        creator.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
        ASSERT_TRUE(creator.isInitialized(nullptr));
    }
    std::vector<std::uint8_t> oldVersion = block;
    // Only the version byte differs, which separates the version check from the magic check.
    oldVersion[4] = 16;
    std::vector<std::uint8_t> noMagic = block;
    noMagic[0] = 0;
    const std::vector<Case> cases = {
        {"endpoint 1 may not create", false, block.data(), block.size(), false, Fifo::kNotCreator},
        {"no memory", true, nullptr, block.size(), false, Fifo::kNoMemory},
        {"size 0", true, block.data(), 0, false, Fifo::kNoSize},
        {"wrong magic", false, noMagic.data(), block.size(), true, Fifo::kBadMagic},
        {"version not 17", false, oldVersion.data(), block.size(), true, Fifo::kBadVersion},
    };
    for (const auto& c : cases) {
        Fifo fifo;
        // The creator flag is passed separately from the options, so the first case pairs a
        // non-creator with a create request.
        fifo.initialize(c.creator, 5, zlibc::getpid(), c.memory, c.size, {c.attach, true, true});
        int code = -1;
        EXPECT_FALSE(fifo.isInitialized(&code)) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        // Seeded with 7, so an unchanged value proves that write stored no count on failure.
        int moved = 7;
        EXPECT_EQ(fifo.write("x", 0, 1, &moved), Fifo::kNotInitialized) << c.name;
        EXPECT_EQ(moved, 7) << c.name;
    }
    EXPECT_GE(linesContaining("exit NOT INIT"), 5);

    simhost::clearDebugLines();
    // The next sem_open fails with EACCES, so initialisation stops while opening the semaphores
    // and logs the host error code.
    simhost::failNext(zlibc::host::kSemOpen, zlibc::host::kEACCES);
    Fifo fifo;
    fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    int code = -1;
    EXPECT_FALSE(fifo.isInitialized(&code));
    EXPECT_EQ(code, Fifo::kSemOpenFailed);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::openSemaphore ERROR sem_open 13"), 1);
}

// Corrupts the ring-0 descriptor in the block directly. write must then refuse it without
// modifying the 56-byte control block and must still release the semaphore it took for the check.
TEST(Fifo, AnInconsistentDescriptorIsRefusedAndLeftAlone) {
    std::vector<std::uint8_t> block(kSegment);
    Fifo fifo;
    fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    SharedRingDescriptor d = descriptorAt(block.data(), 8);
    d.count = 5;  // indices equal: must be 0 or maxSize
    std::memcpy(block.data() + 8, &d, sizeof d);
    const std::vector<std::uint8_t> before(block.begin(), block.begin() + 56);
    simhost::clearDebugLines();
    int moved = -1;
    EXPECT_EQ(fifo.write("abc", 0, 3, &moved), Fifo::kInvalidRing);
    // moved is not written on this error path.
    EXPECT_EQ(moved, -1);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 56), before);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::checkOutRingBuffer exit INVALID RING BUF"), 1);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::write exit ERR INVALID RING BUF"), 1);
    // The semaphore was given back: the other ring still works.
    char out[4];
    // read uses the other descriptor, at offset 32, which is still valid and empty.
    EXPECT_EQ(fifo.read(out, 0, 4, &moved), 0);
    EXPECT_EQ(moved, 0);
}

// When a direction's semaphore is held from outside, write returns success with 0 bytes moved
// rather than waiting. Injected sem_trywait and sem_post failures map to distinct error codes.
TEST(Fifo, SemaphoreHeldByTheOtherSideMovesNothing) {
    std::vector<std::uint8_t> block(kSegment);
    Fifo fifo;
    fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
    zlibc::sem_t* other = zlibc::sem_open(semName(5, "O2I").c_str(), 0, 0, 0);
    ASSERT_NE(other, nullptr);
    // Taking the semaphore here leaves the Fifo's own sem_trywait nothing to get.
    ASSERT_EQ(zlibc::sem_trywait(other), 0);
    int moved = -1;
    EXPECT_EQ(fifo.write("abc", 0, 3, &moved), 0);
    EXPECT_EQ(moved, 0);
    ASSERT_EQ(zlibc::sem_post(other), 0);
    EXPECT_EQ(fifo.write("abc", 0, 3, &moved), 0);
    EXPECT_EQ(moved, 3);
    zlibc::sem_close(other);

    simhost::clearDebugLines();
    simhost::failNext(zlibc::host::kSemTryWait, zlibc::host::kEINVAL);
    EXPECT_EQ(fifo.write("abc", 0, 3, &moved), Fifo::kSemAcquireFailed);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::write ERROR sem_trywait -1 22"), 1);
    simhost::failNext(zlibc::host::kSemPost, zlibc::host::kEINVAL);
    EXPECT_EQ(fifo.write("abc", 0, 3, &moved), Fifo::kSemReleaseFailed);
    EXPECT_EQ(linesContaining("UM hollowreed::bridge::Fifo::write ERROR sem_post -1 22"), 1);
}

// Leaves semaphores at value 0 under the Fifo's names before creating it. The creator must replace
// them or its first write would find them taken, and its destructor must then remove them.
TEST(Fifo, CreatorReplacesStaleSemaphoresAndRemovesThemAtTheEnd) {
    // A taken semaphore left behind under the same name.
    for (const char* suffix : {"O2I", "I2O"}) {
        // Created with initial value 0, meaning already taken, then closed but not unlinked.
        zlibc::sem_t* stale = zlibc::sem_open(semName(5, suffix).c_str(), zlibc::host::kOpenCreate, 0600, 0);
        ASSERT_NE(stale, nullptr);
        zlibc::sem_close(stale);
    }
    std::vector<std::uint8_t> block(kSegment);
    {
        Fifo fifo;
        fifo.initialize(true, 5, zlibc::getpid(), block.data(), block.size(), Fifo::kCreate);
        int moved = -1;
        EXPECT_EQ(fifo.write("abc", 0, 3, &moved), 0);
        EXPECT_EQ(moved, 3);
    }
    for (const char* suffix : {"O2I", "I2O"}) {
        // Opening without create now fails with -1 and ENOENT, which shows the names were unlinked
        // when the Fifo went out of scope.
        zlibc::sem_t* gone = zlibc::sem_open(semName(5, suffix).c_str(), 0, 0, 0);
        EXPECT_EQ(gone, reinterpret_cast<zlibc::sem_t*>(-1)) << suffix;
        EXPECT_EQ(zlibc::gate::tcb()->err, zlibc::host::kENOENT);
    }
}

// Endpoint 1 in a forked process moves 10 MB each way through rings in a shared mapping.
std::uint64_t pumpBothWays(Fifo& fifo, std::uint32_t seedOut, std::uint32_t seedIn, std::size_t total) {
    // Each side sends total bytes from one generator and checks what it receives against the
    // generator the peer sends from.
    std::vector<std::uint8_t> out(65536), in(65536);
    // Callers swap the seeds, so this side's expect sequence equals the peer's produce sequence.
    std::minstd_rand produce(seedOut), expect(seedIn);
    std::size_t sent = 0, received = 0, pending = 0, pendingAt = 0;
    std::uint64_t mismatches = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A timeout leaves sent or received short, which yields the ~0 failure value.
    while ((sent < total || received < total) && std::chrono::steady_clock::now() < deadline) {
        bool progress = false;
        if (sent < total) {
            // A new chunk is generated only after the previous one is fully written. pendingAt
            // resumes a partial write where it stopped.
            if (pending == 0) {
                pending = std::min(out.size(), total - sent);
                pendingAt = 0;
                for (std::size_t i = 0; i < pending; ++i) out[i] = static_cast<std::uint8_t>(produce());
            }
            int moved = 0;
            if (fifo.write(out.data(), static_cast<int>(pendingAt), static_cast<int>(pending), &moved) != 0) return ~0ull;
            pending -= static_cast<std::size_t>(moved);
            pendingAt += static_cast<std::size_t>(moved);
            sent += static_cast<std::size_t>(moved);
            progress |= moved > 0;
        }
        if (received < total) {
            int moved = 0;
            if (fifo.read(in.data(), 0, static_cast<int>(in.size()), &moved) != 0) return ~0ull;
            // Counts differing bytes instead of stopping, so the result is the total number of
            // mismatches.
            for (int i = 0; i < moved; ++i) mismatches += in[static_cast<std::size_t>(i)] != static_cast<std::uint8_t>(expect());
            received += static_cast<std::size_t>(moved);
            progress |= moved > 0;
        }
        // When neither direction moved, yield so the peer can drain or fill the rings.
        if (!progress) sched_yield();
    }
    return sent == total && received == total ? mismatches : ~0ull;
}

TEST(Fifo, AForkedEndpointMovesTenMegabytesEachWay) {
    constexpr std::size_t kTotal = 10u << 20;
    // Shared and anonymous, so the forked child sees the pages the parent initialises.
    void* shared = mmap(nullptr, kSegment, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    const int pid = zlibc::getpid();
    Fifo native;
    // The creator initialises before fork so the control block and semaphores exist when the child
    // attaches.
    native.initialize(true, 5, pid, shared, kSegment, Fifo::kCreate);
    ASSERT_TRUE(native.isInitialized(nullptr));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Fifo java;
        // The child passes the parent's pid, the same value the creator used, not its own
        // getpid().
        java.initialize(false, 5, pid, shared, kSegment, Fifo::kAttach);
        const bool ok = java.isInitialized(nullptr) && pumpBothWays(java, 2, 1, kTotal) == 0;
        // _exit skips static destructors and atexit handlers in the child. Only the exit status
        // carries the result back.
        _exit(ok ? 0 : 1);
    }
    // Runs concurrently with the child, so each process drains what the other writes.
    EXPECT_EQ(pumpBothWays(native, 1, 2, kTotal), 0u);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    munmap(shared, kSegment);
}

}  // namespace
