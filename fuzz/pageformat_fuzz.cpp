// The engine stand-in's page format on arbitrary bytes: bands stay within their limits, stack in
// order, and a band's text is never longer than the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    return 0;
}
