/*
 * Hands out slots by comparing the tick stamped on each with the tick the GPU has reached, and
 * grows when none has passed. Growth calls the subclass's Allocate, which creates the objects for
 * the new slots; in CommandPool a slot number is also the index of its command buffer. No lock is
 * taken, so one pool must not be used from two threads at once.
 */
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

ResourcePool::ResourcePool(Semaphore* master_semaphore_, u64 grow_step_)
    : master_semaphore(master_semaphore_), grow_step(grow_step_) {}

u64 ResourcePool::FindFree(u64 begin, u64 end, u64 gpu_tick) const {
    for (u64 i = begin; i < end; ++i) {
        if (ticks[i] <= gpu_tick) {
            return i;
        }
    }
    return end;
}

// On an empty pool every search covers nothing and returns its end, 0, so the first commit grows
// it: with a step of 4 it returns slot 0 and leaves the hint at 1.
u64 ResourcePool::CommitResource() {
    const u64 count = ticks.size();
    // The cached tick first; the device is asked at most once before growing.
    u64 found = FindFree(hint_iter, count, master_semaphore->gpu_tick.load(std::memory_order_acquire));
    if (found == count) {
        master_semaphore->Refresh();
        const u64 gpu_tick = master_semaphore->gpu_tick.load(std::memory_order_acquire);
        found = FindFree(hint_iter, count, gpu_tick);
        if (found == count) {
            // The slots before the hint come last. With 4 slots and the hint at 3, the search
            // above tried slot 3 and this one tries 0, 1 and 2.
            found = FindFree(0, hint_iter, gpu_tick);
            if (found == hint_iter) {
                found = ManageOverflow();
            }
        }
    }
    ticks[found] = master_semaphore->current_tick.load(std::memory_order_acquire);
    // The size is read again because the pool may have grown: from 4 to 8 slots, found is 4 and
    // the hint becomes 5, where the old count would give 1.
    hint_iter = (found + 1) % ticks.size();
    return found;
}

u64 ResourcePool::ManageOverflow() {
    const u64 old_count = ticks.size();
    // New slots hold tick 0, which counts as completed from the start.
    ticks.resize(old_count + grow_step, 0);
    Allocate(old_count, old_count + grow_step);
    return old_count;
}

CommandPool::CommandPool(const Instance& instance_, Semaphore* master_semaphore_)
    : ResourcePool(master_semaphore_, kGrowStep), instance(instance_) {
    vk::CommandPoolCreateInfo info{};
    info.flags = vk::CommandPoolCreateFlagBits::eTransient | vk::CommandPoolCreateFlagBits::eResetCommandBuffer;
    info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    const vk::Result result = instance.GetDevice().createCommandPool(&info, nullptr, &cmd_pool);
    if (result != vk::Result::eSuccess) {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to create command pool: {}", vk::to_string(result));
    }
    SetObjectName(instance.GetDevice(), cmd_pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // Frees every command buffer of the pool with it.
    instance.GetDevice().destroyCommandPool(cmd_pool);
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

void CommandPool::Allocate(u64 begin, u64 end) {
    // Earlier handles keep their index. Growing from 4 to 8 allocates 4 buffers and writes them
    // from index 4 on.
    cmd_buffers.resize(end);
    vk::CommandBufferAllocateInfo info{};
    info.commandPool = cmd_pool;
    info.level = vk::CommandBufferLevel::ePrimary;
    info.commandBufferCount = static_cast<u32>(end - begin);
    ASSERT(instance.GetDevice().allocateCommandBuffers(&info, cmd_buffers.data() + begin) == vk::Result::eSuccess);
    for (u64 i = begin; i < end; ++i) {
        SetObjectName(instance.GetDevice(), cmd_buffers[i], "CommandPool: Command Buffer {}", i);
    }
}

} // namespace Vulkan
