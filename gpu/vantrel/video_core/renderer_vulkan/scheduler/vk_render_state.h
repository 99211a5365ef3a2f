// The attachments of one dynamic-rendering pass, compared byte for byte by
// the scheduler and by the rasterizer's pass memo: a pass is reopened only
// when any byte differs, so the record has no padding and every byte that
// carries no value is zero.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct RenderState {
    static constexpr u32 kMaxColorAttachments = 8;
    struct Color {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::ClearValue clear_value{};
        // 1: cleared at pass begin; 0: loaded.
        u32 clear = 0;
    };
    std::array<Color, kMaxColorAttachments> color_attachments{};
    vk::ImageView depth_view{};
    vk::ImageLayout depth_layout = vk::ImageLayout::eUndefined;
    f32 depth_clear_value = 0.0f;
    u32 stencil_clear_value = 0;
    std::array<u8, 8> reserved{};
    u8 has_depth = 0;
    u8 clear_depth = 0;
    u8 has_stencil = 0;
    u8 clear_stencil = 0;
    u16 width = 0;
    u16 height = 0;
    u16 layers = 1;
    u16 color_count = 0;
};
static_assert(std::is_trivially_copyable_v<RenderState>);
// No padding byte may enter the comparison.
static_assert(sizeof(RenderState::Color) == 32);
static_assert(offsetof(RenderState::Color, layout) == 8);
static_assert(offsetof(RenderState::Color, clear_value) == 12);
static_assert(offsetof(RenderState::Color, clear) == 28);
static_assert(offsetof(RenderState, depth_view) == 256);
static_assert(offsetof(RenderState, depth_layout) == 264);
static_assert(offsetof(RenderState, depth_clear_value) == 268);
static_assert(offsetof(RenderState, stencil_clear_value) == 272);
static_assert(offsetof(RenderState, reserved) == 276);
static_assert(offsetof(RenderState, has_depth) == 284);
static_assert(offsetof(RenderState, width) == 288);
static_assert(offsetof(RenderState, color_count) == 294);
static_assert(sizeof(RenderState) == 296, "RenderState holds padding");

} // namespace Vulkan
