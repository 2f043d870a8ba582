// Files of the programs a person runs (qovtool, gfxscene, orvsheet, zephrin-encdb, codectool):
// inputs that are regular files only, and outputs that replace their target whole or not at all.
//
// An OutputFile is written under a temporary name in the target's own directory and renamed over
// the target only when everything was written, flushed and synced; a failed write, an error in
// the program or a SIGINT/SIGTERM/SIGHUP removes the temporary file and leaves the target as it
// was. A target that exists and is not a regular file (a device, a FIFO, a directory, a link) is
// refused before anything is written: it is never opened, truncated or removed. The new file
// keeps the mode of the regular file it replaces, or gets 0666 less the umask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ztools {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file unless it was committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Makes the temporary file beside `target`; false with the reason in `error`.
    bool open(const std::string& target, std::string* error);
    // The temporary file as a stdio stream (valid between open and commit).
    std::FILE* stream() const { return file_; }
    bool write(const void* data, std::size_t size);
    // Flushes, syncs and renames into place; false with the reason (the first write error
    // included) and the temporary file removed.
    bool commit(std::string* error);

private:
    void discard();

    std::string target_, temporary_;
    std::FILE* file_ = nullptr;
    int writeError_ = 0;
    int slot_ = -1;
};

// The whole of `data` as `path`, through an OutputFile.
bool writeWholeFile(const std::string& path, const void* data, std::size_t size, std::string* error);

// Reads `path` whole when it is a regular file (opened without waiting on a FIFO); false with the
// reason ("not a regular file" or the system's text) otherwise.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>* out, std::string* error,
                   std::uint64_t maxSize = 0x7FFFFFFF);

// Reads standard input to its end (whatever it is: a pipe, a terminal, a file); false with
// "cannot read standard input: CAUSE" when a read fails (a directory: "Is a directory").
bool readStandardInput(std::string* out, std::string* error);

// Removes `path` (a file, or an empty directory) when a SIGINT, SIGTERM or SIGHUP ends the
// program, then lets the signal end it as before. Paths are removed in the reverse order of
// their registration. Answers a slot for forgetRemoval, or -1 when the table is full.
int removeOnSignal(const std::string& path);
void forgetRemoval(int slot);

}  // namespace ztools
