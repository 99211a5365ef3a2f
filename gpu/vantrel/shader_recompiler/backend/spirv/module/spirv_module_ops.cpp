// Types, constants, memory, control flow and image instructions.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/module/spirv_module.h"

namespace Shader::Backend::SPIRV::Asm {

// Turns typed calls into single SPIR-V instructions. Types, constants and OpUndef go through
// Declare, while the instructions of a function body go through Inst when they yield a result id
// and through InstVoid when they do not. Ids returned by one call are operands of later ones, so a
// type has to exist before the constant, pointer or load that names it. No block structure is
// tracked here: the caller keeps the order of label, body, merge instruction and final branch or
// return.
Id Module::TypeVoid() {
    return Declare(spv::Op::OpTypeVoid, {});
}

Id Module::TypeBool() {
    return Declare(spv::Op::OpTypeBool, {});
}

Id Module::TypeInt(u32 width, bool is_signed) {
    return Declare(spv::Op::OpTypeInt, Operands::Of(width, is_signed ? 1u : 0u));
}

Id Module::TypeFloat(u32 width) {
    return Declare(spv::Op::OpTypeFloat, Operands::Of(width));
}

// The count is a literal number here, whereas TypeArray takes its length as the id of a constant.
Id Module::TypeVector(Id component, u32 count) {
    return Declare(spv::Op::OpTypeVector, Operands::Of(component, count));
}

Id Module::TypeArray(Id element, Id length) {
    return Declare(spv::Op::OpTypeArray, Operands::Of(element, length));
}

Id Module::TypeRuntimeArray(Id element) {
    return Declare(spv::Op::OpTypeRuntimeArray, Operands::Of(element));
}

Id Module::TypeStruct(std::span<const Id> members) {
    return Declare(spv::Op::OpTypeStruct, Operands::Of(members));
}

Id Module::TypePointer(spv::StorageClass storage, Id type) {
    return Declare(spv::Op::OpTypePointer, Operands::Of(storage, type));
}

Id Module::TypeFunction(Id result, std::span<const Id> parameters) {
    return Declare(spv::Op::OpTypeFunction, Operands::Of(result, parameters));
}

Id Module::TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled, u32 sampled,
                     spv::ImageFormat format) {
    return Declare(spv::Op::OpTypeImage, Operands::Of(sampled_type, dim, depth, arrayed ? 1u : 0u,
                                                      multisampled ? 1u : 0u, sampled, format));
}

Id Module::TypeSampler() {
    return Declare(spv::Op::OpTypeSampler, {});
}

Id Module::TypeSampledImage(Id image) {
    return Declare(spv::Op::OpTypeSampledImage, Operands::Of(image));
}

// The final true marks a declaration whose first operand is its result type; the type declarations
// above have none and leave it out.
Id Module::ConstantTrue(Id bool_type) {
    return Declare(spv::Op::OpConstantTrue, Operands::Of(bool_type), true);
}

Id Module::ConstantFalse(Id bool_type) {
    return Declare(spv::Op::OpConstantFalse, Operands::Of(bool_type), true);
}

// SPIR-V stores a 64-bit literal low word first. The f64 1.0, bits 0x3FF0000000000000, becomes the
// words 0 and 0x3FF00000. At width 32 only the low half of `bits` is used.
Id Module::ConstantBits(Id type, u32 width, u64 bits) {
    ASSERT_MSG(width == 32 || width == 64, "Constant of {} bits", width);
    Operands operands = Operands::Of(type, static_cast<u32>(bits));
    if (width == 64) {
        operands.Add(static_cast<u32>(bits >> 32));
    }
    return Declare(spv::Op::OpConstant, operands, true);
}

Id Module::ConstantComposite(Id type, std::span<const Id> constituents) {
    return Declare(spv::Op::OpConstantComposite, Operands::Of(type, constituents), true);
}

Id Module::ConstantNull(Id type) {
    return Declare(spv::Op::OpConstantNull, Operands::Of(type), true);
}

// Declared like a constant rather than emitted into a block, which SPIR-V permits for OpUndef.
Id Module::OpUndef(Id type) {
    return Declare(spv::Op::OpUndef, Operands::Of(type), true);
}

Id Module::OpLoad(Id result_type, Id pointer) {
    return Inst(spv::Op::OpLoad, result_type, pointer);
}

// The literals follow the mask word, in the order of the mask bits that call for them.
// DefineReadConst passes Aligned with the single literal 4.
Id Module::OpLoad(Id result_type, Id pointer, spv::MemoryAccessMask access, std::span<const u32> literals) {
    return Inst(spv::Op::OpLoad, result_type, pointer, access, literals);
}

void Module::OpStore(Id pointer, Id object) {
    InstVoid(spv::Op::OpStore, pointer, object);
}

void Module::OpStore(Id pointer, Id object, spv::MemoryAccessMask access, std::span<const u32> literals) {
    InstVoid(spv::Op::OpStore, pointer, object, access, literals);
}

// The result type is a pointer to the element reached, in the base's storage class, not the
// element type itself.
Id Module::OpAccessChain(Id result_type, Id base, std::span<const Id> indices) {
    return Inst(spv::Op::OpAccessChain, result_type, base, indices);
}

Id Module::OpCompositeConstruct(Id result_type, std::span<const Id> constituents) {
    return Inst(spv::Op::OpCompositeConstruct, result_type, constituents);
}

// Has to come directly before the conditional branch that ends the block; an instruction between
// the two makes the module invalid.
void Module::OpSelectionMerge(Id merge, spv::SelectionControlMask control) {
    InstVoid(spv::Op::OpSelectionMerge, merge, control);
}

// Belongs in the loop's header block, directly before its branch.
void Module::OpLoopMerge(Id merge, Id continue_target, spv::LoopControlMask control) {
    InstVoid(spv::Op::OpLoopMerge, merge, continue_target, control);
}

// Ends the current block, as do the conditional branch, the returns, OpUnreachable and OpKill
// below. Whatever follows needs a new label first.
void Module::OpBranch(Id target) {
    InstVoid(spv::Op::OpBranch, target);
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label) {
    InstVoid(spv::Op::OpBranchConditional, condition, true_label, false_label);
}

void Module::OpReturn() {
    InstVoid(spv::Op::OpReturn);
}

void Module::OpReturnValue(Id value) {
    InstVoid(spv::Op::OpReturnValue, value);
}

void Module::OpUnreachable() {
    InstVoid(spv::Op::OpUnreachable);
}

void Module::OpKill() {
    InstVoid(spv::Op::OpKill);
}

Id Module::OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments) {
    return Inst(spv::Op::OpFunctionCall, result_type, function, arguments);
}

// Shared form of the image instructions that return a value; `fixed` holds the operands that come
// before the optional ones, in the order `op` expects. The ids must follow ascending mask bits:
// with Lod (0x2) and ConstOffset (0x8) set, the Lod id comes first.
Id Module::ImageInst(spv::Op op, Id result_type, std::span<const Id> fixed, const ImageOperands& operands) {
    // Without image operands the mask word is left out altogether, not written as zero.
    if (operands.mask == spv::ImageOperandsMask::MaskNone) {
        return Inst(op, result_type, fixed);
    }
    return Inst(op, result_type, fixed, operands.mask, operands.ids);
}

// Kept apart from ImageInst because a write has neither a result type nor a result id.
void Module::OpImageWrite(Id image, Id coordinate, Id texel, const ImageOperands& operands) {
    if (operands.mask == spv::ImageOperandsMask::MaskNone) {
        InstVoid(spv::Op::OpImageWrite, image, coordinate, texel);
    } else {
        InstVoid(spv::Op::OpImageWrite, image, coordinate, texel, operands.mask, operands.ids);
    }
}

} // namespace Shader::Backend::SPIRV::Asm
