// qovtool round-trips pictures through each format and refuses what it cannot use.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a palette PNG (colour type 3) of the given indices and RGBA colour map.
void writePalettePng(const std::string& path, unsigned w, unsigned h, const Bytes& indices, const Bytes& colormap) {
    // Uses libpng's simplified write API, which needs the struct zeroed before version and size
    // are set. With PNG_FORMAT_RGBA_COLORMAP, each index byte selects one four-byte entry of
    // colormap, so colormap.size() / 4 is the entry count: 12 bytes give 3 entries.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = PNG_FORMAT_RGBA_COLORMAP;
    png.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
    // The first 0 is convert_to_8bit and the second is the row stride, where 0 means rows packed
    // at w bytes each. An ASSERT failure here returns only from this helper, so the calling test
    // carries on and fails later on the missing file.
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, indices.data(), 0, colormap.data())) << png.message;
}

// Reads any PNG and converts it to 8-bit RGBA through libpng, so palette, grey and RGB files
// compare byte for byte. On a read failure it returns an empty vector and leaves *w and *h
// untouched, which is why callers start them at 0.
Bytes readRgba(const std::string& path, unsigned* w, unsigned* h) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
    png.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE is taken after the format is set to RGBA, so the buffer holds 4 bytes per
    // pixel: 61 x 17 gives 4148 bytes.
    Bytes out(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) return {};
    *w = png.width;
    *h = png.height;
    return out;
}

// Runs the tool through the shell with stderr discarded. Answers its exit status, or -1 when it
// did not exit normally, for example when killed by a signal. Arguments are pasted in unquoted, so
// a path with spaces would split into several words.
int run(const std::string& arguments) {
    std::string command = std::string(QOVTOOL_PATH) + " " + arguments + " 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Qovtool, RoundTripsAPalettePng) {
    const std::string dir = ztest::sandboxRoot();
    // Each palette size reuses and overwrites the same in.png, out.qpi and out.png.
    for (unsigned colours : {3u, 8u, 100u}) {
        const unsigned w = 61, h = 17;
        Bytes colormap, indices(w * h);
        // Entry k is (k*37, k*11, 255-k, alpha), with the products wrapping at 256. Alpha is k
        // itself when k is a multiple of 3, so entry 0 is fully transparent and entry 3 has alpha
        // 3; all other entries are opaque.
        for (unsigned k = 0; k < colours; ++k)
            colormap.insert(colormap.end(), {static_cast<std::uint8_t>(k * 37), static_cast<std::uint8_t>(k * 11),
                                             static_cast<std::uint8_t>(255 - k), static_cast<std::uint8_t>(k % 3 ? 255 : k)});
        // Index (i/7 + i%5) mod colours gives short runs that still vary: pixel 8 with 3 colours
        // is (1 + 3) % 3 = 1.
        for (unsigned i = 0; i < w * h; ++i) indices[i] = static_cast<std::uint8_t>((i / 7 + i % 5) % colours);
        writePalettePng(dir + "/in.png", w, h, indices, colormap);
        ASSERT_EQ(run("encode qpi " + dir + "/in.png " + dir + "/out.qpi"), 0) << colours;
        ASSERT_EQ(run("decode " + dir + "/out.qpi " + dir + "/out.png"), 0) << colours;
        unsigned w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        // Both sides go through readRgba, so the comparison is in RGBA and the palette's alpha
        // counts; the decoded PNG need not itself be a palette PNG to match.
        Bytes original = readRgba(dir + "/in.png", &w1, &h1);
        Bytes decoded = readRgba(dir + "/out.png", &w2, &h2);
        EXPECT_EQ(w2, w);
        EXPECT_EQ(h2, h);
        EXPECT_EQ(decoded, original) << colours;
    }
}

// Exit 1 is the tool's answer for an input it cannot use, and 2 for a bad command line, as the
// three expectations show.
TEST(Qovtool, RefusesWhatItCannotEncodeOrDecode) {
    const std::string dir = ztest::sandboxRoot();
    // 200 distinct opaque reds over a 20 x 10 picture, one pixel each, so the palette has 200
    // entries.
    Bytes colormap, indices(200);
    for (unsigned k = 0; k < 200; ++k) {
        colormap.insert(colormap.end(), {static_cast<std::uint8_t>(k), 0, 0, 255});
        indices[k] = static_cast<std::uint8_t>(k);
    }
    writePalettePng(dir + "/many.png", 20, 10, indices, colormap);
    // A 200-entry palette is refused with exit 1, unlike the 100-entry one in the round-trip test.
    EXPECT_EQ(run("encode qpi " + dir + "/many.png " + dir + "/many.qpi"), 1);
    // A PNG handed to decode is not a format the tool decodes, which also gives exit 1.
    EXPECT_EQ(run("decode " + dir + "/many.png " + dir + "/x.png"), 1);
    // An unknown command is a usage error, so it gives exit 2.
    EXPECT_EQ(run("frobnicate"), 2);
}

}  // namespace

namespace {

// Writes truecolour or grey samples packed row by row in the layout that format names, with no
// colour map. Used by writeRgbPng and by the transparency test for RGBA and grey-alpha inputs.
void writeImagePng(const std::string& path, unsigned w, unsigned h, png_uint_32 format, const Bytes& pixels) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = format;
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0, nullptr)) << png.message;
}

// With grey set, rgb must hold one sample per pixel rather than three, since PNG_FORMAT_GRAY takes
// w*h bytes.
void writeRgbPng(const std::string& path, unsigned w, unsigned h, const Bytes& rgb, bool grey) {
    writeImagePng(path, w, h, grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB, rgb);
}

// Drops every fourth byte of RGBA and keeps R, G and B, so decoded output can be compared with the
// RGB sources; rgba.size() must be a multiple of 4.
Bytes rgbOf(const Bytes& rgba) {
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + static_cast<long>(i), rgba.begin() + static_cast<long>(i) + 3);
    return rgb;
}

TEST(Qovtool, RoundTripsQgiExactlyAndQdiClosely) {
    const std::string dir = ztest::sandboxRoot();
    const unsigned w = 70, h = 45;
    // few holds at most 60 colours, under the 128-colour limit that makes many.png fail with qgi
    // at the end of this test; many changes colour at almost every pixel.
    Bytes few(std::size_t{w} * h * 3), many(few.size());
    for (std::size_t i = 0; i < few.size() / 3; ++i) {
        // k = (x/6 + (y/9)*12) mod 90, with x below 70 and y below 45. x/6 reaches 11 and (y/9)*12
        // reaches 48, so k stays within 0..59 and the mod never applies. For example, x=13, y=20
        // gives 2 + 24 = 26.
        const unsigned k = static_cast<unsigned>((i % w) / 6 + (i / w) / 9 * 12) % 90;
        few[3 * i] = static_cast<std::uint8_t>(k * 2), few[3 * i + 1] = static_cast<std::uint8_t>(255 - k), few[3 * i + 2] = 40;
        // many's three channels ramp with x, y and x+y. Their largest values, 207, 220 and 226,
        // stay below 256, so nothing wraps.
        many[3 * i] = static_cast<std::uint8_t>(i % w * 3), many[3 * i + 1] = static_cast<std::uint8_t>(i / w * 5),
        many[3 * i + 2] = static_cast<std::uint8_t>((i % w + i / w) * 2);
    }
    writeRgbPng(dir + "/few.png", w, h, few, false);
    writeRgbPng(dir + "/many.png", w, h, many, false);
    // tolerance is the largest per-sample difference allowed between decoded and original RGB.
    // original is null for the grey-sampled case, which is checked only for R = G = B.
    struct Case {
        std::string encode, input;
        const Bytes* original;
        int tolerance;
    } cases[] = {
        {"encode qgi", "few.png", &few, 0},
        {"encode qgi --levels 2", "few.png", &few, 0},
        {"encode qgi --identity", "many.png", &many, 0},
        {"encode qdi", "many.png", &many, 12},
        {"encode qdi --quality 95 --sampling 444 --index 1", "many.png", &many, 8},
        {"encode qdi --sampling grey", "many.png", nullptr, 0},
    };
    // Every case writes the same out.q and out.png, so each decode reads the file its own encode
    // has just made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encode);
        ASSERT_EQ(run(c.encode + " " + dir + "/" + c.input + " " + dir + "/out.q"), 0);
        ASSERT_EQ(run("decode " + dir + "/out.q " + dir + "/out.png"), 0);
        unsigned w2 = 0, h2 = 0;
        Bytes decoded = rgbOf(readRgba(dir + "/out.png", &w2, &h2));
        ASSERT_EQ(w2, w);
        ASSERT_EQ(h2, h);
        if (c.original == nullptr) {
            for (std::size_t i = 0; i < decoded.size(); i += 3) ASSERT_TRUE(decoded[i] == decoded[i + 1] && decoded[i] == decoded[i + 2]);
            continue;
        }
        int worst = 0;
        // The uint8 operands promote to int, so the difference is signed before abs; worst ends as
        // the maximum absolute error over all RGB samples.
        for (std::size_t i = 0; i < decoded.size(); ++i) worst = std::max(worst, std::abs(decoded[i] - (*c.original)[i]));
        EXPECT_LE(worst, c.tolerance);
    }
    EXPECT_EQ(run("encode qgi " + dir + "/many.png " + dir + "/x.qgi"), 1);  // more than 128 colours
    // Out-of-range option values are usage errors, so --levels 9 and --sampling 411 both exit 2.
    EXPECT_EQ(run("encode qgi --levels 9 " + dir + "/few.png " + dir + "/x.qgi"), 2);
    EXPECT_EQ(run("encode qdi --sampling 411 " + dir + "/few.png " + dir + "/x.qdi"), 2);
    // Here --quality takes the input path as its value and leaves only one file argument, which is
    // also expected to give exit 2.
    EXPECT_EQ(run("encode qdi --quality " + dir + "/few.png " + dir + "/x.qdi"), 2);
}

TEST(Qovtool, RoundTripsQwi) {
    const std::string dir = ztest::sandboxRoot();
    const unsigned w = 90, h = 41;
    for (bool grey : {false, true}) {
        Bytes samples;
        // Sample x*2 + y + c*10 peaks at 89*2 + 40 + 20 = 238, so nothing wraps. Grey pictures
        // have one channel; RGB pictures have three, each offset by 10.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (int c = 0; c < (grey ? 1 : 3); ++c) samples.push_back(static_cast<std::uint8_t>(x * 2 + y + static_cast<unsigned>(c) * 10));
        writeRgbPng(dir + "/in.png", w, h, samples, grey);
        unsigned w0 = 0, h0 = 0;
        // The original is read back as RGBA through libpng, so a grey input compares against the
        // decoded PNG whatever colour type the decoder writes.
        const Bytes original = readRgba(dir + "/in.png", &w0, &h0);
        // Lossless at 0 levels and q 0, in both layouts.
        for (const char* options : {"", "--layout 2 --tile 6 --overlap", "--layout 2 --order 2 --tile 6"}) {
            ASSERT_EQ(run(std::string("encode qwi ") + options + " " + dir + "/in.png " + dir + "/out.qwi"), 0) << options;
            ASSERT_EQ(run("decode " + dir + "/out.qwi " + dir + "/out.png"), 0) << options;
            unsigned w1 = 0, h1 = 0;
            EXPECT_EQ(readRgba(dir + "/out.png", &w1, &h1), original) << options;
            EXPECT_EQ(w1, w);
            EXPECT_EQ(h1, h);
        }
        // Lossy settings (three levels, q 2, YCbCr with subsampling); only the mean squared error
        // is bounded.
        ASSERT_EQ(run("encode qwi --levels 3 --q 2 --ycbcr --subsample " + dir + "/in.png " + dir + "/lossy.qwi"), 0);
        ASSERT_EQ(run("decode " + dir + "/lossy.qwi " + dir + "/lossy.png"), 0);
        unsigned w2 = 0, h2 = 0;
        Bytes lossy = readRgba(dir + "/lossy.png", &w2, &h2);
        ASSERT_EQ(lossy.size(), original.size());
        double se = 0;
        // Differences are ints after promotion, so the squares are never negative; the alpha bytes
        // are averaged in as well.
        for (std::size_t i = 0; i < lossy.size(); ++i) se += (lossy[i] - original[i]) * (lossy[i] - original[i]);
        // A mean below 16 means a root-mean-square error under 4 levels per sample.
        EXPECT_LT(se / static_cast<double>(lossy.size()), 16.0);
    }
    // A --levels value beyond its range and a tile size of 3 are refused as usage errors.
    EXPECT_EQ(run("encode qwi --levels 9 " + dir + "/in.png " + dir + "/x.qwi"), 2);
    EXPECT_EQ(run("encode qwi --tile 3 " + dir + "/in.png " + dir + "/x.qwi"), 2);
}

}  // namespace

namespace {

// A PNG whose header claims width x height over one tiny data chunk: a reader that trusts the
// header before checking it allocates the whole picture.
void writeHeaderOnlyPng(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint8_t colourType) {
    // The explicit length takes exactly the eight PNG signature bytes.
    std::string file("\x89PNG\r\n\x1a\n", 8);
    // Appends one chunk in PNG layout: a big-endian 4-byte length of the data only, the 4-byte
    // type, the data, and a big-endian CRC-32 computed with zlib over type plus data.
    auto chunk = [&](const char* type, const Bytes& data) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        file += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        file.append(typed.begin(), typed.end());
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
        file += {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8), static_cast<char>(crc)};
    };
    // IHDR carries width and height big-endian, then bit depth 8, the colour type, and zeros for
    // compression, filter and interlace, 13 bytes in all.
    chunk("IHDR", {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
                   static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                   static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 8, colourType, 0, 0, 0});
    // Colour type 3 needs a palette before the data, so two RGB entries are given.
    if (colourType == 3) chunk("PLTE", {0, 0, 0, 255, 0, 0});
    // 64 zero bytes deflate to well under 128 bytes and cover only a sliver of the claimed
    // picture. A 65535 x 65535 palette picture needs 65535 rows of 65536 bytes, counting each
    // row's filter byte.
    Bytes zeros(64, 0), packed(128);
    uLongf packedSize = packed.size();
    compress(packed.data(), &packedSize, zeros.data(), zeros.size());
    packed.resize(packedSize);
    chunk("IDAT", packed);
    chunk("IEND", {});
    // Writes the whole file in one insertion; the temporary ofstream closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << file;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature; any
// other compiler is taken to be without it.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Each input a person might hand the tool that it cannot use: one line saying why, exit 1, and
// never a pixel buffer for a picture the decoder would refuse (peak memory stays small; the
// address space is capped at 1 GiB, as a small machine would be, except under AddressSanitizer,
// which reserves its shadow up front).
TEST(Qovtool, RefusesBadInputsWithOneLineAndLittleMemory) {
    const std::string dir = ztest::sandboxRoot();
    // Header-only PNGs at sizes past each encoder's limit. 7 x 8 is below what QWI takes, and the
    // 70000-pixel sides are past the 65535 named in one message.
    writeHeaderOnlyPng(dir + "/huge.png", 65535, 65535, 3);
    writeHeaderOnlyPng(dir + "/big.png", 20000, 20000, 2);
    writeHeaderOnlyPng(dir + "/4097.png", 4097, 4097, 3);
    writeHeaderOnlyPng(dir + "/wide.png", 4097, 8, 2);
    writeHeaderOnlyPng(dir + "/tiny.png", 7, 8, 2);
    writeHeaderOnlyPng(dir + "/70000.png", 70000, 2, 2);  // wider than libpng lets us read
    writeHeaderOnlyPng(dir + "/tall70000.png", 2, 70000, 3);
    // A FIFO with no writer would block a reader on open, so the expected "not a regular file"
    // line has to come without reading from it.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // A QPI whose frame header claims 4097 x 4097 (a 16 x 16 one with its size changed).
    Bytes colormap = {0, 0, 0, 255, 255, 255, 255, 255}, indices(256);
    // Index 1, white, at every third position and 0 elsewhere: a two-entry 16 x 16 palette picture
    // that encodes normally first.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 3 == 0);
    writePalettePng(dir + "/small.png", 16, 16, indices, colormap);
    ASSERT_EQ(run("encode qpi " + dir + "/small.png " + dir + "/small.qpi"), 0);
    std::string qpi = ztest::readFile("/small.qpi");
    // Finds the first occurrence of the 16 x 16 size bytes and overwrites those four bytes in
    // place, so the file keeps its length and its other chunks. The ASSERT stops the test if the
    // pattern is absent.
    const std::size_t size = qpi.find(std::string("\0\x10\0\x10", 4));
    ASSERT_NE(size, std::string::npos);
    qpi.replace(size, 4, "\x10\x01\x10\x01");
    ztest::writeFile("/tall.qpi", qpi);

    // Shared middle part of the too-large messages. Only prefixes of the error line are compared,
    // so text after the expected part, such as the rest of a parenthesised limit, is not checked.
    const std::string tooLarge = " pixels do not decode as ";
    struct Case {
        std::string args, line;
    } cases[] = {
        {"decode " + dir + " " + dir + "/o.png", "qovtool: " + dir + ": not a regular file"},
        {"encode qpi " + dir + " " + dir + "/o.qpi", "qovtool: " + dir + ": not a regular file"},
        {"encode qgi " + dir + "/fifo " + dir + "/o.qgi", "qovtool: " + dir + "/fifo: not a regular file"},
        {"decode " + dir + "/none " + dir + "/o.png", "qovtool: " + dir + "/none: No such file or directory"},
        {"encode qpi " + dir + "/huge.png " + dir + "/o.qpi", "qovtool: " + dir + "/huge.png: 65535 x 65535" + tooLarge + "QPI"},
        {"encode qpi " + dir + "/4097.png " + dir + "/o.qpi", "qovtool: " + dir + "/4097.png: 4097 x 4097" + tooLarge + "QPI"},
        {"encode qgi " + dir + "/huge.png " + dir + "/o.qgi", "qovtool: " + dir + "/huge.png: 65535 x 65535" + tooLarge + "QGI"},
        {"encode qgi " + dir + "/big.png " + dir + "/o.qgi", "qovtool: " + dir + "/big.png: 20000 x 20000" + tooLarge + "QGI"},
        {"encode qdi " + dir + "/wide.png " + dir + "/o.qdi", "qovtool: " + dir + "/wide.png: 4097 x 8" + tooLarge + "QDI"},
        {"encode qwi " + dir + "/big.png " + dir + "/o.qwi", "qovtool: " + dir + "/big.png: 20000 x 20000" + tooLarge + "QWI"},
        {"encode qwi " + dir + "/tiny.png " + dir + "/o.qwi", "qovtool: " + dir + "/tiny.png: 7 x 8" + tooLarge + "QWI"},
        {"encode qpi " + dir + "/70000.png " + dir + "/o.qpi", "qovtool: " + dir + "/70000.png: 70000 x 2" + tooLarge + "QPI (its decoder takes up to 65535 pixels each way"},
        {"encode qgi " + dir + "/tall70000.png " + dir + "/o.qgi", "qovtool: " + dir + "/tall70000.png: 2 x 70000" + tooLarge + "QGI"},
        {"encode qdi " + dir + "/70000.png " + dir + "/o.qdi", "qovtool: " + dir + "/70000.png: 70000 x 2" + tooLarge + "QDI"},
        {"decode " + dir + "/tall.qpi " + dir + "/o.png",
         "qovtool: " + dir + "/tall.qpi does not decode: qpi->DecodeFrameInformation 15 (a bad frame header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> args{QOVTOOL_PATH};
        // Splits on single spaces into argv words without a shell, so "decode D D/o.png" gives
        // three words; the loop ends once next + 1 passes the end.
        for (std::size_t at = 0, next; at < c.args.size(); at = next + 1) {
            next = c.args.find(' ', at);
            if (next == std::string::npos) next = c.args.size();
            args.push_back(c.args.substr(at, next - at));
        }
        // The second argument is the address-space cap, rlim_t{1} << 30 = 1073741824 bytes, or 0
        // under AddressSanitizer.
        const ztest::ProgramRun r = ztest::runProgram(args, kAddressSanitizer ? 0 : rlim_t{1} << 30);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.errLines(), 1) << r.err;
        EXPECT_EQ(r.firstErrLine().substr(0, c.line.size()), c.line);
        // peakKiB must stay below 128 * 1024 KiB, that is 128 MiB, far less than the 1.2 GB a
        // 20000 x 20000 RGB buffer would take.
        EXPECT_LT(r.peakKiB, 128 * 1024);
    }
}

// Sizes at the decoders' limits encode, and what encodes decodes.
TEST(Qovtool, EncodesUpToWhatTheDecoderTakes) {
    const std::string dir = ztest::sandboxRoot();
    struct Case {
        const char* format;
        unsigned w, h;
    } cases[] = {{"qdi", 4096, 8}, {"qwi", 4095, 8}, {"qwi", 8, 8}, {"qgi", 2, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        Bytes rgb(std::size_t{c.w} * c.h * 3);
        // (i/3 % 7) * 30 gives each pixel one of seven greys from 0 to 180, cycling along the
        // rows, with R, G and B equal.
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i / 3 % 7 * 30);
        writeRgbPng(dir + "/edge.png", c.w, c.h, rgb, false);
        ASSERT_EQ(run(std::string("encode ") + c.format + " " + dir + "/edge.png " + dir + "/edge.q"), 0);
        // Decoding overwrites edge.png, the encoder's own input, with the round-tripped picture.
        ASSERT_EQ(run("decode " + dir + "/edge.q " + dir + "/edge.png"), 0);
        unsigned w = 0, h = 0;
        // Only the size is checked; if the read fails, w and h stay 0 and both expectations fail.
        readRgba(dir + "/edge.png", &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

// What a person meets when a write fails, a picture has transparency or an option is wrong: the
// exit code, one stderr line, and the files before and after. A FIFO stands in for a device (it
// is never opened, truncated or removed), a file-size limit (ulimit -f) for a full device.
TEST(Qovtool, FailedWritesTransparencyAndOptions) {
    const std::string dir = ztest::sandboxRoot();
    // 40 x 40 RGBA, the first pixel fully transparent; a grey picture with alpha; an opaque one.
    const unsigned w = 40, h = 40;
    // rgba and ga start at 255 everywhere, so every pixel is opaque until one alpha byte is
    // cleared below.
    Bytes rgba(std::size_t{w} * h * 4, 255), ga(std::size_t{w} * h * 2, 255), rgb(std::size_t{w} * h * 3);
    // Fills rgb and the colour bytes of rgba with the same values, i*7 wrapped at 256. The index
    // i/3*4 + i%3 skips alpha, so sample 4 (pixel 1, green) lands at rgba[5].
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = rgba[i / 3 * 4 + i % 3] = static_cast<std::uint8_t>(i * 7);
    rgba[3] = 0;
    // The grey-alpha picture's first pixel is grey 30 with alpha 0.
    ga[0] = 30, ga[1] = 0;
    writeImagePng(dir + "/alpha.png", w, h, PNG_FORMAT_RGBA, rgba);
    writeImagePng(dir + "/grey-alpha.png", w, h, PNG_FORMAT_GA, ga);
    writeImagePng(dir + "/opaque.png", w, h, PNG_FORMAT_RGB, rgb);
    ASSERT_EQ(::mkfifo((dir + "/device").c_str(), 0600), 0);
    // These two files must survive the failed writes below unchanged.
    ztest::writeFile("/old.qwi", "old contents");
    ztest::writeFile("/old.png", "old contents");
    // A valid QWI for the decode cases that write to the FIFO and to old.png.
    ASSERT_EQ(run("encode qwi " + dir + "/opaque.png " + dir + "/good.qwi"), 0);

    struct Case {
        std::string args;
        int exit;
        std::string line;
        // 0 leaves the limit unset; 100 bytes is too small for either output here, so those writes
        // fail with File too large.
        rlim_t fileSizeLimit = 0;
    } cases[] = {
        {"decode " + dir + "/good.qwi " + dir + "/device", 1, "qovtool: cannot write " + dir + "/device: not a regular file"},
        {"encode qwi " + dir + "/opaque.png " + dir + "/device", 1, "qovtool: cannot write " + dir + "/device: not a regular file"},
        {"encode qwi " + dir + "/opaque.png " + dir + "/old.qwi", 1, "qovtool: cannot write " + dir + "/old.qwi: File too large", 100},
        {"decode " + dir + "/good.qwi " + dir + "/old.png", 1, "qovtool: cannot write " + dir + "/old.png: File too large", 100},
        {"encode qwi " + dir + "/opaque.png " + dir + "/none/o.qwi", 1, "qovtool: cannot write " + dir + "/none/o.qwi: No such file or directory"},
        {"encode qgi " + dir + "/alpha.png " + dir + "/a.qgi", 1, "qovtool: " + dir + "/alpha.png has transparency, which QGI does not keep: give --background RRGGBB"},
        {"encode qdi " + dir + "/alpha.png " + dir + "/a.qdi", 1, "qovtool: " + dir + "/alpha.png has transparency, which QDI does not keep"},
        {"encode qwi " + dir + "/grey-alpha.png " + dir + "/a.qwi", 1, "qovtool: " + dir + "/grey-alpha.png has transparency, which QWI does not keep"},
        {"encode qgi --identity --background ff0000 " + dir + "/alpha.png " + dir + "/a.qgi", 0, ""},
        {"encode qwi --background 808080 " + dir + "/grey-alpha.png " + dir + "/a.qwi", 0, ""},
        {"encode qwi --background 8080 " + dir + "/opaque.png " + dir + "/a.qwi", 2, "qovtool: --background takes a colour as six hex digits RRGGBB, not \"8080\""},
        {"encode qwi --levels abc " + dir + "/opaque.png " + dir + "/a.qwi", 2, "qovtool: --levels takes a whole number from 0 to 4, not \"abc\""},
        {"encode qdi --sampling 411 " + dir + "/opaque.png " + dir + "/a.qdi", 2, "qovtool: --sampling takes 444, 422, 420, 440 or grey, not \"411\""},
        {"encode qpi --levels 2 " + dir + "/opaque.png " + dir + "/a.qpi", 2, "qovtool: unknown option --levels for encode qpi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> args{QOVTOOL_PATH};
        for (const std::string& word : ztest::words(c.args)) args.push_back(word);
        ztest::RunOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        const ztest::ProgramRun r = ztest::runProgram(args, options);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        // An empty expected line means success with nothing at all on stderr.
        if (c.line.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.errLines(), 1) << r.err;
            EXPECT_EQ(r.firstErrLine().substr(0, c.line.size()), c.line);
        }
    }
    // Checked after all cases: the FIFO is still a FIFO and both old files keep their contents, so
    // no failed write replaced or truncated its target.
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ztest::readFile("/old.qwi"), "old contents");
    EXPECT_EQ(ztest::readFile("/old.png"), "old contents");
    // Apart from the one exempted name, any dot-named entry left in the sandbox fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {  // temporary names start with "."
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name[0] != '.' || name == ".zephrin-secret") << "a temporary file stayed: " << name;
    }

    // Flattened onto the background: the transparent pixel takes its colour.
    ASSERT_EQ(run("decode " + dir + "/a.qgi " + dir + "/a.png"), 0);
    unsigned w2 = 0, h2 = 0;
    // a.qgi comes from the --identity --background ff0000 case, which encoded alpha.png.
    const Bytes flat = readRgba(dir + "/a.png", &w2, &h2);
    ASSERT_EQ(flat.size(), rgba.size());
    // Pixel 0 was transparent, so it becomes background red (255, 0, 0). Pixel 1 was opaque and
    // keeps its red and green, bytes 4 and 5, exactly.
    EXPECT_EQ((Bytes{flat[0], flat[1], flat[2], flat[4], flat[5]}), (Bytes{255, 0, 0, rgba[4], rgba[5]}));

    // --help must exit 0, and its stdout must mention each option and the word default.
    const ztest::ProgramRun help = ztest::runProgram({QOVTOOL_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--levels", "--identity", "--quality", "--sampling", "--index", "--tile", "--overlap",
                               "--q", "--layout", "--order", "--ycbcr", "--subsample", "--background", "default"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
