// Graphics pipelines on the device, each scenario in a fresh process with
// the validation layer on; any message it reports fails the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

kwtest::Result RunScenario(const std::string& command) {
    const kwtest::Result r = RunProbe({command});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    return r;
}

// The line that starts with `name ` (empty when there is none).
std::string Fact(const std::string& out, const std::string& name) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind(name + " ", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

// Stage letters: V vertex, TC/TE tessellation control/evaluation, F fragment.
TEST(VulkanGraphicsPipeline, StagesOfGeneratedPrimitivesAndClipPlanes) {
    const kwtest::Result r = RunScenario("stages");
    EXPECT_EQ(Fact(r.out, "rect").rfind("stages V TC TE F cp 3 ", 0), 0u) << r.out;
    EXPECT_EQ(Fact(r.out, "quad").rfind("stages V TC TE F cp 4 ", 0), 0u) << r.out;
    EXPECT_EQ(Fact(r.out, "depth_only").rfind("stages V cp 0 ", 0), 0u) << r.out;
    EXPECT_EQ(Fact(r.out, "clip_discard").rfind("stages V F cp 0 ", 0), 0u) << r.out;
    // The zeroed depth-stencil state goes with every pipeline.
    EXPECT_NE(Fact(r.out, "depth_target").find(" ds true "), std::string::npos) << r.out;
    // Two tessellation shaders each for the rect and the quad list, one
    // discard shader.
    EXPECT_EQ(Fact(r.out, "generated"), "4 1");
    EXPECT_EQ(Fact(r.out, "refused"), "more than 2 clip planes locations") << r.out;
}

// Blend fields: enable, colour src/op/dst, alpha src/op/dst as Vulkan numbers
// (factor 2 SRC_COLOR, 4 DST_COLOR; op 0 ADD, 4 MAX).
TEST(VulkanGraphicsPipeline, SquaredMaxBlendGetsASquaringPass) {
    const kwtest::Result r = RunScenario("blend");
    const std::string unorm = Fact(r.out, "max_unorm");
    EXPECT_NE(unorm.find("blend0 1 2/4/4 2/4/4 vi none square 1 "), std::string::npos) << unorm;
    EXPECT_NE(unorm.find("blend0 1 0/0/4 0/0/1"), std::string::npos) << unorm;
    EXPECT_NE(Fact(r.out, "max_float").find("square 0 -"), std::string::npos) << r.out;
    EXPECT_NE(Fact(r.out, "max_disabled").find("square 0 -"), std::string::npos) << r.out;
    EXPECT_EQ(Occurrences(r.err, "Scaled MIN/MAX blend on attachment 0 has no Vulkan equivalent (format 7, color 2/3/8, "
                           "alpha 2/3/8)"),
              1u)
        << r.err;
    EXPECT_EQ(Occurrences(r.err, "Scaled MIN/MAX"), 1u) << r.err;
}

// Layout bindings: number:type x count @ stage flags (type 2 sampled image,
// 0 sampler, 7 storage buffer; 16 fragment, 1 vertex).
TEST(VulkanGraphicsPipeline, LayoutAndNames) {
    const kwtest::Result r = RunScenario("layout");
    EXPECT_EQ(Fact(r.out, "layout_6"), "set 0:2x4@16 4:0x1@16 5:7x1@1");
    EXPECT_EQ(Fact(r.out, "layout_7"), "push 0:2x4@16 4:0x1@16 5:7x1@1");
    const std::string debug = "fs_0x0000000000002222,vs_0x0000000000001111";
    EXPECT_EQ(Fact(r.out, "debug_string"), debug);
    EXPECT_TRUE(HasLine(r.out, "name other Graphics PipelineLayout " + debug)) << r.out;
    EXPECT_TRUE(HasLine(r.out, "name pipeline Graphics Pipeline " + debug)) << r.out;
    EXPECT_TRUE(HasLine(r.out, "square_name pipeline Graphics Pipeline " + debug + " squaring pass")) << r.out;
}

// Formats: 68 A2B10G10R10_UINT_PACK32 (data format 9 uint), 107
// R32G32B32A32_UINT. Dynamic entries: location:format:rate:divisor.
TEST(VulkanGraphicsPipeline, VertexInputsInBothForms) {
    const std::string dynamic = "dynamic 0:68:0:1 1:68:1:3 2:68:1:5 3:68:1:1 4:107:0:1 divisors 0 buffers 5";
    const kwtest::Result classic = RunScenario("vertex_classic");
    EXPECT_NE(Fact(classic.out, "create").find("vi 5 a0:68 a1:68 a2:68 a3:68 a4:107 d1:3 d2:5 d3:1"),
              std::string::npos)
        << classic.out;
    EXPECT_TRUE(HasLine(classic.out, dynamic)) << classic.out;
    const kwtest::Result with_extension = RunScenario("vertex_dynamic");
    EXPECT_NE(Fact(with_extension.out, "create").find("vi none"), std::string::npos) << with_extension.out;
    EXPECT_TRUE(HasLine(with_extension.out, dynamic)) << with_extension.out;
}

TEST(VulkanGraphicsPipeline, RestoringRunsNoGenerator) {
    const kwtest::Result r = RunScenario("restore");
    EXPECT_EQ(Fact(r.out, "fresh_generated"), "2");
    EXPECT_EQ(Fact(r.out, "fresh_words"), "1");
    EXPECT_EQ(Fact(r.out, "restored_generated"), "2");
    EXPECT_EQ(Fact(r.out, "restored").rfind("stages V TC TE F cp 3 ", 0), 0u) << r.out;
    EXPECT_EQ(Fact(r.out, "built"), "2");
    EXPECT_EQ(Fact(r.out, "total_ns_positive"), "1");
    EXPECT_EQ(Fact(r.out, "discard_words"), "1");
    EXPECT_EQ(Fact(r.out, "restored_discard").rfind("stages V F cp 0 ", 0), 0u) << r.out;
    EXPECT_EQ(Fact(r.out, "restored_no_discard").rfind("stages V cp 0 ", 0), 0u) << r.out;
}

} // namespace
