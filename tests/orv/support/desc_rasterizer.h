// A rasterizer for the renderer's tests: its font data is a short text describing the faces.
//
//   DESC
//   face Arial            (starts a face: family name to the end of the line)
//   style 0x40            (style word)
//   stylename Black
//   scripts 0x3           (script mask)
//   sizes 12 16           (fixed sizes; none: scalable)
//   ranges 20-7e 4e00-4e0f (covered codes, hexadecimal; none: 20-7e)
//   metrics 12 values     (fixed metrics; none: derived from the pixel size)
//   flags 2               (typeface flag bits to set)
//
// Glyphs are boxes: a coverage map of (size / 2) x ascent filled with 255.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/or_engine.h"

namespace ztest {

struct DescFace {
    std::string family;
    std::uint32_t style = 0;
    std::string styleName;
    std::uint32_t scripts = 1;
    std::vector<int> sizes;
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> metrics;
    std::uint32_t flags = 0;
};

class DescTypeface : public OrvRender::CTypeface {
public:
    DescTypeface(OrvRender::CRenderingEngine& engine, const DescFace& face);
    ~DescTypeface() override;
    void prepare(OrvRender::CRenderingEngine& engine) override;
    OrvRender::CGlyph* createGlyph(OrvBase::TError& result, OrvRender::CRenderingEngine& engine, std::int32_t code,
                                   int hPhase, int vPhase, std::uint32_t& handled) override;
    bool hasGlyph(std::int32_t code) override;
    OrvBase::TDataReader* dataReader() override { return nullptr; }
    void adjustRequest(const OrvRender::TInstanceRequest& in, OrvRender::TInstanceRequest& out) override;
    void mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) override;
    const OrvBase::TString* styleName() override { return styleName_.length() ? &styleName_ : nullptr; }

    DescFace desc;
    int created = 0;     // createGlyph calls
    int prepared = 0;    // prepare calls
    int released = 0;    // releaseSize calls
    void releaseSize() override { ++released; }

private:
    int nearestSize(int requested) const;
    OrvBase::CString styleName_;
};

class DescRasterizer : public OrvRender::CRasterizer {
public:
    OrvRender::CFontResource* createFontResource(OrvBase::TError& result, OrvRender::CRenderingEngine& engine,
                                                 OrvBase::MData* data) override;
};

// Parses a description; false when it is not one.
bool ParseDescription(const std::string& text, std::vector<DescFace>& faces);

// Loads a description through the engine as memory data.
OrvBase::TError LoadDescription(OrvRender::CRenderingEngine& engine, const std::string& text,
                                OrvRender::CFontResource** out = nullptr, const char* family = nullptr,
                                bool fallbackOnly = false);

// An engine set up with the description rasterizer.
// Sets an engine up with the test rasterizers only: the real formats stay out of the tests of
// the font model (they would take faces' serial numbers and fonts the test rasterizers serve).
struct WithoutFontFormats {
    WithoutFontFormats() : saved(OrvRender::RasterizerFactoryTable()) { OrvRender::RasterizerFactoryTable() = {}; }
    ~WithoutFontFormats() { OrvRender::RasterizerFactoryTable() = saved; }
    OrvRender::TRasterizerFactories saved;
};

struct FontEngine {
    FontEngine();
    OrvRender::CRenderingEngine engine;
};

}  // namespace ztest
