// Buffered streams over the host's file calls.
#include <cstring>

#include "zlibc/errno.h"
#include "zlibc/misc.h"
#include "zlibc/pthread.h"
#include "zlibc/stdio.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace zlibc {
namespace {

namespace h = host;

FILE gStreams[kStreamCount];
pthread_mutex_t gTableLock = kMutexInitializer;  // taking and releasing records
unsigned char gStdinBuffer[512];
unsigned char gStdoutBuffer[512];
unsigned char gStderrBuffer[25];

// A record's flags word says whether it is in use: `takeRecord` reads every record's word under
// the table lock while each stream's own thread changes its word outside it, so every access to
// the word is atomic.
std::int32_t flagsOf(const FILE* f) { return __atomic_load_n(&f->flags, __ATOMIC_ACQUIRE); }
void setFlags(FILE* f, std::int32_t flags) { __atomic_store_n(&f->flags, flags, __ATOMIC_RELEASE); }
void addFlags(FILE* f, std::int32_t flags) { __atomic_fetch_or(&f->flags, flags, __ATOMIC_ACQ_REL); }
void clearFlags(FILE* f, std::int32_t flags) { __atomic_fetch_and(&f->flags, ~flags, __ATOMIC_ACQ_REL); }

bool invalid(const FILE* f) {
    if (f != nullptr && flagsOf(f) != 0) return false;
    return true;
}

// Seek failures that mean the descriptor cannot seek at all.
bool cannotSeek(int e) { return e == h::kESPIPE || e == h::kEOVERFLOW; }

// Where the descriptor of a stream that opened its own file stands after the stream's last write
// (or seek before one), so the next write needs no seek. Kept beside the records as offset + 2:
// 0 (as every record starts) for a descriptor the stream shares (standard streams, fdopen), which
// is always sought, and 1 when something else moved it (a read, a seek to the end, a failure).
constexpr std::int64_t kNotTracked = 0;
constexpr std::int64_t kUnknownOffset = 1;
std::int64_t gDescriptorAt[kStreamCount];

std::int64_t* trackedOffset(const FILE* f) {
    if (f < gStreams || f >= gStreams + kStreamCount) return nullptr;
    std::int64_t* at = &gDescriptorAt[f - gStreams];
    return *at == kNotTracked ? nullptr : at;
}

void forgetOffset(const FILE* f) {
    if (std::int64_t* at = trackedOffset(f)) *at = kUnknownOffset;
}

void setTracking(const FILE* f, bool tracked) {
    if (f >= gStreams && f < gStreams + kStreamCount)
        gDescriptorAt[f - gStreams] = tracked ? kUnknownOffset : kNotTracked;
}

void reset(FILE* f) {
    f->cursor = f->base;
    f->end = f->base + f->size;
    f->state = kStreamIdle;
    f->seekable = 1;
    f->posn = 0;
    f->eof = 0;
    f->err = 0;
    f->pushed = 0;
    f->pushback = 0xFF;
}

// Parses a mode string into the record; false (errno 22) for an unknown first letter.
bool parseMode(FILE* f, const char* mode) {
    int flags = 0;
    switch (mode != nullptr ? mode[0] : '\0') {
    case 'r': flags = h::kOpenReadOnly; f->rd = 1; f->wd = 0; break;
    case 'w': flags = h::kOpenWriteOnly | h::kOpenCreate | h::kOpenTruncate; f->rd = 0; f->wd = 1; break;
    case 'a': flags = h::kOpenWriteOnly | h::kOpenAppend | h::kOpenCreate; f->rd = 0; f->wd = 1; break;
    default: set_errno(h::kEINVAL); return false;
    }
    if (std::strchr(mode + 1, '+') != nullptr) {
        flags = (flags & ~h::kOpenAccessMask) | h::kOpenReadWrite;
        f->rd = 1;
        f->wd = 1;
    }
    f->mode = flags;
    addFlags(f, kStreamModeParsed);
    return true;
}

// The first free record, marked taken; null when all 64 are in use.
FILE* takeRecord() {
    pthread_mutex_lock(&gTableLock);
    FILE* found = nullptr;
    for (FILE& f : gStreams) {
        if (flagsOf(&f) == 0) {
            std::memset(&f, 0, sizeof f);
            setFlags(&f, kStreamOpened);
            setTracking(&f, false);
            found = &f;
            break;
        }
    }
    pthread_mutex_unlock(&gTableLock);
    return found;
}

void releaseRecord(FILE* f) {
    pthread_mutex_lock(&gTableLock);
    std::memset(f, 0, sizeof *f);
    setTracking(f, false);
    pthread_mutex_unlock(&gTableLock);
}

void giveBuffer(FILE* f) {
    f->base = static_cast<unsigned char*>(zlibc::malloc(kStreamBufferSize));
    if (f->base != nullptr) {
        f->size = kStreamBufferSize;
        addFlags(f, kStreamOwnBuffer);
    } else {
        f->base = &f->smallBuffer;
        f->size = 1;
        addFlags(f, kStreamModeParsed);
    }
}

void dropOwnBuffer(FILE* f) {
    if ((flagsOf(f) & kStreamOwnBuffer) != 0) zlibc::free(f->base);
    clearFlags(f, kStreamOwnBuffer);
}

// Brings the descriptor to the device position before a transfer; false on a real failure.
bool seekDevice(FILE* f, std::int64_t where) {
    if (f->seekable == 0) return true;
    std::int64_t* at = trackedOffset(f);
    if (at != nullptr && *at == where + 2) return true;
    if (lseek(f->fd, static_cast<off_t>(where), kSeekSet) >= 0) {
        // An appending descriptor writes at the end whatever its offset.
        if (at != nullptr) *at = (f->mode & h::kOpenAppend) != 0 ? kUnknownOffset : where + 2;
        return true;
    }
    forgetOffset(f);
    f->err = get_errno();
    if (!cannotSeek(f->err)) return false;
    f->seekable = 0;
    f->err = 0;
    return true;
}

// Writes n bytes at the device position; answers the bytes written, -1 on failure (err set).
ssize_t writeAtDevice(FILE* f, const void* data, std::size_t n) {
    if (!seekDevice(f, f->devicePosn)) return -1;
    const ssize_t done = write(f->fd, data, n);
    std::int64_t* at = trackedOffset(f);
    if (done < 0) {
        if (at != nullptr) *at = kUnknownOffset;
        f->err = get_errno();
        return -1;
    }
    if (at != nullptr && *at != kUnknownOffset) *at += done;
    f->devicePosn += done;
    if (static_cast<std::size_t>(done) < n) f->err = h::kEIO;
    return done;
}

// Writes out what the buffer holds of written data.
int flushStream(FILE* f) {
    // Only written data goes out. Read data stays where it is: written back it would land at
    // the end of an appending stream a second time, and rewinding the cursor would deliver it
    // to the reader again.
    if (f->wd == 0 || f->state != kStreamWriting) return 0;
    if (f->cursor == f->base) return 0;
    const std::size_t n = static_cast<std::size_t>(f->cursor - f->base);
    f->cursor = f->base;
    return writeAtDevice(f, f->base, n) < 0 ? -1 : 0;
}

// Reads the next buffer at posn; answers the bytes read (0 at the end or on failure).
int fillStream(FILE* f) {
    f->devicePosn = f->posn;
    if (f->seekPending != 0) {
        f->seekPending = 0;
        if (!seekDevice(f, f->posn)) return 0;
    }
    f->eof = 0;
    f->err = 0;
    f->cursor = f->base;
    f->end = f->base;
    forgetOffset(f);
    const ssize_t n = read(f->fd, f->base, static_cast<std::size_t>(f->size));
    if (n < 0) {
        f->err = get_errno();
        return 0;
    }
    if (n == 0) {
        f->eof = 1;
        return 0;
    }
    f->end = f->base + n;
    return static_cast<int>(n);
}

void switchDirection(FILE* f, int to) {
    if (f->state == to) return;
    if (f->state == kStreamIdle) {
        if (to == kStreamReading) fillStream(f);
        else f->end = f->base + f->size;
        f->state = to;
        return;
    }
    // Buffered writes go out before the direction changes; then the buffer restarts at the
    // current position.
    flushStream(f);
    f->state = to;
    f->cursor = f->base;
    f->end = f->base + f->size;
    fseeko(f, static_cast<off_t>(f->posn), kSeekSet);
}

bool prepareRead(FILE* f) {
    if (f->rd == 0) {
        f->err = h::kEBADF;
        return false;
    }
    if (f->wd != 0 || f->state == kStreamIdle) switchDirection(f, kStreamReading);
    return true;
}

bool prepareWrite(FILE* f) {
    if (f->wd == 0) {
        f->err = h::kEBADF;
        return false;
    }
    if (f->rd != 0 || f->state == kStreamIdle) switchDirection(f, kStreamWriting);
    return true;
}

// size x count in bytes; false when it overflows.
bool totalBytes(std::size_t size, std::size_t count, std::size_t* total) {
    return !__builtin_mul_overflow(size, count, total);
}

int openInto(FILE* f, const char* path, const char* mode) {
    if (!parseMode(f, mode)) return -1;
    f->fd = open(path, f->mode, 0777);
    if (f->fd < 0) return -1;
    giveBuffer(f);
    reset(f);
    setTracking(f, true);  // the stream's own descriptor
    return 0;
}

void setupStandard(FILE* f, const char* mode, unsigned char* buffer, std::int32_t size) {
    std::memset(f, 0, sizeof *f);
    setFlags(f, kStreamOpened);
    parseMode(f, mode);
    f->base = buffer;
    f->size = size;
    addFlags(f, kStreamBufferSet);
    reset(f);
}

// The descriptor, or "/dev/null" opened with `flags` when it is closed.
int standardDescriptor(int fd, int flags) {
    if (sys_fd_check(fd) < 1 && get_errno() == h::kEBADF) return open("/dev/null", flags);
    return fd;
}

}  // namespace

FILE* stdin = &gStreams[0];
FILE* stdout = &gStreams[1];
FILE* stderr = &gStreams[2];

void _initio() {
    sys_debug_print(2, "QOV _initio");
    stdin = &gStreams[0];
    stdout = &gStreams[1];
    stderr = &gStreams[2];
    setupStandard(stdin, "r", gStdinBuffer, sizeof gStdinBuffer);
    stdin->fd = standardDescriptor(0, h::kOpenReadOnly);
    setupStandard(stdout, "w", gStdoutBuffer, sizeof gStdoutBuffer);
    stdout->fd = standardDescriptor(1, h::kOpenWriteOnly);
    setupStandard(stderr, "w", gStderrBuffer, sizeof gStderrBuffer);
    stderr->fd = dup(stdout->fd);
    sys_debug_print(2, "_initio done");
}

FILE* fopen(const char* path, const char* mode) {
    FILE* f = takeRecord();
    if (f == nullptr) return nullptr;
    if (openInto(f, path, mode) < 0) {
        releaseRecord(f);
        return nullptr;
    }
    return f;
}

FILE* fdopen(int fd, const char* mode) {
    FILE* f = takeRecord();
    if (f == nullptr) return nullptr;
    if (!parseMode(f, mode) || sys_fd_check(fd) < 1) {
        releaseRecord(f);
        return nullptr;
    }
    f->fd = fd;
    giveBuffer(f);
    reset(f);
    return f;
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
    if (invalid(stream)) return nullptr;
    // The record stays ours between closing and reopening.
    pthread_mutex_lock(&gTableLock);
    fclose(stream);
    setFlags(stream, kStreamOpened);
    pthread_mutex_unlock(&gTableLock);
    if (openInto(stream, path, mode) < 0) {
        releaseRecord(stream);
        return nullptr;
    }
    return stream;
}

int fclose(FILE* stream) {
    if (invalid(stream)) return -1;
    stream->err = 0;
    const int flushed = flushStream(stream);
    const int err = stream->err;
    dropOwnBuffer(stream);
    if (stream->fd >= 0) close(stream->fd);
    releaseRecord(stream);
    if (flushed < 0) {
        set_errno(err);
        return -1;
    }
    return 0;
}

int fflush(FILE* stream) {
    if (stream != nullptr) return invalid(stream) ? -1 : flushStream(stream);
    int result = 0;
    for (FILE& f : gStreams)
        if (flagsOf(&f) != 0 && flushStream(&f) < 0) result = -1;
    return result;
}

int setbuf(FILE* stream, char* buffer) {
    if (invalid(stream)) return 1;
    return buffer != nullptr ? setvbuf(stream, buffer, kStreamBufferSet, kStreamBufferSize)
                             : setvbuf(stream, nullptr, kStreamModeParsed, 0);
}

int setvbuf(FILE* stream, char* buffer, int mode, std::size_t size) {
    if (invalid(stream)) return -1;
    fflush(stream);
    dropOwnBuffer(stream);
    if (buffer != nullptr && size != 0) {
        stream->base = reinterpret_cast<unsigned char*>(buffer);
        stream->size = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
    } else {
        stream->base = &stream->smallBuffer;
        stream->size = 1;
    }
    stream->cursor = stream->base;
    stream->end = stream->base + stream->size;
    // The stream goes on at its current position: the next transfer seeks there.
    stream->devicePosn = stream->posn;
    stream->seekPending = 1;
    stream->state = kStreamIdle;
    // Mode 0 (full buffering elsewhere) keeps the record in use like the others.
    setFlags(stream, (mode & 7) != 0 ? (mode & 7) : kStreamBufferSet);
    return 0;
}

int fseek(FILE* stream, long offset, int whence) {
    if (invalid(stream)) return 0;
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

int fseeko(FILE* f, off_t offset, int whence) {
    if (invalid(f)) return 0;
    std::int64_t origin = 0;
    if (whence == kSeekCur) {
        origin = f->posn;
    } else if (whence == kSeekEnd) {
        // Buffered writes belong to the file whose end is asked for.
        if (flushStream(f) < 0) return -1;
        forgetOffset(f);
        origin = lseek(f->fd, 0, kSeekEnd);
        if (origin < 0) return -1;
        // That moved the descriptor: the next fill must seek back to where the stream reads.
        f->seekPending = 1;
    } else if (whence != kSeekSet) {
        return -1;
    }
    f->pushed = 0;
    f->pushback = 0xFF;
    const std::int64_t target = origin + offset;
    if (f->mode == h::kOpenReadOnly && f->state == kStreamReading) {
        if (target == f->posn) return 0;
        if (target >= f->devicePosn && target < f->devicePosn + (f->end - f->base)) {
            f->cursor = f->base + (target - f->devicePosn);
            f->eof = 0;
            f->posn = target;
            return 0;
        }
    }
    if (flushStream(f) < 0) return -1;
    f->posn = target;
    f->devicePosn = target;
    f->seekPending = 1;
    f->eof = 0;
    // A stream that cannot read does not read ahead.
    if (f->state != kStreamWriting && f->rd != 0) {
        if (fillStream(f) == 0 && f->err != 0) return -1;
        f->state = kStreamReading;
    }
    return 0;
}

long ftell(FILE* stream) {
    if (invalid(stream)) return 0;
    return static_cast<off_t>(stream->posn);
}

off_t ftello(FILE* stream) { return static_cast<off_t>(ftell(stream)); }

void rewind(FILE* stream) {
    if (invalid(stream)) return;
    fseeko(stream, 0, kSeekSet);
    stream->err = 0;
}

std::size_t fread(void* buffer, std::size_t size, std::size_t count, FILE* stream) {
    if (invalid(stream) || !prepareRead(stream)) return 0;
    std::size_t wanted = 0;
    if (!totalBytes(size, count, &wanted)) {
        stream->err = h::kEINVAL;
        return 0;
    }
    if (wanted == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    if (stream->pushed != 0) {
        out[done++] = stream->pushback;
        stream->pushed = 0;
        stream->pushback = 0xFF;
    }
    while (done < wanted) {
        std::size_t have = static_cast<std::size_t>(stream->end - stream->cursor);
        if (have == 0) {
            if (fillStream(stream) == 0) break;
            have = static_cast<std::size_t>(stream->end - stream->cursor);
        }
        const std::size_t take = have < wanted - done ? have : wanted - done;
        std::memcpy(out + done, stream->cursor, take);
        stream->cursor += take;
        stream->posn += static_cast<std::int64_t>(take);
        done += take;
    }
    return done / size;
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (invalid(stream) || !prepareWrite(stream)) return 0;
    std::size_t total = 0;
    if (!totalBytes(size, count, &total)) {
        stream->err = h::kEINVAL;
        return 0;
    }
    if (total == 0) return 0;
    const auto* in = static_cast<const unsigned char*>(data);
    const std::size_t bufferSize = static_cast<std::size_t>(stream->size);
    std::size_t room = static_cast<std::size_t>(stream->base + bufferSize - stream->cursor);
    std::size_t done = total < room ? total : room;
    std::memcpy(stream->cursor, in, done);
    stream->cursor += done;
    stream->posn += static_cast<std::int64_t>(done);
    if (done == total) return count;
    if (flushStream(stream) < 0) return 0;
    const std::size_t direct = (total - done) / bufferSize * bufferSize;
    if (direct != 0) {
        const ssize_t written = writeAtDevice(stream, in + done, direct);
        if (written < static_cast<ssize_t>(direct)) {
            if (stream->err == 0) stream->err = h::kEIO;
            if (written > 0) stream->posn += written;
            return (done + static_cast<std::size_t>(written > 0 ? written : 0)) / size;
        }
        stream->posn += static_cast<std::int64_t>(direct);
        done += direct;
    }
    std::memcpy(stream->cursor, in + done, total - done);
    stream->cursor += total - done;
    stream->posn += static_cast<std::int64_t>(total - done);
    return count;
}

int fgetc(FILE* stream) {
    // The common case: a reading stream with buffered data and nothing pushed back (a free
    // record is all zeros, so its cursor is never below its end).
    if (stream != nullptr && stream->cursor < stream->end && stream->state == kStreamReading &&
        stream->pushed == 0) {
        ++stream->posn;
        return *stream->cursor++;
    }
    if (invalid(stream) || !prepareRead(stream)) return kEof;
    if (stream->pushed != 0) {
        stream->pushed = 0;
        const unsigned char c = stream->pushback;
        stream->pushback = 0xFF;
        return c;
    }
    if (stream->cursor >= stream->end) {
        if (fillStream(stream) == 0) return kEof;
        stream->cursor = stream->base;
    }
    ++stream->posn;
    return *stream->cursor++;
}

int getc(FILE* stream) { return fgetc(stream); }
int getchar() { return fgetc(stdin); }

char* fgets(char* buffer, int size, FILE* stream) {
    if (invalid(stream) || stream->eof != 0 || size <= 0) return nullptr;
    if (!prepareRead(stream)) return nullptr;
    stream->err = 0;
    const std::size_t room = static_cast<std::size_t>(size - 1);
    std::size_t n = 0;
    bool atEnd = false;
    bool line = false;
    if (room > 0 && stream->pushed != 0) {
        stream->pushed = 0;
        buffer[n++] = static_cast<char>(stream->pushback);
        line = stream->pushback == '\n';
        stream->pushback = 0xFF;
    }
    // Whole runs of the buffer up to the newline, the room or the buffer's end at a time.
    while (n < room && !line) {
        std::size_t have = static_cast<std::size_t>(stream->end - stream->cursor);
        if (have == 0) {
            if (fillStream(stream) == 0) {
                atEnd = true;
                break;
            }
            stream->cursor = stream->base;
            have = static_cast<std::size_t>(stream->end - stream->cursor);
        }
        std::size_t take = have < room - n ? have : room - n;
        if (const void* newline = std::memchr(stream->cursor, '\n', take)) {
            take = static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - stream->cursor) + 1;
            line = true;
        }
        std::memcpy(buffer + n, stream->cursor, take);
        stream->cursor += take;
        stream->posn += static_cast<std::int64_t>(take);
        n += take;
    }
    buffer[n] = '\0';
    if (stream->err != 0) {
        set_errno(stream->err);
        return nullptr;
    }
    if (n == 0 && atEnd) return nullptr;
    return buffer;
}

int ungetc(int c, FILE* stream) {
    if (invalid(stream) || c == kEof || stream->rd == 0 || stream->pushed != 0) return kEof;
    stream->pushback = static_cast<unsigned char>(c);
    stream->pushed = 1;
    stream->eof = 0;
    return c;
}

int fputc(int c, FILE* stream) {
    if (invalid(stream) || !prepareWrite(stream)) return kEof;
    if (stream->cursor >= stream->end && flushStream(stream) < 0) return kEof;
    *stream->cursor++ = static_cast<unsigned char>(c);
    ++stream->posn;
    return c & 0xFF;
}

int putc(int c, FILE* stream) { return fputc(c, stream); }

int fputs(const char* s, FILE* stream) {
    for (; *s != '\0'; ++s)
        if (fputc(static_cast<unsigned char>(*s), stream) == kEof) return kEof;
    return 0;
}

int puts(const char* s) {
    if (fputs(s, stdout) == kEof) return kEof;
    return fputc('\n', stdout);
}

int feof(FILE* stream) { return stream->eof; }
int ferror(FILE* stream) { return stream->err; }
void clearerr(FILE* stream) {
    stream->eof = 0;
    stream->err = 0;
}
int fileno(FILE* stream) { return stream->fd; }

char* tmpnam(char* buffer) {
    static char name[kTmpnamSize];
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmopqrstuvwxyz0123456789._";
    static constexpr int kNameChars = 18;
    char* out = buffer != nullptr ? buffer : name;
    for (int attempt = 0; attempt <= 1024; ++attempt) {
        std::memcpy(out, "/tmp/", 5);
        unsigned char random[kNameChars];
        if (getEntropyBytes(random, sizeof random) != 0) return nullptr;
        for (int i = 0; i < kNameChars; ++i)
            out[5 + i] = kAlphabet[static_cast<int>(random[i] / 256.0 * 63.0)];
        out[5 + kNameChars] = '\0';
        StatRecord record;
        if (stat(out, &record) < 0 && get_errno() == h::kENOENT) return out;
    }
    return nullptr;
}

}  // namespace zlibc
