#include "render/or_blend_rows.h"

#include <immintrin.h>

#include "render/or_color.h"

namespace OrvRender {

void BlendCoverageRow32Scalar(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                              const std::uint8_t* table, std::uint32_t colour) {
    // blendColor reduced to its two live branches for an opaque colour at full opacity.
    const std::int32_t sr = (colour >> 16) & 0xFF, sg = (colour >> 8) & 0xFF, sb = colour & 0xFF;
    for (std::int32_t x = 0; x < n; ++x, dst += 4) {
        std::int32_t c = coverage[x];
        if (c == 0) continue;
        std::int32_t a = table ? table[c] : c;
        if (a == 0) continue;
        if (a == 255) {
            dst[0] = 0;
            dst[1] = static_cast<std::uint8_t>(sr);
            dst[2] = static_cast<std::uint8_t>(sg);
            dst[3] = static_cast<std::uint8_t>(sb);
            continue;
        }
        a = mul255(255, a);
        if (dst[0] != 0) dst[0] = static_cast<std::uint8_t>(mul255(255 - a, dst[0]));
        dst[1] = static_cast<std::uint8_t>(mul255(a, sr - dst[1]) + dst[1]);
        dst[2] = static_cast<std::uint8_t>(mul255(a, sg - dst[2]) + dst[2]);
        dst[3] = static_cast<std::uint8_t>(mul255(a, sb - dst[3]) + dst[3]);
    }
}

void BlendCoverageRow565Scalar(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                               const std::uint8_t* table, std::uint32_t colour) {
    const std::int32_t sr = (colour >> 16) & 0xFF, sg = (colour >> 8) & 0xFF, sb = colour & 0xFF;
    const std::uint32_t ink = ColorToRgb565(colour);
    for (std::int32_t x = 0; x < n; ++x, dst += 2) {
        std::int32_t c = coverage[x];
        if (c == 0) continue;
        std::int32_t a = table ? table[c] : c;
        if (a == 0) continue;
        if (a == 255) {
            dst[0] = static_cast<std::uint8_t>(ink);
            dst[1] = static_cast<std::uint8_t>(ink >> 8);
            continue;
        }
        a = mul255(255, a);
        std::uint32_t d = Rgb565ToColor(static_cast<std::uint32_t>(dst[0] | dst[1] << 8));
        std::int32_t dr = static_cast<std::int32_t>((d >> 16) & 0xFF), dg = static_cast<std::int32_t>((d >> 8) & 0xFF),
                     db = static_cast<std::int32_t>(d & 0xFF);
        std::uint32_t rr = static_cast<std::uint32_t>((mul255(a, sr - dr) + dr) & 0xFF);
        std::uint32_t gg = static_cast<std::uint32_t>((mul255(a, sg - dg) + dg) & 0xFF);
        std::uint32_t bb = static_cast<std::uint32_t>((mul255(a, sb - db) + db) & 0xFF);
        const std::uint32_t w = ((rr >> 3) << 11) | ((gg >> 2) << 5) | (bb >> 3);
        dst[0] = static_cast<std::uint8_t>(w);
        dst[1] = static_cast<std::uint8_t>(w >> 8);
    }
}
namespace {

// The vector loops work in 16-bit lanes. For a coverage a and channels s (source) and d
// (destination), the scalar mix mul255(a, s - d) + d multiplies a signed difference (17 bits);
// here u = a * |s - d| (at most 65,025) is rounded as mul255 rounds it on each side of zero:
//   s >= d: d + ((u + (u >> 8) + 127) >> 8)
//   s <  d: d - ((u + ((u + 255) >> 8) + 128) >> 8)
// which is the scalar value for every a, s and d (orv_blend_rows_test checks all of them through
// the loops). The transparency byte is mul255(255 - a, t), the first form with base 0. Coverage
// 0 gives back d and t, and coverage 255 gives s and transparency 0, so neither needs a case.

// SSE2: the lanes' mix. m holds the multipliers, colour the lanes that take the signed form
// (all but the transparency bytes); every value stays below 65,536.
inline __m128i Mix16(__m128i d, __m128i s, __m128i m, __m128i colour) {
    const __m128i diff = _mm_or_si128(_mm_subs_epu16(s, d), _mm_subs_epu16(d, s));
    const __m128i negative = _mm_and_si128(_mm_cmpgt_epi16(d, s), colour);
    const __m128i u = _mm_mullo_epi16(m, diff);
    const __m128i up = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(u, _mm_srli_epi16(u, 8)), _mm_set1_epi16(127)), 8);
    const __m128i down = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(u, _mm_srli_epi16(_mm_add_epi16(u, _mm_set1_epi16(255)), 8)), _mm_set1_epi16(128)),
        8);
    const __m128i r = _mm_or_si128(_mm_and_si128(negative, down), _mm_andnot_si128(negative, up));
    return _mm_add_epi16(_mm_and_si128(d, colour), _mm_sub_epi16(_mm_xor_si128(r, negative), negative));
}

// Eight coverage bytes (through the table when given); false when all are 0.
inline bool Coverage8(const std::uint8_t* coverage, const std::uint8_t* table, std::uint64_t& eight) {
    __builtin_memcpy(&eight, coverage, 8);
    if (eight == 0) return false;
    if (table) {
        std::uint8_t looked[8];
        for (int k = 0; k < 8; ++k) looked[k] = coverage[k] ? table[coverage[k]] : 0;  // 0 stays 0, as in the scalar loop
        __builtin_memcpy(&eight, looked, 8);
    }
    return true;
}

// Four 32-bit pixels (T, R, G, B bytes) with their coverages in the 32-bit lanes of a.
inline __m128i Blend4x32(__m128i d, __m128i a, __m128i s16, __m128i flip, __m128i colour) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs = _mm_or_si128(a, _mm_slli_epi32(a, 16));
    const __m128i mlo = _mm_xor_si128(_mm_unpacklo_epi32(pairs, pairs), flip);
    const __m128i mhi = _mm_xor_si128(_mm_unpackhi_epi32(pairs, pairs), flip);
    const __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), s16, mlo, colour);
    const __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), s16, mhi, colour);
    return _mm_packus_epi16(lo, hi);
}

// The source as 16-bit lanes of two pixels: transparency 0, then red, green, blue.
inline __m128i Source32x16(std::uint32_t colour) {
    return _mm_setr_epi16(0, static_cast<short>((colour >> 16) & 0xFF), static_cast<short>((colour >> 8) & 0xFF),
                          static_cast<short>(colour & 0xFF), 0, static_cast<short>((colour >> 16) & 0xFF),
                          static_cast<short>((colour >> 8) & 0xFF), static_cast<short>(colour & 0xFF));
}

void BlendCoverageRow32Sse2(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                            std::uint32_t colour) {
    const __m128i s16 = Source32x16(colour);
    const __m128i flip = _mm_setr_epi16(0xFF, 0, 0, 0, 0xFF, 0, 0, 0);  // 255 - a for the transparency
    const __m128i lanes = _mm_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i zero = _mm_setzero_si128();
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight;
        if (!Coverage8(coverage + x, table, eight)) continue;
        const __m128i c16 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(eight)), zero);
        std::uint8_t* p = dst + static_cast<std::ptrdiff_t>(x) * 4;
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Blend4x32(d0, _mm_unpacklo_epi16(c16, zero), s16, flip, lanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                         Blend4x32(d1, _mm_unpackhi_epi16(c16, zero), s16, flip, lanes));
    }
    if (x < n) BlendCoverageRow32Scalar(dst + static_cast<std::ptrdiff_t>(x) * 4, coverage + x, n - x, table, colour);
}

// Eight RGB565 words with their coverages in 16-bit lanes: each channel widened to 8 bits as
// Rgb565ToColor does, mixed, and cut back.
inline __m128i Blend8x565(__m128i d, __m128i a, __m128i sr, __m128i sg, __m128i sb) {
    const __m128i all = _mm_set1_epi16(-1);
    const __m128i r5 = _mm_srli_epi16(d, 11);
    const __m128i g6 = _mm_and_si128(_mm_srli_epi16(d, 5), _mm_set1_epi16(0x3F));
    const __m128i b5 = _mm_and_si128(d, _mm_set1_epi16(0x1F));
    const __m128i r = Mix16(_mm_or_si128(_mm_slli_epi16(r5, 3), _mm_srli_epi16(r5, 2)), sr, a, all);
    const __m128i g = Mix16(_mm_or_si128(_mm_slli_epi16(g6, 2), _mm_srli_epi16(g6, 4)), sg, a, all);
    const __m128i b = Mix16(_mm_or_si128(_mm_slli_epi16(b5, 3), _mm_srli_epi16(b5, 2)), sb, a, all);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r, 3), 11), _mm_slli_epi16(_mm_srli_epi16(g, 2), 5)),
                        _mm_srli_epi16(b, 3));
}

void BlendCoverageRow565Sse2(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                             std::uint32_t colour) {
    const __m128i sr = _mm_set1_epi16(static_cast<short>((colour >> 16) & 0xFF));
    const __m128i sg = _mm_set1_epi16(static_cast<short>((colour >> 8) & 0xFF));
    const __m128i sb = _mm_set1_epi16(static_cast<short>(colour & 0xFF));
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight;
        if (!Coverage8(coverage + x, table, eight)) continue;
        const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(eight)), _mm_setzero_si128());
        std::uint8_t* p = dst + static_cast<std::ptrdiff_t>(x) * 2;
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Blend8x565(d, a, sr, sg, sb));
    }
    if (x < n) BlendCoverageRow565Scalar(dst + static_cast<std::ptrdiff_t>(x) * 2, coverage + x, n - x, table, colour);
}

// AVX2: the same in 256-bit registers (every step stays within 128-bit halves, so the pixels keep
// their order).
[[gnu::target("avx2")]] inline __m256i Mix16(__m256i d, __m256i s, __m256i m, __m256i colour) {
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(s, d), _mm256_subs_epu16(d, s));
    const __m256i negative = _mm256_and_si256(_mm256_cmpgt_epi16(d, s), colour);
    const __m256i u = _mm256_mullo_epi16(m, diff);
    const __m256i up =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(u, _mm256_srli_epi16(u, 8)), _mm256_set1_epi16(127)), 8);
    const __m256i down = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(u, _mm256_srli_epi16(_mm256_add_epi16(u, _mm256_set1_epi16(255)), 8)),
                         _mm256_set1_epi16(128)),
        8);
    const __m256i r = _mm256_blendv_epi8(up, down, negative);
    return _mm256_add_epi16(_mm256_and_si256(d, colour), _mm256_sub_epi16(_mm256_xor_si256(r, negative), negative));
}

// Eight 32-bit pixels with their coverages; the pixels of lanes outside `mask` are neither read
// nor written.
[[gnu::target("avx2")]] inline void Blend8x32(std::uint8_t* p, std::uint64_t eight, __m256i mask, __m256i s16,
                                               __m256i flip, __m256i lanes) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
    const __m256i pairs = _mm256_or_si256(a, _mm256_slli_epi32(a, 16));
    const __m256i d = _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
    const __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), s16,
                             _mm256_xor_si256(_mm256_unpacklo_epi32(pairs, pairs), flip), lanes);
    const __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), s16,
                             _mm256_xor_si256(_mm256_unpackhi_epi32(pairs, pairs), flip), lanes);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(p), mask, _mm256_packus_epi16(lo, hi));
}

[[gnu::target("avx2")]] void BlendCoverageRow32Avx2(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                                                    const std::uint8_t* table, std::uint32_t colour) {
    const __m256i s16 = _mm256_broadcastsi128_si256(Source32x16(colour));
    const __m256i flip = _mm256_set1_epi64x(0xFF);
    const __m256i lanes = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFFFFFF0000ull));
    const __m256i all = _mm256_set1_epi32(-1);
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight;
        if (Coverage8(coverage + x, table, eight))
            Blend8x32(dst + static_cast<std::ptrdiff_t>(x) * 4, eight, all, s16, flip, lanes);
    }
    if (x < n) {
        // The last 1 to 7 pixels (glyph rows are short, so most rows end here): the coverages
        // padded with 0, the pixels under a lane mask.
        std::uint8_t padded[8] = {};
        __builtin_memcpy(padded, coverage + x, static_cast<std::size_t>(n - x));
        std::uint64_t eight;
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        if (Coverage8(padded, table, eight)) Blend8x32(dst + static_cast<std::ptrdiff_t>(x) * 4, eight, mask, s16, flip, lanes);
    }
}

[[gnu::target("avx2")]] void BlendCoverageRow565Avx2(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                                                     const std::uint8_t* table, std::uint32_t colour) {
    const __m256i sr = _mm256_set1_epi16(static_cast<short>((colour >> 16) & 0xFF));
    const __m256i sg = _mm256_set1_epi16(static_cast<short>((colour >> 8) & 0xFF));
    const __m256i sb = _mm256_set1_epi16(static_cast<short>(colour & 0xFF));
    const __m256i all = _mm256_set1_epi16(-1);
    std::int32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        std::uint64_t first, second;
        const bool any = Coverage8(coverage + x, table, first);
        if (!Coverage8(coverage + x + 8, table, second) && !any) continue;
        const __m256i a = _mm256_cvtepu8_epi16(_mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first)));
        std::uint8_t* p = dst + static_cast<std::ptrdiff_t>(x) * 2;
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i r5 = _mm256_srli_epi16(d, 11);
        const __m256i g6 = _mm256_and_si256(_mm256_srli_epi16(d, 5), _mm256_set1_epi16(0x3F));
        const __m256i b5 = _mm256_and_si256(d, _mm256_set1_epi16(0x1F));
        const __m256i r = Mix16(_mm256_or_si256(_mm256_slli_epi16(r5, 3), _mm256_srli_epi16(r5, 2)), sr, a, all);
        const __m256i g = Mix16(_mm256_or_si256(_mm256_slli_epi16(g6, 2), _mm256_srli_epi16(g6, 4)), sg, a, all);
        const __m256i b = Mix16(_mm256_or_si256(_mm256_slli_epi16(b5, 3), _mm256_srli_epi16(b5, 2)), sb, a, all);
        const __m256i out = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(r, 3), 11), _mm256_slli_epi16(_mm256_srli_epi16(g, 2), 5)),
            _mm256_srli_epi16(b, 3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), out);
    }
    if (x < n) BlendCoverageRow565Sse2(dst + static_cast<std::ptrdiff_t>(x) * 2, coverage + x, n - x, table, colour);
}

using RowBlend = void (*)(std::uint8_t*, const std::uint8_t*, std::int32_t, const std::uint8_t*, std::uint32_t);

// The best level of this processor, found once (not an ifunc: its resolver would run before the
// sanitizer runtimes). x86-64 always has SSE2.
BlendLevel BestLevel() {
    static const BlendLevel best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? BlendLevel::kAvx2 : BlendLevel::kSse2;
    }();
    return best;
}

struct Loops {
    RowBlend row32, row565;
    BlendLevel level;
};

Loops LoopsOf(BlendLevel level) {
    switch (level) {
        case BlendLevel::kScalar: return {BlendCoverageRow32Scalar, BlendCoverageRow565Scalar, level};
        case BlendLevel::kSse2: return {BlendCoverageRow32Sse2, BlendCoverageRow565Sse2, level};
        case BlendLevel::kAvx2: break;
    }
    return {BlendCoverageRow32Avx2, BlendCoverageRow565Avx2, BlendLevel::kAvx2};
}

// Chosen at first use; SetBlendRowsLevel replaces the choice (tests and benchmarks, one thread).
Loops& Chosen() {
    static Loops chosen = LoopsOf(BestLevel());
    return chosen;
}

}  // namespace

void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour) {
    Chosen().row32(dst, coverage, n, table, colour);
}

void BlendCoverageRow565(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                         std::uint32_t colour) {
    Chosen().row565(dst, coverage, n, table, colour);
}

BlendLevel BlendRowsLevel() { return Chosen().level; }

BlendLevel SetBlendRowsLevel(BlendLevel level) {
    if (static_cast<int>(level) > static_cast<int>(BestLevel())) level = BestLevel();
    Chosen() = LoopsOf(level);
    return level;
}

}  // namespace OrvRender
