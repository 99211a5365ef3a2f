// Bringing an image up to date before use: the upload of its guest data,
// skipped when the content hashes show nothing changed, and the preparation
// sequence the binding lookups, the presenter and the render-target setup
// share.
#include <boost/container/small_vector.hpp>
#include <xxhash.h>

#include "kw_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

void TextureCache::RefreshImage(Image& image) {
    // Guest-multisampled images are never uploaded from guest memory, and an
    // image without device memory has nothing to upload into.
    if (!(image.flags & kDirtyBits) || image.info.num_fragments > 1 || !image.HasBacking() || !runtime) {
        return;
    }
    // A lookup for the presenter or video out must not wait on the
    // scheduler: a copy still pending lands later as a backing write, which
    // marks the image for another upload.
    if (lookup_on_gpu_thread) {
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageRefresh);
    }
    KwStats::Timer timer{KwStats::t_refresh};
    const ImageInfo& info = image.info;
    const u8* const guest = reinterpret_cast<const u8*>(info.guest_address);

    const u32 flags = image.flags;
    if ((flags & MaybeCpuDirty) && !(flags & CpuDirty)) {
        const u64 probe = ProbeHash(info);
        if (probe == image.hash) {
            image.flags &= ~MaybeCpuDirty;
            return;
        }
        image.hash = probe;
    } else {
        // The stored hash is of older contents than this upload; the next
        // maybe-dirty fault takes a fresh one.
        image.hash = 0;
    }
    KwStats::Add(KwStats::image_upload_bytes, info.guest_size);
    if (info.levels == 0) {
        image.flags &= ~kDirtyBits;
        return;
    }

    const bool per_level = (flags & GpuModified) && !(flags & GpuDirty);
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    boost::container::small_vector<vk::BufferImageCopy, ImageInfo::kMaxLevels> copies;
    const u32 levels = std::min(info.levels, ImageInfo::kMaxLevels);
    for (u32 i = 0; i < levels; ++i) {
        const ImageInfo::MipInfo& mip = info.mips_layout[i];
        if (per_level && i < image.mip_hashes.size()) {
            const u64 level_hash = XXH3_64bits(guest + mip.offset, mip.size);
            if (level_hash == image.mip_hashes[i]) {
                continue;
            }
            image.mip_hashes[i] = level_hash;
        }
        copies.push_back(info.LevelCopy(i, aspect));
    }
    if (!copies.empty()) {
        scheduler.EndRendering();
        runtime->UploadImage(image, copies);
    }
    image.flags &= ~kDirtyBits;
}

void TextureCache::PrepareImage(Common::SlotId id) {
    ApplyBackingWrites();
    TrackImage(id);
    TouchImage(slot_images[id]);
    RefreshImage(slot_images[id]);
    SynchronizeAlias(id);
    SyncStamps(slot_images[id]);
}

void TextureCache::SyncStamps(Image& image) {
    if (image.flags & kDirtyBits) {
        return;
    }
    image.gpu_synced.Store(image.gpu_modified.Load());
    // Bytes not watched may change without a fault: not yet in sync.
    if (image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end) {
        image.cpu_synced.Store(image.cpu_modified.Load());
    }
}

void TextureCache::PrepareForUse(Common::SlotId id) {
    std::scoped_lock lock{mutex};
    PrepareImage(id);
}

} // namespace VideoCore
