// The scene-size proxies of guest render targets: here their size, the
// active flag and the generation that the rasterizer reads, the lock of the
// size chosen at start, and the proxy queries of pass begin. No proxy is
// made here: without a script no image is eligible, so every pass is drawn
// at the guest's size; a script answers the queries in its place.
#pragma once

#include <functional>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

class SceneTargets {
public:
    struct Size {
        u32 width;
        u32 height;
        bool operator==(const Size&) const = default;
    };
    // The proxy's view and layout to render into.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };
    struct Script {
        std::function<bool(const VideoCore::ImageInfo&)> eligible;
        std::function<bool(const VideoCore::ImageInfo&)> eligible_scene;
        std::function<Size(const VideoCore::ImageInfo&, u32 level)> proxy_size;
        std::function<Target(Common::SlotId, const VideoCore::ImageViewInfo&)> attachment;
        // Texture binding: the proxy view a sampled image is read through
        // (none: the image itself), whether an image has a proxy, and
        // whether a recorded proxy read is still current.
        std::function<Target(Common::SlotId, const VideoCore::ImageViewInfo&)> sample_proxy;
        std::function<bool(Common::SlotId)> has_proxy;
        std::function<bool(Common::SlotId, const VideoCore::SubresourceRange&)> proxy_current;
        // Frame preparation's dump: the proxy image, made ready for the
        // stages and access given.
        std::function<vk::Image(Common::SlotId, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                                vk::AccessFlags2)>
            read;
    };

    SceneTargets(const Instance&, Scheduler&, Runtime&) {}

    // Resizes the scene targets to the given even size and keeps it fixed.
    void Lock(Size size) {
        width = size.width;
        height = size.height;
        locked = true;
    }

    // A new scene size for the next passes; false when it is the current one
    // or the size is locked.
    bool SetSize(Size size) {
        if (locked || (width == size.width && height == size.height)) {
            return false;
        }
        width = size.width;
        height = size.height;
        return true;
    }

    // Whether any image can get a proxy: only through a script here.
    bool MakesProxies() const { return static_cast<bool>(script.eligible); }

    bool Eligible(const VideoCore::ImageInfo& image) const { return script.eligible && script.eligible(image); }
    bool EligibleScene(const VideoCore::ImageInfo& image) const {
        return script.eligible_scene && script.eligible_scene(image);
    }
    Size ProxySize(const VideoCore::ImageInfo& image, u32 level) const {
        return script.proxy_size ? script.proxy_size(image, level) : Size{width, height};
    }
    Target Attachment(Common::SlotId id, const VideoCore::ImageViewInfo& view) const {
        return script.attachment ? script.attachment(id, view) : Target{};
    }

    Target SampleProxy(Common::SlotId id, const VideoCore::ImageViewInfo& view) const {
        return script.sample_proxy ? script.sample_proxy(id, view) : Target{};
    }
    bool HasProxy(Common::SlotId id) const { return script.has_proxy && script.has_proxy(id); }
    bool ProxyCurrent(Common::SlotId id, const VideoCore::SubresourceRange& range) const {
        return script.proxy_current && script.proxy_current(id, range);
    }
    // The proxy image of a current proxy, transitioned for the stages and
    // access; none without one.
    vk::Image Read(Common::SlotId id, const VideoCore::ImageViewInfo& view, vk::PipelineStageFlags2 stages,
                   vk::AccessFlags2 access) const {
        return script.read ? script.read(id, view, stages, access) : vk::Image{};
    }
    // The layout a replayed proxy read finds the proxy in.
    vk::ImageLayout PrepareSample(Common::SlotId, const VideoCore::SubresourceRange&) const {
        return vk::ImageLayout::eShaderReadOnlyOptimal;
    }

    u32 width = 1920;
    u32 height = 1080;
    bool active = false;
    bool locked = false;
    u64 generation = 0;
    u8 debug = 0;
    Script script{};
};

} // namespace Vulkan
