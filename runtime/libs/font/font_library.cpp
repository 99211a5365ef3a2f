// Libraries, renderers, the game's records, and a font's scale, weight and
// line layout.
#include <cstdio>

#include "console_error.h"
#include "font_entries.h"
#include "font_records.h"
#include "font_state.h"
#include "guest_access.h"

namespace font {

namespace {

// Hands out and checks library and renderer handles, fills the records that live in the game's
// memory, and keeps each open font's scale and weight. The calls that touch shared state work on
// the one font_state from fonts() and hold its lock while they do. The first successful
// create_library starts FreeType for all later ones. scale_pixel and effect_weight only store
// numbers in the font's slot; horizontal_layout applies them when it measures the first face.
constexpr font_selection kLibrarySelection{0x46540001, {}};
constexpr font_selection kRendererSelection{0x46540002, {}};
// The handles' low half counts from 1; past this many there is no handle left.
constexpr std::size_t kMaxLibraries = 0xFFFF;
constexpr float kMaxScale = 4096.0f;

// The arguments every creation checks, in the console's order.
s32 creation_arguments(const void* memory, const void* selection, const u64* out) {
    // Tested first, so a call with neither a memory record nor an out-pointer gets
    // kFontNoMemoryRecord.
    if (!memory) {
        return kFontNoMemoryRecord;
    }
    return selection && out ? kConsoleOk : kFontBadArgument;
}

// Both ends are excluded and NaN fails the comparisons, so 0, 4 and NaN are all out of range.
bool weight_in_range(float weight) { return weight > 0.0f && weight < 4.0f; }

// The slot of an open font; the lock must be held.
s32 with_font(font_state& s, u64 handle, font_slot** slot) {
    *slot = find_font(s, handle);
    // close_font releases slots under the same lock, so the pointer must not be used after the
    // lock is dropped.
    return *slot ? kConsoleOk : kFontBadFont;
}

} // namespace

s32 memory_init(void* record, void* address, u32 size, const void*, void* fifth, void* sixth, void* seventh) {
    font_memory_record r{};
    r.tag = 0x0F00;
    r.size = size;
    r.address = reinterpret_cast<u64>(address);
    r.fifth = reinterpret_cast<u64>(fifth);
    r.sixth = reinterpret_cast<u64>(sixth);
    r.seventh = reinterpret_cast<u64>(seventh);
    // The record is built locally and stored in one go; a null record or a refused store gives
    // kFontBadArgument.
    return record && guest_store(static_cast<font_memory_record*>(record), r) ? kConsoleOk : kFontBadArgument;
}

// Nothing to release: memory_init only writes the game's record and keeps no state of its own.
s32 memory_term(void*) { return kConsoleOk; }

const void* select_library_ft(u32) { return &kLibrarySelection; }
const void* select_renderer_ft(u32) { return &kRendererSelection; }

s32 create_library(const void* memory, const void* selection, u64, u64* out) {
    if (const s32 status = creation_arguments(memory, selection, out)) {
        return status;
    }
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    // Runs only while s.ft is null; the reset after a failure lets the next call try again.
    if (!s.ft && FT_Init_FreeType(&s.ft) != 0) {
        s.ft = nullptr;
        std::fprintf(stderr, "Runtime: FreeType initialization failed\n");
        return kFontNoFreeType;
    }
    if (s.libraries >= kMaxLibraries) {
        return kFontBadLibrary;
    }
    // The count before this call picks the number: 0 gives kLibraryBase + 1, 2 gives kLibraryBase
    // + 3.
    const u64 handle = kLibraryBase + 1 + s.libraries;
    if (!guest_store(out, handle)) {
        return kFontBadArgument;
    }
    // Counted only after the store succeeded, so a refused out-pointer uses up no handle.
    ++s.libraries;
    std::printf("Runtime: font library %llx created (FreeType %d.%d.%d)\n", static_cast<unsigned long long>(handle),
                FREETYPE_MAJOR, FREETYPE_MINOR, FREETYPE_PATCH);
    return kConsoleOk;
}

s32 destroy_library(u64* handle) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    // The null test must come first because the next one reads the handle. The count and s.ft stay
    // untouched, so a destroyed library's number is not handed out again.
    if (!handle || !library_valid(s, *handle) || !guest_store(handle, u64{0})) {
        return kFontBadLibrary;
    }
    return kConsoleOk;
}

s32 create_renderer(const void* memory, const void* selection, u64, u64* out) {
    if (const s32 status = creation_arguments(memory, selection, out)) {
        return status;
    }
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    // Any value of the renderer range is accepted, so the count wraps inside it.
    const u64 handle = kRendererBase + 1 + s.renderers % 0xFFFF;
    if (!guest_store(out, handle)) {
        return kFontBadArgument;
    }
    ++s.renderers;
    return kConsoleOk;
}

s32 destroy_renderer(u64* handle) {
    // Takes no lock, as the check needs only the handle's value and no shared state changes.
    if (!handle || !renderer_valid(*handle) || !guest_store(handle, u64{0})) {
        return kFontBadRenderer;
    }
    return kConsoleOk;
}

s32 library_setting(u64 library) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    return library_valid(s, library) ? kConsoleOk : kFontBadLibrary;
}

s32 support_external(u64 library) { return library_setting(library); }
s32 attach_cache(u64 library) { return library_setting(library); }

s32 bind_renderer(u64 font, u64 renderer) {
    if (!renderer_valid(renderer)) {
        return kFontBadRenderer;
    }
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    font_slot* slot = nullptr;
    if (const s32 status = with_font(s, font, &slot)) {
        return status;
    }
    slot->renderer = renderer;
    return kConsoleOk;
}

s32 scale_pixel(u64 font, float width, float height) {
    const bool trace = font_trace();
    // Traced before the range check, so refused requests show up as well.
    if (trace) {
        std::printf("Font trace: %llx scale request %f x %f px\n", static_cast<unsigned long long>(font), width,
                    height);
    }
    // Written so that NaN is out of range too.
    if (!(width > 0.0f && width <= kMaxScale && height > 0.0f && height <= kMaxScale)) {
        return kFontBadArgument;
    }
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    font_slot* slot = nullptr;
    if (const s32 status = with_font(s, font, &slot)) {
        return status;
    }
    slot->scale_width = width;
    slot->scale_height = height;
    if (trace) {
        std::printf("Font trace: %llx scale %.2f x %.2f px\n", static_cast<unsigned long long>(font), width, height);
    }
    return kConsoleOk;
}

s32 effect_weight(u64 font, u32 mode, float weight_x, float weight_y) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    font_slot* slot = nullptr;
    if (const s32 status = with_font(s, font, &slot)) {
        return status;
    }
    // A weight out of range becomes 1.0 instead of failing the call, each axis on its own: 5.0 and
    // 1.5 are stored as 1.0 and 1.5.
    slot->weight_x = weight_in_range(weight_x) ? weight_x : 1.0f;
    slot->weight_y = weight_in_range(weight_y) ? weight_y : 1.0f;
    if (font_trace()) {
        std::printf("Font trace: %llx weight %.3f x %.3f mode %u\n", static_cast<unsigned long long>(font),
                    slot->weight_x, slot->weight_y, mode);
    }
    return kConsoleOk;
}

s32 horizontal_layout(u64 font, void* layout) {
    if (!layout) {
        return kFontBadArgument;
    }
    auto* out = static_cast<font_horizontal_layout*>(layout);
    font_horizontal_layout measures{};
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    font_slot* slot = nullptr;
    s32 status = with_font(s, font, &slot);
    if (status == kConsoleOk) {
        FT_Face face = slot->faces[0].face;
        // The face must be sized before its metrics are read, since scale_pixel leaves the
        // FreeType face alone.
        if (size_face(face, slot->scale_width, slot->scale_height) != 0) {
            status = kFontDataRejected;
        } else {
            // FreeType gives these metrics in 64ths of a pixel: 1216 becomes 19.0.
            measures.ascender = static_cast<float>(face->size->metrics.ascender) / 64.0f;
            measures.line_height = static_cast<float>(face->size->metrics.height) / 64.0f;
            // Weight 1.25 at height 32 adds 8 pixels; weights of 1 or less add nothing.
            measures.bold_extra = slot->weight_y > 1.0f ? (slot->weight_y - 1.0f) * slot->scale_height : 0.0f;
        }
    }
    // Written even after a failure, so the game then reads zeros; a refused store replaces the
    // earlier status.
    if (!guest_store(out, measures)) {
        return kFontBadArgument;
    }
    return status;
}

void surface_init(void* surface, void* buffer, s32 row_bytes, s32 pixel_bytes, s32 width, s32 height) {
    if (!surface) {
        return;
    }
    font_surface r{};
    r.buffer = reinterpret_cast<u64>(buffer);
    r.row_bytes = row_bytes;
    r.pixel_bytes = static_cast<u8>(pixel_bytes);
    // A negative size becomes 0 here, where a plain cast would make it a huge unsigned one.
    r.width = width > 0 ? static_cast<u32>(width) : 0;
    r.height = height > 0 ? static_cast<u32>(height) : 0;
    // The scissor's right and bottom edges start at the full surface size.
    r.scissor_right = r.width;
    r.scissor_bottom = r.height;
    guest_store(static_cast<font_surface*>(surface), r);
}

} // namespace font
