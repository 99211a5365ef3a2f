// The scene targets' rules, entries and state changes; the copies between a
// proxy and its native image are in vk_scene_targets_copy.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "kw_settings_environment.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bit 50: no proxies of the half-size targets.
constexpr u64 kNoHalfTargets = u64{1} << 50;

// These equal the VkFormatFeatureFlagBits values of the same names, kept as plain u32 so that the
// feature caches can hold and test them as integers.
constexpr u32 kSampledImage = 0x1;
constexpr u32 kDepthStencilAttachment = 0x200;
constexpr u32 kBlitSource = 0x400;
constexpr u32 kBlitDestination = 0x800;

// Vertex (0x8), fragment (0x80) and compute (0x800) shader stages together, so a sampled proxy is
// ready for whichever of them reads it first.
constexpr vk::PipelineStageFlags2 kShaderStages{0x888};

// The sizes are matched exactly: a 960x544 target is neither half nor full size and gets no proxy.
bool HalfSized(const VideoCore::ImageInfo& info) { return info.width == 960 && info.height == 540; }
bool FullSized(const VideoCore::ImageInfo& info) { return info.width == 1920 && info.height == 1080; }

} // namespace

// The views go in the destructor body because members are destroyed after it: the image must
// outlive the views made on it.
SceneTargets::Entry::~Entry() {
    for (const CachedView& view : views) {
        image.device.destroyImageView(view.view);
    }
}

// Wraps the texture cache in a lookup. A uid of 0 accepts whatever image is in the slot; any other
// uid must match, so a slot reused by another image gives null instead of the wrong image.
SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           RasterizerTextureCache& cache)
    : SceneTargets(instance_, scheduler_, runtime_, [&cache](Common::SlotId slot, u64 uid) -> VideoCore::Image* {
          VideoCore::Image* image = cache.GetImage(slot);
          if (!image || (uid != 0 && image->uid != uid)) {
              return nullptr;
          }
          return image;
      }) {
    free_source = &cache;
    // The handler captures this, which is why the destructor has to clear it before anything else
    // is torn down.
    cache.SetImageFreeHandler([this](const VideoCore::Image& image) { OnImageFree(image); });
}

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_, Lookup lookup_)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_), lookup(std::move(lookup_)) {
    stencil_bits = KwSettings::EnvOn(KwSettings::Env::SceneStencilBits);
    CreateResampleResources();
    // From here on the runtime holds a raw pointer to this object, so the object must stay at its
    // address until the destructor clears both fields.
    runtime.proxy_hook = &SceneTargets::NativeAccessHook;
    runtime.proxy_hook_data = this;
}

// The order matters. The free handler goes first so that the cache no longer calls in, and the
// scheduler finishes its work before pipelines, views and images that recorded commands may use
// are destroyed. The raw pointers in recent are cleared before the entries that own their targets.
SceneTargets::~SceneTargets() {
    if (free_source) {
        free_source->SetImageFreeHandler({});
    }
    scheduler.Finish();
    runtime.proxy_hook = nullptr;
    runtime.proxy_hook_data = nullptr;
    pipelines.clear();
    pipeline_layout.reset();
    set_layout.reset();
    stencil_bit_module.reset();
    stencil_export_module.reset();
    depth_module.reset();
    vertex_module.reset();
    features_large.clear();
    proxied.clear();
    recent = {};
    entries.clear();
}

// Checks in debug builds only, and passes when no thread_check callback is set. The entry maps
// have no lock, so the functions that change them rely on running on the recording thread.
void SceneTargets::CheckThread() const {
#ifndef NDEBUG
    ASSERT_MSG(!thread_check || thread_check(thread_check_data),
               "Scene targets reached from a thread that does not record the rasterizer's work");
#endif
}

// Asks the device once per format. Core formats have small values and index an array with a known
// flag for each, since 0 is a legitimate feature set; extension formats have values around
// 1000000000 and go into the map.
u32 SceneTargets::Features(vk::Format format) const {
    const u32 value = static_cast<u32>(format);
    if (value < features_small.size()) {
        if (!features_known[value]) {
            features_small[value] =
                static_cast<u32>(instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures);
            features_known[value] = true;
        }
        return features_small[value];
    }
    const auto it = features_large.find(format);
    if (it != features_large.end()) {
        return it->second;
    }
    const u32 features =
        static_cast<u32>(instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures);
    features_large.emplace(format, features);
    return features;
}

// Fills the same caches Features reads, so a value set here replaces the device's answer for that
// format.
void SceneTargets::SetFeatures(vk::Format format, u32 features) {
    const u32 value = static_cast<u32>(format);
    if (value < features_small.size()) {
        features_small[value] = features;
        features_known[value] = true;
    } else {
        features_large[format] = features;
    }
}

// Both directions are needed because a proxy is filled from its native image and later written
// back to it.
bool SceneTargets::Blittable(vk::Format format) const {
    const u32 needed = kBlitSource | kBlitDestination;
    return (Features(format) & needed) == needed;
}

// Both raster dimensions must be even so that half of them is exact: 2560x1440 gives 1280x720,
// while a raster of 1707x960 gets no half-size proxies at all.
bool SceneTargets::HalfClass(const VideoCore::Image& image) const {
    return HalfSized(image.info) && width % 2 == 0 && height % 2 == 0 &&
           (runtime_disabled_optimizations & kNoHalfTargets) == 0;
}

// Tells whether a depth image is resampled by drawing instead of by a blit. The format must be
// both sampled and attachable, as one image is read as a texture while the other is the depth
// attachment.
bool SceneTargets::ShaderResampled(const VideoCore::Image& image) const {
    if (!image.info.props.is_depth || !image.backing) {
        return false;
    }
    const vk::Format format = image.backing->image.image_ci.format;
    const u32 features = Features(format);
    if ((features & (kSampledImage | kDepthStencilAttachment)) != (kSampledImage | kDepthStencilAttachment)) {
        return false;
    }
    // A blittable depth format needs no drawing, unless stencil_bits asks for the shader path
    // anyway.
    if (Blittable(format) && !stencil_bits) {
        return false;
    }
    // Depth without stencil can be drawn on any device. With stencil, the shader must either
    // export the value or have it built up through the stencil_bits path.
    const bool has_stencil = static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eStencil);
    return !has_stencil || instance.IsShaderStencilExportSupported() || stencil_bits;
}

// Decides from the image's properties, the raster size and the lock whether it may have a proxy.
// The answer can therefore change for one image after Lock or Resize.
bool SceneTargets::EligibleRule(const VideoCore::Image& image) const {
    const VideoCore::ImageInfo& info = image.info;
    const bool full = FullSized(info);
    const bool half = !full && HalfClass(image);
    if (!full && !half) {
        return false;
    }
    const VideoCore::Image::BackingImage* backing = image.backing;
    if (!backing) {
        return false;
    }
    // Single-sampled images need a backing that is single-sampled too. Multisampled ones pass only
    // as full-size, single-level colour targets whose backing has the same sample count, and only
    // once the size is locked.
    if (info.num_samples == 1) {
        if (backing->num_samples != 1) {
            return false;
        }
    } else if (!full || !locked || backing->num_samples != info.num_samples || info.props.is_depth ||
               info.levels != 1) {
        return false;
    }
    if (info.depth != 1 || info.layers != 1 || info.props.is_block) {
        return false;
    }
    const vk::Format format = backing->image.image_ci.format;
    // One level may be blitted or drawn. A mip chain is accepted only for half-size colour targets
    // that can be blitted, and the limit of 16 levels matches the loops in NativeAccessProxied and
    // DropEntries, which visit no higher level.
    if (info.levels == 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    return info.levels <= 16 && half && !info.props.is_depth && Blittable(format);
}

bool SceneTargets::Eligible(const VideoCore::Image& image) const { return EligibleRule(image); }

bool SceneTargets::EligibleScene(const VideoCore::Image& image) const {
    return FullSized(image.info) && EligibleRule(image);
}

// Halves the raster size for half-size targets, then shifts by the level, never below 1. With a
// 2880x1620 raster, level 2 of a half-size target is 1440x810 shifted to 360x202.
SceneTargets::Size SceneTargets::ProxySize(const VideoCore::Image& image, u32 level) const {
    Size size{width, height};
    if (HalfClass(image)) {
        size = {size.width / 2, size.height / 2};
    }
    return {std::max<u32>(1, size.width >> level), std::max<u32>(1, size.height >> level)};
}

SceneTargets::Entry& SceneTargets::Get(Common::SlotId slot, u32 level) {
    return GetEntry(slot, level, false);
}

// Finds or creates the proxy of one level and brings its contents up to date. The slot must hold
// an image. The reference stays valid while other entries are added, because the map owns each
// entry through a pointer, but not past a Resize or the freeing of the image.
SceneTargets::Entry& SceneTargets::GetEntry(Common::SlotId slot, u32 level, bool attaching) {
    CheckThread();
    DrainFreed();
    VideoCore::Image* image = lookup(slot, 0);
    ASSERT_MSG(image, "Scene proxy asked of an empty slot");
    // Keyed by uid and not by slot, so a new image in a reused slot does not pick up its
    // predecessor's proxy.
    const u64 key = Key(image->uid, level);
    // A short scan of the last entries used spares the map lookup when the same targets are bound
    // draw after draw.
    for (const Recent& record : recent) {
        if (record.entry && record.key == key) {
            Refresh(*record.entry, *image, attaching);
            return *record.entry;
        }
    }
    std::unique_ptr<Entry>& owned = entries[key];
    image->proxy = true;
    if (!owned) {
        owned = std::make_unique<Entry>(instance.GetDevice(), instance.GetAllocator());
        owned->slot = slot;
        owned->uid = image->uid;
        owned->level = level;
        ASSERT(image->backing);
        // Starting from the native image's own create info keeps format, usage and sample count
        // the same. Only the extent, the level count and the extension chain differ; each mip
        // level has a proxy of its own, hence a single level here.
        vk::ImageCreateInfo info = image->backing->image.image_ci;
        info.pNext = nullptr;
        const Size extent = ProxySize(*image, level);
        info.extent = vk::Extent3D{extent.width, extent.height, 1};
        info.mipLevels = 1;
        // A proxy that cannot be had leaves nothing to render into.
        const bool made = owned->image.Create(info);
        ASSERT_MSG(made, "Scene proxy {}x{} {} not allocated", extent.width, extent.height,
                   vk::to_string(info.format));
        proxied.insert(image->uid);
        // The generation moves whenever proxies are created, dropped or resized, so anything
        // derived from an older set of proxies can be recognised as stale.
        ++generation;
    }
    Entry& entry = *owned;
    recent[recent_next % recent.size()] = {key, &entry};
    ++recent_next;
    Refresh(entry, *image, attaching);
    return entry;
}

// The overwrite mark lasts for one access: it is cleared here whether or not it is used. If a read
// comes between OverwriteNext and the attachment, the read copies the native contents in, as it
// needs them.
void SceneTargets::Refresh(Entry& entry, VideoCore::Image& image, bool attaching) {
    const bool overwrite = entry.overwrite && attaching;
    entry.overwrite = false;
    if (entry.current) {
        return;
    }
    if (overwrite) {
        // Its texels are all drawn before any is read. The older ones are
        // kept (no change from undefined): a texel the draw leaves after
        // all shows the proxy's last picture, not garbage.
        entry.current = true;
        return;
    }
    Copy(entry, image, false);
}

void SceneTargets::OverwriteNext(Common::SlotId slot) {
    CheckThread();
    DrainFreed();
    const VideoCore::Image* image = lookup(slot, 0);
    if (!image || !image->proxy) {
        return;
    }
    // Only an existing, stale proxy of level 0 is marked. A current one has no pending copy to
    // skip, and one not yet created is filled from the native image on first use.
    if (Entry* entry = FindEntry(*image, 0); entry && !entry->current) {
        entry->overwrite = true;
    }
}

// Transitions only on a layout change, because Transition ends the running render pass;
// consecutive draws into the same target would otherwise be split into one pass each.
SceneTargets::Proxy SceneTargets::Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& view) {
    Entry& entry = GetEntry(slot, view.range.base_level, true);
    VideoCore::Image& image = *lookup(slot, 0);
    if (image.info.props.is_depth) {
        if (entry.layout != vk::ImageLayout::eDepthStencilAttachmentOptimal) {
            Transition(entry, image.aspect_mask, vk::ImageLayout::eDepthStencilAttachmentOptimal, kSceneDepthStages,
                       kSceneDepthAccess);
        }
    } else if (entry.layout != vk::ImageLayout::eColorAttachmentOptimal) {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eColorAttachmentOptimal,
                   vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                   vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
    }
    // The proxy now holds newer texels than the native image. The written flag is what makes
    // NativeAccessProxied and ResolveAll copy them back.
    entry.current = true;
    entry.written = true;
    VideoCore::ImageViewInfo writable = view;
    // The storage flag makes View keep the full usage and, for depth images, include the stencil
    // aspect that a sampled view leaves out.
    writable.is_storage = true;
    const vk::ImageView proxy_view = View(entry, image, writable);
    return {entry.image.image, proxy_view, entry.layout, static_cast<u32>(entry.image.image_ci.usage)};
}

SceneTargets::Proxy SceneTargets::Read(Common::SlotId slot, const VideoCore::ImageViewInfo& view,
                                       vk::PipelineStageFlags2 stages, vk::AccessFlags2 access) {
    Entry& entry = Get(slot, 0);
    VideoCore::Image& image = *lookup(slot, 0);
    // Issued even when the layout is already general: the barrier also orders this access after
    // earlier writes to the proxy.
    Transition(entry, image.aspect_mask, vk::ImageLayout::eGeneral, stages, access);
    const vk::ImageView proxy_view = View(entry, image, view);
    return {entry.image.image, proxy_view, vk::ImageLayout::eGeneral, static_cast<u32>(entry.image.image_ci.usage)};
}

std::optional<SceneTargets::Proxy> SceneTargets::SampleProxy(Common::SlotId slot,
                                                             const VideoCore::ImageViewInfo& view) {
    const VideoCore::Image* found = lookup(slot, 0);
    if (!found || !ProxyCurrent(*found, view.range.base_level, view.range.level_count)) {
        return std::nullopt;
    }
    const VideoCore::Image& image = *found;
    // FindEntry cannot give null here, since ProxyCurrent has just found this entry.
    Entry& entry = *FindEntry(image, view.range.base_level);
    PrepareSample(image, view.range.base_level);
    const vk::ImageView proxy_view = View(entry, image, view);
    return Proxy{entry.image.image, proxy_view, vk::ImageLayout::eShaderReadOnlyOptimal,
                 static_cast<u32>(entry.image.image_ci.usage)};
}

SceneTargets::Entry* SceneTargets::FindEntry(const VideoCore::Image& image, u32 level) const {
    const auto it = entries.find(Key(image.uid, level));
    return it == entries.end() ? nullptr : it->second.get();
}

// A proxy stands in for sampling only if it is colour, up to date and asked for as a single level,
// since it holds just one. While copying is set the answer is no for every image.
bool SceneTargets::ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const {
    if (copying || !image.proxy || level_count != 1 || image.info.props.is_depth) {
        return false;
    }
    const Entry* entry = FindEntry(image, level);
    return entry && entry->current;
}

bool SceneTargets::ProxyCurrent(Common::SlotId slot, const VideoCore::SubresourceRange& range) const {
    const VideoCore::Image* image = lookup(slot, 0);
    return image && ProxyCurrent(*image, range.base_level, range.level_count);
}

// The entry must exist, which ProxyCurrent establishes. If the proxy is already in the sampled
// layout nothing is recorded and the render pass goes on.
vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image& image, u32 level) {
    Entry* entry = FindEntry(image, level);
    ASSERT_MSG(entry, "Scene proxy sampled before it exists");
    if (entry->layout != vk::ImageLayout::eShaderReadOnlyOptimal) {
        Transition(*entry, image.aspect_mask, vk::ImageLayout::eShaderReadOnlyOptimal, kShaderStages,
                   vk::AccessFlagBits2::eShaderSampledRead);
    }
    return vk::ImageLayout::eShaderReadOnlyOptimal;
}

vk::ImageLayout SceneTargets::PrepareSample(Common::SlotId slot, const VideoCore::SubresourceRange& range) {
    const VideoCore::Image* image = lookup(slot, 0);
    ASSERT_MSG(image, "Scene proxy sampled from an empty slot");
    return PrepareSample(*image, range.base_level);
}

bool SceneTargets::HasProxy(Common::SlotId slot) const {
    const VideoCore::Image* image = lookup(slot, 0);
    return image && HasProxy(*image);
}

void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stages, vk::AccessFlags2 access) {
    // A layout change like this is not allowed inside a render pass, so the pass ends first.
    scheduler.EndRendering();
    vk::ImageMemoryBarrier2 barrier{};
    // Earlier uses of the proxy are not tracked, so the barrier waits for all earlier commands and
    // makes all their writes available.
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.dstStageMask = stages;
    barrier.dstAccessMask = access;
    barrier.oldLayout = entry.layout;
    barrier.newLayout = layout;
    barrier.srcQueueFamilyIndex = 0;
    barrier.dstQueueFamilyIndex = 0;
    barrier.image = entry.image.image;
    barrier.subresourceRange = vk::ImageSubresourceRange{aspect, 0, 1, 0, 1};
    // The barrier is captured by value, and its address is taken only inside the callback, where
    // the copy lives.
    scheduler.Record([barrier](vk::CommandBuffer cmdbuf) {
        vk::DependencyInfo dependency{};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &barrier;
        cmdbuf.pipelineBarrier2(dependency);
    });
    // Tracks the layout in recording order, so the next Transition names the right old layout even
    // if these commands have not run yet.
    entry.layout = layout;
}

// Views are cached per entry under the complete requested view info, before the level is dropped,
// and are destroyed with the entry.
vk::ImageView SceneTargets::View(Entry& entry, const VideoCore::Image& image, const VideoCore::ImageViewInfo& view) {
    for (const CachedView& cached : entry.views) {
        if (cached.info == view) {
            return cached.view;
        }
    }
    vk::ImageViewCreateInfo info{};
    info.image = entry.image.image;
    info.viewType = vk::ImageViewType::e2D;
    // Depth views must use the image's own format, not the requested one. A sampled view may
    // select only one of depth and stencil, so it takes depth.
    if (image.info.props.is_depth) {
        info.format = entry.image.image_ci.format;
        info.subresourceRange.aspectMask = view.is_storage ? image.aspect_mask : vk::ImageAspectFlagBits::eDepth;
    } else {
        info.format = view.format;
        info.subresourceRange.aspectMask = vk::ImageAspectFlagBits::eColor;
    }
    // Only a storage view may carry the storage usage: formats such as the
    // sRGB ones the presenter samples have no storage support.
    vk::ImageViewUsageCreateInfo usage{};
    usage.usage = entry.image.image_ci.usage;
    if (!view.is_storage) {
        usage.usage &= ~vk::ImageUsageFlags{vk::ImageUsageFlagBits::eStorage};
    }
    info.pNext = &usage;
    info.components = view.mapping;
    // Always level 0: the requested level has already chosen which proxy this is.
    info.subresourceRange.baseMipLevel = 0;
    info.subresourceRange.levelCount = 1;
    info.subresourceRange.baseArrayLayer = 0;
    info.subresourceRange.layerCount = 1;
    const vk::ImageView created = Check(instance.GetDevice().createImageView(info));
    entry.views.push_back({view, created});
    return created;
}

// Called before the native image itself is used. Drawn proxies are copied back first, even ahead
// of a write, because the write may cover only part of the image. After a write the proxies are
// stale; after a read they stay current.
void SceneTargets::NativeAccessProxied(VideoCore::Image& image, vk::AccessFlags2 access) {
    CheckThread();
    DrainFreed();
    const u32 levels = std::min<u32>(image.info.levels, 16);
    const bool write = static_cast<bool>(access & vk::AccessFlags2{kWriteAccessBits});
    for (u32 level = 0; level < levels; ++level) {
        Entry* entry = FindEntry(image, level);
        if (!entry) {
            continue;
        }
        entry->overwrite = false;
        if (entry->written) {
            Copy(*entry, image, true);
        }
        if (write) {
            entry->current = false;
            entry->written = false;
        }
    }
}

void SceneTargets::ResolveAll() {
    CheckThread();
    DrainFreed();
    for (auto& [key, owned] : entries) {
        Entry& entry = *owned;
        if (!entry.written) {
            continue;
        }
        // Looking up with the uid skips entries whose slot has since passed to another image.
        VideoCore::Image* image = lookup(entry.slot, entry.uid);
        if (image) {
            Copy(entry, *image, true);
        }
    }
}

// Drawn contents are saved to the native images while the old proxies still exist. The entries are
// then destroyed at once and not deferred, so the scheduler must finish first. The images keep
// their proxy flag; the next Get simply builds a proxy at the new size.
void SceneTargets::Resize(Size new_size) {
    ResolveAll();
    scheduler.Finish();
    entries.clear();
    proxied.clear();
    recent = {};
    width = new_size.width;
    height = new_size.height;
    ++generation;
}

// Fixes the size for good: SetSize refuses from then on, and multisampled targets become eligible.
void SceneTargets::Lock(Size new_size) {
    if (!(Size{width, height} == new_size)) {
        Resize(new_size);
    }
    locked = true;
}

// Returns true only if the size changed; the same size or a locked one leaves every proxy alone.
bool SceneTargets::SetSize(Size new_size) {
    if (Size{width, height} == new_size || locked) {
        return false;
    }
    Resize(new_size);
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 (live)\n",
                new_size.width, new_size.height, new_size.width / 2, new_size.height / 2);
    std::fflush(stdout);
    return true;
}

// On the recording thread the entries go at once; any other thread only queues the uid.
void SceneTargets::OnImageFree(const VideoCore::Image& image) {
    if (!thread_check || thread_check(thread_check_data)) {
        if (!image.proxy) {
            return;
        }
        DrainFreed();
        DropEntries(image.uid);
        return;
    }
    // The proxy flag is the recording thread's: another thread queues the
    // uid whatever it reads there, and the drain skips uids without proxies.
    std::scoped_lock lock{freed_mutex};
    freed.push_back(image.uid);
    freed_pending.store(true, std::memory_order_release);
}

// The atomic flag keeps the usual case, nothing freed, off the mutex. It is cleared under the same
// lock that takes the list, so a uid queued afterwards sets it again and is not missed.
void SceneTargets::DrainFreed() {
    if (!freed_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<u64> uids;
    {
        std::scoped_lock lock{freed_mutex};
        uids.swap(freed);
        freed_pending.store(false, std::memory_order_relaxed);
    }
    for (const u64 uid : uids) {
        DropEntries(uid);
    }
}

void SceneTargets::DropEntries(u64 uid) {
    // The set of proxied uids spares the sixteen map lookups for images that had no proxy, and
    // makes a second drop of the same uid do nothing.
    if (!proxied.erase(uid)) {
        return;
    }
    bool dropped = false;
    for (u32 level = 0; level < 16; ++level) {
        const auto it = entries.find(Key(uid, level));
        if (it == entries.end()) {
            continue;
        }
        // These raw pointers would dangle once the entry is gone, and they must be compared before
        // the entry is moved out below.
        for (Recent& record : recent) {
            if (record.entry == it->second.get()) {
                record = {};
            }
        }
        // Commands recorded so far may still use the proxy.
        scheduler.DeferOperation([retired = std::move(it->second)] {});
        // Ownership has already passed to the deferred operation, so this removes only an empty
        // pointer.
        entries.erase(it);
        dropped = true;
    }
    if (dropped) {
        ++generation;
    }
}

} // namespace Vulkan
