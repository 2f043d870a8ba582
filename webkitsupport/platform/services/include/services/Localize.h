// The labels of HTML form controls in the current language. The locale is fixed to English.
#pragma once

#include <cstdint>

namespace Zephrin::Platform {

// Two lower-case language letters, then two upper-case region letters or two zero bytes, the
// first letter in the most significant byte: "en" is 0x656E0000, "enGB" 0x656E4742.
using LocaleCode = std::uint32_t;

enum ResourcesType : int {
    BrowseButton = 0,
    EmptyFileChooser = 1,
    ResetButton = 2,
    SubmitButton = 3,
};

class LocalizeResource {
public:
    static constexpr int kSlots = 28;

    // The label of `type` in the current locale; null for an unknown type or an empty slot.
    static char* getString(ResourcesType type);
    // The language slot of a code (slot 5, "en", for a code without one).
    static int slotOf(LocaleCode code);
    // The current locale: "en".
    static LocaleCode currentLocale();
};

}  // namespace Zephrin::Platform
