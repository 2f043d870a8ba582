// Bit streams of packed glyph images: most significant bit first, the first bit is bit 7 of the
// first byte. The reader is bounded by the data it was given: bits past the end read as 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrvRender {

// Number of bits from the highest set bit down to bit 0, at least 1.
inline int BitLength(std::uint32_t v) {
    int n = 1;
    while (v >> n) ++n;
    return n;
}

class TBitReader {
public:
    TBitReader() = default;
    TBitReader(const std::uint8_t* data, std::size_t bytes) : data_(data), bytes_(bytes) {}

    // n in 1..32.
    std::uint32_t read(int n) {
        std::uint64_t byte = bit_ >> 3;
        unsigned shift = static_cast<unsigned>(bit_ & 7);
        std::uint64_t window;
        if (byte + 8 <= bytes_) {
            const std::uint8_t* p = data_ + byte;
            window = (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) | (std::uint64_t{p[2]} << 40) |
                     (std::uint64_t{p[3]} << 32) | (std::uint64_t{p[4]} << 24) | (std::uint64_t{p[5]} << 16) |
                     (std::uint64_t{p[6]} << 8) | std::uint64_t{p[7]};
        } else {
            window = 0;
            for (int i = 0; i < 8; ++i) {
                std::uint64_t at = byte + static_cast<std::uint64_t>(i);
                window = (window << 8) | (at < bytes_ ? data_[at] : 0u);
            }
        }
        bit_ += static_cast<std::uint64_t>(n);
        return static_cast<std::uint32_t>((window << shift) >> (64 - n));
    }
    std::uint32_t readBit() {
        std::uint64_t byte = bit_ >> 3;
        std::uint32_t b = byte < bytes_ ? (data_[byte] >> (7 - (bit_ & 7))) & 1u : 0u;
        ++bit_;
        return b;
    }
    void skip(std::uint64_t n) { bit_ += n; }
    std::uint64_t bitPosition() const { return bit_; }
    void seekBit(std::uint64_t bit) { bit_ = bit; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t bit_ = 0;
};

class TBitWriter {
public:
    // The caller clears the first byte; later bytes are cleared as the writer reaches them.
    TBitWriter(std::uint8_t* data, std::size_t bytes) : data_(data), bytes_(bytes) {}

    // Writes the low n bits of value (n in 0..32); false as soon as a bit does not fit.
    bool write(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            std::uint64_t byte = bit_ >> 3;
            if (byte >= bytes_) return false;
            unsigned shift = static_cast<unsigned>(bit_ & 7);
            if (shift == 0 && bit_ != 0) data_[byte] = 0;
            if ((value >> i) & 1u) data_[byte] = static_cast<std::uint8_t>(data_[byte] | (0x80u >> shift));
            ++bit_;
        }
        return true;
    }
    // Bytes touched so far (a partly filled last byte counts).
    std::size_t bytesUsed() const { return static_cast<std::size_t>((bit_ + 7) >> 3); }

private:
    std::uint8_t* data_;
    std::size_t bytes_;
    std::uint64_t bit_ = 0;
};

}  // namespace OrvRender
