// The font library's binding table and its exit report.
#include <cstdio>
#include <mutex>

#include "binding_table.h"
#include "font.h"
#include "font_entries.h"
#include "font_state.h"

namespace {

// Connects the font names the game calls to the functions in namespace font, and prints the glyph
// totals. Each row pairs one name with one function, and KW_BINDINGS registers the table under the
// name font. A row needs a function whose parameters match what the game passes, since the names
// carry no types. The report reads the counters in the shared font state.
const runtime_binding kFontBindings[] = {
    KW_BIND("sceFontMemoryInit", font::memory_init),
    KW_BIND("sceFontMemoryTerm", font::memory_term),
    KW_BIND("sceFontSelectLibraryFt", font::select_library_ft),
    KW_BIND("sceFontSelectRendererFt", font::select_renderer_ft),
    KW_BIND("sceFontCreateLibraryWithEdition", font::create_library),
    KW_BIND("sceFontDestroyLibrary", font::destroy_library),
    KW_BIND("sceFontCreateRendererWithEdition", font::create_renderer),
    KW_BIND("sceFontDestroyRenderer", font::destroy_renderer),
    KW_BIND("sceFontSupportSystemFonts", font::library_setting),
    KW_BIND("sceFontSupportExternalFonts", font::support_external),
    KW_BIND("sceFontAttachDeviceCacheBuffer", font::attach_cache),
    KW_BIND("sceFontOpenFontMemory", font::open_memory),
    KW_BIND("sceFontOpenFontFile", font::open_file),
    KW_BIND("sceFontOpenFontSet", font::open_set),
    KW_BIND("sceFontCloseFont", font::close_font),
    KW_BIND("sceFontBindRenderer", font::bind_renderer),
    KW_BIND("sceFontSetupRenderScalePixel", font::scale_pixel),
    KW_BIND("sceFontSetupRenderEffectWeight", font::effect_weight),
    KW_BIND("sceFontGetHorizontalLayout", font::horizontal_layout),
    KW_BIND("sceFontRenderSurfaceInit", font::surface_init),
    KW_BIND("sceFontRenderCharGlyphImage", font::render_char),
};

} // namespace

KW_BINDINGS(font, kFontBindings)

extern "C" void runtime_font_report() {
    font::font_state& s = font::fonts();
    // Held across both reads, so code that updates the counters under this lock cannot change one
    // between them.
    const std::lock_guard hold(s.lock);
    std::printf("Runtime: fonts glyphs rendered=%zu, missing=%zu\n", s.glyphs_rendered, s.glyphs_missing);
}
