// The main heap's entry points. Until the memory manager takes them over they forward to the
// platform's runtime allocator.
#pragma once

#include <cstddef>

namespace zlibc {

void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* pointer, std::size_t size);
void free(void* pointer);

}  // namespace zlibc
