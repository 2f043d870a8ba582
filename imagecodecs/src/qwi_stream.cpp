// QWI: the image object and the decode stream's chunk layer (signature, chunk loop, piece markers,
// image header, custom weights, data-chunk dispatch).
#include <cstring>
#include <new>

#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qwi.h"

namespace qov {

namespace {

// Chunk type codes compared against ChunkHeader::type() in both chunk loops;
// DecodeImageInformation rejects any other critical type, while Decode skips every other type by
// its length.
enum ChunkType { kPieceMarker = 0, kImageHeader = 2, kCustomWeights = 4, kDataV1 = 20, kDataV2 = 21 };

}  // namespace

// Two built-in rows of per-band weights; the stream constructor copies both into weightSets[0] and
// weightSets[1], and weightSelector picks the row used when dequantising.
const std::int32_t kQwiWeights[2][kQwiMaxBands] = {
    {1109891, 559291, 559291, 281838, 274163, 274163, 136269, 130862, 130862, 63386, 66276, 66276, 34092},
    {1109891, 1109891, 1109891, 559291, 559291, 559291, 136269, 274163, 274163, 136269, 130862, 130862, 63386},
};

// ---- image object ----

unsigned QovqwiImage::GetDataSize() { return GetMemReader()->Size(); }

// Clamps the request to the bytes between the current position and the end, so a read near the end
// returns fewer bytes instead of asking the reader for more than it holds.
int QovqwiImage::ReadData(void* buffer, int n) {
    MemReader* reader = GetMemReader();
    int left = static_cast<int>(reader->Size()) - reader->Tell();
    return reader->Read(buffer, n < left ? n : left);
}

// Scans chunks from the reader's current position up to the first data chunk, taking the piece
// marker and image header fields and recording ancillary chunks, then derives the resolution level
// and output size from them.
int QovqwiImage::DecodeImageInformation() {
    MemReader* reader = GetMemReader();
    int result = kOk;
    bool markerSeen = false;
    for (;;) {
        ChunkHeader header;
        // Running out of data before any data chunk leaves kReadError, which the check after the
        // loop may still accept.
        if (!readChunkHeader(reader, &header)) {
            result = kReadError;
            break;
        }
        int type = header.type();
        if (type == kPieceMarker) {
            std::uint8_t b[2];
            if (!readExactly(reader, b, 2)) {
                result = kReadError;
                break;
            }
            // High nibble is the piece's first part and low nibble its part count; only the last
            // marker read is kept.
            pieceStart_ = b[0] >> 4;
            piecePartCount_ = b[0] & 0x0F;
            markerSeen = true;
        } else if (type == kImageHeader) {
            std::uint8_t b[14];
            if (!readExactly(reader, b, 14)) {
                result = kReadError;
                break;
            }
            // Big-endian width and height in bytes 0-3; byte 6 packs the component count (top two
            // bits), colour transform (next three) and level count (low three), e.g. 0xDA gives 3,
            // 3 and 2.
            width_ = readBe16(b);
            height_ = readBe16(b + 2);
            componentCount_ = b[6] >> 6;
            colourTransform_ = (b[6] >> 3) & 7;
            levels_ = b[6] & 7;
            headerByte7_ = b[7];
        } else if (type == kDataV1 || type == kDataV2) {
            // Steps back over the header just read, so the data chunk is the next thing read from
            // this position.
            reader->Seek(reader->Tell() - kChunkHeaderSize);
            break;
        } else if (header.critical()) {
            result = kFormatError;
            break;
        } else {
            int position = reader->Tell();
            // The chunk's start (its header) is recorded before the bounds check, then the body is
            // skipped by its length; a length running past the end of the data ends the scan as a
            // read error.
            rememberAncillaryChunk(position - kChunkHeaderSize);
            if (reader->Size() < static_cast<unsigned>(position) + header.length()) {
                result = kReadError;
                break;
            }
            reader->Seek(position + static_cast<int>(header.length()));
        }
    }
    // Running out of data is accepted only when a marker announced zero parts; reaching a data
    // chunk is accepted only if a piece marker came before it.
    if (result == kReadError && markerSeen && piecePartCount_ == 0) result = kOk;
    else if (result == kOk && !markerSeen) result = kFormatError;
    if (result != kOk) return result;

    // Level 1 is full size; each pass halves both output sides rounding up (101 gives 51) and
    // counts one more level, stopping at levels_ + 1 or when the halved width falls below width_.
    resolutionLevel_ = 1;
    outputWidth_ = width_;
    outputHeight_ = height_;
    while (resolutionLevel_ < levels_ + 1) {
        int halfWidth = (outputWidth_ + 1) / 2, halfHeight = (outputHeight_ + 1) / 2;
        if (halfWidth < width_) break;
        ++resolutionLevel_;
        outputWidth_ = static_cast<std::uint16_t>(halfWidth);
        outputHeight_ = static_cast<std::uint16_t>(halfHeight);
    }
    return kOk;
}

// Decodes every chunk from the start of the data into a new stream; the caller gets the stream
// only when Decode returns 0 or 1, otherwise it is destroyed and code 4 maps to kOutOfMemory, any
// other code to kFormatError.
int QovqwiImage::OpenDecodeStream(QWIDecodeStream** out) {
    *out = nullptr;
    QWIDecodeStream* stream = QWIDecodeStream::Create(GetMemoryManager());
    if (stream == nullptr) return kOutOfMemory;
    MemReader* reader = GetMemReader();
    // Rewinds because DecodeImageInformation leaves the reader at the first data chunk, while
    // Decode must read the signature first.
    reader->Seek(0);
    int r = stream->Decode(reader);
    if (r == 0 || r == 1) {
        *out = stream;
        return kOk;
    }
    QWIDecodeStream::Destroy(stream);
    return r == 4 ? kOutOfMemory : kFormatError;
}

// Opens and decodes a stream, reconstructs the whole image at the level DecodeImageInformation
// chose and writes RGB; a failed write is treated as code 4 and so reported as kOutOfMemory.
int QovqwiImage::DecodeFrame(MemWriter* writer) {
    QWIDecodeStream* stream = nullptr;
    int result = OpenDecodeStream(&stream);
    if (result == kOk) {
        int r = stream->Reconstruct(nullptr, resolutionLevel_);
        if ((r == 0 || r == 1) && !stream->WriteRGB(writer, nullptr)) r = 4;
        result = r == 4 ? kOutOfMemory : (r == 0 || r == 1) ? kOk : kFormatError;
    }
    // Destroy accepts null, so this also runs when opening failed.
    QWIDecodeStream::Destroy(stream);
    return result;
}

// ---- decode stream ----

QWIDecodeStream::QWIDecodeStream() {
    // Zeroes every field of the WaveletTransform base in one step before the stream's own fields
    // are set one by one.
    std::memset(static_cast<WaveletTransform*>(this), 0, sizeof(WaveletTransform));
    weightSelector = 0;
    lineBuffer = nullptr;
    lineBufferCapacity = 0;
    std::memcpy(weightSets, kQwiWeights, sizeof kQwiWeights);
    // The third weight set starts at 65536 (1.0 in 16.16) for every band until a custom-weights
    // chunk replaces it.
    for (std::int32_t& w : weightSets[2]) w = 65536;
    chunkDecoder = nullptr;
    headerSeen = false;
    for (auto& t : colourTables) t = nullptr;
    clampTable = nullptr;
    allDataDecoded = false;
    runningPartCount = 0;
    headerByte7 = 0;
    outputWidth = outputHeight = 0;
    coefficientBuffer = nullptr;
    coefficientBufferSize = 0;
    reader = nullptr;
    maxHSampling = maxVSampling = 1;
}

QWIDecodeStream::~QWIDecodeStream() {
    if (lineBuffer != nullptr) memory->Free(lineBuffer);
    if (stopMarkers != nullptr) memory->Free(stopMarkers);
}

// Builds the stream in memory from the given interface with placement new; memory is set before
// Init so that Destroy can release a half-initialised stream through the same interface.
QWIDecodeStream* QWIDecodeStream::Create(MemoryInterface* memory) {
    if (memory == nullptr) return nullptr;
    void* block = memory->Malloc(sizeof(QWIDecodeStream));
    if (block == nullptr) return nullptr;
    auto* stream = new (block) QWIDecodeStream();
    stream->memory = memory;
    if (!stream->Init(memory)) {
        Destroy(stream);
        return nullptr;
    }
    return stream;
}

bool QWIDecodeStream::Init(MemoryInterface* allocator) {
    memory = allocator;
    componentCount = 0;
    headerModel[0] = headerModel[1] = 1;
    // 768-byte clamp table: bytes 0-255 are 0, bytes 256-511 count 0 to 255, bytes 512-767 are
    // 255; WriteRGB indexes it from byte 384.
    clampTable = static_cast<std::uint8_t*>(memory->Malloc(768));
    if (clampTable == nullptr) return false;
    std::memset(clampTable, 0, 256);
    for (int i = 0; i < 256; ++i) clampTable[256 + i] = static_cast<std::uint8_t>(i);
    std::memset(clampTable + 512, 255, 256);
    for (QwiComponent& c : components) c.plane = nullptr;
    return true;
}

void QWIDecodeStream::Destroy(QWIDecodeStream* stream) {
    if (stream == nullptr) return;
    MemoryInterface* memory = stream->memory;
    memory->Free(stream->clampTable);
    if (stream->componentCount > 1 && stream->colourTransform == 3)
        for (std::int32_t*& t : stream->colourTables) {
            memory->Free(t);
            t = nullptr;
        }
    for (QwiComponent& c : stream->components)
        if (c.plane != nullptr) memory->Free(c.plane);
    if (stream->tiles != nullptr) {
        for (int t = 0; t < stream->tileCount; ++t) stream->FreeTileBuffers(&stream->tiles[t], true);
        memory->Free(stream->tiles);
    }
    memory->Free(stream->coefficientBuffer);
    if (stream->chunkDecoder != nullptr) {
        // The chunk decoder was built with placement new, so its destructor runs explicitly before
        // its block is freed.
        stream->chunkDecoder->~QWIDataChunkDecoder();
        memory->Free(stream->chunkDecoder);
    }
    stream->~QWIDecodeStream();
    memory->Free(stream);
}

// Checks the signature, then reads chunks while at least four bytes remain; piece markers and the
// image header must precede data chunks. The result is that of the most recent chunk, where
// non-data chunks count as 0, or 2 when no data chunk came.
int QWIDecodeStream::Decode(MemReader* source) {
    std::uint8_t signature[kSignatureSize];
    if (!readExactly(source, signature, kSignatureSize) ||
        std::memcmp(signature, signatureOf(Format::Qwi), kSignatureSize) != 0)
        return 5;
    bool markerSeen = false, dataSeen = false;
    int last = 5;
    while (source->Size() - static_cast<unsigned>(source->Tell()) >= 4) {
        ChunkHeader header;
        if (!readChunkHeader(source, &header)) return 5;
        int type = header.type();
        int length = static_cast<int>(header.length());
        int r = kOk;
        if (type == kPieceMarker) {
            if ((r = ReadPieceMarker(source)) != 0) return r;
            markerSeen = true;
        } else if (type == kImageHeader) {
            // A second image header is a format error (2).
            if (headerSeen) return 2;
            if ((r = ReadImageHeader(source)) != 0) return r;
        } else if (type == kCustomWeights) {
            if ((r = ReadCustomWeights(source, length)) != 0) return r;
        } else if (type == kDataV1 || type == kDataV2) {
            if (!markerSeen || !headerSeen) return 2;
            r = FeedDataChunk(source, length, type);
            if (r != 0 && r != 1) return r;
            dataSeen = true;
        } else {
            int left = static_cast<int>(source->Size()) - source->Tell();
            if (left < length) return 2;
            source->Seek(source->Tell() + length);
        }
        last = r;
    }
    return dataSeen ? last : 2;
}

int QWIDecodeStream::ReadPieceMarker(MemReader* source) {
    std::uint8_t b[2];
    if (!readExactly(source, b, 2)) return 5;
    // Parts must arrive in order: each piece's first part must equal the parts counted so far,
    // e.g. markers 0x02 then 0x23 pass (0, then 2) and leave the count at 5.
    if ((b[0] >> 4) != runningPartCount) return 3;
    runningPartCount = static_cast<std::uint8_t>(runningPartCount + (b[0] & 0x0F));
    return 0;
}

int QWIDecodeStream::ReadImageHeader(MemReader* source) {
    std::uint8_t b[14];
    if (!readExactly(source, b, 14)) return 5;
    width = readBe16(b);
    height = readBe16(b + 2);
    // Byte 4 holds the tile exponents (high nibble width, low nibble height); byte 5 holds overlap
    // (bit 7), progression order (bits 5-6), reserved bits 1-4 and the weight bit 0; bytes 8-10
    // and 11-13 hold each component's vertical and horizontal sampling.
    tileWidthExponent = b[4] >> 4;
    tileHeightExponent = b[4] & 0x0F;
    componentCount = b[6] >> 6;
    colourTransform = (b[6] >> 3) & 7;
    levels = b[6] & 7;
    headerByte7 = b[7];
    tileOverlap = b[5] >> 7;
    progressionOrder = (b[5] >> 5) & 3;
    // Takes the header's weight bit only if no set was chosen yet, so custom weights read before
    // the header keep set 2.
    if (weightSelector == 0) weightSelector = b[5] & 1;
    // Exponent 0 means one tile spanning the image and 6 to 10 give tiles of 64 to 1024 samples; 1
    // to 5 and anything above 10 are rejected.
    auto badExponent = [](int e) { return e > 10 || (e >= 1 && e <= 5); };
    if (!qwiImageFits(width, height)) return 2;
    if (badExponent(tileWidthExponent) || badExponent(tileHeightExponent)) return 2;
    if (componentCount == 0 || levels > 4) return 2;
    // Progression order 3 and any reserved bit set return 6 rather than the format error 2.
    if (progressionOrder == 3 || (b[5] & 0x1E) != 0) return 6;
    tileWidth = tileWidthExponent ? 1u << tileWidthExponent : width;
    tileHeight = tileHeightExponent ? 1u << tileHeightExponent : height;
    maxHSampling = maxVSampling = 1;
    for (int c = 0; c < componentCount; ++c) {
        components[c].hSampling = b[11 + c];
        components[c].vSampling = b[8 + c];
        if (b[11 + c] == 0 || b[11 + c] > 2 || b[8 + c] == 0 || b[8 + c] > 2) return 2;
    }
    headerSeen = true;
    return 0;
}

int QWIDecodeStream::ReadCustomWeights(MemReader* source, int length) {
    // Exactly 52 bytes, read as big-endian 32-bit weights four bytes per band, each required to
    // lie within 4096 to 3276800.
    if (length != 52) return 2;
    for (int i = 0; i < kQwiMaxBands; ++i) {
        std::uint8_t b[4];
        if (!readExactly(source, b, 4)) return 2;
        auto w = static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                           std::uint32_t{b[2]} << 8 | b[3]);
        if (w < 4096 || w > 3276800) return 2;
        weightSets[2][i] = w;
    }
    // Set 2 now wins over the header's weight bit, whichever chunk came first.
    weightSelector = 2;
    return 0;
}

int QWIDecodeStream::FeedDataChunk(MemReader* source, int length, int type) {
    // Once the decoder has marked all data decoded, any further data chunk fails with 5.
    if (allDataDecoded) return 5;
    reader = source;
    // The first data chunk's type fixes the decoder; later chunks of either data type go to that
    // same decoder.
    if (chunkDecoder == nullptr) {
        void* block;
        if (type == kDataV1) {
            if ((block = memory->Malloc(sizeof(QWIV1DataChunkDecoder))) == nullptr) return 4;
            chunkDecoder = new (block) QWIV1DataChunkDecoder(this);
        } else if (type == kDataV2) {
            if ((block = memory->Malloc(sizeof(QWIV2DataChunkDecoder))) == nullptr) return 4;
            chunkDecoder = new (block) QWIV2DataChunkDecoder(this);
        } else {
            return 5;
        }
    }
    return chunkDecoder->FeedChunk(source, length);
}

// Returns 5 when no data chunk has created a decoder yet.
int QWIDecodeStream::Reconstruct(const QwiRegion* region, int resolutionLevel) {
    return chunkDecoder == nullptr ? 5 : chunkDecoder->Reconstruct(region, resolutionLevel);
}

// Each component's size is the image size divided by its ratio to the largest sampling, rounded
// up: width 101 with a maximum of 2 and a component sampling of 1 gives 51.
void QWIDecodeStream::ComputeSampling() {
    maxHSampling = maxVSampling = 1;
    for (int c = 0; c < componentCount; ++c) {
        if (components[c].hSampling > maxHSampling) maxHSampling = components[c].hSampling;
        if (components[c].vSampling > maxVSampling) maxVSampling = components[c].vSampling;
    }
    for (int c = 0; c < componentCount; ++c) {
        int hd = maxHSampling / components[c].hSampling, vd = maxVSampling / components[c].vSampling;
        components[c].width = static_cast<int>((width + hd - 1) / hd);
        components[c].height = static_cast<int>((height + vd - 1) / vd);
    }
}

}  // namespace qov
