/*
 * Turns each colour target's packed guest blend word into Vulkan attachment state, with a matching
 * attachment for the squaring pass. BuildBlendState unpacks a colour and an alpha triple per
 * target and Classify judges each one, rewriting it in place where a plain ADD gives the same
 * result. The Vulkan factors are therefore read from the triples only after classification.
 * Nothing is kept between calls: apart from the warning, the result depends on the key and the
 * device flags alone.
 */
#include <algorithm>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_blend.h"

namespace Vulkan {

namespace {

using BlendFactor = AmdGpu::BlendControl::BlendFactor;
using BlendFunc = AmdGpu::BlendControl::BlendFunc;

constexpr u32 kFactorZero = 0;
constexpr u32 kFactorOne = 1;
constexpr u32 kFactorSrcColor = 2;
constexpr u32 kFactorSrcAlpha = 4;
constexpr u32 kFactorDstAlpha = 6;
constexpr u32 kFactorDstColor = 8;
constexpr u32 kFuncAdd = 0;
constexpr u32 kFuncMin = 2;
constexpr u32 kFuncMax = 3;
constexpr u32 kLogicOpCopy = 0xCC;

// One channel group's blend equation in raw guest codes, as cut from the control word.
struct Triple {
    u32 src;
    u32 func;
    u32 dst;
};

enum class BlendClass { Plain, Squared, Rewritten, Unsupported };

// Rewrites a rewritten triple in place.
BlendClass Classify(Triple& t, u32 num_format, bool alpha) {
    // The other functions apply their factors in Vulkan too, so they need no treatment.
    if (t.func != kFuncMin && t.func != kFuncMax) {
        return BlendClass::Plain;
    }
    // Factors of one scale nothing, so it does no harm that Vulkan ignores them.
    if (t.src == kFactorOne && t.dst == kFactorOne) {
        return BlendClass::Plain;
    }
    // Squaring restores the scaled result only for normalised targets.
    if (num_format != u32(AmdGpu::NumberFormat::Unorm) && num_format != u32(AmdGpu::NumberFormat::Srgb)) {
        return BlendClass::Unsupported;
    }
    // For values from 0 to 1, min(s*s, d*d) equals min(s, d) squared: s = 0.5 and d = 0.25 give
    // 0.0625 either way. In the alpha group a colour factor means the alpha value, so both
    // spellings count.
    const bool squared = alpha ? (t.src == kFactorSrcColor || t.src == kFactorSrcAlpha) &&
                                     (t.dst == kFactorDstAlpha || t.dst == kFactorDstColor)
                               : t.src == kFactorSrcColor && t.dst == kFactorDstColor;
    if (squared) {
        return BlendClass::Squared;
    }
    if (t.src == kFactorZero || t.dst == kFactorZero) {
        // min(0, x) = 0 for normalised values; max(0 * s, d * f) = d * f.
        if (t.func == kFuncMin) {
            t.src = kFactorZero;
            t.dst = kFactorZero;
        }
        // For MAX the zero factor stays in place, so ADD yields the other operand alone: src One
        // with dst Zero becomes s*1 + d*0 = s.
        t.func = kFuncAdd;
        return BlendClass::Rewritten;
    }
    return BlendClass::Unsupported;
}

// A colour factor that reads source alpha when the export has none.
vk::BlendFactor CorrectSourceAlpha(vk::BlendFactor factor) {
    // A missing alpha counts as 1, so source alpha becomes 1 and its complement 1 - 1 = 0.
    if (factor == vk::BlendFactor::eSrcAlpha) {
        return vk::BlendFactor::eOne;
    }
    if (factor == vk::BlendFactor::eOneMinusSrcAlpha) {
        return vk::BlendFactor::eZero;
    }
    return factor;
}

} // namespace

BlendState BuildBlendState(const GraphicsPipelineKey& key, const BlendDevice& device) {
    BlendState state;
    // The clamp keeps the index inside the arrays; targets past the count keep their default
    // state, with blending off and no channel written.
    const u32 count = std::min(key.num_color_attachments, kNumColorTargets);
    for (u32 k = 0; k < count; ++k) {
        const u32 control = key.blend_controls[k];
        const bool enable = (control >> 30) & 1;
        const bool separate_alpha = (control >> 29) & 1;
        // For example 0x40000842 is enabled with src 2, func 2 and dst 8, a MIN of two squared
        // operands; bit 29 is clear, so alpha takes the same triple.
        Triple color{control & 0x1F, (control >> 5) & 0x7, (control >> 8) & 0x1F};
        Triple alpha = separate_alpha ? Triple{(control >> 16) & 0x1F, (control >> 21) & 0x7, (control >> 24) & 0x1F}
                                      : color;
        const u32 num_format = key.color_targets[k].num_format;
        const BlendClass color_class = Classify(color, num_format, false);
        const BlendClass alpha_class = Classify(alpha, num_format, true);
        const u32 write_mask = key.write_masks[k];

        bool square_color = false;
        bool square_alpha = false;
        if (enable) {
            // A group the guest does not write can neither warn nor ask for squaring.
            const bool color_written = (write_mask & 0x7) != 0;
            const bool alpha_written = (write_mask & 0x8) != 0;
            if ((color_written && color_class == BlendClass::Unsupported) ||
                (alpha_written && alpha_class == BlendClass::Unsupported)) {
                LOG_WARNING("Render.Vulkan",
                            "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format {}, color "
                            "{}/{}/{}, alpha {}/{}/{})",
                            k, num_format, color.src, color.func, color.dst, alpha.src, alpha.func, alpha.dst);
            }
            square_color = color_written && color_class == BlendClass::Squared;
            square_alpha = alpha_written && alpha_class == BlendClass::Squared;
            state.needs_squaring = state.needs_squaring || square_color || square_alpha;
        }

        const auto mask = vk::ColorComponentFlags(device.dynamic_color_write_mask ? 0xFu : write_mask & 0xFu);
        vk::PipelineColorBlendAttachmentState& main = state.attachments[k];
        main.blendEnable = enable;
        main.srcColorBlendFactor = LiverpoolToVK::BlendFactor(BlendFactor(color.src));
        main.dstColorBlendFactor = LiverpoolToVK::BlendFactor(BlendFactor(color.dst));
        main.colorBlendOp = LiverpoolToVK::BlendOp(BlendFunc(color.func));
        main.srcAlphaBlendFactor = LiverpoolToVK::BlendFactor(BlendFactor(alpha.src));
        main.dstAlphaBlendFactor = LiverpoolToVK::BlendFactor(BlendFactor(alpha.dst));
        main.alphaBlendOp = LiverpoolToVK::BlendOp(BlendFunc(alpha.func));
        main.colorWriteMask = mask;
        // The shader mask has four bits per target with alpha on top, so target 1 is tested at bit
        // 7. Only the colour factors are corrected.
        if (((key.cb_shader_mask >> (4 * k + 3)) & 1) == 0) {
            main.srcColorBlendFactor = CorrectSourceAlpha(main.srcColorBlendFactor);
            main.dstColorBlendFactor = CorrectSourceAlpha(main.dstColorBlendFactor);
        }

        vk::PipelineColorBlendAttachmentState& square = state.square_attachments[k];
        // Blending is on even where the main pass has it off, because the shader's output must not
        // reach the target: the result is 0*s + d*d for a squared group and 0*s + d*1 otherwise.
        square.blendEnable = true;
        square.srcColorBlendFactor = vk::BlendFactor::eZero;
        square.dstColorBlendFactor = square_color ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne;
        square.colorBlendOp = vk::BlendOp::eAdd;
        square.srcAlphaBlendFactor = vk::BlendFactor::eZero;
        square.dstAlphaBlendFactor = square_alpha ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne;
        square.alphaBlendOp = vk::BlendOp::eAdd;
        square.colorWriteMask = mask;
    }
    // Vulkan turns blending off for all attachments while a logic op is enabled, so a plain copy
    // must leave it disabled.
    state.logic_op_enable = device.logic_op && key.logic_op != kLogicOpCopy;
    state.logic_op = LiverpoolToVK::LogicOp(AmdGpu::ColorControl::LogicOp(key.logic_op));
    return state;
}

} // namespace Vulkan
