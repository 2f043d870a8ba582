// The compact Unicode 5.1 tables behind TChar (generated into sl_unicode_data.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrvBase::UnicodeData {

// One range of code points with one 16-bit property code; end is exclusive.
struct TPropertyRange {
    std::uint32_t end;
    std::uint16_t code;
    std::uint16_t zero;
};

struct TCasePair {
    std::uint32_t from;
    std::uint32_t to;
};

// {code point, a, b}: a > 31 is a canonical decomposition into a (and b when not 0); a <= 31
// is a compatibility decomposition of a code points from index b of kDecompositionSequences.
struct TDecomposition {
    std::uint16_t codePoint;
    std::uint16_t a;
    std::uint16_t b;
};

struct TDirectionRange {
    std::uint16_t start;
    std::uint16_t end;  // exclusive
    std::uint32_t classBit;
};

struct TMirrorPair {
    std::uint16_t codePoint;
    std::uint16_t mirrored;
};

struct TScriptRange {
    std::uint32_t end;  // exclusive
    std::uint32_t script;
};

struct TPrivateScript {
    std::uint16_t last;
    std::uint16_t script;
};

struct TJoiningRange {
    std::uint16_t first;
    std::uint16_t last;
    const std::uint32_t* set1;  // one bit per code point from first
    const std::uint32_t* set2;
};

extern const TPropertyRange kPropertyRanges[];
extern const std::size_t kPropertyRangeCount;
extern const TCasePair kLowerExceptions[10];
extern const TCasePair kUpperExceptions[8];
extern const TDecomposition kDecompositions[];
extern const std::size_t kDecompositionCount;
extern const std::uint16_t kDecompositionSequences[];
extern const std::uint16_t kCompositionIndex[];
extern const std::size_t kCompositionCount;
extern const TDirectionRange kDirections[];
extern const std::size_t kDirectionCount;
extern const TMirrorPair kMirrors[];
extern const TScriptRange kScripts[];
extern const std::size_t kScriptCount;
extern const TPrivateScript kPrivateScripts[28];
extern const TCasePair kSpacingForms[27];
extern const TCasePair kFoldingLetters[12];
extern const TJoiningRange kJoiningRanges[5];
extern const std::uint16_t kSpecialCasing[119][11];

}  // namespace OrvBase::UnicodeData
