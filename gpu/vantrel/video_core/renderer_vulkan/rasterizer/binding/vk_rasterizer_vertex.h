// Vertex and index buffers of a draw: the vertex inputs (prepared ahead or
// read from the pipeline's fetch shader), the guest ranges they cover merged
// so that interleaved streams are obtained once, the per-binding handles,
// offsets, sizes and strides, and the index-buffer binding. Resolve fills
// these records; emit records the Vulkan commands from them.
#pragma once

#include <array>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct Regs;
}

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

struct PreparedVertexInputs;

inline constexpr u32 kMaxVertexBindings = 32;

template <typename T>
using VertexSlots = boost::container::static_vector<T, kMaxVertexBindings>;

// A guest range [start, end) that one or more V#s lie in.
struct VertexRange {
    u64 start = 0;
    u64 end = 0;
};

// The vertex inputs of one draw: descriptions in the dynamic-input forms and
// the guest V# list, one per fetch attribute. Prepared records also carry the
// merged ranges, each V#'s range index and the XXH3-64 of the V# list.
struct VertexInputRecord {
    VertexSlots<vk::VertexInputAttributeDescription2EXT> attributes;
    VertexSlots<vk::VertexInputBindingDescription2EXT> bindings;
    VertexSlots<AmdGpu::Buffer> guest_buffers;
    std::array<u8, kMaxVertexBindings> range_indices{};
    VertexSlots<VertexRange> ranges;
    u64 hash = 0;
    bool prepared = false;
};

// The rasterizer's form of a draw preparation's vertex inputs: each V#'s
// range index at its own slot (0 for V#s without a base or a size).
VertexInputRecord PreparedVertexRecord(const PreparedVertexInputs& prepared);

// A merged range after it was obtained: the mapped part ends at
// clamped_end (start + the clamped size).
struct ObtainedRange {
    VertexRange range;
    u64 clamped_end = 0;
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
};

// The resolved vertex-buffer bindings, binding i for V# i.
struct VertexBindings {
    std::array<vk::Buffer, kMaxVertexBindings> handles{};
    std::array<vk::DeviceSize, kMaxVertexBindings> offsets{};
    std::array<vk::DeviceSize, kMaxVertexBindings> sizes{};
    std::array<vk::DeviceSize, kMaxVertexBindings> strides{};
    u32 count = 0;
};

struct IndexBinding {
    vk::Buffer handle{};
    u64 offset = 0;
    u32 type = 0; // 0: 16-bit indices, 1: 32-bit (the Vulkan index type value)
};

// Bytes a V# covers: records times stride, or the records alone at stride 0.
[[nodiscard]] inline u64 VertexBufferSize(const AmdGpu::Buffer& vsharp) { return vsharp.GetSize(); }

// The ranges of the non-empty V#s, sorted by start, with overlapping and
// touching ranges merged.
[[nodiscard]] VertexSlots<VertexRange> MergeVertexRanges(std::span<const AmdGpu::Buffer> guest_buffers);

// The index of the first range holding `base`, or the count when none does.
[[nodiscard]] u32 FindVertexRange(std::span<const VertexRange> ranges, u64 base);

// Whether a draw takes its vertex inputs from the prepared record.
struct PreparedInputsUse {
    bool prepared_present = false;
    bool dynamic_vertex_input = false;
    u32 pipeline_attributes = 0; // 0: the pipeline has no fetch attributes
    u32 prepared_attributes = 0;
    u32 capture_state = 0;
    u64 disabled_optimizations = 0;
};
[[nodiscard]] bool UsePreparedVertexInputs(const PreparedInputsUse& use);

// Bit 12 of runtime_disabled_optimizations: prepared descriptors are not used.
inline constexpr u64 kDisablePreparedDescriptors = u64{1} << 12;

// The index buffer the registers name, for a draw starting at index `first`.
struct IndexRange {
    u64 address = 0;
    u64 size = 0;
    u32 index_size = 2;
    u32 type = 0;
};
[[nodiscard]] IndexRange IndexRangeOf(const AmdGpu::Regs& regs, u32 first, u32 count);

// The packed form the recorded vertex commands decode.
struct VertexEmitCounts {
    u32 attributes = 0;
    u32 bindings = 0;
    u32 descriptions = 0;
    u32 dynamic = 0;
};

} // namespace Vulkan
