/*
 * Checks how a boot image is laid out in memory, which protection each of its pages ends up with,
 * and that releasing it clears what was loaded. The first test maps blocks directly and compares
 * addresses and sizes. The other two serialize a small boot image to a temporary file and load it
 * through the loader, whose state is reached through global accessors rather than a handle. They
 * do this inside a child run, which reports by printing text that the parent compares along with
 * the exit status.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "boot_writer.h"
#include "guest_window.h"
#include "image_block.h"
#include "loaded_image.h"
#include "loader.h"
#include "process.h"

namespace {
namespace image_blocks {

constexpr std::uint64_t kPage = 4096;

TEST(ImageBlock, LaysOutImageStubsAndPatchPagesOnPages) {
    // Image and stub bytes are each rounded up to whole pages, then two more pages follow. In the
    // last row 1 byte takes one page and kPage + 1 stub bytes take two, so the size is 1 + 2 + 2 =
    // 5 pages.
    const struct {
        u64 image_size, stub_bytes, stub_span, size;
    } cases[] = {
        {3 * kPage, 0, 0, 5 * kPage},
        {3 * kPage + 1, 0, 0, 6 * kPage},
        {3 * kPage, 3 * 256, kPage, 6 * kPage},
        {1, kPage + 1, 2 * kPage, 5 * kPage},
    };
    for (const auto& c : cases) {
        image_block block;
        ASSERT_EQ(image_block_map(c.image_size, c.stub_bytes, kPage, &block), nullptr);
        const u64 image_span = (c.image_size + kPage - 1) / kPage * kPage;
        EXPECT_EQ(block.stub_area, block.image + image_span);
        EXPECT_EQ(block.stub_bytes, c.stub_span);
        EXPECT_EQ(block.label_page, block.stub_area + c.stub_span);
        EXPECT_EQ(block.aspect_page, block.label_page + kPage);
        EXPECT_EQ(block.size, c.size);
        // From the low window, and writable until the loader protects it.
        const auto at = reinterpret_cast<std::uintptr_t>(block.image);
        EXPECT_GE(at, guest_window::kLowStart);
        EXPECT_LT(at, guest_window::kLowEnd);
        block.image[0] = 0xcc;
        // This is the last byte of the block, so the write shows that the mapping reaches its full
        // size.
        block.aspect_page[kPage - 1] = 0xcc;
        image_block_release(&block);
        EXPECT_EQ(block.image, nullptr);
        EXPECT_EQ(block.size, 0u);
    }
}

// The host protections of [from, from + bytes), one letter triple per page.
std::vector<std::string> page_protections(const u8* from, u64 bytes) {
    // A page that no maps line covers keeps "---", so an unmapped page and one without access
    // rights look the same here.
    std::vector<std::string> out(bytes / kPage, "---");
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) {
            continue;
        }
        const auto base = reinterpret_cast<unsigned long>(from);
        for (u64 i = 0; i < out.size(); ++i) {
            const unsigned long page = base + i * kPage;
            if (page >= start && page < end) {
                // Drops the fourth letter, the private or shared flag.
                out[i] = std::string(perms, 3);
            }
        }
    }
    if (maps) {
        std::fclose(maps);
    }
    return out;
}

// Every page ends with the protection of the last segment in table order
// that covers it (a partial last page included), and none outside them.
TEST(Loader, ProtectsEachPageAsItsLastSegmentSays) {
    bootfmt::BootImage b;
    b.version = 2;
    b.entry = 0x10;
    b.image.assign(8 * kPage, 0);
    // Each entry is offset, size and protection bits: 4 read, 2 write, 1 execute. Page 5 is
    // covered by both the 6 and the later 5, and so ends as r-x.
    b.segments = {
        {0, kPage + 8, 5},     // code, two pages after rounding
        {3 * kPage, kPage, 4}, // read-only, after a gap of one page
        {4 * kPage, 3 * kPage, 6},
        {5 * kPage, kPage, 5}, // code again, over the data's middle page
        {7 * kPage, 0, 4},     // empty: covers nothing
    };
    kwtest::TempDir dir;
    const auto bytes = bootfmt::serialize(b);
    const std::string path = dir.write("boot.bin", bytes.data(), bytes.size());
    const kwtest::Result r = kwtest::run_in_child([&] {
        loader_read(path.c_str(), boot_read_options{});
        loader_bind();
        loader_protect();
        std::ostringstream text;
        for (const std::string& p : page_protections(loaded_boot().image, 8 * kPage)) {
            text << p << ' ';
        }
        std::printf("%s\n", text.str().c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // Pages 2 and 7 have no segment and show "---". The trailing space comes from the loop, which
    // prints one after each page.
    EXPECT_EQ(r.out, "r-x r-x --- r-- rw- r-x rw- --- \n");
}

TEST(Loader, ReadsIntoItsBlockAndReleasesIt) {
    bootfmt::BootImage b;
    b.version = 2;
    b.entry = 0x10;
    b.image.assign(2 * kPage, 0x5a);
    b.segments = {{0, 2 * kPage, 5}};
    kwtest::TempDir dir;
    const auto bytes = bootfmt::serialize(b);
    const std::string path = dir.write("boot.bin", bytes.data(), bytes.size());
    const kwtest::Result r = kwtest::run_in_child([&] {
        loader_read(path.c_str(), boot_read_options{});
        const image_block& block = loaded_block();
        // Evaluated before the release, which clears the block that this reference names. The last
        // image byte shows that the contents were read to the end, and with no stubs the label
        // page directly follows the two image pages.
        const bool placed = loaded_boot().image == block.image && runtime_loaded_image().image == block.image &&
                            block.image[2 * kPage - 1] == 0x5a && block.label_page == block.image + 2 * kPage;
        loader_release();
        const bool released = loaded_block().image == nullptr && loaded_boot().image == nullptr &&
                              runtime_loaded_image().image == nullptr;
        std::printf("%d %d\n", placed ? 1 : 0, released ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 1\n");
}

} // namespace image_blocks
} // namespace
