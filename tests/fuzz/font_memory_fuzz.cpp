// Fuzzing entry point for fonts the game hands over in memory: any bytes
// must give an error code or a font that lays out and draws glyphs (or says
// it has none), never a crash or a read outside the bytes.
#include <cstdint>
#include <vector>

#include "font_entries.h"
#include "font_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const u64 library = [] {
        font_memory_record memory{};
        u64 handle = 0;
        font::create_library(&memory, font::select_library_ft(0), 0, &handle);
        return handle;
    }();
    // A copy of exactly the input's size, so that a read past it is a read past the heap block.
    const std::vector<std::uint8_t> bytes(data, data + size);
    u64 handle = 0;
    if (font::open_memory(library, bytes.data(), static_cast<u32>(bytes.size()), nullptr, &handle) != 0) {
        return 0;
    }
    font::bind_renderer(handle, 0x46520001);
    font_horizontal_layout layout;
    font::horizontal_layout(handle, &layout);
    std::vector<u8> pixels(48 * 48 * 4);
    font_surface surface;
    font::surface_init(&surface, pixels.data(), 48 * 4, 4, 48, 48);
    font_glyph_metrics metrics;
    font_glyph_result result;
    for (float scale : {9.0f, 33.0f}) {
        font::scale_pixel(handle, scale, scale);
        font::effect_weight(handle, 0, 1.25f, 1.5f);
        for (u32 code : {u32{'A'}, u32{'g'}, u32{0x263A}}) {
            font::render_char(handle, code, &surface, 3.5f, 2.25f, &metrics, &result);
        }
    }
    font::close_font(handle);
    return 0;
}
