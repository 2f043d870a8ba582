/*
 * Implements the chunk-container helpers shared by the codecs and the QGI, QWI and
 * progressive-image methods built on them. Bytes move from a MemReader through a stack buffer into
 * a Writer. A short read gives kReadError and a refused write gives kOutOfMemory. The peek and
 * signature helpers put the reader back where they found it, so the caller can read the same bytes
 * again. The header-copy methods read chunks from the current position, which their image
 * constructors set to just past the signature.
 */
#include "imagecodecs/container.h"

#include <cstring>

#include "engine/MemReader.h"
#include "imagecodecs/services.h"
#include "imagecodecs/images.h"

namespace qov {

namespace {

// signatureOf indexes this table by the Format value, so the row order must follow the order of
// Format's enumerators.
constexpr std::uint8_t kSignatures[4][kSignatureSize] = {
    {0x89, 'Q', 'W', 'I', 0x0D, 0x0A, 0x1A, 0x0A},
    {0x89, 'Q', 'G', 'I', 0x0D, 0x0A, 0x1A, 0x0A},
    {0x89, 'Q', 'D', 'I', 0x0D, 0x0A, 0x1A, 0x0A},
    {0x89, 'Q', 'P', 'I', 0x0D, 0x0A, 0x1A, 0x0A},
};

// A short read counts as a mismatch. On a mismatch the reader always goes back to where it
// started. On a match it stays past the signature only when keepPositionOnMatch is set.
bool checkSignature(MemReader* reader, Format format, bool keepPositionOnMatch) {
    int position = reader->Tell();
    std::uint8_t bytes[kSignatureSize];
    bool match = readExactly(reader, bytes, kSignatureSize) &&
                 std::memcmp(bytes, signatureOf(format), kSignatureSize) == 0;
    if (!match || !keepPositionOnMatch) reader->Seek(position);
    return match;
}

// Writes a chunk's header and copies its payload; with clearFirstNibble the low nibble of the
// first payload byte is cleared on the way.
int copyChunk(MemReader* reader, Writer* writer, const ChunkHeader& header, bool clearFirstNibble) {
    if (!writer->Write(header.bytes, kChunkHeaderSize)) return kOutOfMemory;
    std::uint32_t length = header.length();
    // A zero-length chunk has no first byte, so nothing is read or changed. Otherwise the first
    // byte is written here and length is reduced by one, so that copyPayload does not write it a
    // second time.
    if (clearFirstNibble && length > 0) {
        std::uint8_t first;
        if (!readExactly(reader, &first, 1)) return kReadError;
        first &= 0xF0;
        if (!writer->Write(&first, 1)) return kOutOfMemory;
        --length;
    }
    // The rest of the payload goes in 256-byte pieces, the size of copyPayload's buffer.
    return copyPayload(reader, writer, length, 256);
}

// Copies the payload of the chunk whose header is at position, in pieces of at most 16 bytes.
int copyPayloadOfChunkAt(MemReader* reader, Writer* writer, int position) {
    reader->Seek(position);
    ChunkHeader header;
    if (!readChunkHeader(reader, &header)) return kReadError;
    return copyPayload(reader, writer, header.length(), 16);
}

}  // namespace

const std::uint8_t* signatureOf(Format format) { return kSignatures[static_cast<int>(format)]; }

bool readExactly(MemReader* reader, void* buffer, int n) { return reader->Read(buffer, n) == n; }

bool readChunkHeader(MemReader* reader, ChunkHeader* header) {
    return readExactly(reader, header->bytes, kChunkHeaderSize);
}

int skipChunkPayload(MemReader* reader, const ChunkHeader& header) {
    // The sum is taken in 64 bits so that Tell plus a 24-bit length cannot overflow. If the end
    // lies past Size the reader is not moved. An end exactly at Size is accepted.
    std::uint64_t end = static_cast<std::uint64_t>(reader->Tell()) + header.length();
    if (reader->Size() < end) return kReadError;
    reader->Seek(static_cast<int>(end));
    return kOk;
}

int skipChunk(MemReader* reader) {
    ChunkHeader header;
    if (!readChunkHeader(reader, &header)) return kReadError;
    return skipChunkPayload(reader, header);
}

int peekChunkType(MemReader* reader) {
    int position = reader->Tell();
    ChunkHeader header;
    // Gives -1 when fewer than a header's bytes remain. The position is restored in both cases.
    int type = readChunkHeader(reader, &header) ? header.type() : -1;
    reader->Seek(position);
    return type;
}

// Reads at most *left bytes and lowers *left by the count actually read. For example, with n = 100
// and *left = 40, up to 40 bytes are read and *left drops to 0; the next call then returns -1
// without reading.
int readBounded(MemReader* reader, void* buffer, int n, int* left) {
    int count = n < *left ? n : *left;
    int got = count > 0 ? reader->Read(buffer, count) : 0;
    if (got <= 0) return -1;
    *left -= got;
    return got;
}

// pieceSize must be at most 256, the size of piece. For example, n = 40 with pieceSize 16 is
// copied as 16, 16 and 8 bytes.
int copyPayload(MemReader* reader, Writer* writer, std::uint32_t n, int pieceSize) {
    std::uint8_t piece[256];
    while (n > 0) {
        int count = n < static_cast<std::uint32_t>(pieceSize) ? static_cast<int>(n) : pieceSize;
        if (!readExactly(reader, piece, count)) return kReadError;
        if (!writer->Write(piece, count)) return kOutOfMemory;
        n -= static_cast<std::uint32_t>(count);
    }
    return kOk;
}

// QWI and QDI stay past the signature on a match. QGI and QPI always rewind, and their
// constructors seek past it.
bool QwiCheckSignature(MemReader* reader) { return checkSignature(reader, Format::Qwi, true); }
bool QdiCheckSignature(MemReader* reader) { return checkSignature(reader, Format::Qdi, true); }
bool QgiCheckSignature(MemReader* reader) { return checkSignature(reader, Format::Qgi, false); }
bool QpiCheckSignature(MemReader* reader) { return checkSignature(reader, Format::Qpi, false); }

void* HeapObject::operator new(std::size_t size) noexcept { return heapAlloc(size); }
void HeapObject::operator delete(void* block) noexcept { heapFree(block); }

// Progressive state: 0 initially, 1 once advanced.

int QovProgressiveImage::SetState(int value) {
    // Only 0 and 1 are accepted, and the state is left unchanged otherwise.
    if (value < 0 || value > 1) return kOutOfRange;
    state_ = value;
    return kOk;
}

int QovProgressiveImage::AdvanceState() {
    // The change is one-way: once the state is 1, this leaves it at 1.
    if (state_ == 0) state_ = 1;
    return kOk;
}

// QGI

QovqgiImage::QovqgiImage(MemoryManager* memory, MemReader* reader) : QovProgressiveImage(memory, reader) {
    reader->Seek(kSignatureSize);
}

int QovqgiImage::GetNextLevel() {
    // Level numbers count up from firstLevel_. After pieceLevelCount_ levels this gives -1.
    return currentLevelIndex_ < pieceLevelCount_ ? firstLevel_ + currentLevelIndex_ : -1;
}

int QovqgiImage::peekNextChunkType(int* type) {
    *type = peekChunkType(GetMemReader());
    return *type < 0 ? kReadError : kOk;
}

int QovqgiImage::CopyMetadataChunk(Writer* writer) {
    return hasMetadata_ ? copyPayloadOfChunkAt(GetMemReader(), writer, metadataPosition_) : kOk;
}

int QovqgiImage::CopyHeaderChunks(Writer* writer) {
    // The image header's payload is taken as 9 bytes and written after the chunk header unchanged.
    constexpr int kImageHeader = 2, kLevelData = 4, kImageHeaderPayload = 9;
    MemReader* reader = GetMemReader();
    if (!writer->Write(signatureOf(Format::Qgi), kSignatureSize)) return kOutOfMemory;
    for (;;) {
        ChunkHeader header;
        if (!readChunkHeader(reader, &header)) return kReadError;
        int status;
        if (header.type() == kImageHeader) {
            std::uint8_t payload[kImageHeaderPayload];
            if (!readExactly(reader, payload, kImageHeaderPayload)) return kReadError;
            if (!writer->Write(header.bytes, kChunkHeaderSize) || !writer->Write(payload, kImageHeaderPayload))
                return kOutOfMemory;
            status = kOk;
        } else if (header.type() == kLevelData) {
            // Stepping back over the header leaves the reader at the level-data chunk, so decoding
            // can start from it.
            reader->Seek(reader->Tell() - kChunkHeaderSize);
            return kOk;
        } else if (header.critical()) {
            status = copyChunk(reader, writer, header, false);
        } else {
            // Ancillary chunks are skipped, so the output holds only the signature and the
            // critical chunks.
            status = skipChunkPayload(reader, header);
        }
        if (status != kOk) return status;
    }
}

// QWI

QovqwiImage::QovqwiImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {
    reader->Seek(kSignatureSize);
}

int QovqwiImage::CopyMetadataChunk(Writer* writer) {
    return hasAncillary_ ? copyPayloadOfChunkAt(GetMemReader(), writer, ancillaryPosition_) : kOk;
}

int QovqwiImage::CopyHeaderChunks(Writer* writer) {
    constexpr int kPieceMarker = 0, kImageHeader = 2, kDataV1 = 20, kDataV2 = 21;
    MemReader* reader = GetMemReader();
    if (!writer->Write(signatureOf(Format::Qwi), kSignatureSize)) return kOutOfMemory;
    for (;;) {
        ChunkHeader header;
        if (!readChunkHeader(reader, &header)) return kReadError;
        int type = header.type();
        int status;
        if (type == kDataV1 || type == kDataV2) {
            reader->Seek(reader->Tell() - kChunkHeaderSize);
            return kOk;
        } else if (type == kPieceMarker) {
            // The piece marker is copied with the low nibble of its first payload byte cleared.
            status = copyChunk(reader, writer, header, true);
        } else if (type == kImageHeader || header.critical()) {
            status = copyChunk(reader, writer, header, false);
        } else {
            status = skipChunkPayload(reader, header);
        }
        if (status != kOk) return status;
    }
}

}  // namespace qov
