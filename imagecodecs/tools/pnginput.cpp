#include "pnginput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qovtool {

InputFile::~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool InputFile::open(const char* path, std::string* error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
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
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

PngInput::PngInput() {
    std::memset(&png_, 0, sizeof png_);
    png_.version = PNG_IMAGE_VERSION;
}

PngInput::~PngInput() { png_image_free(&png_); }

bool PngInput::open(const char* path, std::string* error) {
    if (!input_.open(path, error)) return false;
    if (png_image_begin_read_from_stdio(&png_, input_.file())) return true;
    *error = png_.message;
    return false;
}

bool PngInput::finish(std::uint32_t format, void* pixels, std::string* error) {
    png_.format = format;
    if (png_image_finish_read(&png_, nullptr, pixels, 0, nullptr)) return true;
    *error = png_.message;
    return false;
}

}  // namespace qovtool
