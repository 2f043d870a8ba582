// Writes the seed corpus of the renderer's fuzz targets: packed maps and small outlines.
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <string>
#include <vector>

#include "render/or_intensity_map.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {
void write(const fs::path& dir, int n, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed" + std::to_string(n)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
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
    return 0;
}
