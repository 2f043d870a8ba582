// The text demo end to end: Debian's fonts under the system's names, zephrin-textdemo run as a
// person runs it, and its picture checked against the lines it measured: every inked pixel lies
// inside its line's measured ink bounds, and every line has ink; the OpenVG picture agrees with it.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Line {
    int baseline, left, top, right, bottom;
};

std::vector<std::uint8_t> readRgb(const std::string& path, unsigned& w, unsigned& h) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) return {};
    w = png.width;
    h = png.height;
    return out;
}

TEST(TextDemo, EachLinesInkLiesInsideItsMeasuredBounds) {
    char pattern[] = "/tmp/textdemo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string fonts = std::string("bash ") + TEXTDEMO_FONTS + " " + dir + "/root";
    ASSERT_EQ(std::system(fonts.c_str()), 0);
    // The process's text engine is never released and lives in the main heap's arena, which
    // LeakSanitizer does not scan: what it holds elsewhere (font paths, the delegate) would read
    // as leaks at the demo's end in sanitized builds.
    const std::string demo = std::string("ZEPHRIN_ROOT= ASAN_OPTIONS=detect_leaks=0 ") + TEXTDEMO_PATH + " " + dir + "/root " + dir + " >" + dir +
                             "/out.txt 2>&1";
    const int status = std::system(demo.c_str());
    std::ifstream log(dir + "/out.txt");
    const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_EQ(status, 0) << output;

    unsigned w = 0, h = 0;
    const std::vector<std::uint8_t> rgb = readRgb(dir + "/text.png", w, h);
    ASSERT_EQ(w, 512u);
    ASSERT_EQ(h, 512u);
    std::vector<Line> lines;
    std::ifstream list(dir + "/text-lines.txt");
    for (Line l; list >> l.baseline >> l.left >> l.top >> l.right >> l.bottom;) lines.push_back(l);
    ASSERT_GE(lines.size(), 5u) << output;

    std::vector<int> inkPerLine(lines.size(), 0);
    int stray = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(y * w + x) * 3];
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;
            bool inside = false;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const Line& l = lines[i];
                if (static_cast<int>(x) >= l.left && static_cast<int>(x) < l.right && static_cast<int>(y) >= l.top &&
                    static_cast<int>(y) < l.bottom) {
                    ++inkPerLine[i];
                    inside = true;
                }
            }
            if (!inside && ++stray <= 10) ADD_FAILURE() << "ink outside every line at " << x << "," << y;
        }
    }
    EXPECT_EQ(stray, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_GT(inkPerLine[i], 50) << "line " << i;
        EXPECT_GE(lines[i].left, 0);
        EXPECT_LE(lines[i].right, 512);
        EXPECT_LT(lines[i].top, lines[i].baseline);
        if (i > 0) {
            EXPECT_GT(lines[i].baseline, lines[i - 1].baseline);
        }
    }

    // The same paragraph through OpenVG (one ink colour, the paint's): ink = 255 - the darkest
    // channel, pixel by pixel against the bitmap context's picture.
    unsigned vw = 0, vh = 0;
    const std::vector<std::uint8_t> vg = readRgb(dir + "/text-vg.png", vw, vh);
    ASSERT_EQ(vw, w);
    ASSERT_EQ(vh, h);
    auto ink = [](const std::uint8_t* p) { return 255 - std::min({p[0], p[1], p[2]}); };
    long inked = 0, differing = 0;
    double total = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const int a = ink(&rgb[i]), b = ink(&vg[i]);
        if (a == 0 && b == 0) continue;
        ++inked;
        total += std::abs(a - b);
        differing += std::abs(a - b) > 64;
    }
    ASSERT_GT(inked, 5000);
    // Measured: mean 10.3 over the inked pixels, 4.2% of them apart by more than 64: all but 15 in
    // the shadowed words (OpenVG draws the runs in the one paint and the shadow in its image's
    // colours), the rest on glyph edges (FreeType's renderer against the kit's filler).
    EXPECT_LT(total / static_cast<double>(inked), 18.0) << differing << " of " << inked;
    EXPECT_LT(static_cast<double>(differing) / static_cast<double>(inked), 0.11);
    std::filesystem::remove_all(dir);
}

}  // namespace
