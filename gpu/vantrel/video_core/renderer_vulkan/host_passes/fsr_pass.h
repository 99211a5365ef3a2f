// The sharpening and upscaling pass that frame preparation runs before the
// post-processing pass. Render hands back the view to post-process; this
// form runs no pass and hands back its input.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

struct VmaAllocator_T;

namespace Vulkan::HostPasses {

class FsrPass {
public:
    struct Settings {
        // Upscale when the output is larger (settings key fsr1).
        bool enable = true;
        // Sharpen (settings key rcas).
        bool use_rcas = true;
        // Sharpening strength in stops: 0 strongest, each unit halves it.
        f32 rcas_attenuation = 0.25f;
    };

    // Once, with the frame pool's size.
    void Create(vk::Device device, VmaAllocator_T* allocator, u32 num_images);
    // `input` is in the shader-read-only layout; `hdr` is the frame's HDR
    // state. Returns the view to sample next.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    u32 NumImages() const { return num_images; }

private:
    vk::Device device{};
    u32 num_images = 0;
};

} // namespace Vulkan::HostPasses
