// Double to decimal digits and hexadecimal text to binary, exact.
//
// The digit generator works on exact big integers: value = R / S x 10^K with 0.1 <= R / S < 1,
// and the half-distances to the neighbouring doubles as M+ / S and M- / S. Each step multiplies
// R (and the margins) by 10 and takes the integer part of R / S as the next digit. Fixed-count
// modes round the last digit by comparing 2R with S (an exact half rounds to the even digit);
// shortest modes stop as soon as the digits so far, or the digits with the last one raised, lie
// inside the rounding interval. Fixed-count requests whose scaled value fits in 128-bit integers
// are served exactly by integer arithmetic first; std::to_chars produces the same digits for the
// other common requests and serves them next.
#include "zlibc/dtoa.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bigint.h"
#include "zlibc/errno.h"
#include "zlibc/host_abi.h"

namespace zlibc {
namespace {

using namespace bignum;

// ---- Digit strings ----------------------------------------------------------------------------

char* allocDigits(std::size_t bytes) {
    int k = 0;
    while ((sizeof(u32) << k) + 16 <= bytes) ++k;
    Bigint* b = bigintAlloc(k);
    int* word = reinterpret_cast<int*>(b);
    *word = k;
    return reinterpret_cast<char*>(word + 1);
}

// The digits a[0..na) followed by b[0..nb), into `buf` when they and their zero fit in `size`
// bytes, else into a block of their own.
char* giveDigits(const char* a, std::size_t na, const char* b, std::size_t nb, char** rve, char* buf,
                 std::size_t size) {
    const std::size_t n = na + nb;
    char* s = n < size ? buf : allocDigits(n + 1);
    std::memcpy(s, a, na);
    std::memcpy(s + na, b, nb);
    s[n] = '\0';
    if (rve != nullptr) *rve = s + n;
    return s;
}

char* giveDigits(const char* digits, std::size_t n, char** rve, char* buf, std::size_t size) {
    return giveDigits(digits, n, digits + n, 0, rve, buf, size);
}

// ---- Digit generation -------------------------------------------------------------------------

constexpr std::size_t kMaxDigits = 800;  // a double's exact expansion has at most 767

struct Digits {
    char d[kMaxDigits];
    int n = 0;
    int decpt = 0;
};

// Adds one to the last digit, carrying through nines.
void roundUp(Digits& r) {
    int i = r.n - 1;
    while (i >= 0 && r.d[i] == '9') --i;
    if (i < 0) {
        r.d[0] = '1';
        r.n = 1;
        ++r.decpt;
        return;
    }
    ++r.d[i];
    r.n = i + 1;
}

void stripZeros(Digits& r) {
    while (r.n > 0 && r.d[r.n - 1] == '0') --r.n;
}

// One digit: R := 10R mod S, returns floor(10R / S).
int nextDigit(Bigint*& R, const Bigint* S) {
    R = multAdd(R, 10, 0);
    int dig = 0;
    while (compare(R, S) >= 0) {
        subtract(R, S);
        ++dig;
    }
    return dig;
}

// value > 0 finite; mode 0 to 5 (6 to 9 already mapped).
void generate(double value, int mode, int ndigits, Digits& r) {
    const u64 bits = std::bit_cast<u64>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const u64 f = biased == 0 ? bits & ((u64{1} << 52) - 1) : (bits & ((u64{1} << 52) - 1)) | (u64{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    const bool shortest = mode == 0 || mode == 1 || mode == 4 || mode == 5;
    const bool inclusive = mode != 1 && (f & 1) == 0;
    // The lower neighbour is half as far away at the bottom of a binade.
    const bool lowerCloser = f == (u64{1} << 52) && biased > 1;
    const int scale = lowerCloser ? 2 : 1;

    Bigint* R = shiftLeft(fromU64(f), scale);
    Bigint* S = fromU64(u64{1} << scale);
    Bigint* Mp = nullptr;
    Bigint* Mm = nullptr;
    if (shortest) {
        Mp = fromU64(lowerCloser ? 2 : 1);
        Mm = fromU64(1);
    }
    if (e >= 0) {
        R = shiftLeft(R, e);
        if (shortest) {
            Mp = shiftLeft(Mp, e);
            Mm = shiftLeft(Mm, e);
        }
    } else {
        S = shiftLeft(S, -e);
    }
    int K = static_cast<int>(std::floor(std::log10(value))) + 1;
    if (K >= 0) {
        S = mulPow10(S, K);
    } else {
        R = mulPow10(R, -K);
        if (shortest) {
            Mp = mulPow10(Mp, -K);
            Mm = mulPow10(Mm, -K);
        }
    }
    // Make 10^(K-1) <= value < 10^K exactly.
    while (compare(R, S) >= 0) {
        S = multAdd(S, 10, 0);
        ++K;
    }
    for (;;) {
        Bigint* t = multAdd(copyOf(R, R->wds + 1), 10, 0);
        const bool small = compare(t, S) < 0;
        bigintFree(t);
        if (!small) break;
        R = multAdd(R, 10, 0);
        if (shortest) {
            Mp = multAdd(Mp, 10, 0);
            Mm = multAdd(Mm, 10, 0);
        }
        --K;
    }
    r.decpt = K;
    r.n = 0;

    int limit = static_cast<int>(kMaxDigits);
    if (mode == 2 || mode == 4) limit = ndigits;
    if (mode == 3 || mode == 5) {
        limit = K + ndigits;
        if (limit <= 0) {
            // Rounds to nothing, or up to one unit of the last place asked for.
            if (limit == 0 && compareDouble(R, S) > 0) {
                r.d[0] = '1';
                r.n = 1;
                r.decpt = K + 1;
            } else {
                r.decpt = -ndigits;
            }
            limit = -1;
        }
    }
    if (limit > static_cast<int>(kMaxDigits)) limit = static_cast<int>(kMaxDigits);

    while (limit > 0) {
        const int dig = nextDigit(R, S);
        if (shortest) {
            Mp = multAdd(Mp, 10, 0);
            Mm = multAdd(Mm, 10, 0);
            const int lo = compare(R, Mm);
            const int hi = compareSum(R, Mp, S);
            const bool low = lo < 0 || (inclusive && lo == 0);
            const bool high = hi > 0 || (inclusive && hi == 0);
            if (low || high) {
                r.d[r.n++] = static_cast<char>('0' + dig);
                if (low && high) {
                    const int c = compareDouble(R, S);
                    if (c > 0 || (c == 0 && (dig & 1) != 0)) roundUp(r);
                } else if (high) {
                    roundUp(r);
                }
                break;
            }
        }
        r.d[r.n++] = static_cast<char>('0' + dig);
        if (isZero(R)) break;
        if (r.n == limit) {
            const int c = compareDouble(R, S);
            if (c > 0 || (c == 0 && (dig & 1) != 0)) roundUp(r);
            break;
        }
    }
    stripZeros(r);
    bigintFree(R);
    bigintFree(S);
    bigintFree(Mp);
    bigintFree(Mm);
}

// ---- Fixed-count digits in 128-bit integers ---------------------------------------------------
//
// Modes 2 and 3 ask for N = value x 10^s rounded to an integer (an exact half to the even one),
// with s = ndigits - decpt (mode 2) or s = ndigits (mode 3); the digits are N's without their
// trailing zeros, and decpt is N's digit count less s. With value = f x 2^e, value x 10^s is A / B
// for A = f x 10^max(s,0) x 2^max(e,0) and B = 10^max(-s,0) x 2^max(-e,0): whenever both fit in
// 127 bits the quotient and the remainder, and so every digit, are exact. Values outside that
// range (very large or very small ones, long requests) take the paths further down.

using u128 = unsigned __int128;

constexpr auto kPow10 = [] {
    struct Table {
        u128 v[39];
    } t{};
    t.v[0] = 1;
    for (int i = 1; i < 39; ++i) t.v[i] = t.v[i - 1] * 10;
    return t;
}();

int bitLength(u128 v) {
    const u64 hi = static_cast<u64>(v >> 64);
    return hi != 0 ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<u64>(v));
}

// What the fraction dropped by a quotient is: zero, below one half, one half, above one half.
enum Rest { kNoRest, kBelowHalf, kHalf, kAboveHalf };

// The integer part of f x 2^e x 10^s and the fraction it drops; false when the numbers do not
// fit. A value below one half gives 0 and kBelowHalf however small it is.
bool scaled(u64 f, int e, int s, u128& q, Rest& rest) {
    if (s > 22 || s < -38) return false;  // f x 10^22 < 2^127; 10^38 < 2^127
    u128 a = f;
    u128 b = 1;
    if (s > 0) a *= kPow10.v[s];
    else b = kPow10.v[-s];
    if (e >= 0) {
        if (bitLength(a) + e > 127) return false;
        a <<= e;
    } else if (s >= 0) {
        const int k = -e;
        if (k > bitLength(a)) {  // a / 2^k < 1/2
            q = 0;
            rest = kBelowHalf;
            return true;
        }
        q = a >> k;
        const u128 r = a & ((u128{1} << k) - 1);
        const u128 h = u128{1} << (k - 1);
        rest = r == 0 ? kNoRest : r < h ? kBelowHalf : r == h ? kHalf : kAboveHalf;
        return true;
    } else {
        if (bitLength(b) - e > 127) return false;
        b <<= -e;
    }
    q = a / b;
    const u128 r = a - q * b;
    const u128 other = b - r;  // r against b / 2 without doubling r
    rest = r == 0 ? kNoRest : r < other ? kBelowHalf : r == other ? kHalf : kAboveHalf;
    return true;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight digits of c < 10^8, leading zeros included, at p: four pairs computed apart.
void put8(std::uint32_t c, char* p) {
    const std::uint32_t hi = c / 10000;
    const std::uint32_t lo = c % 10000;
    std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
    std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
    std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
}

void put16(u64 c, char* p) {
    const u64 hi = c / 100000000;
    put8(static_cast<std::uint32_t>(hi), p);
    put8(static_cast<std::uint32_t>(c - hi * 100000000), p + 8);
}

constexpr std::size_t kFixedText = 40;

// Writes v's decimal digits (none for 0; v < 2^127, so at most 39) so that they end at `end`,
// in groups of eight written whole: up to kFixedText bytes before `end` may be written. Returns
// where the digits begin.
char* writeDecimal(u128 v, char* end) {
    char* p = end;
    while (v > ~u64{0}) {
        const u128 hi = v / kPow10.v[16];
        p -= 16;
        put16(static_cast<u64>(v - hi * kPow10.v[16]), p);
        v = hi;
    }
    auto x = static_cast<u64>(v);
    for (int i = 0; i < 2 && x >= 100000000; ++i) {
        const u64 hi = x / 100000000;
        p -= 8;
        put8(static_cast<std::uint32_t>(x - hi * 100000000), p);
        x = hi;
    }
    // x < 10^8: eight digits written, the leading zeros among them skipped.
    put8(static_cast<std::uint32_t>(x), p - 8);
    int n = 0;
    while (n < 8 && x >= kPow10.v[n]) ++n;
    return p - n;
}


// Modes 2 (ndigits >= 1) and 3 (ndigits >= 0) for a finite value > 0 where the arithmetic above
// covers it: the digits end at text + kFixedText, from *digits, n of them. False leaves the
// conversion to the other paths.
bool fixedDigits(double value, int mode, int ndigits, char* text, const char** digits, int* n, int* decpt) {
    const u64 bits = std::bit_cast<u64>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const u64 f = biased == 0 ? bits & ((u64{1} << 52) - 1) : (bits & ((u64{1} << 52) - 1)) | (u64{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    u128 q;
    Rest rest;
    int s = ndigits;
    if (mode == 2) {
        if (ndigits > 37) return false;
        // 2^(b-1) <= value < 2^b: decpt is about (b - 1) log10 2 + 1; the quotient's digit count
        // says how far off that is (the estimate is rechecked, not trusted).
        const int b = 64 - std::countl_zero(f) + e;
        s = ndigits - ((b - 1) * 1233 / 4096 + 1);
        for (int tries = 0;; ++tries) {
            if (tries == 4 || !scaled(f, e, s, q, rest)) return false;
            if (q < kPow10.v[ndigits - 1]) ++s;
            else if (q >= kPow10.v[ndigits + 1]) --s;
            else break;
        }
        if (q >= kPow10.v[ndigits]) {
            // One digit too many: drop it; it and the fraction below it are the new fraction.
            const int last = static_cast<int>(q % 10);
            q /= 10;
            --s;
            rest = last == 0 && rest == kNoRest ? kNoRest
                   : last < 5                  ? kBelowHalf
                   : last > 5                  ? kAboveHalf
                   : rest == kNoRest           ? kHalf
                                               : kAboveHalf;
        }
    } else if (!scaled(f, e, s, q, rest)) {
        return false;
    }
    if (rest == kAboveHalf || (rest == kHalf && (q & 1) != 0)) ++q;
    char* const end = text + kFixedText;
    const char* p = writeDecimal(q, end);
    *decpt = static_cast<int>(end - p) - s;
    const char* last = end;
    while (last > p && last[-1] == '0') --last;
    *digits = p;
    *n = static_cast<int>(last - p);
    return true;
}

// ---- std::to_chars fast paths -----------------------------------------------------------------

constexpr int kMaxFastDigits = 120;

// The digits as two runs inside a conversion's own text (the parts before and after its point),
// taken from there straight into the result.
struct Run {
    const char* a;
    int na;
    const char* b;
    int nb;
    int decpt;
};

void stripZeros(Run& r) {
    while (r.nb > 0 && r.b[r.nb - 1] == '0') --r.nb;
    if (r.nb == 0)
        while (r.na > 0 && r.a[r.na - 1] == '0') --r.na;
}

// "d.ddde+XX" (shortest or with a precision) into digits and point position.
bool fromScientific(double value, bool shortestForm, int precision, char* buf, std::size_t size, Run& r) {
    const auto res = shortestForm ? std::to_chars(buf, buf + size, value, std::chars_format::scientific)
                                  : std::to_chars(buf, buf + size, value, std::chars_format::scientific, precision);
    if (res.ec != std::errc()) return false;
    // "d", or "d." and the fraction, then "e", the exponent's sign and two or three digits.
    const char* p = res.ptr - 4;
    if (p > buf && *p != 'e') --p;
    if (p <= buf || *p != 'e') return false;
    r.a = buf;
    r.na = 1;
    r.b = buf + 2;
    r.nb = p > buf + 1 ? static_cast<int>(p - (buf + 2)) : 0;
    int exp = 0;
    for (const char* q = p + 2; q < res.ptr; ++q) exp = 10 * exp + (*q - '0');
    r.decpt = (p[1] == '-' ? -exp : exp) + 1;
    stripZeros(r);
    return true;
}

// Fixed notation with `precision` digits after the point.
bool fromFixed(double value, int precision, int ndigits, char* buf, std::size_t size, Run& r) {
    const auto res = std::to_chars(buf, buf + size, value, std::chars_format::fixed, precision);
    if (res.ec != std::errc()) return false;
    const int len = static_cast<int>(res.ptr - buf);
    // The integer digits, then (with a precision) the point and exactly `precision` digits.
    const int fracLen = precision;
    const int point = precision == 0 ? len : len - precision - 1;
    if (point < 1 || (precision != 0 && buf[point] != '.')) return false;
    r.a = buf;
    r.na = point;
    r.b = buf + point + 1;
    r.nb = fracLen;
    while (r.na > 0 && *r.a == '0') ++r.a, --r.na;
    if (r.na == 0)
        while (r.nb > 0 && *r.b == '0') ++r.b, --r.nb;
    // The digits end at position -fracLen relative to the point.
    r.decpt = r.na + r.nb - fracLen;
    if (r.na + r.nb == 0) r.decpt = -ndigits;
    stripZeros(r);
    return true;
}

char* convert(double value, int mode, int ndigits, int* decpt, int* sign, char** rve, bool fast, char* buf,
              std::size_t size) {
    const u64 bits = std::bit_cast<u64>(value);
    *sign = static_cast<int>(bits >> 63);
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        *decpt = 9999;
        return (bits & ((u64{1} << 52) - 1)) == 0 ? giveDigits("Infinity", 8, rve, buf, size)
                                                   : giveDigits("NaN", 3, rve, buf, size);
    }
    const double v = std::fabs(value);
    if (v == 0) {
        *decpt = 1;
        return giveDigits("0", 1, rve, buf, size);
    }
    if (mode < 0 || mode > 9) mode = 0;
    if (mode > 5) mode -= 4;
    if ((mode == 2 || mode == 4) && ndigits <= 0) ndigits = 1;

    if (fast && (mode == 2 || (mode == 3 && ndigits >= 0))) {
        char text[kFixedText];
        const char* digits;
        int n;
        if (fixedDigits(v, mode, ndigits, text, &digits, &n, decpt))
            return giveDigits(digits, static_cast<std::size_t>(n), rve, buf, size);
    }
    if (fast) {
        char text[320 + kMaxFastDigits + 8];
        Run run;  // filled by the path that answers true
        bool done = false;
        if (mode == 0)
            done = fromScientific(v, true, 0, text, sizeof text, run);
        else if (mode == 2 && ndigits <= kMaxFastDigits)
            done = fromScientific(v, false, ndigits - 1, text, sizeof text, run);
        else if (mode == 3 && ndigits >= 0 && ndigits <= kMaxFastDigits)
            done = fromFixed(v, ndigits, ndigits, text, sizeof text, run);
        if (done) {
            *decpt = run.decpt;
            return giveDigits(run.a, static_cast<std::size_t>(run.na), run.b, static_cast<std::size_t>(run.nb), rve,
                              buf, size);
        }
    }
    Digits r;
    generate(v, mode, ndigits, r);
    *decpt = r.decpt;
    return giveDigits(r.d, static_cast<std::size_t>(r.n), rve, buf, size);
}

// ---- Hexadecimal input ------------------------------------------------------------------------

// Digit values 0x10 to 0x1f for "0"-"9", "a"-"f", "A"-"F"; 0 for everything else.
constexpr auto kHexDigits = [] {
    struct Table {
        unsigned char v[256];
    } t{};
    for (int c = '0'; c <= '9'; ++c) t.v[c] = static_cast<unsigned char>(0x10 + c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t.v[c] = static_cast<unsigned char>(0x1a + c - 'a');
    for (int c = 'A'; c <= 'F'; ++c) t.v[c] = static_cast<unsigned char>(0x1a + c - 'A');
    return t;
}();

int hexValue(unsigned char c) { return kHexDigits.v[c]; }

int bitLength(const Bigint* b) {
    const u32 top = b->x[b->wds - 1];
    return 32 * (b->wds - 1) + (top == 0 ? 0 : 32 - std::countl_zero(top));
}

bool bit(const Bigint* b, int i) { return i / 32 < b->wds && ((b->x[i / 32] >> (i % 32)) & 1) != 0; }

// Any of the lowest `n` bits set.
bool anyBelow(const Bigint* b, int n) {
    for (int i = 0; i < n / 32 && i < b->wds; ++i)
        if (b->x[i] != 0) return true;
    return n % 32 != 0 && n / 32 < b->wds && (b->x[n / 32] & ((u32{1} << (n % 32)) - 1)) != 0;
}

Bigint* increment(Bigint* b) {
    for (int i = 0; i < b->wds; ++i)
        if (++b->x[i] != 0) return b;
    b = reserve(b, b->wds + 1);
    b->x[b->wds++] = 1;
    return b;
}

// All nbits ones: the largest finite value.
Bigint* largest(int nbits) {
    const int words = (nbits + 31) / 32;
    Bigint* b = bigintAlloc(classForWords(words));
    for (int i = 0; i < words; ++i) b->x[i] = ~u32{0};
    if (nbits % 32 != 0) b->x[words - 1] = ~u32{0} >> (32 - nbits % 32);
    b->wds = words;
    return b;
}

void setRangeError() { set_errno(host::kERANGE); }

// Whether the rounding direction moves a value away from zero.
bool awayFromZero(int rounding, int sign) {
    return (rounding == kRoundUp && sign == 0) || (rounding == kRoundDown && sign != 0);
}

int overflow(const FPI* fpi, std::int32_t* exp, Bigint** bp, int sign) {
    setRangeError();
    if (fpi->rounding == kRoundZero || ((fpi->rounding == kRoundUp || fpi->rounding == kRoundDown) &&
                                        !awayFromZero(fpi->rounding, sign))) {
        *bp = largest(fpi->nbits);
        *exp = fpi->emax;
        return STRTOG_Normal | STRTOG_Inexlo;
    }
    return STRTOG_Infinite | STRTOG_Overflow | STRTOG_Inexhi;
}

int smallestDenormal(const FPI* fpi, std::int32_t* exp, Bigint** bp) {
    Bigint* b = bigintAlloc(0);
    b->x[0] = 1;
    b->wds = 1;
    *bp = b;
    *exp = fpi->emin;
    setRangeError();
    return STRTOG_Denormal | STRTOG_Inexhi | STRTOG_Underflow;
}

int underflowToZero() {
    setRangeError();
    return STRTOG_Zero | STRTOG_Inexlo | STRTOG_Underflow;
}

}  // namespace

char* dtoa(double value, int mode, int ndigits, int* decpt, int* sign, char** rve) {
    return convert(value, mode, ndigits, decpt, sign, rve, true, nullptr, 0);
}

char* dtoaBuffered(double value, int mode, int ndigits, int* decpt, int* sign, char** rve, char* buf,
                   std::size_t size) {
    return convert(value, mode, ndigits, decpt, sign, rve, true, buf, size);
}

char* dtoaExact(double value, int mode, int ndigits, int* decpt, int* sign, char** rve) {
    return convert(value, mode, ndigits, decpt, sign, rve, false, nullptr, 0);
}

void freedtoa(char* digits) {
    Bigint* b = reinterpret_cast<Bigint*>(digits - sizeof(int));
    b->k = *reinterpret_cast<int*>(b);
    b->maxwds = 1 << b->k;
    bigintFree(b);
}

int gethex(const char** sp, const FPI* fpi, std::int32_t* exp, Bigint** bp, int sign) {
    *bp = nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(*sp) + 2;
    const unsigned char* const afterPrefix = s;
    // Digits: skip leading zeros, then collect significant ones up to the exponent.
    bool haveDigit = false;
    while (*s == '0') {
        ++s;
        haveDigit = true;
    }
    const unsigned char* first = s;  // first significant digit or the point
    const unsigned char* point = nullptr;
    long long exponent = 0;
    while (hexValue(*s) != 0 || (*s == '.' && point == nullptr)) {
        if (*s == '.')
            point = s;
        else
            haveDigit = true;
        ++s;
    }
    const unsigned char* digitsEnd = s;
    if (point != nullptr) exponent = -4LL * (digitsEnd - point - 1);
    // Leading zeros after the point do not count as significant digits.
    bool zero = true;
    for (const unsigned char* p = first; p < digitsEnd; ++p)
        if (*p != '.' && *p != '0') zero = false;

    bool big = false;
    if (haveDigit && (*s == 'p' || *s == 'P')) {
        const unsigned char* q = s + 1;
        bool negative = false;
        if (*q == '-' || *q == '+') negative = *q++ == '-';
        if (*q >= '0' && *q <= '9') {
            long long e1 = 0;
            for (; *q >= '0' && *q <= '9'; ++q) {
                if (e1 > (1LL << 40)) big = true;
                else e1 = 10 * e1 + (*q - '0');
            }
            exponent += negative ? -e1 : e1;
            s = q;
            if (big) exponent = negative ? -(1LL << 41) : (1LL << 41);
        }
    }
    *sp = reinterpret_cast<const char*>(haveDigit ? s : afterPrefix - 1);
    if (!haveDigit || zero) return STRTOG_Zero;

    // Only the leading significant digits reach the result's bits and the two below them; each
    // digit after those only tells whether something nonzero was dropped, and moves the
    // exponent. So the big integer and every count stay small whatever the length of the text.
    while (first < digitsEnd && (*first == '0' || *first == '.')) ++first;
    const std::size_t keep = static_cast<std::size_t>(fpi->nbits) / 4 + 2;
    std::size_t kept = 0;
    const unsigned char* keptEnd = first;
    bool droppedNonZero = false;
    for (const unsigned char* p = first; p < digitsEnd; ++p) {
        if (*p == '.') continue;
        if (kept < keep) {
            ++kept;
            keptEnd = p + 1;
        } else {
            exponent += 4;
            droppedNonZero |= *p != '0';
        }
    }

    // Value bits, least significant digit first.
    const int count = static_cast<int>(kept);
    Bigint* b = bigintAlloc(classForWords((count + 7) / 8));
    std::memset(b->x, 0, sizeof(u32) * static_cast<std::size_t>(b->maxwds));
    int pos = 0;
    for (const unsigned char* p = keptEnd; p > first;) {
        if (*--p == '.') continue;
        b->x[pos / 32] |= static_cast<u32>(hexValue(*p) & 0x0F) << (pos % 32);
        pos += 4;
    }
    b->wds = (pos + 31) / 32;
    trim(b);

    int nbits = fpi->nbits;
    const int length = bitLength(b);
    int lost = 0;  // bit 1: the highest dropped bit was set; bit 0: some lower dropped bit was
    if (length > nbits) {
        const int drop = length - nbits;
        lost = (bit(b, drop - 1) ? 2 : 0) | (droppedNonZero || anyBelow(b, drop - 1) ? 1 : 0);
        shiftRight(b, drop);
        exponent += drop;
    } else if (length < nbits) {
        b = shiftLeft(b, nbits - length);
        exponent -= nbits - length;
    }
    if (exponent > fpi->emax) {
        bigintFree(b);
        return overflow(fpi, exp, bp, sign);
    }
    int status = STRTOG_Normal;
    if (exponent < fpi->emin) {
        status = STRTOG_Denormal;
        const long long shortBy = fpi->emin - exponent;
        if (shortBy >= nbits) {
            // Nothing of the value is left: zero or the smallest denormal.
            const bool nearOne = fpi->rounding == kRoundNear && shortBy == nbits &&
                                 (nbits < 2 || lost != 0 || anyBelow(b, nbits - 1));
            bigintFree(b);
            if (nearOne || awayFromZero(fpi->rounding, sign)) return smallestDenormal(fpi, exp, bp);
            return underflowToZero();
        }
        const int n = static_cast<int>(shortBy);
        lost = (bit(b, n - 1) ? 2 : 0) | ((lost != 0 || anyBelow(b, n - 1)) ? 1 : 0);
        shiftRight(b, n);
        nbits -= n;
        exponent = fpi->emin;
    }
    if (lost != 0) {
        bool up = false;
        if (fpi->rounding == kRoundNear)
            up = (lost & 2) != 0 && ((lost & 1) != 0 || (b->x[0] & 1) != 0);
        else
            up = awayFromZero(fpi->rounding, sign);
        if (up) {
            b = increment(b);
            if (status == STRTOG_Denormal) {
                if (bitLength(b) > nbits && nbits == fpi->nbits - 1) status = STRTOG_Normal;
            } else if (bitLength(b) > nbits) {
                shiftRight(b, 1);
                if (++exponent > fpi->emax) {
                    bigintFree(b);
                    return overflow(fpi, exp, bp, sign);
                }
            }
            status |= STRTOG_Inexhi;
        } else {
            status |= STRTOG_Inexlo;
        }
    }
    *bp = b;
    *exp = static_cast<std::int32_t>(exponent);
    return status;
}

}  // namespace zlibc
