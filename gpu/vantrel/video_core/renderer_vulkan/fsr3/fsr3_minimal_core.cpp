// The minimal upscaler core: one compute pass that resamples the colour
// input bilinearly into the output. Its history images are only kept
// cleared: they start cleared and are cleared again on every reset.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "host_shaders/fsr3_bilinear.h"
#include "video_core/renderer_vulkan/fsr3/fsr3_core.h"

namespace Vulkan::Fsr3 {
namespace {

// The device functions the pass uses: the core's backend, in the scratch
// block.
struct Backend {
// One list yields both the members and their loading, so a function added here is declared and
// fetched together. Each entry must be the exact Vulkan name, as it also forms the PFN_ type and
// the string that is looked up.
#define KW_FSR3_FUNCTIONS(X)                                                                                         \
    X(vkCreateShaderModule)                                                                                          \
    X(vkDestroyShaderModule)                                                                                         \
    X(vkCreateSampler)                                                                                               \
    X(vkDestroySampler)                                                                                              \
    X(vkCreateDescriptorSetLayout)                                                                                   \
    X(vkDestroyDescriptorSetLayout)                                                                                  \
    X(vkCreatePipelineLayout)                                                                                        \
    X(vkDestroyPipelineLayout)                                                                                       \
    X(vkCreateComputePipelines)                                                                                      \
    X(vkDestroyPipeline)                                                                                             \
    X(vkCreateImageView)                                                                                             \
    X(vkDestroyImageView)                                                                                            \
    X(vkGetImageMemoryRequirements)                                                                                  \
    X(vkCmdPipelineBarrier)                                                                                          \
    X(vkCmdClearColorImage)                                                                                          \
    X(vkCmdBindPipeline)                                                                                             \
    X(vkCmdPushConstants)                                                                                            \
    X(vkCmdDispatch)
#define KW_FSR3_MEMBER(name) PFN_##name name = nullptr;
    KW_FSR3_FUNCTIONS(KW_FSR3_MEMBER)
#undef KW_FSR3_MEMBER
    PFN_vkCmdPushDescriptorSetKHR vkCmdPushDescriptorSetKHR = nullptr;

    // Goes on after a missing function instead of stopping, so that the pointers that do exist are
    // filled in. Destroy relies on this after a failed Create: it tests each destroy function
    // before calling it.
    bool Load(const DeviceContext& device) {
        bool complete = true;
#define KW_FSR3_LOAD(name)                                                                                           \
    name = reinterpret_cast<PFN_##name>(device.get_device_proc_addr(device.device, #name));                          \
    complete = complete && name != nullptr;
        KW_FSR3_FUNCTIONS(KW_FSR3_LOAD)
        KW_FSR3_LOAD(vkCmdPushDescriptorSetKHR)
#undef KW_FSR3_LOAD
        return complete;
    }
#undef KW_FSR3_FUNCTIONS
};

// Views of the caller's images live for this many dispatches.
constexpr uint32_t kViewSlots = 8;

// The two views one dispatch binds. They must outlive the GPU's execution of that dispatch, not
// just its recording.
struct Views {
    VkImageView color = VK_NULL_HANDLE;
    VkImageView output = VK_NULL_HANDLE;
};

// All state of one upscaler instance, built by Create in memory the caller provides. The handles
// start null, which lets Destroy tell what a partly failed Create got round to making.
struct Context {
    VkDevice device = VK_NULL_HANDLE;
    Backend* backend = nullptr;
    uint32_t flags = 0;
    MessageCallback message = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A ring indexed by `next_slot`. Views made by dispatch 0 sit in slot 0 and are destroyed when
    // dispatch 8 takes that slot again, so the GPU must have finished a dispatch before the eighth
    // one after it is recorded.
    Views views[kViewSlots];
    uint32_t next_slot = 0;
};
// Create places a Context in the caller's block without being told its size, so growth past the
// agreed size has to fail the build.
static_assert(sizeof(Context) <= Core::kContextBytes);

// Sixteen bytes: `scale` at offset 0 and `size` at offset 8. The shader's push constant block has
// to agree with this order.
struct PushConstants {
    float scale[2];
    uint32_t size[2];
};

// Views cover level 0 of layer 0 only, whereas the barriers cover the whole image.
constexpr VkImageSubresourceRange kColorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Maps a resource's state to the layout its image is taken to be in. The result serves as the old
// layout of the first barrier and the new layout of the last, so a state that does not match the
// image's real layout makes the barriers invalid. States or combinations not listed fall to the
// general layout.
VkImageLayout LayoutOf(const Resource& r) {
    switch (r.state) {
    case State::ComputeRead:
    case State::PixelRead:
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

// Builds a barrier over every level and layer, so an image never ends up with its parts in
// different layouts. The ignored queue families mean that no ownership transfer takes place.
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

// Stands for whatever the caller did before or does after the pass, which the core cannot know; it
// is paired with the all-commands stage.
constexpr VkAccessFlags kAnyAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// Folds Vulkan results into the core's errors: running out of host or device memory stays
// distinguishable, and anything else but success becomes a backend error.
CoreError Check(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return CoreError::Ok;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return CoreError::OutOfMemory;
    default:
        return CoreError::BackendApiError;
    }
}

// Builds the sampler, layouts and pipeline.
CoreError CreatePass(Context& c) {
    const Backend& b = *c.backend;
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps bilinear samples at the border from blending in texels of the opposite edge.
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // This and the later steps write straight into the context and return at the first failure.
    // What was made up to then is not undone here but left for Destroy.
    if (const CoreError e = Check(b.vkCreateSampler(c.device, &sampler, nullptr, &c.sampler)); e != CoreError::Ok) {
        return e;
    }
    // Binding 0 is the sampled colour input and binding 1 the storage output; the descriptor
    // writes in Dispatch use the same numbers and types.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With push descriptors the bindings are recorded into the command buffer itself, so there is
    // no pool and no descriptor set to keep alive per dispatch.
    set.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set.bindingCount = 2;
    set.pBindings = bindings;
    if (const CoreError e = Check(b.vkCreateDescriptorSetLayout(c.device, &set, nullptr, &c.set_layout));
        e != CoreError::Ok) {
        return e;
    }
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &c.set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &range;
    if (const CoreError e = Check(b.vkCreatePipelineLayout(c.device, &layout, nullptr, &c.layout));
        e != CoreError::Ok) {
        return e;
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The code size is counted in bytes, which is what sizeof gives for the whole array.
    module_info.codeSize = sizeof(fsr3_bilinear_spv);
    module_info.pCode = fsr3_bilinear_spv;
    VkShaderModule module = VK_NULL_HANDLE;
    if (const CoreError e = Check(b.vkCreateShaderModule(c.device, &module_info, nullptr, &module));
        e != CoreError::Ok) {
        return e;
    }
    VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline.stage.module = module;
    pipeline.stage.pName = "main";
    pipeline.layout = c.layout;
    const VkResult result = b.vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &pipeline, nullptr, &c.pipeline);
    // A pipeline does not need its module once created, so the module goes before the result is
    // looked at and is freed on failure too.
    b.vkDestroyShaderModule(c.device, module, nullptr);
    return Check(result);
}

// Nulls each handle after destroying it, so a slot can be emptied again, or be only half filled,
// without a double destroy.
void DestroyViews(Context& c, Views& views) {
    for (VkImageView* view : {&views.color, &views.output}) {
        if (*view != VK_NULL_HANDLE) {
            c.backend->vkDestroyImageView(c.device, *view, nullptr);
            *view = VK_NULL_HANDLE;
        }
    }
}

// Writes the view into a slot of the ring, which then owns it. The format is the resource's own,
// without reinterpretation.
CoreError CreateView(Context& c, const Resource& r, VkImageView& view) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = r.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = r.format;
    info.subresourceRange = kColorRange;
    return Check(c.backend->vkCreateImageView(c.device, &info, nullptr, &view));
}

// What the debug checking notices that the layer's validation lets pass.
void DebugCheck(const Context& c, const DispatchDescription& d) {
    // Exactly one pixel either way passes; -1.2 warns. The dispatch carries on regardless.
    if (std::abs(d.jitter_x) > 1.0f || std::abs(d.jitter_y) > 1.0f) {
        c.message(kMessageWarning, L"jitter offset beyond one render pixel");
    }
}

// Clears the history images when they hold nothing yet or on a reset; they
// stay in the general layout.
void ClearHistory(const Context& c, const DispatchDescription& d) {
    const Backend& b = *c.backend;
    // At most one barrier per shared image, so the array cannot overflow. Images that need no
    // clearing get no barrier, and `count` packs the others at the front.
    VkImageMemoryBarrier barriers[kSharedResources];
    uint32_t count = 0;
    for (const Resource& r : d.shared) {
        if (r.undefined || d.reset) {
            // An undefined image has no contents to keep, so it starts from the undefined layout.
            // One cleared on reset is already in the general layout, where an earlier clear left
            // it.
            barriers[count++] = Transition(r.image, r.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                                           VK_IMAGE_LAYOUT_GENERAL, kAnyAccess, VK_ACCESS_TRANSFER_WRITE_BIT);
        }
    }
    if (count == 0) {
        return;
    }
    // Makes earlier work on the images finish, and their layouts become general, before the clears
    // write to them.
    b.vkCmdPipelineBarrier(d.command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, count, barriers);
    // All-zero bits mean zero in float and unsigned integer formats alike, so one value suits all
    // the history images.
    const VkClearColorValue zero{};
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
    for (uint32_t i = 0; i < count; ++i) {
        b.vkCmdClearColorImage(d.command_buffer, barriers[i].image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
        // The barrier entry is reused for the way back: same image, no layout change, only making
        // the clear's writes visible to later commands.
        barriers[i] = Transition(barriers[i].image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_ACCESS_TRANSFER_WRITE_BIT, kAnyAccess);
    }
    b.vkCmdPipelineBarrier(d.command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, count, barriers);
}

// Holds no data members; everything per instance lives in the Context behind `memory`. That is why
// the methods are const and one shared object can serve many contexts.
class Minimal final : public Core {
public:
    // Create refuses a scratch block smaller than this. The block holds the function pointers, so
    // it must stay in place until Destroy has run.
    std::size_t ScratchSize() const override {
        return sizeof(Backend);
    }

    // Checks come first and touch nothing. Only after them is the Context constructed, so after a
    // pointer, device or argument error `memory` holds no object and must not be passed to
    // Destroy; after a later failure it does, and Destroy frees what was made.
    CoreError Create(void* memory, const CreateDescription& d, CreateResult& result) const override {
        if (memory == nullptr || d.scratch == nullptr || d.scratch_size < sizeof(Backend)) {
            return CoreError::InvalidPointer;
        }
        if (d.device.device == VK_NULL_HANDLE || d.device.get_device_proc_addr == nullptr) {
            return CoreError::NullDevice;
        }
        // DebugCheck calls the callback without testing it, so the flag is refused without one.
        if ((d.flags & kCoreDebugChecking) && d.message == nullptr) {
            return CoreError::InvalidArgument;
        }
        Context& c = *new (memory) Context;
        c.device = d.device.device;
        c.flags = d.flags;
        c.message = d.message;
        c.backend = new (d.scratch) Backend;
        // Set before loading, so the caller also learns of the backend when loading or building
        // the pass then fails.
        result.backend_created = true;
        if (!c.backend->Load(d.device)) {
            return CoreError::IncompleteInterface;
        }
        if (const CoreError e = CreatePass(c); e != CoreError::Ok) {
            return e;
        }
        // The core creates no images; it only describes the three it wants, and Dispatch receives
        // them in `shared`. Each takes four bytes per texel, so at 1280 x 720 they need about 11
        // MB together before padding.
        const uint32_t w = d.max_render_width, h = d.max_render_height;
        result.shared[0] = {Surface::R32Float, w, h};
        result.shared[1] = {Surface::R16G16Float, w, h};
        result.shared[2] = {Surface::R32Uint, w, h};
        return CoreError::Ok;
    }

    // Records the pass into the caller's command buffer without submitting it. Whatever can fail
    // happens before the first command is recorded, so an error leaves the command buffer as it
    // was.
    CoreError Dispatch(void* memory, const DispatchDescription& d) const override {
        Context& c = *static_cast<Context*>(memory);
        if (d.command_buffer == VK_NULL_HANDLE || d.color.image == VK_NULL_HANDLE ||
            d.output.image == VK_NULL_HANDLE || d.color.width == 0 || d.color.height == 0) {
            return CoreError::InvalidArgument;
        }
        if (c.flags & kCoreDebugChecking) {
            DebugCheck(c, d);
        }
        // Arguments are checked before this point, so a rejected dispatch uses up no slot. The
        // slot's old views go first, or their handles would be lost when overwritten.
        Views& views = c.views[c.next_slot];
        c.next_slot = (c.next_slot + 1) % kViewSlots;
        DestroyViews(c, views);
        if (const CoreError e = CreateView(c, d.color, views.color); e != CoreError::Ok) {
            return e;
        }
        // If this fails, the colour view stays in its slot and is destroyed when the ring comes
        // round or by Destroy.
        if (const CoreError e = CreateView(c, d.output, views.output); e != CoreError::Ok) {
            return e;
        }
        const Backend& b = *c.backend;
        const VkCommandBuffer cmd = d.command_buffer;
        ClearHistory(c, d);

        const VkImageLayout color_layout = LayoutOf(d.color);
        const VkImageLayout output_layout = LayoutOf(d.output);
        // Waits for whatever used the images before. An undefined image starts from the undefined
        // layout, which lets the driver drop its contents.
        const VkImageMemoryBarrier before[] = {
            Transition(d.color.image, d.color.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : color_layout,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kAnyAccess, VK_ACCESS_SHADER_READ_BIT),
            Transition(d.output.image, d.output.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : output_layout,
                       VK_IMAGE_LAYOUT_GENERAL, kAnyAccess, VK_ACCESS_SHADER_WRITE_BIT),
        };
        b.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                               nullptr, 0, nullptr, 2, before);

        b.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pipeline);
        const VkDescriptorImageInfo color{c.sampler, views.color, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        // Storage images take no sampler. The layouts given here must be those the barrier above
        // has just established.
        const VkDescriptorImageInfo output{VK_NULL_HANDLE, views.output, VK_IMAGE_LAYOUT_GENERAL};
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
        b.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.layout, 0, 2, writes);
        // Turns an output pixel position into a normalised coordinate in the colour image, which
        // may be larger than the area rendered. With render 1280, upscale 1920 and image 1600 the
        // factor is 1/2400, so output position 1920 lands on 0.8, the edge of the rendered part.
        const auto scale = [](uint32_t render, uint32_t upscale, uint32_t image) {
            return static_cast<float>(render) / static_cast<float>(upscale) / static_cast<float>(image);
        };
        const PushConstants constants{{scale(d.render_width, d.upscale_width, d.color.width),
                                       scale(d.render_height, d.upscale_height, d.color.height)},
                                      {d.upscale_width, d.upscale_height}};
        b.vkCmdPushConstants(cmd, c.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants), &constants);
        // Rounds up to whole groups of eight, so a remainder still gets a group: 1080 gives 135
        // and 1081 gives 136.
        b.vkCmdDispatch(cmd, (d.upscale_width + 7) / 8, (d.upscale_height + 7) / 8, 1);

        // Both go back to the states the caller gave.
        const VkImageMemoryBarrier after[] = {
            Transition(d.color.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, color_layout, 0, kAnyAccess),
            Transition(d.output.image, VK_IMAGE_LAYOUT_GENERAL, output_layout, VK_ACCESS_SHADER_WRITE_BIT, kAnyAccess),
        };
        b.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                               nullptr, 0, nullptr, 2, after);
        return CoreError::Ok;
    }

    // Adds up what the driver requires for the shared images passed in, padding and alignment
    // included. Null images are skipped, and the context's own pipeline and views are not counted.
    CoreError GetMemoryUsage(void* memory, const Resource (&shared)[kSharedResources],
                             MemoryUsage& usage) const override {
        const Context& c = *static_cast<const Context*>(memory);
        usage = {};
        for (const Resource& r : shared) {
            if (r.image != VK_NULL_HANDLE) {
                VkMemoryRequirements needs{};
                c.backend->vkGetImageMemoryRequirements(c.device, r.image, &needs);
                usage.total_bytes += needs.size;
            }
        }
        return CoreError::Ok;
    }

    // Also takes down a context whose Create stopped halfway: null handles are skipped, and so are
    // objects whose destroy function was not loaded. The GPU must be done with all dispatches
    // recorded from this context.
    CoreError Destroy(void* memory) const override {
        Context& c = *static_cast<Context*>(memory);
        const Backend* b = c.backend;
        if (b != nullptr) {
            for (Views& views : c.views) {
                if (b->vkDestroyImageView) {
                    DestroyViews(c, views);
                }
            }
            if (c.pipeline && b->vkDestroyPipeline) {
                b->vkDestroyPipeline(c.device, c.pipeline, nullptr);
            }
            if (c.layout && b->vkDestroyPipelineLayout) {
                b->vkDestroyPipelineLayout(c.device, c.layout, nullptr);
            }
            if (c.set_layout && b->vkDestroyDescriptorSetLayout) {
                b->vkDestroyDescriptorSetLayout(c.device, c.set_layout, nullptr);
            }
            if (c.sampler && b->vkDestroySampler) {
                b->vkDestroySampler(c.device, c.sampler, nullptr);
            }
        }
        // Ends the object's life only; `memory` and the scratch block remain the caller's to free.
        c.~Context();
        return CoreError::Ok;
    }
};

} // namespace

// Built on first use, which C++ makes thread-safe, and shared by all callers.
const Core& MinimalCore() {
    static const Minimal core{};
    return core;
}

} // namespace Vulkan::Fsr3
