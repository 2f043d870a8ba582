// Font description records from untrusted bytes (any doubles: NaN, infinities, huge values):
// made into font specs, read back and made again; fonts of a live engine take them too (a
// size stretched past what a face holds is refused, and then taken upright).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "render/or_textapi.h"

using namespace OrvRender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TextAPI::Engine* engine = [] {
        int result = 0;
        return TextAPI::createEngine(result, 0, 0);
    }();
    TextAPI::FontDescription d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(&d, data, size < sizeof d ? size : sizeof d);
    TError result;
    TFontSpec spec;
    BuildFontSpec(result, d, spec);
    if (result.code() != 0 && result.code() != OrvBase::kErrTransformElement) std::abort();
    if (spec.request.size < 0 || spec.request.size > 511 || spec.family.length() > 32) std::abort();
    TextAPI::FontDescription back;
    FillFontDescription(spec, d.decorations, back);
    TFontSpec again;
    BuildFontSpec(result, back, again);
    if (result.code() != 0) std::abort();  // what the engine reads back is always valid

    int code = -1;
    TextAPI::Font* font = engine->createFont(code, d);
    if ((font == nullptr) != (code != 0)) std::abort();
    if (!font) font = engine->createFont(code, back);
    // A size that the transform stretches past what a face holds makes no font (38): upright, it does.
    if (!font && code == OrvBase::kErrTransformElement) {
        back.a = back.d = 1;
        back.b = back.c = 0;
        font = engine->createFont(code, back);
    }
    if (!font) std::abort();
    font->setDescription(d);
    font->getDescription(back);
    font->getActualDescription(back);
    font->setSize(d.size);
    double metrics[12];
    font->getMetrics(metrics);
    font->equals(font);
    delete font;
    return 0;
}
