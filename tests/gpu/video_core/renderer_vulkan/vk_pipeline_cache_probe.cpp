// Runs the pipeline cache on the device in a fresh process as the rasterizer
// will: registers as a dispatch leaves them, then the lookups. Prints one
// "name value" line per fact.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/path_util.h"
#include "emulator_settings.h"
#include "kw_overlay.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

// Checks how the pipeline cache treats a failing shader, what profile it derives from the device,
// and where shader dumps land, one scenario per run as named by the first argument. For the
// failure case, a GuestShader lays out fake guest code in host memory and PointCompute writes its
// address to the compute registers, which is all the cache's lookup is given to find it.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Guest code with its binary-info record 16 bytes behind it.
struct GuestShader {
    explicit GuestShader(u64 hash, u32 code_bytes) {
        // The 256-byte alignment is required: PointCompute drops the low 8 address bits, so any
        // other start would be lost. Zeroing the block also leaves the record fields not written
        // below at 0.
        words = static_cast<u32*>(std::aligned_alloc(256, 4096));
        std::memset(words, 0, 4096);
        words[0] = 0xBF810000; // s_endpgm
        u8* record = reinterpret_cast<u8*>(words + 4);
        std::memcpy(record, "OrbShdr", 7);
        // The length sits above the lowest byte of its word, so 4 code bytes are stored as 0x400.
        // Failure passes 0, which stays 0.
        const u32 length = code_bytes << 8;
        std::memcpy(record + 8, &length, 4);
        std::memcpy(record + 16, &hash, 8);
    }
    // The registers keep only the address, so the shader has to live as long as lookups may read
    // it.
    ~GuestShader() { std::free(words); }
    u64 Address() const { return reinterpret_cast<u64>(words); }
    u32* words;
};

void PointCompute(AmdGpu::Liverpool& liverpool, const GuestShader& shader, u32 threads_x) {
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    // The address is split in units of 256 bytes: 0x7F1234567800 gives address_lo 0x12345678 and
    // address_hi 0x7F.
    cs.address_lo = u32(shader.Address() >> 8);
    cs.address_hi = u32(shader.Address() >> 40);
    cs.num_thread = {threads_x, 1, 1};
}

// A shader whose translation fails is refused from then on.
int Failure(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const GuestShader shader{0xbad, 0};
    PointCompute(liverpool, shader, 64);
    Fact("first_null", cache.GetComputePipeline() == nullptr);
    Fact("second_null", cache.GetComputePipeline() == nullptr);
    // The result is dereferenced unchecked, so this relies on the lookups above having left a
    // program under the hash 0xbad, even though its translation failed.
    Fact("failed", cache.FindProgram(0xbad)->failed);
    Fact("compiles", cache.ShaderCompiles());
    // Nothing compiled and nothing pending: the overlay hears nothing.
    cache.ReportCompiles();
    Fact("overlay_calls", KwOverlay::ShaderCompiles().calls);
    return 0;
}

// Device-dependent values are compared with what the instance reports, so the facts can be the
// same on any GPU. An alignment limit of 16, for example, must go with needs_buffer_offsets true,
// and a limit of 4 with false.
int Profile(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const Shader::Profile& p = cache.GetProfile();
    Fact("supported_spirv", p.supported_spirv);
    Fact("subgroup_size_matches", p.subgroup_size == instance.GetVk11Properties().subgroupSize);
    Fact("page_bits", p.page_bits);
    Fact("buffer_offsets_match",
         p.needs_buffer_offsets == (instance.GetProperties().limits.minStorageBufferOffsetAlignment > 4));
    Fact("interp_int_fix", p.interpolated_int_fix);
    return 0;
}

int Dumps() {
    const std::vector<u32> words{1, 2, 3};
    Vulkan::DumpShader(words, 0x42, Shader::HwStage::Vertex, 0, "bin");
    Vulkan::DumpShader(words, 0x42, Shader::HwStage::Vertex, 0, "spv");
    const std::filesystem::path dir = Common::FS::GetUserPath(Common::FS::PathType::Shader);
    // Rebuilds the expected file name by hand: stage prefix, hash padded to 16 hex digits, the 0
    // passed above, then the extension.
    const auto name = [&](const char* ext) { return dir / "dumps" / ("vs_0x0000000000000042_0." + std::string(ext)); };
    // A missing dump is reported as size 0, since file_size would throw on it.
    Fact("bin_size", std::filesystem::exists(name("bin")) ? std::filesystem::file_size(name("bin")) : 0);
    Fact("spv_size", std::filesystem::exists(name("spv")) ? std::filesystem::file_size(name("spv")) : 0);
    Fact("no_patch", !Vulkan::GetShaderPatch(0x42, Shader::HwStage::Vertex, 0, "spv").has_value());
    Fact("patch_dir", std::filesystem::is_directory(dir / "patch"));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Handled before the instance is created, because dumping needs no Vulkan device.
    if (command == "dumps") {
        return Dumps();
    }
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 when the command is missing or unknown, which sets that case apart from a finished
    // scenario's 0.
    int status = 2;
    if (command == "failure") {
        status = Failure(instance);
    } else if (command == "profile") {
        status = Profile(instance);
    }
    std::fflush(stdout);
    return status;
}
