// The timed pieces of a read on a clock of the test's own: wheel pulses, the
// synthetic touch-pad click and the mouse aim.
#include <gtest/gtest.h>

#include <vector>

#include "pad_input.h"
#include "pad_maps.h"

namespace {

constexpr u64 kStart = 1000000; // the record clock's first read, in microseconds

pad_state record_at(u64 ms, u32 buttons = 0) {
    pad_state record = neutral_pad_state(kStart + ms * 1000, 1);
    record.buttons = buttons;
    return record;
}

TEST(PadRecords, NeutralRecordAndControllerInformation) {
    const pad_state n = neutral_pad_state(77, 0);
    EXPECT_EQ(n.buttons, 0u);
    EXPECT_EQ(n.lx, 128);
    EXPECT_EQ(n.ry, 128);
    EXPECT_EQ(n.l2, 0);
    EXPECT_EQ(n.orientation[3], 1.0f);
    EXPECT_EQ(n.connected, 1);
    EXPECT_EQ(n.timestamp_us, 77u);
    EXPECT_EQ(n.connection_count, 1); // 1 while no gamepad was ever opened
    EXPECT_EQ(neutral_pad_state(0, 3).connection_count, 3);
    const pad_controller_info info = pad_controller_information(2);
    EXPECT_FLOAT_EQ(info.touch_density, 44.86f);
    EXPECT_EQ(info.touch_width, 1920);
    EXPECT_EQ(info.touch_height, 943);
    EXPECT_EQ(info.left_dead_zone, 2);
    EXPECT_EQ(info.connection_count, 2);
    EXPECT_EQ(info.connected, 1);
}

// Five steps with at most four pending: four presses of 60 ms, 40 ms apart.
TEST(PadWheel, FourPendingStepsGiveFourPresses) {
    wheel_pulse pulse;
    int pending = 4;
    const auto take = [&pending] { return pending > 0 ? (--pending, true) : false; };
    std::vector<std::pair<u64, u64>> presses; // start, end in ms
    bool was_held = false;
    for (u64 ms = 0; ms <= 600; ++ms) {
        const bool held = pulse.held(kStart + ms * 1000, take);
        if (held && !was_held) {
            presses.push_back({ms, ms});
        }
        if (!held && was_held) {
            presses.back().second = ms;
        }
        was_held = held;
    }
    const std::vector<std::pair<u64, u64>> expected = {{0, 60}, {100, 160}, {200, 260}, {300, 360}};
    EXPECT_EQ(presses, expected);
    EXPECT_EQ(pending, 0);
}

struct click_step {
    u64 ms;
    u32 buttons;         // requests held at this read
    u32 expect_buttons;  // after the click
    u8 expect_points;
    u16 expect_x;
};

void run_click(const std::vector<click_step>& steps, int* pauses = nullptr) {
    static int* counter;
    counter = pauses;
    touch_click click;
    for (const click_step& s : steps) {
        SCOPED_TRACE(s.ms);
        pad_state r = record_at(s.ms, s.buttons);
        click.apply(r, [] {
            if (counter) {
                ++*counter;
            }
        });
        EXPECT_EQ(r.buttons, s.expect_buttons);
        ASSERT_EQ(r.touch_count, s.expect_points);
        if (s.expect_points > 0) {
            EXPECT_EQ(r.touch[0].x, s.expect_x);
            EXPECT_EQ(r.touch[0].y, 471);
            EXPECT_EQ(r.touch[0].id, 0);
        }
    }
}

// Tab held for 30 ms: the point at once, the button from 50 to 100 ms, the
// point until 200 ms.
TEST(PadTouch, ShortClickLastsItsMinimum) {
    const u32 tab = pad_bit::touch_left, button = pad_bit::touch_button;
    run_click({
        {0, tab, 0, 1, 480},
        {30, 0, 0, 1, 480},
        {49, 0, 0, 1, 480},
        {50, 0, button, 1, 480},
        {99, 0, button, 1, 480},
        {100, 0, 0, 1, 480},
        {199, 0, 0, 1, 480},
        {200, 0, 0, 0, 0},
    });
}

TEST(PadTouch, RightHalfPausesTheMouseOncePerPress) {
    const u32 right = pad_bit::touch_right, button = pad_bit::touch_button, l1 = pad_bit::l1;
    int pauses = 0;
    run_click(
        {
            {0, right, 0, 1, 1440},
            {60, right, button, 1, 1440},
            {400, right, button, 1, 1440}, // held: no end
            {401, 0, 0, 1, 1440}, // released after the minimum: ends at once
            {500, 0, 0, 1, 1440},
            {501, 0, 0, 0, 0},
        },
        &pauses);
    EXPECT_EQ(pauses, 1);
    // Backspace with l1: a left-half click and no pause.
    pauses = 0;
    run_click({{0, right | l1, l1, 1, 480}, {60, right | l1, l1 | button, 1, 480}}, &pauses);
    EXPECT_EQ(pauses, 0);
}

TEST(PadTouch, TouchButtonWithoutPointsIsALeftClick) {
    const u32 button = pad_bit::touch_button;
    run_click({{0, button, 0, 1, 480}, {50, button, button, 1, 480}});
    // With a finger on the pad the button is the gamepad's own.
    touch_click click;
    pad_state r = record_at(0, button);
    r.add_touch(100, 100, 0);
    EXPECT_FALSE(click.apply(r, nullptr));
    EXPECT_EQ(r.buttons, button);
    EXPECT_EQ(r.touch_count, 1);
}

TEST(PadMouseAim, SpeedStyleHoldsBrieflyThenCentres) {
    mouse_look look;
    const mouse_aim_settings settings{0, 100};
    pad_state r = record_at(0);
    look.apply(r, 0, 0, settings); // first read: nothing moved
    EXPECT_EQ(r.rx, 128);
    r = record_at(10); // dt 10 ms: k = 127000 / 12000
    look.apply(r, 5, -5, settings);
    EXPECT_EQ(r.rx, 128 + 52);
    EXPECT_EQ(r.ry, 128 - 52);
    r = record_at(49); // 39 ms since the motion: held
    look.apply(r, 0, 0, settings);
    EXPECT_EQ(r.rx, 180);
    r = record_at(50); // 40 ms: left alone
    look.apply(r, 0, 0, settings);
    EXPECT_EQ(r.rx, 128);
    r = record_at(60); // a fast flick saturates
    look.apply(r, 1000, -1000, settings);
    EXPECT_EQ(r.rx, 255);
    EXPECT_EQ(r.ry, 0);
}

TEST(PadMouseAim, OffsetStyleIsClampedToItsRadius) {
    mouse_look look;
    const mouse_aim_settings settings{1, 200}; // radius 100 pixels
    pad_state r = record_at(0);
    look.apply(r, 50, 0, settings);
    EXPECT_EQ(r.rx, 128 + 63);
    EXPECT_EQ(r.ry, 128);
    r = record_at(10);
    look.apply(r, 500, 0, settings);
    EXPECT_EQ(r.rx, 255);
    r = record_at(39); // still within 40 ms of the motion: kept
    look.apply(r, 0, 0, settings);
    EXPECT_EQ(r.rx, 255);
    r = record_at(50);
    look.apply(r, 0, 0, settings);
    EXPECT_EQ(r.rx, 128);
}

} // namespace
