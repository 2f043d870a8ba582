// Prints every property of every code point (or of those from FIRST to LAST, hexadecimal), one
// line each, for the oracle test.
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "base/sl_unicode.h"

int main(int argc, char** argv) {
    using OrvBase::TChar;
    // Without exactly two arguments the whole code space is dumped; with two, both are read as
    // hexadecimal, and text strtoul cannot parse gives 0.
    std::uint32_t first = 0, last = 0x10FFFF;
    if (argc == 3) {
        first = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
        last = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    }
    // The second bound stops the loop at 0x10FFFF however large LAST is, so cp never wraps.
    for (std::uint32_t cp = first; cp <= last && cp <= 0x10FFFF; ++cp) {
        TChar c(cp);
        OrvBase::TCharProperties p = c.lookup();
        std::uint32_t canonical[18], compatibility[18];
        int nCan = 0, nCompat = 0;
        int kindCan = c.decompose(canonical, 18, nCan, false);
        int kindCompat = c.decompose(compatibility, 18, nCompat, true);
        // The fields are the code point, its properties, the two decomposition kinds, the first
        // canonical value (0 when there is none) and the compatibility count, followed by that
        // many values.
        std::printf("%X %X %X %X %X %d %d %d %d %X %X %d %d %X %d", cp, p.categoryBit, c.toLower(), c.toUpper(),
                    c.toTitle(), c.combiningClass(), c.caseClass(), c.isPrintable() ? 1 : 0, c.script(),
                    c.direction(), c.mirrored(), kindCan, kindCompat, nCan > 0 ? canonical[0] : 0, nCompat);
        for (int i = 0; i < nCompat; ++i) std::printf(" %X", compatibility[i]);
        if (kindCan == 1) {
            std::printf(" |");
            for (int i = 0; i < nCan; ++i) std::printf(" %X", canonical[i]);
        }
        std::printf("\n");
    }
    return 0;
}
