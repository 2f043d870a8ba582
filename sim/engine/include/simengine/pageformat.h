// The engine stand-in's page format, for pages it loads over the network road. A page is text;
// only three tags count (names and attribute names in any ASCII case, attribute values in double
// quotes), everything else is ignored:
//   <title>TEXT</title>                       the first one is the page's title (trimmed)
//   <body bgcolor="#rrggbb">                  the background (white without one)
//   <div bgcolor="#rrggbb" height="N">        a full-width band, N from 1 to 4096 pixels
// Bands stack from the top: the first starts 8 pixels down, each next one 8 pixels below the one
// before. A div without both valid attributes is ignored; at most 256 bands count. A page may hold
// at most 4 MiB.
// A band's text is what stands between its tag and the next <div or </div, tags left out, runs
// of white space made one space, trimmed, and &amp; &lt; &gt; &quot; decoded (other bytes are
// UTF-8 as they came). A band's tag may also carry color="#rrggbb" (the text's colour, black
// without one), size="N" (pixels, 1 to 256, 16 without one), font="NAME" (a family; the platform's
// default without one) and style="..." (any of bold, italic, underline, separated by | or spaces).
// The text is drawn in the band's text box (the band less kTextMargin pixels on the left and the
// right), its first line's top kTextMargin pixels below the band's top, wrapped at the box's width
// at the text engine's line breaks and clipped to the box.
// Inside a band's text, <img src="URL" width="W" height="H"> places a picture (W and H from 1 to
// kMaxPictureSide, the URL at most kMaxPictureUrl bytes; an <img> without all three valid is
// ignored; at most kMaxPictures count on a page). A band's pictures stand in a row kTextMargin
// below its top, the first kTextMargin from the left, each next one kTextMargin right of the one
// before; the band's text box then starts below the row's tallest picture and a gap of kTextMargin.
// A URL with a scheme ("file:", "http:") is used as it is; one starting with "/" keeps the page
// URL's scheme and host; any other is taken relative to the page URL's last "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "simengine/control.h"

namespace simengine {

constexpr std::size_t kMaxPageBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxBands = 256;
constexpr int kBandGap = 8;
constexpr int kMaxBandHeight = 4096;
// The timeout a page's request carries, in seconds.
constexpr double kLoadTimeoutSeconds = 60.0;
// A failed load paints this band across the top of the page.
constexpr int kErrorBandHeight = 24;
constexpr Colour kErrorBandColour = {204, 0, 0};

constexpr int kTextMargin = 8;
constexpr int kDefaultTextSize = 16;
constexpr int kMaxTextSize = 256;
// The family a band without font="..." is set in.
constexpr const char* kDefaultFontFamily = "FernAlpha Sans";

constexpr int kMaxPictureSide = 2048;
constexpr std::size_t kMaxPictures = 32;
constexpr std::size_t kMaxPictureUrl = 2048;

// A picture on the page: its URL as written, and where it is drawn (page pixels, W x H).
struct Picture {
    std::string src;
    std::size_t band;  // the index of the band it stands in
    int x, y, width, height;
};

struct Band {
    Colour colour{};
    int top = 0;
    int height = 0;
    std::string text;  // UTF-8
    Colour textColour = {0, 0, 0};
    int textSize = kDefaultTextSize;
    std::string font;  // empty: kDefaultFontFamily
    bool bold = false;
    bool italic = false;
    bool underline = false;
    // The room its pictures' row takes above the text box (0 without pictures).
    int pictureRow = 0;
};

// The band's text box on a page `pageWidth` wide: x, y, width, height (width or height may be 0 or
// less on a narrow page or below a tall row of pictures: then nothing is drawn).
struct TextBox {
    int x, y, width, height;
};
TextBox textBox(const Band& band, int pageWidth);

struct PageDocument {
    std::string title;  // Latin-1 bytes as they came
    bool hasTitle = false;
    Colour background = {255, 255, 255};
    std::vector<Band> bands;
    std::vector<Picture> pictures;
    // Below the last band's gap; kBandGap for a page without bands.
    int contentHeight = kBandGap;
};

// Costs time in proportion to the page's size, whatever the page holds.
PageDocument parsePage(std::string_view text);
// The bytes the calling thread's last parsePage looked at, a byte looked at twice counting twice:
// its work, which tests hold to a multiple of the page's size.
std::size_t lastParseBytesExamined();

// A picture's URL on a page loaded from `pageUrl` (see above).
std::string resolvePictureUrl(std::string_view pageUrl, std::string_view src);

}  // namespace simengine
