// Reads one byte at an offset from a block, as a use of the block would: the sanitizer build's
// heap marks report it when the byte is not handed out (the heap-marks tests of each area).
#pragma once

#include <cstddef>

namespace ztest {

inline void touch(const void* block, std::ptrdiff_t offset) {
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(block);
    (void)p[offset];
}

}  // namespace ztest
