// GPU time of the presenter's work on one 1920 x 1080 frame, each from
// timestamp queries around its commands on the same device in the same run:
// the sharpening pass at equal sizes from the game's sRGB display image, the
// post-processing pass from its result or from the display image itself
// into a frame image, the sharpening straight into the frame (the default
// frame's road, in place of those two), the presentation's blit and
// clear, and beside them the floor of any full-screen pass, a device copy
// of the display image. On a CPU device this work, with the game's own
// draws, is the frame's cost beyond a bare present.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "emulator_settings.h"
#include "frame_image.h"
#include "gpu_timer.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"

namespace {

using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;

constexpr u32 kWidth = 1920, kHeight = 1080;

struct Device {
    Device()
        : instance(EmulatorSettingsImpl::GetGpuId(), false), scheduler(instance, false),
          display(instance, vk::Format::eB8G8R8A8Unorm, kWidth, kHeight,
                  vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc |
                      vk::ImageUsageFlagBits::eTransferDst),
          copy(instance, vk::Format::eB8G8R8A8Unorm, kWidth, kHeight, vk::ImageUsageFlagBits::eTransferDst),
          frame(instance, vk::Format::eB8G8R8A8Unorm, kWidth, kHeight,
                vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled |
                    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc) {
        // Fine detail in every direction (rings whose frequency grows
        // outwards), as a game's picture has, in the display's byte order.
        std::vector<u8> bytes(std::size_t{kWidth} * kHeight * 4);
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                const f32 dx = static_cast<f32>(x) - kWidth / 2.0f, dy = static_cast<f32>(y) - kHeight / 2.0f;
                const u8 level = static_cast<u8>(127.5f + 127.0f * std::cos((dx * dx + dy * dy) * 0.0004f));
                u8* texel = bytes.data() + (std::size_t{y} * kWidth + x) * 4;
                texel[0] = level;
                texel[1] = static_cast<u8>(255 - level);
                texel[2] = static_cast<u8>(x * 255 / kWidth);
                texel[3] = 255;
            }
        }
        kwtest::Upload(instance, scheduler, display, bytes, vk::ImageLayout::eShaderReadOnlyOptimal);
        // The game's buffer is sampled through an sRGB view (A8R8G8B8Srgb).
        vk::ImageViewCreateInfo view_info{};
        view_info.image = display.image;
        view_info.viewType = vk::ImageViewType::e2D;
        view_info.format = vk::Format::eB8G8R8A8Srgb;
        view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        display_srgb = Vulkan::Check(instance.GetDevice().createImageViewUnique(view_info));
        fsr.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
        post.Create(instance.GetDevice(), vk::Format::eB8G8R8A8Unorm);
    }

    template <typename F>
    double Time(F record) {
        return timer.Time(record);
    }

    vk::ImageView Sharpen(vk::CommandBuffer cmd) {
        return fsr.Render(cmd, *display_srgb, {kWidth, kHeight}, {kWidth, kHeight}, FsrPass::Settings{}, false);
    }

    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    kwbench::GpuTimer timer{instance, scheduler};
    kwtest::OwnedImage display;
    kwtest::OwnedImage copy;
    kwtest::OwnedImage frame;
    vk::UniqueImageView display_srgb;
    FsrPass fsr;
    PostProcessingPass post;
};

Device& Shared() {
    static Device device;
    return device;
}

template <typename F>
void Run(benchmark::State& state, F record) {
    Device& d = Shared();
    d.Time(record); // the driver compiles its shader variants on first use
    for (auto _ : state) {
        state.SetIterationTime(d.Time(record));
    }
}

void BM_DeviceCopy(benchmark::State& state) {
    Device& d = Shared();
    Run(state, [&](vk::CommandBuffer cmd) {
        kwtest::Barrier(cmd, d.display.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::ImageLayout::eTransferSrcOptimal);
        kwtest::Barrier(cmd, d.copy.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        vk::ImageCopy region{};
        region.srcSubresource = region.dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.extent = vk::Extent3D{kWidth, kHeight, 1};
        cmd.copyImage(d.display.image, vk::ImageLayout::eTransferSrcOptimal, d.copy.image,
                      vk::ImageLayout::eTransferDstOptimal, region);
        kwtest::Barrier(cmd, d.display.image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::ImageLayout::eShaderReadOnlyOptimal);
    });
}
BENCHMARK(BM_DeviceCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_SharpenAtEqualSizes(benchmark::State& state) {
    Device& d = Shared();
    Run(state, [&](vk::CommandBuffer cmd) { d.Sharpen(cmd); });
}
BENCHMARK(BM_SharpenAtEqualSizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PostProcess(benchmark::State& state) {
    Device& d = Shared();
    const vk::ImageView sharpened = [&] {
        const vk::CommandBuffer cmd = d.scheduler.CommandBuffer();
        const vk::ImageView view = d.Sharpen(cmd);
        d.scheduler.Finish();
        return view;
    }();
    Vulkan::Frame frame = d.frame.AsFrame();
    Run(state, [&](vk::CommandBuffer cmd) {
        kwtest::Barrier(cmd, d.frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
        d.post.Render(cmd, sharpened, frame, PostProcessingPass::Settings{});
    });
}
BENCHMARK(BM_PostProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The default frame's road: the sharpening writes the frame itself with the
// post-processing's curve, in place of the two passes above.
void BM_SharpenIntoFrame(benchmark::State& state) {
    Device& d = Shared();
    Vulkan::Frame frame = d.frame.AsFrame();
    Run(state, [&](vk::CommandBuffer cmd) {
        d.fsr.RenderIntoFrame(cmd, *d.display_srgb, frame, FsrPass::Settings{}, PostProcessingPass::Settings{});
    });
}
BENCHMARK(BM_SharpenIntoFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The presentation's copy of a frame into the window's image, a blit at one
// to one, and the clear to black that the bars beside a narrower frame
// need.
void BM_Blit(benchmark::State& state) {
    Device& d = Shared();
    Run(state, [&](vk::CommandBuffer cmd) {
        kwtest::Barrier(cmd, d.display.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::ImageLayout::eTransferSrcOptimal);
        kwtest::Barrier(cmd, d.copy.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        vk::ImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        blit.srcOffsets[1] = blit.dstOffsets[1] = vk::Offset3D{static_cast<s32>(kWidth), static_cast<s32>(kHeight), 1};
        cmd.blitImage(d.display.image, vk::ImageLayout::eTransferSrcOptimal, d.copy.image,
                      vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eNearest);
        kwtest::Barrier(cmd, d.display.image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::ImageLayout::eShaderReadOnlyOptimal);
    });
}
BENCHMARK(BM_Blit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ClearToBlack(benchmark::State& state) {
    Device& d = Shared();
    Run(state, [&](vk::CommandBuffer cmd) {
        kwtest::Barrier(cmd, d.copy.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        const vk::ClearColorValue black{std::array{0.0f, 0.0f, 0.0f, 1.0f}};
        cmd.clearColorImage(d.copy.image, vk::ImageLayout::eTransferDstOptimal, black,
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    });
}
BENCHMARK(BM_ClearToBlack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Without the sharpening: the game's image itself, through its sRGB view.
void BM_PostProcessDisplay(benchmark::State& state) {
    Device& d = Shared();
    Vulkan::Frame frame = d.frame.AsFrame();
    Run(state, [&](vk::CommandBuffer cmd) {
        kwtest::Barrier(cmd, d.frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
        d.post.Render(cmd, *d.display_srgb, frame, PostProcessingPass::Settings{});
    });
}
BENCHMARK(BM_PostProcessDisplay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace
