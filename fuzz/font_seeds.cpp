// Writes the seed corpus of the font format fuzz targets: small CBTF fonts from DejaVu at several
// depths (packed, palette, kerning), and TrueType faces for the FreeType target.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cbtf_writer.h"

namespace fs = std::filesystem;

namespace {
void write(const fs::path& dir, int n, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed" + std::to_string(n)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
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
    // Page pool: a base size, then reads {file, offset / 7, length}, a purge (0xF...) and a
    // released file (0xE...).
    const std::string pool[] = {
        std::string("\x05\x00" "\x00\x01\x00\x00\x10\x00" "\x00\x02\x02\x48\x00\x40" "\xF0\x00\x00\x00\x00\x00"
                    "\x00\x01\x00\x00\x10\x00" "\xE0\x01\x00\x00\x00\x00" "\x00\x01\x00\x10\x4E\x20", 38),
        std::string("\x00\x00" "\x00\x00\x00\x00\x00\x10" "\x00\x08\x09\x00\x4E\x20", 14)};
    for (const std::string& p : pool) write(root / "font_pool_fuzz", n++, p);
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"}) {
        std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        write(root / "font_freetype_fuzz", n++, std::string(1, '\0') + bytes);
        write(root / "font_freetype_fuzz", n++, std::string(1, '\1') + bytes);
    }
    return 0;
}
