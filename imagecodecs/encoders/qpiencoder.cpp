/*
 * Codes frames of palette indices into QPI frame payloads and writes a whole QPI image as chunks.
 * encodeQpiIndices runs one range coder over all pixels. Each index uses an adaptive frequency
 * table picked by neighbours already coded: the left, up and up-right indices in the plain layout,
 * or the 4-bit classes of left and up in the escape layout. In the escape layout, indices not yet
 * seen in a context are sent raw after an escape symbol. qpiChunks builds the header, palette and
 * transparency chunks and calls encodeQpiIndices once per frame.
 */
#include "encoders/qpiencoder.h"

#include <cassert>

#include "encoders/rangeencoder.h"
#include "imagecodecs/qpi.h"

namespace qovenc {

Bytes encodeQpiIndices(const Bytes& indices, unsigned width, unsigned height, int paletteSize,
                       const Bytes& classTable) {
    const unsigned a = static_cast<unsigned>(paletteSize);
    // Smallest bit count that holds every index: 16 entries give 4, 8 give 3.
    int bits = 0;
    while ((1u << bits) < a) ++bits;
    const bool escape = qov::qpiUsesEscapeLayout(paletteSize, static_cast<int>(width));
    Bytes out;
    Bytes classes(a);
    std::vector<std::vector<std::uint16_t>> escapeModels(256);
    std::vector<std::uint16_t> plainModels;
    if (escape) {
        // Classes come from classTable when it is given, otherwise from the index itself. They are
        // packed two per byte with the even index in the high nibble, so 16 entries take 8 bytes
        // ahead of the coded data.
        for (unsigned k = 0; k < a; ++k) classes[k] = (classTable.empty() ? k : classTable[k]) & 0x0F;
        for (unsigned j = 0; j < a / 2; ++j) out.push_back(static_cast<std::uint8_t>(classes[2 * j] << 4 | classes[2 * j + 1]));
    } else {
        // One table per (left, up, up-right) triple, a+1 counts each: slot 0 is the total and
        // slots 1..a are indices 0..a-1, all starting at 1.
        plainModels.assign(a * a * a * (a + 1), 1);
        for (std::size_t m = 0; m < a * a * a; ++m) plainModels[m * (a + 1)] = static_cast<std::uint16_t>(a);
    }

    RangeEncoder rc;
    // Holds the previous row; row[x] is overwritten only after serving as up, so row[x+1] is still
    // the row above.
    Bytes row(width, 0);
    unsigned previous = 0;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const unsigned k = indices[y * width + x];
            assert(k < a);
            // On the first row, up and up-right fall back to the left neighbour, which is 0 at the
            // first pixel.
            const unsigned up = y == 0 ? previous : row[x];
            if (escape) {
                // Tables are created on first use: slot 0 is the total, slot 1 the escape and slot
                // 2+k index k. Only the escape starts present.
                std::vector<std::uint16_t>& model = escapeModels[classes[previous] * 16 + classes[up]];
                if (model.empty()) {
                    model.assign(a + 2, 0);
                    model[0] = 1;
                    model[1] = 1;
                }
                if (model[2 + k] != 0) {
                    rc.encodeSymbolAdaptive(model.data(), static_cast<int>(k + 2));
                    if (model[0] >= qov::kQpiRescaleTotal) qov::rcRescale(model.data(), static_cast<int>(a + 1));
                } else {
                    // Unseen index: the escape, then bits raw bits least significant first, then k
                    // joins the table with count 1.
                    rc.encodeSymbolAdaptive(model.data(), 1);
                    if (model[0] >= qov::kQpiRescaleTotal) qov::rcRescale(model.data(), static_cast<int>(a + 1));
                    for (int bit = 0; bit < bits; ++bit) rc.encodeRawBit((k >> bit) & 1);
                    ++model[0];
                    ++model[2 + k];
                    if (model[0] >= qov::kQpiRescaleTotal) qov::rcRescale(model.data(), static_cast<int>(a + 1));
                }
            } else {
                const unsigned upRight = y == 0 ? previous : row[x + 1 < width ? x + 1 : x];
                std::uint16_t* model = plainModels.data() + ((previous * a + up) * a + upRight) * (a + 1);
                rc.encodeSymbolAdaptive(model, static_cast<int>(k + 1));
                if (model[0] >= qov::kQpiRescaleTotal) qov::rcRescale(model, static_cast<int>(a));
            }
            previous = k;
            row[x] = static_cast<std::uint8_t>(k);
        }
        // The next row's first pixel takes this row's first index as its left neighbour.
        previous = row.empty() ? 0 : row[0];
    }
    Bytes coded = rc.finish();
    out.insert(out.end(), coded.begin(), coded.end());
    return out;
}

ChunkWriter qpiChunks(const QpiImage& image) {
    ChunkWriter w(qov::Format::Qpi);
    Bytes header;
    appendBe16(header, 1);
    appendBe16(header, 2);
    appendBe16(header, static_cast<unsigned>(image.frames.size()));
    appendBe16(header, 0);
    header.push_back(image.background);
    header.push_back(image.greyRamp ? qov::kQpiGreyRampFlag : 0);
    w.add(qov::kQpiImageHeader, header, true);
    if (image.palette) w.add(qov::kQpiPalette, *image.palette, true);
    if (image.transparency) w.add(qov::kQpiTransparency, *image.transparency);
    std::size_t globalEntries = image.greyRamp ? 256 : (image.palette ? image.palette->size() / 3 : 0);
    for (const QpiFrame& frame : image.frames) {
        Bytes fh;
        appendBe16(fh, frame.width);
        appendBe16(fh, frame.height);
        appendBe16(fh, 0);
        appendBe16(fh, 0);
        appendBe16(fh, 0);
        fh.push_back(0);
        fh.push_back(0);
        w.add(qov::kQpiFrameHeader, fh, true);
        if (frame.palette) w.add(qov::kQpiPalette, *frame.palette, true);
        if (frame.transparency) w.add(qov::kQpiTransparency, *frame.transparency);
        std::size_t entries = frame.palette ? frame.palette->size() / 3 : globalEntries;
        // An entry count the decoder does not support is coded as a 4-entry palette.
        int a = qov::QpiIndexDecoder::supportedPaletteSize(static_cast<int>(entries)) ? static_cast<int>(entries) : 4;
        w.add(qov::kQpiFrameData, encodeQpiIndices(frame.indices, frame.width, frame.height, a, frame.classes), true);
    }
    return w;
}

Bytes encodeQpi(const QpiImage& image) { return qpiChunks(image).bytes(); }

}  // namespace qovenc
