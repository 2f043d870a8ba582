// The font collection: loaded font resources, the rasterizers that read them, face matching and
// the family mappings.
#pragma once

#include <cstdint>

#include "render/or_font.h"

namespace OrvRender {

struct TFamilyMappingEntry : OrvBase::Root {
    OrvBase::CString family;
    double h = 1.0;
    double w = 1.0;
};

// Entry 0 is the requested family, entries 1.. its substitutes in order of preference.
class TFamilyMapping : public OrvBase::Root {
public:
    ~TFamilyMapping();
    TError append(TError& result, TFamilyMappingEntry* entry);
    int count() const { return entries.count(); }
    // entries holds pointers, so at(i) yields the address of a slot and the cast reads the pointer
    // stored there; i must lie in 0..count()-1, because nothing here checks it.
    TFamilyMappingEntry* entry(int i) const { return *static_cast<TFamilyMappingEntry**>(entries.at(i)); }

    // Each element is one TFamilyMappingEntry pointer, so the element size is that of a pointer,
    // not of the entry; the entries themselves live outside the array.
    OrvBase::TArray entries{sizeof(TFamilyMappingEntry*)};
};

class CFontCollection : public OrvBase::Root {
public:
    CFontCollection() = default;
    ~CFontCollection();
    // Copying is deleted because the collection keeps arrays of raw pointers to rasterizers,
    // resources and mappings, which a member-wise copy would share between two collections.
    CFontCollection(const CFontCollection&) = delete;
    CFontCollection& operator=(const CFontCollection&) = delete;

    TError addRasterizer(TError& result, CRasterizer* rasterizer);
    // The loaded resource comes back through the resource reference, and the same error is both
    // written to result and returned.
    TError loadFont(TError& result, CRenderingEngine& engine, const OrvBase::TFontSource& source,
                    CFontResource*& resource, const OrvBase::TString* family, bool fallbackOnly,
                    std::uint32_t styleBits, std::uint32_t styleMask, std::int32_t hinting);
    TError unloadFont(TError& result, CFontResource* resource);
    CFontResource* findResource(const CFontResource* resource) const;
    CTypeface* findTypeface(CRenderingEngine& engine, const TFontSpec& spec, std::int32_t code,
                            bool includeFallbackOnly);
    CTypeface* typefaceBySerial(std::int32_t serial);
    TError setFamilyMapping(TError& result, const OrvBase::TString& text);
    void applyMapping(TInstanceRequest& request, const OrvBase::TString& requested, const OrvBase::TString& face) const;
    void releaseSizes();

    int rasterizerCount() const { return rasterizers.count(); }
    // Reads a pointer out of its slot in the same way as TFamilyMapping::entry; i must lie in
    // 0..rasterizerCount()-1.
    CRasterizer* rasterizer(int i) const { return *static_cast<CRasterizer**>(rasterizers.at(i)); }
    int resourceCount() const { return resources.count(); }
    CFontResource* resource(int i) const { return *static_cast<CFontResource**>(resources.at(i)); }
    int mappingCount() const { return mappings.count(); }
    TFamilyMapping* mapping(int i) const { return *static_cast<TFamilyMapping**>(mappings.at(i)); }
    std::int32_t generation() const { return generation_; }

    // The score of the last findTypeface, for inspection.
    std::uint32_t lastScore = 0;
    bool openFiles = true;

private:
    const TFamilyMapping* findMapping(const OrvBase::TString& family) const;
    void forgetFallbacks();

    // All three arrays store pointers only, and each is read back through the matching accessor
    // above by casting the slot address that at() returns.
    OrvBase::TArray rasterizers{sizeof(CRasterizer*)};
    OrvBase::TArray resources{sizeof(CFontResource*)};
    OrvBase::TArray mappings{sizeof(TFamilyMapping*)};
    std::int32_t generation_ = 0;
    CTypeface* serialFace_ = nullptr;
    std::int32_t serial_ = 0;
};

}  // namespace OrvRender
