// The engine's cookie store, which is the embedder's: both calls go to the installed platform
// client and pass its answer back.
#pragma once

#include "platform/Arrays.h"

namespace Zephrin::Platform {

// Fills `cookies` with the cookie text for the URL; true when the holder was filled.
bool getCookieString(int player, const char* url, UnsharedArray<char>& cookies);
// Stores a cookie line for the URL.
bool setCookieString(int player, const char* url, const char* cookie);

}  // namespace Zephrin::Platform
