// What a lookup does with a cached image that overlaps the request without
// matching it: serve the request from it (whole, through a mip or slice, or
// through a partial-height view), absorb it into a larger image, replace it
// by an expanded or a depth/colour rebuild, drop it, or report that the two
// cannot be reconciled.
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

// A cached image that does not fit goes only once it is this many ticks old;
// a younger one may still be in use by the frame being built.
constexpr u64 kDropAge = 32;

// Height and pitch in 4x4 blocks for block-compressed images.
std::pair<u32, u32> BlockDims(const ImageInfo& info) {
    // The shift rounds down, so block-compressed heights of 1080 and 1083 both give 270 and count
    // as equal.
    const u32 shift = info.props.is_block ? 2 : 0;
    return {info.height >> shift, info.pitch >> shift};
}

u32 BlockSize(const ImageInfo& info) {
    return info.num_bits * info.num_fragments;
}

bool SingleSubresource(const ImageInfo& info) {
    return info.levels == 1 && info.layers == 1;
}

bool PartialHeightViewsSwitch() {
    static const bool allowed = KwSettings::EnvOn(KwSettings::Env::PartialHeightViews);
    return allowed;
}

} // namespace

// Levels decide before layers: 2 levels with 1 layer rank above 1 level with 6 layers. Layers
// count only between equal numbers of levels.
int CompareResources(u32 levels_a, u32 layers_a, u32 levels_b, u32 layers_b) {
    if (levels_a != levels_b) {
        return levels_a < levels_b ? -1 : 1;
    }
    if (layers_a != layers_b) {
        return layers_a < layers_b ? -1 : 1;
    }
    return 0;
}

bool IsIntegerFormat(vk::Format format) {
    if (format == vk::Format::eUndefined) {
        return false;
    }
    // Judged by the first component alone.
    const char* numeric = vk::componentNumericFormat(format, 0);
    return std::strcmp(numeric, "UINT") == 0 || std::strcmp(numeric, "SINT") == 0;
}

bool TextureCache::PartialHeightViewsAllowed() {
    return PartialHeightViewsSwitch() && !KwToggle::Disabled(kDisablePartialHeightViewsBit);
}

void TextureCache::RemoveImage(Common::SlotId id) {
    FreeImage(id);
}

// Must run while both slots are allocated, hence before the old image is removed. The uid goes
// along because the slot behind new_id could later hold another image.
void TextureCache::LinkReplacement(Common::SlotId old_id, Common::SlotId new_id) {
    Image& old_image = slot_images[old_id];
    old_image.forward = new_id;
    old_image.forward_uid = slot_images[new_id].uid;
}

// The result holds layer, level and image, with -1 for both numbers unless the request is one
// level and layer of the cached image. The start addresses give three cases: equal; cached one
// lower, where the request may lie inside it; cached one higher, where it may be a level of the
// request. An empty id means that this overlap yields no image to use.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& info, BindingType binding,
                                                         Common::SlotId cache_id, Common::SlotId merged,
                                                         bool texel_addressed) {
    const ImageInfo& old_info = slot_images[cache_id].info;
    const u64 age = scheduler.CurrentTick() - slot_images[cache_id].last_access_tick;
    // Frees the cached image only from an age of 33 ticks on, but answers the same either way.
    const auto drop = [&]() -> OverlapResult {
        if (age > kDropAge) {
            RemoveImage(cache_id);
        }
        return {-1, -1, merged};
    };

    if (old_info.guest_address == info.guest_address) {
        const bool sampled = binding == BindingType::Texture || binding == BindingType::Storage;
        if (PartialHeightViewsAllowed() && sampled && texel_addressed && old_info.pixel_format != info.pixel_format &&
            BlockSize(old_info) == BlockSize(info) && IsIntegerFormat(info.pixel_format)) {
            // The request must be the top part of the cached image: equal pitch, tiling and type
            // keep its rows in the same place. For example, a 1920x540 request in an integer
            // format can be served from a cached 1920x1080 image with texels of the same size.
            if (old_info.pitch == info.pitch && old_info.tile_mode == info.tile_mode && old_info.type == info.type &&
                info.width <= old_info.width && info.height < old_info.height && old_info.depth == 1 &&
                info.depth == 1 && SingleSubresource(old_info) && SingleSubresource(info) &&
                !old_info.props.is_depth && !info.props.is_depth && !old_info.props.is_block &&
                !info.props.is_block && IsVulkanFormatCompatible(old_info.pixel_format, info.pixel_format)) {
                if (Vulkan::WaitDiagnostics::Enabled() && !merged) {
                    NotePartialView(info, old_info, binding);
                }
                return {-1, -1, cache_id};
            }
            if (BlockDims(old_info) != BlockDims(info)) {
                return drop();
            }
        } else if (BlockDims(old_info) != BlockDims(info) || BlockSize(old_info) != BlockSize(info)) {
            return drop();
        }

        // An empty id means that neither image is depth or that the rebuild got no new image; the
        // rules below then decide.
        if (const Common::SlotId depth = ResolveDepthOverlap(info, binding, cache_id)) {
            return {-1, -1, depth};
        }
        // Looked up again because creating an image may grow the slot vector and move its entries.
        const ImageInfo& cached = slot_images[cache_id].info;
        const auto compatible = [&]() -> OverlapResult {
            // An image merged so far is preferred to the cached one. Without a compatible format
            // the answer is an empty id.
            const Common::SlotId candidate = merged ? merged : cache_id;
            if (IsVulkanFormatCompatible(slot_images[candidate].info.pixel_format, info.pixel_format)) {
                return {-1, -1, candidate};
            }
            return {-1, -1, Common::SlotId{}};
        };
        const auto expand = [&]() -> OverlapResult { return {-1, -1, ExpandImage(info, cache_id)}; };

        // Both measure the same in blocks by now, for example a cached 64x64 image with 64-bit
        // texels and a 256x256 request with 64 bits per block. The contents are copied into a new
        // block-compressed image.
        if (info.props.is_block && !cached.props.is_block) {
            return expand();
        }
        if (cached.guest_size == info.guest_size) {
            if (info.type == AmdGpu::ImageType::Color3D || cached.type == AmdGpu::ImageType::Color3D) {
                return expand();
            }
            return compatible();
        }
        if (cached.props.is_pow2 != info.props.is_pow2 && cached.tile_mode == info.tile_mode &&
            cached.width == info.width && cached.height == info.height && cached.depth == info.depth &&
            cached.pitch == info.pitch && SingleSubresource(cached) && SingleSubresource(info)) {
            return compatible();
        }
        // From here on, a cached image of another format or of no smaller guest size is not
        // expanded: it serves as it is or not at all.
        if (cached.pixel_format != info.pixel_format || cached.guest_size >= info.guest_size) {
            return compatible();
        }
        // The formats agree and the cached image is smaller. If the request has more levels, or as
        // many levels and more layers, a larger image takes over the cached contents.
        if (cached.type == info.type &&
            CompareResources(info.levels, info.layers, cached.levels, cached.layers) > 0) {
            return expand();
        }
        if (cached.tile_mode != info.tile_mode) {
            return drop();
        }
        ReportUnresolvableOverlap(info, binding, cache_id, merged);
        // Nothing is changed: the request gets its own image beside the
        // cached one.
        return {-1, -1, Common::SlotId{}};
    }

    if (old_info.guest_address < info.guest_address) {
        const int level = info.MipOf(old_info);
        const int layer = level >= 0 ? info.SliceOf(old_info, level) : -1;
        if (level >= 0 && layer >= 0) {
            return {layer, level, cache_id};
        }
        if (age > kDropAge) {
            RemoveImage(cache_id);
        }
        return {-1, -1, Common::SlotId{}};
    }

    // The roles are turned round: level and layer now place the cached image inside the request.
    // If it has no place there, it stays and merged goes back unchanged.
    const int level = old_info.MipOf(info);
    if (level < 0) {
        return {-1, -1, merged};
    }
    const int layer = old_info.SliceOf(info, level);
    if (layer < 0) {
        return {-1, -1, merged};
    }
    Image& old_image = slot_images[cache_id];
    if (!(old_image.binding_marks & kBoundAsAttachment)) {
        if (!merged) {
            // Without a merged image there is nothing to copy into, so the cached one is kept.
            return {-1, -1, Common::SlotId{}};
        }
        if (runtime) {
            runtime->CopyMip(old_image, slot_images[merged], static_cast<u32>(level), static_cast<u32>(layer));
        }
    } else {
        // No copy is made on this path: the old image is marked as replaced, and the merged one
        // takes over the attachment mark.
        old_image.binding_marks |= kReplacedWhileBound;
        if (merged) {
            Image& merged_image = slot_images[merged];
            TouchImage(merged_image);
            merged_image.binding_marks |= kBoundAsAttachment;
        }
    }
    // No link to the merged image: the old one is one of its levels, which a
    // binding's view of the old image would not select.
    RemoveImage(cache_id);
    return {-1, -1, merged};
}

// Gives back an empty id when neither image is depth, cache_id when the cached image can serve the
// binding, or the id of a rebuilt image that replaces it.
Common::SlotId TextureCache::ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                                 Common::SlotId cache_id) {
    const ImageInfo& old_info = slot_images[cache_id].info;
    const bool old_depth = old_info.props.is_depth;
    const bool new_depth = info.props.is_depth;
    if (!old_depth && !new_depth) {
        return {};
    }
    const bool fewer = CompareResources(old_info.levels, old_info.layers, info.levels, info.layers) < 0;
    bool rebuild = false;
    switch (binding) {
    case BindingType::RenderTarget:
        ASSERT_MSG(!new_depth, "Depth image requested as a render target");
        // The request is not depth here, so after the early return the cached image must be, and
        // this comes out true.
        rebuild = old_depth || fewer;
        break;
    case BindingType::Texture:
        // A cached depth image may be sampled through a colour request; only the reverse needs a
        // rebuild for its kind.
        rebuild = fewer || (new_depth && !old_depth);
        break;
    case BindingType::Storage:
        rebuild = fewer || old_depth;
        break;
    case BindingType::DepthTarget:
        // A depth target has to agree in stencil and bit count as well: a cached 16-bit depth
        // image is rebuilt for a 32-bit request.
        rebuild = !old_depth || old_info.props.has_stencil != info.props.has_stencil ||
                  old_info.num_bits != info.num_bits || fewer;
        break;
    case BindingType::VideoOut:
        rebuild = fewer;
        break;
    }
    if (!rebuild) {
        return cache_id;
    }

    // CPU writes to the old image's memory since its last upload would be
    // lost under a copy marked clean: bring it up to date first.
    RefreshUnlessGpuModified(cache_id);
    ImageInfo new_info = info;
    // Keeps the cached image's levels when it has more, so the copy loses none: 5 cached levels
    // stay 5 for a 1-level request. The size is updated afterwards to match.
    if (CompareResources(old_info.levels, old_info.layers, info.levels, info.layers) > 0) {
        new_info.levels = old_info.levels;
        new_info.layers = old_info.layers;
    }
    new_info.UpdateSize();
    const Common::SlotId new_id = CreateImage(new_info);
    if (!new_id) {
        // Nothing has replaced the cached image yet, so a failure leaves it in place.
        return {};
    }
    Image& new_image = slot_images[new_id];
    // Marked clean so that no refresh from guest memory overwrites the contents copied below.
    new_image.flags &= ~kDirtyBits;
    new_image.bound_as = slot_images[cache_id].bound_as;
    new_image.info.htile_clear_mask = 0;
    if (runtime) {
        runtime->CopyColorAndDepth(slot_images[cache_id], slot_images[new_id]);
    }
    // Linked and removed only after the copy is recorded, since copy and link both need the old
    // slot.
    LinkReplacement(cache_id, new_id);
    RemoveImage(cache_id);
    return new_id;
}

Common::SlotId TextureCache::ExpandImage(const ImageInfo& info, Common::SlotId cache_id) {
    // The old image's contents overwrite the fresh upload, so they must be
    // current themselves.
    RefreshUnlessGpuModified(cache_id);
    const Common::SlotId new_id = CreateImage(info);
    if (!new_id) {
        return {};
    }
    // The upload fills the parts the cached image did not cover, and the copy then lays the cached
    // contents on top. In the other order the upload would overwrite contents that may exist only
    // on the GPU.
    RefreshImage(slot_images[new_id]);
    if (runtime) {
        runtime->CopyImage(slot_images[cache_id], slot_images[new_id]);
    }
    Image& old_image = slot_images[cache_id];
    // A binding made earlier may still name the old image; the mark shows that it has been
    // replaced.
    if (old_image.binding_marks & (kBoundAsTexture | kBoundAsAttachment)) {
        old_image.binding_marks |= kReplacedWhileBound;
    }
    LinkReplacement(cache_id, new_id);
    RemoveImage(cache_id);
    TrackImage(new_id);
    return new_id;
}

// An image with GpuModified set is left alone even when dirty, since an upload would overwrite
// what the GPU wrote.
void TextureCache::RefreshUnlessGpuModified(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & kDirtyBits) && !(image.flags & GpuModified)) {
        RefreshImage(image);
    }
}

void TextureCache::ReportUnresolvableOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cache_id,
                                             Common::SlotId merged) {
    // Saves building the long report when errors are not logged.
    if (!Common::Log::ShouldLog(spdlog::level::err)) {
        return;
    }
    const Image& old_image = slot_images[cache_id];
    const ImageInfo& o = old_image.info;
    const ImageInfo& n = info;
    const u64 tick = scheduler.CurrentTick();
    const u64 age = tick - old_image.last_access_tick;
    // Assumes one level and one layer without padding: 1920x1080 with 32 bits gives 8294400 bytes.
    // Mips, layers or padding push the real size above this. For block-compressed images the
    // figure is far too high, because num_bits is per block there.
    const u64 expected = u64{n.width} * n.height * n.depth * n.num_bits / 8;
    const double exp_d = static_cast<double>(expected);
    const double old_size = static_cast<double>(o.guest_size);
    const double new_size = static_cast<double>(n.guest_size);
    // For example, 8355840 bytes against 8294400 expected gives +0.74.
    const auto pct = [&](double size) { return (size / exp_d - 1.0) * 100.0; };
    // Arguments match the placeholders by position: old image, new image, then the comparison, so
    // a new field needs both changed together. The same-block-size entry compares num_bits alone,
    // whereas ResolveOverlap also counts the fragments.
    LOG_ERROR("Render.Vulkan",
              "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n  Address:        "
              "{:#x}\n  Size:           {:#x} bytes\n  Format:         {}\n  Type:           {}\n  Width:          "
              "{}\n  Height:         {}\n  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n  Array "
              "layers:   {}\n  Samples:        {}\n  Tile mode:      {:#x}\n  Block size:     {} bits\n  Is "
              "block-comp:  {}\n  Guest size:     {:#x}\n  Last accessed:  tick {}\n  Safe to delete: {}\n  "
              "isPow2:         {}\n  Alt tile:       {}\n\n=== NEW IMAGE (requested) ===\n  Address:        {:#x}\n  "
              "Size:           {:#x} bytes\n  Format:         {}\n  Type:           {}\n  Width:          {}\n  "
              "Height:         {}\n  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n  Array layers:  "
              " {}\n  Samples:        {}\n  Tile mode:      {:#x}\n  Block size:     {} bits\n  Is block-comp:  "
              "{}\n  Guest size:     {:#x}\n  isPow2:         {}\n  Alt tile:       {}\n\n=== COMPARISON ===\n  "
              "Same format:           {}\n  Same type:             {}\n  Same tile mode:        {}\n  Same block "
              "size:       {}\n  Same BlockDim:         {}\n  Same pitch:            {}\n  Same pow2:             "
              "{}\n  Same alt tile:         {}\n  Old resources <= new:  {} (old: {}, new: {})\n  Old size <= new "
              "size:  {}\n  Expected size (calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n  Size ratio "
              "(new/old):  {:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n  New vs expected diff:  {} bytes "
              "({:+.2f}%)\n  Merged image ID:       {}\n  Binding type:          {}\n  Current tick:          {}\n  "
              "Age (ticks since last access): {}",
              o.guest_address, o.guest_size, vk::to_string(o.pixel_format), static_cast<u32>(o.type), o.width,
              o.height, o.depth, o.pitch, o.levels, o.layers, o.num_samples, static_cast<u32>(o.tile_mode),
              o.num_bits, static_cast<bool>(o.props.is_block), o.guest_size, old_image.last_access_tick,
              age > kDropAge, static_cast<bool>(o.props.is_pow2), o.alt_tile, n.guest_address, n.guest_size,
              vk::to_string(n.pixel_format), static_cast<u32>(n.type), n.width, n.height, n.depth, n.pitch, n.levels,
              n.layers, n.num_samples, static_cast<u32>(n.tile_mode), n.num_bits, static_cast<bool>(n.props.is_block),
              n.guest_size, static_cast<bool>(n.props.is_pow2), n.alt_tile, o.pixel_format == n.pixel_format,
              o.type == n.type, o.tile_mode == n.tile_mode, o.num_bits == n.num_bits, BlockDims(o) == BlockDims(n),
              o.pitch == n.pitch, o.props.is_pow2 == n.props.is_pow2, o.alt_tile == n.alt_tile,
              CompareResources(o.levels, o.layers, n.levels, n.layers) <= 0, o.levels, n.levels,
              o.guest_size <= n.guest_size, expected, new_size / exp_d, new_size / old_size,
              static_cast<s64>(o.guest_size) - static_cast<s64>(expected), pct(old_size),
              static_cast<s64>(n.guest_size) - static_cast<s64>(expected), pct(new_size), merged.index,
              static_cast<u32>(binding), tick, age);
}

} // namespace VideoCore
