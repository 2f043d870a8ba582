#include "ztools/png_output.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ztools/files.h"

namespace ztools {

bool writePng(const std::string& path, unsigned width, unsigned height, int channels,
              const std::vector<std::uint8_t>& pixels, std::string* error) {
    OutputFile out;
    if (!out.open(path, error)) return false;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    errno = 0;
    if (!png_image_write_to_stdio(&png, out.stream(), 0, pixels.data(), 0, nullptr)) {
        // A failed write of the stream says why in errno; libpng's own message only "Write Error".
        const int cause = errno;
        *error = std::ferror(out.stream()) && cause != 0 ? std::strerror(cause) : png.message;
        png_image_free(&png);
        return false;  // the OutputFile removes its temporary file
    }
    png_image_free(&png);
    return out.commit(error);
}

}  // namespace ztools
