// orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]: writes the characters of a
// TrueType or OpenType face as a compact bitmap font, each strike rendered by FreeType (SIZES a
// comma-separated list, 12,16,24 by default; BITS 1, 4, 8, 16, 24 or 32, 8 by default).
// orvfont encode sff4 IN.ttf OUT: writes its outlines as a scalable SFF4 font.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cbtf_writer.h"
#include "sff4_encoder.h"
#include "ztools/files.h"

namespace {

constexpr const char* kHelp =
    "usage: orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]\n"
    "       orvfont encode sff4 IN.ttf OUT\n"
    "Writes the characters of a TrueType or OpenType face IN.ttf as a compact bitmap font OUT, each\n"
    "strike rendered by FreeType. SIZES: comma-separated pixel sizes, 1 to 255 (default 12,16,24).\n"
    "BITS: 1, 4, 8, 16, 24 or 32 bits a pixel (default 8); 16 and more are colour images, black ink\n"
    "over white (32 bits: over nothing). packed: glyph images packed. palette: 8-bit indices into\n"
    "16 entries of black ink. OUT is replaced only by a whole file. --help prints this.\n"
    "sff4: the outlines of the face's characters up to U+FFFE on SFF4's 128-unit grid (em 105,\n"
    "baseline 23 units up), with its kerning; characters that do not fit the grid are counted and\n"
    "left out.\n";

int usage() {
    std::fprintf(stderr, "orvfont: give encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette], or encode sff4 IN.ttf OUT "
                         "(orvfont --help says more)\n");
    return 2;
}

bool writeOut(const char* path, const std::string& bytes) {
    std::string error;
    if (!ztools::writeWholeFile(path, bytes.data(), bytes.size(), &error)) {
        std::fprintf(stderr, "orvfont: cannot write %s: %s\n", path, error.c_str());
        return false;
    }
    return true;
}

int encodeSff4(const char* in, const char* out) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library)) return 1;
    if (FT_New_Face(library, in, 0, &face)) {
        std::fprintf(stderr, "orvfont: %s: not a face FreeType reads\n", in);
        FT_Done_FreeType(library);
        return 1;
    }
    std::vector<int> codes;
    FT_UInt index = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        if (c <= 0xFFFE) codes.push_back(static_cast<int>(c));
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(face, codes);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (!writeOut(out, encoded.bytes)) return 1;
    std::printf("%s: %zu bytes, %zu glyphs, %d left out\n", out, encoded.bytes.size(), encoded.glyphs.size(),
                encoded.skipped);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc < 5 || std::strcmp(argv[1], "encode") != 0) return usage();
    if (std::strcmp(argv[2], "sff4") == 0) return argc == 5 ? encodeSff4(argv[3], argv[4]) : usage();
    if (std::strcmp(argv[2], "cbtf") != 0) {
        std::fprintf(stderr, "orvfont: %s: no encoder for this format\n", argv[2]);
        return 2;
    }
    std::vector<int> sizes;
    std::stringstream list(argc > 5 ? argv[5] : "12,16,24");
    for (std::string item; std::getline(list, item, ',');) {
        const int size = std::atoi(item.c_str());
        if (size < 1 || size > 255) return usage();
        sizes.push_back(size);
    }
    const int bits = argc > 6 ? std::atoi(argv[6]) : 8;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return usage();
    bool packed = false, palette = false;
    for (int i = 7; i < argc; ++i) {
        if (std::strcmp(argv[i], "packed") == 0)
            packed = true;
        else if (std::strcmp(argv[i], "palette") == 0)
            palette = true;
        else
            return usage();
    }
    // The renderer draws palette indices from 8-bit images only (deeper images are colours).
    if (palette && bits != 8) {
        std::fprintf(stderr, "orvfont: palette: needs BITS 8\n");
        return 2;
    }
    std::string error;
    const std::string bytes = ztest::WriteCbtf(ztest::CbtfFromFreeType(argv[3], sizes, bits, packed, palette), &error);
    if (bytes.empty()) {
        std::fprintf(stderr, "orvfont: %s: %s (fewer sizes or characters, or packed)\n", argv[4], error.c_str());
        return 1;
    }
    if (!writeOut(argv[4], bytes)) return 1;
    std::printf("%s: %zu bytes, %zu strikes\n", argv[4], bytes.size(), sizes.size());
    return 0;
}
