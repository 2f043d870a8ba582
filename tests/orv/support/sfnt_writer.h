// A minimal SFNT (TrueType/OpenType) rewriter for tests: reads a font file and writes it again
// without some of its tables or with some replaced, with a fresh table directory, padding and
// checksums; and small 'name' and 'cmap' tables to put in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace ztest {

// The whole file, or empty when it cannot be read.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
// Tags of the tables in an SFNT file, in directory order; empty when it is not one.
std::vector<std::string> SfntTableTags(const std::vector<std::uint8_t>& font);
// The font without the tables whose tags are listed; empty when the input is not an SFNT file.
std::vector<std::uint8_t> DropSfntTables(const std::vector<std::uint8_t>& font,
                                         std::initializer_list<const char*> tags);
// The font with the listed tables put in (replacing those of the same tag); empty when the input
// is not an SFNT file.
std::vector<std::uint8_t> ReplaceSfntTables(const std::vector<std::uint8_t>& font,
                                            const std::map<std::string, std::vector<std::uint8_t>>& tables);
// A 'name' table of Windows Unicode records: family (1), style (2) and full name (4); ASCII input.
std::vector<std::uint8_t> SfntNameTable(const std::string& family, const std::string& style);
// A 'cmap' table with one Windows Unicode (3,1) format 4 subtable mapping each code to its glyph.
std::vector<std::uint8_t> SfntCmapTable(const std::map<std::uint16_t, std::uint16_t>& map);

}  // namespace ztest
