// The persistent pipeline cache on the device, in a fresh process per run:
// "save" compiles one compute and one graphics pipeline through the cache
// and writes their records; "blocking" and "background" build them from the
// store in a new cache and look them up. The store is the cache directory
// below argv[2] for the serial PERSIST01. Prints one "name value" line per
// fact.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "kw_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_persist.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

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

void Lookups(Vulkan::PipelineCache& cache) {
    Fact("compute_found", cache.GetComputePipeline() != nullptr);
    Fact("graphics_found", cache.GetGraphicsPipeline({}, nullptr) != nullptr);
}

int Run(const Vulkan::Instance& instance, const std::string& command) {
    Storage::DataBase& store = *Common::Singleton<Storage::DataBase>::Instance();
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    const Guest guest{liverpool};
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
    // expect.
    KwSettings::Get()->async_shaders = false;
    const Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    const int status = Run(instance, argv[1]);
    std::fflush(stdout);
    return status;
}
