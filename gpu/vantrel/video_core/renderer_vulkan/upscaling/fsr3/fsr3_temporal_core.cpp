// The temporal upscaler core behind the layer: three compute passes a frame.
// The dilation pass takes the nearest depth of each 3x3 with its motion and
// scatters that depth to the previous position (an atomic minimum) to
// rebuild the previous frame's depth; the accumulation pass blends the
// current samples into the reprojected, clipped history by a per-pixel
// weight; the output pass writes the result, sharpened when asked. Two
// histories at the largest output size alternate. The caller's images are
// used in the general layout (read states included); images in another
// layout are moved to general and back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "host_shaders/fsr3_accumulate.h"
#include "host_shaders/fsr3_dilate.h"
#include "host_shaders/fsr3_output_hdr.h"
#include "host_shaders/fsr3_output_ldr.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_context.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_views.h"

namespace Vulkan::Fsr3 {
namespace {

// Create flags the passes follow.
constexpr uint32_t kFlagHdr = 0x1;
constexpr uint32_t kFlagDisplayMotion = 0x2;
constexpr uint32_t kFlagDepthInverted = 0x8;
constexpr uint32_t kFlagInfiniteDepth = 0x10;

// The passes' flag bits (fsr3_temporal_common.glsl).
constexpr uint32_t kPassHdr = 1, kPassDepthInverted = 2, kPassInfiniteDepth = 4, kPassReset = 8,
                   kPassReactive = 16, kPassSharpen = 32;

// Nothing scattered yet: beyond every depth.
constexpr uint32_t kNoDepth = 0x7F800000u; // +inf

// Sizes the descriptor layout, the view table and the descriptor writes alike. CreatePasses and
// Dispatch both take a binding's type from Sampled, so the layout and the writes agree as long as
// that rule lives in one place.
constexpr uint32_t kBindings = 10;

// Bindings 0-3 (colour, depth, motion, reactive) and 7 (previous history)
// are sampled; the rest are storage images.
constexpr bool Sampled(uint32_t binding) {
    return binding <= 3 || binding == 7;
}
// Sixteen bytes a pixel: a history of 3840x2160 takes about 133 MB before alignment, and there are
// two of them.
constexpr VkFormat kHistoryFormat = VK_FORMAT_R32G32B32A32_SFLOAT;

// The shaders read these bytes by offset, so order and sizes are part of their interface. The five
// pairs sit at 0, 8, 16, 24 and 32, sharpness at 40 and flags at 44, which gives the 48 asserted
// below without padding.
struct PushConstants {
    float render_size[2];
    float output_size[2];
    float jitter[2];
    float motion_scale[2];
    float camera[2];
    float sharpness;
    uint32_t flags;
};
static_assert(sizeof(PushConstants) == 48);

// Handles start out null and are filled in as they are made, which lets Destroy undo a history
// that was built halfway.
struct History {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceSize bytes = 0;
};

// Lives in memory the caller provides, with its backend in the caller's scratch memory.
// history_index names the history the next dispatch writes; the other one is read. history_defined
// stays false until one dispatch has been recorded, and until then both histories have no layout
// and no contents.
struct Context {
    VkDevice device = VK_NULL_HANDLE;
    Backend* backend = nullptr;
    uint32_t flags = 0;
    MessageCallback message = nullptr;
    uint32_t max_output_width = 0, max_output_height = 0;
    PassObjects pass;
    VkPipeline dilate = VK_NULL_HANDLE;
    VkPipeline accumulate = VK_NULL_HANDLE;
    VkPipeline output_hdr = VK_NULL_HANDLE;
    VkPipeline output_ldr = VK_NULL_HANDLE;
    History history[2];
    uint32_t history_index = 0;
    bool history_defined = false;
    ViewCache views;
};
// Create builds the Context in a fixed block of this size, so a field that made it larger would
// overrun the block.
static_assert(sizeof(Context) <= Core::kContextBytes);

// The layout a caller's image is in: the general one unless its state
// names a layout of its own.
VkImageLayout CallerLayout(const Resource& r) {
    switch (r.state) {
    case State::CopySource:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case State::CopyDestination:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case State::RenderTarget:
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case State::DepthAttachment:
        return VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    case State::Present:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    default:
        return VK_IMAGE_LAYOUT_GENERAL;
    }
}

// Covers all mips and layers, with the aspect taken from the format so that depth images work too.
// No queue ownership moves. Passing UNDEFINED as the old layout lets the driver drop the contents.
VkImageMemoryBarrier Transition(VkImage image, VkFormat format, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = kAnyAccess;
    barrier.dstAccessMask = kAnyAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {AspectOf(format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    return barrier;
}

// The global barrier orders access to images that stay in the general layout, such as the
// histories and shared images between passes. Image barriers are needed just for layout changes,
// so most calls here pass none.
void MemoryBarrier(const Backend& b, VkCommandBuffer cmd, VkPipelineStageFlags from, VkPipelineStageFlags to,
                   uint32_t image_count = 0, const VkImageMemoryBarrier* images = nullptr) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = kAnyAccess;
    barrier.dstAccessMask = kAnyAccess;
    b.vkCmdPipelineBarrier(cmd, from, to, 0, 1, &barrier, 0, nullptr, image_count, images);
}

// Every handle goes straight into h, and nothing is freed on failure: an early return leaves the
// finished part for Destroy. The memory has to be bound before the view is made.
CoreError CreateHistory(Context& c, VkPhysicalDevice physical, History& h) {
    const Backend& b = *c.backend;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kHistoryFormat;
    info.extent = {c.max_output_width, c.max_output_height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Both uses are needed because the histories swap roles: the image written as storage at
    // binding 8 in one frame is sampled at binding 7 in the next.
    info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (const CoreError e = Check(b.vkCreateImage(c.device, &info, nullptr, &h.image)); e != CoreError::Ok) {
        return e;
    }
    VkMemoryRequirements needs{};
    b.vkGetImageMemoryRequirements(c.device, h.image, &needs);
    VkPhysicalDeviceMemoryProperties memory{};
    // This is an instance-level function, which vkGetDeviceProcAddr does not return, so it comes
    // from the global dispatcher and not from the backend's table.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    const int32_t type = ChooseMemoryType(memory, needs.memoryTypeBits, false);
    if (type < 0) {
        return CoreError::BackendApiError;
    }
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = needs.size;
    allocation.memoryTypeIndex = static_cast<uint32_t>(type);
    if (const CoreError e = Check(b.vkAllocateMemory(c.device, &allocation, nullptr, &h.memory)); e != CoreError::Ok) {
        return e;
    }
    // The size the driver asked for, which can exceed width x height x 16. GetMemoryUsage adds it
    // up later.
    h.bytes = needs.size;
    if (const CoreError e = Check(b.vkBindImageMemory(c.device, h.image, h.memory, 0)); e != CoreError::Ok) {
        return e;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = h.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = kHistoryFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return Check(b.vkCreateImageView(c.device, &view, nullptr, &h.view));
}

// All four pipelines share one layout, so Dispatch can push descriptors and constants once and
// then just switch pipelines. A pipeline with a layout of its own would need them pushed again. On
// failure the objects already made stay in c for Destroy.
CoreError CreatePasses(Context& c) {
    const Backend& b = *c.backend;
    VkDescriptorType types[kBindings];
    for (uint32_t i = 0; i < kBindings; ++i) {
        types[i] = Sampled(i) ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    // With a nearest sampler the 32-bit float histories do not depend on linear filtering, which
    // Vulkan leaves optional for that format.
    if (const CoreError e =
            CreatePassObjects(b, c.device, VK_FILTER_NEAREST, types, kBindings, sizeof(PushConstants), c.pass);
        e != CoreError::Ok) {
        return e;
    }
    // Both output variants are built up front because the output image's format is not known
    // before a dispatch.
    const struct {
        const uint32_t* code;
        std::size_t bytes;
        VkPipeline* pipeline;
    } passes[] = {
        {fsr3_dilate_spv, sizeof(fsr3_dilate_spv), &c.dilate},
        {fsr3_accumulate_spv, sizeof(fsr3_accumulate_spv), &c.accumulate},
        {fsr3_output_hdr_spv, sizeof(fsr3_output_hdr_spv), &c.output_hdr},
        {fsr3_output_ldr_spv, sizeof(fsr3_output_ldr_spv), &c.output_ldr},
    };
    for (const auto& pass : passes) {
        if (const CoreError e = CreateComputePipeline(b, c.device, pass.code, pass.bytes, c.pass.layout, *pass.pipeline);
            e != CoreError::Ok) {
            return e;
        }
    }
    return CoreError::Ok;
}

// The storage format the output pass writes, or undefined when it writes
// none: sRGB images are written through their UNORM twin (the caller makes
// them with a mutable format).
VkFormat OutputViewFormat(VkFormat format) {
    // A UNORM view stores values as written, with no sRGB encoding by the hardware. The undefined
    // result makes Dispatch refuse the image, so a new format needs a case here and a pipeline
    // that can write it.
    switch (format) {
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R8G8B8A8_UNORM:
        return format;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return VK_FORMAT_R8G8B8A8_UNORM;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// What the debug checking notices that the layer's validation lets pass.
void DebugCheck(const Context& c, const DispatchDescription& d) {
    // These checks warn and do not stop the dispatch. Dispatch calls them just when debug checking
    // is on, which is also when the layer supplies a message callback.
    CheckJitter(c.message, d);
    // Written as a negated "greater" so that a NaN plane warns as well. Equal planes, such as 0.1
    // and 0.1, warn too.
    if (!(c.flags & kFlagInfiniteDepth) && !(d.camera_far > d.camera_near)) {
        c.message(kMessageWarning, L"camera far plane not beyond the near plane: depth is compared unscaled");
    }
    if (d.motion_vector_scale_x == 0.0f && d.motion_vector_scale_y == 0.0f) {
        c.message(kMessageWarning, L"motion vector scale is zero: the history is never moved");
    }
}

// The image may be larger than the area used: 1920x1080 covers a 1280x720 render. A null image
// fails whatever its size, so an optional image has to be tested for null first, as Dispatch does
// with the reactive mask.
bool Covers(const Resource& r, uint32_t width, uint32_t height) {
    return r.image != VK_NULL_HANDLE && r.width >= width && r.height >= height;
}

// Holds no state of its own. Each method works on the Context in the memory it is handed, so one
// constant instance serves every upscale context.
class Temporal final : public Core {
public:
    std::size_t ScratchSize() const override {
        return sizeof(Backend);
    }

    // Returns before the Context is built leave memory untouched and backend_created unset. After
    // that point a failure leaves a partly built Context, and the caller must pass it to Destroy.
    CoreError Create(void* memory, const CreateDescription& d, CreateResult& result) const override {
        if (const CoreError e = CheckCreateDescription(memory, d, sizeof(Backend)); e != CoreError::Ok) {
            return e;
        }
        // CreateHistory needs the physical device to look up memory types.
        if (d.device.physical_device == VK_NULL_HANDLE) {
            return CoreError::NullDevice;
        }
        if (d.max_render_width == 0 || d.max_render_height == 0 || d.max_output_width == 0 ||
            d.max_output_height == 0) {
            return CoreError::InvalidArgument;
        }
        Context& c = *new (memory) Context;
        // Set before the first step that can fail, since Destroy needs the device and the backend
        // even after a partial creation.
        c.device = d.device.device;
        c.flags = d.flags;
        c.message = d.message;
        c.max_output_width = d.max_output_width;
        c.max_output_height = d.max_output_height;
        c.backend = new (d.scratch) Backend;
        // Reported before Load runs, because the Context already exists and has to be destroyed
        // even if loading fails.
        result.backend_created = true;
        if (!c.backend->Load(d.device)) {
            return CoreError::IncompleteInterface;
        }
        if (const CoreError e = CreatePasses(c); e != CoreError::Ok) {
            return e;
        }
        for (History& h : c.history) {
            if (const CoreError e = CreateHistory(c, d.device.physical_device, h); e != CoreError::Ok) {
                return e;
            }
        }
        // Describes the three shared images without making them. The layer creates them from
        // result.shared and passes them back with each dispatch.
        DescribeSharedImages(d, result);
        return CoreError::Ok;
    }

    // Checks and view lookups come first, so an error returns before any command is recorded and
    // with the history state unchanged. Recording then runs barriers, clear, bindings, constants
    // and the three passes.
    CoreError Dispatch(void* memory, const DispatchDescription& d) const override {
        Context& c = *static_cast<Context*>(memory);
        const Backend& b = *c.backend;
        const uint32_t rw = d.render_width, rh = d.render_height, ow = d.upscale_width, oh = d.upscale_height;
        if (d.command_buffer == VK_NULL_HANDLE || rw == 0 || rh == 0 || ow == 0 || oh == 0 ||
            ow > c.max_output_width || oh > c.max_output_height || !Covers(d.color, rw, rh) ||
            !Covers(d.depth, rw, rh) || !Covers(d.motion_vectors, rw, rh) || !Covers(d.output, ow, oh)) {
            return CoreError::InvalidArgument;
        }
        // The shared images are what bounds the render size here: it is not compared with a stored
        // maximum, but a render larger than these images is refused.
        for (const Resource& r : d.shared) {
            if (!Covers(r, rw, rh)) {
                return CoreError::InvalidArgument;
            }
        }
        const bool reactive = d.reactive_mask.image != VK_NULL_HANDLE;
        if (reactive && !Covers(d.reactive_mask, rw, rh)) {
            return CoreError::InvalidArgument;
        }
        const VkFormat output_format = OutputViewFormat(d.output.format);
        if (output_format == VK_FORMAT_UNDEFINED) {
            if (c.flags & kCoreDebugChecking) {
                c.message(kMessageError, L"output format is neither RGBA16F nor RGBA8");
            }
            return CoreError::InvalidArgument;
        }
        if (c.flags & kCoreDebugChecking) {
            DebugCheck(c, d);
        }

        // Views: 0-3 sampled inputs, 4-6 shared, 9 output.
        VkImageView views[kBindings] = {};
        // Binding 3 needs a valid view even without a reactive mask, so the colour image fills the
        // slot and kPassReactive stays off to tell the shader. The output takes the storage format
        // found above in place of its own.
        const struct {
            const Resource* resource;
            VkFormat format;
            uint32_t binding;
        } wanted[] = {
            {&d.color, d.color.format, 0},
            {&d.depth, d.depth.format, 1},
            {&d.motion_vectors, d.motion_vectors.format, 2},
            {reactive ? &d.reactive_mask : &d.color, reactive ? d.reactive_mask.format : d.color.format, 3},
            {&d.shared[0], d.shared[0].format, 4},
            {&d.shared[1], d.shared[1].format, 5},
            {&d.shared[2], d.shared[2].format, 6},
            {&d.output, output_format, 9},
        };
        for (const auto& w : wanted) {
            if (const CoreError e = c.views.Get(b, c.device, *w.resource, w.format, views[w.binding]);
                e != CoreError::Ok) {
                return e;
            }
        }
        // The first dispatch has index 0, so it reads history 1 and writes history 0. The flip at
        // the end makes the second read 0 and write 1.
        const History& previous = c.history[1 - c.history_index];
        const History& next = c.history[c.history_index];
        views[7] = previous.view;
        views[8] = next.view;

        const VkCommandBuffer cmd = d.command_buffer;
        // Into the general layout: what holds nothing yet, and the caller's
        // images kept in another layout.
        VkImageMemoryBarrier before[12];
        // Three shared images, two histories and the caller's five images make at most ten entries
        // in before, out of twelve. Just the caller's images go back, so after holds at most five.
        // Another image in the loops below must still fit.
        VkImageMemoryBarrier after[6];
        uint32_t before_count = 0, after_count = 0;
        for (const Resource& r : d.shared) {
            if (r.undefined) {
                before[before_count++] =
                    Transition(r.image, r.format, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
            }
        }
        // Both histories are moved although one is written, because the other is bound for
        // sampling in the general layout in the same dispatch.
        if (!c.history_defined) {
            for (const History& h : c.history) {
                before[before_count++] =
                    Transition(h.image, kHistoryFormat, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
            }
        }
        for (const Resource* r : {&d.color, &d.depth, &d.motion_vectors, &d.reactive_mask, &d.output}) {
            if (r->image == VK_NULL_HANDLE) {
                continue;
            }
            const VkImageLayout layout = CallerLayout(*r);
            // Just the output may start from UNDEFINED, as its old contents are not needed; inputs
            // keep theirs. An output passed with state 0 goes from UNDEFINED to general and stays
            // there. One in the render target state goes from colour attachment to general and
            // back again at the end.
            const VkImageLayout from = r->undefined && r == &d.output ? VK_IMAGE_LAYOUT_UNDEFINED : layout;
            if (from != VK_IMAGE_LAYOUT_GENERAL) {
                before[before_count++] = Transition(r->image, r->format, from, VK_IMAGE_LAYOUT_GENERAL);
            }
            if (layout != VK_IMAGE_LAYOUT_GENERAL) {
                after[after_count++] = Transition(r->image, r->format, VK_IMAGE_LAYOUT_GENERAL, layout);
            }
        }
        // Waits for all earlier work, including the previous dispatch's history writes if it was
        // submitted before on this queue. The clear and the dilation pass are what come next,
        // hence the transfer and compute stages.
        MemoryBarrier(b, cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, before_count, before);

        // The previous depth is rebuilt from nothing each frame.
        VkClearColorValue none{};
        // Set as bits because the scatter takes an unsigned minimum. Non-negative floats sort in
        // the same order as their bit patterns, so a depth of 1.0 (0x3F800000) already replaces
        // it.
        none.uint32[0] = kNoDepth;
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        b.vkCmdClearColorImage(cmd, d.shared[2].image, VK_IMAGE_LAYOUT_GENERAL, &none, 1, &all);
        // Without this the dilation pass could scatter depths before the clear lands and lose
        // them.
        MemoryBarrier(b, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);

        VkDescriptorImageInfo infos[kBindings];
        VkWriteDescriptorSet writes[kBindings];
        for (uint32_t i = 0; i < kBindings; ++i) {
            const bool sampled = Sampled(i);
            // Every bound image is in the general layout by now, so one layout serves them all.
            // Storage images take no sampler.
            infos[i] = {sampled ? c.pass.sampler : VK_NULL_HANDLE, views[i], VK_IMAGE_LAYOUT_GENERAL};
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType =
                sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[i].pImageInfo = &infos[i];
        }
        // Push descriptors are copied into the command buffer, so these local arrays may go out of
        // scope and there is no pool or set to keep alive. The binding holds for all three passes,
        // as they share the layout.
        b.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pass.layout, 0, kBindings, writes);

        PushConstants pc{};
        pc.render_size[0] = static_cast<float>(rw);
        pc.render_size[1] = static_cast<float>(rh);
        pc.output_size[0] = static_cast<float>(ow);
        pc.output_size[1] = static_cast<float>(oh);
        pc.jitter[0] = d.jitter_x;
        pc.jitter[1] = d.jitter_y;
        // Motion in output pixels is brought to render pixels.
        const bool display_motion = (c.flags & kFlagDisplayMotion) != 0;
        // Rendering 1280 wide for an output of 2560 multiplies the horizontal scale by 0.5, so a
        // motion of 8 output pixels becomes 4 render pixels. Each axis has its own ratio.
        pc.motion_scale[0] = d.motion_vector_scale_x * (display_motion ? pc.render_size[0] / pc.output_size[0] : 1.0f);
        pc.motion_scale[1] = d.motion_vector_scale_y * (display_motion ? pc.render_size[1] / pc.output_size[1] : 1.0f);
        pc.camera[0] = d.camera_near;
        pc.camera[1] = d.camera_far;
        pc.sharpness = d.sharpness;
        // The create flags and the pass flags number their bits differently (inverted depth is 0x8
        // in one and 2 in the other), so each is translated. The first dispatch counts as a reset
        // because the histories hold nothing yet. Sharpening with a sharpness of 0 is left off.
        pc.flags = ((c.flags & kFlagHdr) ? kPassHdr : 0) | ((c.flags & kFlagDepthInverted) ? kPassDepthInverted : 0) |
                   ((c.flags & kFlagInfiniteDepth) ? kPassInfiniteDepth : 0) |
                   ((d.reset || !c.history_defined) ? kPassReset : 0) | (reactive ? kPassReactive : 0) |
                   (d.enable_sharpening && d.sharpness > 0.0f ? kPassSharpen : 0);
        b.vkCmdPushConstants(cmd, c.pass.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);

        b.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.dilate);
        // Rounded up so that a partial group still covers the edge: a width of 1281 gives 161
        // groups, a width of 1280 gives 160. This pass runs at render size, the next two at output
        // size.
        b.vkCmdDispatch(cmd, (rw + 7) / 8, (rh + 7) / 8, 1);
        // The next pass reads what this one wrote, and dispatches may overlap without a barrier
        // between them. The same holds after the accumulation.
        MemoryBarrier(b, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        b.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.accumulate);
        b.vkCmdDispatch(cmd, (ow + 7) / 8, (oh + 7) / 8, 1);
        MemoryBarrier(b, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // The output image's format decides, not the HDR create flag, since the shader's storage
        // format has to match the view.
        b.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE,
                            output_format == VK_FORMAT_R16G16B16A16_SFLOAT ? c.output_hdr : c.output_ldr);
        b.vkCmdDispatch(cmd, (ow + 7) / 8, (oh + 7) / 8, 1);
        // Makes the result visible to whatever the caller records next and returns its images to
        // the layouts they came in. Histories and shared images remain in the general layout for
        // the next dispatch.
        MemoryBarrier(b, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, after_count,
                      after);

        // This state moves on when commands are recorded, not when they run. The caller therefore
        // has to submit the command buffers, in the order they were recorded, or the next dispatch
        // will assume layouts and contents that do not exist.
        c.history_defined = true;
        c.history_index = 1 - c.history_index;
        return CoreError::Ok;
    }

    // Adds the shared images, which the layer owns, to the two histories. Pipelines and views are
    // not counted, and nothing is reported as aliasable beyond the default.
    CoreError GetMemoryUsage(void* memory, const Resource (&shared)[kSharedResources],
                             MemoryUsage& usage) const override {
        const Context& c = *static_cast<const Context*>(memory);
        usage = {};
        usage.total_bytes = SharedImageBytes(*c.backend, c.device, shared);
        for (const History& h : c.history) {
            usage.total_bytes += h.bytes;
        }
        return CoreError::Ok;
    }

    // Accepts a Context at any stage of creation, so each handle is tested before it is destroyed.
    // The GPU must have finished with the recorded dispatches, as Vulkan forbids destroying
    // objects still in use.
    CoreError Destroy(void* memory) const override {
        Context& c = *static_cast<Context*>(memory);
        const Backend* b = c.backend;
        // Functions missing from an incomplete device were never used to make anything.
        if (b != nullptr && b->vkDestroyImageView != nullptr) {
            c.views.Clear(*b, c.device);
            // Views go before their images, and the memory goes last, once no image is bound to
            // it.
            for (History& h : c.history) {
                if (h.view) {
                    b->vkDestroyImageView(c.device, h.view, nullptr);
                }
                if (h.image && b->vkDestroyImage) {
                    b->vkDestroyImage(c.device, h.image, nullptr);
                }
                if (h.memory && b->vkFreeMemory) {
                    b->vkFreeMemory(c.device, h.memory, nullptr);
                }
            }
        }
        if (b != nullptr && b->vkDestroyPipeline != nullptr) {
            for (VkPipeline p : {c.dilate, c.accumulate, c.output_hdr, c.output_ldr}) {
                if (p) {
                    b->vkDestroyPipeline(c.device, p, nullptr);
                }
            }
        }
        if (b != nullptr) {
            DestroyPassObjects(*b, c.device, c.pass);
        }
        // The Context was built in place, so its destructor is called by hand. The memory under it
        // and the scratch holding the backend belong to the caller.
        c.~Context();
        return CoreError::Ok;
    }
};

} // namespace

// The instance lasts until the program ends, so contexts may keep a pointer to it.
const Core& TemporalCore() {
    static const Temporal core{};
    return core;
}

} // namespace Vulkan::Fsr3
