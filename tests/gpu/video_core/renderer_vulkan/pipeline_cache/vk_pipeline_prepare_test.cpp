// Draw preparation through the pipeline cache: the cache probe's device
// scenario in a fresh process with the validation layer on (any message
// fails it), and the descriptor readers the workers share with the binders.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_pipeline_cache_prepare_draw.h"
#include "vk_probe_run.h"

namespace {

TEST(VulkanPipelinePrepare, WorkerRecordsAndThePreparedShortcut) {
    const kwtest::Result r = RunProbe({"prepare"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line :
         {"unknown_refused 1", "unknown_compiles 0", "built 1", "prepared 1", "key_equal 1", "stages 2",
          "flat_count 16", "shortcut 1", "refused_state0 1", "refused_state2 1", "refused_hash 1",
          "refused_shader_hash0 1", "refused_shader_hash1 1", "refused_address0 1", "refused_address1 1",
          "refused_flat 1", "refused_unbuilt_key 1", "shortcut_again 1", "missing_permutation_refused 1",
          "hull_refused 1", "stale_refused 1", "no_copy_refused 1", "refresh_fault_refused 1", "worker_compiles 0", "worker_pipelines 0"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
    // Only the command-processor thread's one build.
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline 0x"), 1u) << r.err;
}

// A worker's stale registers that point the fetch subroutine at code that
// never returns, or its V# table at a page without access: the worker
// refuses the draw instead of stopping, and the draw takes the ordinary road.
TEST(VulkanPipelinePrepare, WorkerRefusesAFetchItCannotRead) {
    const kwtest::Result r = RunProbe({"prepare-fetch"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line : {"built 1", "prepared 1", "fetch_inputs 1", "endless_refused 1",
                             "endless_refused_ordinary_road 1", "unreadable_table_refused 1",
                             "unreadable_table_refused_ordinary_road 1", "worker_compiles 0"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
}

Shader::Info FlatInfo(std::vector<u32> flattened) {
    Shader::Info info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, 0, 0, {}};
    info.flattened_ud_buf = std::move(flattened);
    return info;
}

TEST(VulkanPipelinePrepare, SamplerSharpsWithTheirFixUps) {
    const std::vector<u32> flat{0xFFFFFFFF, 0x22222222, 0x33333333, 0x44444444, 0x00000000, 0x000FF000};
    const struct {
        u8 mask;
        std::array<u16, 4> dw;
        Shader::SamplerSharpPatch patch;
        u16 aux;
        u32 word0;
        u32 word1;
    } cases[] = {
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::None, Shader::UnknownSharpDword, 0xFFFFFFFF, 0x22222222},
        // Inline dwords where the mask is clear.
        {0x1, {0, 0, 0, 0}, Shader::SamplerSharpPatch::None, Shader::UnknownSharpDword, 0xFFFFFFFF, 0xB},
        // An unknown dword makes the whole S# zero.
        {0xF, {0, Shader::UnknownSharpDword, 2, 3}, Shader::SamplerSharpPatch::None, Shader::UnknownSharpDword, 0, 0},
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::DisableAnisoAtLevel0, 4, 0xFFFFF1FF, 0x22222222},
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::DisableAnisoAtLevel0, 5, 0xFFFFFFFF, 0x22222222},
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::ClampToWrap, 0, 0xFFFFFE00, 0x22222222},
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::ClampToLastTexel, 0, 0xFFFFFE12, 0x22222222},
        {0xF, {0, 1, 2, 3}, Shader::SamplerSharpPatch::ClearAniso, 0, 0xFFF8F1FF, 0x22222222},
    };
    const Shader::Info info = FlatInfo(flat);
    for (const auto& c : cases) {
        Shader::SamplerResource sampler;
        sampler.inline_sharp = {0xA, 0xB, 0xC, 0xD};
        sampler.sharp_mask = c.mask;
        sampler.sharp_dw = c.dw;
        sampler.sharp_patch = c.patch;
        sampler.aux_sharp_dw = c.aux;
        const AmdGpu::Sampler sharp = Vulkan::ReadSamplerSharp(info, sampler);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        EXPECT_EQ(words[0], c.word0) << int(c.patch) << " aux " << c.aux;
        EXPECT_EQ(words[1], c.word1) << int(c.patch);
    }
}

TEST(VulkanPipelinePrepare, NonGuestBuffersGetTheNullSharp) {
    const Shader::Info info = FlatInfo({0x1000, 0, 0x10, 0x27FAC});
    Shader::BufferResource buffer;
    buffer.sharp_mask = 0xF;
    buffer.sharp_dw = {0, 1, 2, 3};
    for (const Shader::BufferType type : {Shader::BufferType::GdsBuffer, Shader::BufferType::SharedMemory}) {
        buffer.buffer_type = type;
        const AmdGpu::Buffer sharp = Vulkan::ReadBufferSharp(info, buffer);
        std::array<u64, 2> halves;
        std::memcpy(halves.data(), &sharp, sizeof(halves));
        EXPECT_EQ(halves[0], 1u);
        EXPECT_EQ(halves[1], 0u);
    }
    buffer.buffer_type = Shader::BufferType::Guest;
    EXPECT_EQ(Vulkan::ReadBufferSharp(info, buffer).base_address, buffer.GetSharp(info).base_address);
}

} // namespace
