/*
 * Turns one stage's resource lists into descriptor bindings and creates the set layout from them.
 * AppendStageBindings returns the next free number, so passing that number on to the next stage
 * keeps the stages' bindings apart in one list, which CreateSetLayout then takes whole.
 */
#include "common/assert.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_set_layout.h"

namespace Vulkan {

u32 ImageDescriptorCount(const Shader::ImageResource& image, const Shader::Info& info) {
    if (image.mip_storage != Shader::MipStorage::Dynamic) {
        return 1;
    }
    // Both ends of the level range count: base level 2 and last level 5 give 4 descriptors.
    const AmdGpu::Image sharp = image.GetSharp(info);
    return u32(sharp.last_level) - u32(sharp.base_level) + 1;
}

u32 AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32 binding, SetLayoutBindings& out) {
    for (std::size_t i = 0; i < info.buffers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eStorageBuffer, 1, stage});
    }
    for (const Shader::ImageResource& image : info.images) {
        const u32 count = ImageDescriptorCount(image, info);
        // Written or atomically accessed images are storage images.
        const bool storage = image.is_written || image.is_atomic;
        out.push_back(
            {binding, storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage, count, stage});
        // Numbers advance by descriptors, not by bindings: an image with 4 descriptors at binding
        // 3 puts the next resource at 7.
        binding += count;
    }
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eSampler, 1, stage});
    }
    return binding;
}

vk::UniqueDescriptorSetLayout CreateSetLayout(vk::Device device, const SetLayoutBindings& bindings, bool push,
                                              const char* kind) {
    const vk::DescriptorSetLayoutCreateInfo info{
        push ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR : vk::DescriptorSetLayoutCreateFlags{},
        u32(bindings.size()), bindings.data()};
    auto [result, layout] = device.createDescriptorSetLayoutUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create {} descriptor set layout: {}", kind,
               vk::to_string(result));
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied.
    return std::move(layout);
}

} // namespace Vulkan
