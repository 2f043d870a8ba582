// The platform text module: the one text engine of the process, its family mappings, and the
// font-loader delegate that loads the system's fonts from "/sys/font" on demand.
#pragma once

#include <cstdint>

#include "render/TextAPI.h"

namespace Zephrin::Platform::Text {

// The engine, made on the first call (a failure is fatal) with the delegate and the ten mappings.
TextAPI::Engine* engine();
// Installs a fresh delegate that loads every file of "/sys/font", known names included.
void setLoadAllFonts();
// Empties the engine's caches and the font page cache: the engine's answer (0 or 1) plus the
// bytes the pages gave back.
unsigned purgeFontCaches();
// Lets the lower layers reach the engine: the memory-pressure purge, the warm-up and the break
// iterators' start. Run at start-up.
void installHooks();

// The known families and their files under "/sys/font".
struct FamilyTable {
    static constexpr int kFamilies = 22;
    static constexpr int kFiles = 53;
    static const char* name(int family);
    static int fileCount(int family);
    static int firstFile(int family);
    static const char* path(int file);
    // The family number of a UTF-16 name (case-insensitive over at most 32 units), or -1.
    static int find(const char16_t* family);
};

class FontLoaderDelegateImp final : public TextAPI::FontLoaderDelegate {
public:
    explicit FontLoaderDelegateImp(bool loadAll) : loadAll_(loadAll) {}
    int loadFont(TextAPI::FontLoader* loader, const char16_t* family) override;
    void loadFamily(TextAPI::FontLoader* loader, int family);

private:
    void scan(TextAPI::FontLoader* loader);

    std::uint8_t scanned_ = 0;
    std::uint8_t loadAll_;
    std::uint8_t loaded_[FamilyTable::kFamilies] = {};
};

}  // namespace Zephrin::Platform::Text
