// Atomic counters and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlibc {

// Add or subtract 1 atomically (a full barrier) and answer the new value.
std::int32_t atomic_incr(std::int32_t* counter);
std::int32_t atomic_decr(std::int32_t* counter);

// Fills the buffer from the host's "/dev/entropy" with one read: 0 when all count bytes came,
// -1 otherwise and for a null buffer or a count of 0 or above 65,536.
int getEntropyBytes(void* buffer, std::size_t count);

}  // namespace zlibc
