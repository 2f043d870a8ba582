// Shared by the codec fuzz targets: a reader placed past the signature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/MemReader.h"
#include "imagecodecs/codec.h"

// Output buffers beyond this many pixels are not allocated (keeps each run fast).
inline constexpr std::size_t kFuzzMaxPixels = std::size_t{1} << 16;

inline MemReader readerPastSignature(const std::uint8_t* data, std::size_t size) {
    MemReader reader(data, static_cast<int>(size));
    reader.Seek(8);
    return reader;
}
