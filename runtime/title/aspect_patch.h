// Displays wider than 16:9: the game's hard-coded 16:9 camera aspects are
// replaced in its code, and its layout camera set-up is hooked to use the
// wider aspect too.
#pragma once

#include "types.h"

constexpr u32 kAspect16x9Bits = 0x3FE38E39; // 1.7777778f
constexpr u64 kAspectStubBytes = 44;

extern "C" {
// "W:H" or "WxH" -> W / H; 0 when missing, malformed or either number is 0.
float runtime_aspect_parse(const char* text);
// Replaces the 16:9 immediates of register and displaced-memory moves.
unsigned runtime_aspect_set_cameras(u8* code, u64 length, float aspect);
// 1 when the layout camera hook went in (stub at the page's start).
int runtime_aspect_hook_layouts(u8* code, u64 length, u8* page, u64 page_size, float aspect);
// Reads KW_SCENE_SIZE or KW_ASPECT; patches and prints only when wider than
// 16:9. Returns the constants replaced plus the hook.
unsigned runtime_aspect_install(u8* code, u64 length, u8* page, u64 page_size);
}
