// The platform text module on a sandboxed "/sys/font": the family table, the mappings, the
// delegate's one scan (families 0 and 15, then the unknown files), each family loaded once, the
// exact log lines for loaded, missing and junk files, directories skipped, load-all reloading the
// table's files, the purge and the start-up hooks. The module's engine lives as long as the
// process: ctest runs each test in a process of its own, and each test ends by releasing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sl_globals.h"
#include "debug_lines.h"
#include "memorymanagement/MemoryHooks.h"
#include "platformtext/PoolFile.h"
#include "platformtext/Text.h"
#include "quemo/log.h"
#include "render/or_textapi.h"
#include "sandbox.h"

namespace {

using namespace Zephrin::Platform::Text;

std::string HostFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::string& Sans() {
    static const std::string bytes = HostFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    return bytes;
}

std::string Junk(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Base(const char* path) { return std::string(path).substr(std::strlen("/sys/font/")); }

int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0;
    }));
}

// Every table path present: FernAlpha Sans and FernSemitic real fonts, Arial's three a font, an
// empty file and a cut font, one path missing, the rest junk; two unknown files, a junk one and a
// directory.
void FillFontDirectory() {
    for (int f = 0; f < FamilyTable::kFiles; ++f) ztest::writeFile(FamilyTable::path(f), Junk(64 + f, f));
    ztest::writeFile("/sys/font/FernAlphaSans", Sans());
    ztest::writeFile("/sys/font/FernSemitic.ttf", Sans());
    ztest::writeFile("/sys/font/arial", Sans());
    ztest::writeFile("/sys/font/arialbd", "");
    ztest::writeFile("/sys/font/arialbi", Sans().substr(0, 3000));
    ztest::writeFile("/sys/font/webdings", Sans());
    std::filesystem::remove(ztest::hostPath("/sys/font/FernAlphaSansBold"));
    ztest::writeFile("/sys/font/Unknown.ttf", Sans());
    ztest::writeFile("/sys/font/noise.bin", Junk(5000, 99));
    ztest::writeFile("/sys/font/folder/inner.ttf", Sans());
}

void Ask(const char16_t* family) {
    TextAPI::FontDescription d{};
    std::copy(family, family + std::char_traits<char16_t>::length(family), d.family);
    d.size = 16;
    d.a = d.d = 1;
    int result = -1;
    TextAPI::Font* font = engine()->createFont(result, d);
    ASSERT_EQ(result, 0);
    TextAPI::FontDescription actual;
    font->getActualDescription(actual);
    delete font;
}

OrvRender::EngineImp& Imp() { return *static_cast<OrvRender::EngineImp*>(engine()); }

class TextModule : public ::testing::Test {
protected:
    void SetUp() override {
        FillFontDirectory();
        hollowreed::quemo::setLogLevel(2);
        engine();  // the main heap's start-up lines go first
        firstDelegate = static_cast<FontLoaderDelegateImp*>(Imp().textDelegate);
        simhost::clearDebugLines();
    }
    // The module's engine lives as long as the process; it goes here so that what it holds is
    // released, and sanitized runs see no leak.
    void TearDown() override {
        auto* current = static_cast<FontLoaderDelegateImp*>(Imp().textDelegate);
        if (current != firstDelegate) delete current;
        delete firstDelegate;
        delete engine();
    }
    FontLoaderDelegateImp* firstDelegate = nullptr;
};

TEST(FamilyTableTest, NamesFilesAndLookUp) {
    EXPECT_EQ(FamilyTable::firstFile(0), 0);
    EXPECT_EQ(FamilyTable::firstFile(21) + FamilyTable::fileCount(21), FamilyTable::kFiles);
    EXPECT_STREQ(FamilyTable::path(FamilyTable::firstFile(15)), "/sys/font/FernSemitic.ttf");
    EXPECT_STREQ(FamilyTable::path(FamilyTable::firstFile(9) + 2), "/sys/font/arialbi");
    struct Case {
        const char16_t* name;
        int family;
    } cases[] = {{u"arial", 9},         {u"ARIAL", 9},        {u"Arial Black", 17}, {u"Arial Bl", -1},
                 {u"Wingdings 3", 21},  {u"wingdings", 19},   {u"FernSemitic", 15}, {u"Arial ", -1},
                 {u"Times New Roman", 6}, {u"", -1},          {u"DejaVu Sans", -1}};
    for (const Case& c : cases) EXPECT_EQ(FamilyTable::find(c.name), c.family);
}

TEST_F(TextModule, EngineHasTheTenMappingsAndOneDelegate) {
    TextAPI::Engine* first = engine();
    EXPECT_EQ(engine(), first);
    EXPECT_EQ(Imp().collection->mappingCount(), 10);
    EXPECT_NE(Imp().textDelegate, nullptr);
    // Null or empty family: 1.
    EXPECT_EQ(Imp().textDelegate->loadFont(&Imp(), nullptr), 1);
    EXPECT_EQ(Imp().textDelegate->loadFont(&Imp(), u""), 1);
    EXPECT_TRUE(ztest::debugTexts().empty());
}

TEST_F(TextModule, OneScanThenEachFamilyOnceWithExactLines) {
    Ask(u"arial");
    Ask(u"ARIAL");
    Ask(u"Nothing Like It");
    Ask(u"Webdings");
    const std::vector<std::string> lines = ztest::debugTexts();
    // Families 0 and 15 first, in table order, then the scan.
    const std::vector<std::string> head(lines.begin(), lines.begin() + 11);
    const std::vector<std::string> expected = {
        "On-demand loading font file '/sys/font/FernAlphaSans'",
        "Loaded font from file '/sys/font/FernAlphaSans'",
        "On-demand loading font file '/sys/font/FernAlphaSansBold'",
        head[3],
        "On-demand loading font file '/sys/font/FernAlphaSansItalic'",
        head[5],
        "On-demand loading font file '/sys/font/FernSemitic.ttf'",
        "Loaded font from file '/sys/font/FernSemitic.ttf'",
        "Loading unknown fonts in /sys/font/",
        head[9],
        head[10],
    };
    EXPECT_EQ(head, expected);
    EXPECT_EQ(head[3].rfind("Error ", 0), 0u);
    EXPECT_NE(head[3].find(" loading font data from file '/sys/font/FernAlphaSansBold'"), std::string::npos);
    EXPECT_EQ(head[5].rfind("Error ", 0), 0u);
    EXPECT_EQ(Count(lines, "Loading unknown fonts in /sys/font/"), 1);
    // Every entry is found once; only the unknown regular files are loaded, by their names.
    for (const char* name : {"Unknown.ttf", "noise.bin", "folder", "arial", "FernSemitic.ttf"})
        EXPECT_EQ(Count(lines, std::string("Found font file '") + name + "'"), 1) << name;
    EXPECT_EQ(Count(lines, "Loaded font from file 'Unknown.ttf'"), 1);
    EXPECT_EQ(CountPrefix(lines, "Error "), 2 + 2 + 1);  // FernAlpha Sans 2, Arial 2, noise.bin
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.rfind("Error ", 0) == 0 && l.find("from file 'noise.bin'") != std::string::npos;
                           }),
              lines.end());
    EXPECT_EQ(CountPrefix(lines, "Loaded font from file 'folder"), 0);
    EXPECT_EQ(CountPrefix(lines, "Error") - CountPrefix(lines, "Error "), 0);
    for (const char* path : {"/sys/font/arial", "/sys/font/arialbd", "/sys/font/arialbi", "/sys/font/webdings"})
        EXPECT_EQ(Count(lines, std::string("On-demand loading font file '") + path + "'"), 1) << path;
    EXPECT_EQ(Count(lines, "Loaded font from file '/sys/font/arial'"), 1);
    EXPECT_EQ(CountPrefix(lines, "On-demand loading font file "), 3 + 1 + 3 + 1);

    // Faces: named by the table, hinting choice 2, Webdings only when asked for by name.
    int faces = 0;
    for (int r = 0; r < Imp().collection->resourceCount(); ++r) {
        OrvRender::CFontResource* resource = Imp().collection->resource(r);
        for (int i = 0; i < resource->typefaceCount(); ++i, ++faces) {
            OrvRender::CTypeface* face = resource->typeface(i);
            EXPECT_EQ(face->defaultHinting, 2);
            const bool webdings = face->spec.family.compareUtf8("Webdings", false) == 0;
            EXPECT_EQ((face->flags & OrvRender::CTypeface::kFallbackOnly) != 0, webdings);
        }
    }
    EXPECT_EQ(faces, 5);  // FernAlphaSans, FernSemitic, Unknown.ttf, arial, webdings
}

TEST_F(TextModule, LoadAllReloadsEveryFileOfTheDirectory) {
    Ask(u"Arial");
    simhost::clearDebugLines();
    setLoadAllFonts();
    Ask(u"Tahoma");
    const std::vector<std::string> lines = ztest::debugTexts();
    EXPECT_EQ(Count(lines, "Loading unknown fonts in /sys/font/"), 1);
    // Families 0 and 15 on demand, then every present file of the table by its entry name
    // (52: one is missing), the two unknown ones, and Tahoma's two files on demand.
    int tableLoads = 0;
    for (int f = 0; f < FamilyTable::kFiles; ++f) {
        const std::string name = Base(FamilyTable::path(f));
        const int n = Count(lines, "Loaded font from file '" + name + "'") +
                      static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                          return l.rfind("Error ", 0) == 0 && l.find("from file '" + name + "'") != std::string::npos;
                      }));
        EXPECT_EQ(n, name == "FernAlphaSansBold" ? 0 : 1) << name;
        tableLoads += n;
    }
    EXPECT_EQ(tableLoads, FamilyTable::kFiles - 1);
    EXPECT_EQ(Count(lines, "Loaded font from file 'Unknown.ttf'"), 1);
    EXPECT_EQ(Count(lines, "On-demand loading font file '/sys/font/tahoma'"), 1);
    EXPECT_EQ(Count(lines, "On-demand loading font file '/sys/font/arial'"), 0);
}

TEST_F(TextModule, MissingDirectoryScansNothing) {
    std::filesystem::remove_all(ztest::hostPath("/sys/font"));
    Ask(u"Arial");
    const std::vector<std::string> lines = ztest::debugTexts();
    EXPECT_EQ(Count(lines, "Loading unknown fonts in /sys/font/"), 1);
    EXPECT_EQ(CountPrefix(lines, "Found font file"), 0);
    EXPECT_EQ(CountPrefix(lines, "On-demand loading font file "), 3 + 1 + 3);
    EXPECT_EQ(CountPrefix(lines, "Error "), 3 + 1 + 3);
}

// A named pipe at a known family's path, or among the unknown names, is no font: the family's
// load goes on at once with the file refused (an open that waited for a writer would hang here),
// and the scan passes the unknown one by.
TEST_F(TextModule, NamedPipesAreRefusedAtOnce) {
    for (const char* path : {"/sys/font/arial", "/sys/font/pipe"}) {
        std::filesystem::remove(ztest::hostPath(path));
        ASSERT_EQ(::mkfifo(ztest::hostPath(path).c_str(), 0600), 0) << path;
    }
    Ask(u"Arial");
    const std::vector<std::string> lines = ztest::debugTexts();
    EXPECT_EQ(Count(lines, "On-demand loading font file '/sys/font/arial'"), 1);
    EXPECT_EQ(CountPrefix(lines, "Loaded font from file '/sys/font/arial'"), 0);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.rfind("Error ", 0) == 0 &&
                                      l.find("loading font data from file '/sys/font/arial'") != std::string::npos;
                           }),
              lines.end());
    EXPECT_EQ(Count(lines, "Found font file 'pipe'"), 1);
    EXPECT_EQ(CountPrefix(lines, "Loaded font from file 'pipe'"), 0);
    // The family's other files are still tried.
    EXPECT_EQ(Count(lines, "On-demand loading font file '/sys/font/arialbi'"), 1);
}

TEST_F(TextModule, PurgeAndHooks) {
    Zephrin::Platform::Text::purgeFontPages();
    const unsigned empty = purgeFontCaches();
    EXPECT_LE(empty, 1u);
    Ask(u"Arial");  // reads pages of the fonts
    installHooks();
    const unsigned purged = Zephrin::Platform::memoryhooks::purgeFontCaches();
    EXPECT_GE(purged, 4112u);
    EXPECT_EQ((purged - (purged % 4112)) % 4112, 0u);
    EXPECT_EQ(purgeFontPages(), 0);
}

// An engine that cannot be made ends the process through the platform's fatal routine.
TEST(TextModuleDeathTest, EngineThatCannotBeMadeIsFatal) {
    struct Refusing final : OrvBase::MAllocator {
        void* alloc(int) override { return nullptr; }
        void free(void*) override {}
    };
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            static Refusing refusing;
            OrvBase::SetAllocator(&refusing);
            engine();
        },
        "0: " + ztest::crashLine("Webkit", "webkitsupport/platform/ZephrinPlatformText", 824,
                                 "Zephrin::Platform::Text::engine"));
}

}  // namespace
