// Shared by the codec fuzz targets: a reader placed past the signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/MemReader.h"
#include "imagecodecs/codec.h"

// Every picture the header pass accepts is decoded, up to the decoders' working-memory cap (64
// MiB of output): the cap is what stands between a file and the heap, so it is what is fuzzed.
// The caller's buffer is left uninitialised, as the engine's is.
inline std::unique_ptr<std::uint8_t[]> outputBuffer(std::size_t bytes) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
}

// The output writer's first allocation: the whole picture, as the engine sizes it from the
// header. A writer grown row by row reallocates to each row's end, which under the address
// sanitizer copies the whole buffer every time (quadratic in the height for a large picture).
inline int pictureBytes(unsigned w, unsigned h) {
    const std::uint64_t bytes = std::uint64_t{w} * h * 3;
    return bytes <= (std::uint64_t{64} << 20) ? static_cast<int>(bytes) : 0;
}

inline MemReader readerPastSignature(const std::uint8_t* data, std::size_t size) {
    MemReader reader(data, static_cast<int>(size));
    reader.Seek(8);
    return reader;
}
