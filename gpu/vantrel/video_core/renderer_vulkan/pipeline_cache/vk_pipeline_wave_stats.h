// Which subgroup (wave) size the driver chose for each pipeline's shaders,
// counted per stage combination in one process-wide histogram, with the
// driver's disassembly of the first few shaders of each kind dumped to files.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

// One executable of a pipeline, as the driver reports it.
struct WaveExecutable {
    vk::ShaderStageFlags stages;
    u32 subgroup_size = 0;
};

struct WaveShaderStatistics {
    u32 physical_vgprs = 0;
    u32 available_vgprs = 0;
    u32 used_vgprs = 0;
    u32 physical_sgprs = 0;
    u32 used_sgprs = 0;
    u64 lds_bytes = 0;
    std::array<u32, 3> workgroup{};
};

// The driver queries behind the statistics; tests answer them.
class WaveStatsSource {
public:
    virtual ~WaveStatsSource() = default;
    // The switch and the executable-properties feature.
    virtual bool Enabled() const = 0;
    virtual bool HasShaderInfo() const = 0;
    virtual std::optional<std::vector<WaveExecutable>> Executables(vk::Pipeline pipeline) = 0;
    virtual std::optional<WaveShaderStatistics> Statistics(vk::Pipeline pipeline, vk::ShaderStageFlagBits stage) = 0;
    virtual std::optional<std::string> Disassembly(vk::Pipeline pipeline, vk::ShaderStageFlagBits stage) = 0;
};

// The device's own answers (VK_KHR_pipeline_executable_properties and
// VK_AMD_shader_info).
class DeviceWaveStats final : public WaveStatsSource {
public:
    explicit DeviceWaveStats(const Instance& instance);
    bool Enabled() const override;
    bool HasShaderInfo() const override;
    std::optional<std::vector<WaveExecutable>> Executables(vk::Pipeline pipeline) override;
    std::optional<WaveShaderStatistics> Statistics(vk::Pipeline pipeline, vk::ShaderStageFlagBits stage) override;
    std::optional<std::string> Disassembly(vk::Pipeline pipeline, vk::ShaderStageFlagBits stage) override;

private:
    const Instance& instance;
};

// KW_WAVE_STATS: on when it begins with "1"; read once per process.
bool WaveStatsSwitch(const char* value);
bool WaveStatsRequested();

class WaveSizeHistogram {
public:
    // The process-wide histogram and its lock.
    static WaveSizeHistogram& Get();
    static std::mutex& Mutex();

    // "name@size xcount" per entry in map order, joined by ", ".
    [[nodiscard]] std::string Summary() const;
    // False once the name has had `quota` dumps; otherwise counts one.
    bool ShouldDump(const std::string& name, u32 quota);

    std::map<std::pair<std::string, u32>, u32> histogram;
    std::map<std::string, u32> dump_counts;
    u32 pipelines = 0;
};

// The file name of dump k of an executable.
[[nodiscard]] std::string WaveDumpFileName(const std::string& stage_text, u32 vgprs, bool has_stats, u32 k,
                                           u32 subgroup_size);

// Records one pipeline's executables into `histogram` (the caller holds
// nothing; the lock is taken after the executable query). Dumps go to
// shader_dir / "wave_dumps"; the summary line goes to standard output.
void RecordWaveSizes(WaveStatsSource& source, vk::Pipeline pipeline, bool is_compute, WaveSizeHistogram& histogram,
                     std::mutex& mutex, const std::filesystem::path& shader_dir);

} // namespace Vulkan
