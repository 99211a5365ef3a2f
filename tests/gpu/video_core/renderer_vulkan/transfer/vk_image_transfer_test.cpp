// The transfer runtime's image operations: the region arithmetic and layer
// rules as tables, and the device scenarios each in a fresh process with the
// validation layer on; every run fails on any message it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"
#include "vk_probe_run.h"
#include "sanitizer.h"

namespace {

using AmdGpu::ImageType;

// Checks the image transfer code in two ways. The first tests call the size, layer, grouping and
// label functions directly and compare the results with values worked out by hand. The later ones
// start a probe with a scenario name and judge it from outside, by its exit status, its error
// output and the "name value" lines it prints. Expect is the common path for scenarios that must
// end normally. Scenarios that must stop on purpose, or that may log layer messages, call RunProbe
// themselves, because Expect would reject them.
TEST(CopyRegionByteSize, Table) {
    // A row_length or image_height of 0 means tightly packed, as in Vulkan, so the region's own
    // width or height is used instead.
    struct Case {
        vk::Format format;
        u32 row_length, image_height, width, height, depth, layers;
        u32 bytes;
    };
    constexpr auto kRgba = vk::Format::eR8G8B8A8Unorm;
    constexpr auto kBc1 = vk::Format::eBc1RgbaUnormBlock;
    // The size ends at the last byte the copy touches, so padding after the final row or layer is
    // not counted. With a row length of 128 and a 64 by 2 extent, that is 128 * 4 for the first
    // row plus 64 * 4 for the last, 768. With an image height of 8 and two 4 by 4 layers, the
    // first takes 4 * 4 * 8 = 128 and the second only 64. Packed depth-stencil texels count both
    // aspects: D16S8 takes 3 bytes, D32S8 takes 5. An undefined format or a zero extent gives 0.
    for (const Case& c : {
             Case{kRgba, 0, 0, 64, 64, 1, 1, 16384},
             Case{kRgba, 128, 0, 64, 2, 1, 1, 768},
             Case{kRgba, 0, 0, 1, 1, 1, 1, 4},
             Case{kRgba, 0, 0, 4, 4, 1, 3, 192},
             Case{kRgba, 0, 8, 4, 4, 1, 2, 4 * 4 * 8 + 16 * 3 + 16},
             Case{kRgba, 0, 0, 4, 4, 2, 1, 128},
             // Partial blocks occupy whole blocks: 3 by 3 blocks of 8 bytes.
             Case{kBc1, 0, 0, 10, 10, 1, 1, 72},
             Case{kBc1, 0, 0, 16, 16, 1, 1, 128},
             Case{kBc1, 0, 0, 10, 10, 1, 2, 144},
             Case{kBc1, 0, 0, 2, 2, 1, 1, 8},
             Case{vk::Format::eBc7UnormBlock, 0, 0, 8, 4, 1, 1, 32},
             Case{vk::Format::eD16UnormS8Uint, 0, 0, 2, 1, 1, 1, 6},
             Case{vk::Format::eD24UnormS8Uint, 0, 0, 2, 1, 1, 1, 8},
             Case{vk::Format::eD32SfloatS8Uint, 0, 0, 2, 1, 1, 1, 10},
             Case{vk::Format::eR32G32B32A32Sfloat, 0, 0, 3, 2, 1, 1, 96},
             Case{vk::Format::eUndefined, 0, 0, 16, 16, 1, 1, 0},
             Case{kRgba, 0, 0, 16, 0, 1, 1, 0},
         }) {
        vk::BufferImageCopy region{};
        region.bufferRowLength = c.row_length;
        region.bufferImageHeight = c.image_height;
        region.imageSubresource.layerCount = c.layers;
        region.imageExtent = vk::Extent3D{c.width, c.height, c.depth};
        EXPECT_EQ(Vulkan::GetCopyRegionByteSize(region, c.format), c.bytes)
            << vk::to_string(c.format) << " " << c.width << "x" << c.height << "x" << c.depth << " L" << c.layers;
    }
}

// Sets only the type and layer count. The copy depth is passed to SanitizeCopyLayers as a separate
// argument, so the rows need no image extent.
VideoCore::ImageInfo Kind(ImageType type, u32 layers) {
    VideoCore::ImageInfo info;
    info.type = type;
    info.layers = layers;
    return info;
}

TEST(SanitizeCopyLayers, Table) {
    // s and d are the layer counts expected back for source and destination. Each warning is a
    // substring to find in the captured error output, so a row may give just the end of a message.
    struct Case {
        ImageType src;
        u32 src_layers;
        ImageType dst;
        u32 dst_layers;
        u32 depth;
        u32 s, d;
        std::vector<const char*> warnings;
    };
    const auto k2D = ImageType::Color2DArray;
    const auto k3D = ImageType::Color3D;
    // A 3D side always comes back as 1 layer, and a 2D side facing it takes the copy depth: 3D
    // with 4 layers to 2D with 6 at depth 4 gives 1 and 4, with a warning for each side. Where
    // neither side is 3D, both take the smaller count, so 6 and 4 give 4 and 4.
    for (const Case& c : std::vector<Case>{
             {k3D, 4, k2D, 6, 4, 1, 4,
              {"Coercing copy 3D source layers 4 to 1.", "Coercing copy 2D destination layers 6 to 3D source depth 4"}},
             {k2D, 6, k2D, 4, 1, 4, 4, {"Coercing copy source layers 6 and destination layers 4 to minimum."}},
             {k2D, 5, k2D, 5, 1, 5, 5, {}},
             {ImageType::Color2D, 1, k3D, 1, 8, 8, 1, {"Coercing copy 2D source layers 1 to 3D destination depth 8"}},
             {k3D, 1, k3D, 3, 8, 1, 1, {"Coercing copy 3D destination layers 3 to 1."}},
             // 3D and 1D: only the 3D side changes.
             {k3D, 2, ImageType::Color1DArray, 5, 4, 1, 5, {"Coercing copy 3D source layers 2 to 1."}},
             {ImageType::Color1D, 3, ImageType::Color1DArray, 2, 1, 2, 2, {"to minimum."}},
         }) {
        // googletest allows one stderr capture at a time, so each pass must end its capture before
        // the next row begins one.
        testing::internal::CaptureStderr();
        const auto [s, d] = Vulkan::SanitizeCopyLayers(Kind(c.src, c.src_layers), Kind(c.dst, c.dst_layers), c.depth);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, c.s) << static_cast<u32>(c.src) << " " << c.src_layers;
        EXPECT_EQ(d, c.d) << static_cast<u32>(c.dst) << " " << c.dst_layers;
        for (const char* warning : c.warnings) {
            EXPECT_NE(err.find(warning), std::string::npos) << warning << "\n" << err;
        }
        // Comparing the count as well catches surplus warnings; the row with 5 layers on both
        // sides must print nothing.
        EXPECT_EQ(kwtest::lines_of(err).size(), c.warnings.size()) << err;
    }
}

TEST(CopyShaderReplacement, MergeLimitAndGroups) {
    // The setting is in KiB: "128" becomes 128 * 1024 = 131072, and an absent one gives 64 KiB.
    // Text that is not a number ends up as 0, the same as an explicit "0", and a limit of 0 leaves
    // each region in its own group, as checked below.
    EXPECT_EQ(Vulkan::ParseMergeLimit(nullptr), 65536u);
    EXPECT_EQ(Vulkan::ParseMergeLimit("128"), 131072u);
    EXPECT_EQ(Vulkan::ParseMergeLimit("0"), 0u);
    EXPECT_EQ(Vulkan::ParseMergeLimit("many"), 0u);

    // Fields are source offset, destination offset and size. The three regions together span bytes
    // 0 to 48 on both sides.
    const std::vector<vk::BufferCopy> near{{0, 0, 16}, {16, 16, 16}, {32, 32, 16}};
    EXPECT_EQ(Vulkan::GroupRegions(near, 65536), (std::vector<u32>{3}));
    EXPECT_EQ(Vulkan::GroupRegions(near, 0), (std::vector<u32>{1, 1, 1}));
    // A span equal to the limit is accepted.
    EXPECT_EQ(Vulkan::GroupRegions(near, 48), (std::vector<u32>{3}));
    // The first two regions span 32 bytes and fit. Adding the third would make 48, over 47, so it
    // starts a new group.
    EXPECT_EQ(Vulkan::GroupRegions(near, 47), (std::vector<u32>{2, 1}));
    // The source ranges are adjacent, but the second destination jumps to 1 MiB, so the
    // destination span alone must be enough to split a group. The last two are neighbours on both
    // sides and merge.
    const std::vector<vk::BufferCopy> far{{0, 0, 16}, {16, 1 << 20, 16}, {32, (1 << 20) + 16, 16}};
    EXPECT_EQ(Vulkan::GroupRegions(far, 65536), (std::vector<u32>{1, 2}));
    // One region larger than the limit is a group by itself.
    const std::vector<vk::BufferCopy> big{{0, 0, 1 << 20}, {0, 0, 16}};
    EXPECT_EQ(Vulkan::GroupRegions(big, 65536), (std::vector<u32>{1, 1}));
}

TEST(TransferMarks, LabelIdAndText) {
    static const char kText[] = "image upload";
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.width = 1920;
    info.height = 1080;
    // The id is built from the address of the text, not its characters, so equal strings stored at
    // different addresses give different ids. 37 is the numeric value of eR8G8B8A8Unorm.
    const u64 expected = (reinterpret_cast<u64>(kText) << 20) ^ (u64{1920} << 16) ^ 1080 ^ (u64{37} << 40) ^ 0x7A5F;
    EXPECT_EQ(Vulkan::Runtime::TransferMark::LabelId(kText, info), expected);
    EXPECT_EQ(Vulkan::Runtime::TransferMark::FormatLabel(kText, info), "image upload R8G8B8A8Unorm 1920x1080");
}

// A probe command and the output lines it must print.
struct Scenario {
    const char* command;
    std::vector<std::string> lines;
};

// Runs one scenario and requires exit status 0, no validation layer messages and each listed line.
// The checks do not abort, so one run reports all missing lines, and the output is returned for
// callers whose further checks depend on the device.
std::string Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe({s.command}, {kwtest::kDriverLeaksEnv});
    EXPECT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << s.command << ": " << line << "\n" << r.out;
    }
    return r.out;
}

TEST(VulkanImageTransfers, ClearReadsBack) {
    Expect({"clear", {"flags_after_clear 8", "second_clear_barriers 1", "clear_texels 1"}});
}

TEST(VulkanImageTransfers, UploadDownloadRoundTrip) {
    // Barrier counts and flags are pinned beside the byte comparison, so a redundant or missing
    // barrier shows up even when the data arrives intact.
    Expect({"roundtrip",
            {"upload_after_write_barriers 1", "flags_after_upload 0",
             "download_after_read_barriers 1", "download_keeps_flags 1", "download_tracked 1", "roundtrip_bytes 1",
             "download_untouched_barriers 0"}});
}

TEST(VulkanImageTransfers, ResolveBySampleCount) {
    // The four-sample case must use a resolve and no copy, the one-sample case the reverse, and
    // both must leave the same texel, 4278190335 or 0xFF0000FF.
    Expect({"resolve",
            {"s4_resolves 1", "s4_copies 0", "s4_dst_flags 8", "s4_texel 4278190335", "s1_resolves 0",
             "s1_copies 1", "s1_dst_flags 8", "s1_texel 4278190335"}});
}

TEST(VulkanImageTransfers, CopiesBetweenLevelsArraysAnd3D) {
    Expect({"copies",
            {"levels_regions 3", "levels_flags 8", "level_0 1", "level_1 1", "level_2 1", "array_to_3d 1",
             "3d_to_array 1", "3d_level1 1", "layers_4_of_6 1", "clamped_copy 1", "format_copy_texel 4278190335",
             "mip_copies 1", "mip_flags 0", "via_buffer_texel 1", "via_buffer_copies 1"}});
}

TEST(VulkanImageTransfers, DifferentFormatsAreLoggedAndCopied) {
    // Expect demands an empty message list. Here other layer lines are tolerated and only those
    // containing "Validation" fail the test.
    const kwtest::Result r = RunProbe({"format-copy"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Copy between different formats: src=R8G8B8A8Unorm, dst=R32Uint. Result may be undefined."),
              std::string::npos)
        << r.err;
    for (const std::string& line : LayerMessages(r.err)) {
        EXPECT_EQ(line.find("Validation"), std::string::npos) << line;
    }
}

TEST(VulkanImageTransfers, ColourAndDepthPaths) {
    const std::string out = Expect({"colour-depth",
                                    {"unsupported_untouched 1", "draw_reinterprets 1", "draw_samples 1",
                                     "depth_texel_half 1", "colour_copies 1"}});
    // The path depends on the device. VK_KHR_maintenance8 permits direct copies between colour and
    // depth aspects; without it the data must go through a buffer. Exactly one of the two paths
    // may be reported.
    if (HasLine(out, "maintenance8 1")) {
        EXPECT_TRUE(HasLine(out, "staging_direct 1") && HasLine(out, "staging_to_buffer 0")) << out;
    } else {
        EXPECT_TRUE(HasLine(out, "staging_direct 0") && HasLine(out, "staging_to_buffer 1")) << out;
    }
}

TEST(VulkanImageTransfers, BackingsAreMadeOnceAndReused) {
    // The backing count is 2 after the first swap and still 2 on reuse, which is how a backing
    // made twice would be noticed.
    Expect({"backing",
            {"same_count_backings 1", "first_backings 2", "current_samples 4", "vk_samples 4", "no_copy_barriers 0",
             "no_copy_blits 0", "reused_backings 2", "copy_blits 1", "copy_src_msaa 0", "copy_layout 2",
             "back_src_msaa 1", "back_samples 1", "over_vk_samples_ok 1", "over_reused 1", "depth_same_backings 1"}});
}

TEST(VulkanImageTransfers, DepthSwapStops) {
    const kwtest::Result r = RunProbe({"depth-swap"});
    // The process is meant to die on the assertion. The before_swap line shows that it got as far
    // as the swap, so a failure during setup cannot pass for the expected stop.
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "before_swap 1")) << r.out;
    EXPECT_NE(r.err.find("Assertion Failed!\nSwapping samples is only valid for color images"), std::string::npos)
        << r.err;
}

TEST(VulkanImageTransfers, TransferMarksLabelTransfers) {
    // The odd label carries the text that Vulkan-Hpp's to_string returns for a value outside the
    // enum, so an unknown format still yields a usable label.
    Expect({"marks",
                                    {"off_instance 0", "first_timestamps 1", "equal_upload_labels 1",
                                     "second_timestamps 3", "with_download_labels 2",
                                     "label image upload R8G8B8A8Unorm 64x32",
                                     "label image download R8G8B8A8Unorm 64x32", "other_scheduler_timestamps 0",
                                     "odd_label image upload invalid ( 7abc ) 64x32"}});
}

// KW_GPU_PROFILE=1 makes the one profiler behind both pointers, which
// prints the device's timestamp period; any other value makes none.
TEST(VulkanGpuProfiler, MadeOnlyByTheSwitchAndChargesTransferMarks) {
    const std::string out = ExpectProbe({"profile",
                                         {"KW_GPU_PROFILE=1"},
                                         {"profiler 1", "both_pointers 1", "resumed 1", "frames 1", "a_intervals 2",
                                          "labels 2", "released 1"}});
    // The timestamp period differs between devices, so the probe prints the text it expects behind
    // this prefix. The test cuts the prefix off and looks for the remainder as a line of its own.
    // The assertion on the position must come first, since the substring arithmetic needs a valid
    // one.
    const std::string prefix = "expected ";
    const std::size_t at = out.find(prefix + "GPU profile: on (timestamp period ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string expected = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    EXPECT_TRUE(HasLine(out, expected)) << expected << "\n" << out;
    for (const char* off : {"KW_GPU_PROFILE=", "KW_GPU_PROFILE=0", "KW_GPU_PROFILE=yes"}) {
        const std::string none = ExpectProbe({"profile", {off}, {"profiler 0", "timestamp_pointer 0"}});
        // Searching without the prefix rules out both the profiler's own line and the probe's
        // expected copy of it.
        EXPECT_EQ(none.find("GPU profile"), std::string::npos) << off << "\n" << none;
    }
}

TEST(VulkanCopyShaderReplacement, DispatchesAndFallbacks) {
    // The aligned list is replaced by one dispatch and no buffer copy. The odd one also counts as
    // replaced, but through a single buffer copy of 8 regions, so a successful replacement does
    // not imply a dispatch.
    Expect({"hle",
            {"other_hash 0", "empty_list 1", "unequal_strides 0", "list_stride_16 0", "aligned_replaced 1",
             "aligned_texels 1", "aligned_dispatches 1", "aligned_buffer_copies 0", "aligned_obtains 2",
             "written_flags 1", "odd_replaced 1", "odd_texels 1", "odd_dispatches 0", "odd_buffer_copies 1",
             "odd_regions 8", "clamped_last 1", "far_obtains 4", "far_texels 1", "bit43_texels 1",
             "bit43_dispatches 0"}});
}

// Lists larger than a record chunk, with the recorder and in direct mode.
TEST(VulkanTransfers, GuestSizedListsRecordWhole) {
    // Both runs share this list, so the recorder thread and direct mode must give identical facts.
    const std::vector<std::string> lines{
        "copy_regions_same 1", "copy_regions_in_one 6000", "transit_layouts 1", "transit_texels 1",
        "most_image_barriers 2000", "long_replaced 1", "long_texels 1", "long_dispatches 0", "long_regions 6000"};
    ExpectProbe({"long-lists", {kwtest::kDriverLeaksEnv}, lines});
    ExpectProbe({"long-lists", {kwtest::kDriverLeaksEnv, "KW_VK_RECORD_THREAD=0"}, lines});
}

TEST(VulkanBlitHelper, SampleCopiesReadBackAndPipelinesPerKey) {
    Expect({"blit", {"round0_texels 1", "round1_texels 1", "copy_pipelines 2", "depth_pipelines 1"}});
}

// Each sample read back by a compute fetch; the source's own samples are
// checked too, so that a copy that drops the sample index cannot pass.
TEST(VulkanBlitHelper, SamplesReadBackOneByOne) {
    Expect({"blit-samples",
            {"broadcast_samples 1", "filled_samples 1", "sample_to_sample 1", "one_sample_gets_sample0 1",
             "channel_as_sample_depth 1", "sample_copy_pipelines 3"}});
}

TEST(VulkanBlitHelper, UnknownSampleCountStops) {
    // Vulkan sample counts are powers of two, so 3 matches no valid case and must end in the
    // unreachable branch. The before_blit line again separates that stop from an earlier failure.
    const kwtest::Result r = RunProbe({"blit-3"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "before_blit 1")) << r.out;
    EXPECT_NE(r.err.find("Unreachable code!\nUnknown samples count = 3"), std::string::npos) << r.err;
}

} // namespace
