// A minimal SFNT (TrueType/OpenType) rewriter for tests: reads a font file and writes it again
// without some of its tables, with a fresh table directory, padding and checksums.
#pragma once

#include <cstdint>
#include <initializer_list>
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

}  // namespace ztest
