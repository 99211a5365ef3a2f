// CPU and GPU-side writes to guest memory that images cover, unmapping, the
// page watching of each image (whole, or with its shared head or tail page
// released), and the lookup of the image behind a copied range.
#include <algorithm>

#include <boost/container/small_vector.hpp>
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_util.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {
namespace {

u64 GuestEnd(const Image& image) {
    return image.info.guest_address + image.info.guest_size;
}

// Reads guest memory straight through its address, so the range has to be mapped. An empty range
// hashes to 0 on release and on re-watching alike, which counts as unchanged.
u64 HashGuest(u64 begin, u64 end) {
    return end > begin ? XXH3_64bits(reinterpret_cast<const void*>(begin), end - begin) : 0;
}

// Counts an invalidation as pending from before it waits for the cache mutex
// until its last change is made: binders that check images without the
// mutex refuse cached bindings meanwhile.
class PendingInvalidation {
public:
    explicit PendingInvalidation(std::atomic<u32>& count_) : count{count_} {
        count.fetch_add(1, std::memory_order_acq_rel);
    }
    ~PendingInvalidation() { count.fetch_sub(1, std::memory_order_acq_rel); }
    // A copy would lower the count a second time for a single raise.
    PendingInvalidation(const PendingInvalidation&) = delete;
    PendingInvalidation& operator=(const PendingInvalidation&) = delete;

private:
    std::atomic<u32>& count;
};

} // namespace

u64 ProbeHash(const ImageInfo& info) {
    return XXH3_64bits(reinterpret_cast<const void*>(info.guest_address), info.guest_size);
}

// Widens the write to whole pages, the unit of watching. If pages are 4 KiB, a write to
// 0x5100-0x5200 dirties an image overlapping those bytes, releases the head of one at
// 0x5800-0x9000 and the tail of one at 0x2000-0x5080, and marks one at 0x5800-0x5a00 as maybe
// dirty.
void TextureCache::InvalidateMemory(u64 address, u64 size) {
    // Declared before the lock, so the count rises before the wait and falls only after the mutex
    // is released.
    const PendingInvalidation pending{pending_invalidations};
    std::scoped_lock lock{mutex};
    const u64 end = address + size;
    const u64 page_begin = PageDown(address);
    const u64 page_end = PageUp(end);
    WalkRange(
        page_begin, page_end - page_begin,
        [&](const Image& image) { return page_begin < GuestEnd(image) && image.info.guest_address < page_end; },
        [&](Common::SlotId id, Image& image) {
            // Every case below dirties the image or stops watching some of
            // its bytes.
            image.cpu_modified.Bump();
            const u64 begin = image.info.guest_address;
            const u64 image_end = GuestEnd(image);
            if (begin < end && address < image_end) {
                InvalidateAlias(image);
                image.flags |= CpuDirty;
                UntrackImage(id);
            } else if (page_end < image_end) {
                // Past the first test the image shares pages but no bytes with the write. Since it
                // ends beyond those pages, it must start behind the written bytes, so its head is
                // what gets released.
                UntrackImageHead(id);
            } else if (begin >= page_begin) {
                // The image lies wholly inside the written pages, so no part of it could stay
                // watched.
                MarkAsMaybeDirty(id, image);
            } else {
                UntrackImageTail(id);
            }
        });
}

// Uses the exact byte range and leaves page watching alone, unlike InvalidateMemory. Readbacks are
// resolved before the mutex is taken.
void TextureCache::InvalidateMemoryFromGPU(u64 address, u64 size) {
    const PendingInvalidation pending{pending_invalidations};
    ResolveReadbacks(address, size, true, ReadbackSource::GpuPartialWrite);
    std::scoped_lock lock{mutex};
    const u64 end = address + size;
    WalkRange(
        address, size, [&](const Image& image) { return address < GuestEnd(image) && image.info.guest_address < end; },
        [&](Common::SlotId, Image& image) {
            // Only a write at the image's start is taken as a write of the
            // image; others overlap it by chance.
            if (image.info.guest_address == address) {
                InvalidateAlias(image);
                image.flags |= GpuDirty;
                image.gpu_modified.Bump();
            }
        });
}

// Frees each image that touches the range, even one only partly inside it. Readbacks are cancelled
// first because their target memory is going away.
void TextureCache::UnmapMemory(u64 address, u64 size) {
    const PendingInvalidation pending{pending_invalidations};
    CancelReadbacks(address, size, false);
    std::scoped_lock lock{mutex};
    const u64 end = address + size;
    boost::container::small_vector<Common::SlotId, 16> victims;
    WalkRange(
        address, size, [&](const Image& image) { return address < GuestEnd(image) && image.info.guest_address < end; },
        [&](Common::SlotId id, Image&) { victims.push_back(id); });
    // Freed after the walk, since unregistering images during it could disturb it.
    for (const Common::SlotId id : victims) {
        const Image& image = slot_images[id];
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageFree);
        UntrackImage(id);
        UnregisterImage(id);
        DeleteImage(id);
    }
}

// Only an image starting exactly at address qualifies. A lone candidate is taken whatever its
// size, but among several the size must match: for a 0x1000-byte copy, a single 0x4000-byte image
// is returned, while two images of 0x4000 and 0x8000 bytes give an empty id.
Common::SlotId TextureCache::FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) {
    const u64 end = address + size;
    boost::container::small_vector<Common::SlotId, 8> candidates;
    WalkRange(
        address, size, [&](const Image& image) { return address < GuestEnd(image) && image.info.guest_address < end; },
        [&](Common::SlotId id, Image& image) {
            const u32 flags = image.flags;
            if (image.info.guest_address == address &&
                (!gpu_modified_only || ((flags & GpuModified) && !(flags & kDirtyBits)))) {
                candidates.push_back(id);
            }
        });
    if (candidates.size() <= 1) {
        return candidates.empty() ? Common::SlotId{} : candidates[0];
    }
    for (const Common::SlotId id : candidates) {
        if (slot_images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}", address, size);
    return {};
}

// Zero in either bound means not watched, so a repeated call does nothing.
void TextureCache::UntrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 begin = image.track_addr;
    const u64 end = image.track_addr_end;
    if (begin == 0 || end == 0) {
        return;
    }
    image.track_addr = 0;
    image.track_addr_end = 0;
    // The bounds meet when a head or tail release has just used up the watched range; that caller
    // takes its own page off the watcher.
    if (begin != end && page_watcher) {
        page_watcher->RemoveWriteWatch(begin, end - begin);
    }
}

void TextureCache::UntrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 begin = image.info.guest_address;
    if (image.track_addr == 0 || begin < image.track_addr || image.track_addr_end == 0) {
        return;
    }
    // The added 1 makes a page-aligned start release its whole page: with 4 KiB pages 0x5000 gives
    // 0x6000, where PageUp(0x5000) would release nothing.
    const u64 new_begin = PageUp(begin + 1);
    // The fault comes before the write lands: these are the bytes as they
    // were, which re-watching compares with.
    image.head_hash = HashGuest(begin, std::min(new_begin, GuestEnd(image)));
    image.track_addr = new_begin;
    if (image.track_addr_end == new_begin) {
        // Nothing is left to watch, so the hash of the whole image has to decide. This call zeroes
        // the bounds, which is why the removal below uses the local ones.
        MarkAsMaybeDirty(id, image);
    }
    if (page_watcher) {
        page_watcher->RemoveWriteWatch(begin, new_begin - begin);
    }
}

void TextureCache::UntrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 end = GuestEnd(image);
    if (image.track_addr == 0 || image.track_addr_end < end || image.track_addr_end == 0) {
        return;
    }
    const u64 new_end = PageDown(end);
    // Clamped to the image's start in case the image begins inside this page. TrackImageTail must
    // hash the same range for the comparison to hold.
    image.tail_hash = HashGuest(std::max(new_end, image.info.guest_address), end);
    image.track_addr_end = new_end;
    if (image.track_addr == new_end) {
        MarkAsMaybeDirty(id, image);
    }
    if (end != new_end && page_watcher) {
        page_watcher->RemoveWriteWatch(new_end, end - new_end);
    }
}

void TextureCache::MarkAsMaybeDirty(Common::SlotId id, Image& image) {
    // The fault comes before the write lands: the hash describes the bytes
    // the next refresh compares against, as they were.
    if (image.hash == 0) {
        // A hash already there is kept; 0 stands for none.
        image.hash = ProbeHash(image.info);
    }
    image.flags |= MaybeCpuDirty;
    UntrackImage(id);
}

// An image watched in part gets only its released ends back, each checked by hash. One not watched
// at all gets its whole range watched without a hash check, so its dirty flags stay as they were.
void TextureCache::TrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if (!(image.flags & Registered)) {
        return;
    }
    const u64 begin = image.info.guest_address;
    const u64 end = GuestEnd(image);
    if (image.track_addr == begin && image.track_addr_end == end) {
        return;
    }
    if (image.track_addr != 0 && image.track_addr_end != 0) {
        if (begin < image.track_addr) {
            TrackImageHead(id);
        }
        if (image.track_addr_end < end) {
            TrackImageTail(id);
        }
        return;
    }
    image.track_addr = begin;
    image.track_addr_end = end;
    if (page_watcher) {
        page_watcher->AddWriteWatch(begin, image.info.guest_size);
    }
}

void TextureCache::TrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    if (!(image.flags & Registered)) {
        return;
    }
    const u64 begin = image.info.guest_address;
    if (image.track_addr == begin) {
        return;
    }
    ASSERT(begin < image.track_addr);
    const u64 old_begin = image.track_addr;
    image.track_addr = begin;
    if (page_watcher) {
        page_watcher->AddWriteWatch(begin, old_begin - begin);
    }
    // Watched again first, so a write from now on faults; one that landed
    // while the page was released shows in the hash.
    if (HashGuest(begin, std::min(old_begin, GuestEnd(image))) != image.head_hash) {
        // Certain rather than maybe: the bytes differ from those before the release.
        image.flags |= CpuDirty;
    }
}

void TextureCache::TrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    if (!(image.flags & Registered)) {
        return;
    }
    const u64 end = GuestEnd(image);
    if (image.track_addr_end == end) {
        return;
    }
    // A zero end would mean not watched and make the range added below start at address 0.
    ASSERT(image.track_addr_end != 0 && image.track_addr_end < end);
    const u64 old_end = image.track_addr_end;
    image.track_addr_end = end;
    if (page_watcher) {
        page_watcher->AddWriteWatch(old_end, end - old_end);
    }
    // As with the head, hashing before the watch is back would miss a write landing between the
    // two.
    if (HashGuest(std::max(old_end, image.info.guest_address), end) != image.tail_hash) {
        image.flags |= CpuDirty;
    }
}

} // namespace VideoCore
