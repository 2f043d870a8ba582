// zephrin-textdemo ROOT OUTDIR: on the simulated host rooted at ROOT (fonts in ROOT/sys/font), sets
// a paragraph in many scripts through Zephrin::Platform::Text::engine() and TextAPI into a bitmap
// context and writes OUTDIR/text.png, and OUTDIR/text-lines.txt with each line's baseline and
// measured ink bounds ("baseline left top right bottom").
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platformtext/Text.h"
#include "render/or_intensity_map.h"
#include "simhost/host.h"
#include "textdemo_draw.h"
#include "ztools/png_output.h"

namespace {

constexpr const char* kHelp =
    "zephrin-textdemo ROOT OUTDIR\n"
    "  Sets a paragraph (Latin with combining marks, Greek, Cyrillic, Hebrew, Arabic, Thai,\n"
    "  Devanagari, Hangul, Han; bold, italic, underline, a shadow) with the fonts of ROOT/sys/font\n"
    "  into a 512 x 512 bitmap context; writes OUTDIR/text.png and OUTDIR/text-lines.txt.\n";

constexpr int kMargin = 8;

int fail(const std::string& message) {
    std::fprintf(stderr, "zephrin-textdemo: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    simhost::setRoot(argv[1]);
    TextAPI::Engine* engine = Zephrin::Platform::Text::engine();
    // Bitmap contexts draw bitmap glyphs.
    engine->setDefaultFontFlag(0);
    int result = 0;
    TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 0, nullptr);
    if (!context) return fail("createGraphicsContext: " + std::to_string(result));
    auto* map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
    for (int y = 0; y < map->height; ++y)
        for (int x = 0; x < map->width; ++x) map->setPixel({x, y}, 0x00FFFFFFu, 0);  // opaque white
    std::vector<textdemo::Line> lines;
    std::string error;
    if (!textdemo::drawParagraph(*engine, *context, map->width - 2 * kMargin, kMargin, lines, error)) return fail(error);
    map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());

    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(map->width) * static_cast<std::size_t>(map->height) * 3);
    for (int y = 0; y < map->height; ++y) {
        for (int x = 0; x < map->width; ++x) {
            const std::uint32_t p = map->pixel({x, y});
            rgb.push_back(static_cast<std::uint8_t>(p >> 16));
            rgb.push_back(static_cast<std::uint8_t>(p >> 8));
            rgb.push_back(static_cast<std::uint8_t>(p));
        }
    }
    const std::string out = argv[2];
    if (!ztools::writePng(out + "/text.png", static_cast<unsigned>(map->width), static_cast<unsigned>(map->height), 3,
                          rgb, &error))
        return fail("cannot write " + out + "/text.png: " + error);
    std::ofstream list(out + "/text-lines.txt");
    for (const textdemo::Line& l : lines)
        list << l.baseline << ' ' << l.left << ' ' << l.top << ' ' << l.right << ' ' << l.bottom << '\n';
    if (!list) return fail("cannot write " + out + "/text-lines.txt");
    delete context;
    std::printf("zephrin-textdemo: %zu lines, %s/text.png\n", lines.size(), out.c_str());
    return 0;
}
