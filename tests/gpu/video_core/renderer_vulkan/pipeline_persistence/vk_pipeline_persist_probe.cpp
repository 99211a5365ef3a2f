// The persistent pipeline cache on the device, in a fresh process per run:
// "save" compiles one compute and one graphics pipeline through the cache
// and writes their records; "blocking" and "background" build them from the
// store in a new cache and look them up; "guest-failure" builds a graphics
// pipeline from guest state with a module the driver refuses; "sync" queues
// compiles and slow writes, then flushes them with Sync; "teardown-order"
// starts on demand and in the background, so that the destructor logs its
// stop steps; "motion-save" and "motion-blocking" are "save" and "blocking"
// with object motion on. The store is
// the cache directory below argv[2] for the serial PERSIST01. Prints one
// "name value" line per fact, the last the peak resident set.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "common/durable_file.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "file_faults.h"
#include "kw_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_persist.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
    std::fflush(stdout);
}

// s_endpgm with its binary-info record 16 bytes behind it, at a fixed
// address pattern: the same hash in every run.
struct GuestShader {
    explicit GuestShader(u64 hash) {
        words = static_cast<u32*>(std::aligned_alloc(256, 4096));
        std::memset(words, 0, 4096);
        words[0] = 0xBF810000; // s_endpgm
        u8* record = reinterpret_cast<u8*>(words + 4);
        std::memcpy(record, "OrbShdr", 7);
        const u32 length = 4u << 8;
        std::memcpy(record + 8, &length, 4);
        std::memcpy(record + 16, &hash, 8);
    }
    ~GuestShader() { std::free(words); }
    GuestShader(const GuestShader&) = delete;
    GuestShader& operator=(const GuestShader&) = delete;
    u64 Address() const { return reinterpret_cast<u64>(words); }
    u32* words;
};

struct Guest {
    explicit Guest(AmdGpu::Liverpool& liverpool) {
        PointCompute(liverpool, cs);
        AmdGpu::Regs& regs = liverpool.regs;
        Bind(regs, Shader::HwStage::Vertex, vs);
        Bind(regs, Shader::HwStage::Fragment, ps);
        regs.Get<AmdGpu::Reg::CB_COLOR_CONTROL>().mode = 1;
        regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4;
        auto& cb = regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(0);
        cb.base_address = 0x1000;
        cb.info.format = 10; // 8_8_8_8
        cb.info.number_type = 0;
        regs.Get<AmdGpu::Reg::CB_TARGET_MASK>().raw = 0xF;
    }
    // Five colour targets and depth: the shape that object motion takes.
    static void GBuffer(AmdGpu::Regs& regs) {
        for (u32 j = 1; j < 5; ++j) {
            auto& cb = regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(j);
            cb.base_address = 0x1000 + j * 0x100;
            cb.info.format = 10;
            cb.info.number_type = 0;
        }
        regs.Get<AmdGpu::Reg::CB_TARGET_MASK>().raw = 0xFFFFF;
        auto& db = regs.Get<AmdGpu::Reg::DB_Z_INFO>();
        db.z_read_base = 0x4000;
        db.z_info.format = 3;
    }
    static void PointCompute(AmdGpu::Liverpool& liverpool, const GuestShader& shader) {
        AmdGpu::ComputeProgram& cs_regs = liverpool.GetCsRegs();
        cs_regs.address_lo = u32(shader.Address() >> 8);
        cs_regs.address_hi = u32(shader.Address() >> 40);
        cs_regs.num_thread = {64, 1, 1};
    }
    static void Bind(AmdGpu::Regs& regs, Shader::HwStage hw, const GuestShader& shader) {
        auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(hw));
        program.address_lo = u32(shader.Address() >> 8);
        program.address_hi = u32(shader.Address() >> 40);
    }
    GuestShader cs{0xC0C0};
    GuestShader vs{0x1111};
    GuestShader ps{0x2222};
    // Never saved: what the game dispatches while the warm-up runs.
    GuestShader other{0xD0D0};
};

// Each blob write takes 10 ms.
int SlowWrites(Common::FS::FileStep step, const std::filesystem::path& path) {
    if (step == Common::FS::FileStep::Write && path.extension() == ".tmp") {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

bool Published(const Vulkan::PipelineCache& cache, u64 hash) {
    const Vulkan::Program* program = cache.FindProgram(hash);
    return program && program->HasPermutation();
}

void Lookups(Vulkan::PipelineCache& cache) {
    Fact("compute_found", cache.GetComputePipeline() != nullptr);
    Fact("graphics_found", cache.GetGraphicsPipeline({}, nullptr) != nullptr);
}

int Run(const Vulkan::Instance& instance, const std::string& given) {
    Storage::DataBase& store = *Common::Singleton<Storage::DataBase>::Instance();
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    const Guest guest{liverpool};
    // "motion-" runs the command with object motion on: its buffers'
    // addresses are published before any pipeline is chosen.
    const bool with_motion = given.starts_with("motion-");
    const std::string command = with_motion ? given.substr(7) : given;
    std::optional<Vulkan::ObjectMotion> motion;
    if (with_motion) {
        motion.emplace(instance, scheduler, true);
        Guest::GBuffer(liverpool.regs);
        Fact("motion_on", motion->Enabled());
    }
    {
        Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
        if (command == "save") {
            // An empty store: the warm-up opens and stamps it.
            cache.WarmUp({});
            Lookups(cache);
        } else if (command == "blocking") {
            u32 last_done = 0;
            u32 last_total = 0;
            cache.WarmUp([&](u32 done, u32 total) {
                last_done = done;
                last_total = total;
            });
            Fact("progress_total", last_total);
            Fact("progress_done", last_done);
            Lookups(cache);
        } else if (command == "background") {
            Fact("started", cache.StartBackgroundWarmUp());
            Vulkan::BackgroundLoader& loader = *cache.Persistence().Background();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // The game's lookups go on, each pumping, until the closing report.
            Guest::PointCompute(liverpool, guest.other);
            u32 lookups = 0;
            while (!loader.State()->finished && std::chrono::steady_clock::now() < deadline) {
                lookups += cache.GetComputePipeline() != nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Guest::PointCompute(liverpool, guest.cs);
            Fact("lookups_during", lookups > 0);
            Fact("finished", loader.State()->finished);
            Fact("installed", loader.State()->installed);
            Lookups(cache);
        } else if (command == "sync") {
            cache.WarmUp({});
            // The graphics lookup queues the compile of a stage it misses
            // and returns without a pipeline.
            Fact("found_at_once", cache.GetGraphicsPipeline({}, nullptr) != nullptr);
            const auto pending = [&cache](u64 hash) {
                const Vulkan::Program* program = cache.FindProgram(hash);
                return program && program->pending;
            };
            const bool vs_queued = pending(0x1111);
            const bool ps_queued = pending(0x2222);
            const u32 queued = u32(vs_queued) + u32(ps_queued);
            kwtest::SetFileFault(SlowWrites);
            for (u32 i = 0; i < 20; ++i) {
                store.Save(Storage::BlobType::Control, "sync" + std::to_string(i), std::vector<u8>(64, u8(i)));
            }
            cache.Sync();
            const u32 published = u32(vs_queued && Published(cache, 0x1111)) + u32(ps_queued && Published(cache, 0x2222));
            Fact("published", queued != 0 && published == queued);
            u32 written = 0;
            for (u32 i = 0; i < 20; ++i) {
                written += std::filesystem::exists(Storage::CacheDirectory() / ("sync" + std::to_string(i) + ".bin"));
            }
            Fact("written", written);
            Fact("save_after_sync", store.Save(Storage::BlobType::Control, "late", std::vector<u8>{1}));
            kwtest::SetFileFault(nullptr);
        } else if (command == "teardown-order") {
            cache.StartOnDemand();
            Fact("background_started", cache.StartBackgroundWarmUp());
            Lookups(cache);
        } else if (command == "guest-failure") {
            // Without a warm-up the store stays closed: every lookup compiles.
            Lookups(cache);
            // The vertex shader's module now holds the pixel shader a save
            // left in the store, which the driver refuses for a vertex
            // stage; the last vertex as the provoking one makes a new key,
            // built from guest state.
            std::vector<u32> pixel;
            std::filesystem::path path = Storage::CacheDirectory() / "0x0000000000002222_0";
            Storage::LoadVector(Storage::BlobType::ShaderSpirv, path, pixel);
            const Vulkan::Program* vertex = cache.FindProgram(0x1111);
            if (pixel.empty() || !vertex || vertex->modules.empty() ||
                !cache.ReplaceShader(vertex->modules[0].module, pixel)) {
                return 3;
            }
            liverpool.regs.Get<AmdGpu::Reg::PA_SU_SC_MODE_CNTL>().provoking_vtx_last = 1;
            Fact("refused_found", cache.GetGraphicsPipeline({}, nullptr) != nullptr);
        } else {
            return 2;
        }
        scheduler.Finish();
    }
    store.Close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "PERSIST01";
    std::filesystem::create_directories(argv[2]);
    Common::FS::SetUserPath(Common::FS::PathType::Cache, argv[2]);
    // Lookups build what they miss on this thread, as the saved records
    // expect; "sync" needs compiles in flight.
    KwSettings::Get()->async_shaders = std::strcmp(argv[1], "sync") == 0;
    const Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    const int status = Run(instance, argv[1]);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Fact("peak_rss_kib", static_cast<unsigned long long>(usage.ru_maxrss));
    std::fflush(stdout);
    return status;
}
