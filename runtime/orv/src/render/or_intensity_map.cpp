/*
 * Stores a bitmap of 1- to 32-bit pixels, either as plain rows of stride bytes or packed into a
 * row-coded bit stream, with an optional 4-byte big-endian trailer after the pixel data. create
 * sizes and fills the buffer. pixel, setPixel and fill work only on plain maps, and pack turns a
 * plain map into the packed form. embolden unpacks a 1-bit map, grows its ink with 5×5
 * neighbourhood filters, closes narrow slits and packs it again. A process-wide table maps 1-based
 * palette handles to palette pointers.
 */
#include "render/or_intensity_map.h"

#include <cstring>

#include "base/sl_cache.h"
#include "render/or_bits.h"
#include "render/or_color.h"
#include "render/or_map_iterator.h"

namespace OrvRender {

using OrvBase::Alloc;
using OrvBase::assertCondition;
using OrvBase::Free;

namespace {

// Reads n bits MSB-first from a bit offset counted from the row start. For example, a first byte
// of 0xA0 read with bit 0 and n 3 gives binary 101, which is 5.
std::uint32_t readBits(const std::uint8_t* row, std::uint64_t bit, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
}

// Writes the low n bits of value MSB-first, setting or clearing each bit so the neighbouring bits
// in shared bytes keep their values.
void writeBits(std::uint8_t* row, std::uint64_t bit, int n, std::uint32_t value) {
    for (int i = n - 1; i >= 0; --i, ++bit) {
        std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit & 7));
        if ((value >> i) & 1u) row[bit >> 3] = static_cast<std::uint8_t>(row[bit >> 3] | mask);
        else row[bit >> 3] = static_cast<std::uint8_t>(row[bit >> 3] & ~mask);
    }
}

// Returns the largest value a pixel of this depth can hold, such as 15 for depth 4. Depths of 32
// and above are special-cased because shifting a 32-bit 1 by 32 is undefined.
std::uint32_t fullValue(int depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1u; }

}  // namespace

// On failure this returns null with result set. A null source fills the buffer with 0xFF for
// colour maps and with 0 otherwise, which matches backgroundValue.
TIntensityMap* TIntensityMap::create(TError& result, std::uint32_t format, std::int32_t width, std::int32_t height,
                                     std::int32_t stride, const std::uint8_t* source) {
    result.set(0);
    if (width < 0 || height < 0 || stride < 0) {
        result.set(OrvBase::kErrBadMapGeometry);
        return nullptr;
    }
    std::int64_t rowBytes = stride;
    std::int64_t length;
    if ((format & kMapPacked) == 0) {
        // The depth field stores bits per pixel minus one.
        std::int64_t b = static_cast<std::int64_t>(format & kMapDepthMask) + 1;
        std::int64_t minimal = (std::int64_t{width} * b + 7) / 8;
        // Without an explicit stride, 8- and 24-bit rows are padded to a multiple of 4 bytes. For
        // example, width 5 at 8 bits gives 5 tight bytes but a row of (40+31)/32*4 = 8 bytes.
        if (stride == 0 && (b == 8 || b == 24)) minimal = (std::int64_t{width} * b + 31) / 32 * 4;
        if (stride != 0 && stride < minimal) {
            result.set(OrvBase::kErrBadMapGeometry);
            return nullptr;
        }
        if (stride == 0) rowBytes = minimal;
        length = std::int64_t{height} * rowBytes;
    } else {
        // For packed maps, stride is the byte length of the whole packed stream rather than a row
        // size.
        length = stride;
    }
    std::int64_t bufferBytes = length + ((format & kMapTrailer) ? 4 : 0);
    // Both sizes must fit the int that Alloc takes.
    if (rowBytes > 0x7FFFFFFF || bufferBytes > 0x7FFFFFFF) {
        result.set(OrvBase::kErrBadMapGeometry);
        return nullptr;
    }
    // A zero-byte map still gets a 1-byte allocation so that a null buffer can only mean out of
    // memory.
    auto* buffer = static_cast<std::uint8_t*>(Alloc(static_cast<int>(bufferBytes > 0 ? bufferBytes : 1)));
    if (!buffer) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    // The copy from source includes the trailer bytes, so source must supply those too.
    if (source) std::memcpy(buffer, source, static_cast<std::size_t>(bufferBytes));
    else std::memset(buffer, (format & kMapColour) ? 0xFF : 0, static_cast<std::size_t>(bufferBytes));
    auto* map = new TIntensityMap;
    if (!map) {
        Free(buffer);
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    map->format = format;
    map->width = width;
    map->height = height;
    map->stride = static_cast<std::int32_t>(rowBytes);
    map->data = buffer;
    return map;
}

std::uint32_t TIntensityMap::backgroundValue() const {
    // Colour maps without a trailer use full intensity as background, which matches create's 0xFF
    // fill. Every other map uses zero.
    if ((format & kMapColour) && !hasTrailer()) return fullValue(bitsPerPixel());
    return 0;
}

std::uint32_t TIntensityMap::pixel(TPoint p) const {
    // Packed maps and coordinates outside the map read as 0.
    if (isPacked() || p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) return 0;
    const std::uint8_t* row = data + static_cast<std::int64_t>(p.y) * stride;
    int b = bitsPerPixel();
    if (b == 8) return row[p.x];
    if (b == 1) return (row[p.x >> 3] >> (7 - (p.x & 7))) & 1u;
    // In 4-bit maps the even pixel sits in the high nibble and the odd pixel in the low nibble.
    if (b == 4) return (p.x & 1) ? row[p.x >> 1] & 0xFu : row[p.x >> 1] >> 4;
    return readBits(row, static_cast<std::uint64_t>(p.x) * static_cast<std::uint64_t>(b), b);
}

// mode 0 replaces the pixel, mode 1 keeps the larger of the old and new values, and mode 2 blends
// them with screenBlend. For depths above 8 bits the value is always written as given.
void TIntensityMap::setPixel(TPoint p, std::uint32_t value, int mode) {
    int b = bitsPerPixel();
    if (mode == 2 && b <= 8) {
        assertCondition(value < 256);
        // For depths of 8 bits or fewer, a screen blend with 0 is skipped before any bounds check.
        if (value == 0) return;
    }
    if (isPacked() || p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) return;
    std::uint8_t* row = data + static_cast<std::int64_t>(p.y) * stride;
    // Blending uses only the low byte of value.
    std::int32_t v = static_cast<std::int32_t>(value & 0xFF);
    if (b == 8) {
        std::uint8_t& byte = row[p.x];
        if (mode == 0) byte = static_cast<std::uint8_t>(value);
        else if (mode == 1) { if (value > byte) byte = static_cast<std::uint8_t>(value); }
        else if (mode == 2) byte = static_cast<std::uint8_t>(screenBlend(byte, v));
        return;
    }
    if (b == 1) {
        std::uint8_t& byte = row[p.x >> 3];
        std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (p.x & 7));
        // At 1 bit, mode 2 acts like mode 0, because a zero value has already returned early.
        if (mode == 0 || mode == 2) byte = static_cast<std::uint8_t>(value ? (byte | mask) : (byte & ~mask));
        else if (mode == 1 && value) byte = static_cast<std::uint8_t>(byte | mask);
        return;
    }
    if (b == 4) {
        std::uint8_t& byte = row[p.x >> 1];
        bool odd = (p.x & 1) != 0;
        std::int32_t current = odd ? (byte & 0xF) : (byte >> 4);
        std::int32_t n = static_cast<std::int32_t>(value & 0xF);
        if (mode == 1) {
            if (n <= current) return;
        } else if (mode == 2) {
            if (odd) {
                // Nibbles are scaled to 0..255 before blending and scaled back afterwards. The odd
                // pixel uses 17 for both operands and is clamped to 15. The even pixel scales the
                // current nibble by 16.
                n = screenBlend(current * 17, n * 17) / 17;
                if (n > 15) n = 15;
            } else {
                n = screenBlend(current * 16, n * 17) / 16;
            }
        } else if (mode != 0) {
            // Unknown modes leave a 4-bit pixel untouched.
            return;
        }
        byte = odd ? static_cast<std::uint8_t>((byte & 0xF0) | (n & 0xF))
                   : static_cast<std::uint8_t>((byte & 0x0F) | ((n & 0xF) << 4));
        return;
    }
    std::uint64_t bit = static_cast<std::uint64_t>(p.x) * static_cast<std::uint64_t>(b);
    if (b > 8) {
        writeBits(row, bit, b, value);
        return;
    }
    std::uint32_t current = readBits(row, bit, b);
    std::uint32_t n = value;
    if (mode == 1) {
        if (current > n) n = current;
    } else if (mode == 2) {
        // The scale stretches small depths to 0..255 before blending. At 2 bits, for example, f =
        // 255/3 = 85. Any mode other than 1 or 2 simply writes value.
        std::int32_t f = 255 / static_cast<std::int32_t>(fullValue(b));
        n = static_cast<std::uint32_t>(screenBlend(static_cast<std::int32_t>(current) * f, v * f) / f);
    }
    writeBits(row, bit, b, n);
}

TError TIntensityMap::fill(TError& result, std::uint32_t value) {
    if (isPacked()) return result.set(OrvBase::kErrMapPacked);
    int b = bitsPerPixel();
    std::size_t bytes = static_cast<std::size_t>(dataLength());
    auto setAll = [&](std::uint32_t byte) { std::memset(data, static_cast<int>(byte & 0xFF), bytes); };
    // These cases write the low byte of value over every byte, row padding included.
    if (b == 8 || value == 0 || value == 0xFFFFFF) {
        setAll(value);
    } else if (b == 1) {
        setAll((value & 1) ? 0xFF : 0);
    } else if (b == 2) {
        std::uint32_t v = value & 3;
        // The 2-bit value is repeated four times per byte, so value 2 fills bytes with 0xAA.
        setAll(v | v << 2 | v << 4 | v << 6);
    } else if (b == 4) {
        std::uint32_t v = value & 0xF;
        setAll(v | v << 4);
    } else if (b == 16 || b == 24 || b == 32) {
        int n = b / 8;
        std::uint8_t pixelBytes[4] = {};
        bool same = true;
        for (int i = 0; i < n; ++i) {
            // The pixel is split into n bytes, most significant first. For example, 24-bit
            // 0x102030 becomes 10 20 30. When all the bytes are equal, one memset is enough.
            // Otherwise each pixel is copied separately and the row padding is left alone.
            pixelBytes[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
            if (pixelBytes[i] != pixelBytes[0]) same = false;
        }
        if (same) {
            setAll(pixelBytes[0]);
        } else {
            for (std::int32_t y = 0; y < height; ++y) {
                std::uint8_t* row = data + static_cast<std::int64_t>(y) * stride;
                for (std::int32_t x = 0; x < width; ++x) std::memcpy(row + static_cast<std::int64_t>(x) * n, pixelBytes, n);
            }
        }
    } else {
        // Remaining depths fall back to replacing one pixel at a time.
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) setPixel({x, y}, value, 0);
    }
    return result.set(0);
}

TError TIntensityMap::pack(TError& result) {
    if (isPacked()) return result.set(OrvBase::kErrMapPacked);
    // The packed stream must be strictly shorter than the raw rows. If it would reach
    // height*stride bytes, packing fails with kErrPackNoGain.
    std::int64_t n = std::int64_t{height} * stride - 1;
    if (n <= 0) return result.set(OrvBase::kErrPackNoGain);
    std::uint32_t subpixel = format & kMapSubpixel;
    // The subpixel flag is cleared while packing, and Restore sets it again on every return path,
    // including errors.
    format &= ~kMapSubpixel;
    struct Restore {
        std::uint32_t& format;
        std::uint32_t bit;
        ~Restore() { format |= bit; }
    } restore{format, subpixel};

    const int b = bitsPerPixel();
    const std::int32_t w = width;
    // Run lengths are stored as length minus one in L bits. For width 100, L is BitLength(99), and
    // a 30-pixel run is written as 29.
    const int L = BitLength(static_cast<std::uint32_t>(w > 0 ? w - 1 : 0));
    const std::uint32_t M = fullValue(b);
    const std::uint32_t B = backgroundValue();
    const bool colour = (format & kMapColour) != 0;

    auto* work = static_cast<std::uint8_t*>(Alloc(static_cast<int>(n)));
    // Holds the current row's pixel values, with non-yielded pixels replaced by the background
    // value.
    auto* row = static_cast<std::uint32_t*>(Alloc(static_cast<int>(std::int64_t{w > 0 ? w : 1} * 4)));
    if (!work || !row) {
        Free(work);
        Free(row);
        return result.set(OrvBase::kErrNoMemory);
    }
    work[0] = 0;
    TBitWriter writer(work, static_cast<std::size_t>(n));
    bool ok = true;
    for (std::int32_t y = 0; y < height && ok; ++y) {
        const std::uint8_t* src = data + static_cast<std::int64_t>(y) * stride;
        bool empty = true, full = true;
        for (std::int32_t x = 0; x < w; ++x) {
            std::uint32_t v = readBits(src, static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(b), b);
            bool yielded = colour || v != 0;
            // The last pixel of the map always counts as yielded: the last row is never empty.
            if (!yielded && y == height - 1 && x == w - 1) yielded = true;
            if (yielded) {
                empty = false;
                if (v != M) full = false;
            } else {
                full = false;
                v = B;
            }
            row[x] = v;
        }
        // A row whose raw bytes, padding included, match the row above is coded as the 3-bit 101,
        // ahead of the empty and full checks.
        if (y > 0 && std::memcmp(src, src - stride, static_cast<std::size_t>(stride)) == 0) {
            ok = writer.write(5, 3);
        } else if (empty) {
            // The header codes are 0, 100x, 101, 110 and 111, so no code is a prefix of another.
            // The code 1000 marks a row of only background, and 1001 marks a row where every pixel
            // holds the maximum value.
            ok = writer.write(8, 4);
        } else if (full) {
            ok = writer.write(9, 4);
        } else {
            // This estimates the run-coded size: the 3-bit header, L bits per run, and b bits per
            // literal pixel when b > 1. For 1-bit maps the runs alternate, so their values are
            // implied. For example, with w 16, b 1 and three runs, the cost is 3 + 3*4 = 15, which
            // is below 17, so the row is run-coded.
            std::int64_t cost = 3;
            for (std::int32_t x = 0; x < w;) {
                bool literal = row[x] != B;
                std::int32_t end = x + 1;
                while (end < w && (row[end] != B) == literal) ++end;
                cost += L;
                if (literal && b > 1) cost += std::int64_t{end - x} * b;
                x = end;
            }
            if (cost < std::int64_t{w} * b + 1) {
                // The code 110 says the first run is background and 111 says it is literal. Runs
                // then alternate between the two kinds.
                ok = writer.write(row[0] == B ? 6 : 7, 3);
                for (std::int32_t x = 0; x < w && ok;) {
                    bool literal = row[x] != B;
                    std::int32_t end = x + 1;
                    while (end < w && (row[end] != B) == literal) ++end;
                    ok = writer.write(static_cast<std::uint32_t>(end - x - 1), L);
                    if (literal && b > 1)
                        for (std::int32_t i = x; i < end && ok; ++i) ok = writer.write(row[i], b);
                    x = end;
                }
            } else {
                // Otherwise a single 0 bit is followed by every pixel as raw b-bit values.
                ok = writer.write(0, 1);
                for (std::int32_t x = 0; x < w && ok; ++x) ok = writer.write(row[x], b);
            }
        }
    }
    Free(row);
    // Any write that does not fit within the n-byte work buffer is reported as no gain, and the
    // map stays unchanged.
    if (!ok) {
        Free(work);
        return result.set(OrvBase::kErrPackNoGain);
    }
    std::size_t packed = writer.bytesUsed();
    // The trailer is read before data and format change, because its position depends on the plain
    // layout.
    std::uint32_t trailerValue = trailer();
    std::size_t extra = hasTrailer() ? 4 : 0;
    auto* buffer = static_cast<std::uint8_t*>(Alloc(static_cast<int>(packed + extra)));
    if (!buffer) {
        Free(work);
        return result.set(OrvBase::kErrNoMemory);
    }
    std::memcpy(buffer, work, packed);
    Free(work);
    Free(data);
    data = buffer;
    format |= kMapPacked;
    // As in create, stride now holds the packed byte length.
    stride = static_cast<std::int32_t>(packed);
    if (extra) {
        for (int i = 0; i < 4; ++i) data[packed + i] = static_cast<std::uint8_t>(trailerValue >> (24 - 8 * i));
    }
    return result.set(0);
}

std::uint32_t TIntensityMap::trailer() const {
    if (!hasTrailer()) return 0;
    // The trailer sits right after the pixel data and is stored big-endian.
    const std::uint8_t* p = data + dataLength();
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TError TIntensityMap::setTrailer(TError& result, std::uint32_t value) {
    if (!hasTrailer()) return result.set(OrvBase::kErrNoTrailer);
    // A zero trailer value is rejected by assertion.
    assertCondition(value != 0);
    std::uint8_t* p = data + dataLength();
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return result.set(0);
}

TError TIntensityMap::toSubpixel(TError& result) {
    if (isPacked()) return result.set(OrvBase::kErrMapPacked);
    // Only maps whose format is exactly 0 are converted. The width is divided by 3 and truncated,
    // so width 10 becomes 3, and converting back in fromSubpixel gives 9.
    if (format == 0) {
        width /= 3;
        format = 66;
    }
    return result.set(0);
}

TError TIntensityMap::fromSubpixel(TError& result) {
    if (isPacked()) return result.set(OrvBase::kErrMapPacked);
    if (format == 66) {
        width *= 3;
        format = 0;
    }
    return result.set(0);
}

// ---------------------------------------------------------------------------------------------
// Filters

bool TVerticalOverstrikeFilter::test(std::uint32_t key) const {
    // The key holds five 5-bit row groups, with row -2 at the top. Within each group, the leftmost
    // column is the high bit. Bit 0x1000 is the centre pixel itself, so inked pixels stay inked.
    if (key & 0x1000) return true;
    // Bit 0x20000 is the pixel directly above the centre. Its ink spreads down unless the masked
    // pattern matches.
    return (key & 0x20000) && (key & 0x739C0) != 0x701C0;
}

bool THorizontalOverstrikeFilter::test(std::uint32_t key) const {
    if (key & 0x1000) return true;
    // Bit 0x2000 is the pixel directly left of the centre. Its ink spreads right unless one of the
    // exception patterns matches.
    if (!(key & 0x2000)) return false;
    static constexpr std::uint32_t kExceptions[5][2] = {
        {0xE73800, 0xA52800}, {0x739C0, 0x52940}, {0x39CE, 0x294A}, {0x229C0, 0x22800}, {0x72880, 0x2880}};
    for (const auto& e : kExceptions)
        if ((key & e[0]) == e[1]) return false;
    return true;
}

// Builds a new 1-bit map over the rectangle given by filter.bounds. Each output pixel is inked
// when filter.test accepts the 5×5 neighbourhood centred on it.
TIntensityMap* TIntensityMap::applyFilter(TError& result, const MBitmapFilter& filter) const {
    result.set(0);
    if (format != 0) {
        result.set(OrvBase::kErrNotSupported);
        return nullptr;
    }
    TRect r = filter.bounds(width, height);
    // The bounds may differ from the map edges by at most 4 pixels on each side.
    assertCondition(r.left >= -4 && r.left <= 4 && r.top >= -4 && r.top <= 4 && r.right >= width - 4 &&
                    r.right <= width + 4 && r.bottom >= height - 4 && r.bottom <= height + 4);
    TIntensityMap* out = create(result, 0, r.width() > 0 ? r.width() : 0, r.height() > 0 ? r.height() : 0, 0, nullptr);
    if (!out) return nullptr;
    const std::int64_t rowBits = std::int64_t{stride} * 8;
    auto bit = [&](std::int32_t y, std::int64_t x) -> std::uint32_t {
        // Pixels outside the rows or beyond stride*8 bits read as blank. Row padding bits inside
        // the stride are read as they are.
        if (y < 0 || y >= height || x < 0 || x >= rowBits) return 0;
        return (data[static_cast<std::int64_t>(y) * stride + (x >> 3)] >> (7 - (x & 7))) & 1u;
    };
    auto column = [&](std::int32_t row, std::int64_t x) {
        std::uint32_t bits = 0;
        for (int i = 0; i < 5; ++i) bits |= bit(row - 2 + i, x) << (20 - 5 * i);
        return bits;
    };
    for (std::int32_t row = r.top; row < r.bottom; ++row) {
        // Five rows of five columns; each step shifts every group left by one column.
        std::uint32_t key = 0;
        for (std::int64_t x = std::int64_t{r.left} - 2; x <= std::int64_t{r.left} + 2; ++x)
            key = ((key << 1) & 0x1EF7BDEu) | column(row, x);
        for (std::int32_t c = r.left; c < r.right; ++c) {
            if (filter.test(key)) {
                std::int32_t ox = c - r.left, oy = row - r.top;
                out->data[static_cast<std::int64_t>(oy) * out->stride + (ox >> 3)] |=
                    static_cast<std::uint8_t>(0x80u >> (ox & 7));
            }
            // Shifting in column c+3 recentres the key on c+1 for the next step.
            key = ((key << 1) & 0x1EF7BDEu) | column(row, std::int64_t{c} + 3);
        }
    }
    return out;
}

TError TIntensityMap::overstrike(TError& result, const MBitmapFilter& filter) {
    assertCondition(format == 0);
    TIntensityMap* out = applyFilter(result, filter);
    if (!out) return result;
    Free(data);
    data = out->data;
    stride = out->stride;
    // out's data is cleared before the delete, so the buffer now held by this map is no longer
    // referenced by out.
    out->data = nullptr;
    delete out;
    return result;
}

TError TIntensityMap::overstrikeVertically(TError& result) { return overstrike(result, TVerticalOverstrikeFilter()); }
TError TIntensityMap::overstrikeHorizontally(TError& result) {
    return overstrike(result, THorizontalOverstrikeFilter());
}

void TIntensityMap::cleanUpSlits() {
    // Scanning stops one bit short of the row's bit width so that x+1 stays inside the row.
    const std::int64_t lastColumn = std::int64_t{stride} * 8 - 2;
    auto ink = [&](std::int32_t y, std::int64_t x) {
        return ((data[static_cast<std::int64_t>(y) * stride + (x >> 3)] >> (7 - (x & 7))) & 1u) != 0;
    };
    auto set = [&](std::int32_t y, std::int64_t x) {
        data[static_cast<std::int64_t>(y) * stride + (x >> 3)] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
    };
    auto slit = [&](std::int32_t y, std::int64_t x) { return ink(y, x - 1) && !ink(y, x) && ink(y, x + 1); };
    if (height > 4) {
        for (std::int32_t y = 2; y <= height - 3; ++y)
            for (std::int64_t x = 1; x <= lastColumn; ++x) {
                // This closes a vertical gap three pixels tall with ink on both sides and ink
                // above and below. It applies only when 2 or 3 of the four diagonal corners are
                // inked. Changes take effect in place, so later tests in the scan see pixels
                // filled earlier.
                if (!slit(y, x) || !slit(y - 1, x) || !slit(y + 1, x) || !ink(y - 2, x) || !ink(y + 2, x)) continue;
                int corners = ink(y - 2, x - 1) + ink(y - 2, x + 1) + ink(y + 2, x - 1) + ink(y + 2, x + 1);
                if (corners < 2 || corners > 3) continue;
                set(y - 1, x);
                set(y, x);
                set(y + 1, x);
            }
    }
    if (height >= 6) {
        for (std::int32_t y = 5; y <= height - 1; ++y)
            for (std::int64_t x = 1; x <= lastColumn; ++x) {
                auto bar = [&](std::int32_t yy) { return ink(yy, x - 1) && ink(yy, x) && ink(yy, x + 1); };
                // This closes a gap four pixels tall that lies between three-pixel-wide bars five
                // rows apart.
                if (!bar(y) || !bar(y - 5)) continue;
                if (!slit(y - 1, x) || !slit(y - 2, x) || !slit(y - 3, x) || !slit(y - 4, x)) continue;
                for (int i = 1; i <= 4; ++i) set(y - i, x);
            }
    }
}

TError TIntensityMap::embolden(TError& result, int horizontalSteps, int verticalSteps) {
    result.set(0);
    if (bitsPerPixel() != 1) return result.set(OrvBase::kErrNotSupported);
    // This path is taken only when format is exactly the packed flag, meaning a 1-bit packed map
    // with no other flags.
    bool wasPacked = format == kMapPacked;
    if (wasPacked) {
        TIntensityMap* plain = create(result, 0, width + 1, height, 0, nullptr);
        if (!plain) return result;
        // Every position the iterator yields is set to 1 in a plain map one pixel wider than this
        // one.
        TIntensityMapIterator it(*this, {0, 0}, nullptr, 255, nullptr, nullptr);
        while (it.next()) plain->setPixel(it.position(), 1, 0);
        Free(data);
        data = plain->data;
        stride = plain->stride;
        plain->data = nullptr;
        delete plain;
        format = 0;
    }
    // Each step applies the vertical pass and then the horizontal pass, each followed by slit
    // cleanup. The loop stops at the first error, since a nonzero TError tests true.
    for (int d = 0; (d < horizontalSteps || d < verticalSteps) && !result; ++d) {
        if (d < verticalSteps) {
            if (overstrikeVertically(result)) break;
            cleanUpSlits();
        }
        if (d < horizontalSteps) {
            if (overstrikeHorizontally(result)) break;
            cleanUpSlits();
        }
    }
    if (wasPacked) {
        TError packResult;
        // A repack failure is not reported, and the map then stays unplain... rather, it stays
        // unpacked.
        pack(packResult);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Palette registry

namespace {
OrvBase::TArray& paletteSlots() {
    // Each slot holds one palette pointer. A handle is a slot index plus 1, so 0 never names a
    // palette.
    static OrvBase::TArray slots(sizeof(const TPalette*));
    return slots;
}
}  // namespace

std::uint32_t RegisterPalette(TError& result, const TPalette* palette) {
    result.set(0);
    OrvBase::TArray& slots = paletteSlots();
    for (int i = 0; i < slots.count(); ++i) {
        auto** slot = static_cast<const TPalette**>(slots.at(i));
        // Freed slots are reused, lowest first, before the array grows.
        if (!*slot) {
            *slot = palette;
            return static_cast<std::uint32_t>(i) + 1;
        }
    }
    TError appended = slots.append(&palette);
    if (appended) {
        result.set(appended.code());
        return 0;
    }
    // After a successful append, the count equals the new slot's index plus 1.
    return static_cast<std::uint32_t>(slots.count());
}

void UnregisterPalette(std::uint32_t handle) {
    OrvBase::TArray& slots = paletteSlots();
    // Handles of 0 or beyond the table are ignored.
    if (handle == 0 || handle > static_cast<std::uint32_t>(slots.count())) return;
    *static_cast<const TPalette**>(slots.at(static_cast<int>(handle - 1))) = nullptr;
}

const TPalette* FindPalette(std::uint32_t handle) {
    OrvBase::TArray& slots = paletteSlots();
    // Returns null for handles that are unregistered or out of range.
    if (handle == 0 || handle > static_cast<std::uint32_t>(slots.count())) return nullptr;
    return *static_cast<const TPalette**>(slots.at(static_cast<int>(handle - 1)));
}

}  // namespace OrvRender
