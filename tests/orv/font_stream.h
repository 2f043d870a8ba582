// A TextAPI font stream over bytes in memory, for tests that load fonts through the facade: the
// bytes must outlive the stream; release does nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "render/TextAPI.h"

namespace ztest {

inline TextAPI::FontStream MemoryFontStream(const std::string& bytes) {
    TextAPI::FontStream stream{};
    stream.context = const_cast<std::string*>(&bytes);
    stream.read = [](TextAPI::FontStream* s, std::int32_t offset, void* buffer, std::int32_t length) {
        const auto& b = *static_cast<const std::string*>(s->context);
        const auto size = static_cast<std::int64_t>(b.size());
        const std::int64_t n = offset < 0 || offset >= size ? 0 : std::min<std::int64_t>(length, size - offset);
        if (n > 0) std::memcpy(buffer, b.data() + offset, static_cast<std::size_t>(n));
        return static_cast<std::int32_t>(n);
    };
    stream.release = [](TextAPI::FontStream*) {};
    stream.size = [](TextAPI::FontStream* s) {
        return static_cast<std::int32_t>(static_cast<const std::string*>(s->context)->size());
    };
    return stream;
}

}  // namespace ztest
