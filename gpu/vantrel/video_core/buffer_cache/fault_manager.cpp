/*
 * Turns fault bits set by shaders into address ranges for the CPU, using a ring of host-visible
 * slots. ProcessFaultBuffer records a compute pass that writes into the current slot, defers
 * ParseSlot and notes the tick under which both complete. ParseSlot then merges the slot's
 * addresses and appends them to a list under a mutex, from which TakeFaultRanges empties them. A
 * nonzero entry in slot_ticks marks a slot whose parse is still due, so reuse and destruction both
 * wait on it first.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <cstring>
#include <limits>

#include "common/assert.h"
#include "host_shaders/fault_buffer_parser.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

vk::BufferMemoryBarrier2 WholeBuffer(vk::Buffer buffer, u64 size, vk::PipelineStageFlags2 src_stage,
                                     vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access) {
    vk::BufferMemoryBarrier2 barrier{};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    // Equal family indices mean that no queue ownership is transferred.
    barrier.srcQueueFamilyIndex = 0;
    barrier.dstQueueFamilyIndex = 0;
    barrier.buffer = buffer;
    barrier.offset = 0;
    barrier.size = size;
    return barrier;
}

void RecordBarrier(vk::CommandBuffer cmdbuf, const vk::BufferMemoryBarrier2& barrier) {
    vk::DependencyInfo dependency{};
    dependency.dependencyFlags = vk::DependencyFlagBits::eByRegion;
    dependency.bufferMemoryBarrierCount = 1;
    dependency.pBufferMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(&dependency);
}

} // namespace

// One bit per block: 2^20 blocks take 128 KiB. The buffers are built from sizes in the same
// initializer list, so fault_buffer_size has to stay declared before fault_buffer in the class.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 block_bits, u64 num_blocks_)
    : scheduler(scheduler_), buffer_cache(buffer_cache_), block_size(u64{1} << block_bits), num_blocks(num_blocks_),
      fault_buffer_size(num_blocks_ >> 3), fault_buffer(instance, 0, fault_buffer_size, MemoryType::DeviceLocal),
      download_buffer(instance, 0, kSlots * kSlotBytes, MemoryType::HostCached) {
    const vk::Device device = instance.GetDevice();
    Vulkan::SetObjectName(device, fault_buffer.Handle(), "Fault Buffer");

    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    vk::DescriptorSetLayoutCreateInfo layout_ci{};
    // With push descriptors the bindings go straight into the command buffer, so no descriptor set
    // has to be kept alive for each pass in flight.
    layout_ci.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    layout_ci.bindingCount = static_cast<u32>(bindings.size());
    layout_ci.pBindings = bindings.data();
    desc_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(layout_ci));

    vk::PipelineLayoutCreateInfo pipeline_layout_ci{};
    pipeline_layout_ci.setLayoutCount = 1;
    pipeline_layout_ci.pSetLayouts = &*desc_layout;
    pipeline_layout = Vulkan::Check(device.createPipelineLayoutUnique(pipeline_layout_ci));

    const std::array<u32, 2> constants{block_bits, kMaxPageFaults};
    // Each entry is constant id, byte offset and size: constant 0 is block_bits at byte 0,
    // constant 1 is kMaxPageFaults at byte 4.
    const std::array<vk::SpecializationMapEntry, 2> entries{{{0, 0, 4}, {1, 4, 4}}};
    vk::SpecializationInfo spec{};
    spec.mapEntryCount = static_cast<u32>(entries.size());
    spec.pMapEntries = entries.data();
    spec.dataSize = sizeof(constants);
    spec.pData = constants.data();
    auto [result, created] = Vulkan::CreateComputePipeline(device, fault_buffer_parser, *pipeline_layout, &spec,
                                                           "Fault Buffer Parser");
    Vulkan::Check(result);
    pipeline = std::move(created);
    Vulkan::SetObjectName(device, *pipeline, "Fault Buffer Parser Pipeline");

    // Fresh device memory need not read as zero: the first pass would report
    // whatever bits it held.
    scheduler.Record([buffer = fault_buffer.Handle(), size = fault_buffer_size](vk::CommandBuffer cmdbuf) {
        // Vulkan takes fill sizes in multiples of 4 bytes, which here means a block count in
        // multiples of 32.
        cmdbuf.fillBuffer(buffer, 0, size, 0);
        RecordBarrier(cmdbuf, WholeBuffer(buffer, size, vk::PipelineStageFlagBits2::eClear,
                                          vk::AccessFlagBits2::eTransferWrite,
                                          vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite));
    });
}

FaultManager::~FaultManager() {
    // Parses still queued hold this object: they run before it goes.
    for (const u64 tick : slot_ticks) {
        // Zero means that no parse is pending for the slot.
        if (tick != 0) {
            scheduler.Wait(tick);
        }
    }
    scheduler.PopPendingOperations();
}

// Slots are used in turn, so a ninth call made while the first pass is still unfinished blocks
// here until that pass is done and parsed.
void FaultManager::ProcessFaultBuffer() {
    const u32 s = current_slot;
    if (slot_ticks[s] != 0) {
        scheduler.Wait(slot_ticks[s]);
        // The old parse has to run before the slot is zeroed below, or its faults would be lost.
        scheduler.PopPendingOperations();
    }
    u8* slot_data = download_buffer.Mapped().data() + s * kSlotBytes;
    // Removes the count and addresses of the slot's former use, so that they cannot be parsed a
    // second time.
    std::memset(slot_data, 0, kSlotBytes);
    // Host-cached memory: the zeros must reach the device before the pass.
    download_buffer.Flush(s * kSlotBytes, kSlotBytes);

    // Vulkan does not allow a dispatch inside a rendering instance.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Shader writes recorded earlier must be finished and visible before the pass reads the bits.
    RecordBarrier(cmdbuf, WholeBuffer(fault_buffer.Handle(), fault_buffer_size,
                                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite,
                                      vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead));
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    const vk::DescriptorBufferInfo input{fault_buffer.Handle(), 0, fault_buffer_size};
    const vk::DescriptorBufferInfo output{download_buffer.Handle(), s * kSlotBytes, kSlotBytes};
    std::array<vk::WriteDescriptorSet, 2> writes{};
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = vk::DescriptorType::eStorageBuffer;
    writes[0].pBufferInfo = &input;
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = vk::DescriptorType::eStorageBuffer;
    writes[1].pBufferInfo = &output;
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    // The shift by 5 turns blocks into 32-bit words, and one group is dispatched per 64 words,
    // rounded up: 1,000,000 blocks are 31250 words and 489 groups.
    cmdbuf.dispatch((static_cast<u32>(num_blocks >> 5) + 63) >> 6, 1, 1);
    RecordBarrier(cmdbuf, WholeBuffer(fault_buffer.Handle(), fault_buffer_size,
                                      vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite));
    // The slot is read by the host once the tick completes.
    vk::BufferMemoryBarrier2 to_host = WholeBuffer(
        download_buffer.Handle(), download_buffer.SizeBytes(), vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead);
    // Narrows the barrier to this slot, since the other slots belong to other passes.
    to_host.offset = s * kSlotBytes;
    to_host.size = kSlotBytes;
    RecordBarrier(cmdbuf, to_host);

    // The parse and the noted tick must belong to the same submission, because a later call relies
    // on that tick to know when the parse can run.
    scheduler.DeferOperation([this, s] { ParseSlot(s); });
    slot_ticks[s] = scheduler.CurrentTick();
    current_slot = (s + 1) % kSlots;
}

// Host half of a pass, valid only after its tick has completed. fault_ranges is scratch space used
// outside the mutex, so two parses must not run at the same time.
void FaultManager::ParseSlot(u32 slot) {
    // Drops stale host cache lines, so that the reads below see what the GPU wrote.
    download_buffer.Invalidate(slot * kSlotBytes, kSlotBytes);
    const u8* data = download_buffer.Mapped().data() + slot * kSlotBytes;
    fault_ranges.clear();
    u32 count = 0;
    std::memcpy(&count, data, sizeof(count));
    // Entry 0 is the count, which leaves 1023 addresses; the last, k = 1023, fills bytes 8184 to
    // 8191 of the slot. A larger count would read past it.
    count = std::min(count, kMaxPageFaults - 1);
    for (u32 k = 1; k <= count; ++k) {
        u64 address = 0;
        std::memcpy(&address, data + k * sizeof(u64), sizeof(address));
        // A block whose end would wrap around 64 bits is left out of the ranges but still logged.
        if (address + block_size > address) {
            // The set joins touching blocks and absorbs duplicates: with 16 KiB blocks, 0x8000 and
            // 0xC000 become [0x8000, 0x10000).
            fault_ranges.add(boost::icl::interval_set<u64>::interval_type::right_open(address, address + block_size));
        }
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    {
        std::scoped_lock lock(parsed_mutex);
        for (const auto& interval : fault_ranges) {
            const u64 size = interval.upper() - interval.lower();
            // Merging can grow a range well beyond one block, yet its size must still fit in 32
            // bits.
            ASSERT_MSG(size <= std::numeric_limits<u32>::max(), "Buffer size is too large");
            parsed.push_back({interval.lower(), size});
        }
    }
    fault_ranges.clear();
    // Frees the slot: its next use no longer waits.
    slot_ticks[slot] = 0;
}

// Leaves the list empty, so each range is handed out once. Merging happens within a single parse,
// so ranges from different parses may overlap or repeat.
std::vector<FaultManager::Range> FaultManager::TakeFaultRanges() {
    std::scoped_lock lock(parsed_mutex);
    return std::exchange(parsed, {});
}

} // namespace VideoCore
