// The records the font library shares with the game, byte for byte as the
// console lays them out (little-endian).
#pragma once

#include <cstddef>
#include <type_traits>

#include "types.h"

// What sceFontSelectLibraryFt and sceFontSelectRendererFt hand out.
struct font_selection {
    u32 tag; // 0x46540001 library, 0x46540002 renderer
    u32 reserved[3];
};
static_assert(sizeof(font_selection) == 16);

// The game's memory description; the library keeps none of it.
struct font_memory_record {
    u16 tag; // 0x0F00
    u16 reserved0;
    u32 size;
    u64 address;
    u64 fifth;   // the allocator's object
    u64 sixth;   // its destroy callback
    u64 seventh; // the callback's argument
    u8 reserved1[24];
};
static_assert(sizeof(font_memory_record) == 64);

// A surface of the game's, in pixels; the scissor is [left, right) x [top, bottom).
struct font_surface {
    u64 buffer;
    s32 row_bytes;
    u8 pixel_bytes; // 1 or 4
    u8 reserved0[3];
    u32 width;
    u32 height;
    u32 scissor_left;
    u32 scissor_top;
    u32 scissor_right;
    u32 scissor_bottom;
    u8 reserved1[88];
};
static_assert(sizeof(font_surface) == 128);
static_assert(offsetof(font_surface, pixel_bytes) == 12 && offsetof(font_surface, scissor_left) == 24);

// A loaded glyph's metrics in pixels, as FreeType gives them.
struct font_glyph_metrics {
    float width;
    float height;
    float horizontal_bearing_x;
    float horizontal_bearing_y;
    float horizontal_advance;
    float vertical_bearing_x;
    float vertical_bearing_y;
    float vertical_advance;
};
static_assert(sizeof(font_glyph_metrics) == 32);

// What one drawn glyph wrote, and where its image lies against the pen.
struct font_glyph_result {
    u64 reserved0;
    u64 first_pixel; // address of the rectangle's first pixel
    u32 row_bytes;
    u8 pixel_bytes;
    u8 reserved1[3];
    u32 x;
    u32 y;
    u32 width;
    u32 height;
    float image_bearing_x;
    float image_bearing_y;
    float advance;
    float advance_with_image; // the pen's advance or the image's right edge, whichever is further
    u32 image_width;
    u32 image_height;
};
static_assert(sizeof(font_glyph_result) == 64);
static_assert(offsetof(font_glyph_result, x) == 24 && offsetof(font_glyph_result, image_bearing_x) == 40);

// A font's line measures in pixels.
struct font_horizontal_layout {
    float ascender;
    float line_height;
    float bold_extra; // the height emboldening adds
};
static_assert(sizeof(font_horizontal_layout) == 12);

static_assert(std::is_trivially_copyable_v<font_surface> && std::is_trivially_copyable_v<font_glyph_result>);
