// The temporal upscaler's state that the rasterizer reads and the hooks it
// calls: inactive, no raster scaling and no redirect unless a script
// answers the redirect queries.
#pragma once

#include <functional>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

class CameraMotion;
class Instance;
class Runtime;
class Scheduler;
class SceneTargets;

class TemporalUpscaler {
public:
    // A replacement render target; `output`: the upscaled output image.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u32 width = 0;
        u32 height = 0;
        bool output = false;
    };
    // The finished output that replaces a display buffer: the image (in
    // the general layout), its extent and format.
    struct Display {
        vk::Image image{};
        vk::Extent2D extent{};
        vk::Format format = vk::Format::eUndefined;
    };
    struct Script {
        std::function<bool(Common::SlotId, const VideoCore::ImageViewInfo&, Target&)> redirect_color;
        std::function<bool(Common::SlotId, Target&)> redirect_depth;
        // Texture binding: a sampled view replaced by the upscaler's (view
        // and layout in place), and the image slots kept as native input.
        std::function<bool(Common::SlotId, const VideoCore::ImageViewInfo&, vk::ImageView&, vk::ImageLayout&)>
            redirect_sampled;
        std::function<bool(Common::SlotId)> native_input;
        // Frame preparation: the output shown in place of the display
        // buffer at a guest address.
        std::function<bool(u64, Display&)> display_override;
    };

    TemporalUpscaler(const Instance&, Scheduler&, Runtime&, CameraMotion&, SceneTargets&) {}

    bool RasterScaling() const { return raster_scaling; }
    bool OnFrameStart() { return false; }
    void OnDraw(u64, Common::SlotId, Common::SlotId, bool full_frame) {
        ++draws_seen;
        last_full_frame = full_frame;
    }
    void OnDispatch(u64) { ++dispatches_seen; }
    float SceneMipBias() const { return scene_mip_bias; }
    // What the rasterizer observes of a draw's targets; counted only.
    void OnColorTarget(Common::SlotId) { ++color_targets_seen; }
    void OnSceneColor(Common::SlotId id) { scene_color = id; }
    void OnBlendedSceneDraw() { ++blended_scene_draws; }
    void OnSceneComposite() { ++scene_composites; }
    bool RedirectColor(Common::SlotId id, const VideoCore::ImageViewInfo& view, Target& target) {
        return script.redirect_color && script.redirect_color(id, view, target);
    }
    bool RedirectDepth(Common::SlotId id, Target& target) {
        return script.redirect_depth && script.redirect_depth(id, target);
    }

    bool RedirectSampled(Common::SlotId id, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                         vk::ImageLayout& layout) {
        return script.redirect_sampled && script.redirect_sampled(id, info, view, layout);
    }
    bool ReservesNativeInput(Common::SlotId id) const { return script.native_input && script.native_input(id); }
    // True when a finished output stands for the display buffer at the
    // address; it is then described in `display`.
    bool DisplayOverride(u64 address, Display& display) {
        return script.display_override && script.display_override(address, display);
    }

    bool active = false;
    bool upscaled = false;
    bool raster_scaling = false;
    float jitter[2]{};
    u64 color_targets_seen = 0;
    Common::SlotId scene_color{};
    u64 blended_scene_draws = 0;
    u64 scene_composites = 0;
    Script script{};
    u64 draws_seen = 0;
    bool last_full_frame = false;
    u64 dispatches_seen = 0;
    float scene_mip_bias = 0.0f;
};

} // namespace Vulkan
