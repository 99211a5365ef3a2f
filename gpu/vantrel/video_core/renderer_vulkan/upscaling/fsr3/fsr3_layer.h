// The layer's own pieces shared by its units: the capability query behind
// its seam, the resource check, the state table and the result mapping.
#pragma once

#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core.h"

namespace Vulkan::Fsr3 {

// Fills a capability record for a physical device; answers as
// ffxVkPortableQueryDeviceCapabilities.
using CapabilityQuery = int32_t (*)(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* capabilities);

// The query that context creation asks; null restores the device's own.
// Returns the previous one.
CapabilityQuery SetCapabilityQuery(CapabilityQuery query);
int32_t QueryCapabilities(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* capabilities);
// The device's own answer.
int32_t QueryDeviceCapabilities(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* capabilities);
// Offsets 84, 88 and 92 from the other fields and the device's
// shaderStorageImageWriteWithoutFormat.
void DeriveSupport(ffxVkPortableCapabilities& capabilities, bool storage_write_without_format);

// The issues of one resource against a required size and usage bits.
uint64_t CheckResource(const ffxVkPortableResource& resource, uint32_t width, uint32_t height, uint32_t usage);

// The core's state for a resource's state index.
uint32_t CoreState(uint32_t state_index);

int32_t ResultOf(CoreError error);

// The Vulkan format of a shared surface format, or VK_FORMAT_UNDEFINED.
VkFormat SurfaceFormat(uint32_t surface_format);

} // namespace Vulkan::Fsr3
