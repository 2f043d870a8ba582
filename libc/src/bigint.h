// The big integers of the conversions (private to the system library): unsigned magnitudes in
// 32-bit words, least significant first. Results that grow take and give back their argument;
// every block comes from bigintAlloc and goes back with bigintFree (zlibc/dtoa.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlibc/dtoa.h"

namespace zlibc::bignum {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

int classForWords(int words);
Bigint* fromU64(u64 v);
Bigint* copyOf(const Bigint* a, int minWords);
// Room for `words` words, keeping the value.
Bigint* reserve(Bigint* b, int words);
void trim(Bigint* b);
bool isZero(const Bigint* b);
// b * m + a
Bigint* multAdd(Bigint* b, u32 m, u32 a);
Bigint* mult(const Bigint* a, const Bigint* b);
Bigint* shiftLeft(Bigint* b, int bits);
// Drops the lowest `bits` bits in place.
void shiftRight(Bigint* b, int bits);
int compare(const Bigint* a, const Bigint* b);
// a -= b, with a >= b.
void subtract(Bigint* a, const Bigint* b);
// Compares a + b with c.
int compareSum(const Bigint* a, const Bigint* b, const Bigint* c);
// 2a compared with b.
int compareDouble(const Bigint* a, const Bigint* b);
Bigint* mulPow5(Bigint* b, int e);
Bigint* mulPow10(Bigint* b, int e);

}  // namespace zlibc::bignum
