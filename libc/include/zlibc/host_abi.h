// The host's system-call interface as the library sees it: entry points, call numbers,
// control blocks, records, flags and error numbers. The simulated host (sim/host) implements
// the same interface from this header; nothing else is shared between the two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlibc::host {

// ---------------------------------------------------------------------------------------------
// Entry points, found by name in the host process. The gate takes four argument words, the call
// number and an optional pointer to further argument words. Words are pointer-width so that
// addresses (shmat) and handles (sem_open) pass whole.
//
// Sign rule: the host returns every result sign-extended to pointer width. A stub whose result
// is a 32-bit int truncates it again, so -1 and negative thread errors survive both ways; a stub
// that returns a pointer takes the whole word.
// ---------------------------------------------------------------------------------------------
using Word = std::uintptr_t;
using GateFn = Word (*)(Word a0, Word a1, Word a2, Word a3, std::uint32_t call, const Word* extra);

inline constexpr const char* kGateName = "UserModeSystemSwi";
inline constexpr const char* kUcbName = "GetUcb";
inline constexpr const char* kTcbName = "GetTcb";

// ---------------------------------------------------------------------------------------------
// Call numbers.
// ---------------------------------------------------------------------------------------------
enum Call : std::uint32_t {
    kDebugSettings = 0x01,
    kFtok = 0x02,
    kTickCount = 0x03,
    kExit = 0x04,
    kGetPid = 0x06,
    kTerminate = 0x08,
    kThreadCreate = 0x0a,
    kThreadExit = 0x0b,
    kGetPageSize = 0x16,
    kTimeMs = 0x17,
    kClock = 0x18,
    kDebugPrint = 0x1c,
    kTickFrequency = 0x21,
    kUtimes = 0x24,
    kFdCheck = 0x26,
    kShmGet = 0x28,
    kShmAt = 0x29,
    kShmDt = 0x2a,
    kSemOpen = 0x2c,
    kSemClose = 0x2d,
    kSemWait = 0x2e,
    kSemPost = 0x2f,
    kSemUnlink = 0x30,
    kSemTryWait = 0x33,
    kSemTimedWait = 0x34,
    kSyncWait = 0x39,
    kSyncWake = 0x3a,
    kThreadJoin = 0x3b,
    kThreadDetach = 0x3c,
    kMprotect = 0x3d,
    kSchedYield = 0x41,
    kMkfifo = 0x46,
    kLseek = 0x47,
    kRead = 0x48,
    kRename = 0x49,
    kUnlink = 0x4a,
    kWrite = 0x4b,
    kMkdir = 0x4c,
    kReadDirEntry = 0x4d,
    kIsMount = 0x4e,
    kClose = 0x5a,
    kDup = 0x5b,
    kFcntl = 0x5d,
    kFsync = 0x5e,
    kOpen = 0x5f,
    kStat = 0x60,
    kFstat = 0x61,
    kFtruncate = 0x64,
    kPoll = 0x65,
    kKeyCreate = 0x67,
    kKeyDelete = 0x68,
    kRmdir = 0x69,
    kNanosleep = 0x73,
    kGetLocalTime = 0x75,
    kDisplayLookup = 0x15e,
    kDisplayMode = 0x165,
    kDisplayUpdate = 0x167,
    kDisplayQuery = 0x168,
};
inline constexpr std::uint32_t kCallTableSize = 0x200;

// ---------------------------------------------------------------------------------------------
// Error numbers of the host (written to Tcb::err). The simulated host translates Linux's.
// ---------------------------------------------------------------------------------------------
enum Errno : std::int32_t {
    kEPERM = 1,
    kENOENT = 2,
    kESRCH = 3,
    kEINTR = 4,
    kEIO = 5,
    kENXIO = 6,
    kE2BIG = 7,
    kEBADF = 9,
    kECHILD = 10,
    kEAGAIN = 11,
    kENOMEM = 12,
    kEACCES = 13,
    kEFAULT = 14,
    kEBUSY = 16,
    kEEXIST = 17,
    kEXDEV = 18,
    kENODEV = 19,
    kENOTDIR = 20,
    kEISDIR = 21,
    kEINVAL = 22,
    kENFILE = 23,
    kEMFILE = 24,
    kENOTTY = 25,
    kEFBIG = 27,
    kENOSPC = 28,
    kESPIPE = 29,
    kEROFS = 30,
    kEMLINK = 31,
    kEPIPE = 32,
    kEDOM = 33,
    kERANGE = 34,
    kEDEADLK = 36,
    kENAMETOOLONG = 38,
    kENOLCK = 39,
    kENOSYS = 40,
    kENOTEMPTY = 41,
    kEILSEQ = 42,
    kELOOP = 71,
    kEOVERFLOW = 72,
    kETIMEDOUT = 81,
};

// ---------------------------------------------------------------------------------------------
// Thread control block: one per thread. Field order as the host lays it out; fields that hold
// addresses or values that may be pointers are pointer-width.
// ---------------------------------------------------------------------------------------------
inline constexpr int kMaxKeys = 64;
inline constexpr int kMaxSignal = 31;

struct Tcb {
    std::int32_t err;                 // errno of the thread (offset 0)
    std::int32_t reserved;            // host's own
    Word specific[kMaxKeys];          // value of key k lies in specific[k - 1]
    std::uint32_t signalMask;         // bit s set: signal s is blocked
    Word stackBase;                   // base of a stack the library allocated for this thread
    Word stackSize;                   // its size; 0 when the library did not allocate it
};
static_assert(offsetof(Tcb, err) == 0, "errno lies at offset 0");

// Process control block.
struct Ucb {
    std::uint32_t keyBits[2];         // bit k-1 set: key k allocated (host-maintained)
    std::uint32_t reserved;
    Word keyDestructor[kMaxKeys];     // destructor of key k in keyDestructor[k - 1]; 0 for none
    Word signalAction[kMaxSignal + 1];  // [s]: 0 default, 1 ignore, else handler(int)
    std::uint32_t signalMask[kMaxSignal + 1];  // [s]: added to the thread's mask while s's handler runs
};

inline constexpr Word kSigDefault = 0;
inline constexpr Word kSigIgnore = 1;

// ---------------------------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------------------------
#pragma pack(push, 1)
struct StatRecord {
    std::uint16_t mode;   // type bits (mask 0xF000) and permission bits
    std::uint32_t dev;
    std::uint32_t ino;
    std::uint32_t size;   // offset 10
    std::uint32_t atime;
    std::uint32_t mtime;  // offset 18, seconds
    std::uint32_t ctime;
};
#pragma pack(pop)
static_assert(sizeof(StatRecord) == 26);
static_assert(offsetof(StatRecord, size) == 10);
static_assert(offsetof(StatRecord, mtime) == 18);

inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeRegular = 0x1000;
inline constexpr std::uint16_t kModeDirectory = 0x2000;
inline constexpr std::uint16_t kModeFifo = 0x3000;
inline constexpr std::uint16_t kModeOther = 0x4000;

struct ThreadStartSpec {
    std::uint32_t detached;  // 1 detached, 0 joinable
    Word stackBase;          // bookkeeping only: the host runs the thread on a stack of its own
    Word stackSize;
};

using ThreadEntry = void (*)(void* startRecord);

// {32-bit seconds, 32-bit nanoseconds}, the record of nanosleep.
struct TimeSpec32 {
    std::int32_t sec;
    std::int32_t nsec;
};

// {32-bit seconds, 32-bit microseconds}, the record of utimes (two of them: access, modification).
struct TimeVal32 {
    std::int32_t sec;
    std::int32_t usec;
};

// The descriptor record of poll.
struct PollRecord {
    std::int32_t fd;
    std::int16_t events;
    std::int16_t revents;
};
inline constexpr std::int16_t kPollIn = 0x0001;
inline constexpr std::int16_t kPollPri = 0x0002;
inline constexpr std::int16_t kPollOut = 0x0004;
inline constexpr std::int16_t kPollErr = 0x0008;
inline constexpr std::int16_t kPollHup = 0x0010;
inline constexpr std::int16_t kPollNval = 0x0020;

// Directory entry filled by call 0x4d: the name starts at byte 4.
inline constexpr std::size_t kDirEntrySize = 1032;
inline constexpr std::size_t kDirEntryNameOffset = 4;

// Open flags of call 0x5f.
inline constexpr int kOpenReadOnly = 0x1;
inline constexpr int kOpenWriteOnly = 0x2;
inline constexpr int kOpenReadWrite = 0x3;
inline constexpr int kOpenAccessMask = 0x3;
inline constexpr int kOpenNonBlock = 0x80;
inline constexpr int kOpenAppend = 0x100;
inline constexpr int kOpenCreate = 0x200;
inline constexpr int kOpenExclusive = 0x400;
inline constexpr int kOpenTruncate = 0x800;
inline constexpr int kOpenDirectory = 0x1000;

// Commands of call 0x5d (fcntl) and their lock record: 16-bit type, 16-bit origin (0 from the
// start of the file), 32-bit start, 32-bit length (0: to the end of the file).
inline constexpr int kFcntlGetLock = 1;  // tests a lock; the record receives the conflicting one or unlock
inline constexpr int kFcntlSetLock = 2;  // sets or clears a lock without waiting
inline constexpr std::int16_t kLockRead = 1;
inline constexpr std::int16_t kLockUnlock = 2;
inline constexpr std::int16_t kLockWrite = 3;
struct FileLock {
    std::int16_t type;
    std::int16_t origin;
    std::int32_t start;
    std::int32_t length;
};
static_assert(sizeof(FileLock) == 12);

// Debug settings block of call 1.
inline constexpr int kDebugSettingsWords = 65;

}  // namespace zlibc::host
