// The case-blind comparisons and the bounded copy.
#include "zlibc/string.h"

namespace zlibc {

namespace {
// Folds only ASCII A to Z; every other byte, including those above 127, comes back unchanged.
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

// Returns the difference of the first differing folded bytes, so "Ab" against "AC" gives 'b' - 'c'
// = -1; a shared terminator or n reaching zero gives 0.
int strncasecmp(const char* a, const char* b, std::size_t n) {
    for (; n != 0; --n, ++a, ++b) {
        const int x = lower(static_cast<unsigned char>(*a));
        const int y = lower(static_cast<unsigned char>(*b));
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
    return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, static_cast<std::size_t>(-1)); }

// Copies at most size - 1 bytes and always terminates when size is nonzero; "hello" with size 4
// gives "hel" and returns 3, the count copied rather than the source length.
std::size_t copy_string_bounded(char* destination, const char* source, std::size_t size) {
    if (size == 0) return 0;
    std::size_t n = 0;
    for (; n + 1 < size && source[n] != '\0'; ++n) destination[n] = source[n];
    destination[n] = '\0';
    return n;
}

}  // namespace zlibc
