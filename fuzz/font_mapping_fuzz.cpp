// Family-mapping texts from untrusted bytes (UTF-16 units), then requests mapped through them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/or_font_collection.h"

using namespace OrvRender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
    if (size % 2) units.push_back(data[size - 1]);
    CFontCollection collection;
    OrvBase::TText text(units.data(), static_cast<std::int32_t>(units.size()));
    OrvBase::TError r;
    collection.setFamilyMapping(r, text);
    collection.setFamilyMapping(r, text);  // replaces (or removes) what the first call made
    for (int i = 0; i < collection.mappingCount(); ++i) {
        TFamilyMapping* m = collection.mapping(i);
        for (int e = 1; e < m->count(); ++e) {
            TInstanceRequest request;
            collection.applyMapping(request, m->entry(0)->family, m->entry(e)->family);
        }
    }
    return 0;
}
