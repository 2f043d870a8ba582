/*
 * Forwards cookie reads and writes for a player and URL to the platform client, returning its
 * success flag.
 */
#include "services/Cookies.h"

#include "platform/Client.h"

namespace Zephrin::Platform {

bool getCookieString(int player, const char* url, UnsharedArray<char>& cookies) {
    return client()->getCookieString(player, url, cookies);
}

bool setCookieString(int player, const char* url, const char* cookie) {
    return client()->setCookieString(player, url, cookie);
}

}  // namespace Zephrin::Platform
