// The shader records of the persistent pipeline cache: the meta record of a
// compiled shader permutation (the permutation's specialisation key and what
// the recompiler learned about the shader) and the SPIR-V record of its
// module, their names in the blob store, the writers and the reader.
//
// Every structure stored as its in-memory image is pinned by a size
// assertion: its layout is a file format. The stage specialisation is kept
// here as the record sees it (images of its entries); the pipeline cache
// converts its own key to and from it.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/serdes.h"
#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

// The process's blob store, which holds every record of the pipeline cache.
Storage::DataBase& PipelineStore();

// Version of shader meta records; a reader refuses any other. 9: the
// record names the count and hash of its module's words and ends with a
// checksum trailer. 10: fragment modules stored before declared their
// perspective-interpolated inputs without perspective.
inline constexpr u32 ShaderMetaVersion = 10;

// The trailer every meta and pipeline record ends with: the XXH3-64 (default
// secret, seed 0) of all the bytes before it, little-endian.
inline constexpr u64 RecordTrailerSize = 8;
// Appends the trailer.
void SealRecord(std::vector<u8>& bytes);
// True when the record ends with a trailer that matches it; the trailer is
// then removed, so that a reader sees the record's own bytes.
[[nodiscard]] bool UnsealRecord(std::vector<u8>& bytes);

// Meta and pipeline records of an older version met by the readers since
// the last report; such records are built again and overwritten.
void CountOlderRecord();
// "Shader cache: N records of an older version skipped; they are built
// again" when any were met since the last report.
void ReportOlderRecords();

// What a meta record knows of its module's words.
struct SpirvDigest {
    u64 words = 0;
    u64 hash = 0; // XXH3-64 of the words' bytes
    static SpirvDigest Of(std::span<const u32> words);
    bool operator==(const SpirvDigest&) const = default;
};

// The meta key of permutation p of the guest shader with hash h.
constexpr u64 ShaderMetaKey(u64 hash, u64 permutation) {
    return hash ^ (permutation + 0x9E3779B9ull + (hash << 12) + (hash >> 4));
}
// "0x" and 16 hexadecimal digits of the meta key.
std::string ShaderMetaName(u64 meta_key);
// "0x" and 16 hexadecimal digits of the hash, "_", the decimal permutation.
std::string ShaderSpirvName(u64 hash, u64 permutation);

// Which shader-generator switches were in force: 7 + 16 x dref + 32 x
// shaderext (the first call may announce the switch sets).
u32 ShaderCacheVariant();

namespace ShaderRecord {

// The starting binding counters of a stage: binding number, buffer index,
// user-data slot.
struct Bindings {
    u32 binding = 0;
    u32 buffer = 0;
    u32 user_data = 0;
    bool operator==(const Bindings&) const = default;
};
static_assert(sizeof(Bindings) == 12 && std::is_trivially_copyable_v<Bindings>);

// The 280-byte image of a stage's runtime information.
struct RuntimeInfoImage {
    // In the vertex-stage form: the object-motion capture flag; a shader
    // built with it carries device addresses of the process that built it.
    static constexpr std::size_t MotionCaptureOffset = 88;
    std::array<u8, 280> bytes{};
    bool MotionCapture() const { return bytes[MotionCaptureOffset] != 0; }
    bool operator==(const RuntimeInfoImage&) const = default;
};
static_assert(sizeof(RuntimeInfoImage) == 280 && std::is_trivially_copyable_v<RuntimeInfoImage>);

// One fetched vertex attribute, 9 bytes.
struct VertexAttribute {
    std::array<u8, 9> bytes{};
    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 9 && std::is_trivially_copyable_v<VertexAttribute>);

// What the fetch subroutine of a vertex shader loads.
struct FetchShaderData {
    u32 code_size = 0;
    std::vector<VertexAttribute> attributes;
    u8 vertex_offset_sgpr = 0xFF;
    u8 instance_offset_sgpr = 0xFF;

    // Size of the in-memory form, which the writer stores as the fetch marker.
    static constexpr u64 MarkerSize = 40;

    void Serialize(Serialization::Archive& archive) const;
    [[nodiscard]] bool Deserialize(Serialization::Archive& archive);
    bool operator==(const FetchShaderData&) const = default;
};

// Entry images of the specialisation lists.
template <std::size_t N>
struct Entry {
    std::array<u8, N> bytes{};
    bool operator==(const Entry&) const = default;
};
using VertexAttribSpecialization = Entry<12>;
using BufferSpecialization = Entry<12>;
using ImageSpecialization = Entry<24>;
using FMaskSpecialization = Entry<8>;
using SamplerSpecialization = Entry<1>;
static_assert(sizeof(VertexAttribSpecialization) == 12 && sizeof(BufferSpecialization) == 12 &&
              sizeof(ImageSpecialization) == 24 && sizeof(FMaskSpecialization) == 8 &&
              sizeof(SamplerSpecialization) == 1);

// The stored members of a stage's permutation key, in record order.
struct StageSpecialization {
    Bindings start{};
    RuntimeInfoImage runtime_info{};
    std::bitset<128> resource_mask{};
    std::optional<FetchShaderData> fetch_shader_data;
    std::vector<VertexAttribSpecialization> vs_attribs;
    std::vector<BufferSpecialization> buffers;
    std::vector<ImageSpecialization> images;
    std::vector<FMaskSpecialization> fmasks;
    std::vector<SamplerSpecialization> samplers;

    void Serialize(Serialization::Archive& archive) const;
    // False for a record that ends early, holds a count larger than the
    // bytes that follow or a mask text of other characters than '0' and '1'.
    [[nodiscard]] bool Deserialize(Serialization::Archive& archive);
    bool operator==(const StageSpecialization&) const = default;
};

} // namespace ShaderRecord

// The shader info record: the 6368-byte head, the flattened user-data words
// and the resource-table walker with its code.
void SerializeInfo(const Shader::Info& info, Serialization::Archive& archive);
// False for a cut record and for a head that cannot be used (list counts
// past their arrays, a stage out of range, a flat-buffer size that disagrees
// with its words, walker code that cannot be placed).
[[nodiscard]] bool DeserializeInfo(Shader::Info& info, Serialization::Archive& archive);
void SerializeSrt(const Shader::PersistentSrtInfo& srt, Serialization::Archive& archive);
// Registers the walker code in this process's walker buffer.
[[nodiscard]] bool DeserializeSrt(Shader::PersistentSrtInfo& srt, Serialization::Archive& archive);

// The whole meta record, as RegisterShaderMeta saves it, sealed.
std::vector<u8> BuildShaderMeta(const Shader::Info& info, const ShaderRecord::StageSpecialization& spec,
                                u64 meta_key, u64 permutation, const SpirvDigest& words);
// Saves the meta record while the blob store is open; the fetch data is
// the specialisation's copy (the argument is not written separately). words
// is the digest of the module the caller saves with it.
void RegisterShaderMeta(const Shader::Info& info, const std::optional<ShaderRecord::FetchShaderData>& fetch,
                        const ShaderRecord::StageSpecialization& spec, u64 meta_key, u64 permutation,
                        const SpirvDigest& words);
// Saves the module's words while the blob store is open.
void RegisterShaderBinary(std::vector<u32>&& spirv, u64 hash, u64 permutation);
// True when the record stored under meta_key is usable in this process. A
// version or variant of another build and an object-motion capture vertex
// shader are refused silently (an older version is counted); a record whose
// trailer, layout or key does not hold is refused with a warning. The caller
// passes a fresh info and specialisation; the archive's trailer is removed.
[[nodiscard]] bool LoadShaderMeta(Serialization::Archive& archive, u64 meta_key, Shader::Info& info,
                                  std::optional<ShaderRecord::FetchShaderData>& fetch,
                                  ShaderRecord::StageSpecialization& spec, u64& permutation, SpirvDigest& words);

} // namespace Vulkan
