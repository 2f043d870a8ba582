#include "imagecodecs/qdi.h"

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
inline U K(int constant) { return static_cast<U>(constant); }
// The row pass multiplies the 16-bit truncation of its operand.
inline U M16(U v, int constant) {
    return static_cast<U>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)) * constant);
}

constexpr int kConstBits = 13;

struct Even {
    U t10, t11, t12, t13;
};
struct Odd {
    U t0, t1, t2, t3;
};

template <typename Mul>
inline Even evenPart(U in0, U in2, U in4, U in6, Mul mul) {
    U z1 = mul(in2 + in6, 4433);
    U t2 = z1 + mul(in6, -15137);
    U t3 = z1 + mul(in2, 6270);
    U t0 = (in0 + in4) << kConstBits;
    U t1 = (in0 - in4) << kConstBits;
    return {t0 + t3, t1 + t2, t1 - t2, t0 - t3};
}

template <typename Mul>
inline Odd oddPart(U in1, U in3, U in5, U in7, Mul mul) {
    U t0 = in7, t1 = in5, t2 = in3, t3 = in1;
    U z1 = t0 + t3, z2 = t1 + t2, z3 = t0 + t2, z4 = t1 + t3;
    U z5 = mul(z3 + z4, 9633);
    t0 = mul(t0, 2446);
    t1 = mul(t1, 16819);
    t2 = mul(t2, 25172);
    t3 = mul(t3, 12299);
    z1 = mul(z1, -7373);
    z2 = mul(z2, -20995);
    z3 = mul(z3, -16069) + z5;
    z4 = mul(z4, -3196) + z5;
    return {t0 + z1 + z3, t1 + z2 + z4, t2 + z2 + z3, t3 + z1 + z4};
}

inline std::int8_t clampSample(std::int32_t v) {
    return static_cast<std::int8_t>(v < -127 ? -127 : v > 127 ? 127 : v);
}

}  // namespace

void QdiInverseDct(const std::int16_t* coefficients, const std::uint8_t* quantiser, std::int8_t* samples) {
    std::int32_t ws[64];
    auto full = [](U v, int constant) { return v * K(constant); };
    for (int c = 0; c < 8; ++c) {
        U in[8];
        bool acZero = true;
        for (int r = 0; r < 8; ++r) {
            in[r] = static_cast<U>(static_cast<std::int32_t>(coefficients[8 * r + c])) * quantiser[8 * r + c];
            if (r > 0 && coefficients[8 * r + c] != 0) acZero = false;
        }
        if (acZero) {
            const std::int32_t dc = S(in[0] << 2);
            for (int r = 0; r < 8; ++r) ws[8 * r + c] = dc;
            continue;
        }
        const Even e = evenPart(in[0], in[2], in[4], in[6], full);
        const Odd o = oddPart(in[1], in[3], in[5], in[7], full);
        constexpr int kShift = 11;
        ws[8 * 0 + c] = S(e.t10 + o.t3) >> kShift;
        ws[8 * 7 + c] = S(e.t10 - o.t3) >> kShift;
        ws[8 * 1 + c] = S(e.t11 + o.t2) >> kShift;
        ws[8 * 6 + c] = S(e.t11 - o.t2) >> kShift;
        ws[8 * 2 + c] = S(e.t12 + o.t1) >> kShift;
        ws[8 * 5 + c] = S(e.t12 - o.t1) >> kShift;
        ws[8 * 3 + c] = S(e.t13 + o.t0) >> kShift;
        ws[8 * 4 + c] = S(e.t13 - o.t0) >> kShift;
    }
    for (int r = 0; r < 8; ++r) {
        const std::int32_t* w = ws + 8 * r;
        auto in = [w](int i) { return static_cast<U>(w[i]); };
        const Even e = evenPart(in(0), in(2), in(4), in(6), M16);
        const Odd o = oddPart(in(1), in(3), in(5), in(7), M16);
        constexpr int kShift = 18;
        std::int8_t* out = samples + 8 * r;
        out[0] = clampSample(S(e.t10 + o.t3) >> kShift);
        out[7] = clampSample(S(e.t10 - o.t3) >> kShift);
        out[1] = clampSample(S(e.t11 + o.t2) >> kShift);
        out[6] = clampSample(S(e.t11 - o.t2) >> kShift);
        out[2] = clampSample(S(e.t12 + o.t1) >> kShift);
        out[5] = clampSample(S(e.t12 - o.t1) >> kShift);
        out[3] = clampSample(S(e.t13 + o.t0) >> kShift);
        out[4] = clampSample(S(e.t13 - o.t0) >> kShift);
    }
}

// ---- Coding state ----

void QdiCodingState::reset() {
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
    RangeDecoder* rc;
    int decide(std::uint16_t* model, int) {
        std::uint32_t v = rcDecodeBinaryAdaptive(model, rc);
        return (v & kRcExhausted) ? -1 : static_cast<int>(v);
    }
};

inline std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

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

DecodeJpegWriteStream::~DecodeJpegWriteStream() {
    for (std::uint8_t* table : customTables_) memory_->Free(table);
    memory_->Free(index_);
    memory_->Free(coding_.columns);
}

int DecodeJpegWriteStream::readImageHeader(MemReader* reader, bool withOutput) {
    std::uint8_t h[kQdiImageHeaderLength];
    if (!readExactly(reader, h, kQdiImageHeaderLength)) return kQdiPassFailed;
    const unsigned w = readBe16(h), hh = readBe16(h + 2);
    if (w < 1 || w > kQdiMaxSide || hh < 1 || hh > kQdiMaxSide) return kQdiPassFailed;
    if (h[4] != 1) return kQdiPassFailed;
    if (h[5] != 0x05 && h[5] != 0x0F) return kQdiPassFailed;
    width_ = w;
    height_ = hh;
    colourMode_ = h[5] >> 2;
    if (colourMode_ == 1 && withOutput) {
        for (auto& row : samples_)
            for (auto& block : row) std::memset(block[1], 0, sizeof block[1] * 2);
    }
    components_ = h[5] & 3;
    hmax_ = vmax_ = 1;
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
        k.lastColBlocks = k.blockCols % k.h ? k.blockCols % k.h : k.h;
        k.lastRowBlocks = k.blockRows % k.v ? k.blockRows % k.v : k.v;
        k.stepX = k.h * 65536u / hmax_;
        k.stepY = k.v * 65536u / vmax_;
    }
    sawHeader_ = true;
    return kOk;
}

int DecodeJpegWriteStream::readQuantisation(MemReader* reader) {
    std::uint8_t q[kQdiQuantisationLength];
    if (!readExactly(reader, q, kQdiQuantisationLength)) return kQdiPassFailed;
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
        if (!readExactly(reader, e, kQdiIndexEntryLength)) return kQdiPassFailed;
        index_[i].offset = std::uint32_t{e[0]} << 24 | std::uint32_t{e[1]} << 16 | std::uint32_t{e[2]} << 8 | e[3];
        index_[i].row = readBe16(e + 4);
    }
    indexCount_ = count;
    return kOk;
}

int DecodeJpegWriteStream::Decode(MemReader* reader, Writer* output, const void*, const QdiProgress* progress) {
    for (;;) {
        if (progress && progress->progress) progress->progress(progress->user);
        ChunkHeader header;
        if (!readChunkHeader(reader, &header)) return kQdiPassFailed;
        const std::int64_t payloadStart = reader->Tell();
        int status = kOk;
        switch (header.type()) {
            case kQdiImageHeader:
                status = readImageHeader(reader, output != nullptr);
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
                    if (!sawHeader_) return kQdiPassFailed;
                    return decodeScan(reader, output, payloadStart, progress);
                }
                if (skipChunkPayload(reader, header) != kOk) return kQdiPassFailed;
                continue;
            default:
                if (header.critical() || skipChunkPayload(reader, header) != kOk) return kQdiPassFailed;
                continue;
        }
        if (status != kOk) return kQdiPassFailed;
        const std::int64_t end = payloadStart + header.length();
        if (end > static_cast<std::int64_t>(reader->Size())) return kQdiPassFailed;
        reader->Seek(static_cast<int>(end));
    }
}

int DecodeJpegWriteStream::decodeScan(MemReader* reader, Writer* output, std::int64_t payloadStart,
                                      const QdiProgress* progress) {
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
    rc_ = RangeDecoder{};
    if (rcDecodeStartReader(reader, 0, nullptr, kRcNewStream, &rc_) & kRcExhausted) return kQdiPassFailed;
    coding_.reset();
    ScanDecoder decoder{&rc_};
    const unsigned mcuWidth = 8 * hmax_, mcuHeight = 8 * vmax_;
    const unsigned mcuCols = (width_ + mcuWidth - 1) / mcuWidth, mcuRows = (height_ + mcuHeight - 1) / mcuHeight;
    std::int16_t zigzag[64], natural[64];
    for (unsigned k = 0; k < mcuRows; ++k) {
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
                const unsigned rows = k + 1 == mcuRows ? k2.lastRowBlocks : k2.v;
                const unsigned cols = m + 1 == mcuCols ? k2.lastColBlocks : k2.h;
                for (unsigned r = 0; r < rows; ++r)
                    for (unsigned bx = 0; bx < cols; ++bx) {
                        std::memset(zigzag, 0, sizeof zigzag);
                        if (!qdiCodeBlock(decoder, coding_, c, m * k2.h + bx, static_cast<int>(r), zigzag))
                            return kQdiPassFailed;
                        if (output == nullptr) continue;
                        for (int i = 0; i < 64; ++i) natural[kQdiNaturalOrder[i]] = zigzag[i];
                        QdiInverseDct(natural, k2.table, samples_[r][bx][c]);
                    }
            }
            if (output && !convertAndWrite(output, m, k)) return kQdiPassFailed;
        }
        if (progress && progress->progress) progress->progress(progress->user);
    }
    return kQdiPassDone;
}

// QdiColorConvert: nearest-neighbour sampling of every component in 16.16 steps, then YCbCr to
// RGB with floored products; each pixel row of the MCU is written where it belongs (rows below
// the image included).
bool DecodeJpegWriteStream::convertAndWrite(Writer* output, unsigned m, unsigned k) {
    const unsigned mcuWidth = 8 * hmax_, mcuHeight = 8 * vmax_;
    const unsigned x0 = m * mcuWidth, y0 = k * mcuHeight;
    const unsigned cols = width_ - x0 < mcuWidth ? width_ - x0 : mcuWidth;
    const std::int8_t* base = &samples_[0][0][0][0];
    // Offsets of each component's sample: block row and column, then within the block.
    unsigned colOffset[kQdiMaxComponents][16], rowOffset[kQdiMaxComponents][16];
    for (int c = 0; c < components_; ++c) {
        std::uint32_t fx = 0, fy = 0;
        for (unsigned i = 0; i < mcuWidth; ++i, fx += comp_[c].stepX) {
            const unsigned sx = fx >> 16;
            colOffset[c][i] = (sx >> 3) * (kQdiMaxComponents * 64) + (sx & 7);
        }
        for (unsigned i = 0; i < mcuHeight; ++i, fy += comp_[c].stepY) {
            const unsigned sy = fy >> 16;
            rowOffset[c][i] = (sy >> 3) * (2 * kQdiMaxComponents * 64) + static_cast<unsigned>(c) * 64 + (sy & 7) * 8;
        }
    }
    std::uint8_t row[16 * 3];
    for (unsigned py = 0; py < mcuHeight; ++py) {
        for (unsigned px = 0; px < cols; ++px) {
            const int y = base[rowOffset[0][py] + colOffset[0][px]] + 128;
            int r = y, g = y, b = y;
            if (components_ == 3) {
                const int cb = base[rowOffset[1][py] + colOffset[1][px]];
                const int cr = base[rowOffset[2][py] + colOffset[2][px]];
                r = y + ((cr * 91881) >> 16);
                g = y - ((cb * 22553 + cr * 46801) >> 16);
                b = y + ((cb * 116129) >> 16);
            }
            row[3 * px] = clampByte(r);
            row[3 * px + 1] = clampByte(g);
            row[3 * px + 2] = clampByte(b);
        }
        if (!output->WriteAt(row, static_cast<int>(cols * 3), static_cast<int>((x0 + width_ * (y0 + py)) * 3)))
            return false;
    }
    return true;
}

// ---- QovqdiImage ----

namespace {
void noProgress(void*) {}
const QdiProgress kNoProgress{noProgress, nullptr};
}  // namespace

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
    DecodeJpegWriteStream* stream = DecodeJpegWriteStream::Create(GetMemoryManager());
    int result = stream ? stream->Decode(GetMemReader(), output, nullptr, &kNoProgress) : kQdiPassFailed;
    DecodeJpegWriteStream::Release(stream);
    return result == kQdiPassDone ? kOk : kFormatError;
}

}  // namespace qov
