// The per-thread cache of small main-heap blocks behind zephrinMalloc/zephrinFree.
//
// Requests whose chunk is at most 32 KB fall into 43 size classes by chunk size; each class
// is a singly linked list of blocks the thread freed (or took from the heap in a batch), linked
// through the block's first word. The second word of a cached block holds its address mixed with
// a key of the process, so a block freed while it sits in a cache is recognised: that is a double
// free. Blocks in a cache are, for the heap, blocks in use; a list that passes its limit gives
// half back to the heap in one batch (through the heap's checked free), as does a cache passing
// its byte limit. The limits hold a class to about 32 KB of blocks (8 to 64 blocks up to 4 KB,
// fewer above: two of the 32 KB class). The cache goes back at thread exit, when the heap fails an allocation (before
// the out-of-memory chain runs), and when every cache is asked to (flushThreadCaches, the idle
// shrink): other threads then give theirs back at their next allocation or free.
//
// With heap marks (zlibc/heap_marks.h) a cached block is poisoned, its link and tag read and
// written unchecked, and a freed block first waits in a short line of the thread's own (a
// quarantine: counted as cached, given back with the rest) before a list may hand it out again.
// The heap takes every thread's line back (under the line's own lock) with its own quarantine:
// before it grows and at the idle shrink.
#include "ThreadCache.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "zlibc/heap_marks.h"

namespace Zephrin::Platform {

namespace {

constexpr unsigned kClasses = 43;
constexpr std::array<std::uint32_t, kClasses> kClassChunk = {
    32,   48,   64,   80,   96,   112,  128,   144,   160,   176,   192,   208,   224,   240,   256,
    320,  384,  448,  512,  640,  768,  896,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3584,
    4096, 5120, 6144, 7168, 8192, 10240, 12288, 14336, 16384, 20480, 24576, 28672, 32768};
constexpr std::size_t kChunkOverhead = sizeof(std::size_t);
constexpr std::size_t kMaxChunk = 32768;
// Requests served by the cache: those whose chunk is at most kMaxChunk.
constexpr std::size_t kMaxRequest = kMaxChunk - kChunkOverhead;
// Freed chunks up to this size go into the largest class that they cover.
constexpr std::size_t kMaxFreedChunk = kMaxChunk + 16;
// What one thread's cache may hold, counted in class sizes.
constexpr std::size_t kThreadBytes = 512 * 1024;
constexpr unsigned kMaxLimit = 64;

constexpr unsigned limitOf(std::uint32_t chunk) {
    const unsigned l = 32768 / chunk;
    if (chunk > 4096) return l < 2 ? 2 : l;
    return l < 8 ? 8 : l > kMaxLimit ? kMaxLimit : l;
}

struct Tables {
    std::uint8_t up[kMaxChunk / 16 + 1];         // chunk / 16 -> smallest class holding it
    std::uint8_t down[kMaxFreedChunk / 16 + 1];  // chunk / 16 -> largest class it covers
    std::uint8_t limit[kClasses];
};

constexpr Tables makeTables() {
    Tables t{};
    for (unsigned i = 0; i <= kMaxChunk / 16; ++i) {
        unsigned k = 0;
        while (kClassChunk[k] < i * 16) ++k;
        t.up[i] = static_cast<std::uint8_t>(k);
    }
    for (unsigned i = 0; i <= kMaxFreedChunk / 16; ++i) {
        unsigned k = 0;
        while (k + 1 < kClasses && kClassChunk[k + 1] <= i * 16) ++k;
        t.down[i] = static_cast<std::uint8_t>(k);
    }
    for (unsigned k = 0; k < kClasses; ++k) t.limit[k] = static_cast<std::uint8_t>(limitOf(kClassChunk[k]));
    return t;
}
constexpr Tables kTables = makeTables();

enum : std::uint8_t { kUnopened = 0, kLive = 1, kClosed = 2 };

namespace marks = zlibc::heapmarks;

#if ZEPHRIN_HEAP_MARKS
// The thread's quarantine: at most this many freed blocks, of at most this many class bytes.
// Its owner changes it under its lock, and never calls the heap while it holds the lock; the heap
// empties it under the lock from any thread, holding its own lock (then the registry's).
constexpr unsigned kWaitSlots = 64;
constexpr std::size_t kWaitBytes = 256 * 1024;
struct Waiting {
    DlmallocWrapperImpl::SpinLock lock;
    void* block[kWaitSlots];
    std::uint8_t cls[kWaitSlots];
    unsigned first;
    unsigned count;
    std::size_t bytes;
};
#endif

struct Cache {
    void* head[kClasses];
    std::uint16_t count[kClasses];
    std::size_t bytes;
    std::uintptr_t key;
    unsigned generation;
    std::uint8_t state;
    std::atomic<std::size_t> blocks;  // read by threadCacheBlocks() on other threads
    Cache* prev;
    Cache* next;
#if ZEPHRIN_HEAP_MARKS
    Waiting waiting;
#endif
};

constinit thread_local Cache tCache{};

// Every open cache, for the totals.
DlmallocWrapperImpl::SpinLock gRegistryLock{};
Cache* gRegistry = nullptr;
std::atomic<unsigned> gGeneration{0};
std::atomic<std::uintptr_t> gKey{0};  // set under the registry lock before the first cache opens

std::uintptr_t makeKey() {
    int local = 0;
    std::uintptr_t k = reinterpret_cast<std::uintptr_t>(&local) ^ (reinterpret_cast<std::uintptr_t>(&gKey) << 17) ^
                       (std::uintptr_t{WindowsServices::getTickCount()} << 32) ^ 0x9e3779b97f4a7c15u;
    k ^= k >> 29;
    k *= 0xbf58476d1ce4e5b9u;
    k ^= k >> 32;
    return k | 1;  // never the value of a word that was cleared
}

std::uintptr_t tagOf(const void* block, std::uintptr_t key) {
    return reinterpret_cast<std::uintptr_t>(block) ^ key;
}

// A cached block's link (first word) and tag (second word); with heap marks the block is poisoned.
void* linkOf(const void* block) {
    return reinterpret_cast<void*>(marks::readWord(block));
}
void setLink(void* block, const void* next) {
    marks::writeWord(block, reinterpret_cast<std::uintptr_t>(next));
}
std::uintptr_t tagIn(const void* block) {
    return marks::readWord(static_cast<const char*>(block) + sizeof(std::uintptr_t));
}
void setTag(void* block, std::uintptr_t tag) {
    marks::writeWord(static_cast<char*>(block) + sizeof(std::uintptr_t), tag);
}

void publish(Cache& c, std::size_t delta, bool add) {
    const std::size_t n = c.blocks.load(std::memory_order_relaxed);
    c.blocks.store(add ? n + delta : n - delta, std::memory_order_relaxed);
}

// Gives `n` blocks of class k back to the heap in one batch.
void giveBack(Cache& c, unsigned k, unsigned n) {
    void* batch[kMaxLimit];
    unsigned taken = 0;
    while (taken < n && c.head[k] != nullptr) {
        void* block = c.head[k];
        c.head[k] = linkOf(block);
        setTag(block, 0);  // no tag outlives the cache
        batch[taken++] = block;
    }
    c.count[k] = static_cast<std::uint16_t>(c.count[k] - taken);
    c.bytes -= std::size_t{taken} * kClassChunk[k];
    publish(c, taken, false);
    MemoryAllocator::freeBatch(batch, taken);
}

// A freed block (tagged, counted) joins its class's list; a list past its limit, or a cache past
// its bytes, gives back.
void pushOntoList(Cache& c, void* block, unsigned k) {
    setLink(block, c.head[k]);
    c.head[k] = block;
    ++c.count[k];
    c.bytes += kClassChunk[k];
    if (c.count[k] > kTables.limit[k]) [[unlikely]]
        giveBack(c, k, c.count[k] - kTables.limit[k] / 2u);
    if (c.bytes > kThreadBytes) [[unlikely]] {
        for (unsigned j = 0; j < kClasses; ++j) giveBack(c, j, c.count[j] - c.count[j] / 2u);
    }
}

#if ZEPHRIN_HEAP_MARKS
// A freed block joins the end of the line; while the line is full, its oldest block joins its
// class's list (outside the line's lock: the list may give back to the heap).
void joinLine(Cache& c, void* block, unsigned k) {
    Waiting& w = c.waiting;
    w.lock.lock();
    while (w.count == kWaitSlots || (w.count != 0 && w.bytes + kClassChunk[k] > kWaitBytes)) {
        void* oldest = w.block[w.first];
        const unsigned ok = w.cls[w.first];
        w.first = (w.first + 1) % kWaitSlots;
        --w.count;
        w.bytes -= kClassChunk[ok];
        w.lock.unlock();
        publish(c, 1, true);
        pushOntoList(c, oldest, ok);
        w.lock.lock();
    }
    w.block[(w.first + w.count) % kWaitSlots] = block;
    w.cls[(w.first + w.count) % kWaitSlots] = static_cast<std::uint8_t>(k);
    ++w.count;
    w.bytes += kClassChunk[k];
    w.lock.unlock();
}
// The whole line goes back to the heap; run by the owner or, with the heap's lock held, by a heap
// about to grow on any thread.
bool flushWaiting(Cache& c) {
    Waiting& w = c.waiting;
    void* batch[kWaitSlots];
    w.lock.lock();
    const unsigned n = w.count;
    for (unsigned i = 0; i < n; ++i) {
        batch[i] = w.block[(w.first + i) % kWaitSlots];
        setTag(batch[i], 0);
    }
    w.first = w.count = 0;
    w.bytes = 0;
    w.lock.unlock();
    if (n == 0) return false;
    MemoryAllocator::freeBatch(batch, n);
    return true;
}
unsigned waitingBlocks(Cache& c) {
    c.waiting.lock.lock();
    const unsigned n = c.waiting.count;
    c.waiting.lock.unlock();
    return n;
}
#endif

bool flushCache(Cache& c) {
    bool any = false;
#if ZEPHRIN_HEAP_MARKS
    any = flushWaiting(c);
#endif
    for (unsigned k = 0; k < kClasses; ++k)
        while (c.count[k] != 0) {
            any = true;
            giveBack(c, k, kMaxLimit);
        }
    return any;
}

void closeCache();

// Registers the calling thread's cache at thread exit.
struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { closeCache(); }
};
thread_local Closer tCloser;

bool openCache(Cache& c) {
    if (c.state == kClosed) return false;
    initializeMemoryManagement();  // may allocate, and so open this cache itself
    if (c.state == kLive) return true;
    (void)&tCloser;  // its destructor closes the cache at thread exit
    {
        DlmallocWrapperImpl::SpinLock& lock = gRegistryLock;
        lock.lock();
        if (gKey.load(std::memory_order_relaxed) == 0) gKey.store(makeKey(), std::memory_order_relaxed);
        c.key = gKey.load(std::memory_order_relaxed);
        c.next = gRegistry;
        c.prev = nullptr;
        if (gRegistry != nullptr) gRegistry->prev = &c;
        gRegistry = &c;
        lock.unlock();
    }
    c.generation = gGeneration.load(std::memory_order_acquire);
    c.state = kLive;
    return true;
}

void closeCache() {
    Cache& c = tCache;
    if (c.state != kLive) {
        c.state = kClosed;
        return;
    }
    flushCache(c);
    c.state = kClosed;  // frees after this (later thread-exit work) go straight to the heap
    gRegistryLock.lock();
    if (c.prev != nullptr) c.prev->next = c.next;
    else gRegistry = c.next;
    if (c.next != nullptr) c.next->prev = c.prev;
    gRegistryLock.unlock();
}

// The cache ready for use: opened on first use, emptied when every cache was asked to give back.
inline bool ready(Cache& c) {
    if (c.state != kLive) [[unlikely]] {
        if (!openCache(c)) return false;
    }
    const unsigned generation = gGeneration.load(std::memory_order_relaxed);
    if (c.generation != generation) [[unlikely]] {
        c.generation = generation;
        flushCache(c);
    }
    return true;
}

void* refill(Cache& c, unsigned k) {
    void* batch[kMaxLimit];
    const unsigned want = kTables.limit[k] / 2;
    const std::size_t got = MemoryAllocator::mallocBatch(kClassChunk[k] - kChunkOverhead, batch, want);
    if (got == 0) return nullptr;
    for (std::size_t i = 0; i < got; ++i) marks::poison(batch[i], kClassChunk[k] - kChunkOverhead);
    for (std::size_t i = got - 1; i >= 1; --i) {  // the list hands them out in address order
        setLink(batch[i], c.head[k]);
        setTag(batch[i], tagOf(batch[i], c.key));
        c.head[k] = batch[i];
    }
    c.count[k] = static_cast<std::uint16_t>(c.count[k] + got - 1);
    c.bytes += (got - 1) * kClassChunk[k];
    publish(c, got - 1, true);
    return batch[0];
}

}  // namespace

namespace threadcache {

void* allocate(std::size_t size) {
    if (size > kMaxRequest) return nullptr;
    Cache& c = tCache;
    if (!ready(c)) return nullptr;
    const unsigned k = kTables.up[(size + kChunkOverhead + 15) >> 4];
    void* block = c.head[k];
    if (block == nullptr) {
        block = refill(c, k);
    } else {
        c.head[k] = linkOf(block);
        setTag(block, 0);
        --c.count[k];
        c.bytes -= kClassChunk[k];
        publish(c, 1, false);
    }
    if (block != nullptr) marks::unpoison(block, size);
    return block;
}

bool release(void* block) {
    if (!MemoryAllocator::contains(block) || (reinterpret_cast<std::uintptr_t>(block) & 15) != 0) return false;
    Cache& c = tCache;
    if (!ready(c)) return false;
    // Not in use (the heap's check reports it) or too large for the cache: the heap's free.
    std::size_t chunk = 0;
    if (!MemoryAllocator::blockInUse(block, kMaxFreedChunk, &chunk)) return false;
    const std::uintptr_t tag = tagOf(block, c.key);
    if (tagIn(block) == tag) DlmallocWrapperImpl::freeUsageError();
    const unsigned k = kTables.down[chunk >> 4];
    setTag(block, tag);
    marks::poison(block, chunk - kChunkOverhead);
#if ZEPHRIN_HEAP_MARKS
    joinLine(c, block, k);
#else
    publish(c, 1, true);
    pushOntoList(c, block, k);
#endif
    return true;
}

void checkNotCached(void* block) {
    if (!MemoryAllocator::contains(block) || (reinterpret_cast<std::uintptr_t>(block) & 15) != 0) return;
    const Cache& c = tCache;
    const std::uintptr_t key = c.state == kLive ? c.key : gKey.load(std::memory_order_relaxed);
    std::size_t chunk = 0;
    if (key != 0 && MemoryAllocator::blockInUse(block, kMaxFreedChunk, &chunk) && tagIn(block) == tagOf(block, key))
        DlmallocWrapperImpl::reallocUsageError();
}

bool flush() {
    Cache& c = tCache;
    return c.state == kLive && flushCache(c);
}

}  // namespace threadcache

void flushThreadCaches() {
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
    threadcache::flush();
}

std::size_t threadCacheBlocks() {
    std::size_t total = 0;
    gRegistryLock.lock();
    for (Cache* c = gRegistry; c != nullptr; c = c->next) {
        total += c->blocks.load(std::memory_order_relaxed);
#if ZEPHRIN_HEAP_MARKS
        total += waitingBlocks(*c);
#endif
    }
    gRegistryLock.unlock();
    return total;
}

#if ZEPHRIN_HEAP_MARKS
bool threadcache::releaseWaiting() {
    bool any = false;
    gRegistryLock.lock();
    for (Cache* c = gRegistry; c != nullptr; c = c->next) any = flushWaiting(*c) || any;
    gRegistryLock.unlock();
    return any;
}
#endif

}  // namespace Zephrin::Platform
