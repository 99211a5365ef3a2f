// The constant ring on lavapipe with the validation layer on: stage A's copy
// rules, replayed draws binding the copies, the ring road's hints.
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

// 16384 bytes are copied, 16385 not; a written buffer is a pending write;
// the flattened user data is copied from the host; a size that wraps in 32
// bits is not taken for a small one; null and service buffers are skipped.
TEST(ConstantRing, CopyRules) {
    ExpectProbe({"rules",
                 {"KW_DRAW_PIPE=1"},
                 {"ring 1", "copied 0:16384:0x0,3:32:host", "pending_written 1", "label_behind 0", "label_reached 1",
                  "prepared 0:64:0x200", "prepared_bit12 0:128:0x100", "prepared_other_count 0:128:0x100",
                  "bit36_copied 0", "posted_copied 1"}});
    ExpectProbe({"rules", {"KW_DRAW_PIPE=0"}, {"ring 0"}});
}

// The CPU overwrites the constants right after each posting: with the pipe
// the replays bind the posted values from the ring, as the direct draws of
// the same stream bind them from guest memory.
TEST(ConstantRing, ReplayBindsThePostedConstants) {
    ExpectProbe({"replay", {"KW_DRAW_PIPE=1"}, {"seen ring1:0,ring2:0,ring3:0"}});
    ExpectProbe({"replay", {"KW_DRAW_PIPE=0"}, {"seen guest1:0,guest2:0,guest3:0"}});
}

// A wide scene: an orthographic 16:9 projection sets both hints, a
// perspective one only the scissor clamp; a depth test or a small buffer
// neither. A G-buffer draw's 864 bytes reach camera motion from the copy.
TEST(ConstantRing, RingRoadHints) {
    ExpectProbe({"aspect",
                 {"KW_DRAW_PIPE=1", "KW_SCENE_SIZE=2560x1080"},
                 {"wide 1", "ortho 11", "perspective 10", "ortho_depth 00", "ortho_small 00", "motion_captured 1",
                  "motion_value 42"}});
}

} // namespace
