// The runtime program on the sample game's font scenario (samples/game/
// fonts.c): the game draws "Hi!" from the system font set and a glyph across
// a surface's right edge; what it reports of each glyph must be what
// FreeType itself draws from the host font.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "font_fixture.h"
#include "process.h"

namespace {

using namespace fonttest;

std::string hex(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// The line the game prints for a glyph drawn with the pen at (x, 1) on a
// surface of the width, as FreeType draws it from the host font at 20 px.
std::string expected_glyph(char c, float x, int surface_width, long* advance) {
    const float y = 1.0f;
    const reference_glyph plain = reference(kSans, 20, static_cast<u32>(c));
    const float baseline = y + plain.ascender;
    const reference_glyph g = reference(kSans, 20, static_cast<u32>(c), shift_of(x), -shift_of(baseline));
    const int left = static_cast<int>(x) + g.left, top = static_cast<int>(std::floor(baseline)) - g.top;
    const int x0 = std::max(left, 0), x1 = std::min(left + static_cast<int>(g.width), surface_width);
    const int y0 = std::max(top, 0), y1 = std::min(top + static_cast<int>(g.rows), 32);
    long sum = 0;
    for (int py = y0; py < y1; ++py) {
        for (int px = x0; px < x1; ++px) {
            sum += g.at(static_cast<unsigned>(px - left), static_cast<unsigned>(py - top));
        }
    }
    *advance = static_cast<long>(std::ceil(x + g.advance) - x);
    return std::string("sample: glyph ") + c + " rect " + hex(x0) + " " + hex(y0) + " " + hex(x1 - x0) + " " +
           hex(y1 - y0) + " advance " + hex(*advance) + " sum " + hex(sum);
}

TEST(SampleFont, GameDrawsTextFromTheSystemSet) {
    const kwtest::TempDir dir;
    kwtest::RunOptions env;
    env.unset_env = {"KW_SYSTEM_FONT", "KW_FONT_TRACE"};
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-font.bin", "--cpu-only", "--user",
                     dir.file("user")},
                    env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;

    float pen = 2.0f;
    std::vector<std::string> lines;
    for (char c : std::string("Hi!")) {
        long advance = 0;
        lines.push_back(expected_glyph(c, pen, 96, &advance));
        pen += static_cast<float>(advance);
    }
    long edge_advance = 0;
    lines.push_back(expected_glyph('W', 14.0f, 24, &edge_advance));
    lines.push_back("sample: line advance " + hex(static_cast<long>(pen - 2.0f)));
    lines.push_back("sample: ascender " + hex(static_cast<long>(reference(kSans, 20, 'A').ascender)));
    lines.push_back("Runtime: font library 464c0001 created (FreeType " + std::to_string(FREETYPE_MAJOR) + "." +
                    std::to_string(FREETYPE_MINOR) + "." + std::to_string(FREETYPE_PATCH) + ")");
    lines.push_back("Runtime: font 46460000 is system set 0x18070000 (DejaVu Sans), 1 faces");
    lines.push_back("sample: bad font pointers refused");
    lines.push_back("Runtime: fonts glyphs rendered=4, missing=0");
    lines.push_back("sample: all checks passed");
    for (const std::string& line : lines) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
}

// KW_FONT_TRACE shows the game's scale and weight requests, each glyph and
// each failure; set to something starting with '0' it is off.
TEST(SampleFont, TraceShowsRequestsGlyphsAndFailures) {
    const kwtest::TempDir dir;
    kwtest::RunOptions env;
    env.set_env = {"KW_FONT_TRACE=1"};
    env.unset_env = {"KW_SYSTEM_FONT"};
    const std::vector<std::string> command = {kwtest::runtime_path(), kwtest::sample_dir() + "/boot-font.bin",
                                              "--cpu-only", "--user", dir.file("user")};
    const kwtest::Result r = kwtest::run(command, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {
             "Font trace: 46460000 scale request 20.000000 x 20.000000 px",
             "Font trace: 46460000 scale 20.00 x 20.00 px",
             "Font trace: 46460000 weight 1.000 x 1.000 mode 7",
             "Font trace: 46460000 U+0000 at 0.0,0.0 failed 0x80460041 (surface ",
             "Font trace: 46460000 U+0048 at 2.0,1.0 on 96x32 (1 B/px, scissor 0,0-96,32) -> rect ",
             "Font trace: 46460000 U+0057 at 14.0,1.0 on 24x32 (4 B/px, scissor 0,0-24,32) -> rect 14,",
             "Font trace: 46460000 U+0048 at 0.0,0.0 failed 0x80460050 (surface 0x2000 64x64, 1 B/px, row 64)",
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    env.set_env = {"KW_FONT_TRACE=0"};
    const kwtest::Result quiet = kwtest::run(command, env);
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out.find("Font trace:"), std::string::npos) << quiet.out;
}

TEST(SampleFont, GameGoesOnWithoutASystemFont) {
    const kwtest::TempDir dir;
    kwtest::RunOptions env;
    env.set_env = {"KW_SYSTEM_FONT=" + dir.file("missing.ttf")};
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-font.bin", "--cpu-only", "--user",
                     dir.file("user")},
                    env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {
             "Runtime: font set 0x18070000: no host font found (set KW_SYSTEM_FONT)",
             "sample: no system font, no text",
             "Runtime: fonts glyphs rendered=0, missing=0",
             "sample: all checks passed",
         }) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
