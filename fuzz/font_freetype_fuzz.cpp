// FreeType faces from untrusted bytes through the port (memory faces and stream faces): sizes,
// bitmap and outline glyphs, kerning, names.
#include "font_formats_fuzz.h"
#include "render/or_freetype.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OrvRender::CRasterizer* rasterizer = [] {
        OrvBase::TError r;
        return OrvRender::CreateFreeTypeRasterizer(r);
    }();
    if (!rasterizer || size < 1) return 0;
    ExerciseFont(*rasterizer, data + 1, size - 1, (data[0] & 1) != 0);
    return 0;
}
