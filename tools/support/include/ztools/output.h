// What the programs a person runs say and write as they go: standard output and streams such as
// a transcript, and their one-line usage errors. A failed write is never lost with exit 0: the
// program says "PROGRAM: cannot write WHAT: CAUSE" on standard error, once, and ends with 1.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ztools {

// Called first in main, before anything is opened. Opens any of descriptors 0-2 that is closed
// on /dev/null the wrong way round (standard input for writing, output and error for reading),
// so that nothing the program opens takes their place and a closed one still fails as closed.
// Names the program in the messages below, makes a file-size limit (ulimit -f) a write error
// (EFBIG) instead of a silent end by SIGXFSZ, and checks standard output when the program
// returns from main or calls exit: when what was written to it did not all arrive, the message
// is printed and the exit status becomes 1. Paths that end the program with _exit or _Exit call
// flushStandardOutput themselves.
void checkOutputAtExit(const char* program);

// Flushes standard output; false when something written to it was lost (with the message
// printed, once, and `note`, when not empty, after it in parentheses).
bool flushStandardOutput(const std::string& note = "");

// Writes `size` bytes to standard output, keeping the cause when the system refuses them: a
// large write goes past stdio's buffer, and a later flush no longer knows why it failed.
void writeStandardOutput(const void* data, std::size_t size);

// Flushes `stream`; answers 0 when everything written to it arrived, else the errno of the
// failure (EIO when the system gave none).
int flushStream(std::FILE* stream);

// Prints "PROGRAM: PROBLEM (PROGRAM --help says more)" on standard error; answers 2, the exit
// code of a bad option or value.
int usageError(const std::string& problem);

// The first argument after the program's name that is an option ("-x", "--x"), or null; for
// programs whose only option is --help.
const char* firstOption(int argc, char** argv);

// Prints "PROGRAM: cannot write WHAT: CAUSE" (the system's text for `error`) on standard error,
// with `note`, when not empty, after it in parentheses.
void reportWriteFailure(const std::string& what, int error, const std::string& note = "");

}  // namespace ztools
