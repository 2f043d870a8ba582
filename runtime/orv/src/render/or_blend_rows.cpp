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

namespace {

// mul255 on eight 32-bit lanes (arithmetic shifts, as the scalar form).
__attribute__((target("avx2"))) inline __m256i Mul255(__m256i a, __m256i b) {
    const __m256i p = _mm256_mullo_epi32(a, b);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(p, _mm256_srai_epi32(p, 8)), _mm256_set1_epi32(127)), 8);
}

// Eight pixels at a time in 32-bit lanes, one channel after the other; the pixels whose coverage
// is 0 keep their bytes and those whose coverage is 255 take the colour, as in the scalar loop.
__attribute__((target("avx2"))) void BlendCoverageRow32Avx2(std::uint8_t* dst, const std::uint8_t* coverage,
                                                            std::int32_t n, const std::uint8_t* table,
                                                            std::uint32_t colour) {
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const __m256i sr = _mm256_set1_epi32(static_cast<int>((colour >> 16) & 0xFF));
    const __m256i sg = _mm256_set1_epi32(static_cast<int>((colour >> 8) & 0xFF));
    const __m256i sb = _mm256_set1_epi32(static_cast<int>(colour & 0xFF));
    // The colour as stored: T 0, then R, G, B in memory order.
    const __m256i ink = _mm256_set1_epi32(static_cast<int>(((colour & 0xFF) << 24) | (((colour >> 8) & 0xFF) << 16) |
                                                           (((colour >> 16) & 0xFF) << 8)));
    std::int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight;
        __builtin_memcpy(&eight, coverage + x, 8);
        if (eight == 0) continue;
        __m256i a;
        if (table) {
            alignas(32) std::int32_t looked[8];
            for (int k = 0; k < 8; ++k) looked[k] = table[coverage[x + k]];
            a = _mm256_load_si256(reinterpret_cast<const __m256i*>(looked));
        } else {
            a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coverage + x)));
        }
        const __m256i none = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
        if (_mm256_movemask_epi8(none) == -1) continue;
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
        const __m256i r = _mm256_and_si256(_mm256_add_epi32(Mul255(w, _mm256_sub_epi32(sr, dr)), dr), ff);
        const __m256i g = _mm256_and_si256(_mm256_add_epi32(Mul255(w, _mm256_sub_epi32(sg, dg)), dg), ff);
        const __m256i b = _mm256_and_si256(_mm256_add_epi32(Mul255(w, _mm256_sub_epi32(sb, db)), db), ff);
        __m256i out = _mm256_or_si256(_mm256_or_si256(t, _mm256_slli_epi32(r, 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(g, 16), _mm256_slli_epi32(b, 24)));
        out = _mm256_blendv_epi8(out, ink, full);
        out = _mm256_blendv_epi8(out, d, none);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), out);
    }
    if (x < n) BlendCoverageRow32Scalar(dst + static_cast<std::ptrdiff_t>(x) * 4, coverage + x, n - x, table, colour);
}

using RowBlend = void (*)(std::uint8_t*, const std::uint8_t*, std::int32_t, const std::uint8_t*, std::uint32_t);

// Chosen once on first use (not an ifunc: its resolver would run before the sanitizer runtimes).
RowBlend ChosenRowBlend() {
    static const RowBlend chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? BlendCoverageRow32Avx2 : BlendCoverageRow32Scalar;
    }();
    return chosen;
}

}  // namespace

void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour) {
    ChosenRowBlend()(dst, coverage, n, table, colour);
}

bool BlendRowsVectorised() { return ChosenRowBlend() != BlendCoverageRow32Scalar; }

}  // namespace OrvRender
