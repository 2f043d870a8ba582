// Raster operations. Row addresses are computed in ptrdiff_t, so strides times rows never wrap.
#include "graphics/Raster.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "quemo/log.h"
#include "raster_blend.h"

using hollowreed::quemo::log;
using std::ptrdiff_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

namespace {

using AliasedWord = uint32_t __attribute__((may_alias));
// Eight words at any 4-byte boundary: one 32-byte store where the processor has them, two
// 16-byte stores otherwise.
typedef uint32_t EightWords __attribute__((vector_size(32), may_alias, aligned(4)));

int asInt(uint32_t v) { return static_cast<int>(v); }

template <typename T>
T* rowAt(T* base, uint32_t row, uint32_t stride) {
    // Example: row 70,000 with a stride of 70,000 is 4.9 billion elements, which a uint32_t
    // product would reduce modulo 2^32 before the pointer addition.
    return base + static_cast<ptrdiff_t>(row) * static_cast<ptrdiff_t>(stride);
}
template <typename T>
T* rowAtSigned(T* base, ptrdiff_t row, ptrdiff_t stride) {
    // The signed form serves blendPre, whose strides arrive as int32_t and are checked
    // non-negative before use; a flipped row index is also formed in ptrdiff_t.
    return base + row * stride;
}

// ---- Channel helpers ---------------------------------------------------------------------------
struct Rgb {
    // Holds channels either at their 565 widths or widened to 8 bits, depending on which helper
    // filled them.
    uint32_t r, g, b;
};
inline Rgb replicate565(uint16_t p) {
    const uint32_t r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
    // Widens to 8 bits by copying each channel's top bits into the freed low bits, so full scale
    // stays full: red 31 gives 248 | 7 = 255, green 63 gives 252 | 3 = 255, and 0 stays 0.
    return {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
}
inline Rgb shift565(uint16_t p) {
    const uint32_t v = p;
    // Widens by a plain shift that leaves the low bits zero, so full red 31 gives 248 rather than
    // 255; the premultiplied blends and the 565-to-888 copies use this form.
    return {(v >> 11) << 3, ((v >> 5) & 0x3F) << 2, (v & 0x1F) << 3};
}
inline uint16_t pack565(uint32_t r8, uint32_t g8, uint32_t b8) {
    // Drops the low 3, 2 and 3 bits of red, green and blue. Inputs must already be below 256, or
    // their high bits spill into the neighbouring field, which is why callers mask sums with 0xFF
    // first.
    return static_cast<uint16_t>((r8 >> 3) << 11 | (g8 >> 2) << 5 | (b8 >> 3));
}
// Alpha sits in the top byte and red, green, blue below it; alpha is discarded.
inline uint16_t argbTo565(uint32_t s) { return pack565((s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF); }
// Red sits in the top byte and alpha in the lowest, which is discarded here.
inline uint16_t rgbaTo565(uint32_t s) { return pack565(s >> 24, (s >> 16) & 0xFF, (s >> 8) & 0xFF); }

// ---- Fill -----------------------------------------------------------------------------------------
// Words holding the colour twice: a lone pixel up to a 4-byte boundary, eight words at a time while
// 32 bytes remain, single words, a last pixel.
inline __attribute__((always_inline)) void fillRun16Body(uint16_t* p, std::size_t n, uint16_t colour) {
    // Returning on zero keeps the alignment step below from writing a pixel that was not asked
    // for.
    if (n == 0) return;
    // A uint16_t pointer is at least 2-byte aligned, so one pixel brings it to a 4-byte boundary.
    // Example: n = 21 at an address ending in 2 writes one pixel, then 20 remain as 10 words: one
    // eight-word store, two single words, and n & 1 is 0, so there is no last pixel.
    if (reinterpret_cast<std::uintptr_t>(p) & 3) {
        *p++ = colour;
        --n;
    }
    // Both halves hold the colour, so the byte order of the word does not matter.
    const uint32_t word = colour | static_cast<uint32_t>(colour) << 16;
    // The may_alias attribute lets these 32-bit stores write memory that is otherwise accessed as
    // uint16_t without breaking the strict aliasing rule.
    AliasedWord* w = reinterpret_cast<AliasedWord*>(p);
    std::size_t words = n / 2;
    const EightWords eight = {word, word, word, word, word, word, word, word};
    while (words >= 8) {
        *reinterpret_cast<EightWords*>(w) = eight;
        w += 8;
        words -= 8;
    }
    while (words-- > 0) *w++ = word;
    // After the loops, w points just past the last word written, which is where the odd pixel
    // belongs.
    if (n & 1) *reinterpret_cast<uint16_t*>(w) = colour;
}

// This is the same body, compiled for AVX2, so that the EightWords store can be emitted as a
// single 32-byte store.
__attribute__((target("avx2"))) void fillRun16Avx2(uint16_t* p, std::size_t n, uint16_t colour) {
    fillRun16Body(p, n, colour);
}
void fillRun16Plain(uint16_t* p, std::size_t n, uint16_t colour) { fillRun16Body(p, n, colour); }

// The AVX2 version where the processor has it, chosen once on first use (not an ifunc: its resolver
// would run before the sanitizer runtimes start).
void fillRun16(uint16_t* p, std::size_t n, uint16_t colour) {
    // The function-local static is initialised on the first call only. C++ makes that
    // initialisation thread-safe, so concurrent first fills agree on one choice.
    static const auto run = [] {
        __builtin_cpu_init();  // also right when the first fill comes from a static initialiser
        return __builtin_cpu_supports("avx2") ? fillRun16Avx2 : fillRun16Plain;
    }();
    run(p, n, colour);
}

void fillRun32(uint32_t* p, std::size_t n, uint32_t colour) {
    // The loop is unrolled by eight, and the remaining 0 to 7 words are written one at a time.
    while (n >= 8) {
        p[0] = colour; p[1] = colour; p[2] = colour; p[3] = colour;
        p[4] = colour; p[5] = colour; p[6] = colour; p[7] = colour;
        p += 8;
        n -= 8;
    }
    while (n-- > 0) *p++ = colour;
}

// The checks of the fill and invert members: false after the lines when the arguments are bad.
// `first` writes the member's first line.
template <typename First>
bool fillArgsOk(const char* name, const void* dst, uint32_t dstStride, uint32_t dstx, uint32_t width,
                First first) {
    // dstx is compared with the stride first, so that the unsigned dstStride - dstx below cannot
    // wrap.
    if (dst == nullptr || dstx > dstStride) {
        // The member's own line comes before the generic one, so the log shows the arguments
        // first.
        first();
        log(1, "Invalid parameters for %s API", name);
        return false;
    }
    // Example: stride 100, dstx 90 and width 20 leave 10 columns, fewer than 20, so the call fails
    // with the width line.
    if (dstStride - dstx < width) {
        first();
        log(1, "Invalid width for %s API", name);
        return false;
    }
    return true;
}

// Runs `run(rowPointer, count)` over the rectangle; one run when the rows touch.
template <typename T, typename Run>
void forRect(T* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height, Run run) {
    // An empty rectangle writes nothing and makes no call to run.
    if (width == 0 || height == 0) return;
    T* p = dst + dstx;
    // The checks require dstStride - dstx >= width, so width == dstStride is reachable only with
    // dstx 0. The rows then touch end to end, and the whole rectangle is one run of width x height
    // pixels, counted in size_t.
    if (width == dstStride) {
        run(p, static_cast<std::size_t>(width) * height);
        return;
    }
    for (uint32_t r = 0; r < height; ++r) run(rowAt(p, r, dstStride), width);
}

// ---- The copy template --------------------------------------------------------------------------
enum class Lines { kFull, kShortInvalid };

// Returns false after logging when a pointer is null, an offset passes its stride, or the width
// does not fit after either offset. entryLine adds a level-2 line on every call, valid or not.
bool copyArgsOk(const char* name, bool entryLine, Lines lines, const void* src, uint32_t srcStride, uint32_t srcx,
                const void* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    if (entryLine) log(2, "%s:  src=%p dst=%p size=%dx%d", name, src, dst, asInt(width), asInt(height));
    // This is computed first, and the || below short-circuits on it, so the unsigned subtractions
    // only run when both offsets lie within their strides and cannot wrap.
    const bool invalid = dst == nullptr || src == nullptr || dstx > dstStride || srcx > srcStride;
    if (invalid || srcStride - srcx < width || dstStride - dstx < width) {
        log(1, "%s: srcStride=%d srcx=%d dstStride=%d dstx=%d", name, asInt(srcStride), asInt(srcx),
            asInt(dstStride), asInt(dstx));
        log(1, "%s: width=%d height=%d", name, asInt(width), asInt(height));
        // A width failure always gets its own line. For null pointers or bad offsets,
        // kShortInvalid leaves out the closing "Invalid parameters" line, so only the two detail
        // lines appear.
        if (!invalid)
            log(1, "Invalid width %s API!", name);
        else if (lines == Lines::kFull)
            log(1, "Invalid parameters for %s API", name);
        return false;
    }
    return true;
}

// Compares as integers: the built-in < on pointers into different arrays has an unspecified
// result, and source and destination may be separate buffers.
inline bool lowerAddress(const void* a, const void* b) {
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
}

// Rows last to first (and each row last pixel to first) when the source lies below the destination,
// so overlapping rectangles of one image copy correctly; `row(s, d, width, backwards)`.
template <typename S, typename D, typename Row>
void copyRows(const S* src, uint32_t srcStride, uint32_t srcx, D* dst, uint32_t dstStride, uint32_t dstx,
              uint32_t width, uint32_t height, Row row) {
    if (width == 0 || height == 0) return;
    const S* s = src + srcx;
    D* d = dst + dstx;
    // The order is decided by the first pixel of each rectangle alone. Equal addresses take the
    // forward order.
    if (lowerAddress(s, d)) {
        for (uint32_t r = height; r-- > 0;) row(rowAt(s, r, srcStride), rowAt(d, r, dstStride), width, true);
    } else {
        for (uint32_t r = 0; r < height; ++r) row(rowAt(s, r, srcStride), rowAt(d, r, dstStride), width, false);
    }
}

// memmove copes with overlap inside a row on its own, so the direction flag is ignored.
template <typename T>
void moveRow(const T* s, T* d, uint32_t width, bool) {
    std::memmove(d, s, static_cast<std::size_t>(width) * sizeof(T));
}

// A per-pixel row in the copy order.
template <typename S, typename D, typename Pixel>
auto pixelRow(Pixel pixel) {
    // Going backwards, the index runs from width - 1 down to 0, so within one row each source
    // pixel is read before a destination pixel at a higher address overwrites it.
    return [pixel](const S* s, D* d, uint32_t width, bool backwards) {
        if (backwards) {
            for (uint32_t j = width; j-- > 0;) d[j] = pixel(s[j]);
        } else {
            for (uint32_t j = 0; j < width; ++j) d[j] = pixel(s[j]);
        }
    };
}

template <typename S, typename D, typename Pixel>
void convertCopy(const char* name, Lines lines, const S* src, uint32_t srcStride, uint32_t srcx, D* dst,
                 uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height, Pixel pixel) {
    // Conversions pass false for the entry line, so a successful call logs nothing.
    if (!copyArgsOk(name, false, lines, src, srcStride, srcx, dst, dstStride, dstx, width, height)) return;
    copyRows(src, srcStride, srcx, dst, dstStride, dstx, width, height, pixelRow<S, D>(pixel));
}

// ---- 4-bit masks ---------------------------------------------------------------------------------
// Walks one row of a 4-bit mask: nibble maskx mod 8 of word maskx / 8, each word XORed with invert.
struct NibbleReader {
    // The mask word that `bits` was last loaded from; next advances it before loading.
    const uint32_t* word;
    // The current word, already XORed and shifted so that the next coverage is its lowest four
    // bits.
    uint32_t bits;
    uint32_t left;  // nibbles left in `bits`
    // XORed into each word as it is loaded; all ones turns every coverage a into 15 - a.
    uint32_t invert;
    // Example: maskx 13 starts at word 1, nibble 5, with 3 nibbles left in that word.
    NibbleReader(const uint32_t* row, uint32_t maskx, uint32_t inv) : word(row + maskx / 8), invert(inv) {
        const uint32_t nibble = maskx % 8;
        bits = (*word ^ invert) >> (4 * nibble);
        left = 8 - nibble;
    }
    uint32_t next(bool more) {
        const uint32_t a = bits & 0xF;
        bits >>= 4;
        // The following word is loaded only when the caller says more pixels follow, so a row that
        // ends exactly at a word boundary reads no word beyond the last one it needs.
        if (--left == 0 && more) {
            bits = *++word ^ invert;
            left = 8;
        }
        return a;
    }
};

// Coverage a runs from 0, which keeps the pixel, to 16, which gives the colour alone; mask nibbles
// reach at most 15. The colour comes at 565 widths. Example: red 31 over red 0 at a = 8 gives (248
// + 0) >> 4 = 15.
inline uint16_t blend16(uint32_t cr, uint32_t cg, uint32_t cb, uint16_t p, uint32_t a) {
    const uint32_t ia = 16 - a;
    const uint32_t pb = p & 0x1F, pg = (p >> 5) & 0x3F, pr = p >> 11;
    return static_cast<uint16_t>(((cr * a + pr * ia) >> 4) << 11 | ((cg * a + pg * ia) >> 4) << 5 |
                                 ((cb * a + pb * ia) >> 4));
}

// ---- Premultiplied blends -------------------------------------------------------------------------
struct Argb {
    // Channels widened to 8 bits, whatever the source word order.
    uint32_t a, r, g, b;
};

template <bool kRgba>
Argb channelsOf(uint32_t s) {
    // The RGBA form keeps alpha in the low byte and red in the top byte.
    if (kRgba) return {s & 0xFF, s >> 24, (s >> 16) & 0xFF, (s >> 8) & 0xFF};
    return {s >> 24, (s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF};
}

// Composites premultiplied 32-bit pixels over RGB565 rows, updating an optional 8-bit alpha plane
// alongside. A null name suppresses the log lines. Each row reads width source words, and strides
// count elements of their own planes.
template <bool kRgba>
void blendPre(const char* name, const uint32_t* src, int32_t srcStride, uint32_t flip, uint16_t* dst,
              int32_t dstStride, uint8_t* dstAlpha, int32_t dstAlphaStride, int32_t width, uint32_t height) {
    if (srcStride < 0 || dstStride < 0) {
        if (name) log(1, "Illegal negative stride in %s", name);
        return;
    }
    // The alpha plane's stride is checked only when a plane is given.
    if ((dstAlpha != nullptr && dstAlphaStride < width) || srcStride < width || dstStride < width) {
        if (name) log(1, "Stride cannot be less than width in %s", name);
        return;
    }
    for (uint32_t i = 0; i < height; ++i) {
        // With flip nonzero, destination row i takes source row height - 1 - i, so the source is
        // read bottom-up.
        const ptrdiff_t srcRow = flip != 0 ? static_cast<ptrdiff_t>(height) - 1 - i : static_cast<ptrdiff_t>(i);
        const uint32_t* s = rowAtSigned(src, srcRow, srcStride);
        uint16_t* d = rowAtSigned(dst, static_cast<ptrdiff_t>(i), dstStride);
        uint8_t* ab = dstAlpha != nullptr ? rowAtSigned(dstAlpha, static_cast<ptrdiff_t>(i), dstAlphaStride) : nullptr;
        for (int32_t j = 0; j < width; ++j) {
            const Argb c = channelsOf<kRgba>(s[j]);
            // A premultiplied pixel with zero alpha adds nothing, so the destination and its alpha
            // byte are left as they are.
            if (c.a == 0) continue;
            if (ab == nullptr) {
                if (c.a == 255) {
                    d[j] = pack565(c.r, c.g, c.b);
                    continue;
                }
                const Rgb o = shift565(d[j]);
                // The over rule is result = source + destination x (255 - alpha) >> 8. Example:
                // red 100 at alpha 128 over a destination red of 248 gives 100 + (248 x 127 >> 8)
                // = 100 + 123 = 223.
                const uint32_t k = 255 - c.a;
                d[j] = pack565((c.r + ((o.r * k) >> 8)) & 0xFF, (c.g + ((o.g * k) >> 8)) & 0xFF,
                               (c.b + ((o.b * k) >> 8)) & 0xFF);
                continue;
            }
            // An opaque source, or an empty destination alpha, replaces both the colour and the
            // alpha byte.
            if (c.a == 255 || ab[j] == 0) {
                ab[j] = static_cast<uint8_t>(c.a);
                d[j] = pack565(c.r, c.g, c.b);
                continue;
            }
            const Rgb o = shift565(d[j]);
            const uint32_t k = 255 - c.a;
            // The same over rule applies to alpha: 128 over 128 gives 128 + (128 x 127 >> 8) = 128
            // + 63 = 191.
            const uint32_t alpha = (c.a + ((ab[j] * k) >> 8)) & 0xFF;
            // An opaque destination alpha stays 255.
            ab[j] = ab[j] == 255 ? 255 : static_cast<uint8_t>(alpha);
            d[j] = pack565((c.r + ((o.r * k) >> 8)) & 0xFF, (c.g + ((o.g * k) >> 8)) & 0xFF,
                           (c.b + ((o.b * k) >> 8)) & 0xFF);
        }
    }
}

// ---- Mono expansion -----------------------------------------------------------------------------
template <typename T>
void expandMono(const uint8_t* bits, uint32_t bitsStride, uint32_t bitx, T* dst, uint32_t dstStride, uint32_t dstx,
                uint32_t width, uint32_t height, T foreground, T background, uint16_t orientation) {
    // Each source byte holds one bit per pixel, bit 0 first. bitx is the bit offset into every
    // source row; set bits become foreground and clear bits background.
    T* d = dst + dstx;
    // Orientation 1 writes each source row down a destination column: row r fills column r, and
    // bit j lands in destination row j. Any other value writes rows as rows.
    const bool transposed = orientation == 1;
    const uint32_t rows = transposed ? width : height;
    const uint32_t perRow = transposed ? height : width;
    const ptrdiff_t step = transposed ? static_cast<ptrdiff_t>(dstStride) : 1;
    const ptrdiff_t rowStep = transposed ? 1 : static_cast<ptrdiff_t>(dstStride);
    for (uint32_t r = 0; r < rows; ++r) {
        // Example: bitx 10 starts every row at byte 1, bit 2.
        const uint8_t* b = rowAt(bits, r, bitsStride) + bitx / 8;
        uint32_t bit = bitx % 8;
        T* p = d + static_cast<ptrdiff_t>(r) * rowStep;
        for (uint32_t j = 0; j < perRow; ++j) {
            *p = ((*b >> bit) & 1) != 0 ? foreground : background;
            p += step;
            if (++bit == 8) {
                bit = 0;
                ++b;
            }
        }
    }
}

// ---- RGB565 + A8 to 32-bit --------------------------------------------------------------------------
template <bool kRgba, bool kUnpremultiply>
void fromRgb565A8(const uint16_t* src, uint32_t srcStride, const uint8_t* alpha, uint32_t alphaStride, uint32_t* dst,
                  uint32_t dstStride, uint32_t width, uint32_t height) {
    // There are no x offsets: every plane starts at its first pixel in each row. Colour is widened
    // with replicate565, so full-scale channels reach 255.
    for (uint32_t i = 0; i < height; ++i) {
        const uint16_t* s = rowAt(src, i, srcStride);
        const uint8_t* a = alpha != nullptr ? rowAt(alpha, i, alphaStride) : nullptr;
        uint32_t* d = rowAt(dst, i, dstStride);
        for (uint32_t j = 0; j < width; ++j) {
            Rgb c = replicate565(s[j]);
            // Without an alpha plane, every pixel is treated as opaque.
            const uint32_t al = a != nullptr ? a[j] : 255;
            // Unpremultiplying divides by alpha as v x 255 / alpha, capped at 255. Example: 100 at
            // alpha 128 gives 25,500 / 128 = 199. Alpha 0 is skipped to avoid dividing by zero,
            // and alpha 255 is skipped because it would return the value unchanged.
            if (kUnpremultiply && al != 0 && al != 255) {
                auto un = [al](uint32_t v) { const uint32_t u = v * 255 / al; return u > 255 ? 255u : u; };
                c = {un(c.r), un(c.g), un(c.b)};
            }
            // kRgba puts alpha in the low byte; otherwise it goes in the top byte.
            d[j] = kRgba ? (c.r << 24 | c.g << 16 | c.b << 8 | al) : (al << 24 | c.r << 16 | c.g << 8 | c.b);
        }
    }
}

}  // namespace

// ==== Fill and invert ================================================================================

void RasterFillC16(uint16_t* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height,
                   uint16_t colour) {
    // Captures the arguments by reference and runs only on failure, as the first log line.
    auto first = [&] {
        log(1, "RasterFillC16: dstStride=%d dstx=%d width=%d height=%d colour=%d", asInt(dstStride), asInt(dstx),
            asInt(width), asInt(height), static_cast<int>(colour));
    };
    if (!fillArgsOk("RasterFillC16", dst, dstStride, dstx, width, first)) return;
    forRect(dst, dstStride, dstx, width, height, [colour](uint16_t* p, std::size_t n) { fillRun16(p, n, colour); });
}

void RasterFillC32(uint32_t* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height,
                   uint32_t colour) {
    auto first = [&] {
        log(1, "RasterFillC32: dstStride=%d dstx=%d width=%d height=%d colour=%d", asInt(dstStride), asInt(dstx),
            asInt(width), asInt(height), asInt(colour));
    };
    if (!fillArgsOk("RasterFillC32", dst, dstStride, dstx, width, first)) return;
    forRect(dst, dstStride, dstx, width, height, [colour](uint32_t* p, std::size_t n) { fillRun32(p, n, colour); });
}

void RasterInvertC16(uint16_t* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    auto first = [&] {
        log(1, "RasterInvertC16: dstStride=%d dstx=%d width=%d height=%d", asInt(dstStride), asInt(dstx),
            asInt(width), asInt(height));
    };
    if (!fillArgsOk("RasterInvertC16", dst, dstStride, dstx, width, first)) return;
    // Every bit of each pixel is complemented, so 0xFFFF becomes 0.
    forRect(dst, dstStride, dstx, width, height, [](uint16_t* p, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) p[j] = static_cast<uint16_t>(~p[j]);
    });
}

void RasterInvertC32(uint32_t* dst, uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height,
                     uint32_t flag) {
    auto first = [&] {
        log(1, "RasterInvertC32: dstStride=%d dstx=%d width=%d height=%d", asInt(dstStride), asInt(dstx),
            asInt(width), asInt(height));
    };
    if (!fillArgsOk("RasterInvertC32", dst, dstStride, dstx, width, first)) return;
    // A nonzero flag flips the low 24 bits and keeps the top byte; zero flips the top 24 bits and
    // keeps the low byte. These are the bytes where channelsOf finds alpha for ARGB and RGBA words
    // respectively.
    const uint32_t x = flag != 0 ? 0x00FFFFFFu : 0xFFFFFF00u;
    forRect(dst, dstStride, dstx, width, height, [x](uint32_t* p, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) p[j] ^= x;
    });
}

// ==== The copy template ==============================================================================

void RasterCopyC8(const uint8_t* src, uint32_t srcStride, uint32_t srcx, uint8_t* dst, uint32_t dstStride,
                  uint32_t dstx, uint32_t width, uint32_t height) {
    // The 8- and 16-bit copies log an entry line at level 2 on every call; the 32-bit copy does
    // not.
    if (!copyArgsOk("RasterCopyC8", true, Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height))
        return;
    copyRows(src, srcStride, srcx, dst, dstStride, dstx, width, height, moveRow<uint8_t>);
}

void RasterCopyC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst, uint32_t dstStride,
                   uint32_t dstx, uint32_t width, uint32_t height) {
    if (!copyArgsOk("RasterCopyC16", true, Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height))
        return;
    copyRows(src, srcStride, srcx, dst, dstStride, dstx, width, height, moveRow<uint16_t>);
}

void RasterCopyC32(const uint32_t* src, uint32_t srcStride, uint32_t srcx, uint32_t* dst, uint32_t dstStride,
                   uint32_t dstx, uint32_t width, uint32_t height) {
    if (!copyArgsOk("RasterCopyC32", false, Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height))
        return;
    copyRows(src, srcStride, srcx, dst, dstStride, dstx, width, height, moveRow<uint32_t>);
}

void RasterByteSwapCopyC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                           uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    // Swaps the two bytes of each pixel, so 0x1234 becomes 0x3412.
    convertCopy("RasterByteSwapCopyC16", Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height,
                [](uint16_t p) { return static_cast<uint16_t>(p << 8 | p >> 8); });
}

void RasterByteSwapCopyC32(const uint32_t* src, uint32_t srcStride, uint32_t srcx, uint32_t* dst,
                           uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    convertCopy("RasterByteSwapCopyC32", Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height,
                [](uint32_t p) { return __builtin_bswap32(p); });
}

void Raster565To888Copy(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint32_t* dst, uint32_t dstStride,
                        uint32_t dstx, uint32_t width, uint32_t height, uint8_t alpha) {
    // The given alpha goes into the top byte of every output pixel.
    const uint32_t a = static_cast<uint32_t>(alpha) << 24;
    convertCopy("Raster565To888Copy", Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width, height,
                [a](uint16_t p) {
                    // shift565 widens full red 31 to 248, not 255.
                    const Rgb c = shift565(p);
                    return a | c.r << 16 | c.g << 8 | c.b;
                });
}

void RasterARGB8888ToRGB565Copy(const uint32_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                                uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    convertCopy("RasterARGB8888ToRGB565Copy", Lines::kFull, src, srcStride, srcx, dst, dstStride, dstx, width,
                height, argbTo565);
}

void RasterRGBA8888ToRGB565Copy(const uint32_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                                uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height) {
    // kShortInvalid: for null pointers or bad offsets, only the detail lines are logged.
    convertCopy("RasterRGBA8888ToRGB565Copy", Lines::kShortInvalid, src, srcStride, srcx, dst, dstStride, dstx,
                width, height, rgbaTo565);
}

void RasterARGB8888ToRGB565A8Copy(const uint32_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                                  uint32_t dstStride, uint32_t dstx, uint8_t* dstAlpha, uint32_t dstAlphaStride,
                                  uint32_t dstAlphax, uint32_t width, uint32_t height) {
    static const char kName[] = "RasterARGB8888ToRGB565A8Copy";
    // The alpha plane has its own stride and offset, checked like the colour planes; it is also
    // required to be non-null.
    const bool invalid = dst == nullptr || src == nullptr || dstAlpha == nullptr || dstx > dstStride ||
                         srcx > srcStride || dstAlphax > dstAlphaStride;
    // invalid short-circuits the || so that the unsigned subtractions cannot wrap, as in
    // copyArgsOk.
    if (invalid || srcStride - srcx < width || dstStride - dstx < width || dstAlphaStride - dstAlphax < width) {
        log(1, "%s: src=%p dst=%p dstAlpha=%p", kName, static_cast<const void*>(src), static_cast<void*>(dst),
            static_cast<void*>(dstAlpha));
        log(1, "%s: srcStride=%d srcx=%d dstStride=%d dstx=%d", kName, asInt(srcStride), asInt(srcx),
            asInt(dstStride), asInt(dstx));
        log(1, "%s: dstAlphaStride=%d dstAlphax=%d", kName, asInt(dstAlphaStride), asInt(dstAlphax));
        log(1, "%s: width=%d height=%d", kName, asInt(width), asInt(height));
        if (invalid)
            log(1, "Invalid parameters for %s API", kName);
        else
            log(1, "Invalid width %s API!", kName);
        return;
    }
    // Tested after validation, so an empty rectangle with bad arguments is still logged.
    if (width == 0 || height == 0) return;
    const uint32_t* s0 = src + srcx;
    uint16_t* d0 = dst + dstx;
    uint8_t* a0 = dstAlpha + dstAlphax;
    auto row = [&](uint32_t r, bool backwards) {
        const uint32_t* s = rowAt(s0, r, srcStride);
        uint16_t* d = rowAt(d0, r, dstStride);
        uint8_t* a = rowAt(a0, r, dstAlphaStride);
        auto one = [&](uint32_t j) {
            const uint32_t p = s[j];
            d[j] = argbTo565(p);
            // The top byte of each ARGB word becomes the alpha plane's byte.
            a[j] = static_cast<uint8_t>(p >> 24);
        };
        if (backwards) {
            for (uint32_t j = width; j-- > 0;) one(j);
        } else {
            for (uint32_t j = 0; j < width; ++j) one(j);
        }
    };
    // The overlap order is decided by the colour planes alone, as in copyRows.
    if (lowerAddress(s0, d0)) {
        for (uint32_t r = height; r-- > 0;) row(r, true);
    } else {
        for (uint32_t r = 0; r < height; ++r) row(r, false);
    }
}

void RasterColorKeyCopyC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                           uint32_t dstStride, uint32_t dstx, uint32_t width, uint32_t height, uint16_t key) {
    // Source pixels equal to key are skipped and leave the destination as it was; the row and
    // pixel order follows copyRows.
    copyRows(src, srcStride, srcx, dst, dstStride, dstx, width, height,
             [key](const uint16_t* s, uint16_t* d, uint32_t w, bool backwards) {
                 if (backwards) {
                     for (uint32_t j = w; j-- > 0;)
                         if (s[j] != key) d[j] = s[j];
                 } else {
                     for (uint32_t j = 0; j < w; ++j)
                         if (s[j] != key) d[j] = s[j];
                 }
             });
}

void RasterMaskCopyC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst, uint32_t dstStride,
                       uint32_t dstx, const uint32_t* mask, uint32_t maskStride, uint32_t maskx, uint32_t width,
                       uint32_t height, uint32_t invert) {
    // The mask holds one bit per pixel, 32 pixels per word, bit 0 first. A set bit, after the XOR
    // with invert, copies the source pixel; a clear bit leaves the destination. Rows run top to
    // bottom.
    for (uint32_t i = 0; i < height; ++i) {
        const uint16_t* s = rowAt(src, i, srcStride) + srcx;
        uint16_t* d = rowAt(dst, i, dstStride) + dstx;
        const uint32_t* m = rowAt(mask, i, maskStride);
        for (uint32_t j = 0; j < width; ++j) {
            // maskx counts bits from the start of each mask row. Example: maskx 40 with j 0 reads
            // word 1, bit 8.
            const uint32_t bit = maskx + j;
            if (((m[bit / 32] ^ invert) >> (bit % 32) & 1) != 0) d[j] = s[j];
        }
    }
}

// ==== Blends ========================================================================================

void RasterBlendColorC16(uint16_t* dst, uint32_t dstStride, uint32_t dstx, uint8_t alpha, uint32_t width,
                         uint32_t height, uint16_t colour) {
    const uint32_t cb = colour & 0x1F, cg = (colour >> 5) & 0x3F, cr = colour >> 11;
    // The weights sum to 256, so >> 8 divides. Alpha 255 therefore falls just short of the colour:
    // red 31 over 0 gives 31 x 255 >> 8 = 30.
    const uint32_t a = alpha, ia = 256 - a;
    for (uint32_t i = 0; i < height; ++i) {
        uint16_t* d = rowAt(dst, i, dstStride) + dstx;
        if (a == 128) {
            // 0xF7DE clears the lowest bit of every channel, so the shift halves each channel with
            // no bit crossing into its neighbour. Two halves add to at most 30 for red and blue
            // and 62 for green, so the sum never carries between fields.
            const uint32_t half = (colour & 0xF7DEu) >> 1;
            for (uint32_t j = 0; j < width; ++j) d[j] = static_cast<uint16_t>(half + ((d[j] & 0xF7DEu) >> 1));
            continue;
        }
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t p = d[j];
            const uint32_t b = (cb * a + (p & 0x1F) * ia) >> 8;
            const uint32_t g = (cg * a + ((p >> 5) & 0x3F) * ia) >> 8;
            const uint32_t r = (cr * a + (p >> 11) * ia) >> 8;
            d[j] = static_cast<uint16_t>(r << 11 | g << 5 | b);
        }
    }
}

// ---- Masked blend row kernels ----------------------------------------------------------------------
namespace zraster {
namespace {

void blendRowScalar(uint16_t* d, const uint32_t* maskRow, uint32_t maskx, uint32_t width, uint32_t cr, uint32_t cg,
                    uint32_t cb, uint32_t invert) {
    // The reader's constructor loads a mask word, so an empty row has to stop before it is built.
    if (width == 0) return;
    NibbleReader m(maskRow, maskx, invert);
    for (uint32_t j = 0; j < width; ++j) {
        // more is false on the last pixel, so no word past the row's last nibble is loaded.
        const uint32_t a = m.next(j + 1 < width);
        if (a != 0) d[j] = blend16(cr, cg, cb, d[j], a);
    }
}

// The 16-bit lane arithmetic of blend16 (a coverage of 0 gives the pixel back unchanged, so every
// lane is blended): each channel (c x a + p x (16 - a)) >> 4 stays below 2^10. Written with vector
// operators so that each caller compiles it for its own instruction set.
typedef uint16_t Lanes8 __attribute__((vector_size(16)));
typedef uint16_t Lanes16 __attribute__((vector_size(32)));

// The vector extension broadcasts scalar operands to every lane, so 16, the masks and the colour
// channels apply lane by lane.
template <typename V>
[[gnu::always_inline]] inline void blendLanes(V& p, const V& a, uint16_t cr, uint16_t cg, uint16_t cb) {
    const V ia = 16 - a;
    const V pb = p & 0x1F, pg = (p >> 5) & 0x3F, pr = p >> 11;
    const V b = (cb * a + pb * ia) >> 4, g = (cg * a + pg * ia) >> 4, r = (cr * a + pr * ia) >> 4;
    p = r << 11 | g << 5 | b;
}

// The coverage bytes of 2 x n consecutive pixels packed as nibbles (first pixel lowest) spread to
// one byte each, in the low 2n bytes.
inline __m128i spreadNibbles(__m128i packed) {
    // Low nibbles are taken in place. High nibbles come from a 16-bit shift, where the 0x0F mask
    // drops the bits shifted in from the byte above. Interleaving then puts each byte's low nibble
    // ahead of its high one. Example: byte 0x5A gives 0x0A, then 0x05.
    const __m128i low = _mm_and_si128(packed, _mm_set1_epi8(0x0F));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0F));
    return _mm_unpacklo_epi8(low, high);
}

// The mask word at index k of the row, inverted as the scalar reader does.
inline uint32_t maskWord(const uint32_t* row, uint32_t k, uint32_t invert) { return row[k] ^ invert; }

// Blends eight pixels per step, using 32 mask bits each time. The tail of fewer than eight pixels
// goes to the scalar kernel at the matching pixel and mask offsets.
void blendRowSse2(uint16_t* d, const uint32_t* maskRow, uint32_t maskx, uint32_t width, uint32_t cr, uint32_t cg,
                  uint32_t cb, uint32_t invert) {
    const uint16_t r = static_cast<uint16_t>(cr), g = static_cast<uint16_t>(cg), b = static_cast<uint16_t>(cb);
    uint32_t j = 0;
    for (; j + 8 <= width; j += 8) {
        // k is the word holding the group's first nibble, and shift is that nibble's bit position.
        // Example: maskx 3 with j 0 gives word 0 and shift 12.
        const uint32_t bit = maskx + j, k = bit / 8, shift = 4 * (bit % 8);
        // Eight nibbles from this word and, past a word boundary, the next (which then holds
        // pixels of this group, so it lies inside the row).
        uint32_t v = maskWord(maskRow, k, invert) >> shift;
        // The guard is needed because shifting a 32-bit value by 32 is undefined. With shift 12, v
        // takes the top 20 bits of word 0 and the low 12 bits of word 1.
        if (shift != 0) v |= maskWord(maskRow, k + 1, invert) << (32 - shift);
        // Interleaving with zero widens the eight coverage bytes into eight 16-bit lanes.
        const __m128i a = _mm_unpacklo_epi8(spreadNibbles(_mm_cvtsi32_si128(static_cast<int>(v))), _mm_setzero_si128());
        // The load and store are unaligned, since d + j is only known to be 2-byte aligned.
        __m128i* at = reinterpret_cast<__m128i*>(d + j);
        Lanes8 p = reinterpret_cast<Lanes8>(_mm_loadu_si128(at));
        const Lanes8 coverage = reinterpret_cast<Lanes8>(a);
        blendLanes(p, coverage, r, g, b);
        _mm_storeu_si128(at, reinterpret_cast<__m128i>(p));
    }
    blendRowScalar(d + j, maskRow, maskx + j, width - j, cr, cg, cb, invert);
}

// Blends sixteen pixels per step in 256-bit registers. The remainder goes to the SSE2 kernel,
// whose own tail goes to the scalar kernel.
[[gnu::target("avx2")]] void blendRowAvx2(uint16_t* d, const uint32_t* maskRow, uint32_t maskx, uint32_t width,
                                          uint32_t cr, uint32_t cg, uint32_t cb, uint32_t invert) {
    const uint16_t r = static_cast<uint16_t>(cr), g = static_cast<uint16_t>(cg), b = static_cast<uint16_t>(cb);
    uint32_t j = 0;
    for (; j + 16 <= width; j += 16) {
        // Each step consumes 64 mask bits, so the group always spans at least two words.
        const uint32_t bit = maskx + j, k = bit / 8, shift = 4 * (bit % 8);
        // Sixteen nibbles from two words and, past a word boundary, the third.
        uint64_t v = (uint64_t{maskWord(maskRow, k, invert)} | uint64_t{maskWord(maskRow, k + 1, invert)} << 32) >> shift;
        // A 64-bit shift by 64 would be undefined, hence the guard.
        if (shift != 0) v |= uint64_t{maskWord(maskRow, k + 2, invert)} << (64 - shift);
        // _mm256_cvtepu8_epi16 zero-extends the sixteen coverage bytes to sixteen 16-bit lanes.
        const __m256i a = _mm256_cvtepu8_epi16(spreadNibbles(_mm_cvtsi64_si128(static_cast<long long>(v))));
        __m256i* at = reinterpret_cast<__m256i*>(d + j);
        Lanes16 p = reinterpret_cast<Lanes16>(_mm256_loadu_si256(at));
        const Lanes16 coverage = reinterpret_cast<Lanes16>(a);
        blendLanes(p, coverage, r, g, b);
        _mm256_storeu_si256(at, reinterpret_cast<__m256i>(p));
    }
    blendRowSse2(d + j, maskRow, maskx + j, width - j, cr, cg, cb, invert);
}

}  // namespace

// Only the AVX2 path depends on the running processor; the scalar and SSE2 paths always report as
// available.
bool blendPathAvailable(BlendPath path) { return path != BlendPath::Avx2 || __builtin_cpu_supports("avx2"); }

void alphaBlendRow(BlendPath path, uint16_t* d, const uint32_t* maskRow, uint32_t maskx, uint32_t width, uint32_t cr,
                   uint32_t cg, uint32_t cb, uint32_t invert) {
    switch (path) {
        case BlendPath::Scalar: return blendRowScalar(d, maskRow, maskx, width, cr, cg, cb, invert);
        case BlendPath::Sse2: return blendRowSse2(d, maskRow, maskx, width, cr, cg, cb, invert);
        case BlendPath::Avx2: return blendRowAvx2(d, maskRow, maskx, width, cr, cg, cb, invert);
    }
}

}  // namespace zraster

void RasterAlphaBlendC16(uint16_t* dst, uint32_t dstStride, uint32_t dstx, const uint32_t* mask,
                         uint32_t maskStride, uint32_t maskx, uint32_t width, uint32_t height, uint16_t colour,
                         uint32_t invert) {
    using zraster::BlendPath;
    // The path is decided once, on the first call, and this member never selects the scalar path.
    static const BlendPath path = zraster::blendPathAvailable(BlendPath::Avx2) ? BlendPath::Avx2 : BlendPath::Sse2;
    const uint32_t cb = colour & 0x1F, cg = (colour >> 5) & 0x3F, cr = colour >> 11;
    for (uint32_t i = 0; i < height; ++i)
        zraster::alphaBlendRow(path, rowAt(dst, i, dstStride) + dstx, rowAt(mask, i, maskStride), maskx, width, cr, cg,
                               cb, invert);
}

void RasterAlphaBlendCopyC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint16_t* dst,
                             uint32_t dstStride, uint32_t dstx, const uint32_t* mask, uint32_t maskStride,
                             uint32_t maskx, uint32_t width, uint32_t height, uint32_t invert) {
    for (uint32_t i = 0; i < height; ++i) {
        const uint16_t* s = rowAt(src, i, srcStride) + srcx;
        uint16_t* d = rowAt(dst, i, dstStride) + dstx;
        // The row is skipped before the reader is built, so no mask word is read for it.
        if (width == 0) continue;
        NibbleReader m(rowAt(mask, i, maskStride), maskx, invert);
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t a = m.next(j + 1 < width);
            const uint32_t c = s[j];
            // The source pixel's own channels take the place of a fixed colour.
            if (a != 0) d[j] = blend16(c >> 11, (c >> 5) & 0x3F, c & 0x1F, d[j], a);
        }
    }
}

void RasterSubpixelBlendC16(uint16_t* dst, uint32_t dstStride, uint32_t dstx, const uint32_t* mask,
                            uint32_t maskStride, uint32_t maskx, uint32_t width, uint32_t height, uint16_t colour,
                            uint32_t invert) {
    // Each pixel has its own 16-bit mask entry, two entries per word. The three low nibbles cover
    // blue, green and red separately.
    const uint32_t cb = colour & 0x1F, cg = (colour >> 5) & 0x3F, cr = colour >> 11;
    for (uint32_t i = 0; i < height; ++i) {
        uint16_t* d = rowAt(dst, i, dstStride) + dstx;
        const uint32_t* m = rowAt(mask, i, maskStride);
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t k = maskx + j;
            // k % 2 selects the low half for even pixels. Example: entry 0x0F80 gives blue 0,
            // green 8 and red 15.
            const uint32_t w = ((m[k / 2] ^ invert) >> (16 * (k % 2))) & 0xFFFF;
            const uint32_t ab = w & 0xF, ag = (w >> 4) & 0xF, ar = (w >> 8) & 0xF;
            const uint32_t p = d[j];
            // Coverage stops at 15, so even a full nibble keeps one sixteenth of the old channel.
            const uint32_t b = (cb * ab + (p & 0x1F) * (16 - ab)) >> 4;
            const uint32_t g = (cg * ag + ((p >> 5) & 0x3F) * (16 - ag)) >> 4;
            const uint32_t r = (cr * ar + (p >> 11) * (16 - ar)) >> 4;
            d[j] = static_cast<uint16_t>(r << 11 | g << 5 | b);
        }
    }
}

void RasterAlphaBlendARGB8888ToRGB565A8Pre(const uint32_t* src, int32_t srcStride, uint32_t flip, uint16_t* dst,
                                           int32_t dstStride, uint8_t* dstAlpha, int32_t dstAlphaStride,
                                           int32_t width, uint32_t height) {
    blendPre<false>("RasterAlphaBlendARGB8888ToRGB565A8Pre", src, srcStride, flip, dst, dstStride, dstAlpha,
                    dstAlphaStride, width, height);
}

void RasterAlphaBlendRGBA8888ToRGB565A8Pre(const uint32_t* src, int32_t srcStride, uint32_t flip, uint16_t* dst,
                                           int32_t dstStride, uint8_t* dstAlpha, int32_t dstAlphaStride,
                                           int32_t width, uint32_t height) {
    // A null name means this variant logs nothing when its checks fail.
    blendPre<true>(nullptr, src, srcStride, flip, dst, dstStride, dstAlpha, dstAlphaStride, width, height);
}

// ==== Stretch ===========================================================================================

void RasterStretchBltC16(const uint16_t* src, uint32_t srcStride, uint32_t srcx, uint32_t srcWidth,
                         uint32_t srcHeight, uint16_t* dst, uint32_t dstStride, uint32_t dstx, uint32_t dstWidth,
                         uint32_t dstHeight) {
    if (src == nullptr || dst == nullptr || srcStride == 0 || dstStride == 0 || srcWidth == 0 || srcHeight == 0 ||
        dstWidth == 0 || dstHeight == 0) {
        log(1, "RasterStretchBltC16: Parameters cannot be NULL or zero");
        log(1, "RasterStretchBltC16: srcWidth=%d srcHeight=%d dstWidth=%d dstHeight=%d", asInt(srcWidth),
            asInt(srcHeight), asInt(dstWidth), asInt(dstHeight));
        return;
    }
    const bool beyond = dstx > dstStride || srcx > srcStride;
    // beyond is tested first, so the unsigned subtractions only run when they cannot wrap.
    if (beyond || srcStride - srcx < srcWidth || dstStride - dstx < dstWidth) {
        log(1, beyond ? "RasterStretchBltC16: coordinates should not exceed strides"
                      : "RasterStretchBltC16: working area is over the limit");
        log(1, "RasterStretchBltC16: srcStride=%d srcx=%d dstStride=%d dstx=%d", asInt(srcStride), asInt(srcx),
            asInt(dstStride), asInt(dstx));
        log(1, "RasterStretchBltC16: srcWidth=%d srcHeight=%d dstWidth=%d dstHeight=%d", asInt(srcWidth),
            asInt(srcHeight), asInt(dstWidth), asInt(dstHeight));
        return;
    }
    // 16.16 fixed point in 64 bits: the same steps as 32-bit arithmetic below 65,536 pixels.
    const uint64_t xStep = (static_cast<uint64_t>(srcWidth) << 16) / dstWidth;
    const uint64_t yStep = (static_cast<uint64_t>(srcHeight) << 16) / dstHeight;
    const uint16_t* s0 = src + srcx;
    uint64_t fy = 0;
    for (uint32_t i = 0; i < dstHeight; ++i, fy += yStep) {
        const uint64_t sy = fy >> 16;
        const uint32_t lastRow = srcHeight - 1;
        // Rows clamp at the last row: from there on, both rows are the last row, so the vertical
        // weight no longer changes the result.
        const uint16_t* row0 = rowAt(s0, sy >= lastRow ? lastRow : static_cast<uint32_t>(sy), srcStride);
        const uint16_t* row1 = rowAt(s0, sy >= lastRow ? lastRow : static_cast<uint32_t>(sy) + 1, srcStride);
        // The weights are built from 65535 minus the fraction, so a pair sums to 65535. Even 65535
        // x 65535 plus the rounding constant still fits in uint32_t.
        const uint32_t wy = static_cast<uint32_t>(fy & 0xFFFF), nwy = 65535 - wy;
        uint16_t* d = rowAt(dst, i, dstStride) + dstx;
        Rgb p00{}, p10{}, p01{}, p11{};
        // All ones matches no real column, so the first pixel always loads its neighbours.
        uint64_t previous = ~uint64_t{0};
        uint64_t fx = 0;
        for (uint32_t j = 0; j < dstWidth; ++j, fx += xStep) {
            const uint64_t sx = fx >> 16;
            // The four neighbours are reloaded only when the source column changes, and at column
            // 0.
            if (sx != previous || sx == 0) {
                p00 = replicate565(row0[sx]);
                p01 = replicate565(row1[sx]);
                // At the last column, the right-hand neighbours repeat the left-hand ones.
                if (sx >= srcWidth - 1) {
                    p10 = p00;
                    p11 = p01;
                } else {
                    p10 = replicate565(row0[sx + 1]);
                    p11 = replicate565(row1[sx + 1]);
                }
                previous = sx;
            }
            const uint32_t wx = static_cast<uint32_t>(fx & 0xFFFF), nwx = 65535 - wx;
            // Example: wx 0x8000 with wy 0 gives w00 = 32767, w10 = 32768, and w01 = w11 = 0.
            const uint32_t w00 = (nwx * nwy + 0x8000) >> 16, w10 = (wx * nwy + 0x8000) >> 16;
            const uint32_t w01 = (nwx * wy + 0x8000) >> 16, w11 = (wx * wy + 0x8000) >> 16;
            auto mix = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t e) {
                return ((a * w00 + b * w10 + c * w01 + e * w11 + 0x8000) >> 16) & 0xFF;
            };
            d[j] = pack565(mix(p00.r, p10.r, p01.r, p11.r), mix(p00.g, p10.g, p01.g, p11.g),
                           mix(p00.b, p10.b, p01.b, p11.b));
        }
    }
}

// ==== Expansions and conversions ======================================================================

void RasterExpandMonoC16(const uint8_t* bits, uint32_t bitsStride, uint32_t bitx, uint16_t* dst, uint32_t dstStride,
                         uint32_t dstx, uint32_t width, uint32_t height, uint16_t foreground, uint16_t background,
                         uint16_t orientation) {
    expandMono(bits, bitsStride, bitx, dst, dstStride, dstx, width, height, foreground, background, orientation);
}

void RasterExpandMonoC32(const uint8_t* bits, uint32_t bitsStride, uint32_t bitx, uint32_t* dst, uint32_t dstStride,
                         uint32_t dstx, uint32_t width, uint32_t height, uint32_t foreground, uint32_t background,
                         uint16_t orientation) {
    expandMono(bits, bitsStride, bitx, dst, dstStride, dstx, width, height, foreground, background, orientation);
}

void RasterColumnBandsToMono(const uint8_t* src, uint32_t srcStep, uint8_t* dst, uint32_t dstStride, uint32_t width,
                             uint32_t height) {
    // The destination is cleared first, because the loop below only sets bits; the clear covers
    // dstStride x height bytes.
    std::memset(dst, 0, static_cast<std::size_t>(dstStride) * height);
    // The source holds bands of 8 rows: byte b / 8 of column i carries rows b to b + 7, with bit 0
    // on top, and columns lie srcStep bytes apart. The destination is one bit per pixel per row,
    // bit 0 leftmost.
    for (uint32_t b = 0; b < height; b += 8) {
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t byte = src[b / 8 + static_cast<std::size_t>(i) * srcStep];
            // The last band may be partial: with height 10, band 1 uses only bits 0 and 1.
            for (uint32_t k = 0; k < 8 && b + k < height; ++k)
                if ((byte >> k) & 1) rowAt(dst, b + k, dstStride)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
}

void RasterRGB565A8ToARGB8888Copy(const uint16_t* src, uint32_t srcStride, const uint8_t* alpha,
                                  uint32_t alphaStride, uint32_t* dst, uint32_t dstStride, uint32_t width,
                                  uint32_t height) {
    fromRgb565A8<false, false>(src, srcStride, alpha, alphaStride, dst, dstStride, width, height);
}
void RasterRGB565A8ToRGBA8888Copy(const uint16_t* src, uint32_t srcStride, const uint8_t* alpha,
                                  uint32_t alphaStride, uint32_t* dst, uint32_t dstStride, uint32_t width,
                                  uint32_t height) {
    fromRgb565A8<true, false>(src, srcStride, alpha, alphaStride, dst, dstStride, width, height);
}
void RasterRGB565A8ToARGB8888UnpreCopy(const uint16_t* src, uint32_t srcStride, const uint8_t* alpha,
                                       uint32_t alphaStride, uint32_t* dst, uint32_t dstStride, uint32_t width,
                                       uint32_t height) {
    fromRgb565A8<false, true>(src, srcStride, alpha, alphaStride, dst, dstStride, width, height);
}
void RasterRGB565A8ToRGBA8888UnpreCopy(const uint16_t* src, uint32_t srcStride, const uint8_t* alpha,
                                       uint32_t alphaStride, uint32_t* dst, uint32_t dstStride, uint32_t width,
                                       uint32_t height) {
    fromRgb565A8<true, true>(src, srcStride, alpha, alphaStride, dst, dstStride, width, height);
}

// count is a number of 32-bit words, not bytes.
void RasterFillWords32(uint32_t* dst, uint32_t value, uint32_t count) { fillRun32(dst, count, value); }

void RasterRowRGBA8888ToRGB565(const uint8_t* src, uint8_t* dst, uint32_t count) {
    for (uint32_t j = 0; j < count; ++j, src += 4, dst += 2) {
        // Red is read from byte 3, green from byte 2 and blue from byte 1; byte 0 is ignored. The
        // result is stored low byte first.
        const uint16_t p = pack565(src[3], src[2], src[1]);
        dst[0] = static_cast<uint8_t>(p);
        dst[1] = static_cast<uint8_t>(p >> 8);
    }
}

void RasterRowRGB565ToRGBA8888(const uint8_t* src, uint8_t* dst, uint32_t count) {
    for (uint32_t j = 0; j < count; ++j, src += 2, dst += 4) {
        const Rgb c = shift565(static_cast<uint16_t>(src[0] | src[1] << 8));
        // Byte 0 is set to 255; it is the byte the opposite conversion ignores.
        dst[0] = 255;
        dst[1] = static_cast<uint8_t>(c.b);
        dst[2] = static_cast<uint8_t>(c.g);
        dst[3] = static_cast<uint8_t>(c.r);
    }
}
