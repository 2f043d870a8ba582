// The text layout on arbitrary UTF-16 in DejaVu Sans: directions, layout options, spacing, width
// and character limits, decorations, drawn into a small 32-bit bitmap or only measured. Whatever
// the input, the layout answers a result code; drawing stays inside the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_layout.h"

using namespace OrvRender;

namespace {

std::int32_t Word(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Made once and never freed (plain pointers, so that the leak check at exit still reaches them).
CRenderingEngine* gEngine = nullptr;
TFontHandle* gFont = nullptr;
TIntensityMap* gTarget = nullptr;
std::vector<char>* gBytes = nullptr;

void SetUp() {
    if (gEngine) return;
    gEngine = new CRenderingEngine;
    OrvBase::TError r;
    gEngine->setUp(r);
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    gBytes = new std::vector<char>(std::istreambuf_iterator<char>(in), {});
    OrvBase::TFontSource src{};
    src.kind = OrvBase::TFontSource::kMemory;
    src.memory = gBytes->data();
    src.length = static_cast<std::int32_t>(gBytes->size());
    src.copy = false;
    CFontResource* resource = nullptr;
    gEngine->loadFont(r, src, resource, nullptr, false, 0, 0, 0);
    if (r.code() || !resource) std::abort();  // DejaVu is in ./run's packages
    TFontSpec spec;
    spec.setFamilyLatin1("DejaVu Sans");
    spec.style = 64;
    spec.request.size = 16;
    gFont = new TFontHandle(gEngine, spec);
    gTarget = TIntensityMap::create(r, 63, 96, 32, 0, nullptr);
    if (!gTarget) std::abort();
}

}  // namespace

// Bytes: flags (bit 0 draw, bits 1-2 direction, bits 3-4 spacing kind, bit 5 a request, bit 6
// decorations, bit 7 a small size), layout option, x limit, range end, extra advance, spacing
// (four bytes each), then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 18;
    if (size < kHeader) return 0;
    SetUp();
    const std::uint8_t flags = data[0];
    TLayoutExtras extras;
    extras.layoutOption = data[1] % 5;
    extras.spacingKind = (flags >> 3) & 3;
    extras.spacing = Word(data + 14);
    TLayoutRequest request;
    request.direction = (flags >> 1) & 3;
    request.xLimit = Word(data + 2);
    request.rangeEnd = Word(data + 6);
    request.extraAdvance = Word(data + 10);
    request.extras = &extras;
    // The whole input is text, up to half a million units: a layout's cost must grow with it
    // linearly.
    std::vector<std::uint16_t> text;
    text.reserve((size - kHeader) / 2);
    for (std::size_t i = kHeader; i + 1 < size; i += 2)
        text.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
    TFontSpec spec = gFont->spec;
    spec.request.size = (flags & 0x80) ? 1 + (data[1] >> 3) : 16;
    gFont->setSpec(spec);
    std::memset(gTarget->data, 0, static_cast<std::size_t>(gTarget->dataLength()));
    CBitmapGraphicsContext context(*gEngine, gTarget);
    OrvBase::TError r;
    TLayoutResult result;
    gEngine->layoutText(r, (flags & 1) ? &context : nullptr, *gFont, text.data(),
                        static_cast<std::int32_t>(text.size()), {4, 24}, (flags & 0x20) ? &request : nullptr, &result,
                        (flags & 0x40) ? Word(data + 14) & 0x0F0F0F : 0);
    if (gEngine->glyphCache && gEngine->glyphCache->activeLayouts != 0) std::abort();
    return 0;
}
