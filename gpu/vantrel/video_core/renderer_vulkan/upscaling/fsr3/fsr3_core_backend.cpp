// The pieces the layer's own cores build alike.
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_backend.h"

#include <cmath>

namespace Vulkan::Fsr3 {

// Gives a core the parts around its own shaders: creation checks, the sampler and layouts of its
// passes, compute pipelines, and the shared images' descriptions and memory total. Vulkan results
// go through Check, so callers see only CoreError values. CreateComputePipeline needs a pipeline
// layout, which CreatePassObjects can supply. Nothing is kept here between calls: handles live in
// the caller's objects, and DestroyPassObjects takes them back.
CoreError CreateComputePipeline(const Backend& b, VkDevice device, const uint32_t* code, std::size_t bytes,
                                VkPipelineLayout layout, VkPipeline& pipeline) {
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = bytes;
    module_info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    if (const CoreError e = Check(b.vkCreateShaderModule(device, &module_info, nullptr, &module));
        e != CoreError::Ok) {
        return e;
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    const VkResult result = b.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The module is needed only while the pipeline is being made, so it goes before the result is
    // looked at and a failed creation leaves none behind.
    b.vkDestroyShaderModule(device, module, nullptr);
    return Check(result);
}

// Each handle is stored in `objects` as soon as it is made and is not undone here on failure.
// After an error the caller still has to pass `objects` to DestroyPassObjects.
CoreError CreatePassObjects(const Backend& b, VkDevice device, VkFilter filter, const VkDescriptorType* types,
                            uint32_t count, uint32_t push_bytes, PassObjects& objects) {
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = filter;
    sampler.minFilter = filter;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (const CoreError e = Check(b.vkCreateSampler(device, &sampler, nullptr, &objects.sampler));
        e != CoreError::Ok) {
        return e;
    }
    constexpr uint32_t kMostBindings = 16;
    // The binding array is fixed, so 16 types fill it and 17 are refused. The sampler already
    // exists by then and stays in `objects`.
    if (count > kMostBindings) {
        return CoreError::InvalidArgument;
    }
    VkDescriptorSetLayoutBinding bindings[kMostBindings];
    for (uint32_t i = 0; i < count; ++i) {
        // The binding number is the index in `types`, so the order of that array must match the
        // bindings the shader declares.
        bindings[i] = {i, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With push descriptors the bindings are recorded straight into the command buffer, so no pool
    // or set has to outlive a pending dispatch.
    set.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set.bindingCount = count;
    set.pBindings = bindings;
    if (const CoreError e = Check(b.vkCreateDescriptorSetLayout(device, &set, nullptr, &objects.set_layout));
        e != CoreError::Ok) {
        return e;
    }
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &objects.set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &range;
    return Check(b.vkCreatePipelineLayout(device, &layout, nullptr, &objects.layout));
}

// Both handle and function are tested, as a backend that failed to load may hold null pointers.
// The reset at the end makes a second call harmless.
void DestroyPassObjects(const Backend& b, VkDevice device, PassObjects& objects) {
    if (objects.layout && b.vkDestroyPipelineLayout) {
        b.vkDestroyPipelineLayout(device, objects.layout, nullptr);
    }
    if (objects.set_layout && b.vkDestroyDescriptorSetLayout) {
        b.vkDestroyDescriptorSetLayout(device, objects.set_layout, nullptr);
    }
    if (objects.sampler && b.vkDestroySampler) {
        b.vkDestroySampler(device, objects.sampler, nullptr);
    }
    objects = {};
}

CoreError CheckCreateDescription(const void* context, const CreateDescription& d, std::size_t scratch_bytes) {
    // A scratch block that is too small is also answered as InvalidPointer, not InvalidSize.
    if (context == nullptr || d.scratch == nullptr || d.scratch_size < scratch_bytes) {
        return CoreError::InvalidPointer;
    }
    if (d.device.device == VK_NULL_HANDLE || d.device.get_device_proc_addr == nullptr) {
        return CoreError::NullDevice;
    }
    if ((d.flags & kCoreDebugChecking) && d.message == nullptr) {
        return CoreError::InvalidArgument;
    }
    return CoreError::Ok;
}

void CheckJitter(MessageCallback message, const DispatchDescription& d) {
    // The sign does not matter: -1.2 warns, while exactly 1.0 passes. It only warns, and `message`
    // is called untested, so it must not be null.
    if (std::abs(d.jitter_x) > 1.0f || std::abs(d.jitter_y) > 1.0f) {
        message(kMessageWarning, L"jitter offset beyond one render pixel");
    }
}

void DescribeSharedImages(const CreateDescription& d, CreateResult& result) {
    const uint32_t w = d.max_render_width, h = d.max_render_height;
    // The index is the contract: DispatchDescription::shared expects the same order. Fields not
    // given keep their defaults: one layer, one mip, no render target, UnorderedAccess.
    result.shared[0] = {Surface::R32Float, w, h};
    result.shared[1] = {Surface::R16G16Float, w, h};
    result.shared[2] = {Surface::R32Uint, w, h};
}

uint64_t SharedImageBytes(const Backend& b, VkDevice device, const Resource (&shared)[kSharedResources]) {
    uint64_t bytes = 0;
    for (const Resource& r : shared) {
        if (r.image != VK_NULL_HANDLE) {
            VkMemoryRequirements needs{};
            b.vkGetImageMemoryRequirements(device, r.image, &needs);
            // This is the size the driver asks for, which can exceed width times height times
            // texel size. Absent images add nothing.
            bytes += needs.size;
        }
    }
    return bytes;
}

} // namespace Vulkan::Fsr3
