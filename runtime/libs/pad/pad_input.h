// The pieces of a state read that keep time: the mouse aim, the wheel
// pulses and the synthetic touch-pad click. Each works on the record's clock
// (microseconds) passed in, so that a read is reproducible.
#pragma once

#include "pad_record.h"
#include "types.h"

struct mouse_aim_settings {
    int style;       // 0 stick by speed, 1 stick by offset
    int sensitivity; // percent, 10 to 200
};

// Mouse motion as right-stick input.
struct mouse_look {
    u64 previous_read = 0;
    u64 last_motion = 0; // 0: never moved
    s32 stick_x = 0, stick_y = 0;   // style 0
    float offset_x = 0, offset_y = 0; // style 1, in pixels

    // dx, dy: the motion since the previous read, in pixels.
    void apply(pad_state& record, float dx, float dy, mouse_aim_settings settings);
};

// One wheel direction's presses: 60 ms held, then 40 ms released.
struct wheel_pulse {
    enum : s32 { idle = 0, pressed = 1, gap = 2 };
    s32 state = idle;
    u64 until = 0;

    static constexpr u64 kPressUs = 60000;
    static constexpr u64 kGapUs = 40000;

    // Whether the binding is held at now; take() gives true when it took one
    // pending wheel step, which begins a press.
    template <typename Take>
    bool held(u64 now, Take take) {
        if (state == pressed) {
            if (now < until) {
                return true;
            }
            state = gap;
            until = now + kGapUs;
            return false;
        }
        if (state == gap) {
            if (now < until) {
                return false;
            }
            state = idle;
        }
        if (take()) {
            state = pressed;
            until = now + kPressUs;
            return true;
        }
        return false;
    }
    void reset() { state = idle, until = 0; }
};

// The synthetic touch-pad click of the touch-pad requests.
struct touch_click {
    s32 side = -1; // -1 idle, 0 left half, 1 right half
    u64 start = 0;
    u64 release = 0; // 0 while the request is held
    bool pause_called = false;

    // Turns the request bits of record.buttons into touch points and the
    // touch-pad button and removes them; calls pause_key once per press of
    // touchpad_right without l1. Returns true when the touch-pad button was
    // set by the click.
    bool apply(pad_state& record, void (*pause_key)());
};
