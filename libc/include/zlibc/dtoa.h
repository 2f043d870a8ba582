// Correctly rounded conversion between doubles and decimal or hexadecimal text.
//
// dtoa modes: 0 shortest string that reads back to the same value (a value exactly between two
// doubles reads back to the even one); 1 shortest string strictly inside the rounding interval;
// 2 at most ndigits significant digits (ndigits <= 0 counts as 1); 3 ndigits digits after the
// decimal point (ndigits may be 0 or negative: rounding to units, tens, hundreds, ...); 4 and 5
// as 2 and 3 but stopping early when the shortest string is shorter; 6 to 9 as 2 to 5. Any other
// mode is 0. Results carry no decimal point and no trailing zeros; a value that rounds to no
// digits gives the empty string with *decpt = -ndigits. Infinity gives "Infinity" and NaN gives
// "NaN", both with *decpt 9999; zero gives "0" with *decpt 1. *sign is 1 when the sign bit is set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlibc {

// An arbitrary-precision unsigned integer with a sign word, in 32-bit words, least significant
// first. Class k has room for 2^k words.
struct Bigint {
    Bigint* next;
    int k;
    int maxwds;
    int sign;
    int wds;
    std::uint32_t x[1];
};

// Description of the binary format gethex reads into.
struct FPI {
    int nbits;             // significant bits
    int emin;              // smallest exponent of the lowest bit
    int emax;              // largest exponent of the lowest bit
    int rounding;          // kRoundZero, kRoundNear, kRoundUp, kRoundDown
    int sudden_underflow;  // recorded, not used
};

inline constexpr int kRoundZero = 0;
inline constexpr int kRoundNear = 1;
inline constexpr int kRoundUp = 2;
inline constexpr int kRoundDown = 3;

// The format of a double: 53 bits, lowest-bit exponents -1074 to 971, rounding to nearest.
inline constexpr FPI kDoubleFormat = {53, -1074, 971, kRoundNear, 0};

// gethex status codes: one of the first seven, or-ed with the inexact and range bits.
enum : int {
    STRTOG_Zero = 0,
    STRTOG_Normal = 1,
    STRTOG_Denormal = 2,
    STRTOG_Infinite = 3,
    STRTOG_NaN = 4,
    STRTOG_NaNbits = 5,
    STRTOG_NoNumber = 6,
    STRTOG_Retmask = 7,
    STRTOG_Neg = 0x08,
    STRTOG_Inexlo = 0x10,
    STRTOG_Inexhi = 0x20,
    STRTOG_Inexact = 0x30,
    STRTOG_Underflow = 0x40,
    STRTOG_Overflow = 0x80,
};

char* dtoa(double value, int mode, int ndigits, int* decpt, int* sign, char** rve);
void freedtoa(char* digits);

// dtoa writing into `buf` (`size` bytes) when the digits and their terminating zero fit: the
// result is then `buf` itself and nothing is to be released. Longer results come in a block of
// their own, released with freedtoa.
char* dtoaBuffered(double value, int mode, int ndigits, int* decpt, int* sign, char** rve, char* buf,
                   std::size_t size);

// Reads a hexadecimal floating-point text. *sp points at its "0x" (or "0X") prefix; on return it
// points after the last character used (at the 'x' when no digit follows the prefix). The value
// is *bp x 2^*exp, *bp holding fpi->nbits significant bits for a normal result (fewer for a
// denormal one, with *exp = fpi->emin); *bp is null for zero and infinity. A big exponent sets
// the host's ERANGE. Release *bp with bigintFree.
int gethex(const char** sp, const FPI* fpi, std::int32_t* exp, Bigint** bp, int sign);

// The big-integer allocator behind dtoa and gethex.
Bigint* bigintAlloc(int k);
void bigintFree(Bigint* b);

// The digit generator without the std::to_chars fast paths (the reference the fast paths are
// checked against), and the number of powers-of-five cache entries built so far.
char* dtoaExact(double value, int mode, int ndigits, int* decpt, int* sign, char** rve);
std::size_t dtoaPowerCacheBuilds();

}  // namespace zlibc
