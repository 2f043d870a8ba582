// The simulated phone host: a Linux stand-in for the simulator executable. It exports the gate
// (UserModeSystemSwi) and the control blocks (GetUcb, GetTcb) with C linkage, serves the call
// numbers the library uses, confines every simulated path to one sandbox root, and offers the
// controls below to the simulator program and to tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zlibc/host_abi.h"

extern "C" {
zlibc::host::Word UserModeSystemSwi(zlibc::host::Word a0, zlibc::host::Word a1, zlibc::host::Word a2,
                                    zlibc::host::Word a3, std::uint32_t call, const zlibc::host::Word* extra);
zlibc::host::Ucb* GetUcb();
zlibc::host::Tcb* GetTcb();
std::uint16_t* SimHostDisplayFrameBuffer(int id, int* width, int* height);
}

namespace simhost {

using zlibc::host::Word;

// The arguments of one gate call.
struct Args {
    Word a[4];
    std::uint32_t call;
    const Word* extra;
};

// ---- Sandbox root ---------------------------------------------------------------------------
// Every simulated path resolves beneath this directory. Set from ZEPHRIN_ROOT on first use, or
// by setRoot (the directory must exist). Empty until set: file calls then fail with ENOENT.
void setRoot(const std::string& directory);
std::string root();
// Shows the real directory `directory` read-only at the simulated directory `point` (such as
// "/sys"), in any root or none: a path that lies there once its "." and ".." are folded resolves
// beneath `directory` as if that were "/" (".." and absolute links stay inside it), and a call
// that would change anything there fails with EROFS. The programs that only read files of the
// build (the codecs' code tables) show them this way instead of copying them into a root. False
// with errno when the directory cannot be opened.
bool bindReadOnly(const std::string& point, const std::string& directory);
// The confinement rule of every simulated path: opens `path` beneath the directory `root` as if
// that were "/" (".." and absolute links stay inside, no magic links). A Linux descriptor, or -1
// with errno.
int openConfined(const std::string& root, const char* path, int linuxFlags, unsigned mode);

// ---- Java-side channel ------------------------------------------------------------------------
// Opening "/services/jvm" connects a non-blocking UNIX SOCK_SEQPACKET socket to the socket the
// Java side listens on: by default the simulated path "/services/jvm" itself (beneath the root).
void setChannelSocket(const std::string& simulatedPath);
std::string channelSocket();
// Readable (a Linux eventfd) once the process has had a channel and none is open any more: each
// was closed by the process or ended by the Java side (its end of file, a reset, a broken pipe).
// The simulator program ends then, as the process is expected to end from outside.
int channelsEndedDescriptor();

// ---- Objects that outlive the process, and the process's end ------------------------------------
// Removes the named semaphores, shared-memory blocks and named pipes the host made for this
// process that it has not removed itself, and nothing else. Runs at normal exit and in the host's
// exit call; async-signal-safe, so a simulator may run it on its way out from a signal. Making and
// removing such objects is exclusive with it: it waits for the calls under way, and from its
// start on every call that would make or remove one fails with 4, so nothing made is left.
void removeCreatedObjects();
// Begins the process's end on the calling thread (the one that will end the process): calls that
// make or remove those objects fail from now on (those under way are waited for), and every other
// thread that writes to the standard output or error or a debug line waits there until the
// process ends, so the process's last lines are this thread's. False, changing nothing, when the
// end began already.
bool beginEnd();

// The library's own end (the exit and terminate calls, 4 and 8) is by default the host's: what the
// process made is removed and it ends with the library's status. A program that hosts the library
// may take that end instead: the handler runs on the calling thread with the status and ends the
// process itself (the simulator says why in its last line). Null gives the host's end back.
using LibraryExitHandler = void (*)(int status);
void onLibraryExit(LibraryExitHandler handler);

// ---- Debug log --------------------------------------------------------------------------------
struct DebugLine {
    int level;
    std::string text;
};
// Lines written through sys_debug_print, in order (also written to stderr as "level: line"
// unless quiet); the most recent 32,768 to 65,536 are kept.
std::vector<DebugLine> debugLines();
void clearDebugLines();
// From this call on the standard output and error go out in whole lines, so that lines of several
// threads (the library's streams, the debug lines) never interleave within a line in one log: a
// piece of a line waits for its end. flushConsole writes out what waits, ended with a line feed
// (at normal exit and in the exit call too; from a signal handler it gives up while the lock is
// held).
void writeWholeLines();
void flushConsole();
// The Linux errno of the first write to the standard output (or a copy of it) that failed; 0 when
// none did.
int standardOutputError();
// Quiet while ZEPHRIN_HOST_QUIET is set, until this is called; then as set here.
void setDebugQuiet(bool quiet);
// Word 62 of the debug-settings block (call 1).
void setDebugSetting(std::uint32_t value);

// ---- Clocks -------------------------------------------------------------------------------------
// The tick counter runs at 1000 Hz from a monotonic clock unless a test clock is set; then it
// holds still and moves only through setTicks/advanceTicks (wrapping at 32 bits).
void useTestClock(std::uint32_t startTicks);
void useRealClock();
void setTicks(std::uint32_t ticks);
void advanceTicks(std::uint32_t delta);
void setTickFrequency(std::uint32_t hz);
// The 32-bit tick value of the real clock at a monotonic time.
std::uint32_t ticksAt(std::uint64_t seconds, std::uint32_t nanoseconds, std::uint32_t hz);
// getlocaltime answers UTC + offset, and the daylight-saving flag given here.
void setTimeZone(std::int32_t offsetMinutes, bool daylightSaving);

// ---- Fault injection and observation (keyed by call number) -----------------------------------
// The next call of that number fails: errno set (host numbering) and `result` returned.
void failNext(std::uint32_t call, int hostErrno, std::intptr_t result = -1);
// The next read/write transfers at most `bytes`.
void shortenNext(std::uint32_t call, std::size_t bytes);
// Replaces a call's handler until cleared: the hook answers a result, or nullopt to fall through
// to the real handler.
using Hook = std::function<std::optional<std::intptr_t>(const Args&)>;
void setHook(std::uint32_t call, Hook hook);
void clearHooks();
// How many times a call number reached the gate.
std::uint64_t callCount(std::uint32_t call);
// Whether the calling thread is inside a call of the gate (async-signal-safe: a signal handler
// asks whether the thread it interrupted may hold one of the host's locks).
bool insideHostCall();

// ---- Display ------------------------------------------------------------------------------------
// One display, id 0 by default, 240 x 320. Its frame buffer is RGB565, top-down, width pixels per
// row; stand-ins draw into it (also found by name: SimHostDisplayFrameBuffer(id, &w, &h)). The
// screen changes only through call 0x167, which copies a rectangle of the frame buffer to it
// (y counted from the bottom, clipped to the display); every such call is recorded.
struct DisplayModeSetting {
    std::uint16_t width, height;
    std::uint32_t horizontal, vertical;  // the mode's resolution values
};
struct DisplayUpdate {
    int id, x, y, width, height;
};
// A new mode clears the frame buffer and the screen.
void setDisplayMode(const DisplayModeSetting& mode);
DisplayModeSetting displayMode();
void setPrimaryDisplay(std::uint8_t id);
// Without a display, lookups find nothing and every display call fails.
void setDisplayPresent(bool present);
std::uint16_t* displayFrameBuffer();
std::vector<std::uint16_t> displayScreen();
std::vector<DisplayUpdate> displayUpdates();

// Takes over a Linux descriptor (a pipe or socket the simulator or a test made) and answers the
// host descriptor standing for it; closing the host descriptor closes it. A standard stream is
// written in whole lines once writeWholeLines was called, as the standard output and error are.
int adoptDescriptor(int linuxFd, bool standardStream = false);
// The Linux descriptor behind a host descriptor; -1 when it is not open or has none.
int linuxDescriptor(int hostFd);

// ---- Media cards ----------------------------------------------------------------------------------
// "/media/mmc" and "/media/usd" are mounted from the start (ismount, call 0x4e). Each mount gives the
// point a new two-word identity; mount also adds a new point.
void mount(const std::string& point);
void unmount(const std::string& point);
void remount(const std::string& point);

// Translates a Linux errno into the host's numbering.
int hostErrno(int linuxErrno);

}  // namespace simhost
