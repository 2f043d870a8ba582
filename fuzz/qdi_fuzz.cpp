/*
 * Decodes arbitrary bytes read after the signature as a QDI picture, and reads its RGB only when a
 * width and height come back.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemReader reader = readerPastSignature(data, size);
    void* handle = QdiBirth(MemoryManager::S(true), &reader);
    unsigned w = 0, h = 0;
    if (QdiGetWH(handle, &w, &h)) {
        MemWriter rgb(pictureBytes(w, h));
        QdiGetRGB(handle, &rgb);
    }
    QdiDeath(handle);
    return 0;
}
