#include "pnginput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace qovtool {

InputFile::~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool InputFile::open(const char* path, std::string* error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused (it changes
    // nothing for the regular file that passes).
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return false;
    }
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

namespace {

struct HeaderRead {
    std::string message;
    jmp_buf jump;
};

[[noreturn]] void headerError(png_structp png, png_const_charp message) {
    auto* read = static_cast<HeaderRead*>(png_get_error_ptr(png));
    read->message = message;
    longjmp(read->jump, 1);
}

void headerWarning(png_structp, png_const_charp) {}

}  // namespace

bool PngInput::open(const char* path, std::string* error) {
    if (!input_.open(path, error)) return false;
    HeaderRead read;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, headerError, headerWarning);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    bool ok = false;
    if (info != nullptr && setjmp(read.jump) == 0) {
        png_set_user_limits(png, 0xFFFF, 0xFFFF);  // no decoder takes a longer side
        png_init_io(png, input_.file());
        png_read_info(png, info);
        width_ = png_get_image_width(png, info);
        height_ = png_get_image_height(png, info);
        colour_ = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) != 0;
        ok = true;
    }
    *error = read.message.empty() ? "out of memory" : read.message;
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

bool PngInput::finish(std::uint32_t format, std::vector<std::uint8_t>* pixels, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    std::rewind(input_.file());
    bool ok = png_image_begin_read_from_stdio(&png, input_.file());
    if (ok && (png.width != width_ || png.height != height_)) {
        png_image_free(&png);
        *error = "the file changed while it was read";
        return false;
    }
    if (ok) {
        png.format = format;
        pixels->resize(PNG_IMAGE_SIZE(png));
        ok = png_image_finish_read(&png, nullptr, pixels->data(), 0, nullptr);
    }
    if (!ok) *error = png.message;
    png_image_free(&png);
    return ok;
}

}  // namespace qovtool
