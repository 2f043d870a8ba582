// Message 0x206: numbered, typed settings applied to a page's engine settings (key 26 to its
// group's, keys 103 and 200 to the process's platform settings).
#include <memory>

#include "platform/Settings.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

namespace {

using WebKit::WebSettings;

// Wire codes for a setting's value type. The handler compares the type byte it reads against a
// row's type, so these numbers must match what the sender writes.
enum Type : int { kBool = 1, kInt = 2, kDouble = 3, kString = 4 };

// Holds one decoded setting. Only the member that matches the type read is set; the others keep
// their defaults. s is heap text from the reader and is freed after every record.
struct Value {
    bool b = false;
    int i = 0;
    double d = 0.0;
    char* s = nullptr;
};

// The write targets for rows. page is the player's page settings and group is the settings shared
// by that page's group. Either can be null, and a row skips a null target silently.
struct Targets {
    WebSettings* page;
    WebSettings* group;
};

// Ties a key to the one type it must arrive with and to the function that applies the value.
struct Row {
    int key;
    Type type;
    void (*apply)(const Targets&, const Value&);
};

// Each macro builds a row whose captureless lambda converts to the function pointer and does
// nothing when the page has no settings.
#define PAGE_BOOL(k, setter) {k, kBool, [](const Targets& t, const Value& v) { if (t.page) t.page->setter(v.b); }}
#define PAGE_INT(k, setter) {k, kInt, [](const Targets& t, const Value& v) { if (t.page) t.page->setter(v.i); }}
#define PAGE_TEXT(k, setter) {k, kString, [](const Targets& t, const Value& v) { if (t.page) t.page->setter(v.s); }}

// Rows are found by a linear scan of key. Key 16 is accepted but ignored, and key 33 has no row,
// so it is logged as unrecognized. Keys 103 and 200 write the process-wide platform settings,
// whether or not the player has a page.
const Row kRows[] = {
    PAGE_BOOL(1, setKey01), PAGE_BOOL(2, setKey02), PAGE_INT(3, setKey03), PAGE_INT(4, setKey04),
    PAGE_INT(5, setKey05), PAGE_TEXT(6, setKey06), PAGE_TEXT(7, setKey07), PAGE_TEXT(8, setKey08),
    PAGE_TEXT(9, setKey09), PAGE_TEXT(10, setKey10), PAGE_BOOL(11, setKey11), PAGE_BOOL(12, setKey12),
    PAGE_BOOL(13, setKey13), PAGE_BOOL(14, setKey14), PAGE_BOOL(15, setKey15),
    {16, kBool, [](const Targets&, const Value&) {}},
    PAGE_TEXT(17, setKey17), PAGE_BOOL(18, setKey18), PAGE_BOOL(19, setKey19), PAGE_BOOL(20, setKey20),
    PAGE_TEXT(21, setKey21), PAGE_BOOL(22, setKey22), PAGE_INT(23, setKey23), PAGE_INT(24, setKey24),
    PAGE_BOOL(25, setShouldHandlePatternUrls),
    {26, kBool, [](const Targets& t, const Value& v) { if (t.group) t.group->setIsCookieCacheEnabled(v.b); }},
    PAGE_BOOL(27, setKey27), PAGE_INT(28, setKey28), PAGE_BOOL(29, setKey29), PAGE_BOOL(30, setUseWebKitCache),
    PAGE_BOOL(31, setKey31), PAGE_BOOL(32, setKey32), PAGE_BOOL(34, setKey34), PAGE_INT(35, setKey35),
    PAGE_INT(100, setKey100),
    {101, kDouble, [](const Targets& t, const Value& v) { if (t.page) t.page->setKey101(v.d); }},
    PAGE_BOOL(102, setKey102),
    {103, kInt, [](const Targets&, const Value& v) { Platform::Settings::get()->setMaxWorkers(static_cast<unsigned>(v.i)); }},
    {200, kBool, [](const Targets&, const Value& v) { Platform::Settings::get()->setFeedTranscodingEnabled(v.b); }},
};

#undef PAGE_BOOL
#undef PAGE_INT
#undef PAGE_TEXT

}  // namespace

// The payload is a player handle, then (int32 key, uint8 type, value) records, ended by key 0.
void ZephrinBridge::playerCmdUpdateSettingsHandler(DataListReader& r) {
    hollowreed::quemo::log(2, "enter playerCmdUpdateSettingsHandler");
    const int handle = r.readInt32();
    // Handle 0 is never looked up. An unknown player drops the whole message before any setting is
    // read.
    Runtime::Player* player = handle == 0 ? nullptr : Runtime::Player::find(handle);
    if (player == nullptr) return;
    Targets targets{nullptr, nullptr};
    if (WebKit::WebPage* page = player->webPage()) targets.page = page->settings();
    // The group is looked up by the page's group name, so a player without page settings has no
    // group target either.
    if (targets.page != nullptr) {
        WebKit::WebString group = targets.page->groupName();
        targets.group = WebSettings::settingsForGroup(group);
    }
    for (;;) {
        const int key = r.readInt32();
        // Key 0 ends the list, so no real setting can use it.
        if (key == 0) break;
        const int type = r.readUInt8();
        Value v;
        // How each type is encoded: a bool is one byte where any nonzero is true, an int is 32
        // bits, a double is as readDouble reads it, and a string is read with its length and may
        // come back null.
        switch (type) {
        case kBool:
            v.b = r.readUInt8() != 0;
            hollowreed::quemo::log(2, "Setting Key: %d Type: %d Value: %d", key, type, v.b ? 1 : 0);
            break;
        case kInt:
            v.i = r.readInt32();
            hollowreed::quemo::log(2, "Setting Key: %d Type: %d Value: %d", key, type, v.i);
            break;
        case kDouble:
            v.d = r.readDouble();
            hollowreed::quemo::log(2, "Setting Key: %d Type: %d Value: %f", key, type, v.d);
            break;
        case kString: {
            int length = 0;
            v.s = r.readString(&length);
            hollowreed::quemo::log(2, "Setting Key: %d Type: %d Value: %s", key, type, v.s == nullptr ? "(null)" : v.s);
            break;
        }
        // The size of a value of unknown type cannot be known, so the rest of the list is
        // abandoned. Settings applied earlier in the message stay applied.
        default:
            // Despite its wording the line ends only this message, not the process.
            hollowreed::quemo::log(0, "FATAL ERROR: unrecognized Setting Type: %d for Key: %d", type, key);
            return;
        }
        const Row* row = nullptr;
        for (const Row& candidate : kRows)
            if (candidate.key == key) row = &candidate;
        // A known key sent with the wrong type is logged and skipped. For example, key 3 sent as
        // type 1 (bool) never reaches setKey03, which takes an int.
        if (row == nullptr)
            hollowreed::quemo::log(1, "Unrecognized Setting: %d", key);
        else if (row->type != type)
            hollowreed::quemo::log(1, "unexpected setting type for: %d", key);
        else
            row->apply(targets, v);
        // Freed for every record, applied or not, so a setter that keeps the text has to copy it.
        // v.s stays null for non-string types.
        zlibc::free(v.s);
    }
    hollowreed::quemo::log(2, "exit playerCmdUpdateSettingsHandler");
}

}  // namespace Zephrin::Bridge
