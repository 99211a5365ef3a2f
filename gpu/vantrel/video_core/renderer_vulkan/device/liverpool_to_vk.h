// The one place where the console's formats and render and sampler states
// become Vulkan values. A guest value the hardware does not define is fatal
// ("Unreachable code!"); a value Vulkan cannot express gets a named
// substitute and a warning on every call that meets it.
#pragma once

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::LiverpoolToVK {

// One row of the surface or depth table.
struct SurfaceFormatEntry {
    u32 format; // AmdGpu::DataFormat, or for the depth table the ZFormat
    u32 second; // AmdGpu::NumberFormat, or for the depth table the StencilFormat
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags; // what the renderer asks of vk_format
};

// The 80 surface rows and the 6 depth rows, in table order.
std::span<const SurfaceFormatEntry> SurfaceFormats();
std::span<const SurfaceFormatEntry> DepthFormats();

// Fatal for a pair without a row, except that every FormatInvalid pair gives
// Undefined silently.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// Undefined for a pair without a row; never fatal (draw preparation asks
// ahead of the command processor).
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// Fatal for a pair without a row.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format, AmdGpu::DepthBuffer::StencilFormat stencil_format);

// The clear colour of a colour target from its info register and clear
// words, as the 16 raw bytes the attachment reads (integers for integer
// formats). Unsupported combinations log and give black with alpha one.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

// ---- Render and sampler state ----------------------------------------------

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
// Whether the face-culling state applies to the type.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

// 1, 2, 4, 8 or 16 samples; any other count is fatal.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The count itself when supported, else the largest supported power of two
// below it, else one sample (even when `supported` lacks it).
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported);

} // namespace Vulkan::LiverpoolToVK
