// On-demand disk shaders: saved shader permutations are read from the blob
// store the first time a draw needs their shader, and a low-priority thread
// reads them ahead in index order. Also the bookkeeping that keeps the store
// dense for later runs (permutation numbers, pipeline-record names) and the
// on-demand start-up.
//
// The pipeline cache owns one DiskShaders and hands it its program map as an
// insertion function (called under the map's write lock by the cache).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

// A shader module from saved SPIR-V words, or null when the words are not a
// module (magic, at least the 5 header words, a non-zero bound), fail the
// SPIR-V validator (unless a validation record of these exact words holds)
// or the driver refuses them. Never stops the process: a damaged blob is
// skipped and its shader compiled again. Every reader of saved SPIR-V uses it.
vk::ShaderModule CreateSavedShaderModule(std::span<const u32> words, vk::Device device);
// The header test alone.
bool IsSpirvModule(std::span<const u32> words);

// One saved permutation read from the store.
struct DiskBlob {
    u32 permutation = 0;
    std::vector<u8> meta;
    std::vector<u32> spirv;
};

// One permutation slot of a program; an empty slot has a null module.
struct DiskPermutation {
    vk::ShaderModule module{};
    ShaderRecord::StageSpecialization spec;
};

// A guest shader built from the store, as the pipeline cache's program map
// takes it.
struct DiskProgram {
    Shader::Info info;
    // The separate copy every published program carries.
    std::unique_ptr<Shader::Info> info_copy;
    std::vector<DiskPermutation> slots;

    // Grows the slots to at least index + 1 and stores the permutation there.
    void InsertPermut(vk::ShaderModule module, ShaderRecord::StageSpecialization&& spec, u64 index);
};

// What the prefetch thread and the GPU thread share.
struct DiskPrefetch {
    std::mutex mutex;
    std::unordered_map<u64, std::vector<DiskBlob>> ready;
    std::unordered_set<u64> claimed;
    std::jthread thread;
};

class DiskShaders {
public:
    using InsertProgram = std::function<void(u64 hash, std::unique_ptr<DiskProgram> program)>;
    using CreateModule = std::function<vk::ShaderModule(std::span<const u32> words)>;

    // store: the blob store; insert: the program map's insertion under its
    // write lock; create_module: module creation from saved words.
    DiskShaders(Storage::DataBase& store, InsertProgram insert, CreateModule create_module);
    ~DiskShaders();
    DiskShaders(const DiskShaders&) = delete;
    DiskShaders& operator=(const DiskShaders&) = delete;

    // The on-demand start: profile check, marker, index or rebuild,
    // prefetch, then the conversion start and the start-up line.
    void StartOnDemand(const Shader::Profile& profile, bool cache_enabled,
                       const std::function<void()>& start_binary_conversion);

    bool DiskShadersActive() const;
    void IndexDiskShaders();
    std::vector<DiskBlob> ReadDiskProgram(u64 hash, std::span<const u32> permutations);
    // GPU thread only.
    bool LoadDiskProgram(u64 hash);
    u64 NewPermutationIndex(const DiskProgram& program) const { return NewPermutationIndex(program.slots); }
    // Over any slot list whose slots have a `module`.
    template <typename Slots>
    u64 NewPermutationIndex(const Slots& slots) const {
        if (DiskShadersActive()) {
            const auto empty = std::ranges::find_if(slots, [](const auto& slot) { return !slot.module; });
            return static_cast<u64>(empty - slots.begin());
        }
        return slots.size();
    }
    bool NewPipelineKey(const std::string& name);
    void StartDiskPrefetch();
    void StopDiskPrefetch();
    void ReportDiskShaders();
    // The report at a given steady-clock time, in nanoseconds.
    void ReportDiskShadersAt(u64 now_ns);

    // A module taken by a draw: no longer waiting in the on-demand set.
    bool TakeDiskModule(vk::ShaderModule module);

    bool disk_shaders_enabled = false;
    bool disk_shaders_off_marked = false;
    std::unordered_map<u64, std::vector<u32>> disk_index;
    std::unordered_set<std::string> saved_pipeline_keys;
    std::unordered_set<VkShaderModule> disk_modules;
    std::unique_ptr<DiskPrefetch> disk_prefetch;

    struct Counters {
        u64 disk_programs_read = 0;
        u64 disk_permutations_read = 0;
        u64 disk_permutations_used = 0;
        u64 permutations_compiled = 0;
        u64 pipeline_keys_already_saved = 0;
        u64 pipeline_keys_written = 0;
        u64 disk_read_ns = 0;
        bool operator==(const Counters&) const = default;
    };
    Counters counters;
    Counters disk_report_last;
    u64 disk_report_time = 0;

private:
    void PrefetchThread(const std::stop_token& stop, std::vector<std::pair<u64, std::vector<u32>>> list);

    Storage::DataBase& store;
    InsertProgram insert;
    CreateModule create_module;
};

} // namespace Vulkan
