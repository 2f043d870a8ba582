// The platform layer's small process-wide services: clock, log, stack bases, event-loop hooks,
// debug setting, environment, worker admission, memory status, warm-up and the logged report.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace Zephrin::Platform {

enum MessageLogLevel : unsigned { ErrorLevel = 0, WarningLevel = 1, VerboseLevel = 2 };

// Wall-clock milliseconds since 1970-01-01 UTC.
double currentUTCTimeMS();
// Monotonic seconds: starts near the wall clock and then follows the host's tick counter.
double tickCount();

// A log line; when a debugger is attached a copy of it (whatever the level) goes to stderr.
void log(MessageLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logV(MessageLogLevel level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// A line of at most 127 characters that is logged and passed to the client's event log; a text
// that does not fit is replaced by the format itself.
void logAndReport(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's recorded stack base (fatal when it has none).
void* stackBase();
void addStackBase(void* base);
void removeStackBase();

// Forwarded to the installed client.
void willRunEventLoop();
void processNextEvent();
void scheduleCallOnMainThread(void (*function)());

// Word 62 of the host's debug-settings block.
unsigned debugSetting();

// The value stored for a key, or null. setEnvironment keeps the first value given for a key.
const char* environment(const char* key);
void setEnvironment(const char* key, const char* value);

// Worker admission: ask willStartWorker before creating a worker, then call exactly one of
// didStartWorker or didCancelStartingWorker; bracket the worker's life with the counts.
bool willStartWorker();
void didStartWorker();
void didCancelStartingWorker();
void increaseWorkerCount();
void decreaseWorkerCount();

struct MemoryStatus {
    std::uintptr_t arenaBase;
    std::uint32_t committed;
    std::uint32_t freeAddressSpace;
    std::uint32_t availableCommit;
    std::uint32_t commitReserve;
};
void getMemoryStatus(MemoryStatus& status);

// Starts a one-shot 10 ms timer that creates the text engine and loads the encoding list.
void scheduleWarmUp();
// The warm-up's step that loads the encoding list, installed by the text codecs (which live in
// a layer above this one); without one the step does nothing.
void setEncodingWarmUp(void (*loadSupportedEncodings)());
// The warm-up's step that creates the text engine, installed by the platform text module (a layer
// above this one); without one the step does nothing.
void setTextEngineWarmUp(void (*createTextEngine)());

}  // namespace Zephrin::Platform
