// The upscaler's own GPU resources and passes: the images every back end
// shares, the FSR 3.1 context, the TAA resolve, the reactive mask and the
// sharpening that goes past what the back ends take.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "host_shaders/apply_comp.h"
#include "host_shaders/rcas_hdr_comp.h"
#include "host_shaders/rcas_ldr_comp.h"
#include "host_shaders/reactive_comp.h"
#include "host_shaders/taa_comp.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {
namespace {

// The TAA pass's push constants, in the shader's field order.
struct TaaParams {
    // The jitter pair and the two 32-bit words fill the first 16 bytes, so the four-float arrays
    // start on 16-byte boundaries at 16, 32 and 48. A field added or moved here trips the asserts
    // below, a prompt to change the shader's block with it.
    float jitter[2];
    u32 reset_history;
    u32 mode;
    std::array<float, 4> proj;
    std::array<float, 4> prev_proj;
    std::array<float, 4> previous_z;
};
// Push constants go to the shader as raw bytes, so a shifted field would still compile and record,
// and the shader would read wrong values.
static_assert(offsetof(TaaParams, jitter) == 0);
static_assert(offsetof(TaaParams, reset_history) == 8);
static_assert(offsetof(TaaParams, mode) == 12);
static_assert(offsetof(TaaParams, proj) == 16);
static_assert(offsetof(TaaParams, prev_proj) == 32);
static_assert(offsetof(TaaParams, previous_z) == 48);
static_assert(sizeof(TaaParams) == 64);

// RecordReactive fills this by position from the settings, so the field order matters to that
// initialiser as well as to the shader.
struct ReactiveParams {
    float scale;
    float max_value;
    float threshold;
};
static_assert(sizeof(ReactiveParams) == 12);

// Variant switches of the TAA shader: bits 51 to 55 of the toggle mask.
constexpr u32 kTaaVariantShift = 51;
// Five bits, applied after the shift down. RecordTaa then moves them to bits 8 to 12 of the
// shader's mode word.
constexpr u64 kTaaVariantBits = 0x1f;

// Printed for the first frames of a diagnostic run only.
constexpr u32 kTaaDiagnosticPrints = 16;
// Counts over the whole run; rebuilding the resources does not reset it.
u32 taa_diagnostic_prints = 0;

// Transfer source: the frame dumps copy it out.
constexpr vk::ImageUsageFlags kMotionUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
// The transfer-source bit is also what lets ExtraSharpen blit this image into its scratch copy.
constexpr vk::ImageUsageFlags kOutputUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
// The transfer-destination bit takes the snapshot copy from OnBlendedSceneDraw. The passes here
// bind the image as a storage image, so sampled usage is not asked for.
constexpr vk::ImageUsageFlags kOpaqueUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eStorage;
constexpr vk::ImageUsageFlags kReactiveUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
// A slot is written as a storage image in one resolve and read through a sampler in the next, so
// it needs both usages.
constexpr vk::ImageUsageFlags kHistoryUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                              vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
// Filled by a blit, then read by the sharpening shader as a storage image.
constexpr vk::ImageUsageFlags kScratchUsage = vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eStorage;

// One mip and one layer, matching what ImageInfo2D creates. It also serves views of cached scene
// images, where it selects the first mip and layer.
constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// One mip, one layer, one sample. The image starts in eUndefined, so a barrier has to move it to
// eGeneral before a shader or transfer first uses it.
vk::ImageCreateInfo ImageInfo2D(vk::Format format, vk::ImageUsageFlags usage, u32 width, u32 height) {
    return vk::ImageCreateInfo{{},
                               vk::ImageType::e2D,
                               format,
                               vk::Extent3D{width, height, 1},
                               1,
                               1,
                               vk::SampleCountFlagBits::e1,
                               vk::ImageTiling::eOptimal,
                               usage,
                               vk::SharingMode::eExclusive,
                               {},
                               vk::ImageLayout::eUndefined};
}

// The caller owns the view and has to drop it before the image it was made from.
vk::UniqueImageView ColorView(vk::Device device, vk::Image image, vk::Format format) {
    vk::ImageViewCreateInfo info{};
    info.image = image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = format;
    info.subresourceRange = kColorRange;
    return Check(device.createImageViewUnique(info));
}

// Both queue families are ignored, so this orders access and changes layout without an ownership
// transfer. Passing eUndefined as the old layout lets the driver discard the contents, which suits
// images about to be overwritten in full.
vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    return vk::ImageMemoryBarrier2{src_stage, src_access,  dst_stage,   dst_access,  from,
                                   to,        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, kColorRange};
}

// The dependency info points straight into the caller's spans, which need to live just until this
// call returns. An empty span gives a count of zero, and its pointer is then ignored.
void Barriers(vk::CommandBuffer cmd, std::span<const vk::ImageMemoryBarrier2> images,
              std::span<const vk::MemoryBarrier2> memory = {}) {
    vk::DependencyInfo info{};
    info.memoryBarrierCount = static_cast<u32>(memory.size());
    info.pMemoryBarriers = memory.data();
    info.imageMemoryBarrierCount = static_cast<u32>(images.size());
    info.pImageMemoryBarriers = images.data();
    cmd.pipelineBarrier2(info);
}

// Names no image and so changes no layout; it fits resources that stay in eGeneral between passes.
void MemoryBarrier(vk::CommandBuffer cmd, vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                   vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 barrier{src_stage, src_access, dst_stage, dst_access};
    Barriers(cmd, {}, std::span(&barrier, 1));
}

// Declares eGeneral, so the image must be in that layout when the dispatch runs. Storage images
// take no sampler.
vk::DescriptorImageInfo StorageImage(vk::ImageView view) {
    return vk::DescriptorImageInfo{{}, view, vk::ImageLayout::eGeneral};
}

// Keeps the address of info, so info must stay alive until the descriptors are pushed; the callers
// hold theirs in named arrays for that reason. The destination set stays null because push
// descriptors ignore it.
vk::WriteDescriptorSet Write(u32 binding, vk::DescriptorType type, const vk::DescriptorImageInfo& info) {
    vk::WriteDescriptorSet write{};
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = type;
    write.pImageInfo = &info;
    return write;
}

// A compute pass over a push-descriptor set, one descriptor per binding,
// and one push-constant range at offset 0.
TemporalUpscaler::ComputePass MakePass(vk::Device device, std::span<const vk::DescriptorType> types, u32 push_bytes,
                                       std::span<const u32> code, const char* name) {
    // Room for eight bindings, so types must not be longer than that; the TAA pass, the largest
    // here, has seven. A type's position in the span is its binding number in the shader.
    std::array<vk::DescriptorSetLayoutBinding, 8> bindings{};
    for (u32 i = 0; i < types.size(); ++i) {
        bindings[i] = vk::DescriptorSetLayoutBinding{i, types[i], 1, vk::ShaderStageFlagBits::eCompute};
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // Without this flag the layout could not be used with pushDescriptorSetKHR, which the passes
    // rely on instead of allocating descriptor sets.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = static_cast<u32>(types.size());
    set_info.pBindings = bindings.data();
    TemporalUpscaler::ComputePass pass;
    pass.set_layout = Check(device.createDescriptorSetLayoutUnique(set_info));
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, push_bytes};
    // The create info needs the address of a plain handle, so the owned one is copied to a local
    // that outlives the call.
    const vk::DescriptorSetLayout set_layout = *pass.set_layout;
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    pass.layout = Check(device.createPipelineLayoutUnique(layout_info));
    pass.pipeline = Check(CreateComputePipeline(device, code, *pass.layout, nullptr, name));
    return pass;
}

// Workgroup count for groups of eight pixels, rounded up so a partial group at the edge is still
// dispatched: 1080 gives 135, 1081 gives 136. Plain division would leave the last row of 1081
// unprocessed.
u32 Groups(u32 extent) {
    return (extent + 7) / 8;
}

// The TAA path hands this whole 0 to 2 range to its sharpening pass, while ExtraSharpen applies
// just the part above 1.
float Sharpness() {
    return std::clamp(static_cast<float>(KwSettings::Get()->sharpness), 0.0f, 2.0f);
}

// The frame's scene colour (touched) and the size its scene is drawn at:
// the scene size when scaled, the scene targets' size when it lives in a
// smaller proxy. No image when the slot holds none with a backing.
struct SceneColour {
    VideoCore::Image* image = nullptr;
    bool reduced = false;
    TemporalUpscaler::Size size{};
};

// Shared by the snapshot and the mask, so both measure the scene the same way. An image of
// 1920x1080 that is neither scaled nor reduced gives 1920x1080. Callers have to test the returned
// image for null before using the size.
SceneColour LookUpSceneColour(TemporalUpscaler& upscaler) {
    VideoCore::Image* const image = upscaler.texture_cache.GetImage(upscaler.scene_color);
    if (!image || !image->HasBacking()) {
        return {};
    }
    upscaler.texture_cache.TouchImage(upscaler.scene_color);
    SceneColour scene{image, upscaler.ReducedScene(*image), {image->info.width, image->info.height}};
    if (upscaler.Scaled()) {
        scene.size = upscaler.SceneSize(image->info.width, image->info.height);
    }
    // Comes last so that the proxy's real size wins over the computed scene size; copies sized
    // from the result must fit inside the proxy.
    if (scene.reduced) {
        scene.size = {upscaler.scene_targets.width, upscaler.scene_targets.height};
    }
    return scene;
}

} // namespace

// Unset or empty text gives 0, diagnostics off. A positive whole number is capped at 3, so "2"
// gives 2 and "7" gives 3. Other text, such as "on", "2x" or "0", counts as a plain request and
// gives 1. The result therefore fits in the two lowest bits of the mode word RecordTaa builds.
u32 TemporalUpscaler::TaaDiagnosticMode() {
    const char* const text = KwSettings::EnvText(KwSettings::Env::TaaDiagnostics);
    if (!text || !*text) {
        return 0;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An end pointer still at the start means no digits were read, and one short of the terminator
    // means trailing characters.
    if (end == text || *end != '\0' || value <= 0) {
        return 1;
    }
    return static_cast<u32>(std::min(value, 3L));
}

// Prints a name for each set bit, lowest first: issues of 5 prints the names of bits 0 and 2 on
// one line.
void TemporalUpscaler::PrintValidationIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 bit = 0; bit < 64; ++bit) {
        // The one has to be 64 bits wide, since shifting a 32-bit value by 32 or more is
        // undefined.
        if (issues & (u64{1} << bit)) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Replaces the image and its view; a width or height of 0 stands for the render size, so
// resource_size must be set beforehand. The GPU must be done with the old pair, which
// EnsureResources sees to by finishing the scheduler. On failure the view is left empty and false
// is returned.
bool TemporalUpscaler::CreateHostImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format,
                                       vk::ImageUsageFlags usage, u32 width, u32 height) {
    // The old view goes before the image it refers to is replaced.
    view.reset();
    image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    const u32 w = width != 0 ? width : resource_size.render_width;
    const u32 h = height != 0 ? height : resource_size.render_height;
    if (!image.Create(ImageInfo2D(format, usage, w, h))) {
        return false;
    }
    view = ColorView(instance.GetDevice(), image.image, format);
    return true;
}

// Makes the shared images, the back end's context and the pipelines match the given sizes, and
// returns true at once when they already do. A rebuild waits for the GPU and throws away the
// history and the snapshot, so call this before recording work that uses them. On false the
// resources are not usable.
bool TemporalUpscaler::EnsureResources(u32 render_width, u32 render_height, u32 output_width, u32 output_height,
                                       bool hdr) {
    // Either of these back ends runs without the FSR 3 context, so no context is created for them
    // below.
    const bool model = UseFsr4() || UseDlss();
    const bool taa = KwSettings::Get()->upscaler == KwSettings::UpscalerTaa;
    if (taa && (render_width != output_width || render_height != output_height)) {
        // TAA resolves at the size it is given; only a fixed render size or
        // an output the scene size cannot match (an odd side) differ.
        if (render_fixed) {
            std::printf("TAA: remove KW_RENDER_RES to use native-resolution TAA\n");
        } else {
            std::printf("TAA: the scene is drawn at %ux%u, not at the output's %ux%u\n", render_width,
                        render_height, output_width, output_height);
        }
        std::fflush(stdout);
        return false;
    }
    // Everything the resources were built from is compared: sizes, colour range and kind of back
    // end. Switching from TAA to FSR 3 at the same size, for instance, still rebuilds, because one
    // needs history images and the other a context.
    const ResourceSize size{render_width, render_height, output_width, output_height};
    if (resources_ready && size == resource_size && hdr == resource_hdr && model == resources_model &&
        taa == resources_taa) {
        return true;
    }

    // Submitted work may still use the images and context about to be destroyed, so it has to
    // complete first.
    scheduler.Finish();
    // Cleared before anything is torn down, so a failure at a later step makes the next call
    // rebuild even if the sizes are unchanged.
    resources_ready = false;
    if (fsr3_context) {
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    // Set ahead of the image creation, because CreateHostImage reads the render size from here
    // when given zeros.
    resource_size = size;
    resource_hdr = hdr;

    if (!model && !taa) {
        const ffxVkPortableUpscaleCreateInfo create{sizeof(ffxVkPortableUpscaleCreateInfo),
                                                    hdr ? 33u : 0u,
                                                    render_width,
                                                    render_height,
                                                    output_width,
                                                    output_height};
        const vk::PhysicalDeviceVulkan12Features& vk12 = instance.GetVk12Features();
        const vk::PhysicalDeviceVulkan13Features& vk13 = instance.GetVk13Features();
        ffxVkPortableDevice device{};
        device.size = sizeof(device);
        device.instance = static_cast<VkInstance>(instance.GetInstance());
        device.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        device.device = static_cast<VkDevice>(instance.GetDevice());
        device.get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        // The portable interface carries the queue as a 64-bit integer, hence the cast from the
        // handle.
        device.queue = reinterpret_cast<u64>(static_cast<VkQueue>(instance.GetGraphicsQueue()));
        device.queue_family_index = instance.GetQueueFamilyIndex();
        // The first two switches tell the context which optional device features it may use, taken
        // from what this device reports.
        device.switches[0] = vk12.shaderFloat16 ? 1 : 0;
        device.switches[1] = vk13.subgroupSizeControl ? 1 : 0;
        device.switches[4] = 1;
        device.version = 1;
        // Checked before creation so that a bad request is reported by name rather than as a bare
        // creation failure.
        const u64 issues = ffxVkPortableValidateUpscaleCreateInfo(&create);
        if (issues != 0) {
            PrintValidationIssues("create info", issues);
            return false;
        }
        if (ffxVkPortableUpscaleContextCreate(&device, &create, &fsr3_context) != FFX_VK_PORTABLE_OK) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            std::fflush(stdout);
            // Keeps the next call from trying to destroy a context that was not created.
            fsr3_context = nullptr;
            return false;
        }
    }

    // An allocation that fails leaves the resources unmade: the caller
    // stops upscaling rather than recording into missing images.
    bool made = CreateHostImage(motion_image, motion_view, vk::Format::eR16G16Sfloat, kMotionUsage, 0, 0) &&
                CreateHostImage(output_image, output_view, vk::Format::eR16G16B16A16Sfloat, kOutputUsage,
                                output_width, output_height) &&
                CreateHostImage(opaque_image, opaque_view, vk::Format::eR16G16B16A16Sfloat, kOpaqueUsage, 0, 0) &&
                CreateHostImage(reactive_image, reactive_view, vk::Format::eR8Unorm, kReactiveUsage, 0, 0);
    // Old history is released for whichever back end is chosen, but new slots are made for TAA
    // alone. Once a creation fails, the remaining slots are still released and not recreated.
    for (u32 slot = 0; slot < 2; ++slot) {
        history_views[slot].reset();
        history[slot].Destroy();
        if (made && taa) {
            made = CreateHostImage(history[slot], history_views[slot], vk::Format::eR32G32B32A32Sfloat,
                                   kHistoryUsage, output_width, output_height);
        }
    }
    if (!made) {
        return false;
    }

    // The first resolve will write slot 0 and read slot 1. Neither has contents yet, which is why
    // reset_history is set below.
    history_index = 0;
    CreatePipelines();
    // The opaque image is new, so an earlier snapshot no longer exists.
    snapshot_taken = false;
    reset_history = true;
    resources_ready = true;
    resources_model = model;
    resources_taa = taa;

    const char* const input = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", render_width, render_height, output_width,
                    output_height, input);
    } else if (model) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", render_width, render_height, output_width,
                    output_height);
    } else {
        ffxVkPortableMemoryUsage usage{};
        usage.size = sizeof(usage);
        // The size field is filled in first so the library can tell which layout of the struct it
        // was given.
        ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
        // Decimal megabytes: 256,000,000 bytes prints as 256.0 MB.
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", render_width, render_height,
                    output_width, output_height, input, static_cast<double>(usage.total_bytes) / 1000000.0);
    }
    std::fflush(stdout);
    return true;
}

// Builds the passes once. They depend on the device and not on the image sizes, so a later
// EnsureResources keeps them and returns here early.
void TemporalUpscaler::CreatePipelines() {
    if (apply_pass.pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    constexpr auto kStorage = vk::DescriptorType::eStorageImage;
    constexpr auto kSampled = vk::DescriptorType::eSampledImage;
    constexpr auto kCombined = vk::DescriptorType::eCombinedImageSampler;

    // In each of these lists the order is the shader's binding order, and the descriptor writes
    // have to follow it with the same types.
    const std::array apply_types{kStorage, kStorage, kStorage, kSampled, kSampled};
    apply_pass = MakePass(device, apply_types, sizeof(u32), apply_comp, "apply.comp");
    const std::array reactive_types{kStorage, kStorage, kStorage};
    reactive_pass = MakePass(device, reactive_types, sizeof(ReactiveParams), reactive_comp, "reactive.comp");
    const std::array rcas_types{kStorage, kStorage};
    rcas_pass = MakePass(device, rcas_types, sizeof(float), rcas_hdr_comp, "rcas.comp [HDR]");
    // Shares the HDR variant's layout, so ExtraSharpen can bind either pipeline and push the same
    // two images and one float.
    rcas_ldr_pipeline =
        Check(CreateComputePipeline(device, rcas_ldr_comp, *rcas_pass.layout, nullptr, "rcas.comp [LDR]"));

    // Nearest filtering returns stored texels unblended, and clamping repeats the edge texel for
    // coordinates outside the image. The LOD range of 0 to 0 pins reads to the single mip.
    vk::SamplerCreateInfo sampler{};
    sampler.magFilter = vk::Filter::eNearest;
    sampler.minFilter = vk::Filter::eNearest;
    sampler.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler.minLod = 0.0f;
    sampler.maxLod = 0.0f;
    taa_sampler = Check(device.createSamplerUnique(sampler));
    // Four sampled inputs come first, then three storage images; RecordTaa picks the descriptor
    // type by that same split at binding 4.
    const std::array taa_types{kCombined, kCombined, kCombined, kCombined, kStorage, kStorage, kStorage};
    taa_pass = MakePass(device, taa_types, sizeof(TaaParams), taa_comp, "taa.comp");
}

// Resolves into the output image and the current history slot, optionally sharpens into the
// output, then swaps the slots. Run it once per resolved frame, since a second run would take the
// first one's result as its history. It moves just the history images to eGeneral: colour, depth,
// motion, output and opaque must already be in that layout.
void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmd, vk::ImageView colour, vk::ImageView depth) {
    const vk::PipelineStageFlags2 all = vk::PipelineStageFlagBits2::eAllCommands;
    const vk::PipelineStageFlags2 compute = vk::PipelineStageFlagBits2::eComputeShader;
    // Makes earlier writes, from whatever stage, visible to the resolve's sampled reads and orders
    // them before its storage writes.
    MemoryBarrier(cmd, all, vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eShaderStorageWrite, compute,
                  vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite);
    // After a reset the history holds nothing worth keeping.
    const vk::ImageLayout from = reset_history ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral;
    // Both slots get a barrier: the one read must show the previous resolve's writes, and the one
    // written must wait for earlier reads.
    std::array<vk::ImageMemoryBarrier2, 2> histories;
    for (u32 slot = 0; slot < 2; ++slot) {
        histories[slot] = ImageBarrier(history[slot].image, from, vk::ImageLayout::eGeneral, all,
                                       vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite |
                                           vk::AccessFlagBits2::eShaderStorageWrite,
                                       compute,
                                       vk::AccessFlagBits2::eShaderSampledRead |
                                           vk::AccessFlagBits2::eShaderStorageWrite);
    }
    Barriers(cmd, histories);

    const vk::Sampler sampler = *taa_sampler;
    // With history_index 0 the pass samples slot 1 as the previous result and writes slot 0. This
    // array must stay alive until the push below, as the writes point into it.
    const std::array<vk::DescriptorImageInfo, 7> infos{
        vk::DescriptorImageInfo{sampler, colour, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{sampler, depth, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{sampler, *motion_view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{sampler, *history_views[1 - history_index], vk::ImageLayout::eGeneral},
        StorageImage(*output_view),
        StorageImage(*history_views[history_index]),
        StorageImage(*opaque_view),
    };
    std::array<vk::WriteDescriptorSet, 7> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = Write(i, i < 4 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage,
                          infos[i]);
    }

    const u32 diagnostic = TaaDiagnosticMode();
    const u64 toggles = KwToggle::Mask();
    const CameraMotion::TaaDepth depth_terms = camera_motion.TaaDepthParameters();
    TaaParams params{};
    params.jitter[0] = jitter[0];
    params.jitter[1] = jitter[1];
    params.reset_history = reset_history ? 1 : 0;
    // The low bits hold the diagnostic mode, bits 8 to 12 the variant switches. With toggle bits
    // 51 and 53 set the variants are 5, so a diagnostic mode of 2 gives 0x500 | 2 = 0x502.
    params.mode = diagnostic | static_cast<u32>(((toggles >> kTaaVariantShift) & kTaaVariantBits) << 8);
    params.proj = depth_terms.proj;
    params.prev_proj = depth_terms.prev_proj;
    params.previous_z = depth_terms.previous_z;
    if (diagnostic != 0 && taa_diagnostic_prints < kTaaDiagnosticPrints) {
        ++taa_diagnostic_prints;
        std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", params.reset_history, params.jitter[0],
                    params.jitter[1], params.mode);
        std::fflush(stdout);
    }

    // Covers the output size; EnsureResources refuses TAA when the render size differs, so the
    // inputs have the same extent.
    const u32 width = resource_size.output_width;
    const u32 height = resource_size.output_height;
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_pass.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_pass.layout, 0, writes);
    cmd.pushConstants(*taa_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    cmd.dispatch(Groups(width), Groups(height), 1);

    const float sharpness = Sharpness();
    // Sharpening would overwrite the image the resolve has just produced, so it is skipped while a
    // diagnostic view is on.
    if (KwSettings::Get()->sharpen && sharpness > 0.0f && diagnostic == 0) {
        // The sharpening reads the history slot the resolve wrote and rewrites the same output
        // image, so both writes have to finish first.
        MemoryBarrier(cmd, compute, vk::AccessFlagBits2::eShaderStorageWrite, compute,
                      vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
        // The source is the new history slot and the target is the output. The history itself
        // stays unsharpened; otherwise sharpening would build up from frame to frame.
        const std::array<vk::DescriptorImageInfo, 2> rcas_infos{StorageImage(*history_views[history_index]),
                                                                StorageImage(*output_view)};
        const std::array<vk::WriteDescriptorSet, 2> rcas_writes{
            Write(0, vk::DescriptorType::eStorageImage, rcas_infos[0]),
            Write(1, vk::DescriptorType::eStorageImage, rcas_infos[1])};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *rcas_pass.pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *rcas_pass.layout, 0, rcas_writes);
        cmd.pushConstants(*rcas_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(float), &sharpness);
        cmd.dispatch(Groups(width), Groups(height), 1);
    }
    // Flipped after the sharpening, which still needs the slot just written. Going from 0 to 1
    // makes the next resolve read slot 0 as its previous result.
    history_index = 1 - history_index;
}

// Copies the scene colour into the opaque image at the first blended draw, so that RecordReactive
// can later compare it with the scene after blending. It has to run before that draw is recorded,
// or the copy would already contain it.
void TemporalUpscaler::OnBlendedSceneDraw() {
    // Counted ahead of the early returns, so draws that take no snapshot are included.
    ++blended_scene_draws;
    if (snapshot_tried || !scene_color || !Active() || !ReactiveOn()) {
        return;
    }
    // Set before the checks that can fail, so a failed attempt is not repeated at each later
    // blended draw.
    snapshot_tried = true;
    const SceneColour scene = LookUpSceneColour(*this);
    if (!scene.image) {
        return;
    }
    VideoCore::Image* const image = scene.image;
    const bool reduced = scene.reduced;
    const Size size = scene.size;
    const vk::ImageCreateInfo& created = image->backing->image.image_ci;
    // An image copy does not convert formats, and the opaque image is half-float RGBA, so the
    // source must match it and allow transfer reads.
    if (created.format != vk::Format::eR16G16B16A16Sfloat ||
        !(created.usage & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    const Size output = Scaled() ? output_size : Size{image->info.width, image->info.height};
    // Runs before the copy is recorded because a rebuild replaces the opaque image and clears
    // snapshot_taken. On failure, the failed flag also keeps OnSceneComposite from recording a
    // mask.
    if (!EnsureResources(size.width, size.height, output.width, output.height, !Scaled())) {
        failed = true;
        return;
    }

    // Vulkan does not allow an image copy inside a rendering instance, so the current one is
    // closed first.
    scheduler.EndRendering();
    vk::Image source;
    vk::ImageLayout source_layout;
    // A reduced scene lives in the smaller proxy, so the copy reads that image, in the layout the
    // proxy reports, instead of the cached one.
    if (reduced) {
        VideoCore::ImageViewInfo view{};
        view.format = created.format;
        const SceneTargets::Proxy proxy = scene_targets.Read(scene_color, view, vk::PipelineStageFlagBits2::eTransfer,
                                                             vk::AccessFlagBits2::eTransferRead);
        source = proxy.image;
        source_layout = proxy.layout;
    } else {
        // The transition is flushed before the copy is recorded, so it comes earlier in the
        // command stream.
        runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = image->backing->image.image;
        source_layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    // Handles and size are captured by value, so the callback does not depend on the members
    // keeping their values until it runs.
    scheduler.Record([source, source_layout, opaque = opaque_image.image, size](vk::CommandBuffer cmd) {
        // The old contents are dropped, as the copy replaces them. Compute is the source stage so
        // that an earlier pass still reading the previous snapshot finishes before it is
        // overwritten.
        const vk::ImageMemoryBarrier2 before =
            ImageBarrier(opaque, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                         vk::PipelineStageFlagBits2::eComputeShader, {}, vk::PipelineStageFlagBits2::eTransfer,
                         vk::AccessFlagBits2::eTransferWrite);
        Barriers(cmd, std::span(&before, 1));
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::ImageCopy region{layers, {}, layers, {}, vk::Extent3D{size.width, size.height, 1}};
        cmd.copyImage(source, source_layout, opaque, vk::ImageLayout::eGeneral, region);
        const vk::ImageMemoryBarrier2 after = ImageBarrier(
            opaque, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTransfer,
            vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderRead);
        Barriers(cmd, std::span(&after, 1));
    });
    // Means the copy is recorded, not that the GPU has run it; the barrier above orders the
    // compute passes that read it.
    snapshot_taken = true;
}

// Records the reactive mask once the blended draws are in the scene colour, working from the
// snapshot OnBlendedSceneDraw took. When it returns early, reactive_ready stays unset.
void TemporalUpscaler::OnSceneComposite() {
    ++scene_composites;
    if (!snapshot_taken || reactive_ready || failed || !ReactiveOn()) {
        return;
    }
    const SceneColour scene = LookUpSceneColour(*this);
    if (!scene.image) {
        return;
    }
    VideoCore::Image* const image = scene.image;
    const bool reduced = scene.reduced;
    const Size size = scene.size;
    const vk::ImageCreateInfo& created = image->backing->image.image_ci;
    // A slot that now holds an image of another format cannot take the
    // half-float view; the upscale then records the mask itself.
    if (size.width != resource_size.render_width || size.height != resource_size.render_height ||
        !(created.usage & vk::ImageUsageFlagBits::eStorage) || created.format != vk::Format::eR16G16B16A16Sfloat) {
        return;
    }

    // Dispatches, too, are not allowed inside a rendering instance.
    scheduler.EndRendering();
    // The proxy comes with its own view, so no temporary one is created or destroyed on this path.
    if (reduced) {
        VideoCore::ImageViewInfo view{};
        view.format = created.format;
        const SceneTargets::Proxy proxy = scene_targets.Read(
            scene_color, view, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        reactive_ready = RecordReactive(proxy.view);
        return;
    }
    const vk::Device device = instance.GetDevice();
    vk::ImageViewCreateInfo view_info{};
    view_info.image = image->backing->image.image;
    view_info.viewType = vk::ImageViewType::e2D;
    view_info.format = vk::Format::eR16G16B16A16Sfloat;
    view_info.subresourceRange = kColorRange;
    const vk::ImageView view = Check(device.createImageView(view_info));
    // RecordReactive declares the scene as a storage image in eGeneral, so the transition has to
    // be flushed before the pass is recorded.
    runtime.Transit(image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    reactive_ready = RecordReactive(view);
    // The view lives until the GPU has passed the mask pass.
    scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
}

// Writes the mask from the snapshot and the given scene view, and returns whether the pass was
// recorded. The view must be usable as a storage image, be in eGeneral, cover the render size and
// live until the GPU has finished the pass.
bool TemporalUpscaler::RecordReactive(vk::ImageView scene) {
    if (!snapshot_taken || !ReactiveOn()) {
        return false;
    }
    const KwSettings::Record& settings = *KwSettings::Get();
    const ReactiveParams params{settings.reactive_scale, settings.reactive_max, settings.reactive_threshold};
    scheduler.Record([image = reactive_image.image, opaque = *opaque_view, scene, reactive = *reactive_view,
                      pipeline = *reactive_pass.pipeline, layout = *reactive_pass.layout, params,
                      width = resource_size.render_width,
                      height = resource_size.render_height](vk::CommandBuffer cmd) {
        // The dispatch covers the whole mask, so its old contents can be discarded. Waiting on all
        // commands lets earlier readers finish first.
        const vk::ImageMemoryBarrier2 before = ImageBarrier(
            image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
            {}, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite);
        Barriers(cmd, std::span(&before, 1));
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // Binding order: snapshot, blended scene, then the mask being written.
        const std::array<vk::DescriptorImageInfo, 3> infos{StorageImage(opaque), StorageImage(scene),
                                                           StorageImage(reactive)};
        const std::array<vk::WriteDescriptorSet, 3> writes{Write(0, vk::DescriptorType::eStorageImage, infos[0]),
                                                           Write(1, vk::DescriptorType::eStorageImage, infos[1]),
                                                           Write(2, vk::DescriptorType::eStorageImage, infos[2])};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
        cmd.dispatch(Groups(width), Groups(height), 1);
        // The layout stays the same; this just makes the mask visible to later shader reads at
        // whatever stage they happen.
        const vk::ImageMemoryBarrier2 after = ImageBarrier(
            image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead);
        Barriers(cmd, std::span(&after, 1));
    });
    return true;
}

// Runs one more sharpening pass over a finished image, in place by way of a scratch copy. The
// image must be in eGeneral on entry and is left there. For HDR the result goes to output_view, so
// the image passed in then has to be the output image.
void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 width, u32 height) {
    // The part of the setting above 1: 1.6 gives 0.6, while 1.0 or less gives nothing to do and
    // returns.
    const float strength = Sharpness() - 1.0f;
    if (!KwSettings::Get()->sharpen || strength <= 0.0f) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (sharpen_scratch_size != std::array<u32, 2>{width, height}) {
        // Submitted work may still read the old scratch image.
        scheduler.WaitSubmitted();
        sharpen_scratch_view.reset();
        sharpen_scratch = VideoCore::UniqueImage{device, instance.GetAllocator()};
        // Zeroed until both image and view exist, so a failed creation is tried again on the next
        // call and skips sharpening on this one.
        sharpen_scratch_size = {};
        if (!sharpen_scratch.Create(ImageInfo2D(vk::Format::eR32G32B32A32Sfloat, kScratchUsage, width, height))) {
            return;
        }
        sharpen_scratch_view = ColorView(device, sharpen_scratch.image, vk::Format::eR32G32B32A32Sfloat);
        sharpen_scratch_size = {width, height};
    }
    // Built only while unset and then kept, so it has to be reset whenever the LDR target image is
    // replaced.
    if (ldr && !ldr_target_view) {
        ldr_target_view = ColorView(device, image, vk::Format::eR8G8B8A8Unorm);
    }
    const vk::ImageView target = ldr ? *ldr_target_view : *output_view;

    const vk::PipelineStageFlags2 all = vk::PipelineStageFlagBits2::eAllCommands;
    const vk::PipelineStageFlags2 blit = vk::PipelineStageFlagBits2::eBlit;
    const vk::PipelineStageFlags2 compute = vk::PipelineStageFlagBits2::eComputeShader;
    const vk::AccessFlags2 any = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // The scratch image is overwritten whole and may start from eUndefined, but the target holds
    // the picture to be sharpened and must keep its contents, hence eGeneral on both sides.
    const std::array before{
        ImageBarrier(image, general, general, all, any, blit, vk::AccessFlagBits2::eTransferRead),
        ImageBarrier(sharpen_scratch.image, vk::ImageLayout::eUndefined, general, all, any, blit,
                     vk::AccessFlagBits2::eTransferWrite),
    };
    Barriers(cmd, before);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const std::array<vk::Offset3D, 2> corners{vk::Offset3D{0, 0, 0},
                                              vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height), 1}};
    const vk::ImageBlit region{layers, corners, layers, corners};
    // The shader reads neighbouring pixels, so working directly in place would mix in ones already
    // sharpened. A blit is used because it converts to the scratch image's 32-bit float format,
    // which a plain copy cannot do; with equal corners and nearest filtering it maps pixels one to
    // one.
    cmd.blitImage(image, general, sharpen_scratch.image, general, region, vk::Filter::eNearest);
    // The two images swap roles: the scratch becomes the shader's input, and the target, until now
    // the blit's source, becomes its output.
    const std::array middle{
        ImageBarrier(sharpen_scratch.image, general, general, blit, vk::AccessFlagBits2::eTransferWrite, compute,
                     vk::AccessFlagBits2::eShaderStorageRead),
        ImageBarrier(image, general, general, blit, vk::AccessFlagBits2::eTransferRead, compute,
                     vk::AccessFlagBits2::eShaderStorageWrite),
    };
    Barriers(cmd, middle);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, ldr ? *rcas_ldr_pipeline : *rcas_pass.pipeline);
    const std::array<vk::DescriptorImageInfo, 2> infos{StorageImage(*sharpen_scratch_view), StorageImage(target)};
    const std::array<vk::WriteDescriptorSet, 2> writes{Write(0, vk::DescriptorType::eStorageImage, infos[0]),
                                                       Write(1, vk::DescriptorType::eStorageImage, infos[1])};
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *rcas_pass.layout, 0, writes);
    cmd.pushConstants(*rcas_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(float), &strength);
    cmd.dispatch(Groups(width), Groups(height), 1);
    // Publishes the sharpened pixels to whatever stage uses the image next, without a layout
    // change.
    const vk::ImageMemoryBarrier2 after =
        ImageBarrier(image, general, general, compute, vk::AccessFlagBits2::eShaderStorageWrite, all, any);
    Barriers(cmd, std::span(&after, 1));
}

} // namespace Vulkan
