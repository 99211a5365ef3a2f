/*
 * Draws ImGui's draw lists with Vulkan on top of an image that already has contents, and owns the
 * textures those lists refer to. Start builds the fixed objects; after that each Record call first
 * runs Upkeep, which uploads new textures and frees finished memory, and then copies the vertices
 * and indices into mapped buffers and records the draws. Upkeep has to come before rendering
 * begins, because copies are not allowed inside it. Staging buffers, frame buffers and textures
 * carry the scheduler tick of their last use, and are reused or destroyed only once Completed
 * reports that tick as done.
 */
#include "overlay/overlay_renderer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <imgui.h>

#include "host_shaders/overlay_frag.h"
#include "host_shaders/overlay_vert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"

namespace KwOverlay {

namespace {

using Vulkan::HostPasses::ColourBarrier;
using Vulkan::HostPasses::RecordBarriers;

static_assert(sizeof(ImDrawIdx) == 2, "the pipeline reads 16-bit indices");
// Matches the three attributes in PipelineFor: 8 bytes, 8 bytes and 4 bytes. Another ImGui vertex
// layout would need other attributes there.
static_assert(sizeof(ImDrawVert) == 20, "position, texture coordinate and packed colour");

// scale and translation take ImGui's pixel positions to clip space.
struct Transform {
    // Pushed as one block from offset 0, so the size and order of these fields are part of the
    // interface to the vertex shader.
    float scale[2];
    float translate[2];
};

// codeSize counts bytes while pCode points to 32-bit words, hence size_bytes. A failure gives an
// empty handle, which CreateObjects tests for.
vk::ShaderModule Module(vk::Device device, std::span<const u32> words) {
    vk::ShaderModuleCreateInfo info{};
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    auto [result, module] = device.createShaderModule(info);
    return result == vk::Result::eSuccess ? module : vk::ShaderModule{};
}

} // namespace

Renderer::Renderer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, vk::Format surface_format_)
    : instance(instance_), scheduler(scheduler_), device(instance_.GetDevice()), allocator(instance_.GetAllocator()),
      surface_format(surface_format_) {}

// Gives either a renderer whose surface format pipeline exists or null. On failure the half-built
// object goes through the destructor, which copes because Vulkan ignores the destruction of null
// handles.
std::unique_ptr<Renderer> Renderer::Start(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                          vk::Format surface_format) {
    std::unique_ptr<Renderer> renderer(new Renderer(instance, scheduler, surface_format));
    if (!renderer->CreateObjects()) {
        return nullptr;
    }
    return renderer;
}

// Each handle is stored in its member as soon as it is made, so that an early return leaves it for
// the destructor. The order matters: the pipeline layout needs the set layout, and the pipeline
// needs the layout and both shaders.
bool Renderer::CreateObjects() {
    vk::SamplerCreateInfo sampler_info{};
    sampler_info.magFilter = vk::Filter::eLinear;
    sampler_info.minFilter = vk::Filter::eLinear;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eLinear;
    // Clamping keeps linear filtering at a texture's border from mixing in texels of the opposite
    // edge.
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.maxLod = 1.0f;
    auto [sampler_result, made_sampler] = device.createSampler(sampler_info);
    if (sampler_result != vk::Result::eSuccess) {
        return false;
    }
    sampler = made_sampler;

    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // With push descriptors Draw writes the texture straight into the command buffer. There is no
    // pool and no set per texture to keep alive, but the device must have the push descriptor
    // extension enabled.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    auto [set_result, made_set] = device.createDescriptorSetLayout(set_info);
    if (set_result != vk::Result::eSuccess) {
        return false;
    }
    set_layout = made_set;

    // Stage, offset and size must agree with the pushConstants call in Draw.
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eVertex, 0, sizeof(Transform)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    auto [layout_result, made_layout] = device.createPipelineLayout(layout_info);
    if (layout_result != vk::Result::eSuccess) {
        return false;
    }
    pipeline_layout = made_layout;
    Vulkan::SetObjectName(device, pipeline_layout, "Overlay pipeline layout");

    vertex_shader = Module(device, overlay_vert);
    fragment_shader = Module(device, overlay_frag);
    if (!vertex_shader || !fragment_shader) {
        return false;
    }
    Vulkan::SetObjectName(device, vertex_shader, "Overlay vertex shader");
    Vulkan::SetObjectName(device, fragment_shader, "Overlay fragment shader");
    // The pipeline for the surface format is built now so that a failure shows at Start. Other
    // formats get theirs when Record first meets them.
    return PipelineFor(surface_format) != vk::Pipeline{};
}

Renderer::~Renderer() {
    // It goes before the device (the presenter's end, a failed start, a
    // test), once the GPU has left its memory.
    if (!frames.empty() || !staging.empty() || !textures.empty()) {
        (void)device.waitIdle();
    }
    // Other parts of the overlay may still hold their textures: those stay
    // readable, marked destroyed, until the process ends.
    static std::vector<std::unique_ptr<Texture>> orphaned;
    // Moving the unique_ptr leaves the Texture at its address, so pointers handed out by Create
    // stay valid. Their view is empty from here on.
    for (auto& texture : textures) {
        DestroyImage(*texture);
        texture->status = Texture::Status::Destroyed;
        orphaned.push_back(std::move(texture));
    }
    for (FrameMemory& frame : frames) {
        Release(frame.vertices);
        Release(frame.indices);
    }
    for (Staging& s : staging) {
        Release(s.buffer);
    }
    for (auto& [format, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    // The modules live this long because PipelineFor may need them for a new format at any time
    // before.
    device.destroyShaderModule(vertex_shader);
    device.destroyShaderModule(fragment_shader);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroySampler(sampler);
}

// Pipelines are cached by format, since with dynamic rendering a pipeline is tied to its
// attachment's format. A failure returns an empty handle and is not cached, so the next call tries
// again.
vk::Pipeline Renderer::PipelineFor(vk::Format format) {
    for (const auto& [known, pipeline] : pipelines) {
        if (known == format) {
            return pipeline;
        }
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex_shader, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment_shader, "main"},
    };
    const vk::VertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert), vk::VertexInputRate::eVertex};
    // The colour is read as four bytes in memory order, red first, and reaches the shader as
    // floats from 0 to 1.
    const std::array attributes{
        vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat, offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{1, 0, vk::Format::eR32G32Sfloat, offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{2, 0, vk::Format::eR8G8B8A8Unorm, offsetof(ImDrawVert, col)},
    };
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &vertex_binding;
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();
    vk::PipelineInputAssemblyStateCreateInfo assembly{{}, vk::PrimitiveTopology::eTriangleList};
    // Only the counts are given here. Both rectangles are dynamic state, so Draw must set them
    // before its first draw.
    vk::PipelineViewportStateCreateInfo viewport{};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    // Triangles of either winding are drawn.
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
    // Ordinary "over" blending for colours that are not premultiplied. Alpha uses a source factor
    // of one so that coverage adds up: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75, where a factor
    // of source alpha would give only 0.5.
    vk::PipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = vk::BlendFactor::eSrcAlpha;
    blend.dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha;
    blend.colorBlendOp = vk::BlendOp::eAdd;
    blend.srcAlphaBlendFactor = vk::BlendFactor::eOne;
    blend.dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha;
    blend.alphaBlendOp = vk::BlendOp::eAdd;
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend_state{};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
    // Left at zero: no depth or stencil test, so later draws cover earlier ones and the order of
    // the commands decides.
    vk::PipelineDepthStencilStateCreateInfo depth{};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    vk::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();
    // Takes the place of a render pass. The format here must be that of the view Record renders
    // to.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;

    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout;
    auto [result, pipeline] = device.createGraphicsPipeline({}, info);
    if (result != vk::Result::eSuccess) {
        return {};
    }
    Vulkan::SetObjectName(device, pipeline, "Overlay pipeline {}", vk::to_string(format));
    pipelines.emplace_back(format, pipeline);
    return pipeline;
}

// Makes a buffer that stays mapped until Release. The memory is meant to be written front to back
// and may be very slow to read. out is overwritten, so a buffer it held must be released first. On
// failure it is left empty with size 0, and the next size check in Draw asks again.
bool Renderer::Allocate(HostBuffer& out, u64 size, vk::BufferUsageFlags usage) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = static_cast<VkBufferUsageFlags>(usage);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo alloc{};
    alloc.usage = VMA_MEMORY_USAGE_AUTO;
    alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo result_info{};
    if (vmaCreateBuffer(allocator, &info, &alloc, &out.buffer, &out.allocation, &result_info) != VK_SUCCESS) {
        out = {};
        return false;
    }
    out.mapped = result_info.pMappedData;
    out.size = size;
    return true;
}

// Does not wait for the GPU: callers must know that the last tick using the buffer is done.
// Resetting the struct makes a second call harmless.
void Renderer::Release(HostBuffer& buffer) {
    if (buffer.buffer) {
        vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    }
    buffer = {};
}

// Asks the semaphore to refresh at most once per Record, which resets the flag. Ten pending
// buffers thus cost one refresh, not ten. A false answer only delays: the object is looked at
// again in a later frame.
bool Renderer::Completed(u64 tick) {
    Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    if (semaphore.IsCompleted(tick)) {
        return true;
    }
    if (refreshed) {
        return false;
    }
    refreshed = true;
    semaphore.Refresh();
    return semaphore.IsCompleted(tick);
}

// Only copies the pixels, with no device work; Upload runs later from Upkeep. The renderer keeps
// ownership, and the returned pointer stays valid as the vector grows because each Texture has its
// own allocation.
Texture* Renderer::Create(u32 width, u32 height, const u8* rgba) {
    auto texture = std::make_unique<Texture>();
    texture->width = width;
    texture->height = height;
    // rgba must hold width * height * 4 bytes in packed rows. The cast comes first so that the
    // product is formed in size_t and not in 32 bits.
    texture->pixels.assign(rgba, rgba + static_cast<std::size_t>(width) * height * 4);
    textures.push_back(std::move(texture));
    return textures.back().get();
}

// Marks the texture but leaves it in the list. An uploaded one keeps its image until Upkeep sees
// its last use finished; the CPU pixels go at once. Null or an already destroyed texture is
// ignored, and retiring twice changes nothing.
void Renderer::Retire(Texture* texture) {
    if (!texture || texture->status == Texture::Status::Destroyed) {
        return;
    }
    // Never uploaded: no device object to wait for.
    texture->status = texture->status == Texture::Status::WantCreate ? Texture::Status::Destroyed
                                                                      : Texture::Status::WantDestroy;
    texture->pixels = {};
}

// Removes the record only and does not touch the image or view, so the status must have reached
// Destroyed first. The pointer is dangling afterwards; one that is not in the list has no effect.
void Renderer::Free(Texture* texture) {
    std::erase_if(textures, [texture](const std::unique_ptr<Texture>& t) { return t.get() == texture; });
}

// The view goes before the image it refers to. Clearing the handles makes a repeated call do
// nothing and makes Draw skip the texture. There is no wait here: the caller must know that the
// GPU is done with it.
void Renderer::DestroyImage(Texture& texture) {
    if (texture.view) {
        device.destroyImageView(texture.view);
        texture.view = vk::ImageView{};
    }
    if (texture.image) {
        vmaDestroyImage(allocator, texture.image, texture.allocation);
        texture.image = VK_NULL_HANDLE;
        texture.allocation = nullptr;
    }
}

// Creates the image, its view and a staging buffer, then records the copy. The barrier that makes
// the image readable is only queued, for Upkeep to record together with the others. On false
// everything made here is undone and the texture has no view.
bool Renderer::Upload(vk::CommandBuffer cmdbuf, Texture& texture, u64 tick) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {texture.width, texture.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo alloc{};
    alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(allocator, &info, &alloc, &texture.image, &texture.allocation, nullptr) != VK_SUCCESS) {
        texture.image = VK_NULL_HANDLE;
        return false;
    }
    const vk::Image image{texture.image};
    Vulkan::SetObjectName(device, image, "Overlay texture {}x{}", texture.width, texture.height);
    vk::ImageViewCreateInfo view_info{};
    view_info.image = image;
    view_info.viewType = vk::ImageViewType::e2D;
    view_info.format = vk::Format::eR8G8B8A8Unorm;
    view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    auto [view_result, view] = device.createImageView(view_info);
    Staging upload{};
    // If the view failed, no buffer is asked for; if the buffer failed, the view must be destroyed
    // here, because the texture does not hold it yet and DestroyImage would miss it.
    if (view_result != vk::Result::eSuccess ||
        !Allocate(upload.buffer, texture.pixels.size(), vk::BufferUsageFlagBits::eTransferSrc)) {
        if (view_result == vk::Result::eSuccess) {
            device.destroyImageView(view);
        }
        DestroyImage(texture);
        return false;
    }
    // Set only when nothing can fail any more, since Draw takes a view as the sign that the
    // texture can be drawn.
    texture.view = view;
    std::memcpy(upload.buffer.mapped, texture.pixels.data(), texture.pixels.size());
    // Needed where the memory is not host coherent, or the GPU might copy old bytes; VMA skips it
    // otherwise.
    vmaFlushAllocation(allocator, upload.buffer.allocation, 0, VK_WHOLE_SIZE);
    upload.tick = tick;
    // The copy counts as a use: a texture retired before it is drawn is
    // destroyed only after its upload ran.
    texture.last_tick = tick;

    // A new image has no contents to keep and no earlier use to wait for, hence the undefined
    // layout and the empty source stage.
    const vk::ImageMemoryBarrier2 to_copy = ColourBarrier(
        image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone,
        {}, vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    RecordBarriers(cmdbuf, {&to_copy, 1});
    // A row length left at 0 means packed rows, as Create stored them: 16 by 16 texels are 1024
    // bytes.
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{texture.width, texture.height, 1};
    cmdbuf.copyBufferToImage(vk::Buffer{upload.buffer.buffer}, image, vk::ImageLayout::eTransferDstOptimal, region);
    barriers.push_back(ColourBarrier(image, vk::ImageLayout::eTransferDstOptimal,
                                     vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eCopy,
                                     vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eFragmentShader,
                                     vk::AccessFlagBits2::eShaderSampledRead));
    // The list keeps the buffer alive until the copy has run. Upkeep releases it once its tick
    // completes.
    staging.push_back(upload);
    return true;
}

// Must be called outside rendering, with the tick under which cmdbuf will be submitted.
void Renderer::Upkeep(vk::CommandBuffer cmdbuf, u64 tick) {
    // The predicate also does the releasing: a finished buffer is freed and then dropped from the
    // list, a pending one stays.
    std::erase_if(staging, [this](Staging& s) {
        if (!Completed(s.tick)) {
            return false;
        }
        Release(s.buffer);
        return true;
    });
    barriers.clear();
    for (auto& owned : textures) {
        Texture& texture = *owned;
        switch (texture.status) {
        case Texture::Status::WantCreate:
            // A texture that cannot be made draws as nothing: its view stays
            // empty and the draw skips it.
            Upload(cmdbuf, texture, tick);
            texture.status = Texture::Status::Ok;
            // The pixels go whether or not the upload worked, so a failed texture is not tried
            // again.
            texture.pixels = {};
            break;
        case Texture::Status::WantDestroy:
            // A last_tick of 0 means that no command buffer has used the image. With 41, it is
            // destroyed in the first Upkeep that finds tick 41 completed.
            if (texture.last_tick == 0 || Completed(texture.last_tick)) {
                DestroyImage(texture);
                texture.status = Texture::Status::Destroyed;
            }
            break;
        case Texture::Status::Ok:
        case Texture::Status::Destroyed:
            break;
        }
    }
    if (!barriers.empty()) {
        // One batch for all textures uploaded in this call, recorded after their copies and before
        // the draws that sample them.
        RecordBarriers(cmdbuf, barriers);
    }
}

// Finds buffers the GPU no longer reads, or adds a new set. The list grows to the number of frames
// in flight: with ticks 7 and 8 both pending a third set is added, and later calls reuse whichever
// finishes first. Two Record calls within one tick also get separate sets.
Renderer::FrameMemory* Renderer::FreeFrame() {
    for (FrameMemory& frame : frames) {
        if (frame.tick == 0 || Completed(frame.tick)) {
            return &frame;
        }
    }
    frames.emplace_back();
    return &frames.back();
}

// Only records; submitting is left to the caller. The view must already be in the colour
// attachment layout. What it shows is loaded and kept, so the overlay blends over it.
void Renderer::Record(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent, vk::Format format,
                      const ImDrawData* draw_data) {
    const u64 tick = scheduler.CurrentTick();
    // Reset before Upkeep, whose calls to Completed are the first that may need a fresh value in
    // this frame.
    refreshed = false;
    Upkeep(cmdbuf, tick);
    const vk::Pipeline pipeline = PipelineFor(format == vk::Format::eUndefined ? surface_format : format);

    vk::RenderingAttachmentInfo colour{};
    colour.imageView = view;
    colour.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    colour.loadOp = vk::AttachmentLoadOp::eLoad;
    colour.storeOp = vk::AttachmentStoreOp::eStore;
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    cmdbuf.beginRendering(rendering);
    // With nothing to draw, the rendering scope is still opened and closed, and the uploads above
    // have been recorded all the same.
    if (pipeline && draw_data && draw_data->TotalVtxCount > 0 && extent.width > 0 && extent.height > 0) {
        FrameMemory* frame = FreeFrame();
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        Draw(cmdbuf, extent, pipeline, *draw_data, *frame, tick);
    }
    cmdbuf.endRendering();
}

// Packs all lists into one vertex and one index buffer, then replays their commands with running
// offsets. The frame must come from FreeFrame, as its buffers are overwritten or replaced without
// waiting.
void Renderer::Draw(vk::CommandBuffer cmdbuf, vk::Extent2D extent, vk::Pipeline pipeline, const ImDrawData& data,
                    FrameMemory& frame, u64 tick) {
    const u64 vertex_bytes = static_cast<u64>(data.TotalVtxCount) * sizeof(ImDrawVert);
    const u64 index_bytes = static_cast<u64>(data.TotalIdxCount) * sizeof(ImDrawIdx);
    // Grown to a power of two so that a frame a little larger than the last
    // keeps the same memory.
    if (frame.vertices.size < vertex_bytes) {
        Release(frame.vertices);
        // 3500 vertices are 70,000 bytes and get 131,072; 100 vertices are 2,000 bytes and get the
        // minimum of 65,536. If this fails, the overlay is left out of this frame.
        if (!Allocate(frame.vertices, std::bit_ceil(std::max<u64>(vertex_bytes, 64 * 1024)),
                      vk::BufferUsageFlagBits::eVertexBuffer)) {
            return;
        }
    }
    if (frame.indices.size < index_bytes) {
        Release(frame.indices);
        if (!Allocate(frame.indices, std::bit_ceil(std::max<u64>(index_bytes, 32 * 1024)),
                      vk::BufferUsageFlagBits::eIndexBuffer)) {
            return;
        }
    }
    // Stamped only once both buffers exist. After a failed allocation the old tick stays, so
    // FreeFrame can offer the set again.
    frame.tick = tick;
    auto* vertices = static_cast<ImDrawVert*>(frame.vertices.mapped);
    auto* indices = static_cast<ImDrawIdx*>(frame.indices.mapped);
    // The loop that draws must walk the lists in this same order, or its offsets would point into
    // another list's data.
    for (const ImDrawList* list : data.CmdLists) {
        std::memcpy(vertices, list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(indices, list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        vertices += list->VtxBuffer.Size;
        indices += list->IdxBuffer.Size;
    }
    vmaFlushAllocation(allocator, frame.vertices.allocation, 0, VK_WHOLE_SIZE);
    vmaFlushAllocation(allocator, frame.indices.allocation, 0, VK_WHOLE_SIZE);

    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    cmdbuf.bindVertexBuffers(0, vk::Buffer{frame.vertices.buffer}, vk::DeviceSize{0});
    cmdbuf.bindIndexBuffer(vk::Buffer{frame.indices.buffer}, 0, vk::IndexType::eUint16);
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                                0.0f, 1.0f};
    cmdbuf.setViewport(0, viewport);
    Transform transform{};
    // For a display 1920 wide at position 0 the scale is 2 / 1920 and the translation -1, so x = 0
    // goes to -1, 960 to 0 and 1920 to 1. Vulkan's y also points down, so it needs no flip. A
    // DisplayPos other than 0 is subtracted, which puts the display's own corner at -1.
    transform.scale[0] = 2.0f / data.DisplaySize.x;
    transform.scale[1] = 2.0f / data.DisplaySize.y;
    transform.translate[0] = -1.0f - data.DisplayPos.x * transform.scale[0];
    transform.translate[1] = -1.0f - data.DisplayPos.y * transform.scale[1];
    cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(transform), &transform);

    const ImVec2 clip_offset = data.DisplayPos;
    const ImVec2 clip_scale = data.FramebufferScale;
    const float width = static_cast<float>(extent.width);
    const float height = static_cast<float>(extent.height);
    // Remembers the last view pushed, so that consecutive commands with one texture push it once.
    // It starts empty and commands without a view are skipped, so the first draw does push.
    vk::ImageView bound{};
    // Indices count from the start of their own list, so each list needs a base. After a list of
    // 100 vertices and 150 indices, the next one draws from vertex 100 and index 150.
    u32 vertex_offset = 0;
    u32 index_offset = 0;
    for (const ImDrawList* list : data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Callbacks are passed over, not called.
            if (cmd.UserCallback) {
                continue;
            }
            // Clip rectangles come in ImGui's coordinates. With DisplayPos 0 and a scale of 2,
            // (10, 20, 110, 70) becomes (20, 40, 220, 140) in pixels. Clamping to the target
            // matters because Vulkan does not allow a negative scissor offset.
            const float x0 = std::max((cmd.ClipRect.x - clip_offset.x) * clip_scale.x, 0.0f);
            const float y0 = std::max((cmd.ClipRect.y - clip_offset.y) * clip_scale.y, 0.0f);
            const float x1 = std::min((cmd.ClipRect.z - clip_offset.x) * clip_scale.x, width);
            const float y1 = std::min((cmd.ClipRect.w - clip_offset.y) * clip_scale.y, height);
            auto* texture = static_cast<Texture*>(cmd.TextureId);
            if (x1 <= x0 || y1 <= y0 || !texture || !texture->view) {
                continue;
            }
            // Keeps Upkeep from destroying the image while this frame may still read it. Commands
            // skipped above do not extend its life.
            texture->last_tick = tick;
            if (texture->view != bound) {
                const vk::DescriptorImageInfo image{sampler, texture->view, vk::ImageLayout::eShaderReadOnlyOptimal};
                vk::WriteDescriptorSet write{};
                write.dstBinding = 0;
                write.descriptorCount = 1;
                write.descriptorType = vk::DescriptorType::eCombinedImageSampler;
                write.pImageInfo = &image;
                cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0, write);
                bound = texture->view;
            }
            // The origin is rounded down and the size measured from the rounded origin, so the
            // right edge is rounded down too: 10.6 to 20.9 gives offset 10 and width 10, ending at
            // 20.
            const vk::Rect2D scissor{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                     {static_cast<u32>(x1 - static_cast<float>(static_cast<s32>(x0))),
                                      static_cast<u32>(y1 - static_cast<float>(static_cast<s32>(y0)))}};
            cmdbuf.setScissor(0, scissor);
            cmdbuf.drawIndexed(cmd.ElemCount, 1, index_offset + cmd.IdxOffset,
                               static_cast<s32>(vertex_offset + cmd.VtxOffset), 0);
        }
        // Advanced per list and not per command: IdxOffset and VtxOffset are already relative to
        // the start of the list.
        vertex_offset += static_cast<u32>(list->VtxBuffer.Size);
        index_offset += static_cast<u32>(list->IdxBuffer.Size);
    }
}

} // namespace KwOverlay
