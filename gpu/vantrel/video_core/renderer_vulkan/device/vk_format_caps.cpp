// What each format the renderer may use can do, asked of the driver once at
// start so that no format query reaches it while the game runs.
#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {
namespace {

// Presentation and depth formats used besides the guest tables.
constexpr std::array kExtraFormats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

// Each chain is tried in order after the requested format.
constexpr std::array<vk::Format, 1> kR8G8SrgbFallbacks{vk::Format::eR8G8Unorm};
// The Unorm formats have the same channel layout but no sRGB conversion, so a caller that gets one
// sees the stored values unconverted.
constexpr std::array<vk::Format, 1> kR8SrgbFallbacks{vk::Format::eR8Unorm};
// Both replacements keep the 8-bit stencil and have at least the requested depth precision; the
// 24-bit one is preferred.
constexpr std::array<vk::Format, 2> kD16S8Fallbacks{vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint};

// The spans point into constant arrays of static storage, so they stay valid after the return. A
// format without a chain gives an empty span.
std::span<const vk::Format> FallbacksOf(vk::Format format) {
    switch (format) {
    case vk::Format::eR8G8Srgb:
        return kR8G8SrgbFallbacks;
    case vk::Format::eR8Srgb:
        return kR8SrgbFallbacks;
    case vk::Format::eD16UnormS8Uint:
        return kD16S8Fallbacks;
    default:
        return {};
    }
}

} // namespace

// Needs physical_device to be chosen already, and must run before the lookups below, which read
// the map and do not query the driver themselves.
void Instance::CacheFormatProperties() {
    const auto cache = [this](vk::Format format) {
        // Several guest formats can map to one Vulkan format; the driver is asked once for each.
        if (format_properties.contains(format)) {
            return;
        }
        vk::FormatProperties3 props3{};
        vk::FormatProperties2 props2{};
        // The chained record carries the 64-bit feature flags that the lookups compare; the plain
        // record holds only 32-bit ones.
        props2.pNext = &props3;
        physical_device.getFormatProperties2(format, &props2);
        props3.pNext = nullptr;
        format_properties.emplace(format, props3);
    };
    for (const LiverpoolToVK::SurfaceFormatEntry& entry : LiverpoolToVK::SurfaceFormats()) {
        cache(entry.vk_format);
    }
    for (const LiverpoolToVK::SurfaceFormatEntry& entry : LiverpoolToVK::DepthFormats()) {
        cache(entry.vk_format);
    }
    for (const vk::Format format : kExtraFormats) {
        cache(format);
    }
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    // A feature counts when either optimally tiled images or buffers offer it. Linear tiling is
    // left out, so this says nothing about linear images.
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// All requested flags must be present, not just some; an empty set of flags passes for a cached
// format.
bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) [[unlikely]] {
        // Answered before the lookup, so an undefined format does not depend on being in the map.
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// Fallbacks go through the same lookup, so each one tried must have been cached or the assertion
// fires; kExtraFormats guarantees that for eD24UnormS8Uint. For eD16UnormS8Uint the order is the
// format itself, then 24-bit depth, then 32-bit float depth.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (IsFormatSupported(format, flags)) [[likely]] {
        return format;
    }
    for (const vk::Format fallback : FallbacksOf(format)) {
        if (IsFormatSupported(fallback, flags)) {
            return fallback;
        }
    }
    // When nothing fits, the request comes back unchanged, so the result alone does not prove
    // support.
    return format;
}

void Instance::CollectImageFormatInfo() {
    vk::PhysicalDeviceImageFormatInfo2 info{};
    info.format = vk::Format::eBc1RgbaUnormBlock;
    info.type = vk::ImageType::e2D;
    info.tiling = vk::ImageTiling::eOptimal;
    info.usage = vk::ImageUsageFlagBits::eSampled;
    info.flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    vk::ImageFormatProperties2 props{};
    // Only the result code matters: success means that a sampled, optimally tiled 2D BC1 image
    // with this flag is possible. The returned limits are not used.
    block_texel_view = physical_device.getImageFormatProperties2(&info, &props) == vk::Result::eSuccess;
    LOG_INFO("Render.Vulkan", "Block Texel View support: {}", block_texel_view ? "Yes" : "No");

    // Only logs; a format with gaps stays in use, and GetSupportedFormat deals with it at the
    // point of use.
    const auto report = [this](const LiverpoolToVK::SurfaceFormatEntry& entry, const char* format_key,
                               const char* second_key, const char* kind) {
        if (IsFormatSupported(entry.vk_format, entry.flags)) {
            return;
        }
        // Keeps the wanted bits that the driver did not report, so the log names just the gap and
        // not the whole request.
        const vk::FormatFeatureFlags2 missing = entry.flags & ~GetFormatFeatureFlags(entry.vk_format);
        LOG_WARNING("Render.Vulkan", "{} format {}={}, {}={} is not fully supported (vk_format={}, missing features={})",
                    kind, format_key, entry.format, second_key, entry.second, vk::to_string(entry.vk_format),
                    vk::to_string(missing));
    };
    for (const LiverpoolToVK::SurfaceFormatEntry& entry : LiverpoolToVK::SurfaceFormats()) {
        report(entry, "data_format", "number_format", "Surface");
    }
    for (const LiverpoolToVK::SurfaceFormatEntry& entry : LiverpoolToVK::DepthFormats()) {
        report(entry, "z_format", "stencil_format", "Depth");
    }
}

} // namespace Vulkan
