// The platform text module: the engine, its family mappings and the font-loader delegate over
// "/sys/font", the memory-pressure purge, and the start-up hooks by which the layers below reach
// them.
#include "platformtext/Text.h"

#include <cstring>
#include <new>

#include "base/sl_break.h"
#include "base/sl_unicode.h"
#include "memorymanagement/MemoryHooks.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "platformtext/PoolFile.h"
#include "quemo/log.h"
#include "zlibc/dirent.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform::Text {

namespace {

// A family's name and the number of consecutive kPaths entries that belong to it.
struct Family {
    const char* name;
    int count;
};

// Families are numbered by their position here. loadFont relies on 0 (FernAlpha Sans) and 15
// (FernSemitic), and loadFamily on 18 to 21 (Webdings through Wingdings 3). The counts add up to
// 52, the number of kPaths entries, and they must match kPaths entry by entry.
constexpr Family kFamilyTable[FamilyTable::kFamilies] = {
    {"FernAlpha Sans", 3}, {"FernAlpha Serif", 3}, {"FernAlpha Sans Mono", 3}, {"FernAlpha Sans Condensed", 3},
    {"FernGlobal Sans", 2}, {"FernGlobal Serif", 4}, {"Times New Roman", 4}, {"Tahoma", 2},
    {"Andale Mono", 1}, {"Arial", 3}, {"Trebuchet MS", 4}, {"Georgia", 4},
    {"Verdana", 4}, {"Courier New", 4}, {"Comic Sans MS", 2}, {"FernSemitic", 1},
    {"Impact", 1}, {"Arial Black", 1}, {"Webdings", 1}, {"Wingdings", 1},
    {"Wingdings 2", 1}, {"Wingdings 3", 1},
};

// Grouped by family in kFamilyTable order. A family's files start at firstFile(family) and run for
// its count.
constexpr const char* kPaths[FamilyTable::kFiles] = {
    "/sys/font/FernAlphaSans", "/sys/font/FernAlphaSansBold", "/sys/font/FernAlphaSansItalic",
    "/sys/font/FernAlphaSerif", "/sys/font/FernAlphaSerifBold", "/sys/font/FernAlphaSerifItalic",
    "/sys/font/FernAlphaSansMono", "/sys/font/FernAlphaSansMonoBold", "/sys/font/FernAlphaSansMonoItalic",
    "/sys/font/FernAlphaSansCondensed", "/sys/font/FernAlphaSansCondensedBold",
    "/sys/font/FernAlphaSansCondensedItalic",
    "/sys/font/FernGlobalSans", "/sys/font/FernGlobalSans-Bold",
    "/sys/font/FernGlobalSerif-Regular", "/sys/font/FernGlobalSerif-Bold", "/sys/font/FernGlobalSerif-Italic",
    "/sys/font/FernGlobalSerif-BoldItalic",
    "/sys/font/times", "/sys/font/timesbd", "/sys/font/timesbi", "/sys/font/timesi",
    "/sys/font/tahoma", "/sys/font/tahomabd",
    "/sys/font/andalemo",
    "/sys/font/arial", "/sys/font/arialbd", "/sys/font/arialbi",
    "/sys/font/trebuc", "/sys/font/trebucbd", "/sys/font/trebucbi", "/sys/font/trebucit",
    "/sys/font/georgia", "/sys/font/georgiab", "/sys/font/georgiai", "/sys/font/georgiaz",
    "/sys/font/verdana", "/sys/font/verdanab", "/sys/font/verdanai", "/sys/font/verdanaz",
    "/sys/font/cour", "/sys/font/courbd", "/sys/font/courbi", "/sys/font/couri",
    "/sys/font/comic", "/sys/font/comicbd",
    "/sys/font/FernSemitic.ttf",
    "/sys/font/impact",
    "/sys/font/ariblk",
    "/sys/font/webdings",
    "/sys/font/wingding",
    "/sys/font/WINGDNG2",
    "/sys/font/WINGDNG3",
};

// Each line is widened by engine() and handed to the engine's setFontFamilyMapping, one mapping
// per call.
constexpr const char* kMappings[] = {
    "-webkit-last-resort,FernAlpha Sans",
    "Calibri,Arial{h=0.93},FernAlpha Sans{h=0.93}",
    "Consolas,FernAlpha Sans Mono{h=0.93},FernAlpha Sans{h=0.93}",
    "Candara,FernAlpha Sans{h=0.93}",
    "DejaVu Sans,FernAlpha Sans",
    "DejaVu Sans Mono,FernAlpha Sans Mono",
    "DejaVu Sans Condensed,FernAlpha Sans Condensed",
    "DejaVu Serif,FernAlpha Serif",
    "Droid Sans,FernGlobal Sans",
    "Droid Serif,FernGlobal Serif",
};

constexpr const char* kDirectory = "/sys/font";
constexpr const char* kSourcePath = "webkitsupport/platform/ZephrinPlatformText";

// Created on the first call to engine() and reused from then on.
TextAPI::Engine* gEngine = nullptr;

// The first file of each family, computed once.
const int* firstFiles() {
    // Running prefix sums of the counts, built once by the static's initialiser. For example,
    // family 1 starts at file 3 and family 4 at file 12.
    static const auto table = [] {
        struct {
            int first[FamilyTable::kFamilies];
        } t{};
        int sum = 0;
        for (int i = 0; i < FamilyTable::kFamilies; ++i) {
            t.first[i] = sum;
            sum += kFamilyTable[i].count;
        }
        return t;
    }();
    return table.first;
}

// An 8-bit text as a NUL-terminated UTF-16 copy from operator new[]; null when memory runs out.
char16_t* Widen(const char* text) {
    const std::size_t n = std::strlen(text);
    auto* wide = new (std::nothrow) char16_t[n + 1];
    if (!wide) return nullptr;
    // Each byte becomes one UTF-16 unit, with no multi-byte decoding. Running to i == n copies the
    // terminating NUL. The caller frees the result with delete[].
    for (std::size_t i = 0; i <= n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

bool IsKnownPath(const char* path) {
    // An exact, case-sensitive match on the whole path. scan uses it to skip files that loadFamily
    // loads by family.
    for (const char* known : kPaths)
        if (std::strcmp(known, path) == 0) return true;
    return false;
}

bool IsRegularFile(const char* path) {
    zlibc::host::StatRecord record{};
    // Also false when stat fails.
    return zlibc::stat(path, &record) == 0 && (record.mode & zlibc::host::kModeTypeMask) == zlibc::host::kModeRegular;
}

// Hands one file to the engine; the logged name is the path or the directory entry's name.
void LoadFile(TextAPI::FontLoader* loader, const char* path, const char* logged, const char16_t* family,
              const TextAPI::FontLoadOptions& options) {
    PoolFile* file = PoolFile::create(path);
    // A file that cannot be opened is skipped without a log line.
    if (!file) return;
    const TextAPI::FontStream stream = StreamCallbacks(file);
    TextAPI::FontFileHandle handle = nullptr;
    const int result = loader->loadFont(handle, &stream, family, &options);
    if (result != 0) hollowreed::quemo::log(1, "Error %d loading font data from file '%s'", result, logged);
    else hollowreed::quemo::log(2, "Loaded font from file '%s'", logged);
}

}  // namespace

// These accessors do no range checks: family must be 0 to kFamilies-1 and file 0 to kFiles-1.
const char* FamilyTable::name(int family) { return kFamilyTable[family].name; }
int FamilyTable::fileCount(int family) { return kFamilyTable[family].count; }
int FamilyTable::firstFile(int family) { return firstFiles()[family]; }
const char* FamilyTable::path(int file) { return kPaths[file]; }

// Compares case-insensitively, unit by unit. Equality over the first 32 units counts as a match
// even if the names go on. "arial" finds 9, but "Arial Black" does not match "Arial", because the
// names differ in length. The result is -1 when nothing matches.
int FamilyTable::find(const char16_t* family) {
    for (int f = 0; f < kFamilies; ++f) {
        const char* name = kFamilyTable[f].name;
        int i = 0;
        for (; i < 32; ++i) {
            const int a = family[i], b = static_cast<unsigned char>(name[i]);
            if (a == 0 || b == 0) break;
            if (TextAPI::Char::toLower(a) != TextAPI::Char::toLower(b)) break;
        }
        if (i == 32 || (family[i] == 0 && name[i] == 0)) return f;
    }
    return -1;
}

void FontLoaderDelegateImp::loadFamily(TextAPI::FontLoader* loader, int family) {
    // Out-of-range numbers, including -1 from find, are ignored. The flag is set before loading,
    // so a family is tried once even when its files fail.
    if (family < 0 || family >= FamilyTable::kFamilies || loaded_[family]) return;
    loaded_[family] = 1;
    // The first option is 1 only for families 18 to 21.
    const TextAPI::FontLoadOptions options{static_cast<std::uint8_t>(family >= 18 && family <= 21), 2};
    char16_t name[32] = {};
    const char* narrow = kFamilyTable[family].name;
    // At most 31 characters are copied; the zeroed array keeps the name terminated.
    for (int i = 0; narrow[i] && i < 31; ++i) name[i] = static_cast<unsigned char>(narrow[i]);
    const int first = FamilyTable::firstFile(family);
    for (int k = 0; k < kFamilyTable[family].count; ++k) {
        const char* path = kPaths[first + k];
        hollowreed::quemo::log(2, "On-demand loading font file '%s'", path);
        LoadFile(loader, path, path, name, options);
    }
}

// Loads regular files in /sys/font with no family name. Files already listed in kPaths are skipped
// unless loadAll_ is set.
void FontLoaderDelegateImp::scan(TextAPI::FontLoader* loader) {
    hollowreed::quemo::log(2, "Loading unknown fonts in /sys/font/");
    zlibc::DIR* dir = zlibc::opendir(kDirectory);
    if (!dir) return;
    const TextAPI::FontLoadOptions options{0, 2};
    while (zlibc::dirent* entry = zlibc::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        hollowreed::quemo::log(2, "Found font file '%s'", name);
        // Space for the directory, the slash, the name and the NUL. For "arial", that is 9 + 1 + 5
        // + 1 = 16.
        const std::size_t length = std::strlen(kDirectory) + 1 + std::strlen(name) + 1;
        auto* path = new (std::nothrow) char[length];
        if (!path) continue;
        std::strcpy(path, kDirectory);
        std::strcat(path, "/");
        std::strcat(path, name);
        // Directories, devices and the like are no fonts.
        if ((loadAll_ || !IsKnownPath(path)) && IsRegularFile(path)) LoadFile(loader, path, name, nullptr, options);
        delete[] path;
    }
    zlibc::closedir(dir);
}

int FontLoaderDelegateImp::loadFont(TextAPI::FontLoader* loader, const char16_t* family) {
    // A null or empty name loads nothing and returns 1.
    if (!family || family[0] == 0) return 1;
    const int number = FamilyTable::find(family);
    // Only the first request loads families 0 and 15 and scans the directory, before the requested
    // family is loaded. An unknown name still returns 0.
    if (!scanned_) {
        scanned_ = 1;
        loadFamily(loader, 0);
        loadFamily(loader, 15);
        scan(loader);
    }
    loadFamily(loader, number);
    return 0;
}

TextAPI::Engine* engine() {
    if (gEngine) return gEngine;
    int result = 0;
    TextAPI::Engine* made = TextAPI::createEngine(result, 0, 0);
    // A failed creation ends the program through webkitCrash.
    if (!made || result != 0) webkitCrash(kSourcePath, 824, "Zephrin::Platform::Text::engine");
    // Stored before the delegate and mappings are set.
    gEngine = made;
    made->setFontLoaderDelegate(new (std::nothrow) FontLoaderDelegateImp(false));
    for (const char* mapping : kMappings) {
        char16_t* text = Widen(mapping);
        // A mapping that cannot be widened is skipped.
        if (!text) continue;
        made->setFontFamilyMapping(text);
        delete[] text;
    }
    return gEngine;
}

void setLoadAllFonts() {
    TextAPI::Engine* e = engine();
    // Creates the engine if needed, then installs a delegate whose scan also loads the files in
    // kPaths.
    e->setFontLoaderDelegate(new (std::nothrow) FontLoaderDelegateImp(true));
}

unsigned purgeFontCaches() {
    const int purged = engine()->purgeCaches();
    // The sum of what the engine purged and what purgeFontPages reports.
    return static_cast<unsigned>(purged) + static_cast<unsigned>(purgeFontPages());
}

void installHooks() {
    MemoryHooks hooks;
    hooks.purgeFontCaches = purgeFontCaches;
    setMemoryHooks(hooks);
    // Both hooks only make sure the engine exists.
    setTextEngineWarmUp([] { engine(); });
    OrvBase::SetEnsureEngineHook([] { engine(); });
}

}  // namespace Zephrin::Platform::Text
