// The neutral records, the mouse aim and the synthetic touch-pad click.
#include "pad_input.h"

#include <algorithm>
#include <cmath>

#include "pad_maps.h"

// Builds the record of an untouched pad and changes it by inputs that need memory between reads.
// mouse_look::apply writes the right stick, touch_click::apply the touch points and the touch-pad
// button; both take their time from record.timestamp_us, so the record has to be stamped first. A
// connection count of 0, before any gamepad, is reported as 1.
pad_state neutral_pad_state(u64 now_us, u8 connection_count) {
    pad_state record{};
    record.lx = record.ly = record.rx = record.ry = kStickCentre;
    record.orientation[3] = 1.0f;
    record.connected = 1;
    record.timestamp_us = now_us;
    record.connection_count = connection_count == 0 ? 1 : connection_count;
    return record;
}

pad_controller_info pad_controller_information(u8 connection_count) {
    pad_controller_info info{};
    info.touch_density = 44.86f;
    info.touch_width = kTouchWidth;
    info.touch_height = kTouchHeight;
    info.left_dead_zone = 2;
    info.right_dead_zone = 2;
    info.connection_type = 0;
    info.connection_count = connection_count == 0 ? 1 : connection_count;
    info.connected = 1;
    return info;
}

namespace {

// A motion keeps steering this long after the mouse stopped.
constexpr u64 kLookHoldUs = 40000;

u8 stick_byte(int value) { return static_cast<u8>(std::clamp(value, 0, 255)); }

} // namespace

void mouse_look::apply(pad_state& record, float dx, float dy, mouse_aim_settings settings) {
    const u64 now = record.timestamp_us;
    const double s = settings.sensitivity / 100.0;
    const bool moved = dx != 0.0f || dy != 0.0f;
    // Before the first motion the mouse counts as long idle, so the stick stays as the devices
    // left it.
    const u64 since_motion = last_motion == 0 ? UINT64_MAX : now - last_motion;
    const u64 since_read = now - previous_read;
    previous_read = now;
    if (settings.style == 0) {
        if (moved) {
            const double dt = static_cast<double>(std::clamp<u64>(since_read, 1000, 50000));
            // At 100 percent, 1.2 pixels per millisecond is full deflection: with dt = 16000, k is
            // about 6.6, so 10 pixels give 66 steps from the centre and 19.2 or more give 127.
            const double k = s * 127000.0 / (dt * 1.2);
            const auto speed = [k](float d) {
                const double v = d * k;
                return v > 127.0 ? 127 : v < -128.0 ? -128 : static_cast<s32>(v);
            };
            stick_x = speed(dx);
            stick_y = speed(dy);
            last_motion = now;
        } else if (since_motion >= kLookHoldUs) {
            return;
        }
        record.rx = stick_byte(kStickCentre + stick_x);
        record.ry = stick_byte(kStickCentre + stick_y);
        return;
    }
    // The offset stays inside this circle, 200 pixels at 100 percent: (300, 400) has length 500
    // and becomes (120, 160), which moves the stick by 76 and 101.
    const double radius = 200.0 / s;
    if (!moved && since_motion >= kLookHoldUs) {
        offset_x = offset_y = 0.0f;
    }
    double x = offset_x + dx, y = offset_y + dy;
    const double length = std::sqrt(x * x + y * y);
    if (length > radius) {
        x *= radius / length;
        y *= radius / length;
    }
    offset_x = static_cast<float>(x);
    offset_y = static_cast<float>(y);
    if (moved) {
        last_motion = now;
    }
    if (offset_x != 0.0f || offset_y != 0.0f) {
        record.rx = static_cast<u8>(kStickCentre + static_cast<int>(127.0 * offset_x / radius));
        record.ry = static_cast<u8>(kStickCentre + static_cast<int>(127.0 * offset_y / radius));
    }
}

namespace {

constexpr u64 kClickMinimumUs = 100000; // a click lasts at least this long
constexpr u64 kClickButtonDelayUs = 50000;
constexpr u64 kClickTailUs = 100000; // the point stays this long after the end
constexpr u16 kClickLeftX = 480;
constexpr u16 kClickRightX = 1440;
constexpr u16 kClickY = 471;

} // namespace

bool touch_click::apply(pad_state& record, void (*pause_key)()) {
    const u64 now = record.timestamp_us;
    u32& buttons = record.buttons;
    const bool l1 = (buttons & pad_bit::l1) != 0;
    // Has to run before the request bits are removed below. pause_called makes one call of a held
    // button; a release or l1 arms it again.
    if ((buttons & pad_bit::touch_right) && !l1) {
        if (!pause_called && pause_key) {
            pause_key();
        }
        pause_called = true;
    } else {
        pause_called = false;
    }
    const u32 requests = buttons & pad_bit::touch_requests;
    buttons &= ~pad_bit::touch_requests;
    s32 request = -1;
    // A touch-pad button without a finger has no position, so it becomes a left-half click; with a
    // finger it passes through.
    if ((buttons & pad_bit::touch_button) && record.touch_count == 0) {
        buttons &= ~pad_bit::touch_button;
        request = 0;
    } else if (requests & pad_bit::touch_left) {
        request = 0;
    } else if (requests & pad_bit::touch_right) {
        request = l1 ? 0 : 1;
    }
    u64 end = 0;
    if (request >= 0) {
        // A held request keeps its side and start; one that arrives after a release begins a new
        // click.
        if (side < 0 || release != 0) {
            side = request;
            start = now;
            release = 0;
        }
    } else if (side >= 0) {
        if (release == 0) {
            release = now;
        }
        // Pressed at 1000000 and released at 1020000, end is 1100000: the button is set from
        // 1050000 until then, and the point goes at 1200000.
        end = std::max(start + kClickMinimumUs, release);
        if (now >= end + kClickTailUs) {
            side = -1;
        }
    }
    if (side < 0) {
        return false;
    }
    record.add_touch(side == 0 ? kClickLeftX : kClickRightX, kClickY, record.touch_count);
    const bool held = release == 0;
    if (now >= start + kClickButtonDelayUs && (held || now < end)) {
        buttons |= pad_bit::touch_button;
        return true;
    }
    return false;
}
