// Damaged font images in the game's memory: truncated and corrupted copies
// of a real font give an error code when opened or drawn, never a crash or
// a read outside the image.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenced_image.h"
#include "font_fixture.h"

namespace {

using namespace fonttest;

using kwtest::fenced_image;

// Damages copies of a real font in many ways and checks that the library answers each with success
// or one expected error code. Each damage pairs a description for failure messages with a function
// that edits the bytes, and the helpers below build them for whole tables, single fields,
// directory entries and cuts. The test applies one damage at a time to a fresh copy, then opens,
// measures, draws and closes it, stopping early when the open is refused.
struct damage {
    std::string what;
    std::function<void(std::vector<u8>&)> apply;
};

// Does not check the range: at + 1 must lie inside the image.
void put_be16(std::vector<u8>& b, std::size_t at, u16 v) {
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}
void put_be32(std::vector<u8>& b, std::size_t at, u32 v) {
    put_be16(b, at, static_cast<u16>(v >> 16));
    put_be16(b, at + 2, static_cast<u16>(v));
}

// Overwrites a table's bytes from `from` to its end with a pattern.
damage table_filled(const char* tag, u8 value, std::size_t from = 0) {
    return {std::string(tag) + " filled with " + std::to_string(value) + " from " + std::to_string(from),
            [=](std::vector<u8>& b) {
                const table_span t = find_table(b, tag);
                // A missing table has length 0, so nothing is written; the second bound keeps the
                // loop inside the image when the table claims more bytes than there are.
                for (std::size_t i = t.offset + from; i < t.offset + t.length && i < b.size(); ++i) {
                    b[i] = value;
                }
            }};
}

// A field of a table set to a value (big-endian, 16 or 32 bits).
damage table_field(const char* tag, std::size_t at, u32 value, int bits) {
    return {std::string(tag) + " +" + std::to_string(at) + " = " + std::to_string(value), [=](std::vector<u8>& b) {
                const table_span t = find_table(b, tag);
                // The tag must exist: a missing table has offset 0, and the value would land in
                // the font's header instead.
                bits == 16 ? put_be16(b, t.offset + at, static_cast<u16>(value)) : put_be32(b, t.offset + at, value);
            }};
}

// A table directory entry's offset or length (entry + 8 or + 12) set to a value.
damage directory_entry(const char* tag, std::size_t field, u32 value) {
    return {std::string("directory ") + tag + (field == 8 ? " offset " : " length ") + std::to_string(value),
            [=](std::vector<u8>& b) {
                // The table count is in bytes 4 and 5, and the 16-byte entries start at 12, so the
                // length of entry 2 is at 12 + 32 + 12 = 56.
                const std::size_t tables = std::size_t{b[4]} << 8 | b[5];
                for (std::size_t i = 0; i < tables; ++i) {
                    if (std::memcmp(&b[12 + 16 * i], tag, 4) == 0) {
                        put_be32(b, 12 + 16 * i + field, value);
                    }
                }
            }};
}

damage cut(std::size_t size) {
    // The minimum keeps resize from growing a shorter image with zeros.
    return {"cut to " + std::to_string(size), [=](std::vector<u8>& b) { b.resize(std::min(size, b.size())); }};
}

TEST(FontDamaged, DamagedImagesGiveErrorCodes) {
    const std::vector<u8> good = read_bytes(kSans);
    // Comes before find_table, which reads the header without checking the size; an unreadable
    // font file gives an empty vector. It also covers the fixed sizes used below, such as the 4096
    // bytes zeroed.
    ASSERT_GT(good.size(), 100000u);
    const table_span glyf = find_table(good, "glyf");
    // Cuts leave the directory promising bytes that are gone. An offset like 0xFFFFFFF0 is near
    // the top of 32 bits, so adding more than 15 to it wraps around in 32-bit arithmetic.
    const damage damages[] = {
        cut(1), cut(4), cut(12), cut(100), cut(1000), cut(glyf.offset + 64), cut(good.size() / 2),
        cut(good.size() - 1),
        {"zeros", [](std::vector<u8>& b) { std::fill(b.begin(), b.begin() + 4096, 0); }},
        {"table count 0xFFFF", [](std::vector<u8>& b) { put_be16(b, 4, 0xFFFF); }},
        directory_entry("glyf", 8, 0xFFFFFFF0), directory_entry("glyf", 12, 0x7FFFFFFF),
        directory_entry("loca", 8, static_cast<u32>(good.size() - 2)), directory_entry("cmap", 12, 0xFFFFFFFF),
        directory_entry("head", 8, 0xFFFFFFFF), directory_entry("maxp", 12, 2),
        table_field("head", 18, 0, 16),      // units per em
        table_field("head", 50, 7, 16),      // index-to-location format
        table_field("maxp", 4, 0xFFFF, 16),  // glyph count
        table_field("hhea", 34, 0xFFFF, 16), // advance count
        table_field("cmap", 2, 0xFFFF, 16),  // sub-table count
        table_filled("cmap", 0xFF, 4), table_filled("loca", 0xFF), table_filled("loca", 0x00),
        table_filled("glyf", 0xFF), table_filled("glyf", 0x7F, 12), table_filled("hmtx", 0xFF),
        {"every 97th byte flipped", [](std::vector<u8>& b) {
             for (std::size_t i = 0; i < b.size(); i += 97) {
                 b[i] = static_cast<u8>(~b[i]);
             }
         }},
    };
    // The undamaged font provides the library and renderer for every damaged handle, so the
    // session must outlive the loop.
    session s(good);
    ASSERT_EQ(s.opened, 0);
    const u32 code_points[] = {'A', 'g', '@', 0x263A, 0x10FFFD};
    for (const damage& d : damages) {
        std::vector<u8> bytes = good;
        d.apply(bytes);
        // The font reads its bytes in place, so the image has to live until close_font below.
        const fenced_image image(bytes);
        u64 handle = 0;
        const s32 opened = font::open_memory(s.library, image.data(), static_cast<u32>(bytes.size()), nullptr, &handle);
        // Refusal is allowed but not required: some damage shows only when a glyph is drawn. A
        // refused open leaves no handle to close.
        if (opened != 0) {
            EXPECT_EQ(opened, code(0x19)) << d.what;
            continue;
        }
        font::bind_renderer(handle, s.renderer);
        font_horizontal_layout layout{};
        const s32 laid = font::horizontal_layout(handle, &layout);
        EXPECT_TRUE(laid == 0 || laid == code(0x19)) << d.what;
        for (float size : {12.0f, 40.0f}) {
            font::scale_pixel(handle, size, size);
            for (u32 cp : code_points) {
                canvas c(64, 64, 4);
                // The pen's fractions, 0.5 and 0.25, make the drawing take the sub-pixel path as
                // well.
                const drawn g = draw(handle, cp, c, 5.5f, 3.25f);
                EXPECT_TRUE(g.status == 0 || g.status == code(0x42)) << d.what << " U+" << cp;
            }
        }
        EXPECT_EQ(font::close_font(handle), 0) << d.what;
    }
}

} // namespace
