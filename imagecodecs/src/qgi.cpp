/*
 * Decodes an image format in two stages: QovqgiImage::DecodeImageInformation scans chunks for the
 * piece description and image header and leaves the reader at the first level-data chunk, and
 * DecodeToRGB then either copies raw RGB rows or runs a range-coded decoder that grows a palette
 * one colour at a time. Each level adds colours by splitting an existing parent colour.
 * QgiDecodeStream keeps a grid of cells: head cells whose colour is their own index, one cell per
 * pixel, and an end cell. Each colour's cells form a forward list with 7-bit links. Input is read
 * in blocks of at most blockSizeSeam bytes, bounded by the level chunk's length, and input running
 * out partway ends a level early without an error code.
 */
#include "imagecodecs/qgi.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/MemReader.h"
#include "imagecodecs/images.h"
#include "quemo/log.h"

namespace qov {

namespace {

// Block size used by the next DecodeLevel. Values out of range fall back to kQgiDefaultBlockSize,
// so a block never exceeds the input buffer sized by that default.
int blockSizeSeam = kQgiDefaultBlockSize;

void trace(const char* text) { hollowreed::quemo::log(2, "%s", text); }

}  // namespace

void setQgiBlockSizeForTesting(int bytes) {
    blockSizeSeam = bytes <= 0 || bytes > kQgiDefaultBlockSize ? kQgiDefaultBlockSize : bytes;
}

// Marks with 1 each colour c, from 0 up to b, whose squared RGB distance to b is smaller than its
// distance to p. Ties go to 0. Entries past b stay 0 because the whole table is cleared first.
void qgiClasses(const std::uint8_t* palette, unsigned p, unsigned b, std::uint8_t* cls) {
    std::memset(cls, 0, kQgiMaxColours + 1);
    auto distance = [palette](unsigned c, unsigned d) {
        int sum = 0;
        for (int k = 0; k < 3; ++k) {
            int delta = palette[3 * c + k] - palette[3 * d + k];
            sum += delta * delta;
        }
        return sum;
    };
    for (unsigned c = 0; c <= b && c < kQgiMaxColours; ++c)
        cls[c] = distance(c, b) < distance(c, p) ? 1 : 0;
}

// ---- QovqgiImage ----

int QovqgiImage::readImageHeader() {
    std::uint8_t h[kQgiImageHeaderLength];
    // The header is read as one fixed-length block. Width, height and colour count are big-endian
    // 16-bit words at offsets 0, 2 and 4.
    if (!readExactly(GetMemReader(), h, kQgiImageHeaderLength)) return kReadError;
    const unsigned w = readBe16(h), hh = readBe16(h + 2), colours = readBe16(h + 4);
    const unsigned compression = h[6], levels = h[8];
    if (!qgiImageFits(w, hh)) return kFormatError;
    if (colours < 2 || colours > kQgiMaxColours) return kFormatError;
    if (compression > QGI_COMP_RangeCoder) return kFormatError;
    if (levels < 1 || levels > kQgiMaxLevels) return kFormatError;
    width_ = w;
    height_ = hh;
    colourCount_ = colours;
    compression_ = static_cast<int>(compression);
    levelCount_ = static_cast<int>(levels);
    // Only the top two bits of byte 7 are used, so factor_ is 1, 2, 4 or 8.
    factor_ = 1 << (h[7] >> 6);
    // Members are only assigned after every check passes. A rejected header leaves any earlier
    // values in place.
    hasImageHeader_ = true;
    return kOk;
}

int QovqgiImage::DecodeImageInformation() {
    MemReader* reader = GetMemReader();
    for (;;) {
        // The chunk start is remembered so that a level-data chunk can be pushed back and a
        // metadata chunk located later.
        const int headerPosition = reader->Tell();
        ChunkHeader header;
        if (!readChunkHeader(reader, &header)) return kReadError;
        int status = kOk;
        switch (header.type()) {
            case kQgiPieceDescription: {
                std::uint8_t piece;
                if (!readExactly(reader, &piece, 1)) return kReadError;
                // High nibble first level, low nibble level count. For example, 0x13 gives levels
                // 1 to 3. Zero counts, values above 7 and a count below the first level are
                // rejected.
                firstLevel_ = piece >> 4;
                pieceLevelCount_ = piece & 0x0F;
                if (firstLevel_ > 7 || pieceLevelCount_ > 7 || pieceLevelCount_ < firstLevel_ ||
                    pieceLevelCount_ == 0)
                    return kFormatError;
                hasPieceDescription_ = true;
                break;
            }
            case kQgiMetadata:
                rememberMetadataChunk(headerPosition);
                status = skipChunkPayload(reader, header);
                break;
            case kQgiImageHeader:
                status = readImageHeader();
                break;
            case kQgiIgnored:
                status = skipChunkPayload(reader, header);
                break;
            case kQgiLevelData:
                // Rewinds to the chunk header so that DecodeToRGB's peek sees the level-data
                // chunk.
                reader->Seek(headerPosition);
                // Without an image header there is nothing to decode.
                return hasPieceDescription_ && hasImageHeader_ ? kOk : kFormatError;
            default:
                return kFormatError;
        }
        if (status != kOk) return status;
    }
}

int QovqgiImage::ReadLevelData(void* buffer, int n) {
    // Never reads past the current level chunk: readBounded decrements levelBytesLeft_, which
    // DecodeToRGB sets from the chunk length for identity compression.
    return readBounded(GetMemReader(), buffer, n, &levelBytesLeft_);
}

int QovqgiImage::DecodeToRGB(unsigned char* output) {
    trace("Hello DecodeTORGB\n");
    if (output == nullptr) {
        trace("buffer is NULL\n");
        return kFormatError;
    }
    MemReader* reader = GetMemReader();
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    // One output row is width RGB triples. The output buffer must hold height such rows.
    const std::size_t rowBytes = std::size_t{width_} * 3;
    QgiDecodeStream* stream = nullptr;
    int result = kOk;
    // Requests at least one byte so that a zero width does not mean a null result.
    auto* row = static_cast<std::uint8_t*>(std::calloc(rowBytes ? rowBytes : 1, 1));  // the runtime's heap
    int type = -1;
    if (row == nullptr) {
        trace("Cannot allocate rowData\n");
        result = kOutOfMemory;
    } else if (peekNextChunkType(&type); type != kQgiLevelData) {
        trace("Die in peekNextChunkType()\n");
        result = kFormatError;
    } else if (compression_ == QGI_COMP_Identity) {
        trace("Case of QGI_COMP_Identity\n");
        ChunkHeader header;
        // The header was already checked by the peek. Its length bounds the raw row reads that
        // follow.
        readChunkHeader(reader, &header);  // the peek saw all four bytes
        levelBytesLeft_ = static_cast<int>(header.length());
    } else if (compression_ == QGI_COMP_RangeCoder) {
        trace("Case of QGI_COMP_RangeCoder\n");
        stream = QgiDecodeStream::Create(GetMemoryManager(), reader, colourCount_, width_, height_);
        if (stream == nullptr) result = kFormatError;
        for (int i = 0; result == kOk && i < levelCount_; ++i) {
            ChunkHeader header;
            if (!readChunkHeader(reader, &header)) {
                result = kReadError;
                break;
            }
            // A chunk that is not level data ends the level loop early. Its header has already
            // been consumed.
            if (header.type() != kQgiLevelData) break;
            // The chunk's end position is computed before decoding, because the decoder may read
            // less than the whole payload (or stop early).
            const std::uint64_t end = static_cast<std::uint64_t>(reader->Tell()) + header.length();
            const unsigned target = qgiLevelTarget(static_cast<unsigned>(i), static_cast<unsigned>(levelCount_),
                                                   colourCount_);
            // Each level raises the palette to the colour count given by qgiLevelTarget. A target
            // at or below the current count, or above the final count, fails here.
            if (stream->DecodeLevel(target, header.length()) != 0) {
                result = kFormatError;
                break;
            }
            if (end > reader->Size()) {
                result = kReadError;
                break;
            }
            // Seeking to the chunk end, rather than trusting the decoder's position, lines the
            // reader up on the next chunk header.
            reader->Seek(static_cast<int>(end));
            // Data that ends exactly at a chunk boundary stops the loop with the levels decoded so
            // far.
            if (end == reader->Size()) break;
        }
    } else {
        trace("Case of Defalut\n");
        result = kFormatError;
    }

    const bool tracePixels = hollowreed::quemo::getLogLevel() >= 2;
    for (int j = 0; result == kOk && j < h; ++j) {
        // The stream reports pixels written and the raw path reports bytes read, so each is
        // compared with its own expected count.
        const int got = stream ? stream->GetRowRGB(row, w, j) : ReadLevelData(row, static_cast<int>(rowBytes));
        if (got != (stream ? w : static_cast<int>(rowBytes))) {
            trace("write rowData failed\n");
            result = kFormatError;
            break;
        }
        if (tracePixels) {
            for (int i = 0; i < w; ++i) {
                const std::uint8_t* p = row + 3 * i;
                // Logs each pixel as an integer with the first channel in the low byte.
                hollowreed::quemo::log(2, "rowData[%d][%d] : %d", j, i, p[0] + 256 * p[1] + 65536 * p[2]);
            }
        }
        std::memcpy(output, row, rowBytes);
        output += rowBytes;
    }
    trace("At Done\n");
    // Runs on every path, including failures before the stream existed.
    QgiDecodeStream::Release(stream);
    std::free(row);
    return result;
}

// ---- QgiDecodeStream ----

QgiDecodeStream* QgiDecodeStream::Create(MemoryInterface* memory, MemReader* reader, unsigned finalColours,
                                         unsigned width, unsigned height) {
    if (memory == nullptr || reader == nullptr) return nullptr;
    void* block = memory->Malloc(sizeof(QgiDecodeStream));
    if (block == nullptr) return nullptr;
    // The object is built in memory from the caller's MemoryInterface, so it must be freed through
    // Release and never with delete.
    auto* stream = new (block) QgiDecodeStream();
    stream->memory_ = memory;
    stream->reader_ = reader;
    stream->construct(finalColours, width, height);
    // construct reports failure through status_. Release then frees whichever buffers it managed
    // to allocate.
    if (stream->status_ != kReady) {
        Release(stream);
        return nullptr;
    }
    return stream;
}

void QgiDecodeStream::Release(QgiDecodeStream* stream) {
    if (stream == nullptr) return;
    // The memory interface is saved before the destructor runs, because the member is no longer
    // usable afterwards.
    MemoryInterface* memory = stream->memory_;
    stream->~QgiDecodeStream();
    memory->Free(stream);
}

QgiDecodeStream::~QgiDecodeStream() {
    memory_->Free(grid_);
    memory_->Free(rows_);
}

void QgiDecodeStream::construct(unsigned finalColours, unsigned width, unsigned height) {
    // Each adaptive binary model starts with counts 1 and 1, that is, even odds.
    for (auto& model : models_) model[0] = model[1] = 1;
    width_ = static_cast<std::uint16_t>(width);
    height_ = static_cast<std::uint16_t>(height);
    finalColours_ = static_cast<std::uint16_t>(finalColours);
    // Sizes are stored before this check, so the fields are set even when construction fails.
    if (finalColours > kQgiMaxColours) {
        status_ = kTooManyColours;
        return;
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Head cells, one cell per pixel and the end cell. For example, a 100x50 image needs
    // kQgiHeadCells + 5001 cells.
    const std::uint64_t bytes = (pixels + kQgiHeadCells + 1) * sizeof(QgiCell);
    if (bytes > 0xFFFFFFFFu || (grid_ = static_cast<QgiCell*>(memory_->Malloc(bytes))) == nullptr) {
        status_ = kNoMemory;
        return;
    }
    QgiCell* pixelCells = grid_ + kQgiHeadCells;
    std::memset(grid_, 0, bytes);
    // Every pixel cell starts with colour 0, so at first colour 0's list holds all pixels.
    for (int c = 0; c < kQgiHeadCells; ++c) grid_[c].colour = static_cast<std::uint8_t>(c);
    // A link of 127 is a step of 128 cells from head cell 0.
    grid_[0].link = 127;  // the first pixel
    for (unsigned y = 0; y < height; ++y) {
        QgiCell* r = pixelCells + std::size_t{y} * width;
        if (y + 1 == height) {
            // Every cell of the last row carries the boundary flag. Other rows flag only columns 0
            // and 1. DecodeLevel clears parts of this when colours 8 and 16 are added.
            for (unsigned x = 0; x < width; ++x) r[x].link = kQgiBoundaryFlag;
        } else {
            for (unsigned x = 0; x < width && x < 2; ++x) r[x].link = kQgiBoundaryFlag;
        }
    }
    pixelCells[pixels].colour = kQgiEndMark;
    rows_ = static_cast<QgiCell**>(memory_->Malloc((std::size_t{height} + 1) * sizeof(QgiCell*)));
    if (rows_ == nullptr) {
        status_ = kNoMemory;
        return;
    }
    // height + 1 row pointers. The last one points at the end cell, one past the final row.
    for (unsigned y = 0; y <= height; ++y) rows_[y] = pixelCells + std::size_t{y} * width;
}

bool QgiDecodeStream::resume(std::uint32_t* value) {
    while (*value & kRcExhausted) {
        // Refills at most one block and never past the current level chunk's remaining length.
        const int want = levelLeft_ < static_cast<std::uint32_t>(blockSize_) ? static_cast<int>(levelLeft_) : blockSize_;
        const int n = want > 0 ? levelReader_->Read(input_, want) : 0;
        if (n <= 0) return false;
        levelLeft_ -= static_cast<std::uint32_t>(n);
        *value = (*value & ~kRcExhausted) | rcDecodeStart(input_, n, 0, &rc_);
    }
    return true;
}

bool QgiDecodeStream::shiftInBit(std::uint8_t* byte) {
    // Reads one bit under the equiprobable model and shifts it in at the low end, so eight calls
    // build a byte most significant bit first.
    std::uint32_t bit = rcDecodeBinary(models_[kQgiEquiprobableModel], &rc_);
    if (!resume(&bit)) return false;
    *byte = static_cast<std::uint8_t>(*byte << 1 | bit);
    return true;
}

int QgiDecodeStream::DecodeLevel(unsigned target, std::uint32_t length, MemReader* reader) {
    // Returns -1 when the target does not add colours or exceeds the count given to Create.
    if (target <= currentColours_ || target > finalColours_) return -1;
    levelReader_ = reader ? reader : reader_;
    levelLeft_ = length;
    blockSize_ = blockSizeSeam;
    const int want = levelLeft_ < static_cast<std::uint32_t>(blockSize_) ? static_cast<int>(levelLeft_) : blockSize_;
    const int n = want > 0 ? levelReader_->Read(input_, want) : 0;
    if (n <= 0) return -1;
    levelLeft_ -= static_cast<std::uint32_t>(n);
    // Each level chunk is a fresh range-coded stream with a reset decoder state.
    rc_ = RangeDecoder{};
    std::uint32_t status = rcDecodeStart(input_, n, kRcNewStream, &rc_);
    // Input that runs out before the first symbol ends the level with status 0 and no new colours.
    if (!resume(&status)) return 0;
    models_[kQgiEquiprobableModel][0] = models_[kQgiEquiprobableModel][1] = 1;

    for (unsigned b = currentColours_; b < target; ++b) {
        std::uint8_t parent = 0;
        for (int i = 0; i < 8; ++i)
            if (!shiftInBit(&parent)) return 0;
        // The parent must be an index within the palette table.
        if (parent >= kQgiMaxColours) return -1;
        std::uint8_t* pc = palette_ + 3 * parent;
        std::uint8_t* nc = palette_ + 3 * b;
        // Eight passes shift one bit into each channel of the parent and the new colour in turn.
        // After eight passes the parent's previous bits are all shifted out, so both colours end
        // up entirely from the stream.
        for (int pass = 0; pass < 8; ++pass) {
            for (int k = 0; k < 3; ++k) {
                if (!shiftInBit(pc + k) || !shiftInBit(nc + k)) return 0;
            }
        }
        // Colour 8 starts the second context shape, so the last row keeps its boundary flag only
        // in columns 0 and 1.
        if (b == 8 && height_ > 0) {
            QgiCell* last = rows_[height_ - 1];
            for (unsigned x = 2; x < width_; ++x) last[x].link &= ~kQgiBoundaryFlag;
        } else if (b == 16 && width_ > 1) {
            // Colour 16 starts the third shape, so column 1 loses its flag in every row, leaving
            // column 0 and the last row's first two cells flagged.
            for (unsigned y = 0; y < height_; ++y) rows_[y][1].link &= ~kQgiBoundaryFlag;
        }
        // From here b exists, whether or not its split completes.
        currentColours_ = static_cast<std::uint16_t>(b + 1);
        if (!SplitColour(parent, b)) return 0;
    }
    // Reached only when every split of this level completed.
    currentColours_ = static_cast<std::uint16_t>(target);
    return 0;
}

namespace {

// Sets the tail's link to reach the target (the distance less one, modulo 128), keeping its
// boundary flag.
inline void linkCells(QgiCell* g, std::size_t tail, std::size_t target) {
    // The walker adds link + 1 and then skips ahead 128 cells at a time until it finds the list's
    // colour. For example, tail 130 and target 400 store 13. The walk reaches 144, then 272, then
    // 400. This works because the next cell of that colour after the tail is the list's next cell.
    g[tail].link = static_cast<std::uint8_t>((g[tail].link & kQgiBoundaryFlag) | ((target - tail - 1) & 0x7F));
}

// Walks p's list from its head, moving the cells the decisions pick to b; Kind 0, 1, 2 stand for
// b up to 7, 8 to 15, 16 and above (the context shapes). tails[0] and tails[1] are the parent's
// and the new colour's tails; a cell is linked to the tail of the list it joins when the decision
// changed (otherwise the tail is the previous cell, whose link already reaches it). Answers the
// position where the walk stopped: the end cell, or the cell whose decision found no input.
template <int Kind, typename Resume>
std::size_t walkSplit(QgiCell* __restrict g, RangeDecoder* __restrict rc, std::uint16_t (*__restrict models)[2],
                      const std::uint8_t* __restrict cls, unsigned p, unsigned b, unsigned w, unsigned h,
                      std::size_t* __restrict tails, Resume resume) {
    const std::size_t end = kQgiHeadCells + std::size_t{w} * h;
    constexpr unsigned kindB = Kind == 0 ? 0 : Kind == 1 ? 8 : 16;
    std::size_t pos = p;
    std::uint32_t last = 0;
    std::size_t rowStart = kQgiHeadCells;
    unsigned y = 0;
    for (;;) {
        // Next cell of p's list: the link, then steps of 128 over cells of other colours; the
        // walk stops at the end cell whatever the links say.
        pos += (g[pos].link & 0x7Fu) + 1;
        while (pos < end && g[pos].colour != p) pos += 128;
        if (pos >= end) return end;
        // Positions only grow, so the row and x are tracked incrementally instead of by division.
        while (pos >= rowStart + w) {
            rowStart += w;
            ++y;
        }
        const unsigned x = static_cast<unsigned>(pos - rowStart);
        const QgiCell* here = g + pos;
        const unsigned context = qgiSplitContext(
            cls, [here](long offset) { return here[offset].colour; }, x, y, w, h,
            (here->link & kQgiBoundaryFlag) != 0, kindB);
        // Decision 1 moves the cell to b, decision 0 keeps it in p. Models are chosen per context,
        // so the same neighbourhood shares statistics within one split.
        std::uint32_t move = rcDecodeBinaryAdaptive(models[context], rc);
        if ((move & kRcExhausted) && !resume(&move)) return pos;
        // Only a change of list needs a new link: the tail of the list being joined is linked
        // forward to this cell.
        if (move != last) linkCells(g, tails[move], pos);
        tails[move] = pos;
        last = move;
        // Recolouring makes later walks over p's list skip this cell through the colour test.
        if (move) g[pos].colour = static_cast<std::uint8_t>(b);
    }
}

}  // namespace

void QgiDecodeStream::linkTo(std::size_t tail, std::size_t target) { linkCells(grid_, tail, target); }

bool QgiDecodeStream::SplitColour(unsigned p, unsigned b) {
    std::uint8_t cls[kQgiMaxColours + 1];
    qgiClasses(palette_, p, b, cls);
    // All context models restart at even odds for each split. The equiprobable model, used for
    // palette bits, is left alone.
    for (int m = 0; m < kQgiEquiprobableModel; ++m) models_[m][0] = models_[m][1] = 1;
    const std::size_t end = kQgiHeadCells + std::size_t{width_} * height_;
    std::size_t tails[2] = {p, b};
    std::size_t stop = end;
    if (p < b) {
        // The walk works on a local copy of the coder. The resume lambda copies it into rc_ for
        // the member resume and back again, so both always agree.
        RangeDecoder rc = rc_;
        auto resume = [this, &rc](std::uint32_t* value) {
            rc_ = rc;
            const bool more = this->resume(value);
            rc = rc_;
            return more;
        };
        const unsigned w = width_, h = height_;
        // The Kind picked here matches the boundary flags DecodeLevel adjusted for this same b
        // just before.
        stop = b <= 7    ? walkSplit<0>(grid_, &rc, models_, cls, p, b, w, h, tails, resume)
               : b <= 15 ? walkSplit<1>(grid_, &rc, models_, cls, p, b, w, h, tails, resume)
                         : walkSplit<2>(grid_, &rc, models_, cls, p, b, w, h, tails, resume);
        rc_ = rc;
    }
    // Close both lists; when the input ran out, the cell reached and the rest of the parent's
    // list stay with the parent.
    linkTo(tails[0], stop);
    linkTo(tails[1], end);
    // When p is not below b, no cells are walked and both lists are simply closed at the end cell.
    return stop == end;
}

int QgiDecodeStream::GetRowIndices(std::uint8_t* output, int count, int row) const {
    // Returns -1 for a row outside the image or a count below 1. Otherwise it copies count colour
    // indices from that row.
    if (row < 0 || row >= height_ || count < 1) return -1;
    const QgiCell* cells = rows_[row];
    for (int i = 0; i < count; ++i) output[i] = cells[i].colour;
    return count;
}

int QgiDecodeStream::GetRowRGB(std::uint8_t* output, int count, int row) const {
    if (row < 0 || row >= height_ || count < 1) return -1;
    const QgiCell* cells = rows_[row];
    // Expands each cell's colour index to three bytes from palette_.
    for (int i = 0; i < count; ++i) std::memcpy(output + 3 * i, palette_ + 3 * cells[i].colour, 3);
    return count;
}

int QgiDecodeStream::GetPalette(std::uint8_t* output) const {
    // Only the colours added so far are copied, and their count is returned.
    std::memcpy(output, palette_, 3 * std::size_t{currentColours_});
    return currentColours_;
}

}  // namespace qov
