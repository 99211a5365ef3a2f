// The console's pad state record, as the game passes it in, and the
// controller information record.
#pragma once

#include <cstddef>
#include <type_traits>

#include "types.h"

struct pad_touch_point {
    u16 x; // 0 to 1919
    u16 y; // 0 to 942
    u8 id;
    u8 reserved[3];
};
static_assert(sizeof(pad_touch_point) == 8);

inline constexpr u8 kStickCentre = 128;
inline constexpr u32 kMaxTouchPoints = 2;
inline constexpr u16 kTouchWidth = 1920;
inline constexpr u16 kTouchHeight = 943;

struct pad_state {
    u32 buttons;
    u8 lx, ly, rx, ry;
    u8 l2, r2;
    u8 reserved0[2];
    float orientation[4]; // quaternion x, y, z, w
    float motion[6];      // acceleration and angular velocity
    u8 touch_count;
    u8 reserved1[7];
    pad_touch_point touch[kMaxTouchPoints];
    u8 connected;
    u8 reserved2[3];
    u64 timestamp_us; // the monotonic clock
    u8 extension[16];
    u8 connection_count;
    u8 reserved3[15];

    // Adds a touch point unless two are stored.
    void add_touch(u16 x, u16 y, u8 id) {
        if (touch_count < kMaxTouchPoints) {
            touch[touch_count] = {x, y, id, {}};
            ++touch_count;
        }
    }
};
static_assert(sizeof(pad_state) == 120);
static_assert(std::is_trivially_copyable_v<pad_state>);
static_assert(offsetof(pad_state, orientation) == 12);
static_assert(offsetof(pad_state, touch_count) == 52);
static_assert(offsetof(pad_state, touch) == 60);
static_assert(offsetof(pad_state, connected) == 76);
static_assert(offsetof(pad_state, timestamp_us) == 80);
static_assert(offsetof(pad_state, connection_count) == 104);

// What every read starts from.
pad_state neutral_pad_state(u64 now_us, u8 connection_count);

struct pad_controller_info {
    float touch_density; // pixels per millimetre
    u16 touch_width;
    u16 touch_height;
    u8 left_dead_zone;
    u8 right_dead_zone;
    u8 connection_type;
    u8 connection_count;
    u8 connected;
    u8 reserved[15];
};
static_assert(sizeof(pad_controller_info) == 28);
static_assert(offsetof(pad_controller_info, connected) == 12);

pad_controller_info pad_controller_information(u8 connection_count);
