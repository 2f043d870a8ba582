// The process-wide log: levels 0 error, 1 warning, 2 verbose; lines reach the host's debug log.
#pragma once

#include <cstdarg>

namespace hollowreed::quemo {

void log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlog(unsigned level, const char* format, va_list args);

}  // namespace hollowreed::quemo
