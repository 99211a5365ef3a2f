// Legal GCN code whose modules once failed the SPIR-V validator, compiled on
// both sides of the device feature that decides each module's form: every
// module passes the validator (the back end refuses any that does not), or
// the compile is refused with a clear error where the device lacks what the
// code needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gcn_compiled.h"
#include "shader_recompiler/exception.h"

namespace {

using namespace GcnCompiled;

struct Case {
    std::string name;
    HwStage hw = HwStage::Compute;
    SwStage sw = SwStage::Compute;
    std::vector<u32> code;
    // Sets the feature on or off, and the rest of the stage.
    std::function<void(Compiled&, bool)> setup;
    // What the compile is refused with, without or with the feature; empty
    // where it compiles.
    std::array<const char*, 2> refusal{"", ""};
    std::initializer_list<IR::Attribute> stores{};
};

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (const bool feature : {false, true}) {
            SCOPED_TRACE(c.name + (feature ? ", with the feature" : ", without it"));
            Compiled stage(c.hw, c.sw);
            if (c.hw == HwStage::Compute) {
                stage.runtime_info.cs_info.workgroup_size = {64, 1, 1};
                stage.runtime_info.cs_info.shared_memory_size = 1024;
                stage.profile.max_shared_memory_size = 32768;
            }
            c.setup(stage, feature);
            const std::string refusal = c.refusal[feature ? 1 : 0];
            std::string error;
            try {
                const CompileScope scope;
                (void)stage.Run(c.code, c.stores);
            } catch (const CompileError& e) {
                error = e.what();
            }
            if (refusal.empty()) {
                EXPECT_EQ(error, "");
            } else {
                EXPECT_NE(error.find(refusal), std::string::npos) << error;
            }
        }
    }
}

// The explicit layout of workgroup memory decides whether its widths may
// alias.
void ExplicitLayout(Compiled& stage, bool feature) {
    stage.profile.supports_workgroup_explicit_memory_layout = feature;
    // Without the layout the memory moves to a storage buffer, whose 64-bit
    // atomics the device then needs.
    stage.profile.supports_shared_int64_atomics = true;
    stage.profile.supports_buffer_int64_atomics = true;
}

// An image atomic on the T# in s[0:7] at (v1, v2), the old value to v0.
std::vector<u32> ImageAtomic(Opcode op) {
    return Program({mimg(op, {.vdata = 0, .vaddr = 1, .srsrc = 0, .dmask = 1, .unorm = true, .glc = true}),
                    ds(Opcode::DS_WRITE_B32, {.addr = 3, .data0 = 0}), sopp(Opcode::S_ENDPGM)});
}

std::function<void(Compiled&, bool)> WithImage(AmdGpu::NumberFormat number,
                                               AmdGpu::DataFormat data = AmdGpu::DataFormat::Format32) {
    return [number, data](Compiled& stage, bool feature) {
        Put<8>(stage.user_data, 0, Image8x8(data, number));
        stage.runtime_info.num_user_data = 8;
        stage.profile.supports_image_fp32_atomic_min_max = feature;
    };
}

// A sample with its implicit level, the T# in s[0:7], the S# in s[8:11].
std::function<void(Compiled&, bool)> WithTexture() {
    return [](Compiled& stage, bool) {
        Put<8>(stage.user_data, 0, Image8x8(AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
        Put<4>(stage.user_data, 8, AmdGpu::Sampler{});
        stage.runtime_info.num_user_data = 12;
    };
}

const Words kSample = mimg(Opcode::IMAGE_SAMPLE, {.vdata = 4, .vaddr = 2, .srsrc = 0, .ssamp = 8});
const Words kPositionExport = exp({.target = 12, .vsrc = {4, 5, 6, 7}, .done = true});

TEST(GcnToSpirvValidity, SharedMemoryOfSeveralWidths) {
    RunCases({
        {.name = "64-bit and 32-bit accesses",
         .code = Program({vop2(Opcode::V_LSHLREV_B32, 1, Int(3), 0),
                          ds(Opcode::DS_WRITE_B64, {.addr = 1, .data0 = 2}),
                          ds(Opcode::DS_READ_B32, {.vdst = 4, .addr = 1}), sopp(Opcode::S_WAITCNT),
                          ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 4, .offset0 = 4}), sopp(Opcode::S_ENDPGM)}),
         .setup = ExplicitLayout},
        {.name = "64-bit atomics next to 32-bit ones",
         .code = Program({vop2(Opcode::V_LSHLREV_B32, 1, Int(3), 0), ds(Opcode::DS_ADD_U64, {.addr = 1, .data0 = 2}),
                          ds(Opcode::DS_ADD_U32, {.addr = 1, .data0 = 4, .offset0 = 8}), sopp(Opcode::S_ENDPGM)}),
         .setup = ExplicitLayout},
        {.name = "64-bit compare-swap next to 32-bit accesses",
         .code = Program({vop2(Opcode::V_LSHLREV_B32, 1, Int(3), 0),
                          ds(Opcode::DS_CMPST_B64, {.addr = 1, .data0 = 2, .data1 = 4}),
                          ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 4, .offset0 = 8}), sopp(Opcode::S_ENDPGM)}),
         .setup = ExplicitLayout,
         .refusal = {"Shared memory must move into a storage buffer (it mixes access widths and the device has no "
                     "explicit workgroup memory layout (VK_KHR_workgroup_memory_explicit_layout) to alias them), but "
                     "holds SharedAtomicCmpSwap64, an atomic storage buffers have no 64-bit form of\n"
                     "(in SharedMemoryToStoragePass)",
                     ""}},
        // A wave's lane read and mask exchanged beside LDS of 64-bit
        // elements only: the exchange area adds no second width to the
        // shader's own memory, which it cannot alias without the layout.
        {.name = "lane read beside 64-bit LDS on 8-wide subgroups",
         .code = Program({vop2(Opcode::V_READLANE_B32, 4, V(0), 168), vop1(Opcode::V_MOV_B32, 1, S(4)),
                          vop1(Opcode::V_MOV_B32, 2, S(4)), vop2(Opcode::V_LSHLREV_B32, 3, Int(3), 0),
                          ds(Opcode::DS_ADD_U64, {.addr = 3, .data0 = 1}), sopp(Opcode::S_ENDPGM)}),
         .setup =
             [](Compiled& stage, bool feature) {
                 ExplicitLayout(stage, feature);
                 stage.profile.subgroup_size = 8;
             }},
        {.name = "wave64 masks beside 64-bit LDS on 8-wide subgroups",
         .code = Program({vopc(Opcode::V_CMP_GT_U32, Int(5), 0), vop1(Opcode::V_MOV_B32, 1, VccLo),
                          vop1(Opcode::V_MOV_B32, 2, VccHi), vop2(Opcode::V_LSHLREV_B32, 3, Int(3), 0),
                          ds(Opcode::DS_ADD_U64, {.addr = 3, .data0 = 1}), sopp(Opcode::S_ENDPGM)}),
         .setup =
             [](Compiled& stage, bool feature) {
                 ExplicitLayout(stage, feature);
                 stage.profile.subgroup_size = 8;
             }},
        // A lane mask read as a value on a device of 32-wide subgroups goes
        // through workgroup memory beside the shader's own.
        {.name = "wave64 masks on 32-wide subgroups",
         .code = Program({vopc(Opcode::V_CMP_GT_U32, Int(5), 0), vop1(Opcode::V_MOV_B32, 1, VccLo),
                          vop1(Opcode::V_MOV_B32, 2, VccHi), vop2(Opcode::V_LSHLREV_B32, 3, Int(3), 0),
                          ds(Opcode::DS_WRITE2_B32, {.addr = 3, .data0 = 1, .data1 = 2, .offset1 = 1}),
                          sopp(Opcode::S_ENDPGM)}),
         .setup =
             [](Compiled& stage, bool feature) {
                 stage.profile.supports_workgroup_explicit_memory_layout = feature;
                 stage.profile.subgroup_size = 32;
                 stage.runtime_info.cs_info.workgroup_size = {128, 1, 1};
             }},
    });
}

// LDS that fills the device's workgroup memory leaves it when the wave's
// exchange area needs room beside it.
TEST(GcnToSpirvValidity, ExchangeAreaFitsBesideTheShadersMemory) {
    Compiled stage(HwStage::Compute, SwStage::Compute);
    stage.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    stage.runtime_info.cs_info.shared_memory_size = 32768;
    stage.profile.max_shared_memory_size = 32768;
    stage.profile.subgroup_size = 8;
    (void)stage.Run(Program({vopc(Opcode::V_CMP_GT_U32, Int(5), 0), vop1(Opcode::V_MOV_B32, 1, VccLo),
                             vop2(Opcode::V_LSHLREV_B32, 3, Int(2), 0), ds(Opcode::DS_WRITE_B32, {.addr = 3, .data0 = 1}),
                             sopp(Opcode::S_ENDPGM)}),
                    {});
    EXPECT_TRUE(std::ranges::any_of(stage.info.buffers, [](const BufferResource& buffer) {
        return buffer.buffer_type == BufferType::SharedMemory;
    }));
    EXPECT_EQ(stage.info.extra_shared_mem, 8u);
}

TEST(GcnToSpirvValidity, StageInterfacesAndBarriers) {
    const auto stage_only = [](Compiled&, bool) {};
    RunCases({
        // The lane id, a subgroup built-in, in stages without interpolation.
        {.name = "lane id in a vertex stage",
         .hw = HwStage::Vertex,
         .sw = SwStage::Vertex,
         .code = Program({vop3(Opcode::V_MBCNT_LO_U32_B32, {.vdst = 4, .src0 = NegOne, .src1 = Zero}),
                          vop1(Opcode::V_CVT_F32_U32, 4, V(4)), vop1(Opcode::V_MOV_B32, 5, Zero),
                          vop1(Opcode::V_MOV_B32, 6, Zero), vop1(Opcode::V_MOV_B32, 7, One), kPositionExport,
                          sopp(Opcode::S_ENDPGM)}),
         .setup = stage_only,
         .stores = {IR::Attribute::Position0}},
        {.name = "lane id in a compute stage",
         .code = Program({vop3(Opcode::V_MBCNT_LO_U32_B32, {.vdst = 4, .src0 = NegOne, .src1 = Zero}),
                          vop2(Opcode::V_LSHLREV_B32, 1, Int(2), 0), ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 4}),
                          sopp(Opcode::S_ENDPGM)}),
         .setup = stage_only},
        // A vertex stage's wave is the host subgroup: its first EXEC lane,
        // or a refusal for a lane beyond the subgroup's 8.
        {.name = "first-lane read in a vertex stage",
         .hw = HwStage::Vertex,
         .sw = SwStage::Vertex,
         .code = Program({vop1(Opcode::V_READFIRSTLANE_B32, 8, V(0)), vop1(Opcode::V_MOV_B32, 4, S(8)),
                          vop1(Opcode::V_MOV_B32, 5, Zero), vop1(Opcode::V_MOV_B32, 6, Zero),
                          vop1(Opcode::V_MOV_B32, 7, One), kPositionExport, sopp(Opcode::S_ENDPGM)}),
         .setup = [](Compiled& stage, bool) { stage.profile.subgroup_size = 8; },
         .stores = {IR::Attribute::Position0}},
        {.name = "lane 40 read in a vertex stage",
         .hw = HwStage::Vertex,
         .sw = SwStage::Vertex,
         .code = Program({vop2(Opcode::V_READLANE_B32, 8, V(0), 168), vop1(Opcode::V_MOV_B32, 4, S(8)),
                          vop1(Opcode::V_MOV_B32, 5, Zero), vop1(Opcode::V_MOV_B32, 6, Zero),
                          vop1(Opcode::V_MOV_B32, 7, One), kPositionExport, sopp(Opcode::S_ENDPGM)}),
         .setup = [](Compiled& stage, bool feature) { stage.profile.subgroup_size = feature ? 64 : 8; },
         .refusal = {"V_READLANE_B32 at 0x8: a read of a lane that the device's 8-lane subgroups", ""},
         .stores = {IR::Attribute::Position0}},
        {.name = "barrier in a vertex stage",
         .hw = HwStage::Vertex,
         .sw = SwStage::Vertex,
         .code = Program({vop1(Opcode::V_MOV_B32, 4, Zero), vop1(Opcode::V_MOV_B32, 5, Zero),
                          vop1(Opcode::V_MOV_B32, 6, Zero), vop1(Opcode::V_MOV_B32, 7, One), sopp(Opcode::S_BARRIER),
                          kPositionExport, sopp(Opcode::S_ENDPGM)}),
         .setup = stage_only,
         .stores = {IR::Attribute::Position0}},
        {.name = "barrier in a pixel stage",
         .hw = HwStage::Fragment,
         .sw = SwStage::Fragment,
         .code = Program({sopp(Opcode::S_BARRIER), sopp(Opcode::S_ENDPGM)}),
         .setup = stage_only},
    });
}

// Two interpolated inputs whose input-control registers name the same
// parameter: one variable at its location, or a refusal when they would
// interpolate it differently.
TEST(GcnToSpirvValidity, PixelInputsOfOneParameter) {
    // clang-format off
    const std::vector<u32> smooth = {
        0xC8080000u,              // v_interp_p1_f32 v2, v0, attr0.x
        0xC8090001u,              // v_interp_p2_f32 v2, v1, attr0.x
        0xC80C0400u,              // v_interp_p1_f32 v3, v0, attr1.x
        0xC80D0401u,              // v_interp_p2_f32 v3, v1, attr1.x
        0xF800180Fu, 0x03020302u, // exp mrt0 v2, v3, v2, v3 done vm
        0xBF810000u,              // s_endpgm
    };
    const std::vector<u32> flat_second = {
        0xC8080000u,              // v_interp_p1_f32 v2, v0, attr0.x
        0xC8090001u,              // v_interp_p2_f32 v2, v1, attr0.x
        0xC80E0402u,              // v_interp_mov_f32 v3, p0, attr1.x
        0xF800180Fu, 0x03020302u, // exp mrt0 v2, v3, v2, v3 done vm
        0xBF810000u,              // s_endpgm
    };
    // clang-format on
    const auto inputs = [](Compiled& stage, bool) {
        auto& fs = stage.runtime_info.fs_info;
        fs.input_addr = {0x02, 0}; // perspective centre barycentrics in v0, v1
        fs.input_enable = {0x02, 0};
        fs.num_inputs = 2;
        fs.inputs[0].param_index = 3;
        fs.inputs[1].param_index = 3;
        auto& target = fs.color_buffers[0];
        target.export_format = 9; // 32_ABGR
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    };
    constexpr const char* Differently = "Pixel-shader inputs 0 and 1 both read parameter 3 but interpolate it differently";
    RunCases({
        {.name = "interpolated alike",
         .hw = HwStage::Fragment,
         .sw = SwStage::Fragment,
         .code = WithHeader(smooth),
         .setup = inputs,
         .stores = {IR::Attribute::RenderTarget0}},
        {.name = "one of them flat",
         .hw = HwStage::Fragment,
         .sw = SwStage::Fragment,
         .code = WithHeader(flat_second),
         .setup = inputs,
         .refusal = {Differently, Differently},
         .stores = {IR::Attribute::RenderTarget0}},
    });
}

TEST(GcnToSpirvValidity, ImageAtomicsFollowTheImagesTexels) {
    using Number = AmdGpu::NumberFormat;
    constexpr const char* NoFloatMinMax = "Float atomic minimum or maximum on an image: not supported by the GPU";
    RunCases({
        {.name = "add on unsigned texels", .code = ImageAtomic(Opcode::IMAGE_ATOMIC_ADD), .setup = WithImage(Number::Uint)},
        {.name = "add on signed texels", .code = ImageAtomic(Opcode::IMAGE_ATOMIC_ADD), .setup = WithImage(Number::Sint)},
        {.name = "compare-swap on signed texels",
         .code = Program({mimg(Opcode::IMAGE_ATOMIC_CMPSWAP,
                               {.vdata = 4, .vaddr = 1, .srsrc = 0, .dmask = 3, .unorm = true, .glc = true}),
                          ds(Opcode::DS_WRITE_B32, {.addr = 3, .data0 = 4}), sopp(Opcode::S_ENDPGM)}),
         .setup = WithImage(Number::Sint)},
        {.name = "float maximum on float texels",
         .code = ImageAtomic(Opcode::IMAGE_ATOMIC_FMAX),
         .setup = WithImage(Number::Float),
         .refusal = {NoFloatMinMax, ""}},
        {.name = "float minimum on unsigned texels",
         .code = ImageAtomic(Opcode::IMAGE_ATOMIC_FMIN),
         .setup = WithImage(Number::Uint)},
        {.name = "add on texels of four 8-bit channels",
         .code = ImageAtomic(Opcode::IMAGE_ATOMIC_ADD),
         .setup = WithImage(Number::Uint, AmdGpu::DataFormat::Format8_8_8_8),
         .refusal = {"atomics need an image of one 32-bit channel", "atomics need an image of one 32-bit channel"}},
        {.name = "add on float texels",
         .code = ImageAtomic(Opcode::IMAGE_ATOMIC_ADD),
         .setup = WithImage(Number::Float),
         .refusal = {"Integer atomic on an image of float texels", "Integer atomic on an image of float texels"}},
    });
}

TEST(GcnToSpirvValidity, ScalarBitsSamplesAndDoubles) {
    RunCases({
        {.name = "64-bit bit set and clear",
         .code = Program({sop1(Opcode::S_BITSET1_B64, S(4), S(6)), sop1(Opcode::S_BITSET0_B64, S(4), S(7)),
                          vop1(Opcode::V_MOV_B32, 1, S(5)), vop2(Opcode::V_LSHLREV_B32, 2, Int(2), 0),
                          ds(Opcode::DS_WRITE_B32, {.addr = 2, .data0 = 1}), sopp(Opcode::S_ENDPGM)}),
         .setup = [](Compiled& stage, bool) { stage.runtime_info.num_user_data = 8; }},
        {.name = "implicit level in a compute stage",
         .code = Program({vop1(Opcode::V_CVT_F32_U32, 2, V(0)), vop1(Opcode::V_MOV_B32, 3, Half), kSample,
                          sopp(Opcode::S_WAITCNT), vop2(Opcode::V_LSHLREV_B32, 1, Int(2), 0),
                          ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 4}), sopp(Opcode::S_ENDPGM)}),
         .setup = WithTexture()},
        {.name = "implicit level in a vertex stage",
         .hw = HwStage::Vertex,
         .sw = SwStage::Vertex,
         .code = Program({vop1(Opcode::V_MOV_B32, 2, Half), vop1(Opcode::V_MOV_B32, 3, Half), kSample,
                          sopp(Opcode::S_WAITCNT), kPositionExport, sopp(Opcode::S_ENDPGM)}),
         .setup = WithTexture(),
         .stores = {IR::Attribute::Position0}},
        // A compare with an inline 64-bit constant and no other double.
        {.name = "double compare with an inline constant",
         .code = Program({vopc(Opcode::V_CMP_LT_F64, One, 2), vop2(Opcode::V_CNDMASK_B32, 1, Zero, 0),
                          vop2(Opcode::V_LSHLREV_B32, 4, Int(2), 0), ds(Opcode::DS_WRITE_B32, {.addr = 4, .data0 = 1}),
                          sopp(Opcode::S_ENDPGM)}),
         .setup = [](Compiled& stage, bool feature) { stage.profile.support_float64 = feature; }},
    });
}

} // namespace
