// The per-draw dynamic state derived from the guest registers: depth and
// stencil, primitive restart and culling, line width, blend constants and
// write masks, viewports and scissors. Each function writes only the
// scheduler's dynamic-state cache, whose setters mark a state dirty only
// when its value changed; values the device would reject are clamped to
// the nearest valid one first.
#pragma once

#include <array>
#include <bit>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace Vulkan {

class Instance;

// Register values read for the dynamic state.
namespace DynamicRegs {
inline constexpr u32 kRectList = 17;
} // namespace DynamicRegs

// Register `index` read as the float it holds.
inline f32 RegFloat(const AmdGpu::Regs& regs, u32 index) {
    return std::bit_cast<f32>(regs.reg_array[index]);
}

// What the device allows, read once from the instance.
struct DynamicCaps {
    bool depth_bounds = false;
    bool depth_bias_clamp = false;
    bool color_write_mask = false;
    bool feedback_loop = false;
    bool list_restart = false;
    bool patch_list_restart = false;
    bool depth_range_unrestricted = false;
    bool wide_lines = false;
    std::array<f32, 2> line_width_range{1.0f, 1.0f};
    std::array<u32, 2> max_viewport{16384, 16384};
    std::array<f32, 2> viewport_bounds{-32768.0f, 32767.0f};

    static DynamicCaps FromInstance(const Instance& instance);
};

// The per-draw inputs of the viewport and scissor state.
struct ViewportInputs {
    std::array<f32, 2> pass_scale{1.0f, 1.0f};
    std::array<f32, 2> jitter{};
    bool keep_buffer = false;
    bool keep_texture = false;
    bool clamp_scissor = false;
    u32 scene_width = 1920;
    u32 scene_height = 1080;
};

void UpdateViewportScissor(const AmdGpu::Regs& regs, const DynamicCaps& caps, const ViewportInputs& in,
                           DynamicState& state);
// `bias_as_is`: the lighting test's "bias" flag (the guest slope unscaled).
void UpdateDepthStencil(const AmdGpu::Regs& regs, const DynamicCaps& caps, bool bias_as_is, DynamicState& state);
void UpdatePrimitive(const AmdGpu::Regs& regs, const DynamicCaps& caps, bool indexed, DynamicState& state);
void UpdateRasterization(const AmdGpu::Regs& regs, const DynamicCaps& caps, DynamicState& state);
void UpdateColorBlending(const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks, bool feedback_loop,
                         DynamicState& state);

// A viewport the device accepts: finite fields within the bounds, a
// positive width and a non-zero height within the maximum dimensions
// (else the degenerate viewport), a depth range within [0, 1] unless the
// device allows any.
vk::Viewport SanitizeViewport(vk::Viewport v, const DynamicCaps& caps);
// A scissor with non-negative offsets (a negative one moves to 0 and
// shrinks the extent) whose far edges fit a signed 32-bit value.
vk::Rect2D SanitizeScissor(s64 x, s64 y, s64 width, s64 height);

} // namespace Vulkan
