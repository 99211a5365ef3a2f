// Loading saved pipelines and the blocking warm-up over a temporary store,
// with a pipeline cache that records what it was asked to build.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "process.h"
#include "runtime_interface.h"
#include "saved_spirv.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// The info lines are part of what is checked.
const bool kInfoLog = (setenv("KW_GPU_LOG", "info", 1), true);

// What the fake builds return in place of a driver pipeline: the number of stages that had both
// info and module, and whether discard words were present.
struct FakeBuilt : BuiltPipeline {
    u32 stages = 0;
    bool discard = false;
};

// Stands in for the real pipeline cache behind the warm-up. A pipeline entry has three states:
// absent, reserved with a null pointer, or installed. Reserve creates the null entry, Install
// fills it and RemoveEmptySlots drops those never filled, so the tests can read from the maps what
// became of each record.
class FakeCache : public WarmupHost {
public:
    FakeCache(Storage::DataBase& store_, const Shader::Profile& profile_) : store{store_}, profile{profile_} {}

    Storage::DataBase& Store() override { return store; }
    bool CheckCacheProfile() override { return Vulkan::CheckCacheProfile(store, profile, true); }
    DiskProgram* FindProgram(u64 hash) override {
        const auto it = programs.find(hash);
        return it == programs.end() ? nullptr : it->second.get();
    }
    // An earlier program under the same hash is replaced and destroyed. The returned reference is
    // to the heap object, so later insertions under other hashes leave it valid.
    DiskProgram& InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) override {
        return *(programs[hash] = std::move(program));
    }
    // Hands out 1, 2, 3 and so on as handles without touching Vulkan. Refused words give a null
    // handle and are not counted, so `modules` equals the number of modules made.
    vk::ShaderModule CreateModule(std::span<const u32> words) override {
        if (!IsSpirvModule(words)) {
            return {};
        }
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(++modules)};
    }
    // try_emplace without a value stores a null pointer, and returns false when the hash is
    // already there, whether its pipeline is finished or still reserved.
    bool ReserveGraphics(const GraphicsPipelineKey& key) override {
        return graphics.try_emplace(key.Hash()).second;
    }
    bool ReserveCompute(const ComputePipelineKey& key) override { return compute.try_emplace(key.value).second; }
    std::unique_ptr<BuiltPipeline> BuildGraphics(GraphicsBuild& build) override {
        // Simulates a driver failure for the one key a test picks, after its slot may have been
        // reserved.
        if (build.key.Hash() == throw_for) {
            throw std::runtime_error("driver refused");
        }
        auto built = std::make_unique<FakeBuilt>();
        for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
            // Adds 1 for a slot only when info and module are both set, so a half-filled stage
            // shows up as a lower count.
            built->stages += build.stages.infos[slot] != nullptr && build.stages.modules[slot];
        }
        built->discard = !build.support.discard_fragment_spirv.empty();
        return built;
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
    // Drops reservations whose build never reached Install, such as one that threw.
    void RemoveEmptySlots() override {
        std::erase_if(graphics, [](const auto& entry) { return !entry.second; });
        std::erase_if(compute, [](const auto& entry) { return !entry.second; });
    }

    // Null means either no entry or a reserved one without a pipeline. The cast relies on
    // BuildGraphics making nothing but FakeBuilt objects.
    const FakeBuilt* Graphics(u64 hash) const {
        const auto it = graphics.find(hash);
        return it == graphics.end() ? nullptr : static_cast<const FakeBuilt*>(it->second.get());
    }

    Storage::DataBase& store;
    const Shader::Profile& profile;
    std::map<u64, std::unique_ptr<DiskProgram>> programs;
    std::map<u64, std::unique_ptr<BuiltPipeline>> graphics;
    std::map<u64, std::unique_ptr<BuiltPipeline>> compute;
    uintptr_t modules = 0;
    // Compared with the key's hash; 0 serves as "no failure wanted".
    u64 throw_for = 0;
};

struct Output {
    std::string out;
    std::string err;
};

// Runs the body with both streams redirected: the warm-up summary is checked on stdout and the log
// lines on stderr. Calls must not nest, since gtest allows one capture per stream at a time.
Output Capture(auto&& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test an empty store in its own temporary directory, whose profile matches that of
// `cache`. The Save helpers write files straight into the directory, past the store, and LoadFile
// or WarmUp then reads them back.
class WarmupTest : public testing::Test {
protected:
    void SetUp() override {
        // The serial and the user path live in process-wide state and together name the store's
        // directory, so both are set before the store is opened.
        Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
        elf.initialized = true;
        elf.game_serial = "WARM00001";
        Common::FS::SetUserPath(Common::FS::PathType::Cache, root.path());
        dir = fs::path(root.path()) / "WARM00001";
        fs::create_directories(dir);
        runtime_disabled_optimizations = 0;
        // The environment outlasts a test, so the switch is cleared here and again in TearDown;
        // otherwise the parallel test could affect later ones.
        unsetenv("KW_PARALLEL_WARMUP");
        profile.supported_spirv = 0x10600;
        // Written from the same profile that `cache` refers to, so the profile check accepts the
        // store instead of clearing it.
        const std::vector<u8> image = ProfileImage(profile);
        Write(dir / "profile.bin", image.data(), image.size());
        store.Open();
    }
    void TearDown() override {
        unsetenv("KW_PARALLEL_WARMUP");
        // Closed here because the temporary directory goes away only later, when the fixture's
        // members are destroyed.
        store.Close();
    }

    static void Write(const fs::path& path, const void* data, std::size_t size) {
        // The stream is a temporary, so the file is flushed and closed by the end of the statement
        // and can be read at once.
        std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
    }

    // A saved stage permutation; returns its meta key.
    u64 SaveStage(u64 hash, u64 permutation, u32 spec_tag, Shader::HwStage stage = Shader::HwStage::Fragment,
                  bool with_spirv = true) {
        Shader::Info info;
        info.pgm_hash = hash;
        info.stage = stage;
        ShaderRecord::StageSpecialization spec;
        // The tag is what tells two specializations apart: permutations of one program saved with
        // the same tag count as the same specialization.
        spec.start.binding = spec_tag;
        const u64 meta_key = ShaderMetaKey(hash, permutation);
        const std::vector<u8> meta = BuildShaderMeta(info, spec, meta_key, permutation);
        Write(dir / (ShaderMetaName(meta_key) + ".meta"), meta.data(), meta.size());
        // Without the module the meta file still exists, which gives a stage that is found but
        // cannot be loaded.
        if (with_spirv) {
            Write(dir / (ShaderSpirvName(hash, permutation) + ".spv"), kSavedModule.data(), kSavedModule.size() * 4);
        }
        return meta_key;
    }

    GraphicsPipelineKey SaveGraphics(std::initializer_list<std::pair<u32, u64>> stages,
                                     const GraphicsPipelineSupport& support = {}, const char* name = nullptr) {
        GraphicsPipelineKey key{};
        key.Clear();
        for (const auto& [slot, meta_key] : stages) {
            // Slots not listed keep the value that Clear gave them.
            key.stage_hashes[slot] = meta_key;
        }
        const std::vector<u8> record = PipelineRecord::BuildGraphics(key, support);
        // By default the file is named after the key's hash; another name makes a copy whose
        // contents still hold the same key.
        const std::string file = name ? name : PipelineRecord::GraphicsName(key.Hash());
        Write(dir / (file + ".key"), record.data(), record.size());
        return key;
    }

    void SaveCompute(u64 meta_key, u32 kind = PipelineRecord::KindCompute, u32 version = PipelineRecord::Version) {
        std::vector<u8> record = PipelineRecord::BuildCompute(ComputePipelineKey{meta_key});
        // Version starts at byte 0 and kind at byte 4, low byte first, so writing one byte is
        // enough for values below 256. The file name still follows the key.
        record[0] = static_cast<u8>(version);
        record[4] = static_cast<u8>(kind);
        Write(dir / (PipelineRecord::ComputeName(ComputePipelineKey{meta_key}) + ".key"), record.data(),
              record.size());
    }

    // Loads one record file through the dispatcher's entry.
    bool LoadFile(PipelineWarmup& warmup, const std::string& name) {
        std::ifstream in(dir / (name + ".key"), std::ios::binary);
        // A file that is absent yields an empty vector, which reaches LoadRecord like other bytes.
        std::vector<u8> bytes{std::istreambuf_iterator<char>(in), {}};
        return warmup.LoadRecord(std::move(bytes));
    }

    kwtest::TempDir root;
    fs::path dir;
    Storage::DataBase store;
    Shader::Profile profile{};
    // Declared last because it keeps references to `store` and `profile`, which must outlive it.
    FakeCache cache{store, profile};
};

TEST_F(WarmupTest, StagesOfAFailedRecordStayAndTheScratchIsEmptied) {
    const u64 a = SaveStage(0xA, 0, 1, Shader::HwStage::Vertex);
    const u64 b = SaveStage(0xB, 0, 1);
    const u64 c = SaveStage(0xC, 0, 1, Shader::HwStage::Fragment, false);
    // Stage c has no module, so the record fails, while b and a in slots 0 and 1 can be loaded.
    const GraphicsPipelineKey broken = SaveGraphics({{0, b}, {1, a}, {3, c}});
    PipelineWarmup warmup{cache};
    EXPECT_FALSE(LoadFile(warmup, PipelineRecord::GraphicsName(broken.Hash())));
    EXPECT_TRUE(cache.programs.contains(0xA));
    EXPECT_TRUE(cache.programs.contains(0xB));
    EXPECT_FALSE(cache.programs.contains(0xC));
    EXPECT_TRUE(cache.graphics.empty());
    EXPECT_EQ(warmup.scratch.infos, (std::array<const Shader::Info*, kNumStageSlots>{}));

    const u64 d = SaveStage(0xD, 0, 1);
    // The same warm-up object loads a record with a single stage; a count of 1 shows that no stage
    // of the failed record leaked into it.
    const GraphicsPipelineKey single = SaveGraphics({{4, d}});
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(single.Hash())));
    ASSERT_NE(cache.Graphics(single.Hash()), nullptr);
    EXPECT_EQ(cache.Graphics(single.Hash())->stages, 1u);
}

TEST_F(WarmupTest, SharedStageCompiledOnce) {
    const u64 shared = SaveStage(0x5, 0, 1);
    const u64 a = SaveStage(0xA, 0, 1, Shader::HwStage::Vertex);
    const u64 b = SaveStage(0xB, 0, 1, Shader::HwStage::Vertex);
    const GraphicsPipelineKey first = SaveGraphics({{0, shared}, {3, a}});
    const GraphicsPipelineKey second = SaveGraphics({{0, shared}, {3, b}});
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(first.Hash())));
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(second.Hash())));
    // Two records with two stages each name three different stages, so the second load reuses the
    // module of 0x5: 3 modules, not 4.
    EXPECT_EQ(cache.modules, 3u);
    EXPECT_EQ(cache.programs.at(0x5)->slots.size(), 1u);
    EXPECT_EQ(cache.Graphics(second.Hash())->stages, 2u);
}

TEST_F(WarmupTest, PermutationConflictSkipsTheRecord) {
    // Both permutations carry tag 7, so they describe the same specialization at two indices.
    // Index 2 is loaded first, and index 1 then clashes with it.
    const u64 at_two = SaveStage(0x5, 2, 7);
    const u64 at_one = SaveStage(0x5, 1, 7);
    const GraphicsPipelineKey first = SaveGraphics({{0, at_two}});
    const GraphicsPipelineKey second = SaveGraphics({{0, at_one}});
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(first.Hash())));
    const Output o = Capture([&] { EXPECT_FALSE(LoadFile(warmup, PipelineRecord::GraphicsName(second.Hash()))); });
    EXPECT_TRUE(Has(o.err, "Cached permutation 1 of 0_5 conflicts with index 2, skipping preload")) << o.err;
    const DiskProgram& program = *cache.programs.at(0x5);
    // Loading permutation 2 sizes the list to 2 + 1 = 3; slots below it exist but have no module.
    ASSERT_EQ(program.slots.size(), 3u);
    EXPECT_TRUE(program.slots[2].module);
    EXPECT_FALSE(program.slots[1].module);
    // The conflict is found without a second module being created.
    EXPECT_EQ(cache.modules, 1u);
}

TEST_F(WarmupTest, KindsVersionsAndCopies) {
    const u64 cs = SaveStage(0xC5, 0, 1, Shader::HwStage::Compute);
    // Kind 7 is neither of the known kinds, yet the record loads as a compute pipeline.
    SaveCompute(cs, 7);
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::ComputeName(ComputePipelineKey{cs})));
    EXPECT_TRUE(cache.compute.contains(cs));

    // A copy under another name names a pipeline that is already loaded.
    const u64 fs_key = SaveStage(0xF, 0, 1);
    const GraphicsPipelineKey key = SaveGraphics({{0, fs_key}});
    SaveGraphics({{0, fs_key}}, {}, "g_copy");
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(key.Hash())));
    // The copy's key is already reserved, so its load returns false and is logged as stale; the
    // pipeline loaded first stays in place.
    const Output o = Capture([&] { EXPECT_FALSE(LoadFile(warmup, "g_copy")); });
    EXPECT_TRUE(Has(o.err, "skipped as stale")) << o.err;
    EXPECT_NE(cache.Graphics(key.Hash()), nullptr);

    // A discard shader in the record restores that stage.
    GraphicsPipelineSupport support;
    support.discard_fragment_spirv.assign(30, 0x07230203);
    const u64 vs = SaveStage(0x11, 0, 1, Shader::HwStage::Vertex);
    const GraphicsPipelineKey discard = SaveGraphics({{3, vs}}, support);
    // The 30 discard words add their 8-byte count and 120 bytes to the 1600 of a bare record.
    EXPECT_EQ(fs::file_size(dir / (PipelineRecord::GraphicsName(discard.Hash()) + ".key")), 1728u);
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(discard.Hash())));
    EXPECT_TRUE(cache.Graphics(discard.Hash())->discard);
}

TEST_F(WarmupTest, BlockingWarmUpCountsStaleRecords) {
    for (u32 i = 0; i < 10; ++i) {
        const u64 cs = SaveStage(0x100 + i, 0, 1, Shader::HwStage::Compute);
        // The first two records get version 4 where the loader expects 5, which leaves 8 loadable
        // ones out of 10.
        SaveCompute(cs, PipelineRecord::KindCompute, i < 2 ? 4 : PipelineRecord::Version);
    }
    PipelineWarmup warmup{cache};
    std::vector<std::pair<u32, u32>> progress;
    const Output o = Capture([&] { warmup.WarmUp([&](u32 done, u32 total) { progress.emplace_back(done, total); }); });
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 8 of 10 pipelines in ")) << o.out;
    EXPECT_TRUE(Has(o.out, " s (0 threads)\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "Pipeline binary cache: ")) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 8 pipelines")) << o.err;
    EXPECT_TRUE(Has(o.err, "2 stale pipelines were found. Consider re-generating the cache")) << o.err;
    EXPECT_EQ(cache.compute.size(), 8u);
    // Progress is reported for stale records too: ten calls for ten files, although only eight
    // pipelines come out.
    ASSERT_EQ(progress.size(), 10u);
    for (const auto& [done, total] : progress) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, 10u);
    }
}

TEST_F(WarmupTest, ParallelWarmUpDropsAFailedPipeline) {
    setenv("KW_PARALLEL_WARMUP", "yes", 1);
    std::vector<GraphicsPipelineKey> keys;
    for (u32 i = 0; i < 10; ++i) {
        keys.push_back(SaveGraphics({{0, SaveStage(0x200 + i, 0, 1)}}));
    }
    // The fifth build throws. The failure is logged and counted as one stale record, and the other
    // nine pipelines are still installed.
    cache.throw_for = keys[4].Hash();
    PipelineWarmup warmup{cache};
    bool ordered = true;
    const Output o = Capture([&] {
        warmup.WarmUp(
            [&](u32 done, u32 total) {
                ordered = ordered && done <= total;
            },
            4);
    });
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 9 of 10 pipelines in ")) << o.out;
    // Four is passed as the last argument of WarmUp, and the summary reports two worker threads.
    EXPECT_TRUE(Has(o.out, " s (2 threads)\n")) << o.out;
    EXPECT_TRUE(Has(o.err, "kilnward: warm-up pipeline failed: driver refused")) << o.err;
    EXPECT_TRUE(Has(o.err, "1 stale pipelines were found")) << o.err;
    // Nine entries and no tenth null one: the slot reserved for the failed build has been removed.
    EXPECT_EQ(cache.graphics.size(), 9u);
    EXPECT_FALSE(cache.graphics.contains(keys[4].Hash()));
    // After the run the pool is gone and the list of warmed pipelines is empty, so no parallel
    // state is left on the object.
    EXPECT_EQ(warmup.parallel_pool, nullptr);
    EXPECT_TRUE(warmup.warmed_graphics.empty());
}

TEST_F(WarmupTest, EmptyStoreAndProfileMismatch) {
    PipelineWarmup warmup{cache};
    // An empty progress callback is accepted, and with no stale records the stale line is left out
    // altogether.
    Output o = Capture([&] { warmup.WarmUp({}); });
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 0 of 0 pipelines in ")) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 0 pipelines")) << o.err;
    EXPECT_FALSE(Has(o.err, "stale")) << o.err;

    // A store of another profile is cleared: nothing is warmed up or printed.
    SaveCompute(SaveStage(0x300, 0, 1, Shader::HwStage::Compute));
    Shader::Profile other = profile;
    other.supported_spirv = 0x10500;
    // Shares the store but brings a profile with another SPIR-V version, so the check against the
    // saved profile.bin fails before a record is loaded.
    FakeCache foreign{store, other};
    PipelineWarmup second{foreign};
    o = Capture([&] { second.WarmUp({}); });
    EXPECT_FALSE(Has(o.out, "Pipeline warm-up")) << o.out;
    EXPECT_TRUE(foreign.compute.empty());
}

TEST(WarmupSwitch, ParallelWarmupValues) {
    // Unset, empty and a leading 0 mean off. "0yes" shows that text after the 0 does not switch it
    // on.
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false},
                                                  {"0yes", false}, {"yes", true}, {"1", true}};
    for (const auto& [value, on] : cases) {
        // Streaming a null char pointer is undefined, so the unset case prints a word instead.
        EXPECT_EQ(ParallelWarmupWanted(value), on) << (value ? value : "unset");
    }
}

} // namespace
