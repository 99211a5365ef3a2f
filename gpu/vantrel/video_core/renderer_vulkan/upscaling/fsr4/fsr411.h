// The FSR 4.1.1 replay: 29 compute passes captured from outside, loaded by
// reflection from an asset directory and recorded frame by frame into the
// owner's command buffer, on raw Vulkan handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vulkan/vulkan_core.h>

namespace Fsr411 {

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One frame's input. All four views must be in layout GENERAL when the work
// executes.
struct Frame {
    VkCommandBuffer cmdbuf = VK_NULL_HANDLE;
    Image color;
    Image depth;
    Image motion;
    Image output;
    uint32_t render_width = 0;
    uint32_t render_height = 0;
    bool second_model = false;
    float jitter_x = 0.0f;
    float jitter_y = 0.0f;
    float motion_scale_x = 1.0f;
    float motion_scale_y = 1.0f;
    float pre_exposure = 1.0f;
    float sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

class Upscaler {
public:
    Upscaler(VkPhysicalDevice physical_device, VkDevice device, std::string directory);
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    const std::string& Error() const;
    std::string Describe() const;
    bool Record(const Frame& frame);
    // Whether recording this frame would replace the passes and resources
    // that exist now (another variant or output size); false while none
    // exist or the sizes are refused.
    bool WouldReplace(const Frame& frame) const;

    struct Impl;
    // The loaded passes and resources, for inspection.
    const Impl& State() const { return *impl; }

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411
