// One stub per host call: the call's arguments in order go into the argument words (0 where
// unused), the result comes back unchanged. Stubs never touch errno: the host writes it.
#pragma once

#include "zlibc/types.h"

namespace zlibc {

// Process, time, thread and display calls.
int sys_debug_settings(std::uint32_t* block65);
std::uint32_t sys_tick_count();
[[noreturn]] void _exit(int status);
pid_t getpid();
[[noreturn]] void sys_terminate(int status);
// The start record is a block from the main-heap seam, since zlibc/stdlib.h routes thread start
// records through it.
int sys_thread_create(const host::ThreadStartSpec* spec, host::ThreadEntry entry, void* startRecord);
[[noreturn]] void sys_thread_exit(void* value);
int getpagesize();
int sys_time_ms(std::int64_t* ms);
clock_t clock();
int sys_debug_print(int level, const char* line);
std::uint32_t sys_tick_frequency();
// The waiters word is the one that the mutex and condition records leave to the host to keep up to
// date; per pthread.h, a deadline is an absolute wall-clock time and the host gets it unchanged.
int sys_sync_wait(volatile std::int32_t* word, std::int32_t expected, const timespec* deadline,
                  volatile std::int32_t* waiters);
int sys_sync_wake(volatile std::int32_t* word, volatile std::int32_t* waiters);
// These two are the library's pthread_join and pthread_detach themselves, since pthread.h declares
// no wrapper for either.
int pthread_join(pthread_t thread, void** value);
int pthread_detach(pthread_t thread);
int sched_yield();
int sys_key_create(void (*destructor)(void*));
// The key is a plain 32-bit word, the same as pthread_key_t, whose values run from 1 to 64.
int pthread_key_delete(std::uint32_t key);
int nanosleep(const timespec* request, timespec* remaining);
int getlocaltime(const std::int64_t* utcMs, std::int64_t* localMs, std::int32_t* dst);
int sys_display_lookup(int index, std::uint8_t* id);
int sys_display_mode(int id, void* mode);
int sys_display_update(int id, int x, int y, int width, int height);
int sys_display_query(int handle, int what);

// File, directory, IPC and memory calls: POSIX arguments and results, -1 with errno.
key_t ftok(const char* path, int id);
int utimes(const char* path, const timeval times[2]);
int sys_fd_check(int fd);
int shmget(key_t key, std::size_t size, int flags);
void* shmat(int id, const void* address, int flags);
int shmdt(const void* address);
sem_t* sem_open(const char* name, int flags, mode_t mode, unsigned value);
int sem_close(sem_t* sem);
int sem_wait(sem_t* sem);
int sem_post(sem_t* sem);
int sem_unlink(const char* name);
int sem_trywait(sem_t* sem);
int sem_timedwait(sem_t* sem, const timespec* deadline);
int mprotect(void* address, std::size_t length, int protection);
int mkfifo(const char* path, mode_t mode);
// off_t is a signed 32-bit type here, so no offset above 2,147,483,647 can be passed in or
// reported back.
off_t lseek(int fd, off_t offset, int whence);
// The count is size_t, but the result is pointer-width ssize_t, which leaves room for -1.
ssize_t read(int fd, void* buffer, std::size_t count);
int rename(const char* from, const char* to);
int unlink(const char* path);
ssize_t write(int fd, const void* buffer, std::size_t count);
int mkdir(const char* path, mode_t mode);
int sys_read_dir_entry(int fd, void* entry, int count);
int ismount(const char* mountPoint, std::uint32_t* identity);
int close(int fd);
int dup(int fd);
// The argument is pointer-width, so a pointer or an integer flag fits the same argument word.
int fcntl(int fd, int command, std::intptr_t argument);
int fsync(int fd);
int open(const char* path, int flags, ...);
int stat(const char* path, StatRecord* record);
int fstat(int fd, StatRecord* record);
int ftruncate(int fd, off_t length);
int poll(pollfd* fds, nfds_t count, int timeoutMs);
int rmdir(const char* path);

}  // namespace zlibc
