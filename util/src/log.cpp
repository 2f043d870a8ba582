/*
 * Each function forwards to zlibc's debug log, which holds the level, so getLogLevel and willLog
 * read the same value.
 */
#include "quemo/log.h"

#include "zlibc/debuglog.h"

namespace hollowreed::quemo {

void log(unsigned level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    zlibc::debug_vlog(level, format, ap);
    va_end(ap);
}

void vlog(unsigned level, const char* format, va_list args) { zlibc::debug_vlog(level, format, args); }

void setLogLevel(unsigned level) {
    zlibc::debug_set_level(level);
    // The confirmation is logged at level 0, so it is written whatever the new level is.
    log(0, "Log level set to %d", static_cast<int>(level));
}

unsigned getLogLevel() { return zlibc::debug_level(); }

// The "QUEMO" tag is passed along with the caller's file, line and function.
void crash(const char* file, int line, const char* function) { zlibc::debug_crash("QUEMO", file, line, function); }

}  // namespace hollowreed::quemo
