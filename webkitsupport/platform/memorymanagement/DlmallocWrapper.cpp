// The heap: its locks, instances, bins, allocation, free, calloc, realloc and memalign. The chunk
// layout and its helpers are in DlmallocChunks.h, growth in DlmallocGrowth.cpp, the self-check in
// DlmallocCheck.cpp.
#include "memorymanagement/DlmallocWrapper.h"

#include <cstring>

#include "DlmallocChunks.h"
#include "memorymanagement/MemoryHooks.h"
#include "memorymanagement/WindowsServices.h"
#include "zlibc/heap_marks.h"

using namespace dlmalloc;
namespace marks = zlibc::heapmarks;

ZEPHRIN_UNCHECKED_BEGIN

namespace dlmalloc {

// Reports through the fatal hook with the source path, a line tag and the routine name, and never
// returns.
[[noreturn]] void heapError(const char* routine, int line) {
    Zephrin::Platform::memoryhooks::fatal(kSourcePath, line, routine);
}

}  // namespace dlmalloc

namespace {

// A fixed pool of two instances, handed out in order by create.
DlmallocWrapperImpl gInstances[2];
unsigned gInstanceCount = 0;

}  // namespace

// ---- Locks ---------------------------------------------------------------------------------------

void DlmallocWrapperImpl::SpinLock::lockSlow(std::uint32_t self) {
    // The lock is recursive: the owning thread only bumps count.
    if (word.load(std::memory_order_relaxed) != 0 && owner.load(std::memory_order_relaxed) == self) {
        ++count;
        return;
    }
    unsigned spins = 0;
    // Test-and-test-and-set. Every 64th spin yields with sleepZero; otherwise it pauses on x86.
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


// ---- Instances and set-up --------------------------------------------------------------------------

DlmallocWrapperImpl* DlmallocWrapperImpl::create(MoreCore moreCore) {
    // A third call returns nullptr. A zero magic marks the instance as unset, so its first use
    // runs ensureInitialized.
    if (gInstanceCount >= 2) return nullptr;
    DlmallocWrapperImpl* m = &gInstances[gInstanceCount++];
    m->moreCore_ = moreCore;
    m->trimmingFree_ = 0;
    m->params_.magic = 0;
    m->instanceLock_.word.store(0);
    m->instanceLock_.count = 0;
    m->instanceLock_.owner.store(0);
    return m;
}

void DlmallocWrapperImpl::ensureInitialized() {
    // Double-checked start-up: an acquire load, then a recheck under the lock. magic is stored
    // last with release, so any thread that sees it nonzero also sees the params.
    if (__atomic_load_n(&params_.magic, __ATOMIC_ACQUIRE) != 0) return;
    Locked locked(instanceLock_);
    if (params_.magic != 0) return;
    const auto info = Zephrin::Platform::WindowsServices::getSystemInfo();
    // Page size and granularity must be powers of two, because the masks in sysAlloc depend on it.
    if ((info.pageSize & (info.pageSize - 1)) != 0 || (info.allocationGranularity & (info.allocationGranularity - 1)) != 0)
        heapError(kInitParams, 253);
    params_.pageSize = info.pageSize;
    params_.granularity = info.allocationGranularity;
    params_.mmapThreshold = kMaxSize;
    params_.trimThreshold = kTrimThreshold;
    params_.defaultFlags = kUseLockFlag;
    state_.flags = params_.defaultFlags;
    // OR-ing in 8 and clearing the low three bits leaves bit 3 set, so magic can never be zero,
    // the value that means unset.
    std::size_t magic = (Zephrin::Platform::WindowsServices::getTickCount() ^ std::size_t{0x55555555}) | 8;
    magic &= ~std::size_t{7};
    __atomic_store_n(&params_.magic, magic, __ATOMIC_RELEASE);
}

void* DlmallocWrapperImpl::callMoreCore(std::ptrdiff_t increment) {
    return moreCore_(increment);
}

DlmallocWrapperImpl::Chunk* DlmallocWrapperImpl::smallBin(unsigned index) {
    // A bin header is used as a chunk so that its fd and bk can end a circular list. An empty bin
    // points to itself, as initBins sets up.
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

// Moves p forward so its memory is aligned and sets top's head with pinuse. It writes kTopFootSize
// as the head after top, and resets trimCheck so frees may trim again.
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
    // Pushes p at the front of its bin and sets the map bit for an empty bin. For a non-empty bin,
    // the current first chunk must lie inside the heap.
    const unsigned i = smallIndex(size);
    Chunk* bin = smallBin(i);
    Chunk* first = bin;
    if ((state_.smallMap & indexBit(i)) == 0)
        state_.smallMap |= indexBit(i);
    else if (okAddress(bin->fd))
        first = bin->fd;
    else
        heapError(routine, 308);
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
    // Both neighbours must point back at p unless they are the bin itself. When f equals b, p was
    // the only chunk, so the bin is empty and its map bit is cleared.
    if ((f != bin && !(okAddress(f) && f->bk == p)) || (b != bin && !(okAddress(b) && b->fd == p)))
        heapError(routine, 321);
    f->bk = b;
    b->fd = f;
    if (f == b) state_.smallMap &= ~indexBit(i);
}

// Tree bins are bitwise tries keyed on size, and chunks of one size hang in a ring off a single
// tree node.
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
    // Shifts the size so the bit that decides between children at this depth is the top bit.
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
                heapError(routine, 354);
            }
        } else {
            // Same size as t: x joins t's ring as a non-node, with no parent and no children.
            Chunk* f = t->fd;
            if (!(okAddress(t) && okAddress(f))) heapError(routine, 358);
            t->fd = f->bk = x;
            x->fd = f;
            x->bk = t;
            x->parent = nullptr;
            x->node = false;
            return;
        }
    }
}

// Removes x and picks a replacement r: the next chunk in x's ring, or else a leaf of x's subtree.
void DlmallocWrapperImpl::unlinkLarge(TreeChunk* x, const char* routine) {
    TreeChunk* xp = x->parent;
    TreeChunk* r;
    if (x->bk != x) {
        // Another chunk of the same size takes x's place.
        TreeChunk* f = asTree(x->fd);
        r = asTree(x->bk);
        if (!(okAddress(f) && f->bk == x && r->fd == x)) heapError(routine, 376);
        f->bk = r;
        r->fd = f;
    } else {
        // A leaf of x's subtree takes its place.
        TreeChunk** rp = &x->child[1];
        if ((r = *rp) == nullptr) r = *(rp = &x->child[0]);
        if (r != nullptr) {
            TreeChunk** cp;
            while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr) r = *(rp = cp);
            if (!okAddress(rp)) heapError(routine, 386);
            *rp = nullptr;
        }
    }
    // A ring member that is not a tree node needs no tree repair.
    if (!x->node) return;
    TreeChunk** bin = &state_.treeBins[x->index];
    if (x == *bin) {
        *bin = r;
        if (r == nullptr) state_.treeMap &= ~indexBit(x->index);
    } else {
        if (!okAddress(xp)) heapError(routine, 396);
        if (xp->child[0] == x)
            xp->child[0] = r;
        else
            xp->child[1] = r;
    }
    if (r == nullptr) return;
    if (!okAddress(r)) heapError(routine, 403);
    r->parent = xp;
    r->node = true;
    // The replacement adopts x's children and parent.
    for (unsigned side = 0; side < 2; ++side) {
        TreeChunk* c = x->child[side];
        if (c == nullptr) continue;
        if (!okAddress(c)) heapError(routine, 409);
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

// The previous designated victim, if any, goes back to the bins.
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
    // The split point must lie past v, which catches a corrupt size that would wrap.
    if (!okAddress(v) || bytes(r) <= bytes(v)) heapError(routine, 442);
    unlinkLarge(v, routine);
    // A remainder too small to be a chunk stays with the block handed out.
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

// The caller ensures treeMap is nonzero. The smallest tree bin is searched down its leftmost
// children for the best fit.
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
    // Nothing fits in nb's own bin, so the search moves to the smallest non-empty larger bin.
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
    // Declines when the designated victim fits as well. If dvSize is below nb, the subtraction
    // wraps to a huge value, so any tree chunk wins.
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

// The order of attempts is: exact small bin, a larger small bin, the tree, the designated victim,
// top, then growth.
void* DlmallocWrapperImpl::mallocLocked(std::size_t bytesWanted) {
    std::size_t nb;
    if (bytesWanted <= kMaxSmallRequest) {
        nb = requestToSize(bytesWanted);
        unsigned idx = smallIndex(nb);
        const std::uint32_t smallBits = state_.smallMap >> idx;
        // Bit 0 of smallBits is nb's own bin and bit 1 is the next one. If bit 0 is clear, idx
        // moves up by one: a smallBits of 2 gives ~2 & 1, which is 1.
        if ((smallBits & 3u) != 0) {
            // A chunk of exactly this size (or the next size class).
            idx += ~smallBits & 1u;
            Chunk* bin = smallBin(idx);
            Chunk* p = bin->fd;
            unlinkSmall(p, smallIndexToSize(idx), kMalloc);
            setInuseAndPinuse(p, smallIndexToSize(idx));
            return chunkToMem(p);
        }
        // These searches run only when the designated victim cannot serve the request.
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
        // The remainder stays the designated victim; a remainder too small for a chunk is handed
        // out with the block.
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
#if ZEPHRIN_HEAP_MARKS
    return mallocBeforeGrowth(bytesWanted, nb);
#else
    return sysAlloc(nb);
#endif
}

// Only the requested bytes are unpoisoned, not the chunk's slack.
void* DlmallocWrapperImpl::zephrin_dlmalloc(std::size_t bytesWanted) {
    ensureInitialized();
    void* mem;
    {
        Locked locked(state_.lock);
        mem = mallocLocked(bytesWanted);
    }
    if (mem != nullptr) marks::unpoison(mem, bytesWanted);
    return mem;
}

std::size_t DlmallocWrapperImpl::mallocBatch(std::size_t bytesWanted, void** blocks, std::size_t count) {
    ensureInitialized();
    Locked locked(state_.lock);
    // One piece for the whole batch, cut into chunks in use: the blocks of one batch (one thread's
    // refill) lie side by side, away from other threads' blocks, and one search serves them all.
    // The last chunk takes whatever the piece has beyond count chunks.
    const std::size_t nb = bytesWanted < kMaxRequest ? requestToSize(bytesWanted) : kMaxRequest;
    // Checking nb against kMaxRequest/count keeps count * nb from overflowing.
    if (count > 1 && nb < kMaxRequest / count) {
        // Subtracting the overhead yields a chunk of at least count * nb bytes.
        if (void* mem = mallocLocked(count * nb - kChunkOverhead)) {
            Chunk* p = memToChunk(mem);
            const std::size_t whole = chunkSize(p);
            for (std::size_t i = 0; i + 1 < count; ++i) {
                setSizeAndPinuseOfInuse(p, nb);
                blocks[i] = chunkToMem(p);
                p = chunkAt(p, nb);
            }
            setSizeAndPinuseOfInuse(p, whole - (count - 1) * nb);
            blocks[count - 1] = chunkToMem(p);
            for (std::size_t i = 0; i < count; ++i) marks::unpoison(blocks[i], bytesWanted);
            return count;
        }
    }
    // Otherwise blocks are taken one by one. The return value counts how many were filled, which
    // may be fewer than count.
    std::size_t taken = 0;
    while (taken < count) {
        void* block = mallocLocked(bytesWanted);
        if (block == nullptr) break;
        marks::unpoison(block, bytesWanted);
        blocks[taken++] = block;
    }
    return taken;
}

// ---- Free ------------------------------------------------------------------------------------------

void DlmallocWrapperImpl::freeUsageError() {
    heapError(kFree, 806);
}

void DlmallocWrapperImpl::reallocUsageError() {
    heapError(kRealloc, 885);
}

// Reads heads with relaxed atomics and rejects anything that does not look like a live chunk,
// rather than reporting an error. The checks are: cinuse, a size within bounds, and pinuse on the
// next chunk.
bool DlmallocWrapperImpl::inspectInUse(const void* block, std::size_t maxChunk, std::size_t* chunkBytes) {
#if defined(__SANITIZE_THREAD__)
    Locked locked(state_.lock);
#endif
    Chunk* p = memToChunk(const_cast<void*>(block));
    const std::size_t head = __atomic_load_n(&p->head, __ATOMIC_RELAXED);
    if ((head & kCinuse) == 0) return false;
#if ZEPHRIN_HEAP_MARKS
    if ((head & kQuarantined) != 0) return false;  // freed already
#endif
    const std::size_t size = head & ~kFlagBits;
    if (size < kMinChunkSize || size > maxChunk) return false;
    const Chunk* next = chunkAt(p, size);
    if ((__atomic_load_n(&next->head, __ATOMIC_RELAXED) & kPinuse) == 0) return false;
    *chunkBytes = size;
    return true;
}

void DlmallocWrapperImpl::freeBatch(void* const* blocks, std::size_t count) {
    if (count == 0) return;
    ensureInitialized();
    Locked locked(state_.lock);
    for (std::size_t i = 0; i < count; ++i) {
#if ZEPHRIN_HEAP_MARKS
        Chunk* p = memToChunk(blocks[i]);
        if (okAddress(p) && cinuse(p)) marks::poison(blocks[i], chunkSize(p) - kChunkOverhead);
#endif
        freeLocked(blocks[i]);
    }
}

// Coalesces with a free chunk before p, then with a free chunk after it, and bins the result
// unless it joined top or the designated victim.
void DlmallocWrapperImpl::freeLocked(void* block) {
    Chunk* p = memToChunk(block);
    if (!okAddress(p) || !cinuse(p)) heapError(kFree, 806);
    std::size_t psize = chunkSize(p);
    const std::size_t freed = psize;
    Chunk* next = chunkAt(p, psize);
    // When the previous chunk is free, prevFoot holds its size.
    if (!pinuse(p)) {
        const std::size_t prevSize = p->prevFoot;
        Chunk* prev = chunkBefore(p, prevSize);
        psize += prevSize;
        p = prev;
        if (!okAddress(prev)) heapError(kFree, 814);
        // If the previous chunk is the designated victim and the next is in use, the victim just
        // grows.
        if (p != state_.dv) {
            unlinkChunk(p, prevSize, kFree);
        } else if ((next->head & kInuseBits) == kInuseBits) {
            state_.dvSize = psize;
            setFreeWithPinuse(p, psize, next);
            return;
        }
    }
    if (bytes(next) <= bytes(p) || !okAddress(next) || !pinuse(next)) heapError(kFree, 823);
    if (!cinuse(next)) {
        // Merging into top. trimmingFree_ holds the freed size while sysTrim runs.
        if (next == state_.top) {
            const std::size_t tsize = state_.topSize += psize;
            state_.top = p;
            p->head = tsize | kPinuse;
            if (p == state_.dv) {
                state_.dv = nullptr;
                state_.dvSize = 0;
            }
            if (tsize > state_.trimCheck) {
                trimmingFree_ = freed;
                sysTrim(0);
                trimmingFree_ = 0;
            }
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
        // p became the designated victim through the backward merge, so it stays out of the bins.
        if (p == state_.dv) {
            state_.dvSize = psize;
            return;
        }
    } else {
        setFreeWithPinuse(p, psize, next);
    }
    insertChunk(p, psize, kFree);
}

#if ZEPHRIN_HEAP_MARKS
// Large chunks are freed at once. Others wait poisoned, flagged kQuarantined, in a ring bounded by
// slot count and total bytes; the oldest are evicted first.
void DlmallocWrapperImpl::retireLocked(void* block) {
    // freeLocked's checks of the block itself, made now rather than when it leaves the quarantine.
    Chunk* p = memToChunk(block);
    if (!okAddress(p) || !cinuse(p) || (p->head & kQuarantined) != 0) heapError(kFree, 806);
    const std::size_t size = chunkSize(p);
    if (!pinuse(p) && !okAddress(chunkBefore(p, p->prevFoot))) heapError(kFree, 814);
    Chunk* next = chunkAt(p, size);
    if (bytes(next) <= bytes(p) || !okAddress(next) || !pinuse(next)) heapError(kFree, 823);
    marks::poison(block, size - kChunkOverhead);
    if (size > kQuarantineChunk) {
        freeLocked(block);
        return;
    }
    Quarantine& q = quarantine_;
    while (q.count == kQuarantineSlots || (q.count != 0 && q.bytes + size > kQuarantineBytes)) releaseOldestLocked();
    p->head |= kQuarantined;
    q.chunk[(q.first + q.count) % kQuarantineSlots] = p;
    ++q.count;
    q.bytes += size;
}

void DlmallocWrapperImpl::releaseOldestLocked() {
    Quarantine& q = quarantine_;
    Chunk* oldest = q.chunk[q.first];
    q.first = (q.first + 1) % kQuarantineSlots;
    --q.count;
    q.bytes -= chunkSize(oldest);
    oldest->head &= ~kQuarantined;
    freeLocked(chunkToMem(oldest));
}

bool DlmallocWrapperImpl::releaseQuarantineLocked() {
    // A true result from the waitingRelease_ callback also counts as something released.
    bool any = waitingRelease_ != nullptr && waitingRelease_();
    if (quarantine_.count != 0) any = true;
    while (quarantine_.count != 0) releaseOldestLocked();
    return any;
}

void* DlmallocWrapperImpl::mallocBeforeGrowth(std::size_t bytesWanted, std::size_t nb) {
    // What waits poisoned goes back before the heap grows (or answers that it cannot), so the
    // heap grows and runs out where it would without the marks. Blocks that join the top are not
    // trimmed on the way: the request is about to take that room, or more.
    if (releasingForGrowth_) return sysAlloc(nb);
    // Setting trimCheck to kMaxSize keeps the frees below from trimming top while the request is
    // pending.
    const std::size_t trimCheck = state_.trimCheck;
    state_.trimCheck = kMaxSize;
    const bool released = releaseQuarantineLocked();
    state_.trimCheck = trimCheck;
    if (!released) return sysAlloc(nb);
    releasingForGrowth_ = true;  // once: other threads' lines may fill again meanwhile
    void* mem = mallocLocked(bytesWanted);
    releasingForGrowth_ = false;
    return mem;
}

void DlmallocWrapperImpl::setWaitingRelease(bool (*release)()) {
    Locked locked(state_.lock);
    waitingRelease_ = release;
}
#endif

bool DlmallocWrapperImpl::releaseQuarantine() {
#if ZEPHRIN_HEAP_MARKS
    ensureInitialized();
    Locked locked(state_.lock);
    const bool any = releaseQuarantineLocked();
    // Also what a release before a growth left on the top untrimmed.
    if (state_.top != nullptr && state_.topSize > state_.trimCheck) sysTrim(0);
    return any;
#else
    return false;
#endif
}

void DlmallocWrapperImpl::zephrin_dlfree(void* block) {
    // A null block is a no-op.
    if (block == nullptr) return;
    ensureInitialized();
    Locked locked(state_.lock);
#if ZEPHRIN_HEAP_MARKS
    retireLocked(block);
#else
    freeLocked(block);
#endif
}

// ---- calloc, realloc, memalign ------------------------------------------------------------------------

void* DlmallocWrapperImpl::zephrin_dlcalloc(std::size_t count, std::size_t size) {
    std::size_t request = 0;
    // A zero count gives a request of 0. An overflowing product becomes kMaxSize instead of a
    // wrapped small value.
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
            heapError(kRealloc, 885);
#if ZEPHRIN_HEAP_MARKS
        if ((oldp->head & kQuarantined) != 0) heapError(kRealloc, 885);
#endif
        const std::size_t nb = requestToSize(bytesWanted);
        // Shrinking in place: a remainder of at least a minimum chunk is split off and freed.
        if (oldSize >= nb) {
            const std::size_t rsize = oldSize - nb;
            if (rsize >= kMinChunkSize) {
                Chunk* remainder = chunkAt(oldp, nb);
                setInuse(oldp, nb);
                setInuse(remainder, rsize);
                extra = chunkToMem(remainder);
            }
            // The boundary moves: what the block no longer covers is poisoned before it is freed.
            marks::poison(block, oldSize - kChunkOverhead);
            marks::unpoison(block, bytesWanted);
            if (extra != nullptr) freeLocked(extra);
            return block;
        }
        // Growing into top in place when top has room.
        if (next == state_.top && oldSize + state_.topSize > nb) {
            const std::size_t newTopSize = oldSize + state_.topSize - nb;
            Chunk* newTop = chunkAt(oldp, nb);
            setInuse(oldp, nb);
            newTop->head = newTopSize | kPinuse;
            state_.top = newTop;
            state_.topSize = newTopSize;
            marks::unpoison(block, bytesWanted);
            return block;
        }
    }
    void* fresh = zephrin_dlmalloc(bytesWanted);
    if (fresh != nullptr) {
        // Copies the smaller of the old usable size and the new request.
        const std::size_t usable = oldSize - kChunkOverhead;
        const std::size_t kept = usable < bytesWanted ? usable : bytesWanted;
        marks::unpoison(block, kept);  // the old block's usable bytes past what its user asked too
        std::memcpy(fresh, block, kept);
        zephrin_dlfree(block);
    }
    return fresh;
}

void* DlmallocWrapperImpl::zephrin_dlmemalign(std::size_t alignment, std::size_t bytesWanted) {
    if (alignment <= kAlignment) return zephrin_dlmalloc(bytesWanted);
    // Alignment is raised to a power of two: for example, 48 becomes 64 when twice kAlignment is
    // at most 64.
    if (alignment < kMinChunkSize) alignment = kMinChunkSize;
    if (alignment > kHalfMaxSize) return nullptr;
    if ((alignment & (alignment - 1)) != 0) {
        std::size_t a = kAlignment << 1;
        while (a < alignment) a <<= 1;
        alignment = a;
    }
    if (bytesWanted >= kMaxRequest - alignment) return nullptr;
    const std::size_t nb = requestToSize(bytesWanted);
    // Oversized so that an aligned spot, a leading free chunk and nb all fit.
    const std::size_t request = nb + alignment + kMinChunkSize - kChunkOverhead;
    char* mem = bytes(zephrin_dlmalloc(request));
    if (mem == nullptr) return nullptr;
    marks::poison(mem, request);  // what is split off is freed; the block handed out is marked below
    void* leader = nullptr;
    void* trailer = nullptr;
    Chunk* p = memToChunk(mem);
    {
        Locked locked(state_.lock);
        const std::uintptr_t m = reinterpret_cast<std::uintptr_t>(mem);
        if (m % alignment != 0) {
            // Move to the first aligned spot that leaves room for a chunk in front.
            char* br = bytes(memToChunk(reinterpret_cast<void*>((m + alignment - 1) & ~(alignment - 1))));
            // If the gap before the aligned spot is smaller than a minimum chunk, the spot moves
            // one alignment further.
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
        // A trailing remainder larger than a minimum chunk is split off.
        if (size > nb + kMinChunkSize) {
            const std::size_t remainderSize = size - nb;
            Chunk* remainder = chunkAt(p, nb);
            setInuse(p, nb);
            setInuse(remainder, remainderSize);
            trailer = chunkToMem(remainder);
        }
        // The leader and trailer are freed under the same lock that covered the split.
        if (leader != nullptr) freeLocked(leader);
        if (trailer != nullptr) freeLocked(trailer);
    }
    marks::unpoison(chunkToMem(p), bytesWanted);
    return chunkToMem(p);
}

ZEPHRIN_UNCHECKED_END
