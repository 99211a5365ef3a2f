// The loaded game's image block: one mapping that holds the image, the
// instruction rewrite's stub area and the two patch pages, so that code in
// the image reaches every stub and patch with a 32-bit displacement.
#pragma once

#include "types.h"

// value rounded up to a whole number of granules (any granule above 0).
inline u64 round_up(u64 value, u64 granule) { return (value + granule - 1) / granule * granule; }

struct image_block {
    u8* image = nullptr;
    u8* stub_area = nullptr;
    u64 stub_bytes = 0; // the stub area, whole pages
    u8* label_page = nullptr;
    u8* aspect_page = nullptr;
    u64 size = 0; // the whole block
};

// Maps a read+write block for an image of image_size bytes and a stub area of
// stub_bytes, laid out as image | stubs | label-wait page | aspect page, each
// part starting on a page. It comes from the low window, or from anywhere
// when the window is full. Returns null, or "mmap failed".
const char* image_block_map(u64 image_size, u64 stub_bytes, u64 page_size, image_block* out);

// A read+write or other mapping from the low window, else from anywhere; null
// when neither can be had.
void* low_or_any_map(u64 bytes, int protection);

// Unmaps the block and empties the record.
void image_block_release(image_block* block);
