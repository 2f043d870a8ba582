// A band's marks on the page, with the text demo's fonts: the stand-in's paint onto a canvas against
// each piece set through the text engine with room on every side (nothing the engine inks for a
// right-to-left row's last word is lost at the line's ends), and pointed Hebrew inked at its
// letters (the points within the columns of the same words unpointed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sl_break.h"
#include "platformtext/Text.h"
#include "recording_client.h"
#include "render/or_intensity_map.h"
#include "render/or_textapi.h"
#include "sandbox.h"
#include "services/Graphics.h"
#include "simengine/bandtext.h"
#include "simengine/pageformat.h"

namespace {

namespace G = Zephrin::Platform::Graphics;

// The page's canvas: what the stand-in blits, on white.
struct CanvasClient : ztest::RecordingClient {
    CanvasClient(int w, int h) : canvas(G::createBuffer({w, h}, 0)) {
        G::clearBuffer(canvas, {{0, 0}, {w, h}}, 255, 255, 255);
    }
    ~CanvasClient() { G::destroyBuffer(canvas); }
    void blitToBuffer(const ztest::IntPoint& point, G::Buffer* source, const ztest::IntRect& rect) override {
        G::blitToBuffer(canvas, point, source, rect);
    }
    std::uint16_t at(int x, int y) const {
        return reinterpret_cast<const std::uint16_t*>(canvas->pixels + static_cast<std::size_t>(y) * canvas->stride)[x];
    }
    G::Buffer* canvas;
};

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : b & 0x0F;
        for (int k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += static_cast<char16_t>(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::uint16_t to565(std::uint32_t p) {
    return static_cast<std::uint16_t>(((p >> 19) & 0x1F) << 11 | ((p >> 10) & 0x3F) << 5 | ((p >> 3) & 0x1F));
}

class BandMarks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(std::system((std::string(ZEPHRIN_FONTS_SCRIPT) + " '" + ztest::sandboxRoot() + "'").c_str()), 0);
    }
    // The process's text engine lives as long as the process; it goes here, with its delegate, so
    // that what it holds is released and sanitized runs see no leak.
    static void TearDownTestSuite() {
        auto* made = static_cast<OrvRender::EngineImp*>(Zephrin::Platform::Text::engine());
        delete static_cast<Zephrin::Platform::Text::FontLoaderDelegateImp*>(made->textDelegate);
        delete made;
    }
    static simengine::Band band(const std::string& text, int top, int size) {
        simengine::Band b;
        b.text = text;
        b.top = top;
        b.height = 3 * size;
        b.colour = {255, 255, 255};
        b.textSize = size;
        return b;
    }
};

// Bands whose right-to-left rows end (on the left) in words with marks on their last letters: the
// page shows every pixel that the engine inks for each piece.
TEST_F(BandMarks, ARightToLeftRowKeepsTheMarksOfItsLastWord) {
    const int width = 400, height = 400;
    const std::string texts[] = {
        // Its last word's final alif with dammatan inks one column left of its pen at 16 pixels.
        "\xd9\x86\xd9\x90\xd8\xb9\xd9\x92\xd8\xac\xd9\x8c \xd8\xb4\xd9\x8d\xd8\xad\xd9\x90\xd8\xac\xd9\x87\xd9\x8f\xd9\x86 "
        "\xd9\x86\xd9\x8b\xd9\x82\xd9\x8c\xd8\xba\xd9\x92\xd8\xa9\xd9\x90\xd8\xa7\xd9\x8c",
        // Bismillah: kasra under the last letter.
        "\xd8\xa8\xd9\x90\xd8\xb3\xd9\x92\xd9\x85\xd9\x90 \xd8\xa7\xd9\x84\xd9\x84\xd9\x91\xd9\x8e\xd9\x87\xd9\x90 "
        "\xd8\xa7\xd9\x84\xd8\xb1\xd9\x91\xd9\x8e\xd8\xad\xd9\x90\xd9\x8a\xd9\x85\xd9\x90",
        // Kataba: fatha on the last letter, after a Latin word.
        "Arabic: \xd9\x83\xd9\x8e\xd8\xaa\xd9\x8e\xd8\xa8\xd9\x8e",
        // Two rows of words that begin (at the right) with an alif whose marks reach past its
        // advance: ana, ila.
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89 "
        "\xd8\xa3\xd9\x8e\xd9\x86\xd9\x8e\xd8\xa7 \xd8\xa5\xd9\x90\xd9\x84\xd9\x8e\xd9\x89"};
    simengine::PageDocument doc;
    int top = 8;
    for (const std::string& t : texts) {
        doc.bands.push_back(band(t, top, 16));
        doc.bands.back().height = 80;  // room for two lines
        top += doc.bands.back().height + 8;
    }
    CanvasClient page(width, height);
    simengine::paintBandText(&page, doc, width, height);

    TextAPI::Engine* engine = Zephrin::Platform::Text::engine();
    int result = 0;
    TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 0, nullptr);
    ASSERT_NE(context, nullptr);
    TextAPI::FontDescription d{};
    const std::u16string family = u"FernAlpha Sans";
    std::copy(family.begin(), family.end(), d.family);
    d.size = 16;
    d.weight = 400;
    d.a = d.d = 1;
    TextAPI::Font* font = engine->createFont(result, d);
    ASSERT_NE(font, nullptr);
    context->setTextColor(0x000000FFu);
    const int room = 40;  // around the text box in the reference
    for (const simengine::Band& b : doc.bands) {
        const std::u16string text = utf16(b.text);
        auto* map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
        for (int y = 0; y < map->height; ++y)
            for (int x = 0; x < map->width; ++x) map->setPixel({x, y}, 0x00FFFFFFu, 0);
        const std::vector<simengine::TextLine> lines = simengine::layoutBand(b, width);
        ASSERT_FALSE(lines.empty()) << b.text;
        for (const simengine::TextLine& line : lines)
            for (const simengine::TextPiece& piece : line.pieces) {
                TextAPI::TextMetrics m{};
                ASSERT_TRUE(simengine::setPiece(*engine, context, *font, text.data() + piece.start, piece.length,
                                                piece.rightToLeft, room + piece.x, room + line.baseline, m));
            }
        map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
        const simengine::TextBox box = simengine::textBox(b, width);
        int ink = 0, missing = 0;
        for (int y = 0; y < map->height; ++y)
            for (int x = 0; x < map->width; ++x) {
                const std::uint32_t p = map->pixel({x, y});
                if ((p & 0xFFFFFF) == 0xFFFFFF) continue;
                ++ink;
                const int px = box.x + x - room, py = box.y + y - room;
                ASSERT_TRUE(px >= 0 && px < width && py >= b.top && py < b.top + b.height) << "ink off the band";
                missing += page.at(px, py) != to565(p);
            }
        EXPECT_GT(ink, 100) << b.text;
        EXPECT_EQ(missing, 0) << b.text;
    }
    delete font;
    delete context;
}

// Pointed Hebrew: each word's points stand at its letters, so the columns the pointed words ink
// are those of the same words without points (two pixels' slack either side: the shin's dot sits at
// its top right corner), and the points add ink.
TEST_F(BandMarks, PointedHebrewIsInkedAtItsLetters) {
    const int width = 400, height = 200;
    const std::string pointed =  // shalom olam, bereshit
        "\xd7\xa9\xd7\x81\xd6\xb8\xd7\x9c\xd7\x95\xd6\xb9\xd7\x9d \xd7\xa2\xd7\x95\xd6\xb9\xd7\x9c\xd6\xb8\xd7\x9d "
        "\xd7\x91\xd6\xbc\xd6\xb0\xd7\xa8\xd6\xb5\xd7\x90\xd7\xa9\xd7\x81\xd6\xb4\xd7\x99\xd7\xaa";
    std::string plain;
    for (const char16_t u : utf16(pointed))
        if (!simengine::hebrewMark(u)) {
            if (u < 0x80) {
                plain += static_cast<char>(u);
            } else {
                plain += static_cast<char>(0xC0 | (u >> 6));
                plain += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
    for (int size : {16, 24}) {
        simengine::PageDocument doc;
        doc.bands = {band(pointed, 8, size), band(plain, 16 + 3 * size, size)};
        CanvasClient page(width, height);
        simengine::paintBandText(&page, doc, width, height);
        const std::uint16_t white = 0xFFFF;
        int inked[2] = {0, 0};
        std::vector<bool> columns[2] = {std::vector<bool>(width), std::vector<bool>(width)};
        for (int k = 0; k < 2; ++k)
            for (int y = doc.bands[k].top; y < doc.bands[k].top + doc.bands[k].height; ++y)
                for (int x = 0; x < width; ++x)
                    if (page.at(x, y) != white) {
                        ++inked[k];
                        columns[k][x] = true;
                    }
        EXPECT_GT(inked[0], inked[1] + 20) << size << " px: the points are drawn";
        int apart = 0;
        for (int x = 0; x < width; ++x) {
            bool near = false;
            for (int k = std::max(0, x - 2); k <= std::min(width - 1, x + 2); ++k) near = near || columns[1][k];
            apart += columns[0][x] && !near;
        }
        EXPECT_EQ(apart, 0) << size << " px: columns inked by the pointed words only";
    }
}

// A band of one letter and a long run of its points: the line breaks cost work in proportion to
// the text (the iterator walked back to the letter and forward again for every 12 points).
TEST_F(BandMarks, TheBreaksOfALongRunOfPointsCostWorkInProportion) {
    std::uint64_t work[2];
    const std::size_t units[2] = {4096, 65536};
    for (int k = 0; k < 2; ++k) {
        std::string text = "\xd7\x90";  // alef, then qamats, dagesh and patah in turn
        for (std::size_t i = 1; i < units[k]; ++i) text += i % 3 == 1 ? "\xd6\xb8" : i % 3 == 2 ? "\xd6\xbc" : "\xd6\xb7";
        const std::uint64_t before = OrvBase::BreakCodePointsRead();
        const std::vector<simengine::TextLine> lines = simengine::layoutBand(band(text, 0, 16), 480);
        work[k] = OrvBase::BreakCodePointsRead() - before;
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].pieces.size(), 1u);
        ASSERT_LE(work[k], 16 * units[k]);  // stops at the smaller text when the work is not linear
    }
    EXPECT_LE(work[1], 17 * work[0]);
}

}  // namespace
