/*
 * Pins down the window's small decisions with tables of inputs and expected results: start size,
 * refresh rate, monitor number, backspace in typed text and the limit on logged events. The
 * functions take plain values, and the event limit is handed its time points, so no window,
 * display or waiting is needed.
 */
#include <gtest/gtest.h>

#include "window/window_choices.h"

namespace {

using namespace Frontend;

// The first row fits the height: 1080 - 48 = 1032, and 1032 * 3840 / 2160 = 1834.67, cut to 1834.
// For 5120 x 1440 the width of 1920 is reached first, giving 1920 * 1440 / 5120 = 540. A usable
// height of 48 leaves nothing after that deduction and counts as unknown.
TEST(WindowChoices, StartSize) {
    struct Case {
        u32 width, height;
        s32 usable_width, usable_height;
        StartSize expected;
    } cases[] = {
        {3840, 2160, 1920, 1080, {1834, 1032, true}}, // "4K"
        {854, 480, 1920, 1080, {854, 480, false}},    // "480p"
        {1920, 1080, 1920, 1080, {1834, 1032, true}},
        {5120, 1440, 1920, 1080, {1920, 540, true}}, // the width limits
        {1920, 1080, 0, 0, {1920, 1080, false}},      // no usable area known
        {1920, 1080, 1920, 48, {1920, 1080, false}},
        {3840, 2160, 400, 200, {320, 180, true}}, // raised to the floor
        {200, 100, 1920, 1080, {320, 180, false}},
    };
    for (const Case& c : cases) {
        const StartSize got = ChooseStartSize(c.width, c.height, c.usable_width, c.usable_height);
        EXPECT_EQ(got.width, c.expected.width) << c.width << "x" << c.height;
        EXPECT_EQ(got.height, c.expected.height) << c.width << "x" << c.height;
        EXPECT_EQ(got.maximized, c.expected.maximized) << c.width << "x" << c.height;
    }
}

// pick is an index into rates, and -1 keeps the desktop rate. A higher multiple of 60 wins: from
// 144 Hz, 120 (k = 2) is taken before 60 (k = 1).
TEST(WindowChoices, RefreshRate) {
    struct Case {
        f32 desktop;
        std::vector<f32> rates;
        s32 pick;
    } cases[] = {
        {144.0f, {144.0f, 120.0f, 60.0f}, 1},
        {144.0f, {60.0f, 144.0f, 120.0f}, 2},
        {59.94f, {60.0f, 59.94f}, -1}, // already a multiple: the desktop stays
        {120.0f, {60.0f}, -1},
        {50.0f, {60.0f}, -1},                  // below 54
        {75.0f, {75.0f, 60.0f, 59.94f}, 1},    // equal k: the closer to 60 wins
        {75.0f, {75.0f, 59.94f, 60.0f}, 2},
        {75.0f, {75.0f, 60.0f, 60.0f}, 1},     // a tie: the earlier
        {100.0f, {100.0f, 120.0f}, -1},        // above the desktop
        {165.0f, {165.0f, 120.5f, 60.0f}, 2},  // 120.5 is 0.25 Hz off 2 x 60: no
        {165.0f, {165.0f, 120.3f, 60.0f}, 1},  // 120.3 is 0.15 Hz off: yes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseRefresh(c.desktop, c.rates), c.pick) << c.desktop;
    }
    EXPECT_EQ(RefreshMultiple(59.94f), 1);
    // 239.8 / 4 = 59.95, close enough to 60 for a multiple of 4; 0 means no multiple.
    EXPECT_EQ(RefreshMultiple(239.8f), 4);
    EXPECT_EQ(RefreshMultiple(53.9f), 0);
}

// Three outcomes are kept apart: no value for missing or empty text, -1 for text that isn't a
// usable number, and the number itself. 2147483648 is one more than a signed 32-bit value holds.
TEST(WindowChoices, MonitorText) {
    EXPECT_EQ(ParseMonitor(nullptr), std::nullopt);
    EXPECT_EQ(ParseMonitor(""), std::nullopt);
    EXPECT_EQ(ParseMonitor("1"), 1);
    EXPECT_EQ(ParseMonitor("2147483647"), 2147483647);
    EXPECT_EQ(ParseMonitor("2147483648"), -1);
    EXPECT_EQ(ParseMonitor("-1"), -1);
    EXPECT_EQ(ParseMonitor("1a"), -1);
}

// The text is UTF-8, so one backspace must take a whole sequence, two bytes for "é" and four for
// the emoji. Removing single bytes would leave a broken character. Empty text stays empty.
TEST(WindowChoices, BackspaceRemovesWholeCharacters) {
    std::string text;
    RemoveLastCharacter(text);
    EXPECT_EQ(text, "");
    text = "a\xC3\xA9"; // "aé"
    RemoveLastCharacter(text);
    EXPECT_EQ(text, "a");
    text = "\xE2\x82\xAC\xF0\x9F\x98\x80"; // euro sign, then a 4-byte emoji
    RemoveLastCharacter(text);
    EXPECT_EQ(text, "\xE2\x82\xAC");
}

TEST(WindowChoices, EventLogLimit) {
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EventLogLimit limit(start);
    using V = EventLogLimit::Verdict;
    // Forty events use up the allowance. The next one gets the single Notice, and later ones are
    // dropped until the minute is over.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(limit.Admit(start + std::chrono::seconds(1)), V::Print) << i;
    }
    EXPECT_EQ(limit.Admit(start + std::chrono::seconds(2)), V::Notice);
    EXPECT_EQ(limit.Admit(start + std::chrono::seconds(3)), V::Drop);
    EXPECT_EQ(limit.Admit(start + std::chrono::seconds(59)), V::Drop);
    EXPECT_EQ(limit.Admit(start + std::chrono::seconds(61)), V::Print) << "a new minute";
}

} // namespace
