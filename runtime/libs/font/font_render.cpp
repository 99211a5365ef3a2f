// One character drawn into the game's surface: the glyph comes from the
// font's first face that has it, is placed with sub-pixel precision against
// the first face's baseline, emboldened by the font's weight, and written
// clipped to the surface and its scissor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <ft2build.h>
#include FT_OUTLINE_H

#include "console_error.h"
#include "font_entries.h"
#include "font_records.h"
#include "font_state.h"
#include "guest_access.h"

namespace font {

namespace {

// Both limits count over the whole run and are shared by all fonts, so a busy game cannot flood
// the log.
constexpr std::size_t kTracedGlyphs = 399;
constexpr std::size_t kTracedFailures = 100;
// Pen positions beyond this many pixels are all equally off any surface.
constexpr double kPenLimit = 1099511627776.0; // 2^40

// Casting a double outside the s64 range is undefined, so the value is clamped first. 2^40 also
// leaves ample room to add bitmap offsets afterwards. NaN would pass through clamp; render_checked
// turns it away earlier.
s64 whole(double value) { return static_cast<s64>(std::clamp(value, -kPenLimit, kPenLimit)); }

bool surface_usable(const font_surface& s) {
    // Read as signed, a width or height of 0 or of 0x80000000 and up is refused. row_bytes must be
    // positive because write_pixels converts it to u64.
    return s.buffer != 0 && static_cast<s32>(s.width) > 0 && static_cast<s32>(s.height) > 0 && s.row_bytes > 0 &&
           (s.pixel_bytes == 1 || s.pixel_bytes == 4);
}

// The coverage of one bitmap pixel; a 1-bit bitmap covers all or nothing.
u8 coverage(const FT_Bitmap& bitmap, const u8* row, unsigned column) {
    if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
        // The leftmost pixel sits in the highest bit: column 10 reads byte 1 with mask 0x80 >> 2 =
        // 0x20.
        return row[column >> 3] & (0x80u >> (column & 7)) ? 0xFF : 0;
    }
    return row[column];
}

// The glyph of the code point loaded, emboldened and rendered in the face's
// slot, placed for the pen at (x, baseline); false when it cannot be.
bool load_glyph(const font_slot& font, FT_Face face, FT_UInt index, float x, float baseline) {
    // The face may be a fallback, while render_locked has sized only the first face, so the size
    // is set here as well.
    if (size_face(face, font.scale_width, font.scale_height) != 0) {
        return false;
    }
    // Only the fraction of the pen goes into the outline; render_locked adds the whole pixels back
    // when it places the bitmap. FreeType's y axis points up and the surface's down, hence the
    // minus. For x = 10.25 and baseline = 20.5 the delta is (16, -32) in 1/64 pixels: a quarter
    // pixel right, half a pixel down.
    const float fx = std::floor(x), fy = std::floor(baseline);
    FT_Vector delta{std::lround((x - fx) * 64.0f), std::lround(-(baseline - fy) * 64.0f)};
    FT_Set_Transform(face, nullptr, &delta);
    const FT_Error loaded = FT_Load_Glyph(face, index, kLoadFlags);
    // The transform stays with the face until replaced, so it is cleared even when the load
    // failed; otherwise a later load from this face would be shifted too.
    FT_Set_Transform(face, nullptr, nullptr);
    if (loaded != 0) {
        return false;
    }
    FT_GlyphSlot glyph = face->glyph;
    if (glyph->format == FT_GLYPH_FORMAT_OUTLINE && (font.weight_x > 1.0f || font.weight_y > 1.0f)) {
        // The strength is the weight's excess over 1 as a share of the scale, in 1/64 pixels:
        // weight 1.05 at scale 16 gives 0.05 * 16 * 64 = 51.2, rounded to 51. It has to happen
        // before rendering, which turns the outline into a bitmap.
        FT_Outline_EmboldenXY(&glyph->outline, std::lround((font.weight_x - 1.0f) * font.scale_width * 64.0f),
                              std::lround((font.weight_y - 1.0f) * font.scale_height * 64.0f));
    }
    if (FT_Render_Glyph(glyph, FT_RENDER_MODE_NORMAL) != 0) {
        return false;
    }
    const unsigned char mode = glyph->bitmap.pixel_mode;
    // Only the two modes coverage() reads are accepted. A glyph without rows, such as a space,
    // still succeeds: nothing gets written, but its advance is reported.
    return mode == FT_PIXEL_MODE_GRAY || mode == FT_PIXEL_MODE_MONO || glyph->bitmap.rows == 0;
}

struct placed {
    s64 x0, x1, y0, y1; // the written pixels: [x0, x1) x [y0, y1)
    // May lie off the surface, even at negative positions; write_pixels subtracts it to find the
    // bitmap's column and row.
    s64 left, top;      // the bitmap's top-left pixel on the surface
};

// Clips the bitmap at (left, top) to the surface and its scissor.
placed clip(const font_surface& s, s64 left, s64 top, const FT_Bitmap& bitmap) {
    placed p{};
    p.left = left;
    p.top = top;
    // With a width of 100, a scissor from 10 to 50 and a 12-pixel bitmap at left = 45, this gives
    // x0 = 45 and x1 = min(50, 57) = 50. The lower bounds cannot go negative, since the scissor
    // side is unsigned, and write_pixels' casts to u64 rely on that. A bitmap wholly outside
    // yields x1 <= x0 or y1 <= y0, which callers must test for.
    p.x0 = std::max<s64>(std::min(s.scissor_left, s.width), left);
    p.x1 = std::min<s64>(std::min(s.scissor_right, s.width), left + bitmap.width);
    p.y0 = std::max<s64>(std::min(s.scissor_top, s.height), top);
    p.y1 = std::min<s64>(std::min(s.scissor_bottom, s.height), top + bitmap.rows);
    return p;
}

// Overwrites the clipped pixels with the bitmap's coverage; false when the
// game's buffer does not hold them.
bool write_pixels(const font_surface& s, const placed& p, const FT_Bitmap& bitmap) {
    if (p.x1 <= p.x0 || p.y1 <= p.y0) {
        return true;
    }
    const u64 row_bytes = static_cast<u64>(s.row_bytes);
    // One range spans from the first written byte to just past the last, gaps between rows
    // included. For x 45 to 50, y 2 to 4, 400 bytes a row and 4 per pixel: first = 800 + 180 =
    // 980, end = 1200 + 200 = 1400.
    const u64 first = static_cast<u64>(p.y0) * row_bytes + static_cast<u64>(p.x0) * s.pixel_bytes;
    const u64 end = static_cast<u64>(p.y1 - 1) * row_bytes + static_cast<u64>(p.x1) * s.pixel_bytes;
    // The wrap test comes first so that the addresses formed from the buffer below cannot
    // overflow. Nothing is written unless the whole range passes.
    if (s.buffer > UINT64_MAX - end || !guest_writable(reinterpret_cast<void*>(s.buffer + first), end - first)) {
        return false;
    }
    const int pitch = bitmap.pitch;
    const u8* top_row = bitmap.buffer;
    // With a negative pitch the top row is the last one in memory: 3 rows at pitch -8 start at
    // buffer + 16, and adding the pitch then walks down the image.
    if (pitch < 0) {
        top_row -= static_cast<std::ptrdiff_t>(bitmap.rows - 1) * pitch;
    }
    for (s64 py = p.y0; py < p.y1; ++py) {
        const u8* source = top_row + static_cast<std::ptrdiff_t>(py - p.top) * pitch;
        u8* target = reinterpret_cast<u8*>(s.buffer + static_cast<u64>(py) * row_bytes);
        for (s64 px = p.x0; px < p.x1; ++px) {
            const u8 v = coverage(bitmap, source, static_cast<unsigned>(px - p.left));
            if (s.pixel_bytes == 1) {
                target[px] = v;
            } else {
                // The coverage fills all four bytes, so 0x80 becomes 0x80808080 and channel order
                // does not matter. memcpy avoids assuming that the game's buffer is aligned.
                const u32 all = v * 0x01010101u;
                std::memcpy(target + px * 4, &all, sizeof all);
            }
        }
    }
    return true;
}

// The glyph's image measured against the pen, rounded out to whole pixels.
void measure(font_glyph_result& r, const font_glyph_metrics& m, float x, float baseline) {
    // For x = 10.25, bearing 1.5, width 6 and advance 8: bx = 11.75, pen_end = ceil(18.25) = 19
    // and image_end = ceil(17.75) = 18. That gives a bearing of 11 - 10.25 = 0.75, an advance of
    // 8.75 and an image width of 18 - 11 = 7.
    const float bx = x + m.horizontal_bearing_x;
    const float by = baseline + m.horizontal_bearing_y;
    const float pen_end = std::ceil(x + m.horizontal_advance);
    const float image_end = std::ceil(bx + m.width);
    r.image_bearing_x = std::floor(bx) - x;
    r.image_bearing_y = std::ceil(by) - baseline;
    r.advance = pen_end - x;
    r.advance_with_image = std::max(pen_end, image_end) - x;
    r.image_width = static_cast<u32>(std::max(image_end - std::floor(bx), 0.0f));
    r.image_height = static_cast<u32>(std::max(std::ceil(by) - std::floor(by - m.height), 0.0f));
}

// Everything after the argument checks, under the lock.
s32 render_locked(font_state& s, u64 handle, u32 code, const font_surface& surface, float x, float y,
                  font_glyph_metrics& m, font_glyph_result& r) {
    // The caller holds s.lock, which guards both the slots and the FreeType faces used here. m and
    // r are local to render_checked, which passes them on to the game only if this succeeds.
    font_slot* font = find_font(s, handle);
    if (!font) {
        return kFontBadFont;
    }
    if (font->renderer == 0) {
        return kFontNoRenderer;
    }
    FT_Face face = nullptr;
    FT_UInt index = 0;
    // FreeType returns index 0 for a character the face lacks. The loop stops before moving on
    // from a match, so face and index belong together.
    for (int i = 0; i < font->face_count && index == 0; ++i) {
        face = font->faces[i].face;
        index = FT_Get_Char_Index(face, code);
    }
    FT_Face first = font->faces[0].face;
    if (index == 0 || size_face(first, font->scale_width, font->scale_height) != 0) {
        ++s.glyphs_missing;
        return kFontNoGlyph;
    }
    // y is the top of the line. The baseline comes from the first face even when a fallback
    // supplies the glyph, so mixed glyphs share one line. The ascender is in 1/64 pixels.
    const float baseline = y + static_cast<float>(first->size->metrics.ascender) / 64.0f;
    if (!load_glyph(*font, face, index, x, baseline)) {
        ++s.glyphs_missing;
        return kFontNoGlyph;
    }
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Glyph_Metrics& gm = glyph->metrics;
    m = {gm.width / 64.0f,        gm.height / 64.0f,       gm.horiBearingX / 64.0f, gm.horiBearingY / 64.0f,
         gm.horiAdvance / 64.0f,  gm.vertBearingX / 64.0f, gm.vertBearingY / 64.0f, gm.vertAdvance / 64.0f};

    // bitmap_top counts upwards from the baseline, so it is subtracted: baseline 34.8 and
    // bitmap_top 11 put the top row at 34 - 11 = 23.
    const placed p = clip(surface, whole(std::floor(x)) + glyph->bitmap_left,
                          whole(std::floor(baseline)) - glyph->bitmap_top, glyph->bitmap);
    if (!write_pixels(surface, p, glyph->bitmap)) {
        return kFontBadSurface;
    }
    // An axis clipped to nothing reports size 0 and the bitmap's own position, raised to 0 so that
    // the cast to u32 stays valid.
    const bool columns = p.x1 > p.x0, rows = p.y1 > p.y0;
    r.x = static_cast<u32>(columns ? p.x0 : std::max<s64>(p.left, 0));
    r.y = static_cast<u32>(rows ? p.y0 : std::max<s64>(p.top, 0));
    r.width = columns ? static_cast<u32>(p.x1 - p.x0) : 0;
    r.height = rows ? static_cast<u32>(p.y1 - p.y0) : 0;
    r.first_pixel = surface.buffer + static_cast<u64>(r.y) * static_cast<u64>(surface.row_bytes) +
                    static_cast<u64>(r.x) * surface.pixel_bytes;
    r.row_bytes = static_cast<u32>(surface.row_bytes);
    r.pixel_bytes = surface.pixel_bytes;
    measure(r, m, x, baseline);

    // The counter stands left of the && so that it advances for glyphs drawn with tracing off; the
    // exact total does not depend on the trace.
    if (s.glyphs_rendered++ < kTracedGlyphs && font_trace()) {
        std::printf("Font trace: %llx U+%04X at %.1f,%.1f on %dx%d (%d B/px, scissor %u,%u-%u,%u) -> rect %u,%u "
                    "%ux%u, image %ux%u bearing %.1f,%.1f advance %.1f\n",
                    static_cast<unsigned long long>(handle), code, x, y, static_cast<int>(surface.width),
                    static_cast<int>(surface.height), surface.pixel_bytes, surface.scissor_left,
                    surface.scissor_top, surface.scissor_right, surface.scissor_bottom, r.x, r.y, r.width, r.height,
                    r.image_width, r.image_height, r.image_bearing_x, r.image_bearing_y, r.advance);
    }
    return kConsoleOk;
}

s32 render_checked(u64 handle, u32 code, const font_surface* surface, float x, float y, void* metrics_out,
                   void* result_out) {
    // Zeroed records go out before any check, so a failed call leaves zeros rather than stale
    // values in whichever output could be written. The same stores show whether both outputs are
    // usable, though a zero code is reported ahead of a bad pointer.
    font_glyph_metrics m{};
    font_glyph_result r{};
    const bool metrics_ok = metrics_out && guest_store(static_cast<font_glyph_metrics*>(metrics_out), m);
    const bool result_ok = result_out && guest_store(static_cast<font_glyph_result*>(result_out), r);
    if (code == 0) {
        return kFontNoCode;
    }
    if (!metrics_ok || !result_ok || !surface || !std::isfinite(x) || !std::isfinite(y)) {
        return kFontBadArgument;
    }
    if (!surface_usable(*surface)) {
        return kFontBadSurface;
    }
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    if (const s32 status = render_locked(s, handle, code, *surface, x, y, m, r)) {
        return status;
    }
    if (!guest_store(static_cast<font_glyph_metrics*>(metrics_out), m) ||
        !guest_store(static_cast<font_glyph_result*>(result_out), r)) {
        return kFontBadArgument;
    }
    return kConsoleOk;
}

} // namespace

s32 render_char(u64 font, u32 code, void* surface, float x, float y, void* metrics, void* result) {
    // Checks and drawing work from one copy, so a change the game makes to its record meanwhile
    // has no effect on this call. Without a surface the copy stays zero and only feeds the trace.
    font_surface copy{};
    if (surface) {
        std::memcpy(&copy, surface, sizeof copy);
    }
    const s32 status = render_checked(font, code, surface ? &copy : nullptr, x, y, metrics, result);
    if (status != kConsoleOk && font_trace()) {
        // render_checked has already released this lock; std::mutex is not recursive, so it must
        // not still be held here.
        font_state& s = fonts();
        const std::lock_guard hold(s.lock);
        if (s.failures++ < kTracedFailures) {
            std::printf("Font trace: %llx U+%04X at %.1f,%.1f failed 0x%08x (surface %p %dx%d, %d B/px, row %d)\n",
                        static_cast<unsigned long long>(font), code, x, y, static_cast<u32>(status),
                        reinterpret_cast<void*>(copy.buffer), static_cast<int>(copy.width),
                        static_cast<int>(copy.height), copy.pixel_bytes, copy.row_bytes);
        }
    }
    return status;
}

} // namespace font
