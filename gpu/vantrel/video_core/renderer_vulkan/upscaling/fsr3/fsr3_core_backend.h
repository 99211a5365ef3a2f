// What the layer's own cores share: the device functions they record and
// make objects with, loaded through the caller's device, and the mapping of
// Vulkan results to the core's errors.
#pragma once

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core.h"

namespace Vulkan::Fsr3 {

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
    X(vkCreateImage)                                                                                                 \
    X(vkDestroyImage)                                                                                                \
    X(vkAllocateMemory)                                                                                              \
    X(vkFreeMemory)                                                                                                  \
    X(vkBindImageMemory)                                                                                             \
    X(vkCreateImageView)                                                                                             \
    X(vkDestroyImageView)                                                                                            \
    X(vkGetImageMemoryRequirements)                                                                                  \
    X(vkCmdPipelineBarrier)                                                                                          \
    X(vkCmdClearColorImage)                                                                                          \
    X(vkCmdBindPipeline)                                                                                             \
    X(vkCmdPushConstants)                                                                                            \
    X(vkCmdDispatch)                                                                                                 \
    X(vkCmdPushDescriptorSetKHR)

struct Backend {
#define KW_FSR3_MEMBER(name) PFN_##name name = nullptr;
    KW_FSR3_FUNCTIONS(KW_FSR3_MEMBER)
#undef KW_FSR3_MEMBER

    // False when the device lacks any of them.
    bool Load(const DeviceContext& device) {
        bool complete = true;
#define KW_FSR3_LOAD(name)                                                                                           \
    name = reinterpret_cast<PFN_##name>(device.get_device_proc_addr(device.device, #name));                          \
    complete = complete && name != nullptr;
        KW_FSR3_FUNCTIONS(KW_FSR3_LOAD)
#undef KW_FSR3_LOAD
        return complete;
    }
};
#undef KW_FSR3_FUNCTIONS

// Barriers against the caller's work, whose accesses a core cannot know.
inline constexpr VkAccessFlags kAnyAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

inline CoreError Check(VkResult result) {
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

// A compute pipeline of one embedded module.
CoreError CreateComputePipeline(const Backend& b, VkDevice device, const uint32_t* code, std::size_t bytes,
                                VkPipelineLayout layout, VkPipeline& pipeline);

// What a core's compute passes share: a clamping sampler and one pushed
// descriptor set with push constants.
struct PassObjects {
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

// Bindings 0 to count - 1 of `types`, visible to compute.
CoreError CreatePassObjects(const Backend& b, VkDevice device, VkFilter filter, const VkDescriptorType* types,
                            uint32_t count, uint32_t push_bytes, PassObjects& objects);
// Also takes objects half made, and a backend whose loading stopped short.
void DestroyPassObjects(const Backend& b, VkDevice device, PassObjects& objects);

// The checks every core makes of a create description before it builds.
CoreError CheckCreateDescription(const void* context, const CreateDescription& d, std::size_t scratch_bytes);

// What every core's debug checking notices that the layer's validation lets
// pass: a jitter beyond one render pixel.
void CheckJitter(MessageCallback message, const DispatchDescription& d);

// The shared images both cores ask for: dilated depth, dilated motion and
// reconstructed previous depth at the largest render size.
void DescribeSharedImages(const CreateDescription& d, CreateResult& result);

// The memory the shared images take.
uint64_t SharedImageBytes(const Backend& b, VkDevice device, const Resource (&shared)[kSharedResources]);

} // namespace Vulkan::Fsr3
