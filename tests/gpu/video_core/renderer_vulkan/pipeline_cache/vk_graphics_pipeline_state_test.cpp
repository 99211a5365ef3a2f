// The parts of a graphics pipeline that need no device: blend
// classification, the stage plan, the vertex inputs and the per-serial cache
// directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_blend.h"

namespace {

using Vulkan::BlendState;
using Vulkan::GraphicsPipelineKey;

// Bit 30 turns blending on. With bit 29 set, alpha uses a triple of its own in the upper half of
// the word, starting at bit 16.
constexpr u32 kEnable = 1u << 30;
constexpr u32 kSeparateAlpha = 1u << 29;

// Packs one blend triple: source factor from bit 0, function from bit 5, destination factor from
// bit 8. Control(2, 3, 8) is 2 + 96 + 2048 = 0x862.
u32 Control(u32 src, u32 func, u32 dst) {
    return src | (func << 5) | (dst << 8);
}

// Runs the classifier on a key with one colour target. The defaults write and export all four
// channels and ask for no logic op, so a test names only what it changes.
BlendState Blend(u32 control, u32 num_format = 0, u32 mask = 0xF, u32 shader_mask = 0xF, u32 logic_op = 0xCC,
                 bool logic_feature = true) {
    GraphicsPipelineKey key;
    // The key is declared without an initialiser, so this has to come before the fields are set;
    // called later, it would wipe them.
    key.Clear();
    key.num_color_attachments = 1;
    key.color_targets[0].data_format = 10;
    key.color_targets[0].num_format = num_format;
    key.blend_controls[0] = control;
    key.write_masks[0] = mask;
    key.cb_shader_mask = shader_mask;
    key.logic_op = logic_op;
    return Vulkan::BuildBlendState(key, {false, logic_feature});
}

TEST(GraphicsPipelineBlend, ClassificationTable) {
    using F = vk::BlendFactor;
    using Op = vk::BlendOp;
    // One row: the guest's blend control and number format, then the colour operation and factors
    // expected from it and whether a squaring pass is needed.
    struct Case {
        u32 control;
        u32 num_format;
        Op op;
        F src;
        F dst;
        bool squaring;
    };
    // The rows cover three outcomes: triples rewritten to an addition, a max whose scaled operands
    // need squaring, and triples that carry over as they are. Max with both factors one is in the
    // last group, since Vulkan's max ignores the factors and there is no scaling to lose.
    const Case cases[] = {
        // (zero, min, destination alpha): min with a zero operand is zero.
        {kEnable | Control(0, 2, 6), 0, Op::eAdd, F::eZero, F::eZero, false},
        // (zero, max, destination alpha): the scaled destination alone.
        {kEnable | Control(0, 3, 6), 0, Op::eAdd, F::eZero, F::eDstAlpha, false},
        {kEnable | Control(1, 3, 1), 0, Op::eMax, F::eOne, F::eOne, false},
        {kEnable | Control(2, 3, 8), 9, Op::eMax, F::eSrcColor, F::eDstColor, true},
        // Rewritten triples are converted even with blending off.
        {Control(0, 2, 6), 0, Op::eAdd, F::eZero, F::eZero, false},
        {kEnable | Control(4, 0, 5), 0, Op::eAdd, F::eSrcAlpha, F::eOneMinusSrcAlpha, false},
    };
    for (const Case& c : cases) {
        const BlendState s = Blend(c.control, c.num_format);
        const auto& a = s.attachments[0];
        EXPECT_EQ(a.colorBlendOp, c.op) << std::hex << c.control;
        EXPECT_EQ(a.srcColorBlendFactor, c.src) << std::hex << c.control;
        EXPECT_EQ(a.dstColorBlendFactor, c.dst) << std::hex << c.control;
        EXPECT_EQ(s.needs_squaring, c.squaring) << std::hex << c.control;
    }
}

// Squaring multiplies the destination by itself: with a destination factor of destination colour,
// a stored 0.5 becomes 0.25. A channel group that must stay unchanged gets the factor one instead.
TEST(GraphicsPipelineBlend, SquaringFollowsWrittenChannels) {
    // Colour squared on red only; alpha (source alpha, max, destination
    // alpha) squared only while alpha is written.
    const u32 control = kEnable | kSeparateAlpha | Control(2, 3, 8) | (Control(4, 3, 6) << 16);
    // Mask 0x1 writes red alone, so alpha keeps its value even though its own triple would call
    // for squaring.
    const BlendState red = Blend(control, 0, 0x1);
    EXPECT_TRUE(red.needs_squaring);
    EXPECT_EQ(red.square_attachments[0].dstColorBlendFactor, vk::BlendFactor::eDstColor);
    EXPECT_EQ(red.square_attachments[0].dstAlphaBlendFactor, vk::BlendFactor::eOne);
    // Mask 0x8 writes alpha alone, which swaps the two roles.
    const BlendState alpha = Blend(control, 0, 0x8);
    EXPECT_TRUE(alpha.needs_squaring);
    EXPECT_EQ(alpha.square_attachments[0].dstColorBlendFactor, vk::BlendFactor::eOne);
    EXPECT_EQ(alpha.square_attachments[0].dstAlphaBlendFactor, vk::BlendFactor::eDstAlpha);
    // With no channel written, or with blending off, there is nothing to square, and the extra
    // pass is left out.
    EXPECT_FALSE(Blend(control, 0, 0x0).needs_squaring);
    EXPECT_FALSE(Blend(control & ~kEnable, 0, 0xF).needs_squaring);
}

// Shader mask 0x7 lacks the alpha bit, so for colour the source alpha counts as 1: source alpha
// becomes one, and one minus source alpha becomes zero. The factors of the alpha channel itself
// are left alone.
TEST(GraphicsPipelineBlend, ExportsWithoutAlphaDropSourceAlpha) {
    const BlendState s = Blend(kEnable | Control(4, 0, 5), 0, 0xF, 0x7);
    EXPECT_EQ(s.attachments[0].srcColorBlendFactor, vk::BlendFactor::eOne);
    EXPECT_EQ(s.attachments[0].dstColorBlendFactor, vk::BlendFactor::eZero);
    EXPECT_EQ(s.attachments[0].srcAlphaBlendFactor, vk::BlendFactor::eSrcAlpha);
    EXPECT_EQ(s.attachments[0].dstAlphaBlendFactor, vk::BlendFactor::eOneMinusSrcAlpha);
}

// 0xCC leaves the logic op off even where the device supports it. Any other value needs the device
// feature: 0x00 becomes a clear with it and is ignored without it.
TEST(GraphicsPipelineBlend, LogicOp) {
    EXPECT_FALSE(Blend(0, 0, 0xF, 0xF, 0xCC, true).logic_op_enable);
    EXPECT_FALSE(Blend(0, 0, 0xF, 0xF, 0x00, false).logic_op_enable);
    const BlendState clear = Blend(0, 0, 0xF, 0xF, 0x00, true);
    EXPECT_TRUE(clear.logic_op_enable);
    EXPECT_EQ(clear.logic_op, vk::LogicOp::eClear);
}

TEST(GraphicsPipelineStages, PlanTable) {
    using Source = Vulkan::PlannedStage::Source;
    // Joins the stages in plan order, so a row checks the order as well as the set of stages.
    const auto text = [](const Vulkan::StagePlan& plan) {
        std::string out;
        for (const Vulkan::PlannedStage& s : plan) {
            out += vk::to_string(s.stage) + (s.source == Source::Guest ? "" : "*") + " ";
        }
        return out;
    };
    // The same Info fills every present slot, so the rows differ only in which pointers are
    // non-null.
    Shader::Info info;
    // Slots are 0 fragment, 1 tessellation control, 2 tessellation evaluation, 3 vertex and 4
    // geometry.
    struct Case {
        std::vector<u32> slots; // present stage slots
        u32 primitive;
        bool clip;
        std::string expected; // '*' marks a generated shader
    };
    // Primitives 17 and 19 get generated shaders for whichever tessellation stages the guest
    // lacks, while with primitive 6 a missing control stage stays missing. The clip flag adds a
    // fragment stage only when the guest has none, as the last two rows show.
    const Case cases[] = {
        {{0, 3}, 17, false, "Vertex TessellationControl* TessellationEvaluation* Fragment "},
        {{0, 2, 3}, 17, false, "Vertex TessellationControl* TessellationEvaluation Fragment "},
        {{0, 1, 3}, 19, false, "Vertex TessellationControl TessellationEvaluation* Fragment "},
        {{0, 2, 3}, 6, false, "Vertex TessellationEvaluation Fragment "},
        {{0, 1, 2, 3, 4}, 9, false, "Vertex Geometry TessellationControl TessellationEvaluation Fragment "},
        {{3}, 4, false, "Vertex "},
        {{3}, 4, true, "Vertex Fragment* "},
        {{0, 3}, 4, true, "Vertex Fragment "},
    };
    for (const Case& c : cases) {
        std::array<const Shader::Info*, Vulkan::kNumStageSlots> infos{};
        for (const u32 slot : c.slots) {
            infos[slot] = &info;
        }
        EXPECT_EQ(text(Vulkan::PlanGraphicsStages(infos, c.primitive, c.clip)), c.expected) << c.primitive;
    }
}

// The instance-data mode picks the divisor; a step rate of 0 is kept only
// where the device accepts a divisor of 0.
TEST(GraphicsPipelineVertexInput, DivisorByModeAndStepRate) {
    // One row: the mode, both step rates and whether a divisor of 0 is allowed, then the expected
    // input rate and divisor.
    struct Case {
        u8 mode;
        u32 step_rate_0, step_rate_1;
        bool zero_divisor;
        vk::VertexInputRate rate;
        u32 divisor;
    };
    // With rates 4 and 5, mode 1 gives divisor 4, mode 2 gives 5 and mode 3 gives 1. When the
    // chosen rate is 0, the divisor is 0 if that is allowed and 1 otherwise. Mode 0 steps per
    // vertex and reports 1.
    const Case cases[] = {
        {0, 4, 5, false, vk::VertexInputRate::eVertex, 1},   {1, 4, 5, false, vk::VertexInputRate::eInstance, 4},
        {2, 4, 5, false, vk::VertexInputRate::eInstance, 5}, {3, 4, 5, false, vk::VertexInputRate::eInstance, 1},
        {1, 0, 5, true, vk::VertexInputRate::eInstance, 0},  {1, 0, 5, false, vk::VertexInputRate::eInstance, 1},
        {2, 4, 0, true, vk::VertexInputRate::eInstance, 0},  {2, 4, 0, false, vk::VertexInputRate::eInstance, 1},
    };
    AmdGpu::Buffer sharp{};
    sharp.stride = 16;
    for (const Case& c : cases) {
        Shader::Gcn::VertexAttribute attribute{};
        attribute.semantic = 3;
        // The attribute carries its instance mode in this field.
        attribute.index_vgpr = c.mode;
        const Vulkan::FetchVertexInput input =
            Vulkan::DescribeVertexInput(attribute, sharp, c.step_rate_0, c.step_rate_1, c.zero_divisor);
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " rates " << c.step_rate_0 << "/"
                                        << c.step_rate_1 << " zero divisor " << c.zero_divisor);
        EXPECT_EQ(input.location, 3u);
        EXPECT_EQ(input.stride, 16u);
        EXPECT_EQ(input.rate, c.rate);
        EXPECT_EQ(input.divisor, c.divisor);
    }
}

// Dots and both kinds of slash turn into underscores one for one, so "../x" becomes "___x", while
// letters, digits, '-' and '_' stay.
TEST(GraphicsPipelineCacheDirectory, SerialStaysOnePathComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABCD12345", "ABCD12345"}, {"../x", "___x"}, {"a/b\\c", "a_b_c"}, {"CUSA-01_2", "CUSA-01_2"}, {"..", "__"},
    };
    for (const auto& [serial, name] : cases) {
        EXPECT_EQ(Storage::SerialDirectoryName(serial), name);
    }
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    // The singleton is shared by the whole test process, so its state is put back at the end. The
    // checks in between are EXPECTs, which do not return early and skip that step.
    const Common::ElfInfo saved = elf;
    elf.initialized = true;
    elf.game_serial = "../x";
    const std::filesystem::path cache = Common::FS::GetUserPath(Common::FS::PathType::Cache);
    EXPECT_EQ(Storage::CacheDirectory(), cache / "___x");
    // Left as it was, "../x" would normalise to a path beside the cache directory. Comparing the
    // normalised parent shows that the result stays directly inside it.
    EXPECT_EQ(Storage::CacheDirectory().lexically_normal().parent_path(), cache.lexically_normal());
    elf = saved;
}

} // namespace
