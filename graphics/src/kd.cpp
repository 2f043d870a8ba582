// The porting layer over the system's threads, the memory hooks and the dynamic loader.
#include "graphics/KD.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "graphics/Verbosity.h"
#include "kd_mutex.h"
#include "quemo/log.h"
#include "zlibc/pthread.h"
#include "zlibc/stdio.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

using graphics::gatedDebugPrint;
using graphics::gatedLog;
using hollowreed::quemo::log;


namespace {

// The last error code recorded by kdSetError. It is one process-wide value shared by all threads,
// not per thread. kdGetError reads it without clearing it, so an old error stays visible after
// later calls succeed.
std::atomic<std::int32_t> gError{0};

// These defaults forward to the zlibc heap. They are the starting values of the hook slots below
// and stay in effect until a kdRegister…Qov call replaces them.
void* defaultMalloc(std::size_t size) { return zlibc::malloc(size); }
void* defaultRealloc(void* block, std::size_t size) { return zlibc::realloc(block, size); }
void defaultFree(void* block) { zlibc::free(block); }

std::size_t pageSize() { return static_cast<std::size_t>(zlibc::getpagesize()); }

// The runtime library's aligned allocator: a page-aligned block of at least `size` bytes.
void* defaultExecMalloc(std::size_t size) {
    const std::size_t page = pageSize();
    // Rounds up to whole pages, because aligned_alloc wants a size that is a multiple of the
    // alignment. With 4096-byte pages, a size of 5000 gives (5000+4095)/4096*4096 = 8192, and a
    // size of 0 is raised to one page.
    const std::size_t rounded = (size + page - 1) / page * page;
    return std::aligned_alloc(page, rounded == 0 ? page : rounded);
}
// Pairs with the aligned_alloc above, so it uses std::free rather than zlibc::free. Blocks from
// gExecMalloc must go back through gExecFree.
void defaultExecFree(void* block) { std::free(block); }

// Each kd allocation call loads its slot at the moment of the call. kdFree therefore hands a block
// to whatever free hook is current then, not necessarily the one paired with the allocator that
// made the block.
std::atomic<KDMallocHook> gMalloc{defaultMalloc};
std::atomic<KDReallocHook> gRealloc{defaultRealloc};
std::atomic<KDFreeHook> gFree{defaultFree};
std::atomic<KDMallocHook> gExecMalloc{defaultExecMalloc};
std::atomic<KDFreeHook> gExecFree{defaultExecFree};

template <typename Hook>
void registerHook(std::atomic<Hook>& slot, Hook hook, const char* refusal) {
    // A null hook leaves the previous hook in place and only prints the refusal at debug level 1.
    if (hook != nullptr)
        slot.store(hook, std::memory_order_relaxed);
    else
        gatedDebugPrint(1, refusal);
}

// Addresses in "0x%x" lines show their low 32 bits.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

bool pageAligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % pageSize() == 0; }

// The size raised to a page multiple ("Adjusting memory" when it changes).
std::uint32_t pageMultiple(std::uint32_t size) {
    // Same rounding as kdAllocExecMemory uses. With 4096-byte pages, 5000 becomes 5000-904+4096 =
    // 8192, and 0 stays 0.
    const std::uint32_t page = static_cast<std::uint32_t>(pageSize());
    if (size % page == 0) return size;
    gatedDebugPrint(2, "Adjusting memory");
    return size - size % page + page;
}

// Both values are passed to zlibc::mprotect. Read-execute drops write access, so a validated block
// cannot be written until kdFreeExecMemory switches it back to read-write.
constexpr int kProtectReadWrite = 3;
constexpr int kProtectReadExecute = 5;

}  // namespace

extern "C" {

std::int32_t kdGetError() { return gError.load(std::memory_order_relaxed); }
void kdSetError(std::int32_t error) { gError.store(error, std::memory_order_relaxed); }
std::uint32_t kdThreadSelf() { return zlibc::pthread_self(); }

// The argument is ignored, and each call creates a fresh key with no destructor. On failure it
// sets KD_ENOMEM and returns 0, so a 0 result has to be checked against kdGetError.
KDThreadStorageKeyKHR kdMapThreadStorageKHR(const void*) {
    zlibc::pthread_key_t key = 0;
    const int result = zlibc::pthread_key_create(&key, nullptr);
    if (result != 0) {
        gatedLog(2, "kdMapThreadStorageKHR failed! result code = %d", result);
        kdSetError(KD_ENOMEM);
        key = 0;
    }
    gatedLog(2, "kdMapThreadStorageKHR key %x", key);
    return key;
}

std::int32_t kdSetThreadStorageKHR(KDThreadStorageKeyKHR key, void* value) {
    // Returns 0 on success. Any failure returns 1 and records KD_ENOMEM, whatever the system cause
    // was.
    if (zlibc::pthread_setspecific(key, value) == 0) return 0;
    kdSetError(KD_ENOMEM);
    return 1;
}

// Sets no kd error on a bad key; the zlibc result is returned as is.
void* kdGetThreadStorageKHR(KDThreadStorageKeyKHR key) { return zlibc::pthread_getspecific(key); }

void kdUnMapThreadStorageKHR(KDThreadStorageKeyKHR key) {
    if (zlibc::pthread_key_delete(key) != 0) {
        kdSetError(KD_ENOENT);
        gatedLog(1, "kdUnMapThreadStorageKHR failed key %x", key);
    }
}

// The record comes from kdMalloc, so it uses the current malloc hook, and it is zeroed before
// setup. The first setup step that fails stops the chain, sets KD_EINVAL and frees the record. The
// mutex is recursive, so the owning thread may lock it again and must unlock it as many times.
KDThreadMutex* kdThreadMutexCreate(const void*) {
    auto* block = static_cast<KDThreadMutex*>(kdMalloc(sizeof(KDThreadMutex)));
    gatedLog(2, "kdThreadMutexCreate");
    if (block == nullptr) {
        kdSetError(KD_ENOMEM);
        gatedLog(1, "kdThreadMutexCreate failed");
        return nullptr;
    }
    std::memset(block, 0, sizeof *block);
    const char* failure = nullptr;
    if (zlibc::pthread_mutexattr_init(&block->attributes) != 0)
        failure = "kdThreadMutexCreate pthread_mutexattr_init failed";
    else if (zlibc::pthread_mutexattr_settype(&block->attributes, zlibc::kMutexRecursive) != 0)
        failure = "kdThreadMutexCreate pthread_mutexattr_settype failed";
    else if (zlibc::pthread_mutex_init(&block->mutex, &block->attributes) != 0)
        failure = "kdThreadMutexCreate pthread_mutex_init failed";
    if (failure != nullptr) {
        kdSetError(KD_EINVAL);
        gatedLog(1, "%s", failure);
        kdFree(block);
        return nullptr;
    }
    return block;
}

// The mutex is destroyed first. If it is still locked, the result is KD_EBUSY and the record stays
// allocated and usable. Only after both destroys succeed is the record returned to the heap
// through kdFree.
std::int32_t kdThreadMutexFree(KDThreadMutex* mutex) {
    gatedLog(2, "kdThreadMutexFree");
    int result = zlibc::pthread_mutex_destroy(&mutex->mutex);
    if (result == zlibc::host::kEBUSY) {
        log(1, "kdThreadMutexFree EBUSY error");
        kdSetError(KD_EBUSY);
        return KD_EBUSY;
    }
    if (result == zlibc::host::kEINVAL) {
        log(1, "kdThreadMutexFree EINVAL error");
        kdSetError(KD_EINVAL);
        return KD_EINVAL;
    }
    result = zlibc::pthread_mutexattr_destroy(&mutex->attributes);
    if (result == zlibc::host::kEINVAL) {
        log(1, "kdThreadMutexFree EINVAL error");
        kdSetError(KD_EINVAL);
        return KD_EINVAL;
    }
    kdFree(mutex);
    return 0;
}

// Only EINVAL and EAGAIN are translated into kd codes; any other lock result returns 0. For a
// recursive mutex, EAGAIN means the recursion limit was reached.
std::int32_t kdThreadMutexLock(KDThreadMutex* mutex) {
    if (graphics::verbosity() >= 1) gatedLog(2, "kdThreadMutexLock");
    const int result = zlibc::pthread_mutex_lock(&mutex->mutex);
    if (result == zlibc::host::kEINVAL) {
        log(1, "kdThreadMutexLock EINVAL error");
        kdSetError(KD_EINVAL);
        return KD_EINVAL;
    }
    if (result == zlibc::host::kEAGAIN) {
        log(1, "kdThreadMutexLock EAGAIN error");
        kdSetError(KD_EAGAIN);
        return KD_EAGAIN;
    }
    return 0;
}

std::int32_t kdThreadMutexUnlock(KDThreadMutex* mutex) {
    if (graphics::verbosity() >= 1) gatedLog(2, "kdThreadMutexUnlock");
    const int result = zlibc::pthread_mutex_unlock(&mutex->mutex);
    if (result == zlibc::host::kEINVAL) {
        log(1, "kdThreadMutexUnlock EINVAL error");
        kdSetError(KD_EINVAL);
        return KD_EINVAL;
    }
    // EPERM means the calling thread does not own the mutex.
    if (result == zlibc::host::kEPERM) {
        log(1, "kdThreadMutexUnlock EPERM error");
        kdSetError(KD_EPERM);
        return KD_EPERM;
    }
    return 0;
}

void* kdMalloc(std::size_t size) {
    // A zero size returns null without calling the hook or logging.
    if (size == 0) return nullptr;
    void* block = gMalloc.load(std::memory_order_relaxed)(size);
    gatedLog(2, "Allocating memory at address 0x%x of size %d bytes", low32(block), static_cast<int>(size));
    return block;
}

void kdFree(void* block) {
    // A null block is logged and passed to the hook unchanged.
    gatedLog(2, "Freeing memory at address 0x%x", low32(block));
    gFree.load(std::memory_order_relaxed)(block);
}

void* kdRealloc(void* block, std::size_t size) {
    // A zero size returns null without calling the hook, and the old block stays allocated.
    if (size == 0) return nullptr;
    return gRealloc.load(std::memory_order_relaxed)(block, size);
}

int kdMemcmp(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n); }
void* kdMemcpy(void* dst, const void* src, std::size_t n) { return std::memcpy(dst, src, n); }
void* kdMemset(void* dst, int value, std::size_t n) { return std::memset(dst, value, n); }

int kdVsnprintfKHR(char* buffer, std::size_t size, const char* format, va_list args) {
    return zlibc::vsnprintf(buffer, size, format, args);
}

void kdLogMessage(const char* text) {
    // Printed on channel 2 only when verbosity is at least 1.
    if (graphics::verbosity() >= 1) zlibc::sys_debug_print(2, text);
}

int kdLogMessagefKHR(const char* format, ...) {
    if (graphics::verbosity() == 0) return 0;
    // vsnprintf is given 255 bytes, so at most 254 characters plus a terminator are written, and
    // buffer[255] is preset for safety. n is the length the full message would have had: a
    // 300-character message returns 300 but prints 254.
    char buffer[256];
    buffer[255] = '\0';
    va_list ap;
    va_start(ap, format);
    const int n = zlibc::vsnprintf(buffer, 255, format, ap);
    va_end(ap);
    kdLogMessage(buffer);
    return n;
}

void kdRegisterMallocQov(KDMallocHook hook) {
    registerHook(gMalloc, hook, "kdRegisterMallocQov NULL funtion pointer not allowed");
}
void kdRegisterReallocQov(KDReallocHook hook) {
    registerHook(gRealloc, hook, "kdRegisterReallocQov NULL funtion pointer not allowed");
}
void kdRegisterFreeQov(KDFreeHook hook) {
    registerHook(gFree, hook, "kdRegisterFreeQov NULL funtion pointer not allowed");
}
void kdRegisterExecMallocQov(KDMallocHook hook) {
    registerHook(gExecMalloc, hook, "kdRegisterExecMallocQov NULL funtion pointer not allowed");
}
void kdRegisterExecFreeQov(KDFreeHook hook) {
    registerHook(gExecFree, hook, "kdRegisterExecFreeQov NULL funtion pointer not allowed");
}

// Rounds the size up the same way pageMultiple does, but without logging, so 100 becomes 4096. A
// size of 0 stays 0 in the record, although the default allocator still hands out one page. On
// failure only pFree is cleared and no kd error is set. On success both pointers refer to the same
// block.
std::int32_t kdAllocExecMemory(KDExecMemory* record, std::uint32_t size) {
    gatedLog(2, "Memory requested of size %d", static_cast<int>(size));
    const std::uint32_t page = static_cast<std::uint32_t>(pageSize());
    if (size % page != 0) size = size - size % page + page;
    void* block = gExecMalloc.load(std::memory_order_relaxed)(size);
    if (block == nullptr) {
        gatedLog(1, "kdAllocExecMemory failed to allocate memory ");
        record->pFree = nullptr;
        return 0;
    }
    *record = {size, block, block};
    gatedLog(2, "Memory Allocated : pExec, pFree, size [0x%x, 0x%x, %d]", low32(block), low32(block),
             static_cast<int>(size));
    return 1;
}

// Requires a non-null, page-aligned pExec. It then makes the rounded size read-execute, after
// which writes to the block fault. Returns 1 on success and 0 otherwise.
std::int32_t kdValidExecMemory(KDExecMemory* record) {
    gatedLog(2, "Validate executable memory 0x%x %d", low32(record->pExec), static_cast<int>(record->size));
    if (record->pExec == nullptr) {
        gatedDebugPrint(1, "Executable memory pointer is null, kdValidExecMemory failed");
        return 0;
    }
    if (!pageAligned(record->pExec)) {
        gatedDebugPrint(1, "pExec is not page aligned, kdValidExecMemory failed");
        return 0;
    }
    const std::uint32_t size = pageMultiple(record->size);
    if (zlibc::mprotect(record->pExec, size, kProtectReadExecute) != 0) {
        log(1, "mprotect failed, kdValidExecMemory failed");
        return 0;
    }
    return 1;
}

// The log shows pFree, but the checks test pExec. Write access is restored before the free, and
// that mprotect result is not checked. The record is zeroed afterwards, so a second call stops at
// the null check.
void kdFreeExecMemory(KDExecMemory* record) {
    gatedLog(2, "Freeing executable memory 0x%x", low32(record->pFree));
    if (record->pExec == nullptr) {
        gatedDebugPrint(1, "Executable memory pointer is null, kdFreeExecMemory failed");
        return;
    }
    if (!pageAligned(record->pExec)) {
        gatedDebugPrint(1, "pExec is not page aligned, kdFreeExecMemory failed");
        return;
    }
    const std::uint32_t size = pageMultiple(record->size);
    // The allocator writes into a freed block: give the pages their write access back first.
    zlibc::mprotect(record->pExec, size, kProtectReadWrite);
    gExecFree.load(std::memory_order_relaxed)(record->pFree);
    *record = {0, nullptr, nullptr};
}

void* kdLoadLibrary(const char* path) {
    gatedLog(2, "kdLoadLibrary: loading %s", path);
    // RTLD_NOW resolves every symbol at load time, so a missing symbol fails here rather than at
    // first use. RTLD_LOCAL keeps the library's symbols out of the global namespace for later
    // loads. Returns null on failure.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* kdGetProcAddress(void* module, const char* symbol) {
    gatedLog(2, "kdGetProcAddress: Getting symbol \"%s\" from module 0x%x", symbol, low32(module));
    return dlsym(module, symbol);
}

void kdFreeLibrary(void* module) {
    gatedLog(2, "kdFreeLibrary: freeing 0x%x", low32(module));
    // dlclose drops one reference; the library is unloaded only when no references remain.
    dlclose(module);
}

// Logs the text at level 1, then terminates the process and never returns.
void graphicsAbort(const char* text) {
    log(1, "%s", text);
    std::abort();
}

}  // extern "C"
