// String helpers that the system library adds to the platform's string functions.
#pragma once

#include <cstddef>

namespace zlibc {

// Compare without regard to the case of ASCII letters (both lower-cased); 0 when equal, else the
// difference of the first pair of bytes that differs (as unsigned bytes).
int strcasecmp(const char* a, const char* b);
// The same over at most n characters; n = 0 answers 0.
int strncasecmp(const char* a, const char* b, std::size_t n);

// Copies at most size - 1 characters and always terminates; answers the characters copied. A
// size of 0 writes nothing.
std::size_t copy_string_bounded(char* destination, const char* source, std::size_t size);

}  // namespace zlibc
