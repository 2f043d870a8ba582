// The break iterator's class tables (generated into sl_break_data.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrvBase::BreakData {

// A run of code points of one class; end is exclusive (code points past the last run take the
// kind's default class).
struct TClassRange {
    std::uint16_t end;
    std::uint16_t cls;
};

struct TSentencePair {
    std::uint16_t codePoint;
    std::uint16_t cls;
};

extern const TClassRange kCharacterClasses[];
extern const std::size_t kCharacterClassCount;
extern const TClassRange kWordClasses[];
extern const std::size_t kWordClassCount;
// Line classes: kLineClasses[kLineIndex[cp >> 8] + (cp & 0xFF)].
extern const std::uint16_t kLineIndex[256];
extern const std::uint8_t kLineClasses[];
// Sentence classes that the general category does not give, ascending by code point.
extern const TSentencePair kSentencePairs[];
extern const std::size_t kSentencePairCount;

}  // namespace OrvBase::BreakData
