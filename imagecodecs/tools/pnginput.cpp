#include "pnginput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace qovtool {

InputFile::~InputFile() {
    if (file_ != nullptr)
        std::fclose(file_);
    else if (fd_ >= 0)
        ::close(fd_);
}

bool InputFile::open(const char* path, std::string* error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused (it changes
    // nothing for the regular file that passes).
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::FILE* InputFile::stream() {
    if (file_ == nullptr && fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0) file_ = ::fdopen(fd_, "rb");
    return file_;
}

namespace {

// libpng's input while the header is read: the descriptor through a buffer of our own (no
// stdio stream is made for a file that may yet be refused), errors kept for the caller.
struct HeaderRead {
    int fd;
    std::string message;
    jmp_buf jump;
    std::uint8_t buffer[4096];
    std::size_t at = 0, end = 0;
};

[[noreturn]] void headerError(png_structp png, png_const_charp message) {
    auto* read = static_cast<HeaderRead*>(png_get_error_ptr(png));
    read->message = message;
    longjmp(read->jump, 1);
}

void headerWarning(png_structp, png_const_charp) {}

void headerBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* read = static_cast<HeaderRead*>(png_get_io_ptr(png));
    while (n > 0) {
        if (read->at == read->end) {
            const ssize_t got = ::read(read->fd, read->buffer, sizeof read->buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) png_error(png, "the file ends inside its header");
            read->at = 0;
            read->end = static_cast<std::size_t>(got);
        }
        const std::size_t take = std::min(n, read->end - read->at);
        std::memcpy(out, read->buffer + read->at, take);
        read->at += take;
        out += take;
        n -= take;
    }
}

}  // namespace

bool PngInput::open(const char* path, std::string* error) {
    if (!input_.open(path, error)) return false;
    // The size as the header states it, before libpng checks it against its limits: the 8-byte
    // signature, then the IHDR chunk (length 13, type, width, height; big-endian).
    std::uint8_t head[24];
    static const std::uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (::pread(input_.fd(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, kStart, sizeof kStart) == 0) {
        auto word = [&head](int at) {
            return static_cast<std::uint32_t>(head[at]) << 24 | static_cast<std::uint32_t>(head[at + 1]) << 16 |
                   static_cast<std::uint32_t>(head[at + 2]) << 8 | head[at + 3];
        };
        const std::uint32_t width = word(16), height = word(20);
        if (width >= 1 && height >= 1 && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF) {  // what a PNG may state
            width_ = width;
            height_ = height;
            sizeStated_ = true;
        }
    }
    HeaderRead read;
    read.fd = input_.fd();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, headerError, headerWarning);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    bool ok = false;
    if (info != nullptr && setjmp(read.jump) == 0) {
        png_set_user_limits(png, 0xFFFF, 0xFFFF);  // no decoder takes a longer side
        png_set_read_fn(png, &read, headerBytes);
        png_read_info(png, info);
        width_ = png_get_image_width(png, info);
        height_ = png_get_image_height(png, info);
        colour_ = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) != 0;
        alpha_ = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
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
    std::FILE* file = input_.stream();
    if (file == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool ok = png_image_begin_read_from_stdio(&png, file);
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
