// Fills and resolves of scene proxies: nearest blits per aspect where the
// format blits both ways, a full-screen resample draw for depth that does
// not (stencil exported from the shader or rebuilt bit by bit), a clear for
// multisampled fills.
#include <array>
#include <atomic>
#include <cstdio>

#include "common/assert.h"
#include "host_shaders/scene_resample_depth_frag.h"
#include "host_shaders/scene_resample_stencil_bit_frag.h"
#include "host_shaders/scene_resample_stencil_export_frag.h"
#include "host_shaders/scene_resample_vert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"

namespace Vulkan {

namespace {

// Moves contents between a native guest image and its scene-size proxy, in either direction. Copy
// chooses the path from the sample count and from whether the depth format needs a shader, brings
// the images it touches to the layouts that path expects, records the commands and then updates
// the entry's current and written flags. The shader path runs through Resample, which draws with a
// pipeline that ResamplePipeline builds on first use and keeps. Both rely on the modules and
// layouts of CreateResampleResources, whose choice of stencil module also decides how every later
// resample writes stencil.
constexpr vk::ImageUsageFlags kSampledUsage{0x4};
constexpr vk::ImageUsageFlags kDepthAttachmentUsage{0x20};

// The multisampled-resolve notice is printed once per process.
std::atomic<bool> multisample_noticed{false};

// Clears `copying` on every way out.
struct CopyingScope {
    explicit CopyingScope(bool& flag_) : flag(flag_) { flag = true; }
    ~CopyingScope() { flag = false; }
    bool& flag;
};

// The view covers mip 0 and layer 0 only. Its usage is narrowed to the one the caller needs;
// without the usage info a view inherits every usage of its image. The caller owns the view and
// has to destroy it.
vk::ImageView CreateResampleView(vk::Device device, vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                 vk::ImageUsageFlags usage) {
    vk::ImageViewUsageCreateInfo usage_info{};
    usage_info.usage = usage;
    vk::ImageViewCreateInfo info{};
    info.pNext = &usage_info;
    info.image = image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = format;
    info.subresourceRange = vk::ImageSubresourceRange{aspect, 0, 1, 0, 1};
    return Check(device.createImageView(info));
}

} // namespace

void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool to_native) {
    // While the flag is set, NativeAccess returns at once and HasProxy answers false. The native
    // transitions below would otherwise come back through the runtime's proxy hook and try to
    // resolve or forget the very proxy being copied.
    const CopyingScope scope{copying};
    // Blits, clears and the resample's own beginRendering are not allowed inside an open rendering
    // scope.
    scheduler.EndRendering();
    const Runtime::TransferMark mark{runtime, to_native ? "scene proxy resolve" : "scene proxy fill", image};
    if (debug) {
        std::printf("Scene %s: %s %ux%u level %u\n", to_native ? "resolve" : "fill",
                    vk::to_string(image.info.pixel_format).c_str(), image.info.width, image.info.height, entry.level);
        std::fflush(stdout);
    }
    const vk::ImageAspectFlags aspect = image.aspect_mask;
    if (image.info.num_samples > 1) {
        if (to_native) {
            if (!multisample_noticed.exchange(true)) {
                std::printf("Scene resolution: a multisampled %ux%u target was read at the native size; it keeps "
                            "an older image\n",
                            image.info.width, image.info.height);
                std::fflush(stdout);
            }
            // Nothing is copied, yet the proxy no longer counts as waiting for a resolve. The
            // native image keeps its earlier contents and `current` stays as it was.
            entry.written = false;
            return;
        }
        Transition(entry, aspect, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                   vk::AccessFlagBits2::eTransferWrite);
        scheduler.Record([proxy = entry.image.image](vk::CommandBuffer cmdbuf) {
            const vk::ClearColorValue zero{std::array<u32, 4>{0, 0, 0, 0}};
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            cmdbuf.clearColorImage(proxy, vk::ImageLayout::eTransferDstOptimal, zero, range);
        });
        // A multisampled proxy counts as filled once cleared: it starts from zeros, not from the
        // native texels, and the native image is not touched.
        entry.current = true;
        entry.written = false;
        return;
    }
    ASSERT(image.backing);
    const vk::Image native = image.backing->image.image;
    // Both directions of this path have the same shape: the source becomes shader-readable, the
    // destination becomes a depth-stencil attachment, and the draw covers the destination's
    // extent.
    if (ShaderResampled(image)) {
        if (to_native) {
            runtime.Transit(&image, vk::ImageLayout::eDepthStencilAttachmentOptimal, kSceneDepthStages, kSceneDepthAccess);
        } else {
            runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderSampledRead);
        }
        // The native image's barrier has to be in the command stream before the draw that depends
        // on it.
        runtime.FlushBarriers();
        if (to_native) {
            Transition(entry, aspect, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderSampledRead);
            Resample(entry.image.image, native, image, vk::Extent2D{image.info.width, image.info.height});
        } else {
            Transition(entry, aspect, vk::ImageLayout::eDepthStencilAttachmentOptimal, kSceneDepthStages, kSceneDepthAccess);
            Resample(native, entry.image.image, image,
                     vk::Extent2D{entry.image.image_ci.extent.width, entry.image.image_ci.extent.height});
            entry.current = true;
        }
        entry.written = false;
        return;
    }

    const u32 level = entry.level;
    // Only the mip level this proxy stands for changes layout; the other levels of the native
    // image may have proxies of their own.
    const VideoCore::SubresourceRange range{level, 0, 1, 1};
    if (to_native) {
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite, range);
    } else {
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead, range);
    }
    runtime.FlushBarriers();
    Transition(entry, aspect, to_native ? vk::ImageLayout::eTransferSrcOptimal : vk::ImageLayout::eTransferDstOptimal,
               vk::PipelineStageFlagBits2::eTransfer,
               to_native ? vk::AccessFlagBits2::eTransferRead : vk::AccessFlagBits2::eTransferWrite);
    // Mip sizes halve per level and stop at 1: for a 1920x1080 image, level 1 gives 960x540, and
    // level 11 would shift both sides to 0, so each is held at 1.
    const vk::Offset3D native_extent{static_cast<s32>(std::max<u32>(1, image.info.width >> level)),
                                     static_cast<s32>(std::max<u32>(1, image.info.height >> level)), 1};
    // Taken from the size the proxy was created with, so a later change of the scene size cannot
    // make the blit miss part of it.
    const vk::Offset3D proxy_extent{static_cast<s32>(entry.image.image_ci.extent.width),
                                    static_cast<s32>(entry.image.image_ci.extent.height), 1};
    const vk::Image src = to_native ? entry.image.image : native;
    const vk::Image dst = to_native ? native : entry.image.image;
    // A color image takes one pass through this loop, a combined depth-stencil image two, with one
    // blit for each aspect it has.
    for (const vk::ImageAspectFlagBits bit :
         {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth, vk::ImageAspectFlagBits::eStencil}) {
        if (!(aspect & bit)) {
            continue;
        }
        vk::ImageBlit region{};
        // The proxy holds its single level at mip 0, whatever native level it stands for. A fill
        // of level 2 therefore reads native mip 2 and writes proxy mip 0, and a resolve does the
        // reverse. The first corner of each region stays at the zero it was initialised to, so
        // whole levels are scaled.
        region.srcSubresource = vk::ImageSubresourceLayers{bit, to_native ? 0 : level, 0, 1};
        region.srcOffsets[1] = to_native ? proxy_extent : native_extent;
        region.dstSubresource = vk::ImageSubresourceLayers{bit, to_native ? level : 0, 0, 1};
        region.dstOffsets[1] = to_native ? native_extent : proxy_extent;
        scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
            // Nearest is the only filter Vulkan allows for depth and stencil blits.
            cmdbuf.blitImage(src, vk::ImageLayout::eTransferSrcOptimal, dst, vk::ImageLayout::eTransferDstOptimal,
                             region, vk::Filter::eNearest);
        });
    }
    // A resolve leaves `current` alone, as it only reads the proxy; after either direction nothing
    // is left to write back.
    if (!to_native) {
        entry.current = true;
    }
    entry.written = false;
}

// Expects src in the shader-read-only layout and dst in the depth-stencil attachment layout, as
// Copy leaves them. `image` supplies only the format and aspects, which serve for both sides, so
// its backing must exist. `extent` is the size of dst, not of src.
void SceneTargets::Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image, vk::Extent2D extent) {
    const vk::Format format = image.backing->image.image_ci.format;
    const bool has_stencil = static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eStencil);
    const bool by_bits = has_stencil && static_cast<bool>(stencil_bit_module);
    const vk::Device device = instance.GetDevice();
    // Depth and stencil get separate source views because a sampled-image descriptor may name only
    // one of the two aspects.
    const vk::ImageView src_depth =
        CreateResampleView(device, src, format, vk::ImageAspectFlagBits::eDepth, kSampledUsage);
    const vk::ImageView src_stencil =
        has_stencil ? CreateResampleView(device, src, format, vk::ImageAspectFlagBits::eStencil, kSampledUsage)
                    : vk::ImageView{};
    // One view with all aspects serves as both depth and stencil attachment; Vulkan wants the same
    // view in both places when both are bound.
    const vk::ImageView dst_view = CreateResampleView(device, dst, format, image.aspect_mask, kDepthAttachmentUsage);
    // The commands recorded below still use these views, so their destruction is handed to the
    // scheduler instead of happening when this method returns.
    scheduler.DeferOperation([device, src_depth, src_stencil, dst_view] {
        device.destroyImageView(src_depth);
        if (src_stencil) {
            device.destroyImageView(src_stencil);
        }
        device.destroyImageView(dst_view);
    });
    const vk::Pipeline pipeline = ResamplePipeline(format, has_stencil);
    const vk::PipelineLayout layout = *pipeline_layout;
    // Captures only handles and plain values, so the recorded work does not reach back into this
    // object or the guest image.
    scheduler.Record([dst_view, by_bits, extent, has_stencil, src_depth, src_stencil, layout,
                      pipeline](vk::CommandBuffer cmdbuf) {
        vk::RenderingAttachmentInfo depth{};
        depth.imageView = dst_view;
        depth.imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        // The old contents need not be loaded, since the draw is meant to replace every texel of
        // the render area.
        depth.loadOp = vk::AttachmentLoadOp::eDontCare;
        depth.storeOp = vk::AttachmentStoreOp::eStore;
        vk::RenderingAttachmentInfo stencil = depth;
        // The bit-by-bit passes can only set bits, so they need stencil to start at zero. With
        // export, a single draw writes the whole value.
        stencil.loadOp = by_bits ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare;
        stencil.clearValue.depthStencil = vk::ClearDepthStencilValue{0.0f, 0};
        vk::RenderingInfo rendering{};
        rendering.renderArea = vk::Rect2D{{0, 0}, extent};
        rendering.layerCount = 1;
        rendering.pDepthAttachment = &depth;
        rendering.pStencilAttachment = has_stencil ? &stencil : nullptr;
        cmdbuf.beginRendering(rendering);

        std::array<vk::DescriptorImageInfo, 2> images{
            vk::DescriptorImageInfo{{}, src_depth, vk::ImageLayout::eShaderReadOnlyOptimal},
            vk::DescriptorImageInfo{{}, src_stencil, vk::ImageLayout::eShaderReadOnlyOptimal}};
        std::array<vk::WriteDescriptorSet, 2> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = vk::DescriptorType::eSampledImage;
            writes[i].pImageInfo = &images[i];
        }
        // Without stencil the second descriptor has a null view, so only the first write is
        // pushed.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, has_stencil ? 2 : 1,
                                    writes.data());
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                                    0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, extent};
        cmdbuf.setViewportWithCount(1, &viewport);
        cmdbuf.setScissorWithCount(1, &scissor);
        if (by_bits) {
            // Each pass writes its bit wherever a fragment survives, because the mask confines the
            // write to that bit and the reference has it set. Stencil ends as the sum of the
            // surviving passes: a texel kept in passes 1 and 4 ends at 5. The leading 0 pass has
            // an empty write mask, so it can change depth but not stencil.
            for (const u32 bit : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
                cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(bit), &bit);
                cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.draw(3, 1, 0, 0);
            }
        } else {
            cmdbuf.draw(3, 1, 0, 0);
        }
        cmdbuf.endRendering();
    });
    // This draw bound its own pipeline, viewport, scissor and stencil state without telling the
    // tracked dynamic state, so the rasterizer's next draw has to set everything again.
    scheduler.GetDynamicState().MarkAllDirty();
}

// Looks for a pipeline by format and stencil presence, and builds and stores one if there is none.
// The stencil method needs no place in the key because it is fixed when the modules are created.
// The returned handle stays owned by `pipelines`.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool has_stencil) {
    for (const ResamplePipelineRecord& record : pipelines) {
        if (record.format == format && record.has_stencil == has_stencil) {
            return *record.pipeline;
        }
    }
    const bool by_bits = has_stencil && static_cast<bool>(stencil_bit_module);
    const vk::ShaderModule fragment =
        by_bits ? *stencil_bit_module : (has_stencil ? *stencil_export_module : *depth_module);
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *vertex_module, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"}};
    // With dynamic rendering there is no render pass object; these formats have to match the
    // attachments that Resample binds.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.depthAttachmentFormat = format;
    rendering.stencilAttachmentFormat = has_stencil ? format : vk::Format::eUndefined;
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo input_assembly{};
    input_assembly.topology = vk::PrimitiveTopology::eTriangleList;
    // Viewport and scissor counts stay zero here because both are dynamic together with their
    // counts.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    rasterization.polygonMode = vk::PolygonMode::eFill;
    rasterization.cullMode = vk::CullModeFlagBits::eNone;
    rasterization.frontFace = vk::FrontFace::eCounterClockwise;
    rasterization.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    vk::StencilOpState stencil_op{};
    stencil_op.failOp = vk::StencilOp::eReplace;
    // Replace writes the stencil reference, which comes from the fragment shader with export and
    // from setStencilReference in the bit passes.
    stencil_op.passOp = vk::StencilOp::eReplace;
    stencil_op.depthFailOp = vk::StencilOp::eReplace;
    stencil_op.compareOp = vk::CompareOp::eAlways;
    stencil_op.compareMask = 0xFF;
    stencil_op.writeMask = 0xFF;
    stencil_op.reference = 0;
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // The depth test has to be on although it rejects nothing: Vulkan writes no depth while the
    // test is disabled. The always compare then lets every fragment through.
    depth_stencil.depthTestEnable = true;
    depth_stencil.depthWriteEnable = true;
    depth_stencil.depthCompareOp = vk::CompareOp::eAlways;
    depth_stencil.stencilTestEnable = has_stencil;
    depth_stencil.front = stencil_op;
    depth_stencil.back = stencil_op;
    const vk::PipelineColorBlendStateCreateInfo blend{};
    std::vector<vk::DynamicState> dynamic{vk::DynamicState::eViewportWithCount, vk::DynamicState::eScissorWithCount};
    // Only the bit passes change mask and reference between draws. Elsewhere they stay fixed in
    // the pipeline, since a state declared dynamic must be set before drawing.
    if (by_bits) {
        dynamic.push_back(vk::DynamicState::eStencilWriteMask);
        dynamic.push_back(vk::DynamicState::eStencilReference);
    }
    vk::PipelineDynamicStateCreateInfo dynamic_info{};
    dynamic_info.setDynamicStates(dynamic);
    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.setStages(stages);
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic_info;
    info.layout = *pipeline_layout;
    info.subpass = 0;
    vk::UniquePipeline pipeline = Check(instance.GetDevice().createGraphicsPipelineUnique({}, info));
    // Read before the move below, which empties the unique handle.
    const vk::Pipeline handle = *pipeline;
    pipelines.push_back({format, has_stencil, std::move(pipeline)});
    return handle;
}

// Has to run before the first Resample. Exactly one of the two stencil modules is created, and the
// other code tests which one exists to pick its method.
void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    const auto module = [device](std::span<const u32> words) {
        return vk::UniqueShaderModule{CompileSPV(words, device), device};
    };
    vertex_module = module(scene_resample_vert_spv);
    depth_module = module(scene_resample_depth_frag_spv);
    // `stencil_bits` forces the bit-by-bit method even on a device that can export stencil.
    if (instance.IsShaderStencilExportSupported() && !stencil_bits) {
        stencil_export_module = module(scene_resample_stencil_export_frag_spv);
    } else {
        stencil_bit_module = module(scene_resample_stencil_bit_frag_spv);
    }
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eFragment},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eFragment}};
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // Push descriptors are written straight into the command buffer, so no pool or set has to be
    // allocated or kept alive per resample.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.setBindings(bindings);
    set_layout = Check(device.createDescriptorSetLayoutUnique(set_info));
    // Holds the bit of the current stencil pass; the single-draw variants push nothing.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eFragment, 0, sizeof(u32)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    pipeline_layout = Check(device.createPipelineLayoutUnique(layout_info));
}

} // namespace Vulkan
