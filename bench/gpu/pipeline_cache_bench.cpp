// A graphics-pipeline lookup that hits with 1,000 and 10,000 keys in the map:
// the repeated state (the last found pipeline while nothing its key reads
// changed), a state that changed since the last draw (here alternating
// between two states) and a state whose user data change every draw (key
// refresh, two program matches, one map probe), next to the floor of
// any lookup: XXH3-64 over the 352 key bytes plus one probe of a plain hash
// map. Allocations per lookup are counted. Beside them, in the same run, the
// prepared-pipeline shortcut: a lookup with an accepted prepared record next
// to the same draw without one, and the draws one worker prepares per second
// through the cache (run under `taskset -c 0-1` and `taskset -c 0-7` for two
// and eight cores). The main prints each hit's best time against the floor's
// (run with --benchmark_repetitions and --benchmark_enable_random_interleaving).
#include <atomic>
#include <cstdlib>
#include <new>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "bench_ratios.h"
#include "common/elf_info.h"
#include "common/singleton.h"
#include "kw_settings.h"
#include "pipeline_cache_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pipeline_cache_prepare_draw.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {
std::atomic<u64> allocations{0};
} // namespace

// The replaced operators pair malloc with free; the compiler sees only the
// replaced new's call site and warns as if they were mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

Vulkan::Instance& SharedInstance() {
    // Pipelines name their cache folder after the game.
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "BENCH0001";
    static Vulkan::Instance instance(-1, false);
    return instance;
}

// The vertex and pixel draw of the hit benchmarks, with `keys` more keys in
// the map; the first lookup builds the pipeline on this thread.
struct HitScene {
    Vulkan::Scheduler scheduler{SharedInstance(), false};
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache{SharedInstance(), scheduler, &liverpool, 12};
    kwtest::GuestShader vs{0x7001, kwtest::VertexCode()};
    kwtest::GuestShader ps{0x7002, kwtest::PixelCode()};
    u64 allocations_before = 0;

    explicit HitScene(u32 keys) {
        kwtest::SetDrawState(liverpool.regs, vs, ps);
        cache.AddUnbuiltGraphicsKeys(keys);
    }
    ~HitScene() { scheduler.Finish(); }
    void StartCounting() { allocations_before = allocations.load(); }
    void Report(benchmark::State& state) const {
        state.counters["allocs_per_hit"] =
            benchmark::Counter(double(allocations.load() - allocations_before) / double(state.iterations()));
    }
};

void BM_GraphicsPipelineHit(benchmark::State& state) {
    KwSettings::Get()->async_shaders = false;
    HitScene scene(u32(state.range(0)));
    if (scene.cache.GetGraphicsPipeline({}, nullptr) == nullptr) {
        state.SkipWithError("the draw state builds no pipeline");
        return;
    }
    scene.StartCounting();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.cache.GetGraphicsPipeline({}, nullptr));
    }
    scene.Report(state);
}
BENCHMARK(BM_GraphicsPipelineHit)->Arg(1000)->Arg(10000);

// The same map, but the state alternates between two built pipelines: each
// lookup finds a state other than the last one's (both are kept, so neither
// rebuilds its key; BM_GraphicsPipelineHitNewUserData times the rebuild).
void BM_GraphicsPipelineHitChangedState(benchmark::State& state) {
    KwSettings::Get()->async_shaders = false;
    HitScene scene(u32(state.range(0)));
    auto& prim = scene.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>();
    for (u32 type : {4u, 5u}) {
        prim.prim_type = type;
        if (scene.cache.GetGraphicsPipeline({}, nullptr) == nullptr) {
            state.SkipWithError("the draw state builds no pipeline");
            return;
        }
    }
    scene.StartCounting();
    u32 type = 4;
    for (auto _ : state) {
        prim.prim_type = type;
        type ^= 4 ^ 5;
        benchmark::DoNotOptimize(scene.cache.GetGraphicsPipeline({}, nullptr));
    }
    scene.Report(state);
}
BENCHMARK(BM_GraphicsPipelineHitChangedState)->Arg(1000)->Arg(10000);

// The same state but for user data that change every draw, as a game's
// constants move: the key is rebuilt and both programs' permutations are
// matched again each time.
void BM_GraphicsPipelineHitNewUserData(benchmark::State& state) {
    KwSettings::Get()->async_shaders = false;
    HitScene scene(u32(state.range(0)));
    auto& ps = scene.liverpool.regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Fragment));
    auto& vs = scene.liverpool.regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
    Vulkan::GraphicsPipeline* built = scene.cache.GetGraphicsPipeline({}, nullptr);
    if (built == nullptr) {
        state.SkipWithError("the draw state builds no pipeline");
        return;
    }
    scene.StartCounting();
    u32 constants = 0;
    for (auto _ : state) {
        ++constants;
        ps.user_data[0] = constants;
        vs.user_data[0] = constants;
        benchmark::DoNotOptimize(scene.cache.GetGraphicsPipeline({}, nullptr));
    }
    scene.Report(state);
    if (scene.cache.GetGraphicsPipeline({}, nullptr) != built) {
        state.SkipWithError("user data split the pipeline");
    }
}
BENCHMARK(BM_GraphicsPipelineHitNewUserData)->Arg(1000)->Arg(10000);

void BM_HashAndPlainProbe(benchmark::State& state) {
    std::array<u8, 352> key{};
    std::unordered_map<u64, u64> map;
    map.max_load_factor(0.5f);
    for (u64 i = 0; i < u64(state.range(0)); ++i) {
        map.emplace(i * 0x9e3779b97f4a7c15ull, i);
    }
    u64 salt = 0;
    for (auto _ : state) {
        key[0] = u8(salt++);
        const u64 hash = XXH3_64bits(key.data(), key.size());
        benchmark::DoNotOptimize(map.find(hash));
    }
}
BENCHMARK(BM_HashAndPlainProbe)->Arg(1000)->Arg(10000);

// A cache with the vertex and pixel draw built and a prepared record of it.
struct PreparedScene {
    Vulkan::Scheduler scheduler{SharedInstance(), false};
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache{SharedInstance(), scheduler, &liverpool, 12};
    kwtest::GuestShader vs{0x7201, kwtest::VertexCode()};
    kwtest::GuestShader ps{0x7202, kwtest::ColorPixelCode()};
    Vulkan::PipelineCacheDrawPreparer preparer{cache};
    AmdGpu::PreparedArena arena;
    std::vector<Vulkan::FetchInput> fetch;
    std::unique_ptr<Vulkan::PreparedDraw> record = std::make_unique<Vulkan::PreparedDraw>();
    Vulkan::GraphicsPipeline* built = nullptr;

    PreparedScene() {
        kwtest::SetDrawState(liverpool.regs, vs, ps);
        built = cache.GetGraphicsPipeline({}, nullptr);
        if (built != nullptr && preparer.PrepareDraw(0, liverpool.regs, *record, arena, fetch)) {
            record->hash = liverpool.reg_hash;
            record->state.store(Vulkan::PreparedDraw::kReady);
        }
    }
    ~PreparedScene() { scheduler.Finish(); }
};

void BM_LookupWithoutRecord(benchmark::State& state) {
    PreparedScene scene;
    if (scene.built == nullptr) {
        state.SkipWithError("the draw state builds no pipeline");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.cache.GetGraphicsPipeline({}, nullptr));
    }
}
BENCHMARK(BM_LookupWithoutRecord);

void BM_LookupWithAcceptedRecord(benchmark::State& state) {
    PreparedScene scene;
    if (scene.built == nullptr || scene.cache.GetGraphicsPipeline({}, scene.record.get()) != scene.built ||
        scene.cache.CurrentPrepared() != scene.record.get()) {
        state.SkipWithError("the prepared record is not accepted");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.cache.GetGraphicsPipeline({}, scene.record.get()));
    }
}
BENCHMARK(BM_LookupWithAcceptedRecord);

void BM_WorkerPrepareDraw(benchmark::State& state) {
    PreparedScene scene;
    if (scene.built == nullptr) {
        state.SkipWithError("the draw state builds no pipeline");
        return;
    }
    auto regs = std::make_unique<AmdGpu::Regs>(scene.liverpool.regs);
    Vulkan::PreparedDraw& record = *scene.record;
    for (auto _ : state) {
        scene.fetch.clear();
        benchmark::DoNotOptimize(scene.preparer.PrepareDraw(0, *regs, record, scene.arena, scene.fetch));
        if (scene.arena.ChunkCount() > 64) {
            state.PauseTiming();
            scene.arena.TakeChunks();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkerPrepareDraw);

// Each hit against the floor of a lookup in a map of the same size.
constexpr kwbench::Ratio kRatios[] = {
    {"changed-state hit / hash and probe, 1000", "BM_GraphicsPipelineHitChangedState/1000",
     "BM_HashAndPlainProbe/1000"},
    {"changed-state hit / hash and probe, 10000", "BM_GraphicsPipelineHitChangedState/10000",
     "BM_HashAndPlainProbe/10000"},
    {"new-user-data hit / hash and probe, 1000", "BM_GraphicsPipelineHitNewUserData/1000",
     "BM_HashAndPlainProbe/1000"},
    {"new-user-data hit / hash and probe, 10000", "BM_GraphicsPipelineHitNewUserData/10000",
     "BM_HashAndPlainProbe/10000"},
    {"repeated-state hit / hash and probe, 1000", "BM_GraphicsPipelineHit/1000", "BM_HashAndPlainProbe/1000"},
    {"repeated-state hit / hash and probe, 10000", "BM_GraphicsPipelineHit/10000", "BM_HashAndPlainProbe/10000"},
};

} // namespace

int main(int argc, char** argv) {
    return kwbench::RunWithRatios(argc, argv, kRatios);
}
