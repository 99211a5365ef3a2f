// The guest-memory road of image transfers: through the buffer cache's copy
// of the guest bytes and the tile manager on the way in, through the tile
// manager and host-readable staging on the way out.
#include "video_core/texture_cache/vk_runtime_guest.h"

#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

// Carries images between guest memory and the host GPU, serving both as the runtime's route and as
// the tile manager's TilingRuntime. Upload and TileInto start a transfer by noting its buffer in
// the known list; the tile manager then calls back for staging, parameter blocks and barriers, and
// its raw handles are resolved through that list. The list is shared state, so transfers must not
// nest. The tile manager receives *this during construction and may only store it then, since the
// list is constructed after it.
GuestImageRoute::GuestImageRoute(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                                 VideoCore::BufferCache& buffer_cache_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, buffer_cache{buffer_cache_},
      tiles{instance_, scheduler_, *this} {}

GuestImageRoute::~GuestImageRoute() = default;

// Stores a bare pointer without taking ownership; the list is emptied when the transfer ends so
// that none outlives it.
void GuestImageRoute::Remember(const VideoCore::Buffer* buffer) {
    if (std::find(known.begin(), known.end(), buffer) == known.end()) {
        known.push_back(buffer);
    }
}

const VideoCore::Buffer* GuestImageRoute::Known(vk::Buffer handle) const {
    for (const VideoCore::Buffer* buffer : known) {
        if (buffer->Handle() == handle) {
            return buffer;
        }
    }
    UNREACHABLE_MSG("Tiling used a buffer outside the transfer");
}

void GuestImageRoute::Upload(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) {
    const VideoCore::ImageInfo& info = image.info;
    known.clear();
    const auto [buffer, offset] = buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    // Must precede DetileImage: for a linear image that call returns this same buffer, and the
    // lookup before UploadImage has to find it.
    Remember(buffer);
    const VideoCore::BufferRange linear = tiles.DetileImage(buffer->Handle(), offset, info);
    if (info.props.is_tiled) {
        // The detiling dispatch read the guest bytes.
        runtime.AccessBuffer(buffer, offset, info.guest_size, vk::PipelineStageFlagBits2::eComputeShader,
                             vk::AccessFlagBits2::eShaderRead);
    }
    for (vk::BufferImageCopy& copy : copies) {
        // Level offsets are relative to the image's start, while the linear data begins somewhere
        // inside a larger buffer.
        copy.bufferOffset += linear.offset;
    }
    runtime.UploadImage(&image, Known(linear.buffer), copies);
    known.clear();
}

// Records a copy of level 0 alone into host-readable staging and registers it for readback. It
// yields nothing for a zero size, one beyond the guest size, an image without levels or backing,
// or when staging runs out.
std::optional<VideoCore::ReadbackCopy> GuestImageRoute::RecordWriteBack(VideoCore::Image& image, u64 size) {
    const VideoCore::ImageInfo& info = image.info;
    if (size == 0 || size > info.guest_size || info.levels == 0 || !image.HasBacking()) {
        return std::nullopt;
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    // Asks for the full guest size even when fewer bytes are read back, because the tiling
    // dispatch binds that whole range as a storage buffer. The same binding dictates the offset
    // alignment.
    const StagingBufferRef out =
        runtime.GetStagingPool().Request(info.guest_size, VideoCore::MemoryType::HostCached, alignment, true);
    if (!out.buffer || !out.mapped_data) {
        LOG_WARNING("Render.Vulkan", "No staging for the write-back of {} bytes at {:#x}", size, info.guest_address);
        return std::nullopt;
    }
    const VideoCore::ImageInfo::MipInfo& mip = info.mips_layout[0];
    // Stencil is masked out because a buffer-image copy may name only one aspect of a
    // depth-stencil image.
    std::array<vk::BufferImageCopy, 1> copies{
        info.LevelCopy(0, image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil)};
    TileInto(image, copies, *out.buffer, out.offset);
    runtime.FlushBarriers();
    // The last writer is the copy for a linear image, the tiling dispatch
    // for a tiled one.
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        // Without a barrier to the host stage, the CPU could not rely on seeing the GPU's writes,
        // even after the submission completes.
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                                         vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    // A tiled level spreads its texels over its whole padded extent, which
    // the row-based size may not reach: fewer bytes would lose texels.
    const u64 bytes = info.props.is_tiled
                          ? std::max<u64>(size, std::min<u64>(u64{mip.offset} + mip.size, info.guest_size))
                          : size;
    // With a size of 0x7000 and a level 0 of 0x8000 bytes at offset 0, a tiled image reads back
    // 0x8000 bytes and a linear one 0x7000. Neither case can exceed the guest size requested
    // above.
    return runtime.AddReadback(out, bytes, true);
}

void GuestImageRoute::TileInto(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies,
                               const VideoCore::Buffer& buffer, u64 offset) {
    known.clear();
    Remember(&buffer);
    tiles.TileImage(image, copies, buffer.Handle(), offset);
    known.clear();
}

// The buffer is not remembered, since the tile manager only binds it and never passes it back for
// tracking. An empty range signals failure, on which UploadParams asserts.
VideoCore::BufferRange GuestImageRoute::UploadUniform(std::span<const u8> bytes) {
    const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
    const StagingBufferRef ref =
        runtime.GetStagingPool().Request(bytes.size(), VideoCore::MemoryType::HostUncached, alignment, false);
    if (!ref.buffer || !ref.mapped_data) {
        return {};
    }
    std::copy(bytes.begin(), bytes.end(), ref.mapped_data);
    // Mapped memory need not be coherent, so the written bytes are flushed before the GPU reads
    // them.
    ref.buffer->Flush(ref.offset, bytes.size());
    return {ref.buffer->Handle(), ref.offset, bytes.size()};
}

VideoCore::BufferRange GuestImageRoute::RequestStaging(u64 size) {
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const StagingBufferRef ref =
        runtime.GetStagingPool().Request(size, VideoCore::MemoryType::DeviceLocal, alignment, false);
    ASSERT_MSG(ref.buffer, "No device staging of {:#x} bytes for tiling", size);
    // The tile manager hands this buffer back as a bare handle to AccessBuffer or DownloadImage,
    // where an unremembered one would end in UNREACHABLE.
    Remember(ref.buffer);
    return {ref.buffer->Handle(), ref.offset, size};
}

void GuestImageRoute::FlushBarriers() {
    runtime.FlushBarriers();
}

void GuestImageRoute::AccessBuffer(vk::Buffer buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                                   vk::AccessFlags2 access) {
    runtime.AccessBuffer(Known(buffer), offset, size, stage, access);
}

// The handle is the caller's output for a linear image and the scratch buffer for a tiled one;
// both are on the list by then.
void GuestImageRoute::DownloadImage(VideoCore::Image& image, vk::Buffer buffer,
                                    std::span<vk::BufferImageCopy> copies) {
    runtime.DownloadImage(&image, Known(buffer), copies);
}

} // namespace Vulkan
