/*
 * Hands out descriptor sets through Commit, which drains the layout's cached batch first and then
 * has Allocate fill a new one from curr_pool. When that pool is exhausted it moves to
 * pending_pools, and the oldest retired pool or a newly created one takes its place. Sets are not
 * given back one by one: they return together when their pool is reset, so the tick stored with a
 * retired pool decides when its sets may be handed out again.
 */
#include "video_core/renderer_vulkan/transfer/vk_descriptor_heap.h"

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_, u32 max_sets_)
    : device(instance.GetDevice()), master_semaphore(master_semaphore_), max_sets(max_sets_),
      pool_sizes(pool_sizes_) {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    const u64 recording = master_semaphore->current_tick.load(std::memory_order_acquire);
    for (const PendingPool& pending : pending_pools) {
        // The tick still being recorded is never submitted once its heap is
        // gone: waiting for it would never end.
        if (pending.tick < recording) {
            master_semaphore->Wait(pending.tick);
        }
        device.destroyDescriptorPool(pending.pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    vk::DescriptorPoolCreateInfo info{};
    // The flag for freeing single sets is not requested, so a set's memory returns only with a
    // reset or the destruction of the pool.
    info.flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind;
    info.maxSets = max_sets;
    info.poolSizeCount = static_cast<u32>(pool_sizes.size());
    info.pPoolSizes = pool_sizes.data();
    const vk::Result result = device.createDescriptorPool(&info, nullptr, &curr_pool);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}", vk::to_string(result));
    SetObjectName(device, curr_pool, "DescriptorHeap: Pool {}", pools_created);
    ++pools_created;
}

vk::Result DescriptorHeap::Allocate(vk::DescriptorSetLayout layout, Batch& batch) {
    std::array<vk::DescriptorSetLayout, kBatch> layouts;
    layouts.fill(layout);
    vk::DescriptorSetAllocateInfo info{};
    info.descriptorPool = curr_pool;
    info.descriptorSetCount = kBatch;
    info.pSetLayouts = layouts.data();
    batch.resize(kBatch);
    const vk::Result result = device.allocateDescriptorSets(&info, batch.data());
    if (result != vk::Result::eSuccess) {
        // An empty batch after a failure keeps invalid handles from being taken for sets.
        batch.clear();
    }
    return result;
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    Batch& cached = descriptor_sets[layout];
    if (!cached.empty()) {
        const vk::DescriptorSet set = cached.back();
        cached.pop_back();
        return set;
    }
    Batch fresh;
    const vk::Result result = Allocate(layout, fresh);
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        // Work of the tick being recorded may still use sets of this pool, so that tick must
        // complete before a reset. Pushing first also guarantees that front() below has an
        // element. Pools retire in order, so if the front one is unfinished, the later ones need
        // no check.
        pending_pools.push_back({curr_pool, master_semaphore->current_tick.load(std::memory_order_acquire)});
        // Only the cached tick: no device query on this path.
        if (master_semaphore->IsCompleted(pending_pools.front().tick)) {
            curr_pool = pending_pools.front().pool;
            pending_pools.pop_front();
            const vk::Result reset = static_cast<vk::Result>(
                VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(device, curr_pool, 0));
            ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting descriptor pool: {}",
                       vk::to_string(reset));
        } else {
            CreateDescriptorPool();
        }
        // A second failure is fatal, so an empty pool must have room for a whole batch. With
        // max_sets at 100 and enough descriptors, a pool serves three batches, and the fourth
        // request retires it with 4 sets unused.
        const vk::Result retry = Allocate(layout, fresh);
        ASSERT_MSG(retry == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
                   vk::to_string(retry));
        // Every cached batch belonged to the retired pool.
        descriptor_sets.clear();
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error during descriptor set allocation: {}",
                   vk::to_string(result));
    }
    // One of the 32 new sets goes to the caller and 31 stay cached for the layout.
    const vk::DescriptorSet set = fresh.back();
    fresh.pop_back();
    descriptor_sets[layout] = fresh;
    return set;
}

u64 DescriptorHeap::CachedSets(vk::DescriptorSetLayout layout) const {
    const auto it = descriptor_sets.find(layout);
    return it == descriptor_sets.end() ? 0 : it->second.size();
}

} // namespace Vulkan
