/*
 * Keeps one process-wide verbosity word, and two output helpers that pass a message on only while
 * verbosity() is at least 1; the message's own level is forwarded, not compared.
 */
#include "graphics/Verbosity.h"

#include <atomic>
#include <cstdarg>

#include "quemo/log.h"
#include "zlibc/syscalls.h"

namespace graphics {

// Relaxed atomic stores suffice because the word orders no other data.
std::atomic<unsigned> detail::verbosityWord{0};

void setVerbosity(unsigned value) { detail::verbosityWord.store(value, std::memory_order_relaxed); }

void gatedLog(unsigned level, const char* format, ...) {
    if (verbosity() < 1) return;
    va_list ap;
    va_start(ap, format);
    hollowreed::quemo::vlog(level, format, ap);
    va_end(ap);
}

void gatedDebugPrint(int level, const char* text) {
    if (verbosity() >= 1) zlibc::sys_debug_print(level, text);
}

}  // namespace graphics
