/*
 * Reads a multi-frame palette image. DecodeImageInformation parses the image header and the global
 * palette and transparency, and remembers where the first frame header starts.
 * DecodeFrameInformation, NextFrame and SelectFrame then move among frames, each frame starting
 * from copies of the global tables and replacing them with its own chunks. QpiIndexDecoder decodes
 * a frame's palette indices with an adaptive range coder in one of two layouts: a full frequency
 * table per (left, up, up-right) context, or lazily allocated models keyed by a pair of 4-bit
 * classes, where an unseen index arrives as raw bits after an escape symbol. Each model keeps its
 * total, its counts and SSE-maintained running sums, so finding a symbol is a vector count. decode
 * keeps its position and coder state in the object, so calls can continue one another.
 */
#include "imagecodecs/qpi.h"

#include <emmintrin.h>

#include <cstring>
#include <new>

#include "engine/MemReader.h"

namespace qov {

// ---- QovqpiImage ----

QovqpiImage::QovqpiImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {
    // Zeroed tables report length 0 until a chunk is read into them. The second-palette and
    // transparency checks depend on that.
    std::memset(imageHeader_, 0, sizeof imageHeader_);
    std::memset(&globalPalette_, 0, sizeof globalPalette_);
    std::memset(&globalTransparency_, 0, sizeof globalTransparency_);
    std::memset(frameHeader_, 0, sizeof frameHeader_);
    std::memset(&framePalette_, 0, sizeof framePalette_);
    std::memset(&frameTransparency_, 0, sizeof frameTransparency_);
}

int QovqpiImage::readPalette(QpiPalette* palette) {
    MemReader* reader = GetMemReader();
    if (!readExactly(reader, palette->header, kChunkHeaderSize)) return kReadError;
    std::uint32_t length = palette->length();
    // The length must fit the entry table and be whole RGB triples.
    if (length > sizeof palette->entries || length % 3 != 0) return kQpiBadPalette;
    return readExactly(reader, palette->entries, static_cast<int>(length)) ? kOk : kReadError;
}

int QovqpiImage::readTransparency(QpiTransparency* table, int entries) {
    MemReader* reader = GetMemReader();
    if (!readExactly(reader, table->header, kChunkHeaderSize)) return kReadError;
    std::uint32_t length = table->length();
    // A transparency table may not have more entries than the palette it applies to.
    if (length > static_cast<std::uint32_t>(entries)) return kQpiTransparencyTooLong;
    if (!readExactly(reader, table->entries, static_cast<int>(length))) return kReadError;
    // Entries the chunk leaves out are set to 255. For example, a 16-colour palette with a 4-byte
    // table gets 255 in entries 4 to 15.
    std::memset(table->entries + length, 255, static_cast<std::size_t>(entries) - length);
    return kOk;
}

int QovqpiImage::DecodeImageInformation() {
    MemReader* reader = GetMemReader();
    if (peekNextChunkType() != kQpiImageHeader) return kQpiNoImageHeader;
    // The chunk header and the payload are kept together in imageHeader_. The 16-bit accessors
    // index into that buffer.
    if (!readExactly(reader, imageHeader_, sizeof imageHeader_)) return kReadError;
    ChunkHeader header;
    std::memcpy(header.bytes, imageHeader_, kChunkHeaderSize);
    if (header.length() != kQpiImageHeaderLength) return kQpiBadImageHeader;
    if (isGreyRamp()) {
        const std::uint8_t rampHeader[kChunkHeaderSize] = {kQpiPalette, 0x00, 0x03, 0x00};  // 768 bytes
        std::memcpy(globalPalette_.header, rampHeader, kChunkHeaderSize);
        // Grey-ramp images get a synthetic 256-entry palette with entry n equal to (n, n, n). A
        // palette chunk after it is then rejected as a second palette.
        for (int n = 0; n < 256; ++n) std::memset(globalPalette_.entries + 3 * n, n, 3);
    }
    for (;;) {
        int status;
        switch (peekNextChunkType()) {
            case kQpiPalette:
                if (globalPalette_.length() != 0) return kQpiSecondPalette;
                status = readPalette(&globalPalette_);
                break;
            case kQpiTransparency:
                // The entry count comes from the palette read so far. A transparency chunk before
                // any palette therefore accepts only length 0.
                status = readTransparency(&globalTransparency_, static_cast<int>(globalPalette_.length() / 3));
                break;
            case kQpiFrameHeader:
                // The peek leaves the reader at the frame header, so SelectFrame and
                // DecodeFrameInformation can start from this position.
                firstFramePosition_ = reader->Tell();
                return kOk;
            case -1:
                return kReadError;
            default:
                return kQpiUnknownImageChunk;
        }
        if (status != kOk) return status;
    }
}

int QovqpiImage::DecodeFrameInformation() {
    MemReader* reader = GetMemReader();
    if (static_cast<unsigned>(currentFrame_) >= frameCount()) return kNothingLeft;
    for (;;) {
        int type = peekNextChunkType();
        if (type == kQpiFrameHeader) break;
        // Chunks before the next frame header, such as the rest of a previous frame, are skipped
        // whole.
        if (type < 0) return kReadError;
        if (int status = skipChunk(reader); status != kOk) return status;
    }
    if (!readExactly(reader, frameHeader_, sizeof frameHeader_)) return kReadError;
    ChunkHeader header;
    std::memcpy(header.bytes, frameHeader_, kChunkHeaderSize);
    if (header.length() != kQpiFrameHeaderLength) return kQpiBadFrameHeader;
    // The caller's RGBA buffer (in which the indices are decoded too) is the working memory.
    if (!qpiFrameFits(frameWidth(), frameHeight())) return kQpiBadFrameHeader;
    // Each frame starts from the global tables, so one frame's local palette never carries over to
    // the next.
    framePalette_ = globalPalette_;
    frameTransparency_ = globalTransparency_;
    for (;;) {
        int status;
        switch (peekNextChunkType()) {
            case kQpiPalette:
                if (isGreyRamp()) return kQpiFramePaletteInGreyRamp;
                status = readPalette(&framePalette_);
                break;
            case kQpiTransparency:
                // Uses the frame's palette size, so a local palette must come before a local
                // transparency table to set its entry count.
                status = readTransparency(&frameTransparency_, framePaletteEntries());
                break;
            case kQpiFrameData:
                // Only frame 0 sets this flag, and only when it reaches its data.
                if (currentFrame_ == 0) firstFrameTransparent_ = frameTransparency_.length() != 0;
                return kOk;
            case -1:
                return kReadError;
            default:
                return kQpiUnknownFrameChunk;
        }
        if (status != kOk) return status;
    }
}

int QovqpiImage::ReadFrameData(void* buffer, int n) {
    return readBounded(GetMemReader(), buffer, n, &frameDataRemaining_);
}

int QovqpiImage::NextFrame() {
    // currentFrame_ can reach frameCount(). After that DecodeFrameInformation and NextFrame both
    // return kNothingLeft.
    if (static_cast<unsigned>(currentFrame_) >= frameCount()) return kNothingLeft;
    ++currentFrame_;
    return kOk;
}

int QovqpiImage::SelectFrame(int index) {
    if (index < 0 || static_cast<unsigned>(index) >= frameCount()) return kOutOfRange;
    MemReader* reader = GetMemReader();
    reader->Seek(firstFramePosition_);
    currentFrame_ = 0;
    // Skips one chunk at a time from the first frame header and counts each frame header peeked.
    // The reader ends on the header of the requested frame. For index 0 nothing is skipped.
    while (currentFrame_ < index) {
        if (int status = skipChunk(reader); status != kOk) return status;
        int type = peekNextChunkType();
        if (type < 0) return kReadError;
        if (type == kQpiFrameHeader) ++currentFrame_;
    }
    return kOk;
}

unsigned QovqpiImage::headerWord4() const {
    unsigned word = readBe16(imageHeader_ + 10);
    // Big-endian 16-bit word at offset 10. A zero is reported as 1 when the image has a single
    // frame.
    return word == 0 && frameCount() == 1 ? 1 : word;
}

std::uint32_t QovqpiImage::backgroundColour() const {
    unsigned index = imageHeader_[12];
    // An index outside the global palette gives white. A valid index is packed as 0xRRGGBB.
    if (index >= globalPalette_.length() / 3) return 0xFFFFFF;
    const std::uint8_t* rgb = globalPalette_.entries + 3 * index;
    return (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];
}

int QovqpiImage::transparentColour() const {
    if (!frameTransparency_.present()) return -1;
    // Searches from the highest palette entry down, so the last fully transparent entry (alpha 0)
    // wins. Its colour is packed as 0xRRGGBB, and -1 means there is none.
    for (int k = framePaletteEntries() - 1; k >= 0; --k) {
        if (frameTransparency_.entries[k] == 0) {
            const std::uint8_t* rgb = framePalette_.entries + 3 * k;
            return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
        }
    }
    return -1;
}

// ---- QpiIndexDecoder ----

namespace {

constexpr int kLanes = 8;  // 16-bit lanes of a vector

// Rounds n up to a multiple of m. For example, roundUp(17, 8) is 24.
int roundUp(int n, int m) { return (n + m - 1) / m * m; }

}  // namespace

bool QpiIndexDecoder::supportedPaletteSize(int n) {
    // Powers of two only, which guarantees indexBits raw bits never name an index outside the
    // palette.
    return n == 4 || n == 8 || n == 16 || n == 32 || n == 64 || n == 128;
}

QpiIndexDecoder* QpiIndexDecoder::create(MemoryInterface* memory, MemReader* reader, int paletteSize, int width,
                                         int height) {
    if (!supportedPaletteSize(paletteSize)) return nullptr;
    void* block = memory->Malloc(sizeof(QpiIndexDecoder));
    if (block == nullptr) return nullptr;
    auto* d = new (block) QpiIndexDecoder();
    d->memory_ = memory;
    d->reader_ = reader;
    d->paletteSize_ = static_cast<std::uint16_t>(paletteSize);
    // Model layout is [total, counts..., padding, running sums]. The escape layout has one extra
    // count in front of the indices.
    d->modelLength_ = static_cast<std::uint16_t>(paletteSize + 2);
    d->escapeCounts_ = static_cast<std::uint16_t>(paletteSize + 1);
    int bits = 0;
    while ((1 << bits) < paletteSize) ++bits;
    d->indexBits_ = static_cast<std::uint16_t>(bits);
    d->twiceIndexBits_ = static_cast<std::uint16_t>(2 * bits);
    d->width_ = static_cast<std::uint16_t>(width);
    d->height_ = static_cast<std::uint16_t>(height);

    const std::size_t a = static_cast<std::size_t>(paletteSize);
    const bool escape = qpiUsesEscapeLayout(paletteSize, width);
    const int counts = escape ? paletteSize + 1 : paletteSize;
    // The sums start far enough past the counts that the slot just before them is an untouched
    // zero. decodeSymbol reads that slot as the sum for symbol 1. For example, 16 colours in
    // escape layout give 17 counts, offset 24, 3 vectors and stride 48.
    d->cumulativeOffset_ = static_cast<std::uint16_t>(roundUp(counts + 2, kLanes));  // a zero before the sums
    d->cumulativeVectors_ = static_cast<std::uint16_t>(roundUp(counts, kLanes) / kLanes);
    d->modelStride_ = static_cast<std::uint16_t>(d->cumulativeOffset_ + d->cumulativeVectors_ * kLanes);
    bool ok = (d->rowBuffer_ = static_cast<std::uint8_t*>(memory->Malloc(d->width_))) != nullptr;
    if (ok) std::memset(d->rowBuffer_, 0, d->width_);
    if (ok && escape) {
        // 256 contexts because each context is two 4-bit classes. The slots start null so that
        // escapeModel allocates on first use and release skips unused ones.
        d->escapeModels_ = static_cast<std::uint16_t**>(memory->Malloc(256 * sizeof(std::uint16_t*)));
        if (d->escapeModels_) std::memset(d->escapeModels_, 0, 256 * sizeof(std::uint16_t*));
        d->classes_ = static_cast<std::uint8_t*>(memory->Malloc(a));
        ok = d->escapeModels_ != nullptr && d->classes_ != nullptr;
        if (ok) {
            int half = paletteSize / 2;
            ok = readExactly(reader, d->classes_, half);
            // The packed nibbles are expanded in place from the last byte backwards, so no packed
            // byte is overwritten before it is read. For example, with 8 colours byte 3 fills
            // classes 6 and 7 first.
            for (int j = half - 1; ok && j >= 0; --j) {
                std::uint8_t packed = d->classes_[j];
                d->classes_[2 * j] = packed >> 4;
                d->classes_[2 * j + 1] = packed & 0x0F;
            }
        }
    } else if (ok) {
        // One model per (left, up, up-right) triple, so a 16-colour palette needs 4096 models.
        const std::size_t modelLength = d->modelStride_, models = a * a * a;
        d->contextModels_ = static_cast<std::uint16_t*>(memory->Malloc(models * modelLength * sizeof(std::uint16_t)));
        ok = d->contextModels_ != nullptr;
        if (ok) {
            std::uint16_t* m = d->contextModels_;
            std::memset(m, 0, modelLength * sizeof(std::uint16_t));
            // The first model starts with every index at count 1, and total equal to the palette
            // size.
            m[0] = static_cast<std::uint16_t>(a);
            for (std::size_t k = 1; k <= a; ++k) m[k] = 1;
            d->rebuildSums(m);
            // Doubles the initialised region with each copy (1, 2, 4, ... models), capped at the
            // models still missing.
            for (std::size_t done = 1; done < models; done *= 2) {
                std::size_t n = done < models - done ? done : models - done;
                std::memcpy(m + done * modelLength, m, n * modelLength * sizeof(std::uint16_t));
            }
        }
    }
    if (ok) {
        int n = reader->Read(d->input_, sizeof d->input_);
        // The first block starts a new stream. The decoder is only returned once the coder has
        // real input.
        std::uint32_t status = n > 0 ? rcDecodeStart(d->input_, n, kRcNewStream, &d->rc_) : kRcExhausted;
        ok = n > 0 && d->resume(&status);
    }
    if (!ok) {
        d->release();
        return nullptr;
    }
    return d;
}

void QpiIndexDecoder::release() {
    MemoryInterface* memory = memory_;
    if (escapeModels_) {
        for (int i = 0; i < 256; ++i) memory->Free(escapeModels_[i]);
        memory->Free(escapeModels_);
    }
    memory->Free(classes_);
    memory->Free(contextModels_);
    memory->Free(rowBuffer_);
    this->~QpiIndexDecoder();
    memory->Free(this);
}

bool QpiIndexDecoder::resume(std::uint32_t* value) {
    while (*value & kRcExhausted) {
        // Unlike the QGI stream, refills are not bounded by a chunk length. Each refill reads up
        // to a full input buffer.
        int n = reader_->Read(input_, sizeof input_);
        if (n <= 0) return false;
        *value = (*value & ~kRcExhausted) | rcDecodeStart(input_, n, 0, &rc_);
    }
    return true;
}

std::uint16_t* QpiIndexDecoder::escapeModel(int context) {
    std::uint16_t*& model = escapeModels_[context];
    if (model == nullptr) {
        model = static_cast<std::uint16_t*>(memory_->Malloc(modelStride_ * sizeof(std::uint16_t)));
        if (model == nullptr) return nullptr;
        std::memset(model, 0, modelStride_ * sizeof(std::uint16_t));
        // A new context can only decode the escape at first, so each index's first appearance in
        // that context comes as raw bits.
        model[0] = 1;  // total
        model[1] = 1;  // escape
        rebuildSums(model);
    }
    return model;
}

void QpiIndexDecoder::rebuildSums(std::uint16_t* model) const {
    // Lanes past the last count repeat the full sum. While the total equals the sum of the counts,
    // those padding lanes never fall below a search target and are never counted.
    const int counts = escapeModels_ ? escapeCounts_ : paletteSize_;
    std::uint16_t* sums = model + cumulativeOffset_;
    unsigned sum = 0;
    for (int lane = 0; lane < cumulativeVectors_ * kLanes; ++lane) {
        if (lane < counts) sum += model[1 + lane];
        sums[lane] = static_cast<std::uint16_t>(sum);
    }
}

namespace {

// The number of lanes whose running sum lies below target (0 to 0x3FFF).
inline unsigned sumsBelow(const std::uint16_t* sums, int vectors, int target) {
    const __m128i t = _mm_set1_epi16(static_cast<short>(target));
    __m128i below = _mm_setzero_si128();
    for (int v = 0; v < vectors; ++v) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + kLanes * v));
        // A lane that compares true yields -1, so subtracting it adds one to that lane's tally.
        below = _mm_sub_epi16(below, _mm_cmplt_epi16(s, t));
    }
    // Each lane counts at most 17 vectors: the byte sums are the lane sums.
    const __m128i bytes = _mm_sad_epu8(below, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_cvtsi128_si32(bytes) + _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
}

// Adds one to the running sums of counts `symbol` and beyond (lanes symbol - 1 and up).
inline void raiseSums(std::uint16_t* sums, int vectors, unsigned symbol) {
    // Lanes above symbol - 2, that is lane symbol - 1 and up, get one added, matching lane i - 1
    // holding the sum of counts 1 to i. Padding lanes rise too, keeping them equal to the total.
    const __m128i from = _mm_set1_epi16(static_cast<short>(symbol - 2));
    __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i step = _mm_set1_epi16(kLanes);
    for (int v = 0; v < vectors; ++v) {
        auto* at = reinterpret_cast<__m128i*>(sums + kLanes * v);
        _mm_storeu_si128(at, _mm_sub_epi16(_mm_loadu_si128(at), _mm_cmpgt_epi16(lane, from)));
        lane = _mm_add_epi16(lane, step);
    }
}

// rcDecodeSymbolAdaptive on a model of the decoder's layout (running sums from sumsOffset, in
// vectors x 8 lanes): the same symbol and the same decoder and table updates. The guessed symbol
// (the left neighbour's, in smooth pictures nearly always right) is checked first: the walk from
// symbol 1 would stop at it exactly when lower <= low / r < upper, that is r x lower <= low <
// r x upper, no division. Else the symbol is found by counting the running sums below the target.
[[gnu::always_inline]] inline std::uint32_t decodeSymbol(std::uint16_t* model, unsigned guess, int sumsOffset,
                                                         int vectors, RangeDecoder* rc) {
    const std::uint32_t total = model[0];
    // The total is raised before the symbol is known. The symbol's count follows below, so the
    // total stays the sum of the counts.
    model[0] = static_cast<std::uint16_t>(total + 1);
    const std::uint32_t r = rc->range / total;
    std::uint16_t* sums = model + sumsOffset;
    // Lane i - 1 holds the sum of counts 1 to i; the entry before lane 0 is zero.
    std::uint32_t lower = total - sums[guess - 1];
    // Symbols are laid out from the top of the total: symbol i covers total - S(i) up to total -
    // S(i-1).
    std::uint32_t upper = total - sums[static_cast<int>(guess) - 2];
    unsigned i = guess;
    if (!(r * lower <= rc->low && rc->low < r * upper)) [[unlikely]] {
        const std::uint32_t q = rc->low / r;
        // The walk from symbol 1 stops at the first i whose lower bound total - sum(1..i) is at most q.
        const int target = q >= total ? 0 : static_cast<int>(total - q);
        i = sumsBelow(sums, vectors, target) + 1;
        lower = total - sums[i - 1];
        upper = total - sums[static_cast<int>(i) - 2];
    }
    ++model[i];
    raiseSums(sums, vectors, i);
    rc->low -= r * lower;
    // The symbol at the top of the range (symbol 1) takes whatever remains of the range, so no
    // part of the range is left unused by rounding.
    rc->range = upper < total ? r * (upper - lower) : rc->range - r * lower;
    // Flag bits from normalisation, such as the exhausted bit, are merged into the returned symbol
    // for the caller's resume check.
    return i | rcNormalizeIfNeeded(rc);
}

}  // namespace

void QpiIndexDecoder::rescale(std::uint16_t* model, int counts) const {
    rcRescale(model, counts);
    rebuildSums(model);
}

int QpiIndexDecoder::decode(std::uint8_t* output, int maxCount) {
    const unsigned a = paletteSize_, width = width_, height = height_;
    const int sumsOffset = cumulativeOffset_, vectors = cumulativeVectors_, stride = modelStride_;
    const int escapeCounts = escapeCounts_, indexBits = indexBits_;
    std::uint8_t* const rowBuffer = rowBuffer_;
    const std::uint8_t* const classes = classes_;
    std::uint16_t** const escapeModels = escapeModels_;
    unsigned row = row_, column = column_, previous = previous_;
    RangeDecoder rc = rc_;
    int count = 0;
    // The state goes back to the object for a resumed block and for the next call.
    auto save = [&] {
        row_ = static_cast<std::uint16_t>(row);
        column_ = static_cast<std::uint16_t>(column);
        previous_ = static_cast<std::uint8_t>(previous);
        rc_ = rc;
    };
    auto more = [&](std::uint32_t* value) {
        if (!(*value & kRcExhausted)) [[likely]]
            return true;
        rc_ = rc;
        const bool ok = resume(value);
        rc = rc_;
        return ok;
    };
    while (row < height && width != 0) {
        if (count == maxCount) break;
        // In the first row the left index stands in for the missing up neighbour. In later rows,
        // rowBuffer still holds the previous row from this column onward.
        const unsigned up = row == 0 ? previous : rowBuffer[column];
        unsigned k;
        if (escapeModels) {
            // Classes are 4-bit nibbles, so the context is below 256.
            const int context = classes[previous] * 16 + classes[up];
            std::uint16_t* model = escapeModels[context];
            if (model == nullptr && (model = escapeModel(context)) == nullptr) return save(), -1;
            // The guess is the left index, shifted by 2 because symbol 1 is the escape.
            std::uint32_t s = decodeSymbol(model, 2u + previous, sumsOffset, vectors, &rc);
            if (!more(&s)) return save(), -1;
            if (model[0] >= kQpiRescaleTotal) [[unlikely]]
                rescale(model, escapeCounts);
            // Escape: the index follows as indexBits raw bits, lowest bit position first as passed
            // to rcDecodeRawBit. Its count is then added by hand, keeping the total equal to the
            // sum of the counts.
            if (s == 1) [[unlikely]] {
                std::uint32_t value = 0;
                for (int bit = 0; bit < indexBits; ++bit) {
                    value = rcDecodeRawBit(&rc, value, bit);
                    if (!more(&value)) return save(), -1;
                }
                k = value;
                ++model[0];
                ++model[2 + k];
                raiseSums(model + sumsOffset, vectors, 2 + k);
                if (model[0] >= kQpiRescaleTotal) [[unlikely]]
                    rescale(model, escapeCounts);
            } else {
                k = s - 2;
            }
        } else {
            // The last column uses its up neighbour as up-right.
            const unsigned upRight = row == 0 ? previous : rowBuffer[column + 1 < width ? column + 1 : column];
            // Example with 4 colours: left 1, up 2, up-right 3 selects model (1*4 + 2)*4 + 3 = 27.
            std::uint16_t* model = contextModels_ + ((previous * a + up) * a + upRight) * static_cast<unsigned>(stride);
            std::uint32_t s = decodeSymbol(model, 1u + previous, sumsOffset, vectors, &rc);
            if (!more(&s)) return save(), -1;
            k = s - 1;
            if (model[0] >= kQpiRescaleTotal) [[unlikely]]
                rescale(model, static_cast<int>(a));
        }
        output[count++] = static_cast<std::uint8_t>(k);
        previous = k;
        // Overwrites the previous row's entry, which is no longer needed once up-right has moved
        // past it.
        rowBuffer[column] = static_cast<std::uint8_t>(k);
        if (++column == width) {
            column = 0;
            // The next row's first pixel takes the first index of the row just finished as its
            // left neighbour.
            previous = rowBuffer[0];
            ++row;
        }
    }
    save();
    // Returns the count decoded in this call, up to maxCount. A later call continues from the
    // saved row, column and coder state.
    return count;
}

}  // namespace qov
