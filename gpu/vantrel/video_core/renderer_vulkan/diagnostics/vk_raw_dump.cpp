/*
 * Splits a dump into a copy recorded now and a file write run later. The readback buffer moves
 * into the deferred operation, which thereby owns it until the write is over.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_raw_dump.h"

#include <optional>
#include <utility>

#include "video_core/renderer_vulkan/diagnostics/vk_host_readback.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

bool RecordRawDump(VmaAllocator allocator, Scheduler& scheduler, vk::CommandBuffer cmd, const RawDumpImage& image,
                   std::string path, RawDumpDone done) {
    // Widened to 64 bits before multiplying; 1920 x 1080 at 4 bytes gives 8,294,400.
    std::optional<HostReadback> readback =
        HostReadback::Create(allocator, u64{image.width} * image.height * image.bytes_per_pixel);
    if (!readback) {
        return false;
    }
    // Row length and image height stay zero, which means tightly packed rows, matching the size
    // above.
    vk::BufferImageCopy region{};
    region.imageSubresource = vk::ImageSubresourceLayers{image.aspect, 0, 0, 1};
    region.imageExtent = vk::Extent3D{image.width, image.height, 1};
    cmd.copyImageToBuffer(image.image, image.layout, readback->Buffer(), region);
    scheduler.DeferPriorityOperation(
        [readback = std::move(*readback), path = std::move(path), done = std::move(done)]() mutable {
            // Every write checked: a full disk leaves no torn file.
            const Common::FS::FileResult written = Common::FS::WriteWhole(path, readback.Read());
            // The host memory is given back before the callback runs.
            readback.Release();
            done(path, written);
        });
    return true;
}

} // namespace Vulkan
