// The TextAPI facade: engine creation, fonts, font loading and the delegate bridge, graphics
// contexts, and the description records.
#include "render/or_textapi.h"

#include <cmath>
#include <cstring>
#include <new>

#include "base/sl_globals.h"
#include "base/sl_unicode.h"

namespace OrvRender {

using OrvBase::TText;

std::int32_t TruncateSaturating(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

namespace {

// Counts UTF-16 units up to the first zero unit, so the text must be zero-terminated. The count
// stops at INT32_MAX so it can never overflow.
int Utf16Length(const char16_t* text) {
    int n = 0;
    while (text[n] != 0 && n < INT32_MAX) ++n;
    return n;
}

// Views the char16_t text as 16-bit units of the given length without copying.
TText TextOf(const char16_t* text, int length) { return TText(reinterpret_cast<const std::uint16_t*>(text), length); }

// CSS weight -> engine weight byte.
std::int32_t EngineWeight(std::int32_t w) {
    // Maps CSS weights piecewise-linearly onto the engine scale. Examples: 300 gives 32, 400 gives
    // 64, 700 gives 128, 800 gives 192. Weight 0 stays 0, which marks no weight. Negative weights
    // read as 0.
    if (w == 0) return 0;
    if (w <= 300) return (w < 0 ? 0 : w) * 32 / 300;
    if (w <= 400) return 32 + (w - 300) * 32 / 100;
    if (w <= 700) return 64 + (w - 400) * 64 / 300;
    if (w <= 800) return 128 + (w - 700) * 64 / 100;
    // Weights above 900 read as 900, which gives 192 + 64 = 256. The clamp below turns that into
    // 255.
    const std::int32_t v = 192 + ((w < 900 ? w : 900) - 800) * 64 / 100;
    return v > 255 ? 255 : v;
}

// Engine weight byte -> CSS weight; 255 reads as 900.
std::int32_t CssWeight(std::int32_t b) {
    // Inverse of EngineWeight, but only on the segment ends. For example, 64 gives back 400, while
    // 85 (from CSS 500) gives 400 + (6300 >> 6) = 498.
    if (b == 0) return 0;
    if (b <= 32) return (b * 300) >> 5;
    if (b <= 64) return 300 + ((b * 100 - 3200) >> 5);
    if (b <= 128) return 400 + ((b * 300 - 19200) >> 6);
    if (b <= 192) return 700 + ((b * 100 - 12800) >> 6);
    // 255 is read as 256 so that it reaches exactly 800 + (6400 >> 6) = 900.
    const std::int32_t wide = b == 255 ? 256 : b;
    return 800 + ((wide * 100 - 19200) >> 6);
}

// Bounds each 2x2 transform element before it is scaled by 65536 into 16.16.
bool InTransformRange(double v) { return v >= -512.0 && v <= 511.0; }

// A color whose given flag is zero is stored as kNoColor rather than converted.
void TakeEffectColors(std::uint32_t primary, std::uint8_t primaryGiven, std::uint32_t secondary,
                      std::uint8_t secondaryGiven, TFontSpec& spec) {
    spec.request.primaryColor = primaryGiven ? ColorFromTextAPI(primary) : kNoColor;
    spec.request.secondaryColor = secondaryGiven ? ColorFromTextAPI(secondary) : kNoColor;
}

// Inverse of TakeEffectColors: kNoColor becomes color 0 with the given flag cleared.
void GiveColor(std::uint32_t engineColor, TextAPI::Color& color, std::uint8_t& given) {
    given = engineColor != kNoColor;
    color = given ? ColorToTextAPI(engineColor) : 0;
}

bool FamilyIs(const OrvBase::TString& family, const char* name) {
    // Requires both that compareUtf8 reports equality and that the family's unit length equals the
    // name's byte length. The names passed here are ASCII, so one byte matches one unit.
    return family.compareUtf8(name, false) == 0 && family.length() == static_cast<std::int32_t>(std::strlen(name));
}

}  // namespace

// Builds a fresh spec from a description. The spec is reset first, so no field survives from the
// caller's earlier value. A bad transform still yields a complete spec with an identity transform
// and a kErrTransformElement result. A failure to copy the family returns at once.
TError BuildFontSpec(TError& result, const TextAPI::FontDescription& d, TFontSpec& spec) {
    result.set(0);
    spec = TFontSpec();
    // The field holds at most 32 units; a full field has no terminator.
    std::int32_t n = 0;
    while (n < 32 && d.family[n] != 0) ++n;
    const TText family = TextOf(d.family, n);
    // Replaces the whole current family content (from 0 to its length) with the n units read from
    // the fixed field.
    spec.family.replace(result, 0, spec.family.length(), family.data(), n, 2);
    if (result.code()) return result;
    spec.style = static_cast<std::uint32_t>(EngineWeight(d.weight));
    // Style values 2 and 3 both set italic. No other style value sets a flag.
    if (d.style == 2 || d.style == 3) spec.style |= kStyleItalic;
    // NaN and sizes up to 0 read as 16.
    if (!(d.size > 0)) spec.request.size = 16;
    else if (d.size > 511) spec.request.size = 511;
    else spec.request.size = TruncateSaturating(d.size + 0.5);
    // An exact identity matrix leaves the spec's default transform alone. Any other matrix goes to
    // 16.16 only if every element is in range.
    const bool identity = d.a == 1 && d.b == 0 && d.c == 0 && d.d == 1;
    bool badTransform = false;
    if (!identity) {
        if (InTransformRange(d.a) && InTransformRange(d.b) && InTransformRange(d.c) && InTransformRange(d.d)) {
            // Rounds half up into 16.16, so 1.5 becomes 98304.5 and truncates to 98304. The
            // translation parts are always zero.
            auto fixed = [](double v) { return TFixed::fromRaw(TruncateSaturating(v * 65536 + 0.5)); };
            spec.request.transform.set(fixed(d.a), fixed(d.b), fixed(d.c), fixed(d.d), TFixed(), TFixed());
        } else {
            badTransform = true;
        }
    }
    if (d.fixedPitch) spec.style |= kStyleFixedPitch;
    if (d.variant == 2) spec.style |= kStyleSmallCaps;
    // The effect size becomes an eighths-of-the-font-size step count from 1 to 8. This step count
    // is what FillFontDescription decodes.
    if (d.effectB.enabled == 1) {
        double s = d.effectB.size;
        // An absolute size is turned into a fraction of the rounded pixel size. For example, 2 px
        // at size 16 gives 0.125, and 0.125 * 8 + 0.5 truncates to 1 step.
        if (!d.effectB.relative) s /= spec.request.size;
        if (s < 0) s = 0;
        std::int32_t steps = TruncateSaturating(s * 8 + 0.5);
        steps = steps < 1 ? 1 : steps > 8 ? 8 : steps;
        // Steps 1 to 8 give codes 0x1200 to 0x1900 under kRequestEffectMask. For example, 1 step
        // gives 0x1100 + 0x100 = 0x1200.
        spec.request.flags |= 0x1100u + 256u * static_cast<std::uint32_t>(steps);
        TakeEffectColors(d.effectB.primaryColor, d.effectB.primaryGiven, d.effectB.secondaryColor,
                         d.effectB.secondaryGiven, spec);
    }
    if (d.effectA.enabled == 1) {
        // Whether the primary color was given picks code 0x300 over 0x100. drawText later uses
        // this code to decide whether to force both colors.
        spec.request.flags |= d.effectA.primaryGiven ? 0x300u : 0x100u;
        TakeEffectColors(d.effectA.primaryColor, d.effectA.primaryGiven, d.effectA.secondaryColor,
                         d.effectA.secondaryGiven, spec);
    }
    // Generic CSS family names add style bits. Here sans-serif sets only the generic bit, and
    // monospace implies fixed pitch.
    if (FamilyIs(spec.family, "serif")) spec.style |= kStyleGeneric | kStyleSerif;
    else if (FamilyIs(spec.family, "sans-serif")) spec.style |= kStyleGeneric;
    else if (FamilyIs(spec.family, "cursive")) spec.style |= kStyleCursive;
    else if (FamilyIs(spec.family, "fantasy")) spec.style |= kStyleFantasy;
    else if (FamilyIs(spec.family, "monospace")) spec.style |= kStyleFixedPitch;
    const auto h = static_cast<std::uint32_t>(d.hinting);
    // The hinting byte is stored in both low bytes. For example, 2 becomes 0x0202.
    // FillFontDescription reads back only the low byte.
    spec.request.hinting = static_cast<std::int32_t>((h << 8) | h);
    // The comma expression sets the final code and then returns result itself.
    return result.set(badTransform ? OrvBase::kErrTransformElement : 0), result;
}

namespace {

// The font spec a font is made with: built from the description, and refused as a bad transform
// when the size under the transform gives pixel sizes that no face holds in 16.16.
TError FontSpecFor(TError& result, const TextAPI::FontDescription& d, TFontSpec& spec) {
    // A build failure, including a bad transform, skips the geometry check. The geometry is
    // checked only for specs that built cleanly.
    if (BuildFontSpec(result, d, spec).code()) return result;
    const TRequestGeometry geometry = RequestGeometry(spec.request);
    if (!HeldAsFixed(geometry.horizontal) || !HeldAsFixed(geometry.vertical))
        result.set(OrvBase::kErrTransformElement);
    return result;
}

}  // namespace

// Writes a description from a spec. The memset zeroes every field, including the family
// terminator. The defaults then give an identity transform and an effectA width of 1/32, relative
// to size.
void FillFontDescription(const TFontSpec& spec, std::int32_t decorations, TextAPI::FontDescription& d) {
    std::memset(&d, 0, sizeof d);
    d.a = d.d = 1;
    d.effectA.width = 0.03125;
    d.effectA.relative = 1;
    // At most 31 units are copied, so the 32-unit field always ends in a zero from the memset.
    const std::int32_t n = spec.family.length() < 31 ? spec.family.length() : 31;
    for (std::int32_t i = 0; i < n; ++i) d.family[i] = spec.family.data()[i];
    d.weight = CssWeight(spec.weight());
    if (spec.style & kStyleItalic) d.style = 2;
    d.size = spec.request.size;
    const TTransform& t = spec.request.transform;
    if (!t.isIdentity()) {
        d.a = t.a.toDouble();
        d.b = t.b.toDouble();
        d.c = t.c.toDouble();
        d.d = t.d.toDouble();
    }
    if (spec.style & kStyleFixedPitch) d.fixedPitch = 1;
    if (spec.style & kStyleSmallCaps) d.variant = 2;
    const std::uint32_t code = spec.request.flags & kRequestEffectMask;
    // Reverses the encoding in BuildFontSpec. For example, code 0x1400 gives (0x200 >> 8) + 1 = 3
    // steps, which is a relative size of 3/8.
    if (code >= 0x1200 && code <= 0x1900) {
        d.effectB.enabled = 1;
        d.effectB.size = static_cast<double>(((code - 0x1200) >> 8) + 1) / 8;
        d.effectB.relative = 1;
        GiveColor(spec.request.primaryColor, d.effectB.primaryColor, d.effectB.primaryGiven);
        GiveColor(spec.request.secondaryColor, d.effectB.secondaryColor, d.effectB.secondaryGiven);
    } else if (code == 0x100 || code == 0x300) {
        d.effectA.enabled = 1;
        // The primary color is copied only when set. The given flag, however, comes from the code
        // (0x300), not from the color.
        if (spec.request.primaryColor != kNoColor) d.effectA.primaryColor = ColorToTextAPI(spec.request.primaryColor);
        d.effectA.primaryGiven = code == 0x300;
        GiveColor(spec.request.secondaryColor, d.effectA.secondaryColor, d.effectA.secondaryGiven);
    }
    d.decorations = decorations;
    // Only the low byte is returned, which matches the doubled byte written in BuildFontSpec.
    d.hinting = spec.request.hinting & 0xFF;
}

// ---------------------------------------------------------------------------------------------
// The asked-family list

namespace {

// Reads one code point at i and advances i by 1, or by 2 for a valid surrogate pair. For example,
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is lowered as a
// single unit.
std::uint32_t LowerAt(const std::uint16_t* units, std::int32_t length, std::int32_t& i) {
    std::uint32_t c = units[i++];
    if (c >= 0xD800 && c < 0xDC00 && i < length && units[i] >= 0xDC00 && units[i] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i++] - 0xDC00u);
    return OrvBase::TChar(c).toLower();
}

}  // namespace

// Owns each entry's name string, as well as the entry array and the bucket index.
TAskedFamilies::~TAskedFamilies() {
    for (int i = 0; i < count_; ++i) delete entries_[i].name;
    OrvBase::Free(entries_);
    OrvBase::Free(index_);
}

// FNV-1a over lowercased code points. Names that differ only in case therefore hash equally, which
// find needs since it compares with equalsIgnoringCase.
std::uint32_t TAskedFamilies::hashOf(const OrvBase::TString& family) {
    std::uint32_t h = 2166136261u;
    const std::uint16_t* units = family.data();
    for (std::int32_t i = 0; i < family.length();) h = (h ^ LowerAt(units, family.length(), i)) * 16777619u;
    return h;
}

// Linear probing over a power-of-two table. Index slots hold entry position + 1, and 0 marks an
// empty slot. The loop ends because add keeps at most half the buckets in use, so an empty slot is
// always reached.
int TAskedFamilies::find(const OrvBase::TString& family, std::uint32_t hash) const {
    if (buckets_ == 0) return -1;
    for (std::uint32_t b = hash & static_cast<std::uint32_t>(buckets_ - 1);; b = (b + 1) & static_cast<std::uint32_t>(buckets_ - 1)) {
        const std::int32_t e = index_[b];
        if (e == 0) return -1;
        const Entry& entry = entries_[e - 1];
        if (entry.hash == hash && entry.name->equalsIgnoringCase(family)) return e - 1;
    }
}

bool TAskedFamilies::contains(const OrvBase::TString& family) const { return find(family, hashOf(family)) >= 0; }

// Clears the table and reinserts every entry in array order. The resulting slots therefore depend
// only on the entries and the bucket count.
void TAskedFamilies::fillIndex(std::int32_t* index, int buckets) const {
    std::memset(index, 0, static_cast<std::size_t>(buckets) * sizeof(std::int32_t));
    const auto mask = static_cast<std::uint32_t>(buckets - 1);
    for (int i = 0; i < count_; ++i) {
        std::uint32_t b = entries_[i].hash & mask;
        while (index[b] != 0) b = (b + 1) & mask;
        index[b] = i + 1;
    }
}

// The new index is allocated before the old one is freed. A failed allocation therefore leaves the
// old index and buckets_ intact.
TError TAskedFamilies::rebuildIndex(TError& result, int buckets) {
    auto* index = static_cast<std::int32_t*>(OrvBase::Alloc(buckets * static_cast<int>(sizeof(std::int32_t))));
    if (!index) return result.set(OrvBase::kErrNoMemory), result;
    fillIndex(index, buckets);
    OrvBase::Free(index_);
    index_ = index;
    buckets_ = buckets;
    return result.set(0), result;
}

// Does not check for duplicates; requestFamily calls contains first. The entry array doubles from
// 8. A memcpy is enough because an Entry holds only a name pointer and a hash.
TError TAskedFamilies::add(TError& result, const OrvBase::TString& family) {
    result.set(0);
    if (count_ == capacity_) {
        const int capacity = capacity_ ? capacity_ * 2 : 8;
        auto* grown = static_cast<Entry*>(OrvBase::Alloc(capacity * static_cast<int>(sizeof(Entry))));
        if (!grown) return result.set(OrvBase::kErrNoMemory), result;
        if (count_) std::memcpy(grown, entries_, static_cast<std::size_t>(count_) * sizeof(Entry));
        OrvBase::Free(entries_);
        entries_ = grown;
        capacity_ = capacity;
    }
    auto* name = new OrvBase::CString;
    // On failure the result is forced to kErrNoMemory, whatever assign reported.
    if (!name || name->assign(result, family).code()) {
        delete name;
        return result.set(OrvBase::kErrNoMemory), result;
    }
    // The entry is counted before the bucket check so that the loop below sizes for the new count.
    // For example, a 9th entry needs 18 slots, so 16 buckets become 32.
    entries_[count_++] = Entry{name, hashOf(family)};
    // At most half the buckets in use.
    int buckets = buckets_ ? buckets_ : 16;
    while (buckets < count_ * 2) buckets *= 2;
    // With no resize, only the new entry is probed in, storing count_ as its index+1 value.
    if (buckets == buckets_) {
        const auto mask = static_cast<std::uint32_t>(buckets_ - 1);
        std::uint32_t b = entries_[count_ - 1].hash & mask;
        while (index_[b] != 0) b = (b + 1) & mask;
        index_[b] = count_;
    } else if (rebuildIndex(result, buckets).code()) {
        // If the index cannot grow, the new entry is dropped again and the result keeps
        // kErrNoMemory. The old index never held this entry.
        delete entries_[--count_].name;
    }
    return result;
}

// Removes every entry equal to the family ignoring case and keeps the survivors in order. The
// bucket count never shrinks here.
void TAskedFamilies::remove(const OrvBase::TString& family) {
    const std::uint32_t hash = hashOf(family);
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].hash == hash && entries_[i].name->equalsIgnoringCase(family)) {
            delete entries_[i].name;
        } else {
            entries_[kept++] = entries_[i];
        }
    }
    // Nothing matched, so the index is still valid.
    if (kept == count_) return;
    count_ = kept;
    // The same number of buckets needs no new memory: the old index is refilled in place.
    fillIndex(index_, buckets_);
}

// ---------------------------------------------------------------------------------------------
// Fonts

FontImp::FontImp(EngineImp& owner, const TFontSpec& wanted, std::int32_t decorationWord)
    : TFontHandle(&owner, wanted) {
    // The decoration word is kept apart from the spec. getDescription returns it, and drawText
    // passes it to layout.
    setDecorations(decorationWord);
}

// A description that fails to build leaves the current spec untouched and returns its code. The
// outline-glyph flag is carried over from the current spec, because descriptions have no field for
// it.
int FontImp::setDescription(const TextAPI::FontDescription& description) {
    TError result;
    TFontSpec wanted;
    if (FontSpecFor(result, description, wanted).code()) return result.code();
    wanted.request.flags |= spec.request.flags & kRequestOutlineGlyphs;
    setSpec(wanted);
    return 0;
}

std::int32_t FontImp::getDescription(TextAPI::FontDescription& description) {
    FillFontDescription(spec, decorations(), description);
    return decorations();
}

// Describes the typeface the font resolved to, if it has one, and falls back to the requested spec
// otherwise.
std::int32_t FontImp::getActualDescription(TextAPI::FontDescription& description) {
    CTypeface* resolved = typeface();
    FillFontDescription(resolved ? resolved->spec : spec, decorations(), description);
    return decorations();
}

int FontImp::setSize(double pixels) {
    // Rounds half up, so 11.5 gives 12, and -0.6 gives -0.1, which truncates to 0.
    TFont::setSize(TruncateSaturating(pixels + 0.5));
    return 0;
}

// Compares only the specs, so fonts that differ only in decorations are equal. The other font is
// assumed to be a FontImp.
int FontImp::equals(const TextAPI::Font* other) {
    if (!other) return 0;
    const auto* o = static_cast<const FontImp*>(other);
    return spec == o->spec;
}

// The caller's array must hold TFontMetrics::kCount doubles.
void FontImp::getMetrics(double* twelve) {
    TFontMetrics m;
    metrics(m);
    for (int i = 0; i < TFontMetrics::kCount; ++i) twelve[i] = m.v[i];
}

// ---------------------------------------------------------------------------------------------
// The engine

namespace {

// What the deleting destructor installs once the engine's block is freed.
OrvBase::MAllocator* gAllocatorAfterDelete = nullptr;
// Set by the destructor so that only a delete that ran it switches the allocator back.
bool gRestoreAfterDelete = false;

}  // namespace

// Records the allocator to restore, but does not restore it yet. The engine's own block must still
// be freed by the engine's heap in operator delete.
EngineImp::~EngineImp() {
    delete poolFileSystem;
    poolFileSystem = nullptr;
    gAllocatorAfterDelete = previousAllocator;
    gRestoreAfterDelete = true;
}

// Frees with the still-current engine allocator and only then reinstalls the previous one. The
// flag is cleared so that a later delete does not switch again.
void EngineImp::operator delete(void* block) noexcept {
    OrvBase::Free(block);
    if (gRestoreAfterDelete) OrvBase::SetAllocator(gAllocatorAfterDelete);
    gRestoreAfterDelete = false;
}

int EngineImp::loadFont(TextAPI::FontFileHandle& handle, const TextAPI::FontStream* stream, const char16_t* family,
                        const TextAPI::FontLoadOptions* options) {
    // The handle is cleared first, so every failure leaves it null.
    handle = nullptr;
    if (!stream) return OrvBase::kErrNotFound;
    auto* data = new OrvBase::StreamData(*stream);
    if (!data) return OrvBase::kErrNoMemory;
    // The stream copy is handed to the source as owned data.
    OrvBase::TFontSource source{OrvBase::TFontSource::kOwnedData, nullptr, nullptr, 0, false, nullptr, data};
    TText name;
    // A null or empty family loads the font under its own names.
    const bool named = family && family[0] != 0;
    if (named) name = TextOf(family, Utf16Length(family));
    TError result;
    CFontResource* resource = nullptr;
    CRenderingEngine::loadFont(result, source, resource, named ? &name : nullptr,
                               options && options->fallbackOnly, 0, 0, options ? options->hinting : 0);
    handle = result.code() ? nullptr : resource;
    return result.code();
}

int EngineImp::loadFontFile(TextAPI::FontFileHandle& handle, const char* path, const char16_t* family,
                            const TextAPI::FontLoadOptions* options) {
    if (!path) return OrvBase::kErrNotFound;
    TError result;
    // The pool file system is created on first use and reused. It is deleted in the destructor.
    if (!poolFileSystem) {
        poolFileSystem = OrvBase::CPoolFileSystem::create(result);
        if (result.code()) return result.code();
    }
    // The path is UTF-8; the file data takes it as text.
    OrvBase::CString name;
    const auto* cursor = reinterpret_cast<const std::uint8_t*>(path);
    const auto* end = cursor + std::strlen(path);
    while (cursor < end) {
        std::int32_t cp = -1;
        // Malformed UTF-8 or a negative code point reports kErrNotFound, not a decoding error.
        if (OrvBase::DecodeUtf8Char(result, cursor, end, cp).code() || cp < 0) return OrvBase::kErrNotFound;
        std::uint16_t units[2];
        std::int32_t count = 1;
        // Code points above the BMP become a surrogate pair. For example, U+1F600 gives D83D then
        // DE00.
        if (cp >= 0x10000) {
            units[0] = static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units[1] = static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<std::uint16_t>(cp);
        }
        if (name.replace(result, name.length(), name.length(), units, count, 2).code()) return result.code();
    }
    OrvBase::CFileData* data = OrvBase::CFileData::create(result, &name, 81920, false, poolFileSystem);
    // A null result with no error code set is reported as kErrNoMemory.
    if (!data) return result.code() ? result.code() : OrvBase::kErrNoMemory;
    OrvBase::TFontSource source{OrvBase::TFontSource::kOwnedData, nullptr, nullptr, 0, false, nullptr, data};
    TText familyName;
    const bool named = family && family[0] != 0;
    if (named) familyName = TextOf(family, Utf16Length(family));
    CFontResource* resource = nullptr;
    CRenderingEngine::loadFont(result, source, resource, named ? &familyName : nullptr,
                               options && options->fallbackOnly, 0, 0, options ? options->hinting : 0);
    // Unlike loadFont, the handle is left as the caller passed it when loading fails.
    if (!result.code()) handle = resource;
    return result.code();
}

int EngineImp::unloadFont(TextAPI::FontFileHandle handle) {
    auto* resource = static_cast<CFontResource*>(handle);
    // Families of a resource the engine knows are dropped from the asked list, so a later request
    // for them calls the delegate again.
    if (findResource(resource)) {
        for (int i = 0; i < resource->typefaceCount(); ++i) askedFamilies.remove(resource->typeface(i)->spec.family);
    }
    TError result;
    return CRenderingEngine::unloadFont(result, resource).code();
}

TextAPI::Font* EngineImp::createFont(int& result, const TextAPI::FontDescription& description) {
    TError r;
    TFontSpec spec;
    if (FontSpecFor(r, description, spec).code()) {
        result = r.code();
        return nullptr;
    }
    // Only the value 1 set by setDefaultFontFlag adds outline glyphs to new fonts.
    if (outlineGlyphFlag == 1) spec.request.flags |= kRequestOutlineGlyphs;
    auto* font = new FontImp(*this, spec, description.decorations);
    result = font ? 0 : OrvBase::kErrNoMemory;
    return font;
}

int EngineImp::purgeCaches() {
    // Returns 0 without purging when nothing is cached, and 1 otherwise, whatever the purge
    // reports.
    if (glyphCount() < 1) return 0;
    TError result;
    CRenderingEngine::purgeCaches(result);
    return 1;
}

void EngineImp::setFontLoaderDelegate(TextAPI::FontLoaderDelegate* d) {
    textDelegate = d;
    // The engine itself is registered as the core delegate, so core requests reach requestFamily,
    // which calls the client delegate. A null argument unregisters it.
    CRenderingEngine::setFontLoaderDelegate(d ? static_cast<MFontLoaderDelegate*>(this) : nullptr);
}

int EngineImp::setFontFamilyMapping(const char16_t* text) {
    if (!text) return OrvBase::kErrNotFound;
    TError result;
    return CRenderingEngine::setFamilyMapping(result, TextOf(text, Utf16Length(text))).code();
}

TextAPI::GraphicsContext* EngineImp::createGraphicsContextForSurface(int& result, int kind, void* display,
                                                                     void* context, void* surface) {
    // Kind 0 ignores the context and surface arguments.
    if (kind == 0) return createGraphicsContext(result, 0, display);
    if (kind == 1) return createOpenVGContext(result, display, context, surface);
    result = OrvBase::kErrNotSupported;
    return nullptr;
}

TextAPI::GraphicsContext* EngineImp::createGraphicsContext(int& result, int kind, void* display) {
    if (kind == 1) return createOpenVGContext(result, display, nullptr, nullptr);
    if (kind != 0) {
        result = OrvBase::kErrNotSupported;
        return nullptr;
    }
    constexpr std::int32_t kSide = 512;
    TError r;
    // A 512 by 512 map with a row stride of kSide * 4 = 2048.
    TIntensityMap* map = TIntensityMap::create(r, 63, kSide, kSide, kSide * 4, nullptr);
    if (!map) {
        result = r.code() ? r.code() : OrvBase::kErrNoMemory;
        return nullptr;
    }
    // On success the context holds the map. On failure the map is deleted here.
    auto* context = new BitmapGraphicsContextImp(*this, map);
    if (!context) {
        delete map;
        result = OrvBase::kErrNoMemory;
        return nullptr;
    }
    result = 0;
    return context;
}

TextAPI::GraphicsContext* EngineImp::createOpenVGContext(int& result, void* display, void* context, void* surface) {
    auto* made = new OpenVGGraphicsContextImp(*this, display, context, surface);
    result = made ? 0 : OrvBase::kErrNoMemory;
    return made;
}

// ---------------------------------------------------------------------------------------------
// Drawing and hit testing

namespace {

// A length of the text options in 16.16: a relative value times the font's pixel size, and
// times the length of the transform's (a, b) when it is not the identity.
std::int32_t OptionLength(double value, std::int32_t relative, const TFontSpec& spec) {
    // Example: a relative value of 0.1 at size 20 gives 2 px. With transform a=2, b=0, that
    // becomes 4 px before conversion to 16.16.
    if (relative == 1) value *= spec.request.size;
    const TTransform& t = spec.request.transform;
    if (!t.isIdentity()) value *= std::hypot(t.a.toDouble(), t.b.toDouble());
    return OrvBase::DoubleToRaw(value);
}

std::int32_t Direction(const TextAPI::TextOptions* options) {
    // A missing or out-of-range direction reads as 3, which the hit-testing methods refuse.
    if (!options) return 3;
    return options->direction >= 0 && options->direction <= 3 ? options->direction : 3;
}

void BuildRequest(const TextAPI::TextOptions* options, const TFontSpec& spec, TLayoutRequest& request,
                  TLayoutExtras& extras) {
    // Without options the request keeps its defaults and never points at extras.
    if (!options) return;
    request.extras = &extras;
    if (options->extraAdvance != 0)
        request.extraAdvance = OptionLength(options->extraAdvance, options->extraAdvanceRelative, spec);
    const std::int32_t kind = options->spacingKind;
    if (kind == 1 || kind == 2) {
        extras.spacing = OptionLength(options->spacing, options->spacingRelative, spec);
        extras.spacingKind = kind;
    } else if (kind == 3) {
        // Kind 3 takes the spacing as given, unscaled by size or transform.
        extras.spacing = OrvBase::DoubleToRaw(options->spacing);
        extras.spacingKind = kind;
    }
    extras.layoutOption = options->layoutOption >= 0 && options->layoutOption <= 4 ? options->layoutOption : 0;
    request.direction = Direction(options);
}

// std::round takes halves away from zero, so -2.5 gives -3.
std::int32_t RoundAway(double v) { return TruncateSaturating(std::round(v)); }

// A negative length means the text is zero-terminated.
int TextLength(const char16_t* text, int length) { return length < 0 ? Utf16Length(text) : length; }

}  // namespace

int EngineImp::drawText(TextAPI::GraphicsContext* context, TextAPI::Font* font, const char16_t* text, int length,
                        double x, double y, double width, const TextAPI::TextOptions* options,
                        TextAPI::TextMetrics* metrics) {
    // A null context is allowed, in which case the text is laid out with no target, for example to
    // fill metrics only.
    if (!font || !text) return OrvBase::kErrNotFound;
    CGraphicsContext* target = nullptr;
    if (context) {
        const int kind = context->type();
        // Only context types 0 and 1 are drawn. Any other type returns kErrNotSupported.
        if (kind == 0) target = static_cast<BitmapGraphicsContextImp*>(context);
        else if (kind == 1) target = static_cast<OpenVGGraphicsContextImp*>(context);
        if (!target) return OrvBase::kErrNotSupported;
    }
    auto& f = *static_cast<FontImp*>(font);
    const std::uint32_t effect = f.spec.request.flags & kRequestEffectMask;
    // The context's colors are saved so that the font's effect colors apply only to this call.
    // They are restored after layout, even if layout failed.
    const std::uint32_t savedText = target ? target->state.textColor : 0;
    const std::uint32_t savedSecondary = target ? target->state.secondaryColor : 0;
    if (target && effect) {
        const std::uint32_t primary = f.spec.request.primaryColor, secondary = f.spec.request.secondaryColor;
        // Code 0x300 forces both colors, even kNoColor. The other effect codes change only the
        // colors that are set.
        if (effect == 0x300) {
            target->setSecondaryColor(secondary);
            target->setTextColor(primary);
        } else {
            if (secondary != kNoColor) target->setSecondaryColor(secondary);
            if (primary != kNoColor) target->setTextColor(primary);
        }
    }
    const int n = TextLength(text, length);
    const TPoint start{RoundAway(x), RoundAway(y)};
    TError result;
    const auto* units = reinterpret_cast<const std::uint16_t*>(text);
    // The request is built only when something needs it. Otherwise layout gets null request and
    // result pointers.
    if (options || metrics || width > 0) {
        TLayoutRequest request;
        TLayoutExtras extras;
        BuildRequest(options, f.spec, request, extras);
        // The width is truncated, not rounded, and used as the layout's x limit.
        if (width > 0) request.xLimit = TruncateSaturating(width);
        if (metrics) {
            TLayoutResult r;
            layoutText(result, target, f, units, n, start, &request, &r, f.decorations());
            *metrics = TextAPI::TextMetrics{r.stopOffset, static_cast<double>(r.endPosition.x),
                                            static_cast<double>(r.endPosition.y), r.advance,
                                            static_cast<double>(r.bounds.left), static_cast<double>(r.bounds.top),
                                            static_cast<double>(r.bounds.right), static_cast<double>(r.bounds.bottom),
                                            static_cast<double>(r.ascent), static_cast<double>(r.descent)};
        } else {
            layoutText(result, target, f, units, n, start, &request, nullptr, f.decorations());
        }
    } else {
        layoutText(result, target, f, units, n, start, nullptr, nullptr, f.decorations());
    }
    if (target && effect) {
        target->setTextColor(savedText);
        target->setSecondaryColor(savedSecondary);
    }
    return result.code();
}

int EngineImp::offsetForPosition(double x, int& offset, int mode, TextAPI::Font* font, const char16_t* text,
                                 int length, const TextAPI::TextOptions* options) {
    // Hit testing needs options, and a direction other than 3.
    if (!font || !text || !options) return OrvBase::kErrNotFound;
    const std::int32_t direction = Direction(options);
    if (direction == 3) return OrvBase::kErrNotSupported;
    auto& f = *static_cast<FontImp*>(font);
    TLayoutRequest request;
    TLayoutExtras extras;
    BuildRequest(options, f.spec, request, extras);
    // Layout stops near x, rounded half up. stopOffset and consumed bracket the hit.
    request.xLimit = TruncateSaturating(x + 0.5);
    const int n = TextLength(text, length);
    TError result;
    TLayoutResult r;
    layoutText(result, nullptr, f, reinterpret_cast<const std::uint16_t*>(text), n, TPoint{0, 0}, &request, &r, 0);
    if (result.code()) return result.code();
    const std::int32_t startOffset = r.stopOffset, endOffset = r.consumed;
    std::int32_t hit;
    switch (mode) {
        // Modes 0 and 2 take the start and end of the bracket. Modes 3 and 4 pick by direction.
        // Any other mode takes the side nearer to x.
        case 0: hit = startOffset; break;
        case 2: hit = endOffset; break;
        case 3: hit = direction == 1 ? endOffset : startOffset; break;
        case 4: hit = direction != 1 ? endOffset : startOffset; break;
        default: {
            const double toStart = std::fabs(x - r.stopPosition.x), toEnd = std::fabs(r.endPosition.x - x);
            hit = toEnd < toStart ? endOffset : startOffset;
        }
    }
    // For direction 1 the offset is mirrored. For example, with 10 units a hit of 3 gives 7.
    offset = direction == 1 ? n - hit : hit;
    return 0;
}

int EngineImp::positionForOffset(int offset, double& x, TextAPI::Font* font, const char16_t* text, int length,
                                 const TextAPI::TextOptions* options) {
    if (!font || !text || !options) return OrvBase::kErrNotFound;
    if (Direction(options) == 3) return OrvBase::kErrNotSupported;
    auto& f = *static_cast<FontImp*>(font);
    TLayoutRequest request;
    TLayoutExtras extras;
    BuildRequest(options, f.spec, request, extras);
    // Layout runs up to the offset, and the advance reached there is the position.
    request.rangeEnd = offset;
    TError result;
    TLayoutResult r;
    layoutText(result, nullptr, f, reinterpret_cast<const std::uint16_t*>(text), TextLength(text, length),
               TPoint{0, 0}, &request, &r, 0);
    if (result.code()) return result.code();
    x = r.advance;
    return 0;
}


int EngineImp::setDefaultFontFlag(int value) {
    // Returns the previous value so that callers can restore it.
    const int previous = outlineGlyphFlag;
    outlineGlyphFlag = value;
    return previous;
}

int EngineImp::setGlyphContext(void* context) {
    TError result;
    TGlyphContext c;
    // Only the context field is set; the other fields keep their defaults. The core's result is
    // ignored and 0 is always returned.
    c.context = reinterpret_cast<std::uintptr_t>(context);
    CRenderingEngine::setGlyphContext(result, c);
    return 0;
}

int EngineImp::setGlyphTarget(void* display, void* drawSurface, void* readSurface, void* context) {
    TError result;
    TGlyphContext c{reinterpret_cast<std::uintptr_t>(display), reinterpret_cast<std::uintptr_t>(drawSurface),
                    reinterpret_cast<std::uintptr_t>(readSurface), reinterpret_cast<std::uintptr_t>(context)};
    CRenderingEngine::setGlyphContext(result, c);
    return 0;
}

// Asks the client delegate for each family at most once while it stays in the asked list. With no
// delegate nothing is recorded.
TError EngineImp::requestFamily(TError& result, CRenderingEngine&, const TFontSpec& spec) {
    result.set(0);
    if (!textDelegate) return result;
    if (askedFamilies.contains(spec.family)) return result;
    char16_t name[32] = {};
    // The family is cut to 31 units so the zeroed array keeps a terminator.
    const std::int32_t n = spec.family.length() < 31 ? spec.family.length() : 31;
    for (std::int32_t i = 0; i < n; ++i) name[i] = static_cast<char16_t>(spec.family.data()[i]);
    // The family is recorded before the delegate runs, so a nested or repeated request during
    // loading is not asked again.
    if (askedFamilies.add(result, spec.family).code()) return result;
    // The delegate's return code becomes the result.
    return result.set(textDelegate->loadFont(this, name)), result;
}

}  // namespace OrvRender

namespace TextAPI {

Engine* createEngine(int& result, int useBoundedHeap, int heapLimit) {
    // The current allocator is saved so it can be restored on failure, or later by the engine's
    // delete.
    OrvBase::MAllocator* previous = OrvBase::CurrentAllocator();
    OrvBase::THeap* bounded = nullptr;
    OrvBase::TFastHeap* fast = nullptr;
    OrvBase::MAllocator* heap = nullptr;
    if (useBoundedHeap) {
        // The bounded heap uses nothrow new. The fast heap uses plain new.
        bounded = new (std::nothrow) OrvBase::THeap(0, heapLimit);
        heap = bounded;
    } else {
        fast = new OrvBase::TFastHeap;
        heap = fast;
    }
    if (!heap) {
        result = OrvBase::kErrNoMemory;
        return nullptr;
    }
    // The chosen heap becomes the current allocator before the engine is built, so the engine and
    // its allocations come from it. It stays current after a successful return.
    OrvBase::SetAllocator(heap);
    auto* engine = new OrvRender::EngineImp;
    OrvBase::TError r;
    if (!engine) r.set(OrvBase::kErrNoMemory);
    else engine->setUp(r);
    if (r.code()) {
        if (engine) {
            // previousAllocator is set so that deleting the engine switches back once its block is
            // freed.
            engine->previousAllocator = previous;
            delete static_cast<Engine*>(engine);
        }
        // Restores the allocator before the heaps are deleted. Only one of the two heap pointers
        // is non-null.
        OrvBase::SetAllocator(previous);
        delete bounded;
        delete fast;
        result = r.code();
        return nullptr;
    }
    // The engine records both heaps and the saved allocator. Only one of the two heaps is
    // non-null.
    engine->boundedHeap = bounded;
    engine->fastHeap = fast;
    engine->previousAllocator = previous;
    result = 0;
    return engine;
}

}  // namespace TextAPI
