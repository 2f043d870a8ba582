/*
 * Logs a printf-style message at level 0 with the caller's arguments, then crashes the process,
 * reporting the caller's file, line and function.
 */
#include "Internal.h"

#include <cstdarg>

#include "quemo/log.h"

namespace hollowreed::bridge::detail {

void fail(const char* file, int line, const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    quemo::vlog(0, format, ap);
    va_end(ap);
    quemo::crash(file, line, function);
}

}  // namespace hollowreed::bridge::detail
