// The minimal upscaler core: one compute pass that resamples the colour
// input bilinearly into the output. Its history images are only kept
// cleared: they start cleared and are cleared again on every reset.
#include <cstdint>
#include <new>

#include "fsr3_minimal_core.h"
#include "host_shaders/fsr3_bilinear.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_views.h"

namespace Vulkan::Fsr3 {
namespace {

// Keeps what one context of a bilinear resampling pass needs between calls. It is built in memory
// that the caller owns, with its function table in the caller's scratch block, so both blocks must
// stay in place until Destroy. Create loads the functions and makes the pipeline; Dispatch looks
// up image views, clears the history if needed and records the pass into the caller's command
// buffer without submitting it. Destroy releases the Vulkan objects, so the recorded work must
// have finished by then.
struct MinimalContext {
    VkDevice device = VK_NULL_HANDLE;
    // Lives in the scratch block and is not owned here. It is null until Create has placed it,
    // which Destroy checks.
    Backend* backend = nullptr;
    uint32_t flags = 0;
    MessageCallback message = nullptr;
    PassObjects pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Emptying it takes the device and the function table, so Destroy calls Clear by hand before
    // the destructor runs.
    ViewCache views;
};
// The memory handed to Create has this fixed size, so a context that outgrows it must fail to
// compile.
static_assert(sizeof(MinimalContext) <= Core::kContextBytes);

// The push constants of the shader, 16 bytes in this order. The struct's size is used for the
// pipeline layout and for the push, so a changed field needs the shader changed with it.
struct BilinearConstants {
    float scale[2];
    uint32_t size[2];
};

// Gives the layout that an image in the given state is in. Dispatch uses the answer both to leave
// that layout and to return to it, so one mapping serves both directions.
VkImageLayout LayoutOf(const Resource& r) {
    switch (r.state) {
    case State::ComputeRead:
    case State::PixelRead:
    // The two read flags together form a value of their own, which neither single case would
    // match.
    case State::ComputeRead | State::PixelRead:
    case State::GenericRead:
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case State::CopySource:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case State::CopyDestination:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case State::RenderTarget:
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case State::Present:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    default:
        return VK_IMAGE_LAYOUT_GENERAL;
    }
}

// Covers all mip levels and layers and moves no queue ownership. The aspect is fixed to colour, so
// depth images cannot go through it.
VkImageMemoryBarrier Transition(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                                VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    return barrier;
}

// Builds the sampler, layouts and pipeline.
CoreError CreatePass(MinimalContext& c) {
    // Dispatch writes the sampled image at binding 0 and the storage image at binding 1, the same
    // order as here.
    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    if (const CoreError e =
            CreatePassObjects(*c.backend, c.device, VK_FILTER_LINEAR, types, 2, sizeof(BilinearConstants), c.pass);
        e != CoreError::Ok) {
        return e;
    }
    return CreateComputePipeline(*c.backend, c.device, fsr3_bilinear_spv, sizeof(fsr3_bilinear_spv), c.pass.layout,
                                 c.pipeline);
}

// Clears the history images when they hold nothing yet or on a reset; they
// stay in the general layout.
void ClearHistory(const MinimalContext& c, const DispatchDescription& d) {
    const Backend& b = *c.backend;
    // Each shared image adds at most one barrier, so the array cannot overflow.
    VkImageMemoryBarrier barriers[kSharedResources];
    uint32_t count = 0;
    for (const Resource& r : d.shared) {
        // An undefined image has no known layout and must start from UNDEFINED, even when a reset
        // is asked for too. One that is only reset is already in the general layout.
        if (r.undefined || d.reset) {
            barriers[count++] = Transition(r.image, r.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                                           VK_IMAGE_LAYOUT_GENERAL, kAnyAccess, VK_ACCESS_TRANSFER_WRITE_BIT);
        }
    }
    // The usual frame: the history is defined and no reset was asked for, so no commands are
    // recorded.
    if (count == 0) {
        return;
    }
    b.vkCmdPipelineBarrier(d.command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, count, barriers);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
    for (uint32_t i = 0; i < count; ++i) {
        b.vkCmdClearColorImage(d.command_buffer, barriers[i].image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
        // The same array is reused for the barriers after the clears, which make the cleared
        // contents visible to later work. The image handle is read from the entry before it is
        // overwritten.
        barriers[i] = Transition(barriers[i].image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_ACCESS_TRANSFER_WRITE_BIT, kAnyAccess);
    }
    b.vkCmdPipelineBarrier(d.command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, count, barriers);
}

class Minimal final : public Core {
public:
    std::size_t ScratchSize() const override {
        return sizeof(Backend);
    }

    CoreError Create(void* memory, const CreateDescription& d, CreateResult& result) const override {
        // Comes before anything is written, so a refused description leaves both memory blocks
        // untouched.
        if (const CoreError e = CheckCreateDescription(memory, d, sizeof(Backend)); e != CoreError::Ok) {
            return e;
        }
        MinimalContext& c = *new (memory) MinimalContext;
        c.device = d.device.device;
        c.flags = d.flags;
        c.message = d.message;
        c.backend = new (d.scratch) Backend;
        // Set before the steps that can fail, so that the caller knows on an error that Destroy
        // has something to release.
        result.backend_created = true;
        if (!c.backend->Load(d.device)) {
            return CoreError::IncompleteInterface;
        }
        if (const CoreError e = CreatePass(c); e != CoreError::Ok) {
            return e;
        }
        DescribeSharedImages(d, result);
        return CoreError::Ok;
    }

    // Everything that can fail comes before the first recorded command, so an error leaves the
    // command buffer as it was.
    CoreError Dispatch(void* memory, const DispatchDescription& d) const override {
        MinimalContext& c = *static_cast<MinimalContext*>(memory);
        // The colour's width and height are divisors in the scale below.
        if (d.command_buffer == VK_NULL_HANDLE || d.color.image == VK_NULL_HANDLE ||
            d.output.image == VK_NULL_HANDLE || d.color.width == 0 || d.color.height == 0) {
            return CoreError::InvalidArgument;
        }
        // This only reports through the callback; the dispatch goes on.
        if (c.flags & kCoreDebugChecking) {
            CheckJitter(c.message, d);
        }
        VkImageView color_view = VK_NULL_HANDLE, output_view = VK_NULL_HANDLE;
        if (const CoreError e = c.views.Get(*c.backend, c.device, d.color, d.color.format, color_view);
            e != CoreError::Ok) {
            return e;
        }
        if (const CoreError e = c.views.Get(*c.backend, c.device, d.output, d.output.format, output_view);
            e != CoreError::Ok) {
            return e;
        }
        const Backend& b = *c.backend;
        const VkCommandBuffer cmd = d.command_buffer;
        ClearHistory(c, d);

        const VkImageLayout color_layout = LayoutOf(d.color);
        const VkImageLayout output_layout = LayoutOf(d.output);
        // An undefined image starts from UNDEFINED, which lets the driver discard its contents.
        // Its given state still decides the layout it ends in.
        const VkImageMemoryBarrier before[] = {
            Transition(d.color.image, d.color.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : color_layout,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kAnyAccess, VK_ACCESS_SHADER_READ_BIT),
            Transition(d.output.image, d.output.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : output_layout,
                       VK_IMAGE_LAYOUT_GENERAL, kAnyAccess, VK_ACCESS_SHADER_WRITE_BIT),
        };
        b.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                               nullptr, 0, nullptr, 2, before);

        b.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pipeline);
        // The layouts named in these two descriptors must be the ones the barriers above lead to.
        const VkDescriptorImageInfo color{c.pass.sampler, color_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        const VkDescriptorImageInfo output{VK_NULL_HANDLE, output_view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet writes[2]{{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                       {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        writes[0].dstBinding = 0;
        writes[0].descriptorCount = 1;
        writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[0].pImageInfo = &color;
        writes[1].dstBinding = 1;
        writes[1].descriptorCount = 1;
        writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        writes[1].pImageInfo = &output;
        // Pushed descriptors are recorded into the command buffer, so no descriptor set has to be
        // kept or rewritten while earlier dispatches are pending.
        b.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pass.layout, 0, 2, writes);
        // Turns output pixels into normalised coordinates of the whole colour image, of which only
        // the render area is used. With 4 rendered, 8 output and 8 image texels it is 4 / 8 / 8 =
        // 0.0625, so 8 output pixels span 0.5 of the image, its first 4 texels.
        const auto scale = [](uint32_t render, uint32_t upscale, uint32_t image) {
            return static_cast<float>(render) / static_cast<float>(upscale) / static_cast<float>(image);
        };
        const BilinearConstants constants{{scale(d.render_width, d.upscale_width, d.color.width),
                                       scale(d.render_height, d.upscale_height, d.color.height)},
                                      {d.upscale_width, d.upscale_height}};
        b.vkCmdPushConstants(cmd, c.pass.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants), &constants);
        // Rounds up to whole groups of 8 pixels, so that a partial group at the edge is still run:
        // 16 gives 2 groups and 17 gives 3.
        b.vkCmdDispatch(cmd, (d.upscale_width + 7) / 8, (d.upscale_height + 7) / 8, 1);

        // Both go back to the states the caller gave.
        const VkImageMemoryBarrier after[] = {
            Transition(d.color.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, color_layout, 0, kAnyAccess),
            Transition(d.output.image, VK_IMAGE_LAYOUT_GENERAL, output_layout, VK_ACCESS_SHADER_WRITE_BIT, kAnyAccess),
        };
        // The colour was only read, so its barrier has no writes to make available; the output's
        // shader writes must be.
        b.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                               nullptr, 0, nullptr, 2, after);
        return CoreError::Ok;
    }

    CoreError GetMemoryUsage(void* memory, const Resource (&shared)[kSharedResources],
                             MemoryUsage& usage) const override {
        const MinimalContext& c = *static_cast<const MinimalContext*>(memory);
        usage = {};
        // Only the shared images are counted, and the other figures stay at zero.
        usage.total_bytes = SharedImageBytes(*c.backend, c.device, shared);
        return CoreError::Ok;
    }

    CoreError Destroy(void* memory) const override {
        MinimalContext& c = *static_cast<MinimalContext*>(memory);
        const Backend* b = c.backend;
        if (b != nullptr) {
            c.views.Clear(*b, c.device);
            // Either may be null after a creation that stopped early: the pipeline was not made,
            // or the functions did not all load.
            if (c.pipeline && b->vkDestroyPipeline) {
                b->vkDestroyPipeline(c.device, c.pipeline, nullptr);
            }
            DestroyPassObjects(*b, c.device, c.pass);
        }
        // Ends the object without freeing its memory, which stays the caller's.
        c.~MinimalContext();
        return CoreError::Ok;
    }
};

} // namespace

// One constant object serves all contexts, since what differs between them lives in the memory
// passed to each call.
const Core& MinimalCore() {
    static const Minimal core{};
    return core;
}

} // namespace Vulkan::Fsr3
