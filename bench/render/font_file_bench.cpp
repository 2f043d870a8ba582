// The font formats on disk against their anchors: FreeType glyph creation (8-bit, 16 px, DejaVu
// Sans Latin-1) against FT_Load_Glyph + FT_Render_Glyph of the same glyphs; CBTF glyphs of the
// same face against FreeType rendering them; SFF4 glyphs of the same outlines (assembly, grid
// fitting, pen; grey and 1-bit) against FreeType rendering those characters; warm page-pool
// reads against pread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "cbtf_writer.h"
#include "sff4_encoder.h"
#include "platformtext/PoolFile.h"
#include "render/or_cbtf.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "simhost/host.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

// Every face here, and each anchor, is built from this one file.
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<char> ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds four typefaces from one face: the TrueType bytes, a CBTF made from them at 16 pixels, and
// an SFF4 encoding of the same outlines loaded twice, plus a raw FreeType face for the anchors;
// each typeface is configured at 16 pixels.
struct Faces {
    Faces() {
        TError r;
        engine.setUp(r);
        ttf = ReadAll(kSans);
        cbtf = ztest::WriteCbtf(ztest::CbtfFromFreeType(kSans, {16}, 8, false, false, 0xFF, 0));
        ft = load(ttf.data(), ttf.size());
        cb = load(cbtf.data(), cbtf.size());
        FT_Init_FreeType(&library);
        FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0,
                           &face);
        // Character index 0 means the face has no glyph, so only mapped codes in 0x20 to 0xFF are
        // kept.
        for (int c = 0x20; c <= 0xFF; ++c)
            if (FT_Get_Char_Index(face, static_cast<FT_ULong>(c))) codes.push_back(c);
        const ztest::Sff4Encoded encoded = ztest::EncodeSff4(face, codes);
        sff4 = encoded.bytes;
        // The SFF4 set comes from the encoder's glyph list, which can differ from codes; its
        // benchmarks and their FreeType anchors both use sff4Codes so the same characters are
        // compared.
        for (const auto& glyph : encoded.glyphs) sff4Codes.push_back(glyph.first);
        sf = load(sff4.data(), sff4.size());
        // The same bytes loaded a second time so this typeface can be configured with another
        // render mode.
        sfMono = load(sff4.data(), sff4.size());
        // The anchor's pixel size is set only after the encoding above.
        FT_Set_Pixel_Sizes(face, 0, 16);
        for (CTypeface* typeface : {ft, cb, sf, sfMono}) {
            TFontSpec spec = typeface->spec;
            spec.request = TInstanceRequest{};
            spec.request.size = 16;
            // 1 for the 1-bit typeface, 2 for the grey ones.
            spec.request.renderMode = typeface == sfMono ? 1 : 2;
            typeface->configure(engine, spec, engine.nextSpecId());
        }
    }
    // Returns the resource's first typeface, or null when loading gives no resource; the error in
    // r is not looked at.
    CTypeface* load(const void* bytes, std::size_t size) {
        TError r;
        OrvBase::TFontSource src{};
        src.kind = OrvBase::TFontSource::kMemory;
        src.memory = bytes;
        src.length = static_cast<std::int32_t>(size);
        CFontResource* res = nullptr;
        engine.loadFont(r, src, res, nullptr, false, 0, 0, 0);
        return res ? res->typeface(0) : nullptr;
    }
    CRenderingEngine engine;
    std::vector<char> ttf;
    std::string cbtf;
    std::string sff4;
    CTypeface* ft = nullptr;
    CTypeface* cb = nullptr;
    CTypeface* sf = nullptr;      // grey
    CTypeface* sfMono = nullptr;  // 1-bit, the pixel pen
    std::vector<int> sff4Codes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<int> codes;
};

Faces& F() {
    static Faces f;
    return f;
}

// Each glyph is created and deleted on every pass, so each iteration pays the full creation of
// every code rather than a cache hit.
void Glyphs(benchmark::State& state, CTypeface* face, const std::vector<int>& codes) {
    Faces& f = F();
    TError r;
    for (auto _ : state)
        for (int c : codes) {
            std::uint32_t handled = 0;
            CGlyph* g = face->createGlyph(r, f.engine, c, 0, 0, handled);
            benchmark::DoNotOptimize(g);
            delete g;
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * codes.size()));
}

void LoadAndRender(benchmark::State& state, const std::vector<int>& codes, FT_Render_Mode mode) {
    Faces& f = F();
    // FT_LOAD_NO_BITMAP makes FreeType use outlines even where embedded bitmaps exist; mono
    // rendering also asks for mono-targeted loading.
    const FT_Int32 flags = FT_LOAD_NO_BITMAP | (mode == FT_RENDER_MODE_MONO ? FT_LOAD_TARGET_MONO : 0);
    for (auto _ : state)
        for (int c : codes) {
            // The character index look-up is inside the timed loop, and return codes are not
            // checked.
            FT_Load_Glyph(f.face, FT_Get_Char_Index(f.face, static_cast<FT_ULong>(c)), flags);
            FT_Render_Glyph(f.face->glyph, mode);
            benchmark::DoNotOptimize(f.face->glyph->bitmap.buffer);
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * codes.size()));
}

void FreeTypeGlyphs(benchmark::State& s) { Glyphs(s, F().ft, F().codes); }
void CbtfGlyphs(benchmark::State& s) { Glyphs(s, F().cb, F().codes); }
void FtLoadAndRender(benchmark::State& s) { LoadAndRender(s, F().codes, FT_RENDER_MODE_NORMAL); }
void Sff4Glyphs(benchmark::State& s) { Glyphs(s, F().sf, F().sff4Codes); }
void Sff4MonoGlyphs(benchmark::State& s) { Glyphs(s, F().sfMono, F().sff4Codes); }
void FtRenderSff4Set(benchmark::State& s) { LoadAndRender(s, F().sff4Codes, FT_RENDER_MODE_NORMAL); }
void FtRenderSff4SetMono(benchmark::State& s) { LoadAndRender(s, F().sff4Codes, FT_RENDER_MODE_MONO); }
BENCHMARK(FreeTypeGlyphs);
BENCHMARK(CbtfGlyphs);
BENCHMARK(FtLoadAndRender);
BENCHMARK(Sff4Glyphs);
BENCHMARK(FtRenderSff4Set);
BENCHMARK(Sff4MonoGlyphs);
BENCHMARK(FtRenderSff4SetMono);

// Warm reads: random 64-byte pieces of a 1 MiB file, every page cached.
struct PoolFixture {
    PoolFixture() {
        // The process id in the directory name keeps concurrent runs from sharing one tree.
        root = std::filesystem::temp_directory_path() / ("font_file_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "sys/font");
        // The root is set before PoolFile::create, which is given the written file's path relative
        // to that root.
        simhost::setRoot(root.string());
        std::string bytes(1 << 20, '\0');
        // Byte i is (i * 31) mod 256; for i = 9 that is 279 mod 256 = 23.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
        // The temporary stream is flushed and closed at the end of this statement, before the pool
        // file and the descriptor open it.
        std::ofstream(root / "sys/font/f.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file = Zephrin::Platform::Text::PoolFile::create("/sys/font/f.bin");
        fd = ::open((root / "sys/font/f.bin").c_str(), O_RDONLY);
        std::mt19937 rng(7);
        // Offsets stay below 2^20 - 64, so every 64-byte read ends inside the file; the fixed seed
        // gives the same 4,096 offsets each run.
        for (int i = 0; i < 4096; ++i) offsets.push_back(static_cast<std::int32_t>(rng() % ((1 << 20) - 64)));
        char buffer[64];
        // One byte from every 4096-byte step, 256 reads, so the pool holds the file before any
        // timing.
        for (std::int32_t o = 0; o < (1 << 20); o += 4096) file->read(o, buffer, 1);
    }
    ~PoolFixture() {
        // The pool file and descriptor are released before the temporary tree is removed.
        delete file;
        ::close(fd);
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
    Zephrin::Platform::Text::PoolFile* file = nullptr;
    int fd = -1;
    std::vector<std::int32_t> offsets;
};

PoolFixture& P() {
    static PoolFixture p;
    return p;
}

// Same 4,096 offsets and 64-byte length as Pread; results are only kept from being optimized away.
void PagePoolWarmReads(benchmark::State& state) {
    PoolFixture& p = P();
    char buffer[64];
    for (auto _ : state)
        for (std::int32_t o : p.offsets) benchmark::DoNotOptimize(p.file->read(o, buffer, 64));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.offsets.size()));
}
void Pread(benchmark::State& state) {
    PoolFixture& p = P();
    char buffer[64];
    for (auto _ : state)
        for (std::int32_t o : p.offsets) benchmark::DoNotOptimize(::pread(p.fd, buffer, 64, o));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.offsets.size()));
}
BENCHMARK(PagePoolWarmReads);
BENCHMARK(Pread);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's. Goals: FreeType glyphs at most 1.11 (0.9x the speed),
    // CBTF glyphs at most 0.33 (3x), warm pool reads at most 1.0.
    reporter.printRatio("FreeTypeGlyphs / FtLoadAndRender time ratio", "FreeTypeGlyphs", "FtLoadAndRender");
    reporter.printRatio("CbtfGlyphs / FtLoadAndRender time ratio", "CbtfGlyphs", "FtLoadAndRender");
    reporter.printRatio("Sff4Glyphs / FtRenderSff4Set time ratio", "Sff4Glyphs", "FtRenderSff4Set");
    reporter.printRatio("Sff4MonoGlyphs / FtRenderSff4SetMono time ratio", "Sff4MonoGlyphs", "FtRenderSff4SetMono");
    // The pool reads and pread read the same pieces of the same file, so the ratio compares the
    // read paths alone.
    reporter.printRatio("PagePoolWarmReads / Pread time ratio", "PagePoolWarmReads", "Pread");
    benchmark::Shutdown();
    return 0;
}
