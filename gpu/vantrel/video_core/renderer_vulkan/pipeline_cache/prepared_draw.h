// The record that draw preparation fills for one direct draw ahead of the
// interpreter, and the walk over a submission's top-level packets that Build,
// the scanner and the workers share.
#pragma once

#include <array>
#include <atomic>
#include <span>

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

namespace AmdGpu {

// The direct draws that get a prepared record: DrawIndex2, DrawIndexAuto,
// DrawIndexOffset2. Indirect and multi-draw packets get none.
constexpr bool IsPreparedDrawOpcode(u32 opcode) { return opcode == 0x27 || opcode == 0x2D || opcode == 0x35; }

// Calls fn(rest, opcode) for each type-3 packet of the top-level words,
// `rest` running from its header to the end of the words. Type-2 fillers are
// skipped; a type-0 or type-1 header, or a packet running past the end, ends
// the walk. A body is ((count field) + 1) mod 0x4000 dwords, so a count of
// 0x3FFF makes a one-word packet. Indirect buffers are not followed.
template <typename Fn>
void WalkTopLevelPackets(std::span<const u32> words, Fn&& fn) {
    std::size_t i = 0;
    while (i < words.size()) {
        const u32 header = words[i];
        const u32 type = header >> 30;
        if (type == 2) {
            ++i;
            continue;
        }
        if (type != 3) {
            return;
        }
        const std::size_t body = (((header >> 16) & 0x3FFF) + 1) & 0x3FFF;
        if (i + 1 + body > words.size()) {
            return;
        }
        fn(words.subspan(i), (header >> 8) & 0xFF);
        i += 1 + body;
    }
}

} // namespace AmdGpu
