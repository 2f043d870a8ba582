/*
 * Each function forwards one C library or system operation to the host through gate::call, with a
 * host code and its arguments as words. word converts pointers and integers, and results come back
 * through asInt or, for pointers and byte counts, through a cast of the full word. No function
 * here checks or translates arguments except open, which reads its variadic mode only when the
 * create flag is set, and sys_display_update, which hands its fifth value over by address. The
 * four functions that end a thread or process trap if the gate call ever returns.
 */
#include "zlibc/syscalls.h"

#include <cstdarg>

#include "zlibc/gate.h"

namespace zlibc {

using gate::asInt;
using gate::call;
using gate::word;
namespace h = host;

// The host fills the caller's block; the result is only the host's status.
int sys_debug_settings(std::uint32_t* block) { return asInt(call(h::kDebugSettings, word(block))); }
std::uint32_t sys_tick_count() { return static_cast<std::uint32_t>(call(h::kTickCount)); }
// The host receives status as a word, and nothing after the call is expected to run.
void _exit(int status) {
    call(h::kExit, word(status));
    __builtin_trap();  // a host without a gate cannot end the process any other way
}
pid_t getpid() { return asInt(call(h::kGetPid)); }
void sys_terminate(int status) {
    call(h::kTerminate, word(status));
    // The same fallback as _exit: reaching this line means the host did not end the process.
    __builtin_trap();
}
int sys_thread_create(const h::ThreadStartSpec* spec, h::ThreadEntry entry, void* startRecord) {
    // The entry function pointer is reinterpreted as a host word so the host can start the thread
    // at it with startRecord.
    return asInt(call(h::kThreadCreate, word(spec), reinterpret_cast<h::Word>(entry), word(startRecord)));
}
void sys_thread_exit(void* value) {
    call(h::kThreadExit, word(value));
    __builtin_trap();
}
int getpagesize() { return asInt(call(h::kGetPageSize)); }
int sys_time_ms(std::int64_t* ms) { return asInt(call(h::kTimeMs, word(ms))); }
// Narrowed through asInt, so clock_t carries only the int range of the host's answer.
clock_t clock() { return asInt(call(h::kClock)); }
int sys_debug_print(int level, const char* line) { return asInt(call(h::kDebugPrint, word(level), word(line))); }
std::uint32_t sys_tick_frequency() { return static_cast<std::uint32_t>(call(h::kTickFrequency)); }
int sys_sync_wait(volatile std::int32_t* w, std::int32_t expected, const timespec* deadline,
                  volatile std::int32_t* waiters) {
    return asInt(call(h::kSyncWait, word(w), word(expected), word(deadline), word(waiters)));
}
int sys_sync_wake(volatile std::int32_t* w, volatile std::int32_t* waiters) {
    return asInt(call(h::kSyncWake, word(w), word(waiters)));
}
// pthread_t goes to the host as it is, without word, as in pthread_detach.
int pthread_join(pthread_t thread, void** value) { return asInt(call(h::kThreadJoin, thread, word(value))); }
int pthread_detach(pthread_t thread) { return asInt(call(h::kThreadDetach, thread)); }
int sched_yield() { return asInt(call(h::kSchedYield)); }
int sys_key_create(void (*destructor)(void*)) {
    return asInt(call(h::kKeyCreate, reinterpret_cast<h::Word>(destructor)));
}
int pthread_key_delete(std::uint32_t key) { return asInt(call(h::kKeyDelete, key)); }
int nanosleep(const timespec* request, timespec* remaining) {
    return asInt(call(h::kNanosleep, word(request), word(remaining)));
}
int getlocaltime(const std::int64_t* utcMs, std::int64_t* localMs, std::int32_t* dst) {
    return asInt(call(h::kGetLocalTime, word(utcMs), word(localMs), word(dst)));
}
int sys_display_lookup(int index, std::uint8_t* id) { return asInt(call(h::kDisplayLookup, word(index), word(id))); }
int sys_display_mode(int id, void* mode) { return asInt(call(h::kDisplayMode, word(id), word(mode))); }
int sys_display_update(int id, int x, int y, int width, int height) {
    // The fifth value is passed as a pointer to this local word rather than as a word, so it has
    // to stay in scope until call returns.
    const h::Word fifth = word(height);
    return asInt(call(h::kDisplayUpdate, word(id), word(x), word(y), word(width), &fifth));
}
int sys_display_query(int handle, int what) { return asInt(call(h::kDisplayQuery, word(handle), word(what))); }

key_t ftok(const char* path, int id) { return asInt(call(h::kFtok, word(path), word(id))); }
int utimes(const char* path, const timeval times[2]) { return asInt(call(h::kUtimes, word(path), word(times))); }
int sys_fd_check(int fd) { return asInt(call(h::kFdCheck, word(fd))); }
// The size is passed as it is, without word, as are the lengths of mprotect, read and write.
int shmget(key_t key, std::size_t size, int flags) { return asInt(call(h::kShmGet, word(key), size, word(flags))); }
void* shmat(int id, const void* address, int flags) {
    // The host's word is the mapped address itself, so it is reinterpreted as a pointer rather
    // than passed through asInt.
    return reinterpret_cast<void*>(call(h::kShmAt, word(id), word(address), word(flags)));
}
int shmdt(const void* address) { return asInt(call(h::kShmDt, word(address))); }
sem_t* sem_open(const char* name, int flags, mode_t mode, unsigned value) {
    // The semaphore pointer comes back as a raw host word; mode and value go over unconverted.
    return reinterpret_cast<sem_t*>(call(h::kSemOpen, word(name), word(flags), mode, value));
}
int sem_close(sem_t* sem) { return asInt(call(h::kSemClose, word(sem))); }
int sem_wait(sem_t* sem) { return asInt(call(h::kSemWait, word(sem))); }
int sem_post(sem_t* sem) { return asInt(call(h::kSemPost, word(sem))); }
int sem_unlink(const char* name) { return asInt(call(h::kSemUnlink, word(name))); }
int sem_trywait(sem_t* sem) { return asInt(call(h::kSemTryWait, word(sem))); }
int sem_timedwait(sem_t* sem, const timespec* deadline) {
    return asInt(call(h::kSemTimedWait, word(sem), word(deadline)));
}
int mprotect(void* address, std::size_t length, int protection) {
    return asInt(call(h::kMprotect, word(address), length, word(protection)));
}
int mkfifo(const char* path, mode_t mode) { return asInt(call(h::kMkfifo, word(path), mode)); }
// The resulting offset is narrowed through asInt like an int status.
off_t lseek(int fd, off_t offset, int whence) { return asInt(call(h::kLseek, word(fd), word(offset), word(whence))); }
ssize_t read(int fd, void* buffer, std::size_t count) {
    // Cast from the full word so a negative host answer stays negative.
    return static_cast<ssize_t>(call(h::kRead, word(fd), word(buffer), count));
}
int rename(const char* from, const char* to) { return asInt(call(h::kRename, word(from), word(to))); }
int unlink(const char* path) { return asInt(call(h::kUnlink, word(path))); }
ssize_t write(int fd, const void* buffer, std::size_t count) {
    return static_cast<ssize_t>(call(h::kWrite, word(fd), word(buffer), count));
}
int mkdir(const char* path, mode_t mode) { return asInt(call(h::kMkdir, word(path), mode)); }
int sys_read_dir_entry(int fd, void* entry, int count) {
    return asInt(call(h::kReadDirEntry, word(fd), word(entry), word(count)));
}
int ismount(const char* mountPoint, std::uint32_t* identity) {
    return asInt(call(h::kIsMount, word(mountPoint), word(identity)));
}
int close(int fd) { return asInt(call(h::kClose, word(fd))); }
int dup(int fd) { return asInt(call(h::kDup, word(fd))); }
// The argument is widened to intptr_t so that pointer arguments survive the trip.
int fcntl(int fd, int command, std::intptr_t argument) {
    return asInt(call(h::kFcntl, word(fd), word(command), word(argument)));
}
int fsync(int fd) { return asInt(call(h::kFsync, word(fd))); }
// The mode argument exists only with the create flag (callers without it pass none); the host
// ignores the mode word otherwise.
int open(const char* path, int flags, ...) {
    // Without the create flag no variadic argument is read and the host gets mode 0.
    unsigned mode = 0;
    if ((flags & h::kOpenCreate) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    return asInt(call(h::kOpen, word(path), word(flags), mode));
}
int stat(const char* path, StatRecord* record) { return asInt(call(h::kStat, word(path), word(record))); }
int fstat(int fd, StatRecord* record) { return asInt(call(h::kFstat, word(fd), word(record))); }
int ftruncate(int fd, off_t length) { return asInt(call(h::kFtruncate, word(fd), word(length))); }
// The descriptor count goes over unconverted, between the array address and the timeout.
int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    return asInt(call(h::kPoll, word(fds), count, word(timeoutMs)));
}
int rmdir(const char* path) { return asInt(call(h::kRmdir, word(path))); }

}  // namespace zlibc
