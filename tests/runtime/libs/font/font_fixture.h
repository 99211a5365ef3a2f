// What the font library's tests share: the host fonts, FreeType's own
// rendering of a glyph to compare with, sfnt table lookup for damaging
// fonts, and a library with a renderer and a font opened from memory.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "font_entries.h"
#include "font_records.h"
#include "process.h"

namespace fonttest {

inline const std::string kFontDir = "/usr/share/fonts/truetype/dejavu/";
inline const std::string kSans = kFontDir + "DejaVuSans.ttf";
inline const std::string kMono = kFontDir + "DejaVuSansMono.ttf";

inline constexpr u32 kFontError = 0x80460000;
inline s32 code(u32 low) { return static_cast<s32>(kFontError | low); }

using kwtest::has_line;

inline std::vector<u8> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline u32 be32(const std::vector<u8>& b, std::size_t at) {
    return u32{b[at]} << 24 | u32{b[at + 1]} << 16 | u32{b[at + 2]} << 8 | b[at + 3];
}

// The offset and length of an sfnt table by its tag; {0, 0} when absent.
struct table_span {
    std::size_t offset = 0, length = 0;
};
inline table_span find_table(const std::vector<u8>& font, const char* tag) {
    const std::size_t tables = std::size_t{font[4]} << 8 | font[5];
    for (std::size_t i = 0; i < tables; ++i) {
        const std::size_t entry = 12 + 16 * i;
        if (std::memcmp(&font[entry], tag, 4) == 0) {
            return {be32(font, entry + 8), be32(font, entry + 12)};
        }
    }
    return {};
}

// A glyph as FreeType itself draws it: the same load flags, sub-pixel shift
// (26.6) and emboldening (26.6) as the library is asked for.
struct reference_glyph {
    int left = 0, top = 0;
    unsigned width = 0, rows = 0;
    std::vector<u8> pixels; // rows x width coverage
    float ascender = 0;     // of the face at this size, pixels
    float advance = 0;      // pixels
    u8 at(unsigned column, unsigned row) const { return pixels[row * width + column]; }
};

inline reference_glyph reference(const std::string& path, float pixels, u32 code_point, long shift_x = 0,
                                 long shift_y = 0, long bold_x = 0, long bold_y = 0) {
    reference_glyph g;
    FT_Library ft = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&ft) != 0) {
        return g;
    }
    if (FT_New_Face(ft, path.c_str(), 0, &face) == 0) {
        FT_Set_Char_Size(face, std::lround(pixels * 64), std::lround(pixels * 64), 72, 72);
        g.ascender = static_cast<float>(face->size->metrics.ascender) / 64.0f;
        FT_Vector delta{shift_x, shift_y};
        FT_Set_Transform(face, nullptr, &delta);
        if (FT_Load_Char(face, code_point, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
            if (bold_x || bold_y) {
                FT_Outline_EmboldenXY(&face->glyph->outline, bold_x, bold_y);
            }
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
            const FT_Bitmap& b = face->glyph->bitmap;
            g.left = face->glyph->bitmap_left;
            g.top = face->glyph->bitmap_top;
            g.width = b.width;
            g.rows = b.rows;
            g.advance = static_cast<float>(face->glyph->metrics.horiAdvance) / 64.0f;
            for (unsigned r = 0; r < b.rows; ++r) {
                g.pixels.insert(g.pixels.end(), b.buffer + r * b.pitch, b.buffer + r * b.pitch + b.width);
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(ft);
    return g;
}

// The shift in 26.6 the library gives a pen coordinate's fraction.
inline long shift_of(float position) { return std::lround((position - std::floor(position)) * 64.0f); }

// A library, a renderer and one font from its own copy of the bytes (the
// font reads them in place), bound and ready.
struct session {
    std::vector<u8> bytes;
    font_memory_record memory{};
    u64 library = 0, renderer = 0, font = 0;
    s32 opened = -1;
    explicit session(std::vector<u8> image) : bytes(std::move(image)) {
        font::memory_init(&memory, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
        font::create_library(&memory, font::select_library_ft(0), 0, &library);
        font::create_renderer(&memory, font::select_renderer_ft(0), 0, &renderer);
        opened = font::open_memory(library, bytes.data(), static_cast<u32>(bytes.size()), nullptr, &font);
        if (opened == 0) {
            font::bind_renderer(font, renderer);
        }
    }
    ~session() {
        if (opened == 0) {
            font::close_font(font);
        }
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;
};

// A surface over its own pixels, filled with a value no glyph writes by chance.
struct canvas {
    static constexpr u8 kUntouched = 0x5A;
    int width, height, pixel_bytes, row_bytes;
    std::vector<u8> pixels;
    font_surface surface{};
    canvas(int w, int h, int bytes, int extra_row_bytes = 0)
        : width(w), height(h), pixel_bytes(bytes), row_bytes(w * bytes + extra_row_bytes),
          pixels(static_cast<std::size_t>(row_bytes) * static_cast<std::size_t>(h), kUntouched) {
        font::surface_init(&surface, pixels.data(), row_bytes, bytes, w, h);
    }
    u8 at(int x, int y, int byte = 0) const {
        return pixels[static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * pixel_bytes + byte];
    }
};

struct drawn {
    s32 status = -1;
    font_glyph_metrics metrics{};
    font_glyph_result result{};
};

inline drawn draw(u64 handle, u32 code_point, canvas& c, float x, float y) {
    drawn d;
    d.status = font::render_char(handle, code_point, &c.surface, x, y, &d.metrics, &d.result);
    return d;
}

} // namespace fonttest
