// What the cache's range operations share: the region walk, which visits
// every image of the page-table buckets a range touches once however many
// buckets list it, and the maybe-dirty probe hash.
#pragma once

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// XXH3-64 of the bytes the maybe-dirty check compares: the whole image. An
// image only becomes maybe-dirty when it lies within the one or two pages a
// write shared with it, so this stays a few KiB, and none of its bytes can
// change unseen while it is untracked.
u64 ProbeHash(const ImageInfo& info);

template <typename Match, typename Act>
void TextureCache::WalkRange(u64 address, u64 size, Match&& match, Act&& act) {
    boost::container::small_vector<Common::SlotId, 16> picked;
    if (size == 0 || address >= kAddressLimit) {
        return;
    }
    const u64 last = (address + std::min(size - 1, kAddressLimit - 1 - address)) >> kPageBits;
    for (u64 page = address >> kPageBits; page <= last; ++page) {
        PageTable* const table = page_table[page >> 10];
        if (!table) {
            continue;
        }
        // `act` never changes the page table, so the entry stays valid.
        for (const Common::SlotId id : (*table)[page & 1023]) {
            Image& image = slot_images[id];
            if ((image.flags & Picked) || !match(image)) {
                continue;
            }
            image.flags |= Picked;
            picked.push_back(id);
            act(id, image);
        }
    }
    for (const Common::SlotId id : picked) {
        slot_images[id].flags &= ~Picked;
    }
}

} // namespace VideoCore
