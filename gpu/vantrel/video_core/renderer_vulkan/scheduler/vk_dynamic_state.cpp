/*
 * Compares incoming viewports, scissors and float settings with the stored copies and marks a
 * group dirty only when something differs. Lists are cut to the fixed array size before they are
 * compared. The commit turns the device's features into plain flags for the CommitWith template,
 * which picks the commands, and runs each one at once on the given buffer.
 */
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

#include <algorithm>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

namespace {

// NaN equals nothing, itself included, so a viewport holding one counts as changed on each call.
bool SameFloat(f32 a, f32 b) {
    return a == b && !std::isnan(a) && !std::isnan(b);
}

bool SameViewport(const vk::Viewport& a, const vk::Viewport& b) {
    return SameFloat(a.x, b.x) && SameFloat(a.y, b.y) && SameFloat(a.width, b.width) &&
           SameFloat(a.height, b.height) && SameFloat(a.minDepth, b.minDepth) && SameFloat(a.maxDepth, b.maxDepth);
}

} // namespace

// Of 20 viewports the first 16 are kept. Entries past the new count keep old values, which is
// harmless because the count is sent with the list.
void DynamicState::SetViewports(std::span<const vk::Viewport> list) {
    const u64 count = std::min<u64>(list.size(), kMaxViewports);
    bool same = count == viewport_count;
    for (u64 i = 0; same && i < count; ++i) {
        same = SameViewport(viewports[i], list[i]);
    }
    if (!same) {
        std::copy_n(list.begin(), count, viewports.begin());
        viewport_count = count;
        dirty |= 1u << Viewports;
    }
}

void DynamicState::SetScissors(std::span<const vk::Rect2D> list) {
    const u64 count = std::min<u64>(list.size(), kMaxViewports);
    bool same = count == scissor_count;
    for (u64 i = 0; same && i < count; ++i) {
        same = scissors[i] == list[i];
    }
    if (!same) {
        std::copy_n(list.begin(), count, scissors.begin());
        scissor_count = count;
        dirty |= 1u << Scissors;
    }
}

void DynamicState::SetDepthBounds(f32 min, f32 max) {
    StoreFloat(depth_bounds_min, min, DepthBounds);
    StoreFloat(depth_bounds_max, max, DepthBounds);
}

void DynamicState::SetDepthBias(f32 constant, f32 clamp, f32 slope) {
    StoreFloat(depth_bias_constant, constant, DepthBias);
    StoreFloat(depth_bias_clamp, clamp, DepthBias);
    StoreFloat(depth_bias_slope, slope, DepthBias);
}

void DynamicState::SetBlendConstants(const std::array<f32, 4>& value) {
    for (u32 i = 0; i < 4; ++i) {
        StoreFloat(blend_constants[i], value[i], BlendConstants);
    }
}

void DynamicState::SetLineWidth(f32 width) {
    StoreFloat(line_width, width, LineWidth);
}

void DynamicState::Commit(const Instance& instance, const vk::CommandBuffer& cmdbuf) {
    // The feature bit is consulted only when the extension is supported.
    const bool color_write_mask =
        instance.IsDynamicState3Supported() && instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    CommitWith(instance.GetFeatures().depthBounds, color_write_mask, instance.IsAttachmentFeedbackLoopSupported(),
               [&cmdbuf](auto&& command) {
                   if (cmdbuf) {
                       command(cmdbuf);
                   }
               });
}

} // namespace Vulkan
