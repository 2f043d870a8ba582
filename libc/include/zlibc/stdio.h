// Formatted output.
//
// One formatter serves every function of the family. Its conversions: d i u o x X b p c C s S
// f F e E g G; any other letter (also '%' and 'n') prints itself and takes no argument. Choices
// of this library, different from the C library's: '+' also adds a sign to unsigned and string
// conversions; '#' adds no "0x" or leading "0"; %b prints binary; %p prints the whole pointer in
// upper-case hexadecimal without prefix; a null %s prints nothing; 'l', 'z' and 't' are 64-bit
// and length modifiers do nothing for c and s; a negative '*' width gives no fill.
//
// Streams: a fixed table of 64 records, each with one buffer (4,096 bytes from the main heap, or
// its own single byte when that fails; 512, 512 and 25 static bytes for the standard streams).
// The buffering modes of setvbuf are not told apart: data always collects in the buffer. The
// pushback slot holds one character. A stream must not be used by two threads at once; opening
// streams from several threads at once is safe.
//
// Where this library differs from the C library's streams: ftell does not step back for a
// pushed-back character; setbuf answers 1 for an invalid stream; fseek and ftell answer 0 for an
// invalid stream; "a+" streams keep their own position count, which does not follow the file's
// end after appending writes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zlibc/types.h"

namespace zlibc {

struct FILE {
    std::int32_t fd;           // host descriptor
    std::int32_t err;          // errno of the last failure, 0 for none
    std::int32_t eof;          // 1 once a read found the end of the file
    std::int32_t size;         // buffer size in bytes
    std::int32_t mode;         // host open flags from the mode string
    std::int32_t rd;           // 1 when readable
    std::int32_t wd;           // 1 when writable
    std::int32_t state;        // kIdle, kReading, kWriting
    std::int32_t flags;        // non-zero while in use; kOwnBuffer: the buffer is freed with the stream
    std::int64_t posn;         // logical position
    std::int64_t devicePosn;   // file offset of the first byte of the buffer
    std::int32_t seekPending;  // the next fill seeks the descriptor to posn first
    std::int32_t seekable;     // 0 once a seek failed with ESPIPE or EOVERFLOW
    unsigned char* base;
    unsigned char* cursor;
    unsigned char* end;        // end of valid data when reading, end of the buffer when writing
    unsigned char pushback;
    unsigned char smallBuffer;
    unsigned char pushed;      // 1 while the pushback slot holds a character
};

inline constexpr int kStreamCount = 64;
inline constexpr int kStreamIdle = -1;
inline constexpr int kStreamReading = 0;
inline constexpr int kStreamWriting = 1;
inline constexpr std::int32_t kStreamOpened = 0x10;
inline constexpr std::int32_t kStreamOwnBuffer = 0x20;
inline constexpr std::int32_t kStreamBufferSet = 0x1;
inline constexpr std::int32_t kStreamModeParsed = 0x4;
inline constexpr int kStreamBufferSize = 4096;
inline constexpr int kEof = -1;

extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

// Sets up the standard streams (descriptors 0 and 1, or "/dev/null" when they are closed; the
// error stream on a duplicate of the output descriptor). Called once at start-up.
void _initio();

FILE* fopen(const char* path, const char* mode);
FILE* fdopen(int fd, const char* mode);
FILE* freopen(const char* path, const char* mode, FILE* stream);
int fclose(FILE* stream);
int fflush(FILE* stream);
int setbuf(FILE* stream, char* buffer);
int setvbuf(FILE* stream, char* buffer, int mode, std::size_t size);
int fseek(FILE* stream, long offset, int whence);
int fseeko(FILE* stream, off_t offset, int whence);
long ftell(FILE* stream);
off_t ftello(FILE* stream);
void rewind(FILE* stream);
std::size_t fread(void* buffer, std::size_t size, std::size_t count, FILE* stream);
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream);
int fgetc(FILE* stream);
int getc(FILE* stream);
int getchar();
char* fgets(char* buffer, int size, FILE* stream);
int ungetc(int c, FILE* stream);
int fputc(int c, FILE* stream);
int putc(int c, FILE* stream);
int fputs(const char* s, FILE* stream);
int puts(const char* s);
int feof(FILE* stream);
int ferror(FILE* stream);
void clearerr(FILE* stream);
int fileno(FILE* stream);
// "/tmp/" and 18 random characters naming no existing file; null after 1,025 attempts.
char* tmpnam(char* buffer);
inline constexpr std::size_t kTmpnamSize = 24;

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

int sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vsprintf(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int snprintf(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// sprintf and vsprintf store at most this many characters before the terminator.
inline constexpr int kSprintfCapacity = 32767;

}  // namespace zlibc
