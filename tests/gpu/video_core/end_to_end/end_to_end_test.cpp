// PM4 submissions through the command processor into the rasterizer over
// the real caches, on lavapipe with the validation layer on.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end_scenes.h"
#include "process.h"
#include "sanitizer.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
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

// On-demand starts on a device with pipeline binaries (faked: lavapipe has
// none). The first start rebuilds the store and compiles the three shaders;
// a later one reads each at its first draw or dispatch, and a saved shader
// that is missing or cut is compiled again. The pixels and values are the
// computed ones every time.
struct OnDemandRun {
    kwtest::Result r;
    std::string Line(const std::string& prefix) const {
        // The last report holds the final counts.
        const std::size_t at = r.out.rfind(prefix);
        return at == std::string::npos ? std::string{} : r.out.substr(at, r.out.find('\n', at) - at);
    }
};

OnDemandRun RunOnDemand(const std::string& root, std::initializer_list<const char*> lines) {
    OnDemandRun run{RunProbe({"on-demand", root}, {"KW_DRAW_PIPE=0", "KW_READBACK_LINEAR=1", kwtest::kDriverLeaksEnv})};
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(LayerMessages(run.r.err), std::vector<std::string>{});
    for (const char* line : {"on_demand 1", "label_written 1", "dispatch_label_written 1", "wrong_pixels 0",
                             "wrong_values 0"}) {
        EXPECT_TRUE(HasLine(run.r.out, line)) << line << "\n" << run.r.out << run.r.err;
    }
    for (const char* line : lines) {
        EXPECT_TRUE(HasLine(run.r.out, line)) << line << "\n" << run.r.out << run.r.err;
    }
    return run;
}

TEST(EndToEnd, OnDemandStartsReadTheSavedShadersAtTheirFirstUse) {
    namespace fs = std::filesystem;
    const kwtest::TempDir saved;
    const OnDemandRun first = RunOnDemand(saved.path(), {"shader_compiles 3", "graphics_record_writes 1"});
    EXPECT_TRUE(HasLine(first.r.out, "Pipeline startup: shader store rebuilt for on-demand reads")) << first.r.out;

    const OnDemandRun intact = RunOnDemand(saved.path(), {"shader_compiles 0", "graphics_record_writes 0"});
    EXPECT_TRUE(HasLine(intact.r.out, "Pipeline startup: on demand, no bulk warm-up (3 saved programs)"))
        << intact.r.out;
    const std::string report = intact.Line("Disk shaders: ");
    EXPECT_TRUE(report.starts_with("Disk shaders: 3 programs, 3 permutations read")) << report;
    EXPECT_TRUE(report.ends_with("3 used, 0 compiled; pipeline keys 0 written, 2 already saved")) << report;

    // A copy of the store per damage.
    const fs::path store = fs::path(saved.path()) / "E2E000001";
    const std::string spirv = Vulkan::ShaderSpirvName(e2e::kPsHash, 0) + ".spv";
    const auto damaged = [&](const kwtest::TempDir& root, bool cut) {
        const fs::path copy = fs::path(root.path()) / "E2E000001";
        fs::copy(store, copy, fs::copy_options::recursive);
        if (cut) {
            // The five header words stay: only the body is gone.
            fs::resize_file(copy / spirv, 20);
        } else {
            fs::remove(copy / spirv);
        }
    };
    const kwtest::TempDir removed_root;
    damaged(removed_root, false);
    const OnDemandRun removed = RunOnDemand(removed_root.path(), {"shader_compiles 1"});
    EXPECT_TRUE(removed.Line("Disk shaders: ").starts_with("Disk shaders: 2 programs")) << removed.r.out;

    const kwtest::TempDir cut_root;
    damaged(cut_root, true);
    const OnDemandRun cut = RunOnDemand(cut_root.path(), {"shader_compiles 1"});
    const std::string mismatch = "Shader cache: saved shader " + Vulkan::ShaderSpirvName(e2e::kPsHash, 0) +
                                 " does not match its record; compiled again";
    EXPECT_NE((cut.r.out + cut.r.err).find(mismatch), std::string::npos) << cut.r.out << cut.r.err;
}

} // namespace
