/*
 * Turns a QdiPicture into QDI chunks. It checks the plane count, sides, sampling factors and
 * coefficient counts, then writes an image header and a quantisation chunk for each plane with a
 * non-default table. It then codes every block MCU by MCU through the shared block coder, with
 * ScanEncoder as the sink that feeds each decision to an adaptive range coder. At each requested
 * MCU row the coder is flushed, the coding state is reset and an index entry is recorded. The
 * index chunk, if any, is added before the scan chunk.
 */
#include "encoders/qdiencoder.h"

#include <algorithm>

#include "encoders/rangeencoder.h"
#include "imagecodecs/qdi.h"

namespace qovenc {

namespace {

struct ScanEncoder {
    static constexpr bool kEncoding = true;
    RangeEncoder* rc;
    // This writes the bit it is given with the given adaptive model and returns it unchanged, so
    // the shared block coder follows the same branch a decoder would take after reading that bit.
    int decide(std::uint16_t* model, int bit) {
        rc->encodeBinaryAdaptive(model, bit);
        return bit;
    }
};

// Both start at 1, so a picture with no planes yields 1 x 1.
void largest(const QdiPicture& p, unsigned* hmax, unsigned* vmax) {
    *hmax = *vmax = 1;
    for (const QdiPlane& plane : p.planes) {
        *hmax = std::max(*hmax, plane.h);
        *vmax = std::max(*vmax, plane.v);
    }
}

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// The counts depend on the largest factors over all planes, so changing one plane's factors can
// change another plane's required block count.
void qdiPlaneBlockCounts(const QdiPicture& picture, int component, unsigned* cols, unsigned* rows) {
    unsigned hmax, vmax;
    largest(picture, &hmax, &vmax);
    const QdiPlane& plane = picture.planes[static_cast<std::size_t>(component)];
    *cols = qov::qdiPlaneBlocks(picture.width, plane.h, hmax);
    *rows = qov::qdiPlaneBlocks(picture.height, plane.v, vmax);
}

std::optional<ChunkWriter> qdiChunks(const QdiPicture& p, std::string* error) {
    const int n = static_cast<int>(p.planes.size());
    // This runs before qdiPlaneBlockCounts indexes any plane, so that call always gets a valid
    // component.
    if ((n != 1 && n != 3) || p.width < 1 || p.width > qov::kQdiMaxSide || p.height < 1 || p.height > qov::kQdiMaxSide) {
        fail(error, "a QDI picture has 1 or 3 planes and sides of 1 to 4096 pixels");
        return std::nullopt;
    }
    for (int c = 0; c < n; ++c) {
        const QdiPlane& plane = p.planes[static_cast<std::size_t>(c)];
        unsigned cols, rows;
        qdiPlaneBlockCounts(p, c, &cols, &rows);
        if (plane.h < 1 || plane.h > 2 || plane.v < 1 || plane.v > 2 ||
            plane.coefficients.size() != std::size_t{cols} * rows * 64) {
            fail(error, "a plane's sampling factors or block count do not fit the picture");
            return std::nullopt;
        }
    }
    unsigned hmax, vmax;
    largest(p, &hmax, &vmax);

    ChunkWriter writer(qov::Format::Qdi);
    Bytes header;
    appendBe16(header, p.width);
    appendBe16(header, p.height);
    header.push_back(1);
    header.push_back(n == 1 ? 0x05 : 0x0F);
    // Four vertical factors then four horizontal ones. Slots past the plane count are 0, so grey
    // writes v, 0, 0, 0.
    for (int c = 0; c < 4; ++c) header.push_back(c < n ? static_cast<std::uint8_t>(p.planes[static_cast<std::size_t>(c)].v) : 0);
    for (int c = 0; c < 4; ++c) header.push_back(c < n ? static_cast<std::uint8_t>(p.planes[static_cast<std::size_t>(c)].h) : 0);
    writer.add(qov::kQdiImageHeader, header, true);
    for (int c = 0; c < n; ++c) {
        const QdiPlane& plane = p.planes[static_cast<std::size_t>(c)];
        if (!plane.table) continue;
        Bytes q(1 + 64);
        // The flag bit moves one place left per component: c = 0 gives 0x10, c = 1 gives 0x20 and
        // c = 2 gives 0x40.
        q[0] = static_cast<std::uint8_t>(0x10 << c);
        std::copy(plane.table->begin(), plane.table->end(), q.begin() + 1);
        writer.add(qov::kQdiQuantisation, q, true);
    }

    // One column state per eight-pixel column per component; for example width 20 gives 3 per
    // component.
    std::vector<qov::QdiColumnState> columns(static_cast<std::size_t>(n) * ((p.width + 7) / 8));
    qov::QdiCodingState state{};
    state.columns = columns.data();
    state.columnsPerComponent = (p.width + 7) / 8;
    state.components = n;
    state.reset();
    RangeEncoder rc;
    ScanEncoder encoder{&rc};
    Bytes scan, index;
    // MCUs are 8 x hmax pixels wide and rounded up, e.g. width 20 with hmax 2 gives (20 + 15) / 16
    // = 2 columns.
    const unsigned mcuCols = (p.width + 8 * hmax - 1) / (8 * hmax), mcuRows = (p.height + 8 * vmax - 1) / (8 * vmax);
    // A sorted copy is needed for binary_search. Listed rows at or beyond mcuRows never match and
    // add no entry.
    std::vector<unsigned> restarts = p.indexMcuRows;
    std::sort(restarts.begin(), restarts.end());
    std::int16_t zigzag[64];
    for (unsigned k = 0; k < mcuRows; ++k) {
        if (std::binary_search(restarts.begin(), restarts.end(), k)) {
            // The range code so far is closed and appended first, so the recorded offset is where
            // the next segment starts in the scan. The entry is that offset in four big-endian
            // bytes plus the first pixel row, e.g. MCU row 3 with vmax 2 gives 48.
            Bytes segment = rc.finish();
            scan.insert(scan.end(), segment.begin(), segment.end());
            const std::uint32_t offset = static_cast<std::uint32_t>(scan.size());
            for (int shift = 24; shift >= 0; shift -= 8) index.push_back(static_cast<std::uint8_t>(offset >> shift));
            appendBe16(index, k * vmax * 8);
            state.reset();
        }
        for (unsigned m = 0; m < mcuCols; ++m) {
            for (int c = 0; c < n; ++c) {
                const QdiPlane& plane = p.planes[static_cast<std::size_t>(c)];
                unsigned blockCols, blockRows;
                qdiPlaneBlockCounts(p, c, &blockCols, &blockRows);
                // The bounds stop at the plane's block counts, so MCUs on the right and bottom
                // edges skip blocks that do not exist.
                for (unsigned r = 0; r < plane.v && k * plane.v + r < blockRows; ++r)
                    for (unsigned bx = 0; bx < plane.h && m * plane.h + bx < blockCols; ++bx) {
                        const std::size_t block = (std::size_t{k * plane.v + r} * blockCols + m * plane.h + bx) * 64;
                        // This reorders the natural-order block into the coding order that
                        // qov::kQdiNaturalOrder indexes.
                        for (int i = 0; i < 64; ++i) zigzag[i] = plane.coefficients[block + qov::kQdiNaturalOrder[i]];
                        // The coder gets the block's column within the plane and its row within
                        // the MCU. It returns false for a value it cannot code, and that aborts
                        // the whole encode.
                        if (!qov::qdiCodeBlock(encoder, state, c, m * plane.h + bx, static_cast<int>(r), zigzag)) {
                            fail(error, "a coefficient or DC change beyond what QDI codes");
                            return std::nullopt;
                        }
                    }
            }
        }
    }
    Bytes segment = rc.finish();
    scan.insert(scan.end(), segment.begin(), segment.end());
    // The index size is only checked after the full scan has been coded.
    if (index.size() > qov::kQdiMaxIndexEntries * qov::kQdiIndexEntryLength) {
        fail(error, "more than 256 restart points");
        return std::nullopt;
    }
    // With no matching restart rows, no index chunk is written.
    if (!index.empty()) writer.add(qov::kQdiIndex, index, true);
    writer.add(qov::kQdiScan, scan, true);
    return writer;
}

// Adds the signature before the chunks; on error it returns an empty buffer and *error is set.
Bytes encodeQdi(const QdiPicture& picture, std::string* error) {
    std::optional<ChunkWriter> chunks = qdiChunks(picture, error);
    return chunks ? chunks->bytes() : Bytes{};
}

}  // namespace qovenc
