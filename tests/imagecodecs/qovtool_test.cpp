// qovtool round-trips a palette PNG through QPI.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a palette PNG (colour type 3) of the given indices and RGBA colour map.
void writePalettePng(const std::string& path, unsigned w, unsigned h, const Bytes& indices, const Bytes& colormap) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = PNG_FORMAT_RGBA_COLORMAP;
    png.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, indices.data(), 0, colormap.data())) << png.message;
}

Bytes readRgba(const std::string& path, unsigned* w, unsigned* h) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
    png.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) return {};
    *w = png.width;
    *h = png.height;
    return out;
}

int run(const std::string& arguments) {
    std::string command = std::string(QOVTOOL_PATH) + " " + arguments + " 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Qovtool, RoundTripsAPalettePng) {
    const std::string dir = ztest::sandboxRoot();
    for (unsigned colours : {3u, 8u, 100u}) {
        const unsigned w = 61, h = 17;
        Bytes colormap, indices(w * h);
        for (unsigned k = 0; k < colours; ++k)
            colormap.insert(colormap.end(), {static_cast<std::uint8_t>(k * 37), static_cast<std::uint8_t>(k * 11),
                                             static_cast<std::uint8_t>(255 - k), static_cast<std::uint8_t>(k % 3 ? 255 : k)});
        for (unsigned i = 0; i < w * h; ++i) indices[i] = static_cast<std::uint8_t>((i / 7 + i % 5) % colours);
        writePalettePng(dir + "/in.png", w, h, indices, colormap);
        ASSERT_EQ(run("encode qpi " + dir + "/in.png " + dir + "/out.qpi"), 0) << colours;
        ASSERT_EQ(run("decode " + dir + "/out.qpi " + dir + "/out.png"), 0) << colours;
        unsigned w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        Bytes original = readRgba(dir + "/in.png", &w1, &h1);
        Bytes decoded = readRgba(dir + "/out.png", &w2, &h2);
        EXPECT_EQ(w2, w);
        EXPECT_EQ(h2, h);
        EXPECT_EQ(decoded, original) << colours;
    }
}

TEST(Qovtool, RefusesWhatItCannotEncodeOrDecode) {
    const std::string dir = ztest::sandboxRoot();
    Bytes colormap, indices(200);
    for (unsigned k = 0; k < 200; ++k) {
        colormap.insert(colormap.end(), {static_cast<std::uint8_t>(k), 0, 0, 255});
        indices[k] = static_cast<std::uint8_t>(k);
    }
    writePalettePng(dir + "/many.png", 20, 10, indices, colormap);
    EXPECT_EQ(run("encode qpi " + dir + "/many.png " + dir + "/many.qpi"), 1);
    EXPECT_EQ(run("decode " + dir + "/many.png " + dir + "/x.png"), 1);
    EXPECT_EQ(run("frobnicate"), 2);
}

}  // namespace

namespace {

void writeRgbPng(const std::string& path, unsigned w, unsigned h, const Bytes& rgb, bool grey) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr)) << png.message;
}

Bytes rgbOf(const Bytes& rgba) {
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + static_cast<long>(i), rgba.begin() + static_cast<long>(i) + 3);
    return rgb;
}

TEST(Qovtool, RoundTripsQgiExactlyAndQdiClosely) {
    const std::string dir = ztest::sandboxRoot();
    const unsigned w = 70, h = 45;
    Bytes few(std::size_t{w} * h * 3), many(few.size());
    for (std::size_t i = 0; i < few.size() / 3; ++i) {
        const unsigned k = static_cast<unsigned>((i % w) / 6 + (i / w) / 9 * 12) % 90;
        few[3 * i] = static_cast<std::uint8_t>(k * 2), few[3 * i + 1] = static_cast<std::uint8_t>(255 - k), few[3 * i + 2] = 40;
        many[3 * i] = static_cast<std::uint8_t>(i % w * 3), many[3 * i + 1] = static_cast<std::uint8_t>(i / w * 5),
        many[3 * i + 2] = static_cast<std::uint8_t>((i % w + i / w) * 2);
    }
    writeRgbPng(dir + "/few.png", w, h, few, false);
    writeRgbPng(dir + "/many.png", w, h, many, false);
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
        for (std::size_t i = 0; i < decoded.size(); ++i) worst = std::max(worst, std::abs(decoded[i] - (*c.original)[i]));
        EXPECT_LE(worst, c.tolerance);
    }
    EXPECT_EQ(run("encode qgi " + dir + "/many.png " + dir + "/x.qgi"), 1);  // more than 128 colours
    EXPECT_EQ(run("encode qgi --levels 9 " + dir + "/few.png " + dir + "/x.qgi"), 2);
    EXPECT_EQ(run("encode qdi --sampling 411 " + dir + "/few.png " + dir + "/x.qdi"), 2);
    EXPECT_EQ(run("encode qdi --quality " + dir + "/few.png " + dir + "/x.qdi"), 2);
}

TEST(Qovtool, RoundTripsQwi) {
    const std::string dir = ztest::sandboxRoot();
    const unsigned w = 90, h = 41;
    for (bool grey : {false, true}) {
        Bytes samples;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (int c = 0; c < (grey ? 1 : 3); ++c) samples.push_back(static_cast<std::uint8_t>(x * 2 + y + static_cast<unsigned>(c) * 10));
        writeRgbPng(dir + "/in.png", w, h, samples, grey);
        unsigned w0 = 0, h0 = 0;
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
        ASSERT_EQ(run("encode qwi --levels 3 --q 2 --ycbcr --subsample " + dir + "/in.png " + dir + "/lossy.qwi"), 0);
        ASSERT_EQ(run("decode " + dir + "/lossy.qwi " + dir + "/lossy.png"), 0);
        unsigned w2 = 0, h2 = 0;
        Bytes lossy = readRgba(dir + "/lossy.png", &w2, &h2);
        ASSERT_EQ(lossy.size(), original.size());
        double se = 0;
        for (std::size_t i = 0; i < lossy.size(); ++i) se += (lossy[i] - original[i]) * (lossy[i] - original[i]);
        EXPECT_LT(se / static_cast<double>(lossy.size()), 16.0);
    }
    EXPECT_EQ(run("encode qwi --levels 9 " + dir + "/in.png " + dir + "/x.qwi"), 2);
    EXPECT_EQ(run("encode qwi --tile 3 " + dir + "/in.png " + dir + "/x.qwi"), 2);
}

}  // namespace
