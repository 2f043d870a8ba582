#include "imagecodecs/qpi.h"

#include <cstring>
#include <new>

#include "engine/MemReader.h"

namespace qov {

// ---- QovqpiImage ----

QovqpiImage::QovqpiImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {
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
    if (length > sizeof palette->entries || length % 3 != 0) return kQpiBadPalette;
    return readExactly(reader, palette->entries, static_cast<int>(length)) ? kOk : kReadError;
}

int QovqpiImage::readTransparency(QpiTransparency* table, int entries) {
    MemReader* reader = GetMemReader();
    if (!readExactly(reader, table->header, kChunkHeaderSize)) return kReadError;
    std::uint32_t length = table->length();
    if (length > static_cast<std::uint32_t>(entries)) return kQpiTransparencyTooLong;
    if (!readExactly(reader, table->entries, static_cast<int>(length))) return kReadError;
    std::memset(table->entries + length, 255, static_cast<std::size_t>(entries) - length);
    return kOk;
}

int QovqpiImage::DecodeImageInformation() {
    MemReader* reader = GetMemReader();
    if (peekNextChunkType() != kQpiImageHeader) return kQpiNoImageHeader;
    if (!readExactly(reader, imageHeader_, sizeof imageHeader_)) return kReadError;
    ChunkHeader header;
    std::memcpy(header.bytes, imageHeader_, kChunkHeaderSize);
    if (header.length() != kQpiImageHeaderLength) return kQpiBadImageHeader;
    if (isGreyRamp()) {
        const std::uint8_t rampHeader[kChunkHeaderSize] = {kQpiPalette, 0x00, 0x03, 0x00};  // 768 bytes
        std::memcpy(globalPalette_.header, rampHeader, kChunkHeaderSize);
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
                status = readTransparency(&globalTransparency_, static_cast<int>(globalPalette_.length() / 3));
                break;
            case kQpiFrameHeader:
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
        if (type < 0) return kReadError;
        if (int status = skipChunk(reader); status != kOk) return status;
    }
    if (!readExactly(reader, frameHeader_, sizeof frameHeader_)) return kReadError;
    ChunkHeader header;
    std::memcpy(header.bytes, frameHeader_, kChunkHeaderSize);
    if (header.length() != kQpiFrameHeaderLength) return kQpiBadFrameHeader;
    // The caller's RGBA buffer (in which the indices are decoded too) is the working memory.
    if (!qpiFrameFits(frameWidth(), frameHeight())) return kQpiBadFrameHeader;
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
                status = readTransparency(&frameTransparency_, framePaletteEntries());
                break;
            case kQpiFrameData:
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
    if (static_cast<unsigned>(currentFrame_) >= frameCount()) return kNothingLeft;
    ++currentFrame_;
    return kOk;
}

int QovqpiImage::SelectFrame(int index) {
    if (index < 0 || static_cast<unsigned>(index) >= frameCount()) return kOutOfRange;
    MemReader* reader = GetMemReader();
    reader->Seek(firstFramePosition_);
    currentFrame_ = 0;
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
    return word == 0 && frameCount() == 1 ? 1 : word;
}

std::uint32_t QovqpiImage::backgroundColour() const {
    unsigned index = imageHeader_[12];
    if (index >= globalPalette_.length() / 3) return 0xFFFFFF;
    const std::uint8_t* rgb = globalPalette_.entries + 3 * index;
    return (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];
}

int QovqpiImage::transparentColour() const {
    if (!frameTransparency_.present()) return -1;
    for (int k = framePaletteEntries() - 1; k >= 0; --k) {
        if (frameTransparency_.entries[k] == 0) {
            const std::uint8_t* rgb = framePalette_.entries + 3 * k;
            return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
        }
    }
    return -1;
}

// ---- QpiIndexDecoder ----

bool QpiIndexDecoder::supportedPaletteSize(int n) {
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
    d->modelLength_ = static_cast<std::uint16_t>(paletteSize + 2);
    d->escapeCounts_ = static_cast<std::uint16_t>(paletteSize + 1);
    int bits = 0;
    while ((1 << bits) < paletteSize) ++bits;
    d->indexBits_ = static_cast<std::uint16_t>(bits);
    d->twiceIndexBits_ = static_cast<std::uint16_t>(2 * bits);
    d->width_ = static_cast<std::uint16_t>(width);
    d->height_ = static_cast<std::uint16_t>(height);

    const std::size_t a = static_cast<std::size_t>(paletteSize);
    bool ok = (d->rowBuffer_ = static_cast<std::uint8_t*>(memory->Malloc(d->width_))) != nullptr;
    if (ok) std::memset(d->rowBuffer_, 0, d->width_);
    if (ok && qpiUsesEscapeLayout(paletteSize, width)) {
        d->escapeModels_ = static_cast<std::uint16_t**>(memory->Malloc(256 * sizeof(std::uint16_t*)));
        if (d->escapeModels_) std::memset(d->escapeModels_, 0, 256 * sizeof(std::uint16_t*));
        d->classes_ = static_cast<std::uint8_t*>(memory->Malloc(a));
        ok = d->escapeModels_ != nullptr && d->classes_ != nullptr;
        if (ok) {
            int half = paletteSize / 2;
            ok = readExactly(reader, d->classes_, half);
            for (int j = half - 1; ok && j >= 0; --j) {
                std::uint8_t packed = d->classes_[j];
                d->classes_[2 * j] = packed >> 4;
                d->classes_[2 * j + 1] = packed & 0x0F;
            }
        }
    } else if (ok) {
        const std::size_t modelLength = a + 1, models = a * a * a;
        d->contextModels_ = static_cast<std::uint16_t*>(memory->Malloc(models * modelLength * sizeof(std::uint16_t)));
        ok = d->contextModels_ != nullptr;
        if (ok) {
            std::uint16_t* m = d->contextModels_;
            m[0] = static_cast<std::uint16_t>(a);
            for (std::size_t k = 1; k <= a; ++k) m[k] = 1;
            for (std::size_t done = 1; done < models; done *= 2) {
                std::size_t n = done < models - done ? done : models - done;
                std::memcpy(m + done * modelLength, m, n * modelLength * sizeof(std::uint16_t));
            }
        }
    }
    if (ok) {
        int n = reader->Read(d->input_, sizeof d->input_);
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
        int n = reader_->Read(input_, sizeof input_);
        if (n <= 0) return false;
        *value = (*value & ~kRcExhausted) | rcDecodeStart(input_, n, 0, &rc_);
    }
    return true;
}

std::uint16_t* QpiIndexDecoder::escapeModel(int context) {
    std::uint16_t*& model = escapeModels_[context];
    if (model == nullptr) {
        model = static_cast<std::uint16_t*>(memory_->Malloc(modelLength_ * sizeof(std::uint16_t)));
        if (model == nullptr) return nullptr;
        std::memset(model, 0, modelLength_ * sizeof(std::uint16_t));
        model[0] = 1;  // total
        model[1] = 1;  // escape
    }
    return model;
}

int QpiIndexDecoder::decode(std::uint8_t* output, int maxCount) {
    const unsigned a = paletteSize_;
    int count = 0;
    while (row_ < height_ && width_ != 0) {
        if (count == maxCount) return count;
        const unsigned up = row_ == 0 ? previous_ : rowBuffer_[column_];
        unsigned k;
        if (escapeModels_) {
            const int context = classes_[previous_] * 16 + classes_[up];
            std::uint16_t* model = escapeModels_[context];
            if (model == nullptr && (model = escapeModel(context)) == nullptr) return -1;
            std::uint32_t s = rcDecodeSymbolAdaptive(model, &rc_);
            if (!resume(&s)) return -1;
            if (model[0] >= kQpiRescaleTotal) rcRescale(model, escapeCounts_);
            if (s == 1) {
                std::uint32_t value = 0;
                for (int bit = 0; bit < indexBits_; ++bit) {
                    value = rcDecodeRawBit(&rc_, value, bit);
                    if (!resume(&value)) return -1;
                }
                k = value;
                ++model[0];
                ++model[2 + k];
                if (model[0] >= kQpiRescaleTotal) rcRescale(model, escapeCounts_);
            } else {
                k = s - 2;
            }
        } else {
            unsigned upRight = row_ == 0 ? previous_
                               : rowBuffer_[column_ + 1u < width_ ? column_ + 1u : column_];
            std::uint16_t* model = contextModels_ + ((previous_ * a + up) * a + upRight) * (a + 1);
            std::uint32_t s = rcDecodeSymbolAdaptive(model, &rc_);
            if (!resume(&s)) return -1;
            k = s - 1;
            if (model[0] >= kQpiRescaleTotal) rcRescale(model, static_cast<int>(a));
        }
        output[count++] = static_cast<std::uint8_t>(k);
        previous_ = static_cast<std::uint8_t>(k);
        rowBuffer_[column_] = static_cast<std::uint8_t>(k);
        if (++column_ == width_) {
            column_ = 0;
            previous_ = rowBuffer_[0];
            ++row_;
        }
    }
    return count;
}

}  // namespace qov
