// The allocation seam: forwards to glibc until the memory manager provides the main heap.
#include "zlibc/stdlib.h"

#include <cstdlib>

namespace zlibc {

void* malloc(std::size_t size) { return std::malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* realloc(void* block, std::size_t size) { return std::realloc(block, size); }
void free(void* block) { std::free(block); }

}  // namespace zlibc
