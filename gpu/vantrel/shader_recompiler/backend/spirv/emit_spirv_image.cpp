// Image instructions: sampling, gathers, fetches and storage reads, writes,
// size, level and lod queries, and the cube face index. The IR carries every
// texel as f32: integer textures are bit-cast on the way in and out.
#include <new>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using ImageType = AmdGpu::ImageType;

// Translates image instructions into SPIR-V, looking up the texture and sampler through the two
// halves of a packed handle. Optional operands such as bias, level, offset and sample are gathered
// in an ImageOperands, as a mask and a list of ids, and written after the fixed operands. Plain,
// depth-compare and gradient samples share Sample, while gathers, fetches and storage accesses
// build their own. Texel results pass through ToF32, and a write applies the opposite cast. SPIR-V
// wants operand ids in rising order of their mask bits, so the order of Add calls matters: bias or
// level, gradients, offset, then sample.
bool IsMultisampled(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

} // namespace

// Ids are kept in call order and never sorted, so the caller must add them in mask order. A full
// list throws before the mask changes, which keeps mask and ids in agreement. Adding the same bit
// twice leaves the mask alone but stores both ids, as gradients need.
void ImageOperands::Add(spv::ImageOperandsMask bit, Id id) {
    if (count == ids.size()) {
        throw std::bad_alloc{};
    }
    mask = mask | bit;
    ids[count++] = id;
}

// An empty offset adds nothing. Otherwise a constant form is preferred, and a value known only at
// run time is used just where the caller allows it, which the gathers do and the samples do not.
void ImageOperands::AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime_allowed) {
    if (offset.IsEmpty()) {
        return;
    }
    // A lone immediate is a one-component offset. Its unsigned bits are read as signed, so
    // 0xFFFFFFFF means -1.
    if (offset.IsImmediate()) {
        Add(spv::ImageOperandsMask::ConstOffset, ctx.ConstS32(static_cast<s32>(offset.GetU32())));
        return;
    }
    IR::Inst* const inst = offset.InstRef();
    // ConstOffset accepts only a constant, so a vector built wholly from immediates is rebuilt as
    // a constant composite instead of using its emitted id.
    if (inst->AreAllArgsImmediates()) {
        const auto component = [&](std::size_t index) {
            return ctx.ConstS32(static_cast<s32>(inst->Arg(index).GetU32()));
        };
        switch (inst->GetOpcode()) {
        case IR::Opcode::CompositeConstructU32x2:
            Add(spv::ImageOperandsMask::ConstOffset, ctx.ConstantComposite(ctx.S32[2], component(0), component(1)));
            return;
        case IR::Opcode::CompositeConstructU32x3:
            Add(spv::ImageOperandsMask::ConstOffset,
                ctx.ConstantComposite(ctx.S32[3], component(0), component(1), component(2)));
            return;
        default:
            // Another opcode, even one with immediate arguments only, is treated as a run-time
            // offset.
            break;
        }
    }
    if (runtime_allowed) {
        Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
    } else {
        // The offset is dropped and the sample goes ahead without it.
        LOG_WARNING("Render.Vulkan", "Runtime offset provided to unsupported image sample instruction");
    }
}

Id ImageOperands::Emit(EmitContext& ctx, spv::Op op, Id result_type, std::initializer_list<Id> fixed) const {
    Asm::Operands operands;
    for (const Id id : fixed) {
        operands.Add(id);
    }
    // The mask is written even when it is zero, which SPIR-V reads as no optional operands; ids
    // may follow it only for bits that are set.
    operands.Add(mask);
    for (u32 i = 0; i < count; ++i) {
        operands.Add(ids[i]);
    }
    return ctx.Inst(op, result_type, operands.words);
}

namespace {

TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    // The low 16 bits select the texture and the high 16 the sampler: 0x00020005 is texture 5 with
    // sampler 2.
    const u32 index = handle & 0xFFFF;
    ASSERT(index < ctx.images.size());
    return ctx.images[index];
}

// The image, and for sampling instructions the image combined with the
// sampler of the handle's high half.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const u32 sampler_index = handle >> 16;
    ASSERT(sampler_index < ctx.samplers.size());
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    // SPIR-V requires a sampled image to be used in the block that creates it, so it is built anew
    // for each instruction and must not be cached across blocks.
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

// The image variable of one level: element `level` of a mip-array binding,
// element 0 of one accessed without a level.
Id ImageVariable(EmitContext& ctx, const TextureDefinition& texture, Id level) {
    // A binding that is not a mip array has a single variable, and the level is ignored.
    if (!texture.is_mip_array) {
        return texture.id;
    }
    const Id pointer = ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type);
    return ctx.OpAccessChain(pointer, texture.id, level ? level : ctx.u32_zero_value);
}

Id LoadImage(EmitContext& ctx, const TextureDefinition& texture, Id level = {}) {
    return ctx.OpLoad(texture.image_type, ImageVariable(ctx, texture, level));
}

// The texel vector as the IR carries it.
Id ToF32(EmitContext& ctx, const TextureDefinition& texture, Id texel) {
    // The cast keeps bits, not values: an integer texel 1 travels as a float with the bits
    // 0x00000001, not as 1.0.
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[4], texel) : texel;
}

Id Sample(EmitContext& ctx, u32 handle, spv::Op op, Id coords, std::optional<Id> dref,
          const ImageOperands& operands) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    if (!dref) {
        return ToF32(ctx, texture, operands.Emit(ctx, op, texture.color_type[4], {sampled, coords}));
    }
    // A depth comparison yields one scalar, while the IR expects four components, so it is widened
    // below.
    Id depth = operands.Emit(ctx, op, texture.color_type[1], {sampled, coords, *dref});
    if (texture.is_integer) {
        depth = ctx.OpBitcast(ctx.F32[1], depth);
    }
    // The profile decides what the other three components hold: copies of the comparison result,
    // or zeros.
    if (ctx.profile.lighting_test_dref) {
        return ctx.OpCompositeConstruct(ctx.F32[4], depth, depth, depth, depth);
    }
    return ctx.OpCompositeConstruct(ctx.F32[4], depth, ctx.f32_zero_value, ctx.f32_zero_value, ctx.f32_zero_value);
}

} // namespace

namespace {

// A sample with an optional bias or level (`bit`), then the offset, which
// sampling never takes at run time.
Id SampleWith(EmitContext& ctx, u32 handle, spv::Op op, Id coords, std::optional<Id> dref,
              spv::ImageOperandsMask bit, Id level, const IR::Value& offset) {
    ImageOperands operands;
    // A null id means the instruction has no bias or level, and then no mask bit is set.
    if (level) {
        operands.Add(bit, level);
    }
    operands.AddOffset(ctx, offset, false);
    return Sample(ctx, handle, op, coords, dref, operands);
}

} // namespace

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    return SampleWith(ctx, handle, spv::Op::OpImageSampleImplicitLod, coords, std::nullopt,
                      spv::ImageOperandsMask::Bias, bias, offset);
}

// The level takes the place of the one derived from screen-space derivatives, so this form does
// not depend on them.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    return SampleWith(ctx, handle, spv::Op::OpImageSampleExplicitLod, coords, std::nullopt,
                      spv::ImageOperandsMask::Lod, lod, offset);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id bias,
                                  const IR::Value& offset) {
    return SampleWith(ctx, handle, spv::Op::OpImageSampleDrefImplicitLod, coords, dref,
                      spv::ImageOperandsMask::Bias, bias, offset);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id lod,
                                  const IR::Value& offset) {
    return SampleWith(ctx, handle, spv::Op::OpImageSampleDrefExplicitLod, coords, dref,
                      spv::ImageOperandsMask::Lod, lod, offset);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    // The offset is the one optional operand a gather takes here, so a non-zero count means there
    // is an offset, and the capability is declared only then.
    if (operands.count != 0) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    // Bits 6 and 7 of the flags hold the component to gather: flags of 0x80 give component 2.
    const u32 component = (inst->Flags<u32>() >> 6) & 3;
    const Id sampled = SampledImage(ctx, handle);
    return ToF32(ctx, texture,
                 operands.Emit(ctx, spv::Op::OpImageGather, texture.color_type[4],
                               {sampled, coords, ctx.ConstU32(component)}));
}

// Four texels are compared, giving four results, so unlike the compare samples nothing is widened.
// There is no component to choose, since the reference takes that operand's place.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset, Id dref) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    if (operands.count != 0) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    const Id sampled = SampledImage(ctx, handle);
    return ToF32(ctx, texture,
                 operands.Emit(ctx, spv::Op::OpImageDrefGather, texture.color_type[4], {sampled, coords, dref}));
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx, Id derivatives_dy,
                     const IR::Value& offset, Id) {
    ImageOperands operands;
    // Gradients are used only when both are present. They share one mask bit followed by two ids,
    // x before y.
    if (derivatives_dx && derivatives_dy) {
        operands.Add(spv::ImageOperandsMask::Grad, derivatives_dx);
        operands.Add(spv::ImageOperandsMask::Grad, derivatives_dy);
    }
    operands.AddOffset(ctx, offset, false);
    // A sample with gradients belongs to the explicit-level instructions, since its level is not
    // derived from the coordinates.
    return Sample(ctx, handle, spv::Op::OpImageSampleExplicitLod, coords, std::nullopt, operands);
}

// The query needs the sampler as well as the image, and its two values are floats for integer
// textures too, so no cast follows.
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    ctx.AddCapability(spv::Capability::ImageQuery);
    return ctx.OpImageQueryLod(ctx.F32[2], SampledImage(ctx, handle), coords);
}

Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Storage images are read with OpImageRead; the others are fetched, which is a different
    // instruction with its own operands.
    if (texture.is_storage) {
        if (lod) {
            // A level of a storage image can be named only through the extension. Unlike
            // EmitImageWrite there is no fallback to a mip array, so the shader is refused.
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        // The image type carries no format the shader can rely on, so the read declares that it
        // works without one.
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        const Id image = LoadImage(ctx, texture);
        return ToF32(ctx, texture, operands.Emit(ctx, spv::Op::OpImageRead, texture.color_type[4], {image, coords}));
    }
    const Id image = LoadImage(ctx, texture);
    if (IsMultisampled(texture.view_type)) {
        // A multisampled fetch names its sample; an index past the image's
        // count wraps onto the samples it has.
        ctx.AddCapability(spv::Capability::ImageQuery);
        // With four samples, index 5 reads sample 1. Without an index, sample 0 is read.
        const Id sample = ms ? ctx.OpUMod(ctx.U32[1], ms, ctx.OpImageQuerySamples(ctx.U32[1], image))
                             : ctx.u32_zero_value;
        operands.Add(spv::ImageOperandsMask::Sample, sample);
    } else {
        // A level is looked at only on this side, since a multisampled image has just one.
        if (lod) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        if (ms) {
            // SPIR-V has no sample operand for such images: the fetch reads
            // the image's one sample.
            LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
        }
    }
    return ToF32(ctx, texture, operands.Emit(ctx, spv::Op::OpImageFetch, texture.color_type[4], {image, coords}));
}

// A level is reached in one of two ways: as an operand where the device supports it, or by
// choosing an element of a mip-array binding. A sample index for an image that is not multisampled
// is logged and left out, and the write still happens.
void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    Id level{};
    if (ctx.profile.supports_image_load_store_lod) {
        if (lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
    } else if (lod) {
        LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
        // Without an array there would be no variable for the level, and the write would land in
        // the wrong one.
        ASSERT(texture.is_mip_array);
        level = lod;
    }
    if (ms && IsMultisampled(texture.view_type)) {
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    } else if (ms) {
        LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
    }
    ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
    const Id image = LoadImage(ctx, texture, level);
    // The reverse of ToF32: the colour arrives as float bits and is recast to the texture's
    // integer type before it is stored.
    const Id texel = texture.is_integer ? ctx.OpBitcast(texture.color_type[4], color) : color;
    // A write has no result, so ImageOperands::Emit does not fit, and the same layout is built by
    // hand: fixed operands, mask, then ids.
    Asm::Operands words = Asm::Operands::Of(image, coords, texel, operands.mask);
    for (u32 i = 0; i < operands.count; ++i) {
        words.Add(operands.ids[i]);
    }
    ctx.InstVoid(spv::Op::OpImageWrite, words.words);
}

// The result is always four unsigned integers: up to three sizes, with zeros for those the type
// lacks, and the level count last. That count stays zero when has_levels is false.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_levels) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ctx.AddCapability(spv::Capability::ImageQuery);
    const Id image = LoadImage(ctx, texture);
    const bool multisampled = IsMultisampled(texture.view_type);
    // Multisampled images have one level, and SPIR-V asks none of them for
    // their level count.
    Id levels = ctx.u32_zero_value;
    if (has_levels) {
        levels = multisampled ? ctx.u32_one_value : ctx.OpImageQueryLevels(ctx.U32[1], image);
    }
    const auto size = [&](u32 components) {
        const Id type = ctx.U32[components];
        // Storage and multisampled images are asked without a level, so lod is ignored for them.
        // Other images need one, and level 0 stands in when none is given.
        if (texture.is_storage || multisampled) {
            return ctx.OpImageQuerySize(type, image);
        }
        return ctx.OpImageQuerySizeLod(type, image, lod ? lod : ctx.u32_zero_value);
    };
    const Id zero = ctx.u32_zero_value;
    const auto extract = [&](Id vector, u32 index) { return ctx.OpCompositeExtract(ctx.U32[1], vector, index); };
    switch (texture.view_type) {
    case ImageType::Color1D:
        // A single component comes back as a scalar, so it is used directly without extraction.
        return ctx.OpCompositeConstruct(ctx.U32[4], size(1), zero, zero, levels);
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa: {
        // For a 1D array the second number is the layer count, so it lands where a 2D image has
        // its height.
        const Id xy = size(2);
        return ctx.OpCompositeConstruct(ctx.U32[4], extract(xy, 0), extract(xy, 1), zero, levels);
    }
    case ImageType::Color3D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray: {
        // The third number is the depth of a 3D image and the layer count of an array.
        const Id xyz = size(3);
        return ctx.OpCompositeConstruct(ctx.U32[4], extract(xyz, 0), extract(xyz, 1), extract(xyz, 2), levels);
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitCubeFaceIndex(EmitContext& ctx, Id cube_coords) {
    // The face index comes from a device extension and has no substitute here, so other devices
    // refuse the shader.
    if (!ctx.profile.supports_amd_gcn_shader) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    ctx.AddExtension("SPV_AMD_gcn_shader");
    return ctx.OpCubeFaceIndexAMD(ctx.F32[1], cube_coords);
}

void EmitImageHandle(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitImageSampleRaw(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

} // namespace Shader::Backend::SPIRV
