// The engine's file services on the system library: existence, size and modification time,
// deletion of files and empty directories, directories, temporary files and raw writes. Each
// failure is logged with the failing call's name and errno and answered false. Paths go to the
// system library unchanged. No state: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zephrin::Platform {

// Opens the path read-only without blocking (a FIFO with no writer answers at once).
bool fileExists(const char* path);
// The size as an unsigned 32-bit value widened; the output is left alone on failure.
bool getFileSize(const char* path, std::int64_t& size);
bool getFileModificationTime(const char* path, long& time);
bool deleteFile(const char* path);
bool deleteEmptyDirectory(const char* path);
// True when the directory was made or a directory is already there.
bool createDirectory(const char* path);
// The prefix followed by a fresh "/tmp/..." name; the file is created exclusively, readable and
// writable by its owner only, and its descriptor stored. Without a name: the prefix alone, and
// the descriptor is not written.
std::string openTemporaryFile(const char* prefix, int& descriptor);
void FileClose(int descriptor);
// Writes every byte (a short write goes on with the rest); false on an error.
bool FileWrite(int descriptor, const char* data, unsigned length);
// Not supported: logs, leaves the entries alone and answers false.
bool listDirectory(const char* path, const char* filter, std::vector<std::string>& entries);
// Deletes every regular file beneath the directory; directories stay, links are not followed.
void deleteFilesRecursively(const char* directory);

}  // namespace Zephrin::Platform
