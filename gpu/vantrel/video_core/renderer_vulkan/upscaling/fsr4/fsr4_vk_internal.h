// What the FSR 4 context's units share among themselves.
#pragma once

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_context.h"

namespace Vulkan::Fsr4 {

// The layout check of a shader slot; with a layout record it also fills it.
int32_t CheckShaderLayout(const FfxFsr4VkShader& shader, uint32_t slot, FfxFsr4ShaderLayout* layout);

// A buffer bound to the first memory type that has the properties: 0, -3
// for size 0, -2 when no type fits, or the failing VkResult.
int32_t CreateBuffer(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, uint64_t size,
                     VkBufferUsageFlags usage, VkMemoryPropertyFlags properties, VkBuffer& buffer,
                     VkDeviceMemory& memory, uint64_t& memory_size);

// Whether the memory of an internal buffer can be mapped.
bool HostVisible(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, VkBuffer buffer);

// A device-local two-dimensional image of one mip and layer with a view of
// all of it: 0, -2 when no type fits, or the failing VkResult.
int32_t CreateImage(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, uint32_t width,
                    uint32_t height, VkFormat format, VkImage& image, VkDeviceMemory& memory, VkImageView& view,
                    uint64_t& memory_size);

// One image memory barrier over the colour of mip 0, layer 0.
void ImageBarrier(VkCommandBuffer cmdbuf, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                  VkAccessFlags source_access, VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                  VkPipelineStageFlags destination_stage);

// The Vulkan format of a format code, or VK_FORMAT_UNDEFINED.
VkFormat FormatOfCode(uint32_t code);

// Destroys what an internal record owns; zeroes any record.
void DestroyResourceRecord(FfxFsr4VkContext& context, FfxFsr4VkResource& resource);
// Destroys an upload's staging objects and zeroes it.
void DestroyUpload(FfxFsr4VkContext& context, FfxFsr4VkUpload& upload);

// Builds the pipeline of one slot from the context's shader copy.
int32_t BuildPipeline(FfxFsr4VkContext& context, uint32_t slot, FfxFsr4Pipeline& record);
// Destroys what the record holds and zeroes it.
void DestroyPipelineRecord(FfxFsr4VkContext& context, FfxFsr4Pipeline& record);

// Backend operations of the pipelines.
int32_t CreateBackendContext(FfxFsr4BackendInterface* backend, uint32_t effect, const void* desc, uint32_t* out_id);
int32_t CreatePipeline(FfxFsr4BackendInterface* backend, const FfxFsr4PipelineBindingCounts* counts,
                       const FfxFsr4PassDescription* pass, const void* unused, FfxFsr4PipelineState* out);
int32_t DestroyPipeline(FfxFsr4BackendInterface* backend, FfxFsr4PipelineState* state);

// Backend operations of the resources and jobs.
int32_t DestroyBackendContext(FfxFsr4BackendInterface* backend, uint32_t effect_context);
int32_t CreateResource(FfxFsr4BackendInterface* backend, const FfxFsr4ResourceCreateDesc* desc, uint32_t effect_context,
                       uint32_t* out_id);
int32_t RegisterResource(FfxFsr4BackendInterface* backend, const FfxFsr4Resource* resource, uint32_t effect_context,
                         uint32_t* out_id);
FfxFsr4Resource GetResource(FfxFsr4BackendInterface* backend, uint32_t id);
FfxFsr4Resource GetResourceDescription(FfxFsr4BackendInterface* backend, uint32_t id);
int32_t DestroyResource(FfxFsr4BackendInterface* backend, uint32_t id);
int32_t MapResource(FfxFsr4BackendInterface* backend, uint32_t id, void** out);
int32_t UnmapResource(FfxFsr4BackendInterface* backend, uint32_t id);
int32_t StageConstantBufferData(FfxFsr4BackendInterface* backend, const void* data, uint32_t size,
                                FfxFsr4ConstantBlock* out);
int32_t ScheduleGpuJob(FfxFsr4BackendInterface* backend, const FfxFsr4GpuJob* job);
int32_t ExecuteGpuJobs(FfxFsr4BackendInterface* backend, VkCommandBuffer cmdbuf, uint32_t effect_context);
int32_t UnregisterResources(FfxFsr4BackendInterface* backend, VkCommandBuffer cmdbuf, uint32_t effect_context);

// Fills a compute job's descriptor set with the pipeline's writer: 0 or the
// operation's error.
int32_t WriteDescriptors(const FfxFsr4VkContext& context, const FfxFsr4Pipeline& pipeline, const FfxFsr4GpuJob& job,
                         VkDescriptorSet set);

// The context a backend record points at, or null.
inline FfxFsr4VkContext* ContextOf(FfxFsr4BackendInterface* backend) {
    return backend ? backend->context : nullptr;
}

// The record of an id below the count, or null.
inline const FfxFsr4VkResource* RecordOf(const FfxFsr4VkContext& context, uint32_t id) {
    return id < context.resource_count && id < FFX_FSR4_VK_MAX_RESOURCES ? &context.resources[id] : nullptr;
}

inline const FfxFsr4VkResource* ResourceOf(FfxFsr4BackendInterface* backend, uint32_t id) {
    const FfxFsr4VkContext* context = ContextOf(backend);
    return context ? RecordOf(*context, id) : nullptr;
}

} // namespace Vulkan::Fsr4
