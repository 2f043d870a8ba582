// Where the codecs meet the rest of the system. Each service is one small function, so that the
// switch to the system library's own main heap and stderr is one line each.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagecodecs/services.h"
#include "quemo/format.h"
#include "quemo/log.h"

namespace qov {

void* heapAlloc(std::size_t size) noexcept {
    return std::malloc(size);  // the main heap: zlibc::malloc once the memory manager owns it
}

void heapFree(void* block) noexcept { std::free(block); }

void diagnostic(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    int length = hollowreed::quemo::formatV(line, sizeof line, format, ap);
    va_end(ap);
    if (length < 0) return;
    std::FILE* stream = stderr;  // the system library's stderr once its stdio exists
    std::fputs(line, stream);
    std::size_t end = std::strlen(line);
    if (end > 0 && line[end - 1] == '\n') line[end - 1] = '\0';
    hollowreed::quemo::log(2, "%s", line);
}

}  // namespace qov
