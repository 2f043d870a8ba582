// gfxscene raster OUT.png: draws the raster scene into a kit window surface, swaps it into the
// simulated display's frame buffer, pushes it to the screen and writes the screen as a PNG.
// gfxscene egl OUT.png: the same scene through the EGL front-end (see scene.h).
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scene.h"
#include "simhost/host.h"

namespace {

bool writePng(const char* path, const std::vector<std::uint16_t>& screen, int width, int height) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned p = screen[static_cast<std::size_t>(y) * width + x];
            const unsigned r = p >> 11, g = (p >> 5) & 63, b = p & 31;
            row[x * 3] = static_cast<png_byte>(r << 3 | r >> 2);
            row[x * 3 + 1] = static_cast<png_byte>(g << 2 | g >> 4);
            row[x * 3 + 2] = static_cast<png_byte>(b << 3 | b >> 2);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool raster = argc == 3 && std::strcmp(argv[1], "raster") == 0;
    const bool egl = argc == 3 && std::strcmp(argv[1], "egl") == 0;
    if (!raster && !egl) {
        std::fprintf(stderr, "usage: gfxscene raster|egl OUT.png\n");
        return 2;
    }
    std::string error;
    if (!(raster ? gfxscene::showRasterScene(error) : gfxscene::showEglScene(error))) {
        std::fprintf(stderr, "gfxscene: %s\n", error.c_str());
        return 1;
    }
    const simhost::DisplayModeSetting mode = simhost::displayMode();
    if (!writePng(argv[2], simhost::displayScreen(), mode.width, mode.height)) {
        std::fprintf(stderr, "gfxscene: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
