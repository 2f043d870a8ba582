// The range decoder fed in small blocks must decode exactly what it decodes from contiguous
// input. The first byte picks the block size, the next 64 bytes the decisions (cycled), the rest
// is the code stream.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "imagecodecs/rangecoder.h"

namespace {

struct Models {
    std::uint16_t binary[4][2];
    std::uint16_t table[9];
    Models() {
        for (auto& m : binary) m[0] = m[1] = 1;
        table[0] = 8;
        for (int i = 1; i <= 8; ++i) table[i] = 1;
    }
};

std::uint32_t decide(std::uint8_t op, Models& m, qov::RangeDecoder* rc) {
    switch (op % 4) {
        case 0: {
            const std::uint16_t fixed[2] = {static_cast<std::uint16_t>(1 + op / 4), static_cast<std::uint16_t>(1 + op % 7)};
            return qov::rcDecodeBinary(fixed, rc);
        }
        case 1: return qov::rcDecodeBinaryAdaptive(m.binary[(op / 4) % 4], rc);
        case 2: {
            std::uint32_t s = qov::rcDecodeSymbolAdaptive(m.table, rc);
            if (m.table[0] >= 0x3FFF) qov::rcRescale(m.table, 8);
            return s;
        }
        default: return qov::rcDecodeRawBit(rc, 0, op % 31);
    }
}

// Decodes with blocks of `block` bytes; stops at the first decision after which no input is left.
std::vector<std::uint32_t> decodeAll(const std::uint8_t* ops, std::size_t opCount, const std::uint8_t* stream,
                                     std::size_t size, std::size_t block) {
    std::vector<std::uint32_t> values;
    qov::RangeDecoder rc;
    std::memset(&rc, 0, sizeof rc);
    std::size_t position = 0;
    auto feed = [&](unsigned flags, std::uint32_t* value) {
        while (*value & qov::kRcExhausted) {
            std::size_t n = std::min(block, size - position);
            if (n == 0) return false;
            *value = (*value & ~qov::kRcExhausted) |
                     qov::rcDecodeStart(stream + position, static_cast<int>(n), flags, &rc);
            position += n;
            flags = 0;
        }
        return true;
    };
    std::uint32_t status = qov::kRcExhausted;
    if (!feed(qov::kRcNewStream, &status)) return values;
    Models m;
    for (std::size_t i = 0; i < 4096; ++i) {
        std::uint32_t v = decide(ops[i % opCount], m, &rc);
        values.push_back(v & ~qov::kRcExhausted);
        if (!feed(0, &v)) break;
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 + 64) return 0;
    std::size_t block = 1 + data[0] % 16;
    const std::uint8_t* ops = data + 1;
    const std::uint8_t* stream = data + 65;
    std::size_t streamSize = size - 65;
    if (decodeAll(ops, 64, stream, streamSize, block) != decodeAll(ops, 64, stream, streamSize, streamSize + 1))
        __builtin_trap();
    return 0;
}
