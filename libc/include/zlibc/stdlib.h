// The allocation seam: the system's own code allocates "from the main heap" through these.
#pragma once

#include <cstddef>

namespace zlibc {

void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* block, std::size_t size);
void free(void* block);

}  // namespace zlibc
