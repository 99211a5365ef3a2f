// The font library's handles, records, argument checks, font slots, the
// system set, called as the game calls them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "font_fixture.h"
#include "guest_files.h"
#include "process.h"

namespace {

using namespace fonttest;

// Libraries are counted handles (the first of a process is 0x464C0001, which
// the sample game shows); clearing one leaves the others valid.
TEST(Font, LibrariesAndRenderersAreCountedHandles) {
    const kwtest::Result r = kwtest::run_in_child([] {
        font_memory_record memory{};
        u64 first = 0, second = 0, renderer = 0;
        const void* selection = font::select_library_ft(0);
        if (font::create_library(&memory, selection, 0, &first) != 0 ||
            font::create_library(&memory, selection, 0, &second) != 0) {
            return 1;
        }
        if (first >> 16 != 0x464C || second != first + 1) {
            return 2;
        }
        u64 cleared = first;
        if (font::destroy_library(&cleared) != 0 || cleared != 0 || font::library_setting(second) != 0 ||
            font::destroy_library(&cleared) != code(0x04)) {
            return 3;
        }
        // Handles past the number created, or of another kind, are no libraries.
        for (u64 bad : {second + 1, u64{0x464C0000}, u64{0x46520001}, second | u64{1} << 32}) {
            if (font::library_setting(bad) != code(0x04) || font::support_external(bad) != code(0x04) ||
                font::attach_cache(bad) != code(0x04)) {
                return 4;
            }
        }
        if (font::create_renderer(&memory, font::select_renderer_ft(0), 0, &renderer) != 0 ||
            renderer >> 16 != 0x4652) {
            return 5;
        }
        u64 any = 0x4652FFFF, foreign = 0x46530000;
        if (font::destroy_renderer(&any) != 0 || any != 0 || font::destroy_renderer(&foreign) != code(0x07) ||
            font::destroy_renderer(nullptr) != code(0x07)) {
            return 6;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Font, CreationChecksItsArguments) {
    font_memory_record memory{};
    u64 out = 0;
    const void* library = font::select_library_ft(0);
    const void* renderer = font::select_renderer_ft(0);
    struct row {
        const void* memory;
        const void* selection;
        u64* out;
        s32 expected;
    } const rows[] = {
        {nullptr, library, &out, code(0x03)},
        {nullptr, nullptr, nullptr, code(0x03)},
        {&memory, nullptr, &out, code(0x02)},
        {&memory, library, nullptr, code(0x02)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(font::create_library(r.memory, r.selection ? library : nullptr, 0, r.out), r.expected);
        EXPECT_EQ(font::create_renderer(r.memory, r.selection ? renderer : nullptr, 0, r.out), r.expected);
    }
    EXPECT_EQ(out, 0u);
}

TEST(Font, RecordsAreWrittenAsTheConsoleLaysThemOut) {
    EXPECT_EQ(static_cast<const font_selection*>(font::select_library_ft(0))->tag, 0x46540001u);
    EXPECT_EQ(static_cast<const font_selection*>(font::select_renderer_ft(0))->tag, 0x46540002u);

    u8 record[64];
    std::memset(record, 0xEE, sizeof record);
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(font::memory_init(record, &a, 0x1234, &b, &b, &c, &d), 0);
    u8 expected[64] = {};
    const u16 tag = 0x0F00;
    const u32 size = 0x1234;
    const u64 words[4] = {reinterpret_cast<u64>(&a), reinterpret_cast<u64>(&b), reinterpret_cast<u64>(&c),
                          reinterpret_cast<u64>(&d)};
    std::memcpy(expected, &tag, 2);
    std::memcpy(expected + 4, &size, 4);
    std::memcpy(expected + 8, words, sizeof words);
    EXPECT_EQ(std::memcmp(record, expected, 64), 0);
    EXPECT_EQ(font::memory_init(nullptr, &a, 1, nullptr, nullptr, nullptr, nullptr), code(0x02));
    EXPECT_EQ(font::memory_term(record), 0);

    font_surface s;
    std::memset(&s, 0xEE, sizeof s);
    font::surface_init(&s, record, 256, 4, 64, -3);
    EXPECT_EQ(s.buffer, reinterpret_cast<u64>(record));
    EXPECT_EQ(s.row_bytes, 256);
    EXPECT_EQ(s.pixel_bytes, 4);
    EXPECT_EQ(s.width, 64u);
    EXPECT_EQ(s.height, 0u); // negative sizes become 0
    EXPECT_EQ(s.scissor_left, 0u);
    EXPECT_EQ(s.scissor_top, 0u);
    EXPECT_EQ(s.scissor_right, 64u);
    EXPECT_EQ(s.scissor_bottom, 0u);
    for (std::size_t at = 40; at < sizeof s; ++at) {
        EXPECT_EQ(reinterpret_cast<const u8*>(&s)[at], 0) << at;
    }
    EXPECT_EQ(reinterpret_cast<const u8*>(&s)[13], 0);
}

TEST(Font, ScaleWeightAndLayout) {
    session f(read_bytes(kSans));
    ASSERT_EQ(f.opened, 0);
    font_horizontal_layout at16{}, layout{};
    ASSERT_EQ(font::horizontal_layout(f.font, &at16), 0);
    const reference_glyph sans16 = reference(kSans, 16, 'A');
    EXPECT_FLOAT_EQ(at16.ascender, sans16.ascender); // 16 px at open
    EXPECT_GT(at16.line_height, at16.ascender);
    EXPECT_EQ(at16.bold_extra, 0.0f);

    // Out-of-range scales are refused and leave the scale as it was.
    const float bad_scales[][2] = {{0, 16}, {16, 0}, {-1, 16}, {16, 4096.5f}, {NAN, 16}};
    for (const auto& scale : bad_scales) {
        EXPECT_EQ(font::scale_pixel(f.font, scale[0], scale[1]), code(0x02)) << scale[0] << "x" << scale[1];
    }
    ASSERT_EQ(font::horizontal_layout(f.font, &layout), 0);
    EXPECT_FLOAT_EQ(layout.line_height, at16.line_height);

    ASSERT_EQ(font::scale_pixel(f.font, 32, 32), 0);
    ASSERT_EQ(font::horizontal_layout(f.font, &layout), 0);
    EXPECT_NEAR(layout.line_height, 2 * at16.line_height, 1.0f); // whole pixels
    EXPECT_EQ(font::scale_pixel(f.font, 4096, 4096), 0);
    ASSERT_EQ(font::scale_pixel(f.font, 20, 20), 0);

    // Weights outside (0, 4) become 1; the emboldening height is (y - 1) x scale.
    ASSERT_EQ(font::effect_weight(f.font, 0, 1.5f, 1.25f), 0);
    ASSERT_EQ(font::horizontal_layout(f.font, &layout), 0);
    EXPECT_FLOAT_EQ(layout.bold_extra, 5.0f);
    ASSERT_EQ(font::effect_weight(f.font, 0, 1.5f, 4.0f), 0);
    ASSERT_EQ(font::horizontal_layout(f.font, &layout), 0);
    EXPECT_EQ(layout.bold_extra, 0.0f);

    EXPECT_EQ(font::horizontal_layout(f.font, nullptr), code(0x02));
    layout.ascender = 7;
    EXPECT_EQ(font::horizontal_layout(0x46460000 + 255, &layout), code(0x05));
    EXPECT_EQ(layout.ascender, 0.0f);
    EXPECT_EQ(font::scale_pixel(0x46460000 + 255, 16, 16), code(0x05));
    EXPECT_EQ(font::effect_weight(0x46460000 + 256, 0, 1, 1), code(0x05));
    EXPECT_EQ(font::bind_renderer(f.font, 0x46530000), code(0x07));
    EXPECT_EQ(font::bind_renderer(0x46460000 + 255, 0x46520005), code(0x05));
}

TEST(Font, SlotsRunOutAtTwoHundredFiftySixFonts) {
    const std::vector<u8> bytes = read_bytes(kSans);
    session f(bytes);
    ASSERT_EQ(f.opened, 0);
    std::vector<u64> fonts{f.font};
    u64 handle = 0;
    while (font::open_memory(f.library, bytes.data(), static_cast<u32>(bytes.size()), nullptr, &handle) == 0) {
        fonts.push_back(handle);
        ASSERT_LE(fonts.size(), 256u);
    }
    EXPECT_EQ(fonts.size(), 256u);
    EXPECT_EQ(font::open_memory(f.library, bytes.data(), static_cast<u32>(bytes.size()), nullptr, &handle),
              code(0x33));
    ASSERT_EQ(font::close_font(fonts[7]), 0);
    EXPECT_EQ(font::close_font(fonts[7]), code(0x05));
    ASSERT_EQ(font::open_memory(f.library, bytes.data(), static_cast<u32>(bytes.size()), nullptr, &handle), 0);
    EXPECT_EQ(handle, fonts[7]);
    for (std::size_t i = 1; i < fonts.size(); ++i) {
        EXPECT_EQ(font::close_font(fonts[i]), 0);
    }
}

TEST(Font, OpeningChecksLibraryAndArguments) {
    const std::vector<u8> bytes = read_bytes(kSans);
    session f(bytes);
    u64 out = 0;
    EXPECT_EQ(font::open_memory(0x464C7777, bytes.data(), 100, nullptr, &out), code(0x04));
    EXPECT_EQ(font::open_memory(f.library, bytes.data(), 0, nullptr, &out), code(0x02));
    EXPECT_EQ(font::open_memory(f.library, nullptr, 100, nullptr, &out), code(0x02));
    EXPECT_EQ(font::open_memory(f.library, bytes.data(), 100, nullptr, nullptr), code(0x02));
    EXPECT_EQ(font::open_file(0x464C7777, "/app0/a.ttf", 0, nullptr, &out), code(0x04));
    EXPECT_EQ(font::open_file(f.library, nullptr, 0, nullptr, &out), code(0x02));
    EXPECT_EQ(font::open_set(0x464C7777, 0x18070000, 0, nullptr, &out), code(0x04));
    EXPECT_EQ(font::open_set(f.library, 0x18070000, 0, nullptr, nullptr), code(0x02));
    EXPECT_EQ(out, 0u);
}

// Game font files through the guest file system: missing, empty and good
// files, and the face index of the options.
TEST(Font, FontFilesAreReadThroughTheGuestFileSystem) {
    const kwtest::TempDir dir;
    const std::string app0 = dir.file("app0");
    ASSERT_EQ(mkdir(app0.c_str(), 0755), 0);
    const std::vector<u8> bytes = read_bytes(kSans);
    dir.write("app0/sans.ttf", bytes.data(), bytes.size());
    dir.write("app0/empty.ttf", "");
    dir.write("app0/text.ttf", "not a font at all");
    const kwtest::Result r = kwtest::run_in_child([&] {
        if (runtime_file_configure(app0.c_str(), dir.file("user").c_str()) != 0) {
            return 1;
        }
        session f(bytes);
        u64 out = 0;
        struct {
            const char* path;
            u32 face_index;
            s32 expected;
        } const rows[] = {
            {"/app0/missing.ttf", 0, code(0x11)}, {"/app0/empty.ttf", 0, code(0x11)},
            {"/app0/text.ttf", 0, code(0x19)},    {"/app0/sans.ttf", 5, code(0x19)},
            {"/app0/sans.ttf", 64, 0},            {"/app0/sans.ttf", 0, 0},
        };
        int failed = 0;
        for (const auto& row : rows) {
            u32 options[4] = {0, 0, row.face_index, 0};
            const s32 got = font::open_file(f.library, row.path, 0, options, &out);
            if (got != row.expected) {
                std::printf("case %s %u: 0x%08x\n", row.path, row.face_index, static_cast<u32>(got));
                failed = 2;
            }
        }
        return failed;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Runtime: font file /app0/missing.ttf not found")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Runtime: font file /app0/empty.ttf not found")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Runtime: font 46460002 opened from /app0/sans.ttf")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Runtime: font 46460000 opened from memory: DejaVu Sans Book (" +
                                    std::to_string(bytes.size()) + " bytes)"))
        << r.out;
}

// The system set takes up to four host faces from the list in order, skipping
// paths that are empty, missing or no fonts.
TEST(Font, SystemSetComesFromHostFonts) {
    const kwtest::TempDir dir;
    const std::string junk = dir.write("junk.ttf", "junk");
    struct row {
        std::string list; // unset when empty
        s32 expected;
        std::string line;
    } const rows[] = {
        {"", 0, "Runtime: font 46460000 is system set 0x18070000 (DejaVu Sans), 1 faces"},
        {"/nonexistent/a.ttf;/nonexistent/b.ttf", code(0x36),
         "Runtime: font set 0x18070000: no host font found (set KW_SYSTEM_FONT)"},
        {";" + junk + ";" + dir.path() + ";" + kMono + ";;" + kSans + ";" + kSans + ";" + kSans + ";" + kMono, 0,
         "Runtime: font 46460000 is system set 0x18070000 (DejaVu Sans Mono), 4 faces"},
    };
    for (const row& row : rows) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            if (row.list.empty()) {
                unsetenv("KW_SYSTEM_FONT");
            } else {
                setenv("KW_SYSTEM_FONT", row.list.c_str(), 1);
            }
            font_memory_record memory{};
            u64 library = 0, handle = 0;
            font::create_library(&memory, font::select_library_ft(0), 0, &library);
            const s32 got = font::open_set(library, 0x18070000, 0, nullptr, &handle);
            if (got != row.expected) {
                return 1;
            }
            // A refused set leaves its slot free.
            return got == 0 || font::open_memory(library, "x", 1, nullptr, &handle) == code(0x19) ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0) << row.list << "\n" << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, row.line)) << row.list << "\n" << r.out;
    }
}

} // namespace
