// The heap's counters and self-check.
#include <unordered_set>
#include <vector>

#include "DlmallocChunks.h"

using namespace dlmalloc;

ZEPHRIN_UNCHECKED_BEGIN

// ---- Checks and counters ---------------------------------------------------------------------------

std::size_t DlmallocWrapperImpl::footprint() {
    // The heap lock is held so the figure is not read mid-update.
    ensureInitialized();
    Locked locked(state_.lock);
    return state_.footprint;
}

bool DlmallocWrapperImpl::selfCheck() {
    ensureInitialized();
    Locked locked(state_.lock);
    // With no top chunk the heap has never obtained memory, which is consistent only with a zero
    // footprint.
    if (state_.top == nullptr) return state_.footprint == 0;
    if (state_.magic != params_.magic) return false;

    // Every binned chunk: free, linked both ways, of its bin's size class.
    std::unordered_set<const Chunk*> binned;
    for (unsigned i = 0; i < 32; ++i) {
        Chunk* bin = smallBin(i);
        const bool marked = (state_.smallMap & indexBit(i)) != 0;
        // A bin head is its own sentinel: the list is empty when fd points back to it, and the
        // bin's smallMap bit must agree.
        if (marked != (bin->fd != bin)) return false;
        for (Chunk* p = bin->fd; p != bin; p = p->fd) {
            if (p->fd->bk != p || p->bk->fd != p) return false;
            // Small bin i holds only free chunks of exactly i << 3 bytes; for example, bin 6 holds
            // 48-byte chunks.
            if (chunkSize(p) != smallIndexToSize(i) || cinuse(p)) return false;
            // A chunk met twice sits in two lists, or its list loops.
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
        // Bin i covers sizes from minSizeForTreeIndex(i) up to the next bin's minimum: bin 0
        // covers 256 to 383, and bin 1 starts at 384.
        const std::size_t high = i == 31 ? kMaxSize : minSizeForTreeIndex(i + 1);
        while (!todo.empty()) {
            const Item item = todo.back();
            todo.pop_back();
            TreeChunk* t = item.t;
            const std::size_t size = chunkSize(t);
            if (size < low || size >= high || t->index != i || !t->node) return false;
            const std::size_t key = size << leftShiftForTreeIndex(i);
            // The leading depth bits of the shifted size must equal the sides taken from the root,
            // 0 for left and 1 for right.
            if (item.depth != 0 && (key >> (64 - item.depth)) != item.path) return false;
            Chunk* c = t;
            do {
                if (chunkSize(c) != size || cinuse(c) || c->fd->bk != c || c->bk->fd != c) return false;
                // Only the first chunk of a same-size ring is a trie node; the rest hang behind
                // it.
                if (c != t && asTree(c)->node) return false;
                if (!binned.insert(c).second) return false;
                c = c->fd;
            } while (c != t);
            for (unsigned side = 0; side < 2; ++side) {
                TreeChunk* child = t->child[side];
                if (child == nullptr) continue;
                // Each child must point back to its parent, and the depth cap keeps the path
                // within one word.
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
        // A segment's first chunk is checked as if an in-use chunk preceded it, so its pinuse bit
        // must be set.
        bool prevInuse = true;
        // The walk ends at the segment's end, at top, or at a fencepost head.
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
                // The designated victim is not in a bin, so it is matched against dvSize instead.
                if (q == state_.dv) {
                    if (size != state_.dvSize) return false;
                } else if (binned.count(q) == 0) {
                    return false;
                } else {
                    // Counts binned free chunks met in the walks; equality with binned.size() at
                    // the end shows that every binned chunk lies in some segment.
                    ++freeSeen;
                }
            }
            prevInuse = cinuse(q);
            q = chunkAt(q, size);
        }
        if (q == state_.top) {
            if (pinuse(q) != prevInuse) return false;
            // Top, its size and the kTopFootSize footer must end exactly at the segment's end.
            if (bytes(q) + state_.topSize + kTopFootSize != s->base + s->size) return false;
            topSeen = true;
        }
    }
    if (!topSeen || freeSeen != binned.size()) return false;
    if (state_.dv != nullptr && (state_.dvSize < kMinChunkSize || cinuse(state_.dv))) return false;
    return true;
}

ZEPHRIN_UNCHECKED_END
