// The engine stand-in's page format, for pages it loads over the network road. A page is text;
// only three tags count (names and attribute names in any ASCII case, attribute values in double
// quotes), everything else is ignored:
//   <title>TEXT</title>                       the first one is the page's title (trimmed)
//   <body bgcolor="#rrggbb">                  the background (white without one)
//   <div bgcolor="#rrggbb" height="N">        a full-width band, N from 1 to 4096 pixels
// Bands stack from the top: the first starts 8 pixels down, each next one 8 pixels below the one
// before. A div without both valid attributes is ignored; at most 256 bands count. A page may hold
// at most 4 MiB.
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

struct Band {
    Colour colour;
    int top;
    int height;
};

struct PageDocument {
    std::string title;  // Latin-1 bytes as they came
    bool hasTitle = false;
    Colour background = {255, 255, 255};
    std::vector<Band> bands;
    // Below the last band's gap; kBandGap for a page without bands.
    int contentHeight = kBandGap;
};

PageDocument parsePage(std::string_view text);

}  // namespace simengine
