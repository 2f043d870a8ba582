// The Thai shaper: a consonant with its stacked vowel and tone marks as one cluster of at most
// four glyphs, SARA AM split, marks moved clear of tall consonants and descenders removed.
#pragma once

#include <cstdint>

#include "render/or_shaper.h"

namespace OrvRender {

extern const std::uint8_t thaiClassTable[30];      // classes of U+0E31-U+0E4E
extern const std::uint16_t thaiFollowMatrix[12];   // row: last class; bit 0x8000 >> class: may follow
extern const std::uint8_t thaiBaseShiftTable[26];  // (character - U+0E00, value) pairs, 0 0 at the end
extern const std::uint8_t thaiMarkShiftTable[12];

class TThaiShaper : public OrvBase::Root, public MShaper {
public:
    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster&) override {}

private:
    struct TEntry {
        std::uint16_t character;
        std::uint8_t thaiClass;
        std::uint8_t state;
    };
    bool offer(std::uint16_t c);
    TEntry entries_[4] = {};
    int count_ = 0;
};

}  // namespace OrvRender
