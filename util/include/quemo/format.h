// The one formatter behind every log line and host object name the system builds.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace hollowreed::quemo {

// vsnprintf semantics: writes at most size - 1 characters and a terminator, answers the length
// the whole output would have, negative when the format cannot be formatted.
int formatV(char* buffer, std::size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
int format(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace hollowreed::quemo
