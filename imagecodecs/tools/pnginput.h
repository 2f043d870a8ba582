// qovtool's inputs: files are read only when they are regular files, and a PNG's size is known
// from its header before any pixel buffer exists, so a picture the target decoder would refuse
// costs nothing to refuse.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qovtool {

// A regular file opened for reading; a directory, FIFO, device or missing file is refused with
// the reason ("not a regular file" or the system's text) before anything reads it.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const char* path, std::string* error);
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // A stdio stream over the file from its start (made once), or null.
    std::FILE* stream();

private:
    int fd_ = -1;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

// A PNG whose header has been read (libpng's png_read_info, with libpng's own size limits set
// to 65535 a side): width, height and colour are known, no pixel has been read or allocated.
// finish() reads the pixels from the same open file with the simplified API, refusing a header
// that changed meanwhile.
class PngInput {
public:
    bool open(const char* path, std::string* error);
    // The size; after a failed open, the size the header states when it states one a PNG may
    // have (sizeStated), which libpng may have refused as larger than its limits.
    bool sizeStated() const { return sizeStated_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool colour() const { return colour_; }
    // An alpha channel or a transparency chunk (whether any pixel is not opaque is known only
    // from the pixels).
    bool mayHaveAlpha() const { return alpha_; }
    // Reads the pixels in a simplified-API format (PNG_FORMAT_RGB, ...).
    bool finish(std::uint32_t format, std::vector<std::uint8_t>* pixels, std::string* error);

private:
    InputFile input_;
    std::uint32_t width_ = 0, height_ = 0;
    bool sizeStated_ = false;
    bool colour_ = false;
    bool alpha_ = false;
};

}  // namespace qovtool
