// The printf family over one formatter.
#include <climits>
#include <cstring>

#include "print_sink.h"
#include "zlibc/dtoa.h"
#include "zlibc/stdio.h"

namespace zlibc {
namespace {

using u64 = std::uint64_t;

// ---- Delivery ---------------------------------------------------------------------------------

void addCount(PrintSink* sink, std::size_t n) {
    // Adds in unsigned 32-bit arithmetic, so a count past INT_MAX wraps rather than overflowing a
    // signed int.
    sink->count = static_cast<std::int32_t>(static_cast<std::uint32_t>(sink->count) + static_cast<std::uint32_t>(n));
}

void memoryPut(PrintSink* sink, const char* s, std::size_t n) {
    if (sink->base == nullptr) return;
    // capacity already leaves out the terminator's byte: size 10 gives capacity 9, and after 7
    // stored only 2 more fit.
    const std::size_t room = static_cast<std::size_t>(sink->capacity) - static_cast<std::size_t>(sink->cursor - sink->base);
    const std::size_t take = n < room ? n : room;
    std::memcpy(sink->cursor, s, take);
    sink->cursor += take;
    // A truncated piece marks the sink in error; the count still includes all n characters.
    if (take < n) sink->error = 1;
}

void sinkPutChars(PrintSink* sink, const char* s, std::size_t n) {
    if (n == 0) return;
    // The count grows before delivery, so it includes characters that failed to store or write.
    addCount(sink, n);
    if (sink->kind == kSinkMemory) memoryPut(sink, s, n);
    else if (n == 1 ? fputc(static_cast<unsigned char>(*s), sink->stream) == kEof : fwrite(s, 1, n, sink->stream) < n)
        sink->error = 1;
}

// Writes n copies of c in pieces of at most 16; zero or negative n writes nothing, so callers may
// pass a negative fill.
void sinkPutRepeated(PrintSink* sink, char c, long long n) {
    char run[16];
    std::memset(run, c, sizeof run);
    while (n > 0) {
        const std::size_t piece = n < 16 ? static_cast<std::size_t>(n) : 16;
        sinkPutChars(sink, run, piece);
        n -= static_cast<long long>(piece);
    }
}

// ---- One conversion ---------------------------------------------------------------------------

struct Spec {
    // Flags parsed from the format: alt is '#', plus supplies a '+' sign, and zero is dropped
    // under '-' and, for integers, under a precision.
    bool minus = false, zero = false, plus = false, alt = false;
    int width = 0;
    int precision = -1;  // -1: none
    int bits = 32;       // integer argument width
};

// The text of a conversion: up to five pieces, either characters or runs of zeros.
struct Text {
    struct Piece {
        const char* s;
        long long n;  // characters of s, or zeros when s is null
    } piece[8];
    int pieces = 0;
    long long length = 0;

    // Counts of zero or less are dropped, so callers may pass differences that fall below zero
    // without checking them.
    void add(const char* s, long long n) {
        if (n <= 0) return;
        piece[pieces++] = {s, n};
        length += n;
    }
    void zeros(long long n) { add(nullptr, n); }
};

// Lays out space fill, sign, zero fill, precision zeros, the pieces, then trailing spaces under
// '-'. With width 8, sign '-' and text "42", length is 3 and fill 5: "     -42", or "-0000042"
// with the zero flag.
void emitField(PrintSink* sink, const Spec& spec, char sign, const Text& text, long long intPrecision) {
    long long length = text.length > intPrecision ? text.length : intPrecision;
    if (sign != 0) ++length;
    const long long fill = spec.width - length;
    if (!spec.minus && !spec.zero) sinkPutRepeated(sink, ' ', fill);
    if (sign != 0) sinkPutChars(sink, &sign, 1);
    if (spec.zero) sinkPutRepeated(sink, '0', fill);
    // Pads an integer to its precision: "%.5d" of 42 puts three zeros before "42"; a shorter
    // precision gives a negative count and nothing.
    sinkPutRepeated(sink, '0', intPrecision - text.length);
    for (int i = 0; i < text.pieces; ++i) {
        if (text.piece[i].s != nullptr) sinkPutChars(sink, text.piece[i].s, static_cast<std::size_t>(text.piece[i].n));
        else sinkPutRepeated(sink, '0', text.piece[i].n);
    }
    if (spec.minus) sinkPutRepeated(sink, ' ', fill);
}

// Digits of v in `base`, written backwards from `end`; returns the first.
char* toDigits(u64 v, unsigned base, bool lower, char* end) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    char* p = end;
    if (base == 10) {
        while (v >= 10) {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        *--p = static_cast<char>('0' + v);
        return p;
    }
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

void formatInteger(PrintSink* sink, Spec spec, char sign, char conv, u64 raw) {
    const bool isSigned = conv == 'd' || conv == 'i';
    u64 v = raw;
    // Narrows to the argument width: with bits 8, raw 0xFF has its top bit set, so 'd'
    // sign-extends it to -1 and prints "-1" while 'u' prints 255.
    if (spec.bits < 64) {
        const u64 mask = (u64{1} << spec.bits) - 1;
        v &= mask;
        if (isSigned && (v >> (spec.bits - 1)) != 0) v |= ~mask;  // sign-extend
    }
    // Negates in unsigned arithmetic, so the most negative 64-bit value keeps its magnitude, 2^63,
    // without signed overflow.
    if (isSigned && static_cast<std::int64_t>(v) < 0) {
        sign = '-';
        v = u64{0} - v;
    }
    unsigned base = 10;
    if (conv == 'o') base = 8;
    else if (conv == 'x' || conv == 'X' || conv == 'p') base = 16;
    else if (conv == 'b') base = 2;
    char buf[64];
    Text text;
    // Zero with precision 0 has no digits at all, so "%.0d" of 0 prints an empty field padded to
    // the width.
    if (!(spec.precision == 0 && v == 0)) {
        char* first = toDigits(v, base, conv == 'x', buf + sizeof buf);
        text.add(first, buf + sizeof buf - first);
    }
    // Any precision turns zero fill off, so "%08.3d" of 5 pads with spaces: "     005".
    if (spec.precision >= 0) spec.zero = false;
    emitField(sink, spec, sign, text, spec.precision > 0 ? spec.precision : 0);
}

// Room for the digits of every conversion std::to_chars serves (at most 309 integer and 120
// fraction digits); the long exact ones bring a block of their own.
constexpr std::size_t kDigitBuffer = 432;

void formatFloat(PrintSink* sink, Spec spec, char sign, char conv, double value) {
    const bool upper = conv == 'F' || conv == 'E' || conv == 'G';
    const char lc = static_cast<char>(conv | 0x20);
    int precision = spec.precision < 0 ? 6 : spec.precision;
    // 'e' asks dtoa for precision + 1 digits in mode 2, 'f' for precision digits in mode 3, and
    // 'g' for precision digits, at least 1, in mode 2.
    int mode = 2;
    int ndigits = precision < INT_MAX ? precision + 1 : INT_MAX;
    if (lc == 'f') {
        mode = 3;
        ndigits = precision;
    } else if (lc == 'g') {
        if (precision == 0) precision = 1;
        ndigits = precision;
    }
    int decpt = 0, negative = 0;
    char* end = nullptr;
    char digitBuf[kDigitBuffer];
    char* digits = dtoaBuffered(value, mode, ndigits, &decpt, &negative, &end, digitBuf, sizeof digitBuf);
    // dtoa may return fewer digits than asked; the notations below make up the shortfall with zero
    // pieces.
    const long long n = end - digits;
    if (negative != 0) sign = '-';
    Text text;
    char expText[8];
    // decpt 9999 marks infinity or NaN, told apart by the first character; NaN prints with no
    // sign.
    if (decpt == 9999) {
        if (digits[0] == 'N') sign = 0;
        text.add(digits[0] == 'N' ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    } else {
        bool exponential = lc == 'e';
        long long wanted = static_cast<long long>(precision) + 1;  // digits in exponential notation
        long long after = precision;       // digits after the point in fixed notation
        if (lc == 'g') {
            // 'g' goes exponential when the exponent decpt - 1 is below -4 or at least precision:
            // %g of 1234567 gets digits "123457" and decpt 7, so it prints 1.23457e+06.
            exponential = decpt < -3 || decpt > precision;
            // Without '#', 'g' shows only dtoa's digits, so trailing zeros vanish; with '#' the
            // text is filled to precision digits.
            wanted = spec.alt ? precision : n;
            after = (spec.alt ? precision : n) - decpt;
            if (after < 0) after = 0;
        }
        if (exponential) {
            text.add(digits, 1);
            if (wanted > 1 || spec.alt) text.add(".", 1);
            text.add(digits + 1, n - 1 < wanted - 1 ? n - 1 : wanted - 1);
            text.zeros(wanted - n);
            // The exponent has at least two digits and three from 100 up: 1e5 prints e+05 and
            // 1e-300 prints e-300.
            int e = decpt - 1;
            char* p = expText;
            *p++ = upper ? 'E' : 'e';
            *p++ = e < 0 ? '-' : '+';
            if (e < 0) e = -e;
            if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
            *p++ = static_cast<char>('0' + e / 10 % 10);
            *p++ = static_cast<char>('0' + e % 10);
            text.add(expText, p - expText);
        } else {
            // Integer digits come from dtoa and zeros stand for places past its last digit: 1e20
            // gives "1", decpt 21, then 20 zero places.
            if (decpt > 0) {
                const long long lead = decpt < n ? decpt : n;
                text.add(digits, lead);
                text.zeros(decpt - lead);
            } else {
                text.add("0", 1);
            }
            if (after != 0 || spec.alt) text.add(".", 1);
            // z counts zeros between the point and the first digit: %.5f of 0.001234 gets "123",
            // decpt -2, and prints "0", ".", two zeros, then "123".
            const long long z = decpt < 0 ? (-decpt < after ? -decpt : after) : 0;
            text.zeros(z);
            const long long from = decpt > 0 ? (decpt < n ? decpt : n) : 0;
            const long long rest = n - from < after - z ? n - from : after - z;
            text.add(digits + from, rest);
            // Fills the fraction to after places: %.3f of 2.5 gets "25", decpt 1, and prints "2",
            // ".", "5" and two zeros.
            text.zeros(after - z - (rest > 0 ? rest : 0));
        }
    }
    emitField(sink, spec, sign, text, 0);
    if (digits != digitBuf) freedtoa(digits);
}

// Reads a run of digits, clamping at 0x7FFFFFFF while still skipping the rest; no digits give 0.
int readNumber(const char*& p) {
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 0x7FFFFFFF) v = v * 10 + (*p - '0');
        ++p;
    }
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
}

}  // namespace

PrintSink memorySink(char* buffer, std::size_t size) {
    PrintSink sink{};
    sink.base = buffer;
    sink.cursor = buffer;
    // One byte is kept for the terminator and the count clamped to the int32 range; size 0 gives
    // capacity 0.
    sink.capacity = size == 0 ? 0 : (size - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(size - 1));
    sink.kind = kSinkMemory;
    return sink;
}

void printfFormat(PrintSink* sink, const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    for (;;) {
        const char* run = p;
        while (*p != '\0' && *p != '%') ++p;
        sinkPutChars(sink, run, static_cast<std::size_t>(p - run));
        if (*p == '\0') break;
        ++p;
        Spec spec;
        // Flags may repeat in any order; space and apostrophe are accepted and have no effect.
        for (;; ++p) {
            if (*p == '-') spec.minus = true;
            else if (*p == '0') spec.zero = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == '#') spec.alt = true;
            else if (*p != ' ' && *p != '\'') break;
        }
        if (spec.minus) spec.zero = false;
        if (*p == '*') {
            ++p;
            spec.width = va_arg(ap, int);  // a negative width gives no fill
        } else {
            spec.width = readNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                spec.precision = va_arg(ap, int);
                // A negative precision from '*' means none.
                if (spec.precision < 0) spec.precision = -1;
            } else {
                spec.precision = readNumber(p);
            }
        }
        // hh gives 8 bits and h 16; l, ll, z, t, j and L give 64; anything else keeps 32.
        switch (*p) {
        case 'h':
            spec.bits = p[1] == 'h' ? 8 : 16;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            spec.bits = 64;
            p += p[1] == 'l' ? 2 : 1;
            break;
        case 'z': case 't': case 'j': case 'L':
            spec.bits = 64;
            ++p;
            break;
        default:
            break;
        }
        const char conv = *p;
        // A format that ends inside a conversion stops output there.
        if (conv == '\0') break;
        ++p;
        const char sign = spec.plus ? '+' : 0;
        switch (conv) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'b': {
            // Only 64-bit widths read a 64-bit argument; narrower ones read an unsigned int, which
            // formatInteger masks and sign-extends.
            const u64 v = spec.bits == 64 ? va_arg(ap, u64) : static_cast<u64>(va_arg(ap, unsigned));
            formatInteger(sink, spec, sign, conv, v);
            break;
        }
        case 'p':
            spec.bits = 64;
            formatInteger(sink, spec, sign, conv, reinterpret_cast<std::uintptr_t>(va_arg(ap, void*)));
            break;
        case 'c': case 'C': {
            const char c = static_cast<char>(va_arg(ap, int));
            Text text;
            text.add(&c, 1);
            emitField(sink, spec, sign, text, 0);
            break;
        }
        case 's': case 'S': {
            const char* s = va_arg(ap, const char*);
            Text text;
            // A null string prints as an empty field; with a precision, strnlen reads no more than
            // that many bytes.
            if (s != nullptr)
                text.add(s, static_cast<long long>(spec.precision < 0 ? std::strlen(s)
                                                                      : strnlen(s, static_cast<std::size_t>(spec.precision))));
            emitField(sink, spec, sign, text, 0);
            break;
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
            formatFloat(sink, spec, sign, conv, va_arg(ap, double));
            break;
        // An unknown conversion, '%' included, prints that character padded to the width.
        default: {
            Text text;
            text.add(&conv, 1);
            emitField(sink, spec, sign, text, 0);
            break;
        }
        }
    }
    va_end(ap);
}

int vsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
    PrintSink sink = memorySink(buffer, size);
    printfFormat(&sink, format, args);
    // The cursor never passes base + capacity, so the terminator still fits after truncation.
    if (buffer != nullptr && size >= 1) *sink.cursor = '\0';
    return sink.count;
}

int snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int vsprintf(char* buffer, const char* format, va_list args) {
    // Holds sprintf to kSprintfCapacity characters plus the terminator; longer output is cut
    // there.
    return vsnprintf(buffer, static_cast<std::size_t>(kSprintfCapacity) + 1, format, args);
}

int vfprintf(FILE* stream, const char* format, va_list args) {
    if (stream == nullptr || stream->flags == 0 || stream->wd == 0) return -1;
    PrintSink sink{};
    sink.kind = kSinkStream;
    sink.stream = stream;
    printfFormat(&sink, format, args);
    // Any failed delivery turns the result into -1, though earlier characters may already have
    // been written.
    return sink.error != 0 ? -1 : sink.count;
}

int fprintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(stdout, format, ap);
    va_end(ap);
    return n;
}

int sprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

}  // namespace zlibc
