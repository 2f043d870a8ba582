/*
 * Copies the header chunks of a QGI picture built from arbitrary bytes, then seeks back to offset
 * 8 and decodes RGB at three bytes per pixel.
 */
#include "fuzz_common.h"
#include "imagecodecs/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemReader reader = readerPastSignature(data, size);
    void* handle = QgiBirth(MemoryManager::S(true), &reader);
    MemWriter header;
    static_cast<qov::QovqgiImage*>(handle)->CopyHeaderChunks(&header);
    reader.Seek(8);
    unsigned w = 0, h = 0;
    if (QgiGetWH(handle, &w, &h)) QgiGetRGB(handle, outputBuffer(std::size_t{w} * h * 3).get());
    QgiDeath(handle);
    return 0;
}
