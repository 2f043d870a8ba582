// The graphics kit's porting layer: the process-wide KD error, thread storage, recursive mutexes,
// memory through replaceable hooks, executable memory, formatting, logging and library loading.
// C linkage: the kit and the EGL front-end call these by name.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

// OpenKODE error numbers.
enum : std::int32_t {
    KD_EAGAIN = 5,
    KD_EBUSY = 8,
    KD_EINVAL = 17,
    KD_ENOENT = 24,
    KD_ENOMEM = 25,
    KD_EPERM = 33,
};

using KDThreadStorageKeyKHR = std::uint32_t;
struct KDThreadMutex;  // a mutex and its attribute object in one block

using KDMallocHook = void* (*)(std::size_t size);
using KDReallocHook = void* (*)(void* block, std::size_t size);
using KDFreeHook = void (*)(void* block);

// The kit's executable-memory record: the field order is the kit's, the pointers pointer-width.
struct KDExecMemory {
    std::uint32_t size;  // a multiple of the page size once allocated
    void* pExec;         // page-aligned address to run code at
    void* pFree;         // address to release
};

std::int32_t kdGetError();
void kdSetError(std::int32_t error);
std::uint32_t kdThreadSelf();

KDThreadStorageKeyKHR kdMapThreadStorageKHR(const void* id);
std::int32_t kdSetThreadStorageKHR(KDThreadStorageKeyKHR key, void* value);
void* kdGetThreadStorageKHR(KDThreadStorageKeyKHR key);
void kdUnMapThreadStorageKHR(KDThreadStorageKeyKHR key);

KDThreadMutex* kdThreadMutexCreate(const void* attributes);
std::int32_t kdThreadMutexFree(KDThreadMutex* mutex);
std::int32_t kdThreadMutexLock(KDThreadMutex* mutex);
std::int32_t kdThreadMutexUnlock(KDThreadMutex* mutex);

void* kdMalloc(std::size_t size);
void kdFree(void* block);
void* kdRealloc(void* block, std::size_t size);
int kdMemcmp(const void* a, const void* b, std::size_t n);
void* kdMemcpy(void* dst, const void* src, std::size_t n);
void* kdMemset(void* dst, int value, std::size_t n);

int kdVsnprintfKHR(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void kdLogMessage(const char* text);
int kdLogMessagefKHR(const char* format, ...) __attribute__((format(printf, 1, 2)));

void kdRegisterMallocQov(KDMallocHook hook);
void kdRegisterReallocQov(KDReallocHook hook);
void kdRegisterFreeQov(KDFreeHook hook);
void kdRegisterExecMallocQov(KDMallocHook hook);
void kdRegisterExecFreeQov(KDFreeHook hook);

std::int32_t kdAllocExecMemory(KDExecMemory* record, std::uint32_t size);
std::int32_t kdValidExecMemory(KDExecMemory* record);
void kdFreeExecMemory(KDExecMemory* record);

void* kdLoadLibrary(const char* path);
void* kdGetProcAddress(void* module, const char* symbol);
void kdFreeLibrary(void* module);

[[noreturn]] void graphicsAbort(const char* text);

}  // extern "C"
