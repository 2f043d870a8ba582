// qovtool's inputs: files are read only when they are regular files, and a PNG's size is known
// from its header before any pixel buffer exists, so a picture the target decoder would refuse
// costs nothing to refuse.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>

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
    std::FILE* file() const { return file_; }
    std::uint64_t size() const { return size_; }

private:
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

// A PNG whose header has been read (libpng's simplified API, png_image_begin_read): width,
// height and format are known, no pixel has been read or allocated.
class PngInput {
public:
    PngInput();
    ~PngInput();
    PngInput(const PngInput&) = delete;
    PngInput& operator=(const PngInput&) = delete;

    bool open(const char* path, std::string* error);
    png_image& image() { return png_; }
    // Reads the pixels in `format` into a buffer of PNG_IMAGE_SIZE bytes.
    bool finish(std::uint32_t format, void* pixels, std::string* error);

private:
    InputFile input_;
    png_image png_;
};

}  // namespace qovtool
