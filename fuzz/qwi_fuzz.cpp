#include "fuzz_common.h"
#include "imagecodecs/qwi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemReader reader(data, static_cast<int>(size));
    void* handle = QwiBirth(MemoryManager::S(false), &reader);
    MemWriter header;
    static_cast<qov::QovqwiImage*>(handle)->CopyHeaderChunks(&header);
    unsigned w = 0, h = 0;
    if (QwiGetWH(handle, &w, &h) && std::size_t{w} * h <= kFuzzMaxPixels) {
        MemWriter rgb;
        QwiGetRGB(handle, &rgb);
    }
    QwiDeath(handle);
    return 0;
}
