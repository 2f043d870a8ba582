// The QGI and QDI image objects (their passes are in qgi.cpp and qdi.cpp; QWI's object is in
// qwi.h): construction, the chunk peek and chunk-copy operations.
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

    // Header pass (qgi.cpp): 0, 2 or 6; leaves the reader at the first level chunk.
    int DecodeImageInformation();
    // Decodes into width x height x 3 bytes: 0, 1, 2 or 6.
    int DecodeToRGB(unsigned char* output);
    // Reads at most n bytes and at most the level bytes left: the count, or -1 when none.
    int ReadLevelData(void* buffer, int n);
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    unsigned colourCount() const { return colourCount_; }
    int compression() const { return compression_; }
    int factor() const { return factor_; }

    // The header pass records the metadata chunk (its header's position) when it meets one.
    void rememberMetadataChunk(int headerPosition) {
        hasMetadata_ = true;
        metadataPosition_ = headerPosition;
    }

private:
    int readImageHeader();

    int levelCount_ = 0;
    int firstLevel_ = 0;
    int pieceLevelCount_ = 0;
    int currentLevelIndex_ = 0;
    bool hasMetadata_ = false;
    int metadataPosition_ = 0;
    unsigned width_ = 0, height_ = 0;
    unsigned colourCount_ = 0;
    int compression_ = 0;
    int firstLevelColours_ = 16;
    int factor_ = 1;
    bool hasPieceDescription_ = false;
    bool hasImageHeader_ = false;
    int levelBytesLeft_ = 0;
};

class QovqdiImage : public QovcfiImage {
public:
    QovqdiImage(MemoryManager* memory, MemReader* reader) : QovcfiImage(memory, reader) {}

    // Header pass (qdi.cpp): 0 or 6; the reader is left where it was.
    int DecodeImageInformation();
    // Decodes from the reader's position into the writer: 0 or 6.
    int DecodeToRGB(Writer* output);
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }

private:
    unsigned width_ = 0, height_ = 0;
};

}  // namespace qov
