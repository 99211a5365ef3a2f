// The sharpening pass on the device, in a fresh process with the validation
// layer on. "record" runs the decision cases with the command buffer's
// functions noted (and forwarded), printing one "<case> ..." line per
// command; "retire" rebuilds a set whose last run is not yet submitted;
// "filter" runs the filters on small images and prints measures of
// their results; "equal" compares the sharpening at equal sizes with EASU
// at scale one followed by the same sharpening; "easu" and "rcas" compare
// each filter with a CPU reference; "frame" compares the sharpening into
// the frame with the two passes it replaces.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "easu_reference.h"
#include "rcas_reference.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"

namespace {

using Vulkan::HostPasses::FsrPass;

// What the pass recorded, one text per command.
struct Recording {
    std::vector<std::string> commands;
    VkPipeline easu = VK_NULL_HANDLE;
    VkPipeline rcas = VK_NULL_HANDLE;
    VkImageView returned = VK_NULL_HANDLE;
    VkImage last_barrier_image = VK_NULL_HANDLE;
    std::vector<VkImageView> storage_views;
    u32 images_created = 0;
    std::vector<std::string> names;
};
Recording rec;
bool noting = false;

PFN_vkCmdDispatch fwd_dispatch = nullptr;
PFN_vkCmdPushConstants fwd_push = nullptr;
PFN_vkCmdPushDescriptorSetKHR fwd_push_set = nullptr;
PFN_vkCmdBindPipeline fwd_bind = nullptr;
PFN_vkCmdPipelineBarrier2 fwd_barrier = nullptr;
PFN_vkCmdBeginDebugUtilsLabelEXT fwd_begin = nullptr;
PFN_vkCmdEndDebugUtilsLabelEXT fwd_end = nullptr;
PFN_vkSetDebugUtilsObjectNameEXT fwd_name = nullptr;
PFN_vkCreateComputePipelines fwd_create_pipelines = nullptr;
u32 pipelines_created = 0;

std::string Hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", v);
    return text;
}

std::string LayoutName(VkImageLayout layout) {
    return vk::to_string(static_cast<vk::ImageLayout>(layout));
}

void NoteCommands() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    fwd_dispatch = d.vkCmdDispatch;
    fwd_push = d.vkCmdPushConstants;
    fwd_push_set = d.vkCmdPushDescriptorSetKHR;
    fwd_bind = d.vkCmdBindPipeline;
    fwd_barrier = d.vkCmdPipelineBarrier2;
    fwd_begin = d.vkCmdBeginDebugUtilsLabelEXT;
    fwd_end = d.vkCmdEndDebugUtilsLabelEXT;
    fwd_name = d.vkSetDebugUtilsObjectNameEXT;
    fwd_create_pipelines = d.vkCreateComputePipelines;
    // The pass makes its EASU pipeline first, then its RCAS one (then RCAS
    // into the frame).
    d.vkCreateComputePipelines = [](VkDevice device, VkPipelineCache cache, uint32_t n,
                                    const VkComputePipelineCreateInfo* infos, const VkAllocationCallbacks* callbacks,
                                    VkPipeline* pipelines) {
        const VkResult result = fwd_create_pipelines(device, cache, n, infos, callbacks, pipelines);
        if (result == VK_SUCCESS && n == 1) {
            const u32 made = pipelines_created++;
            if (made < 2) {
                (made == 0 ? rec.easu : rec.rcas) = pipelines[0];
            }
        }
        return result;
    };
    d.vkCmdDispatch = [](VkCommandBuffer c, uint32_t x, uint32_t y, uint32_t z) {
        if (noting) {
            rec.commands.push_back("dispatch " + std::to_string(x) + " " + std::to_string(y) + " " +
                                   std::to_string(z));
        }
        fwd_dispatch(c, x, y, z);
    };
    d.vkCmdPushConstants = [](VkCommandBuffer c, VkPipelineLayout l, VkShaderStageFlags s, uint32_t offset,
                              uint32_t size, const void* values) {
        if (noting) {
            std::string text = "push " + std::to_string(offset) + " " + std::to_string(size);
            const u32* words = static_cast<const u32*>(values);
            for (u32 i = 0; i < size / 4; ++i) {
                text += " " + Hex(words[i]);
            }
            rec.commands.push_back(text);
        }
        fwd_push(c, l, s, offset, size, values);
    };
    d.vkCmdPushDescriptorSetKHR = [](VkCommandBuffer c, VkPipelineBindPoint p, VkPipelineLayout l, uint32_t set,
                                     uint32_t n, const VkWriteDescriptorSet* writes) {
        if (noting) {
            std::string text = "descriptors " + std::to_string(set);
            for (u32 i = 0; i < n; ++i) {
                const VkWriteDescriptorSet& w = writes[i];
                text += " " + std::to_string(w.dstBinding) + ":" +
                        vk::to_string(static_cast<vk::DescriptorType>(w.descriptorType));
                if (w.descriptorType != VK_DESCRIPTOR_TYPE_SAMPLER) {
                    text += ":" + LayoutName(w.pImageInfo->imageLayout);
                }
                if (w.descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                    rec.storage_views.push_back(w.pImageInfo->imageView);
                }
            }
            rec.commands.push_back(text);
        }
        fwd_push_set(c, p, l, set, n, writes);
    };
    d.vkCmdBindPipeline = [](VkCommandBuffer c, VkPipelineBindPoint p, VkPipeline pipeline) {
        if (noting) {
            rec.commands.push_back(pipeline == rec.easu ? "bind easu" : pipeline == rec.rcas ? "bind rcas" : "bind ?");
        }
        fwd_bind(c, p, pipeline);
    };
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer c, const VkDependencyInfo* info) {
        if (noting) {
            std::string text = "barrier";
            for (u32 i = 0; i < info->imageMemoryBarrierCount; ++i) {
                const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
                text += " " + LayoutName(b.oldLayout) + ">" + LayoutName(b.newLayout);
                rec.last_barrier_image = b.image;
            }
            rec.commands.push_back(text);
        }
        fwd_barrier(c, info);
    };
    d.vkCmdBeginDebugUtilsLabelEXT = [](VkCommandBuffer c, const VkDebugUtilsLabelEXT* label) {
        if (noting) {
            rec.commands.push_back(std::string("label ") + label->pLabelName);
        }
        fwd_begin(c, label);
    };
    d.vkCmdEndDebugUtilsLabelEXT = [](VkCommandBuffer c) {
        if (noting) {
            rec.commands.push_back("end label");
        }
        fwd_end(c);
    };
    // Images come from the memory allocator, out of the dispatcher's sight;
    // each new one is named.
    if (!fwd_name) {
        return;
    }
    d.vkSetDebugUtilsObjectNameEXT = [](VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
        if (noting) {
            const std::string name = info->pObjectName;
            if (name.find(" Image #") != std::string::npos) {
                ++rec.images_created;
            }
            rec.names.push_back(name);
        }
        return fwd_name(device, info);
    };
}

struct Case {
    const char* name;
    vk::Extent2D input;
    vk::Extent2D output;
    FsrPass::Settings settings;
    bool hdr;
};

void Run(Vulkan::Scheduler& scheduler, FsrPass& pass, const Case& c,
         vk::ImageView input) {
    rec.commands.clear();
    rec.storage_views.clear();
    rec.images_created = 0;
    rec.names.clear();
    const u32 set = pass.NextSet();
    noting = true;
    const vk::ImageView view = pass.Render(scheduler.CommandBuffer(), input, c.input, c.output, c.settings, c.hdr);
    noting = false;
    scheduler.Finish();
    std::printf("%s set %u\n", c.name, set);
    std::printf("%s result %s\n", c.name, view == input ? "input" : "output");
    for (const std::string& command : rec.commands) {
        std::printf("%s %s\n", c.name, command.c_str());
    }
    if (!rec.storage_views.empty()) {
        std::printf("%s easu_target %s\n", c.name,
                    static_cast<VkImageView>(view) == rec.storage_views.front() ? "output" : "intermediary");
    }
    std::printf("%s images_created %u\n", c.name, rec.images_created);
    for (const std::string& name : rec.names) {
        std::printf("%s name %s\n", c.name, name.c_str());
    }
    std::string dirty;
    for (u32 i = 0; i < pass.NumImages(); ++i) {
        dirty += pass.IsDirty(i) ? '1' : '0';
    }
    std::printf("%s dirty %s\n", c.name, dirty.c_str());
}

int Record(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    NoteCommands();
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 3, &scheduler);
    const kwtest::OwnedImage input(instance, vk::Format::eR8G8B8A8Unorm, 8, 8,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    kwtest::Upload(instance, scheduler, input, std::vector<u8>(8 * 8 * 4, 0x80),
                   vk::ImageLayout::eShaderReadOnlyOptimal);

    const FsrPass::Settings easu{true, false, 0.5f};
    const FsrPass::Settings both{true, true, 0.5f};
    const FsrPass::Settings rcas_only{false, true, 0.0f};
    const FsrPass::Settings off{false, false, 0.5f};
    const Case cases[] = {
        {"upscale", {1280, 720}, {1920, 1080}, easu, false},
        {"upscale_rcas", {1280, 720}, {1920, 1080}, both, false},
        {"equal_no_rcas", {1920, 1080}, {1920, 1080}, {true, false, 0.5f}, false},
        {"equal_rcas", {1920, 1080}, {1920, 1080}, rcas_only, false},
        {"wider_only", {1280, 1080}, {1920, 1080}, both, false},
        {"smaller", {1920, 1080}, {1280, 720}, both, false},
        {"disabled", {1280, 720}, {1920, 1080}, off, false},
        {"rcas_not_enabled", {1280, 720}, {1920, 1080}, {false, true, 0.5f}, false},
        {"hdr_easu", {1280, 720}, {1920, 1080}, easu, true},
        {"hdr_rcas", {1280, 720}, {1920, 1080}, both, true},
        {"odd", {683, 384}, {1366, 768}, easu, false},
        {"after_resize", {1280, 720}, {1920, 1080}, easu, false},
        {"equal_hdr", {1920, 1080}, {1920, 1080}, rcas_only, true},
    };
    for (const Case& c : cases) {
        Run(scheduler, pass, c, input.view);
    }
    scheduler.Finish();
    return 0;
}

// Texels of an RGBA16F image as floats, row by row.
std::vector<std::array<f32, 4>> Halves(const std::vector<u8>& bytes) {
    std::vector<std::array<f32, 4>> texels(bytes.size() / 8);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        for (u32 k = 0; k < 4; ++k) {
            u16 h;
            std::memcpy(&h, bytes.data() + i * 8 + k * 2, 2);
            const u32 sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
            f32 v = exp == 0 ? std::ldexp(static_cast<f32>(man), -24)
                             : std::ldexp(static_cast<f32>(man | 0x400), static_cast<int>(exp) - 25);
            texels[i][k] = sign ? -v : v;
        }
    }
    return texels;
}

// An input texel from a grey level or a colour, alpha 1.
std::array<f32, 4> Texel(f32 grey) {
    return {grey, grey, grey, 1.0f};
}
std::array<f32, 4> Texel(const easu_reference::Rgb& c) {
    return {c[0], c[1], c[2], 1.0f};
}

// Runs the pass over an RGBA32F input of `in` texels and reads the result
// back; `fill(x, y)` gives the input's grey level or colour.
template <typename Fill>
std::vector<std::array<f32, 4>> Filter(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                       FsrPass& pass, vk::Extent2D in, vk::Extent2D out,
                                       FsrPass::Settings settings, Fill fill) {
    const kwtest::OwnedImage input(instance, vk::Format::eR32G32B32A32Sfloat, in.width, in.height,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    std::vector<u8> bytes(static_cast<std::size_t>(in.width) * in.height * 16);
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            const std::array<f32, 4> texel = Texel(fill(x, y));
            std::memcpy(bytes.data() + (static_cast<std::size_t>(y) * in.width + x) * 16, texel.data(), 16);
        }
    }
    kwtest::Upload(instance, scheduler, input, bytes, vk::ImageLayout::eShaderReadOnlyOptimal);
    noting = true;
    const vk::ImageView view = pass.Render(scheduler.CommandBuffer(), input.view, in, out, settings, false);
    noting = false;
    scheduler.Finish();
    if (view == input.view) {
        return {};
    }
    return Halves(kwtest::ReadBack(instance, scheduler, rec.last_barrier_image,
                                   vk::ImageLayout::eShaderReadOnlyOptimal, out.width, out.height, 8));
}

// The largest distance of any texel's colour from `value`, and whether any
// alpha is not 1.
void PrintFlat(const char* name, const std::vector<std::array<f32, 4>>& texels, f32 value) {
    f32 worst = 0.0f;
    bool alpha = true;
    for (const auto& t : texels) {
        for (u32 k = 0; k < 3; ++k) {
            worst = std::max(worst, std::abs(t[k] - value));
        }
        alpha = alpha && t[3] == 1.0f;
    }
    std::printf("%s texels %zu deviation %.6f alpha_one %d\n", name, texels.size(), worst, alpha ? 1 : 0);
}

int FilterImages(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    NoteCommands();
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
    const auto flat = [](u32, u32) { return 0.4f; };
    PrintFlat("flat_easu", Filter(instance, scheduler, pass, {40, 24}, {60, 36}, {true, false, 0.0f}, flat), 0.4f);
    PrintFlat("flat_both", Filter(instance, scheduler, pass, {40, 24}, {60, 36}, {true, true, 0.0f}, flat), 0.4f);
    PrintFlat("flat_rcas", Filter(instance, scheduler, pass, {40, 24}, {40, 24}, {false, true, 0.0f}, flat), 0.4f);

    // A vertical step from 0.2 to 0.8, upscaled by 1.5: along each row the
    // result must not fall by more than a small overshoot, and stays within
    // the step's levels.
    {
        constexpr u32 kOut = 48;
        const auto step = [](u32 x, u32) { return x < 16 ? 0.2f : 0.8f; };
        const auto t = Filter(instance, scheduler, pass, {32, 16}, {kOut, 24}, {true, false, 0.0f}, step);
        f32 worst_fall = 0.0f, lowest = 1.0f, highest = 0.0f;
        for (u32 y = 0; y < 24; ++y) {
            for (u32 x = 1; x < kOut; ++x) {
                worst_fall = std::max(worst_fall, t[y * kOut + x - 1][0] - t[y * kOut + x][0]);
            }
            for (u32 x = 0; x < kOut; ++x) {
                lowest = std::min(lowest, t[y * kOut + x][0]);
                highest = std::max(highest, t[y * kOut + x][0]);
            }
        }
        std::printf("step fall %.6f low %.6f high %.6f left %.6f right %.6f\n", worst_fall, lowest, highest, t[0][0],
                    t[kOut - 1][0]);
    }

    // A blurred edge (a ramp from 0.3 to 0.7 over texels 14 to 18)
    // sharpened at scale one: the contrast between the ramp's ends, where
    // its curvature is, grows with the sharpness.
    {
        constexpr u32 kSize = 32;
        const auto blurred = [](u32 x, u32) {
            const f32 levels[] = {0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
            return x < 14 ? 0.3f : x > 18 ? 0.7f : levels[x - 14];
        };
        for (const f32 attenuation : {0.0f, 2.0f}) {
            const auto t = Filter(instance, scheduler, pass, {kSize, 16}, {kSize, 16}, {false, true, attenuation},
                                  blurred);
            const u32 row = 8 * kSize;
            std::printf("blur %.1f contrast %.6f\n", attenuation, t[row + 18][0] - t[row + 14][0]);
        }
    }

    // An output whose size is not a multiple of 16: the groups past the
    // edges store nothing, and raise no message.
    {
        const auto gradient = [](u32 x, u32 y) { return static_cast<f32>((x + y) % 64) / 64.0f; };
        const auto t = Filter(instance, scheduler, pass, {683, 384}, {1366, 768}, {true, true, 0.25f}, gradient);
        std::printf("odd texels %zu\n", t.size());
    }
    scheduler.Finish();
    return 0;
}

// EASU at scale one into an RGBA16F image of the input's size, through the
// pass's own pipeline: the first half of what the pass once ran at equal
// sizes. Leaves `target` in shader-read-only layout.
void RecordEasuAtScaleOne(const FsrPass& pass, vk::CommandBuffer cmdbuf, vk::ImageView input,
                          const kwtest::OwnedImage& target) {
    kwtest::Barrier(cmdbuf, target.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    const vk::DescriptorImageInfo source_info{{}, input, vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo target_info{{}, target.view, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
    };
    const vk::Extent2D size{target.width, target.height};
    const FsrPass::Constants constants = FsrPass::EasuConstants(size, size, false);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pass.PipelineLayout(), 0, writes);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pass.EasuPipeline());
    cmdbuf.pushConstants(pass.PipelineLayout(), vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
    cmdbuf.dispatch((size.width + 15) / 16, (size.height + 15) / 16, 1);
    kwtest::Barrier(cmdbuf, target.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal);
}

// Sum of the absolute differences between horizontal and vertical
// neighbours of the red channel, per texel: how much edge a picture holds.
double EdgeEnergy(const std::vector<std::array<f32, 4>>& t, u32 width, u32 height) {
    double sum = 0.0;
    for (u32 y = 0; y + 1 < height; ++y) {
        for (u32 x = 0; x + 1 < width; ++x) {
            const f32 c = t[y * width + x][0];
            sum += std::abs(t[y * width + x + 1][0] - c) + std::abs(t[(y + 1) * width + x][0] - c);
        }
    }
    return sum / (static_cast<double>(width) * height);
}

// A picture of fine detail, 8-bit RGBA: rings whose frequency grows
// outwards (every direction of edge, up to the texel pitch; `frequency`
// sets how fast) behind a hard diagonal edge where x - 2y passes `edge`.
std::vector<u8> RingsBehindAnEdge(u32 width, u32 height, f32 frequency, s32 edge, f32 behind) {
    std::vector<u8> bytes(std::size_t{width} * height * 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const f32 dx = static_cast<f32>(x) - width / 2.0f, dy = static_cast<f32>(y) - height / 2.0f;
            f32 v = 0.5f + 0.45f * std::cos((dx * dx + dy * dy) * frequency);
            if (static_cast<s32>(x) - 2 * static_cast<s32>(y) > edge) {
                v = behind;
            }
            const u8 level = static_cast<u8>(std::lround(v * 255.0f));
            u8* texel = bytes.data() + (std::size_t{y} * width + x) * 4;
            texel[0] = level;
            texel[1] = static_cast<u8>(255 - level);
            texel[2] = level / 2;
            texel[3] = 255;
        }
    }
    return bytes;
}

// Rings behind an edge, UNORM (no sRGB), sharpened at equal sizes both
// ways.
int CompareAtEqualSizes(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    constexpr u32 kWidth = 192, kHeight = 128;
    const std::vector<u8> bytes = RingsBehindAnEdge(kWidth, kHeight, 0.012f, 40, 0.15f);
    const kwtest::OwnedImage input(instance, vk::Format::eR8G8B8A8Unorm, kWidth, kHeight,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    kwtest::Upload(instance, scheduler, input, bytes, vk::ImageLayout::eShaderReadOnlyOptimal);
    const kwtest::OwnedImage easu(instance, vk::Format::eR16G16B16A16Sfloat, kWidth, kHeight,
                                  vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                      vk::ImageUsageFlagBits::eTransferSrc);
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
    const vk::Extent2D size{kWidth, kHeight};
    // The defaults of the settings: sharpen at attenuation 0.25.
    const FsrPass::Settings settings{true, true, 0.25f};

    const auto run = [&](vk::ImageView source) {
        noting = true;
        const vk::ImageView view = pass.Render(scheduler.CommandBuffer(), source, size, size, settings, false);
        noting = false;
        scheduler.Finish();
        return view == source ? std::vector<std::array<f32, 4>>{}
                              : Halves(kwtest::ReadBack(instance, scheduler, rec.last_barrier_image,
                                                        vk::ImageLayout::eShaderReadOnlyOptimal, kWidth, kHeight, 8));
    };
    NoteCommands();
    const std::vector<std::array<f32, 4>> alone = run(input.view);
    RecordEasuAtScaleOne(pass, scheduler.CommandBuffer(), input.view, easu);
    scheduler.Finish();
    const std::vector<std::array<f32, 4>> after_easu = run(easu.view);
    if (alone.size() != size_t{kWidth} * kHeight || after_easu.size() != alone.size()) {
        std::printf("equal missing\n");
        return 1;
    }
    std::vector<std::array<f32, 4>> original(alone.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (u32 k = 0; k < 4; ++k) {
            original[i][k] = static_cast<f32>(bytes[i * 4 + k]) / 255.0f;
        }
    }
    double worst = 0.0, squares = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        for (u32 k = 0; k < 3; ++k) {
            const double d = std::abs(static_cast<double>(alone[i][k]) - after_easu[i][k]);
            worst = std::max(worst, d);
            sum += d;
            squares += d * d;
        }
    }
    const double n = 3.0 * static_cast<double>(alone.size());
    const double psnr = squares == 0.0 ? 999.0 : 10.0 * std::log10(n / squares);
    std::printf("equal difference max %.6f mean %.6f psnr %.2f\n", worst, sum / n, psnr);
    // How far each result lies from the game's own picture.
    const auto from_input = [&](const std::vector<std::array<f32, 4>>& t) {
        double total = 0.0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            for (u32 k = 0; k < 3; ++k) {
                total += std::abs(static_cast<double>(t[i][k]) - original[i][k]);
            }
        }
        return total / n;
    };
    std::printf("equal from_input alone %.6f after_easu %.6f\n", from_input(alone), from_input(after_easu));
    std::printf("equal edges input %.6f alone %.6f after_easu %.6f\n", EdgeEnergy(original, kWidth, kHeight),
                EdgeEnergy(alone, kWidth, kHeight), EdgeEnergy(after_easu, kWidth, kHeight));
    scheduler.Finish();
    return 0;
}

// The reference tests' pictures, two colours: a hard diagonal edge (a side
// of slope 0.6 through (4, 2), as the sample's UI triangle's), a
// checkerboard of single texels and one of 3-texel squares.
struct Picture {
    const char* name;
    std::function<easu_reference::Rgb(u32, u32)> fill;
};

std::vector<Picture> TwoColourPictures() {
    using easu_reference::Rgb;
    constexpr Rgb kDark{0.05f, 0.1f, 0.3f}, kLight{0.95f, 0.8f, 0.2f};
    return {
        {"diagonal",
         [=](u32 x, u32 y) {
             return 0.6f * (static_cast<f32>(x) - 4.0f) > static_cast<f32>(y) - 2.0f ? kLight : kDark;
         }},
        {"checker", [=](u32 x, u32 y) { return (x + y) % 2 == 0 ? kLight : kDark; }},
        {"squares", [=](u32 x, u32 y) { return (x / 3 + y / 3) % 2 == 0 ? kLight : kDark; }},
    };
}

easu_reference::Image ReferenceImage(vk::Extent2D size, const Picture& picture) {
    easu_reference::Image image{size.width, size.height, {}};
    for (u32 y = 0; y < size.height; ++y) {
        for (u32 x = 0; x < size.width; ++x) {
            image.texels.push_back(picture.fill(x, y));
        }
    }
    return image;
}

// Prints "<name> largest mean off": the largest and the mean difference of
// any channel between the pass's texels and `want(x, y)`, each divided by
// the larger of 1 and the wanted value when `relative`, and the pixels
// whose largest difference is above `limit`.
template <typename Want>
void PrintDifferences(const std::string& name, const std::vector<std::array<f32, 4>>& t, vk::Extent2D size,
                      Want want, bool relative, f64 limit) {
    f64 worst = 0.0, total = 0.0;
    u32 off = 0;
    for (u32 y = 0; y < size.height; ++y) {
        for (u32 x = 0; x < size.width; ++x) {
            const auto wanted = want(x, y);
            f64 pixel_worst = 0.0;
            for (u32 k = 0; k < 3; ++k) {
                const f64 w = static_cast<f64>(wanted[k]);
                f64 d = std::abs(static_cast<f64>(t[y * size.width + x][k]) - w);
                if (relative) {
                    d /= std::max(1.0, std::abs(w));
                }
                pixel_worst = std::max(pixel_worst, d);
                total += d;
            }
            worst = std::max(worst, pixel_worst);
            off += pixel_worst > limit ? 1 : 0;
        }
    }
    std::printf("%s %.6f %.6f %u\n", name.c_str(), worst, total / (3.0 * size.width * size.height), off);
}

// EASU alone against the CPU reference on pictures whose directions it must
// find, each upscaled by 2 and by 1.5. One line per picture and scale: the
// largest and the mean difference of any channel, and the pixels more than
// 0.05 off.
int EasuAgainstReference(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    NoteCommands();
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
    const vk::Extent2D in{40, 24};
    for (const Picture& picture : TwoColourPictures()) {
        const easu_reference::Image reference = ReferenceImage(in, picture);
        for (const vk::Extent2D out : {vk::Extent2D{80, 48}, vk::Extent2D{60, 36}}) {
            const auto t = Filter(instance, scheduler, pass, in, out, {true, false, 0.0f}, picture.fill);
            PrintDifferences(
                std::string("easu_") + picture.name + "_" + std::to_string(out.width) + "x" +
                    std::to_string(out.height),
                t, out, [&](u32 x, u32 y) { return easu_reference::Pixel(reference, out.width, out.height, x, y); },
                false, 0.05);
        }
    }
    scheduler.Finish();
    return 0;
}

// RCAS alone (equal sizes) against the CPU reference on pictures whose
// crosses must come from the right texels: the two-colour ones and rings up
// to the texel pitch, on an image whose size is no multiple of the 16 x 16
// tile (so that quads meet the edges), at the strongest sharpening and at
// the settings' default. One line per picture and sharpness: the largest
// and the mean difference of any channel relative to the larger of 1 and
// the value (the sharpened ring overshoots 1 where the display clips), and
// the pixels off by more than 1/512 of that.
int RcasAgainstReference(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    NoteCommands();
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
    std::vector<Picture> pictures = TwoColourPictures();
    pictures.push_back({"rings", [](u32 x, u32 y) {
                            const f32 dx = static_cast<f32>(x) - 20.0f, dy = static_cast<f32>(y) - 13.0f;
                            const f32 v = 0.5f + 0.45f * std::cos((dx * dx + dy * dy) * 0.09f);
                            return easu_reference::Rgb{v, 1.0f - v, v * 0.5f};
                        }});
    const vk::Extent2D size{45, 27};
    for (const Picture& picture : pictures) {
        const easu_reference::Image reference = ReferenceImage(size, picture);
        for (const f32 attenuation : {0.0f, 0.25f}) {
            const auto t = Filter(instance, scheduler, pass, size, size, {false, true, attenuation}, picture.fill);
            const f64 sharpness = std::exp2(-static_cast<f64>(attenuation));
            char name[64];
            std::snprintf(name, sizeof(name), "rcas_%s_%.2f", picture.name, attenuation);
            PrintDifferences(
                name, t, size, [&](u32 x, u32 y) { return rcas_reference::Pixel(reference, sharpness, x, y); }, true,
                1.0 / 512.0);
        }
    }
    scheduler.Finish();
    return 0;
}

// The sharpening into the frame against the two passes it replaces (RCAS
// into the pass's half-float image, then the post-processing draw from it)
// on rings up to the texel pitch behind a hard diagonal edge, 8-bit input
// into a B8G8R8A8 frame, for the post-processing's cases: the sRGB curve,
// another gamma, sRGB input, HDR (squared, passed through) and bars. One
// line per case: the largest difference of any channel in 8-bit steps, the
// channels that differ at all, and the channels in all.
int IntoFrame(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    constexpr u32 kWidth = 93, kHeight = 61;
    const std::vector<u8> bytes = RingsBehindAnEdge(kWidth, kHeight, 0.03f, 30, 0.1f);
    const kwtest::OwnedImage input(instance, vk::Format::eR8G8B8A8Unorm, kWidth, kHeight,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    kwtest::Upload(instance, scheduler, input, bytes, vk::ImageLayout::eShaderReadOnlyOptimal);
    constexpr vk::Format kFrameFormat = vk::Format::eB8G8R8A8Unorm;
    const vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eStorage |
                                      vk::ImageUsageFlagBits::eTransferSrc;
    const kwtest::OwnedImage two_passes(instance, kFrameFormat, kWidth, kHeight, usage);
    const kwtest::OwnedImage one_dispatch(instance, kFrameFormat, kWidth, kHeight, usage);
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, &scheduler);
    Vulkan::HostPasses::PostProcessingPass post;
    post.Create(instance.GetDevice(), kFrameFormat);
    const vk::Extent2D size{kWidth, kHeight};
    const FsrPass::Settings settings{true, true, 0.25f};
    using PostSettings = Vulkan::HostPasses::PostProcessingPass::Settings;
    struct Case {
        const char* name;
        PostSettings post;
    };
    const Case cases[] = {
        {"srgb_curve", {1.0f, 0, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f}}},
        {"gamma12", {1.2f, 0, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f}}},
        {"srgb_input", {1.0f, 0, 1, 0, {0.0f, 0.0f, 1.0f, 1.0f}}},
        {"hdr", {1.0f, 1, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f}}},
        {"bars", {1.0f, 0, 0, 0, {0.125f, 0.0f, 0.875f, 1.0f}}},
    };
    for (const Case& c : cases) {
        const bool hdr = c.post.hdr != 0;
        Vulkan::Frame a = two_passes.AsFrame();
        Vulkan::Frame b = one_dispatch.AsFrame();
        a.is_hdr = b.is_hdr = hdr;
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::ImageView sharpened = pass.Render(cmdbuf, input.view, size, size, settings, hdr);
        kwtest::Barrier(cmdbuf, a.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
        post.Render(cmdbuf, sharpened, a, c.post);
        pass.RenderIntoFrame(cmdbuf, input.view, b, settings, c.post);
        scheduler.Finish();
        const std::vector<u8> want =
            kwtest::ReadBack(instance, scheduler, a.image, vk::ImageLayout::eGeneral, kWidth, kHeight, 4);
        const std::vector<u8> got =
            kwtest::ReadBack(instance, scheduler, b.image, vk::ImageLayout::eGeneral, kWidth, kHeight, 4);
        int worst = 0;
        u32 differing = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const int d = std::abs(static_cast<int>(want[i]) - static_cast<int>(got[i]));
            worst = std::max(worst, d);
            differing += d != 0 ? 1 : 0;
        }
        std::printf("frame_%s %d %u %zu\n", c.name, worst, differing, want.size());
    }
    scheduler.Finish();
    return 0;
}

// One set, rebuilt for a new size while the commands of its last run are
// still unsubmitted: its old images must outlive them.
int Retire(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    FsrPass pass;
    pass.Create(instance.GetDevice(), instance.GetAllocator(), 1, &scheduler);
    const kwtest::OwnedImage input(instance, vk::Format::eR8G8B8A8Unorm, 8, 8,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    kwtest::Upload(instance, scheduler, input, std::vector<u8>(8 * 8 * 4, 0x80),
                   vk::ImageLayout::eShaderReadOnlyOptimal);
    const FsrPass::Settings settings{true, true, 0.5f};
    const vk::ImageView first = pass.Render(scheduler.CommandBuffer(), input.view, {8, 8}, {64, 32}, settings, false);
    const vk::ImageView second =
        pass.Render(scheduler.CommandBuffer(), input.view, {8, 8}, {48, 48}, settings, false);
    scheduler.Finish();
    std::printf("retire views %d\n", first != input.view && second != input.view && first != second ? 1 : 0);
    std::printf("retire size %ux%u\n", pass.CurrentSize().width, pass.CurrentSize().height);
    scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    int status = 2;
    if (command == "record") {
        status = Record(instance, scheduler);
    } else if (command == "retire") {
        status = Retire(instance, scheduler);
    } else if (command == "filter") {
        status = FilterImages(instance, scheduler);
    } else if (command == "equal") {
        status = CompareAtEqualSizes(instance, scheduler);
    } else if (command == "easu") {
        status = EasuAgainstReference(instance, scheduler);
    } else if (command == "rcas") {
        status = RcasAgainstReference(instance, scheduler);
    } else if (command == "frame") {
        status = IntoFrame(instance, scheduler);
    } else {
        std::fprintf(stderr, "usage: fsr_pass_probe record|retire|filter|equal|easu|rcas|frame\n");
    }
    std::fflush(stdout);
    return status;
}
