// The font collection: loading and unloading fonts, face rings, matching a specification to a
// face, and the family mappings.
#include "render/or_font_collection.h"

#include <charconv>
#include <cstring>

#include "render/or_engine.h"

namespace OrvRender {

using OrvBase::TText;

namespace {

// Both helpers check the length first, so a string can never match a longer one that merely starts
// with it. This one passes true to compare, the case-insensitive mode that findMapping and the
// family-name checks rely on.
bool EqualIgnoringCase(const OrvBase::TString& a, const OrvBase::TString& b) {
    return a.length() == b.length() && a.compare(b, true) == 0;
}

// Case-sensitive counterpart of EqualIgnoringCase. Face rings and applyMapping use it, so "sans"
// and "Sans" count as different families there.
bool EqualExact(const OrvBase::TString& a, const OrvBase::TString& b) {
    return a.length() == b.length() && a.compare(b, false) == 0;
}

// Reads a C-locale decimal the way atof does: leading blanks, a sign, digits, a fraction and
// an exponent; anything unreadable is 0.
double ReadDecimal(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    // std::from_chars takes a leading '-' but not '+', and it does not skip blanks. The blanks are
    // skipped above, and the sign is read here by hand so both signs behave the same.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    double value = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), value, std::chars_format::general);
    // A second sign after the first one, as in "--3", is refused here. Without this, from_chars
    // would read "-3" and the negation below would give 3.
    if (ec != std::errc{} || *text == '+' || *text == '-') {
        if (ec == std::errc::result_out_of_range) return 0;
        return 0;
    }
    (void)end;
    return negative ? -value : value;
}

// Only U+0020 separates names in mapping text. A tab stays part of a family name.
bool IsSpace(std::uint16_t u) { return u == 0x20; }

}  // namespace

TFamilyMapping::~TFamilyMapping() {
    // The mapping owns its entries; append hands each one over.
    for (int i = 0; i < count(); ++i) delete entry(i);
}

// Takes ownership of e even on failure. The entry is deleted when it cannot be stored, so the
// caller must not touch it again after the call.
TError TFamilyMapping::append(TError& result, TFamilyMappingEntry* e) {
    result.set(0);
    if (entries.append(&e).code()) {
        delete e;
        result.set(OrvBase::kErrNoMemory);
    }
    return result;
}

CFontCollection::~CFontCollection() {
    // The collection owns every resource, mapping and rasterizer it holds and deletes them all
    // here.
    for (int i = 0; i < resources.count(); ++i) delete resource(i);
    for (int i = 0; i < mappings.count(); ++i) delete mapping(i);
    for (int i = 0; i < rasterizers.count(); ++i) delete rasterizer(i);
}

TError CFontCollection::addRasterizer(TError& result, CRasterizer* r) {
    result.set(0);
    // On failure r is not deleted, so the caller still owns it.
    if (rasterizers.append(&r).code()) result.set(OrvBase::kErrNoMemory);
    return result;
}

// Every typeface's cached fallbacks are dropped. Loading or unloading a font changes which faces
// exist, so a cached chain could name a face that is gone or miss a new one.
void CFontCollection::forgetFallbacks() {
    for (int i = 0; i < resources.count(); ++i) {
        CFontResource* res = resource(i);
        for (int j = 0; j < res->typefaceCount(); ++j) res->typeface(j)->clearFallbacks();
    }
}

TError CFontCollection::loadFont(TError& result, CRenderingEngine& engine, const OrvBase::TFontSource& source,
                                 CFontResource*& out, const OrvBase::TString* family, bool fallbackOnly,
                                 std::uint32_t styleBits, std::uint32_t styleMask, std::int32_t hinting) {
    out = nullptr;
    result.set(0);
    OrvBase::TFontSource src = source;
    // Sources that name a file path are refused unless openFiles is set. Sources of other kinds
    // are still accepted.
    if (src.kind == OrvBase::TFontSource::kPath && !openFiles) {
        result.set(OrvBase::kErrNotFound);
        return result;
    }
    OrvBase::MData* data = OrvBase::CreateData(result, src);
    if (result.code()) return result;
    CFontResource* res = nullptr;
    for (int i = 0; i < rasterizers.count(); ++i) {
        result.set(0);
        // Rasterizers are tried in order. kErrNotThisFormat lets the next one try, and any other
        // error stops the search at once.
        res = rasterizer(i)->createFontResource(result, engine, data);
        if (res || result.code() != OrvBase::kErrNotThisFormat) break;
    }
    if (!res) {
        // When no rasterizer accepts the data, "not my format" and "no error" both become
        // kErrNotFound. Any other error is returned as it is.
        if (result.code() == 0 || result.code() == OrvBase::kErrNotThisFormat) result.set(OrvBase::kErrNotFound);
        delete data;
        return result;
    }
    result.set(0);
    // A resource that did not keep its own data takes over the collection's copy. data is then
    // nulled so the delete at the end skips it.
    if (!res->data) {
        res->data = data;
        data = nullptr;
    }
    if (resources.append(&res).code()) {
        delete res;
        delete data;
        result.set(OrvBase::kErrNoMemory);
        return result;
    }
    out = res;
    for (int j = 0; j < res->typefaceCount(); ++j) {
        CTypeface* face = res->typeface(j);
        if (family) {
            face->spec.setFamily(*family);
            // Setting configuredSpecId to 0 makes the face reconfigure before its next use,
            // because its spec was just changed.
            face->configuredSpecId = 0;
        }
        if (fallbackOnly) face->flags |= CTypeface::kFallbackOnly;
        if (styleMask) {
            // Only the bits in styleMask are replaced. For example, style 0110 with mask 0011 and
            // bits 0001 becomes 0100 | 0001 = 0101.
            face->spec.style = (face->spec.style & ~styleMask) | (styleBits & styleMask);
            face->configuredSpecId = 0;
        }
        face->defaultHinting = hinting;
    }
    for (int j = 0; j < res->typefaceCount(); ++j) {
        CTypeface* face = res->typeface(j);
        // Faces with the same style and exactly the same family are kept in one circular list
        // through next. A face whose next points to itself is alone, and only such faces look for
        // a partner. The search covers the new resource too, so two matching faces in one file get
        // linked.
        if (face->next != face) continue;
        CTypeface* partner = nullptr;
        for (int r = 0; r < resources.count() && !partner; ++r) {
            CFontResource* other = resource(r);
            for (int k = 0; k < other->typefaceCount(); ++k) {
                CTypeface* o = other->typeface(k);
                if (o != face && o->spec.style == face->spec.style && EqualExact(o->spec.family, face->spec.family)) {
                    partner = o;
                    break;
                }
            }
        }
        if (partner) {
            face->next = partner->next;
            partner->next = face;
        }
    }
    // The generation goes up so that any font holding an older generation resolves its typeface
    // again.
    forgetFallbacks();
    ++generation_;
    delete data;
    return result;
}

TError CFontCollection::unloadFont(TError& result, CFontResource* res) {
    result.set(0);
    int index = -1;
    // Without an early break, the last matching slot is the one removed.
    for (int i = 0; i < resources.count(); ++i)
        if (resource(i) == res) index = i;
    if (index < 0) {
        result.set(OrvBase::kErrNotFound);
        return result;
    }
    if (resources.remove(index, 1).code()) {
        result.set(OrvBase::kErrNotFound);
        return result;
    }
    for (int j = 0; j < res->typefaceCount(); ++j) {
        CTypeface* face = res->typeface(j);
        CTypeface* p = face;
        while (p->next != face) p = p->next;
        p->next = face->next;
        face->next = face;
    }
    forgetFallbacks();
    delete res;
    ++generation_;
    // The one-entry serial cache may point at a face of the deleted resource, so it is reset.
    serialFace_ = nullptr;
    serial_ = 0;
    return result;
}

CFontResource* CFontCollection::findResource(const CFontResource* res) const {
    for (int i = 0; i < resources.count(); ++i)
        if (resource(i) == res) return resource(i);
    return nullptr;
}

const TFamilyMapping* CFontCollection::findMapping(const OrvBase::TString& family) const {
    for (int i = 0; i < mappings.count(); ++i) {
        const TFamilyMapping* m = mapping(i);
        // A mapping only counts when it has at least one alternative besides its head entry. The
        // head entry names the requested family and is compared case-insensitively.
        if (m->count() >= 2 && EqualIgnoringCase(m->entry(0)->family, family)) return m;
    }
    return nullptr;
}

CTypeface* CFontCollection::findTypeface(CRenderingEngine& engine, const TFontSpec& spec, std::int32_t code,
                                         bool includeFallbackOnly) {
    // best packs the family, size and other match fields into one number, with higher values
    // better. The scan stops early once a face reaches kScorePerfect.
    std::uint32_t best = 0;
    CTypeface* bestFace = nullptr;
    bool asked = false;
    int start = 0;
    for (;;) {
        // Looked up on every pass: the delegate may change the mappings.
        const TFamilyMapping* map = findMapping(spec.family);
        int end = resources.count();
        for (int r = start; r < end && best < kScorePerfect; ++r) {
            CFontResource* res = resource(r);
            for (int j = 0; j < res->typefaceCount() && best < kScorePerfect; ++j) {
                CTypeface* face = res->typeface(j);
                bool fallbackOnly = (face->flags & CTypeface::kFallbackOnly) != 0;
                // Fallback-only faces are considered only for a plain family look-up (code 0) that
                // asks for them. When code is set, a face must also contain that character.
                if (fallbackOnly && !(code == 0 && includeFallbackOnly)) continue;
                if (code != 0 && !face->hasGlyph(code)) continue;
                std::uint32_t score = face->spec.matchScore(spec);
                if (!(score & kScoreFamilyMask)) {
                    const OrvBase::TString* style = face->styleName();
                    const OrvBase::TString& fam = face->spec.family;
                    if (style && fam.length() < spec.family.length() &&
                        fam.length() + 1 + style->length() == spec.family.length()) {
                        const std::uint16_t* req = spec.family.data();
                        TText head(req, fam.length()), tail(req + fam.length() + 1, style->length());
                        if (req[fam.length()] == 0x20 && EqualIgnoringCase(head, fam) && EqualIgnoringCase(tail, *style))
                            score |= 0xFFu << 20;
                    }
                    if (!(score & kScoreFamilyMask) && map) {
                        // The n-th alternative in the mapping scores 0xFD - (n - 1), so the first
                        // gets 0xFD and the second 0xFC. Earlier alternatives therefore win, and
                        // all of them rank below the "Family Style" match. The loop stops before
                        // the value would reach 0.
                        for (int e = 1; e < map->count() && 0xFD - (e - 1) > 0; ++e) {
                            if (EqualIgnoringCase(map->entry(e)->family, fam)) {
                                score |= static_cast<std::uint32_t>(0xFD - (e - 1)) << 20;
                                break;
                            }
                        }
                    }
                }
                // A fallback-only face is kept only when its family matched by name, style name or
                // mapping.
                if (fallbackOnly && !(score & kScoreFamilyMask)) continue;
                if (code != 0) score |= kScoreScripts;
                if (!face->isScalable()) {
                    // A face that cannot scale loses the scalable bit and gets a full size field.
                    // The size field is only lowered when the face could beat the current best.
                    score = (score & ~kScoreScalable) | kScoreSizeMask;
                    if (score > best) {
                        TInstanceRequest adjusted;
                        face->adjustRequest(spec.request, adjusted);
                        if (adjusted.size != spec.request.size) {
                            std::int64_t d = std::int64_t{spec.request.size} - adjusted.size;
                            if (d < 0) d = -d;
                            if (d > 255) d = 255;
                            // The size field becomes 255 minus the pixel distance, capped at 255.
                            // For example, a request of 14 px adjusted to 12 px gives 253, so the
                            // nearest available size wins.
                            score = (score & ~kScoreSizeMask) | (static_cast<std::uint32_t>(255 - d) << 8);
                        }
                    }
                }
                if (score == best && bestFace) {
                    std::int32_t d = bestFace->spec.family.compare(face->spec.family, false);
                    if (d == 0) {
                        const OrvBase::TString* a = bestFace->styleName();
                        const OrvBase::TString* b = face->styleName();
                        TText empty;
                        d = (a ? *a : static_cast<const OrvBase::TString&>(empty))
                                .compare(b ? *b : static_cast<const OrvBase::TString&>(empty), false);
                    }
                    // On a tie, the signed result of comparing family names, and then style names,
                    // is added to the score. The face whose names sort earlier ends up above best
                    // and wins, so the choice does not depend on load order.
                    score = static_cast<std::uint32_t>(static_cast<std::int64_t>(score) + d);
                }
                if (score > best) {
                    best = score;
                    bestFace = face;
                }
            }
        }
        // The delegate is asked at most once, and only when no face matched the family. If it adds
        // resources, only those are scanned, and best from the first pass is kept.
        if (asked || (best & kScoreFamilyMask) || !engine.delegate) break;
        asked = true;
        int before = resources.count();
        TError r;
        engine.delegate->requestFamily(r, engine, spec);
        if (resources.count() <= before) break;
        start = before;
    }
    lastScore = best;
    // kScoreScripts is set only for faces that passed hasGlyph. Without it no face holds the
    // character, so null is returned even when bestFace is set.
    if (code != 0 && !(best & kScoreScripts)) return nullptr;
    return bestFace;
}

CTypeface* CFontCollection::typefaceBySerial(std::int32_t serial) {
    // This one-entry cache is reset by unloadFont, so it never outlives the face it points to.
    if (serialFace_ && serial == serial_) return serialFace_;
    for (int i = 0; i < resources.count(); ++i) {
        CFontResource* res = resource(i);
        for (int j = 0; j < res->typefaceCount(); ++j) {
            if (res->typeface(j)->serial == serial) {
                serialFace_ = res->typeface(j);
                serial_ = serial;
                return serialFace_;
            }
        }
    }
    return nullptr;
}

// The text is a comma-separated list whose first name is the family being mapped, followed by its
// alternatives. Each name may end in attributes such as "Bar {h=1.2}{w=0.9}". An empty list
// changes nothing, one name removes the family's mapping, and two or more replace it or add it.
TError CFontCollection::setFamilyMapping(TError& result, const OrvBase::TString& text) {
    result.set(0);
    TFamilyMapping* list = new TFamilyMapping;
    if (!list) return result.set(OrvBase::kErrNoMemory), result;
    const std::uint16_t* u = text.data();
    std::int32_t n = text.length(), i = 0;
    while (i < n) {
        while (i < n && (u[i] == ',' || IsSpace(u[i]))) ++i;
        if (i >= n) break;
        std::int32_t begin = i;
        while (i < n && u[i] != ',') ++i;
        std::int32_t end = i;
        auto* entry = new TFamilyMappingEntry;
        if (!entry) {
            delete list;
            return result.set(OrvBase::kErrNoMemory), result;
        }
        // Attributes {key=value} from the end of the name.
        for (;;) {
            while (end > begin && IsSpace(u[end - 1])) --end;
            // Attributes are removed from the right, one at a time. If a '}' has no '{' before it,
            // parsing stops and the text stays part of the name.
            if (end <= begin || u[end - 1] != '}') break;
            std::int32_t open = end - 1;
            while (open > begin && u[open] != '{') --open;
            if (u[open] != '{') break;
            std::int32_t eq = open + 1;
            while (eq < end - 1 && u[eq] != '=') ++eq;
            TText key(u + open + 1, eq - (open + 1));
            // An attribute without '=' gets an empty value, which ReadDecimal reads as 0.
            TText value(u + (eq < end - 1 ? eq + 1 : end - 1), eq < end - 1 ? end - 1 - (eq + 1) : 0);
            char* narrow = value.toUtf8();
            if (!narrow) {
                delete entry;
                delete list;
                return result.set(OrvBase::kErrNoMemory), result;
            }
            double v = ReadDecimal(narrow);
            OrvBase::Free(narrow);
            // Keys are matched case-sensitively. Only "h" and "w" are used, and other keys are
            // parsed and dropped.
            if (key.compareUtf8("h", false) == 0 && key.length() == 1) entry->h = v;
            if (key.compareUtf8("w", false) == 0 && key.length() == 1) entry->w = v;
            end = open;
        }
        TText name(u + begin, end - begin);
        // An empty name leaves the entry's family unassigned but still keeps the entry in the
        // list.
        if (name.length() > 0 && entry->family.assign(result, name).code()) {
            delete entry;
            delete list;
            return result.set(OrvBase::kErrNoMemory), result;
        }
        if (list->append(result, entry).code()) {
            delete list;
            return result;
        }
    }
    if (list->count() == 0) {
        delete list;
        ++generation_;
        return result;
    }
    int existing = -1;
    // An existing mapping with the same head family is found case-insensitively and replaced. Its
    // alternatives are not merged.
    for (int m = 0; m < mappings.count(); ++m)
        if (mapping(m)->count() > 0 && EqualIgnoringCase(mapping(m)->entry(0)->family, list->entry(0)->family))
            existing = m;
    if (list->count() == 1) {
        if (existing >= 0) {
            delete mapping(existing);
            mappings.remove(existing, 1);
        }
        delete list;
    } else if (existing >= 0) {
        delete mapping(existing);
        *static_cast<TFamilyMapping**>(mappings.at(existing)) = list;
    } else if (mappings.append(&list).code()) {
        delete list;
        return result.set(OrvBase::kErrNoMemory), result;
    }
    ++generation_;
    return result;
}

void CFontCollection::applyMapping(TInstanceRequest& request, const OrvBase::TString& requested,
                                   const OrvBase::TString& face) const {
    // The entry whose family exactly equals the chosen face's family applies its factors. h scales
    // the transform equally on both axes, and w sets the width factor. Values of 1.0 are skipped,
    // and only the first matching entry is used.
    const TFamilyMapping* map = findMapping(requested);
    if (!map) return;
    for (int e = 1; e < map->count(); ++e) {
        const TFamilyMappingEntry* entry = map->entry(e);
        if (!EqualExact(entry->family, face)) continue;
        if (entry->h != 1.0) {
            TFixed h = TFixed::fromDouble(entry->h);
            request.transform.scale(h, h);
        }
        if (entry->w != 1.0) request.widthFactor = OrvBase::DoubleToRaw(entry->w);
        return;
    }
}

void CFontCollection::releaseSizes() {
    for (int i = 0; i < resources.count(); ++i) resource(i)->releaseSizes();
}

}  // namespace OrvRender
