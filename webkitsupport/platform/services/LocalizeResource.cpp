/*
 * Looks up fixed user interface labels by resource type, using the current locale's language slot.
 * A locale code packs two or four letters into the top bytes of a 32-bit value, and kSlotsByCode
 * maps such codes to slots. Each label table holds one text pointer per slot. The current locale
 * is always English, and only the three English slots hold texts, so every other slot is null.
 */
#include "services/Localize.h"

namespace Zephrin::Platform {

namespace {

// "en" becomes 'e' << 24 | 'n' << 16, with the low two bytes zero.
constexpr LocaleCode code(const char (&name)[3]) {
    return static_cast<LocaleCode>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<LocaleCode>(static_cast<unsigned char>(name[1])) << 16;
}
constexpr LocaleCode code(const char (&name)[5]) {
    // "enGB" adds 'G' << 8 | 'B' to the code of "en".
    return code({name[0], name[1], 0}) | static_cast<LocaleCode>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<unsigned char>(name[3]);
}

struct SlotRow {
    LocaleCode code;
    int slot;
};

constexpr SlotRow kSlotsByCode[] = {
    {code("ar"), 0},     {code("ca"), 1},     {code("cs"), 2},     {code("de"), 3},     {code("el"), 4},
    {code("en"), 5},     {code("enGB"), 6},   {code("enUS"), 7},   {code("es"), 8},     {code("esMX"), 9},
    {code("fa"), 10},    {code("fr"), 11},    {code("frCA"), 12},  {code("he"), 13},    {code("hu"), 14},
    {code("it"), 15},    {code("ja"), 16},    {code("ko"), 17},    {code("nl"), 18},    {code("pl"), 19},
    {code("pt"), 20},    {code("ptBR"), 21},  {code("ru"), 22},    {code("tr"), 23},    {code("ur"), 24},
    {code("zh"), 25},    {code("zhCN"), 26},  {code("zhHK"), 27},
};

constexpr int kEnglish = 5;

// One table per label, one text per language slot; only the English slots are filled.
char kBrowse[] = "Browse";
char kNoFile[] = "No File Chosen";
char kReset[] = "Reset";
char kSubmit[] = "Submit";

struct Table {
    char* texts[LocalizeResource::kSlots];
};

constexpr Table englishOnly(char* text) {
    Table t{};
    t.texts[5] = t.texts[6] = t.texts[7] = text;
    return t;
}

constexpr Table kTables[] = {englishOnly(kBrowse), englishOnly(kNoFile), englishOnly(kReset), englishOnly(kSubmit)};

}  // namespace

int LocalizeResource::slotOf(LocaleCode c) {
    for (const SlotRow& row : kSlotsByCode)
        if (row.code == c) return row.slot;
    // A code not in the table falls back to the plain English slot.
    return kEnglish;
}

LocaleCode LocalizeResource::currentLocale() { return code("en"); }

char* LocalizeResource::getString(ResourcesType type) {
    const int index = static_cast<int>(type);
    // A type outside the four tables gives null.
    if (index < 0 || index >= static_cast<int>(sizeof kTables / sizeof kTables[0])) return nullptr;
    return kTables[index].texts[slotOf(currentLocale())];
}

}  // namespace Zephrin::Platform
