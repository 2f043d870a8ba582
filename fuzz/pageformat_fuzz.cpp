// The engine stand-in's page format on arbitrary bytes: bands stay within their limits, stack in
// order, and a band's text is never longer than the page; pictures stay within their limits and
// their band, each URL taken from the page; a picture's URL resolves against a page URL without
// reading past either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "simengine/pageformat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    const simengine::PageDocument doc = simengine::parsePage(page);
    if (doc.bands.size() > simengine::kMaxBands) std::abort();
    int top = simengine::kBandGap;
    for (const simengine::Band& band : doc.bands) {
        if (band.top != top || band.height < 1 || band.height > simengine::kMaxBandHeight) std::abort();
        if (band.textSize < 1 || band.textSize > simengine::kMaxTextSize || band.text.size() > size) std::abort();
        top += band.height + simengine::kBandGap;
    }
    if (doc.contentHeight != top || doc.title.size() > size) std::abort();
    if (doc.pictures.size() > simengine::kMaxPictures) std::abort();
    for (const simengine::Picture& p : doc.pictures) {
        if (p.band >= doc.bands.size() || p.width < 1 || p.width > simengine::kMaxPictureSide || p.height < 1 ||
            p.height > simengine::kMaxPictureSide || p.src.empty() || p.src.size() > simengine::kMaxPictureUrl ||
            page.find(p.src) == std::string_view::npos)
            std::abort();
        const simengine::Band& band = doc.bands[p.band];
        if (p.y != band.top + simengine::kTextMargin || p.x < simengine::kTextMargin ||
            band.pictureRow < simengine::kTextMargin + p.height)
            std::abort();
        // The page's first line as the page's URL.
        const std::string url = simengine::resolvePictureUrl(page.substr(0, page.find('\n')), p.src);
        if (url.size() > size + p.src.size()) std::abort();
    }
    return 0;
}
