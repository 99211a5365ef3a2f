// Render and sampler state: pure table mappings from the guest's register and
// descriptor enumerations.
#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

// Gives the guest's number behind an enumerator, for logs and range checks. The result is
// unsigned, so one upper bound is enough to reject a bad value before a cast.
template <typename T>
constexpr u32 Raw(T value) {
    return static_cast<u32>(value);
}

} // namespace

// There is no default label, so a value outside the enumeration leaves the switch and stops at
// UNREACHABLE. The two replace variants collapse into one, since Vulkan has a single replace that
// writes the reference value.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using enum AmdGpu::StencilFunc;
    switch (op) {
    case Keep:
        return vk::StencilOp::eKeep;
    case Zero:
        return vk::StencilOp::eZero;
    case Ones:
        // Vulkan cannot write all ones by itself. Replace gives the same result only when the
        // stencil reference has all its bits set, for example 0xFF on an 8-bit stencil.
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.", Raw(op));
        return vk::StencilOp::eReplace;
    case ReplaceTest:
    case ReplaceOp:
        return vk::StencilOp::eReplace;
    case AddClamp:
        return vk::StencilOp::eIncrementAndClamp;
    case SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case Invert:
        return vk::StencilOp::eInvert;
    case AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case And:
    case Or:
    case Xor:
    case Nand:
    case Nor:
    case Xnor:
        // Vulkan has no bitwise stencil operations. Keep leaves the stored value untouched, so
        // drawing goes on, but later stencil tests see the old value.
        LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.", Raw(op));
        return vk::StencilOp::eKeep;
    }
    UNREACHABLE();
}

// The guest compare functions share Vulkan's numbering.
vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    // eAlways is the highest of the eight Vulkan values, 7, so the check covers the whole range
    // before the cast. A guest value of 3 becomes eLessOrEqual.
    if (Raw(func) > Raw(vk::CompareOp::eAlways)) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(Raw(func));
}

// Relies on the depth enumeration converting to CompareFunc implicitly, and so gets the same range
// check and numbering.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    return CompareOp(comp);
}

vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    using enum AmdGpu::PrimitiveType;
    switch (type) {
    case PointList:
        return vk::PrimitiveTopology::ePointList;
    case LineList:
        return vk::PrimitiveTopology::eLineList;
    case LineStrip:
        return vk::PrimitiveTopology::eLineStrip;
    case TriangleList:
        return vk::PrimitiveTopology::eTriangleList;
    case TriangleFan:
        return vk::PrimitiveTopology::eTriangleFan;
    case TriangleStrip:
        return vk::PrimitiveTopology::eTriangleStrip;
    case PatchPrimitive:
        return vk::PrimitiveTopology::ePatchList;
    case AdjLineList:
        return vk::PrimitiveTopology::eLineListWithAdjacency;
    case AdjLineStrip:
        return vk::PrimitiveTopology::eLineStripWithAdjacency;
    case AdjTriangleList:
        return vk::PrimitiveTopology::eTriangleListWithAdjacency;
    case AdjTriangleStrip:
        return vk::PrimitiveTopology::eTriangleStripWithAdjacency;
    case RectList:
    case QuadList:
        // Expanded by the pipeline's auxiliary tessellation stage.
        return vk::PrimitiveTopology::ePatchList;
    case QuadStrip:
        // A triangle strip over vertices 0 to 3 draws 0-1-2 and 1-2-3, and every further pair of
        // vertices adds two more triangles, so the strip needs no new indices.
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
        return vk::PrimitiveTopology::eTriangleStrip;
    case Polygon:
        // A fan from the first vertex covers a convex polygon: five vertices give three triangles,
        // 0-1-2, 0-2-3 and 0-3-4.
        return vk::PrimitiveTopology::eTriangleFan;
    // These two end in the fatal stop below. Vulkan has no line loop topology, and a line strip
    // would lack the closing segment.
    case None:
    case LineLoop:
        break;
    }
    UNREACHABLE_MSG("Unimplemented primitive type: {}", Raw(type));
}

// Tells whether face culling applies to a primitive type. It has to be asked with the guest's
// type, not the Vulkan topology: RectList and QuadList both become patch lists in PrimitiveType,
// yet only QuadList answers true here.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    using enum AmdGpu::PrimitiveType;
    switch (type) {
    case None:
    case PointList:
    case LineList:
    case LineStrip:
    case AdjLineList:
    case AdjLineStrip:
    case RectList:
    case LineLoop:
        return false;
    case TriangleList:
    case TriangleFan:
    case TriangleStrip:
    case PatchPrimitive:
    case AdjTriangleList:
    case AdjTriangleStrip:
    case QuadList:
    case QuadStrip:
    case Polygon:
        return true;
    }
    UNREACHABLE();
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    if (Raw(mode) > Raw(AmdGpu::PolygonMode::Fill)) {
        UNREACHABLE();
    }
    // The two numberings run in opposite directions: 0 becomes ePoint (2), 1 becomes eLine (1) and
    // 2 becomes eFill (0). Without the check above, a larger value would wrap around in the
    // unsigned subtraction.
    return static_cast<vk::PolygonMode>(2 - Raw(mode));
}

vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    if (Raw(mode) > Raw(AmdGpu::CullMode::FrontAndBack)) {
        UNREACHABLE();
    }
    // The values match Vulkan's bits: 0 is none, 1 front, 2 back, and 3 is both bits together.
    return static_cast<vk::CullModeFlagBits>(Raw(mode));
}

vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    if (Raw(face) > Raw(AmdGpu::FrontFace::Clockwise)) {
        UNREACHABLE();
    }
    // Both sides use 0 for counter-clockwise and 1 for clockwise, so the cast is enough once the
    // range is checked.
    return static_cast<vk::FrontFace>(Raw(face));
}

vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using enum AmdGpu::BlendControl::BlendFactor;
    switch (factor) {
    case Zero:
        return vk::BlendFactor::eZero;
    case One:
        return vk::BlendFactor::eOne;
    case SrcColor:
        return vk::BlendFactor::eSrcColor;
    case OneMinusSrcColor:
        return vk::BlendFactor::eOneMinusSrcColor;
    case SrcAlpha:
        return vk::BlendFactor::eSrcAlpha;
    case OneMinusSrcAlpha:
        return vk::BlendFactor::eOneMinusSrcAlpha;
    case DstAlpha:
        return vk::BlendFactor::eDstAlpha;
    case OneMinusDstAlpha:
        return vk::BlendFactor::eOneMinusDstAlpha;
    case DstColor:
        return vk::BlendFactor::eDstColor;
    case OneMinusDstColor:
        return vk::BlendFactor::eOneMinusDstColor;
    case SrcAlphaSaturate:
        return vk::BlendFactor::eSrcAlphaSaturate;
    case ConstantColor:
        return vk::BlendFactor::eConstantColor;
    case OneMinusConstantColor:
        return vk::BlendFactor::eOneMinusConstantColor;
    // The Src1 factors read the fragment shader's second colour output, which Vulkan allows only
    // with the dualSrcBlend feature. IsDualSourceBlendFactor picks out these four.
    case Src1Color:
        return vk::BlendFactor::eSrc1Color;
    case InvSrc1Color:
        return vk::BlendFactor::eOneMinusSrc1Color;
    case Src1Alpha:
        return vk::BlendFactor::eSrc1Alpha;
    case InvSrc1Alpha:
        return vk::BlendFactor::eOneMinusSrc1Alpha;
    case ConstantAlpha:
        return vk::BlendFactor::eConstantAlpha;
    case OneMinusConstantAlpha:
        return vk::BlendFactor::eOneMinusConstantAlpha;
    }
    UNREACHABLE_MSG("Unknown blend factor: {}", Raw(factor));
}

bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using enum AmdGpu::BlendControl::BlendFactor;
    // Works only while the four Src1 enumerators stay next to each other, with Src1Color lowest
    // and InvSrc1Alpha highest. An unrelated factor numbered between them would be counted too.
    return Raw(factor) >= Raw(Src1Color) && Raw(factor) <= Raw(InvSrc1Alpha);
}

vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    // The position in the array is the guest's number. A plain cast would go wrong from 2 on: the
    // guest's 2 is min, while Vulkan's 2 is reverse subtract and its min is 3.
    static constexpr std::array kOps{vk::BlendOp::eAdd, vk::BlendOp::eSubtract, vk::BlendOp::eMin,
                                     vk::BlendOp::eMax, vk::BlendOp::eReverseSubtract};
    if (Raw(func) >= kOps.size()) {
        UNREACHABLE_MSG("Unknown blend op: {}", Raw(func));
    }
    return kOps[Raw(func)];
}

vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op) {
    using enum AmdGpu::ColorControl::LogicOp;
    switch (op) {
    case Clear:
        return vk::LogicOp::eClear;
    case And:
        return vk::LogicOp::eAnd;
    case AndReverse:
        return vk::LogicOp::eAndReverse;
    case Copy:
        return vk::LogicOp::eCopy;
    case AndInverted:
        return vk::LogicOp::eAndInverted;
    case Noop:
        return vk::LogicOp::eNoOp;
    case Xor:
        return vk::LogicOp::eXor;
    case Or:
        return vk::LogicOp::eOr;
    case Nor:
        return vk::LogicOp::eNor;
    case Equiv:
        return vk::LogicOp::eEquivalent;
    case Invert:
        return vk::LogicOp::eInvert;
    case OrReverse:
        return vk::LogicOp::eOrReverse;
    case CopyInverted:
        return vk::LogicOp::eCopyInverted;
    case OrInverted:
        return vk::LogicOp::eOrInverted;
    case Nand:
        return vk::LogicOp::eNand;
    case Set:
        return vk::LogicOp::eSet;
    }
    // Source XOR pattern: the pattern operand has no Vulkan counterpart, and
    // the destination stands in for it.
    if (Raw(op) == 0x5A) {
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent", Raw(op));
        return vk::LogicOp::eXor;
    }
    UNREACHABLE_MSG("Unknown logic op {}", Raw(op));
}

vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using enum AmdGpu::ClampMode;
    switch (mode) {
    case Wrap:
        return vk::SamplerAddressMode::eRepeat;
    case Mirror:
        return vk::SamplerAddressMode::eMirroredRepeat;
    case ClampLastTexel:
        return vk::SamplerAddressMode::eClampToEdge;
    case MirrorOnceLastTexel:
        // Outside core use this mode needs the samplerMirrorClampToEdge feature or its extension
        // enabled on the device.
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case ClampHalfBorder:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.", Raw(mode));
        return vk::SamplerAddressMode::eClampToBorder;
    case MirrorOnceHalfBorder:
    case MirrorOnceBorder:
        // Vulkan has no mode that mirrors once and then goes to the border. Past the mirrored copy
        // the edge texel repeats, so the border colour does not show.
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.", Raw(mode));
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case ClampBorder:
        return vk::SamplerAddressMode::eClampToBorder;
    }
    UNREACHABLE();
}

// Only the point or linear part survives. Anisotropy is a separate field of the Vulkan sampler, so
// whoever builds the sampler has to set it from the guest's filter.
vk::Filter Filter(AmdGpu::Filter filter) {
    using enum AmdGpu::Filter;
    switch (filter) {
    case Point:
    case AnisoPoint:
        return vk::Filter::eNearest;
    case Bilinear:
    case AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode) {
    if (Raw(mode) > Raw(AmdGpu::FilterMode::Max)) {
        UNREACHABLE();
    }
    // The shared numbering is 0 weighted average, 1 minimum, 2 maximum.
    return static_cast<vk::SamplerReductionMode>(Raw(mode));
}

vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    using enum AmdGpu::MipFilter;
    switch (filter) {
    // Vulkan has no mipmap mode for "no mips". Nearest alone does not keep sampling on the base
    // level; that takes a limited LOD range in the sampler.
    case None:
    case Point:
        return vk::SamplerMipmapMode::eNearest;
    case Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    UNREACHABLE();
}

vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    // Indexed by the guest's number, 0 to 3. The last entry only announces a custom colour: Vulkan
    // expects the colour itself in a structure chained to the sampler, from the custom border
    // colour extension.
    static constexpr std::array kColors{vk::BorderColor::eFloatTransparentBlack, vk::BorderColor::eFloatOpaqueBlack,
                                        vk::BorderColor::eFloatOpaqueWhite, vk::BorderColor::eFloatCustomEXT};
    if (Raw(color) >= kColors.size()) {
        UNREACHABLE();
    }
    return kColors[Raw(color)];
}

// Names a channel explicitly in each case and never returns eIdentity, so the result does not
// depend on the position it is put in.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    using enum AmdGpu::CompSwizzle;
    switch (comp_swizzle) {
    case Zero:
        return vk::ComponentSwizzle::eZero;
    case One:
        return vk::ComponentSwizzle::eOne;
    case Red:
        return vk::ComponentSwizzle::eR;
    case Green:
        return vk::ComponentSwizzle::eG;
    case Blue:
        return vk::ComponentSwizzle::eB;
    case Alpha:
        return vk::ComponentSwizzle::eA;
    }
    UNREACHABLE();
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return vk::ComponentMapping{ComponentSwizzle(comp_mapping.r), ComponentSwizzle(comp_mapping.g),
                                ComponentSwizzle(comp_mapping.b), ComponentSwizzle(comp_mapping.a)};
}

vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        // Vulkan's sample bits equal the counts they stand for, so 8 casts to e8. Anything else,
        // including 0, 3 and 32, is fatal.
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE();
    }
}

vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits bits = RawNumSamples(num_samples);
    // Halves the count until the device supports it: 8 with support for 1 and 4 tries 8, then
    // takes 4. The test for more than one sample keeps 0 from reaching RawNumSamples, which would
    // stop there. One sample is therefore the floor and is returned even if the mask lacks it.
    while (!(supported & bits) && num_samples > 1) {
        num_samples >>= 1;
        bits = RawNumSamples(num_samples);
    }
    return bits;
}

} // namespace Vulkan::LiverpoolToVK
