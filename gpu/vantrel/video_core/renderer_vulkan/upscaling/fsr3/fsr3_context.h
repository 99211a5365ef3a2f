// The upscale context as the layer keeps it, and its shared images.
#pragma once

#include <mutex>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_layer.h"

namespace Vulkan::Fsr3 {

constexpr uint64_t kUpscaleMagic = 0x46535233564B4354ull; // "TCKV3RSF"

struct SharedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Resource resource;
};

// Makes the image of one shared resource; answers a result code.
int32_t CreateSharedImage(const ffxVkPortableDevice& device, const SharedResourceDescription& description,
                          const wchar_t* name, SharedImage& image);
void DestroySharedImage(const ffxVkPortableDevice& device, SharedImage& image);
// Among the types a shared image allows (protected ones only when allowed),
// the first device-local one, else the first; -1 when none.
int32_t ChooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed, bool protected_allowed);

} // namespace Vulkan::Fsr3

struct ffxVkPortableUpscaleContext {
    uint64_t magic = Vulkan::Fsr3::kUpscaleMagic;
    ffxVkPortableDevice device{};
    ffxVkPortableUpscaleCreateInfo create_info{};
    void* scratch = nullptr;
    std::size_t scratch_size = 0;
    const Vulkan::Fsr3::Core* core = nullptr;
    alignas(16) unsigned char core_context[Vulkan::Fsr3::Core::kContextBytes];
    bool created = false;
    bool dispatched_once = false;
    Vulkan::Fsr3::SharedImage shared[Vulkan::Fsr3::kSharedResources];
    std::mutex mutex;
};
