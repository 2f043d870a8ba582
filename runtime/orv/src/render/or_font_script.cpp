// The script bit under which the fallback chain looks for a missing character.
#include <cstdint>

#include "base/sl_unicode.h"

namespace OrvRender {

std::uint32_t FallbackScriptBit(std::int32_t c) {
    if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3200 && c <= 0x32FF) || (c >= 0xFF01 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFEE))
        return 0x40000000u;
    std::uint32_t bit = OrvBase::TChar{static_cast<std::uint32_t>(c)}.scriptBit();
    return bit == 0x80000000u ? 1u : bit;
}

}  // namespace OrvRender

namespace OrvRender {

int JoinFlagsOf(std::int32_t code) {
    return OrvBase::TChar::joinFlags(static_cast<std::uint32_t>(code), 0xFFFFFFFFu);
}

}  // namespace OrvRender
