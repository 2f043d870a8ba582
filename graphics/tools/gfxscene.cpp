// gfxscene raster OUT.png: draws the raster scene into a kit window surface, swaps it into the
// simulated display's frame buffer, pushes it to the screen and writes the screen as a PNG.
// gfxscene egl OUT.png: the same scene through the EGL front-end (see scene.h).
// OUT is replaced only by a whole PNG.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scene.h"
#include "simhost/host.h"
#include "ztools/output.h"
#include "ztools/png_output.h"

namespace {

constexpr const char* kHelp =
    "usage: gfxscene raster|egl OUT.png\n"
    "Draws a test scene onto the simulated display and writes the screen as PNG:\n"
    "  raster   through the raster operations and the graphics kit stand-in\n"
    "  egl      through the EGL front-end (a locked pbuffer copied into a clipped kit window)\n"
    "No options besides --help (print this and exit).\n";

// The RGB565 screen as 8-bit RGB rows.
std::vector<std::uint8_t> rgbOf(const std::vector<std::uint16_t>& screen) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(screen.size() * 3);
    for (const unsigned p : screen) {
        const unsigned r = p >> 11, g = (p >> 5) & 63, b = p & 31;
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
                               static_cast<std::uint8_t>(b << 3 | b >> 2)});
    }
    return rgb;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("gfxscene");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    const bool raster = argc == 3 && std::strcmp(argv[1], "raster") == 0;
    const bool egl = argc == 3 && std::strcmp(argv[1], "egl") == 0;
    if (const char* option = ztools::firstOption(argc, argv)) return ztools::usageError(std::string("unknown option ") + option);
    if (!raster && !egl) return ztools::usageError("give raster or egl and OUT.png");
    std::string error;
    if (!(raster ? gfxscene::showRasterScene(error) : gfxscene::showEglScene(error))) {
        std::fprintf(stderr, "gfxscene: %s\n", error.c_str());
        return 1;
    }
    const simhost::DisplayModeSetting mode = simhost::displayMode();
    if (!ztools::writePng(argv[2], mode.width, mode.height, 3, rgbOf(simhost::displayScreen()), &error)) {
        std::fprintf(stderr, "gfxscene: cannot write %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}
