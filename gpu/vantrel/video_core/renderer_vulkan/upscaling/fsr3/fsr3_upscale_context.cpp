// Upscale contexts: creation over the active core with its shared images,
// dispatch recording, memory usage and destruction.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_context.h"

namespace Vulkan::Fsr3 {
namespace {

constexpr std::size_t kScratchAlignment = 32;

// Indexed like the core's shared images, so the order must match: the temporal core clears index
// 2, the previous depth, on each dispatch.
constexpr const wchar_t* kSharedNames[kSharedResources] = {
    L"portable FSR3 dilated depth",
    L"portable FSR3 dilated motion vectors",
    L"portable FSR3 reconstructed previous depth",
};

// Type 0 prints as an error and every other type as a warning. A null message is replaced, since
// passing null to %ls is undefined.
void PrintMessage(uint32_t type, const wchar_t* message) {
    std::fprintf(stderr, "%ls%ls\n", type == 0 ? L"portable FSR3 error: " : L"portable FSR3 warning: ",
                 message ? message : L"(no message)");
}

// The magic rules out a pointer to something else, and created is set as the last step of Create.
bool Valid(const ffxVkPortableUpscaleContext* context) {
    return context->magic == kUpscaleMagic && context->created;
}

// Frees what a context holds besides the core's own context.
void Release(ffxVkPortableUpscaleContext* context) {
    // The core's context has to be destroyed before this runs: its backend lives in the scratch
    // memory and its cached views refer to the shared images. After a failed creation some of
    // these entries are still empty.
    for (SharedImage& image : context->shared) {
        DestroySharedImage(context->device, image);
    }
    std::free(context->scratch);
    context->scratch = nullptr;
}

// A null image returns a default resource carrying just the name, and its null handle is how the
// core sees that an optional input is absent.
Resource Describe(const ffxVkPortableResource& r, const wchar_t* name) {
    Resource resource;
    resource.name = name;
    if (r.image == VK_NULL_HANDLE) {
        return resource;
    }
    resource.image = r.image;
    resource.format = static_cast<VkFormat>(r.format);
    resource.width = r.width;
    resource.height = r.height;
    resource.mip_levels = r.mip_levels;
    resource.array_layers = r.array_layers;
    resource.usage = r.usage;
    resource.sample_count = r.sample_count;
    resource.state = CoreState(r.state);
    // State index 0 means the image holds nothing yet. An index past the state table also maps to
    // Common but is not marked undefined.
    resource.undefined = r.state == 0;
    return resource;
}

// Arguments are checked before anything is allocated. After that, each failure undoes what was
// made so far, and *out remains null unless the whole creation succeeds.
int32_t Create(const ffxVkPortableDevice* device, const ffxVkPortableUpscaleCreateInfo* create_info,
               ffxVkPortableUpscaleContext** out) {
    if (out == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    *out = nullptr;
    if (device == nullptr || create_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // The size fields tell which version of a struct the caller was built with. Larger ones are
    // accepted, but just the part known here is read.
    if (device->size < sizeof(ffxVkPortableDevice) || create_info->size < sizeof(ffxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_SIZE;
    }
    if (device->physical_device == VK_NULL_HANDLE || device->device == VK_NULL_HANDLE ||
        device->get_device_proc_addr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (ffxVkPortableValidateUpscaleCreateInfo(create_info) != 0 || create_info->flags > 255) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    ffxVkPortableCapabilities caps{};
    caps.size = sizeof(caps);
    if (QueryCapabilities(device->physical_device, &caps) != FFX_VK_PORTABLE_OK || caps.upscaling != 1 ||
        device->version != 1) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    auto* context = new (std::nothrow) ffxVkPortableUpscaleContext;
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    // Copies are kept, so the caller's structs need not outlive this call. Their size fields are
    // reset to describe what was really copied.
    context->device = *device;
    context->device.size = sizeof(ffxVkPortableDevice);
    context->create_info = *create_info;
    context->create_info.size = sizeof(ffxVkPortableUpscaleCreateInfo);
    context->core = &ActiveCore();
    const Core& core = *context->core;
    const std::size_t scratch = core.ScratchSize();
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128, and
    // 128 stay 128. The max below turns a core that needs no scratch into a 32-byte request, so a
    // null result can mean just a failed allocation.
    context->scratch_size = (scratch + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
    context->scratch = std::aligned_alloc(kScratchAlignment, std::max(context->scratch_size, kScratchAlignment));
    if (context->scratch == nullptr) {
        delete context;
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }

    CreateDescription description;
    description.device.device = device->device;
    description.device.physical_device = device->physical_device;
    description.device.get_device_proc_addr = device->get_device_proc_addr;
    std::copy(std::begin(device->switches), std::end(device->switches), description.device.switches);
    const uint32_t flags = create_info->flags;
    // The low seven flag bits pass through unchanged. Debug checking has a bit of its own in the
    // core and is translated.
    description.flags = (flags & 0x7F) | ((flags & FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING) ? kCoreDebugChecking : 0);
    description.max_render_width = create_info->max_render_width;
    description.max_render_height = create_info->max_render_height;
    description.max_output_width = create_info->max_output_width;
    description.max_output_height = create_info->max_output_height;
    // Tied to the same flag as kCoreDebugChecking. The temporal core calls the callback without a
    // null test, so the two must be set together.
    description.message = (flags & FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING) ? PrintMessage : nullptr;
    description.scratch = context->scratch;
    description.scratch_size = context->scratch_size;

    CreateResult made;
    const CoreError error = core.Create(context->core_context, description, made);
    if (error != CoreError::Ok) {
        // Without backend_created there is no core context in the block, and Destroy would read
        // memory that was never set up.
        if (made.backend_created) {
            core.Destroy(context->core_context);
        }
        Release(context);
        delete context;
        return ResultOf(error);
    }
    for (std::size_t i = 0; i < kSharedResources; ++i) {
        // The core has to be created first, as it supplies the descriptions. If an image fails,
        // the core goes first and Release then frees the images already made.
        const int32_t result = CreateSharedImage(context->device, made.shared[i], kSharedNames[i], context->shared[i]);
        if (result != FFX_VK_PORTABLE_OK) {
            core.Destroy(context->core_context);
            Release(context);
            delete context;
            return result;
        }
    }
    context->created = true;
    *out = context;
    return FFX_VK_PORTABLE_OK;
}

// Records into the caller's command buffer and submits nothing. The arguments are checked against
// the creation info, translated into the core's description and handed over.
int32_t RecordDispatch(ffxVkPortableUpscaleContext* context, const ffxVkPortableUpscaleDispatchInfo* info) {
    if (context == nullptr || info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (info->size < sizeof(ffxVkPortableUpscaleDispatchInfo)) {
        return FFX_VK_PORTABLE_ERROR_SIZE;
    }
    if (!Valid(context) || ffxVkPortableValidateUpscaleDispatchInfo(&context->create_info, info) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    // Dispatches, memory queries and destruction of one context take turns, since a dispatch
    // changes the core's history state and dispatched_once.
    std::scoped_lock lock{context->mutex};
    DispatchDescription d;
    d.command_buffer = info->command_buffer;
    d.color = Describe(info->color, L"portable FSR3 color");
    d.depth = Describe(info->depth, L"portable FSR3 depth");
    d.motion_vectors = Describe(info->motion_vectors, L"portable FSR3 motion vectors");
    d.exposure = Describe(info->exposure, L"portable FSR3 exposure");
    d.reactive_mask = Describe(info->reactive_mask, L"portable FSR3 reactive mask");
    d.transparency_and_composition_mask =
        Describe(info->transparency_and_composition_mask, L"portable FSR3 transparency and composition mask");
    d.output = Describe(info->output, L"portable FSR3 output");
    for (std::size_t i = 0; i < kSharedResources; ++i) {
        d.shared[i] = context->shared[i].resource;
        d.shared[i].state = State::UnorderedAccess;
        // Until a dispatch succeeds the shared images have no layout, and the core must move them
        // out of UNDEFINED. From then on they are in the general layout, which UnorderedAccess
        // stands for in the temporal core.
        d.shared[i].undefined = !context->dispatched_once;
    }
    d.jitter_x = info->jitter_offset_x;
    d.jitter_y = info->jitter_offset_y;
    d.motion_vector_scale_x = info->motion_vector_scale_x;
    d.motion_vector_scale_y = info->motion_vector_scale_y;
    d.render_width = info->render_width;
    d.render_height = info->render_height;
    d.upscale_width = info->upscale_width;
    d.upscale_height = info->upscale_height;
    d.enable_sharpening = info->enable_sharpening != 0;
    d.sharpness = info->sharpness;
    d.frame_time_delta = info->frame_time_delta;
    d.pre_exposure = info->pre_exposure;
    d.reset = info->reset != 0;
    d.camera_near = info->camera_near;
    d.camera_far = info->camera_far;
    d.camera_fov_vertical = info->camera_fov_angle_vertical;
    d.view_space_to_meters = info->view_space_to_meters_factor;
    const CoreError error = context->core->Dispatch(context->core_context, d);
    // A failed dispatch leaves this unset, so the next one prepares the shared images again.
    if (error == CoreError::Ok) {
        context->dispatched_once = true;
    }
    return ResultOf(error);
}

// The caller's struct is written just on success, and its size field is left as it was.
int32_t GetMemoryUsage(ffxVkPortableUpscaleContext* context, ffxVkPortableMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (usage->size < sizeof(ffxVkPortableMemoryUsage)) {
        return FFX_VK_PORTABLE_ERROR_SIZE;
    }
    if (!Valid(context)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{context->mutex};
    Resource shared[kSharedResources];
    for (std::size_t i = 0; i < kSharedResources; ++i) {
        shared[i] = context->shared[i].resource;
    }
    MemoryUsage measured;
    const CoreError error = context->core->GetMemoryUsage(context->core_context, shared, measured);
    if (error == CoreError::Ok) {
        usage->total_bytes = measured.total_bytes;
        usage->aliasable_bytes = measured.aliasable_bytes;
    }
    return ResultOf(error);
}

// Null counts as success, as with free. Otherwise the context is gone on return even if the core
// reports an error, so the caller must not retry with the same pointer.
int32_t Destroy(ffxVkPortableUpscaleContext* context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (context->magic != kUpscaleMagic) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    CoreError error = CoreError::Ok;
    {
        // The inner scope ends the lock before the delete below; a mutex must not be destroyed
        // while it is held.
        std::scoped_lock lock{context->mutex};
        context->magic = 0;
        if (context->created) {
            // The core goes before Release, which frees the memory its backend lives in.
            error = context->core->Destroy(context->core_context);
            context->created = false;
        }
        Release(context);
    }
    delete context;
    return ResultOf(error);
}

} // namespace
} // namespace Vulkan::Fsr3

extern "C" int32_t ffxVkPortableUpscaleContextCreate(const ffxVkPortableDevice* device,
                                                     const ffxVkPortableUpscaleCreateInfo* create_info,
                                                     ffxVkPortableUpscaleContext** context) {
    return Vulkan::Fsr3::Create(device, create_info, context);
}

extern "C" int32_t ffxVkPortableUpscaleContextGetMemoryUsage(ffxVkPortableUpscaleContext* context,
                                                             ffxVkPortableMemoryUsage* usage) {
    return Vulkan::Fsr3::GetMemoryUsage(context, usage);
}

extern "C" int32_t ffxVkPortableUpscaleContextRecordDispatch(ffxVkPortableUpscaleContext* context,
                                                             const ffxVkPortableUpscaleDispatchInfo* dispatch_info) {
    return Vulkan::Fsr3::RecordDispatch(context, dispatch_info);
}

extern "C" int32_t ffxVkPortableUpscaleContextDestroy(ffxVkPortableUpscaleContext* context) {
    return Vulkan::Fsr3::Destroy(context);
}
