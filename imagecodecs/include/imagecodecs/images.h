// The QGI, QWI and QDI image objects as far as the container goes: construction, the chunk peek
// and chunk-copy operations. Their header and decode passes answer kFormatError until their
// decoders exist, so the exports report every such image as not decodable.
#pragma once

#include "imagecodecs/container.h"
#include "imagecodecs/qwi.h"

namespace qov {

class QovqgiImage final : public QovProgressiveImage {
public:
    // Moves the reader past the signature.
    QovqgiImage(MemoryManager* memory, MemReader* reader);
    ~QovqgiImage() {}

    bool OverridableQuery() override { return false; }
    int GetLevelCount() override { return levelCount_; }
    bool HasMetadataChunk() override { return hasMetadata_; }
    int CopyMetadataChunk(Writer* writer) override;
    int CopyHeaderChunks(Writer* writer) override;
    int GetNextLevel() override;

    // Status kOk with the next chunk's type, or kReadError with -1; consumes nothing.
    int peekNextChunkType(int* type);

    int DecodeImageInformation() { return kFormatError; }
    int DecodeToRGB(unsigned char*) { return kFormatError; }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }

    // The header pass records the metadata chunk (its header's position) when it meets one.
    void rememberMetadataChunk(int headerPosition) {
        hasMetadata_ = true;
        metadataPosition_ = headerPosition;
    }

private:
    int levelCount_ = 0;
    int firstLevel_ = 0;
    int pieceLevelCount_ = 0;
    int currentLevelIndex_ = 0;
    bool hasMetadata_ = false;
    int metadataPosition_ = 0;
    unsigned width_ = 0, height_ = 0;
};

class QovqdiImage : public QovcfiImage {
public:
    QovqdiImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {}

    int DecodeImageInformation() { return kFormatError; }
    int DecodeToRGB(Writer*) { return kFormatError; }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }

private:
    unsigned width_ = 0, height_ = 0;
};

}  // namespace qov
