// The stand-alone rules of texture and sampler binding.
#include <cstring>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"

namespace Vulkan {

namespace {

// Each function here works from its arguments and keeps no state, so the order of draws does not
// affect a result. A T# comes from StageTsharp, which prefers the prepared copy, and
// ClassifyTsharp then decides whether it can be bound. StageImageKey and DescriptorCount work on
// that same T#, and ChooseTextureAccess turns the draw's flags into a layout and access. Samplers
// take a separate path: AssembleSsharp gathers four dwords and passes the first through
// FixSamplerDword0.
constexpr u64 kAddressLimit = u64{1} << 40;

// Leaves out 15, 23 to 31, 42 and 43. It is evaluated only while the mask below is built, so a
// draw pays for one shift instead of these comparisons.
constexpr bool UsableDataFormat(u32 format) {
    return format <= 14 || (format >= 16 && format <= 22) || (format >= 32 && format <= 41) ||
           (format >= 44 && format <= 63);
}

constexpr bool UsableNumFormat(u32 format) {
    return format <= 7 || (format >= 9 && format <= 13);
}

// Bit f of the result is set when format f passes the test, so `count` must not exceed 64. For
// number formats, 0 to 7 give 0xFF and 9 to 13 give 0x3E00, together 0x3EFF.
constexpr u64 FormatMask(bool (*usable)(u32), u32 count) {
    u64 mask = 0;
    for (u32 format = 0; format < count; ++format) {
        mask |= u64{usable(format)} << format;
    }
    return mask;
}
constexpr u64 kUsableDataFormats = FormatMask(UsableDataFormat, 64);
constexpr u64 kUsableNumFormats = FormatMask(UsableNumFormat, 16);

// `count` must stay below 32, or the shift that builds the mask is undefined.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}

} // namespace

// Folds 7, 8 and 18 onto 6, 9 and 17. The results map to themselves, so applying it twice changes
// nothing.
u32 EffectiveDataFormat(u32 data_format) {
    switch (data_format) {
    case 7:
        return 6;
    case 8:
        return 9;
    case 18:
        return 17;
    default:
        return data_format;
    }
}

u32 EffectiveNumFormat(const AmdGpu::Image& image) {
    const auto data = static_cast<AmdGpu::DataFormat>(EffectiveDataFormat(image.data_format));
    return static_cast<u32>(AmdGpu::RemapNumberFormat(image.GetNumberFormat(), data));
}

TsharpUse ClassifyTsharp(const AmdGpu::Image& image) {
    // Every draw classifies every T#: the remaps are left out, as neither
    // changes the answer. The data-format remap only maps usable formats
    // (7, 8, 18) onto usable ones and 0 onto itself; the number-format remap
    // maps usable formats onto usable ones and leaves the others alone.
    const u32 data_format = image.data_format;
    // Tested before the rejection rules, so a zeroed T# with otherwise odd fields stays silent.
    if (image.Address() == 0 || data_format == 0) {
        return TsharpUse::Null;
    }
    if (image.Address() >= kAddressLimit || !((kUsableDataFormats >> data_format) & 1) ||
        !((kUsableNumFormats >> image.num_format) & 1) || image.last_level < image.base_level) {
        return TsharpUse::Rejected;
    }
    return TsharpUse::Usable;
}

u64 ImageKey(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    // The three flags take separate bits, so a written array image gives 5 and never shares a
    // value with another combination.
    const u64 flags = 2u * resource.is_depth + 4u * resource.is_array + u64{resource.is_written};
    u64 key = flags * 0x9E3779B97F4A7C15ull;
    std::array<u64, 4> words;
    std::memcpy(words.data(), &image, sizeof(words));
    // The multiplication carries differences only upwards, so the shift folds the high half back
    // into the low one before the next word. The order of the words matters to the key.
    for (const u64 word : words) {
        key = (key ^ word) * 0xFF51AFD7ED558CCDull;
        key ^= key >> 32;
    }
    return key;
}

AmdGpu::Image StageTsharp(const Shader::Info& info, const PreparedStage* stage, u32 i) {
    const bool prepared = stage && stage->images && i < stage->image_count;
    return prepared ? stage->images[i] : info.images[i].GetSharp(info);
}

u64 StageImageKey(const Shader::Info& info, const PreparedStage* stage, u32 i, const AmdGpu::Image& tsharp) {
    // Tested apart from the prepared T#s: a stage may hold images without hashes, and the key is
    // then computed from the T# passed in.
    const bool prepared = stage && stage->image_hashes && i < stage->image_count;
    return prepared ? stage->image_hashes[i] : ImageKey(tsharp, info.images[i]);
}

u32 DescriptorCount(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    // Inverted levels yield 1 instead of a wrapped count. With base level 2 and last level 5, a
    // dynamic binding gets 4.
    if (resource.mip_storage != Shader::MipStorage::Dynamic || image.last_level < image.base_level) {
        return 1;
    }
    return static_cast<u32>(image.last_level - image.base_level) + 1;
}

// When several images share a format, the last one counts. 1920x1080 with 960x540 matches; an odd
// luma width or height cannot, since the chroma size is doubled and not the luma size halved.
bool IsVideoFrame(std::span<const AmdGpu::Image> images) {
    u32 luma_width = 0;
    u32 luma_height = 0;
    u32 chroma_width = 0;
    u32 chroma_height = 0;
    for (const AmdGpu::Image& image : images) {
        if (image.data_format == 1) {
            luma_width = image.Width();
            luma_height = image.Height();
        } else if (image.data_format == 3) {
            chroma_width = image.Width();
            chroma_height = image.Height();
        }
    }
    return luma_width >= 320 && 2 * chroma_width == luma_width && 2 * chroma_height == luma_height;
}

TextureAccess ChooseTextureAccess(bool attached, bool storage, bool depth, bool proxy_eligible, bool feedback_layout,
                                  bool target) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    TextureAccess access;
    // Must come first: depth storage needs the general layout even when the image is attached,
    // while attached colour storage falls to the next branch.
    if (storage && (!attached || depth)) {
        access.layout = vk::ImageLayout::eGeneral;
        access.access = Access::eShaderRead | Access::eShaderWrite;
    } else if (attached && !depth) {
        access.whole_image = true;
        // A written texture that is not a target takes the general layout even where feedback
        // loops are available.
        if (feedback_layout && target) {
            access.layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
            access.stage = Stage::eAllGraphics;
        } else {
            access.layout = vk::ImageLayout::eGeneral;
            access.access = Access::eShaderRead | Access::eShaderWrite;
        }
    } else if (attached) {
        access.layout = vk::ImageLayout::eDepthStencilReadOnlyOptimal;
    } else {
        access.layout = depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal : vk::ImageLayout::eShaderReadOnlyOptimal;
        access.try_proxy = proxy_eligible;
    }
    return access;
}

std::array<u32, 4> AssembleSsharp(const Shader::SamplerResource& resource, std::span<const u32> flattened) {
    std::array<u32, 4> dwords{};
    for (u32 k = 0; k < 4; ++k) {
        const u16 index = resource.sharp_dw[k];
        const bool from_flat = (resource.sharp_mask >> k) & 1u;
        // An index the flattened dwords do not hold is as unknown as 0xFFFF.
        if (index == Shader::UnknownSharpDword || (from_flat && index >= flattened.size())) {
            // Leaves before the fix-up, so the result is zero in every dword; ClampToLastTexel
            // would otherwise turn dword 0 into 0x12.
            return {};
        }
        dwords[k] = from_flat ? flattened[index] : resource.inline_sharp[k];
    }
    dwords[0] = FixSamplerDword0(resource.sharp_patch, dwords[0], flattened, resource.aux_sharp_dw);
    return dwords;
}

u32 FixSamplerDword0(Shader::SamplerSharpPatch kind, u32 dword0, std::span<const u32> flattened, u16 aux_dword) {
    using Shader::SamplerSharpPatch;
    switch (kind) {
    case SamplerSharpPatch::DisableAnisoAtLevel0: {
        // An unknown associated image dword reads as zero.
        const u32 image_dword = aux_dword < flattened.size() ? flattened[aux_dword] : 0;
        // Bits 9 to 11 are cleared only when bits 12 to 19 of the image dword are all zero.
        return Bits(image_dword, 12, 8) == 0 ? dword0 & ~(7u << 9) : dword0;
    }
    case SamplerSharpPatch::ClampToWrap:
        return dword0 & ~0x1FFu;
    case SamplerSharpPatch::ClampToLastTexel:
        // 0x12 puts 2 into bits 0 to 2 and 3 to 5, and leaves bits 6 to 8 at zero.
        return (dword0 & ~0x1FFu) | 0x12u;
    case SamplerSharpPatch::ClearAniso:
        return dword0 & ~((7u << 9) | (7u << 16));
    default:
        return dword0;
    }
}

} // namespace Vulkan
