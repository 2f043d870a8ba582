// The QWI wavelet image: the image object the exports create, the decode stream (chunk loop, image
// header, piece markers, weights), the tile layout with its subbands, the bit-plane decoder, the
// two data-chunk decoders and the reconstruction (inverse 9/7 wavelet, colour output).
//
// Memory: nothing is allocated before the image header passed its checks, and everything is
// bounded by the header's limits (4095 x 4095, three components). The largest legal picture
// (4095 x 4095, three full-size components, one tile, layout 1) needs about 350 MiB of working
// memory: one 32-bit word per coefficient, the component planes and one working tile buffer.
#pragma once

#include <cstdint>

#include "imagecodecs/container.h"
#include "imagecodecs/rangecoder.h"

class MemReader;
class MemWriter;

namespace qov {

// The picture sizes the decoder takes (8 to 4095 each way). What an encoder makes must fit.
inline bool qwiImageFits(std::uint32_t width, std::uint32_t height) {
    auto fits = [](std::uint32_t v) { return v >= 8 && v <= 4095; };
    return fits(width) && fits(height);
}

class QWIDecodeStream;

class QovqwiImage final : public QovcfiImage {
public:
    // Moves the reader past the signature.
    QovqwiImage(MemoryManager* memory, MemReader* reader);
    ~QovqwiImage() {}

    virtual int GetResolutionFactor() { return 1 >> (resolutionLevel_ - 1); }
    virtual unsigned GetDataSize();
    virtual int ReadData(void* buffer, int n);

    // Header pass: 0, 2 or 6; fills the header fields and the output size.
    int DecodeImageInformation();
    // Full decode from position 0 into the writer: 0, 1 (no memory, no output) or 6.
    int DecodeFrame(MemWriter* writer);
    // A decode stream over the whole data: 0 with the stream, 1 or 6 with null.
    int OpenDecodeStream(QWIDecodeStream** out);

    // The size the header pass settled (what QwiGetWH reports).
    unsigned width() const { return outputWidth_; }
    unsigned height() const { return outputHeight_; }
    unsigned headerWidth() const { return width_; }
    unsigned headerHeight() const { return height_; }
    int headerByte7() const { return headerByte7_; }

    // Copies the payload of the last remembered ancillary chunk (pieces of at most 16 bytes).
    int CopyMetadataChunk(Writer* writer);
    // Copies the signature, the piece marker (announcing no data parts), the image header and
    // every other critical chunk; stops, seeking back, at the first data chunk.
    int CopyHeaderChunks(Writer* writer);

    // The header pass remembers the last ancillary chunk it skipped (its header's position).
    void rememberAncillaryChunk(int headerPosition) {
        hasAncillary_ = true;
        ancillaryPosition_ = headerPosition;
    }

private:
    std::uint16_t width_ = 0, height_ = 0;
    std::uint8_t componentCount_ = 0, colourTransform_ = 0, levels_ = 0, headerByte7_ = 0;
    int pieceStart_ = 0, piecePartCount_ = 0;
    bool hasAncillary_ = false;
    int ancillaryPosition_ = -1;
    int nextPartIndex_ = 0;
    std::uint16_t outputWidth_ = 0, outputHeight_ = 0;
    std::uint8_t resolutionLevel_ = 1;
};

// A region in output pixels.
struct QwiRegion {
    std::uint32_t left, top, width, height;
};

inline constexpr int kQwiMaxBands = 13;
inline constexpr int kQwiModelCount = 18;

// Coefficient word: bits 0-15 magnitude, 16-23 neighbour significance, 24-27 neighbour signs,
// 28 significant, 29 visited, 30 negative.
namespace qwibits {
inline constexpr std::uint32_t kMagnitude = 0xFFFF;
inline constexpr std::uint32_t kAbove = 1u << 16, kBelow = 1u << 17, kLeft = 1u << 18, kRight = 1u << 19;
inline constexpr std::uint32_t kAboveLeft = 1u << 20, kAboveRight = 1u << 21, kBelowLeft = 1u << 22,
                               kBelowRight = 1u << 23;
inline constexpr std::uint32_t kAboveNegative = 1u << 24, kBelowNegative = 1u << 25, kLeftNegative = 1u << 26,
                               kRightNegative = 1u << 27;
inline constexpr std::uint32_t kSignificant = 1u << 28, kVisited = 1u << 29, kNegative = 1u << 30;
}  // namespace qwibits

struct QwiBand {
    std::int16_t x, y, width, height;
    std::uint8_t flags;  // bit 7: first coded plane still to come; bits 6-0: plane count
    std::uint32_t* coefficients;
};

struct QwiTileComponent {
    std::int16_t x0, y0, width, height;
    std::uint8_t planeCount;
    QwiBand bands[kQwiMaxBands];
    std::int8_t** rowTable;
    std::int16_t quantiser;
    std::uint32_t* coefficientBuffer;
};

struct QwiTile {
    QwiTileComponent components[3];
    std::uint16_t stopMarkerIndex;
};

struct QwiComponent {
    std::int8_t* plane;
    int width, height;
    std::uint16_t stride, rows;
    std::uint8_t hSampling, vSampling;
};

// Where a coding unit stopped: the pass step, the position and the decided symbol.
struct QwiUnitCursor {
    std::uint8_t step;
    std::uint8_t runOffset;
    std::uint8_t symbol;
    int s, x, r;
};

// What a coding unit needs besides its band: the range decoder, the models, the significance
// tables and how more input is obtained.
struct QwiCoder {
    RangeDecoder* rc;
    std::uint16_t (*models)[2];
    const std::uint16_t* headerModel;
    const std::uint8_t* significance;  // 3 x 256
    bool (*refill)(void* owner);       // null: the unit suspends on exhaustion
    void* owner;
};

enum QwiUnitStatus { kUnitDone = 0, kUnitSuspended, kUnitStarved, kUnitBadRun };

// The tile and subband geometry of a decode stream.
class WaveletTransform {
public:
    bool BuildTileLayout(bool allocate);
    bool AssignBandBuffers(QwiTileComponent* record, int wordCount);
    void FreeTileBuffers(QwiTile* tile, bool alsoCoefficients);
    bool BuildRowTables(int tile, int reduction);

    // Band geometry of a tile-component of w x h with the given levels (bands 0 .. 3 x levels).
    static void ComputeBands(QwiTileComponent* record, int levels);

    std::uint16_t models[kQwiModelCount][2];
    std::uint16_t headerModel[2];
    QwiComponent components[3];
    std::uint32_t height, width;
    std::uint32_t tileWidth, tileHeight;
    std::uint8_t tileWidthExponent, tileHeightExponent;
    std::uint8_t componentCount, colourTransform;
    std::uint16_t levels;
    std::uint16_t bandCount;
    MemoryInterface* memory;
    std::uint8_t maxVSampling, maxHSampling;
    std::uint8_t tileOverlap;
    int progressionOrder;
    QwiTile* tiles;
    int tileCount;
    int tilesAcross;
    std::uint8_t* stopMarkers;
    std::uint16_t stopMarkerCount;
};

class QWIDataChunkDecoder;

class QWIDecodeStream : public WaveletTransform {
public:
    static QWIDecodeStream* Create(MemoryInterface* memory);
    static void Destroy(QWIDecodeStream* stream);
    virtual ~QWIDecodeStream();

    bool Init(MemoryInterface* memory);
    int Decode(MemReader* reader);
    int ReadPieceMarker(MemReader* reader);
    int ReadImageHeader(MemReader* reader);
    int ReadCustomWeights(MemReader* reader, int length);
    int FeedDataChunk(MemReader* reader, int length, int type);
    int Reconstruct(const QwiRegion* region, int resolutionLevel);
    bool WriteRGB(MemWriter* writer, const QwiRegion* region);
    bool BuildColourTables();

    int Width() const { return headerSeen ? static_cast<int>(width) : -1; }
    int Height() const { return headerSeen ? static_cast<int>(height) : -1; }
    int HeaderByte7() const { return headerByte7; }
    int Levels() const { return levels; }

    // Hmax / Vmax and the component sizes (called by the chunk decoders' set-up).
    void ComputeSampling();

    std::uint16_t weightSelector;
    std::int32_t* lineBuffer;
    int lineBufferCapacity;  // words
    std::int32_t weightSets[3][kQwiMaxBands];
    QWIDataChunkDecoder* chunkDecoder;
    bool headerSeen;
    std::int32_t* colourTables[4];  // Cr to R, Cb to B, Cr to G, Cb to G
    std::uint8_t* clampTable;
    bool allDataDecoded;
    std::uint8_t runningPartCount;
    std::uint8_t headerByte7;
    std::uint16_t outputWidth, outputHeight;
    std::int32_t* coefficientBuffer;
    int coefficientBufferSize;  // bytes
    MemReader* reader;

private:
    QWIDecodeStream();
};

class QWIDataChunkDecoder {
public:
    explicit QWIDataChunkDecoder(QWIDecodeStream* owner);
    virtual ~QWIDataChunkDecoder() {}
    virtual int FeedChunk(MemReader* reader, int length) = 0;
    virtual int Reconstruct(const QwiRegion* region, int resolutionLevel) = 0;

    QWIDecodeStream* stream;
    bool setUp = false;
    std::uint16_t maxPlanes = 0;  // M
    std::uint8_t significance[3][256];

protected:
    // Decodes the tile headers from the header cursor; kUnitDone, kUnitSuspended or kUnitStarved.
    int decodeTileHeaders(QwiCoder& coder);
    // Reconstructs one tile-component into its row table: false when the line buffer cannot grow.
    bool reconstructTileComponent(QwiTileComponent* record, int component, int kept, int reduction, bool layout2);
    // Parameters shared by both reconstructions.
    int reconstructionLevels(int resolutionLevel, int* kept, int* reduction);
    bool tileMeetsRegion(int tile, int reduction, const QwiRegion& region) const;
    // Copies the last covered column (row) of each plane into an uncovered one (odd sizes with
    // one tile and a subsampled component).
    void fillUncoveredEdges(int reduction);

    // Tile-header cursor: field index, bits taken, accumulator, pending symbol.
    int headerField_ = 0;
    int headerBits_ = 0;
    unsigned headerValue_ = 0;
    bool headerPending_ = false;
    std::uint8_t headerSymbol_ = 0;
};

class QWIV1DataChunkDecoder final : public QWIDataChunkDecoder {
public:
    explicit QWIV1DataChunkDecoder(QWIDecodeStream* owner) : QWIDataChunkDecoder(owner) {}
    int FeedChunk(MemReader* reader, int length) override;
    int Reconstruct(const QwiRegion* region, int resolutionLevel) override;
    bool Setup();

private:
    int run();

    RangeDecoder rc_{};
    bool started_ = false;  // a first byte was taken
    bool ready_ = false;    // the range decoder is normalised
    int phase_ = 0;         // 0 tile headers, 1 coding units, 2 done
    int plane_ = 0, tile_ = 0, component_ = 0, band_ = 0;
    QwiUnitCursor unit_{};
};

struct QwiTileIndexEntry {
    std::int16_t resumePlane;
    std::int16_t resumeBand;
    int partOffsets[5];
    int partLengths[5];
    std::int16_t partCount;
    bool finished;
};

class QWIV2DataChunkDecoder final : public QWIDataChunkDecoder {
public:
    explicit QWIV2DataChunkDecoder(QWIDecodeStream* owner) : QWIDataChunkDecoder(owner) {}
    ~QWIV2DataChunkDecoder() override;
    int FeedChunk(MemReader* reader, int length) override;
    int Reconstruct(const QwiRegion* region, int resolutionLevel) override;
    bool Setup();
    int ReadTileHeaders(MemReader* reader, int length);
    int ReadStopMarkers(MemReader* reader, int length);
    int IndexTilePart(MemReader* reader, int length);
    int DecodeBitPlanes(MemReader* reader, int partLength, int tile, int bandLimit);
    bool Refill(MemReader* reader);

private:
    static bool refillThunk(void* self);
    // Takes a coded block of length bytes and starts the range decoder on it.
    bool startBlock(MemReader* reader, int length);
    bool testMarker(QwiTile* tile, int first, int second);

    RangeDecoder rc_{};
    MemReader* blockReader_ = nullptr;
    int blockLeft_ = 0;
    QwiTileIndexEntry* index_ = nullptr;
};

// Contexts and state changes of the bit-plane coder.
void QWIResetModels(std::uint16_t (*models)[2]);
int QWISignificanceContext(unsigned neighbours, int orientation);
void QWIBuildSignificanceTables(std::uint8_t tables[3][256]);
int QWISignContext(const QwiBand& band, int row, int column);
int QWIRefinementContext(const QwiBand& band, int row, int column);
void QWISetSignificant(QwiBand& band, int row, int column);
void QWISetNegative(QwiBand& band, int row, int column);
inline int QWIOrientation(int band) { return band == 0 ? 2 : band % 3; }
// One decision with a counted model (the QWI update: halve when the sum exceeds 255).
inline void QWIUpdateModel(std::uint16_t* model, unsigned symbol) {
    ++model[symbol];
    if (unsigned{model[0]} + model[1] > 255) {
        model[0] = static_cast<std::uint16_t>((model[0] + 1u) / 2);
        model[1] = static_cast<std::uint16_t>((model[1] + 1u) / 2);
    }
}
// Runs (or resumes) the coding unit of one band at plane p.
int QWIRunCodingUnit(QwiCoder& coder, QwiBand& band, int orientation, int p, QwiUnitCursor& cursor);

// The inverse transform.
void QWISymmetricExtend(std::int32_t* line, int n, int left, int right, int step);
void QWIInverseLifting97(std::int32_t* line, int n, int start);
bool QWIInverseWavelet2D(QWIDecodeStream* stream, const QwiTileComponent* record, std::int32_t* buffer, int k);
// One level of the inverse transform over n rows of m samples (rows s words apart), columns then
// rows: the baseline build and the AVX2 one (only where the processor has AVX2), bit-identical.
void QWIInverseLevel(std::int32_t* buffer, int s, int n, int m);
void QWIInverseLevelAvx2(std::int32_t* buffer, int s, int n, int m);

// Built-in weight sets (16.16), indexed by band.
extern const std::int32_t kQwiWeights[2][kQwiMaxBands];

}  // namespace qov
