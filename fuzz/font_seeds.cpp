// Writes the seed corpus of the font format fuzz targets: small CBTF fonts from DejaVu at several
// depths (packed, palette, kerning) and a large one whose slots all name one image, TrueType
// faces for the FreeType target, and the files of fixtures/<target>/ as they are.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "seed_file.h"
#include "cbtf_writer.h"
#include "sff4_encoder.h"
#include "sff4_writer.h"

namespace fs = std::filesystem;

namespace {
using zseeds::write;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    const char* sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    int n = 0;
    for (int bpp : {1, 4, 8, 32})
        for (bool packed : {false, true})
            write(root / "font_cbtf_fuzz", n++,
                  ztest::WriteCbtf(ztest::CbtfFromFreeType(sans, {7, 16}, bpp, packed, false, 0x7E, 0x7E)));
    write(root / "font_cbtf_fuzz", n++, ztest::WriteCbtf(ztest::CbtfFromFreeType(sans, {9}, 8, true, true, 0x5A, 0x5A)));
    {
        // 16 strikes of 1024 codes whose every slot names one 255 x 255 palette image: its load
        // must read that image once (creating every glyph took minutes).
        ztest::CbtfFont f;
        f.palette = {0xFF000000u, 0x00FFFFFFu};
        f.ranges = {{0x20, 0x420}};
        for (int c = 0x20; c < 0x420; ++c) f.codes.push_back(c);
        f.strikes.resize(16);
        for (int s = 0; s < 16; ++s) f.strikes[static_cast<std::size_t>(s)].size = 8 + s;
        ztest::CbtfGlyph& g = f.strikes[0].glyphs[0x41];
        g.width = g.height = 255;
        g.pixels.assign(255 * 255, 1);
        f.oneRecord = true;
        write(root / "font_cbtf_fuzz", n++, ztest::WriteCbtf(f));
    }
    {
        ztest::Sff4 f;
        f.ranges = {{0x41, 0x5B, {0x41, 0x42, 0x45, 0x5A}}, {0x4E00, 0x4E10, {0x4E00, 0x4E0F}}};
        f.thresholds = {0x4E00};
        write(root / "font_sff4_fuzz", n++, f.write());
        ztest::Put16(f.t6, 4), ztest::Put16(f.t6, 2), ztest::Put8(f.t6, 1);
        ztest::Put16(f.t6, 0x41), ztest::Put16(f.t6, 0x42), ztest::Put16(f.t6, 3), ztest::Put8(f.t6, 0);
        ztest::Put16(f.t11, 1), ztest::Put16(f.t11, 0x41), ztest::Put16(f.t11, 0x50), ztest::Put32(f.t11, 7);
        f.faceHeader = f.faceHeader.substr(0, 14);
        write(root / "font_sff4_fuzz", n++, f.write());
    }
    // SFF4 from FreeType's outlines: DejaVu's capitals with kerning, and a few Han and Hangul.
    {
        FT_Library library = nullptr;
        FT_Face face = nullptr;
        if (!FT_Init_FreeType(&library)) {
            if (!FT_New_Face(library, sans, 0, &face)) {
                std::vector<int> codes;
                for (int c = 0x41; c <= 0x5A; ++c) codes.push_back(c);
                write(root / "font_sff4_fuzz", n++, ztest::EncodeSff4(face, codes).bytes);
                FT_Done_Face(face);
            }
            if (!FT_New_Face(library, "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", 0, &face)) {
                write(root / "font_sff4_fuzz", n++, ztest::EncodeSff4(face, {0x4E00, 0x4E8C, 0x6C34, 0xAC00}).bytes);
                FT_Done_Face(face);
            }
            FT_Done_FreeType(library);
        }
    }
    // Page pool: a base size, then reads {file, offset / 7, length}, a purge (0xF...) and a
    // released file (0xE...).
    const std::string pool[] = {
        std::string("\x05\x00" "\x00\x01\x00\x00\x10\x00" "\x00\x02\x02\x48\x00\x40" "\xF0\x00\x00\x00\x00\x00"
                    "\x00\x01\x00\x00\x10\x00" "\xE0\x01\x00\x00\x00\x00" "\x00\x01\x00\x10\x4E\x20", 38),
        std::string("\x00\x00" "\x00\x00\x00\x00\x00\x10" "\x00\x08\x09\x00\x4E\x20", 14)};
    for (const std::string& p : pool) write(root / "font_pool_fuzz", n++, p);
    // Kept inputs: an SFF4 glyph of 150 ems at 11 pixels (its image and strokes cost most of a
    // second before such glyphs were refused).
    for (const char* target : {"font_cbtf_fuzz", "font_freetype_fuzz", "font_sff4_fuzz"}) {
        std::error_code none;
        const fs::path dir = fs::path(ZEPHRIN_FUZZ_FIXTURES) / target;
        if (!fs::is_directory(dir, none)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "fuzz seeds: cannot read %s\n", entry.path().c_str());
                return 1;
            }
            write(root / target, n++, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
    }
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"}) {
        std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        write(root / "font_freetype_fuzz", n++, std::string(1, '\0') + bytes);
        write(root / "font_freetype_fuzz", n++, std::string(1, '\1') + bytes);
    }
    return 0;
}
