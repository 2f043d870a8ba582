// A compact bitmap font writer for tests, seeds and benchmarks, and the font it writes made from
// a FreeType face: strikes rendered by FreeType (1 to 32 bits, a palette), glyph images packed or
// not, coverage ranges, 64 KiB segments, and kerning groups from FreeType's kerning.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ztest {

struct CbtfGlyph {
    int left = 0, top = 0, advance = 0, width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // width x height values, rows top down
    int kerning = -1;                   // index of its kerning record, or none
};

struct CbtfStrike {
    int size = 0;
    std::uint8_t metrics[10] = {};
    std::map<int, CbtfGlyph> glyphs;  // by code point; a covered code missing here has no slot
};

// One kerning record: groups of {ranges [first, end), codes, value in pixels}.
struct CbtfKernGroup {
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> codes;
    int value = 0;
};

struct CbtfFont {
    std::u16string family = u"Test";
    int weight = 64;
    int styleFlags = 0;
    int bitsPerPixel = 8;
    bool packed = false;
    std::vector<std::pair<int, int>> ranges;  // covered [first, end), ascending
    std::vector<int> codes;                    // covered code points, ascending
    std::vector<CbtfStrike> strikes;           // ascending sizes
    std::vector<std::uint32_t> palette;        // none when empty
    std::vector<std::vector<CbtfKernGroup>> kerning;
    // Switches that break the format's rules.
    int version = 2;
    int strikeRecordLength = 11;
    int paletteWidth = 32;
    std::vector<int> omitTables;
    std::vector<std::pair<int, std::uint32_t>> extraDirectory;  // more {id, offset} entries
    bool oneRecord = false;  // every slot of every strike names the first record of table 5
};

// The file, or nothing (with the reason in error) when the glyph data is more than the format
// addresses.
std::string WriteCbtf(const CbtfFont& font, std::string* error = nullptr);

// The characters of a FreeType face up to lastCode as a CBTF font: each strike rendered by
// FreeType (mono for 1 bit, grey coverage at 4 and 8 bits; at 16 and more, colours: black ink
// over white, at 32 bits black at the coverage's opacity; with a palette, grey >> 4 as the index
// into 16 entries of black at growing opacity), kerning from FreeType's kerning rounded to
// pixels among the codes up to kernLast.
CbtfFont CbtfFromFreeType(const char* path, const std::vector<int>& sizes, int bitsPerPixel, bool packed,
                          bool palette, int lastCode = 0xFFFF, int kernLast = 0x24F);

// A depth's value of an 8-bit grey (as the writer stores FreeType's greys).
std::uint32_t CbtfValueOfGrey(int grey, int bitsPerPixel, bool palette);

}  // namespace ztest
