// Raw image dumps, the presenter's and the upscaler's: one image's texels
// copied into a host buffer on the caller's command buffer, and the file
// written whole on the scheduler's priority thread once the GPU has run the
// copy. The buffer is freed however that ends (also when the thread drops
// the write unrun at teardown).
#pragma once

#include <functional>
#include <string>

#include <vk_mem_alloc.h>

#include "common/durable_file.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Scheduler;

struct RawDumpImage {
    vk::Image image{};
    // The layout the image is in when the copy runs.
    vk::ImageLayout layout = vk::ImageLayout::eGeneral;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    u32 width = 0;
    u32 height = 0;
    u32 bytes_per_pixel = 4;
};

// Called on the priority thread with the file's path and how its write went.
using RawDumpDone = std::function<void(const std::string& path, const Common::FS::FileResult& written)>;

// Records the copy of level 0, layer 0 of the image and defers the write.
// False, with nothing recorded, when no host buffer can be had. The caller
// orders earlier writes of the image before the copy, and the copy before
// the host's read (a transfer-to-host barrier), as its command buffer needs.
bool RecordRawDump(VmaAllocator allocator, Scheduler& scheduler, vk::CommandBuffer cmd, const RawDumpImage& image,
                   std::string path, RawDumpDone done);

} // namespace Vulkan
