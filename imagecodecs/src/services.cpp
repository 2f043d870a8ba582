// Where the codecs meet the rest of the system: image objects come from the main heap, diagnostics
// go to the system library's stderr and to the log.
#include <cstdarg>
#include <cstring>

#include "imagecodecs/services.h"
#include "quemo/format.h"
#include "quemo/log.h"
#include "zlibc/stdio.h"
#include "zlibc/stdlib.h"

namespace qov {

void* heapAlloc(std::size_t size) noexcept {
    return zlibc::malloc(size);  // the main heap
}

void heapFree(void* block) noexcept { zlibc::free(block); }

void diagnostic(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    int length = hollowreed::quemo::formatV(line, sizeof line, format, ap);
    va_end(ap);
    if (length < 0) return;
    zlibc::fputs(line, zlibc::stderr);
    std::size_t end = std::strlen(line);
    if (end > 0 && line[end - 1] == '\n') line[end - 1] = '\0';
    hollowreed::quemo::log(2, "%s", line);
}

}  // namespace qov
