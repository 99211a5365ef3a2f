/*
 * Copies one image into another by drawing over it, for transfers where the sample counts differ
 * or colour data has to land in a multisampled depth image. Shaders and the single pipeline layout
 * are built at construction, while pipelines are built on first use and kept in two lists, one for
 * colour and one for depth targets. Each public copy makes temporary views, queues their
 * destruction, opens a rendering pass, finds or creates the pipeline and calls Draw, which also
 * closes the pass. Nothing here transitions an image, so callers must bring both into the expected
 * layouts first.
 */
#include "video_core/texture_cache/blit_helper.h"

#include "common/assert.h"
#include "host_shaders/blit_color_to_ms_depth.h"
#include "host_shaders/blit_color_to_ms_depth_lighting.h"
#include "host_shaders/blit_fullscreen.h"
#include "host_shaders/blit_ms_source_copy.h"
#include "host_shaders/blit_single_source_copy.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// The first pipeline of the list made for the key, or none.
vk::Pipeline Find(const std::vector<std::pair<BlitHelper::MsPipelineKey, vk::UniquePipeline>>& list,
                  const BlitHelper::MsPipelineKey& key) {
    // A linear walk comparing whole keys. The handle returned is borrowed: the list's unique
    // handle keeps ownership.
    for (const auto& [k, p] : list) {
        if (k == key) {
            return *p;
        }
    }
    // The null handle is what both copy methods test to decide that a pipeline must be created.
    return {};
}

} // namespace

// Vulkan gives each sample count flag the numeric value of its count, so 4 casts straight to the
// 4-sample bit. Values that are not a power of two, such as 3, and counts above 16 end in the
// unreachable branch.
vk::SampleCountFlagBits ToSampleCount(u32 count) {
    switch (count) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(count);
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", count);
    }
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

// The shader modules are plain handles and have to be destroyed by hand. Pipelines do not need
// their modules once created, so the modules may go first. The descriptor set layout and pipeline
// layout are unique handles that release themselves.
BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    device.destroyShaderModule(fullscreen_vertex_shader);
    device.destroyShaderModule(color_to_ms_depth_shader);
    device.destroyShaderModule(ms_source_copy_shader);
    device.destroyShaderModule(single_source_copy_shader);
    ms_copy_pipelines.clear();
    color_to_ms_depth_pipelines.clear();
}

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    fullscreen_vertex_shader = Vulkan::CompileSPV(blit_fullscreen, device);
    // The switch is read while the helper is constructed, so changing it later does not alter the
    // module that depth pipelines use.
    color_to_ms_depth_shader = Vulkan::LightingTest::Current().msdepth
                                   ? Vulkan::CompileSPV(blit_color_to_ms_depth_lighting, device)
                                   : Vulkan::CompileSPV(blit_color_to_ms_depth, device);
    ms_source_copy_shader = Vulkan::CompileSPV(blit_ms_source_copy, device);
    single_source_copy_shader = Vulkan::CompileSPV(blit_single_source_copy, device);
}

// One layout serves all three fragment shaders: a single sampled image at binding 0, without a
// sampler or push constants. The binding number and type must agree with the descriptor write in
// Draw.
void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // With push descriptors Draw writes the source view straight into the command buffer, so no
    // descriptor pool or set has to be kept alive.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    descriptor_set_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(set_info));
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*descriptor_set_layout;
    auto [result, layout] = device.createPipelineLayoutUnique(layout_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    pipeline_layout = std::move(layout);
    Vulkan::SetObjectName(device, *pipeline_layout, "Single texture pipeline layout");
}

// The depth flag chooses the fragment shader, the kind of attachment and the list that stores the
// result. For a depth target key.source_msaa has no influence on the shader. The sample count in
// the key is that of the destination.
vk::Pipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, bool depth) {
    const vk::SampleCountFlagBits samples = ToSampleCount(key.sample_count);
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, fullscreen_vertex_shader, "main"},
        vk::PipelineShaderStageCreateInfo{{},
                                          vk::ShaderStageFlagBits::eFragment,
                                          depth ? color_to_ms_depth_shader
                                          : key.source_msaa ? ms_source_copy_shader
                                                            : single_source_copy_shader,
                                          "main"},
    };
    // No vertex bindings or attributes are declared, which matches Draw issuing its vertices
    // without binding a vertex buffer.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{{}, vk::PrimitiveTopology::eTriangleList, false};
    // The counts stay zero because viewport and scissor are dynamic together with their counts;
    // Vulkan requires zero here in that case, and Draw must set both before drawing.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.frontFace = vk::FrontFace::eCounterClockwise;
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = samples;
    vk::PipelineColorBlendAttachmentState blend_attachment{};
    blend_attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                      vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.attachmentCount = depth ? 0 : 1;
    blend.pAttachments = depth ? nullptr : &blend_attachment;
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // Vulkan writes no depth while the depth test is disabled, so the test is switched on with the
    // write and the always-pass comparison lets every fragment through.
    depth_stencil.depthTestEnable = depth;
    depth_stencil.depthWriteEnable = depth;
    depth_stencil.depthCompareOp = vk::CompareOp::eAlways;
    const std::array dynamic_states{vk::DynamicState::eViewportWithCount, vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Pipelines are made for dynamic rendering, so the attachment formats are chained here in
    // place of a render pass. They must match the view that the calling copy method attaches.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = depth ? 0 : 1;
    rendering.pColorAttachmentFormats = depth ? nullptr : &key.attachment_format;
    rendering.depthAttachmentFormat = depth ? key.attachment_format : vk::Format::eUndefined;

    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = *pipeline_layout;
    const vk::Device device = instance.GetDevice();
    auto [result, pipeline] = device.createGraphicsPipelineUnique({}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}", vk::to_string(result));
    if (depth) {
        Vulkan::SetObjectName(device, *pipeline, "Color to MS Depth {}", key.sample_count);
    } else {
        Vulkan::SetObjectName(device, *pipeline, "Non MS Image to MS Image {}", key.sample_count);
    }
    auto& list = depth ? color_to_ms_depth_pipelines : ms_copy_pipelines;
    // Callers search the list before creating, which keeps each key to one entry. Growth of the
    // list moves only the unique wrappers, so handles returned earlier stay valid.
    list.emplace_back(key, std::move(pipeline));
    return *list.back().second;
}

vk::Pipeline BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    return CreatePipeline(key, false);
}

vk::Pipeline BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    return CreatePipeline(key, true);
}

// Covers mip level 0 and array layer 0 only. The chained usage narrows the view to the one use
// asked for instead of inheriting all usages of the image. The result is a plain handle that the
// caller must pass to ReleaseLater.
vk::ImageView BlitHelper::CreateView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                     vk::ImageUsageFlags usage) const {
    const vk::ImageViewUsageCreateInfo usage_info{usage};
    vk::ImageViewCreateInfo info{};
    info.pNext = &usage_info;
    info.image = image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = format;
    info.subresourceRange = vk::ImageSubresourceRange{aspect, 0, 1, 0, 1};
    auto [result, view] = instance.GetDevice().createImageView(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(result));
    return view;
}

void BlitHelper::ReleaseLater(vk::ImageView src_view, vk::ImageView dst_view) {
    // The draw recorded now may still read them until the tick completes.
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        // Device and views are captured by value, so the deferred call does not reach back into
        // this helper.
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
}

// Must be called inside a rendering pass opened by the caller, with the source image already in
// the shader read-only layout.
void BlitHelper::Draw(vk::Pipeline pipeline, vk::ImageView src_view, u32 width, u32 height) {
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{{}, src_view, vk::ImageLayout::eShaderReadOnlyOptimal};
    vk::WriteDescriptorSet write{};
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eSampledImage;
    write.pImageInfo = &image_info;
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // The narrowing leaves sizes up to 65535 unchanged, but 65536 would become 0; the asserts in
    // the copy methods keep such sizes out.
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(u16(width)), static_cast<float>(u16(height)),
                                0.0f, 1.0f};
    cmdbuf.setViewportWithCount(viewport);
    const vk::Rect2D scissor{{0, 0}, {u16(width), u16(height)}};
    cmdbuf.setScissorWithCount(scissor);
    cmdbuf.draw(3, 1, 0, 0);
    // Ends the pass that the copy method began, so neither of them may end it again.
    scheduler.EndRendering();
    // Pipeline, viewport and scissor were set directly on the command buffer, past the scheduler's
    // state tracking. Without this, later draws could rely on values that are no longer bound.
    scheduler.GetDynamicState().MarkAllDirty();
}

// The samples argument describes the destination, and src_msaa only selects the shader that reads
// the source. With samples 1 and src_msaa true, a multisampled source is drawn into a
// single-sampled target; with samples 4 and src_msaa false, the reverse. Both views use the same
// format.
void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 samples, vk::Format format, bool src_msaa,
                                     vk::Image src, vk::Image dst) {
    // The render area travels in 16-bit fields.
    ASSERT(width < 65536 && height < 65536);
    const vk::ImageView src_view =
        CreateView(src, format, vk::ImageAspectFlagBits::eColor, vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        CreateView(dst, format, vk::ImageAspectFlagBits::eColor, vk::ImageUsageFlagBits::eColorAttachment);
    ReleaseLater(src_view, dst_view);
    Vulkan::RenderState state{};
    state.color_attachments[0].view = dst_view;
    state.color_attachments[0].layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.color_attachments[0].clear = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    state.color_count = 1;
    scheduler.BeginRendering(state);
    // The first copy with a given sample count, format and source kind pays for pipeline creation;
    // later ones with an equal key reuse it.
    const MsPipelineKey key{samples, format, src_msaa};
    vk::Pipeline pipeline = Find(ms_copy_pipelines, key);
    if (!pipeline) {
        pipeline = CreateMsCopyPipeline(key);
    }
    Draw(pipeline, src_view, width, height);
}

// The source is read as colour through src_format and written as depth through dst_format, with
// samples giving the sample count of the depth image.
void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 samples, vk::Format src_format,
                                           vk::Format dst_format, vk::Image src, vk::Image dst) {
    ASSERT(width < 65536 && height < 65536);
    const vk::ImageView src_view =
        CreateView(src, src_format, vk::ImageAspectFlagBits::eColor, vk::ImageUsageFlagBits::eSampled);
    // Only the depth aspect is attached, so stencil data in the destination is not written by this
    // draw.
    const vk::ImageView dst_view = CreateView(dst, dst_format, vk::ImageAspectFlagBits::eDepth,
                                              vk::ImageUsageFlagBits::eDepthStencilAttachment);
    ReleaseLater(src_view, dst_view);
    Vulkan::RenderState state{};
    state.depth_view = dst_view;
    state.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    state.has_depth = 1;
    state.clear_depth = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    // The source format is left out of the key because the pipeline does not depend on it: two
    // colour formats copied into the same depth format at 4 samples share one pipeline. The source
    // flag is fixed to false, so it cannot split the entries.
    const MsPipelineKey key{samples, dst_format, false};
    vk::Pipeline pipeline = Find(color_to_ms_depth_pipelines, key);
    if (!pipeline) {
        pipeline = CreateColorToMSDepthPipeline(key);
    }
    Draw(pipeline, src_view, width, height);
}

} // namespace VideoCore
