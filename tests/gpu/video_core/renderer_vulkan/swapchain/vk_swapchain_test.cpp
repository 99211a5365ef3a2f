// The swapchain's choices as tables, then the swapchain itself on a window of
// the test's X server, each scenario in a fresh process with the validation
// layer on; every run fails on any message the layer reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/swapchain/vk_swapchain.h"
#include "vk_probe_run.h"

namespace {

using vk::ColorSpaceKHR;
using vk::Format;
using vk::PresentModeKHR;

// Tests the choice functions with tables of made-up surface answers, then starts a separate probe
// program for behaviour that needs a real window. RunScenario launches the probe with a scenario
// name, fails the running test if layer messages above debug level turn up, and returns the
// result. ExpectLines then looks up the expected facts in the probe's output, while log text is
// searched for in its error stream. The facts are matched as text, so a name or value changed in
// the probe has to be changed in these lists too.
constexpr ColorSpaceKHR Srgb = ColorSpaceKHR::eSrgbNonlinear;

TEST(VulkanSwapchainChoice, SurfaceFormat) {
    struct Row {
        const char* name;
        std::vector<vk::SurfaceFormatKHR> list;
        // Empty when the list holds nothing usable; the comparison below covers both whether there
        // is a result and which pair it is.
        std::optional<vk::SurfaceFormatKHR> expected;
    };
    // In the second row the undefined entry brings its own extended linear colour space, yet the
    // result is RGBA8 with the plain sRGB one, and the BGRA entry behind it is not taken. In the
    // fifth row the colour space does come from the matching entry.
    const Row rows[] = {
        {"bgra only", {{Format::eB8G8R8A8Unorm, Srgb}}, vk::SurfaceFormatKHR{Format::eB8G8R8A8Unorm, Srgb}},
        {"undefined first, whatever follows",
         {{Format::eUndefined, ColorSpaceKHR::eExtendedSrgbLinearEXT}, {Format::eB8G8R8A8Unorm, Srgb}},
         vk::SurfaceFormatKHR{Format::eR8G8B8A8Unorm, Srgb}},
        {"first match wins", {{Format::eB8G8R8A8Unorm, Srgb}, {Format::eR8G8B8A8Unorm, Srgb}},
         vk::SurfaceFormatKHR{Format::eB8G8R8A8Unorm, Srgb}},
        {"rgba before bgra", {{Format::eR8G8B8A8Unorm, Srgb}, {Format::eB8G8R8A8Unorm, Srgb}},
         vk::SurfaceFormatKHR{Format::eR8G8B8A8Unorm, Srgb}},
        {"srgb formats skipped, own colour space kept",
         {{Format::eB8G8R8A8Srgb, Srgb}, {Format::eB8G8R8A8Unorm, ColorSpaceKHR::eDisplayP3NonlinearEXT}},
         vk::SurfaceFormatKHR{Format::eB8G8R8A8Unorm, ColorSpaceKHR::eDisplayP3NonlinearEXT}},
        {"no match", {{Format::eR5G6B5UnormPack16, Srgb}, {Format::eB8G8R8A8Srgb, Srgb}}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::ChooseSurfaceFormat(row.list), row.expected) << row.name;
    }
}

// Each refusal keeps one half of the pair right: first the HDR format with the ordinary colour
// space, then the HDR colour space with another ten-bit format. The accepted pair stands second in
// its list, so a look at the first entry alone would not pass.
TEST(VulkanSwapchainChoice, HdrNeedsTheExactPair) {
    const vk::SurfaceFormatKHR pair{Vulkan::HdrFormat, Vulkan::HdrColorSpace};
    EXPECT_TRUE(Vulkan::OffersHdr(std::vector{vk::SurfaceFormatKHR{Format::eB8G8R8A8Unorm, Srgb}, pair}));
    EXPECT_FALSE(Vulkan::OffersHdr(std::vector{vk::SurfaceFormatKHR{Vulkan::HdrFormat, Srgb}}));
    EXPECT_FALSE(Vulkan::OffersHdr(
        std::vector{vk::SurfaceFormatKHR{Format::eA2R10G10B10UnormPack32, Vulkan::HdrColorSpace}}));
}

TEST(VulkanSwapchainChoice, PresentMode) {
    struct Row {
        bool vsync;
        std::vector<PresentModeKHR> modes;
        PresentModeKHR mode;
        std::string name;
    };
    // With vsync on the offered modes have no say: Fifo is expected even from an empty list. With
    // vsync off Mailbox beats Immediate although it is listed after it, and relaxed Fifo is not
    // taken in place of plain Fifo.
    const Row rows[] = {
        {true, {PresentModeKHR::eMailbox, PresentModeKHR::eImmediate}, PresentModeKHR::eFifo, "Fifo"},
        {true, {}, PresentModeKHR::eFifo, "Fifo"},
        {false, {PresentModeKHR::eFifo, PresentModeKHR::eImmediate, PresentModeKHR::eMailbox},
         PresentModeKHR::eMailbox, "Mailbox"},
        {false, {PresentModeKHR::eFifo, PresentModeKHR::eImmediate}, PresentModeKHR::eImmediate, "Immediate"},
        {false, {PresentModeKHR::eFifo, PresentModeKHR::eFifoRelaxed}, PresentModeKHR::eFifo, "Fifo"},
    };
    for (const Row& row : rows) {
        const Vulkan::PresentModeChoice choice = Vulkan::ChoosePresentMode(row.vsync, row.modes);
        EXPECT_EQ(choice.mode, row.mode) << row.name;
        EXPECT_EQ(choice.name, row.name);
    }
}

TEST(VulkanSwapchainChoice, SurfaceProperties) {
    struct Row {
        const char* name;
        vk::Extent2D current, min, max;
        // A maximum of 0 is Vulkan's way of saying that the surface sets no upper limit, so it
        // must not be used as a clamp.
        u32 min_images, max_images;
        vk::Extent2D extent;
        u32 image_count;
    };
    // Vulkan reports this value in both dimensions when the swapchain decides the size of the
    // surface.
    constexpr u32 Any = 0xFFFFFFFF;
    // The image count is one above the minimum, held to a nonzero maximum: 2 with no limit gives
    // 3, 2 with a maximum of 2 stays 2, and 1 with a maximum of 8 gives 2. In the third row the
    // requested 1280x720 becomes 1300x500, the width raised to the minimum and the height lowered
    // to the maximum.
    const Row rows[] = {
        {"current extent wins over the request", {800, 600}, {1, 1}, {4096, 4096}, 2, 0, {800, 600}, 3},
        {"open extent takes the request", {Any, Any}, {1, 1}, {4096, 4096}, 2, 2, {1280, 720}, 2},
        {"open extent clamped up and down", {Any, Any}, {1300, 100}, {4096, 500}, 1, 8, {1300, 500}, 2},
        {"zero extent is passed on", {0, 0}, {0, 0}, {4096, 4096}, 3, 3, {0, 0}, 3},
    };
    for (const Row& row : rows) {
        vk::SurfaceCapabilitiesKHR caps{};
        caps.currentExtent = row.current;
        caps.minImageExtent = row.min;
        caps.maxImageExtent = row.max;
        caps.minImageCount = row.min_images;
        caps.maxImageCount = row.max_images;
        // Identity and opaque are offered here so that the fallbacks tested further down play no
        // part in these rows.
        caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eIdentity;
        caps.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
        const Vulkan::SurfaceProperties props = Vulkan::ChooseSurfaceProperties(caps, 1280, 720);
        EXPECT_EQ(props.extent, row.extent) << row.name;
        EXPECT_EQ(props.image_count, row.image_count) << row.name;
    }
}

// While the surface offers neither identity nor opaque, the current transform and eInherit are
// expected. Once both bits are added identity wins, although currentTransform still holds the
// rotation.
TEST(VulkanSwapchainChoice, TransformAndAlphaFallBack) {
    vk::SurfaceCapabilitiesKHR caps{};
    caps.currentExtent = vk::Extent2D{64, 64};
    caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    caps.currentTransform = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    caps.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::ePreMultiplied;
    const Vulkan::SurfaceProperties props = Vulkan::ChooseSurfaceProperties(caps, 64, 64);
    EXPECT_EQ(props.pre_transform, vk::SurfaceTransformFlagBitsKHR::eRotate90);
    EXPECT_EQ(props.composite_alpha, vk::CompositeAlphaFlagBitsKHR::eInherit);
    caps.supportedTransforms |= vk::SurfaceTransformFlagBitsKHR::eIdentity;
    caps.supportedCompositeAlpha |= vk::CompositeAlphaFlagBitsKHR::eOpaque;
    EXPECT_EQ(Vulkan::ChooseSurfaceProperties(caps, 64, 64).pre_transform,
              vk::SurfaceTransformFlagBitsKHR::eIdentity);
    EXPECT_EQ(Vulkan::ChooseSurfaceProperties(caps, 64, 64).composite_alpha,
              vk::CompositeAlphaFlagBitsKHR::eOpaque);
}

kwtest::Result RunScenario(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The first argument is the scenario name and labels a failure, so `args` must not be empty.
    const std::string command = args.front();
    kwtest::Result r = RunProbe(args, std::move(env));
    // At debug level the loader's own chatter comes through the messenger
    // too; the layer's warnings and errors arrive at info and above.
    std::vector<std::string> messages;
    for (const std::string& line : LayerMessages(r.err)) {
        if (line.find(" <Debug> ") == std::string::npos) {
            messages.push_back(line);
        }
    }
    // An EXPECT because gtest's fatal assertions need a function that returns void. Comparing
    // whole lists makes a failure print the offending messages.
    EXPECT_EQ(messages, std::vector<std::string>{}) << command;
    return r;
}

// The assertion on the status leaves this helper but not the calling test, whose later checks
// still run. Each line is looked up in the whole output, so the order of the lines is not checked.
void ExpectLines(const kwtest::Result& r, const std::vector<std::string>& lines) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(VulkanSwapchain, SixtyClearedFramesReachTheScreen) {
    const kwtest::Result r = RunScenario({"frames"});
    // Sixty successful presents would not be enough on their own: a pixel of the screen is also
    // compared with a fixed colour.
    ExpectLines(r, {"Swapchain: VSync on (Fifo)", "ready 1", "present_fifo 1", "format_bgra 1",
                    "extent_is_window 1", "vectors_follow_count 1", "objects_named 1", "presented 60",
                    "frame_index_rotates 1", "screen_pixel ff8000", "destroyed_empty 1", "destroy_keeps_size 1"});
}

TEST(VulkanSwapchain, DegradedAnswersWaitForRecreate) {
    const kwtest::Result r = RunScenario({"recreation", "debug-log"});
    // The refused calls, reported as 0, are paired with facts about the state they leave, such as
    // a recreation still pending after a suboptimal present. The zero-width facts belong to the
    // recreation whose log line is looked for below.
    ExpectLines(r, {"suboptimal_present 0", "suboptimal_pending 1", "stale_acquire 0", "recreated_ready 1",
                    "recreated_frame 1", "out_of_date_present 0", "out_of_date_advances 1", "acquire_for_index 1",
                    "index_past_present 0", "index_past_frame_kept 1", "index_past_pending 1",
                    "late_present_refused 0", "zero_width_queries_nothing 1", "zero_width_no_swapchain 1",
                    "zero_width_stored 1", "zero_width_acquire 0", "zero_width_present 0",
                    "out_of_date_create_pending 1", "out_of_date_create_surfaces 1",
                    "surface_lost_create_surfaces 2", "after_lost_ready 1"});
    EXPECT_TRUE(Contains(r.err, "Recreate the swapchain: width=0 height=720 HDR=false")) << r.err;
    // This text and the next differ only in the result they name. The surface counts above, 1 for
    // out of date and 2 for surface lost, tell the two recoveries apart.
    EXPECT_TRUE(Contains(r.err, "Failed to create swapchain (ErrorOutOfDateKHR), postponing until window is ready"));
    EXPECT_TRUE(Contains(r.err, "Failed to create swapchain (ErrorSurfaceLostKHR), postponing until window is ready"));
}

TEST(VulkanSwapchain, PresentModeFollowsVsyncAndHdrFollowsTheSwitch) {
    const kwtest::Result r = RunScenario({"modes"}, {"KW_HDR=yes"});
    ExpectLines(r, {"Swapchain: VSync off (Immediate)", "Swapchain: VSync on (Fifo)", "vsync_applied 0",
                    "hdr_available 1", "immediate 1", "vsync_unchanged_creations 0", "vsync_on_creations 1",
                    "vsync_on_fifo 1", "failed_query_creations 2", "failed_query_keeps_applied 1",
                    "failed_query_fifo 1", "hdr_same_creations 0", "hdr_on_creations 1", "hdr_image_format 1",
                    "hdr_off_ready 1"});
    EXPECT_TRUE(Contains(r.err, "Failed to query available present modes, falling back to Fifo as guaranteed "
                                "supported option."));
    // The failing queries print no vsync line and keep vsync_applied on, so
    // the setting's return to on changes nothing: one line at construction,
    // one for the switch on.
    std::size_t vsync_lines = 0;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        // Adds 0 or 1 for a line. ExpectLines can tell that a line is present but not how often,
        // hence the separate count.
        vsync_lines += line.starts_with("Swapchain: VSync ");
    }
    EXPECT_EQ(vsync_lines, 2u);

    // The variable is handed to the probe at its start, so a value needs a run of its own. One
    // fact is enough here, as the other lines of the scenario are checked for the enabled case
    // above.
    for (const char* value : {"", "0", "no"}) {
        const std::string env = std::string("KW_HDR=") + value;
        ExpectLines(RunScenario({"modes"}, {env}), {"hdr_available 0"});
    }
}

TEST(VulkanSwapchain, NoUsableFormatStops) {
    const kwtest::Result r = RunScenario({"no-format"});
    // ExpectLines insists on status 0, so this scenario, which is meant to stop the probe, checks
    // the status and the message by hand.
    EXPECT_EQ(r.status, 23);
    EXPECT_TRUE(Contains(r.err, "Unable to find required swapchain format!")) << r.err;
}

} // namespace
