// Format capabilities, the memory figures and the allocator of the device on
// this machine, with the validation layer on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

// Counts the occurrences of needle in text. The search resumes one character after each hit rather
// than after the whole match, so overlapping matches count too: "aa" is found twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The probe's exit status is asserted first, because the rows parsed below mean nothing if it
// stopped halfway.
TEST(VulkanFormats, EveryTableFormatIsServedOrSubstituted) {
    const kwtest::Result r = RunProbe({"formats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});

    // What this driver lacks of what the renderer asks: packed and 2_10_10_10
    // signed formats without storage, and no sRGB for one or two channels.
    const std::set<std::string> known_shortfalls{
        "R8Srgb", "R8G8Srgb", "A2B10G10R10SnormPack32", "A2B10G10R10SintPack32", "R5G6B5UnormPack16",
        "A1R5G5B5UnormPack16", "R5G5B5A1UnormPack16", "B4G4R4A4UnormPack16", "D16UnormS8Uint"};
    const std::map<std::string, std::string> substitutes{
        {"R8Srgb", "R8Unorm"}, {"R8G8Srgb", "R8G8Unorm"}, {"D16UnormS8Uint", "D24UnormS8Uint"}};
    int surface = 0, depth = 0, unsupported = 0;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        std::istringstream in(line);
        std::string table, format, chosen;
        unsigned key = 0, second = 0;
        int supported = 0, chosen_supported = 0;
        // Reads the seven fields that PrintFormats writes for a row. Its closing lines, such as
        // "undefined 1", run out of fields, so the extraction fails and they are skipped.
        if (!(in >> table >> key >> second >> format >> supported >> chosen >> chosen_supported) ||
            (table != "surface" && table != "depth")) {
            continue;
        }
        (table == "surface" ? surface : depth) += 1;
        // A format the device serves must come back unchanged, so a needless substitution fails
        // here.
        if (supported) {
            EXPECT_EQ(chosen, format) << line;
            continue;
        }
        // Counts rows, not distinct formats, because the number of warnings is compared with it
        // below.
        ++unsupported;
        EXPECT_TRUE(known_shortfalls.count(format)) << line;
        const auto substitute = substitutes.find(format);
        if (substitute != substitutes.end()) {
            EXPECT_EQ(chosen, substitute->second) << line;
            EXPECT_EQ(chosen_supported, 1) << line;
        } else {
            EXPECT_EQ(chosen, format) << line;
        }
    }
    // Lines that do not parse are passed over silently, so these totals are what catches a lost or
    // malformed row.
    EXPECT_EQ(surface, 80);
    EXPECT_EQ(depth, 6);
    // One warning per row the device cannot fully serve, and nothing else.
    EXPECT_EQ(CountOf(r.err, " is not fully supported (vk_format="), unsupported) << r.err;
    // The warning names the format that was asked for, R8Srgb, although R8Unorm is what the
    // fallback gives for it.
    EXPECT_NE(r.err.find("Surface format data_format=1, number_format=9 is not fully supported (vk_format=R8Srgb, "
                         "missing features={ SampledImage | ColorAttachment | TransferSrc | TransferDst })"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Depth format z_format=1, stencil_format=1 is not fully supported (vk_format="
                         "D16UnormS8Uint, missing features={ DepthStencilAttachment })"),
              std::string::npos)
        << r.err;
    // An undefined format and an empty set of wanted features both count as supported.
    EXPECT_TRUE(HasLine(r.out, "undefined 1"));
    EXPECT_TRUE(HasLine(r.out, "empty 1"));
    EXPECT_TRUE(HasLine(r.out, "block_texel_view 1"));
    EXPECT_NE(r.err.find("Block Texel View support: Yes"), std::string::npos);
    // This driver has no pipeline binaries, so the key stays empty.
    EXPECT_NE(r.err.find("Pipeline binary cache off or unsupported; using normal compilation"), std::string::npos);
    EXPECT_NE(r.err.find("Attached debugging tool: Khronos Validation Layer"), std::string::npos) << r.err;
}

// The lookup must end the process with status 23. The probe returns 0 if the lookup comes back, so
// a missing stop fails the first check.
TEST(VulkanFormats, AFormatOutsideTheCacheStops) {
    const kwtest::Result r = RunProbe({"unknown-format"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("Assertion Failed!\nProperties of format R4G4UnormPack8 have not been queried.\n"
                         "STOP: GPU library assertion failed (see GPU log above)\n"),
              std::string::npos)
        << r.err;
}

// The probe reduces each step to 0 or 1, so these lines do not depend on the addresses, sizes or
// usage of a particular machine.
TEST(VulkanAllocator, BuffersAndImagesWithDeviceAddresses) {
    const kwtest::Result r = RunProbe({"allocate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(r.out, "buffer flushed 1 kept 1 address 1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "image 1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "memory usage 1 budget 1 total 1")) << r.out;
}

} // namespace
