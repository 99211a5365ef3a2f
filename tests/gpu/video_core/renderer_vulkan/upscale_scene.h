// The upscaler tests' scene on the device (its GLSL in shaders/upscale_scene*):
// an analytic picture rendered at any size with a jitter, as the rasterizer
// would (render texel q holds the scene at q + 0.5 - jitter): colour in
// RGBA16F and RGBA8, depth in D32_SFLOAT from a full-screen draw writing the
// fragment depth, exact motion (R16G16_SFLOAT, current to previous, render
// pixels); a reference at the output size with 16 samples per pixel; a
// bilinear upscale of the last rendered colour; and a PSNR over read-back
// pixels. Every image is left in the general layout.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "frame_image.h"
#include "upscale_scene_bilinear.h"
#include "upscale_scene_depth_frag.h"
#include "upscale_scene_reference.h"
#include "upscale_scene_render.h"
#include "upscale_scene_vert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace kwtest {

using Rgba = std::array<float, 4>;

inline float HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1;
    const u32 exponent = (h >> 10) & 0x1f;
    const u32 mantissa = h & 0x3ff;
    float value;
    // Exponent 0 means zero or a subnormal, which has no implicit leading bit: the value is the
    // mantissa times 2 to the power of -24.
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa ? NAN : INFINITY;
    } else {
        // The implicit bit makes the mantissa an integer from 1024 to 2047, and 25 is the bias of
        // 15 plus the 10 mantissa bits. For 0x3C00 the exponent is 15, which gives 1024 times 2 to
        // the power of -10, or 1.
        value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

// Texels of an RGBA16F, RGBA32F, RGBA8 or two-channel half image as four
// floats each (missing channels 0).
inline std::vector<Rgba> ReadTexels(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Image image,
                                    vk::Format format, u32 width, u32 height,
                                    vk::ImageLayout layout = vk::ImageLayout::eGeneral) {
    // The size of an RGBA16F texel, and also what a format not named below would get. A new format
    // needs a case here and another in the decoding loop, or it is read as four halves.
    u32 bytes = 8;
    if (format == vk::Format::eR32G32B32A32Sfloat) {
        bytes = 16;
    } else if (format == vk::Format::eR8G8B8A8Unorm || format == vk::Format::eR16G16Sfloat) {
        bytes = 4;
    } else if (format == vk::Format::eR8Unorm) {
        bytes = 1;
    }
    const std::vector<u8> raw = ReadBack(instance, scheduler, image, layout, width, height, bytes);
    // The product is formed in 64 bits so that it cannot overflow 32. Each texel starts at zero,
    // which is where the zeros of missing channels come from.
    std::vector<Rgba> texels(u64{width} * height, Rgba{});
    for (std::size_t i = 0; i < texels.size(); ++i) {
        // Relies on rows that follow each other without padding, so that texel i starts at i times
        // the texel size.
        const u8* at = raw.data() + i * bytes;
        Rgba& t = texels[i];
        if (format == vk::Format::eR32G32B32A32Sfloat) {
            std::memcpy(t.data(), at, 16);
        } else if (format == vk::Format::eR8G8B8A8Unorm) {
            for (int c = 0; c < 4; ++c) {
                t[c] = at[c] / 255.0f;
            }
        } else if (format == vk::Format::eR8Unorm) {
            t[0] = at[0] / 255.0f;
        } else {
            const u32 channels = format == vk::Format::eR16G16Sfloat ? 2 : 4;
            for (u32 c = 0; c < channels; ++c) {
                u16 h;
                // Copied rather than read through a cast pointer, because the byte buffer holds no
                // u16 objects.
                std::memcpy(&h, at + 2 * c, 2);
                t[c] = HalfToFloat(h);
            }
        }
    }
    return texels;
}

// Peak signal-to-noise ratio in dB over RGB clamped to 0..1.
inline double Psnr(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
    double sum = 0.0;
    // If the sizes differ, only the texels both have are compared, by index. Images of different
    // widths would therefore be matched wrongly, so callers should pass equal dimensions.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            const double d = std::clamp<double>(a[i][c], 0.0, 1.0) - std::clamp<double>(b[i][c], 0.0, 1.0);
            sum += d * d;
        }
    }
    const double mse = sum / (3.0 * static_cast<double>(n));
    // Equal pictures would give an infinite ratio, so 99 stands for them. Otherwise a mean squared
    // error of 0.01 gives 20 dB, and each tenfold drop adds 10.
    return mse <= 0.0 ? 99.0 : 10.0 * std::log10(1.0 / mse);
}

// Owns the images, pipelines and parameters of one scene at fixed render and output sizes. Render
// has to come first: it fills the colour that Bilinear samples and sets the parameters that
// Reference uses again. Each of the three waits for the GPU before it returns, so their images can
// be read or used right away.
class UpscaleScene {
public:
    // The scene shaders' push constants.
    struct Params {
        // Nine floats in a row, 36 bytes without padding. All passes get the same block, the depth
        // fragment shader included, so a change to the order or the types must be made in each
        // shader as well.
        float render_size[2];
        float output_size[2];
        float jitter[2];
        float square_velocity[2];
        float frame;
    };

    UpscaleScene(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, u32 render_width,
                 u32 render_height, u32 output_width, u32 output_height)
        : instance(instance_), scheduler(scheduler_),
          color(instance, vk::Format::eR16G16B16A16Sfloat, render_width, render_height, kColorUsage),
          color8(instance, vk::Format::eR8G8B8A8Unorm, render_width, render_height, kColorUsage),
          motion(instance, vk::Format::eR16G16Sfloat, render_width, render_height, kColorUsage),
          reference(instance, vk::Format::eR32G32B32A32Sfloat, output_width, output_height, kResultUsage),
          bilinear(instance, vk::Format::eR32G32B32A32Sfloat, output_width, output_height, kResultUsage) {
        const vk::Device device = instance.GetDevice();
        params.render_size[0] = static_cast<float>(render_width);
        params.render_size[1] = static_cast<float>(render_height);
        params.output_size[0] = static_cast<float>(output_width);
        params.output_size[1] = static_cast<float>(output_height);

        // Filled in with the C++ type and converted, because the allocator takes the C structure.
        // The sampled usage lets an upscaler read the depth that DrawDepth writes.
        const VkImageCreateInfo depth_info = vk::ImageCreateInfo{
            {}, vk::ImageType::e2D, vk::Format::eD32Sfloat, vk::Extent3D{render_width, render_height, 1}, 1, 1,
            vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
            vk::ImageUsageFlagBits::eDepthStencilAttachment | vk::ImageUsageFlagBits::eSampled,
            vk::SharingMode::eExclusive, {}, vk::ImageLayout::eUndefined};
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(instance.GetAllocator(), &depth_info, &alloc, &raw, &depth_allocation, nullptr);
        depth = raw;
        vk::ImageViewCreateInfo view_info{};
        view_info.image = depth;
        view_info.viewType = vk::ImageViewType::e2D;
        view_info.format = vk::Format::eD32Sfloat;
        view_info.subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
        depth_view = Vulkan::Check(device.createImageViewUnique(view_info));

        vk::SamplerCreateInfo sampler_info{};
        sampler_info.magFilter = vk::Filter::eLinear;
        sampler_info.minFilter = vk::Filter::eLinear;
        // Clamping keeps samples near a border on the edge texels, where repeating would blend in
        // colour from the opposite side.
        sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
        sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
        sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
        linear = Vulkan::Check(device.createSamplerUnique(sampler_info));

        // The position in each of these arrays becomes the binding number in the shader. The image
        // infos passed to Dispatch must follow the same order: colour, 8-bit colour and motion
        // here, source and then result for the bilinear pass.
        const std::array<vk::DescriptorType, 3> render_types{
            vk::DescriptorType::eStorageImage, vk::DescriptorType::eStorageImage, vk::DescriptorType::eStorageImage};
        render_pass = Compute(render_types, upscale_scene_render);
        const std::array<vk::DescriptorType, 1> reference_types{vk::DescriptorType::eStorageImage};
        reference_pass = Compute(reference_types, upscale_scene_reference);
        const std::array<vk::DescriptorType, 2> bilinear_types{vk::DescriptorType::eCombinedImageSampler,
                                                               vk::DescriptorType::eStorageImage};
        bilinear_pass = Compute(bilinear_types, upscale_scene_bilinear);
        CreateDepthPipeline();
    }
    ~UpscaleScene() {
        // The GPU may still be using the images and pipelines, so the work has to end before
        // anything is released.
        scheduler.Finish();
        // Members are destroyed only after this body has run, so without the reset the view would
        // outlive the image it refers to.
        depth_view.reset();
        vmaDestroyImage(instance.GetAllocator(), static_cast<VkImage>(depth), depth_allocation);
    }
    // The depth image and its allocation are plain handles released in the destructor, so a copy
    // would release them a second time.
    UpscaleScene(const UpscaleScene&) = delete;
    UpscaleScene& operator=(const UpscaleScene&) = delete;

    // One frame at render size: colour, depth and motion.
    void Render(std::array<float, 2> jitter, float frame, std::array<float, 2> square_velocity = {0.0f, 0.0f}) {
        // Stored in the member and not passed along, because Reference and Bilinear push the same
        // block later. Reference thus shows the square as of the last Render.
        params.jitter[0] = jitter[0];
        params.jitter[1] = jitter[1];
        params.square_velocity[0] = square_velocity[0];
        params.square_velocity[1] = square_velocity[1];
        params.frame = frame;
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // Starting from the undefined layout discards the old contents and works for the first
        // frame as well as later ones. Nothing is lost, since the dispatch below covers the whole
        // image.
        for (const OwnedImage* image : {&color, &color8, &motion}) {
            Barrier(cmd, image->image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
        const std::array<vk::DescriptorImageInfo, 3> infos{Storage(color.view), Storage(color8.view),
                                                           Storage(motion.view)};
        Dispatch(cmd, render_pass, infos, color.width, color.height);
        DrawDepth(cmd);
        // Makes the writes of the dispatch and the draw visible to whatever is recorded later, so
        // a caller can use the images without a barrier of its own for them.
        AllBarrier(cmd);
        scheduler.Finish();
    }

    // The supersampled scene at output size (the motion of the last frame
    // rendered places the square).
    void Reference() {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        Barrier(cmd, reference.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        const std::array<vk::DescriptorImageInfo, 1> infos{Storage(reference.view)};
        // Pushes the parameters of the last frame, but sizes the groups by the output image.
        // Called before any Render it would use zero velocity and frame 0.
        Dispatch(cmd, reference_pass, infos, reference.width, reference.height);
        AllBarrier(cmd);
        scheduler.Finish();
    }

    // The last rendered colour, bilinearly resampled to the output size.
    void Bilinear() {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        Barrier(cmd, bilinear.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        // The colour image is already in the general layout that Render left it in, so only the
        // result needs a transition. Before the first Render its layout would still be undefined.
        const std::array<vk::DescriptorImageInfo, 2> infos{
            vk::DescriptorImageInfo{*linear, color.view, vk::ImageLayout::eGeneral}, Storage(bilinear.view)};
        Dispatch(cmd, bilinear_pass, infos, bilinear.width, bilinear.height);
        AllBarrier(cmd);
        scheduler.Finish();
    }

    // Serves the colour, motion and result images. The depth image is not an OwnedImage, and
    // ReadTexels has no case for its format.
    std::vector<Rgba> Read(const OwnedImage& image) {
        return ReadTexels(instance, scheduler, image.image, image.format, image.width, image.height);
    }

    // Has to stay declared before the images: members are initialised in the order of declaration,
    // and each image is constructed from this reference.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    OwnedImage color;
    OwnedImage color8;
    OwnedImage motion;
    OwnedImage reference;
    OwnedImage bilinear;
    // A plain handle with its allocation, released by hand in the destructor, unlike the view
    // below, which releases itself.
    vk::Image depth{};
    VmaAllocation depth_allocation = nullptr;
    vk::UniqueImageView depth_view;
    Params params{};

private:
    static constexpr vk::ImageUsageFlags kColorUsage =
        vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc |
        vk::ImageUsageFlagBits::eTransferDst;
    static constexpr vk::ImageUsageFlags kResultUsage =
        vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc;

    // Members are destroyed in reverse order, so the pipeline goes before its layout and the
    // layout before the set layout. Compute creates them in the order declared, because each needs
    // the one before.
    struct Pass {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
    };

    // The sampler is left null on purpose, as Dispatch takes a null sampler to mean a storage
    // image.
    static vk::DescriptorImageInfo Storage(vk::ImageView view) {
        return vk::DescriptorImageInfo{{}, view, vk::ImageLayout::eGeneral};
    }

    vk::UniquePipelineLayout Layout(vk::DescriptorSetLayout set_layout, vk::ShaderStageFlags stages) {
        const vk::PushConstantRange push{stages, 0, sizeof(Params)};
        vk::PipelineLayoutCreateInfo info{};
        // A null set layout gives a pipeline layout with push constants only, as the depth draw
        // needs. With a count of 0 the pointer on the next line is not read.
        info.setLayoutCount = set_layout ? 1 : 0;
        info.pSetLayouts = &set_layout;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &push;
        return Vulkan::Check(instance.GetDevice().createPipelineLayoutUnique(info));
    }

    Pass Compute(std::span<const vk::DescriptorType> types, std::span<const u32> code) {
        // Room for four bindings, the same as in Dispatch. A pass with more would write past the
        // end of both arrays, so the two must grow together.
        std::array<vk::DescriptorSetLayoutBinding, 4> bindings{};
        for (u32 i = 0; i < types.size(); ++i) {
            bindings[i] = vk::DescriptorSetLayoutBinding{i, types[i], 1, vk::ShaderStageFlagBits::eCompute};
        }
        vk::DescriptorSetLayoutCreateInfo set_info{};
        // Push descriptors are written straight into the command buffer, so there is no descriptor
        // pool and no set whose lifetime has to be managed between frames.
        set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
        set_info.bindingCount = static_cast<u32>(types.size());
        set_info.pBindings = bindings.data();
        Pass pass;
        pass.set_layout = Vulkan::Check(instance.GetDevice().createDescriptorSetLayoutUnique(set_info));
        pass.layout = Layout(*pass.set_layout, vk::ShaderStageFlagBits::eCompute);
        pass.pipeline = Vulkan::Check(Vulkan::CreateComputePipeline(instance.GetDevice(), code, *pass.layout));
        return pass;
    }

    void Dispatch(vk::CommandBuffer cmd, const Pass& pass, std::span<const vk::DescriptorImageInfo> infos, u32 width,
                  u32 height) {
        std::array<vk::WriteDescriptorSet, 4> writes{};
        for (u32 i = 0; i < infos.size(); ++i) {
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            // The type comes from the info alone and must agree with the one given to Compute for
            // this binding. An info with a sampler is a combined image sampler, one without is a
            // storage image.
            writes[i].descriptorType =
                infos[i].sampler ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage;
            writes[i].pImageInfo = &infos[i];
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pass.pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pass.layout, 0,
                                 std::span(writes.data(), infos.size()));
        // The values are copied into the command buffer at this point, so a change to params
        // afterwards affects only later passes.
        cmd.pushConstants(*pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Params), &params);
        // Rounds up to whole groups of 8 by 8, so a size that is no multiple of 8 is still
        // covered: a width of 64 gives 8 groups, and 65 gives 9.
        cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    }

    void CreateDepthPipeline() {
        const vk::Device device = instance.GetDevice();
        depth_layout = Layout({}, vk::ShaderStageFlagBits::eFragment);
        // The modules are needed only while the pipeline is being created and are released when
        // this method returns.
        const vk::UniqueShaderModule vert{Vulkan::CompileSPV(upscale_scene_vert, device), device};
        const vk::UniqueShaderModule frag{Vulkan::CompileSPV(upscale_scene_depth_frag, device), device};
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *vert, "main"},
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, *frag, "main"}};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{{}, vk::PrimitiveTopology::eTriangleList};
        // The viewport and scissor are fixed in the pipeline at the render size, so DrawDepth does
        // not set them. Another size needs another scene object.
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(color.width), static_cast<float>(color.height),
                                    0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {color.width, color.height}};
        const vk::PipelineViewportStateCreateInfo viewport_state{{}, 1, &viewport, 1, &scissor};
        vk::PipelineRasterizationStateCreateInfo raster{};
        raster.lineWidth = 1.0f;
        const vk::PipelineMultisampleStateCreateInfo multisample{};
        vk::PipelineDepthStencilStateCreateInfo depth_state{};
        // Vulkan writes depth only while the depth test is enabled. The test is therefore on, with
        // a comparison that always passes, so each fragment's depth replaces what was there.
        depth_state.depthTestEnable = true;
        depth_state.depthWriteEnable = true;
        depth_state.depthCompareOp = vk::CompareOp::eAlways;
        const vk::PipelineColorBlendStateCreateInfo blend{};
        vk::PipelineRenderingCreateInfo rendering{};
        // With dynamic rendering there is no render pass object to name the formats. This one must
        // match the view that DrawDepth attaches.
        rendering.depthAttachmentFormat = vk::Format::eD32Sfloat;
        vk::GraphicsPipelineCreateInfo info{};
        info.pNext = &rendering;
        info.stageCount = static_cast<u32>(stages.size());
        info.pStages = stages.data();
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport_state;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth_state;
        info.pColorBlendState = &blend;
        info.layout = *depth_layout;
        depth_pipeline = Vulkan::Check(device.createGraphicsPipelineUnique({}, info));
    }

    void DrawDepth(vk::CommandBuffer cmd) {
        vk::ImageMemoryBarrier2 barrier{};
        // Waits for all earlier commands, so a previous use of the depth image has ended before
        // its contents are discarded. No source access is given, because the old values are not
        // needed.
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        barrier.dstAccessMask = vk::AccessFlagBits2::eDepthStencilAttachmentWrite;
        barrier.oldLayout = vk::ImageLayout::eUndefined;
        barrier.newLayout = vk::ImageLayout::eGeneral;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = depth;
        barrier.subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
        vk::RenderingAttachmentInfo attachment{};
        attachment.imageView = *depth_view;
        attachment.imageLayout = vk::ImageLayout::eGeneral;
        // The old depth need not be loaded or cleared, since the draw covers the full area and
        // writes every pixel.
        attachment.loadOp = vk::AttachmentLoadOp::eDontCare;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        vk::RenderingInfo rendering{};
        rendering.renderArea = vk::Rect2D{{0, 0}, {color.width, color.height}};
        rendering.layerCount = 1;
        rendering.pDepthAttachment = &attachment;
        cmd.beginRendering(rendering);
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, *depth_pipeline);
        cmd.pushConstants(*depth_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Params), &params);
        // Three vertices without a vertex buffer, so the vertex shader has to derive the positions
        // of the one triangle from the vertex index.
        cmd.draw(3, 1, 0, 0);
        cmd.endRendering();
    }

    static void AllBarrier(vk::CommandBuffer cmd) {
        // A global memory barrier covers all images at once and changes no layout, which suits
        // images that stay in the general layout. It is broader than needed, but later users need
        // not state which pass wrote what.
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eMemoryWrite,
                                         vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    }

    vk::UniqueSampler linear;
    Pass render_pass;
    Pass reference_pass;
    Pass bilinear_pass;
    // Kept apart from the compute layouts because its push constants belong to the fragment stage
    // and it has no descriptor set. The stage named in pushConstants must match the one given
    // here.
    vk::UniquePipelineLayout depth_layout;
    vk::UniquePipeline depth_pipeline;
};

} // namespace kwtest
