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

// mul255 on eight 32-bit lanes (arithmetic shifts, as the scalar form).
__attribute__((target("avx2"))) inline __m256i Mul255(__m256i a, __m256i b) {
    const __m256i p = _mm256_mullo_epi32(a, b);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(p, _mm256_srai_epi32(p, 8)), _mm256_set1_epi32(127)), 8);
}

// The coverage of eight pixels (through the table when given) in 32-bit lanes, and the lanes
// that are 0; false when all eight are.
__attribute__((target("avx2"))) inline bool LoadCoverage(const std::uint8_t* coverage, const std::uint8_t* table,
                                                         __m256i& a, __m256i& none) {
    std::uint64_t eight;
    __builtin_memcpy(&eight, coverage, 8);
    if (eight == 0) return false;
    if (table) {
        alignas(32) std::int32_t looked[8];
        for (int k = 0; k < 8; ++k) looked[k] = table[coverage[k]];
        a = _mm256_load_si256(reinterpret_cast<const __m256i*>(looked));
    } else {
        a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coverage)));
    }
    none = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
    return _mm256_movemask_epi8(none) != -1;
}

// One channel: mul255(w, s - d) + d, kept to a byte.
__attribute__((target("avx2"))) inline __m256i Mix(__m256i w, __m256i s, __m256i d) {
    return _mm256_and_si256(_mm256_add_epi32(Mul255(w, _mm256_sub_epi32(s, d)), d), _mm256_set1_epi32(0xFF));
}

// The colour's red, green and blue in every lane.
struct Channels {
    __attribute__((target("avx2"))) explicit Channels(std::uint32_t colour)
        : r(_mm256_set1_epi32(static_cast<int>((colour >> 16) & 0xFF))),
          g(_mm256_set1_epi32(static_cast<int>((colour >> 8) & 0xFF))),
          b(_mm256_set1_epi32(static_cast<int>(colour & 0xFF))) {}
    __m256i r, g, b;
};

// Eight pixels at a time in 32-bit lanes, one channel after the other; the pixels whose coverage
// is 0 keep their bytes and those whose coverage is 255 take the colour, as in the scalar loop.
__attribute__((target("avx2"))) void BlendCoverageRow32Avx2(std::uint8_t* dst, const std::uint8_t* coverage,
                                                            std::int32_t n, const std::uint8_t* table,
                                                            std::uint32_t colour) {
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const Channels source(colour);
    const __m256i sr = source.r, sg = source.g, sb = source.b;
    // The colour as stored: T 0, then R, G, B in memory order.
    const __m256i ink = _mm256_set1_epi32(static_cast<int>(((colour & 0xFF) << 24) | (((colour >> 8) & 0xFF) << 16) |
                                                           (((colour >> 16) & 0xFF) << 8)));
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i a, none;
        if (!LoadCoverage(coverage + x, table, a, none)) continue;
        const __m256i full = _mm256_cmpeq_epi32(a, ff);
        std::uint8_t* p = dst + static_cast<std::ptrdiff_t>(x) * 4;
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i w = Mul255(_mm256_set1_epi32(255), a);
        const __m256i dt = _mm256_and_si256(d, ff);
        const __m256i dr = _mm256_and_si256(_mm256_srli_epi32(d, 8), ff);
        const __m256i dg = _mm256_and_si256(_mm256_srli_epi32(d, 16), ff);
        const __m256i db = _mm256_srli_epi32(d, 24);
        // A transparency of 0 stays 0: mul255 of 0 is 0.
        const __m256i t = _mm256_and_si256(Mul255(_mm256_sub_epi32(ff, w), dt), ff);
        const __m256i r = Mix(w, sr, dr);
        const __m256i g = Mix(w, sg, dg);
        const __m256i b = Mix(w, sb, db);
        __m256i out = _mm256_or_si256(_mm256_or_si256(t, _mm256_slli_epi32(r, 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(g, 16), _mm256_slli_epi32(b, 24)));
        out = _mm256_blendv_epi8(out, ink, full);
        out = _mm256_blendv_epi8(out, d, none);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), out);
    }
    if (x < n) BlendCoverageRow32Scalar(dst + static_cast<std::ptrdiff_t>(x) * 4, coverage + x, n - x, table, colour);
}

// Eight 565 pixels at a time in 32-bit lanes, as the 32-bit loop.
__attribute__((target("avx2"))) void BlendCoverageRow565Avx2(std::uint8_t* dst, const std::uint8_t* coverage,
                                                             std::int32_t n, const std::uint8_t* table,
                                                             std::uint32_t colour) {
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const Channels source(colour);
    const __m256i sr = source.r, sg = source.g, sb = source.b;
    const __m256i ink = _mm256_set1_epi32(static_cast<int>(ColorToRgb565(colour)));
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i a, none;
        if (!LoadCoverage(coverage + x, table, a, none)) continue;
        const __m256i full = _mm256_cmpeq_epi32(a, ff);
        std::uint8_t* p = dst + static_cast<std::ptrdiff_t>(x) * 2;
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m256i w = Mul255(_mm256_set1_epi32(255), a);
        const __m256i r5 = _mm256_and_si256(_mm256_srli_epi32(d, 11), _mm256_set1_epi32(0x1F));
        const __m256i g6 = _mm256_and_si256(_mm256_srli_epi32(d, 5), _mm256_set1_epi32(0x3F));
        const __m256i b5 = _mm256_and_si256(d, _mm256_set1_epi32(0x1F));
        const __m256i dr = _mm256_or_si256(_mm256_slli_epi32(r5, 3), _mm256_srli_epi32(r5, 2));
        const __m256i dg = _mm256_or_si256(_mm256_slli_epi32(g6, 2), _mm256_srli_epi32(g6, 4));
        const __m256i db = _mm256_or_si256(_mm256_slli_epi32(b5, 3), _mm256_srli_epi32(b5, 2));
        const __m256i r = Mix(w, sr, dr);
        const __m256i g = Mix(w, sg, dg);
        const __m256i b = Mix(w, sb, db);
        __m256i out = _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(r, 3), 11),
                                      _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(g, 2), 5), _mm256_srli_epi32(b, 3)));
        out = _mm256_blendv_epi8(out, ink, full);
        out = _mm256_blendv_epi8(out, d, none);
        // Eight 32-bit lanes (each below 65536) back to eight words, in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(out, out), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    }
    if (x < n) BlendCoverageRow565Scalar(dst + static_cast<std::ptrdiff_t>(x) * 2, coverage + x, n - x, table, colour);
}

using RowBlend = void (*)(std::uint8_t*, const std::uint8_t*, std::int32_t, const std::uint8_t*, std::uint32_t);

// Chosen once on first use (not an ifunc: its resolver would run before the sanitizer runtimes).
bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
RowBlend ChosenRowBlend() {
    static const RowBlend chosen = HasAvx2() ? BlendCoverageRow32Avx2 : BlendCoverageRow32Scalar;
    return chosen;
}
RowBlend ChosenRowBlend565() {
    static const RowBlend chosen = HasAvx2() ? BlendCoverageRow565Avx2 : BlendCoverageRow565Scalar;
    return chosen;
}

}  // namespace

void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour) {
    ChosenRowBlend()(dst, coverage, n, table, colour);
}

void BlendCoverageRow565(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                         std::uint32_t colour) {
    ChosenRowBlend565()(dst, coverage, n, table, colour);
}

bool BlendRowsVectorised() { return ChosenRowBlend() != BlendCoverageRow32Scalar; }

}  // namespace OrvRender
