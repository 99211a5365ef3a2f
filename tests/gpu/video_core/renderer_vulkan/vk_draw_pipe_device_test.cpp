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

} // namespace
