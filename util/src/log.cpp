#include "quemo/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "quemo/debugger.h"
#include "quemo/format.h"
#include "zlibc/string.h"
#include "zlibc/syscalls.h"

namespace hollowreed::quemo {
namespace {

constexpr std::size_t kLineBuffer = 512;
constexpr std::size_t kWholeLine = 128;
constexpr std::size_t kPiece = 124;
constexpr char kContinued[] = "+++";

std::atomic<unsigned> gLevel{0};

void send(unsigned level, const char* text) { zlibc::sys_debug_print(static_cast<int>(level), text); }

}  // namespace

void log(unsigned level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(level, format, ap);
    va_end(ap);
}

void vlog(unsigned level, const char* format, va_list args) {
    if (level > gLevel.load(std::memory_order_relaxed)) return;
    char line[kLineBuffer];
    const int n = formatV(line, sizeof line, format, args);
    if (n < 0) {
        send(0, "FORMAT ERROR");
        zlibc::copy_string_bounded(line, format, sizeof line);
        send(0, line);
        return;
    }
    const std::size_t length = std::strlen(line);
    if (length <= kWholeLine) {
        send(level, line);
        return;
    }
    char piece[kPiece + sizeof kContinued];
    for (std::size_t offset = 0; offset < length; offset += kPiece) {
        const std::size_t rest = length - offset;
        if (rest >= kPiece) {
            std::memcpy(piece, line + offset, kPiece);
            std::memcpy(piece + kPiece, kContinued, sizeof kContinued);
        } else {
            std::memcpy(piece, line + offset, rest);
            piece[rest] = '\0';
        }
        send(level, piece);
    }
}

void setLogLevel(unsigned level) {
    gLevel.store(level, std::memory_order_relaxed);
    log(0, "Log level set to %d", static_cast<int>(level));
}

unsigned getLogLevel() { return gLevel.load(std::memory_order_relaxed); }

void crash(const char* file, int line, const char* function) {
    log(0, "QUEMO Crashed @ %s, %d, %s\n", file, line, function);
    breakIfDebugged();
    std::abort();
}

}  // namespace hollowreed::quemo
