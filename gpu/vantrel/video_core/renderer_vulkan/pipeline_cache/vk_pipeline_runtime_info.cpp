/*
 * Turns the current registers into the per-stage runtime record held in the selection.
 * BuildRuntimeInfo clears the record, reads the fields common to the stages from the program's
 * resource words, then adds one part chosen by hardware stage and one chosen by logical stage.
 * Fragment and geometry stages have their own fill methods, which also draw on the selection's key
 * and on program code in memory. Order matters: the key's colour targets must be filled before the
 * fragment stage is built, the hull stage's info must be bound before the local stage, and
 * SetComputeProgram must precede a compute build.
 */
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// The one raw stage-enable value for which FillGeometry derives its input primitive from the
// tessellation topology instead of the primitive type register.
constexpr u32 kStagesTessGeometry = 0xAD;
constexpr u32 kNumPsInputs = 32;

// count must stay below 32, because shifting a 32-bit one by 32 is undefined.
constexpr u32 Bits(u32 word, u32 lo, u32 count) {
    return (word >> lo) & ((1u << count) - 1);
}

bool Bit(u32 word, u32 bit) {
    return (word >> bit) & 1;
}

u32 Reg32(const AmdGpu::Regs& regs, u32 index) {
    return regs.reg_array[index];
}

// The extra position-export vectors of a vertex-type stage.
void FillOutputMap(u32 cntl, u32& num_outputs, std::array<Shader::OutputMap, 3>& outputs) {
    // Enabled vectors are packed without gaps, so a vector's slot depends on those before it: with
    // only bit 23 set, distances 4 to 7 land in outputs[0]. One miscellaneous and two distance
    // vectors fill the array's three slots at most.
    num_outputs = 0;
    if (Bit(cntl, 21)) {
        Shader::OutputMap& misc = outputs[num_outputs++];
        misc[0] = Bit(cntl, 16) ? Output::PointSize : Output::None;
        // Components 1 and 2 can each carry only one meaning. When both bits are set the first one
        // tested wins: the edge flag over the cut flag, the kill flag over the render target
        // index.
        misc[1] = Bit(cntl, 17) ? Output::EdgeFlag : Bit(cntl, 25) ? Output::GsCutFlag : Output::None;
        misc[2] = Bit(cntl, 20) ? Output::KillFlag : Bit(cntl, 18) ? Output::RenderTargetIndex : Output::None;
        misc[3] = Bit(cntl, 19) ? Output::ViewportIndex : Output::None;
    }
    for (u32 vector = 0; vector < 2; ++vector) {
        if (!Bit(cntl, 22 + vector)) {
            continue;
        }
        Shader::OutputMap& map = outputs[num_outputs++];
        for (u32 k = 0; k < 4; ++k) {
            const u32 index = 4 * vector + k;
            // Clip wins over cull for the same distance. For vector 1 and k = 2 the index is 6:
            // bit 6 selects ClipDist0 + 6, otherwise bit 14 selects CullDist0 + 6. This relies on
            // the enumerators of each group being consecutive.
            map[k] = Bit(cntl, index)       ? Output(u32(Output::ClipDist0) + index)
                     : Bit(cntl, 8 + index) ? Output(u32(Output::CullDist0) + index)
                                            : Output::None;
        }
    }
}

bool DualSourceBlend(const AmdGpu::BlendControl& blend) {
    using Factor = AmdGpu::BlendControl::BlendFactor;
    if (!blend.enable) {
        return false;
    }
    const auto dual = [](u32 factor) { return LiverpoolToVK::IsDualSourceBlendFactor(Factor(factor)); };
    // The alpha factors count only with separate alpha blending; otherwise leftover values in them
    // would wrongly report a dual-source blend.
    return dual(blend.color_dst_factor) || dual(blend.color_src_factor) ||
           (blend.separate_alpha_blend && (dual(blend.alpha_dst_factor) || dual(blend.alpha_src_factor)));
}

} // namespace

std::optional<TessConstantWords> ReadTessConstantWords(const Shader::Info& info) {
    Shader::TessellationDataConstantBuffer constants{};
    if (!Shader::ReadTessConstantBuffer(info, constants)) {
        return std::nullopt;
    }
    // The order is part of the contract: the local stage takes word 0, the input control point
    // stride, as its own stride.
    return TessConstantWords{constants.input_cp_stride, constants.output_cp_stride, constants.output_region_term,
                             constants.output_cp_base};
}

RuntimeInfoDevice RuntimeInfoDevice::FromInstance(const Instance& instance) {
    // Only the proprietary driver sets the flag; an NVIDIA card under another driver does not get
    // the clip distance emulation.
    return RuntimeInfoDevice{
        .depth_clip_control = instance.IsDepthClipControlSupported(),
        .is_nvidia = instance.GetDriverID() == vk::DriverId::eNvidiaProprietary,
    };
}

RuntimeInfoBuilder::RuntimeInfoBuilder(const RuntimeInfoDevice& device_, CopyShaderDump dump_,
                                       TessConstantsReader read_tess_constants_)
    : device{device_}, dump{std::move(dump_)}, read_tess_constants{std::move(read_tess_constants_)} {}

// The result refers into the selection, so building the same logical stage again overwrites it.
// The tess_constants_unread flag is reset on every call and must be checked before the next stage
// is built.
Shader::RuntimeInfo& RuntimeInfoBuilder::BuildRuntimeInfo(PipelineSelection& selection, HwStage hw, SwStage s) {
    const AmdGpu::Regs& regs = *selection.regs;
    Shader::RuntimeInfo& info = selection.runtime_infos[u32(s)];
    // The whole record after the two stage words is rebuilt.
    std::memset(reinterpret_cast<u8*>(&info) + 8, 0, sizeof(info) - 8);
    // The clear skips the first 8 bytes, so these two members must stay the first two words of the
    // record. Zeroing the rest, padding included, matters because the record is stored raw with
    // the permutation key.
    info.l_stage = s;
    info.stage = hw;
    selection.tess_constants_unread = false;

    const bool is_compute = hw == HwStage::Compute;
    // Without a program to read, the caller gets a record with nothing but its stage words set.
    if (u32(hw) > u32(HwStage::Compute) || (is_compute && compute == nullptr)) {
        return info;
    }
    const AmdGpu::ShaderProgram::Rsrc1 rsrc1 =
        is_compute ? compute->rsrc1 : regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(hw)).rsrc1;
    // The hardware stage's number doubles as the index of its program registers, so the
    // enumerators must keep the order of the register blocks.
    const u32 rsrc2 = is_compute ? compute->rsrc2.raw : regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(hw)).rsrc2.raw;
    info.fp_denorm_mode32 = Bits(rsrc1.raw, 16, 2);
    info.fp_denorm_mode16_64 = Bits(rsrc1.raw, 18, 2);
    info.fp_round_mode32 = Bits(rsrc1.raw, 12, 2);
    info.fp_round_mode16_64 = Bits(rsrc1.raw, 14, 2);
    info.num_user_data = Bits(rsrc2, 1, 5);
    info.vgpr_comp_cnt = is_compute ? 0 : rsrc1.vgpr_comp_cnt;
    // The register counts in units of 4, minus 1, in every stage.
    info.num_allocated_vgprs = 4 * (rsrc1.num_vgprs + 1);

    // These reads happen for compute as well, so selection.regs must point to a register file even
    // for a dispatch.
    const auto& clip = regs.Get<Reg::PA_CL_CLIP_CNTL>();
    const u32 prim_type = regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type;
    switch (hw) {
    case HwStage::Fragment:
        FillFragment(selection, info.fs_info);
        break;
    case HwStage::Vertex: {
        auto& vs = info.vs_info;
        FillOutputMap(Reg32(regs, RegNumber(Reg::PA_CL_VS_OUT_CNTL)), vs.num_outputs, vs.outputs);
        // Depth needs converting in the shader only when the guest uses [-1, 1] clip space and the
        // host cannot take it directly.
        vs.convert_depth_mode = !device.depth_clip_control && !clip.dx_clip_space_def;
        vs.convert_position_to_clip_space = clip.clip_disable || prim_type == 17;
        vs.clip_plane_mask = clip.user_clip_plane_enable;
        vs.object_motion = selection.object_motion;
        break;
    }
    case HwStage::Geometry:
        FillGeometry(selection, info.gs_info);
        break;
    case HwStage::Export:
        info.es_info.esgs_itemsize = Reg32(regs, RegNumber(Reg::VGT_ESGS_RING_ITEMSIZE));
        break;
    case HwStage::Local: {
        // The hull stage is bound before the local stage. A stride guessed
        // for unreadable constants would place every control point wrongly.
        if (!read_tess_constants) {
            // With no reader supplied, the stride stays zero and the unread flag stays clear.
            break;
        }
        const Shader::Info* hull = selection.infos[u32(SwStage::TessellationControl)];
        const auto words = hull != nullptr ? read_tess_constants(*hull) : std::nullopt;
        if (words) {
            info.ls_info.ls_stride = (*words)[0];
        } else {
            // Reached both when no hull info is bound and when its constants cannot be read; the
            // stride stays zero.
            selection.tess_constants_unread = true;
        }
        break;
    }
    case HwStage::Compute: {
        const AmdGpu::ComputeProgram& cs = *compute;
        info.cs_info.shared_memory_size = cs.LdsSizeBytes();
        for (u32 d = 0; d < 3; ++d) {
            info.cs_info.workgroup_size[d] = cs.num_thread[d] & 0xFFFF;
        }
        info.cs_info.tgid_enable = {bool(cs.rsrc2.tgid_x_en), bool(cs.rsrc2.tgid_y_en), bool(cs.rsrc2.tgid_z_en)};
        break;
    }
    case HwStage::Hull:
        break;
    }

    const u32 tf_param = Reg32(regs, RegNumber(Reg::VGT_TF_PARAM));
    // The logical part is chosen separately because s, not hw, decides which of these records
    // applies. The tessellation word is split by bits: 0x62 gives type 2, partitioning 0 and
    // topology 3.
    switch (s) {
    case SwStage::TessellationControl: {
        const auto& ls_hs = regs.Get<Reg::VGT_LS_HS_CONFIG>();
        info.hs_info.num_input_cp = ls_hs.hs_input_control_points;
        info.hs_info.num_output_cp = ls_hs.hs_output_control_points;
        info.hs_info.tess_type = Bits(tf_param, 0, 2);
        info.hs_info.offchip_lds_enable = Bit(regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(HwStage::Hull)).rsrc2.raw, 7);
        break;
    }
    case SwStage::TessellationEval:
        info.tes_info.tess_type = Bits(tf_param, 0, 2);
        info.tes_info.tess_topology = Bits(tf_param, 5, 3);
        info.tes_info.tess_partitioning = Bits(tf_param, 2, 3);
        break;
    case SwStage::Vertex:
        info.vertex_info.step_rate_0 = regs.Get<Reg::VGT_INSTANCE_STEP_RATE>(0);
        info.vertex_info.step_rate_1 = regs.Get<Reg::VGT_INSTANCE_STEP_RATE>(1);
        // The two offsets come from the draw's indirect parameters rather than the registers, and
        // are cut to 16 bits.
        info.vertex_info.vertex_offset_sh = u16(selection.indirect.first);
        info.vertex_info.instance_offset_sh = u16(selection.indirect.second);
        info.vertex_info.rect_or_quad_list = prim_type == 17 || prim_type == 19;
        break;
    default:
        break;
    }
    return info;
}

void RuntimeInfoBuilder::FillFragment(const PipelineSelection& selection, Shader::HwFragmentRuntimeInfo& fs) const {
    const AmdGpu::Regs& regs = *selection.regs;
    fs.ps_input_ena = Reg32(regs, RegNumber(Reg::SPI_PS_INPUT_ENA));
    fs.ps_input_addr = Reg32(regs, RegNumber(Reg::SPI_PS_INPUT_ADDR));
    // Values above 32 are not valid hardware states; the records end there.
    fs.num_inputs = std::min(Bits(Reg32(regs, RegNumber(Reg::SPI_PS_IN_CONTROL)), 0, 6), kNumPsInputs);
    for (u32 i = 0; i < fs.num_inputs; ++i) {
        const u32 cntl = Reg32(regs, RegNumber(Reg::SPI_PS_INPUT_CNTL) + i);
        // The braces fill the record by position, so reordering its members would silently swap
        // values. A control word of 0x403 gives 3, 0, 1, 0. Entries past num_inputs keep the zeros
        // of the clear.
        fs.inputs[i] = {u8(Bits(cntl, 0, 5)), u8(Bit(cntl, 5)), u8(Bit(cntl, 10)), u8(Bits(cntl, 8, 2))};
    }
    // The assertion catches a change in size only; the two element types must also keep the same
    // member layout for the raw copy to be right.
    static_assert(sizeof(fs.color_buffers) == sizeof(selection.key.color_targets));
    std::memcpy(fs.color_buffers.data(), selection.key.color_targets.data(), sizeof(fs.color_buffers));
    fs.z_export_format = Reg32(regs, RegNumber(Reg::SPI_SHADER_Z_FORMAT));
    const bool coverage = Bit(fs.ps_input_addr, 14) && Bit(fs.ps_input_ena, 14);
    // The register's sample count is used only when bit 14 is set in both input words: a field of
    // 2 then gives 1 << 2 = 4 samples. Otherwise the count is 1, so it does not split
    // permutations.
    fs.num_samples =
        u8(coverage && !AmdGpu::no_msaa ? 1u << Bits(Reg32(regs, RegNumber(Reg::PA_SC_AA_CONFIG)), 0, 3) : 1u);
    const u32 db = Reg32(regs, RegNumber(Reg::DB_SHADER_CONTROL));
    // Packs scattered control bits into four flags, with bits 1 and 2 sharing one. For 0x104, bit
    // 2 gives 2 and bit 8 gives 4, so the result is 6.
    fs.export_flags = u8(u32(Bit(db, 0)) | u32(Bit(db, 1) || Bit(db, 2)) << 1 | u32(Bit(db, 8)) << 2 |
                         u32(Bit(db, 7)) << 3);
    fs.int_front_face = Bit(Reg32(regs, RegNumber(Reg::SPI_BARYC_CNTL)), 24);
    fs.dual_source_blend = DualSourceBlend(regs.Get<Reg::CB_BLEND_CONTROL>(0));
    const auto stages = regs.Get<Reg::VGT_SHADER_STAGES_EN>();
    // User clip planes count only without a geometry stage, and exported clip distances only
    // without a local stage.
    const bool clips = (regs.Get<Reg::PA_CL_CLIP_CNTL>().user_clip_plane_enable != 0 && !stages.gs_en) ||
                       (Bits(Reg32(regs, RegNumber(Reg::PA_CL_VS_OUT_CNTL)), 0, 8) != 0 && stages.ls_en == 0);
    fs.clip_distance_emulation = device.is_nvidia && clips;
    fs.object_motion = selection.object_motion;
}

void RuntimeInfoBuilder::FillGeometry(const PipelineSelection& selection, Shader::HwGeometryRuntimeInfo& gs) const {
    const AmdGpu::Regs& regs = *selection.regs;
    FillOutputMap(Reg32(regs, RegNumber(Reg::PA_CL_VS_OUT_CNTL)), gs.num_outputs, gs.outputs);
    const u32 instances = Reg32(regs, RegNumber(Reg::VGT_GS_INSTANCE_CNT));
    // A count is taken only if bits 0 and 1 are not both zero and the count field itself is
    // nonzero, which the test against 3 checks. 0x11 gives 4 invocations; 0x01 falls back to 1.
    gs.num_invocations = Bits(instances, 0, 2) != 0 && Bits(instances, 0, 8) > 3 ? Bits(instances, 2, 6) : 1;
    gs.output_vertices = Bits(Reg32(regs, RegNumber(Reg::VGT_GS_MAX_VERT_OUT)), 0, 11);
    gs.esgs_itemsize = Reg32(regs, RegNumber(Reg::VGT_ESGS_RING_ITEMSIZE));
    gs.gs_vert_itemsize = Reg32(regs, RegNumber(Reg::VGT_GS_VERT_ITEMSIZE));
    if (regs.Get<Reg::VGT_SHADER_STAGES_EN>().raw == kStagesTessGeometry) {
        // Topologies 2 and 3 share input primitive 4; a value above 3 has no entry and stops at
        // UNREACHABLE.
        static constexpr std::array<u32, 4> kByTopology{1, 2, 4, 4};
        const u32 topology = Bits(Reg32(regs, RegNumber(Reg::VGT_TF_PARAM)), 5, 3);
        if (topology >= kByTopology.size()) {
            UNREACHABLE();
        }
        gs.in_primitive = kByTopology[topology];
    } else {
        gs.in_primitive = regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type;
    }
    const u32 out_prim = Reg32(regs, RegNumber(Reg::VGT_GS_OUT_PRIM_TYPE));
    for (u32 stream = 0; stream < 4; ++stream) {
        // Bit 27 gives each stream its own 6-bit field; without it all four take the first. Low
        // bits of 0x81 give 1, 2, 0, 0 with the bit set and 1, 1, 1, 1 without.
        gs.out_primitive[stream] = Bit(out_prim, 27) ? Bits(out_prim, 6 * stream, 6) : Bits(out_prim, 0, 6);
    }
    gs.mode = regs.Get<Reg::VGT_GS_MODE>().mode;

    // The copy shader runs on the vertex stage's program.
    const u64 address = regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(HwStage::Vertex)).Address();
    if (address == 0) {
        // No program to search: the stage binding refuses such a draw.
        return;
    }
    // The guest address is used directly as a host pointer. On the early returns from here the
    // copy shader fields stay zero, while the geometry fields above are already filled.
    const u32* code = reinterpret_cast<const u32*>(address);
    std::optional<ShaderBinaryInfo> found;
    if (selection.prepare_context != nullptr) {
        // A worker's stale registers cost the preparation, not the process.
        found = TrySearchBinaryInfo(code);
        if (!found) {
            selection.prepare_context->program_missing = true;
            return;
        }
    } else {
        found = FindProgramBinaryInfo(code);
        if (!found) {
            // The stage binding refuses the draw on the same search.
            return;
        }
    }
    const ShaderBinaryInfo binary = *found;
    const std::span<const u32> words = ShaderCode(code, binary);
    gs.copy_code_address = address;
    gs.copy_code_dwords = words.size();
    gs.copy_hash = binary.Hash();
    if (dump) {
        // The span does not own the code, so a dump that keeps the words must copy them.
        dump(words, gs.copy_hash);
    }
}

} // namespace Vulkan
