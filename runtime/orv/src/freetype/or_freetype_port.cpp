// FreeType's library, memory and emboldening over the engine.
#include "render/or_freetype_port.h"

#include FT_BITMAP_H
#include FT_MODULE_H
#include FT_OUTLINE_H

#include <climits>
#include <cstring>

#include "base/sl_globals.h"
#include "zlibc/heap_marks.h"

namespace OrvRender {

namespace {

// The memory record with the latch's state behind FreeType's part.
struct TMemoryRecord {
    // rec must stay the first member, because RecordOf casts the FT_Memory pointer straight back
    // to the record.
    FT_MemoryRec_ rec;
    int latches;   // latches alive
    bool tripped;  // an allocation failed while one lived
};

TMemoryRecord& RecordOf(FT_Memory memory) { return *reinterpret_cast<TMemoryRecord*>(memory); }

void* memAlloc(FT_Memory memory, long size) {
    // The allocator takes an int, so zero, negative and larger sizes fail.
    if (size <= 0 || size > INT_MAX) return nullptr;
    TMemoryRecord& record = RecordOf(memory);
    // Once an allocation has failed under a live latch, every later allocation fails until the
    // last latch ends.
    if (record.latches > 0 && record.tripped) return nullptr;
    void* block = static_cast<OrvBase::MAllocator*>(memory->user)->alloc(static_cast<int>(size));
    if (!block && record.latches > 0) record.tripped = true;
    return block;
}

void memFree(FT_Memory memory, void* block) { static_cast<OrvBase::MAllocator*>(memory->user)->free(block); }

void* memRealloc(FT_Memory memory, long current, long wanted, void* block) {
    // Shrinking or keeping the size returns the same block and only reports the new size to
    // heapmarks.
    if (current >= wanted) {
        if (block && wanted >= 0)
            zlibc::heapmarks::shrunkInPlace(block, static_cast<std::size_t>(current), static_cast<std::size_t>(wanted));
        return block;
    }
    // Growth goes through memAlloc so the latch rules apply, and on failure the old block is left
    // intact.
    void* grown = memAlloc(memory, wanted);
    if (!grown) return nullptr;
    if (block && current > 0) std::memcpy(grown, block, static_cast<std::size_t>(current));
    memFree(memory, block);
    return grown;
}

// A library keeps autofitter, truetype, type1, cff, psaux, psnames, pshinter, raster1, sfnt and
// smooth: FreeType's default set loses the others.
constexpr const char* kDropped[] = {"t1cid", "type42", "pfr",     "winfonts", "pcf",   "bdf",
                                    "gxvalid", "otvalid", "sdf", "bsdf",     "ot-svg"};

}  // namespace

FT_Memory FreeTypeNewMemory() {
    OrvBase::MAllocator* allocator = OrvBase::CurrentAllocator();
    OrvBase::assertMemoryCondition(allocator != nullptr);
    // The record comes from the current allocator, and FreeTypeDoneMemory frees it through
    // memory->free(memory, memory), which works because rec sits at its start.
    auto* record = static_cast<TMemoryRecord*>(allocator->alloc(sizeof(TMemoryRecord)));
    if (!record) return nullptr;
    record->latches = 0;
    record->tripped = false;
    FT_Memory memory = &record->rec;
    memory->user = allocator;
    memory->alloc = memAlloc;
    memory->free = memFree;
    memory->realloc = memRealloc;
    return memory;
}

void FreeTypeDoneMemory(FT_Memory memory) {
    if (memory) memory->free(memory, memory);
}

// Only the outermost latch clears tripped. For example, if an outer latch has tripped, an inner
// latch saves true and leaves the flag set, and the flag is still true when the inner latch ends.
TFreeTypeAllocationLatch::TFreeTypeAllocationLatch(FT_Memory memory)
    : memory_(memory), trippedBefore_(RecordOf(memory).tripped) {
    TMemoryRecord& record = RecordOf(memory_);
    if (record.latches++ == 0) record.tripped = false;
}

TFreeTypeAllocationLatch::~TFreeTypeAllocationLatch() {
    TMemoryRecord& record = RecordOf(memory_);
    // An enclosing latch keeps what this one saw.
    record.tripped = --record.latches > 0 && (record.tripped || trippedBefore_);
}

bool TFreeTypeAllocationLatch::tripped() const { return RecordOf(memory_).tripped; }

FT_Error FreeTypeInit(FT_Library* library, FT_Memory* memoryOut) {
    *library = nullptr;
    *memoryOut = nullptr;
    FT_Memory memory = FreeTypeNewMemory();
    // A failed record allocation is reported as FT_Err_Unimplemented_Feature, and both outputs
    // stay null.
    if (!memory) return FT_Err_Unimplemented_Feature;
    FT_Error error = FT_New_Library(memory, library);
    if (error) {
        FreeTypeDoneMemory(memory);
        return error;
    }
    FT_Add_Default_Modules(*library);
    // Modules the default set lacks make FT_Get_Module return null and are skipped.
    for (const char* name : kDropped)
        if (FT_Module module = FT_Get_Module(*library, name)) FT_Remove_Module(*library, module);
    *memoryOut = memory;
    return 0;
}

FT_Error FreeTypeDone(FT_Library library, FT_Memory memory) {
    // With a null library the memory is not freed either.
    if (!library) return 0;
    // The library is closed before its memory record, because closing it still frees through that
    // memory.
    FT_Done_Library(library);
    FreeTypeDoneMemory(memory);
    return 0;
}

FT_Error FreeTypeEmbolden(FT_GlyphSlot slot, FT_Fixed factor) {
    // Formats other than outline and bitmap are left untouched and succeed.
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE && slot->format != FT_GLYPH_FORMAT_BITMAP) return 0;
    FT_Face face = slot->face;
    // s is units_per_EM scaled by y_scale and then by factor. With units_per_EM 2048, a y_scale
    // that maps it to 1024 and a factor of 4096, s is 64.
    const FT_Pos s = FT_MulFix(FT_MulFix(face->units_per_EM, face->size->metrics.y_scale), factor);
    FT_Pos xStrength, yStrength;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        // The outline widens by the whole strength given: 2s on each axis, as the metrics.
        FT_Outline_EmboldenXY(&slot->outline, 2 * s, 2 * s);
        xStrength = yStrength = 2 * s;
    } else {
        // Bitmaps grow in whole pixels: y rounds s down to a multiple of 64, and x is at least 64,
        // so s = 40 gives y 0 and x 64, while s = 100 gives 64 for both.
        yStrength = s & ~63;
        xStrength = s <= 63 ? 64 : yStrength;
        // The slot must own its bitmap before FT_Bitmap_Embolden may change it.
        if (FT_Error e = FT_GlyphSlot_Own_Bitmap(slot)) return e;
        if (FT_Error e = FT_Bitmap_Embolden(slot->library, &slot->bitmap, xStrength, yStrength)) return e;
    }
    // Only advances that are already nonzero grow, so a purely horizontal advance keeps its y at
    // zero.
    if (slot->advance.x) slot->advance.x += xStrength;
    if (slot->advance.y) slot->advance.y += yStrength;
    slot->metrics.width += xStrength;
    slot->metrics.height += yStrength;
    slot->metrics.horiAdvance += xStrength;
    slot->metrics.horiBearingY += yStrength;
    slot->metrics.vertBearingX -= xStrength / 2;
    slot->metrics.vertBearingY += yStrength;
    slot->metrics.vertAdvance += yStrength;
    // bitmap_top is in whole pixels, so yStrength is shifted down by 6.
    if (slot->format == FT_GLYPH_FORMAT_BITMAP) slot->bitmap_top += static_cast<FT_Int>(yStrength >> 6);
    return 0;
}

}  // namespace OrvRender
