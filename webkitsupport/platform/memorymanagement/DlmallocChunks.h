// The heap's chunk layout, shared by its sources (DlmallocWrapper.cpp: locks, bins, allocation and
// free; DlmallocGrowth.cpp: segments and growth; DlmallocCheck.cpp: the self-check).
//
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
//
// Under AddressSanitizer (zlibc/heap_marks.h) every byte of the heap is poisoned but the bytes
// handed out: the heap's own code (these helpers and the three sources) reads and writes headers
// and links unchecked, and its public routines mark what they hand out and take back. A freed
// block first waits, poisoned, in a small quarantine (still in use for the bins, marked by
// kQuarantined), so a use soon after free is seen; the quarantine goes back to the bins before
// the heap grows. Room a trim gives back stays poisoned: the heap's source still holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memorymanagement/DlmallocWrapper.h"
#include "zlibc/heap_marks.h"

ZEPHRIN_UNCHECKED_BEGIN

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

namespace dlmalloc {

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
// A chunk in use that sits in the quarantine (set only in a build with heap marks).
constexpr std::size_t kQuarantined = 4;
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

inline unsigned treeIndex(std::size_t s) {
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

// Ends the process through memory's fatal hook, naming the heap routine and the line.
[[noreturn]] void heapError(const char* routine, int line);

class Locked {
public:
    explicit Locked(DlmallocWrapperImpl::SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    DlmallocWrapperImpl::SpinLock& lock_;
};

}  // namespace dlmalloc

ZEPHRIN_UNCHECKED_END
