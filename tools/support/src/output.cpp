#include "ztools/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ztools {

namespace {

const char* gProgram = "program";
std::atomic<bool> gReported{false};
std::atomic<int> gWriteError{0};  // the cause of a write to standard output the system refused

void checkAtExit() {
    if (!flushStandardOutput()) ::_exit(1);
}

// Opens each of descriptors 0-2 that is closed on /dev/null, so that no file, socket or pipe the
// program opens later becomes its standard input, output or error by chance. Each is opened the
// wrong way round (standard input for writing, standard output and error for reading): reading
// and writing them fail as on a closed descriptor ("Bad file descriptor"), so a closed standard
// output is still reported as such.
void occupyClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` (those below it are open by now).
        if (::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) return;
    }
}

}  // namespace

void checkOutputAtExit(const char* program) {
    occupyClosedStandardDescriptors();
    gProgram = program;
    ::signal(SIGXFSZ, SIG_IGN);
    std::atexit(checkAtExit);
}

int flushStream(std::FILE* stream) {
    errno = 0;
    const bool flushed = std::fflush(stream) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stream)) return 0;
    return error != 0 ? error : EIO;
}

bool flushStandardOutput(const std::string& note) {
    int error = flushStream(stdout);
    if (error == 0) error = gWriteError.load();
    if (error == 0) return true;
    if (error == EIO && gWriteError.load() != 0) error = gWriteError.load();
    if (!gReported.exchange(true)) reportWriteFailure("standard output", error, note);
    return false;
}

void writeStandardOutput(const void* data, std::size_t size) {
    errno = 0;
    if (size != 0 && std::fwrite(data, 1, size, stdout) != size) {
        int expected = 0;
        gWriteError.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "%s: %s (%s --help says more)\n", gProgram, problem.c_str(), gProgram);
    return 2;
}

const char* firstOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != 0) return argv[i];
    return nullptr;
}

void reportWriteFailure(const std::string& what, int error, const std::string& note) {
    std::fprintf(stderr, "%s: cannot write %s: %s%s\n", gProgram, what.c_str(), std::strerror(error),
                 note.empty() ? "" : (" (" + note + ")").c_str());
    std::fflush(stderr);
}

}  // namespace ztools
