// Utilities shared by the font formats: the script probe, ring metrics, the size remainder and
// coverage-bitmap ranks.
#include <bit>

#include "render/or_engine.h"

namespace OrvRender {

namespace {

// Face-level helpers. probeScriptCoverage records which script samples the face has glyphs for.
// combinedMetrics widens a face's metrics by every other face on its ring. applySizeRemainder sets
// the space above and below from a remainder packed in the request flags. CountSetBits and
// BitmapRank count the set bits of a coverage bitmap read through a TDataReader.
constexpr std::int32_t kScriptSamples[31] = {
    0x0041, 0x0391, 0x0410, 0x0531, 0x05D0, 0x0627, 0x0710, 0x0780, 0x0905, 0x0985, 0x0A05,
    0x0A85, 0x0B05, 0x0B85, 0x0C05, 0x0C85, 0x0D05, 0x0D85, 0x0E01, 0x0E81, 0x0F40, 0x1000,
    0x10D0, 0xAC00, 0x1200, 0x1780, 0x1820, 0x3042, 0x30A2, 0x3105, 0x4E00};

int PopCount(std::uint32_t byte) { return std::popcount(byte & 0xFFu); }

}  // namespace

void CTypeface::probeScriptCoverage() {
    std::uint32_t mask = 0;
    for (int bit = 0; bit < 31; ++bit) {
        if (bit == 23) continue;  // Hangul is asked last
        if (hasGlyph(kScriptSamples[bit])) mask |= 1u << bit;
    }
    if (hasGlyph(kScriptSamples[23])) mask |= 1u << 23;
    // Bit i stands for kScriptSamples[i]; the new mask replaces any earlier scripts value.
    spec.scripts = mask;
}

void CTypeface::combinedMetrics(CRenderingEngine& engine, TFontMetrics& out) {
    out = metrics;
    TFontSpec own = spec;
    // The faces are linked in a ring through next, and the loop ends only on reaching this face
    // again. Each other face is configured with a copy of this face's spec before its metrics are
    // maximized in.
    for (CTypeface* face = next; face != this; face = face->next) {
        face->configure(engine, own, configuredSpecId);
        out.maximize(face->metrics);
    }
}

void CTypeface::applySizeRemainder(std::int32_t above, std::int32_t below, bool split) {
    // The top byte of the flags holds the remainder plus one; 0 keeps the caller's values. For
    // example, a top byte of 5 gives r = 4: 4 above and 0 below, or 3 and 1 when split and the
    // design descent exceeds the descent.
    std::uint32_t remainder = spec.request.flags >> 24;
    std::int32_t a = above, b = below;
    if (remainder != 0) {
        std::int32_t r = static_cast<std::int32_t>(remainder) - 1;
        a = r;
        b = 0;
        if (split && r > 1 && metrics.v[TFontMetrics::kDesignDescent] > metrics.v[TFontMetrics::kDescent]) {
            a = r - 1;
            b = 1;
        }
    }
    metrics.v[TFontMetrics::kSpaceAbove] = a;
    metrics.v[TFontMetrics::kSpaceBelow] = b;
    // When the result matches the caller's values, the remainder bits are cleared from the
    // request.
    if (a == above && b == below) spec.request.flags &= ~kRequestRemainderMask;
}

// Reads n bytes from the reader's position in 128-byte chunks and counts their set bits; a failed
// read gives 0.
std::int32_t CountSetBits(OrvBase::TDataReader& reader, std::int32_t n) {
    std::int32_t count = 0;
    std::uint8_t chunk[128];
    while (n > 0) {
        std::int32_t take = n < 128 ? n : 128;
        TError r;
        if (reader.read(r, take, chunk).code()) return 0;
        for (std::int32_t i = 0; i < take; ++i) count += PopCount(chunk[i]);
        n -= take;
    }
    return count;
}

// Counts the set bits before bit k, taking bits from the most significant down in each byte. For
// example, k = 10 is mask 0x20 in byte 1 and counts byte 0 plus byte 1 & 0xC0. Returns -1 when k
// is negative, the bit is clear or the byte cannot be read; the reader's position is kept.
std::int32_t BitmapRank(OrvBase::TDataReader& reader, std::int32_t k) {
    if (k < 0) return -1;
    std::int32_t i = k / 8;
    std::uint32_t m = 128u >> (k % 8), before = 0xFF00u >> (k % 8);
    // When bytes up to byte i are directly addressable, the rank is counted in memory. Otherwise
    // the reader seeks to byte i, reads it, goes back and counts the i bytes before it.
    if (const std::uint8_t* bytes = reader.pointerAt(i + 1)) {
        if (!(bytes[i] & m)) return -1;
        std::int32_t rank = PopCount(bytes[i] & before);
        for (std::int32_t b = 0; b < i; ++b) rank += PopCount(bytes[b]);
        return rank;
    }
    std::int32_t start = reader.position();
    TError r;
    if (static_cast<std::int64_t>(start) + i > reader.size() || reader.seek(r, start + i).code()) return -1;
    std::uint8_t byte = reader.readU8(r);
    TError back;
    reader.seek(back, start);
    if (r.code() || !(byte & m) || back.code()) return -1;
    std::int32_t rank = CountSetBits(reader, i) + PopCount(byte & before);
    // CountSetBits advanced the reader, so it is sent back to start.
    reader.seek(r, start);
    return rank;
}

}  // namespace OrvRender
