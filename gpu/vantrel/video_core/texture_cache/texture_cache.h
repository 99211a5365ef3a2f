// The texture cache: every cached guest image by slot, the page table of
// 1 MiB guest pages over them, the least-recently-used list, aliases at one
// address, and the lookup that turns a guest description into an image.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/hopscotch_map.h>

#include "common/object_pool.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "kw_toggle.h"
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

// -1, 0 or 1 comparing (levels, layers) pairs, levels first.
int CompareResources(u32 levels_a, u32 layers_a, u32 levels_b, u32 layers_b);
// The format's first component is an unsigned or signed integer.
bool IsIntegerFormat(vk::Format format);

// Per reason of a readback resolve: how often it looked, waited, for how
// long and over how many bytes.
struct ReadbackSourceStats {
    struct Row {
        u64 hits = 0;
        u64 waits = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
        u64 bytes = 0;
    };
    static const char* Name(u32 index);
    // Rows of values above the table count as unknown.
    Row& Of(ReadbackSource source) {
        const u32 index = static_cast<u32>(source);
        return rows[index < kNumReadbackSources ? index : 0];
    }
    // One line per row with hits, then every row is zeroed.
    void Report(std::FILE* out);
    std::array<Row, kNumReadbackSources> rows{};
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
    // Bits that switch partial-height views off, and the stale-mode byte
    // rule of readback matching.
    static constexpr u64 kDisablePartialHeightViewsBit = u64{1} << 58;
    static constexpr u64 kDisableReadbackByteRuleBit = u64{1} << 59;
    // Bits of Image::binding_marks.
    static constexpr u32 kBoundAsTexture = 1u << 0;
    static constexpr u32 kBoundAsAttachment = 1u << 1;
    static constexpr u32 kReplacedWhileBound = 1u << 2;
    // Deferred readback limits.
    static constexpr u64 kMaxPendingReadbacks = 64;
    static constexpr u64 kMaxPendingReadbackBytes = u64{64} << 20;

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

    // How an overlapping cached image serves a request: from `image_id`
    // (none: it does not), starting at `layer` and `level` when not -1.
    struct OverlapResult {
        s32 layer = -1;
        s32 level = -1;
        Common::SlotId image_id{};
    };

    struct ReadbackCounters {
        u64 queued = 0;
        u64 completed = 0;
        u64 waits = 0;
        u64 canceled = 0;
        u64 peak = 0;
        u64 byte_rule = 0;
        u64 exact_waits = 0;
    };

    struct ReadbackImageStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 bits = 0;
        u32 copies = 0;
        u32 cpu_accesses = 0;
        vk::Format format{};
    };

    struct CreateStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 count = 0;
        vk::Format format{};
        u32 binding = 0;
        const char* reason = "";
        u64 prev_address = 0;
        u32 prev_width = 0;
        u32 prev_height = 0;
        u32 cached = 0;
        vk::Format prev_format{};
        u32 pitch = 0;
        u32 tile_mode = 0;
        u32 prev_pitch = 0;
        u32 prev_tile_mode = 0;
        bool texel_addressed = false;
    };

    struct PartialViewStat {
        u64 address = 0;
        vk::Format view_format{};
        vk::Format image_format{};
        u32 image_width = 0;
        u32 image_height = 0;
        u32 min_rows = 0;
        u32 max_rows = 0;
        u32 count = 0;
        u32 binding = 0;
    };

    // A recorded level-0 download not yet written anywhere.
    struct PendingDownload {
        u64 address = 0;
        u64 size = 0;
        ReadbackCopy staging{};
        bool valid = false;
    };

    // Runs a job on the command-processor thread and returns once it ran.
    using GpuThreadRunner = std::function<void(std::function<void()>)>;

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

    // Overlap resolution inside FindImage; the cache mutex is held.
    OverlapResult ResolveOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cache_id,
                                 Common::SlotId merged, bool texel_addressed);
    Common::SlotId ResolveDepthOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cache_id);
    Common::SlotId ExpandImage(const ImageInfo& info, Common::SlotId cache_id);
    // KW_PARTIAL_HEIGHT_VIEWS (read once) and bit 58 (read at each call).
    static bool PartialHeightViewsAllowed();
    // Frees the slots of deleted images whose tick the GPU has passed.
    void ReleaseRetired();

    Image& GetImage(Common::SlotId id) { return slot_images[id]; }
    bool IsLive(Common::SlotId id) const { return slot_images.is_allocated(id); }

    // Ids of the images listed in the page of `address`, in entry order.
    std::vector<Common::SlotId> PageEntry(u64 address) const;
    u64 PageWalks() const { return page_walks; }
    u64 TotalUsedMemory() const { return total_used_memory; }
    // What one registered image adds to the total: its guest size in whole
    // KiB.
    static u64 UsedMemoryOf(const ImageInfo& info) { return (u64{info.guest_size} + 1023) / 1024 * 1024; }
    // The allocator images take their memory from: the instance's unless
    // set.
    void SetImageAllocator(VmaAllocator allocator) { image_allocator = allocator; }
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
    void TouchImage(Image& image) {
        // Once per tick: every binding of an image touches it.
        if (image.touch_tick != gc_tick) {
            TouchImageOnce(image);
        }
    }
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
    // Who runs readback waits for threads that must not drive the
    // scheduler; without one they run on the calling thread.
    void SetGpuThreadRunner(GpuThreadRunner runner) { gpu_thread_runner = std::move(runner); }
    // Told of every image the cache deletes, before its memory goes.
    using ImageFreeHandler = std::function<void(const Image&)>;
    void SetImageFreeHandler(ImageFreeHandler handler) { image_free_handler = std::move(handler); }
    bool DeferredReadback() const { return deferred_readback; }
    bool StaleReadback() const { return stale_readback; }
    ReadbackCounters GetReadbackCounters();
    u64 PendingReadbackBytes();
    std::size_t QueuedReadbacks();
    // Records the download of a GPU-written image; invalid when the image
    // holds nothing newer than guest memory or cannot be read back.
    PendingDownload RecordImageDownload(Common::SlotId id);
    // Writes level 0, layer 0 of a colour image into a raw file under
    // KW_DIAG_DIR (default out/diag).
    void DiagDumpImage(Common::SlotId id, const char* tag);

    // Image statistics (KW_PERF_DIAG): creations by FindImage, partial
    // height views, and their report every 5 s (takes the cache mutex).
    void NoteImageCreate(const ImageInfo& info, BindingType binding, bool texel_addressed, const char* reason,
                         u32 cached, const ImageInfo* previous);
    void NotePartialView(const ImageInfo& view, const ImageInfo& image, BindingType binding);
    void ReportImageCreates();
    // The report now, whatever the time since the last one; cache mutex
    // held by the caller.
    void PrintImageCreates();
    u64 ImageCreates() const { return image_creates; }
    u64 PartialHeightViews() const { return partial_height_views; }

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
    // The live, registered image that replaced the image; the invalid id when
    // there is none, and a link to an image since gone is cleared. The id
    // must name a live slot or be invalid.
    Common::SlotId Replacement(Common::SlotId id);
    // Bits of runtime_disabled_optimizations: 30 prepares every bound image
    // under the lock, 33 switches the view memo off.
    static constexpr u64 kDisableCurrentFastPathBit = u64{1} << 30;
    static constexpr u64 kDisableViewMemoBit = u64{1} << 33;
    // PrepareImage under the mutex unless the image is clean and current
    // (bit 30 off); the bindings and frame preparation hold no lock.
    void PrepareBinding(Common::SlotId id);
    // FindTexture of a sampled binding through its view memo, when that
    // needs neither a view search nor a preparation once the caller has
    // touched the image (which it does next): the remembered view, with
    // the image's views marked current. Null, with nothing done, when
    // FindTexture would do more.
    ImageView* RememberedView(Common::SlotId id, Image& image, const ViewMemo& memo, bool refresh) {
        return RememberedView(id, image, memo, refresh, Snapshot());
    }
    // What RememberedView reads of the cache beside the image, read once for
    // a run of bindings on one thread.
    struct BindingSnapshot {
        u64 toggles = 0;
        u64 view_generation = 0;
        bool backing_writes = false;
    };
    BindingSnapshot Snapshot() const {
        return {KwToggle::Mask(), view_generation.load(std::memory_order_acquire),
                has_backing_writes.load(std::memory_order_acquire)};
    }
    ImageView* RememberedView(Common::SlotId id, Image& image, const ViewMemo& memo, bool refresh,
                              const BindingSnapshot& snapshot) {
        if ((snapshot.toggles & kDisableViewMemoBit) || memo.image_id != id || memo.image_uid != image.uid ||
            memo.backing != image.backing || !memo.view_id || !image.HasBacking() ||
            (refresh && (snapshot.backing_writes || !CleanImage(image, snapshot.toggles)))) {
            return nullptr;
        }
        image.view_generation.Store(snapshot.view_generation);
        return &slot_image_views[memo.view_id];
    }
    u64 ViewSearches() const { return view_searches.load(std::memory_order_relaxed); }
    u64 LockedPreparations() const { return locked_preparations.load(std::memory_order_relaxed); }
    const MetaDataInfo* FindSurfaceMeta(u64 address) const;
    // The same entry for the rasterizer's metadata clears to change.
    MetaDataInfo* SurfaceMeta(u64 address) { return const_cast<MetaDataInfo*>(FindSurfaceMeta(address)); }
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
    // Changes whenever the cache destroys image views, which a binding
    // recorded before then may still name.
    std::atomic<u64> view_generation{0};

    // An invalidation or unmapping is running on some thread, or writes of
    // the library's own into guest memory wait to be applied: an image's
    // flags and stamps may not show them yet.
    bool HasPendingInvalidations() const {
        return pending_invalidations.load(std::memory_order_acquire) != 0 ||
               has_backing_writes.load(std::memory_order_acquire);
    }
    // The image's modification stamp pairs agree and its views are of the
    // current view generation.
    bool StampsCurrent(const Image& image) const {
        return image.cpu_modified.Load() == image.cpu_synced.Load() &&
               image.gpu_modified.Load() == image.gpu_synced.Load() &&
               image.view_generation.Load() == view_generation.load(std::memory_order_acquire);
    }

private:
    // PrepareBinding's two halves: the test that the image needs nothing,
    // with the toggle mask the caller read, and the preparation under the
    // mutex.
    bool BindingCurrent(const Image& image, u64 toggles) const;
    // Clean and current but for the touch: nothing for a preparation to do
    // once the image is touched. Stamps that disagree are brought into
    // agreement by the preparation.
    static constexpr u32 kFastPathMask = MaybeCpuDirty | CpuDirty | GpuDirty | Registered | Aliased;
    bool CleanForBinding(const Image& image, u64 toggles) const {
        return !has_backing_writes.load(std::memory_order_acquire) && CleanImage(image, toggles);
    }
    // CleanForBinding without the cache's backing-write flag.
    static bool CleanImage(const Image& image, u64 toggles) {
        return !(toggles & kDisableCurrentFastPathBit) && (image.flags & kFastPathMask) == Registered &&
               image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end &&
               image.cpu_modified.Load() == image.cpu_synced.Load() &&
               image.gpu_modified.Load() == image.gpu_synced.Load();
    }
    void TouchImageOnce(Image& image);
    void PrepareLocked(Common::SlotId id);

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
    void MarkForDownload(Common::SlotId id, const Image& image);
    void RecordSurfaceMeta(u64 address, MetaType type, u32 clear_value);
    Common::SlotId FindStencilImage(Common::SlotId depth_id, const ImageInfo& depth_info);
    // Drops what bindings recorded for an image that goes.
    void ForgetBindings(Common::SlotId id, const Image& image);
    void EvictSamplers(u32 budget, u64 age);
    bool DownloadImageMemory(Common::SlotId id);
    // The write-back of a GPU-modified image's level 0, recorded; none when
    // there is nothing to write or it could not be recorded.
    std::optional<ReadbackCopy> RecordWriteBack(Common::SlotId id);
    // Writes a recorded write-back, whose tick has passed, into guest memory
    // and releases it.
    bool FinishWriteBack(const Image& image, const ReadbackCopy& copy);
    void EvictImage(Common::SlotId id);
    void EvictionPass(u64 min_tick, u32 budget, bool& pressured, bool& aggressive);
    static void ResetAliasState(AliasState& state);
    // A new image, created and registered. After a failed allocation, one
    // eviction pass as under memory pressure and a second try. Invalid, with
    // nothing registered, when the device's limits refuse the image or no
    // memory could be had.
    Common::SlotId CreateImage(const ImageInfo& info);
    // The eviction pass of memory pressure, for an allocation that failed.
    void EvictForAllocation();
    void ApplyView(ImageDesc& desc, s32 level, s32 layer) const;
    void RemoveImage(Common::SlotId id);
    void RefreshUnlessGpuModified(Common::SlotId id);
    // The old image was replaced by the new one.
    void LinkReplacement(Common::SlotId old_id, Common::SlotId new_id);
    // Agreement of the stamp pairs once a preparation left the image clean.
    void SyncStamps(Image& image);
    void ReportUnresolvableOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cache_id,
                                   Common::SlotId merged);

    struct ReadbackEntry {
        u64 address = 0;
        u64 size = 0;
        u64 tick = 0;
        ReadbackCopy staging{};
        bool active = true;
        bool watched = true;
    };
    enum class MatchRule : u8 { Page, Byte };
    static bool EntryMatches(const ReadbackEntry& entry, u64 address, u64 size, MatchRule rule);
    // The newest tick of an entry matching the access; 0 when none does.
    u64 NewestMatch(u64 address, u64 size, MatchRule rule) const;
    void RetireReadbacks();
    void WaitReadbacks(u64 address, u64 size, ReadbackSource source, MatchRule rule);
    void UnwatchReadback(ReadbackEntry& entry);
    void QueueReadback(Common::SlotId id);
    void WriteOutNow(PendingDownload& download);
    bool OverReadbackBudget(u64 size) const;
    void NoteReadbackImage(const ImageInfo& info);
    void PrintReadbackProfile();
    void ProcessDeferredDownloads();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    ImageRuntime* runtime;
    PageWatcher* page_watcher;
    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;
    u64 total_used_memory = 0;
    VmaAllocator image_allocator = nullptr;
    std::atomic<u64> allocation_failures{0};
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
    // Invalidations and unmappings in progress, counted from before they
    // wait for the mutex until they are done.
    std::atomic<u32> pending_invalidations{0};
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

    std::deque<ReadbackEntry> readback_queue;
    std::mutex readback_mutex;
    u64 pending_readback_bytes = 0;
    std::atomic<bool> has_pending_readbacks{false};
    ReadbackCounters readback_counters{};
    s64 readback_window_start = 0;
    ReadbackSourceStats readback_source_stats{};
    std::array<ReadbackImageStat, 16> readback_image_stats{};
    GpuThreadRunner gpu_thread_runner;
    // False while a lookup runs for a thread that must not wait on the
    // scheduler (presenter, video out): removals then leave pending copies
    // queued instead of waiting for them.
    bool lookup_on_gpu_thread = true;
    ImageFreeHandler image_free_handler;

    std::array<CreateStat, 16> create_stats{};
    u64 image_creates = 0;
    s64 last_create_report = 0;
    std::array<PartialViewStat, 16> partial_view_stats{};
    u64 partial_height_views = 0;
};

} // namespace VideoCore
