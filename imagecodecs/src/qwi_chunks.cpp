// QWI: the two data-chunk decoders. Layout 1 is one range-coded stream through all type-20
// payloads, decoded as the chunks arrive and resumable after any decision; layout 2 indexes its
// sub-chunks and decodes each tile's parts at reconstruction.
#include <algorithm>
#include <cstring>

#include "engine/MemReader.h"
#include "imagecodecs/qwi.h"

namespace qov {

QWIDataChunkDecoder::QWIDataChunkDecoder(QWIDecodeStream* owner) : stream(owner) {
    // The significance tables are built once per decoder and shared by every unit it runs.
    QWIBuildSignificanceTables(significance);
}

int QWIDataChunkDecoder::decodeTileHeaders(QwiCoder& coder) {
    QWIDecodeStream& st = *stream;
    // Each tile component has one 4-bit plane count plus one 4-bit field per band. After all tiles
    // come one 8-bit quantiser per tile, each value read high bit first. Example: 2 tiles, 1
    // component and 1 level give 4 bands, so fields 0 to 9 are 4-bit and fields 10 and 11 are
    // 8-bit.
    const int perComponent = 1 + st.bandCount;
    const int perTile = st.componentCount * perComponent;
    const int planeFields = st.tileCount * perTile;
    const int total = planeFields + st.tileCount;
    while (headerField_ < total) {
        const int bits = headerField_ < planeFields ? 4 : 8;
        unsigned symbol;
        // A symbol decided just as the input ran out is kept in headerSymbol_. The next call uses
        // it instead of deciding again.
        if (headerPending_) {
            symbol = headerSymbol_;
            headerPending_ = false;
        } else {
            std::uint32_t d = rcDecodeBinary(st.headerModel, coder.rc);
            symbol = d & 1;
            // With a refill function, a failed refill reports starvation. Without one, the decoder
            // suspends and the next chunk resumes at headerField_ and headerBits_.
            if ((d & kRcExhausted) && (coder.refill == nullptr || !coder.refill(coder.owner))) {
                if (coder.refill != nullptr) return kUnitStarved;
                headerPending_ = true;
                headerSymbol_ = static_cast<std::uint8_t>(symbol);
                return kUnitSuspended;
            }
        }
        headerValue_ = (headerValue_ << 1) | symbol;
        if (++headerBits_ < bits) continue;
        if (headerField_ < planeFields) {
            int t = headerField_ / perTile, rest = headerField_ % perTile;
            QwiTileComponent& record = st.tiles[t].components[rest / perComponent];
            int b = rest % perComponent;
            if (b == 0) {
                record.planeCount = static_cast<std::uint8_t>(headerValue_);
                if (headerValue_ > maxPlanes) maxPlanes = static_cast<std::uint16_t>(headerValue_);
            } else {
                // The band value is ORed into flags. Bit 0x80, set by AssignBandBuffers, survives
                // alongside it.
                record.bands[b - 1].flags |= static_cast<std::uint8_t>(headerValue_);
            }
        } else {
            QwiTile& tile = st.tiles[headerField_ - planeFields];
            // The tile's quantiser is given to every one of its components.
            for (QwiTileComponent& record : tile.components) record.quantiser = static_cast<std::int16_t>(headerValue_);
        }
        headerValue_ = 0;
        headerBits_ = 0;
        ++headerField_;
    }
    return kUnitDone;
}

namespace {

// The decode's working memory held against the codecs' cap (kWorkingMemoryCap), so that a small
// file declaring a large picture is refused as if memory had run out: the RGB output, each
// component's plane bytes and coefficient words (the whole component in layout 1, one tile of it
// in layout 2), and the working tile's coefficient buffer.
bool withinWorkingMemory(const QWIDecodeStream& st, bool wholeComponents) {
    // E is the extra rows and columns in the working tile buffer, 5 with overlap and 4 without.
    // All sums are in 64 bits so large declared sizes cannot wrap.
    const std::uint64_t hmax = st.maxHSampling, vmax = st.maxVSampling, e = st.tileOverlap ? 5 : 4;
    std::uint64_t need = std::uint64_t{st.width} * st.height * 3 + (st.tileWidth + e) * (st.tileHeight + e) * 4;
    for (int c = 0; c < st.componentCount; ++c) {
        const std::uint64_t h = st.components[c].hSampling, v = st.components[c].vSampling;
        // Plane sizes round the picture up to whole blocks of 8·hmax by 8·vmax pixels. For
        // example, width 100 with hmax 2 and hSampling 1 gives (115 / 16) · 8 = 56 columns.
        const std::uint64_t plane = (st.width + 8 * hmax - 1) / (8 * hmax) * 8 * h *
                                    ((st.height + 8 * vmax - 1) / (8 * vmax) * 8 * v);
        const std::uint64_t tile = (st.tileWidth / (hmax / h) + 1) * (st.tileHeight / (vmax / v) + 1);
        // Each component adds one byte per plane sample, plus four bytes per coefficient word.
        need += plane + 4 * (wholeComponents ? plane : std::min(plane, tile));
    }
    return need <= kWorkingMemoryCap;
}

}  // namespace

// ---- layout 1 ----

bool QWIV1DataChunkDecoder::Setup() {
    QWIDecodeStream& st = *stream;
    // Sampling must be known before the memory check and the stride computations that read
    // maxHSampling.
    st.ComputeSampling();
    if (!withinWorkingMemory(st, true)) return false;
    const unsigned hmax = st.maxHSampling, vmax = st.maxVSampling;
    for (int c = 0; c < st.componentCount; ++c) {
        QwiComponent& comp = st.components[c];
        comp.stride = static_cast<std::uint16_t>((st.width + 8 * hmax - 1) / (8 * hmax) * 8 * comp.hSampling);
        comp.rows = static_cast<std::uint16_t>((st.height + 8 * vmax - 1) / (8 * vmax) * 8 * comp.vSampling);
    }
    // bandCount must be set before BuildTileLayout, since AssignBandBuffers loops over it.
    st.bandCount = static_cast<std::uint16_t>(3 * st.levels + 1);
    // Layout 1 allocates every tile's coefficients now, because decisions arrive in plane order
    // across all tiles.
    if (!st.BuildTileLayout(true)) return false;
    for (int c = 0; c < st.componentCount; ++c) {
        QwiComponent& comp = st.components[c];
        std::size_t bytes = std::size_t{comp.stride} * comp.rows;
        comp.plane = static_cast<std::int8_t*>(st.memory->Malloc(bytes));
        if (comp.plane == nullptr) return false;
        std::memset(comp.plane, 0, bytes);
    }
    const std::size_t e = st.tileOverlap ? 5 : 4;
    std::size_t words = (st.tileWidth + e) * (st.tileHeight + e);
    st.coefficientBuffer = static_cast<std::int32_t*>(st.memory->Malloc(words * 4));
    if (st.coefficientBuffer == nullptr) return false;
    st.coefficientBufferSize = static_cast<int>(words * 4);
    // Colour tables are built only for two or more components with colour transform 3.
    if (st.componentCount >= 2 && st.colourTransform == 3 && !st.BuildColourTables()) return false;
    return true;
}

int QWIV1DataChunkDecoder::FeedChunk(MemReader* reader, int length) {
    if (!setUp) {
        // A failed setup, including the memory cap, returns 4.
        if (!Setup()) return 4;
        setUp = true;
    }
    const unsigned char* data = nullptr;
    int available = 0;
    reader->GetData(&data, &available);
    // The chunk is consumed from the reader even after decoding has finished.
    int n = length < available ? length : available;
    if (n < 0) n = 0;
    reader->Seek(reader->Tell() + n);
    if (phase_ == 2) return 0;
    // The first chunk starts the range decoder (4 bytes at least); a later one first completes a
    // renormalisation left open by the one before. A chunk too short for that is an error.
    if (!started_) {
        std::memset(&rc_, 0, sizeof rc_);
        started_ = true;
        // Only the first chunk starts a new stream. A later one continues the previous stream's
        // state.
        ready_ = rcDecodeStart(data, n, kRcNewStream, &rc_) == 0;
    } else {
        ready_ = rcDecodeStart(data, n, 0, &rc_) == 0;
    }
    if (!ready_) return 5;
    return run();
}

int QWIV1DataChunkDecoder::run() {
    QWIDecodeStream& st = *stream;
    // No refill function is given, so an exhausted chunk makes units suspend. The next FeedChunk
    // resumes them from unit_ and the plane_, tile_, component_ and band_ positions.
    QwiCoder coder{&rc_, st.models, st.headerModel, &significance[0][0], nullptr, nullptr};
    if (phase_ == 0) {
        int r = decodeTileHeaders(coder);
        if (r == kUnitSuspended) return 0;
        // Every plane count 0 returns 2.
        if (maxPlanes == 0) return 2;
        phase_ = 1;
        plane_ = maxPlanes;
    }
    // The order is planes from maxPlanes down to 1, then tiles, components and bands. Each loop's
    // increment resets the next inner index, so a resumed run picks up exactly where it stopped.
    for (; plane_ >= 1; --plane_, tile_ = 0) {
        for (; tile_ < st.tileCount; ++tile_, component_ = 0) {
            for (; component_ < st.componentCount; ++component_, band_ = 0) {
                QwiTileComponent& record = st.tiles[tile_].components[component_];
                // Components with fewer planes than the current one are skipped at this plane.
                if (record.planeCount < plane_) continue;
                for (; band_ < st.bandCount; ++band_) {
                    QwiBand& band = record.bands[band_];
                    if ((band.flags & 0x7F) >= plane_) {
                        int r = QWIRunCodingUnit(coder, band, QWIOrientation(band_), plane_, unit_);
                        if (r == kUnitSuspended) return 0;
                        if (r == kUnitBadRun) return 5;
                    }
                    // Layout 1 accepts only progression order 0. Any other value fails with 5 at
                    // the first band position.
                    if (st.progressionOrder != 0) return 5;
                }
            }
        }
    }
    // Phase 2 makes later chunks be consumed and ignored.
    phase_ = 2;
    st.allDataDecoded = true;
    return 0;
}

int QWIV1DataChunkDecoder::Reconstruct(const QwiRegion* region, int resolutionLevel) {
    QWIDecodeStream& st = *stream;
    if (!setUp) return 5;
    int kept, reduction;
    // A nonzero result from reconstructionLevels is passed on as is.
    if (int r = reconstructionLevels(resolutionLevel, &kept, &reduction); r != 0) return r;
    QwiRegion whole{0, 0, st.width, st.height};
    const QwiRegion& area = region ? *region : whole;
    for (int t = 0; t < st.tileCount; ++t) {
        // Only tiles meeting the region at this reduction are rebuilt. A null region means the
        // whole picture.
        if (!tileMeetsRegion(t, reduction, area)) continue;
        if (!st.BuildRowTables(t, reduction)) return 4;
        for (int c = 0; c < st.componentCount; ++c)
            if (!reconstructTileComponent(&st.tiles[t].components[c], c, kept, reduction, false)) return 5;
    }
    // Edges are filled once, after every wanted tile has been rebuilt.
    fillUncoveredEdges(reduction);
    return 0;
}

// ---- layout 2 ----

QWIV2DataChunkDecoder::~QWIV2DataChunkDecoder() {
    if (index_ != nullptr) stream->memory->Free(index_);
}

bool QWIV2DataChunkDecoder::Setup() {
    QWIDecodeStream& st = *stream;
    st.ComputeSampling();
    if (!withinWorkingMemory(st, false)) return false;
    st.bandCount = static_cast<std::uint16_t>(3 * st.levels + 1);
    // Passing false allocates no coefficient buffers. Reconstruct attaches shared ones tile by
    // tile.
    if (!st.BuildTileLayout(false)) return false;
    std::size_t bytes = sizeof(QwiTileIndexEntry) * static_cast<std::size_t>(st.tileCount);
    index_ = static_cast<QwiTileIndexEntry*>(st.memory->Malloc(bytes));
    if (index_ == nullptr) return false;
    std::memset(index_, 0, bytes);
    return true;
}

int QWIV2DataChunkDecoder::FeedChunk(MemReader* reader, int length) {
    if (!setUp) {
        if (!Setup()) return 4;
        setUp = true;
    }
    bool partSeen = false, first = true;
    int remaining = length;
    for (;;) {
        // Reaching the end of the data or of the chunk returns 0 if a tile part was indexed, and 2
        // otherwise.
        if (reader->Tell() >= static_cast<int>(reader->Size()) || remaining == 0) return partSeen ? 0 : 2;
        std::uint8_t head[6];
        // Each sub-chunk starts with a 6-byte head: 0xFF, the kind, then a 32-bit big-endian
        // length.
        if (!readExactly(reader, head, 2) || head[0] != 0xFF) return 2;
        if (!readExactly(reader, head + 2, 4)) return 2;
        remaining -= 6;
        std::uint32_t subLength = std::uint32_t{head[2]} << 24 | std::uint32_t{head[3]} << 16 |
                                  std::uint32_t{head[4]} << 8 | head[5];
        int kind = head[1];
        // Kinds are 0 for tile headers, 1 for stop markers and 2 for tile parts. A higher kind is
        // an error only as the first sub-chunk; later it ends the chunk with 0.
        if (kind > 2) return first ? 2 : 0;
        // A sub-chunk must lie inside its chunk and inside the data.
        unsigned dataLeft = reader->Size() - static_cast<unsigned>(reader->Tell());
        // REMAINING goes negative when the head alone overruns the chunk. For example, 4 bytes
        // left leaves -2 after the head.
        if (remaining < 0 || subLength > static_cast<unsigned>(remaining) || subLength > dataLeft) return 2;
        int l = static_cast<int>(subLength);
        int r = kind == 0 ? ReadTileHeaders(reader, l) : kind == 1 ? ReadStopMarkers(reader, l) : IndexTilePart(reader, l);
        if (r != 0) return r;
        if (kind == 2) partSeen = true;
        remaining -= l;
        first = false;
    }
}

bool QWIV2DataChunkDecoder::Refill(MemReader* reader) {
    // A refill takes the next available bytes of the current block, at most blockLeft_, and
    // continues the stream without restarting it.
    if (blockLeft_ <= 0) return false;
    const unsigned char* data = nullptr;
    int available = 0;
    reader->GetData(&data, &available);
    int n = blockLeft_ < available ? blockLeft_ : available;
    if (n <= 0) return false;
    reader->Seek(reader->Tell() + n);
    blockLeft_ -= n;
    return rcDecodeStart(data, n, 0, &rc_) == 0;
}

// This adapts Refill to the plain function pointer and owner that QwiCoder carries.
bool QWIV2DataChunkDecoder::refillThunk(void* self) {
    auto* decoder = static_cast<QWIV2DataChunkDecoder*>(self);
    return decoder->Refill(decoder->blockReader_);
}

bool QWIV2DataChunkDecoder::startBlock(MemReader* reader, int length) {
    blockReader_ = reader;
    blockLeft_ = length;
    const unsigned char* data = nullptr;
    int available = 0;
    reader->GetData(&data, &available);
    int n = length < available ? length : available;
    reader->Seek(reader->Tell() + n);
    blockLeft_ -= n;
    std::memset(&rc_, 0, sizeof rc_);
    // If the first bytes cannot start the stream, one refill is tried before giving up. An empty
    // block fails.
    return n > 0 && (rcDecodeStart(data, n, kRcNewStream, &rc_) == 0 || Refill(reader));
}

int QWIV2DataChunkDecoder::ReadTileHeaders(MemReader* reader, int length) {
    QWIDecodeStream& st = *stream;
    if (!startBlock(reader, length)) return 2;
    // The header state is cleared, so each type-0 sub-chunk decodes every field afresh.
    headerField_ = headerBits_ = 0;
    headerValue_ = 0;
    headerPending_ = false;
    QwiCoder coder{&rc_, st.models, st.headerModel, &significance[0][0], refillThunk, this};
    // A refill function is present, so decoding here can only finish or starve, and starvation
    // fails with 2.
    if (decodeTileHeaders(coder) != kUnitDone) return 2;
    // Bytes of the block not yet fetched are skipped.
    reader->Seek(reader->Tell() + blockLeft_);
    blockLeft_ = 0;
    return 0;
}

int QWIV2DataChunkDecoder::ReadStopMarkers(MemReader* reader, int length) {
    QWIDecodeStream& st = *stream;
    // At most four bytes are accepted, each holding two 4-bit marker values.
    if (length < 0 || length > 4) return 2;
    auto* list = static_cast<std::uint8_t*>(st.memory->Malloc(static_cast<std::size_t>(2 * length + 2)));
    if (list == nullptr) return 4;
    for (int i = 0; i < length; ++i) {
        std::uint8_t b;
        if (!readExactly(reader, &b, 1)) {
            st.memory->Free(list);
            return 2;
        }
        // High nibble first. For example, byte 0x3A gives the pair (3, 10).
        list[2 * i] = b >> 4;
        list[2 * i + 1] = b & 0x0F;
    }
    // A zero pair ends the list. testMarker stops advancing when it reaches it.
    list[2 * length] = list[2 * length + 1] = 0;
    // A new stop-marker sub-chunk replaces the previous list.
    if (st.stopMarkers != nullptr) st.memory->Free(st.stopMarkers);
    st.stopMarkers = list;
    st.stopMarkerCount = static_cast<std::uint16_t>(length);
    return 0;
}

int QWIV2DataChunkDecoder::IndexTilePart(MemReader* reader, int length) {
    QWIDecodeStream& st = *stream;
    if (length < 2) return 2;
    std::uint8_t b[2];
    if (!readExactly(reader, b, 2)) return 2;
    // The first two bytes are the big-endian tile number. The rest of the sub-chunk is the part
    // itself.
    int tile = readBe16(b);
    if (tile >= st.tileCount) return 2;
    QwiTileIndexEntry& entry = index_[tile];
    // At most five parts are indexed per tile. Only their positions are recorded here; decoding
    // waits for reconstruction.
    if (entry.partCount >= 5) return 2;
    entry.partOffsets[entry.partCount] = reader->Tell();
    entry.partLengths[entry.partCount] = length - 2;
    ++entry.partCount;
    reader->Seek(reader->Tell() + length - 2);
    return 0;
}

bool QWIV2DataChunkDecoder::testMarker(QwiTile* tile, int first, int second) {
    const std::uint8_t* markers = stream->stopMarkers;
    if (markers == nullptr) return false;
    const std::uint8_t* m = markers + 2 * tile->stopMarkerIndex;
    // Only the marker at the tile's current index is checked, and a match moves the index on,
    // except past the terminating pair.
    if (m[0] != first || m[1] != second) return false;
    if (tile->stopMarkerIndex < stream->stopMarkerCount) ++tile->stopMarkerIndex;
    return true;
}

int QWIV2DataChunkDecoder::DecodeBitPlanes(MemReader* reader, int partLength, int t, int bandLimit) {
    QWIDecodeStream& st = *stream;
    if (partLength == 0) return 0;
    QwiTileIndexEntry& entry = index_[t];
    // A part for a tile whose sequence already ended.
    if (entry.finished) return 2;
    if (!startBlock(reader, partLength)) return 2;
    QwiCoder coder{&rc_, st.models, st.headerModel, &significance[0][0], refillThunk, this};
    QwiTile* tile = &st.tiles[t];
    // Decoding resumes at the plane and band where the tile's previous part stopped.
    int p = entry.resumePlane, b = entry.resumeBand, c = 0;
    const int order = st.progressionOrder;
    if (order != 1 && order != 2) return 5;
    for (;;) {
        // Components are innermost. Progression order 1 goes plane by plane through every band;
        // order 2 goes band by band through every plane.
        QwiBand& band = tile->components[c].bands[b];
        if ((band.flags & 0x7F) >= p) {
            QwiUnitCursor cursor{};
            // Each unit gets a fresh cursor. With a refill function present it cannot suspend; it
            // either finishes or starves.
            int r = QWIRunCodingUnit(coder, band, QWIOrientation(b), p, cursor);
            if (r == kUnitStarved) return 2;
            if (r == kUnitBadRun) return 5;
        }
        bool stop = false;
        // Stop markers are checked only after the last component of a band position.
        if (++c < st.componentCount) continue;
        c = 0;
        if (order == 1) {
            stop = testMarker(tile, b, p);
            if (++b == st.bandCount) {
                b = 0;
                // testMarker is called first, so a plane-end marker (band value 15) is consumed
                // even when the band marker already matched.
                stop = testMarker(tile, 15, p) || stop;
                if (--p == 0) {
                    st.allDataDecoded = true;
                    entry.finished = true;
                    break;
                }
            }
        } else {
            // Order 2 ends after bandLimit bands, so bands beyond the kept resolution are never
            // decoded.
            if (--p == 0) {
                p = maxPlanes;
                stop = testMarker(tile, b, 15);
                if (++b == bandLimit) {
                    st.allDataDecoded = true;
                    entry.finished = true;
                    break;
                }
            }
        }
        if (stop) break;
    }
    // The position is saved so the next part of this tile continues from it.
    entry.resumePlane = static_cast<std::int16_t>(p);
    entry.resumeBand = static_cast<std::int16_t>(b);
    return 0;
}

int QWIV2DataChunkDecoder::Reconstruct(const QwiRegion* region, int resolutionLevel) {
    QWIDecodeStream& st = *stream;
    if (!setUp) return 5;
    MemoryInterface* memory = st.memory;
    int kept, reduction;
    if (int r = reconstructionLevels(resolutionLevel, &kept, &reduction); r != 0) return r;
    QwiRegion whole{0, 0, st.width, st.height};
    const QwiRegion& area = region ? *region : whole;
    // Bands 0 to 3·kept cover the kept levels. For example, kept = 2 gives 7 bands.
    const int bandLimit = 3 * kept + 1;
    if (st.progressionOrder != 1 && st.progressionOrder != 2) return 5;
    // Every plane count 0: nothing was coded.
    if (maxPlanes == 0) return 2;

    const unsigned hmax = st.maxHSampling, vmax = st.maxVSampling;
    // Planes are sized from the output dimensions, rounded up to whole blocks, as in the memory
    // estimate.
    const unsigned blockColumns = (st.outputWidth + 8 * hmax - 1) / (8 * hmax);
    const unsigned blockRows = (st.outputHeight + 8 * vmax - 1) / (8 * vmax);
    const std::size_t e = st.tileOverlap ? 5 : 4;
    std::size_t words = (st.tileWidth + e) * (st.tileHeight + e);
    memory->Free(st.coefficientBuffer);
    st.coefficientBuffer = static_cast<std::int32_t*>(memory->Malloc(words * 4));
    if (st.coefficientBuffer == nullptr) return 4;
    st.coefficientBufferSize = static_cast<int>(words * 4);

    std::uint32_t* shared[3] = {nullptr, nullptr, nullptr};
    int sharedWords[3] = {0, 0, 0};
    // Releases the shared coefficient buffers and the working buffer on every exit, including
    // success. The component planes are kept.
    auto release = [&] {
        for (std::uint32_t*& b : shared) {
            memory->Free(b);
            b = nullptr;
        }
        memory->Free(st.coefficientBuffer);
        st.coefficientBuffer = nullptr;
        st.coefficientBufferSize = 0;
    };
    for (int c = 0; c < st.componentCount; ++c) {
        QwiComponent& comp = st.components[c];
        if (comp.plane != nullptr) memory->Free(comp.plane);
        comp.stride = static_cast<std::uint16_t>(blockColumns * 8 * comp.hSampling);
        comp.rows = static_cast<std::uint16_t>(blockRows * 8 * comp.vSampling);
        std::size_t bytes = std::size_t{comp.stride} * comp.rows;
        comp.plane = static_cast<std::int8_t*>(memory->Malloc(bytes));
        if (comp.plane == nullptr) {
            release();
            return 4;
        }
        std::memset(comp.plane, 0, bytes);
        // Each tile component is clipped at tw plus overlap, so none is larger than tile 0's. Its
        // buffer size therefore serves every tile.
        const QwiTileComponent& first = st.tiles[0].components[c];
        sharedWords[c] = first.width * first.height;
        shared[c] = static_cast<std::uint32_t*>(memory->Malloc(4 * static_cast<std::size_t>(sharedWords[c] > 0 ? sharedWords[c] : 1)));
        if (shared[c] == nullptr) {
            release();
            return 4;
        }
    }
    if (st.componentCount >= 2 && st.colourTransform == 3 && !st.BuildColourTables()) {
        release();
        return 4;
    }
    int result = 0;
    for (int t = 0; t < st.tileCount && result == 0; ++t) {
        if (!tileMeetsRegion(t, reduction, area)) continue;
        if (!st.BuildRowTables(t, reduction)) {
            result = 4;
            break;
        }
        QwiTile* tile = &st.tiles[t];
        for (int c = 0; c < st.componentCount; ++c) {
            tile->components[c].coefficientBuffer = shared[c];
            // Reassigning zeroes the words and sets 0x80 on every band again, so each tile decodes
            // from a clean state.
            st.AssignBandBuffers(&tile->components[c], sharedWords[c]);
        }
        QwiTileIndexEntry& entry = index_[t];
        // The resume position and stop-marker index are reset so every part of the tile is decoded
        // again from the first.
        entry.resumePlane = static_cast<std::int16_t>(maxPlanes);
        entry.resumeBand = 0;
        entry.finished = false;
        tile->stopMarkerIndex = 0;
        int parts = entry.partCount;
        // Under progression order 2, at most kept + 1 parts are read.
        if (st.progressionOrder == 2 && parts > kept + 1) parts = kept + 1;
        for (int i = 0; i < parts && result == 0; ++i) {
            st.reader->Seek(entry.partOffsets[i]);
            result = DecodeBitPlanes(st.reader, entry.partLengths[i], t, bandLimit);
        }
        for (int c = 0; c < st.componentCount && result == 0; ++c)
            if (!reconstructTileComponent(&tile->components[c], c, kept, reduction, true)) result = 5;
        // The shared buffers are detached before FreeTileBuffers, which then frees only the row
        // tables.
        for (int c = 0; c < st.componentCount; ++c) tile->components[c].coefficientBuffer = nullptr;
        st.FreeTileBuffers(tile, false);
    }
    // Edges are filled only if every tile succeeded.
    if (result == 0) fillUncoveredEdges(reduction);
    release();
    return result;
}

}  // namespace qov
