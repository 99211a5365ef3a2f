/*
 * Runs probe commands that exercise cached images and compares the printed "name value" lines with
 * expected ones. The tests hold only the expectations; the image work happens behind ExpectProbe.
 * Its result keeps the output and error text for checks that fixed lines cannot express.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tc_probe_expect.h"

namespace {

struct Scenario {
    std::string command;
    std::vector<std::string> lines;
};

kwtest::Result Expect(const Scenario& s) {
    return tctest::ExpectProbe(s.command, s.lines);
}

// Uid 0 belongs to the placeholder, which has no backing, so real images count from 1.
TEST(CachedImage, CreationUsageAndUids) {
    Expect({"creation",
            {"placeholder_uid 0", "placeholder_backing 0", "placeholder_flags 7", "first_uid 1", "second_uid 2",
             "colour_storage 1", "colour_depth_attachment 0", "bc_backing 1", "bc_sampled 1",
             "bc_colour_attachment 0", "bc_storage_matches_device 1", "bc_features_keep_sampled 1",
             "depth_colour_attachment 0", "depth_aspect 2", "volume_2d_array_compatible 1", "volume_image_type 2",
             "big_size_enough 1"}});
}

// A repeated read needs no barrier, but a repeated write does, because writes must be ordered even
// when the layout stays the same. Touching part of an image splits its state per subresource; a
// barrier on the whole then needs six transitions and drops the split states.
TEST(CachedImage, Barriers) {
    // Layouts: 0 undefined, 5 shader read-only, 7 transfer destination.
    Expect({"barriers",
            {"read_first 1", "read_first_whole 1", "read_repeat 0", "write_0 1", "write_1 1", "partial_barriers 2",
             "partial L1+1,A0+1,0>7", "partial L1+1,A1+1,0>7", "partial_states 6", "state_layout 7",
             "whole_after_partial 6", "states_after_whole 0"}});
}

TEST(ImageViews, DescriptionsAndCreation) {
    const kwtest::Result r = Expect(
        {"views",
         {"view3_base 3", "view3_count 1", "view3_type 9", "linear_base 0", "linear_count 4", "linear_type 13",
          "wrapped_base 3", "wrapped_count 1",
          // Format4_4_4_4 with (X, Y, Z, W) is seen as (G, B, A, R).
          "f4444_r 4", "f4444_a 3", "f8_all_r 1", "srgb_storage_format 37", "srgb_storage_identity 1",
          "cube_type 13", "cube_layers 6", "clamped_base_level 2", "clamped_level_count 1", "view3_created 1",
          "linear_created 1", "f4444_created 1", "f8_created 1", "srgb_storage_created 1", "cube_created 1",
          "depth_created 1", "incompatible_created 1", "same_view 1", "target_views 2", "target_last_view 0"}});
    EXPECT_TRUE(HasLine(r.out, "depth_name ImageView 64x64x1 0x100000:0x4000 0:0 0:0 (Depth)")) << r.out;
    // The mismatched view is still created, so the message is the only sign of it.
    EXPECT_NE(r.err.find("image view type Color3D is incompatible with image type Color2D"), std::string::npos)
        << r.err;
}

} // namespace
