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
#include "ztools/output.h"

namespace {

// Command-line encoder that turns a TrueType or OpenType face into a font file. main checks the
// arguments in a fixed order and stops at the first bad one. For sff4 it hands the face's
// character codes up to U+FFFE to EncodeSff4. For cbtf it parses SIZES, BITS and the trailing
// words, passes them to CbtfFromFreeType and has WriteCbtf serialise the result. Both paths first
// check with readableFace that FreeType opens the file and finds a family name, and both write
// through writeOut, which reports a failure on stderr.
constexpr const char* kHelp =
    "usage: orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]\n"
    "       orvfont encode sff4 IN.ttf OUT\n"
    "Writes the characters of a TrueType or OpenType face IN.ttf as a compact bitmap font OUT, each\n"
    "strike rendered by FreeType. SIZES: comma-separated pixel sizes, 1 to 255 (default 12,16,24).\n"
    "BITS: 1, 4, 8, 16, 24 or 32 bits a pixel (default 8); 16 and more are colour images, black ink\n"
    "over white (32 bits: over nothing). packed: glyph images packed. palette: 8-bit indices into\n"
    "16 entries of black ink. OUT is replaced only by a whole file. --help prints this.\n"
    "sff4: the outlines of the face's characters up to U+FFFE on SFF4's 128-unit grid (em 105,\n"
    "baseline 23 units up), with its kerning; a glyph reaching past the grid is a component moved\n"
    "onto it; glyphs with cubic curves, or past the format's 64 KiB of component shapes, are\n"
    "counted and left out.\n";

// Printed through usageError when the first argument is not encode.
constexpr const char* kCommands = "give encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette], or encode sff4 IN.ttf OUT";

// Whether `path` is a font FreeType reads, with a family name; false with one line said.
bool readableFace(const char* path) {
    // The whole file is read first, so a missing or unreadable file is told apart from one
    // FreeType refuses.
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ztools::readWholeFile(path, &bytes, &error)) {
        std::fprintf(stderr, "orvfont: %s: %s\n", path, error.c_str());
        return false;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library)) return false;
    // FreeType reads from bytes without copying them, so the face is released before bytes goes
    // out of scope.
    const bool opened = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0;
    const bool named = opened && face->family_name != nullptr;
    if (opened) FT_Done_Face(face);
    FT_Done_FreeType(library);
    // A failed FT_Init_FreeType returns false with no message.
    if (!named)
        std::fprintf(stderr, "orvfont: %s: %s\n", path, opened ? "the face has no family name" : "not a face FreeType reads");
    return named;
}

// Writes through writeWholeFile; returns false with the reason on stderr.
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
    // readableFace opens the file once to report a bad face; FT_New_Face then opens it again by
    // path for encoding.
    if (!readableFace(in) || FT_Init_FreeType(&library)) return 1;
    if (FT_New_Face(library, in, 0, &face)) {
        std::fprintf(stderr, "orvfont: %s: not a face FreeType reads\n", in);
        FT_Done_FreeType(library);
        return 1;
    }
    std::vector<int> codes;
    FT_UInt index = 0;
    // FT_Get_First_Char and FT_Get_Next_Char give glyph index 0 when no character is left, which
    // ends the loop; codes above U+FFFE are skipped.
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        if (c <= 0xFFFE) codes.push_back(static_cast<int>(c));
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(face, codes);
    // The face and library are released before writing, since only encoded is needed from here on.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (!writeOut(out, encoded.bytes)) return 1;
    std::printf("%s: %zu bytes, %zu glyphs, %d left out\n", out, encoded.bytes.size(), encoded.glyphs.size(),
                encoded.skipped);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("orvfont");
    // Help is given only when it is the sole argument.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Any argument firstOption reports is refused before the command is read.
    if (const char* option = ztools::firstOption(argc, argv)) return ztools::usageError(std::string("unknown option ") + option);
    if (argc < 2 || std::strcmp(argv[1], "encode") != 0) return ztools::usageError(kCommands);
    if (argc < 3) return ztools::usageError("encode needs a format: cbtf or sff4");
    if (std::strcmp(argv[2], "sff4") != 0 && std::strcmp(argv[2], "cbtf") != 0)
        return ztools::usageError(std::string("no encoder for the format ") + argv[2] + " (cbtf or sff4)");
    if (argc < 5) return ztools::usageError(std::string("encode ") + argv[2] + " needs IN.ttf and OUT");
    // sff4 takes exactly IN and OUT; a sixth argument is named in the error.
    if (std::strcmp(argv[2], "sff4") == 0)
        return argc == 5 ? encodeSff4(argv[3], argv[4]) : ztools::usageError(std::string("encode sff4 takes no ") + argv[5]);
    std::vector<int> sizes;
    const std::string sizeList = argc > 5 ? argv[5] : "12,16,24";
    std::stringstream list(sizeList);
    // An empty list or a trailing comma is refused up front, since getline yields no empty last
    // item. An empty item in the middle, such as 12,,16, fails in the loop.
    bool sizesRead = !sizeList.empty() && sizeList.back() != ',';
    for (std::string item; sizesRead && std::getline(list, item, ',');) {
        char* end = nullptr;
        const long size = std::strtol(item.c_str(), &end, 10);
        // A size counts only if the whole item is digits giving 1 to 255; 12x and 300 both end the
        // loop with sizesRead false.
        sizesRead = !item.empty() && *end == 0 && size >= 1 && size <= 255;
        sizes.push_back(static_cast<int>(size));
    }
    if (!sizesRead)
        return ztools::usageError("SIZES takes pixel sizes from 1 to 255 with commas between, not \"" + sizeList + "\"");
    const std::string bitsText = argc > 6 ? argv[6] : "8";
    // Only the exact texts listed are accepted, so 08 or 8.0 give 0 and are refused.
    const int bits = bitsText == "1" || bitsText == "4" || bitsText == "8" || bitsText == "16" || bitsText == "24" ||
                             bitsText == "32"
                         ? std::atoi(bitsText.c_str())
                         : 0;
    if (bits == 0) return ztools::usageError("BITS takes 1, 4, 8, 16, 24 or 32, not \"" + bitsText + "\"");
    bool packed = false, palette = false;
    // packed and palette are read from the seventh argument on, so SIZES and BITS must come before
    // them. For example, encode cbtf in out packed reads packed as SIZES and fails.
    for (int i = 7; i < argc; ++i) {
        if (std::strcmp(argv[i], "packed") == 0)
            packed = true;
        else if (std::strcmp(argv[i], "palette") == 0)
            palette = true;
        else
            return ztools::usageError(std::string(argv[i]) + ": neither packed nor palette");
    }
    // The renderer draws palette indices from 8-bit images only (deeper images are colours).
    if (palette && bits != 8) return ztools::usageError("palette: needs BITS 8");
    if (!readableFace(argv[3])) return 1;
    std::string error;
    const std::string bytes = ztest::WriteCbtf(ztest::CbtfFromFreeType(argv[3], sizes, bits, packed, palette), &error);
    // An empty result is WriteCbtf's sign of failure, with the reason in error.
    if (bytes.empty()) {
        std::fprintf(stderr, "orvfont: %s: %s (fewer sizes or characters, or packed)\n", argv[4], error.c_str());
        return 1;
    }
    if (!writeOut(argv[4], bytes)) return 1;
    // The strike count printed is the number of sizes asked for.
    std::printf("%s: %zu bytes, %zu strikes\n", argv[4], bytes.size(), sizes.size());
    return 0;
}
