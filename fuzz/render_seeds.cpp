// Writes the seed corpus of the renderer's fuzz targets: packed maps and small outlines.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "seed_file.h"
#include "render/or_intensity_map.h"
#include "render/or_textapi.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {
using zseeds::write;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    int n = 0;
    // Packed maps made by the engine itself: header, then the packed bytes.
    for (std::uint8_t depth : {0, 3, 7, 15}) {
        OrvBase::TError r;
        OrvRender::TIntensityMap* m = OrvRender::TIntensityMap::create(r, depth, 12, 9, 0, nullptr);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 12; ++x) m->setPixel({x, y}, (x > 2 && x < 8 && y != 4) ? 0xFFFFu : 0u, 0);
        m->pack(r);
        Bytes b{1, depth, 0, 11, 8, 0, 0, 20, 20, 255};
        b.insert(b.end(), m->data, m->data + m->stride);
        write(root / "render_map_fuzz", n++, b);
        Bytes u{2, depth, 0, 11, 8, 1, 1, 6, 6, 128};
        for (int i = 0; i < 64; ++i) u.push_back(static_cast<std::uint8_t>(i * 37));
        write(root / "render_map_fuzz", n++, u);
        delete m;
    }
    // A square, a conic contour and a cubic contour.
    write(root / "render_outline_fuzz", n++, Bytes{0, 0x80, 0, 0, 0, 0x00, 40, 0, 0, 0x00, 40, 40, 0, 0x00, 0, 40, 0});
    write(root / "render_outline_fuzz", n++, Bytes{0, 0x80, 0, 0, 0, 0x20, 40, 0, 0, 0x20, 40, 40, 0, 0x00, 0, 40, 0});
    write(root / "render_outline_fuzz", n++, Bytes{0, 0x80, 0, 0, 0, 0x60, 40, 0, 0, 0x60, 40, 40, 0, 0x00, 0, 40, 0});
    // Text for the break iterators: a kind byte, then UTF-16 little-endian.
    for (int kind = 0; kind < 4; ++kind) {
        Bytes b{static_cast<std::uint8_t>(kind)};
        for (char16_t u : std::u16string(u"Can't stop. A b\u0301 (c) \u4E00\u4E8C 3.14\r\n\U0001F600")) {
            b.push_back(static_cast<std::uint8_t>(u));
            b.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        write(root / "break_fuzz", n++, b);
    }
    // Letters followed by long runs of marks: acute accents, Hebrew points, Thai tone marks.
    for (const std::u16string run : {u"a\u0301", u"\u05D0\u05B8\u05BC\u05B7", u"\u0E01\u0E48"})
        for (int kind = 0; kind < 4; ++kind) {
            Bytes b{static_cast<std::uint8_t>(kind)};
            std::u16string text(1, run[0]);
            while (text.size() < 4096) text += run.substr(1);
            for (char16_t u : text) {
                b.push_back(static_cast<std::uint8_t>(u));
                b.push_back(static_cast<std::uint8_t>(u >> 8));
            }
            write(root / "break_fuzz", n++, b);
        }
    // Family mappings: UTF-16 little-endian texts with attributes.
    for (const char16_t* text : {u"Calibri,Arial{h=0.93},FernAlpha Sans{h=0.93}", u" ,Candara , Serif {w=1e3}{x}{h=}, ,",
                                 u"Candara", u"A{h=-0.5e-2}{w=+2}{h=nan}"}) {
        Bytes b;
        for (const char16_t* u = text; *u; ++u) {
            b.push_back(static_cast<std::uint8_t>(*u));
            b.push_back(static_cast<std::uint8_t>(*u >> 8));
        }
        write(root / "font_mapping_fuzz", n++, b);
    }
    // Font descriptions: plain, effects, a transform, a full family field.
    for (int k = 0; k < 4; ++k) {
        TextAPI::FontDescription d{};
        const char16_t* family = k == 3 ? u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345" : u"DejaVu Sans";
        for (int i = 0; family[i] && i < 32; ++i) d.family[i] = family[i];
        d.size = 12.5 + k;
        d.weight = 100 * (k + 3);
        d.a = d.d = 1;
        if (k == 1) d.effectB = {1, 0, 0, 0, 0, 0.3, 1, 0x102030FFu, 1, 0, 0};
        if (k == 2) d.effectA = {1, 0.1, 1, 0xFF0000FFu, 1, 0x00FF00FFu, 1}, d.b = -0.25, d.c = 600;
        const auto* p = reinterpret_cast<const std::uint8_t*>(&d);
        write(root / "font_description_fuzz", n++, Bytes(p, p + sizeof d));
    }
    // Shaping: a mode byte (right to left, display order, case mode), the run's ends, UTF-16.
    auto utf16 = [](Bytes b, const char16_t* text) {
        for (const char16_t* u = text; *u; ++u) {
            b.push_back(static_cast<std::uint8_t>(*u));
            b.push_back(static_cast<std::uint8_t>(*u >> 8));
        }
        return b;
    };
    const char16_t* texts[] = {u"A\u0301i\u0300\u00E9\u0101 \u304B\u3099(x)", u"\u0628\u0644\u064E\u0627\u0646 \u0650\u0660",
                               u"\u0E01\u0E48\u0E33\u0E1B\u0E35\u0E48\u0E0D\u0E38", u"\u05D0\u05B8\u05D1 ab\u00DF",
                               u"\u0915\u094D\u0937\u093F"};
    for (std::uint8_t mode : {0, 1, 2, 3, 13}) {
        for (const char16_t* text : texts) write(root / "shaper_fuzz", n++, utf16(Bytes{mode, 1, 200}, text));
        // The glue: a face byte (0 Devanagari, 1 Thai), a mode byte, text.
        for (const char16_t* text : texts) write(root / "ft_shaper_fuzz", n++, utf16(Bytes{static_cast<std::uint8_t>(mode & 1), 0}, text));
    }
    // The layout: flags, option, x limit, range end, extra advance, spacing, then text.
    for (std::uint8_t flags : {0x21, 0x23, 0x61, 0x6B, 0x01, 0xB5}) {
        for (const char16_t* text : texts) {
            Bytes b{flags, 3, 40, 0, 0, 0, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0};
            write(root / "layout_fuzz", n++, utf16(b, text));
        }
        write(root / "layout_fuzz", n++, utf16(Bytes{flags, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0,
                                                     1, 0, 1, 0},
                                               u"Tab\tto A\u00ADV (x) \u4E00\u4E8C"));
    }
    // Grid fitting: 16 bytes of metrics, flags and code, then points (flag byte, x, y in 24 bits).
    for (std::uint32_t flags : {0x201u, 0x41u, 0x180040u, 0x2000000u, 0x800000u, 0x1000000u, 0x1A10181Fu}) {
        Bytes b{15, 0, 64, 0, 0, 0, 0, 0, 4, 4, 0, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
                static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24), 0x80};
        auto point = [&b](std::uint8_t tag, std::int32_t x, std::int32_t y) {
            b.push_back(static_cast<std::uint8_t>(tag | 0x20));
            for (std::int32_t v : {x, y})
                for (int k = 0; k < 3; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        };
        point(0x80, 64, -640);
        point(0, 600, -640);
        point(1, 620, -300);
        point(0, 600, 0);
        point(0, 64, 0);
        point(0x80, 700, -500);
        point(0, 900, -500);
        write(root / "gridfit_fuzz", n++, b);
    }
    return 0;
}
