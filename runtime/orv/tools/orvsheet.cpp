// orvsheet FONT OUT.png: draws a line of glyphs with each glyph effect onto a 32-bit (format 63)
// and an RGB565 (format 47) target, one above the other, for eyes. FONT is any format the engine
// reads (TrueType or OpenType through FreeType, CBTF). OUT is replaced only by a whole PNG.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/sl_globals.h"
#include "ft_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "ztools/files.h"
#include "ztools/output.h"
#include "ztools/png_output.h"

using namespace OrvRender;
using OrvBase::TError;

// Draws a test sheet for a font through the rendering engine. main loads the file into an engine,
// then sets the same text in six rows on each of two targets, a 32-bit one and an RGB565 one. Each
// row has its own request flags and style and is drawn glyph by glyph. The first glyph that cannot
// be made or drawn stops the drawing and is reported through GlyphFailure. Otherwise both targets
// are converted to RGBA rows, the 32-bit one above the RGB565 one, and written as one PNG.
constexpr const char* kHelp =
    "usage: orvsheet FONT OUT.png\n"
    "Draws a line of glyphs of FONT (a TrueType, OpenType, SFF4 or CBTF file) with each glyph effect (plain,\n"
    "outline, halo, glow, shadow, bold) onto a 32-bit and an RGB565 target, one above the other, and\n"
    "writes them as one PNG. No options besides --help (print this and exit).\n";

// Why a glyph of character `c` could not be made or drawn in the row `row`, in one phrase.
std::string GlyphFailure(char c, const char* row, std::int32_t code) {
    // Several reader errors share one phrase; any code not listed is put down to the renderer.
    const char* why;
    switch (code) {
        case OrvBase::kErrNoMemory: why = "out of memory"; break;
        case OrvBase::kErrShortRead:
        case OrvBase::kErrEnd:
        case OrvBase::kErrRange: why = "its data lies past the end of the file (cut short?)"; break;
        case OrvBase::kErrBadTable: why = "a table breaks the format"; break;
        default: why = "the renderer failed"; break;
    }
    char text[160];
    // The code is also printed in hex, so failures sharing a phrase can still be told apart.
    std::snprintf(text, sizeof text, "cannot draw '%c' (%s): %s (result 0x%X)", c, row, why, static_cast<unsigned>(code));
    return text;
}

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("orvsheet");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (const char* option = ztools::firstOption(argc, argv)) return ztools::usageError(std::string("unknown option ") + option);
    if (argc != 3) return ztools::usageError("give FONT and OUT.png");
    std::vector<std::uint8_t> fontBytes;
    std::string error;
    if (!ztools::readWholeFile(argv[1], &fontBytes, &error)) {
        std::fprintf(stderr, "orvsheet: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    OrvBase::TFastHeap heap;
    // The heap is installed as the allocator before the engine is made.
    OrvBase::SetAllocator(&heap);
    CRenderingEngine engine;
    TError r;
    engine.setUp(r);
    CFontResource* res = nullptr;
    if (ztest::LoadFontBytes(engine, fontBytes.data(), fontBytes.size(), &res).code() || !res) {
        std::fprintf(stderr, "orvsheet: %s: not a font the renderer can load\n", argv[1]);
        return 1;
    }
    // Each row's flags go to the request, and its style replaces the spec's style.
    struct Row {
        const char* name;
        std::uint32_t flags;
        std::uint32_t style;
    } rows[] = {{"plain", 0, 64}, {"outline", 0x100, 64}, {"halo", 0x300, 64}, {"glow", 0x1200, 64},
                {"shadow 8", 0x1900, 64}, {"bold", 0, 192}};
    // n is 6, so each target is 640 by 288 pixels and the sheet is 640 by 576.
    const int width = 640, rowHeight = 48, n = static_cast<int>(sizeof rows / sizeof rows[0]);
    TIntensityMap* colour = TIntensityMap::create(r, 63, width, rowHeight * n, 0, nullptr);
    TIntensityMap* rgb565 = TIntensityMap::create(r, 47, width, rowHeight * n, 0, nullptr);
    // Setting every byte to 0xFF makes each RGB565 pixel 0xFFFF, white, as the background the
    // glyphs are drawn over.
    for (std::int64_t i = 0; i < rgb565->dataLength(); ++i) rgb565->data[i] = 0xFF;
    const std::string text = "AaBbGg@&jQ 12";
    // A glyph the font has but cannot give (its data cut short, a broken table) ends the run: a
    // sheet is drawn whole or not at all.
    std::string failure;
    for (TIntensityMap* target : {colour, rgb565}) {
        CBitmapGraphicsContext context(engine, target);
        context.setTextColor(0x00202060);
        // Once failure is set, the row loop stops at once, both for this target and for the next.
        for (int i = 0; i < n && failure.empty(); ++i) {
            // Each row starts from the first typeface's spec, at size 32.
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
                // A null glyph with kErrNotFound is a character the font lacks; it is skipped with
                // no advance. Any other null result, or a draw error, ends the sheet.
                CGlyph* g = font.glyph(r, c, true, 0, 0, true);
                if ((!g && r.code() != OrvBase::kErrNotFound) || (g && g->draw(r, context, x, i * rowHeight + 36).code())) {
                    failure = GlyphFailure(c, rows[i].name, r.code());
                    break;
                }
                if (!g) continue;
                // The advance is 16.16 fixed point, rounded to the nearest pixel; for example,
                // 0xA8000 (10.5) gives 11.
                x += (g->metrics.advance + 0x8000) >> 16;
            }
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "orvsheet: %s: %s\n", argv[1], failure.c_str());
        delete colour;
        delete rgb565;
        return 1;
    }
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * 2 * rowHeight * n * 4);
    for (int y = 0; y < 2 * rowHeight * n; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t c;
            if (y < rowHeight * n) {
                std::uint32_t p = colour->pixel({x, y});
                // The top byte is inverted into alpha, and a pixel whose top byte is 255 is
                // written as opaque white.
                c = (p & 0xFFFFFF) | ((255 - (p >> 24)) << 24);
                if ((p >> 24) == 255) c = 0xFFFFFFFF;
            } else {
                // RGB565 pixels are two bytes, low byte first, and fill the lower half of the
                // sheet's rows.
                const std::uint8_t* w = rgb565->data + (y - rowHeight * n) * rgb565->stride + x * 2;
                c = Rgb565ToColor(static_cast<std::uint32_t>(w[0] | w[1] << 8)) | 0xFF000000u;
            }
            // Bytes go out in R, G, B, A order from the ARGB value.
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                         static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 24)});
        }
    }
    delete colour;
    delete rgb565;
    // Four channels, the width by twice the target height.
    if (!ztools::writePng(argv[2], width, 2 * rowHeight * n, 4, pixels, &error)) {
        std::fprintf(stderr, "orvsheet: cannot write %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}
