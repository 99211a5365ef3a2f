// PM4 submissions through the command processor into the rasterizer over
// the real caches, on lavapipe with the validation layer on.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end_scenes.h"
#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

// One recording road for every scenario: no draw pipe, shaders built at
// the draw that needs them. The driver's graphics pipeline builds leak.
const std::vector<std::string> kEnv{"KW_DRAW_PIPE=0", kwtest::kDriverLeaksEnv};

TEST(EndToEnd, SubmissionWritesItsEndOfPipeLabelOverTheRealCaches) {
    ExpectProbe({"label",
                 kEnv,
                 {"real_buffer_cache 1", "real_texture_cache 1", "real_pipeline_cache 1", "real_draw_preparation 1",
                  "label_written 1", "idle 1"}});
}

TEST(EndToEnd, TriangleDrawCompilesItsGraphicsPipelineInTheRealCache) {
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

// Linear render targets are written back at the end-of-pipe event.
TEST(EndToEnd, TriangleTargetBytesEqualTheComputedImage) {
    ExpectProbe({"draw-pixels", {"KW_DRAW_PIPE=0", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv}, {"label_written 1", "wrong_pixels 0"}});
}

// Three draws sampling a guest texture. With the bind helper on, the first
// creates the image (the texture cache changes while it looks, so its
// entry stays empty), the second fills the entry, and the third finds the
// image in the image descriptor cache and binds it on the helper. The
// pixels are the texture's colour on either road.
TEST(EndToEnd, TexturedDrawsLeaveTheSamePixelsWithTheBindHelperOnAndOff) {
    for (const bool helper : {false, true}) {
        ExpectProbe({"textured-pixels",
                     {"KW_DRAW_PIPE=0", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv,
                      std::string("KW_TEXTURE_HELPER=") + (helper ? "1" : "0")},
                     {"label_written 1", "wrong_pixels 0", helper ? "binds_parallel 1" : "binds_parallel 0",
                      "binds_partly 0", helper ? "binds_serial 2" : "binds_serial 3"}});
    }
}

TEST(EndToEnd, TexturedTriangleCoversSeveralTexelBlocks) {
    std::vector<u32> seen;
    for (const u32 pixel : e2e::ExpectedTexturedTriangle()) {
        if (pixel != 0 && std::find(seen.begin(), seen.end(), pixel) == seen.end()) {
            seen.push_back(pixel);
        }
    }
    // A wrong texel, a wrong row order or a constant read all show.
    EXPECT_GE(seen.size(), 6u);
}

// The pixel shader samples a 4x4 texture uploaded from guest memory through
// the texture binding of the draw: both draws read back the texels they
// should.
TEST(EndToEnd, SampledTriangleReadsBackItsTexels) {
    ExpectProbe({"sampled-pixels",
                 {"KW_DRAW_PIPE=0", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv},
                 {"label_written 1", "wrong_pixels0 0", "wrong_pixels1 0"}});
}

TEST(EndToEnd, ThreadIndexDispatchLeavesEachIndexInTheBuffer) {
    ExpectProbe({"dispatch-values", kEnv, {"label_written 1", "wrong_values 0"}});
}

// The milestone and a longer stream of draws, indirect draws and dispatches
// (their records read from guest memory) recorded directly and through the
// draw pipe: the same commands in the same order, the same guest bytes.
TEST(EndToEnd, DrawPipeOnAndOffRecordTheSameCommandsAndLeaveTheSameBytes) {
    std::vector<std::string> commands[2];
    for (const int pipe : {0, 1}) {
        const std::string env = "KW_DRAW_PIPE=" + std::to_string(pipe);
        const std::string out = ExpectProbe({"stream",
                                             {env, "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv},
                                             {"label_written 1", "wrong_pixels 0", "wrong_values 0",
                                              "draws_recorded 2", "dispatches_recorded 2",
                                              "pipe " + std::to_string(pipe)}});
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("command ")) {
                commands[pipe].push_back(line);
            }
            if (line.starts_with("pipe_packets ")) {
                // Two draws and two dispatches posted, or none.
                EXPECT_EQ(std::stoul(line.substr(13)) >= 4, pipe == 1) << line;
            }
        }
    }
    EXPECT_FALSE(commands[0].empty());
    EXPECT_EQ(commands[0], commands[1]);
}

// The game overwrites a draw's constants right after it is posted. Through
// the draw pipe, with the replays held back until after the writes, two
// such draws render the values they were posted with, pixel for pixel as
// the same stream recorded directly, where each draw has run before the
// game writes. Without the constant copies the replays read the overwritten
// bytes: the scenario does reach the hazard.
TEST(EndToEnd, OverwrittenConstantsRenderAsPosted) {
    std::vector<std::string> pixels[2];
    for (const int pipe : {0, 1}) {
        const std::string out =
            ExpectProbe({"overwritten-constants",
                         {"KW_DRAW_PIPE=" + std::to_string(pipe), "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv},
                         {"label_written 1", "wrong_pixels 0", "overwritten_pixels 0"}});
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("pixel ")) {
                pixels[pipe].push_back(line);
            }
        }
    }
    EXPECT_EQ(pixels[0].size(), e2e::kSize * e2e::kSize);
    u32 differing = 0;
    for (std::size_t i = 0; i < std::min(pixels[0].size(), pixels[1].size()); ++i) {
        differing += pixels[0][i] != pixels[1][i];
    }
    EXPECT_EQ(pixels[0].size(), pixels[1].size());
    EXPECT_EQ(differing, 0u);
    const std::string uncopied = ExpectProbe({"overwritten-constants-uncopied",
                                              {"KW_DRAW_PIPE=1", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv},
                                              {"label_written 1"}});
    EXPECT_FALSE(HasLine(uncopied, "overwritten_pixels 0")) << uncopied.substr(0, 200);
}

TEST(EndToEnd, MilestoneThroughTheDrawPipe) {
    ExpectProbe({"draw-pixels", {"KW_DRAW_PIPE=1", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv}, {"label_written 1", "wrong_pixels 0"}});
    ExpectProbe({"dispatch-values", {"KW_DRAW_PIPE=1", kwtest::kDriverLeaksEnv}, {"label_written 1", "wrong_values 0"}});
}

// Through the draw pipe, the face the command processor holds answers with
// the pipe: a wait on a fence still queued behind a held stage B passes from
// the queued value, and stage B signals the fence without waiting for host
// copies.
TEST(EndToEnd, DrawPipeFenceIsSeenByTheCommandProcessorsFace) {
    ExpectProbe({"pipe-fence",
                 {"KW_DRAW_PIPE=1", kwtest::kDriverLeaksEnv},
                 {"bound_is_face 1", "face_pipe 1", "wait_passed_while_held 1", "label_still_unwritten 1",
                  "label_written 1", "host_copy_waits 0", "producer_real 1", "consumer_real 1"}});
}

} // namespace
