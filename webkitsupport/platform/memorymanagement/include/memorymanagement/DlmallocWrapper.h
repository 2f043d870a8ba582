// The allocator behind both heaps of the library: best fit over binned free chunks with boundary
// tags (exact-size lists for small chunks, bitwise tries for large ones, a designated victim for
// runs of small requests, a top chunk at the end of the memory), coalescing on free and trimming
// the top back to the memory source. Each instance has its own parameters, state, locks and a
// break-style source of memory; at most two instances exist.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memorymanagement/WindowsServices.h"
#include "zlibc/heap_marks.h"

// An instance's source of memory, used like a program break: increment 0 answers the current
// break; n > 0 obtains n bytes directly after the break and answers the old break, or answers
// moreCoreFailure() having obtained nothing; n < 0 gives -n bytes back below the break and
// answers anything but moreCoreFailure() (which means nothing was given back). A request is
// granted in full or not at all.
using MoreCore = void* (*)(std::ptrdiff_t increment);

inline void* moreCoreFailure() {
    return reinterpret_cast<void*>(~std::uintptr_t{0});
}

class DlmallocWrapperImpl {
public:
    // The next of the two instances, or null when both exist. Takes no lock.
    static DlmallocWrapperImpl* create(MoreCore moreCore);

    void* zephrin_dlmalloc(std::size_t bytes);
    void* zephrin_dlcalloc(std::size_t count, std::size_t size);
    void* zephrin_dlrealloc(void* block, std::size_t bytes);
    void zephrin_dlfree(void* block);
    void* zephrin_dlmemalign(std::size_t alignment, std::size_t bytes);

    // Batches for a front end that keeps blocks per thread: up to `count` blocks of `bytes` each,
    // taken as zephrin_dlmalloc takes them but under one hold of the lock (answers how many were
    // taken); and frees of `count` blocks under one hold, each with zephrin_dlfree's checks (but
    // without the quarantine: a front end that keeps blocks has kept them for a while).
    std::size_t mallocBatch(std::size_t bytes, void** blocks, std::size_t count);
    void freeBatch(void* const* blocks, std::size_t count);
    // A front end's own use checks end the process as the heap's do: a block freed that is not in
    // use, a block reallocated that is not in use.
    [[noreturn]] static void freeUsageError();
    [[noreturn]] static void reallocUsageError();
    // Whether the chunk holding a block is marked in use, is at most maxChunk bytes and the chunk
    // after it agrees that it is in use (what free checks too), with the chunk's size. Reads the
    // two headers without the lock (a neighbour's free may flip a flag bit meanwhile, never the
    // bits read here); under ThreadSanitizer it takes the lock, so the race check sees ordered
    // reads.
    bool inspectInUse(const void* block, std::size_t maxChunk, std::size_t* chunkBytes);

    // While a free's trim calls moreCore, the size of the chunk that free gave back (before it
    // merged with its neighbours); 0 at any other time. Read under the instance's locks, that is
    // from inside moreCore.
    std::size_t trimmingFree() const { return trimmingFree_; }

    // Frees every block that waits in the quarantine, and in a front end's lines (a build with
    // heap marks: a freed block waits there, poisoned, before the bins may hand it out again; it
    // goes back at the latest before the heap grows). Answers whether there was any; nothing waits
    // in other builds.
    bool releaseQuarantine();
#if ZEPHRIN_HEAP_MARKS
    // Blocks of this heap that a front end keeps waiting, poisoned, outside the quarantine (the
    // main heap's per-thread lines): they go back with the quarantine. `release` runs with this
    // heap's lock held, frees them through freeBatch and answers whether there were any.
    void setWaitingRelease(bool (*release)());
#endif

    // Walks every chunk and bin and answers whether the heap's invariants hold (a checking tool).
    bool selfCheck();
    // Bytes obtained from moreCore and not given back.
    std::size_t footprint();

    // The recursive spin lock: lock word, recursion count, owner thread id (on a cache line of
    // its own, so waiting threads do not disturb the holder's bin updates). Taking a free lock and
    // the last unlock (a release store) are inline; waiting and recursion are out of line.
    struct alignas(64) SpinLock {
        std::atomic<std::uint32_t> word;
        std::uint32_t count;
        std::atomic<std::uint32_t> owner;
        void lock() {
            const std::uint32_t self = Zephrin::Platform::WindowsServices::currentThreadId();
            std::uint32_t expected = 0;
            if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
                [[likely]] {
                owner.store(self, std::memory_order_relaxed);
                count = 1;
                return;
            }
            lockSlow(self);
        }
        void unlock() {
            if (--count == 0) {
                owner.store(0, std::memory_order_relaxed);
                word.store(0, std::memory_order_release);
            }
        }
        void lockSlow(std::uint32_t self);
    };

    struct Chunk;
    struct TreeChunk;
    struct Segment {
        char* base;
        std::size_t size;
        Segment* next;
    };
    struct Parameters {
        std::size_t magic;
        std::size_t pageSize;
        std::size_t granularity;
        std::size_t mmapThreshold;
        std::size_t trimThreshold;
        unsigned defaultFlags;
    };
    // Sentinel of one small bin's circular list.
    struct BinHead {
        std::size_t prevFoot;
        std::size_t head;
        Chunk* fd;
        Chunk* bk;
    };
    struct State {
        SpinLock lock;
        std::uint32_t smallMap;
        std::uint32_t treeMap;
        std::size_t dvSize;
        std::size_t topSize;
        char* leastAddr;
        char* highestEnd;
        Chunk* dv;
        Chunk* top;
        std::size_t trimCheck;
        std::size_t magic;
        BinHead smallBins[32];
        TreeChunk* treeBins[32];
        std::size_t footprint;
        unsigned flags;
        Segment seg;
    };

private:
    void ensureInitialized();
    Chunk* smallBin(unsigned index);
    bool okAddress(const void* p) const;
    void initTop(Chunk* p, std::size_t size);
    void initBins();
    void insertSmall(Chunk* p, std::size_t size, const char* routine);
    void unlinkSmall(Chunk* p, std::size_t size, const char* routine);
    void insertLarge(TreeChunk* x, std::size_t size, const char* routine);
    void unlinkLarge(TreeChunk* x, const char* routine);
    void insertChunk(Chunk* p, std::size_t size, const char* routine);
    void unlinkChunk(Chunk* p, std::size_t size, const char* routine);
    void replaceDv(Chunk* p, std::size_t size, const char* routine);
    void* mallocLocked(std::size_t bytes);
    void freeLocked(void* block);
#if ZEPHRIN_HEAP_MARKS
    // A block its user frees: checked as freeLocked checks it, poisoned, and quarantined (or freed
    // at once when it is large).
    void retireLocked(void* block);
    // The oldest quarantined block goes to the bins; or every one, answering whether there was any.
    void releaseOldestLocked();
    bool releaseQuarantineLocked();
    // A request that the heap would have to grow for: what waits goes back first (without a
    // trim, which the growth would undo), and the request is tried again once.
    void* mallocBeforeGrowth(std::size_t bytes, std::size_t nb);
#endif
    void* takeTreeChunk(TreeChunk* v, std::size_t nb, std::size_t rsize, bool remainderToDv, const char* routine);
    void* splitTop(std::size_t nb);
    void* tmallocSmall(std::size_t nb);
    void* tmallocLarge(std::size_t nb);
    void* sysAlloc(std::size_t nb);
    bool sysTrim(std::size_t pad);
    void* prependAlloc(char* newBase, char* oldBase, std::size_t nb);
    void addSegment(char* base, std::size_t size);
    Segment* segmentHolding(const char* address);
    bool hasSegmentLink(const Segment* segment);
    void* callMoreCore(std::ptrdiff_t increment);

    SpinLock instanceLock_;
    Parameters params_;
    State state_;
    MoreCore moreCore_;
    std::size_t trimmingFree_;
#if ZEPHRIN_HEAP_MARKS
    // Blocks freed lately, oldest first: at most kQuarantineSlots of them, of kQuarantineBytes in
    // all; a chunk larger than kQuarantineChunk is freed at once.
    static constexpr unsigned kQuarantineSlots = 256;
    static constexpr std::size_t kQuarantineBytes = std::size_t{1} << 20;
    static constexpr std::size_t kQuarantineChunk = std::size_t{256} << 10;
    struct Quarantine {
        Chunk* chunk[kQuarantineSlots];
        unsigned first;
        unsigned count;
        std::size_t bytes;
    };
    Quarantine quarantine_;
    bool (*waitingRelease_)();
    bool releasingForGrowth_;
#endif
};

// The face of one instance that the heaps use.
class DlmallocWrapper {
public:
    explicit DlmallocWrapper(DlmallocWrapperImpl* impl) : impl_(impl) {}

    void* malloc(std::size_t size) { return impl_->zephrin_dlmalloc(size); }
    void* calloc(std::size_t count, std::size_t size) { return impl_->zephrin_dlcalloc(count, size); }
    void* realloc(void* block, std::size_t size) { return impl_->zephrin_dlrealloc(block, size); }
    void free(void* block) { impl_->zephrin_dlfree(block); }
    void* memalign(std::size_t alignment, std::size_t size) { return impl_->zephrin_dlmemalign(alignment, size); }
    DlmallocWrapperImpl* impl() const { return impl_; }

private:
    DlmallocWrapperImpl* impl_;
};
