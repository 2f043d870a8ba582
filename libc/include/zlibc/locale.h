// The locale can be queried, never changed.
#pragma once

namespace zlibc {

// Null for any non-null locale. Categories 1, 3 and 4: "POSIX". Any other: the system locale,
// the value of the first "NAME=value" line of "/etc/default/locale" (at most 15 characters),
// cached until the file's modification time moves forward; "POSIX" on any failure.
const char* setlocale(int category, const char* locale);

}  // namespace zlibc
