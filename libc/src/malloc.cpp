#include "zlibc/stdlib.h"

#include <cstdlib>

namespace zlibc {

void* malloc(std::size_t size) { return std::malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* realloc(void* pointer, std::size_t size) { return std::realloc(pointer, size); }
void free(void* pointer) { std::free(pointer); }

}  // namespace zlibc
