// The texture cache: every cached guest image by slot, the page table of
// 1 MiB guest pages over them, the least-recently-used list, aliases at one
// address, and the lookup that turns a guest description into an image.
#pragma once

#include <array>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/hopscotch_map.h>

#include "common/object_pool.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/lru_cache.h"
#include "video_core/texture_cache/readback_source.h"
#include "video_core/texture_cache/sampler.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// What the cache asks of the guest memory tracking: one write watcher more
// or less on every 4 KiB page that a range touches (a watched page faults on
// CPU writes), and likewise read watchers, which make CPU reads fault too.
class PageWatcher {
public:
    virtual ~PageWatcher() = default;
    virtual void AddWriteWatch(u64 address, u64 size) = 0;
    virtual void RemoveWriteWatch(u64 address, u64 size) = 0;
    virtual void AddReadWatch(u64 address, u64 size) = 0;
    virtual void RemoveReadWatch(u64 address, u64 size) = 0;
};

class TextureCache {
public:
    // Page-table entries cover guest addresses below 2^40; descriptors can
    // name more, which the cache refuses.
    static constexpr u64 kPageBits = 20;
    static constexpr u64 kAddressLimit = u64{1} << 40;
    static constexpr u32 kMemoEntries = 1024;
    // Bit of runtime_disabled_optimizations that switches the memo off.
    static constexpr u64 kDisableMemoBit = u64{1} << 7;

    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
        bool texel_addressed = true;
    };

    struct AliasState {
        u64 writer_uid = 0;
        u64 pending_uid = 0;
        Common::SlotId writer{};
        Common::SlotId pending{};
        u32 image_count = 0;
    };

    // What a texture binding slot remembers of its last lookup. The uid
    // tells a reused image slot from the image that was looked up.
    struct ViewMemo {
        Common::SlotId image_id{};
        const Image::BackingImage* backing = nullptr;
        Common::SlotId view_id{};
        u64 image_uid = 0;
    };

    enum class MetaType : u32 {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };
    struct MetaDataInfo {
        MetaType type;
        u32 clear_value;
    };

    struct Levels {
        u64 trigger;
        u64 pressure;
        u64 critical;
        bool operator==(const Levels&) const = default;
    };
    // Sampler-count levels of eviction for a driver and device limit.
    static Levels SamplerLevels(u32 driver_id, u32 max_sampler_allocations);
    // Memory levels for the usable device memory in bytes.
    static Levels MemoryLevels(s64 usable_memory, bool memory_budget);
    // The start-up line, without its newline.
    static std::string StartupLine(bool deferred_readback, bool stale_readback);

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, ImageRuntime* runtime,
                 PageWatcher* page_watcher);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // The image for the request, found or created, registered and touched.
    // An invalid id for a refused description or one at address 0 or past
    // the page table's range: the binding takes a null view.
    Common::SlotId FindImage(ImageDesc& desc, bool exact_format);

    void RegisterImage(Common::SlotId id);
    void UnregisterImage(Common::SlotId id);
    // Retires an unregistered, untracked image; its slot and views are freed
    // once the GPU has passed the current tick.
    void DeleteImage(Common::SlotId id);
    void FreeImage(Common::SlotId id);
    // Frees the slots of deleted images whose tick the GPU has passed.
    void ReleaseRetired();

    Image& GetImage(Common::SlotId id) { return slot_images[id]; }
    bool IsLive(Common::SlotId id) const { return slot_images.is_allocated(id); }

    // Ids of the images listed in the page of `address`, in entry order.
    std::vector<Common::SlotId> PageEntry(u64 address) const;
    u64 PageWalks() const { return page_walks; }
    u64 TotalUsedMemory() const { return total_used_memory; }
    const Levels& GetMemoryLevels() const { return memory_levels; }
    const Levels& GetSamplerLevels() const { return sampler_levels; }
    void SetSamplerLevels(const Levels& levels) { sampler_levels = levels; }
    std::size_t PendingReleases() const { return pending_release.size(); }

    // CPU and GPU-side writes, unmapping.
    void InvalidateMemory(u64 address, u64 size);
    void InvalidateMemoryFromGPU(u64 address, u64 size);
    void UnmapMemory(u64 address, u64 size);
    // The image starting at the address, for a copy of `size` bytes; an
    // invalid id when there is none or no single answer.
    Common::SlotId FindImageFromRange(u64 address, u64 size, bool gpu_modified_only);

    // Page watching of one image; the caller holds the cache mutex.
    void TrackImage(Common::SlotId id);
    void TrackImageHead(Common::SlotId id);
    void TrackImageTail(Common::SlotId id);
    void UntrackImage(Common::SlotId id);
    void UntrackImageHead(Common::SlotId id);
    void UntrackImageTail(Common::SlotId id);
    void MarkAsMaybeDirty(Common::SlotId id, Image& image);
    void TouchImage(Image& image);
    // Uploads the guest data again when a dirty bit says it may differ.
    void RefreshImage(Image& image);
    // Backing writes, track, touch, refresh, alias sync: the image is up to
    // date for use. PrepareImage needs the cache mutex held;
    // PrepareForUse takes it.
    void PrepareImage(Common::SlotId id);
    void PrepareForUse(Common::SlotId id);

    // Writes into guest memory by the library itself (no fault).
    void NoteBackingWrite(u64 address, u64 size);
    void ApplyBackingWrites();
    bool HasBackingWrites() const { return has_backing_writes.load(std::memory_order_acquire); }

    // Aliases at one address.
    void InvalidateAlias(Image& image);
    void CopyAlias(Common::SlotId source, Common::SlotId destination, const Extent3D& extent);
    bool CommitAliasWriter(AliasState& state);
    void SynchronizeAlias(Common::SlotId id);
    // The image was bound for writing: it gets the next write serial and,
    // when aliased, becomes the writer or the pending writer.
    void PublishAliasWrite(Common::SlotId id);
    const AliasState* FindAliasState(u64 address) const;
    u64 GcTick() const { return gc_tick; }

    // Resolves the pending readbacks over the range; true when it waited for
    // one.
    bool ResolveReadbacks(u64 address, u64 size, bool in_gpu_thread, ReadbackSource source);
    void CancelReadbacks(u64 address, u64 size, bool exact);

    std::mutex& Mutex() { return mutex; }

    // Once per submission: pending backing writes, image and sampler
    // eviction, then the next collection tick.
    void RunGarbageCollector();
    void GarbageCollectImages();
    // Levels from a memory budget in bytes: 70, 85 and 95 percent.
    static Levels BudgetLevels(u64 budget);
    // KW_GC_BUDGET_MB in bytes; 0 when unset or not a number.
    static u64 BudgetOverride(const char* value);
    void SetMemoryLevels(const Levels& levels) { memory_levels = levels; }
    // Off: the cache's own sum of image sizes is the memory in use, also on
    // devices that report their usage.
    void UseDeviceMemoryUsage(bool on) { use_device_usage = on; }
    // Bytes of level 0 read back into guest memory; 0 for an image that is
    // not read back (multisampled).
    static u64 DownloadSize(const ImageInfo& info);
    // Writes the GPU-written images marked by the bindings back to guest
    // memory.
    void ProcessDownloadImages();

    // Binding lookups: the view through which a draw or dispatch uses the
    // image FindImage named, the image brought up to date on the way; null
    // for an image without device memory.
    ImageView* FindTexture(Common::SlotId image_id, const ImageDesc& desc, ViewMemo* memo, bool refresh);
    ImageView* FindRenderTarget(Common::SlotId image_id, const ImageDesc& desc);
    ImageView* FindDepthTarget(Common::SlotId image_id, const ImageDesc& desc);
    // Bits of runtime_disabled_optimizations: 30 prepares every bound image
    // under the lock, 33 switches the view memo off.
    static constexpr u64 kDisableCurrentFastPathBit = u64{1} << 30;
    static constexpr u64 kDisableViewMemoBit = u64{1} << 33;
    u64 ViewSearches() const { return view_searches.load(std::memory_order_relaxed); }
    u64 LockedPreparations() const { return locked_preparations.load(std::memory_order_relaxed); }
    const MetaDataInfo* FindSurfaceMeta(u64 address) const;
    bool IsMarkedForDownload(Common::SlotId id);
    void SetReadbackLinearImages(bool on) { readback_linear_images = on; }

    // The cached sampler for the descriptor and flags; any thread.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border, bool compare,
                           float lod_bias);
    // One eviction pass over samplers unused for a while.
    void GarbageCollectSamplers();
    std::size_t NumSamplers();
    void SetGcTick(u64 tick) { gc_tick = tick; }

    std::atomic<u64> image_generation{0};

private:
    using PageEntries = boost::container::small_vector<Common::SlotId, 16>;
    using PageTable = std::array<PageEntries, 1024>;

    struct MemoEntry {
        u64 address = 0;
        u64 size = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        vk::Format format{};
        AmdGpu::ImageType type{};
        bool exact_format = false;
        BindingType binding{};
        bool texel_addressed = true;
        u32 levels = 0;
        u32 layers = 0;
        u64 generation = ~u64{0};
        Common::SlotId image_id{};
        u64 image_uid = 0;
        s32 view_level = -1;
        s32 view_layer = -1;
    };

    static u32 MemoIndex(const ImageDesc& desc, bool exact_format);
    bool MemoMatches(const MemoEntry& entry, const ImageDesc& desc, bool exact_format) const;
    // Runs `f(page_entries)` for every existing page entry of the range.
    template <typename F>
    void ForEachPage(u64 address, u64 size, F&& f);
    PageEntries& EntryOf(u64 page);
    // Visits every registered image overlapping [address, address + size)
    // once: `match(image)` decides, `act(id, image)` runs on a match.
    template <typename Match, typename Act>
    void WalkRange(u64 address, u64 size, Match&& match, Act&& act);
    bool AliasRefValid(Common::SlotId id, u64 uid) const;
    // Preparation unless the image is current; bindings hold no lock.
    void PrepareBinding(Common::SlotId id);
    void MarkForDownload(Common::SlotId id, const Image& image);
    void RecordSurfaceMeta(u64 address, MetaType type, u32 clear_value);
    Common::SlotId FindStencilImage(Common::SlotId depth_id, const ImageInfo& depth_info);
    // Drops what bindings recorded for an image that goes.
    void ForgetBindings(Common::SlotId id, const Image& image);
    void EvictSamplers(u32 budget, u64 age);
    bool DownloadImageMemory(Common::SlotId id);
    void EvictionPass(u64 min_tick, u32 budget, bool& pressured, bool& aggressive);
    static void ResetAliasState(AliasState& state);
    Common::SlotId CreateImage(const ImageInfo& info);
    void ApplyView(ImageDesc& desc, s32 level, s32 layer) const;

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    ImageRuntime* runtime;
    PageWatcher* page_watcher;
    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;
    u64 total_used_memory = 0;
    Levels memory_levels{};
    Levels sampler_levels{};
    u64 gc_tick = 0;
    Common::LeastRecentlyUsedCache<Common::SlotId, u64> lru_cache;
    bool deferred_readback = false;
    bool stale_readback = false;
    std::vector<PageTable*> page_table;
    Common::ObjectPool<PageTable> page_pool{1024};
    std::mutex mutex;
    tsl::hopscotch_map<u64, AliasState> alias_states;
    std::array<MemoEntry, kMemoEntries> image_memo{};
    std::vector<std::pair<u64, Common::SlotId>> pending_release;
    u64 page_walks = 0;
    std::atomic<u64> alias_write_seq{0};
    std::vector<std::pair<u64, u64>> backing_writes;
    std::mutex backing_writes_mutex;
    std::atomic<bool> has_backing_writes{false};
    bool readback_linear_images = false;
    std::unordered_set<u32> download_images;
    std::mutex download_mutex;
    tsl::hopscotch_map<u64, MetaDataInfo> surface_metas;
    std::atomic<u64> view_searches{0};
    std::atomic<u64> locked_preparations{0};
    tsl::hopscotch_map<u64, Sampler> samplers;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru_cache;
    std::mutex sampler_mutex;
    bool use_device_usage = false;
    u64 evicted_since_report = 0;
    u64 written_back_since_report = 0;
    s64 last_gc_report = 0;
};

} // namespace VideoCore
