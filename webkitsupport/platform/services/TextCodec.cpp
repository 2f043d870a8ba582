/*
 * Builds, on first use, a process-wide table of the encodings a TranscoderRegistry supports, keyed
 * by canonical name, with each entry numbered and holding the names that lead to it. It then
 * converts between bytes and 16-bit units through the registry. ensureEncodingMap fills the table
 * from the registry's own list and then from kAliases, each entry going through addAlias.
 * getSupportedEncodings and findEncoding build the table if needed. getAliases, decode and encode
 * only read gById, and give 0 or Error before the table exists.
 */
#include "services/TextCodec.h"

#include <map>
#include <string>
#include <vector>

#include "platform/Crash.h"
#include "platform/Platform.h"
#include "services/TranscoderRegistry.h"

namespace Zephrin::Platform::TextCodec {

namespace {

// state is filled by isSupported and carries the canonical name that serves as the map key and is
// passed on every registry call. Several aliases can share one entry.
struct EncodingEntry {
    TranscoderRegistry::ConverterState state;
    std::vector<const char*> aliases;  // the names given to addAlias: static strings
    // Stays 0 until the entry is first inserted, then holds its 1-based place in gById.
    unsigned id = 0;
};

// Keyed by canonical name in byte-wise order; entries live for the process.
std::map<std::string, EncodingEntry*>* gMap = nullptr;
// Entry of each id (id - 1 is the index).
std::vector<EncodingEntry*>* gById = nullptr;

constexpr const char* kAliases[79][2] = {
    {"WINDOWS-1252", "WINDOWS-1252"}, {"ASCII", "WINDOWS-1252"}, {"ISO-8859-1", "WINDOWS-1252"},
    {"US-ASCII", "WINDOWS-1252"}, {"cn-big5", "Big5"}, {"x-x-big5", "Big5"}, {"cn-gb", "GBK"},
    {"csgb231280", "GBK"}, {"x-euc-cn", "GBK"}, {"x-gbk", "GBK"}, {"csISO88598I", "ISO-8859-8-I"},
    {"koi", "KOI8-R"}, {"logical", "ISO-8859-8-I"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"}, {"visual", "ISO-8859-8"}, {"winarabic", "windows-1256"},
    {"winbaltic", "windows-1257"}, {"wincyrillic", "windows-1251"}, {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"}, {"dos-874", "windows-874"}, {"wingreek", "windows-1253"},
    {"winhebrew", "windows-1255"}, {"winlatin2", "windows-1250"}, {"winturkish", "windows-1254"},
    {"winvietnamese", "windows-1258"}, {"x-cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"},
    {"x-euc", "EUC-JP"}, {"x-windows-949", "windows-949"}, {"x-uhc", "windows-949"}, {"utf8", "UTF-8"},
    {"shift-jis", "Shift_JIS"}, {"dos-720", "cp864"}, {"jis7", "ISO-2022-JP"}, {"ISO_8859-2", "ISO8859_2"},
    {"ISO-8859-2", "ISO8859_2"}, {"ISO-8859-3", "ISO8859_3"}, {"ISO_8859-3", "ISO8859_3"},
    {"ISO-8859-4", "ISO8859_4"}, {"ISO_8859-4", "ISO8859_4"}, {"ISO-8859-5", "ISO8859_5"},
    {"ISO_8859-5", "ISO8859_5"}, {"ISO-8859-6", "ISO8859_6"}, {"ISO_8859-6", "ISO8859_6"},
    {"ISO-8859-7", "ISO8859_7"}, {"ISO_8859-7", "ISO8859_7"}, {"ISO-8859-8", "ISO8859_8"},
    {"ISO_8859-8", "ISO8859_8"}, {"ISO-8859-9", "ISO8859-9"}, {"ISO_8859-9", "ISO8859-9"},
    {"ISO-8859-10", "ISO8859_10"}, {"ISO_8859-10", "ISO8859_10"}, {"ISO-8859-11", "ISO8859-11"},
    {"ISO_8859-11", "ISO8859-11"}, {"ISO-8859-13", "ISO8859_13"}, {"ISO_8859-13", "ISO8859_13"},
    {"ISO-8859-14", "ISO8859_14"}, {"ISO_8859-14", "ISO8859_14"}, {"ISO-8859-15", "ISO8859_15"},
    {"ISO_8859-15", "ISO8859_15"}, {"ISO-8859-16", "ISO8859_16"}, {"ISO_8859-16", "ISO8859_16"},
    {"csBig5", "Big5"}, {"Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC_JP"},
    {"csEUCPkdFmtJapanese", "EUC_JP"}, {"csEUCKR", "EUC-KR"}, {"csGB2312", "GB2312"}, {"windows-936", "GBK"},
    {"CP936", "GBK"}, {"MS936", "GBK"}, {"csKOI8R", "KOI8-R"}, {"ks_c_5601-1987", "KSC5601"},
    {"korean", "KSC5601"}, {"csKSC56011987", "KSC5601"}, {"iso-ir-149", "KSC5601"}, {"TIS-620", "TIS620"},
};

// Folds case for ASCII letters only. Returns true only when both strings end at the same step, so
// neither may be null.
bool equalsIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// Id 0 and ids past the end give null; id 3 reads index 2.
EncodingEntry* entryOf(unsigned id) {
    if (gById == nullptr || id == 0 || id > gById->size()) return nullptr;
    return (*gById)[id - 1];
}

void warmUpEncodings() { getSupportedEncodings(nullptr, 0); }

}  // namespace

// gMap is set before filling, so a non-null gMap marks the table as built. The registry is asked
// twice: first for the count, then to fill a buffer of that size. Registry names ASCII and
// US-ASCII are not added as their own aliases; kAliases sends them to WINDOWS-1252.
void ensureEncodingMap() {
    if (gMap != nullptr) return;
    gMap = new std::map<std::string, EncodingEntry*>();
    gById = new std::vector<EncodingEntry*>();
    TranscoderRegistry* registry = TranscoderRegistry::getInstance();
    if (registry == nullptr) {
        Zephrin::Platform::log(ErrorLevel, "TranscoderRegistry::getInstance() returns null!");
        webkitCrash("webkitsupport/platform/ZephrinPlatformTextCodec", 64,
                    "Zephrin::Platform::TextCodec::ensureEncodingMap");
    }
    int total = 0;
    registry->listEncodings(&total, nullptr, 0);
    std::vector<const char*> names(static_cast<std::size_t>(total));
    registry->listEncodings(&total, names.data(), total);
    for (const char* name : names)
        if (!equalsIgnoringCase(name, "ASCII") && !equalsIgnoringCase(name, "US-ASCII")) addAlias(name, name);
    for (const auto& pair : kAliases) addAlias(pair[0], pair[1]);
}

// Needs gMap to be built already. The fresh entry lets isSupported fill its state, and the map
// then decides by canonical name whether the entry is new. So two aliases resolving to one name
// share an entry and its id. The alias is appended without a duplicate check, so adding it twice
// stores it twice.
bool addAlias(const char* alias, const char* target) {
    auto* fresh = new EncodingEntry();
    if (!TranscoderRegistry::getInstance()->isSupported(target, &fresh->state)) {
        delete fresh;
        return false;
    }
    auto [at, inserted] = gMap->emplace(fresh->state.name, fresh);
    if (inserted) {
        gById->push_back(fresh);
        fresh->id = static_cast<unsigned>(gById->size());
    } else {
        delete fresh;  // releases the table it loaded
    }
    at->second->aliases.push_back(alias);
    return true;
}

// Returns the total count even when capacity is smaller, writing only the first capacity records.
// With 5 entries and capacity 2, it fills two records and returns 5. Records come in
// canonical-name order, so ids need not be ascending.
unsigned getSupportedEncodings(Encoding* records, unsigned capacity) {
    ensureEncodingMap();
    unsigned k = 0;
    for (const auto& [name, entry] : *gMap) {
        if (records != nullptr && k < capacity) records[k] = Encoding{entry->state.name, entry->id};
        ++k;
    }
    return k;
}

// Returns the full alias count whatever the capacity; with null names, only the count is returned.
unsigned getAliases(unsigned id, const char** names, unsigned capacity) {
    const EncodingEntry* entry = entryOf(id);
    if (entry == nullptr) return 0;
    const unsigned count = static_cast<unsigned>(entry->aliases.size());
    for (unsigned k = 0; k < count && k < capacity && names != nullptr; ++k) names[k] = entry->aliases[k];
    return count;
}

// Linear, case-insensitive search of each canonical name and then its aliases, in map order. The
// first hit wins, and 0 means unknown.
unsigned findEncoding(const char* name) {
    if (name == nullptr) return 0;
    ensureEncodingMap();
    for (const auto& [key, entry] : *gMap) {
        if (equalsIgnoringCase(entry->state.name, name)) return entry->id;
        for (const char* alias : entry->aliases)
            if (equalsIgnoringCase(alias, name)) return entry->id;
    }
    return 0;
}

bool getEncoding(const char* name, Encoding& encoding) {
    const unsigned id = findEncoding(name);
    if (id == 0) return false;
    encoding = Encoding{entryOf(id)->state.name, id};
    return true;
}

// The whole remaining range goes to the registry at offset 0, and the pointers move by what it
// reports. Code 3 gives Error with the pointers unmoved, 0 gives Ok, 2 gives OutputFull, and any
// other code gives InputLeft. Example: 10 bytes into 4 slots, with consumed 4, produced 4 and code
// 2, leaves both pointers 4 further on and returns OutputFull. The converter state lives in the
// entry, so every caller using one id shares it.
Result decode(unsigned id, const char*& source, const char* sourceEnd, unsigned short*& output,
              unsigned short* outputEnd) {
    EncodingEntry* entry = entryOf(id);
    if (entry == nullptr) return Error;
    int consumed = 0, produced = 0;
    const int result = TranscoderRegistry::getInstance()->decode(
        entry->state.name, reinterpret_cast<const std::uint8_t*>(source), 0, static_cast<int>(sourceEnd - source),
        output, 0, static_cast<int>(outputEnd - output), &consumed, &produced, &entry->state);
    if (result == 3) return Error;
    source += consumed;
    output += produced;
    return result == 0 ? Ok : result == 2 ? OutputFull : InputLeft;
}

// Mirrors decode, turning 16-bit units into bytes with the same result mapping.
Result encode(unsigned id, const unsigned short*& source, const unsigned short* sourceEnd, char*& output,
              char* outputEnd) {
    EncodingEntry* entry = entryOf(id);
    if (entry == nullptr) return Error;
    int consumed = 0, produced = 0;
    const int result = TranscoderRegistry::getInstance()->encode(
        entry->state.name, source, 0, static_cast<int>(sourceEnd - source), reinterpret_cast<std::uint8_t*>(output),
        0, static_cast<int>(outputEnd - output), &consumed, &produced, &entry->state);
    if (result == 3) return Error;
    source += consumed;
    output += produced;
    return result == 0 ? Ok : result == 2 ? OutputFull : InputLeft;
}

void installWarmUp() { setEncodingWarmUp(warmUpEncodings); }

}  // namespace Zephrin::Platform::TextCodec
