// The pipeline records of the persistent cache: one per graphics or compute
// pipeline the game used, so a later run can build it before it is asked
// for. A graphics record carries the key (whose first six values select the
// shader records of its stages) and what the pipeline constructor derived
// from guest state; a compute record carries its key alone.
//
// Graphics record (version 6, kind 0): key image (352), vertex attributes
// (32 x 16 + u64 count), bindings (32 x 12 + count), divisors (32 x 8 +
// count), the 48-byte multisample image, then the tessellation control and
// evaluation words, each as a u64 count and the words; the clip-discard
// fragment words follow as a third such list only when there are any, so
// every other record keeps its size, and readers ignore what they do not
// consume. Compute record (version 6, kind 1): the u64 key. Both end with
// the checksum trailer of the shader records.
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "common/serdes.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

// A vector of at most 32 plain elements, laid out as its 32 slots and then
// its count; the record stores it as that image.
template <typename T>
struct FixedVector {
    static constexpr u64 Capacity = 32;
    std::array<T, Capacity> slots{};
    u64 count = 0;

    bool push_back(const T& value) {
        if (count == Capacity) {
            return false;
        }
        slots[count++] = value;
        return true;
    }
    u64 size() const { return count; }
    bool empty() const { return count == 0; }
    void clear() { count = 0; }
    const T* data() const { return slots.data(); }
    const T* begin() const { return slots.data(); }
    const T* end() const { return slots.data() + count; }
    const T& operator[](u64 index) const { return slots[index]; }
    T& operator[](u64 index) { return slots[index]; }
};

// What the graphics pipeline constructor derives from guest state and needs
// again to rebuild the pipeline without it; the graphics pipeline's
// SerializationSupport.
struct GraphicsPipelineSupport {
    FixedVector<vk::VertexInputAttributeDescription> vertex_attributes;
    FixedVector<vk::VertexInputBindingDescription> vertex_bindings;
    FixedVector<vk::VertexInputBindingDivisorDescription> binding_divisors;
    // Its next-structure and sample-mask pointers are always null.
    vk::PipelineMultisampleStateCreateInfo multisample_state{};
    // Generated shaders: rect- or quad-list control, pass-through evaluation,
    // clip-distance discard fragment; empty when the pipeline needs none.
    std::vector<u32> tess_control_spirv;
    std::vector<u32> tess_eval_spirv;
    std::vector<u32> discard_fragment_spirv;
};
static_assert(sizeof(FixedVector<vk::VertexInputAttributeDescription>) == 520);
static_assert(sizeof(FixedVector<vk::VertexInputBindingDescription>) == 392);
static_assert(sizeof(FixedVector<vk::VertexInputBindingDivisorDescription>) == 264);
static_assert(sizeof(vk::PipelineMultisampleStateCreateInfo) == 48);
static_assert(std::is_trivially_copyable_v<vk::VertexInputAttributeDescription> &&
              std::is_trivially_copyable_v<vk::PipelineMultisampleStateCreateInfo>);

// What a compute record carries after its key: nothing. The compute
// pipeline's SerializationSupport.
struct ComputePipelineSupport {};

namespace PipelineRecord {

inline constexpr u32 Version = 6;
inline constexpr u32 KindGraphics = 0;
inline constexpr u32 KindCompute = 1;
// Fixed part of a graphics record: header, key, support images, the two
// word counts and the trailer.
inline constexpr u64 GraphicsRecordSize = 1608;

// "g_{:#018x}" of the key's XXH3-64 hash; "c_{:#018x}" of the compute key.
std::string GraphicsName(u64 key_hash);
std::string ComputeName(const ComputePipelineKey& key);

void SerializeKey(const GraphicsPipelineKey& key, Serialization::Writer& writer);
[[nodiscard]] bool DeserializeKey(GraphicsPipelineKey& key, Serialization::Reader& reader);
void SerializeKey(const ComputePipelineKey& key, Serialization::Writer& writer);
[[nodiscard]] bool DeserializeKey(ComputePipelineKey& key, Serialization::Reader& reader);

void SerializeSupport(const GraphicsPipelineSupport& support, Serialization::Writer& writer);
// Into a support whose word lists are empty. False for a cut record, a
// vector count above 32 or a multisample image of another structure type;
// the pointers of the multisample image are never taken from the file.
[[nodiscard]] bool DeserializeSupport(GraphicsPipelineSupport& support, Serialization::Reader& reader);

// Sealed records.
std::vector<u8> BuildGraphics(const GraphicsPipelineKey& key, const GraphicsPipelineSupport& support);
std::vector<u8> BuildCompute(const ComputePipelineKey& key);

// True when a device whose framebuffers take sample_counts (colour, depth
// and stencil alike) can build the graphics record as a fresh build would:
// sample counts in their domains, a polygon mode the translation knows, a
// rasterisation sample count of one bit and the one a fresh build computes,
// and header-valid words for every generated stage the key's primitive and
// stages plan.
[[nodiscard]] bool AcceptsValues(const GraphicsPipelineKey& key, const GraphicsPipelineSupport& support,
                                 vk::SampleCountFlags sample_counts);

// A pipeline record as its readers take it.
struct Parsed {
    bool is_compute = false;
    GraphicsPipelineKey graphics_key{};
    ComputePipelineKey compute_key{};
    GraphicsPipelineSupport support;
};
// The whole record of the file `name` (without extension): its trailer,
// version, kind (any but graphics is compute), key and support, then the
// values of a graphics record. Another version is refused silently (an
// older one counted); a damaged record prints "Pipeline record {name}
// damaged; skipped as stale", refused values "Pipeline record {name} holds
// values this device does not accept; skipped as stale".
// True, after a line and queueing its removal, when the record named name
// holds another record's content (a copy made on disk).
bool DropMisnamed(Storage::DataBase& store, const std::string& name, const Parsed& record);

[[nodiscard]] bool Read(const std::string& name, std::vector<u8>&& bytes, vk::SampleCountFlags sample_counts,
                        Parsed& out);

} // namespace PipelineRecord

// Queue the record for saving while the blob store is open; nothing otherwise.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash, const GraphicsPipelineSupport& support);
void RegisterPipelineData(const ComputePipelineKey& key, const ComputePipelineSupport& support);

} // namespace Vulkan
