// The engine's result holder, its one table of result codes, assertions and the fatal stop.
#pragma once

#include <cstdint>

namespace OrvBase {

// Result codes. 0 is success; callers stop at the first non-zero code and pass it on.
enum : std::int32_t {
    kErrNone = 0,
    kErrNoMemory = 1,
    kErrInvalid = 2,
    kErrNotFound = 3,
    kErrNotSupported = 4,
    kErrTextCut = 5,
    kErrNullArgument = 6,
    kErrShortRead = 7,
    kErrEnd = 8,
    kErrUnitWidth = 12,
    kErrIndex = 13,
    kErrRange = 20,
    kErrIllFormed = 27,
    kErrParallel = 28,
    kErrReadOnly = 29,
    kErrCachesInUse = 37,
    kErrTransformElement = 38,
    kErrNotThisFormat = 0x52450000,
    kErrNoFace = 0x52450002,
    kErrBadMapGeometry = 0x52450003,
    kErrNoTypeface = 0x52450004,
    kErrBadTable = 0x52450006,
    kErrMapPacked = 0x52450007,
    kErrPackNoGain = 0x52450008,
    kErrNotAttached = 0x5245000a,
    kErrBadPath = 0x5245000b,
    kErrMapFormat = 0x5245000c,
    kErrMonoPoolFull = 0x5245000d,
    kErrCellPoolTooSmall = 0x5245000e,
    kErrNegativeProfile = 0x5245000f,
    kErrProfileDirection = 0x52450010,
    kErrNoTrailer = 0x52450011,
    kErrHangulLimits = 0x52450012,
    kErrOpenVG = 0x52450015,
    kErrNoUnicodeMap = 0x52450016,
};

class TError {
public:
    TError(std::int32_t code = 0) : code_(code) {}
    std::int32_t set(std::int32_t code) {
        code_ = code;
        return code_;
    }
    std::int32_t code() const { return code_; }
    explicit operator bool() const { return code_ != 0; }

private:
    std::int32_t code_;
};

// The path every assertion names.
inline constexpr const char* kAssertPath = "runtime/orv/src/base/sl_error";

// Calls the fatal-error hook when one is set, then ends the process.
[[noreturn]] void FatalError(int code, const char* sourcePath, int line);

// Assertions: a false condition ends the process through FatalError(-2, kAssertPath, line) with
// line 122 (boolean), 123 (integer), 124 (pointer), 141 (the font library's memory port).
void assertCondition(bool condition);
void assertCondition(int condition);
void assertCondition(const void* pointer);
void assertMemoryCondition(int condition);
// The same boolean assertion under the name the system library uses.
void slAssert(bool condition);

}  // namespace OrvBase
