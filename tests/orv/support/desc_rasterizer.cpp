/*
 * Implements a test rasterizer whose font data is a text description. ParseDescription turns the
 * text into DescFace records, and DescRasterizer::createFontResource reads the data's first block,
 * parses it and adds one DescTypeface per face to a new resource. Each DescTypeface snaps
 * requested sizes to its listed sizes, takes twelve given metrics or derives them from the pixel
 * size, and draws every covered glyph as a solid box. LoadDescription hands text to the engine as
 * memory data, and FontEngine sets an engine up with the registered formats emptied, then adds the
 * description rasterizer.
 */
#include "desc_rasterizer.h"

#include <cstdlib>
#include <sstream>

namespace ztest {

using namespace OrvRender;
using OrvBase::TError;

bool ParseDescription(const std::string& text, std::vector<DescFace>& faces) {
    std::istringstream in(text);
    std::string line;
    // The first line must be exactly "DESC"; anything else is not a description and nothing is
    // parsed.
    if (!std::getline(in, line) || line != "DESC") return false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "face") {
            faces.emplace_back();
            // The family is everything after "face " (five characters), so it may hold spaces; a
            // bare "face" line gives an empty family.
            faces.back().family = line.size() > 5 ? line.substr(5) : "";
            continue;
        }
        // Blank lines and lines before the first face are skipped; unknown keys match no branch
        // below and are ignored.
        if (faces.empty() || key.empty()) continue;
        DescFace& f = faces.back();
        if (key == "style") {
            std::string v;
            ls >> v;
            // Base 0 lets strtoul accept "0x40", "64" or octal, and text that is not a number
            // yields 0.
            f.style = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (key == "stylename") {
            // Everything after "stylename " (ten characters) is kept, so the name may contain
            // spaces.
            f.styleName = line.substr(10);
        } else if (key == "scripts") {
            std::string v;
            ls >> v;
            f.scripts = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (key == "sizes") {
            int s;
            while (ls >> s) f.sizes.push_back(s);
        } else if (key == "ranges") {
            std::string r;
            while (ls >> r) {
                // Each token is hexadecimal "a-b", or a single "a" that becomes the range [a, a].
                // Both ends are inclusive, as hasGlyph tests them, so "20-7e" covers 0x20 through
                // 0x7E.
                auto dash = r.find('-');
                int a = static_cast<int>(std::strtol(r.substr(0, dash).c_str(), nullptr, 16));
                int b = dash == std::string::npos ? a : static_cast<int>(std::strtol(r.substr(dash + 1).c_str(), nullptr, 16));
                f.ranges.emplace_back(a, b);
            }
        } else if (key == "metrics") {
            int m;
            while (ls >> m) f.metrics.push_back(m);
        } else if (key == "flags") {
            std::string v;
            ls >> v;
            f.flags = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        }
    }
    // Text with no face line does not count as a description.
    return !faces.empty();
}

DescTypeface::DescTypeface(CRenderingEngine& engine, const DescFace& face) : CTypeface(engine), desc(face) {
    spec.setFamilyLatin1(face.family.c_str());
    spec.style = face.style;
    spec.scripts = face.scripts;
    // Listing any sizes clears kScalable, and only then are the described flag bits ORed in.
    if (!face.sizes.empty()) flags &= ~kScalable;
    flags |= face.flags;
    // A face with no ranges covers printable ASCII, 0x20 to 0x7E.
    if (desc.ranges.empty()) desc.ranges.emplace_back(0x20, 0x7E);
    TError r;
    if (!face.styleName.empty()) styleName_.assignLatin1(r, face.styleName.c_str());
}

DescTypeface::~DescTypeface() = default;

// Starts from the first listed size and switches only to a strictly closer one, so ties go to the
// earlier entry: sizes 12 16 with a request of 14 give 12. With no sizes the request comes back
// unchanged.
int DescTypeface::nearestSize(int requested) const {
    int best = desc.sizes.empty() ? requested : desc.sizes[0];
    for (int s : desc.sizes)
        if (std::abs(s - requested) < std::abs(best - requested)) best = s;
    return best;
}

void DescTypeface::adjustRequest(const TInstanceRequest& in, TInstanceRequest& out) {
    out = in;
    out.size = nearestSize(in.size);
}

void DescTypeface::mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) {
    size = nearestSize(requested);
    // The remainder is what the snap left over; requesting 14 from sizes 12 16 gives size 12 and
    // remainder 2.
    remainder = requested - size;
}

void DescTypeface::prepare(CRenderingEngine&) {
    ++prepared;
    metrics.clear();
    // Exactly twelve values replace the derived metrics wholesale; any other count falls back to
    // derivation.
    if (desc.metrics.size() == 12) {
        for (int i = 0; i < 12; ++i) metrics.v[i] = desc.metrics[static_cast<std::size_t>(i)];
        return;
    }
    // verticalSize is 16.16 fixed point, and adding 0x8000 before the shift rounds to the nearest
    // pixel. At 12.5 pixels this gives 13, so ascent 10, descent 3, space advance 4 and max
    // advance 7.
    int size = static_cast<int>((std::int64_t{verticalSize} + 0x8000) >> 16);
    metrics.v[TFontMetrics::kSize] = size;
    metrics.v[TFontMetrics::kAscent] = size - size / 4;
    metrics.v[TFontMetrics::kDescent] = size / 4;
    metrics.v[TFontMetrics::kSpaceAdvance] = size / 3;
    metrics.v[TFontMetrics::kMaxAdvance] = size / 2 + 1;
}

bool DescTypeface::hasGlyph(std::int32_t code) {
    for (auto [a, b] : desc.ranges)
        if (code >= a && code <= b) return true;
    return false;
}

CGlyph* DescTypeface::createGlyph(TError& result, CRenderingEngine&, std::int32_t code, int, int, std::uint32_t&) {
    ++created;
    // A negative code carries a glyph index in its low 16 bits, and it is tested against the
    // ranges like a code.
    if (code < 0) code &= 0xFFFF;  // a glyph named by number: its index is its code here
    if (!hasGlyph(code)) {
        result.set(OrvBase::kErrNotFound);
        return nullptr;
    }
    int size = static_cast<int>((std::int64_t{verticalSize} + 0x8000) >> 16);
    // The box is half the pixel size wide and as tall as the ascent prepare stored, each at least
    // 1; at size 13 with derived metrics it is 6 x 10.
    int w = size / 2 > 0 ? size / 2 : 1, h = metrics.v[TFontMetrics::kAscent] > 0 ? metrics.v[TFontMetrics::kAscent] : 1;
    TIntensityMap* map = TIntensityMap::create(result, 7, w, h, 0, nullptr);
    if (!map) return nullptr;
    map->fill(result, 255);
    TGlyphMetrics m;
    m.left = 0;
    // A top of -h stands the box on the baseline; the advance is one pixel wider than the box, in
    // 16.16.
    m.top = -h;
    m.advance = (w + 1) * 65536;
    m.width = w;
    m.height = h;
    auto* g = new CBitmapGlyph(this, map, m, nullptr);
    if (!g) {
        delete map;
        result.set(OrvBase::kErrNoMemory);
    }
    return g;
}

CFontResource* DescRasterizer::createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) {
    const OrvBase::MData::TMemoryBlock* block = data->blockAt(result, 0);
    if (result.code() || !block) return nullptr;
    // The text is copied out of the block before the block is released.
    std::string text(reinterpret_cast<const char*>(block->data), static_cast<std::size_t>(block->size));
    data->releaseBlock(block);
    std::vector<DescFace> faces;
    if (!ParseDescription(text, faces)) {
        result.set(OrvBase::kErrNotThisFormat);
        return nullptr;
    }
    auto* res = new CFontResource;
    if (!res) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    for (const DescFace& f : faces) {
        auto* face = new DescTypeface(engine, f);
        if (!face) {
            delete res;
            result.set(OrvBase::kErrNoMemory);
            return nullptr;
        }
        // When adding fails, this face and the resource are deleted here, and result keeps
        // addTypeface's error.
        if (res->addTypeface(result, face).code()) {
            delete face;
            delete res;
            return nullptr;
        }
    }
    return res;
}

TError LoadDescription(CRenderingEngine& engine, const std::string& text, CFontResource** out, const char* family,
                       bool fallbackOnly) {
    OrvBase::TFontSource src{};
    src.kind = OrvBase::TFontSource::kMemory;
    src.memory = text.data();
    src.length = static_cast<std::int32_t>(text.size());
    src.copy = true;
    CFontResource* res = nullptr;
    TError r;
    OrvBase::CString name;
    if (family) name.assignLatin1(r, family);
    engine.loadFont(r, src, res, family ? &name : nullptr, fallbackOnly, 0, 0, 0);
    // out gets whatever loadFont left in res, which starts as null.
    if (out) *out = res;
    return r;
}

FontEngine::FontEngine() {
    TError r;
    {
        // The factory table is emptied only while setUp runs, so the engine starts without the
        // registered formats, and the destructor puts the table back.
        WithoutFontFormats without;
        engine.setUp(r);
    }
    // If setUp failed, no rasterizer is added.
    if (r.code()) return;
    auto* rasterizer = new DescRasterizer;
    // The rasterizer is deleted here only when adding it to the collection fails.
    if (rasterizer && engine.collection->addRasterizer(r, rasterizer).code()) delete rasterizer;
}

}  // namespace ztest
