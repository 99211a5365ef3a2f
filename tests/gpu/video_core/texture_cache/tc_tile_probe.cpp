// The tile manager on the device, in a fresh process per scenario. Prints
// one "name value" line per fact.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <vk_mem_alloc.h>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile.h"
#include "video_core/texture_cache/tile_manager.h"
#include "tc_descriptors.h"
#include "tc_probe_main.h"
#include "tc_host_runtime.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using VideoCore::BufferRange;
using tctest::HostBuffer;
using tctest::kStorage;
using tctest::TestRuntime;
using VideoCore::ImageInfo;

using tctest::Fact;

// Picks a format by element size in bits. Any size not listed, 128 included, becomes the
// four-component 32-bit format, so a mistyped size is not reported.
DataFormat FormatOfBits(u32 bits) {
    switch (bits) {
    case 8:
        return DataFormat::Format8;
    case 16:
        return DataFormat::Format16;
    case 32:
        return DataFormat::Format32;
    case 64:
        return DataFormat::Format32_32;
    case 96:
        return DataFormat::Format32_32_32;
    default:
        return DataFormat::Format32_32_32_32;
    }
}

// Shorthand for a 2D colour image of unsigned integers. RoundTrip relies on the default extent of
// 256 by 256.
ImageInfo Describe(TileMode mode, u32 bits, u32 width = 256, u32 height = 256) {
    return tctest::Describe(tctest::Texture(width, height, mode, ImageType::Color2D, FormatOfBits(bits),
                                            AmdGpu::NumberFormat::Uint));
}

// Random bytes as the linear image, and the tiled image the CPU reference
// makes of them, placed in `tiled` as the guest would have them.
struct Source {
    // RoundTrip unpacks this struct by position, so the linear bytes must stay first and the tiled
    // bytes second.
    std::vector<u8> linear;
    std::vector<u8> tiled;
};
// Copies guest_size bytes into the buffer without checking its capacity, so the caller must make
// sure they fit; Chains tests this first. The generator is taken by reference: successive images
// get different bytes, while a fixed seed keeps each run repeatable.
Source PlaceTiled(const ImageInfo& info, std::mt19937& rng, HostBuffer& tiled) {
    Source source{std::vector<u8>(info.guest_size), std::vector<u8>(info.guest_size)};
    for (u8& b : source.linear) {
        b = static_cast<u8>(rng());
    }
    VideoCore::CpuTile(info, source.linear, source.tiled);
    std::memcpy(tiled.data, source.tiled.data(), info.guest_size);
    return source;
}

int Linear(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    TestRuntime runtime(instance, scheduler);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    const ImageInfo linear = Describe(TileMode::DisplayLinearAligned, 32, 64, 64);
    HostBuffer in(instance, 1 << 16, kStorage);
    // The input offset is 512 and not zero, so that the offset fact can tell a range passed
    // straight through from one that starts afresh at 0.
    const BufferRange out = tiles.DetileImage(in.buffer, 512, linear);
    Fact("linear_same_buffer", out.buffer == vk::Buffer{in.buffer});
    Fact("linear_same_offset", out.offset);
    Fact("linear_pipelines", tiles.NumPipelines());
    Fact("linear_staging", runtime.staging_requests);

    Common::SlotVector<VideoCore::ImageView> views;
    VideoCore::Image image(instance, nullptr, views, linear);
    std::vector<vk::BufferImageCopy> copies(1);
    // The copy starts at 0 while the output offset passed below is 4096, so a recorded download
    // offset of 4096 can only come from that argument.
    copies[0].bufferOffset = 0;
    tiles.TileImage(image, copies, in.buffer, 4096);
    Fact("linear_downloads", runtime.downloads);
    // Prints 0 when no download was recorded; the download count above tells that case from a real
    // offset of 0.
    Fact("linear_download_offset", runtime.download_offsets.empty() ? 0 : runtime.download_offsets[0]);
    Fact("linear_download_into_out", runtime.download_buffer == vk::Buffer{in.buffer});
    Fact("linear_pipelines_after_tile", tiles.NumPipelines());
    return 0;
}

int Pipelines(const Vulkan::Instance& instance) {
    // Must run before the tile manager exists, so that pipelines it creates at any time pass
    // through the hook. If the driver offers no naming function, no hook is installed and the list
    // of names stays empty.
    tctest::WatchNames(VK_OBJECT_TYPE_PIPELINE);
    Vulkan::Scheduler scheduler(instance, false);
    TestRuntime runtime(instance, scheduler);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    const ImageInfo display = Describe(TileMode::Display2DThin, 32, 128, 128);
    // Differs from the display image in tile mode alone, so a change in the pipeline count after
    // it is used is due to the mode.
    const ImageInfo micro = Describe(TileMode::Thin1DThin, 32, 128, 128);
    Fact("display_guest_size", display.guest_size);
    Fact("display_groups", VideoCore::TileManager::NumGroups(display));
    Fact("macro_spec_bytes", VideoCore::TileManager::SpecializationSize(display));
    Fact("micro_spec_bytes", VideoCore::TileManager::SpecializationSize(micro));
    const VideoCore::TilingConstants constants = VideoCore::MakeTilingConstants(display, false);
    Fact("macro_banks", constants.num_banks);
    Fact("macro_bank_bits", constants.num_bank_bits);

    // Serves as source and destination at once. Its contents are never compared, because this
    // scenario looks at sizes, counts and names.
    HostBuffer in(instance, 1 << 20, kStorage);
    // Fetched before the detiles, so that the comparison after them shows whether the same
    // pipeline handle is still handed out.
    const vk::Pipeline first = tiles.GetTilingPipeline(display, false);
    tiles.DetileImage(in.buffer, 0, display);
    tiles.DetileImage(in.buffer, 0, display);
    Fact("reused", first == tiles.GetTilingPipeline(display, false));
    Fact("pipelines_after_detiles", tiles.NumPipelines());
    // The opposite direction for the same image: any rise in the count over the previous fact
    // belongs to the tiler.
    tiles.TileLinear({in.buffer, 0, display.guest_size}, display, 1, in.buffer, 0);
    Fact("pipelines_after_tile", tiles.NumPipelines());
    tiles.DetileImage(in.buffer, 0, micro);
    Fact("pipelines_after_micro", tiles.NumPipelines());
    // The recorded work uses the input buffer, which is the first of these objects to be destroyed
    // on return, so the GPU has to be done with it by then.
    scheduler.Finish();
    for (const std::string& name : tctest::Watch().names) {
        std::printf("pipeline %s\n", name.c_str());
    }
    return 0;
}

// GPU detile against the CPU reference, then the GPU tiler back.
int RoundTrip(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    TestRuntime runtime(instance, scheduler);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    // The widest case has 256 * 256 elements of 16 bytes, or 1 MiB of texels, which leaves as much
    // again for padding.
    HostBuffer tiled(instance, 2 << 20, kStorage);
    HostBuffer retiled(instance, 2 << 20, kStorage);
    std::mt19937 rng{1234};
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Display2DThin, TileMode::Thin2DThin,
                                TileMode::Depth2DThin64}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
            const ImageInfo info = Describe(mode, bits);
            const std::string name = std::string{AmdGpu::NameOf(mode)} + "_" + std::to_string(bits);
            const u32 size = info.guest_size;
            // The CPU reference tiles the source; the GPU must give it back.
            const auto [source, cpu_tiled] = PlaceTiled(info, rng, tiled);
            // Starts each case from a reset runtime; the range returned by the detile below is
            // then read relative to the start of its staging buffer.
            runtime.Reset();
            const BufferRange linear = tiles.DetileImage(tiled.buffer, 0, info);
            // The recorded detile has to be complete before the CPU reads the staging memory.
            scheduler.Finish();
            std::vector<u8> expected(size);
            // The expectation is computed from the tiled bytes and not taken from the source. This
            // keeps the first comparison valid for 96-bit elements too, where tiling may not
            // preserve the source.
            VideoCore::CpuDetile(info, cpu_tiled, expected);
            const u8* gpu_linear = runtime.staging.data + linear.offset;
            Fact(name + "_detile_matches_cpu", std::memcmp(gpu_linear, expected.data(), size) == 0);
            // Element sizes whose addresses are whole elements everywhere
            // make the layout a permutation: the source comes back exactly.
            const bool permutation = bits != 96;
            if (permutation) {
                Fact(name + "_detile_is_source", std::memcmp(gpu_linear, source.data(), size) == 0);
                // Cleared so that bytes left by the previous case cannot make the comparison pass.
                std::memset(retiled.data, 0, size);
                runtime.Reset();
                // Feeds the tiler with the range the GPU detiler just wrote, so the result matches
                // the CPU's tiled bytes only if both directions agree with the reference.
                tiles.TileLinear(linear, info, info.levels, retiled.buffer, 0);
                scheduler.Finish();
                Fact(name + "_roundtrip", std::memcmp(retiled.data, cpu_tiled.data(), size) == 0);
            }
        }
    }
    return 0;
}

// Mip chains of odd sizes, arrays and volumes, through the GPU detiler and
// tiler against the CPU reference: levels whose pitch is not a whole number
// of runs, levels that start inside a run, slices, thick and partially
// resident layouts, 3D-tiled slice rotation and tile splits.
int Chains(const Vulkan::Instance& instance) {
    // Tile splits pad the smallest levels of wide elements to whole macro
    // tiles: the largest of these images takes a few MiB.
    constexpr u32 kBytes = 16 << 20;
    Vulkan::Scheduler scheduler(instance, false);
    // The staging buffer is larger than the tiled one. An image that passes the size check below
    // therefore also has room for its linear form, which is compared over the same guest size.
    TestRuntime runtime(instance, scheduler, kBytes + 4096);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    HostBuffer tiled(instance, kBytes, kStorage);
    HostBuffer retiled(instance, kBytes, kStorage);
    std::mt19937 rng{4321};
    // Depth counts slices or layers, while last_level is the index of the smallest level, so 6
    // stands for seven levels.
    struct Shape {
        const char* name;
        u32 width, height, depth, last_level;
        ImageType type;
    };
    // The first shape runs its whole chain, with widths 100, 50, 25, 12, 6, 3 and 1. The array
    // stops at 9 by 5, and the volume at 6 by 5 with two slices.
    const Shape shapes[] = {
        {"mips", 100, 60, 1, 6, ImageType::Color2D},
        {"array", 72, 40, 3, 3, ImageType::Color2DArray},
        {"volume", 24, 20, 9, 2, ImageType::Color3D},
    };
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Display2DThin, TileMode::Thin2DThin,
                                TileMode::Depth2DThin64, TileMode::Depth2DThin256, TileMode::Thin3DThin,
                                TileMode::Display2DThinPrt, TileMode::Thick2DThick}) {
        // 96-bit elements are left out here and tested in RoundTrip.
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            // One fact covers the three shapes of a mode and element size; the extra lines printed
            // on a failure name the shape.
            bool all = true;
            for (const Shape& shape : shapes) {
                AmdGpu::Image t = tctest::Texture(shape.width, shape.height, mode, shape.type, FormatOfBits(bits),
                                                  AmdGpu::NumberFormat::Uint);
                t.last_level = shape.last_level;
                // The descriptor field holds the depth minus one, so the nine slices of the volume
                // are stored as 8.
                t.depth = shape.depth - 1;
                const ImageInfo info = tctest::Describe(t);
                const u32 size = info.guest_size;
                // Has to come before PlaceTiled, which would write past the buffer. An image that
                // does not fit makes the fact false, so it is not skipped silently.
                if (size > tiled.size) {
                    std::printf("chain %s_%u %s: %u bytes do not fit\n", AmdGpu::NameOf(mode).data(), bits,
                                shape.name, size);
                    all = false;
                    continue;
                }
                const std::vector<u8> cpu_tiled = PlaceTiled(info, rng, tiled).tiled;
                // Elements the layout places past the guest size stay as
                // they were, zero on both sides.
                std::memset(runtime.staging.data, 0, runtime.staging.size);
                runtime.Reset();
                const BufferRange linear = tiles.DetileImage(tiled.buffer, 0, info);
                scheduler.Finish();
                std::vector<u8> expected(size);
                VideoCore::CpuDetileByElement(info, cpu_tiled, expected);
                const u8* gpu_linear = runtime.staging.data + linear.offset;
                const bool detiled = std::memcmp(gpu_linear, expected.data(), size) == 0;
                std::memset(retiled.data, 0, size);
                runtime.Reset();
                tiles.TileLinear(linear, info, info.levels, retiled.buffer, 0);
                scheduler.Finish();
                std::vector<u8> expected_tiled(size);
                // Built from the detiled image and not compared with cpu_tiled, whose random bytes
                // include ones no linear element maps to. The GPU tiler works from its own detiled
                // output, so a detile mismatch can bring on a tile mismatch; look at the detile
                // flag first.
                VideoCore::CpuTileByElement(info, expected, expected_tiled);
                const bool retiled_ok = std::memcmp(retiled.data, expected_tiled.data(), size) == 0;
                if (!detiled || !retiled_ok) {
                    std::printf("chain mismatch %s_%u %s: detile %d tile %d\n", AmdGpu::NameOf(mode).data(), bits,
                                shape.name, detiled, retiled_ok);
                }
                all = all && detiled && retiled_ok;
            }
            Fact(std::string{"chain_"} + std::string{AmdGpu::NameOf(mode)} + "_" + std::to_string(bits), all);
        }
    }
    return 0;
}

// Images of 4 Mi elements and more.
int Large(const Vulkan::Instance& instance) {
    // The 4096 by 4096 image has 4 bytes per element and so fills these 64 MiB to the last byte
    // when its layout adds no padding. A larger size in the loop would need a larger buffer.
    constexpr u64 kBytes = u64{64} << 20;
    Vulkan::Scheduler scheduler(instance, false);
    TestRuntime runtime(instance, scheduler, kBytes + 4096);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    HostBuffer tiled(instance, kBytes, kStorage);
    std::mt19937 rng{99};
    // These sizes give 4 Mi and 16 Mi elements. The group count is printed for each, next to the
    // result of the comparison.
    for (const u32 size : {2048u, 4096u}) {
        const ImageInfo info = Describe(TileMode::Thin2DThin, 32, size, size);
        const std::string name = "large_" + std::to_string(size);
        Fact(name + "_groups", VideoCore::TileManager::NumGroups(info));
        const std::vector<u8> cpu_tiled = PlaceTiled(info, rng, tiled).tiled;
        runtime.Reset();
        const BufferRange linear = tiles.DetileImage(tiled.buffer, 0, info);
        scheduler.Finish();
        std::vector<u8> expected(info.guest_size);
        VideoCore::CpuDetile(info, cpu_tiled, expected);
        // Only the detile direction is tested at this size, so there is no second buffer to tile
        // back into.
        Fact(name + "_detile_matches_cpu",
             std::memcmp(runtime.staging.data + linear.offset, expected.data(), info.guest_size) == 0);
    }
    return 0;
}

} // namespace

// Each scenario creates its own scheduler, runtime and tile manager on the shared instance, and
// they are gone before RunScenario destroys it.
int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"linear", Linear},
                                {"pipelines", Pipelines},
                                {"roundtrip", RoundTrip},
                                {"chains", Chains},
                                {"large", Large}});
}
