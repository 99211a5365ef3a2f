/*
 * Keeps the font library's single shared state and turns handles into entries of it. A handle is a
 * base plus a number, checked against what has been created before a slot is handed out; callers
 * hold the state's lock from lookup until they are done with the slot.
 */
#include "font_state.h"

#include <cmath>
#include <cstdlib>

namespace font {

font_state& fonts() {
    static font_state state;
    return state;
}

bool font_trace() {
    static const bool on = [] {
        const char* value = std::getenv("KW_FONT_TRACE");
        return value && value[0] != '\0' && value[0] != '0';
    }();
    return on;
}

bool library_valid(const font_state& s, u64 handle) {
    const u64 number = handle & 0xFFFF;
    // Numbers start at 1: with two libraries created, 0x464C0001 and 0x464C0002 are valid and
    // 0x464C0000 is not.
    return handle >> 16 == kLibraryBase >> 16 && number >= 1 && number <= s.libraries;
}

font_slot* find_font(font_state& s, u64 handle) {
    if (handle < kFontBase || handle >= kFontBase + kFontSlots) {
        return nullptr;
    }
    font_slot& slot = s.slots[handle - kFontBase];
    return slot.in_use ? &slot : nullptr;
}

FT_Error size_face(FT_Face face, float width, float height) {
    return FT_Set_Char_Size(face, std::lround(width * 64.0f), std::lround(height * 64.0f), 72, 72);
}

void release_slot(font_slot& slot) {
    // FreeType reads a memory face's bytes until the face is closed, so the faces go first and the
    // reset drops the shared bytes after them.
    for (int i = 0; i < slot.face_count; ++i) {
        FT_Done_Face(slot.faces[i].face);
    }
    slot = font_slot{};
}

} // namespace font
