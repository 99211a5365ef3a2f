/*
 * Turns pipeline keys and their support state into byte records and saves them in the process-wide
 * store under names made from the key. A record holds the version, the kind and the key, followed
 * for graphics by the support state. The readers take the fields back in exactly the order the
 * writers put them, so a change on one side needs the same change on the other. Registration does
 * nothing while the store is not opened.
 */
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

#include <fmt/format.h>

#include "common/singleton.h"
#include "video_core/cache_storage.h"

namespace Vulkan {
namespace {

using Serialization::Reader;
using Serialization::Writer;

// VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO.
constexpr u32 MultisampleStructureType = 24;
static_assert(static_cast<u32>(vk::StructureType::ePipelineMultisampleStateCreateInfo) == MultisampleStructureType);

// Writes the whole slot array and then the count, so the slots past the count are stored too and
// the reader needs no length before it reads them.
template <typename T>
void WriteFixed(const FixedVector<T>& vector, Writer& writer) {
    writer.Write(vector.slots);
    writer.Write(vector.count);
}

// A count equal to the capacity is accepted and a larger one fails the read, because later loops
// over the vector would run past its slots.
template <typename T>
bool ReadFixed(FixedVector<T>& vector, Reader& reader) {
    return reader.Read(vector.slots) && reader.Read(vector.count) && vector.count <= FixedVector<T>::Capacity;
}

Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

} // namespace

namespace PipelineRecord {

// The width of 18 includes the 0x prefix, so names always carry 16 digits: 0x1f gives
// g_0x000000000000001f.
std::string GraphicsName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

std::string ComputeName(const ComputePipelineKey& key) {
    return fmt::format("c_{:#018x}", key.value);
}

void SerializeKey(const GraphicsPipelineKey& key, Writer& writer) {
    writer.Write(key);
}

bool DeserializeKey(GraphicsPipelineKey& key, Reader& reader) {
    return reader.Read(key);
}

void SerializeKey(const ComputePipelineKey& key, Writer& writer) {
    writer.Write(key.value);
}

bool DeserializeKey(ComputePipelineKey& key, Reader& reader) {
    return reader.Read(key.value);
}

void SerializeSupport(const GraphicsPipelineSupport& support, Writer& writer) {
    WriteFixed(support.vertex_attributes, writer);
    WriteFixed(support.vertex_bindings, writer);
    WriteFixed(support.binding_divisors, writer);
    // Host pointers mean nothing in another process.
    vk::PipelineMultisampleStateCreateInfo multisample = support.multisample_state;
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
    writer.Write(multisample);
    writer.WriteList(std::span<const u32>{support.tess_control_spirv});
    writer.WriteList(std::span<const u32>{support.tess_eval_spirv});
    // This list is optional and has to stay last: the reader tells whether it is there only by the
    // bytes that remain.
    if (!support.discard_fragment_spirv.empty()) {
        writer.WriteList(std::span<const u32>{support.discard_fragment_spirv});
    }
}

bool DeserializeSupport(GraphicsPipelineSupport& support, Reader& reader) {
    if (!ReadFixed(support.vertex_attributes, reader) || !ReadFixed(support.vertex_bindings, reader) ||
        !ReadFixed(support.binding_divisors, reader) || !reader.Read(support.multisample_state)) {
        return false;
    }
    // The pointers are cleared on reading too, so that no address from the stored bytes reaches
    // the driver.
    support.multisample_state.pNext = nullptr;
    support.multisample_state.pSampleMask = nullptr;
    // The structure type doubles as a check that the bytes read so far were in step with the
    // layout.
    if (static_cast<u32>(support.multisample_state.sType) != MultisampleStructureType) {
        return false;
    }
    if (!reader.ReadList<u32>(support.tess_control_spirv) || !reader.ReadList<u32>(support.tess_eval_spirv)) {
        return false;
    }
    // With fewer than eight bytes left the record ends without the optional list, which is valid
    // and leaves the field as it was.
    if (reader.Remaining() >= sizeof(u64)) {
        return reader.ReadList<u32>(support.discard_fragment_spirv);
    }
    return true;
}

std::vector<u8> BuildGraphics(const GraphicsPipelineKey& key, const GraphicsPipelineSupport& support) {
    Serialization::Archive archive;
    Writer writer{archive};
    writer.Write(Version);
    writer.Write(KindGraphics);
    SerializeKey(key, writer);
    SerializeSupport(support, writer);
    return std::move(archive.bytes);
}

std::vector<u8> BuildCompute(const ComputePipelineKey& key) {
    Serialization::Archive archive;
    Writer writer{archive};
    writer.Write(Version);
    writer.Write(KindCompute);
    SerializeKey(key, writer);
    return std::move(archive.bytes);
}

} // namespace PipelineRecord

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash, const GraphicsPipelineSupport& support) {
    Storage::DataBase& store = Store();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineData, PipelineRecord::GraphicsName(key_hash),
               PipelineRecord::BuildGraphics(key, support));
}

void RegisterPipelineData(const ComputePipelineKey& key, const ComputePipeline::SerializationSupport&) {
    Storage::DataBase& store = Store();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineData, PipelineRecord::ComputeName(key), PipelineRecord::BuildCompute(key));
}

} // namespace Vulkan
