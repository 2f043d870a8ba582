// The allocation seam's defaults: glibc. They are weak: the memory library's seam object
// (zmainheap, MainHeapSeam.cpp) defines the same functions over the main heap, and in every
// program that links it those take their place (one choice per program, fixed at link time, so
// no block ever crosses heaps). Any other program keeps glibc.
#include "zlibc/stdlib.h"

#include <cstdlib>

namespace zlibc {

__attribute__((weak)) void* malloc(std::size_t size) { return std::malloc(size); }
__attribute__((weak)) void* calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
__attribute__((weak)) void* realloc(void* block, std::size_t size) { return std::realloc(block, size); }
__attribute__((weak)) void free(void* block) { std::free(block); }
__attribute__((weak)) bool malloc_reaches_main_heap() { return false; }

}  // namespace zlibc
