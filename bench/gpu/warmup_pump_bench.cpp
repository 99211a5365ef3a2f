// The background warm-up's pump on the pipeline-lookup thread: the cost of a
// call when no batch is due, next to three steady-clock reads and one
// uncontended mutex lock and unlock (what such a call is meant to cost), and
// the longest call, which takes a 32-entry batch (pump_max_ns).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_background.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// Builds a small pipeline cache on disk and runs a BackgroundLoader over it, with a Host that
// touches no GPU. Fixture writes the files, points the process-wide game serial and cache path at
// them, and owns store, host and loader. StartBackgroundWarmUp begins the reading; the benchmark's
// own thread then calls PumpWarmUp. Host's hold flag sets the case: while set, module creation
// blocks and the reader is stuck; while clear, it can finish. Fixtures share the global settings,
// so one has to end before the next begins.
const std::vector<u32> kModule{0x07230203, 0x00010000, 0, 5, 0};

void Write(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// A cache whose builds cost nothing; module creation can be held.
class Host final : public WarmupHost {
public:
    explicit Host(Storage::DataBase& store_) : store{store_} {}
    Storage::DataBase& Store() override { return store; }
    // The qualifier is needed, since the member hides the free function of the same name.
    bool CheckCacheProfile() override { return Vulkan::CheckCacheProfile(store, profile, true); }
    DiskProgram* FindProgram(u64 hash) override {
        const auto it = programs.find(hash);
        return it == programs.end() ? nullptr : it->second.get();
    }
    DiskProgram& InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) override {
        return *(programs[hash] = std::move(program));
    }
    vk::ShaderModule CreateModule(std::span<const u32>) override {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !hold; });
        // Counting up before the cast makes the first handle 1, so none is null, and the mutex
        // keeps them distinct across threads.
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(++modules)};
    }
    bool ReserveGraphics(const GraphicsPipelineKey&) override { return true; }
    bool ReserveCompute(const ComputePipelineKey&) override { return true; }
    std::unique_ptr<BuiltPipeline> BuildGraphics(GraphicsBuild&) override { return std::make_unique<BuiltPipeline>(); }
    std::unique_ptr<BuiltPipeline> BuildCompute(ComputeBuild&) override { return std::make_unique<BuiltPipeline>(); }
    vk::SampleCountFlags FramebufferSampleCounts() override { return vk::SampleCountFlagBits::e1; }
    void InstallGraphics(const GraphicsPipelineKey& key, std::unique_ptr<BuiltPipeline> p) override {
        graphics[key.Hash()] = std::move(p);
    }
    void InstallCompute(const ComputePipelineKey& key, std::unique_ptr<BuiltPipeline> p) override {
        compute[key.value] = std::move(p);
    }
    void RemoveEmptySlots() override {}
    // Handles are plain counter values with no Vulkan object behind them, so there is nothing to
    // free.
    void DestroyModule(vk::ShaderModule) override {}
    void LockProgramMap() override { program_lock.lock(); }
    void UnlockProgramMap() override { program_lock.unlock(); }
    bool CompileInFlight(const DiskProgram&) override { return false; }
    bool HasGraphics(const GraphicsPipelineKey& key) override { return graphics.contains(key.Hash()); }
    bool HasCompute(const ComputePipelineKey& key) override { return compute.contains(key.value); }
    BuildTotals GraphicsBuildTotals() override { return {}; }

    void Release() {
        {
            // Changed under the mutex so that a waiter cannot test the old value and then sleep
            // through the notification.
            std::scoped_lock lock{mutex};
            hold = false;
        }
        cv.notify_all();
    }

    Storage::DataBase& store;
    Shader::Profile profile{};
    std::map<u64, std::unique_ptr<DiskProgram>> programs;
    std::map<u64, std::unique_ptr<BuiltPipeline>> graphics;
    std::map<u64, std::unique_ptr<BuiltPipeline>> compute;
    std::mutex program_lock;
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    uintptr_t modules = 0;
};

// A store of `records` compute pipelines, each with its own shader.
struct Fixture {
    explicit Fixture(u32 records) {
        char name[] = "/tmp/kwbench-XXXXXX";
        root = mkdtemp(name);
        Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
        elf.initialized = true;
        elf.game_serial = "BENCH0001";
        Common::FS::SetUserPath(Common::FS::PathType::Cache, root);
        const fs::path dir = root / "BENCH0001";
        fs::create_directories(dir);
        // Made from the same profile that CheckCacheProfile passes on for the comparison, so the
        // two agree.
        const std::vector<u8> image = ProfileImage(host.profile);
        Write(dir / "profile.bin", image.data(), image.size());
        for (u32 i = 0; i < records; ++i) {
            Shader::Info info;
            info.pgm_hash = 0x1000 + i;
            info.stage = Shader::HwStage::Compute;
            // Hashes start at 0x1000, so 32 records give 0x1000 to 0x101f. The key names the
            // shader's meta file and is also the compute pipeline's key, which ties the two
            // together.
            const u64 key = ShaderMetaKey(info.pgm_hash, 0);
            // The digest covers the same words that go into the .spv file below; change one and
            // the other has to follow.
            const std::vector<u8> meta = BuildShaderMeta(info, {}, key, 0, SpirvDigest::Of(kModule));
            Write(dir / (ShaderMetaName(key) + ".meta"), meta.data(), meta.size());
            Write(dir / (ShaderSpirvName(info.pgm_hash, 0) + ".spv"), kModule.data(), kModule.size() * 4);
            const std::vector<u8> record = PipelineRecord::BuildCompute(ComputePipelineKey{key});
            Write(dir / (PipelineRecord::ComputeName(ComputePipelineKey{key}) + ".key"), record.data(),
                  record.size());
        }
    }
    ~Fixture() {
        // Order matters: a reader blocked in CreateModule is let go first, then the loader goes
        // while the host and store it uses still exist, and the files go last.
        host.Release();
        loader.reset();
        store.Close();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path root;
    // Declared in order of dependence: host refers to store, and loader to host. All three exist
    // before the constructor body writes the files, so start the loader only on a finished
    // Fixture.
    Storage::DataBase store;
    Host host{store};
    std::unique_ptr<BackgroundLoader> loader = std::make_unique<BackgroundLoader>(host);
};

// The reader is held inside its first record, so every call finds nothing
// built and, between batches, no batch due.
void BM_PumpWithoutBatch(benchmark::State& state) {
    Fixture fixture{1};
    fixture.host.hold = true;
    std::fflush(stdout);
    fixture.loader->StartBackgroundWarmUp(8);
    fixture.loader->PumpWarmUp(); // the first call always starts a batch
    for (auto _ : state) {
        fixture.loader->PumpWarmUp();
    }
    state.counters["batches"] = fixture.loader->State()->batches;
}
BENCHMARK(BM_PumpWithoutBatch);

void BM_ClockAndLockBaseline(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        mutex.lock();
        mutex.unlock();
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_ClockAndLockBaseline);

// One call that takes a full batch of 32 entries once the reader is done.
void BM_PumpBatchOf32(benchmark::State& state) {
    // Each round has a new loader with its own maximum, so the largest is kept here.
    u64 longest = 0;
    for (auto _ : state) {
        // Setup writes 97 files (three for each of 32 records, and the profile), which would swamp
        // the one timed call.
        state.PauseTiming();
        auto fixture = std::make_unique<Fixture>(32);
        fixture->loader->StartBackgroundWarmUp(8);
        // Waiting for the reader to finish lets the single call below find all 32 entries.
        while (fixture->loader->State()->reading.load()) {
            std::this_thread::yield();
        }
        state.ResumeTiming();
        fixture->loader->PumpWarmUp();
        state.PauseTiming();
        longest = std::max(longest, fixture->loader->State()->pump_max_ns);
        fixture.reset();
        state.ResumeTiming();
    }
    state.counters["pump_max_ns"] = static_cast<double>(longest);
}
// Fixed because paused time does not count toward the library's target time; left to choose, it
// would build a great many fixtures to fill that time with such short calls.
BENCHMARK(BM_PumpBatchOf32)->Iterations(20);

} // namespace
