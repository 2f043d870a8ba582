// orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]: writes the characters of a
// TrueType or OpenType face as a compact bitmap font, each strike rendered by FreeType (SIZES a
// comma-separated list, 12,16,24 by default; BITS 1, 4, 8, 16, 24 or 32, 8 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cbtf_writer.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: orvfont encode cbtf IN.ttf OUT [SIZES] [BITS] [packed] [palette]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::ofstream out(argv[4], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "orvfont: cannot write %s\n", argv[4]);
        return 1;
    }
    std::printf("%s: %zu bytes, %zu strikes\n", argv[4], bytes.size(), sizes.size());
    return 0;
}
