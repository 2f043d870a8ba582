#include "imagecodecs/rangecoder.h"

#include "engine/MemReader.h"

namespace qov {

namespace {

// Takes every byte the reader still holds and moves its position past them.
void refillFromReader(RangeDecoder* rc) {
    const unsigned char* data = nullptr;
    int count = 0;
    rc->reader->GetData(&data, &count);
    rc->reader->Seek(rc->reader->Tell() + count);
    rc->input = data;
    rc->bytesLeft = count;
}

// No byte left: try the reader, else report exhaustion (to the callback too).
bool outOfInput(RangeDecoder* rc) {
    if (rc->bytesLeft > 0) return false;
    if (!rc->reader) return true;
    refillFromReader(rc);
    if (rc->bytesLeft > 0) return false;
    if (rc->exhausted && rc->userValue != 0) rc->exhausted(rc->userValue, static_cast<int>(kRcExhausted));
    return true;
}

int takeByte(RangeDecoder* rc) {
    --rc->bytesLeft;
    return *rc->input++;
}

std::uint32_t start(unsigned flags, RangeDecoder* rc) {
    if (flags & kRcNewStream) {
        if (outOfInput(rc)) return kRcExhausted;
        int b = takeByte(rc);
        rc->previousByte = b;
        rc->low = static_cast<std::uint32_t>(b) >> 1;
        rc->range = 128;
        return rcDecodeNormalize(rc);
    }
    if (rc->range > kRcBottom) return 0;
    return rcDecodeNormalize(rc);
}

// The lower part of the interval, floor(range / n) x c0, codes 0.
inline std::uint32_t decideBinary(const std::uint16_t* model, RangeDecoder* rc) {
    std::uint32_t r = rcBinarySplit(rc->range, model[0], model[1]);
    if (rc->low < r) {
        rc->range = r;
        return 0;
    }
    rc->low -= r;
    rc->range -= r;
    return 1;
}

inline std::uint32_t normalizeIfNeeded(RangeDecoder* rc) {
    return rc->range > kRcBottom ? 0 : rcDecodeNormalize(rc);
}

}  // namespace

void rcRescale(std::uint16_t* table, int n) {
    unsigned raw = 0, previous = 0;
    for (int i = n; i >= 1; --i) {
        raw += table[i];
        unsigned half = raw >> 1;
        if (half > previous) {
            table[i] = static_cast<std::uint16_t>(half - previous);
            previous = half;
        } else {
            table[i] = 1;
            ++previous;
        }
    }
    table[0] = static_cast<std::uint16_t>(previous);
}

std::uint32_t rcDecodeStart(const std::uint8_t* block, int length, unsigned flags, RangeDecoder* rc) {
    rc->reader = nullptr;
    rc->userValue = 0;
    rc->exhausted = nullptr;
    rc->input = block;
    rc->bytesLeft = length < 0 ? 0 : length;
    return start(flags, rc);
}

std::uint32_t rcDecodeStartReader(MemReader* reader, int userValue, RcExhaustedCallback callback,
                                  unsigned flags, RangeDecoder* rc) {
    rc->reader = reader;
    rc->userValue = userValue;
    rc->exhausted = callback;
    refillFromReader(rc);
    return start(flags, rc);
}

std::uint32_t rcDecodeNormalize(RangeDecoder* rc) {
    while (rc->range <= kRcBottom) {
        if (outOfInput(rc)) return kRcExhausted;
        std::uint32_t carried = (static_cast<std::uint32_t>(rc->previousByte) << 7) & 0xFFu;
        int b = takeByte(rc);
        rc->previousByte = b;
        rc->low = (rc->low << 8) | carried | (static_cast<std::uint32_t>(b) >> 1);
        rc->range <<= 8;
    }
    return 0;
}

std::uint32_t rcDecodeBinary(const std::uint16_t* model, RangeDecoder* rc) {
    return decideBinary(model, rc) | normalizeIfNeeded(rc);
}

std::uint32_t rcDecodeBinaryAdaptive(std::uint16_t* model, RangeDecoder* rc) {
    unsigned n = unsigned{model[0]} + model[1];
    std::uint32_t symbol = decideBinary(model, rc);
    ++model[symbol];
    if (n >= 254) {
        model[0] = static_cast<std::uint16_t>((model[0] + 1u) >> 1);
        model[1] = static_cast<std::uint16_t>((model[1] + 1u) >> 1);
    }
    return symbol | normalizeIfNeeded(rc);
}

std::uint32_t rcDecodeSymbolAdaptive(std::uint16_t* table, RangeDecoder* rc) {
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
    return static_cast<std::uint32_t>(i) | normalizeIfNeeded(rc);
}

std::uint32_t rcDecodeRawBit(RangeDecoder* rc, std::uint32_t value, int position) {
    std::uint32_t half = rc->range >> 1;
    if (rc->low < half) {
        rc->range = half;
        value |= std::uint32_t{1} << position;
    } else {
        rc->low -= half;
        rc->range -= half;
    }
    return value | normalizeIfNeeded(rc);
}

}  // namespace qov
