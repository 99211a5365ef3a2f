// The bindings of descriptor set 0 for one stage, in the order the back end
// numbers them: every buffer, then every image (a per-mip image takes one
// descriptor per level), then every sampler.
#pragma once

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

using SetLayoutBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// Descriptors an image binding takes: its level count when bound per mip
// level, else 1.
[[nodiscard]] u32 ImageDescriptorCount(const Shader::ImageResource& image, const Shader::Info& info);

// Appends the stage's bindings from `binding` on; returns the number after
// the last one.
u32 AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32 binding, SetLayoutBindings& out);

// The set layout over the bindings, for push descriptors when `push`; a
// failure stops the process, naming the pipeline kind.
[[nodiscard]] vk::UniqueDescriptorSetLayout CreateSetLayout(vk::Device device, const SetLayoutBindings& bindings,
                                                            bool push, const char* kind);

} // namespace Vulkan
