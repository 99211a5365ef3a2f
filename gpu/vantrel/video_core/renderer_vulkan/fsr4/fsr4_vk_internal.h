// What the FSR 4 context's units share among themselves.
#pragma once

#include "video_core/renderer_vulkan/fsr4/fsr4_vk_context.h"

namespace Vulkan::Fsr4 {

// The layout check of a shader slot; with a layout record it also fills it.
int32_t CheckShaderLayout(const FfxFsr4VkShader& shader, uint32_t slot, FfxFsr4ShaderLayout* layout);

// A buffer bound to the first memory type that has the properties: 0, -3
// for size 0, -2 when no type fits, or the failing VkResult.
int32_t CreateBuffer(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, uint64_t size,
                     VkBufferUsageFlags usage, VkMemoryPropertyFlags properties, VkBuffer& buffer,
                     VkDeviceMemory& memory, uint64_t& memory_size);

// Builds the pipeline of one slot from the context's shader copy.
int32_t BuildPipeline(FfxFsr4VkContext& context, uint32_t slot, FfxFsr4Pipeline& record);
// Destroys what the record holds and zeroes it.
void DestroyPipelineRecord(FfxFsr4VkContext& context, FfxFsr4Pipeline& record);

// Backend operations of the pipelines.
int32_t CreateBackendContext(FfxFsr4BackendInterface* backend, uint32_t effect, const void* desc, uint32_t* out_id);
int32_t CreatePipeline(FfxFsr4BackendInterface* backend, const FfxFsr4PipelineBindingCounts* counts,
                       const FfxFsr4PassDescription* pass, const void* unused, FfxFsr4PipelineState* out);
int32_t DestroyPipeline(FfxFsr4BackendInterface* backend, FfxFsr4PipelineState* state);

// The context a backend record points at, or null.
inline FfxFsr4VkContext* ContextOf(FfxFsr4BackendInterface* backend) {
    return backend ? backend->context : nullptr;
}

} // namespace Vulkan::Fsr4
