/*
 * Checks conversion between tiled and linear image layouts: when it is skipped, which pipelines
 * are built and reused, and whether GPU results equal a CPU reference. Long expectation lists are
 * generated from mode names and bit sizes, so those strings must match the probe's output exactly.
 * The last test writes the embedded shader modules to disk and has an external validator judge
 * them.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/tile_manager.h"
#include "tc_probe_expect.h"

namespace {

using tctest::ExpectProbe;

TEST(TileManager, LinearImagesPassThrough) {
    // Linear data needs no conversion, so the same buffer and offset come back and no pipeline or
    // staging memory is spent.
    ExpectProbe("linear", {"linear_same_buffer 1", "linear_same_offset 512", "linear_pipelines 0", "linear_staging 0",
                      "linear_downloads 1", "linear_download_offset 4096", "linear_download_into_out 1",
                      "linear_pipelines_after_tile 0"});
}

TEST(TileManager, PipelinesAndDispatchSizes) {
    // Pipelines are built on first use and kept: the detiles share one, tiling adds a second and
    // the micro mode a third. The bank figures belong together, as 16 banks take 4 bits.
    ExpectProbe("pipelines", {"display_guest_size 65536", "display_groups 128", "macro_spec_bytes 48",
                         "micro_spec_bytes 16", "macro_banks 16", "macro_bank_bits 4", "reused 1",
                         "pipelines_after_detiles 1", "pipelines_after_tile 2", "pipelines_after_micro 3",
                         "pipeline Display2DThin_32 detiler", "pipeline Display2DThin_32 tiler",
                         "pipeline Thin1DThin_32 detiler"});
}

TEST(TileManager, GpuMatchesCpuReference) {
    std::vector<std::string> lines;
    for (const char* mode : {"Thin1DThin", "Display2DThin", "Thin2DThin", "Depth2DThin64"}) {
        for (const int bits : {8, 16, 32, 64, 96, 128}) {
            const std::string name = std::string{mode} + "_" + std::to_string(bits);
            lines.push_back(name + "_detile_matches_cpu 1");
            // For 96 bits just the comparison with the CPU is expected. Each mode thus adds 6 + 5
            // * 2 = 16 lines, 64 in total.
            if (bits != 96) {
                lines.push_back(name + "_detile_is_source 1");
                lines.push_back(name + "_roundtrip 1");
            }
        }
    }
    ExpectProbe("roundtrip", lines);
}

TEST(TileManager, ChainsArraysAndVolumesMatchTheEquations) {
    std::vector<std::string> lines;
    // Eight modes at five sizes make 40 expected lines; 96 bits is left out here.
    for (const char* mode : {"Thin1DThin", "Display2DThin", "Thin2DThin", "Depth2DThin64", "Depth2DThin256",
                             "Thin3DThin", "Display2DThinPrt", "Thick2DThick"}) {
        for (const int bits : {8, 16, 32, 64, 128}) {
            lines.push_back(std::string{"chain_"} + mode + "_" + std::to_string(bits) + " 1");
        }
    }
    ExpectProbe("chains", lines);
}

// 2048 and 4096 square: 8192 and 32768 groups, each a row's 64 runs of 8
// elements; the layer checks the dispatch.
TEST(TileManager, LargeDetilesStayWithinTheDispatchLimit) {
    // One group handles 64 * 8 = 512 elements, so 4096 * 4096 / 512 = 32768, below the 65535
    // groups per dimension that Vulkan guarantees. Smaller groups of 8 elements would need
    // 2097152.
    ExpectProbe("large", {"large_2048_groups 8192", "large_2048_detile_matches_cpu 1", "large_4096_groups 32768",
                          "large_4096_detile_matches_cpu 1"});
}

TEST(TileManager, EmbeddedModulesValidate) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kw_tiling_modules";
    std::filesystem::create_directories(dir);
    for (const bool macro : {false, true}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
            const std::span<const u32> words = VideoCore::TilingShaderModule(macro, bits);
            // Must stop the test here, because reading words[0] of an empty span is undefined.
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words[0], 0x07230203u);
            const std::filesystem::path file = dir / ((macro ? "macro_" : "micro_") + std::to_string(bits) + ".spv");
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            // size() counts 32-bit words, hence the element size of 4; using it as a byte count
            // would cut the module to a quarter.
            std::fwrite(words.data(), 4, words.size(), f);
            // Closing flushes the buffered data, which the validator, a separate process, needs to
            // find complete.
            std::fclose(f);
            const kwtest::Result r =
                kwtest::run({SPIRV_VAL, "--target-env", "vulkan1.3", "--scalar-block-layout", file.string()});
            EXPECT_EQ(r.status, 0) << file << "\n" << r.out << r.err;
        }
    }
    // An unsupported element size gives an empty span, which callers can test for.
    EXPECT_TRUE(VideoCore::TilingShaderModule(false, 24).empty());
    std::filesystem::remove_all(dir);
}

} // namespace
