// The allocation seam. Everything the system allocates from the main heap (directory streams,
// thread start records, bridge buffers, ...) calls these, never glibc's malloc family directly.
// Today they forward to glibc; the memory manager turns them into the main heap with its
// out-of-memory recovery, and nothing that calls them changes.
#pragma once

#include <cstddef>

namespace zlibc {

void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* block, std::size_t size);
void free(void* block);

}  // namespace zlibc
