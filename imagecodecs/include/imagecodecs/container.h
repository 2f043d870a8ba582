// The container shared by the four formats: an 8-byte signature, then chunks of a 4-byte
// big-endian header (bit 31 critical, bits 24..29 type, bits 0..23 payload length) and a payload.
// Also the common part of every image object and the codecs' result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagecodecs/codec.h"

class MemReader;
class Writer;

namespace qov {

// Result codes of the image objects' operations.
enum Result : int {
    kOk = 0,
    kOutOfMemory = 1,  // also: a Writer refused bytes
    kReadError = 2,    // a short read, or a chunk running past the end of the data
    kOutOfRange = 4,
    kNothingLeft = 5,
    kFormatError = 6,
    kQpiNoImageHeader = 11,
    kQpiBadImageHeader = 12,
    kQpiSecondPalette = 13,
    kQpiUnknownImageChunk = 14,
    kQpiBadFrameHeader = 15,
    kQpiFramePaletteInGreyRamp = 16,
    kQpiUnknownFrameChunk = 17,
    kQpiTransparencyTooLong = 20,
    kQpiBadPalette = 29,
};

// Working-memory cap against decompression bombs: an image whose decode needs more than this
// many bytes of working memory (the caller's output buffer included, since it is sized from the
// reported dimensions) is refused by the header pass. 64 MiB admits 4096 x 4096 RGBA.
inline constexpr std::uint64_t kWorkingMemoryCap = std::uint64_t{64} << 20;

enum class Format { Qwi, Qgi, Qdi, Qpi };

inline constexpr int kSignatureSize = 8;
inline constexpr int kChunkHeaderSize = 4;
inline constexpr std::uint32_t kMaxChunkLength = 0xFFFFFF;

// The format's signature: 0x89, the format word, 0x0D 0x0A 0x1A 0x0A.
const std::uint8_t* signatureOf(Format format);

struct ChunkHeader {
    std::uint8_t bytes[kChunkHeaderSize];
    bool critical() const { return (bytes[0] & 0x80) != 0; }
    int type() const { return bytes[0] & 0x3F; }
    std::uint32_t length() const {
        return (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    }
};

inline std::uint16_t readBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Reads exactly n bytes (false on a short read).
bool readExactly(MemReader* reader, void* buffer, int n);
// Reads the next chunk header (false when fewer than 4 bytes are left).
bool readChunkHeader(MemReader* reader, ChunkHeader* header);
// Skips the payload of a chunk whose header was just read: kOk, or kReadError when the payload
// runs past the end of the data.
int skipChunkPayload(MemReader* reader, const ChunkHeader& header);
// Reads a chunk header and skips its payload.
int skipChunk(MemReader* reader);
// The type of the next chunk without consuming anything, or -1 when fewer than 4 bytes are left.
int peekChunkType(MemReader* reader);
// Reads at most n bytes and at most *left, lowering *left by the count read: the count, or -1
// when nothing was read.
int readBounded(MemReader* reader, void* buffer, int n, int* left);
// Copies n payload bytes to the writer in pieces of at most pieceSize: kOk, kReadError, kOutOfMemory.
int copyPayload(MemReader* reader, Writer* writer, std::uint32_t n, int pieceSize);

// Signature tests. QWI and QDI leave the reader past a matching signature; QGI and QPI always
// restore the position. A mismatch always restores it.
bool QwiCheckSignature(MemReader* reader);
bool QdiCheckSignature(MemReader* reader);
bool QgiCheckSignature(MemReader* reader);
bool QpiCheckSignature(MemReader* reader);

// Image objects are allocated with a new that answers null instead of throwing; their blocks come
// from the main heap.
struct HeapObject {
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

// The common part of every image object: the allocator and the reader given to Birth, borrowed.
class QovcfiImage : public HeapObject {
public:
    QovcfiImage(MemoryManager* memory, MemReader* reader) : memory_(memory), reader_(reader) {}
    ~QovcfiImage() {}
    MemoryManager* GetMemoryManager() const { return memory_; }
    MemReader* GetMemReader() const { return reader_; }

private:
    MemoryManager* memory_;
    MemReader* reader_;
};

// The progressive-image interface; QovqgiImage is its only derived class. The virtual operations
// and their order are the object's interface towards the engine.
class QovProgressiveImage : public QovcfiImage {
public:
    QovProgressiveImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {}

    virtual int DefaultOne() { return 1; }
    virtual bool OverridableQuery() = 0;
    virtual bool FalseQuery() { return false; }
    virtual bool ForwardOverridableQuery() { return OverridableQuery(); }
    virtual bool ForwardFalseQuery() { return FalseQuery(); }
    virtual int DefaultMinusOne() { return -1; }
    virtual int DefaultZero() { return 0; }
    virtual int SetState(int value);
    virtual int TestStateInitial() { return state_ != 0 ? kNothingLeft : kOk; }
    virtual int AdvanceState();
    virtual int GetLevelCount() = 0;
    virtual bool HasMetadataChunk() = 0;
    virtual int CopyMetadataChunk(Writer* writer) = 0;
    virtual int CopyHeaderChunks(Writer* writer) = 0;
    virtual int GetNextLevel() = 0;

    int state() const { return state_; }

protected:
    ~QovProgressiveImage() {}

private:
    int state_ = 0;
};

}  // namespace qov
