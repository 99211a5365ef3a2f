/*
 * Turns the stored blobs of one shader stage into a Vulkan shader module, or refuses them. Both
 * LoadSavedStage overloads end in CheckedStage and differ in where the bytes come from: the store,
 * or a blob read earlier. The meta record is parsed first because it yields the hash, permutation
 * and digest by which the SPIR-V is then fetched and judged. On false, out may already be partly
 * filled and must not be used.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_saved_stage.h"

#include "common/logging/log.h"
#include "common/serdes.h"
#include "video_core/cache_storage.h"

namespace Vulkan {
namespace {

using WordsOf = std::function<std::vector<u32>(u64 hash, u64 permutation)>;

bool CheckedStage(u64 meta_key, std::vector<u8>&& meta, const WordsOf& words_of, const SavedModuleFactory& create,
                  SavedStage& out, const SavedProgramLookup& loaded) {
    if (meta.empty()) {
        return false;
    }
    Serialization::Archive archive{std::move(meta)};
    SpirvDigest digest;
    if (!LoadShaderMeta(archive, meta_key, out.info, out.fetch, out.spec, out.permutation, digest)) {
        return false;
    }
    const u64 hash = out.info.pgm_hash;
    // A loaded program may already hold this specialisation. At the same slot index its module is
    // shared and the SPIR-V is not fetched at all; a record with permutation 2 that matches slot 0
    // is refused, since two numbers would then stand for one specialisation. Without a match the
    // stage goes on to a module of its own.
    if (DiskProgram* program = loaded ? loaded(hash) : nullptr) {
        for (u64 index = 0; index < program->slots.size(); ++index) {
            const DiskPermutation& existing = program->slots[index];
            if (!existing.module || !(existing.spec == out.spec)) {
                continue;
            }
            if (index != out.permutation) {
                LOG_WARNING("Render.Vulkan", "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                            out.permutation, static_cast<u32>(out.info.stage), hash, index);
                return false;
            }
            out.module = existing.module;
            out.shared = true;
            return true;
        }
    }
    const std::vector<u32> words = words_of(hash, out.permutation);
    if (words.empty()) {
        return false;
    }
    // A cut or changed body, or the module of another record, differs in
    // its count or its hash.
    if (SpirvDigest::Of(words) != digest || !IsSpirvModule(words)) {
        LOG_WARNING("Render", "Shader cache: saved shader {} does not match its record; compiled again",
                    ShaderSpirvName(hash, out.permutation));
        return false;
    }
    out.module = create(words);
    // A null handle from the factory counts as failure too.
    return static_cast<bool>(out.module);
}

} // namespace

bool LoadSavedStage(Storage::DataBase& store, u64 meta_key, const SavedModuleFactory& create, SavedStage& out,
                    const SavedProgramLookup& loaded) {
    std::vector<u8> meta;
    // Success is judged by what arrived: CheckedStage refuses an empty meta.
    store.Load(Storage::BlobType::ShaderMeta, ShaderMetaName(meta_key), meta);
    const WordsOf words_of = [&store](u64 hash, u64 permutation) {
        std::vector<u32> words;
        store.Load(Storage::BlobType::ShaderSpirv, ShaderSpirvName(hash, permutation), words);
        return words;
    };
    return CheckedStage(meta_key, std::move(meta), words_of, create, out, loaded);
}

bool LoadSavedStage(u64 hash, u64 permutation, DiskBlob& blob, const SavedModuleFactory& create, SavedStage& out) {
    // Moves the words out, which is enough because CheckedStage asks for them at most once.
    const WordsOf words_of = [&](u64 meta_hash, u64 meta_permutation) {
        // The meta key binds both already; a record that names another
        // shader gets no words.
        return meta_hash == hash && meta_permutation == permutation ? std::move(blob.spirv) : std::vector<u32>{};
    };
    return CheckedStage(ShaderMetaKey(hash, permutation), std::move(blob.meta), words_of, create, out, {});
}

} // namespace Vulkan
