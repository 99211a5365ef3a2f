// Writes the library makes into guest memory itself (they never fault, so
// they are queued and marked at the next preparation), and the images that
// alias one guest address: which one holds the newest contents, and the GPU
// copies that bring the others up to date.
#include <algorithm>
#include <mutex>
#include <utility>

#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {
namespace {

// Queues the library's own writes to guest memory and keeps images that share a guest address in
// step. ApplyBackingWrites turns the writes queued by NoteBackingWrite into dirty marks.
// PublishAliasWrite gives a written image a new write_seq and records it for its address as writer
// or pending; SynchronizeAlias later folds pending into the writer and copies the writer to the
// requested image if that one is older. References pair a slot id with a uid, because an id alone
// can be reused.
bool CoversWhole(const Extent3D& extent, const ImageInfo& info) {
    return extent.width == info.width && extent.height == info.height && extent.depth == info.depth;
}

} // namespace

void TextureCache::NoteBackingWrite(u64 address, u64 size) {
    std::scoped_lock lock{backing_writes_mutex};
    backing_writes.emplace_back(address, size);
    has_backing_writes.store(true, std::memory_order_release);
}

// The list is swapped out so that backing_writes_mutex is free during the walk. The flag is
// cleared under the same lock as the swap, so a write queued afterwards sets it again and waits
// for the next call.
void TextureCache::ApplyBackingWrites() {
    if (!has_backing_writes.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::pair<u64, u64>> writes;
    {
        std::scoped_lock lock{backing_writes_mutex};
        writes.swap(backing_writes);
        has_backing_writes.store(false, std::memory_order_release);
    }
    for (const auto& [address, size] : writes) {
        const u64 end = address + size;
        WalkRange(
            address, size,
            [&](const Image& image) {
                // Both ranges are half-open: 0x100 bytes written at 0x1000 reach an image starting
                // at 0x10ff, but not one starting at 0x1100 or ending at 0x1000.
                return address < image.info.guest_address + image.info.guest_size && image.info.guest_address < end;
            },
            [&](Common::SlotId id, Image& image) {
                // GPU-produced and alias-managed contents are newer than
                // guest memory; their own readbacks land here too.
                if (!(image.flags & (GpuModified | Aliased))) {
                    image.flags |= CpuDirty;
                    image.cpu_modified.Bump();
                    UntrackImage(id);
                }
            });
    }
}

bool TextureCache::AliasRefValid(Common::SlotId id, u64 uid) const {
    return id && slot_images.is_allocated(id) && slot_images[id].uid == uid;
}

void TextureCache::ResetAliasState(AliasState& state) {
    state.writer = {};
    state.pending = {};
    state.writer_uid = 0;
    state.pending_uid = 0;
}

const TextureCache::AliasState* TextureCache::FindAliasState(u64 address) const {
    const auto it = alias_states.find(address);
    return it == alias_states.end() ? nullptr : &it->second;
}

// A write_seq of 0 ranks the contents below any published write. For an aliased image, writer and
// pending are both cleared even when they name other images, so SynchronizeAlias finds no source
// there until another write is published.
void TextureCache::InvalidateAlias(Image& image) {
    image.write_seq = 0;
    if (!(image.flags & Aliased)) {
        return;
    }
    if (const auto it = alias_states.find(image.info.guest_address); it != alias_states.end()) {
        ResetAliasState(it.value());
    }
}

void TextureCache::CopyAlias(Common::SlotId source, Common::SlotId destination, const Extent3D& extent) {
    Image& dst = slot_images[destination];
    if (runtime) {
        runtime->CopyAliasImage(slot_images[source], dst, extent);
    }
    // The contents now come from the GPU copy, so the dirty bits are dropped, and GpuModified
    // keeps ApplyBackingWrites from setting CpuDirty again.
    dst.flags &= ~kDirtyBits;
    dst.flags |= GpuModified;
}

// Folds the pending image into the writer. With the writer at 5 and pending at 7, pending is
// copied and the writer becomes 7; with pending at 4 it is dropped without a copy. False means a
// stale reference or no possible copy, and the caller must reset the state.
bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (!state.pending) {
        return true;
    }
    if (!AliasRefValid(state.pending, state.pending_uid) || !AliasRefValid(state.writer, state.writer_uid)) {
        return false;
    }
    Image& pending = slot_images[state.pending];
    Image& writer = slot_images[state.writer];
    if (state.pending != state.writer && writer.write_seq < pending.write_seq) {
        const std::optional<Extent3D> extent = GetAliasCopyExtent(pending.info, writer.info);
        if (!extent) {
            return false;
        }
        CopyAlias(state.pending, state.writer, *extent);
        slot_images[state.writer].write_seq = slot_images[state.pending].write_seq;
    }
    state.pending = {};
    state.pending_uid = 0;
    return true;
}

void TextureCache::SynchronizeAlias(Common::SlotId id) {
    Image& image = slot_images[id];
    if (!(image.flags & Aliased)) {
        return;
    }
    const auto it = alias_states.find(image.info.guest_address);
    if (it == alias_states.end()) {
        return;
    }
    AliasState& state = it.value();
    // With the writer gone, a live pending image takes its place; with neither alive there is no
    // source to copy.
    if (!AliasRefValid(state.writer, state.writer_uid)) {
        if (!AliasRefValid(state.pending, state.pending_uid)) {
            ResetAliasState(state);
            return;
        }
        state.writer = std::exchange(state.pending, Common::SlotId{});
        state.writer_uid = std::exchange(state.pending_uid, 0);
    }
    // The pending image already holds the newest write, so the commit can wait until another image
    // is requested.
    if (id == state.pending && image.uid == state.pending_uid) {
        return;
    }
    if (!CommitAliasWriter(state)) {
        ResetAliasState(state);
        return;
    }
    const Common::SlotId writer_id = state.writer;
    if (id == writer_id) {
        return;
    }
    const Image& writer = slot_images[writer_id];
    if (slot_images[id].write_seq >= writer.write_seq) {
        return;
    }
    const std::optional<Extent3D> forward = GetAliasCopyExtent(writer.info, slot_images[id].info);
    if (!forward) {
        return;
    }
    CopyAlias(writer_id, id, *forward);
    Image& target = slot_images[id];
    target.write_seq = slot_images[writer_id].write_seq;
    // Holding all of the writer's contents and more, the image is the better
    // source from now on.
    const std::optional<Extent3D> reverse = GetAliasCopyExtent(target.info, slot_images[writer_id].info);
    // If forward fills only 64x64 of a 128x128 image and reverse spans a whole 64x64 writer, the
    // larger image takes over. When forward covers the whole target, the writer stays.
    if (reverse && CoversWhole(*reverse, slot_images[writer_id].info) && !CoversWhole(*forward, target.info)) {
        state.writer = id;
        state.writer_uid = target.uid;
    }
}

void TextureCache::PublishAliasWrite(Common::SlotId id) {
    Image& image = slot_images[id];
    image.write_seq = alias_write_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!(image.flags & Aliased)) {
        return;
    }
    std::scoped_lock lock{mutex};
    AliasState& state = alias_states[image.info.guest_address];
    const bool writer_valid = AliasRefValid(state.writer, state.writer_uid);
    // A writer that can be copied in neither direction cannot exchange contents with this image,
    // so the state starts afresh with this image as writer.
    if (writer_valid && state.writer != id) {
        const ImageInfo& writer_info = slot_images[state.writer].info;
        if (!GetAliasCopyExtent(writer_info, image.info) && !GetAliasCopyExtent(image.info, writer_info)) {
            ResetAliasState(state);
        }
    }
    state.image_count = std::max(state.image_count, 2u);
    if (id == state.pending && AliasRefValid(state.pending, state.pending_uid)) {
        return;
    }
    if (!AliasRefValid(state.writer, state.writer_uid)) {
        state.writer = id;
        state.writer_uid = image.uid;
        return;
    }
    const ImageInfo& writer_info = slot_images[state.writer].info;
    const std::optional<Extent3D> into_writer = GetAliasCopyExtent(image.info, writer_info);
    // A live writer is replaced only when this image can supply its full extent. A partial one
    // goes to pending, so that the rest of the writer's contents survive until the merge.
    if (into_writer && CoversWhole(*into_writer, writer_info)) {
        state.writer = id;
        state.writer_uid = image.uid;
    } else {
        state.pending = id;
        state.pending_uid = image.uid;
    }
}

} // namespace VideoCore
