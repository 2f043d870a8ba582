// The allocation seam. Everything the system allocates from the main heap (directory streams,
// thread start records, bridge buffers, ...) calls these, never glibc's malloc family directly.
// In a program that links the memory library's front end they are the main heap with its
// out-of-memory recovery; in a program of the system library alone they forward to glibc.
#pragma once

#include <cstddef>

namespace zlibc {

void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* block, std::size_t size);
void free(void* block);

}  // namespace zlibc
