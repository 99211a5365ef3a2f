// What the texture cache's coherence probes stand the cache on: guest memory
// mapped below the page table's limit (the cache reads it in place), a page
// watcher that counts watchers per page and models write protection, and an
// image runtime that records uploads and alias copies instead of recording
// GPU work.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace tctest {

inline constexpr u64 kGuestPage = 4096;

// A fixed window of host memory that doubles as guest memory.
struct GuestWindow {
    static constexpr u64 kBase = u64{0x40} << 32;
    explicit GuestWindow(u64 size_ = u64{64} << 20) : size{size_} {
        void* p = mmap(reinterpret_cast<void*>(kBase), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != reinterpret_cast<void*>(kBase)) {
            std::fprintf(stderr, "guest window not mapped\n");
            std::abort();
        }
    }
    ~GuestWindow() { munmap(reinterpret_cast<void*>(kBase), size); }
    u8* At(u64 address) const { return reinterpret_cast<u8*>(address); }
    u64 size;
};

// Write watchers per 4 KiB page. A write through Write() into a watched page
// "faults": the lock is dropped, the cache is told, and the write is tried
// again, the way protection and the fault hook behave.
class CountingWatcher final : public VideoCore::PageWatcher {
public:
    void AddWriteWatch(u64 address, u64 size) override { Change(writes, address, size, 1); }
    void RemoveWriteWatch(u64 address, u64 size) override {
        Change(writes, address, size, -1);
        if (on_remove) {
            on_remove();
        }
    }
    void AddReadWatch(u64 address, u64 size) override { Change(reads, address, size, 1); }
    void RemoveReadWatch(u64 address, u64 size) override { Change(reads, address, size, -1); }

    int WriteCount(u64 address) {
        std::scoped_lock lock{mutex};
        const auto it = writes.find(address / kGuestPage);
        return it == writes.end() ? 0 : it->second;
    }
    int ReadCount(u64 address) {
        std::scoped_lock lock{mutex};
        const auto it = reads.find(address / kGuestPage);
        return it == reads.end() ? 0 : it->second;
    }
    // Every page's count is zero (none went negative either).
    bool AllZero() {
        std::scoped_lock lock{mutex};
        for (const auto& [page, count] : writes) {
            if (count != 0) {
                return false;
            }
        }
        for (const auto& [page, count] : reads) {
            if (count != 0) {
                return false;
            }
        }
        return !went_negative;
    }

    // Runs inside the cache's invalidations, when they release a watch.
    std::function<void()> on_remove;

    // A guest store of one u32 at an aligned address; returns the faults.
    u32 Write(VideoCore::TextureCache& cache, u64 address, u32 value) {
        for (u32 faults = 0;; ++faults) {
            {
                std::scoped_lock lock{mutex};
                const auto it = writes.find(address / kGuestPage);
                if (it == writes.end() || it->second == 0) {
                    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(value));
                    return faults;
                }
            }
            cache.InvalidateMemory(address, 8);
        }
    }

private:
    void Change(std::map<u64, int>& counts, u64 address, u64 size, int delta) {
        if (size == 0) {
            return;
        }
        std::scoped_lock lock{mutex};
        for (u64 page = address / kGuestPage; page <= (address + size - 1) / kGuestPage; ++page) {
            int& count = counts[page];
            count += delta;
            went_negative = went_negative || count < 0;
        }
    }

    std::mutex mutex;
    std::map<u64, int> writes;
    std::map<u64, int> reads;
    bool went_negative = false;
};

// Records what the cache asks of the transfer runtime. An upload keeps the
// guest bytes it read, by image uid: what the texture would hold.
class RecordingRuntime final : public VideoCore::ImageRuntime {
public:
    struct AliasCopy {
        u64 source_uid;
        u64 destination_uid;
        VideoCore::Extent3D extent;
    };

    void SetBackingSamples(VideoCore::Image&, u32, bool) override {}
    void UploadImage(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) override {
        ++uploads;
        last_levels.clear();
        for (const vk::BufferImageCopy& copy : copies) {
            last_levels.push_back(copy.imageSubresource.mipLevel);
        }
        const u8* guest = reinterpret_cast<const u8*>(image.info.guest_address);
        contents[image.uid].assign(guest, guest + image.info.guest_size);
    }
    void CopyAliasImage(VideoCore::Image& source, VideoCore::Image& destination,
                        const VideoCore::Extent3D& extent) override {
        alias_copies.push_back({source.uid, destination.uid, extent});
    }

    // A write-back of no bytes: guest memory is left alone.
    std::optional<VideoCore::ReadbackCopy> RecordWriteBack(VideoCore::Image& image, u64 size) override {
        written_back.push_back({image.uid, size});
        const u64 handle = ++next_handle;
        staging[handle];
        return VideoCore::ReadbackCopy{handle, 0};
    }

    struct Copy {
        std::string kind; // "image", "mip", "color-depth"
        u64 source_uid;
        u64 destination_uid;
        u32 level;
        u32 layer;
    };
    void CopyImage(VideoCore::Image& source, VideoCore::Image& destination) override {
        copies.push_back({"image", source.uid, destination.uid, 0, 0});
    }
    void CopyMip(VideoCore::Image& source, VideoCore::Image& destination, u32 level, u32 layer) override {
        copies.push_back({"mip", source.uid, destination.uid, level, layer});
    }
    void CopyColorAndDepth(VideoCore::Image& source, VideoCore::Image& destination) override {
        copies.push_back({"color-depth", source.uid, destination.uid, 0, 0});
    }

    // A readback holds `fill` bytes (or the image's `pattern`) of the size
    // asked; writing it out copies them into guest memory.
    std::optional<VideoCore::ReadbackCopy> RecordReadback(VideoCore::Image& image, const vk::BufferImageCopy& region,
                                                          u64 size, bool hold) override {
        const u64 handle = ++next_handle;
        std::vector<u8>& bytes = staging[handle];
        bytes.assign(size, fill);
        ++readbacks_recorded;
        last_region = region;
        last_hold = hold;
        (void)image;
        return VideoCore::ReadbackCopy{handle, size};
    }
    const u8* ReadReadback(const VideoCore::ReadbackCopy& copy) override { return staging.at(copy.handle).data(); }
    bool WriteReadback(const VideoCore::ReadbackCopy& copy, u64 address) override {
        const std::vector<u8>& bytes = staging.at(copy.handle);
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
        written.push_back({address, bytes.size()});
        return true;
    }
    void ReleaseReadback(const VideoCore::ReadbackCopy& copy) override {
        staging.erase(copy.handle);
        ++released;
    }

    u32 uploads = 0;
    std::vector<std::pair<u64, u64>> written_back; // uid, bytes
    std::vector<Copy> copies;
    u8 fill = 0xAB;
    u64 next_handle = 0;
    u32 readbacks_recorded = 0;
    u32 released = 0;
    bool last_hold = false;
    vk::BufferImageCopy last_region{};
    std::map<u64, std::vector<u8>> staging;
    std::vector<std::pair<u64, u64>> written; // address, bytes
    std::vector<u32> last_levels;
    std::unordered_map<u64, std::vector<u8>> contents;
    std::vector<AliasCopy> alias_copies;
};

// A single-level 2D RGBA8 description of width x height at the address.
inline VideoCore::TextureCache::ImageDesc Rgba8(u64 address, u32 width, u32 height, u32 levels = 1) {
    VideoCore::TextureCache::ImageDesc desc{};
    VideoCore::ImageInfo& info = desc.info;
    info.guest_address = address;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.num_bits = 32;
    info.levels = levels;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    u32 offset = 0;
    for (u32 i = 0; i < levels; ++i) {
        const u32 w = std::max(width >> i, 1u);
        const u32 h = std::max(height >> i, 1u);
        info.mips_layout[i] = {w * h * 4, w, h, offset};
        offset += w * h * 4;
    }
    info.guest_size = offset;
    desc.view_info.range.level_count = levels;
    return desc;
}

// The cache with recording fakes, over a fresh scheduler.
struct CacheRig {
    explicit CacheRig(const Vulkan::Instance& instance)
        : scheduler{instance, false}, cache{instance, scheduler, &runtime, &watcher} {}
    Common::SlotId Find(VideoCore::TextureCache::ImageDesc desc) { return cache.FindImage(desc, false); }
    VideoCore::Image& Get(Common::SlotId id) { return cache.GetImage(id); }

    GuestWindow guest;
    CountingWatcher watcher;
    RecordingRuntime runtime;
    Vulkan::Scheduler scheduler;
    VideoCore::TextureCache cache;
};

} // namespace tctest
