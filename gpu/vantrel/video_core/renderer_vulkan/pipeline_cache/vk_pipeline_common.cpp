/*
 * Names shaders, joins those names into a pipeline's debug string, and binds set 0 for draws and
 * dispatches by recording commands on the scheduler. BindResources records the push constants
 * first, then takes one of three routes: a queued push through PushQueued, an immediate push of
 * the caller's own writes, or a committed set that is updated on the device and then bound. A
 * command that runs later must carry its data with it, so PushQueued packs the writes and their
 * info arrays into one payload. Encode replaces the pointers in it with offsets, and Decode undoes
 * that when the command runs.
 */
#include <fmt/format.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr std::array<const char*, 7> kStageNames{"fs", "vs", "gs", "es", "hs", "ls", "cs"};

// Pointers inside a queued payload are stored as offset + 1 from its start
// and turned back into addresses when the command runs from the chunk.
template <typename T>
T* Encode(std::size_t offset) {
    // The added 1 keeps an array at offset 0 distinct from a null pointer, which continues to mean
    // that the write has no such array.
    return reinterpret_cast<T*>(offset + 1);
}

template <typename T>
T* Decode(T* encoded, u8* base) {
    return encoded == nullptr ? nullptr : reinterpret_cast<T*>(base + (reinterpret_cast<std::uintptr_t>(encoded) - 1));
}

std::size_t AlignUp8(std::size_t value) {
    // Adding 7 and clearing the low three bits rounds up: 65 becomes 72, while 64 stays 64.
    return (value + 7) & ~std::size_t{7};
}

} // namespace

std::string GetShaderName(Shader::HwStage stage, u64 hash) {
    const u32 index = u32(stage);
    return fmt::format("{}_{:#018x}", index < kStageNames.size() ? kStageNames[index] : "??", hash);
}

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorSetSource& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_}, is_compute{is_compute_} {}

Pipeline::~Pipeline() = default;

std::string Pipeline::GetDebugString() const {
    std::string result;
    for (const Shader::Info* stage : stages) {
        if (stage == nullptr) {
            continue;
        }
        const std::string name = GetShaderName(stage->stage, stage->pgm_hash);
        result = result.empty() ? name : fmt::format("{},{}", result, name);
    }
    return result;
}

void Pipeline::RecordWaveSizes() const {
    DeviceWaveStats source{instance};
    if (!source.Enabled()) {
        return;
    }
    // Dumps are written only with shader information.
    const std::filesystem::path shader_dir =
        source.HasShaderInfo() ? Common::FS::GetUserPath(Common::FS::PathType::Shader) : std::filesystem::path{};
    // The qualifier is needed: inside the class the plain name finds this member function first,
    // which hides the namespace function of the same name.
    Vulkan::RecordWaveSizes(source, *pipeline, is_compute, WaveSizeHistogram::Get(), WaveSizeHistogram::Mutex(),
                            shader_dir);
}

void Pipeline::BindResources(std::vector<vk::WriteDescriptorSet>& set_writes,
                             const PushConstantBlock& push_data) const {
    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::ShaderStageFlags push_stages = PushStages();
    const vk::PipelineBindPoint bind_point = BindPoint();
    // The lambda captures the block by value, so the queued command owns its 128 bytes and the
    // caller may overwrite its block at once.
    scheduler.Record([layout, push_stages, push_data](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushConstants(layout, push_stages, 0, kPushConstantSize, push_data.data());
    });
    // Without writes the push constants are still recorded, but whatever is bound at set 0 stays
    // as it is.
    if (set_writes.empty()) {
        return;
    }

    if (uses_push_descriptors) {
        // When these conditions hold, the command may run after this function has returned, and a
        // captured reference to set_writes would dangle. PushQueued copies the data for that case.
        const bool queued = scheduler.UsesRecorder() && !scheduler.DirectMode() &&
                            (KwToggle::Mask() & kToggleRecorderThread) == 0;
        if (queued) {
            PushQueued(set_writes);
            return;
        }
        // Runs at once (after a sync when the recorder was just switched
        // off), so the caller's own writes can be used as they are.
        scheduler.Record([&set_writes, bind_point, layout](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, set_writes);
        });
        return;
    }

    // The device update happens now and only the bind is recorded. That order works because Commit
    // hands out a set that no queued or executing command uses.
    const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
    for (vk::WriteDescriptorSet& write : set_writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(set_writes, {});
    scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
    });
}

void Pipeline::PushQueued(const std::vector<vk::WriteDescriptorSet>& set_writes) const {
    // One payload: the writes, then each write's info arrays, each 8-byte
    // aligned, so that one room check covers the copies and the command.
    const std::size_t n = set_writes.size();
    // This pass must add up sizes with the same order, alignment and skip rules as the copying
    // pass below, or the copies would overrun the payload. With 64-byte writes, one write with a
    // single 24-byte buffer info needs 64 + 24 = 88 bytes, which is 11 words.
    std::size_t size = n * sizeof(vk::WriteDescriptorSet);
    for (const vk::WriteDescriptorSet& write : set_writes) {
        if (write.descriptorCount == 0) {
            continue;
        }
        if (write.pBufferInfo != nullptr) {
            size = AlignUp8(size) + write.descriptorCount * sizeof(vk::DescriptorBufferInfo);
        }
        if (write.pImageInfo != nullptr) {
            size = AlignUp8(size) + write.descriptorCount * sizeof(vk::DescriptorImageInfo);
        }
        if (write.pTexelBufferView != nullptr) {
            size = AlignUp8(size) + write.descriptorCount * sizeof(vk::BufferView);
        }
    }
    // Allocating in u64 words gives the 8-byte alignment that the pointers and handles in the
    // payload need.
    std::vector<u64> payload((size + 7) / 8);
    u8* const base = reinterpret_cast<u8*>(payload.data());
    auto* const writes = reinterpret_cast<vk::WriteDescriptorSet*>(base);
    std::size_t at = n * sizeof(vk::WriteDescriptorSet);
    const auto copy = [&](const void* source, std::size_t bytes) {
        at = AlignUp8(at);
        const std::size_t offset = at;
        std::memcpy(base + offset, source, bytes);
        at += bytes;
        return offset;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // The pointers are changed in a local copy, so the caller's writes stay intact. In the
        // one-buffer example the info array lands at offset 64 and the pointer is stored as 65.
        vk::WriteDescriptorSet write = set_writes[i];
        const u32 count = write.descriptorCount;
        write.pBufferInfo = count && write.pBufferInfo
                                ? Encode<const vk::DescriptorBufferInfo>(
                                      copy(write.pBufferInfo, count * sizeof(vk::DescriptorBufferInfo)))
                                : nullptr;
        write.pImageInfo = count && write.pImageInfo
                               ? Encode<const vk::DescriptorImageInfo>(
                                     copy(write.pImageInfo, count * sizeof(vk::DescriptorImageInfo)))
                               : nullptr;
        write.pTexelBufferView =
            count && write.pTexelBufferView
                ? Encode<const vk::BufferView>(copy(write.pTexelBufferView, count * sizeof(vk::BufferView)))
                : nullptr;
        std::memcpy(static_cast<void*>(&writes[i]), &write, sizeof(write));
    }

    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::PipelineBindPoint bind_point = BindPoint();
    // Offsets are used because the command receives its data at another address than this local
    // vector, which is gone by then. The lambda therefore captures only handles and the count, and
    // finds the arrays relative to the data it is given.
    scheduler.RecordWithData<u64>(payload, [bind_point, layout, n](vk::CommandBuffer cmdbuf,
                                                                    std::span<const u64> data) {
        // The chunk's copy is executed once; its pointers are rebased in place.
        u8* const copied = reinterpret_cast<u8*>(const_cast<u64*>(data.data()));
        auto* const copied_writes = reinterpret_cast<vk::WriteDescriptorSet*>(copied);
        for (std::size_t i = 0; i < n; ++i) {
            vk::WriteDescriptorSet& write = copied_writes[i];
            write.pBufferInfo = Decode(write.pBufferInfo, copied);
            write.pImageInfo = Decode(write.pImageInfo, copied);
            write.pTexelBufferView = Decode(write.pTexelBufferView, copied);
        }
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, u32(n), copied_writes);
    });
}

} // namespace Vulkan
