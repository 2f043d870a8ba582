// The text benchmarks' anchor: HarfBuzz shapes a line (hb_shape on one hb_font per face, made
// once), FreeType's 8-bit glyph bitmaps come from a hash map filled on first use, and each
// coverage blends the text colour source-over into a 32-bit buffer of side x side pixels.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace zbench {

class HbFtAnchor {
public:
    struct Bitmap {
        int left = 0, top = 0, width = 0, rows = 0;
        std::vector<std::uint8_t> coverage;
    };

    // The face at `path` set to a character height of charHeight (26.6) at 72 dpi.
    HbFtAnchor(const char* path, long charHeight, int side) : side_(side) {
        FT_Init_FreeType(&library_);
        FT_New_Face(library_, path, 0, &face_);
        FT_Set_Char_Size(face_, 0, charHeight, 72, 72);
        font_ = hb_ft_font_create_referenced(face_);
        buffer_ = hb_buffer_create();
        pixels.assign(static_cast<std::size_t>(side) * side, 0xFFFFFFFFu);
    }
    ~HbFtAnchor() {
        hb_buffer_destroy(buffer_);
        hb_font_destroy(font_);
        FT_Done_FreeType(library_);
    }
    HbFtAnchor(const HbFtAnchor&) = delete;
    HbFtAnchor& operator=(const HbFtAnchor&) = delete;

    const Bitmap& glyph(unsigned index) {
        auto it = cache.find(index);
        if (it != cache.end()) return it->second;
        Bitmap& b = cache[index];
        if (FT_Load_Glyph(face_, index, FT_LOAD_RENDER) == 0) {
            const FT_Bitmap& bm = face_->glyph->bitmap;
            b.left = face_->glyph->bitmap_left;
            b.top = face_->glyph->bitmap_top;
            b.width = static_cast<int>(bm.width);
            b.rows = static_cast<int>(bm.rows);
            b.coverage.resize(static_cast<std::size_t>(b.width) * b.rows);
            for (int y = 0; y < b.rows; ++y)
                std::memcpy(&b.coverage[static_cast<std::size_t>(y) * b.width], bm.buffer + y * bm.pitch,
                            static_cast<std::size_t>(b.width));
        }
        return b;
    }

    void blend(const Bitmap& b, int x0, int y0) {
        for (int y = 0; y < b.rows; ++y) {
            const int py = y0 - b.top + y;
            if (py < 0 || py >= side_) continue;
            for (int x = 0; x < b.width; ++x) {
                const int px = x0 + b.left + x;
                const std::uint32_t a = b.coverage[static_cast<std::size_t>(y) * b.width + x];
                if (px < 0 || px >= side_ || a == 0) continue;
                std::uint32_t& d = pixels[static_cast<std::size_t>(py) * side_ + px];
                std::uint32_t out = 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8) {
                    const std::uint32_t s = (colour >> shift) & 0xFF, t = (d >> shift) & 0xFF;
                    out |= ((s * a + t * (255 - a) + 127) / 255) << shift;
                }
                d = out;
            }
        }
    }

    // Shapes one line (direction, script and language guessed); its glyphs stay in the buffer,
    // their count is the answer.
    unsigned shape(const std::u16string& line) {
        hb_buffer_clear_contents(buffer_);
        hb_buffer_add_utf16(buffer_, reinterpret_cast<const std::uint16_t*>(line.data()), static_cast<int>(line.size()),
                            0, -1);
        hb_buffer_guess_segment_properties(buffer_);
        hb_shape(font_, buffer_, nullptr, 0);
        return hb_buffer_get_length(buffer_);
    }

    // Shapes and draws one line with its pen starting at (x, baseline).
    void draw(const std::u16string& line, int x, int baseline) {
        shape(line);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, &n);
        hb_position_t pen = x * 64;
        for (unsigned i = 0; i < n; ++i) {
            blend(glyph(info[i].codepoint), (pen + pos[i].x_offset + 32) >> 6, baseline - ((pos[i].y_offset + 32) >> 6));
            pen += pos[i].x_advance;
        }
    }

    std::uint32_t colour = 0x202020;
    std::unordered_map<unsigned, Bitmap> cache;
    std::vector<std::uint32_t> pixels;

private:
    int side_;
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    hb_font_t* font_ = nullptr;
    hb_buffer_t* buffer_ = nullptr;
};

}  // namespace zbench
