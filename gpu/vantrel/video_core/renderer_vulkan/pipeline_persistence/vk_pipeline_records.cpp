/*
 * Turns pipeline keys and their support data into sealed records for the blob store and reads them
 * back. RegisterPipelineData builds a record as version, kind, key and support, seals it and saves
 * it under a name made from the key. Read goes the other way and stops at the first part that
 * fails: version, checksum, parsing, then the values this device accepts. DropMisnamed works on
 * what Read has parsed. The serializing and deserializing functions must keep the same field
 * order, and since Read parses one version only, a change of layout needs a new Version.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_stage_plan.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_validation.h"

namespace Vulkan {
namespace {

using Serialization::Reader;
using Serialization::Writer;

// VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO.
constexpr u32 MultisampleStructureType = 24;
// DeserializeSupport compares the saved structure type with this number, so the build stops if the
// Vulkan headers disagree.
static_assert(static_cast<u32>(vk::StructureType::ePipelineMultisampleStateCreateInfo) == MultisampleStructureType);

// Writes all slots, used or not, and then the count, so this part of a record has the same size
// whatever the count is.
template <typename T>
void WriteFixed(const FixedVector<T>& vector, Writer& writer) {
    writer.Write(vector.slots);
    writer.Write(vector.count);
}

template <typename T>
bool ReadFixed(FixedVector<T>& vector, Reader& reader) {
    // The count comes from disk and later bounds loops and spans over the slots, so one above the
    // capacity is refused here; a full vector passes.
    return reader.Read(vector.slots) && reader.Read(vector.count) && vector.count <= FixedVector<T>::Capacity;
}

// The sample counts the translation takes (0 only where it reads as one).
bool SampleCountInDomain(u32 samples, bool zero_allowed) {
    return (zero_allowed && samples == 0) || samples == 1 || samples == 2 || samples == 4 || samples == 8 ||
           samples == 16;
}

// A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 6 & 5 is 4 and
// fails. Zero would pass that test too, so it is excluded on its own.
bool SingleSampleBit(vk::SampleCountFlagBits bits) {
    const u32 value = static_cast<u32>(bits);
    return value != 0 && (value & (value - 1)) == 0 && value <= static_cast<u32>(vk::SampleCountFlagBits::e64);
}

bool Boolean(vk::Bool32 value) { return value == VK_FALSE || value == VK_TRUE; }

// A core format of Vulkan 1.0 (1 to 184); the translation gives no other
// for vertex input.
bool VertexFormat(u32 format) {
    return format >= static_cast<u32>(vk::Format::eR4G4UnormPack8) &&
           format <= static_cast<u32>(vk::Format::eAstc12x12SrgbBlock);
}

// Every value of the saved structures that reaches the driver as it is, in
// the ranges the driver is owed: a resealed or foreign record must not hand
// it a boolean of 112 or a binding that does not exist.
bool SupportValuesValid(const GraphicsPipelineKey& key, const GraphicsPipelineSupport& support) {
    const vk::PipelineMultisampleStateCreateInfo& ms = support.multisample_state;
    // The shading range is written as a negated "inside" test so that NaN, which fails both
    // comparisons, is refused as well.
    if (ms.flags != vk::PipelineMultisampleStateCreateFlags{} || !Boolean(ms.sampleShadingEnable) ||
        !Boolean(ms.alphaToCoverageEnable) || !Boolean(ms.alphaToOneEnable) ||
        !(ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f)) {
        return false;
    }
    // first() needs a count within the slots, which ReadFixed has made sure of for a record from
    // disk.
    const auto bindings = std::span{support.vertex_bindings.slots}.first(support.vertex_bindings.count);
    // Exactly one match is asked for, so a missing binding and a repeated one both fail: with
    // bindings 0, 1 and 1, the count for 1 is 2 and the record is refused.
    const auto listed = [&bindings](u32 binding) {
        return std::ranges::count_if(bindings, [binding](const auto& b) { return b.binding == binding; }) == 1;
    };
    for (const vk::VertexInputBindingDescription& binding : bindings) {
        if (binding.binding >= kMaxVertexAttributes || !listed(binding.binding) ||
            (binding.inputRate != vk::VertexInputRate::eVertex && binding.inputRate != vk::VertexInputRate::eInstance)) {
            return false;
        }
    }
    // An attribute has to read from a listed binding: one that names binding 3 beside bindings 0
    // and 1 is refused.
    for (u64 i = 0; i < support.vertex_attributes.count; ++i) {
        const vk::VertexInputAttributeDescription& a = support.vertex_attributes.slots[i];
        if (a.location >= kMaxVertexAttributes || !listed(a.binding) || !VertexFormat(static_cast<u32>(a.format))) {
            return false;
        }
    }
    for (u64 i = 0; i < support.binding_divisors.count; ++i) {
        if (!listed(support.binding_divisors.slots[i].binding)) {
            return false;
        }
    }
    // Zero is allowed because it marks an unused attribute, and fills the whole array with dynamic
    // vertex input.
    if (!std::ranges::all_of(key.vertex_formats, [](u32 f) { return f == 0 || VertexFormat(f); })) {
        return false;
    }
    // 32 control points at the most (the patch sizes the guest can ask).
    return key.num_color_attachments <= kNumColorTargets && key.patch_control_points <= 32;
}

} // namespace

namespace PipelineRecord {

// The width of 18 includes the "0x", leaving 16 digits padded with zeros: 0xab gives
// "g_0x00000000000000ab". The prefix keeps a graphics and a compute record with the same number
// apart.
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

// The two tessellation lists are written even when empty, so the reader can expect them without a
// flag.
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
    // Left out entirely when empty. The reader knows of it only by the bytes that remain, so
    // nothing else can follow the tessellation lists without confusing the two.
    if (!support.discard_fragment_spirv.empty()) {
        writer.WriteList(std::span<const u32>{support.discard_fragment_spirv});
    }
}

// On false the support may be partly filled and must not be used.
bool DeserializeSupport(GraphicsPipelineSupport& support, Reader& reader) {
    if (!ReadFixed(support.vertex_attributes, reader) || !ReadFixed(support.vertex_bindings, reader) ||
        !ReadFixed(support.binding_divisors, reader) || !reader.Read(support.multisample_state)) {
        return false;
    }
    // Cleared on reading too: the bytes of a record could hold any pointer value, and this
    // structure is meant for the driver.
    support.multisample_state.pNext = nullptr;
    support.multisample_state.pSampleMask = nullptr;
    if (static_cast<u32>(support.multisample_state.sType) != MultisampleStructureType) {
        return false;
    }
    if (!reader.ReadList<u32>(support.tess_control_spirv) || !reader.ReadList<u32>(support.tess_eval_spirv)) {
        return false;
    }
    // With fewer than eight bytes left there is no discard list; the record is still good and the
    // vector stays as it was.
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
    // Sealed last, because the checksum has to cover the finished record; bytes appended after
    // this would not belong to it.
    SealRecord(archive.bytes);
    // The bytes are a member of a local, which the language does not move by itself on return;
    // without the move they would be copied.
    return std::move(archive.bytes);
}

std::vector<u8> BuildCompute(const ComputePipelineKey& key) {
    Serialization::Archive archive;
    Writer writer{archive};
    writer.Write(Version);
    writer.Write(KindCompute);
    SerializeKey(key, writer);
    SealRecord(archive.bytes);
    return std::move(archive.bytes);
}

// Decides whether a parsed record can be built on this device. Plain ranges are tested first, then
// the sample count against the device, then the generated shaders that the planned stages need.
bool AcceptsValues(const GraphicsPipelineKey& key, const GraphicsPipelineSupport& support,
                   vk::SampleCountFlags sample_counts) {
    if (!SupportValuesValid(key, support)) {
        return false;
    }
    // The translation's own checks of these values stop the process.
    if (!SampleCountInDomain(key.max_samples, false) || !SampleCountInDomain(key.depth_samples, false) ||
        !std::ranges::all_of(key.color_samples, [](u8 samples) { return SampleCountInDomain(samples, true); })) {
        return false;
    }
    // The mode sits in bits 5 and 6, above the primitive type: flags of 0xC4 give (0xC4 >> 5) & 3
    // = 2 for the mode and 0xC4 & 0x1F = 4 for the primitive.
    if (((key.raster_flags >> kRasterPolygonModeShift) & 0x3) > static_cast<u32>(AmdGpu::PolygonMode::Fill)) {
        return false;
    }
    const vk::SampleCountFlagBits samples = support.multisample_state.rasterizationSamples;
    // The saved count must be the one this device's supported counts give for the key. A record
    // made where the translation chose another count is refused.
    if (!SingleSampleBit(samples) || samples != LiverpoolToVK::NumSamples(key.max_samples, sample_counts)) {
        return false;
    }
    // The stages a restoring build plans, with stand-in infos where the key
    // names a guest stage.
    static const Shader::Info kPresent{};
    std::array<const Shader::Info*, kNumStageSlots> infos{};
    for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
        infos[slot] = key.stage_hashes[slot] != 0 ? &kPresent : nullptr;
    }
    const u32 primitive = key.raster_flags & kRasterPrimitiveMask;
    using Source = PlannedStage::Source;
    // Planned from the key and the record alone, so that each generated stage the pipeline would
    // have is known before anything is built.
    for (const PlannedStage& planned : PlanGraphicsStages(infos, primitive, !support.discard_fragment_spirv.empty())) {
        const std::vector<u32>* words = nullptr;
        switch (planned.source) {
        case Source::Guest:
            // Moves on to the next stage, not just out of the switch: the words of guest shaders
            // are not in this record.
            continue;
        case Source::RectListTCS:
        case Source::QuadListTCS:
            words = &support.tess_control_spirv;
            break;
        case Source::PassthroughTES:
            words = &support.tess_eval_spirv;
            break;
        case Source::DiscardFS:
            words = &support.discard_fragment_spirv;
            break;
        }
        // Tests the header only. An empty list fails as well, which refuses a record whose
        // primitive needs a generated stage it does not carry.
        if (!IsSpirvModule(*words)) {
            return false;
        }
    }
    return true;
}

// Only after true is `out` complete; the failing paths can leave it partly filled. The bytes are
// consumed either way.
bool Read(const std::string& name, std::vector<u8>&& bytes, vk::SampleCountFlags sample_counts, Parsed& out) {
    const auto damaged = [&name] {
        LOG_WARNING("Render", "Pipeline record {} damaged; skipped as stale", name);
        return false;
    };
    Serialization::Archive record{std::move(bytes)};
    Reader reader{record};
    u32 version = 0;
    if (!reader.Read(version)) {
        return damaged();
    }
    // Judged before the checksum, so a record of another version is passed over without being
    // called damaged. Older ones are counted for the report, newer ones are not.
    if (version != Version) {
        if (version < Version) {
            CountOlderRecord();
        }
        return false;
    }
    // Nothing is parsed before the checksum holds.
    u32 kind = 0;
    if (!UnsealRecord(record.bytes) || !reader.Read(kind)) {
        return damaged();
    }
    out.is_compute = kind != KindGraphics;
    // The order follows BuildGraphics and BuildCompute; a compute record holds nothing after its
    // key.
    const bool parsed = out.is_compute ? DeserializeKey(out.compute_key, reader)
                                       : DeserializeKey(out.graphics_key, reader) &&
                                             DeserializeSupport(out.support, reader);
    if (!parsed) {
        return damaged();
    }
    // Its vertex stage would need this process's motion buffer addresses.
    if (!out.is_compute && out.graphics_key.object_motion != 0) {
        return false;
    }
    if (!out.is_compute && !AcceptsValues(out.graphics_key, out.support, sample_counts)) {
        LOG_WARNING("Render", "Pipeline record {} holds values this device does not accept; skipped as stale", name);
        return false;
    }
    return true;
}

// Takes a record that Read has accepted, since the name is worked out again from its key. True
// means that the blob was removed from the store.
bool DropMisnamed(Storage::DataBase& store, const std::string& name, const Parsed& record) {
    const std::string own = record.is_compute ? ComputeName(record.compute_key)
                                              : GraphicsName(record.graphics_key.Hash());
    if (name == own) {
        return false;
    }
    // A copy under another name would be met, and refused as a pipeline
    // loaded already, at every start: it goes, once.
    LOG_WARNING("Render", "Pipeline record {} holds the record {}; removed", name, own);
    store.Remove(Storage::BlobType::PipelineData, name);
    return true;
}

} // namespace PipelineRecord

// key_hash has to be key.Hash(): DropMisnamed computes the name again from the saved key and would
// remove a record stored under any other. Keys with object motion are not saved, matching Read,
// which refuses them.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash, const GraphicsPipelineSupport& support) {
    Storage::DataBase& store = PipelineStore();
    if (!store.IsOpened() || key.object_motion != 0) {
        return;
    }
    store.Save(Storage::BlobType::PipelineData, PipelineRecord::GraphicsName(key_hash),
               PipelineRecord::BuildGraphics(key, support));
    // The generated stages were validated when they were generated.
    for (const auto* words : {&support.tess_control_spirv, &support.tess_eval_spirv, &support.discard_fragment_spirv}) {
        if (!words->empty()) {
            // Keeps the digest of these exact words, so that a later run which loads them from the
            // record can find them already validated.
            PipelineValidations().Keep(Shader::Backend::SPIRV::ModuleDigest::Of(*words));
        }
    }
}

// The key is all that a compute record needs, so the support argument is ignored.
void RegisterPipelineData(const ComputePipelineKey& key, const ComputePipelineSupport&) {
    Storage::DataBase& store = PipelineStore();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineData, PipelineRecord::ComputeName(key), PipelineRecord::BuildCompute(key));
}

} // namespace Vulkan
