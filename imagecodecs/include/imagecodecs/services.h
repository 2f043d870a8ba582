// The codecs' two outside services: the main heap for image objects and the diagnostic stream.
#pragma once

#include <cstddef>

namespace qov {

// The main heap (image objects). Null when memory is exhausted.
void* heapAlloc(std::size_t size) noexcept;
void heapFree(void* block) noexcept;

// Writes one diagnostic (the exact text, newline included) to standard error and the log.
void diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qov
