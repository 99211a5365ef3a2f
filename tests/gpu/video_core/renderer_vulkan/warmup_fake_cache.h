// A pipeline cache for the warm-up tests that records what it was asked to
// build, and a fixture with a temporary store and writers of saved records.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "process.h"
#include "runtime_interface.h"
#include "saved_spirv.h"
#include "temp_pipeline_store.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup.h"

namespace warmup_test {

namespace fs = std::filesystem;
using namespace Vulkan;

// The info lines are part of what is checked.
inline const bool kInfoLog = (setenv("KW_GPU_LOG", "info", 1), true);

struct FakeBuilt : BuiltPipeline {
    u32 stages = 0;
    bool discard = false;
};

// Plays the pipeline cache for the warm-up and keeps what it was asked to do in public members. A
// null pointer in the pipeline maps marks a reserved slot; Install replaces it, and
// RemoveEmptySlots clears what is left. The hooks and `busy` let a test step in at chosen points
// or pretend that a compile is running.
class FakeCache : public WarmupHost {
public:
    FakeCache(Storage::DataBase& store_, const Shader::Profile& profile_) : store{store_}, profile{profile_} {}

    Storage::DataBase& Store() override { return store; }
    bool CheckCacheProfile() override {
        const bool fits = Vulkan::CheckCacheProfile(store, profile, cache_enabled);
        // The hook runs only after the profile is accepted, so a test can act between the check
        // and whatever the caller does next.
        if (fits && on_profile_checked) {
            on_profile_checked();
        }
        return fits;
    }
    DiskProgram* FindProgram(u64 hash) override {
        const auto it = programs.find(hash);
        return it == programs.end() ? nullptr : it->second.get();
    }
    DiskProgram& InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) override {
        // Replaces and destroys an earlier program of the same hash; references to it end there.
        return *(programs[hash] = std::move(program));
    }
    vk::ShaderModule CreateModule(std::span<const u32> words) override {
        // Called before the words are looked at, so it runs for refused modules too.
        if (on_create_module) {
            on_create_module();
        }
        if (!IsSpirvModule(words)) {
            return {};
        }
        // The atomic counter gives each caller its own handle, even from several threads; adding 1
        // makes the first handle 1, since 0 would read as null.
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(modules.fetch_add(1) + 1)};
    }
    bool ReserveGraphics(const GraphicsPipelineKey& key) override {
        // Inserts a null pointer if the hash is new, and returns false if it is present in either
        // state.
        return graphics.try_emplace(key.Hash()).second;
    }
    bool ReserveCompute(const ComputePipelineKey& key) override { return compute.try_emplace(key.value).second; }
    std::unique_ptr<BuiltPipeline> BuildGraphics(GraphicsBuild& build) override {
        // Fails the build of one chosen key by its hash, before a FakeBuilt is made.
        if (build.key.Hash() == throw_for) {
            throw std::runtime_error("driver refused");
        }
        auto built = std::make_unique<FakeBuilt>();
        for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
            built->stages += build.stages.infos[slot] != nullptr && build.stages.modules[slot];
        }
        built->discard = !build.support.discard_fragment_spirv.empty();
        return built;
    }
    vk::SampleCountFlags FramebufferSampleCounts() override {
        // A fixed answer of 1 and 4 samples, so the tests do not depend on a real device's limits.
        return vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4;
    }
    std::unique_ptr<BuiltPipeline> BuildCompute(ComputeBuild& build) override {
        auto built = std::make_unique<FakeBuilt>();
        built->stages = build.info && build.module ? 1 : 0;
        return built;
    }
    void InstallGraphics(const GraphicsPipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) override {
        graphics[key.Hash()] = std::move(pipeline);
    }
    void InstallCompute(const ComputePipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) override {
        compute[key.value] = std::move(pipeline);
    }
    void RemoveEmptySlots() override {
        std::erase_if(graphics, [](const auto& entry) { return !entry.second; });
        std::erase_if(compute, [](const auto& entry) { return !entry.second; });
    }
    void DestroyModule(vk::ShaderModule module) override {
        // Records the handle instead of freeing it, under its own mutex, so the call works from
        // several threads and independently of the program lock.
        std::scoped_lock lock{destroyed_mutex};
        destroyed.insert(static_cast<VkShaderModule>(module));
    }
    void LockProgramMap() override {
        // The lock stays held until UnlockProgramMap. The mutex is not recursive, so a thread must
        // release it before locking again. The counter is raised inside the lock, which also
        // guards it.
        program_lock.lock();
        ++program_locks;
    }
    void UnlockProgramMap() override { program_lock.unlock(); }
    // True for program hashes that a test has put into `busy`; the fake itself never adds one.
    bool CompileInFlight(const DiskProgram& program) override { return busy.contains(program.info.pgm_hash); }
    // A slot that is reserved but not yet built counts as present here, whereas Graphics() returns
    // null for it.
    bool HasGraphics(const GraphicsPipelineKey& key) override { return graphics.contains(key.Hash()); }
    bool HasCompute(const ComputePipelineKey& key) override { return compute.contains(key.value); }
    BuildTotals GraphicsBuildTotals() override { return totals; }

    const FakeBuilt* Graphics(u64 hash) const {
        const auto it = graphics.find(hash);
        return it == graphics.end() ? nullptr : static_cast<const FakeBuilt*>(it->second.get());
    }

    Storage::DataBase& store;
    const Shader::Profile& profile;
    std::map<u64, std::unique_ptr<DiskProgram>> programs;
    std::map<u64, std::unique_ptr<BuiltPipeline>> graphics;
    std::map<u64, std::unique_ptr<BuiltPipeline>> compute;
    std::atomic<uintptr_t> modules{0};
    u64 throw_for = 0;
    std::mutex destroyed_mutex;
    std::set<VkShaderModule> destroyed;
    std::mutex program_lock;
    u32 program_locks = 0;
    std::set<u64> busy;
    BuildTotals totals;
    bool cache_enabled = true;
    std::function<void()> on_profile_checked;
    std::function<void()> on_create_module;
};

struct Output {
    std::string out;
    std::string err;
};

// Takes both streams around one call, since the tests check the summary and the log separately.
// gtest refuses a second capture of a stream while one is active, so calls cannot nest.
inline Output Capture(auto&& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Sets up a temporary store whose saved profile matches `cache`, and writes record files into it
// directly. A test saves stages first, puts the returned meta keys into a graphics or compute
// record, then loads it by name or warms up the whole store.
class WarmupTest : public testing::Test {
protected:
    void SetUp() override {
        // Points the pipeline store at the temporary directory; this and the profile file come
        // before Open, so the store finds both in place.
        dir = kwtest::UseTempPipelineStore(root, "WARM00001");
        fs::create_directories(dir);
        runtime_disabled_optimizations = 0;
        unsetenv("KW_PARALLEL_WARMUP");
        profile.supported_spirv = 0x10600;
        const std::vector<u8> image = ProfileImage(profile);
        Write(dir / "profile.bin", image.data(), image.size());
        store.Open();
    }
    void TearDown() override {
        // Cleared again because the environment is shared by later tests in the process.
        unsetenv("KW_PARALLEL_WARMUP");
        store.Close();
    }

    static void Write(const fs::path& path, const void* data, std::size_t size) {
        std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
    }

    // A saved stage permutation; returns its meta key.
    u64 SaveStage(u64 hash, u64 permutation, u32 spec_tag, Shader::HwStage stage = Shader::HwStage::Fragment,
                  bool with_spirv = true) {
        Shader::Info info;
        info.pgm_hash = hash;
        info.stage = stage;
        ShaderRecord::StageSpecialization spec;
        spec.start.binding = spec_tag;
        const u64 meta_key = ShaderMetaKey(hash, permutation);
        // The meta holds a digest of the module's words, so it fits the .spv file written below.
        // It is stored even when that file is left out, which makes a stage with meta but no
        // module.
        const std::vector<u8> meta = BuildShaderMeta(info, spec, meta_key, permutation, SpirvDigest::Of(kSavedModule));
        Write(dir / (ShaderMetaName(meta_key) + ".meta"), meta.data(), meta.size());
        if (with_spirv) {
            Write(dir / (ShaderSpirvName(hash, permutation) + ".spv"), kSavedModule.data(), kSavedModule.size() * 4);
        }
        return meta_key;
    }

    GraphicsPipelineKey SaveGraphics(std::initializer_list<std::pair<u32, u64>> stages,
                                     const GraphicsPipelineSupport& support = {}, const char* name = nullptr) {
        GraphicsPipelineKey key{};
        key.Clear();
        // The single-sample values of a fresh build.
        key.max_samples = 1;
        key.depth_samples = 1;
        for (const auto& [slot, meta_key] : stages) {
            key.stage_hashes[slot] = meta_key;
        }
        const std::vector<u8> record = PipelineRecord::BuildGraphics(key, support);
        // A given name changes the file and not the key inside, which allows two files for one
        // pipeline.
        const std::string file = name ? name : PipelineRecord::GraphicsName(key.Hash());
        Write(dir / (file + ".key"), record.data(), record.size());
        return key;
    }

    void SaveCompute(u64 meta_key, u32 kind = PipelineRecord::KindCompute, u32 version = PipelineRecord::Version) {
        std::vector<u8> record = PipelineRecord::BuildCompute(ComputePipelineKey{meta_key});
        // Resealed: a record of another kind or version is whole.
        record.resize(record.size() - RecordTrailerSize);
        // The old trailer is cut off before these edits and a new one added after them. Patching
        // under the old trailer would leave it sealing other bytes, and the record would be
        // refused as damaged instead of for its kind or version.
        record[0] = static_cast<u8>(version);
        record[4] = static_cast<u8>(kind);
        SealRecord(record);
        Write(dir / (PipelineRecord::ComputeName(ComputePipelineKey{meta_key}) + ".key"), record.data(),
              record.size());
    }

    // Loads one record file through the dispatcher's entry.
    bool LoadFile(PipelineWarmup& warmup, const std::string& name) {
        std::ifstream in(dir / (name + ".key"), std::ios::binary);
        // A file that cannot be opened gives an empty vector, so LoadRecord sees a record without
        // bytes.
        std::vector<u8> bytes{std::istreambuf_iterator<char>(in), {}};
        return warmup.LoadRecord(name, std::move(bytes));
    }

    kwtest::TempDir root;
    fs::path dir;
    Storage::DataBase store;
    Shader::Profile profile{};
    // Holds references to `store` and `profile`, so it is declared after them and destroyed before
    // them.
    FakeCache cache{store, profile};
};

} // namespace warmup_test
