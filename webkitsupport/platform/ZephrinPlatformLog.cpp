#include <cstdio>

#include "platform/Client.h"
#include "platform/Platform.h"
#include "quemo/format.h"
#include "zlibc/debuglog.h"
#include "zlibc/string.h"

namespace Zephrin::Platform {

void log(MessageLogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logV(level, format, args);
    va_end(args);
}

void logV(MessageLogLevel level, const char* format, va_list args) {
    // The debugger's copy is asked of a cached answer: no look at /proc on every line.
    if (!zlibc::debugger_attached()) {
        zlibc::debug_vlog(level, format, args);
        return;
    }
    va_list again;
    va_copy(again, args);
    zlibc::debug_vlog(level, format, args);
    // Room for 1,021 characters, a newline and the terminator.
    char text[1024] = {};
    const int length = hollowreed::quemo::formatV(text, 1022, format, again);
    if (length >= 1) {
        const std::size_t end = length < 1021 ? static_cast<std::size_t>(length) : 1021;
        text[end] = '\n';
        text[end + 1] = '\0';
        std::fputs(text, stderr);
    }
    va_end(again);
}

void logAndReport(unsigned level, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    const int length = hollowreed::quemo::formatV(text, sizeof text, format, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof text))
        zlibc::copy_string_bounded(text, format, sizeof text);  // the format itself, cut to 127 characters
    log(static_cast<MessageLogLevel>(level), "%s", text);
    client()->logEvent(level, text);
}

}  // namespace Zephrin::Platform
