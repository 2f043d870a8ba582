// Formatted output.
//
// One formatter serves every function of the family. Its conversions: d i u o x X b p c C s S
// f F e E g G; any other letter (also '%' and 'n') prints itself and takes no argument. Choices
// of this library, different from the C library's: '+' also adds a sign to unsigned and string
// conversions; '#' adds no "0x" or leading "0"; %b prints binary; %p prints the whole pointer in
// upper-case hexadecimal without prefix; a null %s prints nothing; 'l', 'z' and 't' are 64-bit
// and length modifiers do nothing for c and s; a negative '*' width gives no fill.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zlibc {

int sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vsprintf(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int snprintf(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// sprintf and vsprintf store at most this many characters before the terminator.
inline constexpr int kSprintfCapacity = 32767;

}  // namespace zlibc
