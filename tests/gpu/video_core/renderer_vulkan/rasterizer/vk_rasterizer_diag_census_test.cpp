// The pass census: the sample-mix rule and the census line of a table of
// records.
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag_census.h"

namespace {

using Vulkan::PassCensus::State;

// The rows fix the order of the rule: amd covers both kinds of mix and wins over nv, nv helps only
// while the colours agree among themselves, and a mix that no present extension covers gives 3.
TEST(PassCensus, SampleMixRule) {
    struct Case {
        const char* name;
        std::vector<u8> colors;
        bool depth;
        u8 depth_samples;
        bool amd;
        bool nv;
        // 0 is equal, 1 a mix through amd, 2 depth against colour through nv, 3 a mix with no
        // usable extension. FormatLines shows the text for 0, 2 and 3.
        u8 mix;
    };
    // A depth count without a depth image is ignored: {2} against 8 still gives 0.
    const std::vector<Case> cases{
        {"no colour", {}, true, 4, false, false, 0},
        {"all equal", {4, 4}, true, 4, false, false, 0},
        {"equal, no depth image", {2}, false, 8, false, false, 0},
        {"4 and 1 without extensions", {4, 1}, false, 0, false, false, 3},
        {"4 and 1 with amd", {4, 1}, false, 0, true, false, 1},
        {"4 and 1 with nv only", {4, 1}, false, 0, false, true, 3},
        {"depth differs, nv only", {1, 1}, true, 4, false, true, 2},
        {"depth differs, both", {1}, true, 4, true, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PassCensus::SampleMix(c.colors, c.depth, c.depth_samples, c.amd, c.nv), c.mix) << c.name;
    }
}

TEST(PassCensus, FormatLines) {
    // Starts each row from one raster sample and a 64x64 area and applies the row's change. The
    // State is returned by value, so one row's changes cannot reach the next.
    auto with = [](auto change) {
        State s;
        s.raster_samples = 1;
        s.area_width = 64;
        s.area_height = 64;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        State state;
        const char* line;
    };
    const std::vector<Case> cases{
        {"bare", with([](State&) {}),
         "state samples c0 d0 r1 equal shading 0 | stencil t0 w0 c0 | zclear none | ds - | fb 0 | area 64x64"},
        {"forced equal", with([](State& s) {
             s.color_samples = {4, 1};
             s.sample_mix = 3;
         }),
         "state samples c4,1 d0 r1 forced-equal shading 0 | stencil t0 w0 c0 | zclear none | ds - | fb 0 | area 64x64"},
        {"depth of the area's size", with([](State& s) {
             s.color_samples = {1};
             s.depth_samples = 4;
             s.sample_mix = 2;
             s.sample_shading = 1;
             s.stencil_test = 1;
             s.stencil_write = 1;
             s.stencil_clear = 1;
             s.depth_clear = 2;
             s.depth_layout_name = "DepthReadOnlyStencilAttachmentOptimal";
             s.feedback_loop = 1;
             s.depth_width = 64;
             s.depth_height = 64;
         }),
         "state samples c1 d4 r1 mixed-nv shading 1 | stencil t1 w1 c1 | zclear htile | "
         "ds DepthReadOnlyStencilAttachmentOptimal | fb 1 | area 64x64"},
        {"depth of another size", with([](State& s) {
             // The depth size is appended only when it is set and differs from the area: 128x64 is
             // printed, 64x64 in the row above is not.
             s.depth_clear = 1;
             s.depth_layout_name = "DepthAttachmentOptimal";
             s.depth_width = 128;
             s.depth_height = 64;
         }),
         "state samples c0 d0 r1 equal shading 0 | stencil t0 w0 c0 | zclear register | ds DepthAttachmentOptimal | "
         "fb 0 | area 64x64 (depth 128x64)"},
        {"out-of-range names", with([](State& s) {
             // Values past the known names still give a whole line: mix 4 prints a question mark,
             // depth clear 3 prints none, the same text as an unset one.
             s.sample_mix = 4;
             s.depth_clear = 3;
             s.raster_samples = 255;
         }),
         "state samples c0 d0 r255 ? shading 0 | stencil t0 w0 c0 | zclear none | ds - | fb 0 | area 64x64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PassCensus::Format(c.state), c.line) << c.name;
    }
}

} // namespace
