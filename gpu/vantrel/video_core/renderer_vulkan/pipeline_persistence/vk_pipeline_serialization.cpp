/*
 * Writes and reads the shader records of the persistent cache. BuildShaderMeta lays out version,
 * variant, key, permutation, specialisation, info and SPIR-V digest, then seals them with a hash;
 * LoadShaderMeta takes them back in exactly that order, so a change to one side needs the same
 * change to the other and a new version. The nested serializers each make their own Reader or
 * Writer over one Archive, whose shared cursor carries the position from one to the next. A failed
 * read may leave its outputs half filled.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/walker_buffer.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_record.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Vulkan {

// The images the shader info record stores.
static_assert(sizeof(Shader::InfoPersistent) == 6368 && std::is_trivially_copyable_v<Shader::InfoPersistent>);
static_assert(sizeof(Shader::PersistentSrtInfo) == 24 && std::is_trivially_copyable_v<Shader::PersistentSrtInfo>);

namespace {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

constexpr std::size_t MaskBits = 128;

// Counts records skipped for their older version until ReportOlderRecords takes the sum. Relaxed
// order is enough, as no other data is published through it.
std::atomic<u32> older_records{0};

} // namespace

Storage::DataBase& PipelineStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Appends the 8-byte hash of everything written so far, in the byte order of the host. It must be
// the last step: a byte added later would make UnsealRecord fail.
void SealRecord(std::vector<u8>& bytes) {
    const u64 hash = PipelineBinaryCache::Hash(bytes);
    u8 image[sizeof(hash)];
    std::memcpy(image, &hash, sizeof(hash));
    bytes.insert(bytes.end(), image, image + sizeof(hash));
}

// Checks the trailer and cuts it off, so that later reads see the body alone. On failure the bytes
// stay unchanged.
bool UnsealRecord(std::vector<u8>& bytes) {
    if (bytes.size() < RecordTrailerSize) {
        return false;
    }
    const std::size_t body = bytes.size() - RecordTrailerSize;
    u64 stored = 0;
    std::memcpy(&stored, bytes.data() + body, sizeof(stored));
    if (PipelineBinaryCache::Hash(std::span<const u8>{bytes.data(), body}) != stored) {
        return false;
    }
    bytes.resize(body);
    return true;
}

void CountOlderRecord() {
    older_records.fetch_add(1, std::memory_order_relaxed);
}

void ReportOlderRecords() {
    // The exchange empties the counter in the same step, so each skipped record is reported once
    // even if several threads count or report.
    if (const u32 count = older_records.exchange(0, std::memory_order_relaxed); count != 0) {
        LOG_WARNING("Render", "Shader cache: {} records of an older version skipped; they are built again", count);
    }
}

// The count is in words while the hash runs over their bytes: 5 words give a count of 5 and a hash
// of 20 bytes.
SpirvDigest SpirvDigest::Of(std::span<const u32> words) {
    return {words.size(), PipelineBinaryCache::Hash({reinterpret_cast<const u8*>(words.data()), words.size_bytes()})};
}

// The width of 18 includes the 0x prefix, so key 0x1a becomes 0x000000000000001a. Changing the
// format would orphan every blob already stored.
std::string ShaderMetaName(u64 meta_key) {
    return fmt::format("{:#018x}", meta_key);
}

// Hash 0x1a with permutation 2 becomes 0x000000000000001a_2.
std::string ShaderSpirvName(u64 hash, u64 permutation) {
    return fmt::format("{:#018x}_{}", hash, permutation);
}

// Folds two diagnostic switches into the value stored with a record, so a record written under
// settings that give another value is not loaded.
u32 ShaderCacheVariant() {
    return ShaderMetadataVersion(LightingTest::Current(), AmdPathsOff::Current());
}

namespace ShaderRecord {

void FetchShaderData::Serialize(Archive& archive) const {
    Writer writer{archive};
    writer.Write(code_size);
    writer.Write(vertex_offset_sgpr);
    writer.Write(instance_offset_sgpr);
    writer.WriteList<VertexAttribute>(attributes);
}

bool FetchShaderData::Deserialize(Archive& archive) {
    Reader reader{archive};
    attributes.clear();
    return reader.Read(code_size) && reader.Read(vertex_offset_sgpr) && reader.Read(instance_offset_sgpr) &&
           reader.ReadList<VertexAttribute>(attributes);
}

void StageSpecialization::Serialize(Archive& archive) const {
    Writer writer{archive};
    writer.Write(start);
    writer.Write(runtime_info);
    // Bit 127 first, the standard text of a 128-bit set.
    const std::string mask = resource_mask.to_string();
    writer.Write(u64{mask.size()});
    writer.Write(mask.data(), mask.size());
    // The marker tells the reader whether fetch data follows; Deserialize only tests it against
    // zero.
    writer.Write(fetch_shader_data ? FetchShaderData::MarkerSize : u64{0});
    if (fetch_shader_data) {
        fetch_shader_data->Serialize(archive);
    }
    writer.WriteList<VertexAttribSpecialization>(vs_attribs);
    writer.WriteList<BufferSpecialization>(buffers);
    writer.WriteList<ImageSpecialization>(images);
    writer.WriteList<FMaskSpecialization>(fmasks);
    writer.WriteList<SamplerSpecialization>(samplers);
}

bool StageSpecialization::Deserialize(Archive& archive) {
    Reader reader{archive};
    if (!reader.Read(start) || !reader.Read(runtime_info)) {
        return false;
    }
    u64 length = 0;
    if (!reader.Read(length) || length > reader.Remaining()) {
        // The text is read straight from the archive below, so its length has to be checked
        // against the remaining bytes first.
        return false;
    }
    // Another writer may store a shorter text: its first character is then
    // bit length - 1. Characters past 128 are skipped.
    const u64 used = std::min<u64>(length, MaskBits);
    const u8* text = archive.bytes.data() + archive.cursor;
    resource_mask.reset();
    for (u64 i = 0; i < used; ++i) {
        if (text[i] != '0' && text[i] != '1') {
            return false;
        }
        // The text "101" has used = 3, so its characters set bit 2, clear bit 1 and set bit 0.
        resource_mask.set(used - 1 - i, text[i] == '1');
    }
    if (!reader.Skip(length)) {
        return false;
    }
    u64 marker = 0;
    if (!reader.Read(marker)) {
        return false;
    }
    // Drops fetch data left from an earlier use of this object, since a zero marker stores nothing
    // over it.
    fetch_shader_data.reset();
    if (marker != 0) {
        FetchShaderData fetch;
        if (!fetch.Deserialize(archive)) {
            return false;
        }
        fetch_shader_data = std::move(fetch);
    }
    return reader.ReadList<VertexAttribSpecialization>(vs_attribs) && reader.ReadList<BufferSpecialization>(buffers) &&
           reader.ReadList<ImageSpecialization>(images) && reader.ReadList<FMaskSpecialization>(fmasks) &&
           reader.ReadList<SamplerSpecialization>(samplers);
}

} // namespace ShaderRecord

// Writes the struct as an image, then the machine code of the walker when there is one. The size
// in the image is what tells DeserializeSrt how many code bytes follow, so the two must agree.
void SerializeSrt(const Shader::PersistentSrtInfo& srt, Archive& archive) {
    Writer writer{archive};
    // Without an entry there is no code to copy, whatever the size says.
    Shader::PersistentSrtInfo image = srt;
    if (!image.walker_func) {
        image.walker_func_size = 0;
    }
    writer.Write(image);
    if (image.walker_func_size != 0) {
        writer.Write(reinterpret_cast<const void*>(image.walker_func), image.walker_func_size);
    }
}

// Reads the image, then hands the code bytes to RegisterStoredWalkerCode and takes the entry it
// returns. A size of zero is valid and leaves the walker null.
bool DeserializeSrt(Shader::PersistentSrtInfo& srt, Archive& archive) {
    Reader reader{archive};
    if (!reader.Read(srt)) {
        return false;
    }
    // The stored entry is an address of the writing process.
    srt.walker_func = nullptr;
    if (srt.walker_func_size == 0) {
        return true;
    }
    if (srt.walker_func_size > reader.Remaining()) {
        return false;
    }
    // The bytes come from a file: only the forms the generator emits may run.
    void* entry = Shader::RegisterStoredWalkerCode(archive.bytes.data() + archive.cursor, srt.walker_func_size,
                                                   srt.flattened_bufsize_dw);
    if (!entry) {
        return false;
    }
    srt.walker_func = reinterpret_cast<Shader::PersistentSrtInfo::Walker>(entry);
    return reader.Skip(srt.walker_func_size);
}

void SerializeInfo(const Shader::Info& info, Archive& archive) {
    Writer writer{archive};
    writer.Write(static_cast<const Shader::InfoPersistent&>(info));
    writer.WriteList<u32>(info.flattened_ud_buf);
    SerializeSrt(info.srt_info, archive);
}

bool DeserializeInfo(Shader::Info& info, Archive& archive) {
    Reader reader{archive};
    Shader::InfoPersistent head;
    if (!reader.Read(head) || !head.IsValid()) {
        return false;
    }
    // Replaces only the persistent base of info; its other members keep their values, apart from
    // the buffer and walker data read next.
    static_cast<Shader::InfoPersistent&>(info) = head;
    info.flattened_ud_buf.clear();
    if (!reader.ReadList<u32>(info.flattened_ud_buf)) {
        return false;
    }
    // Peek at the walker's buffer size before any code is placed: words that
    // disagree with it would let the walker or the binders run past them. An
    // empty buffer is filled at bind time.
    Shader::PersistentSrtInfo srt;
    if (archive.Remaining() < sizeof(srt)) {
        return false;
    }
    // Copies without moving the cursor, because DeserializeSrt reads the same 24 bytes again.
    std::memcpy(&srt, archive.bytes.data() + archive.cursor, sizeof(srt));
    if (!info.flattened_ud_buf.empty() && info.flattened_ud_buf.size() != srt.flattened_bufsize_dw) {
        return false;
    }
    return DeserializeSrt(info.srt_info, archive);
}

// The permutation is stored beside the key so that LoadShaderMeta can derive the key again and
// compare. The digest ties the record to its separately stored SPIR-V blob.
std::vector<u8> BuildShaderMeta(const Shader::Info& info, const ShaderRecord::StageSpecialization& spec,
                                u64 meta_key, u64 permutation, const SpirvDigest& words) {
    Archive archive;
    Writer writer{archive};
    writer.Write(ShaderMetaVersion);
    writer.Write(ShaderCacheVariant());
    writer.Write(meta_key);
    writer.Write(permutation);
    spec.Serialize(archive);
    SerializeInfo(info, archive);
    writer.Write(words.words);
    writer.Write(words.hash);
    SealRecord(archive.bytes);
    return std::move(archive.bytes);
}

// The fetch argument is not used: the fetch data travels inside spec, from which LoadShaderMeta
// hands it back.
void RegisterShaderMeta(const Shader::Info& info, const std::optional<ShaderRecord::FetchShaderData>&,
                        const ShaderRecord::StageSpecialization& spec, u64 meta_key, u64 permutation,
                        const SpirvDigest& words) {
    Storage::DataBase& store = PipelineStore();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::ShaderMeta, ShaderMetaName(meta_key),
               BuildShaderMeta(info, spec, meta_key, permutation, words));
}

void RegisterShaderBinary(std::vector<u32>&& spirv, u64 hash, u64 permutation) {
    Storage::DataBase& store = PipelineStore();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::ShaderSpirv, ShaderSpirvName(hash, permutation), std::move(spirv));
}

// Expects an archive at its start and consumes its trailer. Another version or variant is refused
// without a damage line, since such a record may be intact; a bad checksum, a failed parse or a
// wrong key logs one.
bool LoadShaderMeta(Archive& archive, u64 meta_key, Shader::Info& info,
                    std::optional<ShaderRecord::FetchShaderData>& fetch, ShaderRecord::StageSpecialization& spec,
                    u64& permutation, SpirvDigest& words) {
    Reader reader{archive};
    u32 version = 0;
    if (!reader.Read(version)) {
        return false;
    }
    // The version is judged before the checksum, so an older record is counted as old and not
    // reported as damaged. A newer one is refused without being counted.
    if (version != ShaderMetaVersion) {
        if (version < ShaderMetaVersion) {
            CountOlderRecord();
        }
        return false;
    }
    const auto damaged = [meta_key] {
        LOG_WARNING("Render", "Shader cache: damaged meta record {:#018x} skipped", meta_key);
        return false;
    };
    // Nothing is parsed before the checksum holds.
    if (!UnsealRecord(archive.bytes)) {
        return damaged();
    }
    u32 variant = 0;
    if (!reader.Read(variant) || variant != ShaderCacheVariant()) {
        return false;
    }
    u64 stored_key = 0;
    if (!reader.Read(stored_key) || !reader.Read(permutation) || !spec.Deserialize(archive) ||
        !DeserializeInfo(info, archive) || !reader.Read(words.words) || !reader.Read(words.hash)) {
        return damaged();
    }
    // A record copied under another name would hand its module to a
    // shader it was not compiled from.
    if (stored_key != meta_key || ShaderMetaKey(info.pgm_hash, permutation) != meta_key) {
        return damaged();
    }
    // An intact record can still be refused here: vertex stages with motion capture are not taken
    // from the cache.
    if (info.stage == Shader::HwStage::Vertex && spec.runtime_info.MotionCapture()) {
        return false;
    }
    fetch = spec.fetch_shader_data;
    return true;
}

} // namespace Vulkan
