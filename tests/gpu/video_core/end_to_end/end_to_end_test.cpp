// PM4 submissions through the command processor into the rasterizer over
// the real caches, on lavapipe with the validation layer on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end_scenes.h"
#include "vk_probe_run.h"

namespace {

// One recording road for every scenario: no draw pipe, shaders built at
// the draw that needs them.
const std::vector<std::string> kEnv{"KW_DRAW_PIPE=0"};

TEST(EndToEnd, SubmissionWritesItsEndOfPipeLabelOverTheRealCaches) {
    ExpectProbe({"label",
                 kEnv,
                 {"real_buffer_cache 1", "real_texture_cache 1", "real_pipeline_cache 1", "real_draw_preparation 1",
                  "label_written 1", "idle 1"}});
}

TEST(EndToEnd, TriangleDrawCompilesItsGraphicsPipelineInTheRealCache) {
    GTEST_SKIP() << "the render target's upload from guest memory has no route in the transfer runtime";
    ExpectProbe({"draw",
                 kEnv,
                 {"label_written 1", "draws_recorded 1", "pipeline 1", "vs_program 1", "ps_program 1",
                  "shader_compiles 2"}});
}

TEST(EndToEnd, ThreadIndexDispatchCompilesItsComputePipelineInTheRealCache) {
    ExpectProbe({"dispatch",
                 kEnv,
                 {"label_written 1", "dispatches_recorded 1", "pipeline 1", "cs_program 1"}});
}

TEST(EndToEnd, TriangleVerticesLeaveNoPixelCentreOnAnEdge) {
    EXPECT_EQ(e2e::CentresOnEdges(), 0u);
    u32 covered = 0;
    for (const u32 pixel : e2e::ExpectedTriangle()) {
        covered += pixel == e2e::kColor;
    }
    // Neither empty nor the whole target: a wrong road shows either way.
    EXPECT_GT(covered, 200u);
    EXPECT_LT(covered, e2e::kSize * e2e::kSize / 2);
}

TEST(EndToEnd, TriangleTargetBytesEqualTheComputedImage) {
    GTEST_SKIP() << "the render target's upload from guest memory has no route in the transfer runtime";
    ExpectProbe({"draw-pixels", kEnv, {"label_written 1", "wrong_pixels 0"}});
}

TEST(EndToEnd, ThreadIndexDispatchLeavesEachIndexInTheBuffer) {
    GTEST_SKIP() << "the fake runtime has no writable alias of write-protected guest pages for the read-back";
    ExpectProbe({"dispatch-values", kEnv, {"label_written 1", "wrong_values 0"}});
}

} // namespace
