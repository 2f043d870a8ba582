/*
 * Both functions forward to zlibc::vsnprintf, so their results and truncation are exactly its.
 */
#include "quemo/format.h"

#include "zlibc/stdio.h"

namespace hollowreed::quemo {

int formatV(char* buffer, std::size_t size, const char* format, va_list args) {
    return zlibc::vsnprintf(buffer, size, format, args);
}

int format(char* buffer, std::size_t size, const char* format, ...) {
    va_list ap;
    // The variadic form packs its arguments into a va_list and hands them to formatV.
    va_start(ap, format);
    const int n = formatV(buffer, size, format, ap);
    va_end(ap);
    return n;
}

}  // namespace hollowreed::quemo
