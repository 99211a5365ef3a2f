// Tiling and detiling dispatches: pipelines per key, parameter blocks in
// uniform memory, push descriptors.
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {
namespace {

// Moves image levels between the guest's tiled layout and a linear one with compute dispatches.
// Detiling and tiling share one path: GetTilingPipeline finds or builds the pipeline, then
// DispatchLevels sizes each level with GroupsOfLevel, uploads its parameter block and records the
// dispatch. The tiled buffer sits at binding 0 and the linear one at binding 1 in both directions;
// a specialisation constant sets the direction. Barriers are tracked by the runtime, so pending
// ones are flushed before the dispatches and the written range is announced after them.
constexpr u32 kMicroConstants = 4;
// Equals the number of 4-byte members of TilingConstants; a member added there needs this count
// raised too.
constexpr u32 kMacroConstants = 12;

} // namespace

// Covers the same four fields that operator== compares, so equal keys hash alike.
std::size_t TileManager::TilingKey::Hash::operator()(const TilingKey& key) const noexcept {
    std::size_t seed = 0;
    const auto combine = [&seed](u64 value) {
        // The shifted seed makes the result depend on order; with a plain xor, equal values in two
        // fields would cancel out.
        seed ^= std::hash<u64>{}(value) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    combine(static_cast<u32>(key.tile_mode));
    combine(key.num_bits);
    combine(key.num_samples);
    combine(key.is_tiler);
    return seed;
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, TilingRuntime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_} {
    const vk::Device device = instance.GetDevice();
    // Numbers and types must match the three writes in RecordTilingDispatch and the bindings the
    // shaders declare.
    const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    vk::DescriptorSetLayoutCreateInfo layout_ci{};
    // Push descriptors are written straight into the command buffer, so there is no pool to size
    // and no set to keep alive until the GPU is done.
    layout_ci.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    layout_ci.bindingCount = static_cast<u32>(bindings.size());
    layout_ci.pBindings = bindings.data();
    desc_layout = Vulkan::Check<"create descriptor set layout">(device.createDescriptorSetLayoutUnique(layout_ci));

    vk::PipelineLayoutCreateInfo pipeline_layout_ci{};
    pipeline_layout_ci.setLayoutCount = 1;
    pipeline_layout_ci.pSetLayouts = &*desc_layout;
    pipeline_layout = Vulkan::Check<"create pipeline layout">(device.createPipelineLayoutUnique(pipeline_layout_ci));
}

// Nothing here waits for the GPU, so submitted tiling dispatches must have finished before
// destruction.
TileManager::~TileManager() {
    // Pipelines first, then the pipeline layout, then the set layout.
    pipelines.clear();
    pipeline_layout.reset();
    desc_layout.reset();
}

// Derives the dispatch size from the level's pitch, height and byte size. A 32-bit level of pitch
// 1920, height 1088 and 8355840 bytes has 240 runs per row, so x is 4, y is 1088 and z is 1; six
// such layers give z = 6.
TileManager::LevelGroups TileManager::GroupsOfLevel(const ImageInfo& info, u32 level) {
    const u32 bytes = info.num_bits / 8;
    const TilingInfo params = MakeTilingInfo(info, level + 1);
    // An empty result has a Count() of zero, which makes DispatchLevels skip the level. This check
    // and the next also keep the divisions below from dividing by zero.
    if (bytes == 0 || level >= params.num_mips) {
        return {};
    }
    const TilingInfo::MipInfo& mip = params.mips[level];
    if (mip.pitch == 0 || mip.height == 0) {
        return {};
    }
    const u32 run = RunElements(info.num_bits);
    // The byte size spans all layers, so this counts the rows of every slice together; dividing by
    // the height then yields the slices. Both steps round up, so a partial row or slice still gets
    // a group.
    const u64 rows = (mip.size / bytes + mip.pitch - 1) / mip.pitch;
    // Rounds up twice, to whole runs and then to groups of 64 runs: a 96-bit row of 100 elements
    // is 100 runs and takes 2 groups.
    return {((mip.pitch + run - 1) / run + 63) / 64, mip.height, static_cast<u32>((rows + mip.height - 1) / mip.height)};
}

u64 TileManager::NumGroups(const ImageInfo& info, u32 num_mips) {
    u64 groups = 0;
    for (u32 level = 0; level < num_mips; ++level) {
        groups += GroupsOfLevel(info, level).Count();
    }
    return groups;
}

// Gives 48 bytes for macro and 16 for micro tiling, the same as spec.dataSize in
// GetTilingPipeline.
u32 TileManager::SpecializationSize(const ImageInfo& info) {
    return (UsesMacroTiling(info) ? kMacroConstants : kMicroConstants) * 4;
}

// Builds the pipeline on a miss and keeps it until the manager is destroyed. The constants come
// from the first description seen with a key and serve all later ones, so whatever changes them
// must be part of the key.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{info.tile_mode, info.num_bits, info.num_samples, is_tiler};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return *it->second;
    }
    const TilingConstants constants = MakeTilingConstants(info, is_tiler);
    const bool macro = UsesMacroTiling(info);
    const u32 num_constants = macro ? kMacroConstants : kMicroConstants;
    std::array<vk::SpecializationMapEntry, kMacroConstants> entries{};
    for (u32 i = 0; i < num_constants; ++i) {
        // Constant id i is read from byte i * 4, which ties the ids to the member order of
        // TilingConstants: is_tiler, the fourth member, is id 3 at byte 12.
        entries[i] = vk::SpecializationMapEntry{i, i * 4, 4};
    }
    vk::SpecializationInfo spec{};
    spec.mapEntryCount = num_constants;
    spec.pMapEntries = entries.data();
    spec.dataSize = num_constants * 4;
    // The specialisation info only points at entries and constants, so both must live until the
    // pipeline has been created.
    spec.pData = &constants;

    const std::span<const u32> code = TilingShaderModule(macro, info.num_bits);
    if (code.empty()) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.num_bits);
    }
    const vk::Device device = instance.GetDevice();
    const std::string name =
        fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode), info.num_bits, is_tiler ? "tiler" : "detiler");
    LOG_INFO("Render.Vulkan", "Creating tiling pipeline {}", name);
    auto [result, pipeline] = Vulkan::CreateComputePipeline(device, code, *pipeline_layout, &spec, name);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}", vk::to_string(result));
    Vulkan::SetObjectName(device, *pipeline, "{}", name);
    // The map owns the pipeline; callers get the plain handle, which stays valid when the map
    // grows.
    const auto [it, inserted] = pipelines.try_emplace(key, std::move(pipeline));
    return *it->second;
}

BufferRange TileManager::UploadParams(const ImageInfo& info, u32 num_mips) {
    const TilingInfo params = MakeTilingInfo(info, num_mips);
    std::array<u8, sizeof(TilingInfo)> bytes{};
    std::memcpy(bytes.data(), &params, sizeof(params));
    const BufferRange range = runtime.UploadUniform(bytes);
    // The runtime reports exhausted uniform space as a null buffer, which is caught here before it
    // reaches a descriptor.
    ASSERT_MSG(range.buffer, "Failed to copy {:#x} bytes", sizeof(TilingInfo));
    return range;
}

// A linear image records nothing and hands back its input range. Otherwise the result is scratch
// memory as large as the guest data. Only the write to it is announced here; the caller announces
// the read of in_buffer.
BufferRange TileManager::DetileImage(vk::Buffer in_buffer, u64 in_offset, const ImageInfo& info) {
    if (!info.props.is_tiled) {
        return {in_buffer, in_offset, info.guest_size};
    }
    const BufferRange staging = runtime.RequestStaging(info.guest_size);
    // Vulkan does not allow a dispatch inside a rendering instance, so an open one has to end
    // first.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    DispatchLevels(GetTilingPipeline(info, false), info, info.levels, {in_buffer, in_offset, info.guest_size},
                   {staging.buffer, staging.offset, info.guest_size});
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    return {staging.buffer, staging.offset, info.guest_size};
}

// A linear image is copied straight to the output, a tiled one first to scratch memory and then
// through the tiling shader. The copies keep their shifted offsets afterwards: a level at 0x4000
// with a base of 0x100000 ends up at 0x104000.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies, vk::Buffer out_buffer,
                            u64 out_offset) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled) {
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += out_offset;
        }
        runtime.DownloadImage(image, out_buffer, copies);
        return;
    }
    const BufferRange staging = runtime.RequestStaging(info.guest_size);
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging.offset;
    }
    runtime.DownloadImage(image, staging.buffer, copies);
    // The number of copies becomes the number of levels tiled, counted from level 0, so the copies
    // must cover the levels from the base without gaps.
    TileLinear(staging, info, static_cast<u32>(copies.size()), out_buffer, out_offset);
}

void TileManager::TileLinear(const BufferRange& linear, const ImageInfo& info, u32 num_mips, vk::Buffer out_buffer,
                             u64 out_offset) {
    runtime.FlushBarriers();
    DispatchLevels(GetTilingPipeline(info, true), info, num_mips, {out_buffer, out_offset, info.guest_size},
                   {linear.buffer, linear.offset, info.guest_size});
    runtime.AccessBuffer(out_buffer, out_offset, info.guest_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

// Both descriptors span the whole image for each dispatch; only the parameter block and group
// counts tell the levels apart. Passing level + 1 makes the wanted level the last one described.
void TileManager::DispatchLevels(vk::Pipeline pipeline, const ImageInfo& info, u32 num_mips,
                                 const vk::DescriptorBufferInfo& tiled, const vk::DescriptorBufferInfo& linear) {
    for (u32 level = 0; level < num_mips; ++level) {
        const LevelGroups groups = GroupsOfLevel(info, level);
        if (groups.Count() == 0) {
            continue;
        }
        const BufferRange params = UploadParams(info, level + 1);
        RecordTilingDispatch(pipeline, tiled, linear, {params.buffer, params.offset, sizeof(TilingInfo)}, groups);
    }
}

void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, LevelGroups groups) {
    const vk::PipelineLayout layout = *pipeline_layout;
    // A row's groups (at most 16384 / 64) and a level's rows and slices (at
    // most 16384 and 8192) stay within the 65535 every device allows.
    const u32 groups_x = groups.x;
    const u32 groups_y = groups.y;
    const u32 groups_z = groups.z;
    const auto& limits = instance.GetProperties().limits.maxComputeWorkGroupCount;
    ASSERT_MSG(groups_x <= limits[0] && groups_y <= limits[1] && groups_z <= limits[2],
               "Tiling dispatch of {}x{}x{} groups exceeds the device", groups_x, groups_y, groups_z);
    // Captures by value because the descriptor infos are temporaries of the callers, and the
    // commands may run after those have returned.
    scheduler.Record([layout, pipeline, tiled, linear, params, groups_x, groups_y, groups_z](vk::CommandBuffer cmdbuf) {
        const bool full_barriers = Vulkan::Scheduler::FullBarriers();
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // The writes point at the lambda's own copies, which need to live only until the push call
        // returns.
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &tiled},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &linear},
            {{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &params},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.dispatch(groups_x, groups_y, groups_z);
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
}

} // namespace VideoCore
