// The rules of texture and sampler binding that stand on their own: which
// guest T#s are usable, the image key and descriptor count of an image
// resource, the recognition of video frames, the layout an access needs,
// and the S# a sampler resource assembles with its dword-0 fix-up.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct PreparedStage;

// Per-call and per-draw capacities of texture binding.
inline constexpr u32 kMaxImageInfos = 64;    // images and samplers of a draw
inline constexpr u32 kMaxImageBindings = 64; // bindings of one call
inline constexpr u32 kMaxImageDescs = 128;   // descriptions of one call

enum class TsharpUse : u8 {
    Null,     // address or data format 0: a null view, silently
    Rejected, // unusable: the rejection warning and a null view
    Usable,
};

// The data format and number format as the binding sees them.
u32 EffectiveDataFormat(u32 data_format);
u32 EffectiveNumFormat(const AmdGpu::Image& image);
// A T# whose last level lies below its base level is unusable as well: its
// level count would wrap.
TsharpUse ClassifyTsharp(const AmdGpu::Image& image);
// The key of a T# with the resource's depth, array and written flags.
u64 ImageKey(const AmdGpu::Image& image, const Shader::ImageResource& resource);
// The T# of image resource `i`: the prepared stage's, else read from the
// shader's user data; and its image key, prepared or computed.
AmdGpu::Image StageTsharp(const Shader::Info& info, const PreparedStage* stage, u32 i);
u64 StageImageKey(const Shader::Info& info, const PreparedStage* stage, u32 i, const AmdGpu::Image& tsharp);
// The descriptors of the resource: one per level from BASE_LEVEL to
// LAST_LEVEL for a per-level binding, else one. Call on a usable T#.
u32 DescriptorCount(const AmdGpu::Image& image, const Shader::ImageResource& resource);

// A video frame drawn in a fragment stage: a luma plane (8-bit) at least
// 320 wide and a chroma plane (8_8) of half its width and height.
bool IsVideoFrame(std::span<const AmdGpu::Image> images);

// What a binding's image needs: its layout, stages and access, over the
// whole image or the view's range, or a try of the scene proxy first.
struct TextureAccess {
    vk::ImageLayout layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eAllCommands;
    vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
    bool whole_image = false;
    bool try_proxy = false;
};
// attached: bound as a target or written texture in this draw; storage: a
// storage binding; target: bound as a colour or depth target (mark bit 1).
TextureAccess ChooseTextureAccess(bool attached, bool storage, bool depth, bool proxy_eligible, bool feedback_layout,
                                  bool target);

// The S# of a sampler resource: four dwords from the flattened user data
// (mask bit k) or the inline values; all zeros when an index is unknown or
// lies outside the flattened dwords. The fix-up is applied to dword 0.
std::array<u32, 4> AssembleSsharp(const Shader::SamplerResource& resource, std::span<const u32> flattened);
u32 FixSamplerDword0(Shader::SamplerSharpPatch kind, u32 dword0, std::span<const u32> flattened, u16 aux_dword);

} // namespace Vulkan
