// Depth, stencil, primitive, rasterization and blend state from the guest
// registers, and the rasterizer's per-draw update that commits it through
// the scheduler's record path.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using namespace DynamicRegs;

// The enumerator as a number, so MakeFace can compare it with raw register fields.
constexpr u32 kReplaceOp = static_cast<u32>(AmdGpu::StencilFunc::ReplaceOp);
// One sixteenth: a guest slope scale of 32 becomes 2.0 for the device, unless the caller asks for
// the register value as it is.
constexpr f32 kSlopeScale = 0.0625f;

// Field(0x1230, 4, 8) gives 0x23. `bits` must stay below 32, since shifting by the full width is
// undefined.
u32 Field(u32 value, u32 shift, u32 bits) { return (value >> shift) & ((1u << bits) - 1); }

// A depth value the device accepts: NaN takes `fallback`, and without
// unrestricted ranges everything lies in [0, 1].
f32 SaneDepth(f32 value, f32 fallback, bool unrestricted) {
    // Tested first because clamp's comparisons are false for NaN, which would pass through
    // unchanged.
    if (std::isnan(value)) {
        return fallback;
    }
    if (unrestricted) {
        // Only the infinities change here; they become the largest finite values.
        return std::clamp(value, -std::numeric_limits<f32>::max(), std::numeric_limits<f32>::max());
    }
    return std::clamp(value, 0.0f, 1.0f);
}

// One face in the device's terms, with a single reference where the guest register has two values.
struct StencilFace {
    StencilOps ops;
    u32 reference;
    u32 compare_mask;
    u32 write_mask;
};

// One face from its three guest operations, compare function and
// reference/mask register.
StencilFace MakeFace(u32 fail, u32 pass, u32 depth_fail, u32 func, u32 refmask, bool clearing) {
    StencilFace face{};
    face.ops.fail = LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(fail));
    face.ops.pass = LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(pass));
    face.ops.depth_fail = LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(depth_fail));
    face.ops.compare = LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(func));
    const u32 test_value = Field(refmask, 0, 8);
    const u32 op_value = Field(refmask, 24, 8);
    const bool replace = fail == kReplaceOp || pass == kReplaceOp || depth_fail == kReplaceOp;
    // Vulkan uses one reference for both the comparison and the replace operation. With a register
    // of 0x05FFFF01 the test value is 1 and the operation value 5: any replace operation selects
    // 5, otherwise 1 is used.
    face.reference = replace ? op_value : test_value;
    // Functions 0 and 7, never and always, do not look at the reference, so the two values
    // conflict only for the others.
    if (replace && func != 0 && func != 7 && test_value != op_value) {
        LOG_WARNING("Render.Vulkan", "Stencil test requires test_val while ReplaceOp requires op_val; the stencil "
                                     "test will use op_val");
    }
    face.compare_mask = Field(refmask, 8, 8);
    // During a stencil clear the draw itself must leave the stencil bits alone, hence the zero
    // mask.
    face.write_mask = clearing ? 0 : Field(refmask, 16, 8);
    return face;
}

void SetFace(DynamicState& state, bool back, const StencilFace& face) {
    state.SetStencilOps(back, face.ops);
    state.SetStencilReference(back, face.reference);
    state.SetStencilWriteMask(back, face.write_mask);
    state.SetStencilCompareMask(back, face.compare_mask);
}

// Patch lists fall under the default and give false; UpdatePrimitive handles them through their
// own capability.
bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

// A restart index other than all ones is reported once per value.
void NoteRestartIndex(u32 index) {
    // The lock protects the set, which is shared by all calls. insert().second is true only for a
    // value not seen before.
    static std::mutex mutex;
    static std::unordered_set<u32> seen;
    std::scoped_lock lock(mutex);
    if (seen.insert(index).second) {
        LOG_ERROR("Render.Vulkan", "Primitive restart index other than -1 is not supported yet");
    }
}

} // namespace

// Turns device features and limits into plain values, so the update functions need no Instance.
// Capabilities from extensions such as list restart need both the extension and its feature bit.
DynamicCaps DynamicCaps::FromInstance(const Instance& instance) {
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    DynamicCaps caps{};
    caps.depth_bounds = features.depthBounds;
    caps.depth_bias_clamp = features.depthBiasClamp;
    caps.color_write_mask =
        instance.IsDynamicState3Supported() && instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    caps.feedback_loop = instance.IsAttachmentFeedbackLoopSupported();
    const auto& restart = instance.GetListRestartFeatures();
    caps.list_restart = instance.IsListRestartSupported() && restart.primitiveTopologyListRestart;
    caps.patch_list_restart = instance.IsListRestartSupported() && restart.primitiveTopologyPatchListRestart;
    caps.depth_range_unrestricted = instance.IsDepthRangeUnrestrictedSupported();
    caps.wide_lines = features.wideLines;
    caps.line_width_range = {limits.lineWidthRange[0], limits.lineWidthRange[1]};
    caps.max_viewport = {limits.maxViewportDimensions[0], limits.maxViewportDimensions[1]};
    caps.viewport_bounds = {limits.viewportBoundsRange[0], limits.viewportBoundsRange[1]};
    return caps;
}

// Translates the depth, bias and stencil registers. Values belonging to a disabled test are not
// set, so the state keeps the earlier ones, which the device ignores while the test is off.
void UpdateDepthStencil(const AmdGpu::Regs& regs, const DynamicCaps& caps, bool bias_as_is, DynamicState& state) {
    const DepthStencilState ds = GetEffectiveDepthStencilState(regs);
    const u32 render_control = regs.reg_array[RegNumber(Reg::DB_RENDER_CONTROL)];
    const u32 depth_control = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)];
    state.SetDepthTestEnable(ds.depth_test != 0);
    // Bit 0 of the render control register turns depth writes off whatever the effective state
    // says.
    state.SetDepthWriteEnable(ds.depth_write != 0 && (render_control & 1) == 0);
    if (ds.depth_test) {
        state.SetDepthCompareOp(LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(Field(depth_control, 4, 3))));
    }
    state.SetDepthBoundsTestEnable(ds.depth_bounds != 0);
    if (ds.depth_bounds) {
        const bool unrestricted = caps.depth_range_unrestricted;
        state.SetDepthBounds(SaneDepth(RegFloat(regs, RegNumber(Reg::DB_DEPTH_BOUNDS_MIN)), 0.0f, unrestricted),
                             SaneDepth(RegFloat(regs, RegNumber(Reg::DB_DEPTH_BOUNDS_MAX)), 1.0f, unrestricted));
    }

    const u32 mode = regs.reg_array[RegNumber(Reg::PA_SU_SC_MODE_CNTL)];
    // The device has one bias for both faces, the guest one for each. The front pair, at +1 and +2
    // from the clamp register, is used if bit 11 is set; otherwise the back pair at +3 and +4. Any
    // of bits 11 to 13 enables the bias, so bit 13 alone takes the back pair.
    const bool front_offset = ((mode >> 11) & 1) != 0;
    const bool bias = (mode & (0b111u << 11)) != 0;
    state.SetDepthBiasEnable(bias);
    if (bias) {
        const f32 scale = RegFloat(regs, front_offset ? RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 1
                                                      : RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 3);
        const f32 constant = RegFloat(regs, front_offset ? RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 2
                                                         : RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 4);
        // Without the depthBiasClamp feature, Vulkan requires a clamp of zero.
        const f32 clamp = caps.depth_bias_clamp ? RegFloat(regs, RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP)) : 0.0f;
        state.SetDepthBias(constant, clamp, bias_as_is ? scale : scale * kSlopeScale);
    }

    state.SetStencilTestEnable(ds.stencil_test != 0);
    if (!ds.stencil_test) {
        return;
    }
    const u32 control = regs.reg_array[RegNumber(Reg::DB_STENCIL_CONTROL)];
    // Bit 1 of the render control register marks a stencil clear, which MakeFace answers with a
    // zero write mask for either face.
    const bool clearing = (render_control & 2) != 0;
    const StencilFace front = MakeFace(Field(control, 0, 4), Field(control, 4, 4), Field(control, 8, 4),
                                       Field(depth_control, 8, 3), regs.reg_array[RegNumber(Reg::DB_STENCILREFMASK)],
                                       clearing);
    // With bit 7 clear the guest has no separate back-face state, so the back face takes a copy of
    // the front. Setting it is still necessary, as it could otherwise hold an earlier draw's
    // values.
    const bool backface = ((depth_control >> 7) & 1) != 0;
    const StencilFace back = backface ? MakeFace(Field(control, 12, 4), Field(control, 16, 4), Field(control, 20, 4),
                                                 Field(depth_control, 20, 3),
                                                 regs.reg_array[RegNumber(Reg::DB_STENCILREFMASK_BF)], clearing)
                                      : front;
    SetFace(state, false, front);
    SetFace(state, true, back);
}

// A guest restart request survives only if the device supports it for the topology and, in an
// indexed draw, if the restart index is all ones for 16 or 32 bits. Each check can only turn it
// off, so their order does not affect the result.
void UpdatePrimitive(const AmdGpu::Regs& regs, const DynamicCaps& caps, bool indexed, DynamicState& state) {
    const u32 type = regs.reg_array[RegNumber(Reg::VGT_PRIMITIVE_TYPE)];
    const auto guest_type = static_cast<AmdGpu::PrimitiveType>(type);
    bool restart = (regs.reg_array[RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_EN)] & 1) != 0;
    // Type 0 draws nothing (the draw filter drops it) and has no topology.
    if (restart && type != 0 && IsListTopology(LiverpoolToVK::PrimitiveType(guest_type)) && !caps.list_restart) {
        restart = false;
    }
    // These primitive types go by the patch-list feature, which Vulkan reports separately from
    // restart on other lists.
    if (restart && (type == 9 || type == kRectList || type == 19) && !caps.patch_list_restart) {
        restart = false;
    }
    // A draw without indices never reads the restart index, so its value does not matter there.
    if (restart && indexed) {
        const u32 index = regs.reg_array[RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_INDX)];
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            // The device restarts only at all ones: such a draw goes without.
            NoteRestartIndex(index);
            restart = false;
        }
    }
    state.SetPrimitiveRestartEnable(restart);
    state.SetRasterizerDiscardEnable(((regs.reg_array[RegNumber(Reg::PA_CL_CLIP_CNTL)] >> 22) & 1) != 0);
    const u32 mode = regs.reg_array[RegNumber(Reg::PA_SU_SC_MODE_CNTL)];
    // Type 0 is tested first, which keeps it out of the conversion. Primitives that are not
    // subject to culling get no cull mode, whatever the register asks for.
    state.SetCullMode(type != 0 && LiverpoolToVK::IsPrimitiveCulled(guest_type)
                          ? LiverpoolToVK::CullMode(static_cast<AmdGpu::CullMode>(mode & 3))
                          : vk::CullModeFlagBits::eNone);
    state.SetFrontFace(LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>((mode >> 2) & 1)));
}

void UpdateRasterization(const AmdGpu::Regs& regs, const DynamicCaps& caps, DynamicState& state) {
    // WIDTH is bits 0-15 in eighths of a pixel; other bits are not a width.
    const f32 width = static_cast<f32>(regs.reg_array[RegNumber(Reg::PA_SU_LINE_CNTL)] & 0xFFFF) * 0.125f;
    // A register value of 20 is 2.5 pixels, then held to the device's range. Without the wideLines
    // feature Vulkan accepts only 1.0.
    state.SetLineWidth(caps.wide_lines ? std::clamp(width, caps.line_width_range[0], caps.line_width_range[1]) : 1.0f);
}

// Blend constants come from the registers, but write masks come from the caller, which takes them
// from the pipeline's targets.
void UpdateColorBlending(const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks, bool feedback_loop,
                         DynamicState& state) {
    state.SetBlendConstants(
        {RegFloat(regs, RegNumber(Reg::CB_BLEND_RGBA)), RegFloat(regs, RegNumber(Reg::CB_BLEND_RGBA) + 1),
         RegFloat(regs, RegNumber(Reg::CB_BLEND_RGBA) + 2), RegFloat(regs, RegNumber(Reg::CB_BLEND_RGBA) + 3)});
    for (u32 i = 0; i < 8; ++i) {
        // Four bits, one per colour component. All eight slots are set, so a slot this pipeline
        // does not use keeps no mask from an earlier draw.
        state.SetColorWriteMask(i, static_cast<vk::ColorComponentFlags>(write_masks[i] & 0xF));
    }
    state.SetFeedbackLoopEnable(feedback_loop ? static_cast<u8>(vk::ImageAspectFlagBits::eColor) : 0);
}

// The five updates only fill the scheduler's DynamicState; CommitWith at the end turns it into
// recorded commands. pass_scale and draw_jitter must be final by then, so the record functions
// call this after BeginRendering(pipeline) and ChooseDrawJitter.
void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool indexed) const {
    UpdateViewportScissorState();
    UpdateDepthStencilState();
    UpdatePrimitiveState(indexed);
    UpdateRasterizationState();
    UpdateColorBlendingState(pipeline);
    // The three capabilities are passed along so the commit knows which optional states the device
    // supports. The callback sends each command down the scheduler's record path.
    scheduler.GetDynamicState().CommitWith(dynamic_caps.depth_bounds, dynamic_caps.color_write_mask,
                                           dynamic_caps.feedback_loop,
                                           [this](auto&& command) { scheduler.Record(std::move(command)); });
}

void Rasterizer::UpdateViewportScissorState() const {
    ViewportInputs in{};
    // The same factors that the draw functions apply to the push data, so viewport and shader
    // constants agree on the pass size.
    in.pass_scale = pass_scale;
    in.jitter = draw_jitter;
    in.keep_buffer = aspect_keep_buffer;
    in.keep_texture = aspect_keep_texture;
    in.clamp_scissor = aspect_clamp_scissor;
    in.scene_width = scene_targets->width;
    in.scene_height = scene_targets->height;
    UpdateViewportScissor(RecordingRegs(), dynamic_caps, in, scheduler.GetDynamicState());
}

void Rasterizer::UpdateDepthStencilState() const {
    // The lighting test's `bias` setting decides whether the slope scale is used unchanged or
    // multiplied by kSlopeScale.
    UpdateDepthStencil(RecordingRegs(), dynamic_caps, LightingTest::Current().bias, scheduler.GetDynamicState());
}

void Rasterizer::UpdatePrimitiveState(bool indexed) const {
    UpdatePrimitive(RecordingRegs(), dynamic_caps, indexed, scheduler.GetDynamicState());
}

void Rasterizer::UpdateRasterizationState() const {
    UpdateRasterization(RecordingRegs(), dynamic_caps, scheduler.GetDynamicState());
}

void Rasterizer::UpdateColorBlendingState(const GraphicsPipeline* pipeline) const {
    // A pass flagged as not memoizable is treated as one with a colour feedback loop.
    UpdateColorBlending(RecordingRegs(), pipeline_cache->TargetsOf(pipeline).write_masks, pass_not_memoizable,
                        scheduler.GetDynamicState());
}

} // namespace Vulkan
