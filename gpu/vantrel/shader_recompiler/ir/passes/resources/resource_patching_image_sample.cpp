// The raw sample instruction becomes a typed sample, gather, gradient or
// fetch: its address registers are decoded by the flags and the image type,
// and the sampler's fixed-function behaviour the host lacks (unnormalized
// coordinates, cube face layout, forced degamma) and the descriptor's number
// conversion are emitted as IR.
#include <bit>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resources/resource_format.h"
#include "shader_recompiler/ir/passes/resources/resource_patching_images.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/no_msaa.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;

// S# dword 0.
constexpr u32 SamplerForceUnnormalized = 1u << 15;
constexpr u32 SamplerForceDegamma = 1u << 20;

// The count must stay below 32, as a shift by the full width is undefined. Bits(0x00012000, 12, 8)
// is 0x12.
u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// S# dword 0 as the shader sees it now, with the guest's rewrite applied.
u32 SamplerDword0(const Info& info, const SamplerResource& sampler) {
    const std::span<const u32> flattened = info.GetSharpSource().flattened;
    // A location past the end of the flattened data reads as 0.
    const auto read = [&](u16 location) -> u32 { return location < flattened.size() ? flattened[location] : 0; };
    u32 dword = 0;
    // With bit 0 of the mask clear, dword 0 comes from the value stored in the resource itself.
    // Otherwise it is read from its flattened location, and an unknown location leaves it 0.
    if ((sampler.sharp_mask & 1) == 0) {
        dword = sampler.inline_sharp[0];
    } else if (sampler.sharp_dw[0] != UnknownSharpDword) {
        dword = read(sampler.sharp_dw[0]);
    }
    switch (sampler.sharp_patch) {
    case SamplerSharpPatch::DisableAnisoAtLevel0:
        // Both the sampler dword and the deciding image dword are read while the shader is
        // compiled, so the outcome is fixed in the emitted code. Without a known image dword the
        // sampler is left unpatched.
        if (sampler.aux_sharp_dw != UnknownSharpDword && Bits(read(sampler.aux_sharp_dw), 12, 8) == 0) {
            dword &= 0xFFFFF1FFu;
        }
        break;
    case SamplerSharpPatch::ClampToWrap:
        dword &= 0xFFFFFE00u;
        break;
    case SamplerSharpPatch::ClampToLastTexel:
        // The old bits 0 to 8 are cleared before the OR, or leftovers would mix with 0x12.
        dword = (dword & 0xFFFFFE00u) | 0x12u;
        break;
    case SamplerSharpPatch::ClearAniso:
        dword &= 0xFFF8F1FFu;
        break;
    case SamplerSharpPatch::None:
        break;
    }
    return dword;
}

// The thirteen address components a0 .. a12, read in order.
class AddressCursor {
public:
    AddressCursor(IREmitter& ir, const Inst& inst) : ir_{ir}, inst_{inst} {}

    Value Peek(u32 k) const {
        // Arguments 2 to 4 hold four components each and argument 5 the thirteenth. Component a6,
        // for example, is component 2 of argument 3.
        if (k >= 12) {
            return inst_.Arg(5);
        }
        const Value vector = inst_.Arg(2 + k / 4);
        // Takes the operand that built the vector instead of emitting an extract. Offsets depends
        // on this: it has to see the immediate or the bit cast itself.
        if (!vector.IsImmediate() && vector.InstRef()->GetOpcode() == Opcode::CompositeConstructF32x4) {
            return vector.InstRef()->Arg(k % 4);
        }
        return ir_.CompositeExtract(vector, k % 4);
    }
    F32 Next() { return F32{Peek(next_++)}; }
    u32 Position() const { return next_; }
    void Skip(u32 count) { next_ += count; }

private:
    IREmitter& ir_;
    const Inst& inst_;
    u32 next_ = 0;
};

// The packed x, y and z offsets: signed 6-bit fields at bits 0, 8 and 16.
Value Offsets(IREmitter& ir, const Value& packed, ImageType type) {
    std::array<U32, 3> field;
    if (packed.IsImmediate()) {
        const u32 word = std::bit_cast<u32>(packed.GetF32());
        for (u32 i = 0; i < 3; ++i) {
            // Shifting the field to the top and back extends its sign: 0x3F becomes -1, 0x20
            // becomes -32 and 0x08 stays 8.
            const s32 value = static_cast<s32>(Bits(word, 8 * i, 6) << 26) >> 26;
            field[i] = ir.Imm32(value);
        }
    } else {
        const Inst* const cast = packed.InstRef();
        // The offsets are integer bits carried in a float register, so a value that is not
        // constant must be a bit cast. Its integer operand is used directly.
        ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
        const U32 word{cast->Arg(0)};
        for (u32 i = 0; i < 3; ++i) {
            field[i] = ir.BitFieldExtract(word, ir.Imm32(8 * i), ir.Imm32(6u), true);
        }
    }
    // Array types get no offset for the layer, so 2D arrays fall to the two-component default.
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return field[0];
    case ImageType::Color3D:
        return ir.CompositeConstruct(field[0], field[1], field[2]);
    default:
        return ir.CompositeConstruct(field[0], field[1]);
    }
}

// Counts the address components to read, the layer included. The default covers 3D, 2D array and
// multisampled 2D array images.
u32 CoordinateCount(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return 1;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        return 2;
    default:
        return 3;
    }
}

// Whether the coordinate at `index` is an array layer, which is never scaled.
bool IsLayer(ImageType type, u32 index) {
    switch (type) {
    case ImageType::Color1DArray:
        return index == 1;
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return index == 2;
    default:
        return false;
    }
}

// An sRGB view already decodes on sampling, and a second pass would darken the result. BC4, BC5
// and BC6 have no sRGB variant, so they need the shader's decoding even when the descriptor says
// Srgb.
bool NeedsDegamma(const AmdGpu::Image& sharp) {
    const DataFormat data = sharp.GetDataFormat();
    return sharp.GetNumberFormat() != AmdGpu::NumberFormat::Srgb || data == DataFormat::FormatBc4 ||
           data == DataFormat::FormatBc5 || data == DataFormat::FormatBc6;
}

} // namespace

Value FixCubeCoords(IREmitter& ir, const AmdGpu::Image& image, const Value& s, const Value& t, const Value& face) {
    // Tests the descriptor's own type, since a cube reaches this point from the 2D array case of
    // PatchImageSampleArgs. Real 2D arrays pass through unchanged.
    if (image.GetType() != ImageType::Cube) {
        return ir.CompositeConstruct(s, t, face);
    }
    ASSERT_MSG(face.Type() == Type::F32, "Incompatible types {} and {}", Type::F32, face.Type());
    // Guest face coordinates are biased by 1, so 1.25 becomes 0.25.
    const F32 x{ir.FPSub(F32{s}, ir.Imm32(1.0f))};
    const F32 y{ir.FPSub(F32{t}, ir.Imm32(1.0f))};
    // Eight guest faces per cube, six host layers.
    const F32 cube{ir.FPFloor(F32{ir.FPDiv(F32{face}, ir.Imm32(8.0f))})};
    // Two layers are dropped for each whole cube before this one. Face 10 is in cube 1, as
    // floor(10 / 8) is 1, and becomes layer 8, which is face 2 of the second group of six.
    const F32 layer{ir.FPSub(F32{face}, F32{ir.FPMul(cube, ir.Imm32(2.0f))})};
    return ir.CompositeConstruct(x, y, layer);
}

// Decodes the address in one pass: offsets, bias, reference, derivatives, coordinates, then level
// or clamp. Each part present advances the cursor, so this order is the register layout, and
// moving a read would shift all that follow. A 2D gradient with offsets has the offsets in a0, dx
// in a1 and a2, dy in a3 and a4, and coordinates from a5.
void PatchImageSampleArgs(Inst& inst, Info& info, [[maybe_unused]] const ImageResource& image,
                          const AmdGpu::Image& sharp) {
    // The handle must already be an immediate. Its upper 16 bits index the sampler list, so
    // 0x00030007 uses sampler 3.
    const u32 handle_word = inst.Arg(0).GetU32();
    const SamplerResource& sampler = info.samplers[handle_word >> 16];
    const u32 sampler_dword0 = SamplerDword0(info, sampler);
    const u32 flags = static_cast<u32>(inst.Flags());
    const ImageType type = EffectiveImageType(sharp.GetType(), (flags & ImageFlag::Array) != 0);

    IREmitter ir{inst};
    AddressCursor a{ir, inst};
    Value offset;
    F32 bias;
    F32 dref;
    Value dx;
    Value dy;
    if ((flags & ImageFlag::Offsets) != 0) {
        // Peeked and skipped instead of read through Next, because the register holds packed
        // integers, not a float.
        offset = Offsets(ir, a.Peek(a.Position()), type);
        a.Skip(1);
    }
    if ((flags & ImageFlag::Bias) != 0) {
        bias = a.Next();
    }
    if ((flags & ImageFlag::Depth) != 0) {
        dref = a.Next();
    }
    // All of dx comes before dy. A layer has no derivative, so arrays read as many components as
    // their plain type.
    if ((flags & ImageFlag::Derivatives) != 0) {
        if (type == ImageType::Color1D || type == ImageType::Color1DArray) {
            dx = a.Next();
            dy = a.Next();
        } else if (type == ImageType::Color3D) {
            const F32 x0 = a.Next(), x1 = a.Next(), x2 = a.Next();
            const F32 y0 = a.Next(), y1 = a.Next(), y2 = a.Next();
            dx = ir.CompositeConstruct(x0, x1, x2);
            dy = ir.CompositeConstruct(y0, y1, y2);
        } else {
            const F32 x0 = a.Next(), x1 = a.Next();
            const F32 y0 = a.Next(), y1 = a.Next();
            dx = ir.CompositeConstruct(x0, x1);
            dy = ir.CompositeConstruct(y0, y1);
        }
    }

    // Multisampled images cannot be sampled with a filter, so they are read by integer texel
    // position.
    const bool fetch = type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
    const bool unnormalized = (flags & ImageFlag::Unnormalized) != 0 || (sampler_dword0 & SamplerForceUnnormalized) != 0;
    const u32 count = CoordinateCount(type);
    Value size;
    // A fetch needs texel positions and a sample needs normalized ones. The size is queried only
    // when the guest supplies the other kind; a fetch with unnormalized coordinates is already in
    // texels.
    if (fetch != unnormalized) {
        const TextureInstInfo query_flags{.raw = flags};
        size = ir.ImageQueryDimension(inst.Arg(0), ir.Imm32(0u), ir.Imm1(false), query_flags);
    }
    std::array<Value, 3> coord;
    for (u32 j = 0; j < count; ++j) {
        F32 value = a.Next();
        if (!size.IsEmpty() && !IsLayer(type, j)) {
            const F32 extent{ir.ConvertUToF(32, 32, ir.CompositeExtract(size, j))};
            // At a width of 640, a fetch turns 0.5 into 320, while an unnormalized sample turns
            // 320 into 0.5.
            value = F32{fetch ? ir.FPMul(value, extent) : ir.FPDiv(value, extent)};
        }
        coord[j] = fetch ? Value{ir.ConvertFToU(32, value)} : Value{value};
    }
    Value coords;
    switch (type) {
    case ImageType::Color1D:
        coords = coord[0];
        break;
    case ImageType::Color3D:
    case ImageType::Color2DMsaaArray:
        coords = ir.CompositeConstruct(coord[0], coord[1], coord[2]);
        break;
    case ImageType::Color2DArray:
        coords = FixCubeCoords(ir, sharp, coord[0], coord[1], coord[2]);
        break;
    default:
        coords = ir.CompositeConstruct(coord[0], coord[1]);
        break;
    }

    const bool explicit_lod = (flags & ImageFlag::Lod) != 0;
    F32 lod;
    F32 lod_clamp;
    if (explicit_lod) {
        // An explicit level and a clamp exclude each other, so at most one more component is read
        // after the coordinates.
        ASSERT((flags & ImageFlag::LodClamp) == 0);
        lod = a.Next();
    } else if ((flags & ImageFlag::LodZero) != 0) {
        // Level zero is implied by the flag and takes no address component.
        lod = ir.Imm32(0.0f);
    }
    if (!explicit_lod && (flags & ImageFlag::LodClamp) != 0) {
        lod_clamp = a.Next();
    }
    // Only the pixel stage has derivatives: elsewhere an implicit level is
    // level 0 plus the bias, within the clamp.
    if (lod.IsEmpty() && info.stage != HwStage::Fragment) {
        // A bias of 2.5 under a clamp of 1.0 gives level 1.0. The bias is then part of the level,
        // and the explicit sample calls below do not take it again.
        lod = bias.IsEmpty() ? ir.Imm32(0.0f) : bias;
        if (!lod_clamp.IsEmpty()) {
            lod = F32{ir.FPMin(lod, lod_clamp)};
        }
    }

    const TextureInstInfo texture{.raw = flags};
    const Value handle = inst.Arg(0);
    Value texel;
    // The order of these tests matters, as flags combine: a gather with a reference also has the
    // Depth flag and must be caught before the plain depth sample. A fetch uses only the
    // coordinates.
    if (fetch) {
        texel = ir.ImageRead(handle, coords, U32{}, ir.Imm32(0u), texture);
    } else if ((flags & ImageFlag::Gather) != 0) {
        texel = (flags & ImageFlag::Depth) != 0 ? ir.ImageGatherDref(handle, coords, offset, dref, texture)
                                         : ir.ImageGather(handle, coords, offset, texture);
    } else if ((flags & ImageFlag::Derivatives) != 0) {
        texel = ir.ImageGradient(handle, coords, dx, dy, offset, lod_clamp, texture);
    } else if ((flags & ImageFlag::Depth) != 0) {
        texel = !lod.IsEmpty() ? ir.ImageSampleDrefExplicitLod(handle, coords, dref, lod, offset, texture)
                               : ir.ImageSampleDrefImplicitLod(handle, coords, dref, bias, offset, texture);
    } else {
        texel = !lod.IsEmpty() ? ir.ImageSampleExplicitLod(handle, coords, lod, offset, texture)
                               : ir.ImageSampleImplicitLod(handle, coords, bias, offset, texture);
    }

    // The conversion first, so that a forced degamma sees converted values.
    texel = ApplyReadConversion(ir, texel,
                                AmdGpu::MapNumberConversion(sharp.GetNumberFormat(), sharp.GetDataFormat()));
    if ((sampler_dword0 & SamplerForceDegamma) != 0 && NeedsDegamma(sharp)) {
        std::array<F32, 4> c;
        for (u32 i = 0; i < 3; ++i) {
            c[i] = ApplyGammaToLinear(ir, ComponentOf(ir, texel, i));
        }
        // Alpha is linear in sRGB formats, so it skips the curve.
        c[3] = ComponentOf(ir, texel, 3);
        texel = ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
    }
    // Done last, once the complete replacement value exists. Users of the raw sample then see the
    // converted texel.
    inst.ReplaceUsesWith(texel);
}

} // namespace Shader::Optimization
