// The GPU fault buffer: one bit per block of the guest space, set by shaders
// that reach a block through the device-address page table while the buffer
// cache holds no GPU buffer there. A compute pass collects the set bits into
// a host-visible slot and clears them; once the GPU is done, the slot is read
// and its blocks are merged into ranges that the next submission makes
// resident.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u32 kSlots = 8;
    static constexpr u64 kSlotBytes = 8192;
    // Entries of 8 bytes in a slot; entry 0 holds the count.
    static constexpr u32 kMaxPageFaults = 1024;

    struct Range {
        u64 address;
        u64 size;
        friend bool operator==(const Range&, const Range&) = default;
    };

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, BufferCache& buffer_cache,
                 u32 block_bits, u64 num_blocks);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records one parse and defers its host half to the tick's completion.
    void ProcessFaultBuffer();
    // The ranges parsed since the last call, ascending per parse.
    std::vector<Range> TakeFaultRanges();

    const Buffer& GetFaultBuffer() const { return fault_buffer; }
    u64 FaultBufferSize() const { return fault_buffer_size; }
    u64 BlockSize() const { return block_size; }

private:
    void ParseSlot(u32 slot);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    boost::icl::interval_set<u64> fault_ranges;
    u64 block_size;
    u64 num_blocks;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, kSlots> slot_ticks{};
    u32 current_slot = 0;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    // Ranges parsed on whichever thread ran the deferred parse, waiting for
    // the command-processor thread: a parse never obtains buffers itself.
    std::mutex parsed_mutex;
    std::vector<Range> parsed;
};

} // namespace VideoCore
