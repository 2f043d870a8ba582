// Chunk layout: every chunk starts with two words, prevFoot and head. head holds the chunk's
// size (a multiple of 16) and two flags: kCinuse (this chunk is in use) and kPinuse (the chunk
// before it is in use). A free chunk repeats its size in the prevFoot word of the chunk after
// it, so a free neighbour below can be found when a chunk is freed; an in-use chunk lends that
// word to its user. Free chunks below 256 bytes sit in doubly linked lists, one per size; larger
// ones in 32 bitwise tries keyed on the size, with equal sizes chained behind one trie node. The
// designated victim (dv) is the remainder of the last split, preferred for small requests; the
// top chunk borders the end of the newest memory and is never in a bin. The last kTopFootSize
// bytes of every segment hold fenceposts (and, once a newer segment exists, the record of this
// one), so no chunk walk or coalescing crosses a segment's end.
#include "memorymanagement/DlmallocWrapper.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/MemoryHooks.h"

struct DlmallocWrapperImpl::Chunk {
    std::size_t prevFoot;
    std::size_t head;
    Chunk* fd;
    Chunk* bk;
};

struct DlmallocWrapperImpl::TreeChunk : Chunk {
    TreeChunk* child[2];
    TreeChunk* parent;  // null for a trie root
    unsigned index;
    bool node;  // false for a chunk chained behind a node of the same size
};

namespace {

using Chunk = DlmallocWrapperImpl::Chunk;
using TreeChunk = DlmallocWrapperImpl::TreeChunk;
using Segment = DlmallocWrapperImpl::Segment;

constexpr const char* kSourcePath = "webkitsupport/platform/memorymanagement/DlmallocWrapper";
constexpr const char* kInitParams = "DlmallocWrapperImpl::init_mparams";
constexpr const char* kMalloc = "DlmallocWrapperImpl::zephrin_dlmalloc";
constexpr const char* kFree = "DlmallocWrapperImpl::zephrin_dlfree";
constexpr const char* kRealloc = "DlmallocWrapperImpl::internal_realloc";
constexpr const char* kPrependAlloc = "DlmallocWrapperImpl::prepend_alloc";
constexpr const char* kAddSegment = "DlmallocWrapperImpl::add_segment";
constexpr const char* kTmallocLarge = "DlmallocWrapperImpl::tmalloc_large";
constexpr const char* kTmallocSmall = "DlmallocWrapperImpl::tmalloc_small";

constexpr std::size_t kWord = sizeof(std::size_t);
constexpr std::size_t kAlignment = 2 * sizeof(void*);
constexpr std::size_t kAlignMask = kAlignment - 1;
constexpr std::size_t kChunkOverhead = kWord;
constexpr std::size_t kMinChunkSize = (sizeof(Chunk) + kAlignMask) & ~kAlignMask;
constexpr std::size_t kMaxSize = ~std::size_t{0};
constexpr std::size_t kHalfMaxSize = kMaxSize / 2 + 1;
// Requests this large or larger can never be served (0xffffffc0 on a 32-bit system).
constexpr std::size_t kMaxRequest = (std::size_t{0} - kMinChunkSize) << 2;
constexpr std::size_t kMinRequest = kMinChunkSize - kChunkOverhead - 1;

constexpr std::size_t kPinuse = 1;
constexpr std::size_t kCinuse = 2;
constexpr std::size_t kInuseBits = kPinuse | kCinuse;
constexpr std::size_t kFlagBits = 7;
constexpr std::size_t kFencepostHead = kInuseBits | kWord;

constexpr unsigned kSmallShift = 3;
constexpr unsigned kTreeShift = 8;
constexpr std::size_t kMinLargeSize = std::size_t{1} << kTreeShift;
constexpr std::size_t kMaxSmallSize = kMinLargeSize - 1;
constexpr std::size_t kMaxSmallRequest = kMaxSmallSize - kAlignMask - kChunkOverhead;

constexpr std::size_t padRequest(std::size_t request) {
    return (request + kChunkOverhead + kAlignMask) & ~kAlignMask;
}
constexpr std::size_t requestToSize(std::size_t request) {
    return request < kMinRequest ? kMinChunkSize : padRequest(request);
}

constexpr std::size_t kSegmentRecordSize = padRequest(sizeof(Segment));
// Room kept after the top chunk at the end of a segment: a segment record and fenceposts.
constexpr std::size_t kTopFootSize = kSegmentRecordSize + kMinChunkSize;
// Added to every growth request (48 bytes on a 32-bit system).
constexpr std::size_t kTopMargin = kTopFootSize + kAlignment;
constexpr std::size_t kTrimThreshold = 0x10000;
constexpr unsigned kUseLockFlag = 1;
constexpr unsigned kNonContiguousFlag = 4;

inline char* bytes(void* p) {
    return static_cast<char*>(p);
}
inline Chunk* chunkAt(void* p, std::size_t offset = 0) {
    return reinterpret_cast<Chunk*>(bytes(p) + offset);
}
inline Chunk* chunkBefore(void* p, std::size_t offset) {
    return reinterpret_cast<Chunk*>(bytes(p) - offset);
}
inline void* chunkToMem(Chunk* p) {
    return bytes(p) + 2 * kWord;
}
inline Chunk* memToChunk(void* mem) {
    return chunkBefore(mem, 2 * kWord);
}
inline std::size_t alignOffset(const void* p) {
    const std::size_t a = reinterpret_cast<std::uintptr_t>(p) & kAlignMask;
    return a == 0 ? 0 : (kAlignment - a) & kAlignMask;
}
inline Chunk* alignAsChunk(char* base) {
    return chunkAt(base, alignOffset(base + 2 * kWord));
}

inline std::size_t chunkSize(const Chunk* p) {
    return p->head & ~kFlagBits;
}
inline bool cinuse(const Chunk* p) {
    return (p->head & kCinuse) != 0;
}
inline bool pinuse(const Chunk* p) {
    return (p->head & kPinuse) != 0;
}
inline void setInuse(Chunk* p, std::size_t s) {
    p->head = (p->head & kPinuse) | s | kCinuse;
    chunkAt(p, s)->head |= kPinuse;
}
inline void setInuseAndPinuse(Chunk* p, std::size_t s) {
    p->head = s | kPinuse | kCinuse;
    chunkAt(p, s)->head |= kPinuse;
}
inline void setSizeAndPinuseOfInuse(Chunk* p, std::size_t s) {
    p->head = s | kPinuse | kCinuse;
}
inline void setSizeAndPinuseOfFree(Chunk* p, std::size_t s) {
    p->head = s | kPinuse;
    chunkAt(p, s)->prevFoot = s;
}
inline void setFreeWithPinuse(Chunk* p, std::size_t s, Chunk* next) {
    next->head &= ~kPinuse;
    setSizeAndPinuseOfFree(p, s);
}

inline bool isSmall(std::size_t s) {
    return (s >> kSmallShift) < 32;
}
inline unsigned smallIndex(std::size_t s) {
    return static_cast<unsigned>(s >> kSmallShift);
}
inline std::size_t smallIndexToSize(unsigned i) {
    return std::size_t{i} << kSmallShift;
}
inline std::uint32_t indexBit(unsigned i) {
    return std::uint32_t{1} << i;
}
// Bits above the lowest set bit of x.
inline std::uint32_t leftBits(std::uint32_t x) {
    return (x << 1) | (0u - (x << 1));
}
inline unsigned lowestIndex(std::uint32_t bits) {
    return static_cast<unsigned>(__builtin_ctz(bits));
}

unsigned treeIndex(std::size_t s) {
    const std::size_t x = s >> kTreeShift;
    if (x == 0) return 0;
    if (x > 0xFFFF) return 31;
    const unsigned k = 63u - static_cast<unsigned>(__builtin_clzll(x));
    return (k << 1) + static_cast<unsigned>((s >> (k + kTreeShift - 1)) & 1);
}
// Shift that brings the first size bit a trie of bin i branches on to the top of the word.
inline unsigned leftShiftForTreeIndex(unsigned i) {
    return i == 31 ? 0 : static_cast<unsigned>(sizeof(std::size_t) * 8 - 1) - ((i >> 1) + kTreeShift - 2);
}
inline std::size_t minSizeForTreeIndex(unsigned i) {
    return (std::size_t{1} << ((i >> 1) + kTreeShift)) | (std::size_t{i & 1} << ((i >> 1) + kTreeShift - 1));
}
inline unsigned topBit(std::size_t k) {
    return static_cast<unsigned>(k >> (sizeof(std::size_t) * 8 - 1));
}
inline TreeChunk* leftmostChild(TreeChunk* t) {
    return t->child[0] != nullptr ? t->child[0] : t->child[1];
}
inline TreeChunk* asTree(Chunk* p) {
    return static_cast<TreeChunk*>(p);
}

[[noreturn]] void heapError(const char* routine, int line) {
    Zephrin::Platform::memoryhooks::fatal(kSourcePath, line, routine);
}

DlmallocWrapperImpl gInstances[2];
unsigned gInstanceCount = 0;

}  // namespace

// ---- Locks ---------------------------------------------------------------------------------------

void DlmallocWrapperImpl::SpinLock::lock() {
    const std::uint32_t self = Zephrin::Platform::WindowsServices::currentThreadId();
    if (word.load(std::memory_order_relaxed) != 0 && owner.load(std::memory_order_relaxed) == self) {
        ++count;
        return;
    }
    unsigned spins = 0;
    while (word.load(std::memory_order_relaxed) != 0 || word.exchange(1, std::memory_order_acquire) != 0) {
        if ((++spins & 63) == 0) Zephrin::Platform::WindowsServices::sleepZero();
#if defined(__x86_64__) || defined(__i386__)
        else
            __builtin_ia32_pause();
#endif
    }
    owner.store(self, std::memory_order_relaxed);
    count = 1;
}

void DlmallocWrapperImpl::SpinLock::unlock() {
    if (--count == 0) {
        owner.store(0, std::memory_order_relaxed);
        word.exchange(0, std::memory_order_release);
    }
}

namespace {
class Locked {
public:
    explicit Locked(DlmallocWrapperImpl::SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    DlmallocWrapperImpl::SpinLock& lock_;
};
}  // namespace

// ---- Instances and set-up --------------------------------------------------------------------------

DlmallocWrapperImpl* DlmallocWrapperImpl::create(MoreCore moreCore) {
    if (gInstanceCount >= 2) return nullptr;
    DlmallocWrapperImpl* m = &gInstances[gInstanceCount++];
    m->moreCore_ = moreCore;
    m->params_.magic = 0;
    m->instanceLock_.word.store(0);
    m->instanceLock_.count = 0;
    m->instanceLock_.owner.store(0);
    return m;
}

void DlmallocWrapperImpl::ensureInitialized() {
    if (__atomic_load_n(&params_.magic, __ATOMIC_ACQUIRE) != 0) return;
    Locked locked(instanceLock_);
    if (params_.magic != 0) return;
    const auto info = Zephrin::Platform::WindowsServices::getSystemInfo();
    if ((info.pageSize & (info.pageSize - 1)) != 0 || (info.allocationGranularity & (info.allocationGranularity - 1)) != 0)
        heapError(kInitParams, __LINE__);
    params_.pageSize = info.pageSize;
    params_.granularity = info.allocationGranularity;
    params_.mmapThreshold = kMaxSize;
    params_.trimThreshold = kTrimThreshold;
    params_.defaultFlags = kUseLockFlag;
    state_.flags = params_.defaultFlags;
    std::size_t magic = (Zephrin::Platform::WindowsServices::getTickCount() ^ std::size_t{0x55555555}) | 8;
    magic &= ~std::size_t{7};
    __atomic_store_n(&params_.magic, magic, __ATOMIC_RELEASE);
}

void* DlmallocWrapperImpl::callMoreCore(std::ptrdiff_t increment) {
    return moreCore_(increment);
}

DlmallocWrapperImpl::Chunk* DlmallocWrapperImpl::smallBin(unsigned index) {
    return reinterpret_cast<Chunk*>(&state_.smallBins[index]);
}

bool DlmallocWrapperImpl::okAddress(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return c >= state_.leastAddr && c < state_.highestEnd;
}

void DlmallocWrapperImpl::initBins() {
    for (unsigned i = 0; i < 32; ++i) {
        Chunk* bin = smallBin(i);
        bin->fd = bin->bk = bin;
        state_.treeBins[i] = nullptr;
    }
}

void DlmallocWrapperImpl::initTop(Chunk* p, std::size_t size) {
    const std::size_t offset = alignOffset(chunkToMem(p));
    p = chunkAt(p, offset);
    size -= offset;
    state_.top = p;
    state_.topSize = size;
    p->head = size | kPinuse;
    chunkAt(p, size)->head = kTopFootSize;
    state_.trimCheck = params_.trimThreshold;
}

// ---- Bins -----------------------------------------------------------------------------------------

void DlmallocWrapperImpl::insertSmall(Chunk* p, std::size_t size, const char* routine) {
    const unsigned i = smallIndex(size);
    Chunk* bin = smallBin(i);
    Chunk* first = bin;
    if ((state_.smallMap & indexBit(i)) == 0)
        state_.smallMap |= indexBit(i);
    else if (okAddress(bin->fd))
        first = bin->fd;
    else
        heapError(routine, __LINE__);
    bin->fd = p;
    first->bk = p;
    p->fd = first;
    p->bk = bin;
}

void DlmallocWrapperImpl::unlinkSmall(Chunk* p, std::size_t size, const char* routine) {
    const unsigned i = smallIndex(size);
    Chunk* bin = smallBin(i);
    Chunk* f = p->fd;
    Chunk* b = p->bk;
    if ((f != bin && !(okAddress(f) && f->bk == p)) || (b != bin && !(okAddress(b) && b->fd == p)))
        heapError(routine, __LINE__);
    f->bk = b;
    b->fd = f;
    if (f == b) state_.smallMap &= ~indexBit(i);
}

void DlmallocWrapperImpl::insertLarge(TreeChunk* x, std::size_t size, const char* routine) {
    const unsigned i = treeIndex(size);
    x->index = i;
    x->child[0] = x->child[1] = nullptr;
    if ((state_.treeMap & indexBit(i)) == 0) {
        state_.treeMap |= indexBit(i);
        state_.treeBins[i] = x;
        x->parent = nullptr;
        x->node = true;
        x->fd = x->bk = x;
        return;
    }
    TreeChunk* t = state_.treeBins[i];
    std::size_t key = size << leftShiftForTreeIndex(i);
    for (;;) {
        if (chunkSize(t) != size) {
            TreeChunk** c = &t->child[topBit(key)];
            key <<= 1;
            if (*c != nullptr) {
                t = *c;
            } else if (okAddress(t)) {
                *c = x;
                x->parent = t;
                x->node = true;
                x->fd = x->bk = x;
                return;
            } else {
                heapError(routine, __LINE__);
            }
        } else {
            Chunk* f = t->fd;
            if (!(okAddress(t) && okAddress(f))) heapError(routine, __LINE__);
            t->fd = f->bk = x;
            x->fd = f;
            x->bk = t;
            x->parent = nullptr;
            x->node = false;
            return;
        }
    }
}

void DlmallocWrapperImpl::unlinkLarge(TreeChunk* x, const char* routine) {
    TreeChunk* xp = x->parent;
    TreeChunk* r;
    if (x->bk != x) {
        // Another chunk of the same size takes x's place.
        TreeChunk* f = asTree(x->fd);
        r = asTree(x->bk);
        if (!(okAddress(f) && f->bk == x && r->fd == x)) heapError(routine, __LINE__);
        f->bk = r;
        r->fd = f;
    } else {
        // A leaf of x's subtree takes its place.
        TreeChunk** rp = &x->child[1];
        if ((r = *rp) == nullptr) r = *(rp = &x->child[0]);
        if (r != nullptr) {
            TreeChunk** cp;
            while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr) r = *(rp = cp);
            if (!okAddress(rp)) heapError(routine, __LINE__);
            *rp = nullptr;
        }
    }
    if (!x->node) return;
    TreeChunk** bin = &state_.treeBins[x->index];
    if (x == *bin) {
        *bin = r;
        if (r == nullptr) state_.treeMap &= ~indexBit(x->index);
    } else {
        if (!okAddress(xp)) heapError(routine, __LINE__);
        if (xp->child[0] == x)
            xp->child[0] = r;
        else
            xp->child[1] = r;
    }
    if (r == nullptr) return;
    if (!okAddress(r)) heapError(routine, __LINE__);
    r->parent = xp;
    r->node = true;
    for (unsigned side = 0; side < 2; ++side) {
        TreeChunk* c = x->child[side];
        if (c == nullptr) continue;
        if (!okAddress(c)) heapError(routine, __LINE__);
        r->child[side] = c;
        c->parent = r;
    }
}

void DlmallocWrapperImpl::insertChunk(Chunk* p, std::size_t size, const char* routine) {
    if (isSmall(size))
        insertSmall(p, size, routine);
    else
        insertLarge(asTree(p), size, routine);
}

void DlmallocWrapperImpl::unlinkChunk(Chunk* p, std::size_t size, const char* routine) {
    if (isSmall(size))
        unlinkSmall(p, size, routine);
    else
        unlinkLarge(asTree(p), routine);
}

void DlmallocWrapperImpl::replaceDv(Chunk* p, std::size_t size, const char* routine) {
    if (state_.dvSize != 0) insertChunk(state_.dv, state_.dvSize, routine);
    state_.dvSize = size;
    state_.dv = p;
}

// ---- Allocation ------------------------------------------------------------------------------------

// Takes tree chunk v for a request of nb; a remainder of rsize bytes, when it can be a chunk,
// becomes the designated victim or goes back to the bins.
void* DlmallocWrapperImpl::takeTreeChunk(TreeChunk* v, std::size_t nb, std::size_t rsize, bool remainderToDv,
                                         const char* routine) {
    Chunk* r = chunkAt(v, nb);
    if (!okAddress(v) || bytes(r) <= bytes(v)) heapError(routine, __LINE__);
    unlinkLarge(v, routine);
    if (rsize < kMinChunkSize) {
        setInuseAndPinuse(v, rsize + nb);
    } else {
        setSizeAndPinuseOfInuse(v, nb);
        setSizeAndPinuseOfFree(r, rsize);
        if (remainderToDv)
            replaceDv(r, rsize, routine);
        else
            insertChunk(r, rsize, routine);
    }
    return chunkToMem(v);
}

void* DlmallocWrapperImpl::tmallocSmall(std::size_t nb) {
    TreeChunk* t = state_.treeBins[lowestIndex(state_.treeMap)];
    TreeChunk* v = t;
    std::size_t rsize = chunkSize(t) - nb;
    while ((t = leftmostChild(t)) != nullptr) {
        const std::size_t trem = chunkSize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    return takeTreeChunk(v, nb, rsize, true, kTmallocSmall);
}

void* DlmallocWrapperImpl::tmallocLarge(std::size_t nb) {
    TreeChunk* v = nullptr;
    std::size_t rsize = std::size_t{0} - nb;  // larger than any remainder
    const unsigned idx = treeIndex(nb);
    TreeChunk* t = state_.treeBins[idx];
    if (t != nullptr) {
        // Walk the path nb's bits take, remembering the deepest right subtree not taken.
        std::size_t sizeBits = nb << leftShiftForTreeIndex(idx);
        TreeChunk* rst = nullptr;
        for (;;) {
            const std::size_t trem = chunkSize(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0) break;
            }
            TreeChunk* rt = t->child[1];
            t = t->child[topBit(sizeBits)];
            if (rt != nullptr && rt != t) rst = rt;
            if (t == nullptr) {
                t = rst;
                break;
            }
            sizeBits <<= 1;
        }
    }
    if (t == nullptr && v == nullptr) {
        const std::uint32_t larger = leftBits(indexBit(idx)) & state_.treeMap;
        if (larger != 0) t = state_.treeBins[lowestIndex(larger)];
    }
    while (t != nullptr) {
        const std::size_t trem = chunkSize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
        t = leftmostChild(t);
    }
    if (v == nullptr || rsize >= state_.dvSize - nb) return nullptr;
    return takeTreeChunk(v, nb, rsize, false, kTmallocLarge);
}

void* DlmallocWrapperImpl::splitTop(std::size_t nb) {
    const std::size_t rsize = state_.topSize -= nb;
    Chunk* p = state_.top;
    Chunk* r = state_.top = chunkAt(p, nb);
    r->head = rsize | kPinuse;
    setSizeAndPinuseOfInuse(p, nb);
    return chunkToMem(p);
}

void* DlmallocWrapperImpl::mallocLocked(std::size_t bytesWanted) {
    std::size_t nb;
    if (bytesWanted <= kMaxSmallRequest) {
        nb = requestToSize(bytesWanted);
        unsigned idx = smallIndex(nb);
        const std::uint32_t smallBits = state_.smallMap >> idx;
        if ((smallBits & 3u) != 0) {
            // A chunk of exactly this size (or the next size class).
            idx += ~smallBits & 1u;
            Chunk* bin = smallBin(idx);
            Chunk* p = bin->fd;
            unlinkSmall(p, smallIndexToSize(idx), kMalloc);
            setInuseAndPinuse(p, smallIndexToSize(idx));
            return chunkToMem(p);
        }
        if (nb > state_.dvSize) {
            if (smallBits != 0) {
                // The smallest larger small chunk, its remainder becoming the victim.
                const std::uint32_t larger = leftBits(indexBit(idx)) & (smallBits << idx);
                const unsigned i = lowestIndex(larger);
                Chunk* p = smallBin(i)->fd;
                unlinkSmall(p, smallIndexToSize(i), kMalloc);
                const std::size_t rsize = smallIndexToSize(i) - nb;
                if (rsize < kMinChunkSize) {
                    setInuseAndPinuse(p, smallIndexToSize(i));
                } else {
                    setSizeAndPinuseOfInuse(p, nb);
                    Chunk* r = chunkAt(p, nb);
                    setSizeAndPinuseOfFree(r, rsize);
                    replaceDv(r, rsize, kMalloc);
                }
                return chunkToMem(p);
            }
            if (state_.treeMap != 0) return tmallocSmall(nb);
        }
    } else if (bytesWanted >= kMaxRequest) {
        return nullptr;
    } else {
        nb = padRequest(bytesWanted);
        if (state_.treeMap != 0) {
            if (void* mem = tmallocLarge(nb)) return mem;
        }
    }

    if (nb <= state_.dvSize) {
        const std::size_t rsize = state_.dvSize - nb;
        Chunk* p = state_.dv;
        if (rsize >= kMinChunkSize) {
            Chunk* r = state_.dv = chunkAt(p, nb);
            state_.dvSize = rsize;
            setSizeAndPinuseOfFree(r, rsize);
            setSizeAndPinuseOfInuse(p, nb);
        } else {
            const std::size_t whole = state_.dvSize;
            state_.dvSize = 0;
            state_.dv = nullptr;
            setInuseAndPinuse(p, whole);
        }
        return chunkToMem(p);
    }
    if (nb < state_.topSize) return splitTop(nb);
    return sysAlloc(nb);
}

void* DlmallocWrapperImpl::zephrin_dlmalloc(std::size_t bytesWanted) {
    ensureInitialized();
    Locked locked(state_.lock);
    return mallocLocked(bytesWanted);
}

// ---- Growth ----------------------------------------------------------------------------------------

DlmallocWrapperImpl::Segment* DlmallocWrapperImpl::segmentHolding(const char* address) {
    for (Segment* s = &state_.seg; s != nullptr; s = s->next)
        if (address >= s->base && address < s->base + s->size) return s;
    return nullptr;
}

bool DlmallocWrapperImpl::hasSegmentLink(const Segment* segment) {
    for (Segment* s = &state_.seg; s != nullptr; s = s->next) {
        const char* record = reinterpret_cast<const char*>(s);
        if (record >= segment->base && record < segment->base + segment->size) return true;
    }
    return false;
}

void* DlmallocWrapperImpl::prependAlloc(char* newBase, char* oldBase, std::size_t nb) {
    Chunk* p = alignAsChunk(newBase);
    Chunk* oldFirst = alignAsChunk(oldBase);
    const std::size_t psize = static_cast<std::size_t>(bytes(oldFirst) - bytes(p));
    Chunk* q = chunkAt(p, nb);
    std::size_t qsize = psize - nb;
    setSizeAndPinuseOfInuse(p, nb);
    if (oldFirst == state_.top) {
        const std::size_t tsize = state_.topSize += qsize;
        state_.top = q;
        q->head = tsize | kPinuse;
    } else if (oldFirst == state_.dv) {
        const std::size_t dsize = state_.dvSize += qsize;
        state_.dv = q;
        setSizeAndPinuseOfFree(q, dsize);
    } else {
        if (!cinuse(oldFirst)) {
            const std::size_t nsize = chunkSize(oldFirst);
            unlinkChunk(oldFirst, nsize, kPrependAlloc);
            oldFirst = chunkAt(oldFirst, nsize);
            qsize += nsize;
        }
        setFreeWithPinuse(q, qsize, oldFirst);
        insertChunk(q, qsize, kPrependAlloc);
    }
    return chunkToMem(p);
}

void DlmallocWrapperImpl::addSegment(char* base, std::size_t size) {
    // The old segment's tail gets the record of that segment and fenceposts; the rest of the old
    // top becomes an ordinary free chunk.
    char* oldTop = bytes(state_.top);
    Segment* oldSeg = segmentHolding(oldTop);
    char* oldEnd = oldSeg->base + oldSeg->size;
    char* raw = oldEnd - (kSegmentRecordSize + 4 * kWord + kAlignMask);
    char* aligned = raw + alignOffset(raw + 2 * kWord);
    char* recordChunkAddr = aligned < oldTop + kMinChunkSize ? oldTop : aligned;
    Chunk* recordChunk = chunkAt(recordChunkAddr);
    auto* record = static_cast<Segment*>(chunkToMem(recordChunk));
    Chunk* fence = chunkAt(recordChunk, kSegmentRecordSize);

    initTop(chunkAt(base), size - kTopFootSize);

    setSizeAndPinuseOfInuse(recordChunk, kSegmentRecordSize);
    *record = state_.seg;
    state_.seg = Segment{base, size, record};
    for (;;) {
        Chunk* next = chunkAt(fence, kWord);
        fence->head = kFencepostHead;
        if (bytes(&next->head) < oldEnd)
            fence = next;
        else
            break;
    }
    if (recordChunkAddr != oldTop) {
        Chunk* q = chunkAt(oldTop);
        const std::size_t psize = static_cast<std::size_t>(recordChunkAddr - oldTop);
        setFreeWithPinuse(q, psize, recordChunk);
        insertChunk(q, psize, kAddSegment);
    }
}

void* DlmallocWrapperImpl::sysAlloc(std::size_t nb) {
    if (nb >= kHalfMaxSize) return nullptr;
    char* tbase = nullptr;
    std::size_t tsize = 0;
    const std::size_t unit = params_.granularity;
    auto granularityAlign = [unit](std::size_t s) { return (s + unit - 1) & ~(unit - 1); };
    {
        Locked locked(instanceLock_);
        void* const fail = moreCoreFailure();
        if ((state_.flags & kNonContiguousFlag) == 0) {
            Segment* ss = state_.top == nullptr ? nullptr : segmentHolding(bytes(state_.top));
            void* br = fail;
            std::size_t asize = 0;
            if (ss == nullptr) {
                void* base = callMoreCore(0);
                if (base != fail) {
                    asize = granularityAlign(nb + kTopMargin);
                    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(base);
                    const std::uintptr_t pageMask = params_.pageSize - 1;
                    if ((b & pageMask) != 0) asize += ((b + pageMask) & ~pageMask) - b;
                    if (asize < kHalfMaxSize && (br = callMoreCore(static_cast<std::ptrdiff_t>(asize))) == base) {
                        tbase = bytes(base);
                        tsize = asize;
                    }
                }
            } else {
                asize = granularityAlign(nb - state_.topSize + kTopMargin);
                if (asize < kHalfMaxSize && (br = callMoreCore(static_cast<std::ptrdiff_t>(asize))) == ss->base + ss->size) {
                    tbase = bytes(br);
                    tsize = asize;
                }
            }
            if (tbase == nullptr) {
                if (br != fail) {
                    // Memory came, but not where the segment ends: use it as a segment of its own,
                    // with enough for the request.
                    if (asize < nb + kTopMargin) {
                        const std::size_t esize = granularityAlign(nb + kTopMargin - asize);
                        if (callMoreCore(static_cast<std::ptrdiff_t>(esize)) != fail) {
                            asize += esize;
                        } else {
                            callMoreCore(-static_cast<std::ptrdiff_t>(asize));
                            br = fail;
                        }
                    }
                }
                if (br != fail) {
                    tbase = bytes(br);
                    tsize = asize;
                } else {
                    state_.flags |= kNonContiguousFlag;
                }
            }
        }
        if (tbase == nullptr) {
            // One more try for a block anywhere, measured by the break that follows it.
            const std::size_t asize = granularityAlign(nb + kTopMargin);
            if (asize < kHalfMaxSize) {
                void* br = callMoreCore(static_cast<std::ptrdiff_t>(asize));
                void* end = callMoreCore(0);
                if (br != fail && end != fail && bytes(br) < bytes(end)) {
                    const std::size_t ssize = static_cast<std::size_t>(bytes(end) - bytes(br));
                    if (ssize > nb + kTopFootSize) {
                        tbase = bytes(br);
                        tsize = ssize;
                    }
                }
            }
        }
    }
    if (tbase == nullptr) return nullptr;

    state_.footprint += tsize;
    if (state_.highestEnd < tbase + tsize) state_.highestEnd = tbase + tsize;
    if (state_.top == nullptr) {
        if (state_.leastAddr == nullptr || tbase < state_.leastAddr) state_.leastAddr = tbase;
        state_.seg = Segment{tbase, tsize, nullptr};
        state_.magic = params_.magic;
        initBins();
        initTop(chunkAt(tbase), tsize - kTopFootSize);
    } else {
        Segment* sp = &state_.seg;
        while (sp != nullptr && tbase != sp->base + sp->size) sp = sp->next;
        if (sp != nullptr && bytes(state_.top) >= sp->base && bytes(state_.top) < sp->base + sp->size) {
            sp->size += tsize;
            initTop(state_.top, state_.topSize + tsize);
        } else {
            if (tbase < state_.leastAddr) state_.leastAddr = tbase;
            sp = &state_.seg;
            while (sp != nullptr && sp->base != tbase + tsize) sp = sp->next;
            if (sp != nullptr) {
                char* oldBase = sp->base;
                sp->base = tbase;
                sp->size += tsize;
                return prependAlloc(tbase, oldBase, nb);
            }
            addSegment(tbase, tsize);
        }
    }
    return nb < state_.topSize ? splitTop(nb) : nullptr;
}

bool DlmallocWrapperImpl::sysTrim(std::size_t pad) {
    std::size_t released = 0;
    if (pad < kMaxRequest && state_.top != nullptr) {
        pad += kTopMargin;
        if (state_.topSize > pad) {
            const std::size_t unit = params_.granularity;
            std::size_t extra = ((state_.topSize - pad + (unit - 1)) / unit - 1) * unit;
            Segment* sp = segmentHolding(bytes(state_.top));
            if (extra != 0 && sp != nullptr && !hasSegmentLink(sp)) {
                if (extra >= kHalfMaxSize) extra = kHalfMaxSize - unit;
                Locked locked(instanceLock_);
                void* const fail = moreCoreFailure();
                void* oldBreak = callMoreCore(0);
                if (oldBreak == sp->base + sp->size) {
                    void* answer = callMoreCore(-static_cast<std::ptrdiff_t>(extra));
                    void* newBreak = callMoreCore(0);
                    if (answer != fail && newBreak != fail && bytes(newBreak) < bytes(oldBreak))
                        released = static_cast<std::size_t>(bytes(oldBreak) - bytes(newBreak));
                }
            }
            if (released != 0) {
                sp->size -= released;
                state_.footprint -= released;
                initTop(state_.top, state_.topSize - released);
            }
        }
        if (released == 0 && state_.topSize > state_.trimCheck) state_.trimCheck = kMaxSize;
    }
    return released != 0;
}

// ---- Free ------------------------------------------------------------------------------------------

void DlmallocWrapperImpl::freeLocked(void* block) {
    Chunk* p = memToChunk(block);
    if (!okAddress(p) || !cinuse(p)) heapError(kFree, __LINE__);
    std::size_t psize = chunkSize(p);
    Chunk* next = chunkAt(p, psize);
    if (!pinuse(p)) {
        const std::size_t prevSize = p->prevFoot;
        Chunk* prev = chunkBefore(p, prevSize);
        psize += prevSize;
        p = prev;
        if (!okAddress(prev)) heapError(kFree, __LINE__);
        if (p != state_.dv) {
            unlinkChunk(p, prevSize, kFree);
        } else if ((next->head & kInuseBits) == kInuseBits) {
            state_.dvSize = psize;
            setFreeWithPinuse(p, psize, next);
            return;
        }
    }
    if (bytes(next) <= bytes(p) || !okAddress(next) || !pinuse(next)) heapError(kFree, __LINE__);
    if (!cinuse(next)) {
        if (next == state_.top) {
            const std::size_t tsize = state_.topSize += psize;
            state_.top = p;
            p->head = tsize | kPinuse;
            if (p == state_.dv) {
                state_.dv = nullptr;
                state_.dvSize = 0;
            }
            if (tsize > state_.trimCheck) sysTrim(0);
            return;
        }
        if (next == state_.dv) {
            const std::size_t dsize = state_.dvSize += psize;
            state_.dv = p;
            setSizeAndPinuseOfFree(p, dsize);
            return;
        }
        const std::size_t nsize = chunkSize(next);
        psize += nsize;
        unlinkChunk(next, nsize, kFree);
        setSizeAndPinuseOfFree(p, psize);
        if (p == state_.dv) {
            state_.dvSize = psize;
            return;
        }
    } else {
        setFreeWithPinuse(p, psize, next);
    }
    insertChunk(p, psize, kFree);
}

void DlmallocWrapperImpl::zephrin_dlfree(void* block) {
    if (block == nullptr) return;
    ensureInitialized();
    Locked locked(state_.lock);
    freeLocked(block);
}

// ---- calloc, realloc, memalign ------------------------------------------------------------------------

void* DlmallocWrapperImpl::zephrin_dlcalloc(std::size_t count, std::size_t size) {
    std::size_t request = 0;
    if (count != 0 && __builtin_mul_overflow(count, size, &request)) request = kMaxSize;
    void* mem = zephrin_dlmalloc(request);
    if (mem != nullptr) std::memset(mem, 0, request);
    return mem;
}

void* DlmallocWrapperImpl::zephrin_dlrealloc(void* block, std::size_t bytesWanted) {
    if (block == nullptr) return zephrin_dlmalloc(bytesWanted);
    if (bytesWanted >= kMaxRequest) return nullptr;
    ensureInitialized();
    void* extra = nullptr;
    std::size_t oldSize;
    {
        Locked locked(state_.lock);
        Chunk* oldp = memToChunk(block);
        oldSize = chunkSize(oldp);
        Chunk* next = chunkAt(oldp, oldSize);
        if (!(okAddress(oldp) && cinuse(oldp) && bytes(next) > bytes(oldp) && okAddress(next) && pinuse(next)))
            heapError(kRealloc, __LINE__);
        const std::size_t nb = requestToSize(bytesWanted);
        if (oldSize >= nb) {
            const std::size_t rsize = oldSize - nb;
            if (rsize >= kMinChunkSize) {
                Chunk* remainder = chunkAt(oldp, nb);
                setInuse(oldp, nb);
                setInuse(remainder, rsize);
                extra = chunkToMem(remainder);
            }
            if (extra != nullptr) freeLocked(extra);
            return block;
        }
        if (next == state_.top && oldSize + state_.topSize > nb) {
            const std::size_t newTopSize = oldSize + state_.topSize - nb;
            Chunk* newTop = chunkAt(oldp, nb);
            setInuse(oldp, nb);
            newTop->head = newTopSize | kPinuse;
            state_.top = newTop;
            state_.topSize = newTopSize;
            return block;
        }
    }
    void* fresh = zephrin_dlmalloc(bytesWanted);
    if (fresh != nullptr) {
        const std::size_t usable = oldSize - kChunkOverhead;
        std::memcpy(fresh, block, usable < bytesWanted ? usable : bytesWanted);
        zephrin_dlfree(block);
    }
    return fresh;
}

void* DlmallocWrapperImpl::zephrin_dlmemalign(std::size_t alignment, std::size_t bytesWanted) {
    if (alignment <= kAlignment) return zephrin_dlmalloc(bytesWanted);
    if (alignment < kMinChunkSize) alignment = kMinChunkSize;
    if (alignment > kHalfMaxSize) return nullptr;
    if ((alignment & (alignment - 1)) != 0) {
        std::size_t a = kAlignment << 1;
        while (a < alignment) a <<= 1;
        alignment = a;
    }
    if (bytesWanted >= kMaxRequest - alignment) return nullptr;
    const std::size_t nb = requestToSize(bytesWanted);
    char* mem = bytes(zephrin_dlmalloc(nb + alignment + kMinChunkSize - kChunkOverhead));
    if (mem == nullptr) return nullptr;
    void* leader = nullptr;
    void* trailer = nullptr;
    Chunk* p = memToChunk(mem);
    {
        Locked locked(state_.lock);
        const std::uintptr_t m = reinterpret_cast<std::uintptr_t>(mem);
        if (m % alignment != 0) {
            // Move to the first aligned spot that leaves room for a chunk in front.
            char* br = bytes(memToChunk(reinterpret_cast<void*>((m + alignment - 1) & ~(alignment - 1))));
            char* pos = static_cast<std::size_t>(br - bytes(p)) >= kMinChunkSize ? br : br + alignment;
            Chunk* newp = chunkAt(pos);
            const std::size_t leadSize = static_cast<std::size_t>(pos - bytes(p));
            const std::size_t newSize = chunkSize(p) - leadSize;
            setInuse(newp, newSize);
            setInuse(p, leadSize);
            leader = chunkToMem(p);
            p = newp;
        }
        const std::size_t size = chunkSize(p);
        if (size > nb + kMinChunkSize) {
            const std::size_t remainderSize = size - nb;
            Chunk* remainder = chunkAt(p, nb);
            setInuse(p, nb);
            setInuse(remainder, remainderSize);
            trailer = chunkToMem(remainder);
        }
        if (leader != nullptr) freeLocked(leader);
        if (trailer != nullptr) freeLocked(trailer);
    }
    return chunkToMem(p);
}

// ---- Checks and counters ---------------------------------------------------------------------------

std::size_t DlmallocWrapperImpl::footprint() {
    ensureInitialized();
    Locked locked(state_.lock);
    return state_.footprint;
}

bool DlmallocWrapperImpl::selfCheck() {
    ensureInitialized();
    Locked locked(state_.lock);
    if (state_.top == nullptr) return state_.footprint == 0;
    if (state_.magic != params_.magic) return false;

    // Every binned chunk: free, linked both ways, of its bin's size class.
    std::unordered_set<const Chunk*> binned;
    for (unsigned i = 0; i < 32; ++i) {
        Chunk* bin = smallBin(i);
        const bool marked = (state_.smallMap & indexBit(i)) != 0;
        if (marked != (bin->fd != bin)) return false;
        for (Chunk* p = bin->fd; p != bin; p = p->fd) {
            if (p->fd->bk != p || p->bk->fd != p) return false;
            if (chunkSize(p) != smallIndexToSize(i) || cinuse(p)) return false;
            if (!binned.insert(p).second) return false;
        }
    }
    for (unsigned i = 0; i < 32; ++i) {
        TreeChunk* root = state_.treeBins[i];
        if (((state_.treeMap & indexBit(i)) != 0) != (root != nullptr)) return false;
        if (root == nullptr) continue;
        if (root->parent != nullptr || !root->node) return false;
        // Depth-first over the trie: each node's size lies in the bin and shares the path's bits.
        struct Item {
            TreeChunk* t;
            unsigned depth;
            std::size_t path;
        };
        std::vector<Item> todo{{root, 0, 0}};
        const std::size_t low = minSizeForTreeIndex(i);
        const std::size_t high = i == 31 ? kMaxSize : minSizeForTreeIndex(i + 1);
        while (!todo.empty()) {
            const Item item = todo.back();
            todo.pop_back();
            TreeChunk* t = item.t;
            const std::size_t size = chunkSize(t);
            if (size < low || size >= high || t->index != i || !t->node) return false;
            const std::size_t key = size << leftShiftForTreeIndex(i);
            if (item.depth != 0 && (key >> (64 - item.depth)) != item.path) return false;
            Chunk* c = t;
            do {
                if (chunkSize(c) != size || cinuse(c) || c->fd->bk != c || c->bk->fd != c) return false;
                if (c != t && asTree(c)->node) return false;
                if (!binned.insert(c).second) return false;
                c = c->fd;
            } while (c != t);
            for (unsigned side = 0; side < 2; ++side) {
                TreeChunk* child = t->child[side];
                if (child == nullptr) continue;
                if (child->parent != t || item.depth >= 63) return false;
                todo.push_back({child, item.depth + 1, (item.path << 1) | side});
            }
        }
    }

    // Walk every segment's chunks.
    std::size_t freeSeen = 0;
    bool topSeen = false;
    for (Segment* s = &state_.seg; s != nullptr; s = s->next) {
        Chunk* q = alignAsChunk(s->base);
        bool prevInuse = true;
        while (bytes(q) >= s->base && bytes(q) < s->base + s->size && q != state_.top && q->head != kFencepostHead) {
            const std::size_t size = chunkSize(q);
            if (size < kMinChunkSize || (size & kAlignMask) != 0 || alignOffset(chunkToMem(q)) != 0) return false;
            if (pinuse(q) != prevInuse) return false;
            if (bytes(q) + size > s->base + s->size) return false;
            if (cinuse(q)) {
                if (binned.count(q) != 0) return false;
            } else {
                if (!prevInuse) return false;  // two free neighbours
                if (chunkAt(q, size)->prevFoot != size) return false;
                if (q == state_.dv) {
                    if (size != state_.dvSize) return false;
                } else if (binned.count(q) == 0) {
                    return false;
                } else {
                    ++freeSeen;
                }
            }
            prevInuse = cinuse(q);
            q = chunkAt(q, size);
        }
        if (q == state_.top) {
            if (pinuse(q) != prevInuse) return false;
            if (bytes(q) + state_.topSize + kTopFootSize != s->base + s->size) return false;
            topSeen = true;
        }
    }
    if (!topSeen || freeSeen != binned.size()) return false;
    if (state_.dv != nullptr && (state_.dvSize < kMinChunkSize || cinuse(state_.dv))) return false;
    return true;
}
