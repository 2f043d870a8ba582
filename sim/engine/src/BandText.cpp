// A band's text, set as the browser engine sets it: a font from the platform text module's engine,
// the text cut at the line-break iterator's breaks and measured by drawText, lines filled to the
// text box's width, and the pieces drawn into a bitmap context over the band's colour; the drawn
// rows go to the canvas as RGB565 through a graphics buffer, clipped to the band (the text box
// and its side margins).
#include "simengine/bandtext.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "platformtext/Text.h"
#include "quemo/log.h"
#include "render/or_intensity_map.h"
#include "services/Graphics.h"
#include "utf8/utf8.h"

namespace simengine {

namespace {

namespace G = Zephrin::Platform::Graphics;
using Zephrin::WebKit::IntPoint;
using Zephrin::WebKit::IntRect;

struct FontDeleter {
    void operator()(TextAPI::Font* f) const { delete f; }
};
struct ContextDeleter {
    void operator()(TextAPI::GraphicsContext* c) const { delete c; }
};
struct BreaksDeleter {
    void operator()(TextAPI::BreakIterator* b) const { delete b; }
};

std::u16string utf16(const std::string& s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    std::u16string out(OrvBase::Utf8ToUtf16(bytes, s.size(), nullptr, 0, nullptr), u'\0');
    OrvBase::Utf8ToUtf16(bytes, s.size(), reinterpret_cast<std::uint16_t*>(out.data()), out.size(), nullptr);
    return out;
}

std::unique_ptr<TextAPI::Font, FontDeleter> makeFont(TextAPI::Engine& engine, const Band& band, int& result) {
    TextAPI::FontDescription d{};
    const std::u16string family = utf16(band.font.empty() ? std::string(kDefaultFontFamily) : band.font);
    std::copy_n(family.begin(), std::min<std::size_t>(family.size(), 31), d.family);
    d.size = band.textSize;
    d.weight = band.bold ? 700 : 400;
    d.style = band.italic ? 2 : 0;
    d.a = d.d = 1;
    d.decorations = band.underline ? 1 : 0;
    return std::unique_ptr<TextAPI::Font, FontDeleter>(engine.createFont(result, d));
}

// A colour map of 32 bits a pixel keeps each pixel as four bytes, the most significant first; the
// map's own pixel calls go bit by bit, which is most of a page's paint.
bool wordPixels(const OrvRender::TIntensityMap& map) { return map.bitsPerPixel() == 32 && !map.isPacked(); }

void fillMap(OrvRender::TIntensityMap& map, int width, int height, std::uint32_t value) {
    for (int y = 0; y < height; ++y) {
        if (!wordPixels(map)) {
            for (int x = 0; x < width; ++x) map.setPixel({x, y}, value, 0);
            continue;
        }
        std::uint8_t* row = map.data + static_cast<std::ptrdiff_t>(y) * map.stride;
        for (int x = 0; x < width; ++x) {
            row[4 * x] = static_cast<std::uint8_t>(value >> 24);
            row[4 * x + 1] = static_cast<std::uint8_t>(value >> 16);
            row[4 * x + 2] = static_cast<std::uint8_t>(value >> 8);
            row[4 * x + 3] = static_cast<std::uint8_t>(value);
        }
    }
}

std::uint32_t mapPixel(const OrvRender::TIntensityMap& map, int x, int y) {
    if (!wordPixels(map)) return map.pixel({x, y});
    const std::uint8_t* p = map.data + static_cast<std::ptrdiff_t>(y) * map.stride + 4 * x;
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool rightToLeftLetter(char16_t u) {
    return (u >= 0x0590 && u <= 0x08FF) || (u >= 0xFB1D && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF);
}

// Whether the piece's first letter (or digit) is a right-to-left one.
bool startsRightToLeft(const char16_t* text, int length) {
    for (int i = 0; i < length; ++i) {
        const char16_t u = text[i];
        if (rightToLeftLetter(u)) return true;
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x00C0) return false;
    }
    return false;
}

// Rows of right-to-left pieces on a line swap ends within the room they take.
void orderRightToLeftRows(TextLine& line) {
    auto& p = line.pieces;
    for (std::size_t i = 0; i < p.size();) {
        if (!p[i].rightToLeft) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < p.size() && p[j].rightToLeft) ++j;
        const double left = p[i].x, right = p[j - 1].x + p[j - 1].advance;
        for (std::size_t k = i; k < j; ++k) p[k].x = left + right - (p[k].x + p[k].advance);
        i = j;
    }
}

void unite(TextAPI::TextMetrics& into, const TextAPI::TextMetrics& m) {
    if (m.right <= m.left || m.bottom <= m.top) return;
    if (into.right <= into.left || into.bottom <= into.top) {
        into.left = m.left, into.top = m.top, into.right = m.right, into.bottom = m.bottom;
        return;
    }
    into.left = std::min(into.left, m.left);
    into.top = std::min(into.top, m.top);
    into.right = std::max(into.right, m.right);
    into.bottom = std::max(into.bottom, m.bottom);
}

}  // namespace

bool hebrewMark(char16_t u) {
    return (u >= 0x0591 && u <= 0x05BD) || u == 0x05BF || u == 0x05C1 || u == 0x05C2 || u == 0x05C4 ||
           u == 0x05C5 || u == 0x05C7;
}

bool setPiece(TextAPI::Engine& engine, TextAPI::GraphicsContext* context, TextAPI::Font& font, const char16_t* text,
              int length, bool rightToLeft, double x, double baseline, TextAPI::TextMetrics& measured) {
    TextAPI::TextOptions options{};
    options.direction = rightToLeft ? 1 : 0;
    measured = TextAPI::TextMetrics{};
    if (std::none_of(text, text + length, hebrewMark))
        return engine.drawText(context, &font, text, length, x, baseline, 0, &options, &measured) == 0;
    // Letter by letter: the advances first (right to left pieces start at their right end).
    std::vector<std::pair<int, int>> clusters;  // start, length
    for (int i = 0; i < length;) {
        int n = 1;
        while (i + n < length && hebrewMark(text[i + n])) ++n;
        clusters.emplace_back(i, n);
        i += n;
    }
    std::vector<double> advances;
    double total = 0;
    for (const auto& [start, n] : clusters) {
        TextAPI::TextMetrics m{};
        if (engine.drawText(nullptr, &font, text + start, hebrewMark(text[start]) ? n : 1, 0, 0, 0, &options, &m) != 0)
            return false;
        // A mark without a letter before it stands as the engine sets it; after a letter, a mark
        // takes no room.
        advances.push_back(m.value);
        total += m.value;
    }
    double pen = rightToLeft ? x + total : x;
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        const auto [start, n] = clusters[k];
        if (rightToLeft) pen -= advances[k];
        const int parts = hebrewMark(text[start]) ? 1 : n;
        for (int part = 0; part < parts; ++part) {
            TextAPI::TextMetrics m{};
            const int at = start + part, units = parts == 1 ? n : 1;
            if (engine.drawText(context, &font, text + at, units, pen, baseline, 0, &options, &m) != 0) return false;
            unite(measured, m);
        }
        if (!rightToLeft) pen += advances[k];
    }
    measured.value = total;
    return true;
}

std::vector<TextLine> layoutBandText(TextAPI::Engine& engine, TextAPI::Font& font, const std::u16string& text,
                                     int width) {
    std::vector<TextLine> lines;
    int result = 0;
    std::unique_ptr<TextAPI::BreakIterator, BreaksDeleter> breaks(
        TextAPI::createBreakIterator(result, 2, text.data(), static_cast<int>(text.size())));
    if (!breaks) return lines;
    double metrics[12] = {};
    font.getMetrics(metrics);
    const int ascent = static_cast<int>(metrics[1]);
    const int lineHeight = std::max(1, static_cast<int>(metrics[1] + metrics[3] + metrics[7] + metrics[8]));
    double x = 0;
    int firstInk = 0;  // how far the first line's ink reaches above its baseline
    lines.push_back({kTextMargin + ascent, {}});
    for (int start = breaks->first(), end = breaks->next(); end > start && end <= static_cast<int>(text.size());
         start = end, end = breaks->next()) {
        const bool rightToLeft = startsRightToLeft(text.data() + start, end - start);
        TextAPI::TextMetrics m{};
        if (!setPiece(engine, nullptr, font, text.data() + start, end - start, rightToLeft, 0, 0, m))
            continue;  // what cannot be measured is left out
        if (x > 0 && x + m.value > width) {
            x = 0;
            lines.push_back({lines.back().baseline + lineHeight, {}});
        }
        lines.back().pieces.push_back({start, end - start, x, m.value, rightToLeft});
        if (lines.size() == 1 && m.bottom > m.top) firstInk = std::max(firstInk, static_cast<int>(std::ceil(-m.top)));
        x += m.value;
    }
    if (lines.back().pieces.empty()) lines.pop_back();
    // The ascent metric may sit below the tallest ink (accents, tall capitals of a bold face): the
    // lines move down so that the first line's ink starts no higher than kTextMargin.
    if (firstInk > ascent)
        for (TextLine& line : lines) line.baseline += firstInk - ascent;
    for (TextLine& line : lines) orderRightToLeftRows(line);
    return lines;
}

std::vector<TextLine> layoutBand(const Band& band, int pageWidth) {
    const TextBox box = textBox(band, pageWidth);
    if (band.text.empty() || box.width <= 0) return {};
    TextAPI::Engine* engine = Zephrin::Platform::Text::engine();
    engine->setDefaultFontFlag(0);
    int result = 0;
    auto font = makeFont(*engine, band, result);
    if (!font) return {};
    // A bitmap context is 512 pixels wide: the widest line drawn at once, with room for the ink
    // that reaches into the band's side margins.
    return layoutBandText(*engine, *font, utf16(band.text), std::min(box.width, 512 - 2 * kTextMargin));
}

void paintBandText(Zephrin::WebKit::WebPageClient* client, const PageDocument& doc, int width, int height) {
    TextAPI::Engine* engine = nullptr;
    std::unique_ptr<TextAPI::GraphicsContext, ContextDeleter> context;
    for (const Band& band : doc.bands) {
        if (band.top >= height) break;
        const TextBox box = textBox(band, width);
        if (band.text.empty() || box.width <= 0) continue;
        if (!engine) {
            engine = Zephrin::Platform::Text::engine();
            engine->setDefaultFontFlag(0);  // bitmap glyphs for a bitmap context
            int result = 0;
            context.reset(engine->createGraphicsContext(result, 0, nullptr));
            if (!context) {
                hollowreed::quemo::log(0, "page text: no bitmap context (%d)", result);
                return;
            }
        }
        auto* map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
        int result = 0;
        auto font = makeFont(*engine, band, result);
        if (!font) {
            hollowreed::quemo::log(0, "page text: no font \"%s\" (%d)", band.font.c_str(), result);
            continue;
        }
        const std::u16string text = utf16(band.text);
        // The context's bitmap is the widest and tallest piece drawn at once: a line and the band's
        // side margins on either side of it, into which the ink of its first and last letters
        // may reach (marks, overhangs).
        const int lineWidth = std::min(box.width, map->width - 2 * kTextMargin);
        const int span = lineWidth + 2 * kTextMargin;
        const std::vector<TextLine> lines = layoutBandText(*engine, *font, text, lineWidth);
        const int visible = std::min(box.height, height - box.y);
        const std::uint32_t background =
            static_cast<std::uint32_t>(band.colour.r << 16 | band.colour.g << 8 | band.colour.b);
        context->setTextColor(static_cast<TextAPI::Color>(band.textColour.r) << 24 |
                              static_cast<TextAPI::Color>(band.textColour.g) << 16 |
                              static_cast<TextAPI::Color>(band.textColour.b) << 8 | 0xFFu);
        const int reach = band.textSize * 2;  // how far above or below its baseline a line may ink
        for (int tileTop = 0; tileTop < visible && !lines.empty(); tileTop += map->height) {
            const int tileHeight = std::min(map->height, visible - tileTop);
            if (lines.front().baseline - reach >= tileTop + tileHeight) break;
            if (lines.back().baseline + reach < tileTop) break;
            map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
            fillMap(*map, span, tileHeight, background);
            for (const TextLine& line : lines) {
                if (line.baseline + reach < tileTop || line.baseline - reach >= tileTop + tileHeight) continue;
                for (const TextPiece& piece : line.pieces) {
                    TextAPI::TextMetrics m{};
                    setPiece(*engine, context.get(), *font, text.data() + piece.start, piece.length, piece.rightToLeft,
                             kTextMargin + piece.x, line.baseline - tileTop, m);
                }
            }
            map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
            G::Buffer* buffer = G::createBuffer({span, tileHeight}, 0);
            if (!buffer) return;
            for (int y = 0; y < tileHeight; ++y) {
                auto* row = reinterpret_cast<std::uint16_t*>(buffer->pixels + static_cast<std::size_t>(y) * buffer->stride);
                for (int x = 0; x < span; ++x) {
                    const std::uint32_t p = mapPixel(*map, x, y);
                    row[x] = static_cast<std::uint16_t>(((p >> 19) & 0x1F) << 11 | ((p >> 10) & 0x3F) << 5 |
                                                        ((p >> 3) & 0x1F));
                }
            }
            client->blitToBuffer(IntPoint{box.x - kTextMargin, box.y + tileTop}, buffer,
                                 IntRect{{0, 0}, {span, tileHeight}});
            G::destroyBuffer(buffer);
        }
    }
}

}  // namespace simengine
