// Test-side range encoder mirroring the codecs' range decoder exactly: a carry-propagating byte
// encoder over a 31-bit low with a pending byte and a count of deferred 0xFF bytes. It emits no
// header byte (the decoder reads none), and finish() emits the pending byte, its deferred run
// and the four bytes of low, which is exactly what the decoder consumes.
#pragma once

#include <cstdint>
#include <vector>

namespace qovenc {

class RangeEncoder {
public:
    void encodeBinary(std::uint16_t c0, std::uint16_t c1, int bit);
    void encodeBinaryAdaptive(std::uint16_t* model, int bit);
    // Symbol i (1-based) of an adaptive table, updated as the decoder updates it; its count must
    // not be 0.
    void encodeSymbolAdaptive(std::uint16_t* table, int symbol);
    // Bit 1 takes the lower half of the interval.
    void encodeRawBit(int bit);
    // Flushes and hands out the stream; the encoder starts afresh.
    std::vector<std::uint8_t> finish();

private:
    void normalize();
    void shiftLow();
    void emit(int byte) { out_.push_back(static_cast<std::uint8_t>(byte)); }

    std::uint32_t low_ = 0;  // 31 bits plus a carry in bit 31
    std::uint32_t range_ = 0x80000000u;
    int pending_ = -1;
    std::uint32_t ffRun_ = 0;
    std::vector<std::uint8_t> out_;
};

}  // namespace qovenc
