// qovtool encode qpi in.png out.qpi   palette PNG (up to 128 colours) to QPI
// qovtool encode qwi [--levels N --tile E --overlap --q Q --layout 1|2 --order 1|2 --ycbcr
//                     --subsample] in.png out.qwi
//                                     grey or RGB PNG to QWI
// qovtool decode in.qxi out.png       any format, picked by its signature, to a PNG
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "encoders/qpiencoder.h"
#include "encoders/qwiencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qpi.h"
#include "imagecodecs/qwi.h"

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

int writePng(const char* outPath, unsigned width, unsigned height, png_uint_32 format, const Bytes& pixels) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = format;
    if (!png_image_write_to_file(&png, outPath, 0, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", outPath, png.message);
        return 1;
    }
    return 0;
}

int decodeQpi(const char* inPath, Bytes& data, const char* outPath) {
    MemReader reader(data.data(), static_cast<int>(data.size()));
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
    return writePng(outPath, width, height, PNG_FORMAT_RGBA, rgba);
}

int decodeQwi(const char* inPath, Bytes& data, const char* outPath) {
    MemReader reader(data.data(), static_cast<int>(data.size()));
    reader.Seek(qov::kSignatureSize);
    void* handle = QwiBirth(MemoryManager::S(true), &reader);
    unsigned width = 0, height = 0;
    MemWriter writer;
    bool ok = QwiGetWH(handle, &width, &height) && QwiGetRGB(handle, &writer);
    QwiDeath(handle);
    if (!ok) {
        std::fprintf(stderr, "qovtool: %s does not decode\n", inPath);
        return 1;
    }
    return writePng(outPath, width, height, PNG_FORMAT_RGB, Bytes(writer.data, writer.data + std::size_t{width} * height * 3));
}

// encode qwi [options] in.png out.qwi
int encodeQwi(int argc, char** argv) {
    qovenc::QwiOptions options;
    int i = 0;
    auto number = [&](int low, int high, int* out) {
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        long v = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || v < low || v > high) return false;
        *out = static_cast<int>(v);
        return true;
    };
    for (; i < argc - 2; ++i) {
        std::string_view a = argv[i];
        bool ok = true;
        if (a == "--levels") ok = number(0, 4, &options.levels);
        else if (a == "--tile") {
            ok = number(0, 10, &options.tileExponentW) && (options.tileExponentW == 0 || options.tileExponentW >= 6);
            options.tileExponentH = options.tileExponentW;
        } else if (a == "--q") ok = number(0, 255, &options.quantiser);
        else if (a == "--layout") ok = number(1, 2, &options.layout);
        else if (a == "--order") ok = number(1, 2, &options.order);
        else if (a == "--overlap") options.overlap = true;
        else if (a == "--ycbcr") options.ycbcr = true;
        else if (a == "--subsample") options.subsample = true;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "qovtool: bad option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i != 2) return 2;
    const char* inPath = argv[i];
    const char* outPath = argv[i + 1];
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, inPath)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", inPath, png.message);
        return 1;
    }
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    qovenc::QwiPicture picture;
    picture.width = png.width;
    picture.height = png.height;
    picture.channels = colour ? 3 : 1;
    picture.samples.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, picture.samples.data(), 0, nullptr)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", inPath, png.message);
        return 1;
    }
    if (png.width < 8 || png.height < 8 || png.width > 4095 || png.height > 4095) {
        std::fprintf(stderr, "qovtool: %s: QWI takes 8 to 4095 pixels each way\n", inPath);
        return 1;
    }
    if (!colour) options.ycbcr = options.subsample = false;
    if (!writeFile(outPath, qovenc::encodeQwi(picture, options).file)) {
        std::fprintf(stderr, "qovtool: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

// One entry per format that decode recognises by its signature.
struct FormatDecoder {
    bool (*matches)(MemReader* reader);
    int (*decode)(const char* inPath, Bytes& data, const char* outPath);
};

const FormatDecoder kDecoders[] = {
    {qov::QpiCheckSignature, decodeQpi},
    {qov::QwiCheckSignature, decodeQwi},
};

int decodeAny(const char* inPath, const char* outPath) {
    Bytes data;
    if (!readFile(inPath, &data) || data.size() < qov::kSignatureSize || data.size() > 0x7FFFFFFF) {
        std::fprintf(stderr, "qovtool: cannot read %s\n", inPath);
        return 1;
    }
    for (const FormatDecoder& format : kDecoders) {
        MemReader reader(data.data(), static_cast<int>(data.size()));
        if (format.matches(&reader)) return format.decode(inPath, data, outPath);
    }
    std::fprintf(stderr, "qovtool: %s is not an image it knows\n", inPath);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "encode") == 0 && std::strcmp(argv[2], "qpi") == 0)
        return encodeQpi(argv[3], argv[4]);
    if (argc >= 5 && std::strcmp(argv[1], "encode") == 0 && std::strcmp(argv[2], "qwi") == 0)
        return encodeQwi(argc - 3, argv + 3);
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decodeAny(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: qovtool encode qpi in.png out.qpi\n"
                 "       qovtool encode qwi [--levels N --tile E --overlap --q Q --layout 1|2 --order 1|2 --ycbcr "
                 "--subsample] in.png out.qwi\n"
                 "       qovtool decode in.qxi out.png\n");
    return 2;
}
