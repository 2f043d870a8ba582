// QPI: palette images with frames. A global palette and transparency table, then frames, each a
// frame header, an optional frame palette and transparency table and a range-coded plane of
// colour indices. Only the first frame is decoded by the exports.
#pragma once

#include <cstdint>

#include "imagecodecs/container.h"
#include "imagecodecs/rangecoder.h"

namespace qov {

// The frame sizes the decoder takes: 16-bit sides, and RGBA output (in which the indices are
// decoded too) within the working-memory cap. What an encoder makes must fit.
inline bool qpiFrameFits(std::uint32_t width, std::uint32_t height) {
    return width <= 0xFFFF && height <= 0xFFFF && std::uint64_t{width} * height * 4 <= kWorkingMemoryCap;
}

// QPI chunk types.
enum QpiChunk : int {
    kQpiImageHeader = 0,
    kQpiPalette = 1,
    kQpiTransparency = 2,
    kQpiFrameHeader = 3,
    kQpiFrameData = 4,
};

inline constexpr int kQpiImageHeaderLength = 10;
inline constexpr int kQpiFrameHeaderLength = 12;
inline constexpr std::uint8_t kQpiGreyRampFlag = 0x40;

// A palette or transparency table as stored: the chunk header it came in (all zero when there is
// none; its length gives the table's size in bytes), then the entries.
template <int Capacity>
struct QpiTable {
    std::uint8_t header[kChunkHeaderSize];
    std::uint8_t entries[Capacity];

    std::uint32_t length() const {
        return (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
    }
    bool present() const { return (header[0] | header[1] | header[2] | header[3]) != 0; }
};
using QpiPalette = QpiTable<768>;
using QpiTransparency = QpiTable<256>;

class QovqpiImage : public QovcfiImage {
public:
    QovqpiImage(MemoryManager* memory, MemReader* reader);
    virtual ~QovqpiImage() {}

    int DecodeImageInformation();
    int DecodeFrameInformation();
    int peekNextChunkType() { return peekChunkType(GetMemReader()); }
    // Reads at most the frame data remaining (and at most n) bytes; -1 when nothing was read.
    virtual int ReadFrameData(void* buffer, int n);
    int NextFrame();
    int SelectFrame(int index);

    // Accessors.
    unsigned headerWord1() const { return readBe16(imageHeader_ + 4); }
    unsigned headerWord2() const { return readBe16(imageHeader_ + 6); }
    unsigned frameCount() const { return readBe16(imageHeader_ + 8); }
    unsigned headerWord4() const;
    std::uint32_t backgroundColour() const;
    bool flagBit7() const { return (imageFlags() & 0x80) != 0; }
    bool isPlainGreyRamp() const { return (imageFlags() & 0x70) == kQpiGreyRampFlag; }
    bool isGreyRamp() const { return (imageFlags() & kQpiGreyRampFlag) != 0; }
    unsigned frameWidth() const { return readBe16(frameHeader_ + 4); }
    unsigned frameHeight() const { return readBe16(frameHeader_ + 6); }
    unsigned frameWord(int i) const { return readBe16(frameHeader_ + 8 + 2 * i); }
    unsigned frameTopBits() const { return frameHeader_[15] >> 5; }
    bool firstFrameTransparent() const { return firstFrameTransparent_; }
    int transparentColour() const;
    int framePaletteEntries() const { return static_cast<int>(framePalette_.length() / 3); }
    const QpiPalette* framePalette() const { return framePalette_.present() ? &framePalette_ : nullptr; }
    const QpiTransparency* frameTransparency() const {
        return frameTransparency_.present() ? &frameTransparency_ : nullptr;
    }
    // Sets the limit of ReadFrameData (the frame data chunk's length once its header is read).
    void setFrameDataRemaining(int n) { frameDataRemaining_ = n; }

private:
    std::uint8_t imageFlags() const { return imageHeader_[13]; }
    int readPalette(QpiPalette* palette);
    int readTransparency(QpiTransparency* table, int entries);

    int firstFramePosition_ = 0;
    int frameDataRemaining_ = 0;
    bool firstFrameTransparent_ = false;
    int currentFrame_ = 0;
    std::uint8_t imageHeader_[kChunkHeaderSize + kQpiImageHeaderLength];
    QpiPalette globalPalette_;
    QpiTransparency globalTransparency_;
    std::uint8_t frameHeader_[kChunkHeaderSize + kQpiFrameHeaderLength];
    QpiPalette framePalette_;
    QpiTransparency frameTransparency_;
};

// Decoder of a frame's colour indices. Escape layout (palettes above 8 entries, or frames 1 pixel
// wide): per context of the left and upper neighbours' classes an adaptive model with an escape
// symbol, new indices coded as raw bits. Plain layout: one adaptive model per (left, up,
// up-right) neighbour triple.
class QpiIndexDecoder {
public:
    // The decoder, or null: a palette size other than 4, 8, 16, 32, 64 or 128, an allocation
    // failure, or input that ends before the class table and the decoder's start.
    static QpiIndexDecoder* create(MemoryInterface* memory, MemReader* reader, int paletteSize, int width,
                                   int height);
    // Decodes up to maxCount indices in row order, continuing where the last call stopped:
    // the number written, or -1 on a read error or an allocation failure.
    int decode(std::uint8_t* output, int maxCount);
    // Frees the models, tables, row buffer and the decoder itself.
    void release();

    static bool supportedPaletteSize(int n);

private:
    QpiIndexDecoder() = default;
    // While value reports exhaustion, hands the decoder the next block of up to 256 bytes;
    // false when the reader has none left.
    bool resume(std::uint32_t* value);
    std::uint16_t* escapeModel(int context);
    // Sets a model's running sums from its counts.
    void rebuildSums(std::uint16_t* model) const;
    // Rescales a model whose total has reached the threshold, and its running sums.
    void rescale(std::uint16_t* model, int counts) const;

    std::uint16_t paletteSize_ = 0;
    std::uint16_t modelLength_ = 0;
    std::uint16_t escapeCounts_ = 0;
    // Every model's block of 16-bit entries: the adaptive table (total, then the counts), zeros
    // up to cumulativeOffset_, then the running sums of the counts in cumulativeVectors_ x 8
    // lanes (lane l: counts 1 to l + 1; lanes past the last count hold the total), which find a
    // symbol in a few vector compares instead of a walk over the counts.
    std::uint16_t modelStride_ = 0;
    std::uint16_t cumulativeOffset_ = 0;
    std::uint16_t cumulativeVectors_ = 0;
    std::uint16_t indexBits_ = 0;
    std::uint16_t twiceIndexBits_ = 0;
    std::uint16_t height_ = 0, width_ = 0;
    std::uint16_t row_ = 0, column_ = 0;
    std::uint8_t previous_ = 0;
    std::uint8_t* rowBuffer_ = nullptr;
    std::uint16_t** escapeModels_ = nullptr;
    std::uint8_t* classes_ = nullptr;
    std::uint16_t* contextModels_ = nullptr;
    RangeDecoder rc_{};
    MemoryInterface* memory_ = nullptr;
    MemReader* reader_ = nullptr;
    std::uint8_t input_[256];
};

// True when the escape layout codes a frame of this palette size and width.
inline bool qpiUsesEscapeLayout(int paletteSize, int width) { return paletteSize > 8 || width == 1; }

// The multi-symbol rescale threshold of QPI's adaptive models (checked after every update).
inline constexpr std::uint16_t kQpiRescaleTotal = 0x3FFF;

}  // namespace qov
