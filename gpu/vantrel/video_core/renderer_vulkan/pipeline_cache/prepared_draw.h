// The record that draw preparation fills for one direct draw ahead of the
// interpreter: the input of the pipeline cache's prepared lookup and of the
// binders.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"

namespace Vulkan {

// One shader stage of a prepared draw: the identities the pipeline cache
// checks and the descriptors the binders take instead of reading them again.
// Every pointer points into the submission's arena.
struct PreparedStage {
    const Shader::Info* info;
    u64 binary_hash;
    u32 hw_stage; // 0 pixel, 1 vertex, 2 geometry, 3 export, 4 hull, 5 local
    u64 shader_address;
    const u32* flat_user_data;
    u32 flat_user_data_count;
    const AmdGpu::Image* images;
    const u64* image_hashes;
    const AmdGpu::Sampler* samplers;
    const AmdGpu::Buffer* buffers;
    u32 image_count;
    u32 sampler_count;
    u32 buffer_count;
};

// The draw's vertex-input state in the form the dynamic vertex-input
// command takes.
struct PreparedVertexInputs {
    struct Range {
        u64 start;
        u64 end;
        friend bool operator==(const Range&, const Range&) = default;
    };
    const vk::VertexInputAttributeDescription2EXT* attributes;
    const vk::VertexInputBindingDescription2EXT* bindings;
    const AmdGpu::Buffer* buffers;
    const u8* range_indices; // one per buffer with a base and a size
    const Range* ranges;
    u32 attribute_count; // also the binding and buffer count
    u32 range_index_count;
    u32 range_count;
    u64 buffers_hash; // XXH3-64 over the buffers, 0 without attributes
};

struct PreparedDraw {
    static constexpr u32 kNotPrepared = 0;
    static constexpr u32 kReady = 1;
    static constexpr u32 kRefused = 2;
    static constexpr u32 kMaxStages = 6;

    // Written last, with release ordering; consumers read it with acquire
    // ordering and use only kReady records.
    std::atomic<u32> state;
    u64 hash; // the register hash right after the draw packet
    GraphicsPipelineKey key;
    u32 stage_count;
    std::array<PreparedStage, kMaxStages> stages;
    PreparedVertexInputs vertex_inputs;
    bool vertex_inputs_valid;
};

} // namespace Vulkan
