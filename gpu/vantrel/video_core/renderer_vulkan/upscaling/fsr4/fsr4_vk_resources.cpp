// The FSR 4 context's resource table: the model's own buffers and images
// with their initial contents, the caller's registered resources, and the
// release of everything the backend context holds.
#include <cstring>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// Every buffer the context creates gets the full set, as the same buffer may be filled, uploaded
// to, copied from and bound to a pass as uniform or storage data. Vulkan fixes usage at creation,
// so it cannot be added later.
constexpr VkBufferUsageFlags kBufferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

FfxFsr4VkInstanceFunctions Functions() {
    FfxFsr4VkInstanceFunctions f{};
    ffxFsr4VkGetInstanceFunctions(&f);
    return f;
}

// Shared by created and registered images. Only kind 2 must give a height; for kind 1 a height of
// 0 is accepted, and both callers store it as 1.
bool ValidImage(uint32_t kind, uint32_t format, uint32_t width, uint32_t height) {
    return FormatOfCode(format) != VK_FORMAT_UNDEFINED && width != 0 && (kind != 2 || height != 0);
}

// Creates image, memory and view straight into the record and sets the kind last, so a record says
// it is an image only when all its handles exist.
int32_t CreateImageRecord(FfxFsr4VkContext& context, const FfxFsr4ResourceCreateDesc& desc,
                          FfxFsr4VkResource& record) {
    if (!ValidImage(desc.kind, desc.format, desc.width, desc.height)) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t height = desc.height ? desc.height : 1;
    const VkFormat format = FormatOfCode(desc.format);
    if (CreateImage(context, Functions(), desc.width, height, format, record.image, record.memory, record.view,
                    record.memory_size) != 0) {
        record = {};
        return FFX_FSR4_ERROR_BACKEND;
    }
    record.kind = 2;
    record.vk_format = format;
    record.width = desc.width;
    record.height = height;
    // A new image starts in UNDEFINED. TransitionImages sees this flag at the next execution,
    // moves the image to GENERAL and clears it.
    record.needs_initial_transition = 1;
    return 0;
}

// Copies a buffer's initial contents into a staging buffer whose GPU copy the
// next execution records.
int32_t StageUpload(FfxFsr4VkContext& context, const FfxFsr4ResourceCreateDesc& desc, uint32_t id) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Built in a local and added to the list only once it is complete, so a failure leaves neither
    // a half-made entry nor a changed count. The caller must have checked that the list has room.
    FfxFsr4VkUpload upload{};
    upload.resource_id = id;
    upload.size = desc.size;
    // Host-coherent memory makes the memcpy below visible to the device without an explicit flush.
    if (CreateBuffer(context, Functions(), desc.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                     upload.staging_buffer, upload.staging_memory, upload.staging_memory_size) != 0) {
        return FFX_FSR4_ERROR_BACKEND;
    }
    void* mapped = nullptr;
    if (d.vkMapMemory(context.device, upload.staging_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        // Frees the staging buffer and its memory, which nothing else refers to yet.
        DestroyUpload(context, upload);
        return FFX_FSR4_ERROR_BACKEND;
    }
    std::memcpy(mapped, desc.data, desc.size);
    d.vkUnmapMemory(context.device, upload.staging_memory);
    context.uploads[context.upload_count++] = upload;
    return 0;
}

// Creates a device-local buffer and, if initial data is given, a staging upload for it. The data
// reaches the buffer only when the next execution records the copy, so reads before that do not
// see it.
int32_t CreateBufferRecord(FfxFsr4VkContext& context, const FfxFsr4ResourceCreateDesc& desc, uint32_t id,
                           FfxFsr4VkResource& record) {
    uint64_t size = desc.size;
    if (size != 0) {
        // Checked before anything is created, because StageUpload appends without a check of its
        // own.
        if (desc.data && context.upload_count >= FFX_FSR4_VK_MAX_UPLOADS) {
            return FFX_FSR4_ERROR_OUT_OF_SPACE;
        }
    } else {
        // With a size of 0 nothing says how many bytes of data to read, so the request is refused.
        if (desc.data) {
            return FFX_FSR4_ERROR_INVALID_SIZE;
        }
        // Without a size the buffer gets four bytes per unit of width, so width 10 gives 40 bytes.
        // A width of 0 still gives 4, since Vulkan does not allow empty buffers.
        size = desc.width ? uint64_t{4} * desc.width : 4;
    }
    if (CreateBuffer(context, Functions(), size, kBufferUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, record.buffer,
                     record.memory, record.memory_size) != 0) {
        record = {};
        return FFX_FSR4_ERROR_BACKEND;
    }
    record.kind = 1;
    record.size = size;
    if (desc.data) {
        const int32_t staged = StageUpload(context, desc, id);
        if (staged != 0) {
            // Append only blanks a failed record and frees nothing, so the buffer and its memory
            // must be released here.
            DestroyResourceRecord(context, record);
            return staged;
        }
    }
    return 0;
}

// Fills a record for a caller's image. The handle is an image view, which alone reveals neither
// its image nor its layout, so both come from the matching entry in external_images. That list
// must be filled in before the image is registered.
int32_t RegisterImage(FfxFsr4VkContext& context, const FfxFsr4Resource& resource, FfxFsr4VkResource& record) {
    if (!ValidImage(resource.kind, resource.format, resource.width, resource.height)) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const auto view = reinterpret_cast<VkImageView>(resource.handle);
    const FfxFsr4VkExternalImageState* entry = nullptr;
    for (uint32_t i = 0; i < context.external_count && i < FFX_FSR4_VK_MAX_EXTERNAL_IMAGES; ++i) {
        if (context.external_images[i].view == view) {
            entry = &context.external_images[i];
            break;
        }
    }
    // Without an entry the current layout is unknown and no correct barrier could be recorded, so
    // the view is refused.
    if (!entry) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    record.kind = 2;
    record.view = view;
    record.image = entry->image;
    record.vk_format = FormatOfCode(resource.format);
    record.width = resource.width;
    record.height = resource.height ? resource.height : 1;
    record.state = resource.state;
    record.layout = entry->layout;
    record.stage = entry->stage;
    record.access = entry->access;
    // The final state is kept apart from the current one, because TransitionImages overwrites the
    // current one and UnregisterResources needs both.
    record.final_layout = entry->final_layout;
    record.final_stage = entry->final_stage;
    record.final_access = entry->final_access;
    record.state_valid = 1;
    return 0;
}

// The internal buffer an id names, with its memory, or null.
const FfxFsr4VkResource* MappableBuffer(const FfxFsr4VkContext* context, uint32_t id) {
    const FfxFsr4VkResource* record = RecordOf(*context, id);
    // The memory test is what shuts out registered buffers: their records carry the caller's
    // buffer handle but no memory, as that belongs to the caller.
    return record && record->kind == 1 && record->memory ? record : nullptr;
}

// Fills the next record; a failure leaves it empty and the count as it was.
template <typename Fill>
int32_t Append(FfxFsr4VkContext& context, bool external, uint32_t* out_id, Fill&& fill) {
    if (context.resource_count >= FFX_FSR4_VK_MAX_RESOURCES) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    // The id is the record's index. DestroyResource does not lower the count, so a slot it empties
    // is not handed out again by the next call.
    const uint32_t id = context.resource_count;
    FfxFsr4VkResource& record = context.resources[id];
    record = {};
    record.external = external ? 1 : 0;
    const int32_t result = fill(record, id);
    if (result != 0) {
        record = {};
        return result;
    }
    *out_id = id;
    // Raised only after fill has succeeded, so the loops over the table never meet a half-filled
    // record.
    ++context.resource_count;
    return 0;
}

} // namespace

// Translates the interface's format codes. VK_FORMAT_UNDEFINED is the answer for an unsupported
// code, and ValidImage relies on it to refuse the image before Vulkan is asked to create it.
VkFormat FormatOfCode(uint32_t code) {
    switch (code) {
    case FFX_FSR4_FORMAT_R32G32B32A32_SFLOAT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case FFX_FSR4_FORMAT_R8_UINT:
        return VK_FORMAT_R8_UINT;
    case FFX_FSR4_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case FFX_FSR4_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case FFX_FSR4_FORMAT_B10G11R11_UFLOAT:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case FFX_FSR4_FORMAT_R16G16_SFLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case FFX_FSR4_FORMAT_R16G16_UINT:
        return VK_FORMAT_R16G16_UINT;
    case FFX_FSR4_FORMAT_R16_SFLOAT:
        return VK_FORMAT_R16_SFLOAT;
    case FFX_FSR4_FORMAT_R8_UNORM:
        return VK_FORMAT_R8_UNORM;
    case FFX_FSR4_FORMAT_R32_SFLOAT:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Frees what the context owns and blanks the record. For an external record only the entry is
// dropped, since its handles belong to the caller. Vulkan requires that the GPU no longer uses the
// objects, and nothing here waits for that.
void DestroyResourceRecord(FfxFsr4VkContext& context, FfxFsr4VkResource& resource) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (!resource.external) {
        // Each handle is tested because a record holds either a buffer or an image with its view.
        // The view goes before its image, and the memory goes after the objects bound to it.
        if (resource.buffer) {
            d.vkDestroyBuffer(context.device, resource.buffer, context.allocator);
        }
        if (resource.view) {
            d.vkDestroyImageView(context.device, resource.view, context.allocator);
        }
        if (resource.image) {
            d.vkDestroyImage(context.device, resource.image, context.allocator);
        }
        if (resource.memory) {
            d.vkFreeMemory(context.device, resource.memory, context.allocator);
        }
    }
    resource = {};
}

// Accepts an entry with either handle missing and blanks it afterwards, so destroying the same
// entry twice does no harm. A recorded upload may go only when the GPU has finished the copy.
void DestroyUpload(FfxFsr4VkContext& context, FfxFsr4VkUpload& upload) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (upload.staging_buffer) {
        d.vkDestroyBuffer(context.device, upload.staging_buffer, context.allocator);
    }
    if (upload.staging_memory) {
        d.vkFreeMemory(context.device, upload.staging_memory, context.allocator);
    }
    upload = {};
}

// Creates one of the context's own resources. The id is preset to FFX_FSR4_NO_RESOURCE, so after a
// failure the caller holds no stale id that might name another record.
int32_t CreateResource(FfxFsr4BackendInterface* backend, const FfxFsr4ResourceCreateDesc* desc, uint32_t,
                       uint32_t* out_id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !desc || !out_id) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out_id = FFX_FSR4_NO_RESOURCE;
    return Append(*context, false, out_id, [&](FfxFsr4VkResource& record, uint32_t id) {
        // The kinds of a description differ from those of a record: here 0 is a buffer and 1 or 2
        // an image, while a record uses 1 for a buffer, 2 for an image and 0 for empty.
        if (desc->kind == 1 || desc->kind == 2) {
            return CreateImageRecord(*context, *desc, record);
        }
        return desc->kind == 0 ? CreateBufferRecord(*context, *desc, id, record) : FFX_FSR4_ERROR_UNKNOWN_KIND;
    });
}

// Adds a caller's resource to the table for the current frame without taking ownership.
// UnregisterResources removes the record again, so the returned id is not valid after that call.
int32_t RegisterResource(FfxFsr4BackendInterface* backend, const FfxFsr4Resource* resource, uint32_t,
                         uint32_t* out_id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !out_id) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out_id = FFX_FSR4_NO_RESOURCE;
    // A missing resource is no error: the call succeeds with FFX_FSR4_NO_RESOURCE, and no record
    // is used up.
    if (!resource || resource->handle == 0) {
        return 0;
    }
    return Append(*context, true, out_id, [&](FfxFsr4VkResource& record, uint32_t) {
        if (resource->kind == 1 || resource->kind == 2) {
            return RegisterImage(*context, *resource, record);
        }
        if (resource->kind != 0) {
            return FFX_FSR4_ERROR_UNKNOWN_KIND;
        }
        // For a buffer the width is its size in bytes, which ValidCopy later checks copies
        // against, so it must not be 0.
        if (resource->width == 0) {
            return FFX_FSR4_ERROR_INVALID_SIZE;
        }
        record.kind = 1;
        record.buffer = reinterpret_cast<VkBuffer>(resource->handle);
        record.size = resource->width;
        return 0;
    });
}

// Gives back the native handle behind an id. For an image this is the view, the same kind of
// handle RegisterResource takes. An unknown or emptied id gives a handle of 0, and the other
// fields keep their defaults.
FfxFsr4Resource GetResource(FfxFsr4BackendInterface* backend, uint32_t id) {
    FfxFsr4Resource out{};
    const FfxFsr4VkResource* record = ResourceOf(backend, id);
    if (record && record->kind == 2) {
        out.handle = reinterpret_cast<uint64_t>(record->view);
    } else if (record && record->kind == 1) {
        out.handle = reinterpret_cast<uint64_t>(record->buffer);
    }
    return out;
}

// Describes a resource by kind and extent. An image always comes back as kind 2, even if it was
// created as kind 1, because the record does not keep the difference.
FfxFsr4Resource GetResourceDescription(FfxFsr4BackendInterface* backend, uint32_t id) {
    FfxFsr4Resource out{};
    const FfxFsr4VkResource* record = ResourceOf(backend, id);
    if (!record || record->kind == 0) {
        return out;
    }
    if (record->kind == 2) {
        out.kind = 2;
        out.width = record->width;
        out.height = record->height;
    } else {
        // Kind stays 0, which means a buffer in this interface, and the width carries the byte
        // size, as it does in RegisterResource.
        out.width = static_cast<uint32_t>(record->size);
        out.height = 1;
    }
    out.depth = 1;
    out.mip_count = 1;
    return out;
}

// Empties the record in place instead of closing the gap, so the ids of all other resources stay
// valid. Destroying an id whose record is already empty succeeds.
int32_t DestroyResource(FfxFsr4BackendInterface* backend, uint32_t id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    if (id >= context->resource_count || id >= FFX_FSR4_VK_MAX_RESOURCES) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    DestroyResourceRecord(*context, context->resources[id]);
    // A copy into the buffer that is not recorded yet never will be, and
    // would fail every later execution.
    for (uint32_t i = 0; i < context->upload_count && i < FFX_FSR4_VK_MAX_UPLOADS;) {
        FfxFsr4VkUpload& upload = context->uploads[i];
        // A recorded upload is left alone, because the GPU may still have to read its staging
        // buffer.
        if (upload.recorded || upload.resource_id != id) {
            ++i;
            continue;
        }
        DestroyUpload(*context, upload);
        // Fills the gap with the last entry, and i is not advanced, so the moved entry is tested
        // too. Removing A from A, B, C leaves C, B with a count of 2, and C is looked at next.
        upload = context->uploads[--context->upload_count];
        context->uploads[context->upload_count] = {};
    }
    return 0;
}

// Maps the whole memory of one of the context's own buffers. Images and registered buffers are
// refused, and out is null after every failure past the argument check. Pair each success with
// UnmapResource, as Vulkan does not allow memory to be mapped twice at once.
int32_t MapResource(FfxFsr4BackendInterface* backend, uint32_t id, void** out) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !out) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out = nullptr;
    const FfxFsr4VkResource* record = MappableBuffer(context, id);
    if (!record) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // Device-local memory need not be visible to the host; mapping such
    // memory is not a failure Vulkan reports but undefined behaviour.
    if (!HostVisible(*context, Functions(), record->buffer)) {
        return FFX_FSR4_ERROR_BACKEND;
    }
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkMapMemory(context->device, record->memory, 0, VK_WHOLE_SIZE, 0, out) !=
        VK_SUCCESS) {
        *out = nullptr;
        return FFX_FSR4_ERROR_BACKEND;
    }
    return 0;
}

// Checks only that the id names a buffer with memory, not that it is mapped, so the caller must
// have had a successful MapResource for it.
int32_t UnmapResource(FfxFsr4BackendInterface* backend, uint32_t id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    const FfxFsr4VkResource* record = MappableBuffer(context, id);
    if (!record) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkUnmapMemory(context->device, record->memory);
    return 0;
}

// Empties the context: pipelines, resources, uploads, jobs and frame slots. The wait at the start
// is what permits this, since the destroy functions it calls do not check whether the GPU still
// uses an object.
int32_t DestroyBackendContext(FfxFsr4BackendInterface* backend, uint32_t) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // If the wait fails, the GPU may still be using the objects, so none are destroyed and only
    // the queued jobs are dropped.
    if (d.vkDeviceWaitIdle(context->device) != VK_SUCCESS) {
        context->job_count = 0;
        return FFX_FSR4_ERROR_BACKEND;
    }
    for (FfxFsr4Pipeline& pipeline : context->pipelines) {
        DestroyPipelineRecord(*context, pipeline);
    }
    for (uint32_t i = 0; i < context->resource_count && i < FFX_FSR4_VK_MAX_RESOURCES; ++i) {
        DestroyResourceRecord(*context, context->resources[i]);
    }
    context->resource_count = 0;
    for (uint32_t i = 0; i < context->upload_count && i < FFX_FSR4_VK_MAX_UPLOADS; ++i) {
        DestroyUpload(*context, context->uploads[i]);
    }
    context->upload_count = 0;
    context->job_count = 0;
    // The pools are reset, not destroyed. That returns all descriptor sets RecordDispatch
    // allocated from them and leaves the pools usable.
    for (const VkDescriptorPool pool : context->descriptor_pools) {
        if (!pool || d.vkResetDescriptorPool(context->device, pool, 0) != VK_SUCCESS) {
            return FFX_FSR4_ERROR_BACKEND;
        }
    }
    // No frame is open from here on, so StageConstantBufferData and ExecuteGpuJobs refuse to work
    // until a slot is opened again.
    context->current_slot = -1;
    for (FfxFsr4VkFrameSlot& slot : context->slots) {
        slot = {};
    }
    return 0;
}

} // namespace Vulkan::Fsr4
