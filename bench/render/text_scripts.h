// The five scripts the text benchmarks set, with the text demo's Debian fonts, and a TextAPI font
// stream over a font file read into memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "render/TextAPI.h"

namespace zbench {

struct TextScript {
    const char* name;
    const char* path;
    const char16_t* family;
    int direction;  // TextAPI's text options: 1 right to left in logical order
};

inline constexpr TextScript kTextScripts[] = {
    {"Latin", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", u"DejaVu Sans", 0},
    {"Arabic", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", u"DejaVu Sans", 1},
    {"Thai", "/usr/share/fonts/truetype/tlwg/Garuda.ttf", u"Garuda", 0},
    {"Devanagari", "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf", u"Lohit Devanagari", 0},
    {"Hangul", "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf", u"Droid Sans Fallback", 0},
};
inline constexpr int kTextScriptCount = sizeof(kTextScripts) / sizeof(kTextScripts[0]);

// Whether script s uses the font file of the script before it (a file is loaded once).
inline bool SharesFontWithPrevious(int s) {
    return s > 0 && std::strcmp(kTextScripts[s].path, kTextScripts[s - 1].path) == 0;
}

inline std::vector<char> ReadFontFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A stream over bytes that outlive the engine's use of them.
inline TextAPI::FontStream MemoryFontStream(std::vector<char>& bytes) {
    TextAPI::FontStream stream{};
    stream.context = &bytes;
    stream.read = [](TextAPI::FontStream* st, std::int32_t offset, void* buffer, std::int32_t length) {
        const auto* file = static_cast<std::vector<char>*>(st->context);
        const auto size = static_cast<std::int32_t>(file->size());
        const std::int32_t n = offset >= size ? 0 : std::min(length, size - offset);
        if (n > 0) std::memcpy(buffer, file->data() + offset, static_cast<std::size_t>(n));
        return n;
    };
    stream.size = [](TextAPI::FontStream* st) {
        return static_cast<std::int32_t>(static_cast<std::vector<char>*>(st->context)->size());
    };
    stream.release = [](TextAPI::FontStream*) {};
    return stream;
}

}  // namespace zbench
