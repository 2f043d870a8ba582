// QDI: 8 x 8 blocks of quantised DCT coefficients (YCbCr or grey, as in baseline JPEG), coded
// with the range decoder's adaptive binary decisions in contexts taken from the neighbouring
// blocks, with an optional index of restart points. The block coder is one template shared by
// the decoder and the test encoder, so both walk the same decisions in the same models.
#pragma once

#include <cstdint>
#include <cstring>

#include "imagecodecs/codec.h"
#include "imagecodecs/rangecoder.h"

class MemReader;

namespace qov {

// QDI chunk types.
enum QdiChunk : int { kQdiImageHeader = 0, kQdiQuantisation = 1, kQdiIndex = 2, kQdiScan = 3 };

inline constexpr int kQdiImageHeaderLength = 14;
inline constexpr int kQdiQuantisationLength = 65;
inline constexpr int kQdiIndexEntryLength = 6;
inline constexpr int kQdiMaxIndexEntries = 256;
inline constexpr unsigned kQdiMaxSide = 4096;
// The image sizes the decoder takes. What an encoder makes must fit.
inline bool qdiImageFits(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && width <= kQdiMaxSide && height >= 1 && height <= kQdiMaxSide;
}
inline constexpr int kQdiMaxComponents = 3;
inline constexpr int kQdiModels = 60;
// Largest DC change or AC magnitude a pass accepts: more than any 8-bit picture's DCT holds.
inline constexpr unsigned kQdiMaxUnary = 2047;

// The decode pass's own results.
inline constexpr int kQdiPassFailed = 1;
inline constexpr int kQdiPassDone = 2;

// Zigzag position -> natural (row-major) position.
extern const std::uint8_t kQdiNaturalOrder[64];
// ITU-T T.81 Annex K tables K.1 (luminance) and K.2 (chrominance), unscaled, natural order.
extern const std::uint8_t kQdiDefaultLuminance[64];
extern const std::uint8_t kQdiDefaultChrominance[64];

// Block columns or rows of a component's plane: ceil(size x factor / (8 x largest factor)).
inline unsigned qdiPlaneBlocks(unsigned size, unsigned factor, unsigned largest) {
    return (size * factor + 8 * largest - 1) / (8 * largest);
}

// Dequantises a block (coefficients in natural order) and runs the integer inverse DCT: the
// accurate LL&M transform with 13-bit constants, truncating shifts of 11 (columns) and 18 (rows),
// 16-bit operands in the row pass's products, the zero-AC shortcut in the column pass only, and
// samples clamped to -127..127.
void QdiInverseDct(const std::int16_t* coefficients, const std::uint8_t* quantiser, std::int8_t* samples);
// The same transform compiled for AVX2 (one 8-lane pass per register); bit-identical. Only to be
// called where the processor has AVX2.
void QdiInverseDctAvx2(const std::int16_t* coefficients, const std::uint8_t* quantiser, std::int8_t* samples);
using QdiInverseDctFunction = void (*)(const std::int16_t*, const std::uint8_t*, std::int8_t*);
// The transform the decoder runs: the AVX2 build where the processor has it, chosen at first use.
QdiInverseDctFunction qdiInverseDctForThisMachine();

// How an MCU's samples map onto its pixels: component count, largest factors, and per component
// the shifts from a pixel position to its sample position (1 where the component is subsampled).
struct QdiMcuLayout {
    int components;
    unsigned hmax, vmax;
    unsigned shiftX[3], shiftY[3];
};
// Converts one MCU's samples (block row, block column, component, sample) to 8 hmax x 8 vmax RGB
// pixels at out, rows stride bytes apart: SSE2, and the per-pixel reference it must equal.
void QdiColorConvertMcu(const std::int8_t (&samples)[2][2][kQdiMaxComponents][64], const QdiMcuLayout& layout,
                        std::uint8_t* out, unsigned stride);
void QdiColorConvertMcuScalar(const std::int8_t (&samples)[2][2][kQdiMaxComponents][64], const QdiMcuLayout& layout,
                              std::uint8_t* out, unsigned stride);

// Coding state of one code stream segment (reset at the scan's start and at every index entry).
struct QdiColumnState {
    std::uint16_t dcPredictor;
    std::uint8_t dcFlag;
    std::uint8_t aboveFlag;
    std::uint8_t states[64];  // 0 positive, 1 negative, 2 zero
};

struct QdiLeftState {
    std::uint8_t leftFlag;
    std::uint8_t states[64];
};

struct QdiCodingState {
    std::uint16_t models[kQdiMaxComponents][kQdiModels][2];
    QdiLeftState left[kQdiMaxComponents][2];
    QdiColumnState* columns;  // components x columnsPerComponent
    unsigned columnsPerComponent;
    int components;

    void reset();
    QdiColumnState& column(int c, unsigned x) { return columns[static_cast<unsigned>(c) * columnsPerComponent + x]; }
};

// Codes one block of component c at block column x and MCU block row r. The coder answers
// decide(model, bit): the decoder decodes a bit (the argument is unused), the encoder codes the
// given bit; both answer it, or -1 when the input ran out. zigzag holds the block's coefficients
// in zigzag order (the encoder's input, the decoder's output; a decoder that declares
// kNaturalOrder true gets them in natural order instead). False: the input ran out, or a value
// out of range.
template <typename Coder>
bool qdiCodeBlock(Coder& coder, QdiCodingState& s, int c, unsigned x, int r, std::int16_t* zigzag) {
    constexpr bool kEncoding = Coder::kEncoding;
    constexpr bool kNatural = [] {
        if constexpr (requires { Coder::kNaturalOrder; }) return Coder::kNaturalOrder;
        return false;
    }();
    std::uint16_t(*m)[2] = s.models[c];
    QdiColumnState& col = s.column(c, x);
    QdiLeftState& left = s.left[c][r];

    // Unary count (at least 1) with one model.
    auto unary = [&](int model, unsigned value) -> int {
        unsigned count = 1;
        for (;;) {
            int bit = coder.decide(m[model], kEncoding ? (count >= value ? 1 : 0) : 0);
            if (bit < 0) return -1;
            if (bit) return static_cast<int>(count);
            if (++count > kQdiMaxUnary) return -1;
        }
    };

    // DC: the change from the block above in this column.
    {
        const int d = col.dcFlag ? 1 : 2;
        int change = 0;
        if constexpr (kEncoding) change = static_cast<std::int16_t>(static_cast<std::uint16_t>(zigzag[0] - col.dcPredictor));
        int zero = coder.decide(m[d], change == 0);
        if (zero < 0) return false;
        if (zero) {
            col.dcFlag = 0;
            change = 0;
        } else {
            col.dcFlag = 1;
            int negative = coder.decide(m[0], change < 0);
            if (negative < 0) return false;
            int magnitude = unary(d, static_cast<unsigned>(change < 0 ? -change : change));
            if (magnitude < 0) return false;
            change = negative ? -magnitude : magnitude;
        }
        col.dcPredictor = static_cast<std::uint16_t>(col.dcPredictor + static_cast<unsigned>(change));
        if constexpr (!kEncoding) zigzag[0] = static_cast<std::int16_t>(col.dcPredictor);
    }

    // AC.
    unsigned P = 1, L = 0, previousMagnitude = 1;
    bool first = true;
    while (P < 64) {
        unsigned run = 0;
        bool end = false;
        if constexpr (kEncoding) {
            unsigned q = P;
            while (q < 64 && zigzag[q] == 0) ++q;
            end = q == 64;
            run = end ? 0 : q - P > 16 ? 16 : q - P;
        }
        int e;
        if (first) {
            e = left.leftFlag && col.aboveFlag ? 5 : left.leftFlag || col.aboveFlag ? 6 : 7;
        } else {
            e = L < 6 ? 10 : L < 15 ? 12 : 14;
            if (e != 14 && previousMagnitude != 1) ++e;
        }
        int eob = coder.decide(m[e], end);
        if (eob < 0) return false;
        if (eob) {
            if (first) left.leftFlag = col.aboveFlag = 1;
            std::memset(left.states + P, 2, 64 - P);
            std::memset(col.states + P, 2, 64 - P);
            return true;
        }
        const bool wasFirst = first;
        const int runZero = first ? 8 : e + 5, runLength = first ? 9 : e + 10;
        if (first) left.leftFlag = col.aboveFlag = 0;
        first = false;
        int noRun = coder.decide(m[runZero], run == 0);
        if (noRun < 0) return false;
        if (!noRun) {
            int n = unary(runLength, run);
            if (n < 0) return false;
            run = static_cast<unsigned>(n);
        } else {
            run = 0;
        }
        if (run > 16 || L + run + 1 > 63) return false;
        for (unsigned k = L + 1; k <= L + run; ++k) left.states[k] = col.states[k] = 2;
        if (run == 16) {  // sixteen zeros, no coefficient
            L += 16;
            P += 16;
            if (wasFirst) previousMagnitude = 1;
            continue;
        }
        L += run + 1;
        const unsigned pos = L;  // = P + run
        const int base = pos == 1 || pos == 5 || pos == 6 || pos == 14   ? 33
                         : pos == 2 || pos == 3 || pos == 9 || pos == 10 ? 42
                                                                          : 51;
        const int sign = base + 3 * left.states[pos] + col.states[pos];
        int value = 0;
        if constexpr (kEncoding) value = zigzag[pos];
        int negative = coder.decide(m[sign], value < 0);
        if (negative < 0) return false;
        left.states[pos] = col.states[pos] = static_cast<std::uint8_t>(negative);
        const int t = pos < 3 ? 25 : pos < 6 ? 26 : pos < 15 && run < 3 ? 27 : 28;
        const unsigned wanted = static_cast<unsigned>(value < 0 ? -value : value);
        int one = coder.decide(m[t], wanted == 1);
        if (one < 0) return false;
        unsigned magnitude = 1;
        if (!one) {
            int n = unary(t + 4, wanted - 1);
            if (n < 0) return false;
            magnitude = 1 + static_cast<unsigned>(n);
            if (magnitude > kQdiMaxUnary) return false;
        }
        previousMagnitude = magnitude;
        if constexpr (!kEncoding)
            zigzag[kNatural ? kQdiNaturalOrder[pos] : pos] =
                static_cast<std::int16_t>(negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude));
        P = pos + 1;
    }
    return true;
}

// Called after every chunk and every MCU row of a pass.
struct QdiProgress {
    void (*progress)(void* user);
    void* user;
};

class HuffClass {
public:
    virtual ~HuffClass() {}
    // The JPEG transcoding output's flush; no JPEG writer is ever attached here.
    virtual void FlushOutput() {}
};

// One decode pass over a QDI stream: the header pass without a writer, the full decode with one.
class DecodeJpegWriteStream : public HuffClass {
public:
    static DecodeJpegWriteStream* Create(MemoryInterface* memory);
    static void Release(DecodeJpegWriteStream* stream);

    // 2 on success, 1 on failure. Without output the pass ends after the image header.
    virtual int Decode(MemReader* reader, Writer* output, const void* region, const QdiProgress* progress);

    unsigned width() const { return width_; }
    unsigned height() const { return height_; }

    ~DecodeJpegWriteStream() override;

private:
    struct Component {
        unsigned h, v;
        int selector;
        bool custom;
        const std::uint8_t* table;
        unsigned blockCols, blockRows;
        unsigned lastColBlocks, lastRowBlocks;
        std::uint32_t stepX, stepY;
    };
    struct IndexEntry {
        std::uint32_t offset;
        std::uint16_t row;
    };

    DecodeJpegWriteStream() = default;
    int readImageHeader(MemReader* reader, bool withOutput);
    int readQuantisation(MemReader* reader);
    int readIndex(MemReader* reader, std::uint32_t length);
    int decodeScan(MemReader* reader, Writer* output, std::int64_t payloadStart, const QdiProgress* progress);
    void convertMcu(unsigned m);
    bool writeMcuRow(Writer* output, unsigned k, unsigned mcusDone);

    MemoryInterface* memory_ = nullptr;
    unsigned width_ = 0, height_ = 0;
    int components_ = 0;
    int colourMode_ = 0;
    unsigned hmax_ = 1, vmax_ = 1;
    Component comp_[4] = {};
    std::uint8_t* customTables_[4] = {};
    IndexEntry* index_ = nullptr;
    int indexCount_ = 0;
    int nextIndex_ = 0;
    RangeDecoder rc_{};
    QdiCodingState coding_{};
    std::int8_t samples_[2][2][kQdiMaxComponents][64] = {};
    // One MCU row of RGB output (MCU columns x 8 hmax pixels wide, 8 vmax rows), written out row
    // by row once the MCU row is complete.
    std::uint8_t* rowBuffer_ = nullptr;
    unsigned rowStride_ = 0;
    bool sawHeader_ = false;
};

}  // namespace qov
