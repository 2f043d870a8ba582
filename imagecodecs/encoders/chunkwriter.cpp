/*
 * Lays chunks out for tests: bytes() writes the format's signature when asked, then each chunk in
 * the order it was added as a four-byte header (type byte, then the length as three big-endian
 * bytes, so bits above 23 are dropped) followed by its payload.
 */
#include "encoders/chunkwriter.h"

namespace qovenc {

void appendChunkHeader(Bytes& out, std::uint8_t typeByte, std::uint32_t length) {
    out.push_back(typeByte);
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

void appendBe16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

Chunk& ChunkWriter::add(int type, Bytes payload, bool critical) {
    // Bit 7 marks a critical chunk and only the low six bits of type survive, e.g. type 0x45 with
    // critical gives 0x80 | 0x05 = 0x85. The returned reference is invalidated by a later add if
    // the vector reallocates.
    chunks_.push_back(Chunk{static_cast<std::uint8_t>((critical ? 0x80 : 0) | (type & 0x3F)), std::move(payload), {}});
    return chunks_.back();
}

Bytes ChunkWriter::bytes(bool withSignature) const {
    Bytes out;
    if (withSignature) {
        const std::uint8_t* signature = qov::signatureOf(format_);
        out.assign(signature, signature + qov::kSignatureSize);
    }
    for (const Chunk& chunk : chunks_) {
        // A stated length replaces the payload size in the header only; the payload is still
        // written in full.
        appendChunkHeader(out, chunk.typeByte, chunk.length.value_or(static_cast<std::uint32_t>(chunk.payload.size())));
        out.insert(out.end(), chunk.payload.begin(), chunk.payload.end());
    }
    return out;
}

}  // namespace qovenc
