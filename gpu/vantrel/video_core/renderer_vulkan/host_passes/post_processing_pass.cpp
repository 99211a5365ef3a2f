/*
 * Draws an image into the frame with one triangle and a fragment shader steered by pushed
 * settings. Create makes the objects that the pipelines share and a first pipeline; it has to run
 * before Render, which gets its pipeline from PipelineFor by the frame's format. An unknown format
 * makes PipelineFor call MakePipeline and keep the result for later frames. Render expects the
 * input in the shader-read-only layout and the frame in the colour attachment layout, and leaves
 * the frame in the general layout.
 */
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"

#include "common/assert.h"
#include "host_shaders/blit_fullscreen.h"
#include "host_shaders/post_process_frag.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/host_passes/host_marker.h"
#include "video_core/renderer_vulkan/host_passes/vk_frame.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"

namespace Vulkan::HostPasses {

PostProcessingPass::~PostProcessingPass() = default;

void PostProcessingPass::Create(vk::Device device_, vk::Format format) {
    device = device_;
    vk::DescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    // Image and sampler share one binding. The sampler is not built into the layout, so Render
    // supplies it with each push.
    binding.descriptorType = vk::DescriptorType::eCombinedImageSampler;
    binding.descriptorCount = 1;
    binding.stageFlags = vk::ShaderStageFlagBits::eFragment;
    vk::DescriptorSetLayoutCreateInfo set_info{};
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    descriptor_set_layout =
        Check<"create pp descriptor set layout">(device.createDescriptorSetLayoutUnique(set_info));

    // The settings are pushed whole, so the struct's layout has to match the fragment shader's
    // block byte for byte.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*descriptor_set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    pipeline_layout = Check<"create pp pipeline layout">(device.createPipelineLayoutUnique(layout_info));

    // Has to follow the pipeline layout, which MakePipeline reads from the member. Further formats
    // are added by PipelineFor.
    pipelines.push_back({format, MakePipeline(format)});

    vk::SamplerCreateInfo sampler_info{};
    sampler_info.magFilter = vk::Filter::eLinear;
    sampler_info.minFilter = vk::Filter::eLinear;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eRepeat;
    sampler_info.mipLodBias = 0.0f;
    sampler_info.anisotropyEnable = vk::False;
    sampler_info.compareEnable = vk::False;
    // Both limits at 0 hold sampling to the base level.
    sampler_info.minLod = 0.0f;
    sampler_info.maxLod = 0.0f;
    sampler_info.borderColor = vk::BorderColor::eFloatTransparentBlack;
    sampler_info.unnormalizedCoordinates = vk::False;
    sampler = Check<"create pp sampler">(device.createSamplerUnique(sampler_info));
}

// Builds the pipeline for one attachment format; everything else in it is fixed or dynamic, so the
// format alone tells two pipelines apart. The create infos refer to each other by pointer and have
// to live until the creation call.
vk::UniquePipeline PostProcessingPass::MakePipeline(vk::Format format) const {
    const vk::ShaderModule vertex = CompileSPV(blit_fullscreen, device);
    const vk::ShaderModule fragment = CompileSPV(post_process_frag, device);
    ASSERT(vertex && fragment);
    SetObjectName(device, vertex, "fs_tri.vert");
    SetObjectName(device, fragment, "post_process.frag");

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    };
    // No vertex buffers are declared, so the vertex shader has to produce the positions by itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo assembly{};
    assembly.topology = vk::PrimitiveTopology::eTriangleList;
    assembly.primitiveRestartEnable = vk::False;
    // Ignored: the viewport and scissor are dynamic.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    vk::PipelineViewportStateCreateInfo viewport_state{};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    // Back faces are culled and clockwise is the front, so the triangle from the vertex shader
    // must wind clockwise on screen or nothing is drawn.
    raster.cullMode = vk::CullModeFlagBits::eBack;
    raster.frontFace = vk::FrontFace::eClockwise;
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    vk::PipelineColorBlendAttachmentState attachment{};
    attachment.blendEnable = vk::False;
    attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.logicOpEnable = vk::False;
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    blend.blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    vk::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();
    // With dynamic rendering there is no render pass to name the attachment, so its format is
    // chained in through pNext. It has to equal the format of the view that Render attaches.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;

    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = *pipeline_layout;
    vk::UniquePipeline made = Check<"create post process pipeline">(device.createGraphicsPipelineUnique({}, info));
    // A finished pipeline no longer needs its modules. They are plain handles without an owner, so
    // they are destroyed by hand.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    return made;
}

// A linear search suits the short list, as entries come from distinct formats. Growing the list
// may move its entries, but callers receive the pipeline handle by value, which stays valid.
vk::Pipeline PostProcessingPass::PipelineFor(vk::Format format) {
    for (const FormatPipeline& entry : pipelines) {
        if (entry.format == format) {
            return *entry.pipeline;
        }
    }
    pipelines.push_back({format, MakePipeline(format)});
    return *pipelines.back().pipeline;
}

// The settings come by value, so filling in the frame size does not change the caller's copy. The
// call has to be made outside any other rendering scope, since it opens its own.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, Frame& frame, Settings settings) {
    const bool marked = BeginMarker(cmdbuf, "Host/Post processing");
    // The first frame in a new format builds its pipeline at this point, during recording.
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, PipelineFor(frame.format));
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<f32>(frame.width), static_cast<f32>(frame.height),
                                0.0f, 1.0f};
    // Setting the viewport and scissor here lets one pipeline serve frames of differing sizes.
    cmdbuf.setViewport(0, viewport);
    const vk::Rect2D area{{0, 0}, {frame.width, frame.height}};
    cmdbuf.setScissor(0, area);

    const vk::DescriptorImageInfo image{*sampler, input, vk::ImageLayout::eShaderReadOnlyOptimal};
    vk::WriteDescriptorSet write{};
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eCombinedImageSampler;
    write.pImageInfo = &image;
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);

    // Width goes in the low 16 bits and height in the high 16: 1920x1080 gives 0x04380780. The
    // mask keeps a wide frame from spilling into the height.
    settings.frame_size = (frame.width & 0xFFFF) | (frame.height << 16);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings), &settings);

    vk::RenderingAttachmentInfo color{};
    color.imageView = frame.image_view;
    color.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    // The clear covers the whole frame, so its former content is not loaded.
    color.loadOp = vk::AttachmentLoadOp::eClear;
    color.storeOp = vk::AttachmentStoreOp::eStore;
    color.clearValue.color = vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}};
    vk::RenderingInfo rendering{};
    rendering.renderArea = area;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    cmdbuf.beginRendering(rendering);
    // Three vertices without a buffer make the one triangle.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Recorded after the rendering has ended, because the attachment's layout may not change
    // inside it. Fragment shader reads that follow wait for the colour writes and find the frame
    // in the general layout.
    RecordBarriers(cmdbuf, std::array{ColourBarrier(frame.image, vk::ImageLayout::eColorAttachmentOptimal,
                                                    vk::ImageLayout::eGeneral,
                                                    vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                                    vk::AccessFlagBits2::eColorAttachmentWrite,
                                                    vk::PipelineStageFlagBits2::eFragmentShader,
                                                    vk::AccessFlagBits2::eShaderRead)});
    EndMarker(cmdbuf, marked);
}

} // namespace Vulkan::HostPasses
