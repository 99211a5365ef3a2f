/*
 * Asks which subgroup size each executable of a pipeline got and tallies the answers by stage text
 * and size. RecordWaveSizes drives the work: it checks the source's switch, fetches the
 * executables, then extends each key with the register count, dumps disassembly while the quota
 * lasts and prints a summary when a new pair turns up. DeviceWaveStats answers its queries through
 * Vulkan, but another WaveStatsSource can stand in. The histogram's own methods take no lock, so
 * their caller must hold the mutex that guards it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"

namespace Vulkan {

namespace {

// Applies per histogram name, not per process. The name includes the VGPR count, so one stage
// compiled with two different counts gets three dumps for each.
constexpr u32 kDumpQuota = 3;

// The first of compute, fragment, geometry, tessellation evaluation,
// tessellation control and vertex present; a compute pipeline always asks
// for compute.
std::optional<vk::ShaderStageFlagBits> QueryStage(vk::ShaderStageFlags stages, bool is_compute) {
    using B = vk::ShaderStageFlagBits;
    if (is_compute) {
        return B::eCompute;
    }
    // The order decides the answer for combined stages: an executable reporting vertex and
    // fragment together is queried as fragment.
    for (B bit : {B::eCompute, B::eFragment, B::eGeometry, B::eTessellationEvaluation, B::eTessellationControl,
                  B::eVertex}) {
        if (stages & bit) {
            return bit;
        }
    }
    // An executable with none of these stages is still counted by RecordWaveSizes, but gets no
    // statistics and no dump.
    return std::nullopt;
}

// The two-call pattern of the shader-info query.
std::optional<std::vector<u8>> ShaderInfo(vk::Device device, vk::Pipeline pipeline, vk::ShaderStageFlagBits stage,
                                          vk::ShaderInfoTypeAMD type) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The entry point is an extension function, so its pointer stays null when it was not loaded
    // and must be tested before the call.
    if (d.vkGetShaderInfoAMD == nullptr) {
        return std::nullopt;
    }
    std::vector<u8> bytes;
    VkResult result;
    // The size can grow between the two calls. The driver then answers VK_INCOMPLETE, and both
    // calls are repeated with a fresh size.
    do {
        std::size_t size = 0;
        result = d.vkGetShaderInfoAMD(device, pipeline, VkShaderStageFlagBits(stage), VkShaderInfoTypeAMD(type), &size,
                                      nullptr);
        if (result != VK_SUCCESS) {
            return std::nullopt;
        }
        bytes.resize(size);
        result = d.vkGetShaderInfoAMD(device, pipeline, VkShaderStageFlagBits(stage), VkShaderInfoTypeAMD(type), &size,
                                      bytes.data());
        // The second call writes back how many bytes it filled in, so this trims an unused tail.
        bytes.resize(size);
    } while (result == VK_INCOMPLETE);
    if (result != VK_SUCCESS) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

bool WaveStatsSwitch(const char* value) {
    return value != nullptr && value[0] == '1';
}

bool WaveStatsRequested() {
    // The static is initialised once, even with several threads calling, so later changes to the
    // environment have no effect.
    static const bool requested = WaveStatsSwitch(KwSettings::EnvText(KwSettings::Env::WaveStats));
    return requested;
}

DeviceWaveStats::DeviceWaveStats(const Instance& instance_) : instance{instance_} {}

bool DeviceWaveStats::Enabled() const {
    // The process switch is tested first, so nothing is asked of the instance when statistics are
    // off. Vulkan requires the pipelineExecutableInfo feature for the executable query, so support
    // for the extension alone is not enough.
    return WaveStatsRequested() && instance.IsPipelineExecutablePropertiesSupported() &&
           instance.GetPipelineExecutableFeatures().pipelineExecutableInfo;
}

bool DeviceWaveStats::HasShaderInfo() const {
    return instance.IsAmdShaderInfoSupported();
}

std::optional<std::vector<WaveExecutable>> DeviceWaveStats::Executables(vk::Pipeline pipeline) {
    const vk::Device device = instance.GetDevice();
    const vk::PipelineInfoKHR info{pipeline};
    std::vector<vk::PipelineExecutablePropertiesKHR> properties;
    vk::Result result;
    // Same retry as in ShaderInfo: an incomplete answer means the count went stale, so it is
    // fetched again. Any other failure leaves the loop and is caught below.
    do {
        u32 count = 0;
        result = device.getPipelineExecutablePropertiesKHR(&info, &count, nullptr);
        if (result != vk::Result::eSuccess) {
            return std::nullopt;
        }
        properties.resize(count);
        result = device.getPipelineExecutablePropertiesKHR(&info, &count, properties.data());
        properties.resize(count);
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        return std::nullopt;
    }
    std::vector<WaveExecutable> executables;
    for (const auto& p : properties) {
        executables.push_back({p.stages, p.subgroupSize});
    }
    return executables;
}

std::optional<WaveShaderStatistics> DeviceWaveStats::Statistics(vk::Pipeline pipeline,
                                                                vk::ShaderStageFlagBits stage) {
    const auto bytes = ShaderInfo(instance.GetDevice(), pipeline, stage, vk::ShaderInfoTypeAMD::eStatistics);
    // A short answer is refused, because the copy below always reads the whole structure.
    if (!bytes || bytes->size() < sizeof(VkShaderStatisticsInfoAMD)) {
        return std::nullopt;
    }
    VkShaderStatisticsInfoAMD s;
    // Copying avoids reading the byte buffer through a pointer of another type.
    std::memcpy(&s, bytes->data(), sizeof(s));
    return WaveShaderStatistics{s.numPhysicalVgprs, s.numAvailableVgprs, s.resourceUsage.numUsedVgprs,
                                s.numPhysicalSgprs, s.resourceUsage.numUsedSgprs,
                                s.resourceUsage.ldsUsageSizeInBytes,
                                {s.computeWorkGroupSize[0], s.computeWorkGroupSize[1], s.computeWorkGroupSize[2]}};
}

std::optional<std::string> DeviceWaveStats::Disassembly(vk::Pipeline pipeline, vk::ShaderStageFlagBits stage) {
    const auto bytes = ShaderInfo(instance.GetDevice(), pipeline, stage, vk::ShaderInfoTypeAMD::eDisassembly);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

WaveSizeHistogram& WaveSizeHistogram::Get() {
    static WaveSizeHistogram histogram;
    return histogram;
}

std::mutex& WaveSizeHistogram::Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string WaveSizeHistogram::Summary() const {
    std::string text;
    for (const auto& [key, count] : histogram) {
        text += fmt::format("{}{}@{} x{}", text.empty() ? "" : ", ", key.first, key.second, count);
    }
    return text;
}

bool WaveSizeHistogram::ShouldDump(const std::string& name, u32 quota) {
    // A new name starts at zero here. With a quota of 3, the first three calls return true and
    // leave counts 1, 2 and 3; the fourth returns false and changes nothing.
    u32& count = dump_counts[name];
    if (count >= quota) {
        return false;
    }
    ++count;
    return true;
}

std::string WaveDumpFileName(const std::string& stage_text, u32 vgprs, bool has_stats, u32 k, u32 subgroup_size) {
    // Without a "/vgpr" suffix, find returns npos and the whole text is kept.
    const std::string text = stage_text.substr(0, stage_text.find("/vgpr"));
    std::string name;
    // Drops braces and spaces and turns separators into underscores. "{ Vertex | Fragment }" with
    // 256 VGPRs, k 2 and subgroup size 64 becomes "Vertex_Fragment_vgpr256_2_64.txt".
    for (const char c : text) {
        if (c == '{' || c == '}' || c == ' ') {
            continue;
        }
        name += c == '/' || c == '|' ? '_' : c;
    }
    return fmt::format("{}_vgpr{}_{}_{}.txt", name, has_stats ? std::to_string(vgprs) : "NA", k, subgroup_size);
}

void RecordWaveSizes(WaveStatsSource& source, vk::Pipeline pipeline, bool is_compute, WaveSizeHistogram& histogram,
                     std::mutex& mutex, const std::filesystem::path& shader_dir) {
    if (!source.Enabled() || !pipeline) {
        return;
    }
    const auto executables = source.Executables(pipeline);
    if (!executables) {
        return;
    }
    // Held to the end of the function, so the statistics and disassembly queries, the file writes
    // and the printing all run under it, and other recording threads wait.
    std::scoped_lock lock{mutex};
    bool new_pair = false;
    for (const WaveExecutable& executable : *executables) {
        const std::string stage_text = vk::to_string(executable.stages);
        // Stays the bare stage text when statistics are unavailable, so those executables are
        // counted apart from ones with a known VGPR count.
        std::string name = stage_text;
        std::string stats_text = "stats unavailable";
        bool has_stats = false;
        u32 vgprs = 0;
        const auto stage = QueryStage(executable.stages, is_compute);
        if (stage && source.HasShaderInfo()) {
            if (const auto s = source.Statistics(pipeline, *stage)) {
                vgprs = s->physical_vgprs;
                has_stats = true;
                name += fmt::format("/vgpr{}", vgprs);
                stats_text = fmt::format("physical vgprs {}, available {}, used {}; physical sgprs {}, used {}; lds {}; "
                                         "workgroup {}x{}x{}",
                                         s->physical_vgprs, s->available_vgprs, s->used_vgprs, s->physical_sgprs,
                                         s->used_sgprs, s->lds_bytes, s->workgroup[0], s->workgroup[1],
                                         s->workgroup[2]);
            }
            // The quota is spent before the disassembly is requested, so a query that returns
            // nothing uses up a dump as well.
            if (histogram.ShouldDump(name, kDumpQuota)) {
                if (const auto disassembly = source.Disassembly(pipeline, *stage)) {
                    const std::filesystem::path dir = shader_dir / "wave_dumps";
                    std::error_code ignored;
                    std::filesystem::create_directories(dir, ignored);
                    // ShouldDump has already raised the count, so the k in the file names runs
                    // from 1 to kDumpQuota.
                    const std::string file = WaveDumpFileName(stage_text, vgprs, has_stats, histogram.dump_counts[name],
                                                              executable.subgroup_size);
                    // The key line repeats the histogram name, which ties a dump to its entry in
                    // the printed summary.
                    const std::string text = "key " + name + "\n" + stats_text + "\n" + *disassembly;
                    (void)Common::FS::WriteWhole(dir / file, {reinterpret_cast<const u8*>(text.data()), text.size()});
                }
            }
        }
        u32& count = histogram.histogram[{name, executable.subgroup_size}];
        ++count;
        // A fresh map entry starts at zero, so a count of 1 after the increment marks a pair not
        // seen before.
        new_pair = new_pair || count == 1;
    }
    ++histogram.pipelines;
    // Besides new pairs, every 256th recorded pipeline prints the totals. Pipelines whose
    // executable query failed returned earlier and are not in this number.
    if (new_pair || (histogram.pipelines & 0xFF) == 0) {
        std::printf("GPU: wave sizes after %u pipelines: %s\n", histogram.pipelines, histogram.Summary().c_str());
        std::fflush(stdout);
    }
}

} // namespace Vulkan
