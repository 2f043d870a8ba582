// Multibyte text: always UTF-8, with 16-bit UTF-16 units as the wide character, whatever the
// locale. No conversion state exists.
//
// mbtowc stores only the low 16 bits of the code point: a character above U+FFFF (a four-byte
// sequence) comes out cut, U+1F600 as 0xF600; callers see the full byte count. A lone surrogate
// unit given to wctomb or wcstombs is encoded by itself in three bytes.
#pragma once

#include <cstddef>

namespace zlibc {

int mblen(const char* s, std::size_t n);
int mbtowc(char16_t* out, const char* s, std::size_t n);
std::size_t wcstombs(char* destination, const char16_t* source, std::size_t n);
int wctomb(char* s, char16_t c);

}  // namespace zlibc
