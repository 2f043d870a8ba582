// A page's pictures, decoded as the browser engine decodes them: a memory reader over the bytes,
// the format's Birth with the codecs' allocator, GetWH, a buffer sized from the reported size,
// GetRGB and Death; then RGB565 in a graphics buffer, stretched onto the canvas.
#include "simengine/pictures.h"

#include <algorithm>
#include <cstring>

#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/container.h"
#include "quemo/log.h"

namespace simengine {

namespace {

namespace G = Zephrin::Platform::Graphics;
using Zephrin::WebKit::IntRect;

// Maps a picture's leading signature bytes to one of four codecs and decodes it in a fixed order:
// birth makes a codec handle over a memory reader, readSize takes the header's width and height,
// readPixels fills a packed RGB or RGBA buffer, and death always ends a handle that birth gave.
// decodePicture checks size and pixel limits between those steps. toRgb565 turns the packed pixels
// into a 16-bit graphics buffer, blending QPI alpha over a given colour. paintPictures clips each
// picture to its band and the canvas, then stretches it in directly or through a scratch buffer,
// painting grey where no buffer exists.
struct Codec {
    PictureFormat format;
    qov::Format signature;
    const char* name;
};
// Searched in order by pictureFormat (first matching signature wins) and by formatName; Unknown
// has no row, so formatName answers "unknown" for it.
const Codec kCodecs[] = {
    {PictureFormat::Qpi, qov::Format::Qpi, "QPI"},
    {PictureFormat::Qgi, qov::Format::Qgi, "QGI"},
    {PictureFormat::Qdi, qov::Format::Qdi, "QDI"},
    {PictureFormat::Qwi, qov::Format::Qwi, "QWI"},
};

// The header pass of each format; the reader starts where the format's Birth expects it.
bool readSize(PictureFormat format, void* handle, unsigned& width, unsigned& height) {
    // Width and height are written only by the codec's GetWH; Unknown answers false without
    // touching them.
    switch (format) {
        case PictureFormat::Qpi: return QpiGetWH(handle, &width, &height);
        case PictureFormat::Qgi: return QgiGetWH(handle, &width, &height);
        case PictureFormat::Qdi: return QdiGetWH(handle, &width, &height);
        case PictureFormat::Qwi: return QwiGetWH(handle, &width, &height);
        case PictureFormat::Unknown: break;
    }
    return false;
}

// QWI and QDI fill a writer; QGI and QPI a buffer of the reported size.
bool readPixels(PictureFormat format, void* handle, DecodedPicture& out) {
    // Counted in size_t so width × height × channels cannot wrap an int, e.g. 1000 × 800 × 3 =
    // 2,400,000 bytes; decodePicture has already capped width × height at maxPixels.
    const std::size_t bytes = std::size_t{out.width} * out.height * static_cast<std::size_t>(out.channels);
    if (format == PictureFormat::Qwi || format == PictureFormat::Qdi) {
        // Sized from the header at once: a writer that starts empty grows to each write's end,
        // one reallocation a pixel.
        MemWriter writer(bytes <= static_cast<std::size_t>(std::numeric_limits<int>::max()) ? static_cast<int>(bytes) : 0);
        const bool ok = format == PictureFormat::Qwi ? QwiGetRGB(handle, &writer) : QdiGetRGB(handle, &writer);
        // A writer shorter than the header's size fails the decode; bytes past that size are
        // dropped, since only `bytes` are copied out.
        if (!ok || writer.data == nullptr || static_cast<std::size_t>(writer.length) < bytes) return false;
        out.pixels.assign(writer.data, writer.data + bytes);
        return true;
    }
    // The codec writes straight into this storage, so it must already have the header's full size.
    out.pixels.resize(bytes);
    return format == PictureFormat::Qgi ? QgiGetRGB(handle, out.pixels.data()) : QpiGetRGB(handle, out.pixels.data());
}

// Answers null for Unknown or when the codec cannot start; every non-null handle must later go to
// death with the same format.
void* birth(PictureFormat format, MemReader& reader) {
    switch (format) {
        // QGI and QWI step past the signature themselves; QDI and QPI start where the reader is.
        case PictureFormat::Qgi: return QgiBirth(MemoryManager::S(true), &reader);
        case PictureFormat::Qwi: reader.Seek(qov::kSignatureSize); return QwiBirth(MemoryManager::S(true), &reader);
        case PictureFormat::Qdi: reader.Seek(qov::kSignatureSize); return QdiBirth(MemoryManager::S(true), &reader);
        case PictureFormat::Qpi: reader.Seek(qov::kSignatureSize); return QpiBirth(MemoryManager::S(true), &reader);
        case PictureFormat::Unknown: break;
    }
    return nullptr;
}

// Must get the same format that birth got, since each codec frees its own handle type.
void death(PictureFormat format, void* handle) {
    switch (format) {
        case PictureFormat::Qpi: QpiDeath(handle); break;
        case PictureFormat::Qgi: QgiDeath(handle); break;
        case PictureFormat::Qdi: QdiDeath(handle); break;
        case PictureFormat::Qwi: QwiDeath(handle); break;
        case PictureFormat::Unknown: break;
    }
}

// At most `most` bytes, control bytes shown as '?'.
std::string printable(const std::string& s, std::size_t most) {
    // Cuts to `most` characters in all: most − 3 kept plus "...", e.g. a 70-character URL with
    // most 56 keeps 53. Bytes of 0x80 and above pass unchanged.
    std::string out = s.size() > most ? s.substr(0, most - 3) + "..." : s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The part of `r` inside `clip`; width or height 0 when they do not meet.
IntRect intersect(const IntRect& r, const IntRect& clip) {
    // Example: r {10,10,100,50} inside clip {0,40,200,30} gives x0 10, y0 40, x1 min(110,200) 110,
    // y1 min(60,70) 60, so {10,40,100,20}.
    const int x0 = std::max(r.location.x, clip.location.x), y0 = std::max(r.location.y, clip.location.y);
    const int x1 = std::min(r.location.x + r.size.width, clip.location.x + clip.size.width);
    const int y1 = std::min(r.location.y + r.size.height, clip.location.y + clip.size.height);
    // Negative spans clamp to 0, so rectangles that do not meet come out empty; their location may
    // then lie outside both.
    return IntRect{{x0, y0}, {std::max(0, x1 - x0), std::max(0, y1 - y0)}};
}

}  // namespace

// Null data or fewer bytes than a signature is Unknown before any comparison is made.
PictureFormat pictureFormat(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < static_cast<std::size_t>(qov::kSignatureSize)) return PictureFormat::Unknown;
    for (const Codec& c : kCodecs)
        if (std::memcmp(data, qov::signatureOf(c.signature), qov::kSignatureSize) == 0) return c.format;
    return PictureFormat::Unknown;
}

const char* formatName(PictureFormat format) {
    for (const Codec& c : kCodecs)
        if (c.format == format) return c.name;
    return "unknown";
}

// Resets `out` first, so a failure never leaves pixels from an earlier call. On failure `reason`
// names the step that failed and pixels are empty, but width and height keep whatever the header
// gave.
bool decodePicture(const std::uint8_t* data, std::size_t size, DecodedPicture& out, std::string& reason,
                   std::uint64_t maxPixels) {
    out = DecodedPicture{};
    out.format = pictureFormat(data, size);
    if (out.format == PictureFormat::Unknown) {
        reason = "not a picture format the page takes";
        return false;
    }
    // MemReader takes an int length, so larger inputs are refused before the reader is made.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        reason = "picture too large";
        return false;
    }
    const std::string name = formatName(out.format);
    // Only QPI is decoded as RGBA; the fourth byte becomes the alpha toRgb565 blends with.
    out.channels = out.format == PictureFormat::Qpi ? 4 : 3;
    MemReader reader(data, static_cast<int>(size));
    void* handle = birth(out.format, reader);
    if (handle == nullptr) {
        reason = name + ": out of memory";
        return false;
    }
    bool ok = readSize(out.format, handle, out.width, out.height);
    if (!ok) {
        reason = name + " header does not decode";
    } else if (std::uint64_t{out.width} * out.height > maxPixels) {
        reason = name + " " + std::to_string(out.width) + " x " + std::to_string(out.height) + " is too large";
        ok = false;
    } else if (!readPixels(out.format, handle, out)) {
        reason = name + " pixels do not decode";
        ok = false;
    }
    // Runs on every path once birth has succeeded, failures included, so no handle outlives the
    // call.
    death(out.format, handle);
    // A failed decode hands back no partial pixel data.
    if (!ok) out.pixels.clear();
    return ok;
}

// Answers null when the buffer cannot be made; the caller turns that into a grey placeholder.
BufferPointer toRgb565(const DecodedPicture& picture, Colour under) {
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    BufferPointer buffer(G::createBuffer({w, h}, 0));
    if (!buffer || buffer->pixels == nullptr) return nullptr;
    const int n = picture.channels;
    for (int y = 0; y < h; ++y) {
        // Destination rows are stepped by the buffer's stride, which may exceed 2 × w; source rows
        // are packed at w × channels bytes.
        auto* row = reinterpret_cast<std::uint16_t*>(buffer->pixels + static_cast<std::size_t>(y) * buffer->stride);
        const std::uint8_t* p = picture.pixels.data() + static_cast<std::size_t>(y) * w * n;
        for (int x = 0; x < w; ++x, p += n) {
            int r = p[0], g = p[1], b = p[2];
            // Fully opaque pixels skip the blend. Example: r 200, a 128, under.r 0 gives (25600 +
            // 0 + 127) / 255 = 100.
            if (n == 4 && p[3] != 255) {
                const int a = p[3];
                r = (r * a + under.r * (255 - a) + 127) / 255;
                g = (g * a + under.g * (255 - a) + 127) / 255;
                b = (b * a + under.b * (255 - a) + 127) / 255;
            }
            // Keeps the top 5, 6 and 5 bits: r 255, g 128, b 0 gives 31 << 11 | 32 << 5 | 0 =
            // 0xFC00.
            row[x] = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        }
    }
    return buffer;
}

void logPictureFailure(const std::string& url, const std::string& reason) {
    // Logged at level 0, with the URL cut to 56 characters and the reason to 48, control bytes as
    // '?'.
    hollowreed::quemo::log(0, "page picture: %s: %s", printable(url, 56).c_str(), printable(reason, 48).c_str());
}

// A failed decode or buffer leaves `image.pixels` null, which paintPictures paints in
// kPictureFailedColour.
PageImage makePageImage(const std::string& url, const std::uint8_t* data, std::size_t size, Colour under) {
    PageImage image;
    DecodedPicture decoded;
    std::string reason;
    if (!decodePicture(data, size, decoded, reason, kMaxPicturePixels)) {
        logPictureFailure(url, reason);
        return image;
    }
    image.pixels = toRgb565(decoded, under);
    if (!image.pixels) logPictureFailure(url, "out of memory");
    return image;
}

void paintPictures(Zephrin::WebKit::WebPageClient* client, const PageDocument& doc,
                   const std::vector<PageImage>& images, int width, int height) {
    // doc.pictures[i] pairs with images[i] by index; pictures past the end of `images` paint grey.
    for (std::size_t i = 0; i < doc.pictures.size(); ++i) {
        const Picture& p = doc.pictures[i];
        const Band& band = doc.bands[p.band];
        const IntRect place{{p.x, p.y}, {p.width, p.height}};
        const IntRect visible =
            intersect(intersect(place, IntRect{{0, band.top}, {width, band.height}}), IntRect{{0, 0}, {width, height}});
        // Pictures wholly outside their band or the canvas are skipped with nothing painted.
        if (visible.size.width <= 0 || visible.size.height <= 0) continue;
        G::Buffer* pixels = i < images.size() ? images[i].pixels.get() : nullptr;
        if (pixels == nullptr) {
            const Colour& grey = kPictureFailedColour;
            client->clearBuffer(visible, grey.r, grey.g, grey.b);
            continue;
        }
        const IntRect source{{0, 0}, pixels->size};
        // Fully visible pictures stretch straight into place without a scratch buffer.
        if (visible.size.width == place.size.width && visible.size.height == place.size.height) {
            client->stretchBlitToBuffer(place, pixels, source);
            continue;
        }
        // Partly hidden: stretched whole off the canvas, then its visible part copied.
        BufferPointer stretched(G::createBuffer(place.size, 0));
        // When the scratch buffer cannot be made the picture is skipped and its area keeps what
        // was there.
        if (!stretched || stretched->pixels == nullptr) continue;
        G::stretchBlitToBuffer(stretched.get(), IntRect{{0, 0}, place.size}, pixels, source);
        // The source offset is the visible part's position within the picture, e.g. a picture at y
        // −20 visible from y 0 copies from source row 20.
        client->blitToBuffer(visible.location, stretched.get(),
                             IntRect{{visible.location.x - p.x, visible.location.y - p.y}, visible.size});
    }
}

}  // namespace simengine
