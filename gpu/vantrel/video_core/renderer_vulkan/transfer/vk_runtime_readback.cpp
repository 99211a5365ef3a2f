// Image readbacks: a level-0 copy into host-cached staging, read by the host
// once the GPU has passed its tick and written into guest memory past the
// guest's page protection.
#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"

namespace Vulkan {

namespace {

constexpr u64 kReadbackAlignment = 16;

} // namespace

// Must run on the recording thread, since it touches the staging pool, which has no lock of its
// own. An empty result means that no copy was recorded and no table entry exists: the size was 0,
// the image had no backing, or the staging is not mapped.
std::optional<VideoCore::ReadbackCopy> Runtime::RecordReadback(VideoCore::Image& image,
                                                               const vk::BufferImageCopy& region, u64 size,
                                                               bool hold) {
    if (size == 0 || !image.HasBacking()) {
        return std::nullopt;
    }
    ReturnReleasedReadbacks();
    const StagingBufferRef staging =
        staging_pool.Request(size, VideoCore::MemoryType::HostCached, kReadbackAlignment, hold);
    if (!staging.buffer || !staging.mapped_data) {
        return std::nullopt;
    }
    vk::BufferImageCopy copy = region;
    // The caller's bufferOffset is replaced, because ring staging can start anywhere inside a
    // chunk.
    copy.bufferOffset = staging.offset;
    DownloadImage(&image, staging.buffer, std::span(&copy, 1));
    // The host reads the staging once the tick has passed.
    scheduler.Record([](vk::CommandBuffer cmdbuf) { Transfer::RecordTransferToHostBarrier(cmdbuf); });
    return AddReadback(staging, size, hold);
}

VideoCore::ReadbackCopy Runtime::AddReadback(const StagingBufferRef& staging, u64 size, bool hold) {
    std::scoped_lock lock{readback_table_mutex};
    // Handles only count up, so a stale handle finds no entry and asserts instead of reaching a
    // later readback.
    const u64 handle = next_readback_handle++;
    readback_table.emplace(
        handle, ReadbackStaging{StagingBufferRef{staging.buffer, staging.offset, size, staging.mapped_data,
                                                 staging.memory_type},
                                hold});
    return VideoCore::ReadbackCopy{handle, size};
}

// Does not wait: the caller must have seen the copy's tick complete. The staging reference is
// copied under the lock and used outside it, so a change to the table meanwhile does not affect
// it. Data recorded without hold stays intact only until a later request reuses the ring space.
const u8* Runtime::ReadReadback(const VideoCore::ReadbackCopy& copy) {
    StagingBufferRef staging;
    {
        std::scoped_lock lock{readback_table_mutex};
        const auto it = readback_table.find(copy.handle);
        ASSERT_MSG(it != readback_table.end(), "Readback {} was never recorded or is released", copy.handle);
        staging = it->second.staging;
    }
    // Host-cached memory may not be coherent, so stale cache lines are dropped before the host
    // reads.
    staging.buffer->Invalidate(staging.offset, staging.size);
    return staging.mapped_data;
}

// The entry stays in the table whether or not the write succeeds; ReleaseReadback is a separate
// step.
bool Runtime::WriteReadback(const VideoCore::ReadbackCopy& copy, u64 address) {
    const u8* const data = ReadReadback(copy);
    return Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(reinterpret_cast<void*>(address),
                                                                               data, copy.size);
}

void Runtime::ReleaseReadback(const VideoCore::ReadbackCopy& copy) {
    std::scoped_lock lock{readback_table_mutex};
    const auto it = readback_table.find(copy.handle);
    ASSERT_MSG(it != readback_table.end(), "Readback {} was never recorded or is released", copy.handle);
    // Ring space is reused once its tick has passed; only held staging
    // goes back by hand, on the recording thread.
    if (it->second.held) {
        released_readbacks.push_back(it->second.staging);
    }
    readback_table.erase(it);
}

void Runtime::ReturnReleasedReadbacks() {
    std::vector<StagingBufferRef> released;
    {
        std::scoped_lock lock{readback_table_mutex};
        // Swapping keeps the lock short, so other threads can release while the pool calls run.
        // FreeDeferred stamps the current tick, so these buffers are not reusable until that tick
        // completes.
        released.swap(released_readbacks);
    }
    for (const StagingBufferRef& staging : released) {
        staging_pool.FreeDeferred(staging);
    }
}

} // namespace Vulkan
