// The first sweep binds images, samplers and fmasks; the second rebuilds the
// operands of the non-sampling instructions (sampling is in its own file).
#include <algorithm>
#include <bit>
#include <type_traits>

#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/resources/resource_format.h"
#include "shader_recompiler/ir/passes/resources/resource_patching_images.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/no_msaa.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using AmdGpu::ImageType;

// Data formats 44 to 56 describe fmask surfaces.
constexpr bool IsFmaskFormat(u32 data_format) {
    return data_format >= 44 && data_format <= 56;
}

// The range test relies on the order of the opcode enumeration. An atomic declared outside these
// two ends would be bound as an image that is not written.
bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

bool IsSampling(Opcode op) {
    return op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod;
}

// The flags word is narrowed to 32 bits, which holds every ImageFlag bit, since the highest is bit
// 12.
u32 TextureFlags(const Inst& inst) {
    return static_cast<u32>(inst.Flags());
}

// Dwords whose source is an immediate are kept inline; the others are read
// from their flat-buffer location.
template <std::size_t N>
void CopySharp(const SharpReference& sharp, std::size_t count, std::array<u32, N>& inline_sharp,
               std::array<u16, N>& sharp_dw, u8& sharp_mask) {
    // The copy stops at the smallest of the array size, the requested count and the dwords
    // discovery found. A T# of the R128 kind therefore fills four entries and leaves the others as
    // they were initialised.
    for (std::size_t i = 0; i < N && i < count && i < sharp.count; ++i) {
        const Value& dword = sharp.dwords[i];
        if (dword.IsImmediate()) {
            inline_sharp[i] = dword.GetU32();
        } else if (!dword.IsEmpty()) {
            sharp_dw[i] = SharpLocationFromSource(dword.InstRef());
            // Bit i marks dword i as read from a location. With dwords 0 and 2 coming from
            // instructions and the others immediate, the mask is 1 + 4 = 5. An empty dword sets
            // neither a value nor a bit.
            sharp_mask |= static_cast<u8>(1u << i);
        }
    }
}

// Describes the binding from the instruction's opcode and flags and from the record's sharp. The
// T# itself is not read here; the caller does that through GetSharp once the dword sources are
// filled in.
ImageResource ImageOf(const ResourceDiscovery& record) {
    const Inst& inst = *record.inst;
    const Opcode op = inst.GetOpcode();
    const u32 flags = TextureFlags(inst);
    ImageResource image{};
    // This has to be known before the copy below, because it decides whether four or eight dwords
    // are taken.
    image.is_r128 = (flags & ImageFlag::R128) != 0;
    CopySharp(record.sharp, image.is_r128 ? 4 : 8, image.inline_sharp, image.sharp_dw, image.sharp_mask);
    image.is_depth = (flags & ImageFlag::Depth) != 0;
    image.is_atomic = IsImageAtomic(op);
    image.is_array = (flags & ImageFlag::Array) != 0;
    image.is_written = op == Opcode::ImageWrite || image.is_atomic;
    // Every instruction that does not sample counts as texel access, dimension queries included. A
    // sample counts too when it carries offsets or unnormalized coordinates.
    image.is_texel_access = !IsSampling(op) || (flags & (ImageFlag::Offsets | ImageFlag::Unnormalized)) != 0;
    image.sharp_patch = record.sharp.pattern == SharpPattern::CubeTo2DArray ? ImageSharpPatch::CubeAs2DArray
                                                                            : ImageSharpPatch::None;
    return image;
}

SamplerResource SamplerOf(const ResourceDiscovery& record) {
    SamplerResource sampler{};
    CopySharp(record.sampler, 4, sampler.inline_sharp, sampler.sharp_dw, sampler.sharp_mask);
    // The cast needs SamplerSharpPatch and SharpPattern to use the same numbers for the patterns a
    // sampler can have. Reordering one enumeration alone would silently select another patch.
    sampler.sharp_patch = static_cast<SamplerSharpPatch>(record.sampler.pattern);
    const Value& deciding = record.sampler.pattern_arg;
    // Only a value produced by an instruction has a location to record. With an immediate or empty
    // argument aux_sharp_dw keeps its initial value.
    if (record.sampler.pattern == SharpPattern::DisableAnisoLod0 && !deciding.IsImmediate() && !deciding.IsEmpty()) {
        sampler.aux_sharp_dw = SharpLocationFromSource(deciding.InstRef());
    }
    sampler.is_depth = (TextureFlags(*record.inst) & ImageFlag::Depth) != 0;
    return sampler;
}

// Component i of the four address values of a non-sampling instruction.
Value AddressComponent(IREmitter& ir, const Inst& inst, u32 i) {
    const Value address = inst.Arg(1);
    // Taking the operand straight from the composite keeps a constant component visible as an
    // immediate. SetMipFallback and the MSAA mip check in OperandsOf both depend on that; any
    // other address gets an extract instruction.
    if (!address.IsImmediate() && address.InstRef()->GetOpcode() == Opcode::CompositeConstructU32x4) {
        return address.InstRef()->Arg(i);
    }
    return ir.CompositeExtract(address, i);
}

// The mip of a storage access the host cannot give a level to: the view is
// made of that mip instead.
void SetMipFallback(Inst& inst, const AmdGpu::Image& sharp, ImageResource& image) {
    // The mip sits directly after the coordinates, so its position equals their number: 1 for
    // Color1D, 2 for Color2D, 3 for Color2DArray. OperandsOf derives the level from the same
    // effective type, and the two switches must stay in step.
    const ImageType type = EffectiveImageType(sharp.GetType(), image.is_array);
    u32 component = 0;
    switch (type) {
    case ImageType::Color1D:
        component = 1;
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        component = 2;
        break;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
        component = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", static_cast<u32>(type));
    }
    IREmitter ir{inst};
    const Value mip = AddressComponent(ir, inst, component);
    // A constant mip is stored in the entry, and OperandsOf then leaves the level operand out. A
    // mip known only at run time stays an operand of the instruction.
    if (mip.IsImmediate()) {
        image.mip_storage = MipStorage::Fixed;
        image.mip_level = static_cast<u8>(mip.GetU32() & 0xFF);
    } else {
        image.mip_storage = MipStorage::Dynamic;
    }
}

// Fmask surfaces are not bound: every sample maps to itself.
void PatchFmask(Inst& inst, Info& info, const ImageResource& image, const AmdGpu::Image& sharp) {
    ASSERT_MSG(!image.is_written, "FMask storage instructions are not supported");
    IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    switch (op) {
    // The size is written into the shader as constants from the T# as it reads during this
    // compile. The location of its first dword is recorded once in info.fmasks, however many
    // queries use it.
    case Opcode::ImageQueryDimensions: {
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(static_cast<u32>(sharp.width)),
                                                   ir.Imm32(static_cast<u32>(sharp.height)), ir.Imm32(1u),
                                                   ir.Imm32(1u)));
        const u16 location = image.sharp_dw[0];
        if (std::ranges::find(info.fmasks, location) == info.fmasks.end()) {
            info.fmasks.push_back(location);
        }
        return;
    }
    // The bit casts keep the integer patterns while giving the immediates a float type. Hex digit
    // n of the map, counted from the lowest, holds n: for sample 3, (0x76543210 >> 12) & 0xF is 3.
    // The second word continues with samples 8 to 15.
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // The result has four components like the instruction it replaces;
        // the identity map is in the first two.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(std::bit_cast<f32>(0x76543210u)),
                                                   ir.Imm32(std::bit_cast<f32>(0xFEDCBA98u)), ir.Imm32(0.0f),
                                                   ir.Imm32(0.0f)));
        return;
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f)));
        return;
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// Returns the index of an equal binding, or appends a new entry. Entries are only ever added at
// the end, so an index already written into an instruction stays valid.
template <typename T, std::size_t N>
u32 AddResource(ResourceList<T, N>& list, const T& resource) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].IsSameBinding(resource)) {
            // An image entry can serve several instructions, so each further use is merged into
            // it. Samplers are reused unchanged.
            if constexpr (std::is_same_v<T, ImageResource>) {
                list[i].Merge(resource);
            }
            return i;
        }
    }
    list.push_back(resource);
    return static_cast<u32>(list.size() - 1);
}

void PatchImageSharp(const ResourceDiscovery& record, Info& info, const Profile& profile) {
    Inst& inst = *record.inst;
    const Opcode op = inst.GetOpcode();
    ImageResource image = ImageOf(record);
    const AmdGpu::Image sharp = image.GetSharp(info);
    ASSERT(sharp.GetType() != ImageType::Invalid);
    // This must come before AddResource, because the mip choice is part of the entry being added.
    // Reads are not included and keep their explicit level.
    if ((op == Opcode::ImageWrite || image.is_atomic) && (TextureFlags(inst) & ImageFlag::Lod) != 0 &&
        !profile.supports_image_load_store_lod) {
        SetMipFallback(inst, sharp, image);
    }
    // The early return keeps fmasks out of the image list, so argument 0 never receives an index.
    // The second sweep must therefore not meet this instruction as an image access.
    if (IsFmaskFormat(static_cast<u32>(sharp.data_format))) {
        PatchFmask(inst, info, image, sharp);
        return;
    }
    const u32 image_index = AddResource(info.images, image);
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, Value{image_index});
        return;
    }
    const u32 sampler_index = AddResource(info.samplers, SamplerOf(record));
    // The image index takes the low 16 bits and the sampler index the bits above. Image 3 with
    // sampler 2 gives 3 + 2 * 65536 = 131075, and masking with 0xFFFF returns 3. Image indices
    // must stay below 65536.
    inst.SetArg(0, Value{image_index + sampler_index * 65536});
}

// An empty lod or sample means that the access has no such operand.
struct StorageOperands {
    Value coords;
    U32 lod;
    U32 sample;
};

StorageOperands OperandsOf(Inst& inst, const ImageResource& image, const AmdGpu::Image& sharp) {
    IREmitter ir{inst};
    const auto c = [&](u32 i) { return AddressComponent(ir, inst, i); };
    // A local copy, because the MSAA case below can clear Lod. It writes the change back to the
    // instruction as well, so callers must read the flags after this function returns.
    u32 flags = TextureFlags(inst);
    const ImageType type = EffectiveImageType(sharp.GetType(), (flags & ImageFlag::Array) != 0);
    Value coords;
    Value level;
    Value sample;
    switch (type) {
    case ImageType::Color1D:
        coords = c(0);
        level = c(1);
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        coords = ir.CompositeConstruct(c(0), c(1));
        level = c(2);
        break;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        level = c(3);
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(c(0), c(1));
        sample = c(2);
        // With a mip present, the mip occupies component 2 and the sample index moves to component
        // 3. Only a constant zero mip is accepted, since it can be dropped without changing the
        // texel.
        if ((flags & ImageFlag::Lod) != 0) {
            const Value mip = c(2);
            if (!mip.IsImmediate() || mip.GetU32() != 0) {
                UNREACHABLE_MSG("Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING("Render.Recompiler", "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                                             "skipping LoD");
            flags &= ~ImageFlag::Lod;
            inst.SetFlags(flags);
            sample = c(3);
        }
        break;
    case ImageType::Color2DMsaaArray:
        // Three coordinates and the sample index already fill all four components, so there is no
        // place for a mip.
        ASSERT((flags & ImageFlag::Lod) == 0);
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        sample = c(3);
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", static_cast<u32>(type));
    }
    StorageOperands operands{coords, U32{}, U32{}};
    // A fixed mip is already chosen by the view, so passing the level as well would apply it
    // twice.
    if ((flags & ImageFlag::Lod) != 0 && image.mip_storage != MipStorage::Fixed) {
        operands.lod = U32{level};
    }
    if (!sample.IsEmpty()) {
        operands.sample = U32{sample};
    }
    return operands;
}

} // namespace

ImageType EffectiveImageType(ImageType type, bool is_array) {
    switch (type) {
    case ImageType::Color2DMsaa:
        return AmdGpu::no_msaa ? ImageType::Color2D : type;
    case ImageType::Color2DMsaaArray:
        // Without MSAA the sample dimension disappears but the array flag still decides the
        // layers: an MSAA array accessed without the flag becomes Color2D.
        if (AmdGpu::no_msaa) {
            return is_array ? ImageType::Color2DArray : ImageType::Color2D;
        }
        return is_array ? type : ImageType::Color2DMsaa;
    // A cube is an array whatever the flag says, so its third address component is always read as
    // the layer.
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return is_array ? type : ImageType::Color1D;
    case ImageType::Color2DArray:
        return is_array ? type : ImageType::Color2D;
    default:
        return type;
    }
}

void PatchImageArgs(Inst& inst, Info& info) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    // The mask drops the sampler index that a sample instruction carries in the upper half.
    const ImageResource& image = info.images[inst.Arg(0).GetU32() & 0xFFFF];
    const AmdGpu::Image sharp = image.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, image, sharp);
        return;
    }
    // This has to run before the flags are copied below, as it may remove Lod from the
    // instruction.
    const StorageOperands operands = OperandsOf(inst, image, sharp);
    const auto data_format = sharp.GetDataFormat();
    const AmdGpu::NumberConversion conversion = AmdGpu::MapNumberConversion(sharp.GetNumberFormat(), data_format);
    const Selects selects = AdjustStorageSelects(
        data_format, {static_cast<u32>(sharp.dst_sel_x), static_cast<u32>(sharp.dst_sel_y),
                      static_cast<u32>(sharp.dst_sel_z), static_cast<u32>(sharp.dst_sel_w)});
    IREmitter ir{inst};
    TextureInstInfo flags;
    flags.raw = TextureFlags(inst);
    if (op == Opcode::ImageRead) {
        Value texel = ir.ImageRead(inst.Arg(0), operands.coords, operands.lod, operands.sample, flags);
        // A read never sets is_written itself, so a true value comes from another instruction that
        // shares the entry. That is only known for certain once the first sweep has seen every
        // record.
        if (image.is_written) {
            texel = ApplySwizzle(ir, texel, selects);
        }
        inst.ReplaceUsesWith(ApplyReadConversion(ir, texel, conversion));
        return;
    }
    // Query-LOD and atomic instructions need only this change and keep their remaining arguments.
    inst.SetArg(1, operands.coords);
    if (op == Opcode::ImageWrite) {
        inst.SetArg(2, operands.lod);
        inst.SetArg(3, operands.sample);
        // The texel is put into the image's component order first and converted to its number
        // format afterwards.
        const Value texel = ApplyInverseSwizzle(ir, inst.Arg(4), selects);
        inst.SetArg(4, ApplyWriteConversion(ir, texel, conversion));
    }
}

// The sweeps cannot be joined: rewriting an instruction reads its list entry, which later records
// may still change through Merge.
void ResourcePatchingImagesPass(Info& info, const ResourceDiscoveries& discoveries, const Profile& profile) {
    for (const ResourceDiscovery& record : discoveries) {
        if (IsDiscoveredImageInstruction(record.inst->GetOpcode())) {
            PatchImageSharp(record, info, profile);
        }
    }
    for (const ResourceDiscovery& record : discoveries) {
        // Fmask accesses were replaced in the first sweep.
        if (IsDiscoveredImageInstruction(record.inst->GetOpcode())) {
            PatchImageArgs(*record.inst, info);
        }
    }
}

} // namespace Shader::Optimization
