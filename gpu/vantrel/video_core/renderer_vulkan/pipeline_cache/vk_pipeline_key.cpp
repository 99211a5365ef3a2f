/*
 * Turns the guest's register state into the keys that identify graphics and compute pipelines,
 * resolving the shaders on the way. RefreshGraphicsKey first writes the depth, raster and colour
 * target state, then has RefreshGraphicsStages bind the stages through BindStage, and finally
 * derives blending, write masks and sample counts from the targets the fragment shader writes.
 * Results and intermediate state live in the PipelineSelection passed through these methods. A
 * false return means that no usable key exists for this draw; selection.pending is set when the
 * resolver returned a program without shader info.
 */
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using Shader::HwStage;
using Shader::SwStage;

// These are compared with the whole raw stage register, so a value that differs in a single bit
// matches none of them and the draw is refused with a warning.
constexpr u32 kStagesVertex = 0x00;
constexpr u32 kStagesTess = 0x45;
constexpr u32 kStagesTessGeometry = 0xAD;
constexpr u32 kStagesGeometry = 0xB0;
constexpr u32 kRectList = 17;

// Component codes: 0 zero, 4 red, 5 green, 6 blue, 7 alpha.
constexpr u8 Z = 0, R = 4, G = 5, B = 6, A = 7;
using Swizzle = std::array<u8, 4>;
// By swap mode (standard, alternate, standard reversed, alternate reversed)
// and component count.
constexpr std::array<std::array<Swizzle, 4>, 4> kMrtSwizzles{{
    {{{R, Z, Z, Z}, {R, G, Z, Z}, {R, G, B, Z}, {R, G, B, A}}},
    {{{G, Z, Z, Z}, {R, A, Z, Z}, {R, G, A, Z}, {B, G, R, A}}},
    {{{B, Z, Z, Z}, {G, R, Z, Z}, {B, G, R, Z}, {A, B, G, R}}},
    {{{A, Z, Z, Z}, {A, R, Z, Z}, {A, G, R, Z}, {A, R, G, B}}},
}};

// Shared by the colour and vertex paths, which both replace unsigned normalized with plain
// unsigned integers for these formats, since Vulkan has no normalized formats with 32-bit
// channels.
bool Is32BitChannelFormat(u32 data_format) {
    return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14;
}

u32 SampleCount(u32 log2_samples) {
    // The registers hold the base-2 logarithm: 0 gives 1 sample and 2 gives 4. With no_msaa set,
    // the result is 1 whatever the register holds.
    return AmdGpu::no_msaa ? 1u : 1u << log2_samples;
}

// A host number format together with the conversion that makes up for its difference from the
// guest's number type.
struct ColorFormat {
    AmdGpu::NumberFormat number;
    AmdGpu::NumberConversion conversion;
};

// Scaled types are stored as integers plus a conversion instead of a scaled host format. Number
// type 0 depends on the data format: format 4 gives Uint with Uint32AsUnorm, while format 10 gives
// Unorm with no conversion.
ColorFormat ColorTargetFormat(u32 number_type, u32 format) {
    using NF = AmdGpu::NumberFormat;
    using NC = AmdGpu::NumberConversion;
    switch (number_type) {
    case 0:
        return Is32BitChannelFormat(format) ? ColorFormat{NF::Uint, NC::Uint32AsUnorm}
                                            : ColorFormat{NF::Unorm, NC::NoConversion};
    case 1:
        return {NF::Snorm, NC::NoConversion};
    case 2:
        return {NF::Uint, NC::UintAsUscaled};
    case 3:
        return {NF::Sint, NC::SintAsSscaled};
    case 4:
        return {NF::Uint, NC::NoConversion};
    case 5:
        return {NF::Sint, NC::NoConversion};
    case 6:
        return {NF::Srgb, NC::NoConversion};
    default:
        return {format == 1 ? NF::Uint : NF::Float, NC::NoConversion};
    }
}

// Folds three layouts into sibling formats. FixSwizzle works on the unfolded guest format and
// makes up for the changed component order of 7 and 8, so callers must pass it the original value.
u32 ColorTargetDataFormat(u32 format) {
    switch (format) {
    case 8:
        return 9;
    case 18:
        return 17;
    case 7:
        return 6;
    default:
        return format;
    }
}

// A target counts only with an address, a format and at least one writable channel. One that fails
// any of these gets no colour target entry from the registers.
bool TargetActive(const AmdGpu::Regs& regs, u32 j) {
    const auto& cb = regs.Get<Reg::CB_COLOR_BASE>(j);
    return cb.base_address != 0 && cb.info.format != 0 && regs.Get<Reg::CB_TARGET_MASK>().GetMask(j) != 0;
}

// Geometry stages need the device feature, and neither on-chip geometry nor
// stream-out is emulated.
bool GeometryUsable(const KeyDeviceCaps& caps, bool gs_features) {
    if (!caps.geometry_shader) {
        LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
        return false;
    }
    if (gs_features) {
        LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported, skipping");
        return false;
    }
    return true;
}

// The descriptors of the stage's guest buffers, in order.
template <typename F>
void ForEachGuestBuffer(const Shader::Info& info, F&& visit) {
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest) {
            visit(buffer.GetSharp(info));
        }
    }
}

// Adjusts a component order for the guest format. Format 8 reverses it, so B,G,R,A becomes
// A,R,G,B; format 19 rotates it left, so R,G,B,A becomes G,B,A,R. For formats 1, 2 and 4 alpha is
// replaced by red, so A,0,0,0 becomes R,0,0,0.
Swizzle FixSwizzle(Swizzle s, u32 format) {
    switch (format) {
    case 1:
    case 2:
    case 4:
        std::replace(s.begin(), s.end(), A, R);
        break;
    case 7:
    case 16:
    case 17:
        std::swap(s[0], s[2]);
        break;
    case 8:
        std::reverse(s.begin(), s.end());
        break;
    case 19:
        std::rotate(s.begin(), s.begin() + 1, s.end());
        break;
    default:
        break;
    }
    return s;
}

Swizzle TargetSwizzle(const AmdGpu::ColorBuffer& buffer) {
    const u32 format = buffer.info.format;
    // The clamp keeps the index components - 1 within the four table columns, even if a format
    // reports no components.
    const u32 components = std::clamp(AmdGpu::NumComponents(AmdGpu::DataFormat(format)), 1u, 4u);
    return FixSwizzle(kMrtSwizzles[buffer.info.comp_swap][components - 1], format);
}

// Moves each set bit of a guest write mask to the host channel its component is stored in. With
// the order B,G,R,A, mask 0b0001 selects code 6 and yields 1 << (6 - 4) = 0b0100. A component with
// code 0 has no channel to move to, so its bit stays in place.
u32 RemapWriteMask(u32 mask, const Swizzle& swizzle) {
    u32 out = 0;
    for (u32 k = 0; k < 4; ++k) {
        if (((mask >> k) & 1) == 0) {
            continue;
        }
        const u8 code = swizzle[k];
        out |= code >= R && code <= A ? 1u << (code - R) : 1u << k;
    }
    return out;
}

} // namespace

KeyDeviceCaps KeyDeviceCaps::FromInstance(const Instance& instance) {
    KeyDeviceCaps caps;
    caps.tessellation_shader = instance.GetFeatures().tessellationShader;
    caps.geometry_shader = instance.GetFeatures().geometryShader;
    caps.vertex_input_dynamic_state = instance.IsVertexInputDynamicStateSupported();
    caps.nv_framebuffer_mixed_samples = instance.IsNvFramebufferMixedSamplesSupported();
    caps.amd_mixed_attachment_samples = instance.IsAmdMixedAttachmentSamplesSupported();
    return caps;
}

const KeySwitches& KeySwitches::FromEnvironment() {
    // The variables are read once, on the first call; later changes to the environment have no
    // effect in the running process.
    static const KeySwitches switches{KwSettings::EnvOn(KwSettings::Env::MotionSelectLog),
                                           KwSettings::EnvOn(KwSettings::Env::ObjectMotionAll)};
    return switches;
}

// Decides whether a draw needs its depth-stencil target at all. When it doesn't, every flag comes
// back zero, and the key builder then leaves the depth format, the stencil bit and the sample
// count out of the key.
DepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs) {
    const auto& db = regs.Get<Reg::DB_Z_INFO>();
    const auto& ctl = regs.Get<Reg::DB_DEPTH_CONTROL>();
    const auto& ovr = regs.Get<Reg::DB_RENDER_OVERRIDE>();
    const bool has_depth = db.z_read_base != 0 && db.z_info.format != 0;
    const bool has_stencil = db.stencil_read_base != 0 && db.stencil_info.format != 0;

    const bool depth_test = ctl.depth_enable && has_depth;
    const bool depth_write = depth_test && ctl.depth_write_enable;
    const bool depth_bounds = ctl.depth_bounds_enable && has_depth;

    // Whether the depth test can change the outcome of a fragment.
    bool depth_effect = false;
    if (depth_test) {
        const u32 func = ctl.depth_func;
        if (func == 7) {
            depth_effect = ctl.disable_color_writes_on_depth_pass;
        } else if (ctl.enable_color_writes_on_depth_fail) {
            depth_effect = func != 0 && ctl.disable_color_writes_on_depth_pass;
        } else {
            depth_effect = true;
        }
    }

    const auto& sc = regs.Get<Reg::DB_STENCIL_CONTROL>();
    // A face can change stencil values only if its write mask is nonzero and at least one of its
    // three operations is. The back face is considered only with backface_enable, so stale
    // back-face registers do not keep the target in use.
    const bool front_writes = regs.Get<Reg::DB_STENCILREFMASK>().stencil_write_mask != 0 &&
                              (sc.stencil_fail_front | sc.stencil_zpass_front | sc.stencil_zfail_front) != 0;
    const bool back_writes = ctl.backface_enable && regs.Get<Reg::DB_STENCILREFMASK_BF>().stencil_write_mask != 0 &&
                             (sc.stencil_fail_back | sc.stencil_zpass_back | sc.stencil_zfail_back) != 0;
    const bool stencil_acts = ctl.stencil_ref_func != 7 || (ctl.backface_enable && ctl.stencil_bf_func != 7) ||
                              front_writes || back_writes;
    const bool stencil_test = ctl.stencil_enable && has_stencil && stencil_acts;

    // These overrides keep the target in use even when neither a test nor a write would need it.
    const bool forced_depth = has_depth && ovr.force_z_valid &&
                              (regs.Get<Reg::DB_RENDER_CONTROL>().resummarize_enable || ovr.force_z_limit_summ != 0 ||
                               ovr.force_z_dirty);
    const bool forced_stencil = has_stencil && ovr.force_stencil_dirty && ovr.force_stencil_valid;
    const bool used = depth_effect || depth_write || depth_bounds || stencil_test || forced_depth || forced_stencil;

    // The depth test flag follows depth_test, not depth_effect. Function 7 with depth writes has
    // no depth_effect, yet the write makes the target used and the test stays on. The same draw
    // without writes, and with nothing else acting, gets all flags zero.
    return DepthStencilState{
        .used = used,
        .depth_test = u8(depth_test && used),
        .depth_write = u8(depth_write && used),
        .depth_bounds = u8(depth_bounds && used),
        .stencil_test = u8(stencil_test && used),
    };
}

std::array<u8, 4> FixColorSwizzle(std::array<u8, 4> s, u32 format) {
    return FixSwizzle(s, format);
}

std::array<u8, 4> ColorTargetSwizzle(const AmdGpu::ColorBuffer& buffer) {
    return TargetSwizzle(buffer);
}

// Scaled number types map to plain integers here, and unlike for colour targets no conversion is
// returned with them. Number type 0 with data format 13 gives Uint, with data format 10 Unorm.
AmdGpu::NumberFormat VertexNumberFormat(u32 num_format, u32 data_format) {
    using NF = AmdGpu::NumberFormat;
    switch (num_format) {
    case 0:
        return Is32BitChannelFormat(data_format) ? NF::Uint : NF::Unorm;
    case 1:
        return NF::Snorm;
    case 2:
    case 4:
        return NF::Uint;
    case 3:
    case 5:
    case 6:
        return NF::Sint;
    default:
        return data_format == 1 ? NF::Uint : NF::Float;
    }
}

AmdGpu::DataFormat VertexDataFormat(u32 data_format) {
    return AmdGpu::DataFormat(data_format == 7 ? 6 : data_format == 8 ? 9 : data_format);
}

PipelineKeyBuilder::PipelineKeyBuilder(const KeyDeviceCaps& caps_, ProgramResolver& resolver_,
                                       const KeySwitches& switches_)
    : caps{caps_}, resolver{resolver_}, switches{switches_} {}

// Rebuilds the whole key from the registers. Order matters: the first colour loop runs before the
// stages are resolved, because the resolver and the runtime info builder receive the selection
// with it. The second loop runs after them, because it needs the mask of outputs the fragment
// shader writes.
bool PipelineKeyBuilder::RefreshGraphicsKey(PipelineSelection& selection) {
    const AmdGpu::Regs& regs = *selection.regs;
    GraphicsPipelineKey& key = selection.key;
    key.Clear();
    const DepthStencilState ds = GetEffectiveDepthStencilState(regs);

    const auto& db = regs.Get<Reg::DB_Z_INFO>();
    const bool has_stencil = db.stencil_read_base != 0 && db.stencil_info.format != 0;
    u8 depth_flags = 0;
    if (ds.used && db.z_read_base != 0) {
        depth_flags |= u8(db.z_info.format & kDepthFormatMask);
    }
    if (ds.used && has_stencil) {
        depth_flags |= kDepthStencilPresent;
    }
    if (!regs.Get<Reg::DB_RENDER_OVERRIDE>().disable_viewport_clamp) {
        depth_flags |= kDepthClamp;
    }
    key.depth_flags = depth_flags;

    const auto& clip = regs.Get<Reg::PA_CL_CLIP_CNTL>();
    const auto& poly = regs.Get<Reg::PA_SU_SC_MODE_CNTL>();
    const u32 prim_type = regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type;
    u32 raster = prim_type & kRasterPrimitiveMask;
    // Mode 2 is used whenever polygon mode is disabled, so leftover mode bits cannot split
    // otherwise equal keys. When it is enabled, only the front face's mode is read.
    const u32 polygon_mode = poly.enable_polygon_mode != 0 ? (poly.polygon_mode_front & 0x3) : 2;
    raster |= polygon_mode << kRasterPolygonModeShift;
    raster |= clip.dx_clip_space_def ? kRasterZeroToOne : 0;
    raster |= poly.provoking_vtx_last ? kRasterProvokingLast : 0;
    // One flag covers both planes, so depth clipping is on only while neither the near nor the far
    // plane is disabled.
    raster |= !clip.zclip_near_disable && !clip.zclip_far_disable ? kRasterDepthClip : 0;
    key.raster_flags = u16(raster);

    const auto stages = regs.Get<Reg::VGT_SHADER_STAGES_EN>();
    // Without a hull stage the count is 0, which keeps an unrelated leftover register value out of
    // the key.
    key.patch_control_points = stages.hs_en ? regs.Get<Reg::VGT_LS_HS_CONFIG>().hs_input_control_points : 0;
    key.logic_op = regs.Get<Reg::CB_COLOR_CONTROL>().rop3;
    key.depth_samples = u8(ds.used ? SampleCount(db.z_info.num_samples) : 1);
    key.max_samples = key.depth_samples;
    key.cb_shader_mask = regs.Get<Reg::CB_SHADER_MASK>().raw;

    // With colour mode 0 the target registers are ignored. The stages are still resolved, and they
    // set the output mask and attachment count from the fragment shader.
    if (regs.Get<Reg::CB_COLOR_CONTROL>().mode == 0) {
        selection.object_motion = false;
        return RefreshGraphicsStages(selection);
    }

    // The active targets' bits and their component orders, read once.
    u32 active_mask = 0;
    std::array<Swizzle, kNumColorTargets> swizzles{};
    for (u32 j = 0; j < kNumColorTargets; ++j) {
        if (TargetActive(regs, j)) {
            active_mask |= 1u << j;
            swizzles[j] = TargetSwizzle(regs.Get<Reg::CB_COLOR_BASE>(j));
        }
    }
    const u32 active_targets = u32(std::popcount(active_mask));
    const auto& target7 = regs.Get<Reg::CB_COLOR_BASE>(7);
    const bool has_depth = db.z_read_base != 0 && db.z_info.format != 0;
    // A draw qualifies for the extra motion output only if a positions address is set, at least
    // five targets are active and slot 7 is free, since the output takes that slot. Single-sampled
    // depth, enabled clipping, a primitive other than the rectangle list and the vertex-only stage
    // setup are required too.
    const bool candidate = Shader::MotionVectors::positions_address.load(std::memory_order_relaxed) != 0 &&
                           active_targets >= 5 && (target7.base_address == 0 || target7.info.format == 0) &&
                           has_depth && (AmdGpu::no_msaa || db.z_info.num_samples == 0) && !clip.clip_disable &&
                           prim_type != kRectList && stages.raw == kStagesVertex;
    // Cleared before the first stage pass, so that a flag left from the previous draw cannot
    // influence which shaders are looked up.
    selection.object_motion = false;

    const auto& col_format = regs.Get<Reg::SPI_SHADER_COL_FORMAT>();
    for (u32 j = 0; j < kNumColorTargets; ++j) {
        if (((active_mask >> j) & 1) == 0) {
            continue;
        }
        const auto& cb = regs.Get<Reg::CB_COLOR_BASE>(j);
        const ColorFormat format = ColorTargetFormat(cb.info.number_type, cb.info.format);
        const Swizzle& swizzle = swizzles[j];
        ColorTargetKey& target = key.color_targets[j];
        target.data_format = ColorTargetDataFormat(cb.info.format);
        target.num_format = u32(format.number);
        target.num_conversion = u32(format.conversion);
        target.export_format = col_format.GetFormat(j);
        target.swizzle_r = swizzle[0];
        target.swizzle_g = swizzle[1];
        target.swizzle_b = swizzle[2];
        target.swizzle_a = swizzle[3];
    }

    if (!RefreshGraphicsStages(selection)) {
        return false;
    }

    // Whether the draw moves an object is known only from the vertex shader's buffers, hence after
    // a first stage pass. Once the flag is set, the stages are resolved a second time so that the
    // lookups see it; the first pass's infos and hashes are replaced.
    if (candidate) {
        const Shader::Info* vs = selection.infos[u32(SwStage::Vertex)];
        if (vs != nullptr && IsMotionBuffer(*vs)) {
            selection.object_motion = true;
        }
        if (switches.motion_select_log && vs != nullptr) {
            LogMotionSelect(selection);
        }
        if (switches.object_motion_all) {
            selection.object_motion = true;
        }
        if (selection.object_motion && !RefreshGraphicsStages(selection)) {
            return false;
        }
    }

    bool any_written = false;
    bool all_same = true;
    u8 last_samples = 0;
    for (u32 j = 0; j < key.num_color_attachments; ++j) {
        if (((active_mask >> j) & 1) == 0) {
            continue;
        }
        // An active target below the attachment count that the fragment shader does not write gets
        // its entry reset, so draws that differ only in such a target's format can share a
        // pipeline.
        if (((key.mrt_mask >> j) & 1) == 0) {
            key.color_targets[j] = {};
            continue;
        }
        const auto& cb = regs.Get<Reg::CB_COLOR_BASE>(j);
        const auto& blend = regs.Get<Reg::CB_BLEND_CONTROL>(j);
        // Blend settings enter the key only while they take effect; disabled or bypassed blending
        // is recorded as 0.
        key.blend_controls[j] = blend.enable && !cb.info.blend_bypass ? blend.raw : 0;
        key.write_masks[j] = RemapWriteMask(regs.Get<Reg::CB_TARGET_MASK>().GetMask(j), swizzles[j]);
        const u8 samples = u8(SampleCount(cb.attrib.num_fragments));
        key.color_samples[j] = samples;
        key.max_samples = std::max(key.max_samples, samples);
        // The first written target sets the reference, and each later one is compared with its
        // predecessor. Counts of 4, 4 and 1 turn all_same false at the third and it stays false.
        all_same = all_same && (!any_written || samples == last_samples);
        any_written = true;
        last_samples = samples;
    }

    // Slot 7 is filled by hand because no guest target backs it: four float channels in plain
    // order, all written, one sample. That count agrees with the depth target, since candidates
    // have single-sampled depth. It is added after the loop and so takes no part in the comparison
    // of sample counts.
    if (selection.object_motion) {
        key.mrt_mask |= 0x80;
        key.object_motion = 1;
        key.num_color_attachments = kNumColorTargets;
        key.color_samples[7] = 1;
        ColorTargetKey& motion = key.color_targets[7];
        motion.data_format = u32(AmdGpu::DataFormat::Format32_32_32_32);
        motion.num_format = u32(AmdGpu::NumberFormat::Float);
        motion.swizzle_r = R;
        motion.swizzle_g = G;
        motion.swizzle_b = B;
        motion.swizzle_a = A;
        key.write_masks[7] = 0xF;
    }

    // Settles counts the device cannot mix. With depth at 4 samples and two colour targets at 1,
    // the counts stay if either mixed-sample extension is present; otherwise every colour count
    // becomes 4. Colour targets that differ among themselves are kept only with the AMD extension.
    if (any_written) {
        bool keep;
        if (ds.used && last_samples != key.depth_samples) {
            keep = all_same && caps.nv_framebuffer_mixed_samples;
        } else {
            keep = all_same;
        }
        if (!keep && !caps.amd_mixed_attachment_samples) {
            key.color_samples.fill(key.depth_samples);
            key.max_samples = key.depth_samples;
        }
    }
    return true;
}

// Resolves the shaders for the current registers, starting from cleared slots so that a second
// call leaves nothing of the first. The fragment shader comes first, then the stages the register
// value names. All calls share one bindings object, so the order of the BindStage calls is part of
// the result.
bool PipelineKeyBuilder::RefreshGraphicsStages(PipelineSelection& selection) {
    const AmdGpu::Regs& regs = *selection.regs;
    GraphicsPipelineKey& key = selection.key;
    selection.fetch_shader.reset();
    selection.pending = false;
    selection.infos.fill(nullptr);
    selection.modules.fill(vk::ShaderModule{});
    Shader::Backend::Bindings bindings{};

    // The pipeline reads sample shading, the generated shaders' interface and
    // the clip-plane discard from the fragment runtime info, so a draw
    // without a pixel shader must not keep the previous draw's. The lookup
    // of a pixel shader takes this one instead of building it again.
    if (runtime_info_builder != nullptr) {
        runtime_info_builder->BuildRuntimeInfo(selection, HwStage::Fragment, SwStage::Fragment);
        selection.fragment_info_built = true;
    }
    // A draw without a pixel shader goes on without fragment info.
    BindStage(selection, bindings, HwStage::Fragment, SwStage::Fragment);
    selection.fragment_info_built = false;
    // An absent fragment shader is acceptable, but one that is still pending is not: going on
    // would build a key without its outputs.
    if (selection.pending) {
        return false;
    }
    const Shader::Info* fs = selection.infos[u32(SwStage::Fragment)];
    key.mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    key.num_color_attachments = Shader::NumColorTargets(u8(key.mrt_mask));

    const auto& gs_mode = regs.Get<Reg::VGT_GS_MODE>();
    const bool gs_features = gs_mode.onchip != 0 || regs.Get<Reg::VGT_STRMOUT_CONFIG>() != 0;
    const u32 stages = regs.Get<Reg::VGT_SHADER_STAGES_EN>().raw;
    switch (stages) {
    case kStagesVertex:
        if (!BindStage(selection, bindings, HwStage::Vertex, SwStage::Vertex)) {
            return false;
        }
        break;
    case kStagesTess:
        if (!caps.tessellation_shader) {
            return false;
        }
        // The hardware stage depends on the setup, but the shader that fetches vertices always
        // goes into the Vertex slot, here from the Local stage. FillVertexFormats and the motion
        // check rely on that.
        if (!BindStage(selection, bindings, HwStage::Hull, SwStage::TessellationControl) ||
            !BindStage(selection, bindings, HwStage::Vertex, SwStage::TessellationEval) ||
            !BindStage(selection, bindings, HwStage::Local, SwStage::Vertex)) {
            return false;
        }
        break;
    case kStagesTessGeometry:
        if (!caps.tessellation_shader || !GeometryUsable(caps, gs_features)) {
            return false;
        }
        if (!BindStage(selection, bindings, HwStage::Hull, SwStage::TessellationControl) ||
            !BindStage(selection, bindings, HwStage::Export, SwStage::TessellationEval) ||
            !BindStage(selection, bindings, HwStage::Local, SwStage::Vertex) ||
            !BindStage(selection, bindings, HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    case kStagesGeometry:
        if (!GeometryUsable(caps, gs_features)) {
            return false;
        }
        if (!BindStage(selection, bindings, HwStage::Export, SwStage::Vertex) ||
            !BindStage(selection, bindings, HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", stages);
        return false;
    }

    return FillVertexFormats(selection);
}

// Adds the host format of each vertex attribute to the key. With dynamic vertex input the formats
// are not part of the pipeline, so they are left out and draws with different formats can share
// one. It must run after the stages, because it needs the fetch shader and the vertex shader's
// info.
bool PipelineKeyBuilder::FillVertexFormats(PipelineSelection& selection) {
    const Shader::Info* vs = selection.infos[u32(SwStage::Vertex)];
    if (vs == nullptr || !selection.fetch_shader || caps.vertex_input_dynamic_state) {
        return true;
    }
    // The stage binding refused fetch shaders with more attributes than the
    // key holds, so every index lies below the bound here.
    const auto& attributes = selection.fetch_shader->attributes;
    for (u32 i = 0; i < attributes.size() && i < kMaxVertexAttributes; ++i) {
        AmdGpu::Buffer sharp;
        // During preparation the read of a descriptor may fail, and the key is then given up.
        // Otherwise the descriptor is read directly.
        if (selection.prepare_context != nullptr) {
            const std::optional<AmdGpu::Buffer> read = resolver.TryGetVertexSharp(*vs, attributes[i]);
            if (!read) {
                return false;
            }
            sharp = *read;
        } else {
            sharp = resolver.GetVertexSharp(*vs, attributes[i]);
        }
        const AmdGpu::DataFormat data_format = VertexDataFormat(sharp.data_format);
        const AmdGpu::NumberFormat number_format = VertexNumberFormat(sharp.num_format, sharp.data_format);
        selection.key.vertex_formats[i] = u32(LiverpoolToVK::SurfaceFormat(data_format, number_format));
    }
    return true;
}

// Resolves one stage into the slot of its software stage and returns whether it is usable. A
// failure without pending means the stage is disabled, has no address or record, or has too many
// attributes; a failure with pending means the resolver returned no info.
bool PipelineKeyBuilder::BindStage(PipelineSelection& selection, Shader::Backend::Bindings& bindings, HwStage hw,
                                   SwStage s) {
    AmdGpu::Regs& regs = *selection.regs;
    const u32 slot = u32(s);
    const auto stages = regs.Get<Reg::VGT_SHADER_STAGES_EN>();
    // Fragment and Vertex have no enable check here; for them a null address alone marks the stage
    // as absent.
    bool enabled = true;
    switch (hw) {
    case HwStage::Hull:
        enabled = stages.hs_en != 0;
        break;
    case HwStage::Local:
        enabled = stages.ls_en != 0;
        break;
    case HwStage::Geometry:
        enabled = stages.gs_en != 0;
        break;
    case HwStage::Export:
        enabled = stages.es_en != 0;
        break;
    default:
        break;
    }
    const auto unresolved = [&] {
        selection.key.stage_hashes[slot] = 0;
        selection.infos[slot] = nullptr;
        return false;
    };
    const auto& program = regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(hw));
    const u64 address = program.Address();
    if (!enabled || address == 0) {
        return unresolved();
    }

    // The guest address is used directly as a host pointer to the code.
    const u32* code = reinterpret_cast<const u32*>(address);
    std::optional<ShaderBinaryInfo> found;
    if (selection.prepare_context != nullptr) {
        // A worker's registers may be stale: a program address without a
        // readable record gives up this preparation only.
        found = selection.program_records.TryFind(code);
        if (!found) {
            selection.prepare_context->program_missing = true;
            return unresolved();
        }
    } else {
        found = selection.program_records.Find(code);
        if (!found) {
            return unresolved();
        }
    }
    const ShaderBinaryInfo binary = *found;
    const Shader::ShaderParams params{
        .user_data = program.user_data.data(),
        .code = ShaderCode(code, binary),
        .hash = binary.Hash(),
    };
    // The hash is stored even if the info is null, so a pending stage still leaves its permutation
    // in the key.
    StageProgram result = resolver.GetProgram(selection, hw, s, params, bindings);
    selection.modules[slot] = result.module;
    selection.infos[slot] = result.info;
    selection.key.stage_hashes[slot] = result.permutation_hash;

    if (result.info == nullptr) {
        selection.pending = true;
        return false;
    }
    if (result.fetch_shader) {
        // The host vertex input holds 32 attributes; a larger fetch shader
        // would overrun the key's formats and the dynamic input's arrays.
        const std::size_t count = result.fetch_shader->attributes.size();
        if (count > kMaxVertexAttributes) {
            // Shared by all builders, hence the lock. The set limits the warning to one per shader
            // hash, although the shader is refused each time.
            static std::mutex warned_mutex;
            static std::unordered_set<u64> warned;
            std::scoped_lock lock{warned_mutex};
            if (warned.insert(params.hash).second) {
                LOG_WARNING("Render.Vulkan",
                            "Vertex attribute binding count exceeded limit: {} >= {}, skipping shader {:#018x}",
                            count, kMaxVertexAttributes, params.hash);
            }
            selection.infos[slot] = nullptr;
            selection.key.stage_hashes[slot] = 0;
            return false;
        }
        // Assigned only when the stage has a fetch shader, so a stage bound later without one does
        // not erase it.
        selection.fetch_shader = std::move(result.fetch_shader);
    }
    return true;
}

// Recognises a vertex shader with a guest buffer of 16-byte records whose total size fits. Sizes
// from 640 to 16384 bytes pass, as do smaller multiples of 48 from 96 up; 864 is excluded. So 6
// records (96 bytes) and 40 records (640) match, while 7 records (112) and 54 records (864) do
// not.
bool PipelineKeyBuilder::IsMotionBuffer(const Shader::Info& vs) const {
    bool found = false;
    ForEachGuestBuffer(vs, [&](const AmdGpu::Buffer& sharp) {
        const u32 size = sharp.num_records * 16u;
        found = found || (sharp.type == 0 && sharp.stride == 16 && size != 864 && size <= 16384 &&
                          (size >= 640 || (size >= 96 && size % 48 == 0)));
    });
    return found;
}

void PipelineKeyBuilder::LogMotionSelect(const PipelineSelection& selection) const {
    const Shader::Info& vs = *selection.infos[u32(SwStage::Vertex)];
    std::string text;
    ForEachGuestBuffer(vs, [&](const AmdGpu::Buffer& sharp) {
        const u32 stride = u32(sharp.stride);
        // With stride 0, num_records is taken as the size in bytes; multiplying would report 0.
        const u32 size = stride == 0 ? sharp.num_records : sharp.num_records * stride;
        text += fmt::format(" {}/{}", size, stride);
    });
    static std::mutex seen_mutex;
    static std::unordered_set<u64> seen;
    // The signature mixes the shader hash with the buffer list, so a shader is printed again when
    // it appears with other sizes or strides, but not for repeated draws with the same ones.
    const u64 signature = vs.pgm_hash ^ std::hash<std::string>{}(text);
    std::scoped_lock lock{seen_mutex};
    if (seen.insert(signature).second) {
        std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                    static_cast<unsigned long long>(vs.pgm_hash), selection.object_motion ? "ON " : "off",
                    text.c_str());
    }
}

// The compute key is just the permutation hash. The single stage uses slot 0, and a program
// without a record returns before the selection or the key is changed. If the resolver gives no
// info, the hash is still stored but the result is false; pending is not set here.
bool PipelineKeyBuilder::RefreshComputeKey(PipelineSelection& selection, const AmdGpu::ComputeProgram& cs,
                                           ComputePipelineKey& compute_key) {
    const u32* code = reinterpret_cast<const u32*>(cs.Address());
    const std::optional<ShaderBinaryInfo> found = selection.program_records.Find(code);
    if (!found) {
        return false;
    }
    const ShaderBinaryInfo binary = *found;
    const Shader::ShaderParams params{
        .user_data = cs.user_data.data(),
        .code = ShaderCode(code, binary),
        .hash = binary.Hash(),
    };
    Shader::Backend::Bindings bindings{};
    StageProgram result = resolver.GetProgram(selection, HwStage::Compute, SwStage::Compute, params, bindings);
    selection.infos[0] = result.info;
    selection.modules[0] = result.module;
    selection.fetch_shader = std::move(result.fetch_shader);
    compute_key.value = result.permutation_hash;
    return result.info != nullptr;
}

} // namespace Vulkan
