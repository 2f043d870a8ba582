// The formatter and the sink it writes into: a stream or a caller's buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zlibc {

struct FILE;

struct PrintSink {
    char* base;           // start of the caller's buffer (memory sinks); may be null
    char* cursor;         // where the next character goes
    std::int32_t capacity;  // characters that may be stored (buffer size - 1)
    std::int32_t count;   // every character produced, stored or not
    std::int32_t error;   // 1 once a character was not delivered
    std::int32_t kind;    // kSinkStream or kSinkMemory
    FILE* stream;
};

inline constexpr std::int32_t kSinkStream = 1;
inline constexpr std::int32_t kSinkMemory = 2;

PrintSink memorySink(char* buffer, std::size_t size);

// Formats into the sink; the count grows by every character produced.
void printfFormat(PrintSink* sink, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace zlibc
