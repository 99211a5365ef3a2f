// Glyphs drawn into 8- and 32-bit surfaces, compared pixel for pixel with
// FreeType's own bitmap of the same glyph: clipping at the surface and its
// scissor, sub-pixel placement, emboldening, scale, and faces of a set.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "font_fixture.h"
#include "process.h"

namespace {

using namespace fonttest;

// Every surface pixel inside [x0, x1) x [y0, y1) holds the reference's
// coverage for its bitmap at (left, top), in every byte; every pixel outside
// is untouched.
void expect_drawn(const canvas& c, const reference_glyph& g, int left, int top, int x0, int y0, int x1, int y1) {
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            const u8 expected = inside ? g.at(static_cast<unsigned>(x - left), static_cast<unsigned>(y - top))
                                       : canvas::kUntouched;
            for (int b = 0; b < c.pixel_bytes; ++b) {
                if (c.at(x, y, b) != expected && ++mismatches <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " byte " << b << ": " << int(c.at(x, y, b))
                                  << " != " << int(expected);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

struct clip_case {
    const char* what;
    int width, height, pixel_bytes;
    float x, y;
    u32 scissor[4]; // left, top, right, bottom; zero right: the surface's own
};

void PrintTo(const clip_case& k, std::ostream* out) { *out << k.what; }

class FontClip : public ::testing::TestWithParam<clip_case> {};

// The rectangle returned is exactly the pixels written, and they are FreeType's.
TEST_P(FontClip, WrittenPixelsAreFreeTypesBitmapClipped) {
    const clip_case& k = GetParam();
    session f(read_bytes(kSans));
    ASSERT_EQ(f.opened, 0);
    ASSERT_EQ(font::scale_pixel(f.font, 20, 20), 0);
    canvas c(k.width, k.height, k.pixel_bytes, 8);
    if (k.scissor[2] != 0) {
        c.surface.scissor_left = k.scissor[0];
        c.surface.scissor_top = k.scissor[1];
        c.surface.scissor_right = k.scissor[2];
        c.surface.scissor_bottom = k.scissor[3];
    }
    const u32 glyph = 'W';
    const reference_glyph plain = reference(kSans, 20, glyph);
    const float baseline = k.y + plain.ascender;
    const reference_glyph g = reference(kSans, 20, glyph, shift_of(k.x), -shift_of(baseline));
    ASSERT_GT(g.width, 0u);
    const int left = static_cast<int>(std::floor(k.x)) + g.left;
    const int top = static_cast<int>(std::floor(baseline)) - g.top;
    const int x0 = std::max<int>(std::min<u32>(c.surface.scissor_left, c.surface.width), left);
    const int x1 = std::min<int>(std::min<u32>(c.surface.scissor_right, c.surface.width), left + int(g.width));
    const int y0 = std::max<int>(std::min<u32>(c.surface.scissor_top, c.surface.height), top);
    const int y1 = std::min<int>(std::min<u32>(c.surface.scissor_bottom, c.surface.height), top + int(g.rows));

    const drawn d = draw(f.font, glyph, c, k.x, k.y);
    ASSERT_EQ(d.status, 0);
    expect_drawn(c, g, left, top, x0, y0, x1, y1);
    const bool written = x1 > x0 && y1 > y0;
    if (written) {
        EXPECT_EQ(d.result.x, u32(x0));
        EXPECT_EQ(d.result.y, u32(y0));
        EXPECT_EQ(d.result.width, u32(x1 - x0));
        EXPECT_EQ(d.result.height, u32(y1 - y0));
        EXPECT_EQ(d.result.first_pixel, reinterpret_cast<u64>(c.pixels.data()) + u64(y0) * u64(c.row_bytes) +
                                            u64(x0) * u64(k.pixel_bytes));
    } else {
        EXPECT_EQ(d.result.width * d.result.height, 0u);
    }
    EXPECT_EQ(d.result.row_bytes, u32(c.row_bytes));
    EXPECT_EQ(d.result.pixel_bytes, k.pixel_bytes);
    EXPECT_FLOAT_EQ(d.metrics.horizontal_advance, g.advance);
    EXPECT_FLOAT_EQ(d.result.advance, std::ceil(k.x + g.advance) - k.x);
}

INSTANTIATE_TEST_SUITE_P(Surfaces, FontClip,
                         ::testing::Values(clip_case{"inside, 8-bit", 48, 32, 1, 4, 2, {}},
                                           clip_case{"inside, 32-bit", 48, 32, 4, 4, 2, {}},
                                           clip_case{"right edge", 30, 32, 1, 20, 2, {}},
                                           clip_case{"right edge, 32-bit", 30, 32, 4, 20, 2, {}},
                                           clip_case{"left and bottom edges", 40, 16, 1, -6, 0, {}},
                                           clip_case{"scissor", 48, 32, 4, 4, 2, {8, 6, 14, 12}},
                                           clip_case{"scissor past the surface", 24, 24, 1, 10, 0, {2, 2, 90, 90}},
                                           clip_case{"off the surface", 24, 24, 1, 40, 0, {}}),
                         [](const ::testing::TestParamInfo<clip_case>& row) {
                             std::string name = row.param.what;
                             std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); },
                                             '_');
                             return name;
                         });

// x = 10.5 shifts the outline by 32/64 pixel before rasterisation, and the
// bitmap starts at column 10 + its left.
TEST(FontRender, HalfPixelPenShiftsTheOutline) {
    session f(read_bytes(kSans));
    canvas c(48, 32, 1);
    const float y = 0.25f;
    const reference_glyph plain = reference(kSans, 16, 'A');
    const float baseline = y + plain.ascender;
    const reference_glyph shifted = reference(kSans, 16, 'A', 32, -shift_of(baseline));
    const reference_glyph unshifted = reference(kSans, 16, 'A', 0, -shift_of(baseline));
    ASSERT_NE(shifted.pixels, unshifted.pixels);
    const drawn d = draw(f.font, 'A', c, 10.5f, y);
    ASSERT_EQ(d.status, 0);
    const int left = 10 + shifted.left, top = static_cast<int>(std::floor(baseline)) - shifted.top;
    EXPECT_EQ(d.result.x, u32(left));
    EXPECT_EQ(d.result.y, u32(top));
    expect_drawn(c, shifted, left, top, left, top, left + int(shifted.width), top + int(shifted.rows));
    EXPECT_FLOAT_EQ(d.result.image_bearing_x, std::floor(10.5f + d.metrics.horizontal_bearing_x) - 10.5f);
    EXPECT_FLOAT_EQ(d.result.image_bearing_y, std::ceil(baseline + d.metrics.horizontal_bearing_y) - baseline);
    EXPECT_FLOAT_EQ(d.result.advance_with_image,
                    std::max(std::ceil(10.5f + d.metrics.horizontal_advance),
                             std::ceil(10.5f + d.metrics.horizontal_bearing_x + d.metrics.width)) -
                        10.5f);
}

// Weight 1.5 x 1.0 at 20 px emboldens by 640/64 pixel across and none down.
TEST(FontRender, WeightEmboldensByTheScale) {
    session f(read_bytes(kSans));
    ASSERT_EQ(font::scale_pixel(f.font, 20, 20), 0);
    ASSERT_EQ(font::effect_weight(f.font, 0, 1.5f, 1.0f), 0);
    canvas c(64, 40, 1);
    const reference_glyph plain = reference(kSans, 20, 'H');
    const long down = -shift_of(plain.ascender);
    const reference_glyph bold = reference(kSans, 20, 'H', 0, down, 640, 0);
    const reference_glyph regular = reference(kSans, 20, 'H', 0, down);
    EXPECT_NEAR(int(bold.width) - int(regular.width), 10, 1);
    EXPECT_EQ(bold.rows, regular.rows);
    const drawn d = draw(f.font, 'H', c, 4, 0);
    ASSERT_EQ(d.status, 0);
    const int left = 4 + bold.left, top = static_cast<int>(std::floor(plain.ascender)) - bold.top;
    EXPECT_EQ(d.result.width, bold.width);
    expect_drawn(c, bold, left, top, left, top, left + int(bold.width), top + int(bold.rows));
}

// Without hinting the advance is linear in the scale.
TEST(FontRender, ScaleChangesTheAdvanceInProportion) {
    session f(read_bytes(kSans));
    canvas c(200, 100, 1);
    float advance[3] = {};
    const float sizes[3] = {10, 20, 40};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(font::scale_pixel(f.font, sizes[i], sizes[i]), 0);
        const drawn d = draw(f.font, 'H', c, 0, 0);
        ASSERT_EQ(d.status, 0);
        advance[i] = d.metrics.horizontal_advance;
        EXPECT_EQ(d.result.advance, std::ceil(advance[i]));
    }
    EXPECT_NEAR(advance[1], 2 * advance[0], 1.0f / 32);
    EXPECT_NEAR(advance[2], 2 * advance[1], 1.0f / 32);
    EXPECT_FLOAT_EQ(advance[1], reference(kSans, 20, 'H').advance);
}

TEST(FontRender, ArgumentsAndSurfacesAreChecked) {
    session f(read_bytes(kSans));
    canvas c(16, 16, 1);
    font_glyph_metrics m;
    font_glyph_result r;
    std::memset(&m, 0xEE, sizeof m);
    std::memset(&r, 0xEE, sizeof r);
    // Code point 0 comes before every other check, and the records are zeroed first.
    EXPECT_EQ(font::render_char(f.font, 0, nullptr, 0, 0, &m, &r), code(0x41));
    EXPECT_EQ(m.width, 0.0f);
    EXPECT_EQ(r.first_pixel, 0u);
    EXPECT_EQ(font::render_char(0x46460000 + 200, 0, nullptr, 0, 0, nullptr, nullptr), code(0x41));
    EXPECT_EQ(font::render_char(f.font, 'A', &c.surface, 0, 0, nullptr, &r), code(0x02));
    EXPECT_EQ(font::render_char(f.font, 'A', &c.surface, 0, 0, &m, nullptr), code(0x02));
    EXPECT_EQ(font::render_char(f.font, 'A', nullptr, 0, 0, &m, &r), code(0x02));
    EXPECT_EQ(font::render_char(f.font, 'A', &c.surface, NAN, 0, &m, &r), code(0x02));

    struct surface_case {
        const char* what;
        void (*spoil)(font_surface&);
    } const surfaces[] = {
        {"no buffer", [](font_surface& s) { s.buffer = 0; }},
        {"zero width", [](font_surface& s) { s.width = 0; }},
        {"negative height", [](font_surface& s) { s.height = 0x80000000u; }},
        {"zero row bytes", [](font_surface& s) { s.row_bytes = 0; }},
        {"negative row bytes", [](font_surface& s) { s.row_bytes = -16; }},
        {"2-byte pixels", [](font_surface& s) { s.pixel_bytes = 2; }},
    };
    for (const surface_case& k : surfaces) {
        font_surface spoiled = c.surface;
        k.spoil(spoiled);
        EXPECT_EQ(font::render_char(f.font, 'A', &spoiled, 0, 0, &m, &r), code(0x50)) << k.what;
    }
    EXPECT_EQ(font::render_char(0x46460000 + 200, 'A', &c.surface, 0, 0, &m, &r), code(0x05));

    u64 unbound = 0;
    const std::vector<u8> bytes = read_bytes(kSans);
    ASSERT_EQ(font::open_memory(f.library, bytes.data(), u32(bytes.size()), nullptr, &unbound), 0);
    EXPECT_EQ(font::render_char(unbound, 'A', &c.surface, 0, 0, &m, &r), code(0x61));
    font::close_font(unbound);
    EXPECT_EQ(font::render_char(f.font, 0x10FFFD, &c.surface, 0, 0, &m, &r), code(0x42));
    EXPECT_TRUE(std::all_of(c.pixels.begin(), c.pixels.end(), [](u8 v) { return v == canvas::kUntouched; }));
}

// A code point the first face lacks comes from the next face that has it,
// on the baseline of the first face.
TEST(FontRender, MissingGlyphsComeFromTheNextFaceOnTheFirstFacesBaseline) {
    const kwtest::TempDir dir;
    // A first face with a taller ascender than the second, so that the
    // baseline tells which face set it.
    std::vector<u8> mono = read_bytes(kMono);
    const table_span hhea = find_table(mono, "hhea");
    ASSERT_GT(hhea.length, 6u);
    mono[hhea.offset + 4] = 0x0C; // ascender 3200 font units
    mono[hhea.offset + 5] = 0x80;
    const std::string first = dir.write("tall-mono.ttf", mono.data(), mono.size());

    // A code point that Sans has and Mono lacks.
    FT_Library ft;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    FT_Face sans_face, mono_face;
    ASSERT_EQ(FT_New_Face(ft, kSans.c_str(), 0, &sans_face), 0);
    ASSERT_EQ(FT_New_Face(ft, first.c_str(), 0, &mono_face), 0);
    u32 only_sans = 0;
    for (u32 cp = 0x100; cp < 0x3000 && !only_sans; ++cp) {
        if (FT_Get_Char_Index(sans_face, cp) && !FT_Get_Char_Index(mono_face, cp)) {
            only_sans = cp;
        }
    }
    FT_Set_Char_Size(mono_face, 20 * 64, 20 * 64, 72, 72);
    const float first_ascender = static_cast<float>(mono_face->size->metrics.ascender) / 64.0f;
    FT_Done_Face(sans_face);
    FT_Done_Face(mono_face);
    FT_Done_FreeType(ft);
    ASSERT_NE(only_sans, 0u);
    ASSERT_GT(first_ascender, reference(kSans, 20, 'A').ascender + 2);

    const std::string list = first + ";" + kSans;
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_SYSTEM_FONT", list.c_str(), 1);
        font_memory_record memory{};
        u64 library = 0, handle = 0;
        font::create_library(&memory, font::select_library_ft(0), 0, &library);
        if (font::open_set(library, 0x18070000, 0, nullptr, &handle) != 0) {
            return 1;
        }
        font::bind_renderer(handle, 0x46520001);
        font::scale_pixel(handle, 20, 20);
        canvas c(64, 64, 1);
        const drawn d = draw(handle, only_sans, c, 3, 1);
        if (d.status != 0) {
            return 2;
        }
        const float baseline = 1 + first_ascender;
        const reference_glyph g = reference(kSans, 20, only_sans, 0, -shift_of(baseline));
        const int left = 3 + g.left, top = static_cast<int>(std::floor(baseline)) - g.top;
        expect_drawn(c, g, left, top, left, top, left + int(g.width), top + int(g.rows));
        return ::testing::Test::HasFailure() ? 3 : 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
