// FreeType tied to the engine: the library on the engine allocator with a fixed set of modules,
// faces opened from memory or from a stream only (never by path), and emboldening with a strength
// the caller chooses.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

namespace OrvRender {

// A FreeType library whose every allocation goes through the current engine allocator (which
// must exist), with the ten modules: autofitter, truetype, type1, cff, psaux, psnames, pshinter,
// raster1, sfnt, smooth. Error 7 when the memory record cannot be made. The memory record comes
// back beside the library: it is released after it.
FT_Error FreeTypeInit(FT_Library* library, FT_Memory* memory);
// Releases the library and then its memory record; nothing for a null library.
FT_Error FreeTypeDone(FT_Library library, FT_Memory memory);

// The memory record over the current engine allocator, or null.
FT_Memory FreeTypeNewMemory();
void FreeTypeDoneMemory(FT_Memory memory);

// FreeType 2.12 does not survive every failed allocation: when one of the first allocations of a
// first hinted glyph load fails and the next ones succeed, the load (or the next one) writes
// through a null pointer. While a latch on a memory record (made by FreeTypeNewMemory) lives, the
// first failed allocation makes every later one fail too, as an exhausted heap would, so FreeType
// gives up at once with its out-of-memory error; tripped() tells that an allocation failed, even
// where FreeType went on without it (the caller then takes the work as failed for want of memory).
class TFreeTypeAllocationLatch {
public:
    explicit TFreeTypeAllocationLatch(FT_Memory memory);
    ~TFreeTypeAllocationLatch();
    TFreeTypeAllocationLatch(const TFreeTypeAllocationLatch&) = delete;
    TFreeTypeAllocationLatch& operator=(const TFreeTypeAllocationLatch&) = delete;
    bool tripped() const;

private:
    FT_Memory memory_;
    bool trippedBefore_;
};

// Emboldens a loaded outline or bitmap slot by factor (16.16 of the em): strength s in 26.6 is
// the em at the slot's size times the factor; outlines widen by 2s on both axes, bitmaps by s in
// whole pixels (at least one pixel horizontally); the metrics grow to match.
FT_Error FreeTypeEmbolden(FT_GlyphSlot slot, FT_Fixed factor);

}  // namespace OrvRender
