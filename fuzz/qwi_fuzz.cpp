#include "fuzz_common.h"
#include "imagecodecs/qwi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemReader reader = readerPastSignature(data, size);  // as every caller hands it over
    void* handle = QwiBirth(MemoryManager::S(false), &reader);
    MemWriter header;
    static_cast<qov::QovqwiImage*>(handle)->CopyHeaderChunks(&header);
    reader.Seek(8);  // the copy read the header chunks; decoding starts over
    unsigned w = 0, h = 0;
    if (QwiGetWH(handle, &w, &h)) {
        MemWriter rgb(pictureBytes(w, h));
        QwiGetRGB(handle, &rgb);
    }
    QwiDeath(handle);
    return 0;
}
