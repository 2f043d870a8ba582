/*
 * Builds one font per styled run and cuts each left-to-right run into pieces at the break
 * iterator's boundaries, while right-to-left runs stay whole. Every piece is measured by calling
 * drawText with no context. The pieces are then placed greedily from left to right: a piece that
 * would pass the width starts a new line one line height lower, unless the current line is still
 * empty. Each piece is drawn in place, and the ink bounds that drawText reports are merged into
 * the current line's record. The fonts live in a vector until the function returns, because every
 * piece keeps a raw pointer into it.
 */
#include "textdemo_draw.h"

#include <algorithm>
#include <memory>

namespace textdemo {

namespace {

struct Run {
    const char16_t* text;
    const char16_t* family;
    int weight;
    int style;
    int decorations;
    bool shadow;
    int direction;  // 1: right to left, set as one piece
    TextAPI::Color color;
};

constexpr TextAPI::Color kInk = 0x202020FFu;

// Latin with combining marks, Greek, Cyrillic, Hebrew and Arabic (right to left), Thai,
// Devanagari, Hangul and Han; bold, italic, underline and a shadow.
const Run kRuns[] = {
    {u"Zephrin sets text in many scripts: cafe\u0301, nai\u0308ve, A\u030Angstro\u0308m, \u1EF3 and "
     u"Z\u0327\u0301 with combining marks; ",
     u"DejaVu Sans", 400, 0, 0, false, 0, kInk},
    {u"bold words, ", u"DejaVu Sans", 700, 0, 0, false, 0, kInk},
    {u"italic words, ", u"DejaVu Sans", 400, 2, 0, false, 0, kInk},
    {u"underlined words ", u"DejaVu Sans", 400, 0, 0x000001, false, 0, 0x1040A0FFu},
    {u"and a soft shadow. ", u"DejaVu Sans", 700, 0, 0, true, 0, 0xA02020FFu},
    {u"Greek: \u0391\u03B9 \u03BB\u03AD\u03BE\u03B5\u03B9\u03C2 \u03C4\u03BF\u03C5 \u03BA\u03B5\u03B9\u03BC\u03AD\u03BD\u03BF\u03C5. ",
     u"DejaVu Serif", 400, 0, 0, false, 0, kInk},
    {u"Cyrillic: \u0421\u043B\u043E\u0432\u0430 \u0438 \u0441\u0442\u0440\u043E\u043A\u0438. ", u"DejaVu Sans", 400,
     0, 0, false, 0, kInk},
    {u"Hebrew: ", u"DejaVu Sans", 400, 0, 0, false, 0, kInk},
    {u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", u"DejaVu Sans", 400, 0, 0, false, 1, kInk},
    {u" Arabic: ", u"DejaVu Sans", 400, 0, 0, false, 0, kInk},
    {u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645", u"DejaVu Sans", 400, 0, 0, false,
     1, kInk},
    {u" Thai: \u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E0A\u0E32\u0E27\u0E42\u0E25\u0E01 ", u"Garuda", 400, 0, 0, false,
     0, kInk},
    {u"Devanagari: \u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E ", u"Lohit Devanagari",
     400, 0, 0, false, 0, kInk},
    {u"Hangul: \uC548\uB155\uD558\uC138\uC694 \uC138\uACC4 ", u"Droid Sans Fallback", 400, 0, 0, false, 0, kInk},
    {u"Han: \u4F60\u597D\uFF0C\u4E16\u754C\u3002", u"Droid Sans Fallback", 400, 0, 0, false, 0, kInk},
};

constexpr double kSize = 18;

struct FontDeleter {
    void operator()(TextAPI::Font* f) const { delete f; }
};
using FontPtr = std::unique_ptr<TextAPI::Font, FontDeleter>;

// The description is value-initialised, so every family unit past the copied name and every field
// not set here stays 0.
FontPtr makeFont(TextAPI::Engine& engine, const Run& run, int& result) {
    TextAPI::FontDescription d{};
    std::u16string family(run.family);
    std::copy(family.begin(), family.end(), d.family);
    d.size = kSize;
    d.weight = run.weight;
    d.style = run.style;
    d.a = d.d = 1;
    d.decorations = run.decorations;
    if (run.shadow) {
        // A soft shadow in colour: the glyph in the run's colour (primary) over a translucent grey
        // glow (secondary); without the primary the glyph itself is left out.
        d.effectB.enabled = 1;
        d.effectB.size = 0.25;
        d.effectB.relative = 1;
        d.effectB.primaryColor = run.color;
        d.effectB.primaryGiven = 1;
        d.effectB.secondaryColor = 0x80808080u;
        d.effectB.secondaryGiven = 1;
    }
    return FontPtr(engine.createFont(result, d));
}

// A measured slice of one run: the run's font, its text, and the advance drawText reported when
// measuring it.
struct Piece {
    const Run* run;
    TextAPI::Font* font;
    std::u16string text;
    double advance;
};

}  // namespace

bool drawParagraph(TextAPI::Engine& engine, TextAPI::GraphicsContext& context, int width, int margin,
                   std::vector<Line>& lines, std::string& error) {
    int result = 0;
    std::vector<FontPtr> fonts;
    std::vector<Piece> pieces;
    for (const Run& run : kRuns) {
        fonts.push_back(makeFont(engine, run, result));
        // The comma expression stores the message, and the function answers false.
        if (!fonts.back()) return error = "createFont: " + std::to_string(result), false;
        const std::u16string text(run.text);
        TextAPI::TextOptions options{};
        options.direction = run.direction;
        // With a null context, drawText only measures: the piece's advance comes back in the
        // metrics' value field, and the call's status goes to result, which is checked after each
        // piece is stored.
        auto measure = [&](const std::u16string& piece) {
            TextAPI::TextMetrics m{};
            result = engine.drawText(nullptr, fonts.back().get(), piece.data(), static_cast<int>(piece.size()), 0, 0, 0,
                                     &options, &m);
            return m.value;
        };
        if (run.direction == 1) {  // right-to-left runs are set whole
            pieces.push_back({&run, fonts.back().get(), text, measure(text)});
            if (result) return error = "drawText (measure): " + std::to_string(result), false;
            continue;
        }
        TextAPI::BreakIterator* breaks =
            TextAPI::createBreakIterator(result, 2, text.data(), static_cast<int>(text.size()));
        if (!breaks) return error = "createBreakIterator: " + std::to_string(result), false;
        // Each piece runs from one boundary to the next, so the pieces follow on one another with
        // no gap. The loop stops at a negative boundary or at one past the text's end.
        for (int start = breaks->first(), end = breaks->next(); end >= 0 && end <= static_cast<int>(text.size());
             start = end, end = breaks->next()) {
            const std::u16string piece = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
            pieces.push_back({&run, fonts.back().get(), piece, measure(piece)});
            if (result) {
                delete breaks;
                return error = "drawText (measure): " + std::to_string(result), false;
            }
        }
        delete breaks;
    }

    double metrics[12];
    // Line spacing for every line comes from the first run's font: the sum of metrics entries 1,
    // 3, 7 and 8, truncated, plus 6 pixels. The first baseline sits metrics[1] below the top
    // margin.
    fonts.front()->getMetrics(metrics);
    const int lineHeight = static_cast<int>(metrics[1] + metrics[3] + metrics[7] + metrics[8]) + 6;
    double x = 0;
    int baseline = margin + static_cast<int>(metrics[1]);
    Line line;
    bool inked = false;
    // A line whose pieces drew no ink, such as one holding only spaces, is not recorded.
    auto finishLine = [&] {
        if (inked) lines.push_back(line);
        line = Line{};
        inked = false;
    };
    for (const Piece& piece : pieces) {
        // Wraps only after something is on the line, so a piece wider than the width is drawn
        // alone and overflows. Example: with width 496, x 480 and an advance of 30, 510 > 496
        // starts a new line.
        if (x > 0 && x + piece.advance > width) {
            finishLine();
            x = 0;
            baseline += lineHeight;
        }
        context.setTextColor(piece.run->color);
        TextAPI::TextOptions options{};
        options.direction = piece.run->direction;
        TextAPI::TextMetrics m{};
        result = engine.drawText(&context, piece.font, piece.text.data(), static_cast<int>(piece.text.size()),
                                 margin + x, baseline, 0, &options, &m);
        if (result) return error = "drawText: " + std::to_string(result), false;
        // The baseline is recorded even for inkless pieces; finishLine keeps the line only if some
        // piece inked it.
        line.baseline = baseline;
        // Empty bounds (right not past left, or bottom not past top) leave the line's bounds
        // alone; the first inked piece sets them and later ones widen them.
        if (m.right > m.left && m.bottom > m.top) {
            if (!inked) {
                line.left = static_cast<int>(m.left), line.top = static_cast<int>(m.top);
                line.right = static_cast<int>(m.right), line.bottom = static_cast<int>(m.bottom);
                inked = true;
            } else {
                line.left = std::min(line.left, static_cast<int>(m.left));
                line.top = std::min(line.top, static_cast<int>(m.top));
                line.right = std::max(line.right, static_cast<int>(m.right));
                line.bottom = std::max(line.bottom, static_cast<int>(m.bottom));
            }
        }
        // The pen moves by the advance measured earlier, not by the drawn metrics, so placement
        // matches the wrapping decision.
        x += piece.advance;
    }
    // The last line is kept here, because only a wrap finishes the others.
    finishLine();
    return true;
}

}  // namespace textdemo
