/*
 * Decodes a QPI picture into four bytes per pixel; the parity of the input length picks the memory
 * manager's flag.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemReader reader = readerPastSignature(data, size);
    void* handle = QpiBirth(MemoryManager::S(size % 2 == 0), &reader);
    unsigned w = 0, h = 0;
    if (QpiGetWH(handle, &w, &h)) QpiGetRGB(handle, outputBuffer(std::size_t{w} * h * 4).get());
    QpiDeath(handle);
    return 0;
}
