// The attachments of one dynamic-rendering pass, compared byte for byte: a
// pass is reopened only when any byte differs.
#pragma once

#include <array>
#include <type_traits>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct RenderState {
    static constexpr u32 kMaxColorAttachments = 8;
    struct Color {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::ClearValue clear{};
        // Non-zero: cleared on load.
        u32 clear_on_load = 0;
    };
    std::array<Color, kMaxColorAttachments> colors{};
    vk::ImageView depth_view{};
    vk::ImageLayout depth_layout = vk::ImageLayout::eUndefined;
    f32 depth_clear = 0.0f;
    u32 stencil_clear = 0;
    u8 has_depth = 0;
    u8 depth_load_op = 0; // 0 load, 1 clear
    u8 has_stencil = 0;
    u8 stencil_load_op = 0;
    u16 width = 0;
    u16 height = 0;
    u16 layers = 1;
    u16 num_colors = 0;
};
static_assert(std::is_trivially_copyable_v<RenderState>);
// No padding byte may enter the comparison.
static_assert(sizeof(RenderState) == 8 * 32 + 32, "RenderState holds padding");

} // namespace Vulkan
