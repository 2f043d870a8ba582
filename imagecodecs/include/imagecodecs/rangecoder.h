// The byte-wise range decoder shared by the codecs: a 31-bit code window, a new byte whenever the
// range falls to 2^23 or below, input read one bit out of step with the byte boundaries. Every
// primitive reports (bit 31 of its result) when renormalisation ran out of input; decoding
// resumes exactly where it stopped once the next input block is handed in (rcDecodeStart with
// flags 0).
#pragma once

#include <array>
#include <cstdint>

class MemReader;

namespace qov {

inline constexpr std::uint32_t kRcExhausted = 0x80000000u;
inline constexpr unsigned kRcNewStream = 0x8000u;
inline constexpr std::uint32_t kRcBottom = 0x800000u;  // renormalise while range <= this

using RcExhaustedCallback = void (*)(int userValue, int code);

struct RangeDecoder {
    std::uint32_t low;
    std::uint32_t range;
    int previousByte;
    const std::uint8_t* input;
    int bytesLeft;
    MemReader* reader;
    int userValue;
    RcExhaustedCallback exhausted;
};

// Shift s(n) = ceil(log2 n) - 1 and reciprocal floor(2^(32 + s) / n) + 1 for n = 2..256; entries
// 0 and 257 are 0, entry 1 is 0x80000001 with shift 0.
inline constexpr int kRcTableSize = 258;

constexpr std::uint8_t rcShiftOf(unsigned n) {
    if (n < 2 || n > 256) return 0;
    unsigned bits = 0;
    while ((1u << bits) < n) ++bits;
    return static_cast<std::uint8_t>(bits - 1);
}

constexpr std::uint32_t rcReciprocalOf(unsigned n) {
    if (n == 1) return 0x80000001u;
    if (n < 2 || n > 256) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << (32 + rcShiftOf(n))) / n + 1);
}

template <typename T, T (*F)(unsigned)>
constexpr std::array<T, kRcTableSize> rcMakeTable() {
    std::array<T, kRcTableSize> table{};
    for (unsigned n = 0; n < kRcTableSize; ++n) table[n] = F(n);
    return table;
}

inline constexpr std::array<std::uint32_t, kRcTableSize> kRcReciprocal =
    rcMakeTable<std::uint32_t, rcReciprocalOf>();
inline constexpr std::array<std::uint8_t, kRcTableSize> kRcShift = rcMakeTable<std::uint8_t, rcShiftOf>();

// floor(range / (c0 + c1)) (rarely one more) times c0, without a division. c0 + c1 <= 257.
constexpr std::uint32_t rcBinarySplit(std::uint32_t range, std::uint16_t c0, std::uint16_t c1) {
    unsigned n = unsigned{c0} + c1;
    std::uint32_t unit =
        static_cast<std::uint32_t>((std::uint64_t{range} * kRcReciprocal[n]) >> 32) >> kRcShift[n];
    return unit * c0;
}

// Halves an adaptive table of n counts (entries 1..n) cumulatively; every count stays at least 1
// and entry 0 becomes the new total.
void rcRescale(std::uint16_t* table, int n);

std::uint32_t rcDecodeStart(const std::uint8_t* block, int length, unsigned flags, RangeDecoder* rc);
std::uint32_t rcDecodeStartReader(MemReader* reader, int userValue, RcExhaustedCallback callback,
                                  unsigned flags, RangeDecoder* rc);
std::uint32_t rcDecodeNormalize(RangeDecoder* rc);

// The decoding primitives, inline: they sit on the innermost loops of the decoders.

// The lower part of the interval, floor(range / n) x c0, codes 0.
inline std::uint32_t rcDecideBinary(const std::uint16_t* model, RangeDecoder* rc) {
    std::uint32_t r = rcBinarySplit(rc->range, model[0], model[1]);
    if (rc->low < r) {
        rc->range = r;
        return 0;
    }
    rc->low -= r;
    rc->range -= r;
    return 1;
}

inline std::uint32_t rcNormalizeIfNeeded(RangeDecoder* rc) {
    return rc->range > kRcBottom ? 0 : rcDecodeNormalize(rc);
}

inline std::uint32_t rcDecodeBinary(const std::uint16_t* model, RangeDecoder* rc) {
    return rcDecideBinary(model, rc) | rcNormalizeIfNeeded(rc);
}

inline std::uint32_t rcDecodeBinaryAdaptive(std::uint16_t* model, RangeDecoder* rc) {
    unsigned n = unsigned{model[0]} + model[1];
    std::uint32_t symbol = rcDecideBinary(model, rc);
    ++model[symbol];
    if (n >= 254) {
        model[0] = static_cast<std::uint16_t>((model[0] + 1u) >> 1);
        model[1] = static_cast<std::uint16_t>((model[1] + 1u) >> 1);
    }
    return symbol | rcNormalizeIfNeeded(rc);
}

inline std::uint32_t rcDecodeSymbolAdaptive(std::uint16_t* table, RangeDecoder* rc) {
    std::uint32_t total = table[0];
    table[0] = static_cast<std::uint16_t>(total + 1);
    std::uint32_t r = rc->range / total;
    std::uint32_t q = rc->low / r;
    int i = 1;
    std::uint32_t upper = total;
    std::uint32_t lower = total - table[1];
    while (lower > q) {
        upper = lower;
        ++i;
        lower -= table[i];
    }
    ++table[i];
    rc->low -= r * lower;
    rc->range = upper < total ? r * (upper - lower) : rc->range - r * lower;
    return static_cast<std::uint32_t>(i) | rcNormalizeIfNeeded(rc);
}

inline std::uint32_t rcDecodeRawBit(RangeDecoder* rc, std::uint32_t value, int position) {
    std::uint32_t half = rc->range >> 1;
    if (rc->low < half) {
        rc->range = half;
        value |= std::uint32_t{1} << position;
    } else {
        rc->low -= half;
        rc->range -= half;
    }
    return value | rcNormalizeIfNeeded(rc);
}

}  // namespace qov
