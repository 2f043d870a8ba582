// Test-side writer of the chunk container: a signature and a list of chunks that tests may
// change (type byte, stated length) before serialising.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "imagecodecs/container.h"

namespace qovenc {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::uint8_t typeByte;                 // bit 7 critical, bits 0..5 type
    Bytes payload;
    std::optional<std::uint32_t> length;  // stated length, when it should differ from the payload's
};

class ChunkWriter {
public:
    explicit ChunkWriter(qov::Format format) : format_(format) {}
    Chunk& add(int type, Bytes payload, bool critical = false);
    std::vector<Chunk>& chunks() { return chunks_; }
    // The signature (unless omitted) and every chunk.
    Bytes bytes(bool withSignature = true) const;

private:
    qov::Format format_;
    std::vector<Chunk> chunks_;
};

// Serialises one chunk header.
void appendChunkHeader(Bytes& out, std::uint8_t typeByte, std::uint32_t length);
void appendBe16(Bytes& out, unsigned value);

}  // namespace qovenc
