// The console's button names and the two button maps: which SDL gamepad
// buttons, and which keys and mouse buttons, hold which console bits.
#pragma once

#include <cstddef>
#include <string>

#include "types.h"

// Console button bits as the game sees them.
namespace pad_bit {
inline constexpr u32 l3 = 0x2;
inline constexpr u32 r3 = 0x4;
inline constexpr u32 options = 0x8;
inline constexpr u32 up = 0x10;
inline constexpr u32 right = 0x20;
inline constexpr u32 down = 0x40;
inline constexpr u32 left = 0x80;
inline constexpr u32 l2 = 0x100;
inline constexpr u32 r2 = 0x200;
inline constexpr u32 l1 = 0x400;
inline constexpr u32 r1 = 0x800;
inline constexpr u32 triangle = 0x1000;
inline constexpr u32 circle = 0x2000;
inline constexpr u32 cross = 0x4000;
inline constexpr u32 square = 0x8000;
inline constexpr u32 touch_button = 0x100000;
// Requests inside the library, never returned to the game as they are: the
// keyboard's stick directions and the synthetic touch-pad clicks.
inline constexpr u32 move_up = 0x10000;
inline constexpr u32 move_down = 0x20000;
inline constexpr u32 move_left = 0x40000;
inline constexpr u32 move_right = 0x80000;
inline constexpr u32 look_up = 0x200000;
inline constexpr u32 look_down = 0x400000;
inline constexpr u32 look_left = 0x800000;
inline constexpr u32 look_right = 0x1000000;
inline constexpr u32 touch_left = 0x40000000;
inline constexpr u32 touch_right = 0x80000000;
// The move and look directions (bits 16 to 19 and 21 to 24).
inline constexpr u32 directions = 0x01EF0000;
inline constexpr u32 touch_requests = touch_left | touch_right;
} // namespace pad_bit

struct pad_name {
    const char* name;
    u32 bits;
};

// The 26 button names, in the order the keyboard map lists its defaults.
extern const pad_name kPadNames[26];

// Mouse sources of the keyboard map, above every scancode.
namespace mouse_code {
inline constexpr s32 left = 0x10000;
inline constexpr s32 right = 0x10001;
inline constexpr s32 middle = 0x10002;
inline constexpr s32 back = 0x10003;
inline constexpr s32 forward = 0x10004;
inline constexpr s32 wheel_up = 0x10005;
inline constexpr s32 wheel_down = 0x10006;
} // namespace mouse_code

struct mouse_name {
    const char* name;
    s32 code;
    u32 state_bit; // SDL's mouse button state bit; 0 for the wheel
};
extern const mouse_name kMouseNames[7];

struct button_binding {
    s32 source; // SDL gamepad button, scancode or mouse code
    u32 bits;
};

inline constexpr std::size_t kMaxBindings = 48;

struct button_map {
    button_binding entries[kMaxBindings];
    u64 count;

    // Replaces every binding of exactly these bits with one from source, or
    // only removes them for a negative source.
    void bind(u32 bits, s32 source);
};

enum class map_kind { gamepad, keyboard };

button_map default_pad_map();
button_map default_key_map();

// Applies a map text ("button=source,...", cut to 1023 characters) to map:
// the number of bindings changed; each ignored item adds its report line
// to messages.
int apply_map_text(button_map& map, map_kind kind, const char* text, std::string& messages);

// The bits of a button name, without regard to case (the last matching row);
// 0 for a name outside the table.
u32 pad_bits_of(const char* name);
