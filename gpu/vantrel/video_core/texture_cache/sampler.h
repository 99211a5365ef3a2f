// One Vulkan sampler made from a guest sampler descriptor (S#), and the
// choices that go into it, worked out apart from the device so they can be
// checked alone.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

using BorderColorValue = std::array<float, 4>;

// What a sampler's state depends on besides the descriptor.
struct SamplerLimits {
    bool anisotropy_supported = false;
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_supported = false;
    s32 anisotropy_setting = 0; // the user's setting: 0, 2, 4, 8 or 16
};

struct SamplerParams {
    bool anisotropy_enable = false;
    float max_anisotropy = 1.0f;
    float mip_lod_bias = 0.0f;
    float min_lod = 0.0f;
    float max_lod = 0.0f;
    vk::Filter mag_filter{};
    vk::Filter min_filter{};
    vk::SamplerMipmapMode mipmap_mode{};
    std::array<vk::SamplerAddressMode, 3> address_modes{};
    bool compare_enable = false;
    vk::CompareOp compare_op{};
    vk::BorderColor border_color{};
    bool custom_border = false; // chain the colour below
    bool border_fallback = false; // custom asked for without device support
};

// 1, 2, 4, 8, 16 for the field values 0 to 4; a larger field value is taken
// as the largest ratio.
float AnisotropyRatio(u32 field);
// The signed 4.8 fixed-point LOD bias field as a float.
float DescriptorLodBias(u32 field);
SamplerParams MakeSamplerParams(const AmdGpu::Sampler& sampler, const SamplerLimits& limits, bool compare,
                                float lod_bias);
// The custom border colour the descriptor points at in the table; opaque
// black when the table is not readable.
BorderColorValue ReadBorderColor(AmdGpu::BorderColorBuffer border, u32 pointer);
// The cache key of a sampler. For a custom border colour the colour is part
// of it, since two tables give two samplers.
u64 SamplerKey(const AmdGpu::Sampler& sampler, bool compare, float lod_bias, const BorderColorValue* border);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border,
            bool compare, float lod_bias, const BorderColorValue* custom_border = nullptr);
    ~Sampler();
    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;

    vk::Sampler Handle() const { return *handle; }
    // Hands the Vulkan sampler over, for a destruction deferred until the
    // GPU no longer uses it.
    vk::UniqueSampler Release() { return std::move(handle); }

    u64 lru_id = 0;
    vk::UniqueSampler handle;
};

SamplerLimits DeviceSamplerLimits(const Vulkan::Instance& instance);

} // namespace VideoCore
