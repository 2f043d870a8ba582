// Names of the simulated host's objects that live outside the process (named semaphores and
// shared-memory blocks), for the host and for any peer that meets the same objects (the Java-side
// stand-in). Header only: a peer includes it without linking the host.
//
// Every name starts with "/zephrin.<token>.", the token being 16 hex digits of the 64-bit FNV-1a
// hash of the sandbox root, so the processes of one sandbox meet under one name and two
// sandboxes never collide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace simhost::names {

inline std::string sandboxToken(const std::string& root) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char token[17];
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(hash));
    return token;
}

namespace detail {
// Appends text with every slash turned into a dot (POSIX object names are flat).
inline void appendFlat(std::string& out, const char* text) {
    for (; *text != 0; ++text) out.push_back(*text == '/' ? '.' : *text);
}
}  // namespace detail

// A host semaphore path ("/sys/sem/Fifo.5.1234.O2I") as a POSIX semaphore name:
// "/zephrin.<token>.sys.sem.Fifo.5.1234.O2I" (leading slash dropped, other slashes dots).
inline std::string semaphoreName(const std::string& root, const char* hostName) {
    std::string flat = "/zephrin." + sandboxToken(root) + ".";
    detail::appendFlat(flat, hostName[0] == '/' ? hostName + 1 : hostName);
    return flat;
}

// The shared-memory block of the key ftok(path, id) as a POSIX shared-memory name:
// "/zephrin.<token>.shm.<path, slashes as dots>.<id in decimal>", e.g.
// "/zephrin.0123456789abcdef.shm.ZephrinWebKitHeap.4242" for the graphics heap of process 4242.
inline std::string sharedMemoryName(const std::string& root, const char* path, int id) {
    std::string flat = "/zephrin." + sandboxToken(root) + ".shm.";
    detail::appendFlat(flat, path);
    flat += "." + std::to_string(id);
    return flat;
}

}  // namespace simhost::names
