/*
 * Tests the range decoder in imagecodecs. Fixed-input cases pin down start-up, binary, raw-bit and
 * adaptive decoding and table rescaling, and compile-time asserts check the reciprocal tables and
 * the binary split. Round-trip cases encode random mixes of operations with qovenc::RangeEncoder
 * and decode them with fresh copies of the same models. The decoder is fed either from a MemReader
 * or in fixed-size blocks through BlockFeed, which restarts the decoder with more input whenever a
 * result carries kRcExhausted. encode and decodeOne must update Models in the same order,
 * including rescaling at 0x3FFF, so that both sides see the same probabilities at every step.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encoders/rangeencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/rangecoder.h"

using namespace qov;

// The reciprocal and shift tables, checked when the library is compiled against them.
static_assert(kRcReciprocal[2] == 0x80000001u && kRcShift[2] == 0);
static_assert(kRcReciprocal[3] == 0xAAAAAAABu && kRcShift[3] == 1);
static_assert(kRcReciprocal[4] == 0x80000001u && kRcShift[4] == 1);
static_assert(kRcReciprocal[5] == 0xCCCCCCCDu && kRcShift[5] == 2);
static_assert(kRcReciprocal[9] == 0xE38E38E4u && kRcShift[9] == 3);
static_assert(kRcReciprocal[17] == 0xF0F0F0F1u && kRcShift[17] == 4);
static_assert(kRcReciprocal[100] == 0xA3D70A3Eu && kRcShift[100] == 6);
static_assert(kRcReciprocal[129] == 0xFE03F810u && kRcShift[129] == 7);
static_assert(kRcReciprocal[255] == 0x80808081u && kRcShift[255] == 7);
static_assert(kRcReciprocal[256] == 0x80000001u && kRcShift[256] == 7);
// Divisors 1, 2, 4 and 256 all assert the same reciprocal and differ only in shift.
static_assert(kRcReciprocal[1] == 0x80000001u && kRcShift[1] == 0);
static_assert(kRcReciprocal[0] == 0 && kRcShift[0] == 0 && kRcReciprocal[257] == 0 && kRcShift[257] == 0);

// The split is floor(range / n) or one more, times c0.
constexpr bool splitIsCloseToDivision() {
    for (unsigned n = 2; n <= 256; ++n) {
        for (std::uint32_t range : {0x800001u, 0x12345678u, 0x80000000u, 0xFFFFFFu}) {
            // With c0 at 1 and c1 at n-1 the total is n, so the split is one unit of range/n. For
            // range 0x80000000 and n 3 it must be 0x2AAAAAAA or 0x2AAAAAAB.
            std::uint32_t unit = rcBinarySplit(range, 1, static_cast<std::uint16_t>(n - 1));
            if (unit != range / n && unit != range / n + 1) return false;
        }
    }
    return true;
}
static_assert(splitIsCloseToDivision());

namespace {

RangeDecoder started(std::vector<std::uint8_t> bytes) {
    // Holds the bytes after this call returns; each call replaces them, so the tests use each
    // started decoder before starting the next.
    static std::vector<std::uint8_t> keep;
    keep = std::move(bytes);
    RangeDecoder rc{};
    // Status 0 means at least four bytes were available and start-up completed.
    EXPECT_EQ(rcDecodeStart(keep.data(), static_cast<int>(keep.size()), kRcNewStream, &rc), 0u);
    return rc;
}

TEST(RangeDecoder, StartTakesFourBytes) {
    // Low is the first four bytes shifted right by one (0x80000000 >> 1), and the fifth byte is
    // still unread.
    RangeDecoder rc = started({0x80, 0x00, 0x00, 0x00, 0x55});
    EXPECT_EQ(rc.low, 0x40000000u);
    EXPECT_EQ(rc.range, 0x80000000u);
    EXPECT_EQ(rc.bytesLeft, 1);
}

TEST(RangeDecoder, FirstByteDecidesAnEvenBinaryModel) {
    const std::uint16_t even[2] = {1, 1};
    // With counts 1:1 the boundary sits at a first byte of 0x80, so 0x7FFFFFFF decodes 0 and
    // 0x80000000 decodes 1.
    RangeDecoder low = started({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    EXPECT_EQ(rcDecodeBinary(even, &low), 0u);
    RangeDecoder high = started({0x80, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rcDecodeBinary(even, &high), 1u);
}

TEST(RangeDecoder, RawBitOneIsTheLowerHalf) {
    RangeDecoder rc = started({0x00, 0, 0, 0, 0, 0, 0, 0});
    // The two extra arguments are an accumulator and a bit position: a decoded one sets bit 2 of
    // 0x10, giving 0x14, while a zero leaves 0x10 unchanged.
    EXPECT_EQ(rcDecodeRawBit(&rc, 0x10, 2), 0x14u);
    RangeDecoder high = started({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    EXPECT_EQ(rcDecodeRawBit(&high, 0x10, 2), 0x10u);
}

TEST(RangeDecoder, AdaptiveBinaryHalvesAtTheLimit) {
    // A low code value decodes 0 in both models.
    std::uint16_t atLimit[2] = {200, 54};
    RangeDecoder rc = started({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rcDecodeBinaryAdaptive(atLimit, &rc) & 1u, 0u);
    // Counts totalling 254 end as 101 and 27 after decoding a 0, so the model is halved.
    EXPECT_EQ(atLimit[0], 101);
    EXPECT_EQ(atLimit[1], 27);
    std::uint16_t below[2] = {200, 53};
    RangeDecoder rc2 = started({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rcDecodeBinaryAdaptive(below, &rc2) & 1u, 0u);
    // Counts totalling 253 only gain one on the decoded side.
    EXPECT_EQ(below[0], 201);
    EXPECT_EQ(below[1], 53);
}

TEST(RangeDecoder, ContinuingWithFullRangeTakesNoByte) {
    RangeDecoder rc = started({1, 2, 3, 4});
    std::uint8_t more[4] = {9, 9, 9, 9};
    // Flag 0 continues the existing decoder instead of starting a new stream.
    EXPECT_EQ(rcDecodeStart(more, 4, 0, &rc), 0u);
    EXPECT_EQ(rc.bytesLeft, 4);
    EXPECT_EQ(rc.range, 0x80000000u);
}

TEST(RangeDecoder, EmptyStartReportsExhaustion) {
    RangeDecoder rc{};
    // With no bytes, start-up cannot read its four bytes and reports kRcExhausted.
    EXPECT_EQ(rcDecodeStart(nullptr, 0, kRcNewStream, &rc), kRcExhausted);
    std::uint8_t three[3] = {1, 2, 3};
    RangeDecoder partial{};
    EXPECT_EQ(rcDecodeStart(three, 3, kRcNewStream, &partial), kRcExhausted);
    std::uint8_t fourth = 4;
    // Continuing with the fourth byte completes start-up, so the four bytes can arrive split
    // across calls.
    EXPECT_EQ(rcDecodeStart(&fourth, 1, 0, &partial), 0u);
    EXPECT_EQ(partial.low, 0x01020304u >> 1);
}

TEST(RangeDecoder, RescaleHalvesCumulativelyKeepingEveryCount) {
    std::uint16_t table[5] = {0, 9, 0, 1, 6};
    table[0] = 16;
    // The count argument 4 covers indices 1 to 4, and index 0 holds the total.
    rcRescale(table, 4);
    // Walk from the last count: raw 6 -> 3; raw 7 -> h 3, not above 3 -> 1 (p 4); raw 7 -> 1 (p 5);
    // raw 16 -> h 8 -> 3 (p 8).
    EXPECT_EQ(table[4], 3);
    EXPECT_EQ(table[3], 1);
    // The zero count at index 2 comes out as 1.
    EXPECT_EQ(table[2], 1);
    EXPECT_EQ(table[1], 3);
    // The new total equals the new counts: 3 + 1 + 1 + 3 = 8, half of 16.
    EXPECT_EQ(table[0], 8);
}

// ---- Round trips through the test encoder ----

enum class Kind { Binary, Adaptive, Symbol, Raw };
struct Op {
    Kind kind;
    int model;  // which adaptive model or table
    // Static counts, used only by Kind::Binary.
    std::uint16_t c0, c1;
    // Expected decoded value: a bit, or a symbol index from 1 to kSymbols.
    int value;
};

constexpr int kTables = 3, kSymbols = 12, kModels = 4;

struct Models {
    // Each adaptive binary model starts at counts 1:1.
    std::uint16_t binary[kModels][2];
    // Index 0 holds the running total (kSymbols at start) and indices 1 to kSymbols hold
    // per-symbol counts.
    std::uint16_t tables[kTables][kSymbols + 1];
    Models() {
        for (auto& m : binary) m[0] = m[1] = 1;
        for (int t = 0; t < kTables; ++t) {
            tables[t][0] = kSymbols;
            for (int i = 1; i <= kSymbols; ++i) tables[t][i] = 1;
        }
    }
};

std::vector<Op> randomOps(std::mt19937& random, int count) {
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i) {
        Op op{static_cast<Kind>(random() % 4), static_cast<int>(random() % kTables), 0, 0, 0};
        if (op.kind == Kind::Binary) {
            op.c0 = static_cast<std::uint16_t>(1 + random() % 200);
            // c0 is at most 200 and c1 at most 256 - c0, so the two counts never total more than
            // 256.
            op.c1 = static_cast<std::uint16_t>(1 + random() % (256 - op.c0));
        }
        // Replaces the table index drawn above with a model index from 0 to 3.
        if (op.kind == Kind::Adaptive) op.model = static_cast<int>(random() % kModels);
        // Skewed values so the adaptive models learn something.
        int skew = static_cast<int>(random() % 8);
        // Symbols are 1-based. Five draws in eight take 1 + model (1 to 3) and the rest are
        // uniform over 1 to 12. Bits take model & 1 six times in eight.
        op.value = op.kind == Kind::Symbol ? (skew < 5 ? 1 + op.model : 1 + static_cast<int>(random() % kSymbols))
                                           : (skew < 6 ? op.model & 1 : static_cast<int>(random() % 2));
        ops.push_back(op);
    }
    return ops;
}

std::vector<std::uint8_t> encode(const std::vector<Op>& ops) {
    Models m;
    qovenc::RangeEncoder rc;
    for (const Op& op : ops) {
        switch (op.kind) {
            case Kind::Binary: rc.encodeBinary(op.c0, op.c1, op.value); break;
            case Kind::Adaptive: rc.encodeBinaryAdaptive(m.binary[op.model], op.value); break;
            case Kind::Symbol:
                rc.encodeSymbolAdaptive(m.tables[op.model], op.value);
                // Same threshold and call as in decodeOne; otherwise encoder and decoder tables
                // would diverge.
                if (m.tables[op.model][0] >= 0x3FFF) rcRescale(m.tables[op.model], kSymbols);
                break;
            case Kind::Raw: rc.encodeRawBit(op.value); break;
        }
    }
    return rc.finish();
}

// Feeds the stream in blocks, as the memory-block callers do.
class BlockFeed {
public:
    BlockFeed(const std::vector<std::uint8_t>& bytes, std::size_t block) : bytes_(bytes), block_(block) {}

    bool start(RangeDecoder* rc) {
        const std::uint8_t* block = next();
        // next sets taken_; for an empty stream it is 0 and start-up reports exhaustion.
        std::uint32_t status = rcDecodeStart(block, taken_, kRcNewStream, rc);
        return resume(rc, &status);
    }
    // While value reports exhaustion, hands over the next block; false when none is left.
    bool resume(RangeDecoder* rc, std::uint32_t* value) {
        while (*value & kRcExhausted) {
            const std::uint8_t* block = next();
            // No bytes remain, so the caller must stop decoding.
            if (taken_ == 0) return false;
            *value = (*value & ~kRcExhausted) | rcDecodeStart(block, taken_, 0, rc);
        }
        return true;
    }

private:
    const std::uint8_t* next() {
        // The last block may be shorter than block_, and once the stream is consumed n is 0.
        std::size_t n = std::min(block_, bytes_.size() - position_);
        const std::uint8_t* p = bytes_.data() + position_;
        position_ += n;
        taken_ = static_cast<int>(n);
        return p;
    }
    // Held by reference, so the vector must outlive the feed.
    const std::vector<std::uint8_t>& bytes_;
    std::size_t block_, position_ = 0;
    int taken_ = 0;
};

std::uint32_t decodeOne(const Op& op, Models& m, RangeDecoder* rc) {
    switch (op.kind) {
        case Kind::Binary: {
            const std::uint16_t model[2] = {op.c0, op.c1};
            return rcDecodeBinary(model, rc);
        }
        case Kind::Adaptive: return rcDecodeBinaryAdaptive(m.binary[op.model], rc);
        case Kind::Symbol: {
            std::uint32_t s = rcDecodeSymbolAdaptive(m.tables[op.model], rc);
            if (m.tables[op.model][0] >= 0x3FFF) rcRescale(m.tables[op.model], kSymbols);
            return s;
        }
        // Accumulator 0 and bit position 0, so the result is the decoded bit itself.
        case Kind::Raw: return rcDecodeRawBit(rc, 0, 0);
    }
    // Reached only for a Kind outside the four handled.
    return 0;
}

// Decodes every op fed in blocks; answers the values, or fewer when the input ran out.
std::vector<int> decodeBlocks(const std::vector<Op>& ops, const std::vector<std::uint8_t>& bytes, std::size_t block) {
    Models m;
    RangeDecoder rc{};
    BlockFeed feed(bytes, block);
    std::vector<int> values;
    // Fails when the whole stream is shorter than the four start-up bytes.
    if (!feed.start(&rc)) return values;
    for (const Op& op : ops) {
        std::uint32_t v = decodeOne(op, m, &rc);
        // The value from a decision that ran out is still recorded, with the flag masked off.
        values.push_back(static_cast<int>(v & ~kRcExhausted));
        // Resumes after every decision, possibly feeding several blocks before the next one.
        if (!feed.resume(&rc, &v)) break;
    }
    return values;
}

std::vector<int> valuesOf(const std::vector<Op>& ops) {
    std::vector<int> v;
    for (const Op& op : ops) v.push_back(op.value);
    return v;
}

TEST(RangeCoderRoundTrip, RandomMixesDecodeExactlyInAnyBlockSize) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        // Between 200 and 3199 operations per seed.
        std::vector<Op> ops = randomOps(random, 200 + static_cast<int>(random() % 3000));
        std::vector<std::uint8_t> bytes = encode(ops);
        // Block size 1 makes every byte a resume point, while bytes.size() feeds the stream in a
        // single block.
        for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{256},
                                  bytes.size()}) {
            EXPECT_EQ(decodeBlocks(ops, bytes, block), valuesOf(ops)) << "seed " << seed << " block " << block;
        }
    }
}

TEST(RangeCoderRoundTrip, ReaderFedDecodeMatchesAndEndsExactlyAtTheEnd) {
    std::mt19937 random(77);
    std::vector<Op> ops = randomOps(random, 1500);
    std::vector<std::uint8_t> bytes = encode(ops);
    MemReader reader(bytes.data(), static_cast<int>(bytes.size()));
    Models m;
    RangeDecoder rc{};
    ASSERT_EQ(rcDecodeStartReader(&reader, 0, nullptr, kRcNewStream, &rc), 0u);
    // Start-up with a reader leaves the reader at the end of the stream.
    EXPECT_EQ(reader.Tell(), static_cast<int>(bytes.size()));
    std::vector<int> values;
    for (const Op& op : ops) {
        std::uint32_t v = decodeOne(op, m, &rc);
        ASSERT_EQ(v & kRcExhausted, 0u);
        values.push_back(static_cast<int>(v));
    }
    EXPECT_EQ(values, valuesOf(ops));
    // Decoding every operation uses exactly the bytes the encoder produced.
    EXPECT_EQ(rc.bytesLeft, 0);
}

// Global because the callback receives only the user value and the code.
int exhaustedCalls = 0;
void onExhausted(int user, int code) {
    EXPECT_EQ(user, 42);
    EXPECT_EQ(static_cast<std::uint32_t>(code), kRcExhausted);
    ++exhaustedCalls;
}

TEST(RangeCoderRoundTrip, OneByteShortRunsOutOnTheLastDecision) {
    std::mt19937 random(5);
    std::vector<Op> ops = randomOps(random, 800);
    std::vector<std::uint8_t> bytes = encode(ops);
    // Drops the final encoded byte so the input runs out before the last decisions.
    bytes.pop_back();
    MemReader reader(bytes.data(), static_cast<int>(bytes.size()));
    Models m;
    RangeDecoder rc{};
    exhaustedCalls = 0;
    // 42 is the user value that onExhausted checks.
    ASSERT_EQ(rcDecodeStartReader(&reader, 42, onExhausted, kRcNewStream, &rc), 0u);
    std::size_t firstExhausted = ops.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::uint32_t v = decodeOne(ops[i], m, &rc);
        if ((v & kRcExhausted) && firstExhausted == ops.size()) firstExhausted = i;
    }
    // The input runs out while renormalising after some decision; everything before it is exact.
    EXPECT_LT(firstExhausted, ops.size());
    EXPECT_GE(exhaustedCalls, 1);
    // The block-fed decode of the truncated stream may stop early, so only its prefix is compared.
    std::vector<int> fed = decodeBlocks(ops, bytes, 64);
    EXPECT_LE(fed.size(), ops.size());
    for (std::size_t i = 0; i < fed.size() && i < firstExhausted; ++i) EXPECT_EQ(fed[i], ops[i].value);
}

TEST(RangeCoderRoundTrip, CarriesThroughLongRunsOfFF) {
    // Decisions that keep the code value just below a byte boundary force deferred 0xFF runs.
    std::vector<Op> ops;
    // Counts 1:255, with value 1 on the 255 side except for every 97th decision.
    for (int i = 0; i < 3000; ++i) ops.push_back(Op{Kind::Binary, 0, 1, 255, i % 97 == 0 ? 0 : 1});
    // Raw bits keep the stream going after the long binary run.
    for (int i = 0; i < 500; ++i) ops.push_back(Op{Kind::Raw, 0, 0, 0, 0});
    std::vector<std::uint8_t> bytes = encode(ops);
    for (std::size_t block : {std::size_t{1}, std::size_t{5}, bytes.size()})
        EXPECT_EQ(decodeBlocks(ops, bytes, block), valuesOf(ops));
}

}  // namespace
