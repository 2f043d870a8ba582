// The heap's growth: segments, the system allocation through moreCore and the trim.
#include "DlmallocChunks.h"
#include "zlibc/heap_marks.h"

using namespace dlmalloc;

ZEPHRIN_UNCHECKED_BEGIN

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

// Serves a request from memory that ends exactly where an existing segment begins. The first nb
// bytes from newBase become the chunk handed out, and the rest up to the old first chunk merges
// with whatever starts the old segment. For example, with a 4096-byte gap and an nb of 64, qsize
// is 4032.
void* DlmallocWrapperImpl::prependAlloc(char* newBase, char* oldBase, std::size_t nb) {
    Chunk* p = alignAsChunk(newBase);
    Chunk* oldFirst = alignAsChunk(oldBase);
    const std::size_t psize = static_cast<std::size_t>(bytes(oldFirst) - bytes(p));
    Chunk* q = chunkAt(p, nb);
    std::size_t qsize = psize - nb;
    setSizeAndPinuseOfInuse(p, nb);
    // If the old segment starts with top, the remainder becomes the new top and top grows by
    // qsize. Only pinuse is set in its head because p, just before it, is in use.
    if (oldFirst == state_.top) {
        const std::size_t tsize = state_.topSize += qsize;
        state_.top = q;
        q->head = tsize | kPinuse;
    } else if (oldFirst == state_.dv) {
        const std::size_t dsize = state_.dvSize += qsize;
        state_.dv = q;
        setSizeAndPinuseOfFree(q, dsize);
    } else {
        // A free first chunk is unlinked and absorbed. oldFirst then moves past it, so the
        // neighbour passed to setFreeWithPinuse is the first chunk after the merged run.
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

// Runs when the new memory touches no segment that can simply grow or be prepended. The new memory
// becomes top, and the old segment is closed off with a record and fenceposts.
void DlmallocWrapperImpl::addSegment(char* base, std::size_t size) {
    // The old segment's tail gets the record of that segment and fenceposts; the rest of the old
    // top becomes an ordinary free chunk.
    char* oldTop = bytes(state_.top);
    Segment* oldSeg = segmentHolding(oldTop);
    char* oldEnd = oldSeg->base + oldSeg->size;
    // Reserves room for the record, four words of fenceposts and alignment slack at the old
    // segment's end. aligned then shifts the spot so the record chunk's memory, two words in, is
    // aligned.
    char* raw = oldEnd - (kSegmentRecordSize + 4 * kWord + kAlignMask);
    char* aligned = raw + alignOffset(raw + 2 * kWord);
    // If the spot would leave less than a minimum chunk after the old top, the record starts at
    // the old top itself. That way no fragment too small to be a chunk is left.
    char* recordChunkAddr = aligned < oldTop + kMinChunkSize ? oldTop : aligned;
    Chunk* recordChunk = chunkAt(recordChunkAddr);
    auto* record = static_cast<Segment*>(chunkToMem(recordChunk));
    Chunk* fence = chunkAt(recordChunk, kSegmentRecordSize);

    initTop(chunkAt(base), size - kTopFootSize);

    setSizeAndPinuseOfInuse(recordChunk, kSegmentRecordSize);
    *record = state_.seg;
    state_.seg = Segment{base, size, record};
    // Writes fencepost heads one word apart from just after the record. It stops when the next
    // head would reach the old segment's end.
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

// nb is an already padded chunk size. The code tries contiguous growth through moreCore first,
// then a block anywhere. It then records the memory by extending a segment, prepending to one, or
// adding a new one, and finally carves nb from top. It returns nullptr when no memory comes or top
// is still not larger than nb.
void* DlmallocWrapperImpl::sysAlloc(std::size_t nb) {
    if (nb >= kHalfMaxSize) return nullptr;
    char* tbase = nullptr;
    std::size_t tsize = 0;
    const std::size_t unit = params_.granularity;
    // Rounds up to a multiple of the granularity. This relies on it being a power of two, which
    // ensureInitialized enforces.
    auto granularityAlign = [unit](std::size_t s) { return (s + unit - 1) & ~(unit - 1); };
    {
        Locked locked(instanceLock_);
        void* const fail = moreCoreFailure();
        // The contiguous attempts run only until one fails. The flag set at that point sends later
        // calls straight to the block-anywhere path.
        if ((state_.flags & kNonContiguousFlag) == 0) {
            Segment* ss = state_.top == nullptr ? nullptr : segmentHolding(bytes(state_.top));
            void* br = fail;
            std::size_t asize = 0;
            // No segment holds top, as on the first growth. The current break is read, and the
            // request is padded up to the next page boundary: with 4096-byte pages and a base
            // ending in 0x100, 3840 bytes are added.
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
                // Only what top lacks is asked for. For example, with an nb of 5000, a topSize of
                // 1000 and the margin, the request is 4000 plus the margin, rounded up to a
                // granule.
                asize = granularityAlign(nb - state_.topSize + kTopMargin);
                // This counts only if the new memory begins exactly at the end of the segment that
                // holds top.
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
                        // The extension asked for too little to stand alone, so more is requested.
                        // If that fails, the piece is given back and the attempt counts as failed.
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
                // The size comes from the break after the call. It may exceed asize, and it must
                // exceed nb plus the top foot to be used.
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

    zlibc::heapmarks::poison(tbase, tsize);  // new room: nothing in it is handed out yet
    // footprint counts all memory obtained and is lowered only by sysTrim.
    state_.footprint += tsize;
    if (state_.highestEnd < tbase + tsize) state_.highestEnd = tbase + tsize;
    // First growth: the list head describes the only segment and the bins are reset. Setting magic
    // here is what okAddress-based checks later run against.
    if (state_.top == nullptr) {
        if (state_.leastAddr == nullptr || tbase < state_.leastAddr) state_.leastAddr = tbase;
        state_.seg = Segment{tbase, tsize, nullptr};
        state_.magic = params_.magic;
        initBins();
        initTop(chunkAt(tbase), tsize - kTopFootSize);
    } else {
        Segment* sp = &state_.seg;
        while (sp != nullptr && tbase != sp->base + sp->size) sp = sp->next;
        // The new memory continues the segment holding top, so that segment and top both grow in
        // place.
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
    // A strict comparison, so top always keeps some bytes after the split.
    return nb < state_.topSize ? splitTop(nb) : nullptr;
}

// Gives back whole granules from the end of top while keeping pad plus kTopMargin. For example,
// with a 65536-byte granule and 200000 bytes above the pad, the code computes ceil(200000/65536) =
// 4, minus one, and so releases 196608 bytes.
bool DlmallocWrapperImpl::sysTrim(std::size_t pad) {
    std::size_t released = 0;
    if (pad < kMaxRequest && state_.top != nullptr) {
        pad += kTopMargin;
        if (state_.topSize > pad) {
            const std::size_t unit = params_.granularity;
            std::size_t extra = ((state_.topSize - pad + (unit - 1)) / unit - 1) * unit;
            Segment* sp = segmentHolding(bytes(state_.top));
            // Nothing is trimmed from a segment that stores a segment record inside its range,
            // since the list still follows that record.
            if (extra != 0 && sp != nullptr && !hasSegmentLink(sp)) {
                if (extra >= kHalfMaxSize) extra = kHalfMaxSize - unit;
                Locked locked(instanceLock_);
                void* const fail = moreCoreFailure();
                void* oldBreak = callMoreCore(0);
                // Trims only while the break still ends this segment; otherwise the memory after
                // it is not this heap's.
                if (oldBreak == sp->base + sp->size) {
                    void* answer = callMoreCore(-static_cast<std::ptrdiff_t>(extra));
                    void* newBreak = callMoreCore(0);
                    // The amount released is measured from the breaks before and after, not taken
                    // from extra.
                    if (answer != fail && newBreak != fail && bytes(newBreak) < bytes(oldBreak))
                        released = static_cast<std::size_t>(bytes(oldBreak) - bytes(newBreak));
                }
            }
            if (released != 0) {
                // The room given back stays poisoned: the source still holds it for this heap
                // (committed, kept or decommitted), and the next growth takes it again.
                sp->size -= released;
                state_.footprint -= released;
                initTop(state_.top, state_.topSize - released);
            }
        }
        // After a failed trim, raising trimCheck stops every following free into top from
        // retrying. This lasts until initTop resets it.
        if (released == 0 && state_.topSize > state_.trimCheck) state_.trimCheck = kMaxSize;
    }
    return released != 0;
}

ZEPHRIN_UNCHECKED_END
