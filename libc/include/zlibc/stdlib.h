// The allocation seam. Everything the system allocates from the main heap (directory streams,
// thread start records, bridge buffers, ...) calls these, never glibc's malloc family directly.
// In a program that links the main heap's seam (the object library zmainheap) they are the main
// heap with its out-of-memory recovery; in any other program they forward to glibc.
#pragma once

#include <cstddef>

namespace zlibc {

void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* block, std::size_t size);
void free(void* block);

// Whether this program's seam reaches the main heap: a block from malloc lies in the main heap.
bool malloc_reaches_main_heap();

}  // namespace zlibc
