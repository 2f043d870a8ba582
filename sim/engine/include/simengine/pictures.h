// The pictures of the stand-in's pages (simengine/pageformat.h): decoded through the image codecs'
// exported interface (Birth, GetWH, GetRGB, Death), the decoder chosen by the data's signature,
// kept as RGB565 graphics buffers and stretched into place with the raster stretch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/WebPageClient.h"
#include "services/Graphics.h"
#include "simengine/control.h"
#include "simengine/pageformat.h"

namespace simengine {

// A picture's bytes may be at most this long (a longer one fails as "picture too large").
constexpr std::size_t kMaxPictureBytes = 8 * 1024 * 1024;
// The most pixels a page's picture may decode to (checked from its header, before its pixels).
constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{2048} * 2048;
// A picture that cannot be shown is a box of this colour, with one line in the log.
constexpr Colour kPictureFailedColour = {192, 192, 192};

enum class PictureFormat { Unknown, Qpi, Qgi, Qdi, Qwi };

// The format whose 8-byte signature the data starts with.
PictureFormat pictureFormat(const std::uint8_t* data, std::size_t size);
const char* formatName(PictureFormat format);

// A picture as its decoder gives it: rows top to bottom, 3 bytes a pixel (R, G, B), 4 for QPI
// (R, G, B, A).
struct DecodedPicture {
    PictureFormat format = PictureFormat::Unknown;
    unsigned width = 0, height = 0;
    int channels = 3;
    std::vector<std::uint8_t> pixels;
};

// False, with the reason in a few words, when the signature is none of the four, the decoder
// refuses the header or the pixels, or the header's size has more than `maxPixels` pixels.
bool decodePicture(const std::uint8_t* data, std::size_t size, DecodedPicture& out, std::string& reason,
                   std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max());

struct BufferDeleter {
    void operator()(Zephrin::Platform::Graphics::Buffer* b) const { Zephrin::Platform::Graphics::destroyBuffer(b); }
};
using BufferPointer = std::unique_ptr<Zephrin::Platform::Graphics::Buffer, BufferDeleter>;

// A page's picture ready to draw: its RGB565 pixels at the decoded size, or none when it failed.
struct PageImage {
    BufferPointer pixels;
};

// The decoded picture in RGB565 (a QPI's alpha laid over `under`); none when no buffer can be made.
BufferPointer toRgb565(const DecodedPicture& picture, Colour under);

// Decodes a page's picture loaded from `url` (its alpha laid over `under`); a failure is logged.
PageImage makePageImage(const std::string& url, const std::uint8_t* data, std::size_t size, Colour under);

// Logs the one line of a picture that cannot be shown: "page picture: URL: REASON" (both cut to a
// length and with control bytes shown as '?', so the line stays one line).
void logPictureFailure(const std::string& url, const std::string& reason);

// Draws every picture of the page (images[i] is doc.pictures[i]) stretched to its place, or its
// grey box, clipped to its band and the page (the canvas locked by the caller).
void paintPictures(Zephrin::WebKit::WebPageClient* client, const PageDocument& doc,
                   const std::vector<PageImage>& images, int width, int height);

}  // namespace simengine
