/*
 * Decodes the input side of a range coder that reads either a fixed block or a MemReader, whose
 * remaining bytes are taken in one go whenever the block runs dry. start primes low and range for
 * a new stream, and rcDecodeNormalize keeps shifting bytes in until range exceeds kRcBottom.
 * rcRescale halves a frequency table.
 */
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
    // The callback fires only when a reader ran dry, a callback is set and userValue is nonzero.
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
    // A resumed stream whose range is still above kRcBottom needs no bytes.
    if (rc->range > kRcBottom) return 0;
    return rcDecodeNormalize(rc);
}

}  // namespace

// Walks entries n down to 1, halving the running cumulative sum and keeping every entry at least
// 1; table[0] ends as the new total. Example: table[2]=3, table[1]=1 gives 1, 1 and table[0]=2.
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
    // A negative length is an empty block.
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
        // Each byte adds 7 bits: the previous byte's low bit becomes bit 7 here, so previous 0x01
        // and new 0x06 append 0x83.
        std::uint32_t carried = (static_cast<std::uint32_t>(rc->previousByte) << 7) & 0xFFu;
        int b = takeByte(rc);
        rc->previousByte = b;
        rc->low = (rc->low << 8) | carried | (static_cast<std::uint32_t>(b) >> 1);
        rc->range <<= 8;
    }
    return 0;
}

}  // namespace qov
