// Pools whose slots are recycled by tick: a slot remembers the tick of the
// submission that last claimed it and is handed out again once the master
// semaphore has passed that tick. Pools grow by a fixed step when every slot
// is busy and never shrink.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class ResourcePool {
public:
    explicit ResourcePool(Semaphore* master_semaphore, u64 grow_step);
    virtual ~ResourcePool() = default;

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    // A slot the GPU no longer uses, stamped with the current tick.
    u64 CommitResource();
    // Adds grow_step slots; returns the first new one.
    u64 ManageOverflow();

    u64 SlotCount() const { return ticks.size(); }
    u64 HintIter() const { return hint_iter; }

protected:
    // Creates the subclass's objects for the new slots begin..end-1.
    virtual void Allocate(u64 begin, u64 end) = 0;

private:
    // The first slot in [begin, end) whose tick is at most gpu_tick, or end.
    u64 FindFree(u64 begin, u64 end, u64 gpu_tick) const;

    Semaphore* master_semaphore;
    u64 grow_step;
    u64 hint_iter = 0;
    std::vector<u64> ticks;
};

// One transient command pool and a primary command buffer per slot.
class CommandPool final : public ResourcePool {
public:
    static constexpr u64 kGrowStep = 4;

    explicit CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    // The buffer of a free slot. The caller begins it; beginning resets it
    // implicitly (the pool allows resetting single buffers).
    vk::CommandBuffer Commit();

    std::span<const vk::CommandBuffer> Buffers() const { return cmd_buffers; }

protected:
    void Allocate(u64 begin, u64 end) override;

private:
    const Instance& instance;
    vk::CommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

} // namespace Vulkan
