/*
 * Encodes an RGB picture as QGI. It numbers the distinct colours and plans a sequence of splits
 * that grows the palette one index at a time from a single node up to F. Each split is coded as
 * the parent index and both new colours, followed by one adaptive bit for every pixel that still
 * holds the parent index, saying whether it moves to the new index. LevelCoder keeps the index
 * plane and palette across levels, so splits must be coded in plan order. Each level gets its own
 * range coder and chunk, and identity mode writes the raw RGB instead.
 */
#include "encoders/qgiencoder.h"

#include <algorithm>
#include <map>

#include "encoders/rangeencoder.h"
#include "imagecodecs/qgi.h"

namespace qovenc {

namespace {

struct Colour {
    std::uint8_t rgb[3];
    // The number of pixels with this colour, used to weight means and median cuts.
    std::uint64_t pixels;
};

// One split: b leaves p with the distinct colours in moved; both colours are re-sent as the
// means of their subsets.
struct Split {
    unsigned p, b;
    std::vector<unsigned> moved;
    std::uint8_t parentColour[3], newColour[3];
};

// This gives a pixel-weighted mean rounded to nearest, e.g. one pixel of 0 and three of 100 give
// (300 + 2) / 4 = 75. An empty set gives 0.
void meanOf(const std::vector<Colour>& colours, const std::vector<unsigned>& set, std::uint8_t* out) {
    std::uint64_t sum[3] = {}, n = 0;
    for (unsigned id : set) {
        for (int k = 0; k < 3; ++k) sum[k] += colours[id].rgb[k] * colours[id].pixels;
        n += colours[id].pixels;
    }
    for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>(n ? (sum[k] + n / 2) / n : 0);
}

// The strict comparison keeps the lowest axis on ties. An empty set leaves *span at -1 and returns
// axis 0.
int widestAxis(const std::vector<Colour>& colours, const std::vector<unsigned>& set, int* span) {
    int best = 0;
    *span = -1;
    for (int k = 0; k < 3; ++k) {
        int lo = 255, hi = 0;
        for (unsigned id : set) {
            lo = std::min<int>(lo, colours[id].rgb[k]);
            hi = std::max<int>(hi, colours[id].rgb[k]);
        }
        if (hi - lo > *span) {
            *span = hi - lo;
            best = k;
        }
    }
    return best;
}

// The split sequence for final count F: every node ends with one distinct colour.
std::vector<Split> planSplits(const std::vector<Colour>& colours, unsigned F, QgiOptions::Tree tree) {
    // nodes[i] holds the distinct colours that currently map to palette index i. Every colour
    // starts in node 0.
    std::vector<std::vector<unsigned>> nodes(F);
    for (unsigned id = 0; id < colours.size(); ++id) nodes[0].push_back(id);
    std::vector<Split> splits;
    for (unsigned b = 1; b < F; ++b) {
        Split s{};
        s.b = b;
        // Star moves colour id b out of node 0. When there are fewer distinct colours than F (a
        // one-colour picture still has F = 2), moved stays empty and the split only re-sends
        // colours.
        if (tree == QgiOptions::Tree::Star) {
            s.p = 0;
            if (b < colours.size()) s.moved = {b};
        } else {
            // The node of widest span among those with two colours or more.
            int bestSpan = -1;
            // The strict comparison picks the lowest index on equal spans. If no node has two
            // colours, s.p stays 0 and nothing moves.
            for (unsigned n = 0; n < b; ++n) {
                if (nodes[n].size() < 2) continue;
                int span;
                widestAxis(colours, nodes[n], &span);
                if (span > bestSpan) {
                    bestSpan = span;
                    s.p = n;
                }
            }
            std::vector<unsigned>& set = nodes[s.p];
            if (set.size() >= 2) {
                int span;
                const int axis = widestAxis(colours, set, &span);
                // Ties on the axis are broken by id, so the plan does not depend on map or sort
                // order.
                std::sort(set.begin(), set.end(), [&](unsigned a, unsigned c) {
                    if (colours[a].rgb[axis] != colours[c].rgb[axis]) return colours[a].rgb[axis] < colours[c].rgb[axis];
                    return a < c;
                });
                std::uint64_t total = 0, below = 0;
                for (unsigned id : set) total += colours[id].pixels;
                std::size_t cut = 1;
                // cut is the first position where the pixels before it reach at least half the
                // total. With counts 5, 1, 1 it stops at 1 and moves the last two colours; with 1,
                // 1, 5 it runs to 3, and the clamp makes it 2.
                for (; cut < set.size(); ++cut) {
                    below += colours[set[cut - 1]].pixels;
                    if (2 * below >= total) break;
                }
                // This keeps at least one colour in the parent.
                if (cut >= set.size()) cut = set.size() - 1;
                s.moved.assign(set.begin() + static_cast<long>(cut), set.end());
            }
        }
        std::vector<unsigned>& parent = nodes[s.p];
        // Moved ids leave the parent before the means are taken, so both re-sent colours describe
        // the subsets after the split.
        for (unsigned id : s.moved) parent.erase(std::find(parent.begin(), parent.end(), id));
        nodes[b] = s.moved;
        meanOf(colours, parent, s.parentColour);
        meanOf(colours, nodes[b], s.newColour);
        splits.push_back(std::move(s));
    }
    return splits;
}

class LevelCoder {
public:
    LevelCoder(unsigned w, unsigned h, const std::vector<unsigned>& distinctOf, std::vector<std::uint8_t>* trace)
        : w_(w), h_(h), distinctOf_(distinctOf), plane_(std::size_t{w} * h, 0), trace_(trace) {}

    // The parent index is sent as 8 bits, most significant first, with non-adaptive encodeBinary
    // calls. The two colours follow bit-plane by bit-plane, alternating parent and new value for
    // R, G and B.
    void code(const Split& s, RangeEncoder& rc) {
        for (int i = 7; i >= 0; --i) rc.encodeBinary(1, 1, static_cast<int>((s.p >> i) & 1));
        std::uint8_t* pc = palette_ + 3 * s.p;
        std::uint8_t* nc = palette_ + 3 * s.b;
        for (int i = 7; i >= 0; --i)
            for (int k = 0; k < 3; ++k) {
                rc.encodeBinary(1, 1, (s.parentColour[k] >> i) & 1);
                rc.encodeBinary(1, 1, (s.newColour[k] >> i) & 1);
            }
        // The palette is updated before qgiClasses reads it, so the contexts use the colours just
        // sent.
        std::copy(s.parentColour, s.parentColour + 3, pc);
        std::copy(s.newColour, s.newColour + 3, nc);
        if (s.p >= s.b) return;
        if (trace_) trace_->push_back(kQgiTraceSplit);
        // Flags are indexed by distinct colour id, so the vector is sized to the largest id plus
        // one.
        std::vector<bool> moves(distinctOf_.size() ? *std::max_element(distinctOf_.begin(), distinctOf_.end()) + 1 : 0);
        for (unsigned id : s.moved) moves[id] = true;
        std::uint8_t cls[qov::kQgiMaxColours + 1];
        qov::qgiClasses(palette_, s.p, s.b, cls);
        // Every context model restarts at 1, 1 for each split, which is where the trace marks a
        // split start.
        std::uint16_t models[qov::kQgiEquiprobableModel][2];
        for (auto& m : models) m[0] = m[1] = 1;
        for (unsigned y = 0; y < h_; ++y)
            for (unsigned x = 0; x < w_; ++x) {
                const std::size_t i = std::size_t{y} * w_ + x;
                // Only pixels holding the parent index are coded, in raster order. plane_ is
                // updated in place, so later contexts see earlier moves through the neighbour
                // lambda.
                if (plane_[i] != s.p) continue;
                const std::uint8_t* here = plane_.data() + i;
                const unsigned context = qov::qgiSplitContext(
                    cls, [here](long offset) { return here[offset]; }, x, y, w_, h_,
                    qov::qgiBoundaryFlag(x, y, h_, s.b), s.b);
                const int bit = moves[distinctOf_[i]] ? 1 : 0;
                rc.encodeBinaryAdaptive(models[context], bit);
                // The trace entry is the context with the decision in bit 7.
                if (trace_) trace_->push_back(static_cast<std::uint8_t>(context | bit << 7));
                if (bit) plane_[i] = static_cast<std::uint8_t>(s.b);
            }
    }

private:
    unsigned w_, h_;
    const std::vector<unsigned>& distinctOf_;
    Bytes plane_;
    std::vector<std::uint8_t>* trace_;
    std::uint8_t palette_[qov::kQgiMaxColours * 3] = {};
};

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Each extra level needs twice as many colours: up to 16 gives 1, 17..32 gives 2, 33..64 gives 3,
// and anything more gives 4.
int qgiMaxLevels(unsigned colours) {
    int levels = 1;
    while (levels < 4 && (16u << (levels - 1)) < colours) ++levels;
    return levels;
}

std::optional<ChunkWriter> qgiChunks(const Bytes& rgb, unsigned w, unsigned h, const QgiOptions& options,
                                     std::string* error) {
    if (w < 2 || h < 2 || w > 0xFFFF || h > 0xFFFF || rgb.size() != std::size_t{w} * h * 3) {
        fail(error, "the picture must be 2 to 65535 pixels wide and high");
        return std::nullopt;
    }
    std::map<std::uint32_t, unsigned> ids;
    std::vector<Colour> colours;
    std::vector<unsigned> distinctOf(std::size_t{w} * h);
    for (std::size_t i = 0; i < distinctOf.size(); ++i) {
        const std::uint8_t* p = &rgb[3 * i];
        // The key packs R, G and B into 24 bits. Ids are handed out in order of first appearance.
        const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        auto [it, added] = ids.emplace(key, static_cast<unsigned>(colours.size()));
        if (added) colours.push_back(Colour{{p[0], p[1], p[2]}, 0});
        ++colours[it->second].pixels;
        distinctOf[i] = it->second;
    }
    if (!options.identity && colours.size() > qov::kQgiMaxColours) {
        fail(error, "more than 128 colours");
        return std::nullopt;
    }
    // A one-colour picture still gets F = 2, and identity mode with many colours is clamped to the
    // maximum.
    const unsigned F = std::clamp<unsigned>(static_cast<unsigned>(colours.size()), 2, qov::kQgiMaxColours);
    // Identity mode always uses one level; otherwise 0 means the most levels F allows.
    const int levels = options.identity ? 1 : options.levels ? options.levels : qgiMaxLevels(F);
    if (levels < 1 || levels > qgiMaxLevels(F)) {
        fail(error, "too many levels for this many colours");
        return std::nullopt;
    }

    ChunkWriter writer(qov::Format::Qgi);
    // The level count is repeated in a non-critical chunk ahead of the header.
    writer.add(qov::kQgiPieceDescription, {static_cast<std::uint8_t>(levels)});
    Bytes header;
    appendBe16(header, w);
    appendBe16(header, h);
    appendBe16(header, F);
    header.push_back(options.identity ? qov::QGI_COMP_Identity : qov::QGI_COMP_RangeCoder);
    header.push_back(0);
    header.push_back(static_cast<std::uint8_t>(levels));
    writer.add(qov::kQgiImageHeader, header, true);
    // Identity mode writes the whole picture as one level chunk of raw RGB and codes no splits.
    if (options.identity) {
        writer.add(qov::kQgiLevelData, rgb, true);
        return writer;
    }

    const std::vector<Split> splits = planSplits(colours, F, options.tree);
    LevelCoder coder(w, h, distinctOf, options.decisionTrace);
    unsigned count = 1;
    for (int level = 0; level < levels; ++level) {
        // stopLevelAt can lower the target, but never below the count already reached. For
        // example, target 32 at count 16 with stop 20 gives 20, and stop 10 gives 16, so no split
        // is coded at that level.
        unsigned target = qov::qgiLevelTarget(static_cast<unsigned>(level), static_cast<unsigned>(levels), F);
        if (static_cast<std::size_t>(level) < options.stopLevelAt.size() && options.stopLevelAt[level] != 0)
            target = std::min(target, std::max(count, options.stopLevelAt[level]));
        RangeEncoder rc;
        // splits[count - 1] is the split that creates palette index count. The next level carries
        // on from where this one stopped.
        for (; count < target; ++count) coder.code(splits[count - 1], rc);
        // Every level writes its own chunk from a fresh coder, even when it coded no split.
        writer.add(qov::kQgiLevelData, rc.finish(), true);
    }
    return writer;
}

Bytes encodeQgi(const Bytes& rgb, unsigned w, unsigned h, const QgiOptions& options, std::string* error) {
    std::optional<ChunkWriter> chunks = qgiChunks(rgb, w, h, options, error);
    return chunks ? chunks->bytes() : Bytes{};
}

}  // namespace qovenc
