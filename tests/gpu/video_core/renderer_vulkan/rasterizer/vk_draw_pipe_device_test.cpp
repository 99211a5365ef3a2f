// The rasterizer's draw pipe: created by KW_DRAW_PIPE (also without a GPU
// thread), ordered callbacks on stage B, inline under a disabled mask bit,
// and no pipe in use with host markers.
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(RasterizerDrawPipe, CallbacksAndSwitches) {
    const std::vector<std::string> piped{"pipe 1",          "use_pipe 1",     "queued 1",      "calls_after_drain 0",
                                         "calls 1",         "on_stage_b 1",   "payload 12648430",
                                         "gpu_side_consumer 1", "gpu_side_here 0", "inline_queued 0",
                                         "inline_calls 2",  "use_pipe_bit37 0"};
    ExpectProbe({"pipe", {"KW_DRAW_PIPE=1"}, piped});
    ExpectProbe({"pipe", {"KW_DRAW_PIPE=1", "KW_NULL_GPU=1"}, piped});
    ExpectProbe({"pipe", {"KW_DRAW_PIPE=0"}, {"pipe 0", "use_pipe 0", "queued 0", "calls_after_drain 1"}});
    ExpectProbe({"pipe", {"KW_DRAW_PIPE=1", "KW_VK_MARKERS=1"}, {"pipe 1", "use_pipe 0", "queued 0"}});
}

// Draw packets replayed on stage B see the registers, user data and compute
// registers as they were posted, whatever stage A did afterwards.
TEST(RasterizerDrawPipe, PacketsCarryTheirState) {
    ExpectProbe({"packets",
                 {"KW_DRAW_PIPE=1"},
                 {"pipe 1", "first_packet_blocks_0 1", "seen0 d:b1:s3:u11:r5:c0:a0x0", "seen1 d:b1:s3:u12:r6:c0:a0x0",
                  "seen2 c:b1:s1:u0:r7:c9:a0x0"}});
}

// A draw needing a filter pass is posted for stage B, filtered on stage A
// after a draw drain with bit 42, and never posted when indirect; bit 37
// records directly; submissions are held only while stage B is behind.
TEST(RasterizerDrawPipe, PacketRouting) {
    ExpectProbe({"packets",
                 {"KW_DRAW_PIPE=1"},
                 {"filter_posted 1", "filter_stage_a_drains 1", "filter_stage_a_posted 0", "filter_indirect_posted 0",
                  "retired_busy 1", "retired_idle 0", "filter_records 0", "bit37_stage_b 0", "resumed_stage_b 1"}});
}

// KW_PIPE_VERIFY=3 verifies the packets posted at counts 0, 3, 6, ...: a
// register changed behind the copy shows at the next verified packet only.
TEST(RasterizerDrawPipe, VerifyEveryThirdPacket) {
    const kwtest::Result r = RunProbe({"packets"}, {"KW_DRAW_PIPE=1", "KW_PIPE_VERIFY=3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const std::string line = "Draw pipe: register copy differs at word 0xa180 (0x1234 vs 0x126e)";
    const auto changed = r.err.find("probe: changed");
    const auto two = r.err.find("probe: two packets");
    const auto third = r.err.find("probe: third packet");
    ASSERT_NE(third, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Draw pipe: register copy differs"), r.err.find(line, two)) << r.err;
    EXPECT_LT(r.err.find(line, two), third) << r.err;
    EXPECT_LT(changed, two);
    const kwtest::Result off = RunProbe({"packets"}, {"KW_DRAW_PIPE=1"});
    EXPECT_EQ(off.err.find("Draw pipe: register copy differs"), std::string::npos);
}

TEST(RasterizerDrawPipe, FrameStatsReport) {
    const kwtest::Result r = RunProbe({"stats"}, {"KW_DRAW_PIPE=1", "KW_FRAME_STATS=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const auto first = r.out.find("probe: first 1024");
    const auto after = r.out.find("probe: after 5 s");
    const auto report = r.out.find("Draw pipe: ");
    ASSERT_NE(after, std::string::npos) << r.out;
    // The first 1024 packets only start the count; a slow machine may pass
    // 5 s within the second batch already.
    EXPECT_GT(report, first) << r.out;
    EXPECT_LT(report, after) << r.out;
    EXPECT_NE(r.out.find(" draws/s pipelined, ", report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  drains by reason/s:", report), std::string::npos) << r.out;
}

} // namespace
