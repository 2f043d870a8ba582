// QGI: progressive palette images. The picture starts as one black colour; every level chunk
// splits new colours off existing ones, deciding pixel by pixel over the parent's pixels which
// of them move. The pixel grid keeps one forward list per colour with 7-bit links, so a split
// visits only its parent's pixels.
#pragma once

#include <cstdint>

#include "imagecodecs/codec.h"
#include "imagecodecs/container.h"
#include "imagecodecs/rangecoder.h"

class MemReader;

namespace qov {

// QGI chunk types.
enum QgiChunk : int {
    kQgiPieceDescription = 0,
    kQgiMetadata = 1,
    kQgiImageHeader = 2,
    kQgiIgnored = 3,
    kQgiLevelData = 4,
};

enum QgiCompression : int { QGI_COMP_Identity = 0, QGI_COMP_RangeCoder = 1 };

inline constexpr int kQgiImageHeaderLength = 9;
inline constexpr unsigned kQgiMaxColours = 128;
inline constexpr unsigned kQgiMaxLevels = 7;
inline constexpr int kQgiHeadCells = 128;

// The image sizes the decoder takes: sides of 2 to 65535, and the pixel grid (2 bytes a pixel
// behind the head cells and an end cell) with the caller's RGB output within the working-memory
// cap. What an encoder makes must fit.
inline bool qgiImageFits(std::uint32_t width, std::uint32_t height) {
    if (width < 2 || height < 2 || width > 0xFFFF || height > 0xFFFF) return false;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    return (pixels + kQgiHeadCells + 1) * 2 + pixels * 3 <= kWorkingMemoryCap;
}
inline constexpr std::uint8_t kQgiEndMark = 128;  // colour byte of the end cell
inline constexpr std::uint8_t kQgiBoundaryFlag = 0x80;
inline constexpr int kQgiModels = 67;
inline constexpr int kQgiFirstRowModel = 64;
inline constexpr int kQgiEquiprobableModel = 66;
inline constexpr int kQgiDefaultBlockSize = 1024;

// The target colour count of level i: the final count for the last level, else 16 << i taken
// modulo 256 (16, 32, 64, 128, then 0).
inline unsigned qgiLevelTarget(unsigned level, unsigned levelCount, unsigned finalColours) {
    return level + 1 == levelCount ? finalColours : (16u << level) & 0xFFu;
}

// Whether pixel (x, y) carries the boundary flag while colour b is split off: columns 0 and 1
// and the last row start flagged; the last row from column 2 is cleared at b = 8, column 1 at
// b = 16.
inline bool qgiBoundaryFlag(unsigned x, unsigned y, unsigned h, unsigned b) {
    return x == 0 || (x == 1 && b < 16) || (y + 1 == h && b < 8);
}

// The split model of pixel (x, y) while colour b is split off. cls holds the class of every
// colour (1: nearer the new colour); at(offset) gives the colour of the pixel that many pixels
// away in raster order, as it stands at this point of the split.
template <typename At>
inline unsigned qgiSplitContext(const std::uint8_t* cls, At at, unsigned x, unsigned y, unsigned w, unsigned h,
                                bool flagged, unsigned b) {
    if (y == 0) return x == 0 ? kQgiFirstRowModel : kQgiFirstRowModel + cls[at(-1)];
    const long W = static_cast<long>(w);
    const unsigned up = cls[at(-W)], upRight = cls[at(1 - W)];
    const unsigned upPattern = up | up << 1 | up << 2 | upRight << 3;
    if (b <= 7) {
        if (y + 1 == h) {
            if (x < 2) return upPattern | up << 4 | up << 5;
            return cls[at(-1)] | up << 1 | cls[at(-W - 1)] << 2 | upRight << 3 | cls[at(-2)] << 4 | up << 5;
        }
        const unsigned down = cls[at(W)];
        if (flagged) return upPattern | up << 4 | down << 5;
        return cls[at(-1)] | up << 1 | cls[at(-W - 1)] << 2 | upRight << 3 | cls[at(-2)] << 4 | down << 5;
    }
    if (flagged) return b <= 15 ? upPattern | up << 4 : upPattern;
    const unsigned full = cls[at(-1)] | up << 1 | cls[at(-W - 1)] << 2 | upRight << 3;
    return b <= 15 ? full | cls[at(-2)] << 4 : full;
}

// Class of every colour 0..b for splitting b off p: 1 when the squared RGB distance to b is
// smaller than to p (ties go to the parent). Entries above b are 0.
void qgiClasses(const std::uint8_t* palette, unsigned p, unsigned b, std::uint8_t* cls);

// Test seam: the size of the input blocks a level is read in (0 restores 1,024).
void setQgiBlockSizeForTesting(int bytes);

// One cell of the pixel grid: a colour index and a link byte (bit 7 the boundary flag, bits 0-6
// the distance to the next cell of the same colour, less one, modulo 128).
struct QgiCell {
    std::uint8_t colour;
    std::uint8_t link;
};

class QgiDecodeStream {
public:
    // The stream, or null: no allocator or reader, a final count above 128, a grid that does not
    // fit in 32 bits, or an allocation failure.
    static QgiDecodeStream* Create(MemoryInterface* memory, MemReader* reader, unsigned finalColours,
                                   unsigned width, unsigned height);
    static void Release(QgiDecodeStream* stream);

    // Decodes one level chunk of the given payload length from the reader (null: the stream's)
    // up to the target colour count: 0, or -1 for a malformed level. Input that ends early ends
    // the level without error; the colours made so far stay.
    int DecodeLevel(unsigned target, std::uint32_t length, MemReader* reader = nullptr);
    // count pixels of the row as R, G, B: count, or -1 for a row beyond the last or count < 1.
    int GetRowRGB(std::uint8_t* output, int count, int row) const;
    // The colour indices of one row (count of them), same results.
    int GetRowIndices(std::uint8_t* output, int count, int row) const;
    // The palette entries of the colours made so far, 3 bytes each: their count.
    int GetPalette(std::uint8_t* output) const;

    unsigned colourCount() const { return currentColours_; }
    // The whole grid: 128 head cells, the pixels in raster order, the end cell.
    const QgiCell* cells() const { return grid_; }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }

    virtual ~QgiDecodeStream();

private:
    QgiDecodeStream() = default;
    enum Status { kReady = 0, kTooManyColours = 1, kNoMemory = 2 };
    void construct(unsigned finalColours, unsigned width, unsigned height);
    // While value reports exhaustion, hands the decoder the next block of the level; false when
    // the level has no byte left.
    bool resume(std::uint32_t* value);
    // Decodes one bit on the equiprobable model and shifts it into *byte; false when the level ran out.
    bool shiftInBit(std::uint8_t* byte);
    // Splits b off p; false when the level's input ran out inside it.
    bool SplitColour(unsigned p, unsigned b);
    void linkTo(std::size_t tail, std::size_t target);

    std::uint8_t palette_[kQgiMaxColours * 3] = {};
    std::uint16_t models_[kQgiModels][2] = {};
    std::uint16_t width_ = 0, height_ = 0;
    std::uint16_t finalColours_ = 0;
    std::uint16_t currentColours_ = 1;
    QgiCell* grid_ = nullptr;
    QgiCell** rows_ = nullptr;  // first cell of each row, then the end cell
    MemoryInterface* memory_ = nullptr;
    MemReader* reader_ = nullptr;
    std::uint8_t input_[kQgiDefaultBlockSize];
    int status_ = kReady;
    // The level being decoded.
    RangeDecoder rc_{};
    MemReader* levelReader_ = nullptr;
    std::uint32_t levelLeft_ = 0;
    int blockSize_ = kQgiDefaultBlockSize;
};

}  // namespace qov
