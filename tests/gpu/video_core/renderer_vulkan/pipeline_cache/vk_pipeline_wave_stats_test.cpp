/*
 * Tests how the subgroup sizes of finished pipelines are counted, printed and dumped, with a fake
 * source in place of a driver. Each Record call passes the fake's current executables and
 * statistics to RecordWaveSizes, which updates the shared histogram, may print a summary to
 * standard output and may write disassembly files under a temporary directory. The histogram lasts
 * for a whole test, so expected counts depend on the calls made before.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"

namespace Vulkan {
namespace {

using B = vk::ShaderStageFlagBits;

class FakeWaveStats : public WaveStatsSource {
public:
    bool Enabled() const override { return enabled; }
    bool HasShaderInfo() const override { return shader_info; }
    // Returns the same list for any pipeline; an empty list is still a present value, not a failed
    // query.
    std::optional<std::vector<WaveExecutable>> Executables(vk::Pipeline) override { return executables; }
    std::optional<WaveShaderStatistics> Statistics(vk::Pipeline, B stage) override {
        queried.push_back(stage);
        return statistics;
    }
    std::optional<std::string> Disassembly(vk::Pipeline, B) override { return std::string{"s_endpgm\n"}; }

    bool enabled = true;
    bool shader_info = false;
    std::vector<WaveExecutable> executables;
    std::optional<WaveShaderStatistics> statistics;
    std::vector<B> queried;
};

class WaveStats : public ::testing::Test {
public:
    // The process id keeps parallel runs apart, and clearing the directory first stops files of an
    // aborted run from being counted.
    WaveStats() : dir{std::filesystem::temp_directory_path() / ("kw_wave_" + std::to_string(::getpid()))} {
        std::filesystem::remove_all(dir);
    }
    ~WaveStats() override { std::filesystem::remove_all(dir); }

    std::string Record(bool is_compute = false) {
        testing::internal::CaptureStdout();
        RecordWaveSizes(source, kPipeline, is_compute, histogram, mutex, dir);
        return testing::internal::GetCapturedStdout();
    }
    std::size_t Dumps() const {
        // The directory appears only with the first dump, and iterating over a missing one would
        // throw.
        const auto wave = dir / "wave_dumps";
        if (!std::filesystem::exists(wave)) {
            return 0;
        }
        return std::distance(std::filesystem::directory_iterator(wave), std::filesystem::directory_iterator{});
    }

    const vk::Pipeline kPipeline{reinterpret_cast<VkPipeline>(0x1000)};
    std::filesystem::path dir;
    FakeWaveStats source;
    WaveSizeHistogram histogram;
    std::mutex mutex;
};

TEST(WaveDumpFileName, FromTheStageText) {
    EXPECT_EQ(WaveDumpFileName("{ Vertex | Fragment }", 64, true, 1, 64), "Vertex_Fragment_vgpr64_1_64.txt");
    EXPECT_EQ(WaveDumpFileName("{ Vertex | Fragment }", 0, false, 1, 64), "Vertex_Fragment_vgprNA_1_64.txt");
    // The register suffix of the histogram name is cut before the count is appended, so vgpr32
    // appears once in the file name.
    EXPECT_EQ(WaveDumpFileName("{ Compute }/vgpr32", 32, true, 3, 32), "Compute_vgpr32_3_32.txt");
}

TEST(WaveStatsSwitch, BeginsWithOne) {
    EXPECT_TRUE(WaveStatsSwitch("1"));
    EXPECT_TRUE(WaveStatsSwitch("1yes"));
    EXPECT_FALSE(WaveStatsSwitch("0"));
    EXPECT_FALSE(WaveStatsSwitch("y"));
    EXPECT_FALSE(WaveStatsSwitch(""));
    EXPECT_FALSE(WaveStatsSwitch(nullptr));
}

TEST_F(WaveStats, PrintsOnNewPairsAndEvery256thPipeline) {
    source.executables = {{B::eVertex | B::eFragment, 64}};
    EXPECT_EQ(Record(), "GPU: wave sizes after 1 pipelines: { Vertex | Fragment }@64 x1\n");
    std::string printed;
    // The pair is already known from the first call, so only the multiples of 256 print: 256 and
    // 512.
    for (u32 i = 2; i <= 512; ++i) {
        printed += Record();
    }
    EXPECT_EQ(printed, "GPU: wave sizes after 256 pipelines: { Vertex | Fragment }@64 x256\n"
                       "GPU: wave sizes after 512 pipelines: { Vertex | Fragment }@64 x512\n");
}

TEST_F(WaveStats, SummaryOrdersSizesWithinAName) {
    // Given as 64 then 32, so the summary's order must come from sorting by size, not from
    // insertion.
    source.executables = {{B::eCompute, 64}, {B::eCompute, 32}};
    Record(true);
    EXPECT_EQ(histogram.Summary(), "{ Compute }@32 x1, { Compute }@64 x1");
}

TEST_F(WaveStats, DumpsThreePerNameAndNamesTheRegisterCount) {
    source.shader_info = true;
    source.statistics = WaveShaderStatistics{.physical_vgprs = 64};
    source.executables = {{B::eVertex | B::eFragment, 64}};
    for (int i = 0; i < 4; ++i) {
        Record();
    }
    EXPECT_EQ(Dumps(), 3u);
    EXPECT_TRUE(std::filesystem::exists(dir / "wave_dumps" / "Vertex_Fragment_vgpr64_3_64.txt"));
    EXPECT_EQ(histogram.histogram.at({"{ Vertex | Fragment }/vgpr64", 64}), 4u);

    // Without statistics the name ends in vgprNA. That is a new histogram name with its own dump
    // limit, so numbering restarts at 1 although three files exist for vgpr64.
    source.statistics.reset();
    Record();
    EXPECT_TRUE(std::filesystem::exists(dir / "wave_dumps" / "Vertex_Fragment_vgprNA_1_64.txt"));
}

TEST_F(WaveStats, QueriedStage) {
    source.shader_info = true;
    source.executables = {{B::eVertex, 64}};
    // The compute flag decides the queried stage even though the executable reports vertex; for
    // the graphics pipeline below, geometry is picked over vertex.
    Record(true);
    source.executables = {{B::eGeometry | B::eVertex, 64}};
    Record(false);
    EXPECT_EQ(source.queried, (std::vector<B>{B::eCompute, B::eGeometry}));
}

TEST_F(WaveStats, NothingWithoutTheSwitchOrShaderInfo) {
    source.executables = {{B::eVertex, 64}};
    Record();
    EXPECT_EQ(Dumps(), 0u); // no shader information: keys are the bare stage text
    EXPECT_EQ(histogram.Summary(), "{ Vertex }@64 x1");
    source.enabled = false;
    EXPECT_EQ(Record(), "");
    EXPECT_EQ(histogram.pipelines, 1u);
}

} // namespace
} // namespace Vulkan
