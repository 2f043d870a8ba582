// SQLite's operating-system layer for the web databases: four VFS ("unix", the default,
// "unix-none", "unix-dotfile", "unix-wfl") over the system library's host calls. Files live only
// on a mounted media card ("/media/mmc/", "/media/usd/"), are never created here, and are stored
// encrypted (zdatabase/encrypted_file.h) with key material fetched from the key callback at
// every open.
#pragma once

#include <cstdint>

// Fills the key buffer (owned by the caller until handed to the free callback), its length and
// the plain-header length for a path; a negative result refuses the file.
using EncryptionInfoCallback = int (*)(const char* path, void** key, int* keyLength, int* headerLength);
// Releases what the info callback returned.
using EncryptionFreeCallback = void (*)(void* key);

// Store the callbacks (set once at start-up); each first initialises the layer.
void unixSetEncryptionInfoCallback(EncryptionInfoCallback callback);
void unixSetEncryptionFreeCallback(EncryptionFreeCallback callback);

// Once: points SQLite's allocator at the main heap (when SQLite is not initialised yet),
// initialises SQLite and registers the four VFS ahead of the library's own of the same names.
// Answers SQLITE_OK or the first failure.
int zephrinSqliteOsInit();
// Does nothing.
int zephrinSqliteOsEnd();

namespace zdatabase {

inline constexpr int kMaxPathname = 512;

// "/media/mmc" or "/media/usd" for a path below one of them, else null.
const char* mediaMountPoint(const char* path);
// Opens a path on a mounted card, checking the mount before and after (a remount between the two
// refuses the file). A descriptor, or -1.
int openOnMedia(const char* path, int hostFlags);
// The hash the lock records are keyed by (with the file's identity word).
std::uint32_t pathHash(const char* path);

}  // namespace zdatabase
