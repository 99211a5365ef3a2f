// What one full pass begin decides about the scene targets: whether the
// pass is drawn reduced into scene-size proxies, the proxy size it agreed
// on, and the upscaler's replacements of colour target 0 and the depth
// target with what they replaced, so that a partial redirection is undone.
#pragma once

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

struct SceneRoad {
    bool reduced = false;
    bool has_proxy = false;
    SceneTargets::Size proxy{0, 0};
    // The scene-debug trace of the pass; empty when none is kept.
    bool tracing = false;
    std::string trace;

    bool color_redirected = false;
    bool depth_redirected = false;
    TemporalUpscaler::Target color_target{};
    TemporalUpscaler::Target depth_target{};
    // Record 0 as it was before the colour redirection.
    vk::ImageView color_view{};
    vk::ImageLayout color_layout = vk::ImageLayout::eUndefined;
    // The size of the image the last replacement stands in for.
    u32 replaced_width = 0;
    u32 replaced_height = 0;
};

// The native screen the guest draws for.
inline constexpr f32 kNativeWidth = 1920.0f;
inline constexpr f32 kNativeHeight = 1080.0f;

} // namespace Vulkan
