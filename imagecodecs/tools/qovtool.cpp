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
// qovtool --help                       every command and option with its default
//
// QGI, QDI and QWI keep no alpha: a picture with transparency is refused unless --background
// RRGGBB names the colour to flatten it onto. Outputs replace their target only when written
// whole (a temporary file beside it, renamed into place); a target that is not a regular file
// is never touched.
// Every input must be a regular file. A PNG is refused from its header, before any pixel buffer
// exists, when its size is outside what the target format's decoder takes (kLimits: the same
// functions the decoders check), so whatever encodes also decodes. A failed decode names the
// decoder's own report (its last diagnostic and result code).
#include <png.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <optional>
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
#include "simengine/pictures.h"
#include "simhost/host.h"
#include "zlibc/debuglog.h"
#include "ztools/files.h"
#include "ztools/output.h"
#include "ztools/png_output.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sizes each format's decoder takes, and how to say so.
struct SizeLimit {
    const char* format;
    bool (*fits)(std::uint32_t width, std::uint32_t height);
    const char* takes;
};

const SizeLimit kLimits[] = {
    {"QPI", qov::qpiFrameFits, "up to 65535 pixels each way and at most 16,777,216 pixels (64 MiB as RGBA), such as 4096 x 4096"},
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
    const bool opened = in.open(path, &error);
    if (!opened && !(in.sizeStated() && !limit.fits(in.width(), in.height()))) {
        std::fprintf(stderr, "qovtool: %s: %s\n", path, error.c_str());
        return false;
    }
    if (!limit.fits(in.width(), in.height())) {  // a size libpng refused is said the same way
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
    std::string error;
    if (ztools::readWholeFile(path, out, &error)) return true;
    std::fprintf(stderr, "qovtool: %s: %s\n", path, error.c_str());
    return false;
}

bool writeOrComplain(const char* path, const Bytes& bytes) {
    std::string error;
    if (ztools::writeWholeFile(path, bytes.data(), bytes.size(), &error)) return true;
    std::fprintf(stderr, "qovtool: cannot write %s: %s\n", path, error.c_str());
    return false;
}

// On a terminal, long work says what it is doing (one line per step, overwritten in place).
bool gProgress = false;
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void progress(const char* format, ...) {
    if (!gProgress) return;
    std::va_list args;
    va_start(args, format);
    std::fputs("\rqovtool: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\033[K", stderr);
    va_end(args);
}
void progressDone() {
    if (gProgress) std::fputs("\r\033[K", stderr);
}

// ---- Options ----

struct OptionSpec {
    const char* name;
    const char* value;  // null for a flag
    const char* help;
};

struct Command {
    const char* words;   // "encode qgi"
    const char* paths;   // "in.png out.qgi"
    const char* about;
    std::vector<OptionSpec> options;
};

const OptionSpec kBackground = {"--background", "RRGGBB",
                                "flatten a picture with transparency onto this colour (hex); without it such a "
                                "picture is refused, as the format keeps no alpha"};

const Command kCommands[] = {
    {"encode qpi", "in.png out.qpi", "palette picture of at most 128 colours, alpha kept", {}},
    {"encode qgi", "in.png out.qgi", "picture of at most 128 colours (any number with --identity)",
     {{"--levels", "N", "level chunks, 1 to 4 (default: as many as the colour count allows)"},
      {"--identity", nullptr, "raw RGB rows instead of colour splits (default: off)"},
      kBackground}},
    {"encode qdi", "in.png out.qdi", "through a baseline JPEG's coefficients",
     {{"--quality", "Q", "JPEG quality, 1 to 100 (default 85)"},
      {"--sampling", "S", "chroma sampling: 444, 422, 420, 440 or grey (default 420)"},
      {"--index", "ROWS", "a restart point every ROWS MCU rows, 1 to 512 (default: none)"},
      kBackground}},
    {"encode qwi", "in.png out.qwi", "grey or RGB picture through the wavelet coder",
     {{"--levels", "N", "wavelet levels, 0 to 4 (default 0)"},
      {"--tile", "E", "tiles of 2^E pixels a side, 0 or 6 to 10 (default 0: one tile)"},
      {"--overlap", nullptr, "overlapping tiles (default: off)"},
      {"--q", "Q", "quantiser, 0 to 255 (default 0)"},
      {"--layout", "1|2", "stream layout (default 1)"},
      {"--order", "1|2", "progression order of layout 2 (default 1)"},
      {"--ycbcr", nullptr, "code in YCbCr instead of RGB (default: off)"},
      {"--subsample", nullptr, "chroma at half size both ways (default: off)"},
      kBackground}},
    {"decode", "in.X out.png", "any of the four formats, recognised by its signature", {}},
};

void printHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: qovtool COMMAND [OPTIONS] IN OUT\n"
                 "Converts between PNG and the QPI, QGI, QDI and QWI formats. A PNG larger than the target\n"
                 "format's decoder takes is refused from its header. The output replaces OUT only when it\n"
                 "was written whole.\n");
    for (const Command& c : kCommands) {
        std::fprintf(out, "\n  qovtool %s%s %s\n      %s\n", c.words, c.options.empty() ? "" : " [OPTIONS]", c.paths,
                     c.about);
        for (const OptionSpec& o : c.options) {
            const std::string name = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
            std::fprintf(out, "      %-20s %s\n", name.c_str(), o.help);
        }
    }
    std::fprintf(out, "\n  qovtool --help        print this and exit\n");
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "qovtool: %s (qovtool --help lists the commands and options)\n", message.c_str());
    return 2;
}

// Options of the command and the remaining words, which must be the two paths.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<const char*> paths;
    std::string error;
    bool has(const char* name) const { return options.count(name) != 0; }
};

Arguments parseArguments(const Command& command, int argc, char** argv, int first) {
    Arguments out;
    for (int i = first; i < argc && out.error.empty(); ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            out.paths.push_back(argv[i]);
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& o : command.options)
            if (word == o.name) spec = &o;
        if (spec == nullptr)
            out.error = "unknown option " + word + " for " + command.words;
        else if (spec->value != nullptr && i + 1 >= argc)
            out.error = word + " needs a value (" + spec->value + ")";
        else
            out.options[word] = spec->value != nullptr ? argv[++i] : "";
    }
    if (out.error.empty() && out.paths.size() != 2)
        out.error = std::string(command.words) + " takes two paths, " + command.paths;
    return out;
}

// A whole number in [lo, hi] for `option`, or an error naming it.
bool wholeNumber(const Arguments& args, const char* option, int lo, int hi, int* out, std::string* error) {
    auto it = args.options.find(option);
    if (it == args.options.end()) return true;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        *error = std::string(option) + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                 ", not \"" + it->second + "\"";
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// --background RRGGBB, when given.
bool backgroundColour(const Arguments& args, std::optional<std::array<std::uint8_t, 3>>* out, std::string* error) {
    auto it = args.options.find("--background");
    if (it == args.options.end()) return true;
    const std::string& text = it->second;
    unsigned value = 0;
    int used = 0;
    if (text.size() != 6 || std::sscanf(text.c_str(), "%6x%n", &value, &used) != 1 || used != 6) {
        *error = "--background takes a colour as six hex digits RRGGBB, not \"" + text + "\"";
        return false;
    }
    *out = std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
    return true;
}

// Reads a PNG for a format that keeps no alpha: 1 (grey) or 3 (RGB) channels. A picture with any
// pixel that is not opaque is refused unless a background colour is given; then it is flattened
// onto that colour (a grey picture on a colour that is not grey becomes RGB).
bool readOpaquePng(const SizeLimit& limit, const char* path, bool greyAllowed,
                   const std::optional<std::array<std::uint8_t, 3>>& background, Bytes* pixels, unsigned* w,
                   unsigned* h, int* channels) {
    qovtool::PngInput in;
    if (!openPngFor(limit, path, in)) return false;
    *w = in.width();
    *h = in.height();
    const bool grey = greyAllowed && !in.colour();
    if (!in.mayHaveAlpha()) {
        *channels = grey ? 1 : 3;
        return finishPng(in, path, grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB, pixels);
    }
    Bytes withAlpha;
    const int inChannels = grey ? 2 : 4;
    if (!finishPng(in, path, grey ? PNG_FORMAT_GA : PNG_FORMAT_RGBA, &withAlpha)) return false;
    const std::size_t count = std::size_t{*w} * *h;
    bool opaque = true;
    for (std::size_t i = 0; i < count && opaque; ++i) opaque = withAlpha[i * inChannels + inChannels - 1] == 255;
    if (!opaque && !background) {
        std::fprintf(stderr,
                     "qovtool: %s has transparency, which %s does not keep: give --background RRGGBB to flatten "
                     "it onto a colour\n",
                     path, limit.format);
        return false;
    }
    const bool greyBackground = !background || ((*background)[0] == (*background)[1] && (*background)[1] == (*background)[2]);
    *channels = grey && greyBackground ? 1 : 3;
    pixels->resize(count * static_cast<std::size_t>(*channels));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &withAlpha[i * inChannels];
        const unsigned a = p[inChannels - 1];
        for (int c = 0; c < *channels; ++c) {
            const unsigned colour = p[grey ? 0 : c];
            const unsigned under = background ? (*background)[static_cast<std::size_t>(c)] : 0;
            (*pixels)[i * static_cast<std::size_t>(*channels) + static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>((colour * a + under * (255 - a) + 127) / 255);
        }
    }
    return true;
}

int encodeQpi(const Arguments& args) {
    const char* inPath = args.paths[0];
    const char* outPath = args.paths[1];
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
    return writeOrComplain(outPath, qovenc::encodeQpi(image)) ? 0 : 1;
}

int encodeQgi(const Arguments& args) {
    qovenc::QgiOptions options;
    options.identity = args.has("--identity");
    std::string error;
    std::optional<std::array<std::uint8_t, 3>> background;
    if (!wholeNumber(args, "--levels", 1, 4, &options.levels, &error) || !backgroundColour(args, &background, &error))
        return usageError(error);
    Bytes rgb;
    unsigned w, h;
    int channels;
    if (!readOpaquePng(kQgiLimit, args.paths[0], false, background, &rgb, &w, &h, &channels)) return 1;
    Bytes file = qovenc::encodeQgi(rgb, w, h, options, &error);
    if (file.empty()) {
        std::fprintf(stderr, "qovtool: %s: %s\n", args.paths[0], error.c_str());
        return 1;
    }
    return writeOrComplain(args.paths[1], file) ? 0 : 1;
}

int encodeQdi(const Arguments& args) {
    int quality = 85, every = 0;
    qovenc::QdiSampling sampling = qovenc::QdiSampling::S420;
    std::string error;
    std::optional<std::array<std::uint8_t, 3>> background;
    if (!wholeNumber(args, "--quality", 1, 100, &quality, &error) || !wholeNumber(args, "--index", 1, 512, &every, &error) ||
        !backgroundColour(args, &background, &error))
        return usageError(error);
    if (args.has("--sampling")) {
        std::optional<qovenc::QdiSampling> s = qovenc::parseQdiSampling(args.options.at("--sampling"));
        if (!s)
            return usageError("--sampling takes 444, 422, 420, 440 or grey, not \"" + args.options.at("--sampling") + "\"");
        sampling = *s;
    }
    Bytes rgb;
    unsigned w, h;
    int channels;
    if (!readOpaquePng(kQdiLimit, args.paths[0], false, background, &rgb, &w, &h, &channels)) return 1;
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

int encodeQwi(const Arguments& args) {
    qovenc::QwiOptions options;
    std::string error;
    std::optional<std::array<std::uint8_t, 3>> background;
    int tile = 0;
    if (!wholeNumber(args, "--levels", 0, 4, &options.levels, &error) || !wholeNumber(args, "--tile", 0, 10, &tile, &error) ||
        !wholeNumber(args, "--q", 0, 255, &options.quantiser, &error) ||
        !wholeNumber(args, "--layout", 1, 2, &options.layout, &error) ||
        !wholeNumber(args, "--order", 1, 2, &options.order, &error) || !backgroundColour(args, &background, &error))
        return usageError(error);
    if (tile != 0 && tile < 6) return usageError("--tile takes 0 or a whole number from 6 to 10, not \"" + args.options.at("--tile") + "\"");
    options.tileExponentW = options.tileExponentH = tile;
    options.overlap = args.has("--overlap");
    options.ycbcr = args.has("--ycbcr");
    options.subsample = args.has("--subsample");
    const char* inPath = args.paths[0];
    const char* outPath = args.paths[1];
    qovenc::QwiPicture picture;
    int channels = 3;
    progress("reading %s", inPath);
    if (!readOpaquePng(kQwiLimit, inPath, true, background, &picture.samples, &picture.width, &picture.height, &channels)) {
        progressDone();
        return 1;
    }
    picture.channels = channels;
    if (channels == 1) options.ycbcr = options.subsample = false;
    progress("encoding %u x %u pixels as QWI", picture.width, picture.height);
    const Bytes file = qovenc::encodeQwi(picture, options).file;
    progress("writing %s (%zu bytes)", outPath, file.size());
    const bool written = writeOrComplain(outPath, file);
    progressDone();
    return written ? 0 : 1;
}

// ---- Decoding: the engine's picture decoder, chosen by the file's signature ----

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

int decode(const char* inPath, const char* outPath) {
    Bytes data;
    if (!readFile(inPath, &data)) return 1;
    if (simengine::pictureFormat(data.data(), data.size()) == simengine::PictureFormat::Unknown) {
        std::fprintf(stderr, "qovtool: %s is not a QOV image\n", inPath);
        return 1;
    }
    simengine::DecodedPicture image;
    std::string reason;
    simhost::clearDebugLines();
    if (!simengine::decodePicture(data.data(), data.size(), image, reason)) {
        std::fprintf(stderr, "qovtool: %s does not decode: %s\n", inPath, decoderReport().c_str());
        return 1;
    }
    std::string error;
    if (!ztools::writePng(outPath, image.width, image.height, image.channels, image.pixels, &error)) {
        std::fprintf(stderr, "qovtool: cannot write %s: %s\n", outPath, error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("qovtool");
    // The decoders' diagnostics are level 2: kept in the host's debug log, not printed.
    simhost::setDebugQuiet(true);
    zlibc::debug_set_level(2);
    gProgress = ::isatty(2) != 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp(stdout);
            return 0;
        }
    if (argc < 2) return usageError("no command");
    const bool encode = std::strcmp(argv[1], "encode") == 0;
    if (encode && argc < 3) return usageError("encode needs a format: qpi, qgi, qdi or qwi");
    const std::string words = encode ? std::string("encode ") + argv[2] : argv[1];
    for (const Command& command : kCommands) {
        if (words != command.words) continue;
        const Arguments args = parseArguments(command, argc, argv, encode ? 3 : 2);
        if (!args.error.empty()) return usageError(args.error);
        if (words == "encode qpi") return encodeQpi(args);
        if (words == "encode qgi") return encodeQgi(args);
        if (words == "encode qdi") return encodeQdi(args);
        if (words == "encode qwi") return encodeQwi(args);
        return decode(args.paths[0], args.paths[1]);
    }
    return usageError("unknown command " + words);
}
