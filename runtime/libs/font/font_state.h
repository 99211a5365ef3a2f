// The font library's own state: the font slots, the one FreeType library
// and the counters, all under one lock (FreeType is not thread-safe across
// faces of one library).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "types.h"

namespace font {

constexpr u64 kLibraryBase = 0x464C0000;
constexpr u64 kRendererBase = 0x46520000;
constexpr u64 kFontBase = 0x46460000;
constexpr int kFontSlots = 256;
constexpr int kFacesPerFont = 4;
constexpr std::size_t kDescriptionBytes = 96; // 95 characters and the terminator

// FreeType's load flags for drawing: no hinting, no embedded bitmaps.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
static_assert(kLoadFlags == 10);

using font_bytes = std::shared_ptr<const std::vector<u8>>;

struct font_face {
    FT_Face face = nullptr;
    font_bytes bytes; // null when the face reads the game's memory
};

struct font_slot {
    bool in_use = false;
    u64 library = 0;
    u64 renderer = 0; // 0: none bound
    font_face faces[kFacesPerFont];
    int face_count = 0;
    float scale_width = 16.0f; // pixels
    float scale_height = 16.0f;
    float weight_x = 1.0f;
    float weight_y = 1.0f;
    char description[kDescriptionBytes] = {};
};

struct font_state {
    std::mutex lock;
    FT_Library ft = nullptr; // made by the first library created
    font_slot slots[kFontSlots];
    std::size_t libraries = 0;
    std::size_t renderers = 0;
    std::size_t glyphs_rendered = 0;
    std::size_t glyphs_missing = 0;
    std::size_t failures = 0;
};

font_state& fonts();

// KW_FONT_TRACE, read once: on when set, non-empty and not starting with '0'.
bool font_trace();

// Under the lock: the library handle names one created so far.
bool library_valid(const font_state& s, u64 handle);
inline bool renderer_valid(u64 handle) { return handle >> 16 == kRendererBase >> 16; }
// Under the lock: the open font of a handle, or null.
font_slot* find_font(font_state& s, u64 handle);
inline u64 font_handle(int slot) { return kFontBase + static_cast<u64>(slot); }

// Sizes the face to the pixel scale (26.6 at 72 dpi).
FT_Error size_face(FT_Face face, float width, float height);

// Releases the slot's faces and the memory the runtime owns for them.
void release_slot(font_slot& slot);

} // namespace font
