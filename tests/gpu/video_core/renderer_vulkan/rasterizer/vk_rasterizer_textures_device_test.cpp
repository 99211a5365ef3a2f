// Texture and sampler binding on lavapipe with the validation layer on: one
// fresh probe process per scenario, which must print no layer message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

// One probe run: the command, its environment, the whole lines it has to print, and pieces of text
// that must or must not appear anywhere in its output.
struct Scenario {
    std::string command;
    std::vector<std::string> env;
    std::vector<std::string> lines;
    std::vector<std::string> err_texts;
    std::vector<std::string> absent_texts;
};

void Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe({s.command}, s.env);
    // A failed probe ends this check at once, before every fact it did not reach is reported as
    // missing. Only Expect returns, so a test with two scenarios still runs the second.
    ASSERT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << s.command << ": " << line << "\n" << r.out;
    }
    for (const std::string& text : s.err_texts) {
        // Both streams are searched together, so it does not matter whether a message is printed
        // or logged.
        EXPECT_NE((r.out + r.err).find(text), std::string::npos) << s.command << ": " << text;
    }
    for (const std::string& text : s.absent_texts) {
        EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << s.command << ": " << text;
    }
}

// GENERAL 1, SHADER_READ_ONLY_OPTIMAL 5, DEPTH_STENCIL_READ_ONLY_OPTIMAL 4,
// ATTACHMENT_FEEDBACK_LOOP_OPTIMAL 1000339000; sampled image 2, storage
// image 3, sampler 0.
TEST(TextureBinding, Tsharps) {
    // Five T#s make 8 image infos, 1 + 1 + 1 + 4 + 1. The fourth covers levels 2 to 5, so its
    // write starts at info 3 and takes bindings 3 to 6; the storage image lands on 7 and the next
    // free binding is 8. The T# with address 0 binds null without a rejection message, unlike the
    // two malformed ones.
    Expect({"tsharps",
            {},
            {"bound 1", "infos 8", "info0_layout 1", "info0_null 1", "info1_layout 1", "info1_null 1",
             "info2_layout 1", "info2_null 1", "write0_count 1", "write0_type 2", "write1_count 1", "write2_count 1",
             "write3_binding 3", "write3_count 4", "write3_info 3", "range0_level 2", "range1_level 3",
             "range2_level 4", "range3_level 5", "range3_levels 1", "write4_binding 7", "write4_type 3",
             "next_binding 8"},
            {"Rejecting invalid T# address=0x10000, pitch=15, width=15, data_format=10, num_format=8",
             "Rejecting invalid T# address=0x20000, pitch=15, width=15, data_format=10, num_format=0"},
            {"Rejecting invalid T# address=0x0,"}});
}

TEST(TextureBinding, LayoutsWithFeedbackLoop) {
    const kwtest::Result r = RunProbe({"layouts"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // Whether the layout exists depends on the device, so the probe's own fact chooses what is
    // expected of the attachment. The other layouts do not depend on it.
    const bool feedback = HasLine(r.out, "feedback_supported 1");
    EXPECT_TRUE(HasLine(r.out, feedback ? "attachment 1000339000" : "attachment 1")) << r.out;
    for (const char* line : {"bound 1", "depth_target 4", "storage 1", "texture 5", "write2_type 3"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
}

TEST(TextureBinding, LayoutsWithoutFeedbackLoop) {
    Expect({"layouts_nofeedback", {}, {"bound 1", "attachment 1", "depth_target 4", "storage 1", "texture 5"}});
}

TEST(TextureBinding, TextureSetsAndEntries) {
    // The hits add up over the scenario: one for the second draw, one more after the generation
    // change was recorded again, hence rerecorded_hits 2. The rebuild count is two images looked
    // up in each of two draws.
    Expect({"sets",
            {},
            {"first_misses 1", "first_other_key 1", "second_hits 1", "same_infos 1", "same_transits 1",
             "same_bound 1", "same_writes 1", "generation_misses 1", "rerecorded_hits 2", "storage_set_uses 0",
             "fast_finds 0", "rebuild_finds 4"}});
}

TEST(TextureBinding, OverCapacityStageAndSamplers) {
    // Five images of 16 levels need 80 descriptors. The stage is refused before a single lookup
    // and leaves no infos behind.
    Expect({"limits",
            {},
            {"over_bound 0", "over_infos 0", "over_lookups 0", "samplers_bound 1", "plain_bias_negative 1",
             "exempt_bias_zero 1", "clamped_dword0 18", "unknown_dword0 0", "sampler_write_type 0",
             "sampler_binding 3"},
            {"Textures of shader 0xabc123 not bound: 80 image descriptors"}});
}

TEST(TextureBinding, SceneProxies) {
    Expect({"proxy",
            {},
            {"proxied 1", "native_not_proxied 1", "proxy_samples 1", "proxy_hits 1", "replayed_proxy 1",
             "replayed_samples 2"}});
}

TEST(TextureBinding, ReplacedImageBindsItsReplacement) {
    Expect({"replaced",
            {},
            {"bound 1", "replacement_view 1", "replacement_marked 1", "old_marked 0", "bound_images 1",
             "bound_replacement 1", "sampled_noted 1"}});
}

TEST(TextureBinding, MovieBars) {
    // The two runs differ only in the width of the first plane. Beside a second plane of 320x180,
    // 640x360 is exactly double and counts as a video frame, while 318x360 does not.
    Expect({"movie", {"KW_SCENE_SIZE=2560x1080"}, {"wide 1", "bound 1", "keep_texture 1", "stamped 1"}});
    Expect({"movie_narrow", {"KW_SCENE_SIZE=2560x1080"}, {"wide 1", "bound 1", "keep_texture 0", "stamped 0"}});
}

} // namespace
