// qovtool encode qpi in.png out.qpi   palette PNG (up to 128 colours) to QPI
// qovtool encode qgi [--levels N] [--identity] in.png out.qgi
//                                      PNG (up to 128 colours unless --identity) to QGI
// qovtool encode qdi [--quality Q] [--sampling 444|422|420|440|grey] [--index ROWS] in.png out.qdi
//                                      PNG to QDI (through a baseline JPEG's coefficients), with a
//                                      restart point every ROWS MCU rows
// qovtool encode qwi [--levels N --tile E --overlap --q Q --layout 1|2 --order 1|2 --ycbcr
//                     --subsample] in.png out.qwi
//                                      grey or RGB PNG to QWI
// qovtool decode in.X out.png          any format, recognised by its signature
//
// Every input must be a regular file. A PNG is refused from its header, before any pixel buffer
// exists, when its size is outside what the target format's decoder takes (kLimits: the same
// functions the decoders check), so whatever encodes also decodes. A failed decode names the
// decoder's own report (its last diagnostic and result code).
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <fstream>
#include <map>
#include <vector>

#include "encoders/jpegadapter.h"
#include "encoders/qgiencoder.h"
#include "encoders/qpiencoder.h"
#include "encoders/qwiencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qdi.h"
#include "imagecodecs/qgi.h"
#include "imagecodecs/qpi.h"
#include "imagecodecs/qwi.h"
#include "pnginput.h"
#include "simhost/host.h"
#include "zlibc/debuglog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sizes each format's decoder takes, and how to say so.
struct SizeLimit {
    const char* format;
    bool (*fits)(std::uint32_t width, std::uint32_t height);
    const char* takes;
};

const SizeLimit kLimits[] = {
    {"QPI", qov::qpiFrameFits, "at most 16,777,216 pixels (64 MiB as RGBA), such as 4096 x 4096"},
    {"QGI", qov::qgiImageFits, "2 to 65535 pixels each way and at most 13,421,721 pixels (5 bytes a pixel in 64 MiB)"},
    {"QDI", qov::qdiImageFits, "1 to 4096 pixels each way"},
    {"QWI", qov::qwiImageFits, "8 to 4095 pixels each way"},
};
const SizeLimit& kQpiLimit = kLimits[0];
const SizeLimit& kQgiLimit = kLimits[1];
const SizeLimit& kQdiLimit = kLimits[2];
const SizeLimit& kQwiLimit = kLimits[3];

// Opens a PNG and reads its header; false (with one line on stderr) when it cannot be read or
// its size would not decode as the target format.
bool openPngFor(const SizeLimit& limit, const char* path, qovtool::PngInput& in) {
    std::string error;
    if (!in.open(path, &error)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", path, error.c_str());
        return false;
    }
    if (!limit.fits(in.width(), in.height())) {
        std::fprintf(stderr, "qovtool: %s: %u x %u pixels do not decode as %s (its decoder takes %s)\n", path,
                     in.width(), in.height(), limit.format, limit.takes);
        return false;
    }
    return true;
}

bool finishPng(qovtool::PngInput& in, const char* path, std::uint32_t format, Bytes* pixels) {
    std::string error;
    if (in.finish(format, pixels, &error)) return true;
    std::fprintf(stderr, "qovtool: %s: %s\n", path, error.c_str());
    return false;
}

bool readFile(const char* path, Bytes* out) {
    qovtool::InputFile in;
    std::string error;
    if (!in.open(path, &error)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", path, error.c_str());
        return false;
    }
    if (in.size() > 0x7FFFFFFF) {
        std::fprintf(stderr, "qovtool: %s: larger than 2 GB\n", path);
        return false;
    }
    if (!in.readAll(out)) {
        std::fprintf(stderr, "qovtool: %s: cannot read it whole\n", path);
        return false;
    }
    return true;
}

bool writeFile(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int encodeQpi(const char* inPath, const char* outPath) {
    qovtool::PngInput in;
    Bytes rgba;
    if (!openPngFor(kQpiLimit, inPath, in) || !finishPng(in, inPath, PNG_FORMAT_RGBA, &rgba)) return 1;
    // Collect the colours; the palette is the smallest decodable size that holds them.
    std::map<std::uint32_t, std::uint8_t> colours;
    qovenc::QpiFrame frame;
    frame.width = in.width();
    frame.height = in.height();
    frame.indices.resize(std::size_t{in.width()} * in.height());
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

// Reads a PNG as 8-bit RGB, when its size decodes as the target format.
bool readPngRgb(const SizeLimit& limit, const char* path, Bytes* rgb, unsigned* w, unsigned* h) {
    qovtool::PngInput in;
    if (!openPngFor(limit, path, in) || !finishPng(in, path, PNG_FORMAT_RGB, rgb)) return false;
    *w = in.width();
    *h = in.height();
    return true;
}

bool writeOrComplain(const char* path, const Bytes& bytes) {
    if (writeFile(path, bytes)) return true;
    std::fprintf(stderr, "qovtool: cannot write %s\n", path);
    return false;
}

// Options of the form --name value (or a bare flag); the remaining words are the two paths.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<const char*> paths;
};

bool parseArguments(int argc, char** argv, int first, const std::map<std::string, bool>& known, Arguments* out) {
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            out->paths.push_back(argv[i]);
            continue;
        }
        auto it = known.find(word);
        if (it == known.end()) return false;
        if (it->second) {
            if (i + 1 >= argc) return false;
            out->options[word] = argv[++i];
        } else {
            out->options[word] = "";
        }
    }
    return out->paths.size() == 2;
}

// A whole number in [lo, hi], or -1.
int wholeNumber(const std::string& text, int lo, int hi) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || v < lo || v > hi ? -1 : static_cast<int>(v);
}

int encodeQgi(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, 3, {{"--levels", true}, {"--identity", false}}, &args)) return 2;
    qovenc::QgiOptions options;
    options.identity = args.options.count("--identity") != 0;
    if (args.options.count("--levels") && (options.levels = wholeNumber(args.options["--levels"], 1, 4)) < 0) return 2;
    Bytes rgb;
    unsigned w, h;
    if (!readPngRgb(kQgiLimit, args.paths[0], &rgb, &w, &h)) return 1;
    std::string error;
    Bytes file = qovenc::encodeQgi(rgb, w, h, options, &error);
    if (file.empty()) {
        std::fprintf(stderr, "qovtool: %s: %s\n", args.paths[0], error.c_str());
        return 1;
    }
    return writeOrComplain(args.paths[1], file) ? 0 : 1;
}

int encodeQdi(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, 3, {{"--quality", true}, {"--sampling", true}, {"--index", true}}, &args)) return 2;
    int quality = 85, every = 0;
    qovenc::QdiSampling sampling = qovenc::QdiSampling::S420;
    if (args.options.count("--quality") && (quality = wholeNumber(args.options["--quality"], 1, 100)) < 0) return 2;
    if (args.options.count("--index") && (every = wholeNumber(args.options["--index"], 1, 512)) < 0) return 2;
    if (args.options.count("--sampling")) {
        std::optional<qovenc::QdiSampling> s = qovenc::parseQdiSampling(args.options["--sampling"]);
        if (!s) return 2;
        sampling = *s;
    }
    Bytes rgb;
    unsigned w, h;
    if (!readPngRgb(kQdiLimit, args.paths[0], &rgb, &w, &h)) return 1;
    std::string error;
    std::optional<qovenc::QdiPicture> picture = qovenc::qdiFromJpeg(qovenc::jpegFromRgb(rgb, w, h, quality, sampling), &error);
    Bytes file;
    if (picture) {
        const unsigned mcuRows = (h + 15) / 16 + 1;  // enough for any sampling
        for (unsigned k = static_cast<unsigned>(every); every > 0 && k < mcuRows * 2; k += static_cast<unsigned>(every))
            picture->indexMcuRows.push_back(k);
        file = qovenc::encodeQdi(*picture, &error);
    }
    if (file.empty()) {
        std::fprintf(stderr, "qovtool: %s: %s\n", args.paths[0], error.c_str());
        return 1;
    }
    return writeOrComplain(args.paths[1], file) ? 0 : 1;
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
    qovtool::PngInput in;
    if (!openPngFor(kQwiLimit, inPath, in)) return 1;
    const bool colour = in.colour();
    qovenc::QwiPicture picture;
    picture.width = in.width();
    picture.height = in.height();
    picture.channels = colour ? 3 : 1;
    if (!finishPng(in, inPath, colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY, &picture.samples)) return 1;
    if (!colour) options.ycbcr = options.subsample = false;
    if (!writeFile(outPath, qovenc::encodeQwi(picture, options).file)) {
        std::fprintf(stderr, "qovtool: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

// ---- Decoding: one entry per format, chosen by the file's signature ----

struct Decoded {
    unsigned width = 0, height = 0;
    bool alpha = false;
    Bytes pixels;
};

bool decodeQpi(const Bytes& data, Decoded* out) {
    MemReader reader(data.data(), static_cast<int>(data.size()));
    reader.Seek(qov::kSignatureSize);
    void* handle = QpiBirth(MemoryManager::S(true), &reader);
    bool ok = QpiGetWH(handle, &out->width, &out->height);
    out->alpha = true;
    out->pixels.resize(ok ? std::size_t{out->width} * out->height * 4 : 0);
    ok = ok && QpiGetRGB(handle, out->pixels.data());
    QpiDeath(handle);
    return ok;
}

bool decodeQgi(const Bytes& data, Decoded* out) {
    MemReader reader(data.data(), static_cast<int>(data.size()));  // the image skips the signature
    void* handle = QgiBirth(MemoryManager::S(true), &reader);
    bool ok = QgiGetWH(handle, &out->width, &out->height);
    out->pixels.resize(ok ? std::size_t{out->width} * out->height * 3 : 0);
    ok = ok && QgiGetRGB(handle, out->pixels.data());
    QgiDeath(handle);
    return ok;
}

bool decodeQdi(const Bytes& data, Decoded* out) {
    MemReader reader(data.data(), static_cast<int>(data.size()));
    reader.Seek(qov::kSignatureSize);
    void* handle = QdiBirth(MemoryManager::S(true), &reader);
    MemWriter writer;
    bool ok = QdiGetWH(handle, &out->width, &out->height) && QdiGetRGB(handle, &writer);
    QdiDeath(handle);
    if (ok) out->pixels.assign(writer.data, writer.data + std::size_t{out->width} * out->height * 3);
    return ok;
}

bool decodeQwi(const Bytes& data, Decoded* out) {
    MemReader reader(data.data(), static_cast<int>(data.size()));
    reader.Seek(qov::kSignatureSize);
    void* handle = QwiBirth(MemoryManager::S(true), &reader);
    MemWriter writer;
    bool ok = QwiGetWH(handle, &out->width, &out->height) && QwiGetRGB(handle, &writer);
    QwiDeath(handle);
    if (ok) out->pixels.assign(writer.data, writer.data + std::size_t{out->width} * out->height * 3);
    return ok;
}

// What the decoder said last (its diagnostics reach the host's debug log at level 2), with the
// meaning of the result code that ends it.
std::string decoderReport() {
    const std::vector<simhost::DebugLine> lines = simhost::debugLines();
    if (lines.empty()) return "no reason given";
    std::string report = lines.back().text;
    const std::size_t space = report.rfind(' ');
    char* end = nullptr;
    const long code = space == std::string::npos ? -1 : std::strtol(report.c_str() + space + 1, &end, 10);
    if (end == nullptr || *end != 0 || end == report.c_str() + space + 1) return report;
    struct Meaning {
        long code;
        const char* text;
    };
    static const Meaning kMeanings[] = {
        {qov::kOutOfMemory, "out of memory"},
        {qov::kReadError, "the data ends early or a chunk runs past its end"},
        {qov::kOutOfRange, "a value out of range"},
        {qov::kNothingLeft, "nothing left to decode"},
        {qov::kFormatError, "not in the format's layout, or larger than the decoder takes"},
        {qov::kQpiNoImageHeader, "no image header"},
        {qov::kQpiBadImageHeader, "a bad image header"},
        {qov::kQpiSecondPalette, "a second palette"},
        {qov::kQpiUnknownImageChunk, "an unknown critical image chunk"},
        {qov::kQpiBadFrameHeader, "a bad frame header, or a frame larger than the decoder takes"},
        {qov::kQpiFramePaletteInGreyRamp, "a frame palette in a grey-ramp image"},
        {qov::kQpiUnknownFrameChunk, "an unknown critical frame chunk"},
        {qov::kQpiTransparencyTooLong, "a transparency table longer than the palette"},
        {qov::kQpiBadPalette, "a bad palette"},
    };
    for (const Meaning& m : kMeanings)
        if (m.code == code) return report + " (" + m.text + ")";
    return report;
}

struct FormatDecoder {
    qov::Format format;
    bool (*decode)(const Bytes& data, Decoded* out);
};

const FormatDecoder kDecoders[] = {
    {qov::Format::Qpi, decodeQpi},
    {qov::Format::Qgi, decodeQgi},
    {qov::Format::Qdi, decodeQdi},
    {qov::Format::Qwi, decodeQwi},
};

int decode(const char* inPath, const char* outPath) {
    Bytes data;
    if (!readFile(inPath, &data)) return 1;
    if (data.size() < qov::kSignatureSize) {
        std::fprintf(stderr, "qovtool: %s is not a QOV image\n", inPath);
        return 1;
    }
    const FormatDecoder* decoder = nullptr;
    for (const FormatDecoder& d : kDecoders)
        if (std::memcmp(data.data(), qov::signatureOf(d.format), qov::kSignatureSize) == 0) decoder = &d;
    if (decoder == nullptr) {
        std::fprintf(stderr, "qovtool: %s is not a QOV image\n", inPath);
        return 1;
    }
    Decoded image;
    simhost::clearDebugLines();
    if (!decoder->decode(data, &image)) {
        std::fprintf(stderr, "qovtool: %s does not decode: %s\n", inPath, decoderReport().c_str());
        return 1;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = image.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&png, outPath, 0, image.pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "qovtool: %s: %s\n", outPath, png.message);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The decoders' diagnostics are level 2: kept in the host's debug log, not printed.
    simhost::setDebugQuiet(true);
    zlibc::debug_set_level(2);
    const bool encode = argc >= 3 && std::strcmp(argv[1], "encode") == 0;
    int status = 2;
    if (encode && argc == 5 && std::strcmp(argv[2], "qpi") == 0) status = encodeQpi(argv[3], argv[4]);
    else if (encode && std::strcmp(argv[2], "qgi") == 0) status = encodeQgi(argc, argv);
    else if (encode && std::strcmp(argv[2], "qdi") == 0) status = encodeQdi(argc, argv);
    else if (encode && argc >= 5 && std::strcmp(argv[2], "qwi") == 0) status = encodeQwi(argc - 3, argv + 3);
    else if (argc == 4 && std::strcmp(argv[1], "decode") == 0) status = decode(argv[2], argv[3]);
    if (status == 2)
        std::fprintf(stderr,
                     "usage: qovtool encode qpi in.png out.qpi\n"
                     "       qovtool encode qgi [--levels N] [--identity] in.png out.qgi\n"
                     "       qovtool encode qdi [--quality Q] [--sampling 444|422|420|440|grey] [--index ROWS] in.png out.qdi\n"
                     "       qovtool encode qwi [--levels N --tile E --overlap --q Q --layout 1|2 --order 1|2 --ycbcr "
                     "--subsample] in.png out.qwi\n"
                     "       qovtool decode in.qpi|in.qgi|in.qdi|in.qwi out.png\n");
    return status;
}
