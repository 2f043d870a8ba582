#include "quemo/log.h"

#include "quemo/format.h"
#include "zlibc/syscalls.h"

namespace hollowreed::quemo {

void log(unsigned level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(level, format, ap);
    va_end(ap);
}

void vlog(unsigned level, const char* format, va_list args) {
    char line[512];
    if (formatV(line, sizeof line, format, args) < 0) {
        zlibc::sys_debug_print(0, "FORMAT ERROR");
        return;
    }
    zlibc::sys_debug_print(static_cast<int>(level), line);
}

}  // namespace hollowreed::quemo
