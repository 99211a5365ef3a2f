// The font library's entry points, as the game calls them. Handles are
// 32-bit values in 64-bit slots: libraries 0x464C0001 on, renderers
// 0x4652xxxx, fonts 0x46460000 + slot.
#pragma once

#include "types.h"

namespace font {

// Writes the game's memory record; the fourth argument is not kept.
s32 memory_init(void* record, void* address, u32 size, const void* fourth, void* fifth, void* sixth, void* seventh);
s32 memory_term(void* record);
const void* select_library_ft(u32 value);
const void* select_renderer_ft(u32 value);

s32 create_library(const void* memory, const void* selection, u64 edition, u64* out);
// Clears the game's handle in place.
s32 destroy_library(u64* handle);
s32 create_renderer(const void* memory, const void* selection, u64 edition, u64* out);
s32 destroy_renderer(u64* handle);
// The library's settings need nothing of the host: they only check the handle.
s32 library_setting(u64 library);
s32 support_external(u64 library);
s32 attach_cache(u64 library);

// The face index is the u32 at +8 of the options, when given and below 64.
s32 open_file(u64 library, const char* path, u32 mode, const void* options, u64* out);
// The face reads the game's memory in place for as long as the font is open.
s32 open_memory(u64 library, const void* data, u32 size, const void* options, u64* out);
// The system set: the host fonts of KW_SYSTEM_FONT, or the usual host paths.
s32 open_set(u64 library, u32 set, u32 mode, const void* options, u64* out);
s32 close_font(u64 font);
s32 bind_renderer(u64 font, u64 renderer);

s32 scale_pixel(u64 font, float width, float height);
// The mode is only traced.
s32 effect_weight(u64 font, u32 mode, float weight_x, float weight_y);
s32 horizontal_layout(u64 font, void* layout);

void surface_init(void* surface, void* buffer, s32 row_bytes, s32 pixel_bytes, s32 width, s32 height);
// Draws one character with the pen at (x, y), y the top of the line.
s32 render_char(u64 font, u32 code, void* surface, float x, float y, void* metrics, void* result);

} // namespace font
