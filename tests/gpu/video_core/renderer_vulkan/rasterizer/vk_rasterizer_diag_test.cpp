// Pass diagnostics: the pass key, label, tags and target addresses as plain
// functions, and on the device (a fresh process per scenario, the
// validation layer on) the profiler's labels and timestamps, the census
// handed to the frame capture, the image dumps and the scene-debug trigger.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sanitizer.h"
#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "vk_probe_run.h"

namespace {

using namespace Vulkan;

// Each colour entry is followed by a space, also the last, hence the gap before the closing
// bracket. Hashes are padded to 16 hex digits.
TEST(RasterizerDiagLabel, FormatsTheShapeOfThePass) {
    const std::vector<std::optional<vk::Format>> one{vk::Format::eR8G8B8A8Unorm};
    EXPECT_EQ(PassLabel(64, 64, one, std::nullopt, 0x0123456789ABCDEFull, 0),
              "pass 64x64 [R8G8B8A8Unorm ] depth - vs 0123456789abcdef ps 0000000000000000");
    EXPECT_EQ(PassLabel(8, 4, {}, vk::Format::eD32Sfloat, 1, 2),
              "pass 8x4 [] depth D32Sfloat vs 0000000000000001 ps 0000000000000002");
    // An empty slot between targets keeps its place as a dash, and a value outside the enum prints
    // as invalid with its hex number instead of failing.
    const std::vector<std::optional<vk::Format>> gap{vk::Format::eB8G8R8A8Unorm, std::nullopt,
                                                     static_cast<vk::Format>(0x7FFF0000)};
    EXPECT_EQ(PassLabel(1, 1, gap, std::nullopt, 0, 0),
              "pass 1x1 [B8G8R8A8Unorm - invalid ( 7fff0000 ) ] depth - vs 0000000000000000 ps 0000000000000000");
}

TEST(RasterizerDiagLabel, KeyHoldsColourFormatsPlusOneAndHashesWhole) {
    EXPECT_EQ(FormatNumber(static_cast<vk::Format>(0x7FFF0000)) + 1, 0x7FFF0001u);
    // -2 becomes 0xFFFFFFFFFFFFFFFE, so adding one still does not wrap to 0.
    EXPECT_EQ(FormatNumber(static_cast<vk::Format>(-2)), ~u64{1}) << "sign-extended";
    PassLabelKey key{};
    key.width = 64;
    key.height = 64;
    const u64 base = PassId(key);
    // Each change starts from a fresh copy of the key, so a differing id comes from that one
    // field. Because the reserved words count too, a key has to be zeroed before it is filled, or
    // equal passes would get different ids.
    PassLabelKey other = key;
    other.color_formats[7] = 1;
    EXPECT_NE(PassId(other), base);
    other = key;
    other.reserved[1] = 1;
    EXPECT_NE(PassId(other), base) << "the reserved words are hashed too";
    EXPECT_EQ(PassId(key), base);
}

// Pass numbers are padded to three digits but not cut, so 1000 keeps its four. A dispatch tag
// holds the low 32 bits of the hash as eight hex digits.
TEST(RasterizerDiagDumps, TagsSwitchAndTargetAddresses) {
    EXPECT_EQ(PassTag(0), "p000");
    EXPECT_EQ(PassTag(42), "p042");
    EXPECT_EQ(PassTag(1000), "p1000");
    EXPECT_EQ(DispatchTag(0xFEDCBA9876543210ull), "cs76543210");
    EXPECT_EQ(DispatchTag(0xAB), "cs000000ab");
    // The value counts by its leading number: 1x is on, while yes has no number and stays off.
    const std::pair<const char*, bool> switches[]{{nullptr, false}, {"", false}, {"0", false},
                                                  {"yes", false},   {"1", true}, {"1x", true}};
    for (const auto& [value, on] : switches) {
        EXPECT_EQ(DiagImagesOn(value), on) << (value ? value : "unset");
    }

    using AmdGpu::Reg;
    using namespace TargetRegs;
    AmdGpu::Regs regs{};
    const auto reg = [&](u32 target, u32 offset) -> u32& {
        return regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + target * kColorGroupDwords + offset];
    };
    // The base register holds the address without its low 8 bits: 0x1234 becomes 0x123400.
    reg(0, 0) = 0x1234;
    reg(0, kColorInfoOffset) = 10u << 2;
    reg(1, 0) = 0x10;
    reg(1, kColorInfoOffset) = (10u << 2) | (1u << 7); // linear general: the view's low byte
    // The base gives 0x1000 and the low byte of 0x5A7 adds 0xA7, which makes 0x10A7.
    reg(1, 3) = 0x5A7;
    reg(2, 0) = 0x20; // no format: not a target
    reg(7, kColorInfoOffset) = 10u << 2; // no base
    const std::array<u64, 8> addresses = DiagColorTargets(regs);
    EXPECT_EQ(addresses, (std::array<u64, 8>{0x123400, 0x10A7, 0, 0, 0, 0, 0, 0}));
}

std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"KW_SCENE_SIZE=", "KW_ASPECT=", "KW_NULL_GPU=0", "KW_VK_MARKERS=0",
                                    "KW_FRAME_STATS=0", kwtest::kDriverLeaksEnv};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

TEST(RasterizerDiagDevice, PassLabelsAndTimestamps) {
    const std::string vs = " vs 0123456789abcdef ps 0000000000000000|";
    // The probe marks the same shape twice outside a pass, which gives two timestamps but one
    // label. The pass without colours and the one with an empty first slot bring the labels to
    // three, and the 32 wide pass adds a fourth although its timestamp is dropped.
    ExpectProbe({"labels",
                 Env(),
                 {"untouched_without_profiler 1", "timestamps 1", "timestamps_in_open_pass 1", "same_shape_same_id 1",
                  "labels 3", "dropped 1", "labels_after_full_slot 4",
                  "label pass 64x64 [R8G8B8A8Unorm ] depth -" + vs, "label pass 64x64 [] depth -" + vs,
                  "label pass 64x64 [- R8G8B8A8Unorm ] depth -" + vs,
                  "label pass 32x64 [R8G8B8A8Unorm ] depth -" + vs}});
}

TEST(RasterizerDiagDevice, CensusGoesToTheCaptureWithThePassImages) {
    const std::vector<std::string> facts{"idle_passes 0", "passes 1", "state_after 2", "colors 1", "depth 1",
                                         "pass_images 1"};
    std::vector<std::string> msaa = facts;
    msaa.push_back("census state samples c4 d2 r4 forced-equal shading 0 | stencil t1 w0 c0 | zclear register | "
                   "ds DepthAttachmentOptimal | fb 0 | area 8x8 (depth 16x16)|");
    ExpectProbe({"census", Env(), msaa});
    std::vector<std::string> no_msaa = facts;
    // With the switch both targets report one sample, so nothing is forced equal. r4 stays, since
    // the probe sets the pipeline's sample count itself.
    no_msaa.push_back("census state samples c1 d1 r4 equal shading 0 | stencil t1 w0 c0 | zclear register | "
                      "ds DepthAttachmentOptimal | fb 0 | area 8x8 (depth 16x16)|");
    ExpectProbe({"census", Env({"KW_NO_MSAA=1"}), no_msaa});
}

TEST(RasterizerDiagDevice, PassesAreDumpedWhenTheyEndWhileACaptureRuns) {
    // A pass is dumped at the boundary that ends it, so the last draw of the probe leaves no dump.
    // Passes that end while the capture is only armed, or that have no images, use up no number;
    // after the probe sets 1000, one more dump leaves 1001.
    const std::string out = ExpectProbe({"dumps",
                                         Env({"KW_DIAG_IMAGES=1"}),
                                         {"dumps_in_pass 0", "armed_list 1", "pass_number 1001", "dumps 6"}});
    std::string dumps;
    for (const std::string& line : kwtest::lines_of(out)) {
        // The space in the prefix keeps out the facts dumps and dumps_in_pass. The lines are
        // joined in printed order, so the comparison also checks that the dispatch comes between
        // p000 and p001.
        if (line.rfind("dump ", 0) == 0) {
            dumps += line + "\n";
        }
    }
    EXPECT_EQ(dumps, "dump 1 p000\ndump 1 cs76543210\ndump 1 p001\ndump 1 p002\ndump 1 p003\ndump 1 p1000\n");
}

TEST(RasterizerDiagDevice, WithoutTheSwitchNothingIsDumped) {
    for (const char* value : {"", "0", "yes"}) {
        ExpectProbe({"no-dumps", Env({std::string("KW_DIAG_IMAGES=") + value}), {"dumps 0", "targets_kept 0"}});
    }
    ExpectProbe({"no-dumps", Env(), {"dumps 0", "targets_kept 0"}});
}

TEST(RasterizerDiagDevice, SceneDebugTriggerFileLastsOneFrame) {
    kwtest::TempDir dir;
    const std::string trigger = dir.path() + "/scene-debug";
    // The path goes in twice: as an argument, so that the probe creates the file, and in the
    // environment, so that the rasterizer watches it.
    const kwtest::Result r = RunProbe({"scene-debug", trigger}, Env({"KW_SCENE_DEBUG=" + trigger}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(LayerMessages(r.err).empty()) << r.err;
    for (const char* line : {"missing 00", "created 11", "file_left 0", "next_frame 00"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(trigger));
    // Without a path argument the probe creates no file, so the created step must read 00 as well.
    ExpectProbe({"scene-debug", Env({"KW_SCENE_DEBUG="}), {"missing 00", "created 00", "next_frame 00"}});
}

} // namespace
