/*
 * Collects buffer accesses and image transitions and turns them into a single pipeline barrier
 * when one is needed. AccessBuffer records ranges in the tracker and stages in memory_barrier,
 * QueueImageBarrier collects image barriers, and IsBufferAccessed tells a caller whether new work
 * overlaps what is pending. FlushBarriers then records the barrier and starts an empty batch, so
 * it must run before the commands that depend on it.
 */
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"

namespace Vulkan {

namespace {

u64 MemoSlot(u64 buffer, u64 first, u64 last, Access kind) {
    u64 h = first * 0x9E3779B97F4A7C15ull;
    h ^= last << 13;
    h ^= buffer;
    h ^= kind == Access::Write ? u64{1} << 62 : u64{1} << 61;
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    // The mask needs kMemoEntries to be a power of two. Collisions only cost a miss, since Insert
    // compares the full entry.
    return h & (Runtime::kMemoEntries - 1);
}

u64 Identity(const VideoCore::Buffer* buffer) {
    return reinterpret_cast<u64>(buffer);
}

} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance(instance_), scheduler(scheduler_), staging_pool(instance_, scheduler_) {
    // These destination masks are set once; FlushBarriers resets only the source side.
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
}

Runtime::~Runtime() = default;

const HleCopyPipeline& Runtime::HleCopy() {
    if (!hle_copy) {
        hle_copy = CreateHleCopyPipeline(instance.GetDevice());
    }
    return *hle_copy;
}

bool Runtime::QueueImageBarrier(const vk::ImageMemoryBarrier2& barrier) {
    image_barriers.push_back(barrier);
    return true;
}

void Runtime::Insert(const AddressRange& range, Access kind) {
    if (barrier_tracker.Full()) {
        // The links cannot name another node: start a new batch instead.
        FlushBarriers();
    }
    if (KwToggle::Disabled(kToggleAccessMemo)) {
        barrier_tracker.InsertRange(range, kind);
        return;
    }
    AccessMemoEntry& entry = access_memo[MemoSlot(range.key, range.first, range.last, kind)];
    // The generation changes whenever the tracker is cleared after a flush, so a match proves that
    // this exact range is still recorded and the tree search can be skipped.
    if (entry.generation == barrier_generation && entry.buffer == range.key && entry.first == range.first &&
        entry.last == range.last && entry.kind == static_cast<u32>(kind)) {
        return;
    }
    barrier_tracker.InsertRange(range, kind);
    entry = {range.key, range.first, range.last, barrier_generation, static_cast<u32>(kind)};
}

void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                           vk::AccessFlags2 access) {
    // A zero size would put the inclusive end before the start, and at offset 0 it would wrap
    // around.
    if (size == 0) {
        return;
    }
    const u64 bits = static_cast<u64>(access);
    const bool writes = (bits & kWriteAccessBits) != 0;
    const bool reads = (bits & kReadAccessBits) != 0;
    AddressRange range{Identity(buffer), offset, offset + size - 1};
    if (writes) {
        Insert(range, Access::Write);
    } else if (!KwToggle::Disabled(kTogglePageReads)) {
        // Pure reads grow to whole 4 KiB pages: offset 0x1234 with size 0x10 becomes [0x1000,
        // 0x1fff]. Nearby reads then share one entry, at the price of some extra overlaps.
        // Accesses that also write keep their exact range.
        range.first &= ~u64{0xfff};
        range.last |= 0xfff;
    }
    if (reads) {
        Insert(range, Access::Read);
    }
    // Added after the inserts, because a full tracker makes Insert flush and clear these masks.
    // Only write bits enter the access mask: earlier reads need just the ordering that the stage
    // gives.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= vk::AccessFlags2(bits & kWriteAccessBits);
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size, bool include_reads) const {
    if (size == 0) {
        return false;
    }
    const AddressRange range{Identity(buffer), offset, offset + size - 1};
    return barrier_tracker.FindRange(range, Access::Write) ||
           (include_reads && barrier_tracker.FindRange(range, Access::Read));
}

void Runtime::FlushBarriers() {
    RunBarrierHook();
    // An empty stage mask means that no buffer access is pending, so a flush for images alone
    // carries no memory barrier.
    const bool with_memory = static_cast<bool>(memory_barrier.srcStageMask);
    if (!with_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    // The command gets its own copy, since the member's source masks are reset below.
    const vk::MemoryBarrier2 memory = memory_barrier;
    scheduler.RecordWithData(std::span<const vk::ImageMemoryBarrier2>(image_barriers.data(), image_barriers.size()),
                             [memory, with_memory](vk::CommandBuffer cmdbuf,
                                                   std::span<const vk::ImageMemoryBarrier2> images) {
                                 vk::DependencyInfo dependency{};
                                 dependency.memoryBarrierCount = with_memory ? 1 : 0;
                                 dependency.pMemoryBarriers = with_memory ? &memory : nullptr;
                                 dependency.imageMemoryBarrierCount = static_cast<u32>(images.size());
                                 dependency.pImageMemoryBarriers = images.data();
                                 cmdbuf.pipelineBarrier2(&dependency);
                             });
    ++barriers_recorded;
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    // Raising the generation outdates all memo entries at once. It has to go with Clear, or Insert
    // would skip ranges that the tracker no longer holds.
    ++barrier_generation;
}

} // namespace Vulkan
