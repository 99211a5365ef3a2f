// Exports and vector interpolation through the evaluator: the attributes a
// shader writes and the inputs it reads.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "gcn_words.h"
#include "translated_wave.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using IR::Attribute;
using ShaderTest::WaveState;

// The value lane 0 wrote to (attribute, component), if any.
std::optional<f32> Written(const WaveState& w, Attribute attribute, u32 component) {
    // Keeps "never written" apart from a written 0.0, so a test can check that a masked component
    // was left alone. Other lanes are not looked at.
    const auto it = w.attributes.find({static_cast<u64>(attribute), component});
    return it == w.attributes.end() ? std::nullopt : std::optional<f32>{it->second[0]};
}

using ColorBuffer = HwFragmentRuntimeInfo::PsColorBuffer;

// A 32-bit float target with the channels in order.
ColorBuffer Target(u32 export_format) {
    // Selectors 4 to 7 stand for the four channels in order, so each component comes from its own
    // source. Tests change export_format to limit which components are written.
    ColorBuffer cb{};
    cb.data_format = 14; // Format32_32_32_32
    cb.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    cb.export_format = export_format;
    cb.swizzle_r = 4;
    cb.swizzle_g = 5;
    cb.swizzle_b = 6;
    cb.swizzle_a = 7;
    return cb;
}

// A fragment wave whose v0 to v3 hold different values, so each result shows which register it
// came from.
struct ExportWave : TranslatedWave {
    ExportWave() {
        info.stage = HwStage::Fragment;
        info.l_stage = SwStage::Fragment;
        for (u32 r = 0; r < 4; ++r) {
            state.vgpr[r][0] = F(1.0f + static_cast<float>(r)); // v0..v3 = 1, 2, 3, 4
        }
    }
    void Export(const ExpFields& fields) { TranslateAndRun(Assemble({exp(fields)})); }
};

TEST(Export, RenderTargetFormatsAndMasks) {
    {
        ExportWave w;
        // Format 2 carries only the first two components, so the others stay unwritten although en
        // is 0xF.
        w.runtime_info.fs_info.color_buffers[0] = Target(2);
        w.Export({.target = 0, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 0), 1.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 1), 2.0f);
        EXPECT_FALSE(Written(w.state, Attribute::RenderTarget0, 2));
        EXPECT_FALSE(Written(w.state, Attribute::RenderTarget0, 3));
        EXPECT_EQ(w.info.mrt_mask, 0x1);
    }
    {
        ExportWave w;
        // Format 3 carries the first and the last component and skips the two between.
        w.runtime_info.fs_info.color_buffers[2] = Target(3);
        w.Export({.target = 2, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget2, 0), 1.0f);
        EXPECT_FALSE(Written(w.state, Attribute::RenderTarget2, 1));
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget2, 3), 4.0f);
    }
    // A compressed export packs two half floats per register, low half first: v0 feeds components
    // 0 and 1, v1 feeds 2 and 3. Mask 0x5 enables both pairs and 0x3 only the first, so v1 is then
    // ignored.
    for (const u32 en : {0x5u, 0x3u}) {
        ExportWave w;
        w.runtime_info.fs_info.color_buffers[0] = Target(4);
        w.state.vgpr[0][0] = 0x40003C00; // halves 1.0, 2.0
        w.state.vgpr[1][0] = 0x44004200; // halves 3.0, 4.0
        w.Export({.target = 0, .en = en, .vsrc = {0, 1, 2, 3}, .compr = true});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 0), 1.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 1), 2.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 2), en == 0x5 ? std::optional{3.0f} : std::nullopt);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 3), en == 0x5 ? std::optional{4.0f} : std::nullopt);
    }
    {
        // Dual-source blending: target 1 takes target 0's record.
        ExportWave w;
        w.runtime_info.fs_info.dual_source_blend = 1;
        // Slot 1 stays empty on purpose. Looked up there, target 1 would have no export format and
        // nothing would be written.
        w.runtime_info.fs_info.color_buffers[0] = Target(9);
        w.Export({.target = 1, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget1, 3), 4.0f);
        EXPECT_FALSE(Written(w.state, Attribute::RenderTarget0, 0));
        EXPECT_EQ(w.info.mrt_mask, 0x2);
    }
    {
        // Reversed selectors, and a target without export format.
        ExportWave w;
        ColorBuffer cb = Target(9);
        // Component 0 takes channel 3 and component 3 takes channel 0. Selector 1 names no
        // channel, so component 2 keeps its own source, 3.0.
        cb.swizzle_r = 7;
        cb.swizzle_g = 6;
        cb.swizzle_b = 1;
        cb.swizzle_a = 4;
        w.runtime_info.fs_info.color_buffers[0] = cb;
        w.Export({.target = 0, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 0), 4.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 1), 3.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 2), 3.0f);
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 3), 1.0f);

        ExportWave none;
        none.Export({.target = 3, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_TRUE(none.state.attributes.empty());
        // The target is still recorded, 1 << 3 = 0x8, although no component was written.
        EXPECT_EQ(none.info.mrt_mask, 0x8);
    }
}

TEST(Export, UnormFixupAndConversions) {
    for (const bool eight_bit : {true, false}) {
        ExportWave w;
        ColorBuffer cb = Target(9);
        cb.data_format = eight_bit ? 10 : 12; // Format8_8_8_8 or Format16_16_16_16
        cb.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
        // The flag is set in both rounds, but only the 8-bit format has the small constant taken
        // off. The 16-bit one must return 0.5 unchanged.
        cb.needs_unorm_fixup = 1;
        w.runtime_info.fs_info.color_buffers[0] = cb;
        w.state.vgpr[0][0] = F(0.5f);
        w.Export({.target = 0, .en = 0x1, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 0),
                  eight_bit ? 0.5f - std::bit_cast<float>(0x37039605u) : 0.5f);
    }
    // Unorm written as ubnorm: (v + 1) / 2.
    ExportWave w;
    ColorBuffer cb = Target(9);
    cb.num_conversion = 3;
    w.runtime_info.fs_info.color_buffers[0] = cb;
    w.Export({.target = 0, .en = 0x1, .vsrc = {0, 1, 2, 3}});
    EXPECT_EQ(Written(w.state, Attribute::RenderTarget0, 0), 1.0f);
}

TEST(Export, ValidMaskDiscardsFirstInFragmentShaders) {
    for (const bool fragment : {true, false}) {
        ExportWave w;
        if (!fragment) {
            w.info.stage = HwStage::Vertex;
            w.info.l_stage = SwStage::Vertex;
        }
        w.state.exec = 0x1;
        // Translated without being run, because the order of the instructions is what matters
        // here.
        w.Translate(Assemble({exp({.target = 32, .en = 0x1, .vsrc = {0, 0, 0, 0}, .vm = true})}));
        const auto insts = w.Insts();
        ASSERT_FALSE(insts.empty());
        // A fragment export with the valid mask starts by reading exec for the discard, and the
        // attribute write comes last. The vertex stage ignores the mask, so neither GetExec in
        // front nor a discard appears.
        EXPECT_EQ(insts.front()->GetOpcode() == IR::Opcode::GetExec, fragment);
        bool discards = false;
        for (const IR::Inst* inst : insts) {
            discards = discards || inst->GetOpcode() == IR::Opcode::DiscardCond;
        }
        EXPECT_EQ(discards, fragment);
        EXPECT_EQ(insts.back()->GetOpcode(), IR::Opcode::SetAttribute);
    }
}

TEST(Export, DepthParametersAndFailures) {
    {
        ExportWave w;
        // Format 1 carries depth alone, so stencil stays unwritten although both en and
        // export_flags allow it.
        w.runtime_info.fs_info.z_export_format = 1;
        w.runtime_info.fs_info.export_flags = 0xF;
        w.Export({.target = 8, .en = 0x3, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::Depth, 0), 1.0f);
        EXPECT_FALSE(Written(w.state, Attribute::StencilRef, 0));
    }
    {
        ExportWave w;
        w.runtime_info.fs_info.z_export_format = 9;
        // Flags 0x3 let depth and stencil through. The sample mask is left out although en asks
        // for it.
        w.runtime_info.fs_info.export_flags = 0x3;
        w.Export({.target = 8, .en = 0xF, .vsrc = {0, 1, 2, 3}});
        EXPECT_EQ(Written(w.state, Attribute::Depth, 0), 1.0f);
        EXPECT_EQ(Written(w.state, Attribute::StencilRef, 0), 2.0f);
        EXPECT_FALSE(Written(w.state, Attribute::SampleMask, 0));
    }
    {
        ExportWave w;
        // Target 33 is 32 + 1, Param1, and its first source is v2, which holds 3.0.
        w.Export({.target = 33, .en = 0x1, .vsrc = {2, 0, 0, 0}});
        EXPECT_EQ(Written(w.state, Attribute::Param1, 0), 3.0f);
    }
    ExportWave w;
    ExpectFails("export.cpp", "EmitExport", "Assertion Failed!\nCompressed exports only supported for render targets",
                [&] { w.Translate(Assemble({exp({.target = 32, .en = 0x1, .compr = true})})); });
    ExportWave bad;
    // Export format 5 is refused for an uncompressed export, before any component mask is chosen.
    bad.runtime_info.fs_info.color_buffers[0] = Target(5);
    ExpectFails("export.cpp", "MaskFromExportFormat", "Unreachable code!\nUnimplemented uncompressed export format 5",
                [&] { bad.Translate(Assemble({exp({.target = 0, .en = 0x1})})); });
}

struct InterpWave : TranslatedWave {
    // input_addr has one bit per preloaded barycentric input. The base class has already built its
    // translator when this body runs, so the address set here would go unseen without the rebuild
    // below.
    InterpWave(u8 input_addr) : TranslatedWave{} {
        runtime_info.stage = HwStage::Fragment;
        runtime_info.fs_info.input_addr = {input_addr, 0};
        info.stage = HwStage::Fragment;
        // The translator reads the address word when it is built.
        std::destroy_at(&translator);
        std::construct_at(&translator, info, runtime_info, profile);
    }
};

TEST(Interpolation, HostInterpolatedPairRecordsItsBarycentrics) {
    // Each row gives the address bit, then the qualifier and the sampling mode expected for it. As
    // one bit is set per wave, that pair is the first preloaded one, i in v0 and j in v1.
    for (const auto& [addr_bit, qualifier, sampling] :
         std::vector<std::tuple<u8, u8, u8>>{{2, 1, 5}, {4, 2, 6}, {1, 1, 0}}) {
        InterpWave w{static_cast<u8>(1u << addr_bit)};
        // The host delivers the finished value, so the result must be exactly this one, with no
        // arithmetic on i and j.
        w.state.attributes[{static_cast<u64>(Attribute::Param3), 1}].fill(0.75f);
        w.Translate(Assemble({vintrp(Opcode::V_INTERP_P1_F32, 2, 0, 3, 1)}));
        EXPECT_TRUE(w.Insts().empty()); // the first step emits nothing
        // The second step alone produces the value and records how the input is to be
        // interpolated.
        w.TranslateAndRun(Assemble({vintrp(Opcode::V_INTERP_P2_F32, 2, 1, 3, 1)}));
        EXPECT_EQ(Fl(w.state.vgpr[2][0]), 0.75f);
        EXPECT_EQ(w.info.fs_interpolation[3][0], qualifier);
        EXPECT_EQ(w.info.fs_interpolation[3][1], sampling);
    }
}

TEST(Interpolation, ManualInterpolationFromPerVertexValues) {
    InterpWave w{0x2};
    w.profile.needs_manual_interpolation = true;
    // Per-vertex values are kept as components 4 apart: channel 2 of vertices 0, 1 and 2 is found
    // at 2, 6 and 10.
    const auto vertex = [&](u32 v, f32 value) {
        w.state.attributes[{static_cast<u64>(Attribute::Param0), 2 + 4 * v}].fill(value);
    };
    vertex(0, 1.0f);
    vertex(1, 3.0f);
    vertex(2, 9.0f);
    w.state.vgpr[0][0] = F(0.25f); // i
    w.state.vgpr[1][0] = F(0.5f);  // j
    w.TranslateAndRun(Assemble({vintrp(Opcode::V_INTERP_P1_F32, 4, 0, 0, 2), vintrp(Opcode::V_INTERP_P2_F32, 4, 1, 0, 2)}));
    // p0 + (p1 - p0) * i + (p2 - p0) * j, that is 1 + 2 * 0.25 + 8 * 0.5 = 5.5. Every step is
    // exact in binary, so comparing for equality is sound.
    EXPECT_EQ(Fl(w.state.vgpr[4][0]), 1.0f + 2.0f * 0.25f + 8.0f * 0.5f);
    // Qualifier 3 marks an input read per vertex, as it does for V_INTERP_MOV_F32 below.
    EXPECT_EQ(w.info.fs_interpolation[0][0], 3);
}

TEST(Interpolation, DefaultsMovesAndFailures) {
    for (const auto& [chan, value] : std::vector<std::pair<u32, f32>>{{3, 1.0f}, {0, 0.0f}}) {
        InterpWave w{0x2};
        // The input is a default, so no attribute is set up. Default value 1 gives 0 in the first
        // channel and 1 in the last.
        w.runtime_info.fs_info.inputs[5] = {.param_index = 5, .is_default = 1, .is_flat = 0, .default_value = 1};
        w.TranslateAndRun(Assemble({vintrp(Opcode::V_INTERP_P2_F32, 2, 0, 5, chan)}));
        EXPECT_EQ(Fl(w.state.vgpr[2][0]), value);
    }
    // Channel 0 of Param1 holds 10, 20 and 30 for the three vertices.
    const auto values = [](WaveState& s) {
        for (u32 v = 0; v < 3; ++v) {
            s.attributes[{static_cast<u64>(Attribute::Param1), 4 * v}].fill(10.0f * static_cast<float>(v + 1));
        }
    };
    {
        // P0 without per-vertex support: flat.
        InterpWave w{0x2};
        values(w.state);
        // Selector 2 asks for p0, which a flat input delivers directly, recorded as qualifier 4.
        w.TranslateAndRun(Assemble({vintrp(Opcode::V_INTERP_MOV_F32, 2, 2, 1, 0)}));
        EXPECT_EQ(Fl(w.state.vgpr[2][0]), 10.0f);
        EXPECT_EQ(w.info.fs_interpolation[1][0], 4);
    }
    {
        InterpWave w{0x2};
        w.profile.supports_fragment_shader_barycentric = true;
        values(w.state);
        // Selector 2 gives p0 = 10, and selector 1 gives the difference 30 - 10 = 20. Such
        // differences need the values of the single vertices, hence the per-vertex qualifier.
        w.TranslateAndRun(Assemble({vintrp(Opcode::V_INTERP_MOV_F32, 2, 2, 1, 0),
                                    vintrp(Opcode::V_INTERP_MOV_F32, 3, 1, 1, 0)}));
        EXPECT_EQ(Fl(w.state.vgpr[2][0]), 10.0f);
        EXPECT_EQ(Fl(w.state.vgpr[3][0]), 20.0f); // p2 - p0
        EXPECT_EQ(w.info.fs_interpolation[1][0], 3);
    }
    {
        // An i/j register past the 16 preloaded ones fails the compile.
        InterpWave w{0x2};
        const CompileFailure failure =
            FailInCompile([&] { w.Translate(Assemble({vintrp(Opcode::V_INTERP_P2_F32, 2, 20, 0, 0)})); });
        // Stops here if nothing was thrown, since there would be no report to compare.
        ASSERT_TRUE(failure.thrown);
        // Compares only the start of the report.
        EXPECT_EQ(failure.what.rfind("Unreachable code!\nUnhandled barycentric attribute", 0), 0u) << failure.what;
    }
    InterpWave w{0x2};
    // Selectors 0 to 2 name the two differences and p0. 3 names nothing and is refused.
    ExpectFails("vector_interpolation.cpp", "V_INTERP_MOV_F32", "Assertion Failed!\nInvalid V_INTERP_MOV_F32 selector 3",
                [&] { w.Translate(Assemble({vintrp(Opcode::V_INTERP_MOV_F32, 2, 3, 0, 0)})); });
}

} // namespace
