// Image uploads from guest memory and write-backs into it: the guest bytes
// come through the buffer cache, and tiled layouts are converted on the GPU
// by the tile manager, whose staging, parameter blocks and barriers come
// from the transfer runtime.
#pragma once

#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {
class Buffer;
class BufferCache;
struct Image;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;

class GuestImageRoute final : public VideoCore::TilingRuntime, public GuestRoute {
public:
    GuestImageRoute(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                    VideoCore::BufferCache& buffer_cache);
    ~GuestImageRoute() override;
    GuestImageRoute(const GuestImageRoute&) = delete;
    GuestImageRoute& operator=(const GuestImageRoute&) = delete;

    // The runtime's side.
    void Upload(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) override;
    std::optional<VideoCore::ReadbackCopy> RecordWriteBack(VideoCore::Image& image, u64 size) override;
    void TileInto(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies, const VideoCore::Buffer& buffer,
                  u64 offset) override;

    VideoCore::TileManager& Tiles() { return tiles; }

    // The tile manager's side.
    VideoCore::BufferRange UploadUniform(std::span<const u8> bytes) override;
    VideoCore::BufferRange RequestStaging(u64 size) override;
    void FlushBarriers() override;
    void AccessBuffer(vk::Buffer buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access) override;
    void DownloadImage(VideoCore::Image& image, vk::Buffer buffer, std::span<vk::BufferImageCopy> copies) override;

private:
    // The runtime tracks hazards per buffer object: the handles the tile
    // manager passes back are the buffers of the transfer in progress.
    const VideoCore::Buffer* Known(vk::Buffer handle) const;
    void Remember(const VideoCore::Buffer* buffer);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::BufferCache& buffer_cache;
    VideoCore::TileManager tiles;
    boost::container::small_vector<const VideoCore::Buffer*, 4> known;
};

} // namespace Vulkan
