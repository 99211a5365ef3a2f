/*
 * Turns a guest sampler descriptor into a Vulkan sampler. MakeSamplerParams settles filters,
 * anisotropy, LOD range and border handling from the descriptor and a set of limits, without
 * touching the device. The constructor feeds it the device's limits, fetches a border colour only
 * if the result asks for a custom one, and creates the sampler. SamplerKey hashes the descriptor,
 * compare flag, bias and optional border colour, which the constructor also takes.
 */
#include "video_core/texture_cache/sampler.h"

#include <csetjmp>
#include <cstring>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guarded_access.h"
#include "kw_settings.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VideoCore {
namespace {

constexpr BorderColorValue kOpaqueBlack{0.0f, 0.0f, 0.0f, 1.0f};

bool IsAnisoFilter(u32 filter) {
    return filter == static_cast<u32>(AmdGpu::Filter::AnisoPoint) ||
           filter == static_cast<u32>(AmdGpu::Filter::AnisoLinear);
}

// Folds one value into a running key. For a given k, different values give different results, and
// since k is shifted back in, the order of the calls matters.
u64 Mix(u64 k, u64 value) {
    return k ^ ((k << 12) + (k >> 4) + 0x9E3779B9ull + value);
}

} // namespace

float AnisotropyRatio(u32 field) {
    return static_cast<float>(1u << std::min(field, 4u));
}

float DescriptorLodBias(u32 field) {
    // Bit 13 is the sign: shifting up by 18 and arithmetically back down extends it. 0x0180 is 384
    // and gives 1.5; 0x3F00 becomes -256 and gives -1.0.
    const s32 value = static_cast<s32>(field << 18) >> 18;
    return static_cast<float>(value) / 256.0f;
}

SamplerParams MakeSamplerParams(const AmdGpu::Sampler& sampler, const SamplerLimits& limits, bool compare,
                                float lod_bias) {
    SamplerParams p{};
    const bool aniso_filter = IsAnisoFilter(sampler.xy_mag_filter) || IsAnisoFilter(sampler.xy_min_filter);
    const float ratio = AnisotropyRatio(sampler.max_aniso);
    // The user's setting applies only to samplers that blend texels and use mips. Depth
    // comparison, point minification and samplers without a mip filter keep what the descriptor
    // asks for.
    const bool forced = limits.anisotropy_setting > 1 && !compare &&
                        sampler.xy_min_filter != static_cast<u32>(AmdGpu::Filter::Point) &&
                        sampler.mip_filter != static_cast<u32>(AmdGpu::MipFilter::None);
    if (forced) {
        p.anisotropy_enable = limits.anisotropy_supported;
        // The setting can raise the descriptor's ratio but not lower it: setting 8 with an
        // anisotropic ratio of 16 stays 16, and setting 16 with ratio 4 becomes 16. The ratio
        // field counts only with an anisotropic filter. The device limit caps the result.
        p.max_anisotropy = std::min(limits.max_anisotropy,
                                    std::max(static_cast<float>(limits.anisotropy_setting), aniso_filter ? ratio : 1.0f));
    } else if (aniso_filter && limits.anisotropy_supported) {
        p.anisotropy_enable = true;
        p.max_anisotropy = std::min(limits.max_anisotropy, ratio);
    }
    // The forced branch fills in a ratio even if the device has no anisotropy, so it is put back
    // to 1 here.
    if (!p.anisotropy_enable) {
        p.max_anisotropy = 1.0f;
    }
    const auto type = static_cast<AmdGpu::BorderColor>(sampler.border_color_type);
    p.border_color = Vulkan::LiverpoolToVK::BorderColor(type);
    if (type == AmdGpu::BorderColor::Custom) {
        if (limits.custom_border_supported) {
            p.custom_border = true;
        } else {
            p.border_fallback = true;
            p.border_color = vk::BorderColor::eFloatOpaqueBlack;
        }
    }
    p.mag_filter = Vulkan::LiverpoolToVK::Filter(static_cast<AmdGpu::Filter>(sampler.xy_mag_filter));
    p.min_filter = Vulkan::LiverpoolToVK::Filter(static_cast<AmdGpu::Filter>(sampler.xy_min_filter));
    p.mipmap_mode = Vulkan::LiverpoolToVK::MipFilter(static_cast<AmdGpu::MipFilter>(sampler.mip_filter));
    p.address_modes = {Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_x)),
                       Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_y)),
                       Vulkan::LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_z))};
    // The two biases are added before clamping, because Vulkan limits the magnitude of the final
    // value.
    p.mip_lod_bias =
        std::clamp(DescriptorLodBias(sampler.lod_bias) + lod_bias, -limits.max_lod_bias, limits.max_lod_bias);
    p.compare_enable = compare;
    p.compare_op = Vulkan::LiverpoolToVK::DepthCompare(static_cast<AmdGpu::DepthCompare>(sampler.depth_compare_func));
    // Both LOD bounds have 8 fraction bits: 640 gives 2.5.
    p.min_lod = static_cast<float>(sampler.min_lod) / 256.0f;
    p.max_lod = static_cast<float>(sampler.max_lod) / 256.0f;
    return p;
}

BorderColorValue ReadBorderColor(AmdGpu::BorderColorBuffer border, u32 pointer) {
    BorderColorValue color{};
    // Each table entry is four floats, 16 bytes, so pointer 3 reads from byte 48.
    const u64 address = border.Address() + u64{pointer} * 16;
    if (address == 0 || !Core::GuardedRead(color.data(), reinterpret_cast<const void*>(address), sizeof(color))) {
        return kOpaqueBlack;
    }
    return color;
}

u64 SamplerKey(const AmdGpu::Sampler& sampler, bool compare, float lod_bias, const BorderColorValue* border) {
    // Hashes the raw descriptor bytes, so descriptors differing in any bit get different input,
    // even if they would lead to the same Vulkan state.
    u64 k = XXH3_64bits(&sampler, sizeof(sampler));
    k = Mix(k, compare ? 1 : 0);
    u32 bias_bits;
    // The bias goes in by bit pattern, so 0.0 and -0.0 are mixed in as different values.
    std::memcpy(&bias_bits, &lod_bias, sizeof(bias_bits));
    k = Mix(k, bias_bits);
    if (border) {
        for (const float channel : *border) {
            u32 bits;
            std::memcpy(&bits, &channel, sizeof(bits));
            k = Mix(k, bits);
        }
    }
    return k;
}

SamplerLimits DeviceSamplerLimits(const Vulkan::Instance& instance) {
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    return SamplerLimits{
        .anisotropy_supported = instance.GetFeatures().samplerAnisotropy == VK_TRUE,
        .max_anisotropy = limits.maxSamplerAnisotropy,
        .max_lod_bias = limits.maxSamplerLodBias,
        .custom_border_supported = instance.IsCustomBorderColorSupported(),
        .anisotropy_setting = KwSettings::Values.anisotropy.get(),
    };
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border,
                 bool compare, float lod_bias, const BorderColorValue* custom_border) {
    const SamplerParams p = MakeSamplerParams(sampler, DeviceSamplerLimits(instance), compare, lod_bias);
    if (p.border_fallback) {
        LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to black");
    }
    // Declared outside the branch because sampler_ci points to it through next, and it must live
    // until the create call.
    vk::SamplerCustomBorderColorCreateInfoEXT custom_ci{};
    const void* next = nullptr;
    if (p.custom_border) {
        // A colour passed in takes the place of the table read, so the sampler gets exactly the
        // caller's value.
        const BorderColorValue color =
            custom_border ? *custom_border : ReadBorderColor(border, sampler.border_color_ptr);
        custom_ci.customBorderColor = vk::ClearColorValue{color};
        custom_ci.format = vk::Format::eR32G32B32A32Sfloat;
        next = &custom_ci;
    }
    const vk::SamplerCreateInfo sampler_ci{
        {},
        p.mag_filter,
        p.min_filter,
        p.mipmap_mode,
        p.address_modes[0],
        p.address_modes[1],
        p.address_modes[2],
        p.mip_lod_bias,
        p.anisotropy_enable,
        p.max_anisotropy,
        p.compare_enable,
        p.compare_op,
        p.min_lod,
        p.max_lod,
        p.border_color,
        VK_FALSE,
        next,
    };
    auto [result, made] = instance.GetDevice().createSamplerUnique(sampler_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}", vk::to_string(result));
    handle = std::move(made);
}

Sampler::~Sampler() = default;

} // namespace VideoCore
