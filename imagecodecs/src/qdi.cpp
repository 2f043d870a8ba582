/*
 * Decodes QDI images, chunked files of range-coded transform blocks, to packed RGB.
 * DecodeJpegWriteStream::Decode walks the chunks, keeping the image header, custom quantisation
 * tables and an optional index of restart points. A header-only pass stops at the image header,
 * while a full pass hands the scan chunk to decodeScan. That loop decodes each block through
 * ScanDecoder, inverse-transforms it into samples_, colour-converts each MCU into a one-MCU-row
 * buffer and writes each finished row to the Writer at its image offset. QovqdiImage runs each
 * pass on a fresh stream.
 */
#include "imagecodecs/qdi.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/MemReader.h"
#include "imagecodecs/container.h"
#include "imagecodecs/images.h"

namespace qov {

const std::uint8_t kQdiNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// decodeScan uses this for component 0 when it has no custom table; kQdiDefaultChrominance serves
// the other components.
const std::uint8_t kQdiDefaultLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

const std::uint8_t kQdiDefaultChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// ---- Inverse DCT ----

namespace {

// Sums wrap as 32-bit unsigned values; shifts and comparisons see them as signed.
using U = std::uint32_t;
inline std::int32_t S(U v) { return static_cast<std::int32_t>(v); }

// Fractional bits of the fixed-point constants. The even-part inputs are shifted up by the same
// amount, so both halves share one scale.
constexpr int kConstBits = 13;

// The row pass multiplies the 16-bit truncation of its operand; the column pass the whole value.
struct FullProduct {
    static U mul(U v, int constant) { return v * static_cast<U>(constant); }
};
struct TruncatedProduct {
    static U mul(U v, int constant) {
        return static_cast<U>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)) * constant);
    }
};

// One LL&M pass over 8 independent lanes: in[i][lane] is input term i, out[k][lane] output k
// before its shift. Written lane by lane so that the compiler runs the lanes side by side.
template <typename Product>
[[gnu::always_inline]] inline void passOverLanes(const U (&in)[8][8], U (&out)[8][8]) {
    for (int l = 0; l < 8; ++l) {
        const U z1 = Product::mul(in[2][l] + in[6][l], 4433);
        const U e2 = z1 + Product::mul(in[6][l], -15137);
        const U e3 = z1 + Product::mul(in[2][l], 6270);
        const U e0 = (in[0][l] + in[4][l]) << kConstBits;
        const U e1 = (in[0][l] - in[4][l]) << kConstBits;
        const U t10 = e0 + e3, t13 = e0 - e3, t11 = e1 + e2, t12 = e1 - e2;

        const U i7 = in[7][l], i5 = in[5][l], i3 = in[3][l], i1 = in[1][l];
        const U z5 = Product::mul(i7 + i3 + i5 + i1, 9633);
        const U o0 = Product::mul(i7, 2446), o1 = Product::mul(i5, 16819);
        const U o2 = Product::mul(i3, 25172), o3 = Product::mul(i1, 12299);
        const U za = Product::mul(i7 + i1, -7373), zb = Product::mul(i5 + i3, -20995);
        const U zc = Product::mul(i7 + i3, -16069) + z5, zd = Product::mul(i5 + i1, -3196) + z5;
        const U t0 = o0 + za + zc, t1 = o1 + zb + zd, t2 = o2 + zb + zc, t3 = o3 + za + zd;

        out[0][l] = t10 + t3;
        out[7][l] = t10 - t3;
        out[1][l] = t11 + t2;
        out[6][l] = t11 - t2;
        out[2][l] = t12 + t1;
        out[5][l] = t12 - t1;
        out[3][l] = t13 + t0;
        out[4][l] = t13 - t0;
    }
}

// Samples range over -127..127, so -128 never appears; the colour stage adds 128 later.
inline std::int8_t clampSample(std::int32_t v) {
    return static_cast<std::int8_t>(v < -127 ? -127 : v > 127 ? 127 : v);
}

// The transform itself, inlined into each build below so that each is vectorised for its own
// instruction set.
[[gnu::always_inline]] inline void inverseDct(const std::int16_t* coefficients, const std::uint8_t* quantiser,
                                              std::int8_t* samples) {
    // A block without AC terms gives one value everywhere; the full passes below would compute
    // exactly this (the column pass's shortcut, then rows whose only term is the first).
    int ac = 0;
    // Tests the raw coefficients, since a zero coefficient dequantises to zero whatever the
    // quantiser.
    for (int i = 1; i < 64; ++i) ac |= coefficients[i];
    if (ac == 0) {
        const U dc = static_cast<U>(static_cast<std::int32_t>(coefficients[0])) * quantiser[0];
        // Example: DC 10 with quantiser 16 gives 160. Then 160 << 15 is 5242880, and >> 18 gives
        // 20, so all 64 samples are 20 before the colour stage adds 128.
        std::memset(samples, static_cast<std::uint8_t>(clampSample(S(dc << (2 + kConstBits)) >> 18)), 64);
        return;
    }
    // Column pass: lane c is column c. A column whose AC terms are all 0 gives its DC product
    // times 4 in all 8 outputs.
    U in[8][8], out[8][8];
    // Dequantised in 32 bits. The product can exceed 16 bits, and only the column pass keeps it
    // whole.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            in[r][c] = static_cast<U>(static_cast<std::int32_t>(coefficients[8 * r + c])) * quantiser[8 * r + c];
    passOverLanes<FullProduct>(in, out);
    U rows[8][8];  // rows[i][r]: term i of row r, for the row pass's lanes
    for (int c = 0; c < 8; ++c) {
        int columnAc = 0;
        for (int r = 1; r < 8; ++r) columnAc |= coefficients[8 * r + c];
        // Shifting by 11 keeps 2 of the 13 fraction bits, and in[0][c] << 2 is the same value for
        // a column with no AC terms. Storing into rows[c][k] transposes the result, so row k's
        // term c is ready for the row pass.
        for (int k = 0; k < 8; ++k)
            rows[c][k] = columnAc ? static_cast<U>(S(out[k][c]) >> 11) : in[0][c] << 2;
    }
    // Row pass: lane r is row r.
    passOverLanes<TruncatedProduct>(rows, out);
    // The shift of 18 removes the 13 fraction bits, the 2 kept from the column pass and 3 more.
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) samples[8 * r + k] = clampSample(S(out[k][r]) >> 18);
}

}  // namespace

void QdiInverseDct(const std::int16_t* coefficients, const std::uint8_t* quantiser, std::int8_t* samples) {
    inverseDct(coefficients, quantiser, samples);
}

// Same body, compiled for AVX2 through the target attribute; call it only where the CPU supports
// AVX2.
[[gnu::target("avx2")]] void QdiInverseDctAvx2(const std::int16_t* coefficients, const std::uint8_t* quantiser,
                                                std::int8_t* samples) {
    inverseDct(coefficients, quantiser, samples);
}

QdiInverseDctFunction qdiInverseDctForThisMachine() {
    // Chosen once, when the static is initialised on the first call; later calls return the cached
    // pointer.
    static const QdiInverseDctFunction chosen = __builtin_cpu_supports("avx2") ? QdiInverseDctAvx2 : QdiInverseDct;
    return chosen;
}

// ---- Coding state ----

void QdiCodingState::reset() {
    // Restores every context to its starting value. decodeScan calls this at the scan's start and
    // at each index point, so decoding from a restart point does not depend on earlier blocks.
    // columns must already hold components x columnsPerComponent entries.
    for (auto& component : models)
        for (auto& model : component) model[0] = model[1] = 1;
    for (auto& component : left)
        for (QdiLeftState& l : component) {
            l.leftFlag = 1;
            std::memset(l.states, 2, sizeof l.states);
        }
    const std::size_t n = static_cast<std::size_t>(components) * columnsPerComponent;
    for (std::size_t i = 0; i < n; ++i) {
        columns[i].dcPredictor = 0;
        columns[i].dcFlag = 0;
        columns[i].aboveFlag = 0;
        std::memset(columns[i].states, 2, sizeof columns[i].states);
    }
}

// ---- The decode pass ----

namespace {

// The scan's decisions; running out of input is reported as -1.
struct ScanDecoder {
    static constexpr bool kEncoding = false;
    static constexpr bool kNaturalOrder = true;
    RangeDecoder* rc;
    // The second argument is ignored. A result with kRcExhausted set becomes -1; otherwise the
    // decoded bit is returned.
    int decide(std::uint16_t* model, int) {
        std::uint32_t v = rcDecodeBinaryAdaptive(model, rc);
        return (v & kRcExhausted) ? -1 : static_cast<int>(v);
    }
};

inline std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// Built by placement new in memory from the given interface, so it must be destroyed with Release,
// which runs the destructor and frees through the same interface.
DecodeJpegWriteStream* DecodeJpegWriteStream::Create(MemoryInterface* memory) {
    void* block = memory->Malloc(sizeof(DecodeJpegWriteStream));
    if (block == nullptr) return nullptr;
    auto* stream = new (block) DecodeJpegWriteStream();
    stream->memory_ = memory;
    return stream;
}

void DecodeJpegWriteStream::Release(DecodeJpegWriteStream* stream) {
    if (stream == nullptr) return;
    MemoryInterface* memory = stream->memory_;
    stream->~DecodeJpegWriteStream();
    memory->Free(stream);
}

// The tables, index, column states and row buffer all come from memory_, so they go back through
// it.
DecodeJpegWriteStream::~DecodeJpegWriteStream() {
    for (std::uint8_t* table : customTables_) memory_->Free(table);
    memory_->Free(index_);
    memory_->Free(coding_.columns);
    memory_->Free(rowBuffer_);
}

// Header layout: width and height as big-endian 16-bit values, byte 4 equal to 1, byte 5 the
// colour byte, then vertical factors from byte 6 and horizontal ones from byte 10, one per
// component.
int DecodeJpegWriteStream::readImageHeader(MemReader* reader, bool withOutput) {
    std::uint8_t h[kQdiImageHeaderLength];
    if (!readExactly(reader, h, kQdiImageHeaderLength)) return kQdiPassFailed;
    const unsigned w = readBe16(h), hh = readBe16(h + 2);
    if (!qdiImageFits(w, hh)) return kQdiPassFailed;
    if (h[4] != 1) return kQdiPassFailed;
    if (h[5] != 0x05 && h[5] != 0x0F) return kQdiPassFailed;
    width_ = w;
    height_ = hh;
    // Only 0x05 and 0x0F pass: 0x05 gives colour mode 1 with 1 component, and 0x0F gives mode 3
    // with 3 components.
    colourMode_ = h[5] >> 2;
    // For one-component images with output, the second and third component slots of every sample
    // block are zeroed.
    if (colourMode_ == 1 && withOutput) {
        for (auto& row : samples_)
            for (auto& block : row) std::memset(block[1], 0, sizeof block[1] * 2);
    }
    components_ = h[5] & 3;
    hmax_ = vmax_ = 1;
    // All factors are checked and the maxima found first, because each component's block counts
    // and steps depend on hmax_ and vmax_.
    for (int c = 0; c < components_; ++c) {
        const unsigned v = h[6 + c], hf = h[10 + c];
        if (v < 1 || v > 2 || hf < 1 || hf > 2) return kQdiPassFailed;
        if (hf > hmax_) hmax_ = hf;
        if (v > vmax_) vmax_ = v;
    }
    for (int c = 0; c < components_; ++c) {
        Component& k = comp_[c];
        k.v = h[6 + c];
        k.h = h[10 + c];
        k.selector = c == 0 ? 0 : 1;
        k.blockCols = qdiPlaneBlocks(w, k.h, hmax_);
        k.blockRows = qdiPlaneBlocks(hh, k.v, vmax_);
        // Blocks in the last MCU column: 5 block columns with h = 2 leave 1, while 4 leave a full
        // 2.
        k.lastColBlocks = k.blockCols % k.h ? k.blockCols % k.h : k.h;
        k.lastRowBlocks = k.blockRows % k.v ? k.blockRows % k.v : k.v;
        // These are 16.16 steps: 65536 when the factor equals the maximum, and 32768 for factor 1
        // against a maximum of 2.
        k.stepX = k.h * 65536u / hmax_;
        k.stepY = k.v * 65536u / vmax_;
    }
    sawHeader_ = true;
    return kOk;
}

int DecodeJpegWriteStream::readQuantisation(MemReader* reader) {
    std::uint8_t q[kQdiQuantisationLength];
    if (!readExactly(reader, q, kQdiQuantisationLength)) return kQdiPassFailed;
    // Bit 4 + c of the first byte selects component c, and every selected component gets the same
    // 64 bytes. Selecting a component not below components_, or one that already has a table,
    // fails the pass.
    for (int c = 0; c < 4; ++c) {
        if (!(q[0] & (0x10 << c))) continue;
        if (c >= components_ || customTables_[c] != nullptr) return kQdiPassFailed;
        customTables_[c] = static_cast<std::uint8_t*>(memory_->Malloc(64));
        if (customTables_[c] == nullptr) return kQdiPassFailed;
        std::memcpy(customTables_[c], q + 1, 64);
    }
    return kOk;
}

int DecodeJpegWriteStream::readIndex(MemReader* reader, std::uint32_t length) {
    // Each entry is a big-endian 32-bit offset into the scan payload, then a big-endian 16-bit
    // pixel row. A new index replaces any earlier one, and a zero-length index leaves none.
    if (length % kQdiIndexEntryLength != 0 || length / kQdiIndexEntryLength > kQdiMaxIndexEntries)
        return kQdiPassFailed;
    memory_->Free(index_);
    index_ = nullptr;
    indexCount_ = 0;
    nextIndex_ = 0;
    const int count = static_cast<int>(length / kQdiIndexEntryLength);
    if (count == 0) return kOk;
    index_ = static_cast<IndexEntry*>(memory_->Malloc(sizeof(IndexEntry) * static_cast<std::size_t>(count)));
    if (index_ == nullptr) return kQdiPassFailed;
    for (int i = 0; i < count; ++i) {
        std::uint8_t e[kQdiIndexEntryLength];
        // On a short read, the allocated entries stay in index_ with indexCount_ still 0, and the
        // destructor frees them.
        if (!readExactly(reader, e, kQdiIndexEntryLength)) return kQdiPassFailed;
        index_[i].offset = std::uint32_t{e[0]} << 24 | std::uint32_t{e[1]} << 16 | std::uint32_t{e[2]} << 8 | e[3];
        index_[i].row = readBe16(e + 4);
    }
    indexCount_ = count;
    return kOk;
}

int DecodeJpegWriteStream::Decode(MemReader* reader, Writer* output, const void*, const QdiProgress* progress) {
    for (;;) {
        // Progress is reported once per chunk, before its header is read.
        if (progress && progress->progress) progress->progress(progress->user);
        ChunkHeader header;
        if (!readChunkHeader(reader, &header)) return kQdiPassFailed;
        const std::int64_t payloadStart = reader->Tell();
        int status = kOk;
        switch (header.type()) {
            case kQdiImageHeader:
                status = readImageHeader(reader, output != nullptr);
                // A header-only pass (no output) ends here, so later chunks are never read.
                if (status == kOk && output == nullptr) return kQdiPassDone;
                break;
            case kQdiQuantisation:
                status = readQuantisation(reader);
                break;
            case kQdiIndex:
                status = readIndex(reader, header.length());
                break;
            case kQdiScan:
                if (output != nullptr) {
                    // A full pass needs the image header first; the scan chunk is the last chunk
                    // it reads.
                    if (!sawHeader_) return kQdiPassFailed;
                    return decodeScan(reader, output, payloadStart, progress);
                }
                if (skipChunkPayload(reader, header) != kOk) return kQdiPassFailed;
                continue;
            default:
                // Unknown chunks are skipped unless they are marked critical.
                if (header.critical() || skipChunkPayload(reader, header) != kOk) return kQdiPassFailed;
                continue;
        }
        if (status != kOk) return kQdiPassFailed;
        // However much a handler read, the reader moves to the end of the payload, which must lie
        // within the input.
        const std::int64_t end = payloadStart + header.length();
        if (end > static_cast<std::int64_t>(reader->Size())) return kQdiPassFailed;
        reader->Seek(static_cast<int>(end));
    }
}

int DecodeJpegWriteStream::decodeScan(MemReader* reader, Writer* output, std::int64_t payloadStart,
                                      const QdiProgress* progress) {
    // One column state per 8 pixel columns per component, so a width of 20 needs 3.
    coding_.components = components_;
    coding_.columnsPerComponent = (width_ + 7) / 8;
    coding_.columns = static_cast<QdiColumnState*>(
        memory_->Malloc(sizeof(QdiColumnState) * coding_.columnsPerComponent * static_cast<unsigned>(components_)));
    if (coding_.columns == nullptr) return kQdiPassFailed;
    for (int c = 0; c < components_; ++c) {
        comp_[c].custom = customTables_[c] != nullptr;
        comp_[c].table = comp_[c].custom ? customTables_[c]
                         : comp_[c].selector == 0 ? kQdiDefaultLuminance
                                                  : kQdiDefaultChrominance;
    }
    const unsigned mcuWidth = 8 * hmax_, mcuHeight = 8 * vmax_;
    // Whole MCUs cover the image: width 20 with hmax_ 2 gives 16-pixel MCUs and 2 MCU columns.
    const unsigned mcuCols = (width_ + mcuWidth - 1) / mcuWidth, mcuRows = (height_ + mcuHeight - 1) / mcuHeight;
    if (output) {
        // The row buffer holds one MCU row at its padded width: 2 x 16 x 3 = 96 bytes per pixel
        // row in that case, of which writeMcuRow copies only the image's 60.
        rowStride_ = mcuCols * mcuWidth * 3;
        rowBuffer_ = static_cast<std::uint8_t*>(memory_->Malloc(std::size_t{rowStride_} * mcuHeight));
        if (rowBuffer_ == nullptr) return kQdiPassFailed;
    }
    rc_ = RangeDecoder{};
    // The decoder starts at the current reader position, which is the start of the scan payload as
    // Decode hands it over.
    if (rcDecodeStartReader(reader, 0, nullptr, kRcNewStream, &rc_) & kRcExhausted) return kQdiPassFailed;
    coding_.reset();
    ScanDecoder decoder{&rc_};
    const QdiInverseDctFunction inverseDct = qdiInverseDctForThisMachine();
    std::int16_t natural[64];
    // A pass that fails inside an MCU row still leaves the MCUs before it written.
    auto fail = [&](unsigned k, unsigned m) {
        if (output) writeMcuRow(output, k, m);
        return kQdiPassFailed;
    };
    for (unsigned k = 0; k < mcuRows; ++k) {
        // Index entries are used in order, and only when their row is the first pixel row of this
        // MCU row, so an entry that never matches holds back all later ones. At a match, the
        // contexts are reset and the range decoder restarts at the entry's offset within the
        // payload.
        if (nextIndex_ < indexCount_ && index_[nextIndex_].row == k * mcuHeight) {
            const std::int64_t position = payloadStart + index_[nextIndex_].offset;
            if (position >= static_cast<std::int64_t>(reader->Size())) return kQdiPassFailed;
            coding_.reset();
            reader->Seek(static_cast<int>(position));
            rc_ = RangeDecoder{};
            if (rcDecodeStartReader(reader, 0, nullptr, kRcNewStream, &rc_) & kRcExhausted) return kQdiPassFailed;
            ++nextIndex_;
        }
        for (unsigned m = 0; m < mcuCols; ++m) {
            for (int c = 0; c < components_; ++c) {
                const Component& k2 = comp_[c];
                // MCUs in the last row or column decode only the blocks this component actually
                // has there.
                const unsigned rows = k + 1 == mcuRows ? k2.lastRowBlocks : k2.v;
                const unsigned cols = m + 1 == mcuCols ? k2.lastColBlocks : k2.h;
                for (unsigned r = 0; r < rows; ++r)
                    for (unsigned bx = 0; bx < cols; ++bx) {
                        // Cleared before each block so that no coefficient carries over from the
                        // previous one.
                        std::memset(natural, 0, sizeof natural);
                        // Column states are indexed by the component's block column across the
                        // whole image, m x h + bx.
                        if (!qdiCodeBlock(decoder, coding_, c, m * k2.h + bx, static_cast<int>(r), natural))
                            return fail(k, m);
                        if (output == nullptr) continue;
                        inverseDct(natural, k2.table, samples_[r][bx][c]);
                    }
            }
            // Each MCU is converted once all its components are decoded, into its own slot of the
            // row buffer.
            if (output) convertMcu(m);
        }
        if (output && !writeMcuRow(output, k, mcuCols)) return kQdiPassFailed;
        if (progress && progress->progress) progress->progress(progress->user);
    }
    return kQdiPassDone;
}

namespace {

// Sign-extends 8 signed bytes (the low or high half of v) to 16-bit lanes.
inline __m128i widenLow(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i widenHigh(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

// Component c's samples for the 16 pixels of a row (the first 8 when the MCU is 8 wide): one
// block row, or two side by side, or one with every sample twice when subsampled.
inline __m128i rowSamples(const std::int8_t (&samples)[2][2][kQdiMaxComponents][64], int c, unsigned sy,
                          unsigned shiftX, unsigned width) {
    // Picks block row sy >> 3 and row sy & 7 within it. The second horizontal block lies
    // kQdiMaxComponents x 64 bytes further on.
    const std::int8_t* row = &samples[sy >> 3][0][c][(sy & 7) * 8];
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    // For half-width components, each of the 8 samples is duplicated to cover 16 pixels.
    if (shiftX) return _mm_unpacklo_epi8(first, first);
    if (width == 16)
        return _mm_unpacklo_epi64(first, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + kQdiMaxComponents * 64)));
    return first;
}

// R, G and B of 8 pixels: y + floor(cr x 91881 / 2^16), y - floor((cb x 22553 + cr x 46801) / 2^16),
// y + floor(cb x 116129 / 2^16), each product split into a multiple of 2^16 and a 16-bit one so
// that the floors are the same.
inline void ycbcrToRgb(__m128i y, __m128i cb, __m128i cr, __m128i* r, __m128i* g, __m128i* b) {
    *r = _mm_add_epi16(_mm_add_epi16(y, cr), _mm_mulhi_epi16(cr, _mm_set1_epi16(26345)));
    // Red adds cr and mulhi(cr, 26345), since 91881 = 65536 + 26345. Green subtracts cr plus
    // floor((cb x 22553 - cr x 18735) / 2^16), since 46801 = 65536 - 18735. Blue adds 2cb and
    // mulhi(cb, -14943), since 116129 = 131072 - 14943.
    const __m128i weights = _mm_set1_epi32(static_cast<int>(0xB6D15819u));  // (22553, -18735) per pair
    const __m128i low = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, cr), weights), 16);
    const __m128i high = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cb, cr), weights), 16);
    *g = _mm_sub_epi16(y, _mm_add_epi16(_mm_packs_epi32(low, high), cr));
    *b = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(cb, cb)), _mm_mulhi_epi16(cb, _mm_set1_epi16(-14943)));
}

}  // namespace

void QdiColorConvertMcu(const std::int8_t (&samples)[2][2][kQdiMaxComponents][64], const QdiMcuLayout& layout,
                        std::uint8_t* out, unsigned stride) {
    const unsigned width = 8 * layout.hmax, height = 8 * layout.vmax;
    // Samples are signed, so 128 is added before the saturating packs clamp each value to 0..255,
    // as clampByte does in the scalar version.
    const __m128i bias = _mm_set1_epi16(128);
    alignas(16) std::uint8_t rgb[3][16];
    for (unsigned py = 0; py < height; ++py, out += stride) {
        const __m128i y8 = rowSamples(samples, 0, py >> layout.shiftY[0], layout.shiftX[0], width);
        const __m128i yLow = _mm_add_epi16(widenLow(y8), bias), yHigh = _mm_add_epi16(widenHigh(y8), bias);
        // With one component, the saturated luma is copied to R, G and B of each pixel.
        if (layout.components == 1) {
            const __m128i grey = _mm_packus_epi16(yLow, yHigh);
            _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), grey);
            for (unsigned px = 0; px < width; ++px) out[3 * px] = out[3 * px + 1] = out[3 * px + 2] = rgb[0][px];
            continue;
        }
        const __m128i cb8 = rowSamples(samples, 1, py >> layout.shiftY[1], layout.shiftX[1], width);
        const __m128i cr8 = rowSamples(samples, 2, py >> layout.shiftY[2], layout.shiftX[2], width);
        __m128i r[2], g[2], b[2];
        ycbcrToRgb(yLow, widenLow(cb8), widenLow(cr8), &r[0], &g[0], &b[0]);
        ycbcrToRgb(yHigh, widenHigh(cb8), widenHigh(cr8), &r[1], &g[1], &b[1]);
        _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), _mm_packus_epi16(r[0], r[1]));
        _mm_store_si128(reinterpret_cast<__m128i*>(rgb[1]), _mm_packus_epi16(g[0], g[1]));
        _mm_store_si128(reinterpret_cast<__m128i*>(rgb[2]), _mm_packus_epi16(b[0], b[1]));
        // Only the first width lanes are copied, so an 8-wide MCU ignores the upper 8.
        for (unsigned px = 0; px < width; ++px) {
            out[3 * px] = rgb[0][px];
            out[3 * px + 1] = rgb[1][px];
            out[3 * px + 2] = rgb[2][px];
        }
    }
}

// Computes the same values pixel by pixel with plain integers. The arithmetic shifts floor just
// like the split products above, and clampByte matches the saturating packs.
void QdiColorConvertMcuScalar(const std::int8_t (&samples)[2][2][kQdiMaxComponents][64], const QdiMcuLayout& layout,
                              std::uint8_t* out, unsigned stride) {
    const unsigned width = 8 * layout.hmax, height = 8 * layout.vmax;
    auto sample = [&](int c, unsigned px, unsigned py) {
        const unsigned sx = px >> layout.shiftX[c], sy = py >> layout.shiftY[c];
        return static_cast<int>(samples[sy >> 3][sx >> 3][c][(sy & 7) * 8 + (sx & 7)]);
    };
    for (unsigned py = 0; py < height; ++py, out += stride)
        for (unsigned px = 0; px < width; ++px) {
            const int y = sample(0, px, py) + 128;
            int r = y, g = y, b = y;
            if (layout.components == 3) {
                const int cb = sample(1, px, py), cr = sample(2, px, py);
                r = y + ((cr * 91881) >> 16);
                g = y - ((cb * 22553 + cr * 46801) >> 16);
                b = y + ((cb * 116129) >> 16);
            }
            out[3 * px] = clampByte(r);
            out[3 * px + 1] = clampByte(g);
            out[3 * px + 2] = clampByte(b);
        }
}

// QdiColorConvert: nearest-neighbour sampling of every component, then YCbCr to RGB with floored
// products, into the MCU row buffer. Sampling factors are 1 or 2, so a component's 16.16 step is
// 1 or 1/2 and its sample position is the pixel position shifted right by 0 or 1.
void DecodeJpegWriteStream::convertMcu(unsigned m) {
    QdiMcuLayout layout{components_, hmax_, vmax_, {}, {}};
    for (int c = 0; c < components_; ++c) {
        // Factors are 1 or 2, so any step below 65536 means half resolution.
        layout.shiftX[c] = comp_[c].stepX == 65536 ? 0 : 1;
        layout.shiftY[c] = comp_[c].stepY == 65536 ? 0 : 1;
    }
    // MCU m starts 8 x hmax_ pixels of 3 bytes each, per MCU, into the buffer.
    QdiColorConvertMcu(samples_, layout, rowBuffer_ + std::size_t{m} * 8 * hmax_ * 3, rowStride_);
}

// Writes the first mcusDone MCUs of MCU row k: each pixel row at (x0 + width x y) x 3, the rows
// below the image included.
bool DecodeJpegWriteStream::writeMcuRow(Writer* output, unsigned k, unsigned mcusDone) {
    const unsigned mcuWidth = 8 * hmax_, mcuHeight = 8 * vmax_;
    // Padding to the right of the image is cropped: 2 MCUs of 16 pixels against width 20 write 20
    // pixels, or 60 bytes, per row.
    const unsigned pixels = mcusDone * mcuWidth < width_ ? mcusDone * mcuWidth : width_;
    if (pixels == 0) return true;
    // Row py of MCU row k goes to image row k x mcuHeight + py. With width 20, k = 1, mcuHeight 16
    // and py 3, that is byte 20 x 19 x 3 = 1140.
    for (unsigned py = 0; py < mcuHeight; ++py)
        if (!output->WriteAt(rowBuffer_ + std::size_t{py} * rowStride_, static_cast<int>(pixels * 3),
                             static_cast<int>(width_ * (k * mcuHeight + py) * 3)))
            return false;
    return true;
}

// ---- QovqdiImage ----

namespace {
void noProgress(void*) {}
const QdiProgress kNoProgress{noProgress, nullptr};
}  // namespace

// Runs a header-only pass on a throwaway stream and then restores the reader position, so
// DecodeToRGB can start from the same place. The sizes are stored only on success.
int QovqdiImage::DecodeImageInformation() {
    MemReader* reader = GetMemReader();
    const int position = reader->Tell();
    DecodeJpegWriteStream* stream = DecodeJpegWriteStream::Create(GetMemoryManager());
    int result = stream ? stream->Decode(reader, nullptr, nullptr, &kNoProgress) : kQdiPassFailed;
    if (result == kQdiPassDone) {
        width_ = stream->width();
        height_ = stream->height();
    }
    DecodeJpegWriteStream::Release(stream);
    reader->Seek(position);
    return result == kQdiPassDone ? kOk : kFormatError;
}

int QovqdiImage::DecodeToRGB(Writer* output) {
    // Runs a full pass from the current reader position; unlike the header pass, it leaves the
    // position where decoding stopped.
    DecodeJpegWriteStream* stream = DecodeJpegWriteStream::Create(GetMemoryManager());
    int result = stream ? stream->Decode(GetMemReader(), output, nullptr, &kNoProgress) : kQdiPassFailed;
    DecodeJpegWriteStream::Release(stream);
    return result == kQdiPassDone ? kOk : kFormatError;
}

}  // namespace qov
