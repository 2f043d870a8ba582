/*
 * Checks the library's printf family. A table covers edge cases, including its own conversions,
 * and snprintf's truncation and counting, sprintf's storage limit, the formatting seam and logging
 * built on it are each checked. Random formats are then compared with glibc over the conversions
 * where both agree. Formats go through function pointers and variadic helpers without the format
 * attribute, so no format is checked against its arguments at compile time.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "quemo/format.h"
#include "quemo/log.h"
#include "simhost/host.h"
#include "zlibc/stdio.h"

namespace {

// The formatters, called through pointers: the formats below are made at run time or use this
// library's own conversions (%b, %+s, %n), so they are exercised rather than checked.
using Formatter = int (*)(char*, std::size_t, const char*, va_list);
const Formatter kOurs = zlibc::vsnprintf;
const Formatter kGlibc = std::vsnprintf;

// Through a helper without the format attribute, so that this library's own conversions
// (%b, %+s, %n) can be exercised.
std::string fmt(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    const int n = kOurs(buf, sizeof buf, format, ap);
    va_end(ap);
    EXPECT_EQ(static_cast<std::size_t>(n), std::string(buf).size()) << format;
    return buf;
}

TEST(Printf, EdgeTable) {
    EXPECT_EQ(fmt("%5.3d", 7), "  007");
    EXPECT_EQ(fmt("%05d", -42), "-0042");
    EXPECT_EQ(fmt("%-05d|", 42), "42   |");
    EXPECT_EQ(fmt("%+d", 5), "+5");
    EXPECT_EQ(fmt("%+s", "ab"), "+ab");
    EXPECT_EQ(fmt("%+u", 5u), "+5");
    // The space flag adds nothing here, while + prefixes even unsigned values and strings.
    EXPECT_EQ(fmt("% d", 5), "5");
    EXPECT_EQ(fmt("[%.0d]", 0), "[]");
    EXPECT_EQ(fmt("%#x %#o %X", 255, 8, 255), "ff 10 FF");
    // %p prints capital hex with no prefix and no padding.
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(255)), "FF");
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0x123456789abcULL)), "123456789ABC");
    EXPECT_EQ(fmt("%b", 5), "101");
    EXPECT_EQ(fmt("%lld", -5000000000LL), "-5000000000");
    // -5000000000 read as unsigned 64 bits is 2^64 - 5000000000 = 18446744068709551616.
    EXPECT_EQ(fmt("%llu", -5000000000LL), "18446744068709551616");
    EXPECT_EQ(fmt("%ld %zu %td", -5000000000L, std::size_t{5000000000}, std::ptrdiff_t{-1}), "-5000000000 5000000000 -1");
    // h and hh truncate before printing: 70000 mod 65536 = 4464, 300 mod 256 = 44, and -1 as 16
    // bits is ffff.
    EXPECT_EQ(fmt("%hd %hhu %hx", 70000, 300, -1), "4464 44 ffff");
    EXPECT_EQ(fmt("%d", -2147483647 - 1), "-2147483648");
    EXPECT_EQ(fmt("%.3f", 1.5), "1.500");
    EXPECT_EQ(fmt("%.1f", 100.0), "100.0");
    EXPECT_EQ(fmt("%.3f", 0.05), "0.050");
    EXPECT_EQ(fmt("%e", 1.5), "1.500000e+00");
    EXPECT_EQ(fmt("%g", 0.0001), "0.0001");
    EXPECT_EQ(fmt("%g", 0.00001), "1e-05");
    EXPECT_EQ(fmt("%G %E", 1e-10, 2e300), "1E-10 2.000000E+300");
    EXPECT_EQ(fmt("%#g %#.0f %#.0e", 1.0, 2.0, 3.0), "1.00000 2. 3.e+00");
    EXPECT_EQ(fmt("%g %g %g", 100000.0, 1e6, 0.0), "100000 1e+06 0");
    EXPECT_EQ(fmt("%f", -0.0), "-0.000000");
    // NaN prints as nan with no sign, even when negative and under +. Infinity keeps its sign, and
    // %F gives capitals.
    EXPECT_EQ(fmt("%f", std::nan("")), "nan");
    EXPECT_EQ(fmt("%+f", -std::nan("")), "nan");
    EXPECT_EQ(fmt("%+F", std::numeric_limits<double>::infinity()), "+INF");
    EXPECT_EQ(fmt("%e", -std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(fmt("%hs", "abc"), "abc");
    // %lc prints only the low byte of its value: 0x141 gives 0x41, the letter A.
    EXPECT_EQ(fmt("%lc%c", 0x141, 'x'), "Ax");
    EXPECT_EQ(fmt("%n"), "n");
    EXPECT_EQ(fmt("100%%"), "100%");
    // %% takes a width, and an unknown conversion such as q prints its letter, padded like a
    // string.
    EXPECT_EQ(fmt("%5%|%-3q|"), "    %|q  |");
    EXPECT_EQ(fmt("[%s]", static_cast<const char*>(nullptr)), "[]");
    EXPECT_EQ(fmt("[%5s][%-5s][%.2s]", "ab", "ab", "abc"), "[   ab][ab   ][ab]");
    // A negative * width left-aligns, and a negative * precision is ignored.
    EXPECT_EQ(fmt("[%*d][%-*d][%*d]", 4, 1, 4, 2, -4, 3), "[   1][2   ][3]");
    EXPECT_EQ(fmt("[%.*d][%.*d]", 3, 1, -1, 2), "[001][2]");
    // A format that ends inside a conversion stops the output there.
    EXPECT_EQ(fmt("abc%"), "abc");
    EXPECT_EQ(fmt("abc%-5l"), "abc");
}

TEST(Printf, SnprintfTruncatesAndCounts) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The answer is the full length (5), while only "123" and the terminator fit. Size 0 writes
    // nothing and size 1 writes only the terminator.
    EXPECT_EQ(zlibc::snprintf(buf, sizeof buf, "%d", 12345), 5);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(zlibc::snprintf(nullptr, 0, "abc"), 3);
    buf[0] = 'x';
    EXPECT_EQ(zlibc::snprintf(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(zlibc::snprintf(buf, 1, "abc"), 3);
    EXPECT_EQ(buf[0], '\0');
}

// The largest precision is formatted without overflowing the digit arithmetic (UBSan checks
// that); the character count wraps at 32 bits like every count of the family.
TEST(Printf, LargestPrecisionIsFormattedWithoutOverflow) {
    // volatile keeps the precision from being folded at compile time. 2 + 2147483647 + 4 =
    // 2147483653, which as a signed 32-bit count wraps to -2147483643.
    volatile int precision = INT_MAX;
    const std::uint32_t produced = 2u + static_cast<std::uint32_t>(INT_MAX) + 4u;  // "1." digits "e+00"
    EXPECT_EQ(zlibc::snprintf(nullptr, 0, "%.*e", precision, 1.0), static_cast<std::int32_t>(produced));
}

TEST(Printf, SprintfStoresAtMost32767Characters) {
    std::string big(40000, '\x7f');
    const std::string longText(40000, 'a');
    // Only 32767 characters and a terminator are stored, and byte 32768 is left as it was, but the
    // answer is still the full 40000.
    EXPECT_EQ(zlibc::sprintf(big.data(), "%s", longText.c_str()), 40000);
    EXPECT_EQ(big.substr(0, 32767), std::string(32767, 'a'));
    EXPECT_EQ(big[32767], '\0');
    EXPECT_EQ(big[32768], '\x7f');
    char small[16];
    EXPECT_EQ(zlibc::sprintf(small, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(small, "42-x");
}

TEST(Printf, FormatterSeamAndLogUseThisFormatter) {
    char buf[32];
    // The seam formats with this library's conversions: %p gives capital AB, and 5 characters are
    // counted for "ff|AB".
    EXPECT_EQ(hollowreed::quemo::format(buf, sizeof buf, "%x|%p", 255u, reinterpret_cast<void*>(0xab)), 5);
    EXPECT_STREQ(buf, "ff|AB");
    simhost::clearDebugLines();
    hollowreed::quemo::log(0, "v=%#x", 16u);
    ASSERT_FALSE(simhost::debugLines().empty());
    EXPECT_EQ(simhost::debugLines().back().text, "v=10");
}

// One formatter over a format made at run time (the values are passed along as a va_list, which
// no compiler can check against it anyway).
int formatWith(Formatter formatter, char* out, std::size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = formatter(out, size, format, ap);
    va_end(ap);
    return n;
}

// Random formats from the subset where this formatter and glibc agree.
TEST(Printf, AgreesWithGlibcOnTheCommonSubset) {
    // The fixed seed makes any failing format reproducible.
    std::mt19937_64 rng(2024);
    const char convs[] = "diuoxXfeEgG";
    for (int i = 0; i < 30000; ++i) {
        const char conv = convs[rng() % (sizeof convs - 1)];
        const bool isFloat = std::string("feEgG").find(conv) != std::string::npos;
        const bool isSigned = isFloat || conv == 'd' || conv == 'i';
        std::string f = "<%";
        if (rng() % 3 == 0) f += '-';
        if (rng() % 3 == 0) f += '0';
        if (isSigned && rng() % 3 == 0) f += '+';
        if (rng() % 2 == 0) f += std::to_string(rng() % 25);
        if (rng() % 2 == 0) f += "." + std::to_string(rng() % 20);
        // Floats get no length modifier. The other conversions get one of none, hh, h, l or ll.
        const int length = isFloat ? 0 : static_cast<int>(rng() % 5);  // none, hh, h, l, ll
        static const char* const kLength[] = {"", "hh", "h", "l", "ll"};
        f += kLength[length];
        f += conv;
        f += '>';
        char want[2048], got[2048];
        int wn = 0, gn = 0;
        if (isFloat) {
            double v;
            // Half of the doubles are random bit patterns, drawn again until finite. The rest are
            // integers up to ±1000000 divided by 10^0 to 10^8.
            if (rng() % 2 == 0) {
                do v = std::bit_cast<double>(rng());
                while (!std::isfinite(v));
            } else {
                v = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / std::pow(10.0, rng() % 9);
            }
            wn = formatWith(kGlibc, want, sizeof want, f.c_str(), v);
            gn = formatWith(kOurs, got, sizeof got, f.c_str(), v);
        } else if (length >= 3) {
            const long long v = static_cast<long long>(rng() >> (rng() % 64));
            wn = formatWith(kGlibc, want, sizeof want, f.c_str(), v);
            gn = formatWith(kOurs, got, sizeof got, f.c_str(), v);
        } else {
            const int v = static_cast<int>(rng() >> (rng() % 64));
            wn = formatWith(kGlibc, want, sizeof want, f.c_str(), v);
            gn = formatWith(kOurs, got, sizeof got, f.c_str(), v);
        }
        // Both the text and the answered count must match glibc.
        ASSERT_EQ(std::string(got), std::string(want)) << f;
        ASSERT_EQ(gn, wn) << f;
    }
}

}  // namespace
