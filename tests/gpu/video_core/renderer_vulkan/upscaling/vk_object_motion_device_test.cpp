// The object motion on lavapipe with the validation layer on: its buffers
// and their published addresses, the motion image through attach, read and
// a size change; the off line; the statistics line of frame statistics.
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(ObjectMotionDevice, BuffersAddressesAndTheImage) {
    const std::string out = ExpectProbe(
        {"device",
         {},
         {"Object motion: on (4194304 vertices per frame)", "enabled 1", "params_published 1",
          "positions_published 1", "capacity 8388609", "slot 1", "current_base 1", "slot0_flags 0", "early_view 1",
          "early_valid 0", "early_size 4294967297", "attached_size 274877906976", "color_count 8",
          "attachment_is_view 1", "attachment_clear 1", "second_attach_clear 0", "read_valid 1",
          "other_size_valid 0", "written_after_frame 0", "next_frame_valid 0", "resize_waited 1",
          "resized 549755813952", "new_image 1", "written_after_resize 0", "resized_clear 1", "unpublished 1"}});
    EXPECT_EQ(Occurrences(out, "Object motion: "), 1u) << out;
}

TEST(ObjectMotionDevice, SettingsOffLeavesNothingPublished) {
    ExpectProbe({"off",
                 {},
                 {"Object motion: off (enable in menu or KW_OBJECT_MOTION=1)", "enabled 0", "published 0", "slot 0"}});
}

TEST(ObjectMotionDevice, StatisticsLineEvery600FramesWithFrameStats) {
    const std::string line = "Object motion: 600 draws, 600 stored, 600 with history, 0 unmatched, 0 capacity skips, "
                             "0 invalid, 0 still (600 frames); last frame 3/4194304 vertices; index ranges 0 reused, "
                             "0 scanned (0 found changed), 0 cached";
    const std::string on = ExpectProbe({"stats", {"KW_FRAME_STATS=1"}, {"frame 601", line}});
    // Frame 0 prints what came before the first frame start.
    EXPECT_EQ(Occurrences(on, "Object motion: "), 2u) << on;
    const std::string off = ExpectProbe({"stats", {}, {"frame 601"}});
    EXPECT_EQ(Occurrences(off, "Object motion: "), 0u) << off;
}

} // namespace
