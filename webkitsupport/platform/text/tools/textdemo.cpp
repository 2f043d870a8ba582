// zephrin-textdemo ROOT OUTDIR: on the simulated host rooted at ROOT (fonts in ROOT/sys/font), sets
// a paragraph in many scripts through Zephrin::Platform::Text::engine() and TextAPI into a bitmap
// context and writes OUTDIR/text.png, and OUTDIR/text-lines.txt with each line's baseline and
// measured ink bounds ("baseline left top right bottom"); then sets it again into an OpenVG
// context on a kit pbuffer made through the EGL front-end and writes OUTDIR/text-vg.png.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "library/KitOpenVG.h"
#include "platformtext/Text.h"
#include "render/or_intensity_map.h"
#include "simhost/host.h"
#include "textdemo_draw.h"
#include "ztools/output.h"
#include "ztools/files.h"
#include "ztools/png_output.h"

namespace {

constexpr const char* kHelp =
    "zephrin-textdemo ROOT OUTDIR\n"
    "  Sets a paragraph (Latin with combining marks, Greek, Cyrillic, Hebrew, Arabic, Thai,\n"
    "  Devanagari, Hangul, Han; bold, italic, underline, a shadow) with the fonts of ROOT/sys/font\n"
    "  into a 512 x 512 bitmap context; writes OUTDIR/text.png and OUTDIR/text-lines.txt. Then\n"
    "  sets it into an OpenVG context on a 512 x 512 pbuffer of the graphics kit and writes\n"
    "  OUTDIR/text-vg.png.\n";

constexpr int kMargin = 8;

// Whether ROOT/sys/font holds a file (without one every character is drawn as a box).
bool hasFonts(const std::string& root) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(root + "/sys/font", error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error)) return true;
    return false;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "zephrin-textdemo: %s\n", message.c_str());
    return 1;
}

// The paragraph through OpenVG, as the browser engine draws text there: the fill paint in the
// ink colour, y flipped so that rows grow downwards, glyphs made as OpenVG glyphs (the outline
// flag back on), the surface read back with vgReadPixels.
int drawOpenVG(TextAPI::Engine& engine, int side, const std::string& path) {
    const float ink[4] = {0x20 / 255.0f, 0x20 / 255.0f, 0x20 / 255.0f, 1}, white[4] = {1, 1, 1, 1};
    zephrin::VgTextSurface target(side, side, ink);
    if (!target.ok()) return fail("no OpenVG pbuffer");
    target.clear(white);
    engine.setDefaultFontFlag(1);
    int result = 0;
    TextAPI::GraphicsContext* context =
        engine.createGraphicsContextForSurface(result, 1, target.display(), target.context(), target.surface());
    if (!context) return fail("createGraphicsContextForSurface: " + std::to_string(result));
    std::vector<textdemo::Line> lines;
    std::string error;
    const bool drawn = textdemo::drawParagraph(engine, *context, side - 2 * kMargin, kMargin, lines, error);
    delete context;
    if (!drawn) return fail("OpenVG: " + error);
    const std::vector<std::uint8_t> rgba = target.rgba();
    std::vector<std::uint8_t> rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                                                                rgba.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    if (!ztools::writePng(path, static_cast<unsigned>(side), static_cast<unsigned>(side), 3, rgb, &error))
        return fail("cannot write " + path + ": " + error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("zephrin-textdemo");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (const char* option = ztools::firstOption(argc, argv)) return ztools::usageError(std::string("unknown option ") + option);
    if (argc != 3) return ztools::usageError("give ROOT and OUTDIR");
    if (!hasFonts(argv[1]))
        return fail(std::string("no fonts in ") + argv[1] + "/sys/font (./run textdemo puts Debian's there)");
    simhost::setRoot(argv[1]);
    // The library's debug log (its memory start-up lines first) is kept by the host, not printed:
    // a failure is the one line on standard error.
    simhost::setDebugQuiet(true);
    // The graphics kit behind the EGL front-end, started as the memory start-up starts it (six zero
    // words), and the text engine's OpenVG calls over both.
    simgfxkit::installInFrontEnd();
    const GraphicsOptions graphicsOptions{};
    initializeGraphics(&graphicsOptions);
    OrvRender::InstallOpenVGCalls(&zephrin::kitOpenVGCalls());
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
    std::ostringstream list;
    for (const textdemo::Line& l : lines)
        list << l.baseline << ' ' << l.left << ' ' << l.top << ' ' << l.right << ' ' << l.bottom << '\n';
    const std::string listed = list.str();
    if (!ztools::writeWholeFile(out + "/text-lines.txt", listed.data(), listed.size(), &error))
        return fail("cannot write " + out + "/text-lines.txt: " + error);
    const int side = map->width;
    delete context;
    if (const int failed = drawOpenVG(*engine, side, out + "/text-vg.png")) return failed;
    std::printf("zephrin-textdemo: %zu lines, %s/text.png, %s/text-vg.png\n", lines.size(), out.c_str(), out.c_str());
    return 0;
}
