/*
 * Carry-propagating range encoder: low_ keeps 31 bits, and bit 31 is the carry out. Output bytes
 * are held back in pending_, plus a count of deferred 0xFF bytes, until no carry can reach them.
 * Each coding method narrows [low_, low_+range_) and renormalises; finish flushes and resets the
 * encoder.
 */
#include "encoders/rangeencoder.h"

#include <cassert>

#include "imagecodecs/rangecoder.h"

namespace qovenc {

void RangeEncoder::shiftLow() {
    // A top byte other than 0xFF, or a carry, releases every byte held, and a carry turns each
    // deferred 0xFF into 0x00. Pending 0x3A with two 0xFF and a carry emits 0x3B, 0x00, 0x00.
    if (low_ < 0x7F800000u || low_ >= 0x80000000u) {
        int carry = static_cast<int>(low_ >> 31);
        assert(pending_ >= 0 || carry == 0);
        if (pending_ >= 0) emit(pending_ + carry);
        for (; ffRun_ > 0; --ffRun_) emit((0xFF + carry) & 0xFF);
        pending_ = static_cast<int>((low_ >> 23) & 0xFF);
    } else {
        ++ffRun_;  // a 0xFF that a later carry may still turn into 0x00
    }
    low_ = (low_ << 8) & 0x7FFFFFFFu;
}

void RangeEncoder::normalize() {
    while (range_ <= qov::kRcBottom) {
        shiftLow();
        range_ <<= 8;
    }
}

void RangeEncoder::encodeBinary(std::uint16_t c0, std::uint16_t c1, int bit) {
    std::uint32_t r = qov::rcBinarySplit(range_, c0, c1);
    if (bit == 0) {
        range_ = r;
    } else {
        low_ += r;
        range_ -= r;
    }
    normalize();
}

void RangeEncoder::encodeBinaryAdaptive(std::uint16_t* model, int bit) {
    // Sum taken before the update; once it reaches 254, both counts halve rounding up, so a count
    // of 1 stays 1.
    unsigned n = unsigned{model[0]} + model[1];
    encodeBinary(model[0], model[1], bit);
    ++model[bit];
    if (n >= 254) {
        model[0] = static_cast<std::uint16_t>((model[0] + 1u) >> 1);
        model[1] = static_cast<std::uint16_t>((model[1] + 1u) >> 1);
    }
}

void RangeEncoder::encodeSymbolAdaptive(std::uint16_t* table, int symbol) {
    std::uint32_t total = table[0];
    assert(table[symbol] != 0);
    table[0] = static_cast<std::uint16_t>(total + 1);
    std::uint32_t r = range_ / total;
    // Symbol 1 sits at the top of the range, with later symbols below it. With counts {1, 2, 1}
    // (total 4), symbol 2 gets [r, 3r) and symbol 1 everything from 3r up, remainder included.
    std::uint32_t upper = total, lower = total - table[1];
    for (int i = 2; i <= symbol; ++i) {
        upper = lower;
        lower -= table[i];
    }
    ++table[symbol];
    low_ += r * lower;
    range_ = upper < total ? r * (upper - lower) : range_ - r * lower;
    normalize();
}

void RangeEncoder::encodeRawBit(int bit) {
    std::uint32_t half = range_ >> 1;
    // Unlike encodeBinary, a 1 takes the lower half.
    if (bit) {
        range_ = half;
    } else {
        low_ += half;
        range_ -= half;
    }
    normalize();
}

std::vector<std::uint8_t> RangeEncoder::finish() {
    // Four shifts push all of low_ out, and no carry can follow, so the held bytes go out
    // unchanged.
    for (int i = 0; i < 4; ++i) shiftLow();
    if (pending_ >= 0) emit(pending_);
    for (; ffRun_ > 0; --ffRun_) emit(0xFF);
    std::vector<std::uint8_t> out;
    out.swap(out_);
    *this = RangeEncoder();
    return out;
}

}  // namespace qovenc
