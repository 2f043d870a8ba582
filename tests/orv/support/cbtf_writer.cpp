/*
 * Builds font files in the binary layout the engine reads, so tests can feed it fonts with chosen
 * properties. CbtfFromFreeType renders each code at each requested size through FreeType and
 * collects kerning into a CbtfFont. WriteCbtf then serialises that description into tables 0 to 7
 * behind a directory of id and offset entries, with every multi-byte value big-endian. Glyph
 * images go through the engine's own intensity map, so their bytes and optional packing match what
 * the engine expects. CbtfValueOfGrey converts 8-bit coverage into the pixel value for the chosen
 * depth and is used on the way in.
 */
#include "cbtf_writer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iterator>

#include "render/or_intensity_map.h"

namespace ztest {

namespace {

// Put8 keeps only the low byte, so -128 is written as 0x80. Put16 and Put32 write big-endian:
// 0x1234 becomes 0x12 then 0x34.
void Put8(std::string& s, int v) { s.push_back(static_cast<char>(v & 0xFF)); }
void Put16(std::string& s, int v) {
    Put8(s, v >> 8);
    Put8(s, v);
}
void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<int>(v >> 16));
    Put16(s, static_cast<int>(v & 0xFFFF));
}
// The image bytes of a glyph as the engine's map holds them, packed when asked and smaller.
std::string ImageOf(const CbtfGlyph& g, int bpp, bool palette, bool packed, int& packedLength) {
    // A glyph with no width or height has no image bytes, and its packed length is 0.
    packedLength = 0;
    if (g.width == 0 || g.height == 0) return {};
    OrvBase::TError r;
    // The low bits hold bpp - 1 (8 bits gives 7); the colour flag is added for palettes and depths
    // of 16 bits and more.
    std::uint32_t format = static_cast<std::uint32_t>(bpp - 1);
    if (bpp >= 16 || palette) format |= OrvRender::kMapColour;
    OrvRender::TIntensityMap* map = OrvRender::TIntensityMap::create(r, format, g.width, g.height,
                                                                     (g.width * bpp + 7) / 8, nullptr);
    // Zeroing the map first makes the padding bits past each row's last pixel zero.
    std::memset(map->data, 0, static_cast<std::size_t>(map->dataLength()));
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) map->setPixel({x, y}, g.pixels[static_cast<std::size_t>(y * g.width + x)], 0);
    // packedLength stays 0 unless packing succeeds, in which case the packed stride is recorded.
    // The bytes copied next are the packed ones only if that happened.
    if (packed && map->pack(r).code() == 0) packedLength = map->stride;
    std::string out(reinterpret_cast<const char*>(map->data), static_cast<std::size_t>(map->dataLength()));
    delete map;
    return out;
}

}  // namespace

std::string WriteCbtf(const CbtfFont& font, std::string* error) {
    const bool hasPalette = !font.palette.empty();
    // Every strike has one slot per code in font.codes, in that order; indexOf is used later only
    // to test which codes are present.
    const int glyphsPerStrike = static_cast<int>(font.codes.size());
    std::map<int, int> indexOf;
    for (int i = 0; i < glyphsPerStrike; ++i) indexOf[font.codes[static_cast<std::size_t>(i)]] = i;

    // Table 7 first: glyph records point into it.
    std::string t7;
    std::vector<int> recordAt;
    for (const auto& record : font.kerning) {
        // Records each kerning record's offset in t7. Layout: group count, then per group a range
        // count, a code count, first/end pairs, codes and a value byte.
        recordAt.push_back(static_cast<int>(t7.size()));
        Put8(t7, static_cast<int>(record.size()));
        for (const CbtfKernGroup& g : record) {
            Put8(t7, static_cast<int>(g.ranges.size()));
            Put8(t7, static_cast<int>(g.codes.size()));
            for (auto [first, end] : g.ranges) Put16(t7, first), Put16(t7, end);
            for (int c : g.codes) Put16(t7, c);
            Put8(t7, g.value);
        }
    }

    // Table 5 in 64 KiB segments, table 3 with the slots, thresholds where a segment starts.
    std::string t3, t5;
    std::vector<int> thresholds;
    for (std::size_t s = 0; s < font.strikes.size(); ++s) {
        for (int i = 0; i < glyphsPerStrike; ++i) {
            // Slots run strike by strike: with 100 codes, strike 1's fourth code is slot 103.
            const int slot = static_cast<int>(s) * glyphsPerStrike + i;
            auto it = font.strikes[s].glyphs.find(font.codes[static_cast<std::size_t>(i)]);
            if (it == font.strikes[s].glyphs.end()) {
                // Offset 1 in table 3 marks a code with no glyph in this strike.
                Put16(t3, 1);
                continue;
            }
            const CbtfGlyph& g = it->second;
            int packedLength;
            const std::string image = ImageOf(g, font.bitsPerPixel, hasPalette, font.packed, packedLength);
            std::string record;
            const bool kerned = g.kerning >= 0 && !font.kerning.empty();
            // A kerned glyph writes -128 here, and its real left value after the image, followed
            // by the offset of its kerning record. Other left values are clamped to -127 so that
            // -128 keeps that meaning.
            Put8(record, kerned ? -128 : std::max(g.left, -127));
            Put8(record, g.top);
            Put8(record, g.advance);
            Put8(record, g.width);
            Put8(record, g.height);
            Put16(record, packedLength);
            record += image;
            if (kerned) {
                Put8(record, g.left);
                Put16(record, recordAt[static_cast<std::size_t>(g.kerning)]);
            }
            // A record starts within 64 KiB of its segment (segment s at s x 65536); past that
            // a new segment starts at this slot (a threshold given twice skips a segment a large
            // record ran over).
            if (t5.size() - thresholds.size() * 0x10000 > 0xFFFF) {
                // Example: t5 at 0x10010 with no thresholds pushes this slot twice, which skips
                // segment 1, then pads t5 to 0x20000.
                do thresholds.push_back(slot);
                while (t5.size() > thresholds.size() * 0x10000);
                t5.resize(thresholds.size() * 0x10000, '\0');
            }
            const std::size_t segmentStart = thresholds.size() * 0x10000;
            // A record at offset 1 would read as missing, so one pad byte moves it to 2.
            if (t5.size() - segmentStart == 1) t5.push_back('\0');  // 1 means no glyph
            Put16(t3, static_cast<int>(t5.size() - segmentStart));
            t5 += record;
        }
    }

    // Table 4 counts the thresholds in one byte: 256 segments of 64 KiB at most.
    if (thresholds.size() > 255) {
        // The error counts one more segment than there are thresholds, since segment 0 starts at
        // slot 0 without one.
        if (error)
            *error = "the glyph images need " + std::to_string(thresholds.size() + 1) +
                     " segments of 64 KiB and the format holds 256";
        return {};
    }

    // With oneRecord set, every slot's offset in table 3 becomes zero.
    if (font.oneRecord) std::fill(t3.begin(), t3.end(), '\0');

    std::string t0, t1, t2, t4, t6;
    Put16(t0, 1);
    Put16(t0, 1);
    // The family name's length in units; the units themselves follow, two bytes each.
    Put16(t0, static_cast<int>(font.family.size()));
    Put16(t0, 8);
    for (char16_t u : font.family) Put16(t0, u);
    Put8(t1, font.weight);
    Put8(t1, font.styleFlags);
    Put8(t1, font.bitsPerPixel);
    Put16(t1, glyphsPerStrike);
    // Each strike record is a size byte, up to 10 metric bytes (no more than the record length
    // minus 1), and zeros from byte 11. A length of 12 gives 1 + 10 + 1 bytes.
    Put16(t2, font.strikeRecordLength);
    Put8(t2, static_cast<int>(font.strikes.size()));
    for (const CbtfStrike& s : font.strikes) {
        Put8(t2, s.size);
        for (int k = 0; k < 10 && k + 1 < font.strikeRecordLength; ++k) Put8(t2, s.metrics[k]);
        for (int k = 11; k < font.strikeRecordLength; ++k) Put8(t2, 0);
    }
    Put8(t4, static_cast<int>(thresholds.size()));
    Put16(t4, static_cast<int>(font.ranges.size()));
    for (int t : thresholds) Put16(t4, t);
    for (auto [first, end] : font.ranges) {
        // One bit per code in [first, end), highest bit first: code first + 9 sets 0x40 in byte 1.
        // count is the number of codes that are present.
        std::string bits(static_cast<std::size_t>(std::max(0, (end - first + 7) / 8)), '\0');
        int count = 0;
        for (int c = first; c < end; ++c)
            if (indexOf.count(c)) bits[static_cast<std::size_t>((c - first) / 8)] |= static_cast<char>(0x80 >> ((c - first) % 8)), ++count;
        Put16(t4, first);
        Put16(t4, end);
        Put16(t4, count);
        t4 += bits;
    }
    if (hasPalette) {
        Put8(t6, font.paletteWidth);
        // The entry count is stored minus 1, so 16 entries give 15.
        Put8(t6, static_cast<int>(font.palette.size()) - 1);
        for (std::uint32_t c : font.palette) Put32(t6, c);
    }

    // Table 5 comes last, after the optional 6 and 7, so the glyph data ends the file.
    std::vector<std::pair<int, const std::string*>> tables = {{0, &t0}, {1, &t1}, {2, &t2}, {3, &t3}, {4, &t4}};
    if (hasPalette) tables.push_back({6, &t6});
    if (!font.kerning.empty()) tables.push_back({7, &t7});
    tables.push_back({5, &t5});
    std::string out;
    Put32(out, 0x63627466);
    Put16(out, 10);
    Put16(out, font.version);
    Put16(out, 0);
    const std::size_t entries = tables.size() + font.extraDirectory.size();
    Put16(out, static_cast<int>(entries));
    // Table data starts after 6 bytes per directory entry (a 2-byte id and a 4-byte offset), extra
    // entries included.
    std::size_t at = out.size() + entries * 6;
    std::vector<std::size_t> offsets;
    for (auto& [id, t] : tables) {
        // An omitted table's offset is written as 0, but its bytes are still appended and at still
        // advances, so the offsets after it do not change.
        const bool omitted = std::find(font.omitTables.begin(), font.omitTables.end(), id) != font.omitTables.end();
        Put16(out, id);
        Put32(out, omitted ? 0 : static_cast<std::uint32_t>(at));
        at += t->size();
    }
    // Extra entries are written exactly as given and add no table bytes.
    for (auto [id, offset] : font.extraDirectory) Put16(out, id), Put32(out, offset);
    for (auto& [id, t] : tables) out += *t;
    return out;
}

std::uint32_t CbtfValueOfGrey(int grey, int bpp, bool palette) {
    // With a palette, the value is an index from 0 to 15, the grey's top four bits.
    if (palette) return static_cast<std::uint32_t>(grey >> 4);
    // Images of 16 bits and more are colours, drawn as they are: black ink over the white that
    // is the background of opaque colour images (16 and 24 bits), or black ink whose opacity is
    // the coverage (32 bits: transparency 255 - grey, and a blank pixel the invisible background
    // 0xFFFFFFFF).
    const int paper = 255 - grey;
    switch (bpp) {
        case 1: return grey ? 1 : 0;
        case 4: return static_cast<std::uint32_t>(grey >> 4);
        case 8: return static_cast<std::uint32_t>(grey);
        // 5-6-5 packing of the paper value: grey 0 gives paper 255 and 0xFFFF, grey 255 gives 0.
        case 16: return static_cast<std::uint32_t>((paper >> 3) << 11 | (paper >> 2) << 5 | (paper >> 3));
        case 24: return static_cast<std::uint32_t>(paper) * 0x010101u;
        // For 32 bits, grey 255 gives 0 (opaque black) and grey 128 gives 127 << 24.
        default: return grey ? static_cast<std::uint32_t>(paper) << 24 : 0xFFFFFFFFu;
    }
}

CbtfFont CbtfFromFreeType(const char* path, const std::vector<int>& sizes, int bpp, bool packed, bool palette,
                          int lastCode, int kernLast) {
    CbtfFont font;
    font.bitsPerPixel = bpp;
    font.packed = packed;
    // Index i: black ink at the opacity of the coverage i x 17 (entry 0 invisible).
    if (palette)
        for (std::uint32_t i = 0; i < 16; ++i) font.palette.push_back((255 - i * 17) << 24);
    std::ifstream in(path, std::ios::binary);
    // The whole file is read into bytes. FreeType reads a memory face in place, so bytes must
    // outlive face until FT_Done_Face.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                       &face);
    // Each byte of the family name becomes one char16_t unit.
    font.family.assign(face->family_name, face->family_name + std::strlen(face->family_name));
    FT_UInt index;
    // Walks the character map in ascending order up to lastCode; index 0 means no more characters.
    for (FT_ULong c = FT_Get_First_Char(face, &index); index && c <= static_cast<FT_ULong>(lastCode);
         c = FT_Get_Next_Char(face, c, &index))
        font.codes.push_back(static_cast<int>(c));
    // Ranges: one per 256-code block that has a glyph, cut to its first and last code.
    for (int c : font.codes) {
        // Example: codes 65, 66 and 300 give ranges [65, 67) and [300, 301).
        if (!font.ranges.empty() && font.ranges.back().first / 256 == c / 256)
            font.ranges.back().second = c + 1;
        else
            font.ranges.push_back({c, c + 1});
    }
    // 1 bpp without a palette asks FreeType for a monochrome rendering.
    const bool mono = bpp == 1 && !palette;
    for (int size : sizes) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
        CbtfStrike strike;
        strike.size = size;
        const FT_Size_Metrics& m = face->size->metrics;
        // FreeType metrics are in 1/64 pixel and are rounded up to whole pixels; the descender is
        // negative, so it is negated.
        const int asc = static_cast<int>((m.ascender + 63) >> 6), desc = static_cast<int>((-m.descender + 63) >> 6);
        const std::uint8_t metrics[10] = {static_cast<std::uint8_t>(asc), static_cast<std::uint8_t>(asc),
                                          static_cast<std::uint8_t>(desc), static_cast<std::uint8_t>(desc),
                                          static_cast<std::uint8_t>(std::max(1, size / 10)), 1,
                                          static_cast<std::uint8_t>(size / 5), 0,
                                          static_cast<std::uint8_t>(size / 3),
                                          static_cast<std::uint8_t>(std::min(255L, (m.max_advance + 63) >> 6))};
        std::memcpy(strike.metrics, metrics, 10);
        for (int c : font.codes) {
            // A code FreeType cannot load gets no glyph in this strike, and WriteCbtf then writes
            // its missing-glyph offset.
            if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_RENDER | (mono ? FT_LOAD_TARGET_MONO : 0))) continue;
            const FT_GlyphSlot slot = face->glyph;
            CbtfGlyph g;
            g.left = std::clamp(slot->bitmap_left, -127, 127);
            g.top = std::clamp(-slot->bitmap_top, -128, 127);
            // The advance is rounded to the nearest pixel and clamped to a signed byte.
            g.advance = std::clamp(static_cast<int>((slot->advance.x + 32) >> 6), -128, 127);
            g.width = static_cast<int>(std::min(255u, slot->bitmap.width));
            g.height = static_cast<int>(std::min(255u, slot->bitmap.rows));
            for (int y = 0; y < g.height; ++y)
                for (int x = 0; x < g.width; ++x) {
                    const unsigned char* row = slot->bitmap.buffer + y * slot->bitmap.pitch;
                    // Monochrome rows hold one bit per pixel, highest bit first, expanded to 0 or
                    // 255; grey rows hold one byte per pixel.
                    const int grey = slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x / 8] >> (7 - x % 8)) & 1) * 255
                                                                                    : row[x];
                    // Pixels are stored row by row, the order ImageOf reads them.
                    g.pixels.push_back(CbtfValueOfGrey(grey, bpp, palette));
                }
            strike.glyphs[c] = std::move(g);
        }
        font.strikes.push_back(std::move(strike));
    }
    // Kerning at the largest strike: each left glyph's partners grouped by value.
    if (!sizes.empty() && FT_HAS_KERNING(face)) {
        // Kerning is measured at the last size given.
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(sizes.back()));
        std::vector<int> kernable;
        for (int c : font.codes)
            if (c <= kernLast) kernable.push_back(c);
        for (int left : kernable) {
            std::map<int, std::vector<int>> byValue;
            for (int right : kernable) {
                FT_Vector v{};
                FT_Get_Kerning(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(left)),
                               FT_Get_Char_Index(face, static_cast<FT_ULong>(right)), FT_KERNING_DEFAULT, &v);
                // Kerning in 1/64 pixel is rounded to whole pixels, and pairs that round to zero
                // are dropped.
                const int px = static_cast<int>(std::lround(v.x / 64.0));
                if (px) byValue[px].push_back(right);
            }
            // The group count is a single byte, so a left glyph with more than 255 distinct
            // values, or with none, gets no record.
            if (byValue.empty() || byValue.size() > 255) continue;
            std::vector<CbtfKernGroup> record;
            for (auto& [value, rights] : byValue) {
                CbtfKernGroup g;
                g.value = value;
                // Runs of three or more consecutive codes become ranges.
                for (std::size_t i = 0; i < rights.size();) {
                    std::size_t j = i;
                    while (j + 1 < rights.size() && rights[j + 1] == rights[j] + 1) ++j;
                    if (j - i >= 2)
                        g.ranges.push_back({rights[i], rights[j] + 1});
                    else
                        for (std::size_t k = i; k <= j; ++k) g.codes.push_back(rights[k]);
                    i = j + 1;
                }
                // Counts are single bytes, so a group over 255 ranges or codes is dropped.
                if (g.ranges.size() > 255 || g.codes.size() > 255) continue;
                record.push_back(std::move(g));
            }
            for (CbtfStrike& s : font.strikes) {
                auto it = s.glyphs.find(left);
                // The index given is that of the record pushed just below, and it applies to this
                // code's glyph in every strike.
                if (it != s.glyphs.end()) it->second.kerning = static_cast<int>(font.kerning.size());
            }
            font.kerning.push_back(std::move(record));
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return font;
}

}  // namespace ztest
