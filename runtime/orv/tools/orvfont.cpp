// orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]: writes the characters of a
// TrueType or OpenType face as a compact bitmap font, each strike rendered by FreeType (SIZES a
// comma-separated list, 12,16,24 by default; BITS 1, 4, 8, 16, 24 or 32, 8 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cbtf_writer.h"
#include "ztools/files.h"

namespace {

constexpr const char* kHelp =
    "usage: orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]\n"
    "Writes the characters of a TrueType or OpenType face IN.ttf as a compact bitmap font OUT, each\n"
    "strike rendered by FreeType. SIZES: comma-separated pixel sizes, 1 to 255 (default 12,16,24).\n"
    "BITS: 1, 4, 8, 16, 24 or 32 bits a pixel (default 8). packed: glyph images packed. palette:\n"
    "a palette for the colours. OUT is replaced only by a whole file. --help prints this.\n";

int usage() {
    std::fprintf(stderr, "orvfont: give encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette] (orvfont --help says more)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc < 5 || std::strcmp(argv[1], "encode") != 0) return usage();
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
    const std::string bytes = ztest::WriteCbtf(ztest::CbtfFromFreeType(argv[3], sizes, bits, packed, palette));
    std::string error;
    if (!ztools::writeWholeFile(argv[4], bytes.data(), bytes.size(), &error)) {
        std::fprintf(stderr, "orvfont: cannot write %s: %s\n", argv[4], error.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes, %zu strikes\n", argv[4], bytes.size(), sizes.size());
    return 0;
}
