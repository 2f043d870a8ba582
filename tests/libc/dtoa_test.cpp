/*
 * Checks the zlibc conversion of a double into decimal digits, a decimal-point position and a sign
 * flag, in every mode. It drives two converters, dtoa and dtoaExact, which must agree with each
 * other and with outside references. It also covers the variant that writes into a caller's block,
 * the reuse of freed strings and a cache of powers shared by threads. The references are
 * std::to_chars for shortest output, a strtod round trip, and glibc's "%.*e" and "%.*f" reshaped
 * by glibcDigits. The last part checks the hexadecimal reader gethex against strtod, with
 * from_chars used as a correction.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zlibc/dtoa.h"

namespace {

// The value is 0.digits times 10^decpt: "1" with decpt 24 is 1e23. sign is 1 whenever the sign bit
// is set, including for -0.0.
struct Result {
    std::string digits;
    int decpt;
    int sign;
};

using Converter = char* (*)(double, int, int, int*, int*, char**);

// Copies the text between the returned pointer and end, then checks that the terminating zero sits
// exactly at end. It frees the string with freedtoa, so each Result owns its copy and no
// conversion leaks.
Result convert(double v, int mode, int ndigits, Converter fn = zlibc::dtoa) {
    int decpt = 0, sign = 0;
    char* end = nullptr;
    char* s = fn(v, mode, ndigits, &decpt, &sign, &end);
    Result r{std::string(s, end), decpt, sign};
    EXPECT_EQ(std::strlen(s), r.digits.size());
    zlibc::freedtoa(s);
    return r;
}

void expectDigits(double v, int mode, int ndigits, const char* digits, int decpt) {
    // Each expectation must hold for both dtoa and dtoaExact.
    for (Converter fn : {zlibc::dtoa, zlibc::dtoaExact}) {
        const Result r = convert(v, mode, ndigits, fn);
        EXPECT_EQ(r.digits, digits) << v << " mode " << mode << " ndigits " << ndigits;
        EXPECT_EQ(r.decpt, decpt) << v << " mode " << mode << " ndigits " << ndigits;
    }
}

TEST(Dtoa, EdgeCases) {
    // 0.1 is 0.1 times 10^0, so the digits are "1" and decpt is 0.
    expectDigits(0.1, 0, 0, "1", 0);
    // The double nearest 1e23 lies just below it, yet "1" at 24 still reads back to that double,
    // so mode 0 gives a single digit.
    expectDigits(1e23, 0, 0, "1", 24);
    expectDigits(1e23, 1, 0, "9999999999999999", 23);  // the boundary is excluded in mode 1
    // Zero is "0" with decpt 1, even when a fixed count of decimals is asked for.
    expectDigits(0.0, 0, 0, "0", 1);
    expectDigits(0.0, 3, 5, "0", 1);
    // The smallest subnormal is 0.5 times 10^-323.
    expectDigits(5e-324, 0, 0, "5", -323);
    expectDigits(std::numeric_limits<double>::max(), 0, 0, "17976931348623157", 309);
    expectDigits(2.5, 2, 0, "2", 1);      // ndigits <= 0 counts as 1; an exact half goes to even
    // 3.5 to one digit is a half whose even neighbour is 4, so it rounds up.
    expectDigits(3.5, 2, 1, "4", 1);
    // Rounding to tens and hundreds, and results that round to no digits.
    expectDigits(1234.5, 3, -2, "12", 4);
    // 1250 to hundreds lies halfway between 1200 and 1300 and goes to the even "12", read as 0.12
    // times 10^4. 1350 goes to "14" by the same rule.
    expectDigits(1250, 3, -2, "12", 4);
    expectDigits(1350, 3, -2, "14", 4);
    // Rounding 99999 to hundreds carries into a new digit: 100000 is "1" with decpt 6.
    expectDigits(99999, 3, -2, "1", 6);
    // A result that rounds to zero has no digits, and decpt is -ndigits. Here 0.4 and the half 0.5
    // give "" at 0, and 40 to hundreds gives "" at 2.
    expectDigits(0.4, 3, 0, "", 0);
    expectDigits(0.5, 3, 0, "", 0);
    expectDigits(0.6, 3, 0, "1", 1);
    expectDigits(40, 3, -2, "", 2);
    expectDigits(60, 3, -2, "1", 3);
    expectDigits(1e-5, 3, 2, "", -2);
    // 999.96 to one decimal carries up to 1000.0, which is "1" at 4.
    expectDigits(999.96, 3, 1, "1", 4);
    // Modes 4 and 5 stop at the shortest string when it is shorter.
    expectDigits(0.1, 4, 5, "1", 0);
    // The shortest form of 1/3 has more than 5 digits, so mode 4 returns 5 digits.
    expectDigits(1.0 / 3, 4, 5, "33333", 0);
    expectDigits(0.1, 5, 5, "1", 0);
    expectDigits(2.0 / 3, 5, 3, "667", 0);
    // In mode 5 an ndigits of 0 yields no digits for 0.4.
    expectDigits(0.4, 5, 0, "", 0);
    expectDigits(2.0 / 3, 7, 3, "667", 0);  // 6 to 9 as 2 to 5
    expectDigits(0.1, 42, 3, "1", 0);       // unknown modes are 0

    // -0.0 has the same digits and decpt as 0.0 and differs only in sign.
    Result r = convert(-0.0, 0, 0);
    EXPECT_EQ(r.digits, "0");
    EXPECT_EQ(r.decpt, 1);
    EXPECT_EQ(r.sign, 1);
    // Infinity and NaN are spelled out, with decpt set to 9999. The sign is checked only for
    // infinity.
    r = convert(-std::numeric_limits<double>::infinity(), 0, 0);
    EXPECT_EQ(r.digits, "Infinity");
    EXPECT_EQ(r.decpt, 9999);
    EXPECT_EQ(r.sign, 1);
    r = convert(std::numeric_limits<double>::quiet_NaN(), 3, 2);
    EXPECT_EQ(r.digits, "NaN");
    EXPECT_EQ(r.decpt, 9999);
}

// After freedtoa, the next string of about the same length comes back at the same address.
TEST(Dtoa, FreedStringIsReusedBySameClass) {
    int decpt, sign;
    char* a = zlibc::dtoa(1.25, 0, 0, &decpt, &sign, nullptr);
    zlibc::freedtoa(a);
    char* b = zlibc::dtoa(3.75, 0, 0, &decpt, &sign, nullptr);
    EXPECT_EQ(a, b);
    zlibc::freedtoa(b);
    // A long string comes from a larger class and leaves the small one alone.
    char* big = zlibc::dtoa(1.0 / 3, 2, 300, &decpt, &sign, nullptr);
    char* small = zlibc::dtoa(2.5, 0, 0, &decpt, &sign, nullptr);
    // a was freed a second time as b, so getting it back shows that the 300-digit string took its
    // block from elsewhere.
    EXPECT_EQ(small, a);
    EXPECT_NE(big, a);
    zlibc::freedtoa(big);
    zlibc::freedtoa(small);
}

// Into a caller's block: the block itself when the digits and their zero fit exactly, a block of
// their own one byte short of that and for the long exact conversions, always dtoa's digits.
TEST(Dtoa, BufferedDigitsMatchDtoaAtTheBlockSizeEdge) {
    // One conversion to compare. Its ndigits go up to 700 so that the long exact conversions are
    // covered.
    struct Case {
        double value;
        int mode;
        int ndigits;
    };
    // The cases include empty-digit results (0.5 to no decimals), -0.0, infinity, NaN and very
    // long outputs.
    const Case cases[] = {{0.1, 0, 0},      {1.0 / 3, 2, 17},   {123.456, 3, 6},         {1e300, 3, 6},
                          {5e-324, 3, 700}, {1.0 / 3, 2, 500},  {-0.0, 0, 0},            {HUGE_VAL, 0, 0},
                          {std::nan(""), 2, 5}, {0.5, 3, 0},    {2.5e-10, 3, 4}};
    for (const Case& c : cases) {
        int decpt, sign;
        char* end = nullptr;
        char* want = zlibc::dtoa(c.value, c.mode, c.ndigits, &decpt, &sign, &end);
        const std::string digits(want, end);
        const int wantDecpt = decpt, wantSign = sign;
        zlibc::freedtoa(want);
        // Two sizes are tried: exactly room for the digits and their zero, then one byte less.
        // Each block carries one extra '#' byte as a sentinel.
        for (const std::size_t size : {digits.size() + 1, digits.size()}) {
            std::vector<char> block(size + 1, '#');
            char* gotEnd = nullptr;
            char* got = zlibc::dtoaBuffered(c.value, c.mode, c.ndigits, &decpt, &sign, &gotEnd, block.data(), size);
            SCOPED_TRACE(digits + " in " + std::to_string(size));
            EXPECT_EQ(std::string(got, gotEnd), digits);
            EXPECT_EQ(*gotEnd, '\0');
            EXPECT_EQ(decpt, wantDecpt);
            EXPECT_EQ(sign, wantSign);
            // Only the block that fits is used in place. Otherwise dtoaBuffered returns its own
            // string, which must go back through freedtoa and leaves the caller's block untouched.
            EXPECT_EQ(got == block.data(), size > digits.size());
            EXPECT_EQ(block[size], '#');  // nothing written past the block
            if (got != block.data()) {
                EXPECT_EQ(block[0], '#');
                zlibc::freedtoa(got);
            }
        }
    }
}

// Eight threads spin until all have started, so that their conversions overlap.
TEST(Dtoa, PowerCacheEntriesAreBuiltOnceAcrossThreads) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 8) {
            }
            // These values need large powers of five, which the cache builds on first use.
            for (double v : {1e308, 4.9e-324, 1e-300}) EXPECT_FALSE(convert(v, 0, 0, zlibc::dtoaExact).digits.empty());
        });
    for (auto& t : threads) t.join();
    // 5^309 and 5^323 need 5^4 up to 5^256: seven entries, however many threads raced.
    EXPECT_EQ(zlibc::dtoaPowerCacheBuilds(), 7u);
}

// glibc's digits of "%.*e" / "%.*f" in dtoa's form.
Result glibcDigits(double v, bool fixed, int precision) {
    // There is room for "%.40f" of the largest double, which has 309 integer digits.
    char buf[1200];
    // |v| is printed so that no sign character appears; the sign comes from signbit at the end.
    std::snprintf(buf, sizeof buf, fixed ? "%.*f" : "%.*e", precision, std::fabs(v));
    std::string digits;
    int intLen = 0, exp = 0;
    bool seenPoint = false;
    // Collects every digit and counts those before the point. It stops at 'e' to read the
    // exponent.
    for (const char* p = buf; *p; ++p) {
        if (*p == 'e') {
            exp = std::atoi(p + 1);
            break;
        }
        if (*p == '.') {
            seenPoint = true;
            continue;
        }
        if (!seenPoint) ++intLen;
        digits += *p;
    }
    // In fixed form decpt is the length of the integer part; in exponent form there is one digit
    // before the point. Each stripped leading zero lowers decpt. For example, "0.0012" gives
    // "00012" with decpt 1, which becomes "12" with decpt -2.
    int decpt = fixed ? intLen : exp + 1;
    while (!digits.empty() && digits[0] == '0') {
        digits.erase(0, 1);
        --decpt;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // An all-zero result matches dtoa's form: decpt is -precision for fixed output and 1
    // otherwise.
    if (digits.empty()) decpt = fixed ? -precision : 1;
    return {digits, decpt, std::signbit(v) ? 1 : 0};
}

// Picks one of four kinds of value with equal chance.
double randomDouble(std::mt19937_64& rng) {
    switch (rng() % 4) {
    case 0: {  // any finite bit pattern
        double d;
        do d = std::bit_cast<double>(rng());
        while (!std::isfinite(d) || d == 0);
        return d;
    }
    case 1:  // short decimals, where exact halves and boundaries live
        // An integer from -1000000 to 1000000 divided by 10^0 to 10^7.
        return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
               std::pow(10.0, static_cast<int>(rng() % 8));
    case 2:
        // 1 to 1000 times 2^-100 to 2^99.
        return std::ldexp(static_cast<double>(rng() % 1000 + 1), static_cast<int>(rng() % 200) - 100);
    default:
        // Every power from 2^-1074 to 2^1023.
        return std::ldexp(1.0, static_cast<int>(rng() % 2098) - 1074);  // powers of two
    }
}

TEST(Dtoa, RandomDoublesAgreeWithToCharsStrtodAndGlibc) {
    // The seed is fixed, so any failure reproduces.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const double v = randomDouble(rng);
        // Zero is skipped because the shortest form and glibc's form of zero differ.
        if (v == 0) continue;
        // Mode 0: the shortest form of std::to_chars, from both paths, reading back exactly.
        const Result m0 = convert(v, 0, 0);
        const Result m0exact = convert(v, 0, 0, zlibc::dtoaExact);
        ASSERT_EQ(m0.digits, m0exact.digits) << v;
        ASSERT_EQ(m0.decpt, m0exact.decpt) << v;
        // Rebuilds 0.digits e decpt with the sign; strtod must read it back to v exactly.
        const std::string text = (v < 0 ? "-0." : "0.") + m0.digits + "e" + std::to_string(m0.decpt);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        char shortest[64];
        // Scientific output looks like "1.25e+00". Dropping the point gives the digits "125", and
        // decpt is the exponent plus 1.
        const auto res = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(v), std::chars_format::scientific);
        std::string tcDigits;
        const char* p = shortest;
        for (; *p != 'e'; ++p)
            if (*p != '.') tcDigits += *p;
        ASSERT_EQ(m0.digits, tcDigits) << v;
        ASSERT_EQ(m0.decpt, std::atoi(std::string(p + 1, static_cast<const char*>(res.ptr)).c_str()) + 1) << v;
        // Mode 2 and 3 against glibc, from both paths.
        const int nd = static_cast<int>(rng() % 25) + 1;
        const int fd = static_cast<int>(rng() % 25);
        const Result e = glibcDigits(v, false, nd - 1);
        const Result f = glibcDigits(v, true, fd);
        for (Converter fn : {zlibc::dtoa, zlibc::dtoaExact}) {
            const Result m2 = convert(v, 2, nd, fn);
            ASSERT_EQ(m2.digits, e.digits) << v << " %." << nd - 1 << "e";
            ASSERT_EQ(m2.decpt, e.decpt) << v << " %." << nd - 1 << "e";
            const Result m3 = convert(v, 3, fd, fn);
            ASSERT_EQ(m3.digits, f.digits) << v << " %." << fd << "f";
            ASSERT_EQ(m3.decpt, f.decpt) << v << " %." << fd << "f";
            ASSERT_EQ(m3.sign, std::signbit(v) ? 1 : 0);
        }
        // Mode 4: the shortest string when it has at most nd digits, else mode 2.
        const Result m4 = convert(v, 4, nd);
        // Mode 4 takes the shortest digits when they fit in nd, and otherwise the mode 2 result e.
        const Result& want4 = m0.digits.size() <= static_cast<std::size_t>(nd) ? m0 : e;
        ASSERT_EQ(m4.digits, want4.digits) << v << " mode 4 " << nd;
        ASSERT_EQ(m4.decpt, want4.decpt) << v << " mode 4 " << nd;
        // Mode 8 must give the same result as mode 4.
        const Result m8 = convert(v, 8, nd);
        ASSERT_EQ(m8.digits, m4.digits);
    }
}

// Modes 2 and 3 against glibc's "%.*e" and "%.*f" with precisions 0 to 40, over a million
// doubles: any bit pattern, decimals of every size, exact halves at the last digit asked for,
// powers of ten and their neighbours, subnormals.
TEST(Dtoa, FixedCountDigitsAgreeWithGlibcOverAMillionDoubles) {
    std::mt19937_64 rng(2041);
    for (int i = 0; i < 1000000; ++i) {
        double v = 0;
        // Both precisions range from 0 to 40.
        int ePrecision = static_cast<int>(rng() % 41);
        int fPrecision = static_cast<int>(rng() % 41);
        switch (i % 6) {
        case 0:
            do v = std::bit_cast<double>(rng());
            while (!std::isfinite(v));
            break;
        case 1:  // 1 to 17 significant digits, 10^-30 to 10^40
            // A random integer below 10^17, shifted right by 0 to 56 bits, then scaled by 10^-30
            // to 10^40.
            v = static_cast<double>(rng() % 100000000000000000ull >> (rng() % 57)) *
                std::pow(10.0, static_cast<int>(rng() % 71) - 30);
            break;
        case 2: {  // a / 2^j, a odd: j decimals, the last a 5
            const int j = static_cast<int>(rng() % 41) + 1;
            // An odd integer over 2^j has exactly j decimals and the last one is 5. With
            // fPrecision j-1 the rounding lands on an exact half.
            v = std::ldexp(static_cast<double>((rng() >> (11 + rng() % 50)) | 1), -j);
            fPrecision = j - 1;
            char exact[400];
            // Counts the significant digits of the exact expansion. An ePrecision of that count
            // minus 2 puts the exponent form's rounding on the final 5 as well; the count is kept
            // within 2 to 42 so the precision stays within 0 to 40.
            std::snprintf(exact, sizeof exact, "%.*f", j, v);
            int significant = 0;
            for (const char* p = exact; *p; ++p)
                if (*p >= '0' && *p <= '9' && (significant > 0 || *p != '0')) ++significant;
            if (significant >= 2 && significant <= 42) ePrecision = significant - 2;
            break;
        }
        case 3: {  // powers of ten and the doubles beside them
            // Powers from 10^-40 to 10^39. A step of -1, 0 or 1 takes the double below, the power
            // itself, or the double above.
            v = std::pow(10.0, static_cast<int>(rng() % 80) - 40);
            const int step = static_cast<int>(rng() % 3) - 1;
            if (step != 0) v = std::nextafter(v, step * HUGE_VAL);
            break;
        }
        case 4:  // subnormals
            // With only the 52 fraction bits set and a zero exponent, the value is a subnormal or
            // zero.
            v = std::bit_cast<double>(rng() & ((std::uint64_t{1} << 52) - 1));
            break;
        default:
            v = std::ldexp(static_cast<double>(rng() >> (rng() % 64)), static_cast<int>(rng() % 300) - 150);
        }
        // Either sign is tried.
        if (rng() % 2 != 0) v = -v;
        const Result e = glibcDigits(v, false, ePrecision);
        const Result f = glibcDigits(v, true, fPrecision);
        const Result m2 = convert(v, 2, ePrecision + 1);
        const Result m3 = convert(v, 3, fPrecision);
        if (v == 0) {  // glibc's zero is "0.000"; dtoa's is "0" at 1
            ASSERT_EQ(m2.digits, "0");
            ASSERT_EQ(m3.digits, "0");
            continue;
        }
        ASSERT_EQ(m2.digits, e.digits) << v << " %." << ePrecision << "e";
        ASSERT_EQ(m2.decpt, e.decpt) << v << " %." << ePrecision << "e";
        ASSERT_EQ(m2.sign, e.sign) << v;
        ASSERT_EQ(m3.digits, f.digits) << v << " %." << fPrecision << "f";
        ASSERT_EQ(m3.decpt, f.decpt) << v << " %." << fPrecision << "f";
        ASSERT_EQ(m3.sign, f.sign) << v;
    }
}

TEST(Dtoa, NegativeFixedDigitsAgreeWithGlibcRounding) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 3000; ++i) {
        // Values with one decimal, from 0 to 9999999.9.
        const double v = static_cast<double>(rng() % 100000000) / 10.0;
        // nd runs from 0 to -5, so the rounding is to units up to hundred-thousands.
        const int nd = -static_cast<int>(rng() % 6);
        // Rounding to 10^-nd is printing v / 10^-nd with no decimals when the division is exact.
        const double scaled = v / std::pow(10.0, -nd);
        // Skips any value where the scaling is not exact in binary.
        if (scaled * std::pow(10.0, -nd) != v) continue;
        const Result want = glibcDigits(scaled, true, 0);
        const Result got = convert(v, 3, nd);
        ASSERT_EQ(got.digits, want.digits) << v << " " << nd;
        // Digits at 10^-nd shift decpt by -nd. An empty result has decpt -nd, as with 40 at -2
        // above.
        ASSERT_EQ(got.decpt, want.digits.empty() ? -nd : want.decpt - nd) << v << " " << nd;
    }
}

// Runs gethex with the double format and reports how many characters it consumed. The status
// selects zero, infinity, or a Bigint mantissa that is scaled by 2^exp.
double fromHex(const std::string& text, std::size_t* used) {
    const char* s = text.c_str();
    std::int32_t exp = 0;
    zlibc::Bigint* b = nullptr;
    const int status = zlibc::gethex(&s, &zlibc::kDoubleFormat, &exp, &b, 0);
    *used = static_cast<std::size_t>(s - text.c_str());
    double v = 0;
    switch (status & zlibc::STRTOG_Retmask) {
    case zlibc::STRTOG_Zero: v = 0; break;
    case zlibc::STRTOG_Infinite: v = std::numeric_limits<double>::infinity(); break;
    default: {
        EXPECT_NE(b, nullptr);
        double m = 0;
        // Words are stored least significant first at x[0], so the value is built from the top
        // word down in base 2^32.
        for (int i = b->wds - 1; i >= 0; --i) m = m * 4294967296.0 + b->x[i];
        v = std::ldexp(m, exp);
    }
    }
    zlibc::bigintFree(b);
    return v;
}

// glibc 2.36's strtod rounds some hexadecimal subnormals wrongly (0x230640a314006bp-1076); where
// libstdc++'s from_chars reads the same text in range, its value is the reference.
double referenceHex(const std::string& t, const char** end) {
    // strtod supplies the value and the end point, so "0x" alone consumes only the "0".
    char* e = nullptr;
    double value = std::strtod(t.c_str(), &e);
    *end = e;
    double exact = 0;
    // from_chars in hex format takes no "0x", so it starts after the prefix. Its value is used
    // only when it parses without error and stops where strtod did.
    const char* first = t.c_str() + 2;
    const auto r = std::from_chars(first, t.c_str() + t.size(), exact, std::chars_format::hex);
    if (r.ec == std::errc{} && r.ptr == e) value = exact;
    return value;
}

TEST(Gethex, AgreesWithGlibcStrtod) {
    std::mt19937_64 rng(7);
    // The 22 characters give both cases of the letters.
    static const char kHex[] = "0123456789abcdefABCDEF";
    // The fixed cases cover missing digits or exponents, halfway and odd-last-bit rounding, the
    // subnormal edge, overflow and huge exponents.
    std::vector<std::string> cases = {"0x1p0", "0x1.8p1", "0x.8", "0x0", "0x", "0xg", "0x.p1", "0x0.",
                                      "0x1p", "0x1p+", "0x1P-3z", "0x1.fffffffffffff8p0", "0x1.00000000000008p0",
                                      "0x1.00000000000018p0", "0x1p-1074", "0x1p-1075", "0x1.8p-1075",
                                      "0x1p-1076", "0x1p1023", "0x1p1024", "0x1.fffffffffffffp1023",
                                      "0x1.fffffffffffff8p1023", "0x1p99999999999999", "0x1p-99999999999999",
                                      "0x000000.000001p24", "0x0.0000p9", "0x230640a314006bp-1076"};
    // Long texts: a halfway value decided by a last digit far behind, a long run of zeros after
    // the point before the first significant digit, and long runs on either side of the point.
    const std::string zeros(200000, '0');
    for (const std::string& t : {"0x1.00000000000008" + zeros + "1p0", "0x1.00000000000008" + zeros + "p0",
                                 "0x." + zeros + "1p800000", "0x1" + zeros + "p-800000", "0x" + zeros + "." + zeros,
                                 "0x1.fffffffffffff" + std::string(100000, 'f') + "p-1030"})
        cases.push_back(t);
    for (int i = 0; i < 5000; ++i) {
        std::string t = "0x";
        // There are 1 to 24 digits. A point position below n puts '.' before that digit, and n or
        // n+1 leaves the text without a point.
        const int n = static_cast<int>(rng() % 24) + 1;
        const int point = static_cast<int>(rng() % (n + 2));
        for (int j = 0; j < n; ++j) {
            if (j == point) t += '.';
            t += kHex[rng() % 22];
        }
        // Three cases in four get an exponent from -1200 to 1199.
        if (rng() % 4 != 0) t += "p" + std::to_string(static_cast<int>(rng() % 2400) - 1200);
        cases.push_back(t);
    }
    for (const std::string& t : cases) {
        const char* end = nullptr;
        const double want = referenceHex(t, &end);
        std::size_t used = 0;
        const double got = fromHex(t, &used);
        // Bit patterns are compared so that signed zeros and the last bit must match. The consumed
        // length must equal strtod's.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << t;
        ASSERT_EQ(used, static_cast<std::size_t>(end - t.c_str())) << t;
    }
}

TEST(Gethex, StatusReportsInexactAndRange) {
    const char* s = "0x1.00000000000018p0";
    std::int32_t exp = 0;
    zlibc::Bigint* b = nullptr;
    // The thirteenth fraction digit ends in an odd bit and the tail 8 is an exact half, so it
    // rounds up and is reported as inexact high.
    EXPECT_EQ(zlibc::gethex(&s, &zlibc::kDoubleFormat, &exp, &b, 0), zlibc::STRTOG_Normal | zlibc::STRTOG_Inexhi);
    zlibc::bigintFree(b);
    s = "0x1p-1070";
    // 2^-1070 is subnormal: exp is pinned at -1074 with the mantissa 2^4.
    EXPECT_EQ(zlibc::gethex(&s, &zlibc::kDoubleFormat, &exp, &b, 0), zlibc::STRTOG_Denormal);
    EXPECT_EQ(exp, -1074);
    zlibc::bigintFree(b);
    s = "0x1p5000";
    // Overflow yields infinity with no Bigint.
    EXPECT_EQ(zlibc::gethex(&s, &zlibc::kDoubleFormat, &exp, &b, 0),
              zlibc::STRTOG_Infinite | zlibc::STRTOG_Overflow | zlibc::STRTOG_Inexhi);
    EXPECT_EQ(b, nullptr);
    s = "0x1p-5000";
    // Underflow yields zero, inexact low.
    EXPECT_EQ(zlibc::gethex(&s, &zlibc::kDoubleFormat, &exp, &b, 0), zlibc::STRTOG_Zero | zlibc::STRTOG_Inexlo |
                                                                         zlibc::STRTOG_Underflow);
}

}  // namespace
