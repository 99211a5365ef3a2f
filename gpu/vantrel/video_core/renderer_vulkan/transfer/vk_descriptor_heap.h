// Descriptor sets for any layout from a chain of pools: sets come in batches
// of 32 per layout and are cached per layout; a pool that runs out is
// retired with the current tick and reset for reuse once the GPU finished it.
#pragma once

#include <deque>
#include <span>

#include <boost/container/static_vector.hpp>
#include <tsl/hopscotch_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class DescriptorHeap {
public:
    static constexpr u32 kBatch = 32;

    // pool_sizes is not copied: the creator's table outlives the heap.
    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore, std::span<const vk::DescriptorPoolSize> pool_sizes,
                   u32 max_sets);
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    // A set of the layout that no call returned since its pool was reset.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);
    void CreateDescriptorPool();

    // Observers for tests and statistics.
    u64 PoolsCreated() const { return pools_created; }
    u64 PendingPools() const { return pending_pools.size(); }
    u64 CachedSets(vk::DescriptorSetLayout layout) const;

private:
    using Batch = boost::container::static_vector<vk::DescriptorSet, kBatch>;
    struct PendingPool {
        vk::DescriptorPool pool;
        u64 tick;
    };
    vk::Result Allocate(vk::DescriptorSetLayout layout, Batch& batch);

    vk::Device device;
    Semaphore* master_semaphore;
    u32 max_sets;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool{};
    std::deque<PendingPool> pending_pools;
    tsl::hopscotch_map<VkDescriptorSetLayout, Batch> descriptor_sets;
    u64 pools_created = 0;
};

} // namespace Vulkan
