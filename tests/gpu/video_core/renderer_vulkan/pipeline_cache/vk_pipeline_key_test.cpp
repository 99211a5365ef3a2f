/*
 * Runs the pipeline key builder against fake registers and a fake shader resolver, then compares
 * the resulting key with worked values. A test changes registers, resolver answers or device caps,
 * calls a refresh, and reads the key, the stage infos, the pending flag and the log. The fixture's
 * registers, resolver and selection last for the whole test, so rows that must not affect each
 * other reset them first. A refresh ends in one of three ways: a finished key, a refusal with
 * pending clear, or a stage that is not ready with pending set.
 */
#include <array>
#include <functional>

#include <sys/mman.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "shader_recompiler/motion_vectors.h"
#include "fake_runtime.h"
#include "pipeline_key_fixture.h"

namespace Vulkan::Test {
namespace {

using AmdGpu::Reg;

// The buffer spans stride times num_records bytes, so 16 and 40 make 640. The default format pair
// 14 and 7 is the one the vertex format test expects as four 32-bit floats.
AmdGpu::Buffer MakeBuffer(u32 stride, u32 num_records, u32 data_format = 14, u32 num_format = 7) {
    AmdGpu::Buffer b{};
    b.base_address = 0x10000;
    b.stride = stride;
    b.num_records = num_records;
    b.data_format = data_format;
    b.num_format = num_format;
    return b;
}

// The descriptor is copied byte for byte into the resource's inline words, so a test needs no
// guest memory or user data to supply it.
Shader::BufferResource GuestBuffer(const AmdGpu::Buffer& sharp) {
    Shader::BufferResource resource;
    std::memcpy(resource.inline_sharp.data(), &sharp, sizeof(sharp));
    resource.buffer_type = Shader::BufferType::Guest;
    return resource;
}

// ---- Depth and stencil --------------------------------------------------------

struct DepthCase {
    const char* name;
    std::function<void(AmdGpu::Regs&)> setup;
    // The expected rows show the meaning of the positions: the fourth value is set only by the
    // bounds row, the fifth only by the stencil compare row, and the first in each row where
    // something acts.
    DepthStencilState expected;
};

// Each row turns raw register bits into the state that can really affect a draw. Enable bits alone
// are not enough: a test that passes always and writes nothing must reduce to five zeros, the same
// as no test.
TEST_F(KeyFixture, EffectiveDepthStencilState) {
    const DepthCase cases[] = {
        {"always passes, nothing written",
         [](AmdGpu::Regs& r) {
             auto& c = r.Get<Reg::DB_DEPTH_CONTROL>();
             c.depth_enable = 1;
             c.depth_func = 7;
         },
         {0, 0, 0, 0, 0}},
        {"bounds without depth test",
         [](AmdGpu::Regs& r) { r.Get<Reg::DB_DEPTH_CONTROL>().depth_bounds_enable = 1; },
         {1, 0, 0, 1, 0}},
        {"less with write",
         [](AmdGpu::Regs& r) {
             auto& c = r.Get<Reg::DB_DEPTH_CONTROL>();
             c.depth_enable = 1;
             c.depth_write_enable = 1;
             c.depth_func = 1;
         },
         {1, 1, 1, 0, 0}},
        {"stencil that cannot act",
         [](AmdGpu::Regs& r) {
             auto& c = r.Get<Reg::DB_DEPTH_CONTROL>();
             c.stencil_enable = 1;
             c.backface_enable = 1;
             c.stencil_ref_func = 7;
             c.stencil_bf_func = 7;
             auto& s = r.Get<Reg::DB_STENCIL_CONTROL>();
             // Both faces name a pass operation here, yet the row still expects the stencil to
             // count as off. Looking at the operation alone would therefore give a wrong answer.
             s.stencil_zpass_front = 3;
             s.stencil_zpass_back = 3;
         },
         {0, 0, 0, 0, 0}},
        {"stencil compare",
         [](AmdGpu::Regs& r) {
             auto& c = r.Get<Reg::DB_DEPTH_CONTROL>();
             c.stencil_enable = 1;
             c.stencil_ref_func = 2;
         },
         {1, 0, 0, 0, 1}},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The clear has to come before SetDepth and the stencil fields, or it would wipe them. It
        // also removes the bits the previous row set, since the rows share one register array.
        regs.reg_array.fill(0);
        SetDepth();
        auto& db = regs.Get<Reg::DB_Z_INFO>();
        db.stencil_read_base = 0x5000;
        db.stencil_info.format = 1;
        c.setup(regs);
        EXPECT_EQ(GetEffectiveDepthStencilState(regs), c.expected);
    }
}

// Depth state without effect must not create a second pipeline. The test builds a key with no
// depth target, binds one whose compare always passes without a write, and expects the two keys to
// be equal.
TEST_F(KeyFixture, DepthThatCannotActSharesTheKeyOfNoDepth) {
    auto builder = Builder();
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    const GraphicsPipelineKey without_depth = selection.key;

    SetDepth();
    // A sample setting other than the default makes a leak visible: depth_samples must stay 1
    // although the bound target asks for more.
    regs.Get<Reg::DB_Z_INFO>().z_info.num_samples = 2;
    auto& c = regs.Get<Reg::DB_DEPTH_CONTROL>();
    c.depth_enable = 1;
    c.depth_func = 7;
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.key.depth_flags & kDepthFormatMask, 0);
    EXPECT_EQ(selection.key.depth_samples, 1);
    EXPECT_TRUE(selection.key == without_depth);
    // Equality and hash are checked apart, because a cache lookup needs both: equal keys with
    // different hashes would land in different buckets and build the pipeline twice.
    EXPECT_EQ(selection.key.Hash(), without_depth.Hash());
}

// ---- Colour targets -----------------------------------------------------------

struct ColorCase {
    const char* name;
    // These are the values written to the target's registers. The fields after them hold what the
    // key must contain once the format has been translated.
    u32 format, number_type, comp_swap, mask;
    u32 data_format, num_format, conversion;
    // The plain component order is 4, 5, 6, 7, and 0 fills the places of components the format
    // lacks, as in the one-component rows.
    std::array<u8, 4> swizzle;
    u32 write_mask;
};

// In the row where the mask follows the swizzle, bit 0 of the mask 0x1 belongs to the component
// whose swizzle is 6. That is the third component, so the bit moves to position 2 and the key
// holds 0x4. A full mask of 0xF looks the same before and after such a move, which is why that row
// uses a partial one.
TEST_F(KeyFixture, ColorTargetNormalisation) {
    const ColorCase cases[] = {
        {"float 8-bit is uint", 1, 7, 0, 0x1, 1, 4, 0, {4, 0, 0, 0}, 0x1},
        {"unorm 32-bit is uint with conversion", 4, 0, 0, 0x1, 4, 4, 6, {4, 0, 0, 0}, 0x1},
        {"alternate swap of four", 10, 0, 1, 0xF, 10, 0, 0, {6, 5, 4, 7}, 0xF},
        {"format 8 reverses", 8, 0, 1, 0xF, 9, 0, 0, {7, 4, 5, 6}, 0xF},
        {"mask follows the swizzle", 10, 0, 1, 0x1, 10, 0, 0, {6, 5, 4, 7}, 0x4},
        {"uscaled", 10, 2, 0, 0xF, 10, 4, 1, {4, 5, 6, 7}, 0xF},
    };
    auto builder = Builder();
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetTarget(0, c.format, c.number_type, c.mask, c.comp_swap);
        ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
        const ColorTargetKey& t = selection.key.color_targets[0];
        EXPECT_EQ(t.data_format, c.data_format);
        EXPECT_EQ(t.num_format, c.num_format);
        EXPECT_EQ(t.num_conversion, c.conversion);
        EXPECT_EQ((std::array<u8, 4>{u8(t.swizzle_r), t.swizzle_g, t.swizzle_b, t.swizzle_a}), c.swizzle);
        EXPECT_EQ(selection.key.write_masks[0], c.write_mask);
        EXPECT_EQ(selection.key.color_samples[0], 1);
    }
}

TEST_F(KeyFixture, TargetsThatDoNotActStayZero) {
    // The shader writes targets 0 and 2 only. Target 1 thus fails on the shader's side and target
    // 2 on the register's side, so each of the two conditions is tested alone.
    ps_info.mrt_mask = 0b101;
    SetTarget(0, 10);
    SetTarget(1, 10);  // active, not written by the shader
    SetTarget(2, 10, 0, 0); // base set, mask 0
    // Blending is switched on for a target that does not act, to prove that its blend register
    // stays out of the key as well.
    regs.Get<Reg::CB_BLEND_CONTROL>(1).enable = 1;
    auto builder = Builder();
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    const GraphicsPipelineKey& key = selection.key;
    // The attachment count covers slots 0 to 2 even though only slot 0 acts. Slots are not packed
    // together, so an index keeps matching the shader's output number.
    EXPECT_EQ(key.num_color_attachments, 3u);
    for (u32 j : {1u, 2u}) {
        SCOPED_TRACE(j);
        // The cast compares all the bits of the entry at once, including fields this test does not
        // name. It compiles only while ColorTargetKey is eight bytes and trivially copyable.
        EXPECT_EQ(std::bit_cast<u64>(key.color_targets[j]), 0u);
        EXPECT_EQ(key.blend_controls[j], 0u);
        EXPECT_EQ(key.write_masks[j], 0u);
        EXPECT_EQ(key.color_samples[j], 0);
    }
    EXPECT_NE(std::bit_cast<u64>(key.color_targets[0]), 0u);
}

TEST_F(KeyFixture, DisabledBlendRegisterDoesNotSplitKeys) {
    SetTarget(0, 10);
    auto builder = Builder();
    // This is a reference into the register array, so the later assignments reach the same
    // builder, which must read the register again at each refresh.
    auto& blend = regs.Get<Reg::CB_BLEND_CONTROL>(0);
    blend.raw = 0x00050401; // enable clear
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    const GraphicsPipelineKey first = selection.key;
    blend.raw = 0x00010203;
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    EXPECT_TRUE(selection.key == first);
    // With blending enabled the whole raw register enters the key. The factors left over from the
    // disabled state now matter.
    blend.enable = 1;
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.key.blend_controls[0], blend.raw);
}

TEST_F(KeyFixture, MixedColourSamplesFallBackToDepthSamples) {
    ps_info.mrt_mask = 0b11;
    SetTarget(0, 10);
    SetTarget(1, 10);
    // The field is a power of two: 2 means four samples and 1 means two, which are the counts
    // expected further down when the device can mix them.
    regs.Get<Reg::CB_COLOR_BASE>(0).attrib.num_fragments = 2;
    regs.Get<Reg::CB_COLOR_BASE>(1).attrib.num_fragments = 1;
    ASSERT_TRUE(Builder().RefreshGraphicsKey(selection));
    // No depth target is bound, so the fallback count is 1. It applies to the whole array,
    // including slots without a target, unlike the zeros that inactive slots hold when no fallback
    // takes place.
    for (u8 samples : selection.key.color_samples) {
        EXPECT_EQ(samples, 1);
    }
    EXPECT_EQ(selection.key.max_samples, 1);

    ASSERT_TRUE(Builder({.amd_mixed_attachment_samples = true}).RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.key.color_samples[0], 4);
    EXPECT_EQ(selection.key.color_samples[1], 2);
    EXPECT_EQ(selection.key.max_samples, 4);
}

// ---- Stages -------------------------------------------------------------------

TEST_F(KeyFixture, FragmentBindsFirstThroughOneBindings) {
    ASSERT_TRUE(Builder().RefreshGraphicsKey(selection));
    // The fragment stage is resolved first and starts at binding 0; the vertex stage goes on from
    // 2, where the fragment stage ended. Both calls must get the same Bindings object, because a
    // copy would lose the advance and make the two stages overlap.
    ASSERT_EQ(resolver.calls.size(), 2u);
    EXPECT_EQ(resolver.calls[0].hw, Shader::HwStage::Fragment);
    EXPECT_EQ(resolver.calls[0].bindings_before.binding, 0u);
    EXPECT_EQ(resolver.calls[1].hw, Shader::HwStage::Vertex);
    EXPECT_EQ(resolver.calls[1].bindings_before.binding, 2u);
    EXPECT_EQ(resolver.calls[0].bindings_object, resolver.calls[1].bindings_object);
    // The slot depends on the stage and not on the order of the calls: 0 is fragment, 3 is vertex.
    EXPECT_EQ(selection.key.stage_hashes[0], 0xB2u);
    EXPECT_EQ(selection.key.stage_hashes[3], 0xA1u);
    EXPECT_EQ(selection.infos[3], &vs_info);
}

struct StageCase {
    const char* name;
    u32 stages_en;
    u32 onchip;
    KeyDeviceCaps caps;
    const char* message; // "" for none
};

// A combination the device or the builder cannot handle refuses the draw with pending clear, so a
// caller can tell it from a shader that is still on its way. Tessellation without the feature is
// refused with no output at all, the others with one message.
TEST_F(KeyFixture, UnsupportedStageCombinations) {
    const StageCase cases[] = {
        {"tessellation without the feature", 0x45, 0, {}, ""},
        {"geometry on chip", 0xB0, 1, {.geometry_shader = true}, "Geometry shader features unsupported, skipping"},
        {"geometry without the feature", 0xB0, 0, {}, "Geometry shader stage unsupported, skipping"},
        {"unknown value", 0x02, 0, {}, "unimplemented shader stage 2"},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        regs.Get<Reg::VGT_SHADER_STAGES_EN>().raw = c.stages_en;
        regs.Get<Reg::VGT_GS_MODE>().onchip = c.onchip;
        // Starting from true means that the false expected below can only come from the refresh
        // itself.
        bool ok = true;
        const std::string log = Captured([&] { ok = Builder(c.caps).RefreshGraphicsKey(selection); });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(selection.pending);
        if (c.message[0] == 0) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(Count(log, c.message), 1u) << log;
        }
    }
}

TEST_F(KeyFixture, StageNotReadyIsPending) {
    // A null info stands for a permutation that is not there yet. The refresh fails as a refusal
    // does, but pending tells the caller that a later try may succeed.
    resolver.answers[kVsHash].info = nullptr;
    EXPECT_FALSE(Builder().RefreshGraphicsKey(selection));
    EXPECT_TRUE(selection.pending);

    resolver.answers[kVsHash].info = &vs_info;
    resolver.answers[kPsHash].info = nullptr;
    EXPECT_FALSE(Builder().RefreshGraphicsKey(selection));
    EXPECT_TRUE(selection.pending);
    // The fragment stage being the last call shows that the refresh stopped there and did not go
    // on to resolve the vertex stage.
    EXPECT_EQ(resolver.calls.back().hw, Shader::HwStage::Fragment);
}

TEST_F(KeyFixture, DrawWithoutPixelShaderGoesOn) {
    // A program address of zero in both halves means that no pixel shader is bound. The draw still
    // gets a key, but with nothing writing colour the target set below must drop out of it.
    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).address_lo = 0;
    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).address_hi = 0;
    SetTarget(0, 10);
    ASSERT_TRUE(Builder().RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.infos[0], nullptr);
    EXPECT_EQ(selection.key.mrt_mask, 0u);
    EXPECT_EQ(selection.key.num_color_attachments, 0u);
}

// ---- Vertex attributes --------------------------------------------------------

Shader::Gcn::FetchShaderData FetchOf(u32 count) {
    Shader::Gcn::FetchShaderData fetch;
    // Semantics count up from zero, so attribute i is also the one that fills vertex_formats[i] in
    // the tests.
    for (u32 i = 0; i < count; ++i) {
        fetch.attributes.push_back({.semantic = u8(i), .num_components = 4});
    }
    return fetch;
}

TEST_F(KeyFixture, VertexFormatsFromTheFetchAttributes) {
    resolver.answers[kVsHash].fetch = FetchOf(2);
    // The resolver gives one descriptor per attribute, in order. Formats 10 with 0 and 14 with 7
    // become the two Vulkan formats checked below, and the slot after them stays zero.
    resolver.sharps = {MakeBuffer(16, 4, 10, 0), MakeBuffer(16, 4, 14, 7)};
    ASSERT_TRUE(Builder().RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.key.vertex_formats[0], u32(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(selection.key.vertex_formats[1], u32(vk::Format::eR32G32B32A32Sfloat));
    EXPECT_EQ(selection.key.vertex_formats[2], 0u);
    ASSERT_TRUE(selection.fetch_shader.has_value());

    // With dynamic vertex input the formats are set while recording, so they must not split
    // pipelines and the key leaves them zero.
    ASSERT_TRUE(Builder({.vertex_input_dynamic_state = true}).RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.key.vertex_formats[0], 0u);
}

// The limit is 32 attributes, and 33 is the smallest count the message can report as too many by
// one. The stage is refused with or without dynamic vertex input, and repeating the draw must not
// repeat the message.
TEST_F(KeyFixture, TooManyFetchAttributesRefuseTheStage) {
    resolver.answers[kVsHash].fetch = FetchOf(33);
    resolver.sharps.assign(33, MakeBuffer(16, 4, 10, 0));
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        // Each round gives the program a hash of its own, so the message is expected afresh in the
        // second round although the first has already printed it.
        vs_info.pgm_hash = dynamic ? 0x5555 : 0x4444;
        resolver.answers.erase(kVsHash);
        const u64 hash = dynamic ? 0x5555 : 0x4444;
        resolver.answers[hash] = {&vs_info, 0xA1, FetchOf(33), 1};
        // The program has to stay in scope until both refreshes are done, because the registers
        // refer to its memory from here on.
        GuestShader shader{hash};
        BindProgram(Shader::HwStage::Vertex, shader);
        auto builder = Builder({.vertex_input_dynamic_state = dynamic});
        bool first = true, second = true;
        const std::string log = Captured([&] {
            first = builder.RefreshGraphicsKey(selection);
            second = builder.RefreshGraphicsKey(selection);
        });
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        EXPECT_FALSE(selection.pending);
        EXPECT_EQ(Count(log, "Vertex attribute binding count exceeded limit: 33 >= 32"), 1u) << log;
    }
}

// ---- Object motion ------------------------------------------------------------

class MotionFixture : public KeyFixture {
public:
    MotionFixture() { ResetMotion(); }
    // Sets up a draw that meets the conditions for object motion apart from its vertex buffer:
    // five written colour targets, a depth target and a positions address. Tests that loop call it
    // again so that one row's change does not reach the next.
    void ResetMotion() {
        Reset();
        Shader::MotionVectors::positions_address = 0x123400;
        ps_info.mrt_mask = 0x1F;
        for (u32 j = 0; j < 5; ++j) {
            SetTarget(j, 10);
        }
        SetDepth();
    }
    // The address is a static shared by the whole process, so it goes back to zero here to keep
    // later tests free of object motion.
    ~MotionFixture() override { Shader::MotionVectors::positions_address = 0; }

    // The size must be a multiple of the 16-byte stride, since the division drops a remainder: 864
    // gives 54 records. The old list is cleared so that only one buffer is judged.
    void VertexBuffer(u32 bytes) {
        vs_info.buffers.clear();
        vs_info.buffers.push_back(GuestBuffer(MakeBuffer(16, bytes / 16)));
    }
};

TEST_F(MotionFixture, GuestBufferSizeSelectsObjectMotion) {
    struct {
        u32 bytes;
        // Size decides alone here. 80 bytes is too small and 96 is enough, 1600 passes and 16400
        // is too large, while 864 is turned down although it lies between accepted sizes.
        bool motion;
    } const cases[] = {{640, true}, {864, false}, {96, true}, {100 * 16, true}, {80, false}, {16400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        VertexBuffer(c.bytes);
        ASSERT_TRUE(Builder().RefreshGraphicsKey(selection));
        EXPECT_EQ(selection.object_motion, c.motion);
        EXPECT_EQ(selection.key.object_motion, c.motion ? 1u : 0u);
        EXPECT_EQ((selection.key.mrt_mask >> 7) & 1, c.motion ? 1u : 0u);
    }
}

TEST_F(MotionFixture, MotionAllMarksEveryCandidate) {
    // This is a size the ordinary selection turns down, so the mark can only come from the
    // object_motion_all option.
    VertexBuffer(864);
    ASSERT_TRUE(Builder({}, {.object_motion_all = true}).RefreshGraphicsKey(selection));
    const GraphicsPipelineKey& key = selection.key;
    EXPECT_EQ(key.object_motion, 1u);
    // The five targets give 0x1F and the motion output adds bit 7, 0x80, for 0x9F. The attachment
    // count becomes 8 because slot 7 is the last one used, with slots 5 and 6 left empty.
    EXPECT_EQ(key.mrt_mask, 0x9Fu);
    EXPECT_EQ(key.num_color_attachments, 8u);
    const ColorTargetKey& t = key.color_targets[7];
    EXPECT_EQ(t.data_format, 14u);
    EXPECT_EQ(t.num_format, 7u);
    EXPECT_EQ((std::array<u8, 4>{u8(t.swizzle_r), t.swizzle_g, t.swizzle_b, t.swizzle_a}),
              (std::array<u8, 4>{4, 5, 6, 7}));
    EXPECT_EQ(key.write_masks[7], 15u);
    EXPECT_EQ(key.color_samples[7], 1);
}

TEST_F(MotionFixture, MotionAllLeavesNonCandidates) {
    struct Case {
        const char* name;
        std::function<void(MotionFixture&)> setup;
    };
    const Case cases[] = {
        {"four targets", [](MotionFixture& f) { f.SetTarget(4, 0); }},
        {"colour writes off", [](MotionFixture& f) { f.regs.Get<Reg::CB_COLOR_CONTROL>().mode = 0; }},
        {"geometry stage",
         [](MotionFixture& f) { f.regs.Get<Reg::VGT_SHADER_STAGES_EN>().raw = 0xB0; }},
        {"target 7 on", [](MotionFixture& f) { f.SetTarget(7, 10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMotion();
        // 640 bytes would qualify by size and the option is on as well, so a missing mark must
        // come from the one condition the row breaks.
        VertexBuffer(640);
        c.setup(*this);
        // The result is ignored on purpose: the geometry row is a combination the builder refuses,
        // and the checks below must hold for a refused draw too.
        Captured([&] { Builder({}, {.object_motion_all = true}).RefreshGraphicsKey(selection); });
        EXPECT_FALSE(selection.object_motion);
        EXPECT_EQ(selection.key.object_motion, 0u);
        EXPECT_EQ((selection.key.mrt_mask >> 7) & 1, 0u);
    }
}

TEST_F(MotionFixture, SelectLogPrintsEachSignatureOnce) {
    VertexBuffer(640);
    vs_info.pgm_hash = 0xABCDEF;
    testing::internal::CaptureStdout();
    auto builder = Builder({}, {.motion_select_log = true});
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    // The second refresh repeats the same shader and buffers, so it must add no further line to
    // the output.
    ASSERT_TRUE(builder.RefreshGraphicsKey(selection));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "Motion select: vs 0000000000abcdef ON , buffers (size/stride): 640/16\n"), 1u) << out;
}

// ---- Compute ------------------------------------------------------------------

TEST_F(KeyFixture, ComputeKeyIsThePermutationHash) {
    GuestShader cs_code{0x3333};
    Shader::Info cs_info;
    AmdGpu::ComputeProgram cs{};
    // The address is stored in units of 256 bytes: the low field takes bits 8 to 39 and the high
    // field the rest. For example 0x12345678900 splits into 0x23456789 and 0x1. The code must
    // therefore start on a 256-byte boundary.
    cs.address_lo = u32(cs_code.Address() >> 8);
    cs.address_hi = u32(cs_code.Address() >> 40);
    ComputePipelineKey key;
    auto builder = Builder();
    // The resolver has no answer for this hash yet, so the refresh must fail before the key can be
    // used.
    EXPECT_FALSE(builder.RefreshComputeKey(selection, cs, key));

    resolver.answers[0x3333] = {&cs_info, 0xC0FFEE, std::nullopt, 0};
    ASSERT_TRUE(builder.RefreshComputeKey(selection, cs, key));
    EXPECT_EQ(key.value, 0xC0FFEEu);
    EXPECT_EQ(selection.infos[0], &cs_info);
    EXPECT_EQ(resolver.calls.back().hw, Shader::HwStage::Compute);
    // A dispatch has a single stage, so its bindings start from the default state and nothing
    // carries over from an earlier draw.
    EXPECT_EQ(resolver.calls.back().bindings_before, Shader::Backend::Bindings{});
}

// A record found by scanning (no leading jump) is looked for once per program
// address, and a program loaded anew at the address is still found: new
// first words, or the record moved.
TEST_F(KeyFixture, ScannedRecordFollowsTheProgramAtItsAddress) {
    u32* const words = reinterpret_cast<u32*>(vs.Address());
    // Rebuilds the key with a new builder and returns the hash the vertex stage was resolved with,
    // or zero if it never got that far. The call list is cleared first so that an older call
    // cannot be taken for the current one.
    const auto vertex_hash = [&] {
        resolver.calls.clear();
        EXPECT_TRUE(Builder().RefreshGraphicsKey(selection));
        for (const FakeResolver::Call& call : resolver.calls) {
            if (call.hw == Shader::HwStage::Vertex) {
                return call.hash;
            }
        }
        return u64{0};
    };
    EXPECT_EQ(vertex_hash(), kVsHash);
    EXPECT_EQ(vertex_hash(), kVsHash);

    constexpr u64 kLoaded = 0x3333;
    resolver.answers[kLoaded] = {&vs_info, 0xC3, std::nullopt, 1};
    // Clearing 64 words removes the old record along with the code. The new one goes to word 32,
    // which is byte 128.
    std::memset(words, 0, 256);
    words[0] = 0xBF810000; // s_endpgm
    kwtest::WriteBinaryInfo(words + 32, 4, kLoaded);
    EXPECT_EQ(vertex_hash(), kLoaded);

    constexpr u64 kMoved = 0x4444;
    resolver.answers[kMoved] = {&vs_info, 0xD4, std::nullopt, 1};
    // Only the record moves, from word 32 to word 48, while the first words stay as they were.
    // Comparing the start of the program would miss this, so the place of the remembered record
    // has to be checked too.
    std::memset(words + 32, 0, 32);
    kwtest::WriteBinaryInfo(words + 48, 4, kMoved);
    EXPECT_EQ(vertex_hash(), kMoved);
}

// A program address the game got wrong costs its draw or dispatch, with an
// error line, never the process: an unmapped page, and readable memory
// without a record.
TEST_F(KeyFixture, ProgramWithoutReadableRecordRefusesTheDrawOnly) {
    FakeRuntime::CatchGuardedFaults();
    // Zeros past the whole scan, then a hole.
    constexpr std::size_t kReadable = 0x20000;
    constexpr std::size_t kHole = 0x10000;
    // Both ranges are mapped together and the tail is then given back, which puts the hole right
    // behind the readable part at a known address.
    void* const pages = FakeRuntime::MapLowPages(kReadable + kHole);
    ASSERT_NE(pages, nullptr);
    const u64 readable = reinterpret_cast<u64>(pages);
    const u64 unmapped = readable + kReadable;
    ASSERT_EQ(munmap(reinterpret_cast<void*>(unmapped), kHole), 0);

    for (const u64 address : {unmapped, readable}) {
        SCOPED_TRACE(address == unmapped ? "unmapped" : "no record");
        Reset();
        auto& program = regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
        program.address_lo = u32(address >> 8);
        program.address_hi = u32(address >> 40);
        bool built = true;
        const std::string err = Captured([&] { built = Builder().RefreshGraphicsKey(selection); });
        EXPECT_FALSE(built);
        EXPECT_FALSE(selection.pending);
        EXPECT_EQ(selection.infos[u32(Shader::SwStage::Vertex)], nullptr);
        EXPECT_NE(err.find(fmt::format("No readable shader binary info at {:#x}", address)), std::string::npos)
            << err;
        // The draw may still resolve its fragment stage, but a vertex program without a record
        // must never reach the resolver.
        for (const FakeResolver::Call& call : resolver.calls) {
            EXPECT_NE(call.hw, Shader::HwStage::Vertex);
        }

        // The same bad address is then tried as a dispatch, since compute takes its program from
        // its own structure and not from the registers.
        AmdGpu::ComputeProgram cs{};
        cs.address_lo = u32(address >> 8);
        cs.address_hi = u32(address >> 40);
        ComputePipelineKey key;
        Captured([&] { built = Builder().RefreshComputeKey(selection, cs, key); });
        EXPECT_FALSE(built);
    }
    // Only the readable part is left to release, because the hole was unmapped before the loop.
    munmap(pages, kReadable);
}

} // namespace
} // namespace Vulkan::Test
