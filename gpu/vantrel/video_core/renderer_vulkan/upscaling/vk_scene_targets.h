// The scene-size proxies of guest render targets. An eligible 1920x1080
// target (or a 960x540 one, at half the scene size) gets a proxy image per
// mip level that the rasterizer renders into in its place. A proxy is filled
// from its native image before first use and after the native image was
// written; a proxy that was rendered into is resolved back before anything
// else touches the native image; a current proxy may be sampled in place.
//
// No lock: every call comes from the code that records the rasterizer's
// work, one at a time (a debug check catches a stray thread). Images the
// texture cache frees on another thread are dropped at the next call.
//
// The questions the rasterizer, the upscaler and the presenter ask (which
// image is eligible, how large its proxy is, what to render into, read or
// sample) are virtual: the rasterizer makes these scene targets unless it
// is given a maker of others (RasterizerParts).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

// A depth proxy or native depth image as an attachment: early and late
// fragment tests, depth-stencil attachment read and write.
inline constexpr vk::PipelineStageFlags2 kSceneDepthStages{0x300};
inline constexpr vk::AccessFlags2 kSceneDepthAccess{0x600};

class Instance;
class Runtime;
class Scheduler;
class RasterizerTextureCache;

class SceneTargets {
public:
    struct Size {
        u32 width;
        u32 height;
        bool operator==(const Size&) const = default;
    };
    // What callers get of a proxy: the image, a view of it, the layout it is
    // in after the call and the usage it was made with.
    struct Proxy {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u32 usage = 0;
    };
    struct CachedView {
        VideoCore::ImageViewInfo info;
        vk::ImageView view;
    };
    // One proxy. Destroying it destroys its views, then its image.
    struct Entry {
        Entry(vk::Device device, VmaAllocator allocator) : image(device, allocator) {}
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Common::SlotId slot{};
        u64 uid = 0;
        u32 level = 0;
        VideoCore::UniqueImage image;
        std::vector<CachedView> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        bool current = false;
        bool written = false;
        // The next attachment overwrites every texel: it needs no fill.
        bool overwrite = false;
    };
    // The live guest image of a slot; with a non-zero uid, only that image.
    using Lookup = std::function<VideoCore::Image*(Common::SlotId, u64 uid)>;

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, RasterizerTextureCache& cache);
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, Lookup lookup);
    virtual ~SceneTargets();
    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    static u64 Key(u64 uid, u32 level) { return (uid << 4) | level; }

    // Proxies are real here; the render-scale line reports a size as applied.
    bool MakesProxies() const { return true; }

    virtual bool Eligible(const VideoCore::Image& image) const;
    virtual bool EligibleScene(const VideoCore::Image& image) const;
    bool ShaderResampled(const VideoCore::Image& image) const;
    virtual Size ProxySize(const VideoCore::Image& image, u32 level) const;
    u32 Features(vk::Format format) const;
    bool Blittable(vk::Format format) const;
    // Seeds the feature cache as a driver query would.
    void SetFeatures(vk::Format format, u32 features);

    Entry& Get(Common::SlotId slot, u32 level);
    // The next draw renders every texel of the slot's level-0 proxy before
    // anything reads it (a full-screen composite): its attachment takes the
    // proxy without filling it from the native image. Lasts until the next
    // call that gets the proxy (any other use fills it as before) or touches
    // the native image.
    void OverwriteNext(Common::SlotId slot);
    virtual Proxy Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& view);
    virtual Proxy Read(Common::SlotId slot, const VideoCore::ImageViewInfo& view, vk::PipelineStageFlags2 stages,
                       vk::AccessFlags2 access);
    // None when the proxy of the view's levels is not current.
    virtual std::optional<Proxy> SampleProxy(Common::SlotId slot, const VideoCore::ImageViewInfo& view);
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const;
    virtual bool ProxyCurrent(Common::SlotId slot, const VideoCore::SubresourceRange& range) const;
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level);
    virtual vk::ImageLayout PrepareSample(Common::SlotId slot, const VideoCore::SubresourceRange& range);
    bool HasProxy(const VideoCore::Image& image) const {
        return !copying && image.proxy && proxied.contains(image.uid);
    }
    virtual bool HasProxy(Common::SlotId slot) const;

    // Before every transition of a native image: resolves written proxies and
    // forgets current ones on a write. One flag test for an image that never
    // had a proxy.
    void NativeAccess(VideoCore::Image* image, vk::AccessFlags2 access) {
        if (copying || !image->proxy) {
            return;
        }
        NativeAccessProxied(*image, access);
    }

    void ResolveAll();
    void Resize(Size new_size);
    void Lock(Size new_size);
    // The upscaler's size of the frame; false when unchanged or locked.
    bool SetSize(Size new_size);

    // The texture cache frees the image: its proxies go without a resolve, at
    // once on the recording thread, at the next call from any other.
    void OnImageFree(const VideoCore::Image& image);

    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stages, vk::AccessFlags2 access);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image, const VideoCore::ImageViewInfo& view);
    void Copy(Entry& entry, VideoCore::Image& image, bool to_native);
    void Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image, vk::Extent2D extent);
    vk::Pipeline ResamplePipeline(vk::Format format, bool has_stencil);

    std::size_t EntryCount() const { return entries.size(); }
    bool HasStencilExportModule() const { return static_cast<bool>(stencil_export_module); }
    bool HasStencilBitModule() const { return static_cast<bool>(stencil_bit_module); }
    std::size_t ResamplePipelineCount() const { return pipelines.size(); }

    // Who may call: set by the owner; a call from elsewhere stops debug
    // builds. Null: any thread.
    bool (*thread_check)(void*) = nullptr;
    void* thread_check_data = nullptr;

    bool debug = false;
    u32 width = 1920;
    u32 height = 1080;
    bool locked = false;
    // Rises at every resize and every new proxy: texture sets recorded
    // before may name views that are gone or no longer current.
    u64 generation = 0;

private:
    struct Recent {
        u64 key = 0;
        Entry* entry = nullptr;
    };
    struct ResamplePipelineRecord {
        vk::Format format;
        bool has_stencil;
        vk::UniquePipeline pipeline;
    };

    bool EligibleRule(const VideoCore::Image& image) const;
    // Get for an attachment (`attaching`) or any other use: only an
    // attachment takes a proxy announced by OverwriteNext without a fill.
    Entry& GetEntry(Common::SlotId slot, u32 level, bool attaching);
    // Fills a proxy that is not current from its native image, unless an
    // attachment is to overwrite it whole; clears the announcement.
    void Refresh(Entry& entry, VideoCore::Image& image, bool attaching);
    bool HalfClass(const VideoCore::Image& image) const;
    void NativeAccessProxied(VideoCore::Image& image, vk::AccessFlags2 access);
    // The runtime's proxy hook.
    static void NativeAccessHook(void* self, VideoCore::Image& image, vk::AccessFlags2 access) {
        static_cast<SceneTargets*>(self)->NativeAccess(&image, access);
    }
    void CreateResampleResources();
    void DropEntries(u64 uid);
    void DrainFreed();
    void CheckThread() const;
    Entry* FindEntry(const VideoCore::Image& image, u32 level) const;

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    Lookup lookup;
    // The cache that tells of freed images, while it does.
    RasterizerTextureCache* free_source = nullptr;
    std::unordered_map<u64, std::unique_ptr<Entry>> entries;
    std::unordered_set<u64> proxied;
    bool copying = false;
    bool stencil_bits = false;
    mutable std::array<u32, 256> features_small{};
    mutable std::array<bool, 256> features_known{};
    mutable std::unordered_map<vk::Format, u32> features_large;
    std::array<Recent, 8> recent{};
    u32 recent_next = 0;

    // Uids of images freed off the recording thread, dropped at the next call.
    std::mutex freed_mutex;
    std::vector<u64> freed;
    std::atomic<bool> freed_pending{false};

    vk::UniqueShaderModule vertex_module;
    vk::UniqueShaderModule depth_module;
    vk::UniqueShaderModule stencil_export_module;
    vk::UniqueShaderModule stencil_bit_module;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::vector<ResamplePipelineRecord> pipelines;
};

} // namespace Vulkan
