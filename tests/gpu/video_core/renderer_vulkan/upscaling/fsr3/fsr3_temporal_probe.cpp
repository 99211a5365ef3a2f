// The temporal core through the layer's functions on the shared test scene
// (640x360 to 1280x720), in a fresh process with the validation layer on.
// "quality" prints the PSNR figures; "history" the reset, reactive, trail
// and recording checks; "hdr" the range and flatness checks; "scaled" the
// 8-bit road into an sRGB-created image and the memory count.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fsr3_probe_device.h"
#include "upscale_scene.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "vk_probe_facts.h"

namespace {

using kwtest::Rgba;
using probe::Fact;

constexpr u32 kRenderWidth = 640, kRenderHeight = 360, kOutputWidth = 1280, kOutputHeight = 720;
constexpr uint32_t kStateRead = 1, kStateUndefined = 0, kStateStorage = 3;

float Halton(u32 index, u32 base) {
    float f = 1.0f, r = 0.0f;
    for (u32 i = index; i > 0; i /= base) {
        f /= static_cast<float>(base);
        r += f * static_cast<float>(i % base);
    }
    return r;
}

std::array<float, 2> HaltonJitter(u32 i) {
    return {Halton(i, 2) - 0.5f, Halton(i, 3) - 0.5f};
}

ffxVkPortableResource Describe(vk::Image image, vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage,
                               uint32_t state) {
    return kwtest::Fsr3Resource(image, format, width, height, usage, state);
}

ffxVkPortableResource Describe(const kwtest::OwnedImage& image, uint32_t state) {
    return Describe(image.image, image.format, image.width, image.height,
                    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled |
                        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
                    state);
}

// One upscale context over the scene, its output in RGBA16F (or given).
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_, uint32_t flags_ = 33)
        : instance(instance_), scheduler(instance, false),
          scene(instance, scheduler, kRenderWidth, kRenderHeight, kOutputWidth, kOutputHeight),
          output(instance, vk::Format::eR16G16B16A16Sfloat, kOutputWidth, kOutputHeight,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc),
          flags(flags_) {
        context = Create();
    }
    ~Rig() {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(context);
    }

    ffxVkPortableUpscaleContext* Create() const {
        const ffxVkPortableDevice d = kwtest::Fsr3DeviceOf(instance);
        const ffxVkPortableUpscaleCreateInfo create{sizeof(ffxVkPortableUpscaleCreateInfo), flags, kRenderWidth,
                                                    kRenderHeight, kOutputWidth, kOutputHeight};
        ffxVkPortableUpscaleContext* made = nullptr;
        const int32_t result = ffxVkPortableUpscaleContextCreate(&d, &create, &made);
        if (result != FFX_VK_PORTABLE_OK) {
            std::printf("create failed %d\n", result);
        }
        return made;
    }

    // A fresh context in place of the current one.
    void Recreate() {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(context);
        context = Create();
        dispatched = false;
    }

    ffxVkPortableUpscaleDispatchInfo Info(vk::CommandBuffer cmd, std::array<float, 2> jitter, bool reset) const {
        ffxVkPortableUpscaleDispatchInfo d{};
        d.size = sizeof(d);
        d.command_buffer = static_cast<VkCommandBuffer>(cmd);
        d.color = Describe(flags & 1 ? scene.color : scene.color8, kStateRead);
        d.depth = Describe(scene.depth, vk::Format::eD32Sfloat, kRenderWidth, kRenderHeight,
                           vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eDepthStencilAttachment,
                           kStateRead);
        d.motion_vectors = Describe(scene.motion, kStateRead);
        d.exposure.size = d.reactive_mask.size = d.transparency_and_composition_mask.size =
            sizeof(ffxVkPortableResource);
        if (reactive != nullptr) {
            d.reactive_mask = Describe(*reactive, kStateRead);
        }
        d.output = output_override.size != 0 ? output_override
                                             : Describe(output, dispatched ? kStateStorage : kStateUndefined);
        d.jitter_offset_x = jitter[0];
        d.jitter_offset_y = jitter[1];
        d.motion_vector_scale_x = 1.0f;
        d.motion_vector_scale_y = 1.0f;
        d.render_width = kRenderWidth;
        d.render_height = kRenderHeight;
        d.upscale_width = kOutputWidth;
        d.upscale_height = kOutputHeight;
        d.sharpness = sharpness;
        d.enable_sharpening = sharpness > 0.0f ? 1 : 0;
        d.frame_time_delta = 16.7f;
        d.reset = reset ? 1 : 0;
        d.pre_exposure = 1.0f;
        d.camera_near = 0.1f;
        d.camera_far = 3000.0f;
        d.camera_fov_angle_vertical = 1.0f;
        d.view_space_to_meters_factor = 1.0f;
        return d;
    }

    // One upscale of what the scene holds now, with the jitter the core is
    // told of.
    void Upscale(std::array<float, 2> jitter, bool reset = false) {
        const ffxVkPortableUpscaleDispatchInfo d = Info(scheduler.CommandBuffer(), jitter, reset);
        const int32_t result = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
        if (result != FFX_VK_PORTABLE_OK) {
            std::printf("dispatch failed %d\n", result);
        }
        dispatched = true;
        scheduler.Finish();
    }

    // The scene rendered with `jitter` and upscaled.
    void Frame(std::array<float, 2> jitter, bool reset = false, float frame = 0.0f,
               std::array<float, 2> velocity = {0.0f, 0.0f}) {
        scene.Render(jitter, frame, velocity);
        Upscale(jitter, reset);
    }

    // Every render texel's motion set to `motion` (render pixels).
    void SetMotion(std::array<float, 2> motion) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        vk::ClearColorValue value{};
        value.float32[0] = motion[0];
        value.float32[1] = motion[1];
        cmd.clearColorImage(scene.motion.image, vk::ImageLayout::eGeneral, value,
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                                         vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        scheduler.Finish();
    }

    std::vector<Rgba> Output() {
        return kwtest::ReadTexels(instance, scheduler, output.image, output.format, kOutputWidth, kOutputHeight);
    }

    std::vector<Rgba> Reference() {
        scene.Reference();
        return scene.Read(scene.reference);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    kwtest::UpscaleScene scene;
    kwtest::OwnedImage output;
    uint32_t flags;
    ffxVkPortableUpscaleContext* context = nullptr;
    const kwtest::OwnedImage* reactive = nullptr;
    ffxVkPortableResource output_override{};
    float sharpness = 0.0f;
    bool dispatched = false;
};

double MaxDifference(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(static_cast<double>(a[i][c]) - b[i][c]));
        }
    }
    return worst;
}

// RMS over RGB clamped to 0..1, within [x0, x1) x [y0, y1) of the output.
double RegionRms(const std::vector<Rgba>& a, const std::vector<Rgba>& b, u32 x0, u32 y0, u32 x1, u32 y1) {
    double sum = 0.0;
    u64 n = 0;
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            const std::size_t i = std::size_t{y} * kOutputWidth + x;
            for (int c = 0; c < 3; ++c) {
                const double d = std::clamp<double>(a[i][c], 0, 1) - std::clamp<double>(b[i][c], 0, 1);
                sum += d * d;
                ++n;
            }
        }
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// 16 still frames on the jitter sequence; `sign` -1 tells the core the
// flipped jitter.
double Static(Rig& rig, const std::vector<Rgba>& reference, float sign) {
    for (u32 i = 1; i <= 16; ++i) {
        const std::array<float, 2> j = HaltonJitter(i);
        rig.scene.Render(j, 0.0f);
        rig.Upscale({sign * j[0], sign * j[1]}, i == 1);
    }
    return kwtest::Psnr(rig.Output(), reference);
}

int Quality(const Vulkan::Instance& instance) {
    Rig rig(instance);
    const std::vector<Rgba> reference = rig.Reference();
    const double still = Static(rig, reference, 1.0f);
    rig.Recreate();
    const double flipped = Static(rig, reference, -1.0f);

    // The plane pans by a constant sub-pixel step a frame, reaching the
    // reference's place on the last frame; the motion is exact.
    rig.Recreate();
    const std::array<float, 2> step{0.37f, 0.21f}; // render pixels a frame
    for (u32 i = 1; i <= 16; ++i) {
        const std::array<float, 2> j = HaltonJitter(i);
        const float back = static_cast<float>(16 - i);
        rig.scene.Render({j[0] - back * step[0], j[1] - back * step[1]}, 0.0f);
        rig.SetMotion({-step[0], -step[1]});
        rig.Upscale(j, i == 1);
    }
    const double panning = kwtest::Psnr(rig.Output(), reference);
    // The bilinear upscale of an unjittered frame, and of the panned run's
    // last frame as rendered.
    const std::vector<Rgba> last_bilinear = (rig.scene.Bilinear(), rig.scene.Read(rig.scene.bilinear));
    rig.scene.Render({0.0f, 0.0f}, 0.0f);
    rig.scene.Bilinear();
    const double bilinear = kwtest::Psnr(rig.scene.Read(rig.scene.bilinear), reference);
    const double bilinear_last = kwtest::Psnr(last_bilinear, reference);
    std::printf("FSR3 core: static %.2f dB, panning %.2f dB, bilinear %.2f / %.2f dB\n", still, panning, bilinear,
                bilinear_last);
    std::printf("FSR3 core: flipped jitter %.2f dB\n", flipped);
    // Every pixel's history is clipped to its current neighbourhood, still
    // ones too (a scene that changes in place leaves no trail): sixteen
    // jittered frames of detail finer than the render grid gain less over
    // the bilinear upscale than an unclipped history would.
    Fact("static_beats_bilinear", still >= bilinear + 1.5);
    Fact("panning_beats_bilinear", panning >= std::max(bilinear, bilinear_last) + 1.0);
    Fact("flipped_drops", flipped <= still - 1.0);
    return 0;
}

int History(const Vulkan::Instance& instance) {
    Rig rig(instance);
    // A reset frame is that frame alone, as a fresh context's first.
    for (u32 i = 1; i <= 5; ++i) {
        rig.Frame(HaltonJitter(i), i == 1);
    }
    const std::array<float, 2> j6 = HaltonJitter(6);
    rig.Frame(j6, true);
    const std::vector<Rgba> reset = rig.Output();
    rig.Recreate();
    rig.Frame(j6);
    const std::vector<Rgba> fresh = rig.Output();
    std::printf("reset_difference %.6f\n", MaxDifference(reset, fresh));
    Fact("reset_is_fresh", MaxDifference(reset, fresh) == 0.0);

    // Reactive 1 over the left half of the render area: there the output is
    // the current frame alone; elsewhere the history is kept as without a
    // mask.
    kwtest::OwnedImage mask(instance, vk::Format::eR8Unorm, kRenderWidth, kRenderHeight,
                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eStorage);
    std::vector<u8> bytes(kRenderWidth * kRenderHeight, 0);
    for (u32 y = 0; y < kRenderHeight; ++y) {
        std::fill_n(bytes.begin() + y * kRenderWidth, kRenderWidth / 2, 255);
    }
    kwtest::Upload(instance, rig.scheduler, mask, bytes, vk::ImageLayout::eGeneral);
    const std::array<float, 2> j17 = HaltonJitter(17);
    std::vector<Rgba> runs[2];
    for (int masked = 0; masked < 2; ++masked) {
        rig.Recreate();
        rig.reactive = nullptr;
        for (u32 i = 1; i <= 16; ++i) {
            rig.Frame(HaltonJitter(i), i == 1);
        }
        rig.reactive = masked ? &mask : nullptr;
        rig.Frame(j17);
        runs[masked] = rig.Output();
    }
    rig.reactive = nullptr;
    rig.Frame(j17, true);
    const std::vector<Rgba> alone = rig.Output();
    const u32 half = kOutputWidth / 2;
    const double masked_vs_alone = RegionRms(runs[1], alone, 0, 0, half, kOutputHeight);
    const double kept_vs_unmasked = RegionRms(runs[1], runs[0], half, 0, kOutputWidth, kOutputHeight);
    const double history_matters = RegionRms(runs[0], alone, 0, 0, half, kOutputHeight);
    std::printf("reactive %.6f kept %.6f history %.6f\n", masked_vs_alone, kept_vs_unmasked, history_matters);
    Fact("reactive_follows_current", masked_vs_alone < 1e-3 && history_matters > 0.01);
    Fact("unmasked_keeps_history", kept_vs_unmasked < 1e-3);

    // The square moves right by 24 output pixels a frame for two frames
    // after 16 still ones: the background it uncovers carries no trail.
    rig.Recreate();
    for (u32 i = 1; i <= 16; ++i) {
        rig.Frame(HaltonJitter(i), i == 1);
    }
    const std::array<float, 2> velocity{24.0f, 0.0f};
    rig.Frame(HaltonJitter(17), false, 1.0f, velocity);
    rig.Frame(HaltonJitter(18), false, 2.0f, velocity);
    const std::vector<Rgba> moved = rig.Output();
    const std::vector<Rgba> reference = rig.Reference();
    // The square is orange and the plane grey: a trail shows as red minus
    // blue where the reference has none. The square's left edge started at
    // 960 - 86.4 and is now 48 further.
    const u32 x0 = 877, x1 = 918, y0 = 350, y1 = 514;
    double trail = 0.0;
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            const std::size_t i = std::size_t{y} * kOutputWidth + x;
            trail += std::abs((moved[i][0] - moved[i][2]) - (reference[i][0] - reference[i][2]));
        }
    }
    trail /= static_cast<double>((x1 - x0) * (y1 - y0));
    std::printf("uncovered trail %.4f\n", trail);
    Fact("no_trail", trail < 0.05);

    // Many dispatches in one command buffer: none of their views may go
    // before it completes.
    rig.Recreate();
    rig.scene.Render(HaltonJitter(1), 0.0f);
    const vk::CommandBuffer cmd = rig.scheduler.CommandBuffer();
    int failures = 0;
    for (u32 i = 0; i < 12; ++i) {
        const ffxVkPortableUpscaleDispatchInfo d = rig.Info(cmd, HaltonJitter(i + 1), i == 0);
        failures += ffxVkPortableUpscaleContextRecordDispatch(rig.context, &d) != FFX_VK_PORTABLE_OK;
        rig.dispatched = true;
    }
    rig.scheduler.Finish();
    Fact("one_buffer_failures", static_cast<unsigned long long>(failures));
    return 0;
}

u16 Half(float f) {
    return std::bit_cast<u16>(static_cast<_Float16>(f));
}

// The colour input replaced by `value(x, y, channel)`.
template <typename F>
void UploadColor(Rig& rig, F value) {
    std::vector<u8> bytes(std::size_t{kRenderWidth} * kRenderHeight * 8);
    for (u32 y = 0; y < kRenderHeight; ++y) {
        for (u32 x = 0; x < kRenderWidth; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                const u16 h = Half(c == 3 ? 1.0f : value(x, y, c));
                std::memcpy(&bytes[((std::size_t{y} * kRenderWidth + x) * 4 + c) * 2], &h, 2);
            }
        }
    }
    kwtest::Upload(rig.instance, rig.scheduler, rig.scene.color, bytes, vk::ImageLayout::eGeneral);
}

int Hdr(const Vulkan::Instance& instance) {
    Rig rig(instance);
    // A still scene of values up to 64 on the jitter sequence.
    std::vector<Rgba> colour;
    std::array<float, 2> j{};
    for (u32 i = 1; i <= 8; ++i) {
        j = HaltonJitter(i);
        rig.scene.Render(j, 0.0f);
        rig.SetMotion({0.0f, 0.0f});
        UploadColor(rig, [](u32 x, u32 y, u32 c) {
            const u32 h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u);
            const float v = static_cast<float>((h >> 8) % 1000u) / 999.0f;
            return (x / 7 + y / 5 + c) % 3 == 0 ? 64.0f * v : v;
        });
        rig.Upscale(j, i == 1);
    }
    colour = rig.scene.Read(rig.scene.color);
    const std::vector<Rgba> out = rig.Output();
    u64 above = 0, below = 0;
    for (u32 y = 0; y < kOutputHeight; ++y) {
        for (u32 x = 0; x < kOutputWidth; ++x) {
            const float rx = (static_cast<float>(x) + 0.5f) / 2.0f, ry = (static_cast<float>(y) + 0.5f) / 2.0f;
            const int nx = static_cast<int>(std::floor(rx + j[0])), ny = static_cast<int>(std::floor(ry + j[1]));
            const Rgba& o = out[std::size_t{y} * kOutputWidth + x];
            for (int c = 0; c < 3; ++c) {
                float peak = 0.0f;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int qx = std::clamp(nx + dx, 0, static_cast<int>(kRenderWidth) - 1);
                        const int qy = std::clamp(ny + dy, 0, static_cast<int>(kRenderHeight) - 1);
                        peak = std::max(peak, colour[static_cast<std::size_t>(qy) * kRenderWidth + qx][c]);
                    }
                }
                // Half precision of the output.
                above += o[c] > peak * (1.0f + 1.0f / 1024.0f) + 1e-6f;
                below += o[c] < 0.0f;
            }
        }
    }
    Fact("above_neighbourhood", above);
    Fact("below_zero", below);

    // A flat input through every pass, sharpening at 1 included.
    const float flat[3] = {37.5f, 12.25f, 0.75f};
    rig.sharpness = 1.0f;
    for (u32 i = 1; i <= 4; ++i) {
        j = HaltonJitter(i);
        rig.scene.Render(j, 0.0f);
        rig.SetMotion({0.3f, -0.2f});
        UploadColor(rig, [&flat](u32, u32, u32 c) { return flat[c]; });
        rig.Upscale(j, i == 1);
    }
    double worst = 0.0;
    for (const Rgba& o : rig.Output()) {
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, static_cast<double>(std::abs(o[c] - flat[c]) / flat[c]));
        }
    }
    std::printf("flat_relative %.6f\n", worst);
    Fact("flat_stays_flat", worst <= 1.0 / 1024.0);
    return 0;
}

int Scaled(const Vulkan::Instance& instance) {
    Rig rig(instance, 0);
    // The UI colour image: created sRGB with a mutable format, described as
    // UNORM.
    const VkImageCreateInfo info = vk::ImageCreateInfo{
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage, vk::ImageType::e2D,
        vk::Format::eR8G8B8A8Srgb, vk::Extent3D{kOutputWidth, kOutputHeight, 1}, 1, 1, vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc,
        vk::SharingMode::eExclusive, {}, vk::ImageLayout::eUndefined};
    VmaAllocationCreateInfo alloc{};
    alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage raw = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    vmaCreateImage(instance.GetAllocator(), &info, &alloc, &raw, &allocation, nullptr);
    const vk::Image ui{raw};
    for (u32 i = 1; i <= 8; ++i) {
        rig.output_override = Describe(ui, vk::Format::eR8G8B8A8Unorm, kOutputWidth, kOutputHeight,
                                       vk::ImageUsageFlagBits::eStorage, i == 1 ? kStateUndefined : kStateStorage);
        rig.Frame(HaltonJitter(i), i == 1);
    }
    const std::vector<Rgba> out =
        kwtest::ReadTexels(instance, rig.scheduler, ui, vk::Format::eR8G8B8A8Unorm, kOutputWidth, kOutputHeight);
    const std::vector<Rgba> reference = rig.Reference();
    rig.scene.Render({0.0f, 0.0f}, 0.0f);
    rig.scene.Bilinear();
    const double core = kwtest::Psnr(out, reference);
    const double bilinear = kwtest::Psnr(rig.scene.Read(rig.scene.bilinear), reference);
    std::printf("scaled %.2f dB bilinear %.2f dB\n", core, bilinear);
    Fact("scaled_beats_bilinear", core > bilinear + 1.0);

    ffxVkPortableMemoryUsage usage{sizeof(usage)};
    Fact("memory_result", static_cast<unsigned long long>(ffxVkPortableUpscaleContextGetMemoryUsage(rig.context, &usage) + 10));
    // Two RGBA32F histories at the output size and the three shared images.
    const u64 least = u64{kOutputWidth} * kOutputHeight * 16 * 2 + u64{kRenderWidth} * kRenderHeight * (4 + 4 + 4);
    std::printf("memory %llu\n", static_cast<unsigned long long>(usage.total_bytes));
    Fact("memory_counts_histories", usage.total_bytes >= least);
    rig.scheduler.Finish();
    vmaDestroyImage(instance.GetAllocator(), raw, allocation);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    probe::Watchdog(std::chrono::seconds(240));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "quality") {
        status = Quality(instance);
    } else if (command == "history") {
        status = History(instance);
    } else if (command == "hdr") {
        status = Hdr(instance);
    } else if (command == "scaled") {
        status = Scaled(instance);
    } else {
        std::fprintf(stderr, "usage: fsr3_temporal_probe quality|history|hdr|scaled\n");
    }
    std::fflush(stdout);
    return status;
}
