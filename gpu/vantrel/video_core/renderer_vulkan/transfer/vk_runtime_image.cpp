// Image transitions, colour clears, depth copies, uploads, downloads and
// resolves, with the copy-region arithmetic they share.
#include <algorithm>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"

namespace Vulkan {

namespace {

using namespace Transfer;

// Records image transfer commands in one order: end rendering, queue transitions, flush if a
// barrier was queued or a buffer range conflicts, record the command, then update buffer tracking
// or image flags. The flush has to precede the command, which names layouts that the queued
// barriers establish. Uploads and downloads share one routine that differs by direction, and the
// region size helper feeds both its conflict test and its access notes, so the two cover the same
// bytes.
u32 CeilDiv(u32 value, u32 divisor) {
    return (value + divisor - 1) / divisor;
}

// Depth-stencil buffer copies start at multiples of 4 bytes.
constexpr u64 kDepthStencilBufferAlignment = 4;

// Bytes per texel of one aspect in a buffer copy: stencil is one byte, depth
// as wide as its component (24-bit depth takes four).
u32 AspectTexelBytes(vk::Format format, vk::ImageAspectFlags aspect) {
    // Expects a single aspect: a mask with both bits would fail this test and be sized as depth.
    // For eD16UnormS8Uint, stencil gives 1 and depth gives 2.
    if (aspect == vk::ImageAspectFlagBits::eStencil) {
        return 1;
    }
    return format == vk::Format::eD16Unorm || format == vk::Format::eD16UnormS8Uint ? 2 : 4;
}

} // namespace

u32 GetCopyRegionByteSize(const vk::BufferImageCopy& region, vk::Format format) {
    // An undefined format has no block size to look up. It yields 0 bytes, as does an empty region
    // further down.
    const u32 block = format == vk::Format::eUndefined ? 0 : vk::blockSize(format);
    if (block == 0) {
        return 0;
    }
    const auto extent = vk::blockExtent(format);
    const u32 bw = std::max<u32>(extent[0], 1);
    const u32 bh = std::max<u32>(extent[1], 1);
    // In Vulkan a zero row length or image height means the buffer is tightly packed, so the
    // copied extent stands in for it.
    const u32 row_texels = region.bufferRowLength != 0 ? region.bufferRowLength : region.imageExtent.width;
    const u32 image_rows = region.bufferImageHeight != 0 ? region.bufferImageHeight : region.imageExtent.height;
    // A partial block at the end of a row or of the rows still occupies a
    // whole block of the buffer.
    const u32 pitch = CeilDiv(row_texels, bw) * block;
    const u32 last_row = CeilDiv(region.imageExtent.width, bw) * block;
    const u32 rows_per_image = CeilDiv(image_rows, bh);
    const u32 rows = CeilDiv(region.imageExtent.height, bh);
    const u32 slices = region.imageExtent.depth * region.imageSubresource.layerCount;
    if (rows == 0 || slices == 0) {
        return 0;
    }
    // The last row counts only its copied blocks, not the full pitch. With 8-byte 4x4 blocks, a
    // 10x6 region and a row length of 16, last_row is 24, pitch 32 and rows 2, so one slice spans
    // 24 + 32 * 1 = 56 bytes. The zero check above keeps the subtractions from wrapping.
    return last_row + pitch * (rows + rows_per_image * (slices - 1) - 1);
}

// A 3D source of depth 4 copied to a 2D image of 6 layers gives {1, 4}, while 2D images of 6 and 4
// layers give {4, 4}. Unequal kinds with no 3D side keep their own counts, so a caller that needs
// equal ones must even them out.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst, u32 depth) {
    const vk::ImageType s_type = VideoCore::ConvertImageType(src.type);
    const vk::ImageType d_type = VideoCore::ConvertImageType(dst.type);
    constexpr vk::ImageType k3D = vk::ImageType::e3D;
    constexpr vk::ImageType k2D = vk::ImageType::e2D;
    u32 s = src.layers;
    u32 d = dst.layers;
    if (s_type == k3D && s != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D source layers {} to 1.", s);
        s = 1;
    }
    if (d_type == k3D && d != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D destination layers {} to 1.", d);
        d = 1;
    }
    if (s_type == k3D && d_type == k2D) {
        if (d != depth) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D destination layers {} to 3D source depth {}", d, depth);
            d = depth;
        }
    } else if (s_type == k2D && d_type == k3D) {
        if (s != depth) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D source layers {} to 3D destination depth {}", s, depth);
            s = depth;
        }
    } else if (s_type == d_type && s_type != k3D && s != d) {
        LOG_WARNING("Render.Vulkan", "Coercing copy source layers {} and destination layers {} to minimum.", s, d);
        s = d = std::min(s, d);
    }
    return {s, d};
}

bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access, std::optional<VideoCore::SubresourceRange> range) {
    RunBarrierHook();
    NoteNativeAccess(image, access);
    // Measured after both hooks, so barriers queued while they run are not taken for this
    // transition's own.
    const std::size_t before = image_barriers.size();
    // GetBarriers takes access before stage, the reverse of this method's parameters.
    image->GetBarriers(image_barriers, layout, access, stage, range);
    return image_barriers.size() != before;
}

// Does no transitions, hazard checks or ending of rendering. The caller must already have brought
// src to kSrcLayout and dst to kDstLayout and flushed.
void Runtime::RecordImageCopy(vk::Image src, vk::Image dst, std::span<const vk::ImageCopy> regions) {
    // The regions travel as the command's payload in the chunk: no heap
    // storage at any count, and the caller's list may go at once.
    scheduler.RecordWithData(regions, [src, dst](vk::CommandBuffer cmdbuf, std::span<const vk::ImageCopy> copy) {
        cmdbuf.copyImage(src, kSrcLayout, dst, kDstLayout, static_cast<u32>(copy.size()), copy.data());
    });
}

void Runtime::ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& value) {
    scheduler.EndRendering();
    // Only the cleared range is transitioned, and without a new barrier there is no flush. The
    // aspect below is fixed to colour, so depth images must not come here.
    if (Transit(image, kDstLayout, kClear, kWrite, range)) {
        FlushBarriers();
    }
    const vk::ClearColorValue colour = value.color;
    const vk::ImageSubresourceRange subresource{vk::ImageAspectFlagBits::eColor, range.base_level, range.level_count,
                                                range.base_layer, range.layer_count};
    scheduler.Record([handle = ActiveImage(image), colour, subresource](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(handle, kDstLayout, &colour, 1, &subresource);
    });
    // The clear replaces contents the guest may have changed, so the dirty bits go and the image
    // is marked as written by the GPU.
    image->flags = (image->flags & ~kDirtyBits) | VideoCore::GpuModified;
}

void Runtime::CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                               vk::ImageAspectFlags aspects) {
    // Checked before anything is recorded: with no common aspect, rendering is not interrupted and
    // neither image changes layout.
    const vk::ImageAspectFlags aspect = src->aspect_mask & dst->aspect_mask & aspects;
    if (!aspect) {
        return;
    }
    scheduler.EndRendering();
    // Both results are stored before the test. Calling Transit inside the || would skip the
    // destination's transition whenever the source had queued a barrier.
    const bool src_barrier = Transit(src, kSrcLayout, kCopy, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, kCopy, kWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    const vk::ImageSubresourceLayers layers{aspect, 0, range.base_layer, range.layer_count};
    const vk::Extent3D extent{dst->info.width, dst->info.height, 1};
    constexpr vk::ImageAspectFlags kBoth = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    // Drivers may copy whole texels of a combined depth-stencil format image
    // to image, whatever aspect the copy names; a buffer copy holds the one
    // aspect alone, so the other aspect of the destination stays.
    if (aspect != kBoth && (dst->aspect_mask & kBoth) == kBoth) {
        // Widened to 64 bits before multiplying. One 1920x1080 layer takes 2,073,600 bytes for
        // stencil and 8,294,400 for a four-byte depth. The zero row length and height in the
        // region below mean the same tight packing.
        const u64 span = u64{extent.width} * extent.height * range.layer_count *
                         AspectTexelBytes(dst->info.pixel_format, aspect);
        const StagingBufferRef staging =
            staging_pool.Request(span, VideoCore::MemoryType::DeviceLocal, kDepthStencilBufferAlignment, false);
        const vk::BufferImageCopy buffer_region{staging.offset, 0, 0, layers, vk::Offset3D{}, extent};
        // The pool may hand out a range that earlier commands used, so the staging gets its own
        // conflict test, separate from the image transitions flushed above.
        if (IsBufferAccessed(staging.buffer, staging.offset, span, true)) {
            FlushBarriers();
        }
        scheduler.Record([s = ActiveImage(src), d = ActiveImage(dst), handle = staging.buffer->Handle(),
                          buffer_region](vk::CommandBuffer cmdbuf) {
            RecordCopyThroughBuffer(cmdbuf, s, d, handle, buffer_region, buffer_region);
        });
        // The staging is filled from the source and then read into the destination, so both
        // accesses are noted for whoever uses the range next.
        AccessBuffer(staging.buffer, staging.offset, span, kCopy, kRead | kWrite);
    } else {
        const vk::ImageCopy region{layers, vk::Offset3D{}, layers, vk::Offset3D{}, extent};
        scheduler.Record([s = ActiveImage(src), d = ActiveImage(dst), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(s, kSrcLayout, d, kDstLayout, 1, &region);
        });
    }
    dst->flags = (dst->flags & ~kDirtyBits) | VideoCore::GpuModified;
}

void Runtime::UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    if (regions.empty()) {
        // Vulkan takes no empty copy; nothing moves.
        return;
    }
    TransferImageBuffer(image, buffer, regions, false);
    // Only the dirty bits are dropped. Unlike a clear or an image copy, an upload does not set
    // GpuModified.
    image->flags &= ~kDirtyBits;
}

void Runtime::DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    if (regions.empty()) {
        return;
    }
    // The image's flags stay as they are, and the buffer holds the texels only once the GPU has
    // run the recorded copy.
    TransferImageBuffer(image, buffer, regions, true);
}

void Runtime::TransferImageBuffer(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                                  std::span<const vk::BufferImageCopy> regions, bool download) {
    // A download reads what the active backing holds, carried back into the
    // image's own one; an upload overwrites it.
    SetBackingSamples(*image, image->info.num_samples, download);
    scheduler.EndRendering();
    const TransferMark mark{*this, download ? "image download" : "image upload", *image};
    const vk::Format format = image->info.pixel_format;
    bool pending = download ? Transit(image, kSrcLayout, kCopy, kRead) : Transit(image, kDstLayout, kCopy, kWrite);
    // The copy writes the buffer on a download: earlier reads conflict too.
    for (const vk::BufferImageCopy& region : regions) {
        // An upload only reads the buffer, so earlier reads do not count against it. Results
        // gather in `pending`, letting one flush serve the image transition and all regions.
        pending |= IsBufferAccessed(buffer, region.bufferOffset, GetCopyRegionByteSize(region, format), download);
    }
    if (pending) {
        FlushBarriers();
    }
    const vk::Buffer handle = buffer->Handle();
    // Fetched after SetBackingSamples, which may have changed the active backing. The command
    // captures the handle by value and does not look at the image later.
    const vk::Image target = ActiveImage(image);
    if (download) {
        scheduler.RecordWithData(regions, [handle, target](vk::CommandBuffer cmdbuf,
                                                           std::span<const vk::BufferImageCopy> copy) {
            cmdbuf.copyImageToBuffer(target, kSrcLayout, handle, static_cast<u32>(copy.size()), copy.data());
        });
    } else {
        scheduler.RecordWithData(regions, [handle, target](vk::CommandBuffer cmdbuf,
                                                           std::span<const vk::BufferImageCopy> copy) {
            cmdbuf.copyBufferToImage(handle, target, kDstLayout, static_cast<u32>(copy.size()), copy.data());
        });
    }
    // Noted after the command is recorded. Noted before the flush, the copy would count as already
    // covered by that barrier, and later users of the range would not wait for it.
    for (const vk::BufferImageCopy& region : regions) {
        AccessBuffer(buffer, region.bufferOffset, GetCopyRegionByteSize(region, format), kCopy,
                     download ? kWrite : kRead);
    }
}

void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    // The destination is written as a single-sampled image, so that backing is made current
    // without carrying over the old pixels.
    SetBackingSamples(*dst, 1, false);
    scheduler.EndRendering();
    // Decided by the source's current backing, not by the count in its info. The stage follows,
    // because resolves and copies are separate synchronisation-2 stages and a barrier for one does
    // not cover the other.
    const bool resolve = src->backing->num_samples > 1;
    const vk::PipelineStageFlags2 stage = resolve ? kResolve : kCopy;
    const bool src_barrier = Transit(src, kSrcLayout, stage, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, stage, kWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    auto [s, t] = SanitizeCopyLayers(src->info, dst->info, 1);
    // The counts are the whole images'; from the ranges' base layers on
    // they may not reach past either image.
    s = std::min(s, src->info.layers - std::min(src_range.base_layer, src->info.layers));
    t = std::min(t, dst->info.layers - std::min(dst_range.base_layer, dst->info.layers));
    // Both sides must name the same number of layers after the separate clamps. With 6 source
    // layers from base 2 and 3 destination layers from base 1, the counts start at 3 and 3, the
    // clamps give 3 and 2, and 2 are copied. The inner min in each clamp keeps the unsigned
    // subtraction from wrapping.
    s = t = std::min(s, t);
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0, src_range.base_layer, s};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor, 0, dst_range.base_layer, t};
    // A smaller destination takes what fits of the source.
    const vk::Extent3D extent{std::min(src->info.width, dst->info.width), std::min(src->info.height, dst->info.height),
                              1};
    // Vulkan resolves need a multisampled source and a single-sampled destination, so a source
    // that is already single-sampled takes the plain copy.
    if (resolve) {
        const vk::ImageResolve region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([a = ActiveImage(src), b = ActiveImage(dst), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.resolveImage(a, kSrcLayout, b, kDstLayout, 1, &region);
        });
    } else {
        const vk::ImageCopy region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([a = ActiveImage(src), b = ActiveImage(dst), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(a, kSrcLayout, b, kDstLayout, 1, &region);
        });
    }
    dst->flags = (dst->flags & ~kDirtyBits) | VideoCore::GpuModified;
}

} // namespace Vulkan
