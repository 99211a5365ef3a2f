// The overlay's language, its text table, its PNG decoder against libpng's
// encoder, and the core's pure rules.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <imgui.h>

#include "overlay/kw_overlay.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_rules.h"
#include "process.h"

namespace {

// A PNG of the pixels (RGBA, or grey with one byte a pixel) by libpng.
std::vector<u8> EncodePng(u32 width, u32 height, const std::vector<u8>& pixels, bool grey = false) {
    // A row stride of 0 tells libpng that the rows are packed without padding, so pixels must hold
    // width * height * 4 bytes, or width * height for grey.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only reports the size it needs. The second call
    // then fills a buffer of that size, and the last resize trims it to the bytes written.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<u8> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(OverlayLanguage, WhichCodesAskForChinese) {
    // The code must be exactly "zh", or "zh" followed by '-' or '_' and whatever comes after, even
    // nothing. Case counts, and other separators such as the dot in "zh.CN" are refused.
    for (const char* yes : {"zh", "zh_CN", "zh-TW", "zh_"}) {
        EXPECT_TRUE(KwUi::WantsChinese(yes)) << yes;
    }
    for (const char* no : {"", "z", "ZH", "zhx", "zh.CN", "en", "Zh_CN"}) {
        EXPECT_FALSE(KwUi::WantsChinese(no)) << no;
    }
}

// Every row keeps its English length, the sorted part stays sorted, and a
// Chinese format consumes the same arguments in the same order.
TEST(OverlayLanguage, TableRowsAndFormats) {
    // Only the last character of a conversion is kept, so "%s" and "%.0s" both count as 's'. That
    // lets a translation swallow an argument it has no use for: "%d%s" and "%d%.0s" both give
    // "ds", and the arguments after them still line up.
    const std::regex conversion("%(\\.0)?[dsu%]");
    auto conversions = [&](const char* text) {
        std::string kinds;
        for (std::cregex_iterator it(text, text + std::strlen(text), conversion), end; it != end; ++it) {
            kinds += it->str().back();
        }
        return kinds;
    };
    // These two rows are pinned by index because they stand before the sorted part, where the
    // order check below cannot notice a move.
    EXPECT_STREQ(KwUi::kChineseTexts[0].english, "Windowed");
    EXPECT_STREQ(KwUi::kChineseTexts[2].english, "Fullscreen");
    for (std::size_t i = 0; i < std::size(KwUi::kChineseTexts); ++i) {
        const KwUi::ChineseText& row = KwUi::kChineseTexts[i];
        // The length is in bytes without the terminator, and a row whose English text is edited
        // needs its length changed with it.
        EXPECT_EQ(row.length, std::strlen(row.english)) << i;
        EXPECT_GT(std::strlen(row.chinese), 0u) << i;
        EXPECT_EQ(conversions(row.english), conversions(row.chinese)) << row.english;
        // The first pair compared is rows 3 and 4, so rows 0 to 2 may stand in any order. The
        // comparison is strict, so from row 3 on a duplicate English text fails as well.
        if (i > 3) {
            EXPECT_LT(std::strcmp(KwUi::kChineseTexts[i - 1].english, row.english), 0) << row.english;
        }
    }
}

// A font reaches Dear ImGui (which stops the process on one it cannot parse)
// only when FreeType opens it and draws the Chinese texts' glyphs; a damaged
// one falls back with a line.
TEST(OverlayLanguage, FontsCheckedByFreeTypeFirst) {
    const std::string system = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    std::ifstream in(system, std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened reads as an empty string, which is how a missing font leads to
    // the skip.
    if (good.empty()) {
        GTEST_SKIP() << "no " << system << " (the environment installs fonts-wqy-microhei)";
    }
    // Without this font the string is empty and the "latin.ttf" row still expects a refusal, so
    // its absence does not fail the test.
    std::ifstream latin_in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::string latin{std::istreambuf_iterator<char>(latin_in), std::istreambuf_iterator<char>()};
    std::string torn = good;
    // The glyph outlines of the second half gone, the tables' directory kept.
    std::fill(torn.begin() + static_cast<std::ptrdiff_t>(torn.size() / 2), torn.end(), '\xff');
    const kwtest::TempDir dir;
    // The damage ranges from a file cut after 4096 bytes to a bare format tag followed by junk.
    // The last row passes its length of 2 because a string built from the literal alone would end
    // at the leading zero byte.
    const struct {
        const char* name;
        std::string bytes;
        bool usable;
    } files[] = {
        {"good.ttc", good, true},
        {"cut.ttc", good.substr(0, 4096), false},
        {"torn.ttc", torn, false},
        {"magic.ttc", "ttcfrest", false},
        {"magic.otf", "OTTOrest", false},
        {"d.woff", "wOFFrest", false},
        {"latin.ttf", latin, false}, // no Chinese glyphs
        {"e.ttf", std::string("\0\1", 2), false},
    };
    for (const auto& f : files) {
        // The files stay in the directory after the loop, and the candidate list further down
        // names "torn.ttc" and "good.ttc" again.
        EXPECT_EQ(KwUi::UsableFont(dir.write(f.name, f.bytes)), f.usable) << f.name;
    }
    EXPECT_FALSE(KwUi::UsableFont(dir.path())) << "a folder";
    EXPECT_FALSE(KwUi::UsableFont(dir.file("missing.ttf")));

    // The first usable candidate, each damaged one before it said once; the
    // Noto collection's Chinese face is 2.
    const std::string noto = dir.write("NotoSansCJK-Regular.ttc", "ttcfrest");
    testing::internal::CaptureStdout();
    const std::vector<std::string> candidates{dir.file("torn.ttc"), dir.file("missing.ttf"), dir.file("good.ttc")};
    EXPECT_EQ(KwUi::FindChineseFontAmong(candidates).path, dir.file("good.ttc"));
    EXPECT_EQ(KwUi::FindChineseFontAmong(candidates).face, 0);
    const std::string said = testing::internal::GetCapturedStdout();
    // Position 0 requires the torn font's line to be the very first output, so nothing may be
    // printed ahead of it.
    EXPECT_EQ(said.find("Overlay: CJK font " + dir.file("torn.ttc") + " not used: "), 0u) << said;
    EXPECT_EQ(said.find("missing.ttf"), std::string::npos) << "an absent candidate is no news\n" << said;
    testing::internal::CaptureStdout();
    // When the only candidate is damaged the result is an empty path, which callers test to learn
    // that no font was found.
    EXPECT_EQ(KwUi::FindChineseFontAmong({noto}).path, "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not used: "), std::string::npos);
}

TEST(OverlayLanguage, ChineseWithTheSystemFontAndBackToEnglish) {
    const KwUi::ChineseFontFile found = KwUi::FindChineseFont();
    if (found.path.empty()) {
        GTEST_SKIP() << "no CJK font among the candidates (the environment installs fonts-wqy-microhei)";
    }
    ImFontAtlas atlas;
    // The Chinese glyphs are merged into a font the atlas already holds, so the call has to come
    // after the main font is added and fails before that.
    EXPECT_FALSE(KwUi::ConfigureChineseFont(&atlas, "zh_CN", found)) << "no main font in the atlas yet";
    atlas.AddFontDefault();
    EXPECT_FALSE(KwUi::ConfigureChineseFont(&atlas, "en", found));
    EXPECT_STREQ(KwUi::Tr("Close"), "Close");
    // In English the letters are raised to capitals while the bytes of the "·" pass through
    // unchanged. Once Chinese is on, the heading comes back as it was given.
    EXPECT_EQ(KwUi::HeadingCase("Display · 1x"), "DISPLAY · 1X");

    ASSERT_TRUE(KwUi::ConfigureChineseFont(&atlas, "zh_CN", found));
    EXPECT_TRUE(KwUi::chinese);
    EXPECT_STREQ(KwUi::Tr("Close"), "关闭");
    // One trailing space is enough to miss the table. EXPECT_EQ on two char pointers compares
    // addresses, so this checks that an unlisted text comes back as the same pointer and not as a
    // copy.
    const char* spaced = "Close ";
    EXPECT_EQ(KwUi::Tr(spaced), spaced);
    EXPECT_EQ(KwUi::Tr(nullptr), nullptr);
    EXPECT_EQ(KwUi::HeadingCase("Display"), "Display");
    // The merged glyphs are in the atlas once it is built.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the texture builds the atlas if that has not been done. The lookup without
    // fallback returns null for a missing glyph, where the ordinary one would hand back a
    // substitute and hide the gap.
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0x5173), nullptr) << "关";

    // A failed call also switches Chinese off, though it was on a moment ago. Tr therefore returns
    // to English, and the tests that follow in this process start from there.
    EXPECT_FALSE(KwUi::ConfigureChineseFont(&atlas, "zh_CN", {"/nonexistent.ttc", 0}));
    EXPECT_FALSE(KwUi::chinese);
    EXPECT_STREQ(KwUi::Tr("Close"), "Close");
}

TEST(OverlayPng, DecodesWhatLibpngEncodes) {
    // Six pixels of four bytes with differing alpha. The third is blue with alpha 0, and exact
    // equality shows that the decoder neither multiplies colour by alpha nor clears transparent
    // pixels.
    const std::vector<u8> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<u8> file = EncodePng(3, 2, rgba);
    KwPng::Image image;
    ASSERT_TRUE(KwPng::DecodeRgba(file.data(), file.size(), image));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.rgba, rgba);

    // A grey picture comes out opaque with equal channels.
    const std::vector<u8> grey = EncodePng(2, 1, {7, 200}, true);
    // The image still holds the 24 bytes of the first picture, so the match on 8 bytes also shows
    // that a decode replaces old contents.
    ASSERT_TRUE(KwPng::DecodeRgba(grey.data(), grey.size(), image));
    EXPECT_EQ(image.rgba, (std::vector<u8>{7, 7, 7, 255, 200, 200, 200, 255}));

    const kwtest::TempDir dir;
    ASSERT_TRUE(KwPng::LoadRgba(dir.write("p.png", file.data(), file.size()).c_str(), image));
    EXPECT_EQ(image.rgba, rgba);
}

TEST(OverlayPng, FailuresLeaveTheImageEmpty) {
    const std::vector<u8> file = EncodePng(1, 1, {1, 2, 3, 4});
    // A PNG starts with an 8-byte signature and a 25-byte header chunk, so 30 bytes end inside
    // that chunk's checksum.
    const std::vector<u8> cut(file.begin(), file.begin() + 30);
    const std::string text = "not a picture";
    struct Case {
        const char* what;
        const u8* data;
        size_t size;
    } cases[] = {
        {"null", nullptr, 16},
        {"no bytes", file.data(), 0},
        {"above 64 MiB", file.data(), (64u << 20) + 1},
        {"cut short", cut.data(), cut.size()},
        {"text", reinterpret_cast<const u8*>(text.data()), text.size()},
    };
    for (const Case& c : cases) {
        // The image starts as a plausible 5 by 5 picture of 100 bytes, so a decoder that fails
        // without resetting its output is caught.
        KwPng::Image image{5, 5, std::vector<u8>(100, 1)};
        EXPECT_FALSE(KwPng::DecodeRgba(c.data, c.size, image)) << c.what;
        EXPECT_TRUE(image.empty() && image.width == 0 && image.height == 0) << c.what;
    }
    KwPng::Image image{5, 5, std::vector<u8>(100, 1)};
    EXPECT_FALSE(KwPng::LoadRgba("/nonexistent/icon.png", image));
    EXPECT_TRUE(image.empty() && image.width == 0);
    EXPECT_FALSE(KwPng::LoadRgba(nullptr, image));
}

TEST(OverlayPng, SidesUpTo4096) {
    // Only the width is over the limit and the area is small, so this pins a rule for each side
    // and not one for the total size.
    const std::vector<u8> wide = EncodePng(4097, 10, std::vector<u8>(4097u * 10 * 4, 9));
    KwPng::Image image;
    EXPECT_FALSE(KwPng::DecodeRgba(wide.data(), wide.size(), image));
    EXPECT_TRUE(image.empty() && image.width == 0);
    const std::vector<u8> largest = EncodePng(4096, 4096, std::vector<u8>(4096u * 4096 * 4, 9));
    ASSERT_TRUE(KwPng::DecodeRgba(largest.data(), largest.size(), image));
    // 4096 * 4096 * 4 is 67,108,864 bytes, and the index below is the last of them, so the final
    // row was decoded to its end.
    EXPECT_EQ(image.rgba.size(), 67'108'864u);
    EXPECT_EQ(image.rgba[67'108'863], 9);
}

TEST(OverlayRules, ScaleFrameTimeAndTheMenuHook) {
    using namespace KwOverlay::Rules;
    // The scale follows the height over 1080 with a floor of 0.75: 600 / 1080 would be about 0.56
    // and is raised, while 2160 gives 2.
    EXPECT_FLOAT_EQ(TargetScale(600), 0.75f);
    EXPECT_FLOAT_EQ(TargetScale(2160), 2.0f);
    EXPECT_FLOAT_EQ(TargetScale(1080), 1.0f);
    // 1084 gives about 1.004 and is ignored, 1096 gives about 1.015 and counts, so small
    // differences in height do not change the scale.
    EXPECT_FALSE(ScaleChanges(1.0f, TargetScale(1084)));
    EXPECT_TRUE(ScaleChanges(1.0f, TargetScale(1096)));
    EXPECT_TRUE(ScaleChanges(1.0f, 0.75f));

    // With no usable average yet (0, or NaN below) the new time becomes the average. Otherwise it
    // moves a twentieth of the way: 20 + (10 - 20) / 20 = 19.5.
    EXPECT_FLOAT_EQ(StepFrameTime(0.0f, 16.0).smoothed_ms, 16.0f);
    EXPECT_FLOAT_EQ(StepFrameTime(0.0f, 16.0).delta_s, 0.016f);
    EXPECT_FLOAT_EQ(StepFrameTime(20.0f, 10.0).smoothed_ms, 19.5f);
    EXPECT_FLOAT_EQ(StepFrameTime(std::nanf(""), 8.0).smoothed_ms, 8.0f);
    // Gaps of zero, below zero or of a second and more are not taken as frames. The average stays
    // as it was and the step falls back to a sixtieth of a second.
    for (const double gap : {1000.0, 5000.0, 0.0, -3.0}) {
        const FrameStep step = StepFrameTime(20.0f, gap);
        EXPECT_FLOAT_EQ(step.smoothed_ms, 20.0f) << gap;
        EXPECT_FLOAT_EQ(step.delta_s, 1.0f / 60.0f) << gap;
    }

    // The result is -1 before the start time given second, then goes up by one every four seconds:
    // (6.49 - 2.5) / 4 is still step 0, 6.5 begins step 1, and (22.5 - 2.5) / 4 gives 5.
    EXPECT_EQ(MenuTourStep(2.49, 2.5), -1);
    EXPECT_EQ(MenuTourStep(2.5, 2.5), 0);
    EXPECT_EQ(MenuTourStep(6.49, 2.5), 0);
    EXPECT_EQ(MenuTourStep(6.5, 2.5), 1);
    EXPECT_EQ(MenuTourStep(22.5, 2.5), 5);
}

} // namespace
