/*
 * Replaces one known guest compute shader with host-driven copies. ExecuteShaderHLE matches the
 * program hash, checks the buffer descriptors, turns the guest's list into byte regions and clamps
 * them to the descriptors. GroupRegions splits the regions by the range they span, and each group
 * is offered to MultiCopy, which uploads a table and records one dispatch; if it declines,
 * Runtime::CopyBuffer takes the same regions. The pipeline comes from the runtime, and the region
 * and table vectors are thread-local scratch that is refilled on use.
 */
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "host_shaders/hle_copy.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"

namespace Vulkan {

namespace {

// One entry of the guest's copy list, in elements of the buffers' stride.
struct CopyEntry {
    u32 dst_index;
    u32 src_index;
    // Stored one less than the element count, so 0 still copies one element.
    u32 count_minus_1;
};
// Entries are copied raw from guest memory and the list's stride is compared with this size, so
// the layout must have no padding.
static_assert(sizeof(CopyEntry) == 12);

constexpr u64 kLabelId = 49329;

u64 MergeLimit() {
    // Parsed once, on the first call; later changes to the environment have no effect.
    static const u64 limit = ParseMergeLimit(KwSettings::EnvText(KwSettings::Env::CopyMergeKb));
    return limit;
}

// Bytes a buffer descriptor with a stride reaches: its record count in
// elements.
u64 DescriptorBytes(const AmdGpu::Buffer& buffer) {
    // Widened first, so that a large record count times the stride does not wrap at 32 bits.
    return u64{buffer.num_records} * buffer.stride;
}

} // namespace

u64 ParseMergeLimit(const char* value) {
    if (!value) {
        return 64 * 1024;
    }
    char* end = nullptr;
    // Parsing stops at the first non-digit, so "128x" still gives 128 * 1024 = 131072 bytes.
    const unsigned long long kb = std::strtoull(value, &end, 10);
    if (end == value) {
        return 0;
    }
    return u64{kb} * 1024;
}

// Greedy, in one pass: a group grows while the hull of its source ranges and that of its
// destination ranges, gaps included, both fit the limit. With a limit of 65536 and equal source
// and destination offsets, regions of 4096 bytes at 0 and 61440 span exactly 65536 and share a
// group; one at 65536 would make 69632 and opens the next. The first region is taken untested, so
// one larger than the limit forms its own group.
std::vector<u32> GroupRegions(std::span<const vk::BufferCopy> regions, u64 limit) {
    std::vector<u32> groups;
    std::size_t i = 0;
    while (i < regions.size()) {
        u64 s0 = regions[i].srcOffset, s1 = s0 + regions[i].size;
        u64 d0 = regions[i].dstOffset, d1 = d0 + regions[i].size;
        std::size_t j = i + 1;
        for (; j < regions.size(); ++j) {
            const vk::BufferCopy& r = regions[j];
            const u64 ns0 = std::min(s0, r.srcOffset), ns1 = std::max(s1, r.srcOffset + r.size);
            const u64 nd0 = std::min(d0, r.dstOffset), nd1 = std::max(d1, r.dstOffset + r.size);
            if (ns1 - ns0 > limit || nd1 - nd0 > limit) {
                break;
            }
            s0 = ns0, s1 = ns1, d0 = nd0, d1 = nd1;
        }
        groups.push_back(static_cast<u32>(j - i));
        i = j;
    }
    return groups;
}

std::unique_ptr<HleCopyPipeline> CreateHleCopyPipeline(vk::Device device) {
    auto objects = std::make_unique<HleCopyPipeline>();
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute};
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // Push descriptors need no pool or allocated sets; the flag is required for the
    // pushDescriptorSetKHR call in MultiCopy.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.setBindingCount(static_cast<u32>(bindings.size()));
    set_info.pBindings = bindings.data();
    objects->set_layout = Check(device.createDescriptorSetLayoutUnique(set_info));
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*objects->set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    objects->layout = Check(device.createPipelineLayoutUnique(layout_info));
    objects->pipeline = Check(CreateComputePipeline(device, std::span<const u32>(hle_copy_spv), *objects->layout));
    SetObjectName(device, *objects->pipeline, "copy shader HLE");
    return objects;
}

// Every refusal comes before anything is mapped or recorded, so the caller can pass the same
// regions to another copy path.
bool MultiCopy(HleCopyHost& host, const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
               std::span<const vk::BufferCopy> regions) {
    const u32 n = static_cast<u32>(regions.size());
    if (n <= 7 || KwToggle::Disabled(kToggleHleMultiCopy)) {
        return false;
    }
    for (const vk::BufferCopy& r : regions) {
        // OR-ing merges the low bits, so one test covers all three values: a size of 6 leaves bit
        // 1 set. The table counts in 32-bit words and could not express it.
        if ((r.srcOffset | r.dstOffset | r.size) & 3) {
            return false;
        }
    }
    const auto [smin, smax, dmin, dmax] = Transfer::SpansOf(regions);
    Runtime& runtime = host.GetRuntime();
    Scheduler& scheduler = runtime.GetScheduler();
    const u64 align = std::max<u64>(runtime.GetInstance().GetProperties().limits.minStorageBufferOffsetAlignment, 4);
    // Storage buffer descriptors must start at a multiple of the device's alignment, so the bases
    // round down and the table holds offsets from them. With smin 0x1234 and an alignment of 256,
    // sbase is 0x1200 and a region at smin gets word index 0x34 / 4 = 13.
    const u64 sbase = smin / align * align;
    const u64 dbase = dmin / align * align;
    const HleCopyPipeline& objects = runtime.HleCopy();

    // The table words are per thread and keep their storage.
    thread_local std::vector<u32> table;
    table.resize(u64{n} * 4);
    for (u32 i = 0; i < n; ++i) {
        const vk::BufferCopy& r = regions[i];
        table[i * 4 + 0] = static_cast<u32>((r.srcOffset - sbase) / 4);
        table[i * 4 + 1] = static_cast<u32>((r.dstOffset - dbase) / 4);
        table[i * 4 + 2] = static_cast<u32>(r.size / 4);
        table[i * 4 + 3] = 0;
    }
    const u64 table_size = u64{n} * 16;
    VideoCore::StreamBuffer& stream = host.GetStreamBuffer();
    // The table is bound as a descriptor too, so its offset needs the same alignment.
    const auto [mapped, table_offset] = stream.Map(table_size, align, true);
    ASSERT_MSG(mapped, "Failed to copy {:#x} bytes", table_size);
    std::memcpy(mapped, table.data(), table_size);
    stream.Commit();

    if (TimestampProfiler* profiler = TimestampProfiler::instance_ptr) {
        if (!profiler->HasLabel(kLabelId)) {
            profiler->AddLabel(kLabelId, "copy shader HLE: barrier + dispatch");
        }
        profiler->WriteTimestamp(kLabelId);
    }
    // Vulkan allows no dispatch inside a rendering scope.
    scheduler.EndRendering();
    // Conflicting earlier accesses need their barriers ahead of the dispatch. The checked ranges
    // start at the rounded-down bases, matching what the descriptors bind.
    if (runtime.IsBufferAccessed(src, sbase, smax - sbase, false) ||
        runtime.IsBufferAccessed(dst, dbase, dmax - dbase, true)) {
        runtime.FlushBarriers();
    }
    const vk::DescriptorBufferInfo src_info{src->Handle(), sbase, smax - sbase};
    const vk::DescriptorBufferInfo dst_info{dst->Handle(), dbase, dmax - dbase};
    const vk::DescriptorBufferInfo table_info{stream.Handle(), table_offset, table_size};
    // Everything is captured by value, so the command does not depend on this call's locals; the
    // pointers in infos refer to the captures.
    scheduler.Record([pipeline = *objects.pipeline, layout = *objects.layout, src_info, dst_info, table_info,
                      n](vk::CommandBuffer cmdbuf) {
        const bool full = Scheduler::FullBarriers();
        if (full) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        std::array<vk::WriteDescriptorSet, 3> writes{};
        const std::array<const vk::DescriptorBufferInfo*, 3> infos{&src_info, &dst_info, &table_info};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = vk::DescriptorType::eStorageBuffer;
            writes[i].pBufferInfo = infos[i];
        }
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(n), &n);
        cmdbuf.dispatch(n, 1, 1);
        if (full) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    // Registered after the conflict check above, so that later users of these ranges are checked
    // against this shader's read and write.
    runtime.AccessBuffer(src, sbase, smax - sbase, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(dst, dbase, dmax - dbase, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    return true;
}

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&, const AmdGpu::ComputeProgram& cs_program,
                      HleCopyHost& host) {
    if (info.pgm_hash != kCopyShaderHash) {
        return false;
    }
    if (info.buffers.size() < 3) {
        LOG_WARNING("Render.Vulkan", "ExecuteCopyShaderHLE: {} buffer resources, the copy needs 3",
                    info.buffers.size());
        return false;
    }
    const AmdGpu::Buffer list = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer src = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer dst = info.buffers[2].GetSharp(info);
    // One stride scales both indices and the count, which is why the two buffers must agree on it.
    const u64 stride = src.stride;
    // Strides the replacement cannot take: the game's own shader runs.
    if (src.stride != dst.stride || stride == 0) {
        LOG_WARNING("Render.Vulkan", "ExecuteCopyShaderHLE: source stride {} and destination stride {}",
                    static_cast<u32>(src.stride), static_cast<u32>(dst.stride));
        return false;
    }
    if (list.stride != sizeof(CopyEntry)) {
        LOG_WARNING("Render.Vulkan", "ExecuteCopyShaderHLE: copy list stride {}", static_cast<u32>(list.stride));
        return false;
    }
    // Capped by the list's own records, so a larger dispatch does not read beyond the list.
    const u64 entries = std::min<u64>(cs_program.dim[0], list.num_records);
    if (entries == 0) {
        return true;
    }
    const std::span<const u8> bytes = host.GuestBytes(list.base_address, entries * sizeof(CopyEntry));
    if (bytes.size() < entries * sizeof(CopyEntry)) {
        LOG_WARNING("Render.Vulkan", "ExecuteCopyShaderHLE: copy list at {:#x} is not mapped", u64{list.base_address});
        return false;
    }
    const u64 src_limit = DescriptorBytes(src);
    const u64 dst_limit = DescriptorBytes(dst);
    thread_local std::vector<vk::BufferCopy> regions;
    regions.clear();
    regions.reserve(entries);
    for (u64 i = 0; i < entries; ++i) {
        CopyEntry entry;
        // Guest bytes carry no alignment promise for CopyEntry, hence the memcpy.
        std::memcpy(&entry, bytes.data() + i * sizeof(CopyEntry), sizeof(entry));
        const u64 src_offset = stride * entry.src_index;
        const u64 dst_offset = stride * entry.dst_index;
        // Widened before adding 1: 0xFFFFFFFF becomes 2^32 elements instead of wrapping to 0.
        u64 size = stride * (u64{entry.count_minus_1} + 1);
        // Elements past either descriptor's records are not copied.
        if (src_offset >= src_limit || dst_offset >= dst_limit) {
            continue;
        }
        // With stride 16 and 100 destination records the limit is 1600; an entry of 4 elements at
        // index 98 starts at 1568, so its 64 bytes shrink to 32 if the source has room.
        size = std::min({size, src_limit - src_offset, dst_limit - dst_offset});
        regions.push_back({src_offset, dst_offset, size});
    }
    Runtime& runtime = host.GetRuntime();
    std::size_t first = 0;
    for (const u32 count : GroupRegions(regions, MergeLimit())) {
        const std::span<vk::BufferCopy> group(regions.data() + first, count);
        first += count;
        const auto [s0, s1, d0, d1] = Transfer::SpansOf(group);
        const auto [src_buffer, src_at] = host.ObtainBuffer(src.base_address + s0, s1 - s0, false);
        const auto [dst_buffer, dst_at] = host.ObtainBuffer(dst.base_address + d0, d1 - d0, true);
        for (vk::BufferCopy& r : group) {
            // Offsets change from descriptor-relative to buffer-relative: with s0 = 4096 and
            // src_at = 512, an offset of 4352 becomes 768.
            r.srcOffset = r.srcOffset - s0 + src_at;
            r.dstOffset = r.dstOffset - d0 + dst_at;
        }
        LOG_TRACE("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", s1 - s0, d1 - d0);
        if (!MultiCopy(host, src_buffer, dst_buffer, group)) {
            runtime.CopyBuffer(src_buffer, dst_buffer, group);
        }
    }
    return true;
}

} // namespace Vulkan
