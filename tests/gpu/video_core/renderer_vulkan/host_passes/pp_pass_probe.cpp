// The post-processing pass on the device, in a fresh process with the
// validation layer on: each case draws a 16 x 1 input into a 16 x 1 frame
// and prints "<case>_p<x> r g b a" for the frame's texels.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "frame_image.h"
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"

namespace {

using Settings = Vulkan::HostPasses::PostProcessingPass::Settings;
// At 16 texels, the bar bounds 0.125 and 0.875 used below fall on whole texels: 0.125 * 16 = 2 and
// 0.875 * 16 = 14, so no texel is half bar, half picture.
constexpr u32 kWidth = 16;
// Green lies below the sRGB break at 0.0031308 and red and blue above it, so one draw covers both
// segments of the curve. Alpha is not 1, which tells the picture from an opaque bar.
constexpr std::array<f32, 4> kInput{0.5f, 0.002f, 0.2f, 0.25f};

void PrintFloatTexels(const std::string& name, const std::vector<u8>& bytes) {
    for (u32 x = 0; x < kWidth; ++x) {
        f32 texel[4];
        std::memcpy(texel, bytes.data() + x * 16, 16);
        std::printf("%s_p%u %.6f %.6f %.6f %.6f\n", name.c_str(), x, texel[0], texel[1], texel[2], texel[3]);
    }
}

// Red sits in the low ten bits and alpha in the top two. Alpha can only come back as 0, 1/3, 2/3
// or 1, so the input's 0.25 is not recoverable here.
void PrintPackedTexels(const std::string& name, const std::vector<u8>& bytes) {
    for (u32 x = 0; x < kWidth; ++x) {
        u32 texel;
        std::memcpy(&texel, bytes.data() + x * 4, 4);
        std::printf("%s_p%u %.6f %.6f %.6f %.6f\n", name.c_str(), x, (texel & 0x3FF) / 1023.0,
                    ((texel >> 10) & 0x3FF) / 1023.0, ((texel >> 20) & 0x3FF) / 1023.0, (texel >> 30) / 3.0);
    }
}

// Draws the input into a new frame of the format and reads it back.
std::vector<u8> Draw(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                     Vulkan::HostPasses::PostProcessingPass& pass, const kwtest::OwnedImage& input, vk::Format format,
                     u32 texel_bytes, const Settings& settings) {
    const kwtest::OwnedImage target(instance, format, kWidth, 1,
                                    vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc);
    Vulkan::Frame frame = target.AsFrame();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The frame is new, so its old contents can be discarded by starting from eUndefined.
    kwtest::Barrier(cmdbuf, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
    pass.Render(cmdbuf, input.view, frame, settings);
    scheduler.Finish();
    // The layout named here must be the one the pass leaves the frame in, which is not the
    // attachment layout set before the draw.
    return kwtest::ReadBack(instance, scheduler, frame.image, vk::ImageLayout::eGeneral, kWidth, 1, texel_bytes);
}

} // namespace

int main() {
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    {
        constexpr vk::Format kFloat = vk::Format::eR32G32B32A32Sfloat;
        Vulkan::HostPasses::PostProcessingPass pass;
        pass.Create(instance.GetDevice(), kFloat);
        const kwtest::OwnedImage input(instance, kFloat, kWidth, 1,
                                       vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        // Every texel gets the same colour, so a difference along x in the output comes from the
        // picture rectangle alone.
        std::vector<u8> texels(kWidth * 16);
        for (u32 x = 0; x < kWidth; ++x) {
            std::memcpy(texels.data() + x * 16, kInput.data(), 16);
        }
        kwtest::Upload(instance, scheduler, input, texels, vk::ImageLayout::eShaderReadOnlyOptimal);

        struct Case {
            const char* name;
            f32 gamma;
            u32 hdr;
            u32 srgb_input;
            std::array<f32, 4> picture;
        };
        // The names become the keys the test looks up, such as "gamma12_p8". The hdr case sets
        // gamma and srgb_input as well, to show that neither changes its output.
        const Case cases[] = {
            {"plain", 1.0f, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f}},
            {"gamma12", 1.2f, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f}},
            {"srgb", 1.0f, 0, 1, {0.0f, 0.0f, 1.0f, 1.0f}},
            {"hdr", 1.8f, 1, 1, {0.0f, 0.0f, 1.0f, 1.0f}},
            {"bars", 1.0f, 0, 0, {0.125f, 0.0f, 0.875f, 1.0f}},
            {"hdr_bars", 1.0f, 1, 0, {0.125f, 0.0f, 0.875f, 1.0f}},
        };
        for (const Case& c : cases) {
            Settings settings{};
            settings.gamma = c.gamma;
            settings.hdr = c.hdr;
            settings.srgb_input = c.srgb_input;
            settings.picture = c.picture;
            PrintFloatTexels(c.name, Draw(instance, scheduler, pass, input, kFloat, 16, settings));
        }
        // A frame of the HDR output format gets a pipeline of its own.
        PrintPackedTexels("packed",
                          Draw(instance, scheduler, pass, input, vk::Format::eA2B10G10R10UnormPack32, 4, Settings{}));
        // Six float draws share one pipeline and the packed draw adds another, so the test expects
        // 2.
        std::printf("pipelines %zu\n", pass.PipelineCount());
        // Work must be complete before the block ends, since the pass and the input image are
        // destroyed there.
        scheduler.Finish();
    }
    // Flushed before the scheduler and instance are destroyed, so a crash in their teardown cannot
    // lose the printed lines.
    std::fflush(stdout);
    return 0;
}
