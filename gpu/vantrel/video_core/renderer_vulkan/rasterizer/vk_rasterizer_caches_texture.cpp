// The texture cache behind the rasterizer's seam.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches_link.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/page_watcher.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/vk_runtime_guest.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// Owns the texture cache and serves the rasterizer's requests on it, turning images and views into
// handles, layouts and marks. Construction also connects the cache to its neighbours: the buffer
// cache's link gets its address, and the runtime gets a route for guest bytes; destruction undoes
// both before the cache goes. Binding state lives on the images themselves, in binding_marks,
// bound_as and last_access_tick, which the marking, resolving and replay methods read and update.
// Sampled textures take either the batched run, which stops at the first entry it cannot serve, or
// the single resolve, and both end in SampleRead.
class TextureCacheSeam final : public RasterizerTextureCache {
public:
    TextureCacheSeam(const CacheDeps& deps, TextureCacheLink* link_, VideoCore::BufferCache* buffers)
        : runtime(deps.runtime), watcher(deps.page_manager),
          cache(deps.instance, deps.scheduler, &deps.runtime, &watcher), link(link_) {
        // Attaching waits for the constructor body because the cache must be fully built before
        // the buffer cache can reach it through the link.
        if (link) {
            link->Attach(&cache);
        }
        // Guest bytes of uploads come through the buffer cache: without a
        // real one there is no road to guest memory.
        if (buffers) {
            route = std::make_unique<GuestImageRoute>(deps.instance, deps.scheduler, deps.runtime, *buffers);
            // The runtime gets a bare pointer while this seam keeps ownership, so the destructor
            // has to take it back.
            runtime.guest_route = route.get();
        }
    }
    // The body runs before members are destroyed, so the route and the cache still exist while the
    // pointers to them are withdrawn.
    ~TextureCacheSeam() override {
        // The comparison leaves the runtime alone if another route has been installed since;
        // clearing it blindly would cut that one off.
        if (route && runtime.guest_route == route.get()) {
            runtime.guest_route = nullptr;
        }
        if (link) {
            link->Attach(nullptr);
        }
    }

    void UnmapMemory(u64 address, u64 size) override { cache.UnmapMemory(address, size); }
    void InvalidateMemory(u64 address, u64 size) override { cache.InvalidateMemory(address, size); }
    void InvalidateMemoryFromGPU(u64 address, u64 size) override { cache.InvalidateMemoryFromGPU(address, size); }
    void NoteBackingWrite(u64 address, u64 size) override { cache.NoteBackingWrite(address, size); }
    bool ResolveReadbacks(u64 address, u64 size, bool from_gpu_thread, ReadbackSource source) override {
        return cache.ResolveReadbacks(address, size, from_gpu_thread, source);
    }
    bool HasImageFromRange(u64 address, u64 size, bool gpu_modified_only) override {
        return static_cast<bool>(cache.FindImageFromRange(address, size, gpu_modified_only));
    }
    // Overwrites the clear value but keeps the metadata entry itself. False means that no metadata
    // is known at the address.
    bool ForgetMetaClear(u64 address) override {
        TextureCache::MetaDataInfo* meta = cache.SurfaceMeta(address);
        if (!meta) {
            return false;
        }
        meta->clear_value = 0xFFFFFFFF;
        return true;
    }
    void ProcessDownloadImages() override { cache.ProcessDownloadImages(); }
    void RunGarbageCollector() override { cache.RunGarbageCollector(); }
    void SetGpuThreadRunner(TextureCache::GpuThreadRunner runner) override {
        cache.SetGpuThreadRunner(std::move(runner));
    }
    void SetImageFreeHandler(TextureCache::ImageFreeHandler handler) override {
        cache.SetImageFreeHandler(std::move(handler));
    }
    void DiagDumpImage(Common::SlotId id, const char* tag) override { cache.DiagDumpImage(id, tag); }

    // The acquire order keeps later reads on this thread from moving ahead of the load of the
    // generation.
    u64 ImageGeneration() const override { return cache.image_generation.load(std::memory_order_acquire); }
    Common::SlotId FindImage(TextureCache::ImageDesc& desc, bool exact_format) override {
        return cache.FindImage(desc, exact_format);
    }
    void TouchImage(Common::SlotId id) override { cache.TouchImage(cache.GetImage(id)); }
    void SetLastUse(Common::SlotId id, u64 tick) override { cache.GetImage(id).last_access_tick = tick; }
    u32 BindingMarks(Common::SlotId id) const override { return ImageAt(id).binding_marks; }
    void SetBindingMarks(Common::SlotId id, u32 marks) override { cache.GetImage(id).binding_marks = marks; }

    const VideoCore::ImageInfo* Info(Common::SlotId id) const override { return &ImageAt(id).info; }
    // An image without a backing object has no tracked state, so its layout is reported as
    // undefined.
    vk::ImageLayout Layout(Common::SlotId id) const override {
        const VideoCore::Image& image = ImageAt(id);
        return image.backing ? image.backing->state.layout : vk::ImageLayout::eUndefined;
    }
    // Current masks the flags with 0x147 and wants exactly Registered left: any other bit inside
    // the mask makes the image not current, while bits outside it are ignored.
    bool IsCurrent(Common::SlotId id) const override { return Current(ImageAt(id)); }
    void Refresh(Common::SlotId id) override { cache.PrepareForUse(id); }
    void SetBackingSamples(Common::SlotId id, u32 samples) override {
        runtime.SetBackingSamples(cache.GetImage(id), samples, true);
    }
    // A failed lookup becomes a null handle, which the caller has to test before using it as an
    // attachment.
    vk::ImageView FindRenderTarget(Common::SlotId id, const TextureCache::ImageDesc& desc) override {
        const VideoCore::ImageView* view = cache.FindRenderTarget(id, desc);
        return view ? view->image_view : vk::ImageView{};
    }
    vk::ImageView FindDepthTarget(Common::SlotId id, const TextureCache::ImageDesc& desc) override {
        const VideoCore::ImageView* view = cache.FindDepthTarget(id, desc);
        return view ? view->image_view : vk::ImageView{};
    }
    bool Transit(Common::SlotId id, vk::ImageLayout layout, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                 std::optional<VideoCore::SubresourceRange> range) override {
        return runtime.Transit(&cache.GetImage(id), layout, stage, access, range);
    }
    // Hands out the address of the stored clear value, so writes through it change the cache's
    // metadata directly. Null means no metadata at that address.
    u32* MetaClearMask(u64 address) override {
        TextureCache::MetaDataInfo* meta = cache.SurfaceMeta(address);
        return meta ? &meta->clear_value : nullptr;
    }
    // The cache's target lookups record the use themselves.
    void NoteTargetUse(Common::SlotId) override {}
    bool IsLive(Common::SlotId id) const override { return cache.IsLive(id); }
    // Accepts an empty or dead id and answers null, whereas methods that go through cache.GetImage
    // directly, such as Info or TouchImage, leave the validity of the id to their caller.
    VideoCore::Image* GetImage(Common::SlotId id) override {
        return id && cache.IsLive(id) ? &cache.GetImage(id) : nullptr;
    }
    Common::SlotId FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) override {
        return cache.FindImageFromRange(address, size, gpu_modified_only);
    }

    TextureView FindTexture(Common::SlotId id, const TextureCache::ImageDesc& desc, TextureCache::ViewMemo* memo,
                            bool refresh) override {
        const VideoCore::ImageView* view = cache.FindTexture(id, desc, memo, refresh);
        return view ? TextureView{view->image_view, view->info.range} : TextureView{};
    }
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border, bool compare,
                           float lod_bias) override {
        return cache.GetSampler(sampler, border, compare, lod_bias);
    }

    bool HasPendingInvalidations() const override { return cache.HasPendingInvalidations(); }
    bool StampsCurrent(Common::SlotId id) const override { return cache.StampsCurrent(ImageAt(id)); }
    Common::SlotId Replacement(Common::SlotId id) override { return cache.Replacement(id); }
    // Usage bits are added and not replaced, so an image used both ways carries both.
    void NoteSampled(Common::SlotId id, bool storage) override {
        cache.GetImage(id).bound_as |= storage ? VideoCore::kUsageStorage : VideoCore::kUsageSampled;
    }

    // Records one binding of an image and returns the id to use from here on, which differs from
    // the one passed in when the image has been replaced. A caller that kept the old id would go
    // on with the superseded image.
    Common::SlotId MarkBound(Common::SlotId id, bool written, bool stamp, u64 tick) override {
        VideoCore::Image* bound = &cache.GetImage(id);
        if (stamp) {
            bound->last_access_tick = tick;
        }
        // Only an image with a forward link can have a replacement.
        if (bound->forward) {
            if (const Common::SlotId replacement = cache.Replacement(id)) {
                id = replacement;
                // The pointer must follow the id, or the touch and the marks below would land on
                // the replaced image.
                bound = &cache.GetImage(id);
            }
        }
        VideoCore::Image& image = *bound;
        cache.TouchImage(image);
        u32 marks = image.binding_marks;
        // The test reads the marks as they were before this binding. With marks at 0, a written
        // binding leaves just the sampled mark; a second written binding then finds that mark and
        // adds the storage one. Setting the sampled mark first would raise storage on the very
        // first written binding.
        if ((marks & RenderTargets::kMarkSampled) && written) {
            marks |= RenderTargets::kMarkStorage;
        }
        image.binding_marks = marks | RenderTargets::kMarkSampled;
        return id;
    }
    // Serves a leading part of the run and returns its length; the caller continues at that index.
    // If the third of five requests has no memo, the result is 2 and out[0] and out[1] are filled.
    // Requests with an empty id count as done, but their output entry is left untouched.
    u32 BindSampledRun(std::span<const SampledRequest> run, u64 tick, bool refresh, SampledView* out) override {
        // An image carrying one of these marks ends the run, as does one with a forward link or a
        // proxy; none of these cases is handled in the loop.
        constexpr u32 kDecline = RenderTargets::kMarkTarget | RenderTargets::kMarkRebind | RenderTargets::kMarkStorage;
        // One join before the run serves each of its transitions: nothing
        // forks while textures are bound.
        runtime.RunBarrierHook();
        // Taken once and passed to every lookup of the run, so all remembered views are judged
        // against the same state.
        const TextureCache::BindingSnapshot snapshot = cache.Snapshot();
        u32 done = 0;
        for (; done < run.size(); ++done) {
            const SampledRequest& request = run[done];
            if (!request.id) {
                continue;
            }
            VideoCore::Image& image = cache.GetImage(request.id);
            if (!request.memo || image.forward || image.proxy || (image.binding_marks & kDecline)) {
                break;
            }
            // Takes only a view that is already remembered. A null result ends the run before this
            // request's tick, marks or output are changed here, so the caller can start it afresh.
            const VideoCore::ImageView* view = cache.RememberedView(request.id, image, *request.memo, refresh, snapshot);
            if (!view) {
                break;
            }
            image.last_access_tick = tick;
            cache.TouchImage(image);
            // Set before the marks are copied out, so the output already includes this binding.
            image.binding_marks |= RenderTargets::kMarkSampled;
            SampledView& sampled = out[done];
            sampled.binding.marks = image.binding_marks;
            SampleRead<true>(image, *view, sampled);
        }
        return done;
    }
    // Resets the whole word, not just the sampled bit, so target, rebind and storage marks go as
    // well. The ids must still name images in the cache.
    void ClearBindingMarks(std::span<const Common::SlotId> ids) override {
        for (const Common::SlotId id : ids) {
            VideoCore::Image& image = cache.GetImage(id);
            cache.TouchImage(image);
            image.binding_marks = 0;
        }
    }
    BindingView ResolveBinding(Common::SlotId id, const TextureCache::ImageDesc& desc, TextureCache::ViewMemo* memo,
                               bool refresh) override {
        VideoCore::Image& image = cache.GetImage(id);
        cache.TouchImage(image);
        BindingView out;
        out.marks = image.binding_marks;
        // An image marked for rebinding returns with its marks alone. The view stays empty and
        // info and backing keep their defaults, so the marks must be looked at before the view.
        if (out.marks & RenderTargets::kMarkRebind) {
            return out;
        }
        const VideoCore::ImageView* view = cache.FindTexture(id, desc, memo, refresh);
        if (view) {
            // The refresh may have changed the image's backing object.
            const VideoCore::Image& found = cache.GetImage(id);
            out.view = {view->image_view, view->info.range};
            out.info = &found.info;
            // The backing's address serves as a plain number for identity; Replayable later
            // compares it to detect that the image has moved to another backing.
            out.backing = reinterpret_cast<u64>(found.backing);
        }
        return out;
    }
    // Notes the usage and then requests the transition; the result is the runtime's own answer.
    bool SampleTransit(Common::SlotId id, bool storage, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                       vk::AccessFlags2 access, std::optional<VideoCore::SubresourceRange> range) override {
        VideoCore::Image& image = cache.GetImage(id);
        image.bound_as |= storage ? VideoCore::kUsageStorage : VideoCore::kUsageSampled;
        return runtime.Transit(&image, layout, stage, access, range);
    }
    // False means declined, with neither the image nor the output changed, and the caller must
    // take another path. True means handled, even if no view was found; the output then holds the
    // marks and nothing else.
    bool ResolveSampled(Common::SlotId id, const TextureCache::ImageDesc& desc, TextureCache::ViewMemo* memo,
                        bool refresh, bool proxy_eligible, SampledView& out) override {
        constexpr u32 kDecline = RenderTargets::kMarkTarget | RenderTargets::kMarkRebind | RenderTargets::kMarkStorage;
        VideoCore::Image& image = cache.GetImage(id);
        // A proxy matters only when the caller declares the binding eligible for one; otherwise
        // the image itself is resolved.
        if ((image.binding_marks & kDecline) || (proxy_eligible && image.proxy)) {
            return false;
        }
        cache.TouchImage(image);
        out.binding.marks = image.binding_marks;
        const VideoCore::ImageView* view = cache.FindTexture(id, desc, memo, refresh);
        if (!view) {
            return true;
        }
        // The refresh may have changed the image's backing object.
        SampleRead(cache.GetImage(id), *view, out);
        return true;
    }
    // The sampled read of a found view: its description and backing, the
    // read-only layout of its kind, the usage bit and the transition.
    // `joined`: the caller ran the barrier hook already.
    template <bool joined = false>
    void SampleRead(VideoCore::Image& image, const VideoCore::ImageView& view, SampledView& out) {
        out.binding.view = {view.image_view, view.info.range};
        out.binding.info = &image.info;
        out.binding.backing = reinterpret_cast<u64>(image.backing);
        out.layout = image.info.IsDepthStencil() ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                                 : vk::ImageLayout::eShaderReadOnlyOptimal;
        image.bound_as |= VideoCore::kUsageSampled;
        // The transition covers the range of the view, not the whole image, so other levels or
        // layers can be in another layout.
        out.barrier = joined ? runtime.TransitReadJoined(image, out.layout, view.info.range)
                             : runtime.TransitRead(image, out.layout, view.info.range);
    }

    // Tells whether a binding recorded earlier can be used again as it stands: same backing, none
    // of the caller's stale marks, no dirty or pending flags, and current stamps. It changes
    // nothing on the image. Liveness is tested first because the slot must be live before its
    // image is read.
    bool Replayable(Common::SlotId id, u64 backing, u32 stale) override {
        if (!cache.IsLive(id)) {
            return false;
        }
        const VideoCore::Image& image = cache.GetImage(id);
        return reinterpret_cast<u64>(image.backing) == backing && !(image.binding_marks & stale) &&
               Current(image) && cache.StampsCurrent(image);
    }
    // Does the bookkeeping of a sampled use without looking up a view or requesting a transition.
    // The mark to add is the caller's choice, while the sampled usage bit is always set.
    const VideoCore::ImageInfo* MarkSampled(Common::SlotId id, u64 tick, u32 mark) override {
        VideoCore::Image& image = cache.GetImage(id);
        image.last_access_tick = tick;
        cache.TouchImage(image);
        image.binding_marks |= mark;
        image.bound_as |= VideoCore::kUsageSampled;
        return &image.info;
    }

    // Registered, without dirty or pending state.
    static bool Current(const VideoCore::Image& image) { return (image.flags & 0x147u) == VideoCore::Registered; }
    // The cache's GetImage is not const, so the cast lets const queries share it; handing back a
    // const reference keeps them from changing the image.
    const VideoCore::Image& ImageAt(Common::SlotId id) const {
        return const_cast<TextureCache&>(cache).GetImage(id);
    }

    Runtime& runtime;
    // Must stay declared before the cache, which is given its address: members are built in this
    // order and destroyed in reverse, so the watcher outlives the cache.
    VideoCore::PageManagerWatcher watcher;
    TextureCache cache;
    TextureCacheLink* link;
    std::unique_ptr<GuestImageRoute> route;
};

} // namespace

std::unique_ptr<RasterizerTextureCache> MakeTextureCacheSeam(const CacheDeps& deps, RasterizerBufferCache* buffers) {
    // The link and the buffer cache are both drawn from the same seam. The null test is needed
    // because RealBufferCache takes a reference.
    return std::make_unique<TextureCacheSeam>(deps, BufferCacheLink(buffers), buffers ? RealBufferCache(*buffers) : nullptr);
}

// Gives null for the inert form. The pointer is into the seam, so it must not be kept beyond the
// seam's life.
VideoCore::TextureCache* RealTextureCache(RasterizerTextureCache& seam) {
    auto* real = dynamic_cast<TextureCacheSeam*>(&seam);
    return real ? &real->cache : nullptr;
}

} // namespace Vulkan
