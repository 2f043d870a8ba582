// QWI: tile and subband geometry, the coefficient state, contexts and models, and the coding unit
// (significance propagation, refinement and clean-up passes over one band at one plane).
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagecodecs/qwi.h"

namespace qov {

using namespace qwibits;

// ---- tile layout ----

void WaveletTransform::ComputeBands(QwiTileComponent* record, int levelCount) {
    int w = record->width, h = record->height;
    // Levels are walked from the last index down, so bands 3k+1 to 3k+3 for the largest k split
    // the full tile component. Each pass keeps the rounded-up half as the low part and halves w
    // and h for the next pass.
    for (int k = levelCount - 1; k >= 0; --k) {
        // Example: w = 5, h = 3 gives lw = 3, hw = 2, lh = 2, hh = 1. The three bands then sit at
        // (3,0) with size 2×2, at (0,2) with size 3×1, and at (3,2) with size 2×1.
        int lw = (w + 1) / 2, lh = (h + 1) / 2, hw = w - lw, hh = h - lh;
        QwiBand* b = &record->bands[3 * k + 1];
        // First band of the level: high columns, low rows (right of the low part). Second: low
        // columns, high rows (below it). Third: high in both, at the corner.
        b[0].x = static_cast<std::int16_t>(lw), b[0].y = 0, b[0].width = static_cast<std::int16_t>(hw),
        b[0].height = static_cast<std::int16_t>(lh);
        b[1].x = 0, b[1].y = static_cast<std::int16_t>(lh), b[1].width = static_cast<std::int16_t>(lw),
        b[1].height = static_cast<std::int16_t>(hh);
        b[2].x = static_cast<std::int16_t>(lw), b[2].y = static_cast<std::int16_t>(lh),
        b[2].width = static_cast<std::int16_t>(hw), b[2].height = static_cast<std::int16_t>(hh);
        w = lw;
        h = lh;
    }
    // Band 0 is whatever low-low area is left after every level has halved w and h.
    record->bands[0].x = record->bands[0].y = 0;
    record->bands[0].width = static_cast<std::int16_t>(w);
    record->bands[0].height = static_cast<std::int16_t>(h);
}

bool WaveletTransform::BuildTileLayout(bool allocate) {
    // Ceiling division. For example, width 100 with tileWidth 64 gives 2 tiles across.
    tilesAcross = static_cast<int>((width + tileWidth - 1) / tileWidth);
    int down = static_cast<int>((height + tileHeight - 1) / tileHeight);
    tileCount = tilesAcross * down;
    tiles = static_cast<QwiTile*>(memory->Malloc(sizeof(QwiTile) * static_cast<std::size_t>(tileCount)));
    if (tiles == nullptr) return false;
    std::memset(tiles, 0, sizeof(QwiTile) * static_cast<std::size_t>(tileCount));
    // The largest sampling factors over all components, never below 1. They scale each component's
    // tile size below.
    int hmax = 1, vmax = 1;
    for (int c = 0; c < componentCount; ++c) {
        if (components[c].hSampling > hmax) hmax = components[c].hSampling;
        if (components[c].vSampling > vmax) vmax = components[c].vSampling;
    }
    const int overlap = tileOverlap ? 1 : 0;
    for (int t = 0; t < tileCount; ++t) {
        int column = t % tilesAcross, row = t / tilesAcross;
        for (int c = 0; c < componentCount; ++c) {
            QwiTileComponent* record = &tiles[t].components[c];
            // A component sampled less than the maximum gets proportionally smaller tiles. For
            // example, tileWidth 64, hmax 2 and hSampling 1 give tw = 32.
            int tw = static_cast<int>(tileWidth) / (hmax / components[c].hSampling);
            int th = static_cast<int>(tileHeight) / (vmax / components[c].vSampling);
            int x0 = column * tw, y0 = row * th;
            // With tile overlap each tile takes one extra column and row. The clipping that
            // follows trims it at the component's right and bottom edges. For a tile starting past
            // the edge, w or h comes out zero or negative.
            int w = tw + overlap, h = th + overlap;
            if (w > components[c].width - x0) w = components[c].width - x0;
            if (h > components[c].height - y0) h = components[c].height - y0;
            record->x0 = static_cast<std::int16_t>(x0);
            record->y0 = static_cast<std::int16_t>(y0);
            record->width = static_cast<std::int16_t>(w);
            record->height = static_cast<std::int16_t>(h);
            ComputeBands(record, levels);
            // Layout 1 asks for a coefficient buffer per tile component here. Layout 2 passes
            // false and attaches shared buffers at reconstruction.
            if (allocate) {
                // Empty or negative sizes give zero words, but the allocation still requests one
                // word so the pointer is never null on success.
                int words = w > 0 && h > 0 ? w * h : 0;
                record->coefficientBuffer = static_cast<std::uint32_t*>(
                    memory->Malloc(sizeof(std::uint32_t) * static_cast<std::size_t>(words > 0 ? words : 1)));
                if (record->coefficientBuffer == nullptr) return false;
                // Assigns the band pointers inside the buffer just allocated, so bandCount must
                // already be set by the caller.
                AssignBandBuffers(record, words);
            }
        }
    }
    return true;
}

bool WaveletTransform::AssignBandBuffers(QwiTileComponent* record, int wordCount) {
    // Zeroes every coefficient word, so all state and neighbour bits start clear.
    if (wordCount > 0) std::memset(record->coefficientBuffer, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(wordCount));
    std::uint32_t* next = record->coefficientBuffer;
    // Bands take consecutive slices of the buffer in band order. The slice sizes add up to the
    // tile component's area because ComputeBands splits it exactly.
    for (int b = 0; b < bandCount; ++b) {
        QwiBand& band = record->bands[b];
        // Bit 0x80 marks a band not yet coded. QWIRunCodingUnit skips significance propagation and
        // refinement while it is set, then clears it, so the first plane of a band runs clean-up
        // only.
        band.flags |= 0x80;
        band.coefficients = next;
        // A band with zero or negative size takes no words and shares its start pointer with the
        // next band.
        if (band.width > 0 && band.height > 0) next += band.width * band.height;
    }
    return true;
}

void WaveletTransform::FreeTileBuffers(QwiTile* tile, bool alsoCoefficients) {
    for (QwiTileComponent& record : tile->components) {
        // Row tables are always released. The coefficient buffer is released only on request,
        // since layout 2 tiles borrow shared buffers that are freed elsewhere.
        memory->Free(record.rowTable);
        record.rowTable = nullptr;
        if (alsoCoefficients) {
            memory->Free(record.coefficientBuffer);
            record.coefficientBuffer = nullptr;
        }
    }
}

// ---- contexts ----

void QWIResetModels(std::uint16_t (*models)[2]) {
    // Model 0 starts at counts 29 and 5. Every other model up to kQwiModelCount starts at 1 and 1.
    models[0][0] = 29;
    models[0][1] = 5;
    for (int i = 1; i < kQwiModelCount; ++i) models[i][0] = models[i][1] = 1;
}

int QWISignificanceContext(unsigned n, int orientation) {
    // Bits 2 and 3 of N are the horizontal neighbours (left and right), bits 0 and 1 the vertical
    // ones (above and below), and bits 4 to 7 the diagonals.
    int hs = ((n >> 2) & 1) + ((n >> 3) & 1);
    int vs = (n & 1) + ((n >> 1) & 1);
    int ds = ((n >> 4) & 1) + ((n >> 5) & 1) + ((n >> 6) & 1) + ((n >> 7) & 1);
    // Orientation 0 ranks by diagonal count first. In every orientation the result is 0 exactly
    // when N is 0, which the coding unit relies on to skip words without a significant neighbour.
    if (orientation == 0) {
        int hv = hs + vs;
        if (ds >= 3) return 8;
        if (ds == 2) return hv >= 1 ? 7 : 6;
        if (ds == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
    }
    // Orientation 1 swaps the horizontal and vertical counts, so it uses the ranking of
    // orientation 2 with the axes exchanged.
    if (orientation == 1) {
        int t = hs;
        hs = vs;
        vs = t;
    }
    // Example for orientation 2: N = 4 (only the left neighbour) gives hs = 1, vs = 0, ds = 0, so
    // the result is 5.
    if (hs == 2) return 8;
    if (hs == 1) return vs > 0 ? 7 : ds > 0 ? 6 : 5;
    if (vs == 2) return 4;
    if (vs == 1) return 3;
    return ds >= 2 ? 2 : ds;
}

// One table per orientation, indexed by the neighbour byte (bits 16 to 23 of a coefficient word).
void QWIBuildSignificanceTables(std::uint8_t tables[3][256]) {
    for (int o = 0; o < 3; ++o)
        for (unsigned n = 0; n < 256; ++n) tables[o][n] = static_cast<std::uint8_t>(QWISignificanceContext(n, o));
}

namespace {

// The sign context from the four direct neighbours: bits 0-3 of NEGATIVE say that the neighbour
// above, below, left, right is significant and negative, bits 4-7 of OUTSIDE that it lies outside
// the band (same order).
constexpr int signContextOf(unsigned negative, unsigned outside) {
    // Each neighbour counts 0 if it lies outside the band, -1 if its negative bit is set, and 1
    // otherwise.
    auto value = [&](int i) { return (outside >> i) & 1 ? 0 : (negative >> i) & 1 ? -1 : 1; };
    int above = value(0), below = value(1), left = value(2), right = value(3);
    int ht = right == -1 ? (left == 1 ? 0 : -1) : right == 1 ? (left == -1 ? 0 : 1) : left;
    int vt = below == -1 ? (above == 1 ? 0 : -1)
             : below == 1 ? (above == -1 ? 0 : 1)
                          : (above == 1 ? 1 : left == -1 ? -1 : 0);
    // Results run from 9 to 13. For example, all four neighbours inside the band and none negative
    // gives ht = 1 and vt = 1, hence 13.
    if (ht == 1) return vt == 1 ? 13 : vt == 0 ? 12 : 11;
    if (ht == 0) return vt == 0 ? 9 : 10;
    return vt == 1 ? 11 : vt == 0 ? 12 : 13;
}

constexpr std::array<std::uint8_t, 256> makeSignContexts() {
    std::array<std::uint8_t, 256> table{};
    // The index packs the negative nibble in bits 0 to 3 and the outside nibble in bits 4 to 7,
    // matching how signContext looks the table up.
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(signContextOf(i & 15, i >> 4));
    return table;
}
constexpr std::array<std::uint8_t, 256> kSignContexts = makeSignContexts();

inline int signContext(std::uint32_t word, int row, int column, int width, int height) {
    // A neighbour counts as negative only if both its significance bit (16 to 19) and its negative
    // bit (24 to 27) are set.
    unsigned negative = (word >> 16) & (word >> 24) & 15u;
    // Edge flags follow the same above, below, left, right order. For example, a 1×1 band sets all
    // four flags, and the table gives 9.
    unsigned outside = (row == 0 ? 1u : 0u) | (row == height - 1 ? 2u : 0u) | (column == 0 ? 4u : 0u) |
                       (column == width - 1 ? 8u : 0u);
    return kSignContexts[negative | outside << 4];
}

inline void setSignificant(std::uint32_t* p, int r, int c, int w, int h) {
    *p |= kSignificant;
    // Each of the up to eight neighbours inside the band gets the bit naming the side on which
    // this word lies. P must point at row R, column C of a band W words wide and H rows high.
    const bool left = c > 0, right = c < w - 1, up = r > 0, down = r < h - 1;
    if (right) p[1] |= kLeft;
    if (left) p[-1] |= kRight;
    if (up) {
        p[-w] |= kBelow;
        if (right) p[-w + 1] |= kBelowLeft;
        if (left) p[-w - 1] |= kBelowRight;
    }
    if (down) {
        p[w] |= kAbove;
        if (right) p[w + 1] |= kAboveLeft;
        if (left) p[w - 1] |= kAboveRight;
    }
}

// The negative bits, set only where MASK is all ones (a sign symbol 1), without a branch on it.
inline void setNegative(std::uint32_t* p, int r, int c, int w, int h, std::uint32_t mask = ~0u) {
    *p |= kNegative & mask;
    // Only the four direct neighbours record a negative neighbour. The sign context never looks at
    // diagonals.
    if (c < w - 1) p[1] |= kLeftNegative & mask;
    if (c > 0) p[-1] |= kRightNegative & mask;
    if (r > 0) p[-w] |= kBelowNegative & mask;
    if (r < h - 1) p[w] |= kAboveNegative & mask;
}

}  // namespace

int QWISignContext(const QwiBand& band, int row, int column) {
    return signContext(band.coefficients[row * band.width + column], row, column, band.width, band.height);
}

int QWIRefinementContext(const QwiBand& band, int row, int column) {
    // Any significant neighbour gives 15, none gives 14. The coding unit itself uses 16 for words
    // already refined once.
    return (band.coefficients[row * band.width + column] & 0x00FF0000u) ? 15 : 14;
}

void QWISetSignificant(QwiBand& band, int r, int c) {
    setSignificant(band.coefficients + r * band.width + c, r, c, band.width, band.height);
}

void QWISetNegative(QwiBand& band, int r, int c) {
    setNegative(band.coefficients + r * band.width + c, r, c, band.width, band.height);
}

// ---- the coding unit ----

namespace {

// Bits 16 to 23: one significance bit per neighbour, as set by setSignificant.
constexpr std::uint32_t kNeighbours = 0x00FF0000u;

// The bits of the rows of one stripe column ORed together.
inline std::uint32_t columnUnion(const std::uint32_t* p, int w, int rows) {
    // ROWS must be at least 1. The four-row case is unrolled since every stripe but the last has
    // four rows.
    std::uint32_t u = p[0];
    if (rows == 4) return u | p[w] | p[2 * w] | p[3 * w];
    for (int i = 1; i < rows; ++i) u |= p[i * w];
    return u;
}

// The words a pass takes a decision for. Significance propagation: not significant, with a
// significant neighbour (the context is 0 exactly when no neighbour is significant). Refinement:
// significant, with a magnitude of at least 2^p (not made significant in this plane).
struct PropagationWords {
    // A nonzero neighbour byte is the same test as a nonzero significance context, so this matches
    // the table lookup in the pass.
    static bool wants(std::uint32_t v, std::uint32_t) { return (v & kNeighbours) && !(v & kSignificant); }
#if defined(__SSE2__)
    static __m128i wants(__m128i v, __m128i) {
        const __m128i zero = _mm_setzero_si128();
        // Lanes come out all ones where some neighbour is significant and the word itself is not.
        __m128i noNeighbour = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(kNeighbours))), zero);
        __m128i notSignificant = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(kSignificant))), zero);
        return _mm_andnot_si128(noNeighbour, notSignificant);
    }
#endif
};

struct RefinedWords {
    static bool wants(std::uint32_t v, std::uint32_t twoP) { return (v & kSignificant) && (v & kMagnitude) >= twoP; }
#if defined(__SSE2__)
    // BELOWTWOP holds 2^p - 1. The signed compare "greater than 2^p - 1" equals "at least 2^p"
    // while the masked magnitude stays below bit 31.
    static __m128i wants(__m128i v, __m128i belowTwoP) {
        const __m128i significantBit = _mm_set1_epi32(static_cast<int>(kSignificant));
        __m128i significant = _mm_cmpeq_epi32(_mm_and_si128(v, significantBit), significantBit);
        __m128i large = _mm_cmpgt_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(kMagnitude))), belowTwoP);
        return _mm_and_si128(significant, large);
    }
#endif
};

// The first column from x on of a stripe (rows of w words from p) with a word the pass wants, or
// w: four columns at a time where the vector unit allows. Nothing changes until a decision, so
// the columns passed over would have coded nothing.
template <typename Words>
int nextColumn(const std::uint32_t* p, int w, int rows, int x, std::uint32_t twoP) {
#if defined(__SSE2__)
    // The vector test takes 2^p - 1 as its threshold, while the scalar fallback is given 2^p
    // itself.
    const __m128i belowTwoP = _mm_set1_epi32(static_cast<int>(twoP) - 1);
    for (; x + 4 <= w; x += 4) {
        const std::uint32_t* q = p + x;
        __m128i any = Words::wants(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), belowTwoP);
        for (int i = 1; i < rows; ++i)
            any = _mm_or_si128(any, Words::wants(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i * w)), belowTwoP));
        // The move mask collects each lane's top bit, so its lowest set bit gives the first wanted
        // column among the four.
        if (int mask = _mm_movemask_ps(_mm_castsi128_ps(any))) return x + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    // The remaining columns, or all of them without SSE2, are checked one word at a time.
    for (; x < w; ++x)
        for (int i = 0; i < rows; ++i)
            if (Words::wants(p[i * w + x], twoP)) return x;
    return w;
}

// The range decoder's state in locals for the length of a coding unit: coefficient and model
// stores cannot alias locals, so low and range stay in registers between decisions. A decision
// here is rcDecodeBinary exactly; renormalisation takes bytes from the current block inline and
// hands the rest (a reader, running out) to rcDecodeNormalize. The state goes back into the
// RangeDecoder before more input is asked for and whenever the unit returns.
struct UnitDecoder {
    std::uint32_t low, range;
    int previousByte;
    const std::uint8_t* input;
    int bytesLeft;

    explicit UnitDecoder(const RangeDecoder* rc) { load(rc); }
    void load(const RangeDecoder* rc) {
        low = rc->low;
        range = rc->range;
        previousByte = rc->previousByte;
        input = rc->input;
        bytesLeft = rc->bytesLeft;
    }
    void store(RangeDecoder* rc) const {
        rc->low = low;
        rc->range = range;
        rc->previousByte = previousByte;
        rc->input = input;
        rc->bytesLeft = bytesLeft;
    }

    std::uint32_t normalize(RangeDecoder* rc) {
        do {
            // When the block's bytes are used up, the state goes back to the RangeDecoder for
            // rcDecodeNormalize. Its status, which may report exhaustion, is passed up to the
            // caller.
            if (bytesLeft <= 0) {
                store(rc);
                std::uint32_t status = rcDecodeNormalize(rc);
                load(rc);
                return status;
            }
            // Each input byte is split: its top seven bits enter low now, and its lowest bit
            // becomes the top bit of the next step. For example, previous byte 0x03 followed by
            // 0x80 adds 0x80 | 0x40 = 0xC0.
            std::uint32_t carried = (static_cast<std::uint32_t>(previousByte) << 7) & 0xFFu;
            int b = *input++;
            --bytesLeft;
            previousByte = b;
            low = (low << 8) | carried | (static_cast<std::uint32_t>(b) >> 1);
            range <<= 8;
        } while (range <= kRcBottom);
        return 0;
    }

    std::uint32_t decide(const std::uint16_t* model, RangeDecoder* rc) {
        // Below the split R the symbol is 0 and the range shrinks to R. Otherwise R is taken off
        // both low and range.
        std::uint32_t r = rcBinarySplit(range, model[0], model[1]);
        std::uint32_t symbol;
        if (low < r) {
            range = r;
            symbol = 0;
        } else {
            low -= r;
            range -= r;
            symbol = 1;
        }
        // The symbol sits in bit 0. Any status from normalisation, such as kRcExhausted, is ORed
        // into the higher bits.
        if (range <= kRcBottom) symbol |= normalize(rc);
        return symbol;
    }

    // The same decision without a branch on the symbol, for the refinement and sign decisions,
    // which go either way about as often (the others mostly decide 0, and predicted branches
    // serve them better).
    std::uint32_t decideEven(const std::uint16_t* model, RangeDecoder* rc) {
        std::uint32_t r = rcBinarySplit(range, model[0], model[1]);
        std::uint32_t symbol = low >= r ? 1u : 0u;
        // ONE is all ones for a 1 and zero for a 0. The masks pick the same low and range that
        // decide would.
        const std::uint32_t one = 0u - symbol;
        low -= r & one;
        range = (r & ~one) | ((range - r) & one);
        if (range <= kRcBottom) symbol |= normalize(rc);
        return symbol;
    }
};

// Steps at which a unit can stop: the decision just taken, whose symbol is kept.
enum Step : std::uint8_t {
    // kStart means a fresh unit. Every other value names the decision after which a suspended unit
    // resumes.
    kStart = 0,
    kSpSignificance,
    kSpSign,
    kRefinement,
    kCuRun,
    kCuOffsetHigh,
    kCuOffsetLow,
    kCuRunSign,
    kCuSignificance,
    kCuSign,
};

}  // namespace

int QWIRunCodingUnit(QwiCoder& coder, QwiBand& band, int o, int p, QwiUnitCursor& cursor) {
    const int w = band.width, h = band.height;
    std::uint32_t* const cf = band.coefficients;
    const std::uint8_t* const table = coder.significance + 256 * o;
    std::uint16_t(*const models)[2] = coder.models;
    RangeDecoder* const rc = coder.rc;
    // Example for p = 3: twoP = 8, q = 2, grow = 6, shrink = 2. For p = 1: q = 0, grow = 1, shrink
    // = 1.
    const std::uint32_t twoP = 1u << p, twoP1 = 1u << (p + 1);
    const std::uint32_t q = p >= 2 ? 1u << (p - 2) : 0;
    // A word made significant at plane p gets magnitude 2^(p-1) + 2^(p-2), the midpoint of
    // [2^(p-1), 2^p). This is always below twoP, so refinement skips it in the same plane.
    const std::uint32_t grow = (1u << (p - 1)) + q;
    const std::uint32_t shrink = q + (p == 1 ? 1 : 0);
    int s = 0, x = 0, r = 0, end = 0;
    unsigned symbol = 0, runOffset = 0;
    std::uint32_t* word = nullptr;
    std::uint32_t d = 0;
    bool run = false;
    // The decoder state stays in locals until the unit stores it: before a refill, on a bad run,
    // and at the end.
    UnitDecoder dec(rc);

    // A counted decision with model MODEL; on exhaustion either refill, or stop at STEP.
#define QWI_DECIDE(MODEL, COUNTED, STEP, AFTER) QWI_DECIDE_WITH(decide, MODEL, COUNTED, STEP, AFTER)
#define QWI_DECIDE_EVEN(MODEL, STEP, AFTER) QWI_DECIDE_WITH(decideEven, MODEL, true, STEP, AFTER)
// The model is updated before an exhaustion is handled, so a resumed unit must not decide or
// update again. It jumps to AFTER with the kept symbol. A successful refill simply continues. A
// failed refill, when a refill function exists, means starvation. Without a refill function, the
// position is saved and the unit suspends.
#define QWI_DECIDE_WITH(HOW, MODEL, COUNTED, STEP, AFTER)                                         \
    do {                                                                                          \
        std::uint16_t* model_ = (MODEL);                                                          \
        d = dec.HOW(model_, rc);                                                                  \
        symbol = d & 1;                                                                           \
        if (COUNTED) QWIUpdateModel(model_, symbol);                                              \
        if (d & kRcExhausted) {                                                                   \
            dec.store(rc);                                                                        \
            bool refilled = coder.refill != nullptr && coder.refill(coder.owner);                 \
            dec.load(rc);                                                                         \
            if (refilled) break;                                                                  \
            if (coder.refill != nullptr) return kUnitStarved;                                     \
            cursor.step = (STEP);                                                                 \
            cursor.s = s, cursor.x = x, cursor.r = r;                                             \
            cursor.runOffset = static_cast<std::uint8_t>(runOffset);                              \
            cursor.symbol = static_cast<std::uint8_t>(symbol);                                    \
            return kUnitSuspended;                                                                \
        }                                                                                         \
    } while (0);                                                                                  \
    AFTER:

    // The significance transition's magnitude update.
    auto becomeSignificant = [&](std::uint32_t* wd) {
        *wd = (*wd & ~kMagnitude) | ((*wd + grow) & kMagnitude);
        // The neighbour bits use the current R and X, so the lambda must be called with the word
        // at row R, column X.
        setSignificant(wd, r, x, w, h);
    };

    // Only s, x, r, runOffset and symbol survive a suspension. The word pointer is recomputed
    // after each decision, and the models are not reset on resume.
    if (cursor.step != kStart) {
        s = cursor.s;
        x = cursor.x;
        r = cursor.r;
        end = s + 4 < h ? s + 4 : h;
        runOffset = cursor.runOffset;
        symbol = cursor.symbol;
        switch (cursor.step) {
            case kSpSignificance: goto sp_significance;
            case kSpSign: goto sp_sign;
            case kRefinement: goto refinement;
            case kCuRun: goto cu_run;
            case kCuOffsetHigh: goto cu_offset_high;
            case kCuOffsetLow: goto cu_offset_low;
            case kCuRunSign: goto cu_run_sign;
            case kCuSignificance: goto cu_significance;
            case kCuSign: goto cu_sign;
            default: return kUnitBadRun;
        }
    }

    // Models are reset once per unit, at its start. A resumed unit keeps the counts it had built
    // up.
    QWIResetModels(models);
    // A band still flagged 0x80 has nothing significant, so propagation and refinement would
    // decide nothing.
    if (!(band.flags & 0x80)) {
        // Significance propagation.
        for (s = 0; s < h; s += 4) {
            end = s + 4 < h ? s + 4 : h;
            for (x = 0; x < w; ++x) {
                // Whole columns with no candidate are skipped. Each row is still re-tested below,
                // because only one of the stripe's rows needs to qualify.
                x = nextColumn<PropagationWords>(cf + s * w, w, end - s, x, twoP);
                if (x == w) break;
                for (r = s; r < end; ++r) {
                    word = cf + r * w + x;
                    if (*word & kSignificant) continue;
                    // Context 0 means no significant neighbour. Such a word gets no decision here
                    // and is not marked visited, so clean-up codes it.
                    if (table[(*word >> 16) & 0xFF] == 0) continue;
                    QWI_DECIDE(models[table[(*word >> 16) & 0xFF]], true, kSpSignificance, sp_significance)
                    word = cf + r * w + x;
                    if (symbol) {
                        becomeSignificant(word);
                        QWI_DECIDE_EVEN(models[signContext(cf[r * w + x], r, x, w, h)], kSpSign, sp_sign)
                        word = cf + r * w + x;
                        // A mask of 0 - symbol is all ones for a negative sign and zero for a
                        // positive one, so no branch is needed.
                        setNegative(cf + r * w + x, r, x, w, h, 0u - symbol);
                    }
                    *word |= kVisited;
                }
            }
        }
        // Refinement.
        for (s = 0; s < h; s += 4) {
            end = s + 4 < h ? s + 4 : h;
            for (x = 0; x < w; ++x) {
                x = nextColumn<RefinedWords>(cf + s * w, w, end - s, x, twoP);
                if (x == w) break;
                for (r = s; r < end; ++r) {
                    word = cf + r * w + x;
                    // A word made significant in this plane has magnitude grow, below twoP, so it
                    // is not refined yet.
                    if (!(*word & kSignificant) || (*word & kMagnitude) < twoP) continue;
                    *word |= kVisited;
                    // Magnitude at least 2^(p+1) means the word was refined before and takes model
                    // 16. Otherwise it takes 14, or 15 with a significant neighbour.
                    QWI_DECIDE_EVEN(models[(*word & kMagnitude) >= twoP1 ? 16 : 14 + ((*word & kNeighbours) != 0)],
                               kRefinement, refinement)
                    word = cf + r * w + x;
                    // + q for a 1, - shrink for a 0 (modulo 2^16), without a branch.
                    *word = (*word & ~kMagnitude) | ((*word + (symbol ? q : 0u - shrink)) & kMagnitude);
                }
            }
        }
    }
    // Only the marker bit is cleared. The low seven bits still hold the band's plane count from
    // the tile headers.
    band.flags &= 0x7F;
    // Clean-up.
    for (s = 0; s < h; s += 4) {
        end = s + 4 < h ? s + 4 : h;
        for (x = 0; x < w; ++x) {
            // Run mode: no row visited and every context 0, that is no significant neighbour.
            run = (columnUnion(cf + s * w + x, w, end - s) & (kVisited | kNeighbours)) == 0;
            r = s;
            if (run) {
                // Model 17 decides whether any word in the column becomes significant. A 0 leaves
                // the whole column insignificant.
                QWI_DECIDE(models[17], true, kCuRun, cu_run)
                if (!symbol) continue;
                // Two bits from the header model, which is not updated, give the row offset 0 to
                // 3, high bit first.
                QWI_DECIDE(const_cast<std::uint16_t*>(coder.headerModel), false, kCuOffsetHigh, cu_offset_high)
                runOffset = symbol << 1;
                QWI_DECIDE(const_cast<std::uint16_t*>(coder.headerModel), false, kCuOffsetLow, cu_offset_low)
                runOffset |= symbol;
                // The offset must land inside the stripe. For example, offset 3 in a two-row final
                // stripe is refused.
                if (s + static_cast<int>(runOffset) >= end) {
                    dec.store(rc);
                    return kUnitBadRun;
                }
                r = s + static_cast<int>(runOffset);
                // The word at the offset becomes significant without its own significance
                // decision. The rows above it in the column stay insignificant, and coding goes on
                // from the next row.
                becomeSignificant(cf + r * w + x);
                QWI_DECIDE_EVEN(models[signContext(cf[r * w + x], r, x, w, h)], kCuRunSign, cu_run_sign)
                setNegative(cf + r * w + x, r, x, w, h, 0u - symbol);
                ++r;
            }
            for (; r < end; ++r) {
                word = cf + r * w + x;
                // In clean-up a context of 0 still gets a decision, with model 0.
                if (*word & kVisited) continue;
                QWI_DECIDE(models[table[(*word >> 16) & 0xFF]], true, kCuSignificance, cu_significance)
                if (symbol) {
                    becomeSignificant(cf + r * w + x);
                    QWI_DECIDE_EVEN(models[signContext(cf[r * w + x], r, x, w, h)], kCuSign, cu_sign)
                    setNegative(cf + r * w + x, r, x, w, h, 0u - symbol);
                }
            }
        }
    }
#undef QWI_DECIDE
#undef QWI_DECIDE_EVEN
#undef QWI_DECIDE_WITH
    dec.store(rc);
    // The cursor goes back to kStart so the next call for this unit starts fresh.
    cursor = QwiUnitCursor{};
    return kUnitDone;
}

}  // namespace qov
