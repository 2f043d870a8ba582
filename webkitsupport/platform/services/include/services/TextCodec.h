// The engine's text codecs: the encodings this system converts, with their aliases, over the
// transcoder registry. An encoding id is a stable non-zero number naming one map entry.
#pragma once

#include <cstdint>

namespace Zephrin::Platform::TextCodec {

struct Encoding {
    const char* name;
    unsigned id;
};

enum Result { Ok = 0, InputLeft = 1, OutputFull = 2, Error = 3 };

unsigned getSupportedEncodings(Encoding* records, unsigned capacity);
unsigned getAliases(unsigned id, const char** names, unsigned capacity);
Result decode(unsigned id, const char*& source, const char* sourceEnd, unsigned short*& output,
              unsigned short* outputEnd);
Result encode(unsigned id, const unsigned short*& source, const unsigned short* sourceEnd, char*& output,
              char* outputEnd);

void ensureEncodingMap();
bool addAlias(const char* alias, const char* target);
unsigned findEncoding(const char* name);
bool getEncoding(const char* name, Encoding& encoding);

// Lets the platform's start-up warm-up build the encoding map.
void installWarmUp();

}  // namespace Zephrin::Platform::TextCodec
