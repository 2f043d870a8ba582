// The sixteen exported entry points.
#include <cstring>
#include <new>

#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/services.h"
#include "imagecodecs/images.h"
#include "imagecodecs/qwi.h"
#include "imagecodecs/qpi.h"

using qov::diagnostic;

namespace {

// Heap-allocates the format's image object over the caller's memory manager and reader and returns
// it untyped. That handle must go only to the same format's GetWH, GetRGB and Death, which cast it
// back.
template <typename Image>
void* birth(MemoryManager* memory, MemReader* reader) {
    return new Image(memory, reader);  // null when the heap is exhausted
}

// Has no failure path; callers return its true once their header pass has succeeded.
template <typename Image>
bool reportSize(Image* image, unsigned* width, unsigned* height) {
    *width = image->width();
    *height = image->height();
    diagnostic("width: %d height: %d \n", *width, *height);
    return true;
}

// Runs a header pass; prints its failure as "<pass> <result>".
template <typename Image>
bool headerPass(Image* image, unsigned* width, unsigned* height, const char* pass) {
    if (image == nullptr) return false;
    // Any nonzero result is a failure. It is printed after the pass label, and the output sizes
    // are left untouched.
    if (int r = image->DecodeImageInformation(); r != 0) {
        diagnostic("%s %d\n", pass, r);
        return false;
    }
    return reportSize(image, width, height);
}

// Decodes into the writer; succeeds when it holds width x height x 3 bytes (compared unsigned).
// Prints "<prefix>-><pass> <result>" on failure, "<pass> returned  <length> bytes of data" after.
template <typename Image, typename Decode>
bool decodeToWriter(Image* image, MemWriter* writer, Decode decode, const char* prefix, const char* pass) {
    if (image == nullptr || writer == nullptr) return false;
    if (int r = decode(image, writer); r != 0) {
        diagnostic("%s->%s %d\n", prefix, pass, r);
        return false;
    }
    diagnostic("%s returned  %d bytes of data\n", pass, writer->length);
    // The product is formed in 64 bits, so it cannot wrap. A 100 x 50 image needs 15000 bytes, and
    // a writer holding 14999 fails even though the decode returned 0.
    return static_cast<std::uint64_t>(static_cast<unsigned>(writer->length)) >=
           std::uint64_t{image->width()} * image->height() * 3;
}

}  // namespace

// ---- QWI ----

void* QwiBirth(MemoryManager* memory, MemReader* reader) { return birth<qov::QovqwiImage>(memory, reader); }

// Same steps as headerPass, but the failure is printed as two lines.
bool QwiGetWH(void* handle, unsigned* width, unsigned* height) {
    auto* image = static_cast<qov::QovqwiImage*>(handle);
    if (image == nullptr) return false;
    if (int r = image->DecodeImageInformation(); r != 0) {
        diagnostic("qdi->DecodeImageInformation screwed up\n");
        diagnostic("qdi->DecodeImageInformation %d\n", r);
        return false;
    }
    return reportSize(image, width, height);
}

bool QwiGetRGB(void* handle, MemWriter* writer) {
    return decodeToWriter(
        static_cast<qov::QovqwiImage*>(handle), writer,
        [](qov::QovqwiImage* image, MemWriter* w) { return image->DecodeFrame(w); }, "qwi", "DecodeFrame");
}

// Takes only handles from QwiBirth; deleting a null handle does nothing.
void QwiDeath(void* handle) { delete static_cast<qov::QovqwiImage*>(handle); }

// ---- QDI ----

void* QdiBirth(MemoryManager* memory, MemReader* reader) { return birth<qov::QovqdiImage>(memory, reader); }

bool QdiGetWH(void* handle, unsigned* width, unsigned* height) {
    return headerPass(static_cast<qov::QovqdiImage*>(handle), width, height, "qdi->DecodeImageInformation");
}

bool QdiGetRGB(void* handle, MemWriter* writer) {
    return decodeToWriter(
        static_cast<qov::QovqdiImage*>(handle), writer,
        [](qov::QovqdiImage* image, MemWriter* w) { return image->DecodeToRGB(w); }, "qdi", "DecodeToRGB");
}

void QdiDeath(void* handle) { delete static_cast<qov::QovqdiImage*>(handle); }

// ---- QGI ----

void* QgiBirth(MemoryManager* memory, MemReader* reader) { return birth<qov::QovqgiImage>(memory, reader); }

bool QgiGetWH(void* handle, unsigned* width, unsigned* height) {
    return headerPass(static_cast<qov::QovqgiImage*>(handle), width, height, "qgi->DecodeImageInformation");
}

// Decodes straight into the caller's buffer, whose size is not checked here, so the caller has to
// size it.
bool QgiGetRGB(void* handle, unsigned char* rgb) {
    auto* image = static_cast<qov::QovqgiImage*>(handle);
    if (image == nullptr || rgb == nullptr) return false;
    if (int r = image->DecodeToRGB(rgb); r != 0) {
        diagnostic("qgi->DecodeToRGB %d\n", r);
        return false;
    }
    return true;
}

void QgiDeath(void* handle) { delete static_cast<qov::QovqgiImage*>(handle); }

// ---- QPI ----

void* QpiBirth(MemoryManager* memory, MemReader* reader) { return birth<qov::QovqpiImage>(memory, reader); }

// Runs two header passes in order, image information then frame information, and reports the
// frame's dimensions rather than the image's.
bool QpiGetWH(void* handle, unsigned* width, unsigned* height) {
    auto* image = static_cast<qov::QovqpiImage*>(handle);
    if (image == nullptr) return false;
    if (int r = image->DecodeImageInformation(); r != 0) {
        diagnostic("qpi->DecodeImageInformation %d\n", r);
        return false;
    }
    if (int r = image->DecodeFrameInformation(); r != 0) {
        diagnostic("qpi->DecodeFrameInformation %d\n", r);
        return false;
    }
    *width = image->frameWidth();
    *height = image->frameHeight();
    diagnostic("width: %d height: %d \n", *width, *height);
    return true;
}

// rgba must hold 4 x width x height bytes. The palette indices are decoded into its last width x
// height bytes and then expanded in place to RGBA.
bool QpiGetRGB(void* handle, unsigned char* rgba) {
    auto* image = static_cast<qov::QovqpiImage*>(handle);
    if (image == nullptr || rgba == nullptr) return false;
    const std::size_t w = image->frameWidth(), h = image->frameHeight(), pixels = w * h;
    const int entries = image->framePaletteEntries();
    const qov::QpiPalette* palette = image->framePalette();
    const qov::QpiTransparency* transparency = image->frameTransparency();
    MemReader* reader = image->GetMemReader();

    // The frame's compressed data must be the next chunk. Reading its header leaves the reader at
    // the payload for the index decoder.
    if (image->peekNextChunkType() != qov::kQpiFrameData) {
        diagnostic("qovqxi: bad format\n");
        return false;
    }
    qov::ChunkHeader header;
    if (!qov::readChunkHeader(reader, &header)) {
        diagnostic("qovqxi: file too short\n");
        return false;
    }
    diagnostic("compressed Data Bytes Remaining = %d\n", static_cast<int>(header.length()));
    image->setFrameDataRemaining(static_cast<int>(header.length()));

    qov::QpiIndexDecoder* decoder = qov::QpiIndexDecoder::create(image->GetMemoryManager(), reader, entries,
                                                                 static_cast<int>(w), static_cast<int>(h));
    if (decoder == nullptr) {
        diagnostic("context was NULL\n");
        return false;
    }
    std::uint8_t* indices = rgba + 3 * pixels;
    // A result of -1 is a read error; the decoder is released on both paths.
    if (decoder->decode(indices, static_cast<int>(pixels)) == -1) {
        diagnostic("decode stream read error!!\n");
        decoder->release();
        return false;
    }
    decoder->release();
    // Pixel i is written at 4i..4i+3; its index is read from 3wh + i first, and no later index
    // lies below 4i + 4.
    for (std::size_t i = 0; i < pixels; ++i) {
        // Example for a 2 x 1 image: the indices sit at bytes 6 and 7. Pixel 0 reads byte 6 and
        // fills 0..3, then pixel 1 reads byte 7 and fills 4..7, so each index is read before it is
        // overwritten.
        unsigned k = indices[i];
        std::memcpy(rgba + 4 * i, palette->entries + 3 * k, 3);
        // Each palette entry is 3 bytes starting at 3k. Alpha comes from the transparency table
        // when the frame has one, and is 255 otherwise.
        rgba[4 * i + 3] = transparency ? transparency->entries[k] : 255;
    }
    return true;
}

void QpiDeath(void* handle) { delete static_cast<qov::QovqpiImage*>(handle); }
