// Shared between the host's call modules.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "simhost/host.h"

namespace simhost::detail {

using Handler = std::intptr_t (*)(const Args&);
using Table = std::array<Handler, zlibc::host::kCallTableSize>;

// Each module fills its calls into the table; host.cpp calls these once.
void registerProcessCalls(Table& t);
void registerThreadCalls(Table& t);
void registerPollCalls(Table& t);
void registerFileCalls(Table& t);
void registerSemCalls(Table& t);
void registerShmCalls(Table& t);
void registerDisplayCalls(Table& t);
void registerMountCalls(Table& t);

// The Java-side channel (calls_channel.cpp): whether a path names it, and a new non-blocking
// connection to where the Java side listens (-1 with Linux errno set).
bool isChannelPath(const char* path);
int openChannel();

// What the host made for this process and what the process removed itself (created.cpp): named
// semaphores and shared-memory blocks by their POSIX names, named pipes by their directory (a
// descriptor) and name. simhost::removeCreatedObjects removes what is recorded.
//
// A call that makes or removes such an object holds an ObjectChange for as long as it works; once
// the process's end began it is refused (the call answers refusal(): -1 with 4), and the end waits
// for the changes under way before it removes anything.
class ObjectChange {
public:
    ObjectChange();
    ~ObjectChange();
    ObjectChange(const ObjectChange&) = delete;
    ObjectChange& operator=(const ObjectChange&) = delete;
    bool refused() const { return refused_; }
    std::intptr_t refusal() const;

private:
    bool refused_ = false;
};
// A slot of the record taken for a semaphore ("sem." prefix) or block ("") about to be made under
// that POSIX name: made() records it, otherwise the slot goes back. Without a slot (no memory for
// the record) the object must not be made.
class RecordedName {
public:
    RecordedName(const char* prefix, const char* posixName);
    ~RecordedName();
    RecordedName(const RecordedName&) = delete;
    RecordedName& operator=(const RecordedName&) = delete;
    bool ok() const { return slot_ != nullptr; }
    void made();

private:
    void* slot_ = nullptr;
};
void forgetCreatedSemaphore(const char* posixName);
// False (nothing recorded) when no memory is left for the record.
bool recordCreatedPipe(int dirFd, const char* name);
void forgetCreatedPipe(int dirFd, const char* name);
// Once another thread began the process's end (simhost::beginEnd), waits for the end: the
// standard output and error are that thread's alone.
void holdIfEnding();

// The channel's ends (calls_channel.cpp): a channel descriptor the peer closed (a read saw the end
// of file or a reset, a write the broken pipe), and one the process closed itself.
void channelEnded(int linuxFd);

// The standard output and error in whole lines (console.cpp), once the simulator asked for them:
// whether it did, a write to a descriptor standing for one of them (`output`: the standard
// output; true, or false with errno), its close (what is pending goes out as a line; false with
// errno when that failed), and a whole line of the host's own.
bool wholeLines();
bool consoleWrite(int linuxFd, bool output, const unsigned char* bytes, std::size_t n);
// Keeps the first error of a write to the standard output (simhost::standardOutputError).
void noteOutputError(int linuxErrno);
bool consoleClosing(int linuxFd);
void consoleLine(int linuxFd, const std::string& line);

// A key handed out again starts out null in every live thread.
void clearKeyInAllThreads(int key);

// Stores a host errno in the calling thread's Tcb and answers `result`.
std::intptr_t fail(int hostErr, std::intptr_t result = -1);
// fail() with the translation of Linux's errno.
std::intptr_t failErrno(std::intptr_t result = -1);

// The pending shortening of a transfer for this call, if a test asked for one.
std::optional<std::size_t> takeShorten(std::uint32_t call);

// Counts the changes of the sandbox root (setRoot): what was worked out for one root holds while
// the count stays the same.
std::uint32_t rootGeneration();

// Sandbox paths and host descriptors (calls_files.cpp), for every call that names a path or a
// descriptor; simhost::adoptDescriptor gives a Linux descriptor a host number. Opens a simulated
// path beneath the sandbox root with Linux open flags (O_CLOEXEC added; the mode only with
// O_CREAT); -1 with Linux errno set.
int openInRoot(const char* path, int linuxFlags, unsigned mode);

template <typename T>
T* ptr(Word w) { return reinterpret_cast<T*>(w); }
inline int i32(Word w) { return static_cast<int>(static_cast<std::intptr_t>(w)); }

}  // namespace simhost::detail
