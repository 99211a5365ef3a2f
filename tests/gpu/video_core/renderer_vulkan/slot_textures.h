// A texture cache for probes: images they make themselves, in slots
// (slot = position + 1), with the touches counted.
#pragma once

#include <deque>

#include "common/slot_vector.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/texture_cache/image.h"

namespace kwtest {

class SlotTextures final : public Vulkan::RasterizerTextureCache {
public:
    VideoCore::Image* GetImage(Common::SlotId id) override {
        return !id || id.index > images.size() ? nullptr : &images[id.index - 1];
    }
    void TouchImage(Common::SlotId) override { ++touches; }
    std::deque<VideoCore::Image> images;
    Common::SlotVector<VideoCore::ImageView> views;
    u32 touches = 0;
};

} // namespace kwtest
