// The binding lookups: the view a texture, storage image, colour target or
// depth target is used through, with the image brought up to date, written
// images marked and published, and the targets' metadata surfaces and
// separate stencil recorded.
#include <cstring>
#include <mutex>

#include "kw_toggle.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {
// Turns an image id into the view that a shader or target binding uses. The lookups share one
// order: flag GPU writes, prepare the image if it is not current, publish the write where aliases
// are tracked, then find the view, returning null when the image has no backing. The check for a
// current image runs without the lock, and only a stale image pays for mutex and PrepareImage.
// Slots are looked up again after preparation instead of keeping the earlier reference.
bool TextureCache::BindingCurrent(const Image& image, u64 toggles) const {
    return image.touch_tick == gc_tick && CleanForBinding(image, toggles);
}

// An image whose touch_tick lags behind gc_tick takes the locked path even when it is clean. The
// caller must not hold mutex, since PrepareLocked acquires it.
void TextureCache::PrepareBinding(Common::SlotId id) {
    if (BindingCurrent(slot_images[id], KwToggle::Mask())) {
        return;
    }
    PrepareLocked(id);
}

void TextureCache::PrepareLocked(Common::SlotId id) {
    std::scoped_lock lock{mutex};
    locked_preparations.fetch_add(1, std::memory_order_relaxed);
    PrepareImage(id);
}

// With readback enabled, linear images of any width are marked, but tiled ones only up to a width
// of 8: a tiled image 9 wide is skipped. The set holds slot indices without a uid, so
// ForgetBindings has to erase the entry before the slot is reused.
void TextureCache::MarkForDownload(Common::SlotId id, const Image& image) {
    if (!readback_linear_images || (image.info.IsTiled() && image.info.width > 8)) {
        return;
    }
    std::scoped_lock lock{download_mutex};
    download_images.insert(id.index);
}

bool TextureCache::IsMarkedForDownload(Common::SlotId id) {
    std::scoped_lock lock{download_mutex};
    return download_images.contains(id.index);
}

void TextureCache::RecordSurfaceMeta(u64 address, MetaType type, u32 clear_value) {
    // The first image that records an address keeps its entry.
    surface_metas.try_emplace(address, MetaDataInfo{type, clear_value});
}

const TextureCache::MetaDataInfo* TextureCache::FindSurfaceMeta(u64 address) const {
    const auto it = surface_metas.find(address);
    return it == surface_metas.end() ? nullptr : &it->second;
}

void TextureCache::ForgetBindings(Common::SlotId id, const Image& image) {
    // An address of 0 means there is no such surface. Erasing the entry lets a later image record
    // its own type and clear value, which try_emplace would otherwise ignore.
    for (const u64 address : {image.info.cmask_addr, image.info.fmask_addr, image.info.htile_addr}) {
        if (address != 0) {
            surface_metas.erase(address);
        }
    }
    std::scoped_lock lock{download_mutex};
    download_images.erase(id.index);
}

ImageView* TextureCache::FindTexture(Common::SlotId image_id, const ImageDesc& desc, ViewMemo* memo, bool refresh) {
    const u64 toggles = KwToggle::Mask();
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        Image& image = slot_images[image_id];
        image.flags |= GpuModified;
        if (image.info.guest_address != 0) {
            MarkForDownload(image_id, image);
        }
    }
    // A sampled image that is current goes through one slot lookup.
    Image* current = &slot_images[image_id];
    if (refresh && !BindingCurrent(*current, toggles)) {
        PrepareLocked(image_id);
        current = &slot_images[image_id];
    }
    // Publishing has to follow preparation: it gives the image the highest write_seq, after which
    // SynchronizeAlias would see it as newest and copy no older contents into it.
    if (storage) {
        PublishAliasWrite(image_id);
        current = &slot_images[image_id];
    }
    Image& image = *current;
    if (!image.HasBacking()) {
        return nullptr;
    }
    image.view_generation.Store(view_generation.load(std::memory_order_acquire));
    if (!memo || (toggles & kDisableViewMemoBit)) {
        view_searches.fetch_add(1, std::memory_order_relaxed);
        return &image.FindView(desc.view_info, true);
    }
    // The uid catches a reused slot and the backing pointer catches a switch of backing image. The
    // view_info is not compared, so a memo may serve one view_info only.
    if (memo->image_id == image_id && memo->image_uid == image.uid && memo->backing == image.backing &&
        memo->view_id) {
        return &slot_image_views[memo->view_id];
    }
    view_searches.fetch_add(1, std::memory_order_relaxed);
    ImageView& view = image.FindView(desc.view_info, true);
    // FindView may have switched the backing image.
    const Image::BackingImage& backing = *image.backing;
    const auto& ids = backing.image_view_ids;
    // The memo needs an id, but FindView returns a reference. With three ids and last_view at 1,
    // ids[1] is taken if it is the returned view, otherwise the last id, ids[2]. An empty list
    // stores a null id, which the check above rejects, so the next call searches again.
    Common::SlotId view_id = ids.empty() ? Common::SlotId{} : ids.back();
    if (backing.last_view < ids.size() && &slot_image_views[ids[backing.last_view]] == &view) {
        view_id = ids[backing.last_view];
    }
    *memo = ViewMemo{image_id, image.backing, view_id, image.uid};
    return &view;
}

// Follows a single forward link, not a chain. The link counts only while its target has the same
// uid and is still registered; a stale link is cleared, so later calls return early.
Common::SlotId TextureCache::Replacement(Common::SlotId id) {
    if (!id || !slot_images.is_allocated(id)) {
        return {};
    }
    Image& image = slot_images[id];
    const Common::SlotId next = image.forward;
    if (!next) {
        return {};
    }
    if (slot_images.is_allocated(next) && slot_images[next].uid == image.forward_uid &&
        (slot_images[next].flags & Registered)) {
        return next;
    }
    image.forward = {};
    image.forward_uid = 0;
    return {};
}

ImageView* TextureCache::FindRenderTarget(Common::SlotId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= GpuModified;
    MarkForDownload(image_id, image);
    image.bound_as |= 1u << static_cast<u32>(BindingType::RenderTarget);
    PrepareBinding(image_id);
    PublishAliasWrite(image_id);
    {
        // PrepareBinding and PublishAliasWrite lock mutex themselves, so this scope opens only
        // after both have returned.
        std::scoped_lock lock{mutex};
        Image& target = slot_images[image_id];
        if (desc.info.cmask_addr != 0) {
            RecordSurfaceMeta(desc.info.cmask_addr, MetaType::CMask, ~0u);
            target.info.cmask_addr = desc.info.cmask_addr;
        }
        if (desc.info.fmask_addr != 0) {
            RecordSurfaceMeta(desc.info.fmask_addr, MetaType::FMask, ~0u);
            target.info.fmask_addr = desc.info.fmask_addr;
        }
    }
    Image& target = slot_images[image_id];
    if (!target.HasBacking()) {
        return nullptr;
    }
    view_searches.fetch_add(1, std::memory_order_relaxed);
    return &target.FindView(desc.view_info, false);
}

// Expects mutex to be held, as FindDepthTarget does. An overlap is not enough: an image spanning
// 0x1000 to 0x3000 does not serve a stencil at 0x2000, because the start addresses must match.
// Without a match, an image with an undefined format is registered to stand for the range.
Common::SlotId TextureCache::FindStencilImage(Common::SlotId depth_id, const ImageInfo& depth_info) {
    const u64 address = depth_info.stencil_addr;
    const u64 end = address + depth_info.stencil_size;
    Common::SlotId found{};
    WalkRange(
        address, std::max<u64>(depth_info.stencil_size, 1),
        [&](const Image& image) {
            return address < image.info.guest_address + image.info.guest_size && image.info.guest_address < end;
        },
        [&](Common::SlotId id, Image& image) {
            if (image.info.guest_address == address) {
                found = id;
            }
        });
    if (!found) {
        ImageInfo info{};
        std::memset(static_cast<void*>(&info), 0, sizeof(info));
        info.htile_clear_mask = ~0u;
        info.levels = 1;
        info.layers = 1;
        info.width = depth_info.width;
        info.height = depth_info.height;
        info.depth = depth_info.depth;
        info.num_samples = 1;
        info.num_fragments = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = static_cast<AmdGpu::ArrayMode>(1);
        info.guest_address = address;
        info.guest_size = depth_info.stencil_size;
        info.pixel_format = vk::Format::eUndefined;
        found = slot_images.insert(instance, runtime, slot_image_views, info);
        RegisterImage(found);
    }
    Image& stencil = slot_images[found];
    TouchImage(stencil);
    // Set on found and new images alike, so the stencil belongs to the depth image bound last. The
    // uid lets a reader notice that the owner's slot has been reused.
    stencil.depth_owner = depth_id;
    stencil.depth_owner_uid = slot_images[depth_id].uid;
    return found;
}

// Unlike a colour target, a depth target is neither marked for download nor published as an alias
// write.
ImageView* TextureCache::FindDepthTarget(Common::SlotId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= GpuModified;
    image.bound_as |= 1u << static_cast<u32>(BindingType::DepthTarget);
    PrepareBinding(image_id);
    {
        std::scoped_lock lock{mutex};
        Image& depth = slot_images[image_id];
        if (desc.info.htile_addr != 0) {
            // The clear value comes from the cached image, not from the descriptor passed in.
            RecordSurfaceMeta(desc.info.htile_addr, MetaType::HTile, depth.info.htile_clear_mask);
            depth.info.htile_addr = desc.info.htile_addr;
        }
        if (desc.info.stencil_addr != 0) {
            FindStencilImage(image_id, desc.info);
        }
    }
    Image& depth = slot_images[image_id];
    if (!depth.HasBacking()) {
        return nullptr;
    }
    view_searches.fetch_add(1, std::memory_order_relaxed);
    return &depth.FindView(desc.view_info, false);
}

} // namespace VideoCore
