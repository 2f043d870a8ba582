// orvsheet FONT OUT.png: draws a line of glyphs with each glyph effect onto a 32-bit (format 63)
// and an RGB565 (format 47) target, one above the other, for eyes. FONT is any format the engine
// reads (TrueType or OpenType through FreeType, CBTF).
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/sl_globals.h"
#include "ft_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"

using namespace OrvRender;
using OrvBase::TError;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvsheet FONT OUT.png\n");
        return 2;
    }
    OrvBase::TFastHeap heap;
    OrvBase::SetAllocator(&heap);
    CRenderingEngine engine;
    TError r;
    engine.setUp(r);
    CFontResource* res = nullptr;
    if (ztest::LoadFontFile(engine, argv[1], &res).code() || !res) {
        std::fprintf(stderr, "orvsheet: cannot load %s\n", argv[1]);
        return 1;
    }
    struct Row {
        const char* name;
        std::uint32_t flags;
        std::uint32_t style;
    } rows[] = {{"plain", 0, 64}, {"outline", 0x100, 64}, {"halo", 0x300, 64}, {"glow", 0x1200, 64},
                {"shadow 8", 0x1900, 64}, {"bold", 0, 192}};
    const int width = 640, rowHeight = 48, n = static_cast<int>(sizeof rows / sizeof rows[0]);
    TIntensityMap* colour = TIntensityMap::create(r, 63, width, rowHeight * n, 0, nullptr);
    TIntensityMap* rgb565 = TIntensityMap::create(r, 47, width, rowHeight * n, 0, nullptr);
    for (std::int64_t i = 0; i < rgb565->dataLength(); ++i) rgb565->data[i] = 0xFF;
    const std::string text = "AaBbGg@&jQ 12";
    for (TIntensityMap* target : {colour, rgb565}) {
        CBitmapGraphicsContext context(engine, target);
        context.setTextColor(0x00202060);
        for (int i = 0; i < n; ++i) {
            TFontSpec spec = res->typeface(0)->spec;
            spec.style = rows[i].style;
            spec.request.size = 32;
            spec.request.flags = rows[i].flags;
            spec.request.secondaryColor = 0x00E05020;
            spec.request.primaryColor = 0x00FFFFFF;
            TFont font;
            font.init(&engine, spec);
            int x = 8;
            for (char c : text) {
                CGlyph* g = font.glyph(r, c, true, 0, 0, true);
                if (!g) continue;
                g->draw(r, context, x, i * rowHeight + 36);
                x += (g->metrics.advance + 0x8000) >> 16;
            }
        }
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, out);
    png_set_IHDR(png, info, width, 2 * rowHeight * n, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> line(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < 2 * rowHeight * n; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t c;
            if (y < rowHeight * n) {
                std::uint32_t p = colour->pixel({x, y});
                c = (p & 0xFFFFFF) | ((255 - (p >> 24)) << 24);
                if ((p >> 24) == 255) c = 0xFFFFFFFF;
            } else {
                const std::uint8_t* w = rgb565->data + (y - rowHeight * n) * rgb565->stride + x * 2;
                c = Rgb565ToColor(static_cast<std::uint32_t>(w[0] | w[1] << 8)) | 0xFF000000u;
            }
            line[static_cast<std::size_t>(x) * 4 + 0] = static_cast<png_byte>(c >> 16);
            line[static_cast<std::size_t>(x) * 4 + 1] = static_cast<png_byte>(c >> 8);
            line[static_cast<std::size_t>(x) * 4 + 2] = static_cast<png_byte>(c);
            line[static_cast<std::size_t>(x) * 4 + 3] = static_cast<png_byte>(c >> 24);
        }
        png_write_row(png, line.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    delete colour;
    delete rgb565;
    return 0;
}
