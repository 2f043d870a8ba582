// Compact bitmap fonts from untrusted bytes: loading, strikes, glyphs at every depth and kerning.
#include "font_formats_fuzz.h"
#include "render/or_cbtf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OrvRender::CCompactBitmapRasterizer rasterizer;
    ExerciseFont(rasterizer, data, size, false);
    return 0;
}
