// qovtool encode qpi in.png out.qpi   palette PNG (up to 128 colours) to QPI
// qovtool decode in.qpi out.png       first frame of a QPI to an RGBA PNG
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "encoders/qpiencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qpi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool readFile(const char* path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool writeFile(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int encodeQpi(const char* inPath, const char* outPath) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, inPath)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", inPath, png.message);
        return 1;
    }
    png.format = PNG_FORMAT_RGBA;
    Bytes rgba(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", inPath, png.message);
        return 1;
    }
    if (png.width > 0xFFFF || png.height > 0xFFFF) {
        std::fprintf(stderr, "qovtool: %s: larger than 65535 pixels\n", inPath);
        return 1;
    }
    // Collect the colours; the palette is the smallest decodable size that holds them.
    std::map<std::uint32_t, std::uint8_t> colours;
    qovenc::QpiFrame frame;
    frame.width = png.width;
    frame.height = png.height;
    frame.indices.resize(std::size_t{png.width} * png.height);
    Bytes palette, alpha;
    for (std::size_t i = 0; i < frame.indices.size(); ++i) {
        const std::uint8_t* p = &rgba[4 * i];
        std::uint32_t key = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        auto [it, added] = colours.emplace(key, static_cast<std::uint8_t>(colours.size()));
        if (added) {
            if (colours.size() > 128) {
                std::fprintf(stderr, "qovtool: %s: more than 128 colours\n", inPath);
                return 1;
            }
            palette.insert(palette.end(), p, p + 3);
            alpha.push_back(p[3]);
        }
        frame.indices[i] = it->second;
    }
    std::size_t size = 4;
    while (size < colours.size()) size *= 2;
    palette.resize(3 * size, 0);
    alpha.resize(size, 255);
    qovenc::QpiImage image;
    image.palette = palette;
    bool opaque = true;
    for (std::uint8_t a : alpha) opaque = opaque && a == 255;
    if (!opaque) image.transparency = alpha;
    image.frames.push_back(std::move(frame));
    if (!writeFile(outPath, qovenc::encodeQpi(image))) {
        std::fprintf(stderr, "qovtool: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

int decodeQpi(const char* inPath, const char* outPath) {
    Bytes data;
    if (!readFile(inPath, &data) || data.size() < qov::kSignatureSize || data.size() > 0x7FFFFFFF) {
        std::fprintf(stderr, "qovtool: cannot read %s\n", inPath);
        return 1;
    }
    MemReader reader(data.data(), static_cast<int>(data.size()));
    if (!qov::QpiCheckSignature(&reader)) {
        std::fprintf(stderr, "qovtool: %s is not a QPI image\n", inPath);
        return 1;
    }
    reader.Seek(qov::kSignatureSize);
    void* handle = QpiBirth(MemoryManager::S(true), &reader);
    unsigned width = 0, height = 0;
    bool ok = QpiGetWH(handle, &width, &height);
    Bytes rgba(ok ? std::size_t{width} * height * 4 : 0);
    ok = ok && QpiGetRGB(handle, rgba.data());
    QpiDeath(handle);
    if (!ok) {
        std::fprintf(stderr, "qovtool: %s does not decode\n", inPath);
        return 1;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&png, outPath, 0, rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", outPath, png.message);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "encode") == 0 && std::strcmp(argv[2], "qpi") == 0)
        return encodeQpi(argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decodeQpi(argv[2], argv[3]);
    std::fprintf(stderr, "usage: qovtool encode qpi in.png out.qpi\n       qovtool decode in.qpi out.png\n");
    return 2;
}
