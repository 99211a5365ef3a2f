// Atomic read-modify-write on shared memory, guest buffers and storage
// images. Every atomic is relaxed at device scope: ordering comes from the
// barrier instructions. Each returns the value memory held before.
#include <functional>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/exception.h"

namespace Shader::Backend::SPIRV {

namespace {

using AtomicOp = Id (Asm::Module::*)(Id, Id, Id, Id, Id);
using AtomicNoValueOp = Id (Asm::Module::*)(Id, Id, Id, Id);

// SPIR-V takes scope and memory semantics as ids of integer constants, not as literals, so the
// enum value goes through ConstU32.
Id Scope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// Zero is the semantics mask with no bit set: the operation is atomic but orders no other memory
// access. Compare-exchanges pass it twice, once for the case where memory matched and once for the
// case where it did not.
Id Relaxed(EmitContext& ctx) {
    return ctx.u32_zero_value;
}

// Shared memory: the element of the operation's width holding the byte
// address.
Id SharedAtomic(EmitContext& ctx, const IR::Inst* inst, Id address, Id value, bool is_64, AtomicOp op) {
    // inst is read only on the 32-bit path, which is why the 64-bit wrappers can pass nullptr for
    // it. The 64-bit path picks its element from the byte address and the element size of 8 alone.
    const Id pointer = is_64 ? SharedMemoryPointer(ctx, ctx.shared_u64, address, 8)
                             : SharedDwordPointer(ctx, inst, address);
    // op is a pointer to an Asm::Module member, so one body serves every operation with a value
    // operand. The result type has to match the element the pointer leads to, hence the same is_64
    // choice in both places.
    return (ctx.*op)(is_64 ? ctx.U64 : ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx), value);
}

// Increment and decrement carry no value operand, so they need the shorter member signature. The
// view, the element size and the result type all follow is_64 and must change together.
Id SharedAtomicNoValue(EmitContext& ctx, Id address, bool is_64, AtomicNoValueOp op) {
    const SharedMemoryView& view = is_64 ? ctx.shared_u64 : ctx.shared_u32;
    const Id pointer = SharedMemoryPointer(ctx, view, address, is_64 ? 8 : 4);
    return (ctx.*op)(is_64 ? ctx.U64 : ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx));
}

// A buffer element: the index in units of the view's element, plus the
// buffer's offset of that width.
Id BufferPointer(EmitContext& ctx, u32 handle, Id index, BufferAlias alias) {
    // The handle indexes ctx.buffers directly, unlike image handles, which are masked first.
    ASSERT(handle < ctx.buffers.size());
    const BufferDefinition& buffer = ctx.buffers[handle];
    // The offset must be in the same unit as the index: qwords for U64, dwords for the rest. The
    // callers here pass only U32, F32 and U64; an alias of another width would get an offset in
    // the wrong unit. With U64, index 3 and an offset of 2 qwords reach element 5.
    const Id offset = alias == BufferAlias::U64 ? buffer.offset_qwords : buffer.offset_dwords;
    // A buffer without an offset id gets no addition, and the index is used as it came.
    if (offset) {
        index = ctx.OpIAdd(ctx.U32[1], index, offset);
    }
    const BufferDefinition::View& view = buffer[alias];
    ASSERT_MSG(view.id, "Buffer atomic on a view the buffer does not declare");
    // The zero selects the first member of the buffer's block, and the index then selects the
    // element inside that member.
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, index);
}

// is_64 decides both the view and the result type, so the index counts qwords when it is true and
// dwords when it is false.
Id BufferAtomic(EmitContext& ctx, u32 handle, Id index, Id value, bool is_64, AtomicOp op) {
    const Id pointer = BufferPointer(ctx, handle, index, is_64 ? BufferAlias::U64 : BufferAlias::U32);
    return (ctx.*op)(is_64 ? ctx.U64 : ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx), value);
}

// Only the low 16 bits of the handle name the image; the upper bits are ignored here. Handle
// 0x20005 gives image 5.
const TextureDefinition& AtomicImage(EmitContext& ctx, u32 handle) {
    const u32 index = handle & 0xFFFF;
    ASSERT(index < ctx.images.size());
    return ctx.images[index];
}

// The texel of an image of integer texels as the atomics see it: a pointer
// of the image's own texel type (u32 or i32), which the operation's value
// and result are cast to and from. Images of float texels have no integer
// atomics.
struct IntegerTexel {
    Id pointer;
    Id type;

    IntegerTexel(EmitContext& ctx, u32 handle, Id coords) {
        const TextureDefinition& texture = AtomicImage(ctx, handle);
        // The check comes before any instruction is emitted for the texel. ImageFloatMinMax tests
        // is_integer itself first, so its fallback does not end here.
        if (!texture.is_integer) {
            throw CompileError("Integer atomic on an image of float texels");
        }
        // type must be set before the pointer, whose pointee type is built from it: SPIR-V wants a
        // texel pointer to point to the image's sampled type. The last operand is the sample
        // index, zero for images that are not multisampled.
        type = texture.sampled_type;
        pointer = ctx.OpImageTexelPointer(ctx.TypePointer(spv::StorageClass::Image, type), texture.id, coords,
                                          ctx.u32_zero_value);
    }
    // In and Out change the type and leave the bits alone. For a u32 image they emit nothing; for
    // an i32 image 0xFFFFFFFF goes in as -1 and comes out as 0xFFFFFFFF again. Callers therefore
    // work in u32 throughout, whatever the image declares.
    Id In(EmitContext& ctx, Id value) const { return type == ctx.U32[1] ? value : ctx.OpBitcast(type, value); }
    Id Out(EmitContext& ctx, Id value) const {
        return type == ctx.U32[1] ? value : ctx.OpBitcast(ctx.U32[1], value);
    }
};

// Signedness comes from the opcode, not from the texel type: an unsigned minimum on an i32 image
// still compares the bits as unsigned, and the casts only satisfy the type rules.
Id ImageAtomic(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op) {
    const IntegerTexel texel{ctx, handle, coords};
    return texel.Out(ctx, (ctx.*op)(texel.type, texel.pointer, Scope(ctx), Relaxed(ctx), texel.In(ctx, value)));
}

// Float minimum and maximum through integer atomics. Non-negative floats
// order like signed integers of their bits, negative ones like unsigned
// integers in reverse: one of two integer atomics runs, chosen by the sign.
Id FloatMinMaxFallback(EmitContext& ctx, Id value, bool is_max, const std::function<Id(Id, AtomicOp)>& atomic) {
    // The sign is taken from the bits rather than by a float comparison, so -0.0 counts as
    // negative and a NaN goes by its sign bit.
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    const Id sign = ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.ConstU32(31), ctx.u32_one_value);
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.u32_zero_value);
    const Id negative_label = ctx.OpLabel();
    const Id positive_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    // The merge instruction has to stand directly before the conditional branch that ends the
    // block; nothing may be emitted between the two.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    ctx.AddLabel(negative_label);
    // Maximum with a value of -2.0 (0xC0000000): against -1.0 (0xBF800000) the unsigned minimum
    // keeps -1.0, and against 1.0 (0x3F800000) it keeps 1.0, both the larger float. The minimum
    // uses the unsigned maximum, which picks -2.0 in both cases.
    const Id negative_old = atomic(bits, is_max ? &Asm::Module::OpAtomicUMin : &Asm::Module::OpAtomicUMax);
    ctx.OpBranch(merge);
    ctx.AddLabel(positive_label);
    // With a non-negative value, a negative float in memory has its top bit set and so is a
    // negative signed integer. The maximum of 2.0 and -1.0 thus stores 2.0, and the minimum leaves
    // -1.0.
    const Id positive_old = atomic(bits, is_max ? &Asm::Module::OpAtomicSMax : &Asm::Module::OpAtomicSMin);
    ctx.OpBranch(merge);
    // Emission continues in the merge block; phis of later blocks name it.
    ctx.current_label = ctx.AddLabel(merge);
    // The phi names the two branch labels as its predecessors, so the atomic callback must emit
    // straight-line code. A callback that opened blocks of its own would make these labels the
    // wrong parents. BufferAtomic and ImageAtomic open none.
    const Id old = ctx.OpPhi(ctx.U32[1], negative_old, negative_label, positive_old, positive_label);
    return EmitBitCastF32U32(ctx, old);
}

// Called only on the paths that emit a float minimum or maximum, so a module that takes the
// integer fallback does not demand the feature from the device.
void AddFloatMinMax(EmitContext& ctx) {
    ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
    ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
}

// The native instruction needs the F32 view, while the fallback works on the U32 view of the same
// buffer. Both views use the dword offset, so the index means the same element either way.
Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id index, Id value, bool is_max) {
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        AddFloatMinMax(ctx);
        const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::F32);
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, Scope(ctx), Relaxed(ctx), value)
                      : ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, Scope(ctx), Relaxed(ctx), value);
    }
    // The callback runs once for each branch and builds the buffer pointer anew there, so neither
    // branch relies on an id defined in the other.
    return FloatMinMaxFallback(ctx, value, is_max,
                               [&](Id bits, AtomicOp op) { return BufferAtomic(ctx, handle, index, bits, false, op); });
}

// Images of float texels take the float atomics where the device has them;
// images of integer texels hold the floats' bits and take the fallback.
Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    const TextureDefinition& texture = AtomicImage(ctx, handle);
    if (!texture.is_integer) {
        // There is no fallback for float texels, since IntegerTexel rejects them: without the
        // device feature, compilation of the shader stops with an error.
        if (!ctx.profile.supports_image_fp32_atomic_min_max) {
            throw CompileError("Float atomic minimum or maximum on an image: not supported by the GPU");
        }
        AddFloatMinMax(ctx);
        const Id pointer = ctx.OpImageTexelPointer(ctx.TypePointer(spv::StorageClass::Image, ctx.F32[1]),
                                                   texture.id, coords, ctx.u32_zero_value);
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, Scope(ctx), Relaxed(ctx), value)
                      : ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, Scope(ctx), Relaxed(ctx), value);
    }
    // The integer image holds the float's bits, so ImageAtomic handles them like any u32 value,
    // including the cast for i32 images.
    return FloatMinMaxFallback(ctx, value, is_max,
                               [&](Id bits, AtomicOp op) { return ImageAtomic(ctx, handle, coords, bits, op); });
}

// The guest's wrapping increment and decrement, which SPIR-V has no
// instruction for, as a compare-exchange loop on the texel:
//   inc: memory = old >= limit ? 0 : old + 1
//   dec: memory = (old == 0 || old > limit) ? limit : old - 1
Id ImageWrappingStep(EmitContext& ctx, u32 handle, Id coords, Id limit, bool increment) {
    // The texel pointer is built once, before the loop, so that its definition dominates every
    // block that uses it.
    const IntegerTexel texel{ctx, handle, coords};
    const Id pointer = texel.pointer;
    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id continue_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // The header holds only the merge declaration and a branch. The work sits in the body, and the
    // continue block alone jumps back to the header, as structured control flow demands.
    ctx.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.AddLabel(body);
    // Memory is loaded afresh on each pass, so the loop needs no phi: a failed exchange simply
    // starts over from the newer value. Out brings it to u32 for the unsigned comparisons below.
    const Id old = texel.Out(ctx, ctx.OpAtomicLoad(texel.type, pointer, Scope(ctx), Relaxed(ctx)));
    Id next;
    if (increment) {
        // With limit 3, old 2 becomes 3, while old 3 and old 7 become 0. Both select operands are
        // computed, but the addition cannot leak an overflow: 0xFFFFFFFF is at or above every
        // limit and so selects 0.
        const Id wraps = ctx.OpUGreaterThanEqual(ctx.U1[1], old, limit);
        next = ctx.OpSelect(ctx.U32[1], wraps, ctx.u32_zero_value, ctx.OpIAdd(ctx.U32[1], old, ctx.u32_one_value));
    } else {
        // With limit 3, old 3 becomes 2, while old 0 and old 7 become 3. The subtraction wraps
        // when old is 0, but its result is then not selected. A limit of 0 stores 0 for every old
        // value.
        const Id wraps = ctx.OpLogicalOr(ctx.U1[1], ctx.OpIEqual(ctx.U1[1], old, ctx.u32_zero_value),
                                         ctx.OpUGreaterThan(ctx.U1[1], old, limit));
        next = ctx.OpSelect(ctx.U32[1], wraps, limit, ctx.OpISub(ctx.U32[1], old, ctx.u32_one_value));
    }
    // The new value goes before the comparator in SPIR-V's operand order. The store happens only
    // if the texel still holds old, so a write by another invocation since the load makes it fail.
    const Id seen = texel.Out(ctx, ctx.OpAtomicCompareExchange(texel.type, pointer, Scope(ctx), Relaxed(ctx),
                                                               Relaxed(ctx), texel.In(ctx, next), texel.In(ctx, old)));
    // seen equals old exactly when the exchange took place. If old was 2 and another invocation
    // wrote 5 in between, seen is 5 and the loop repeats.
    const Id done = ctx.OpIEqual(ctx.U1[1], seen, old);
    ctx.OpBranch(continue_label);
    ctx.AddLabel(continue_label);
    ctx.OpBranchConditional(done, merge, header);
    // As after the fallback's selection, later code is emitted into the merge block, so
    // current_label must name it for phis to come.
    ctx.current_label = ctx.AddLabel(merge);
    // The loop is left only when seen equals old, so this is the value the successful exchange
    // replaced. The body dominates the merge block, which makes the id usable there without a phi.
    return seen;
}

} // namespace

// Each use defines a 32-bit and a 64-bit emitter. Only the 32-bit one takes the instruction,
// because SharedDwordPointer needs it.
#define KW_SPV_SHARED_ATOMIC(name, op)                                                       \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, IR::Inst * inst, Id address, Id value) { \
        return SharedAtomic(ctx, inst, address, value, false, &Asm::Module::op);             \
    }                                                                                        \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id address, Id value) {                 \
        return SharedAtomic(ctx, nullptr, address, value, true, &Asm::Module::op);           \
    }
// The signed and unsigned forms differ only in the opcode; the element type stays unsigned for
// both.
KW_SPV_SHARED_ATOMIC(IAdd, OpAtomicIAdd)
KW_SPV_SHARED_ATOMIC(ISub, OpAtomicISub)
KW_SPV_SHARED_ATOMIC(SMin, OpAtomicSMin)
KW_SPV_SHARED_ATOMIC(UMin, OpAtomicUMin)
KW_SPV_SHARED_ATOMIC(SMax, OpAtomicSMax)
KW_SPV_SHARED_ATOMIC(UMax, OpAtomicUMax)
KW_SPV_SHARED_ATOMIC(And, OpAtomicAnd)
KW_SPV_SHARED_ATOMIC(Or, OpAtomicOr)
KW_SPV_SHARED_ATOMIC(Xor, OpAtomicXor)
#undef KW_SPV_SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id address) {
    // The count wraps at the width of the element, 0xFFFFFFFF to 0, with no limit operand. The
    // image increment below is the one that wraps at a limit.
    return SharedAtomicNoValue(ctx, address, false, &Asm::Module::OpAtomicIIncrement);
}
Id EmitSharedAtomicInc64(EmitContext& ctx, Id address) {
    return SharedAtomicNoValue(ctx, address, true, &Asm::Module::OpAtomicIIncrement);
}
Id EmitSharedAtomicDec32(EmitContext& ctx, Id address) {
    return SharedAtomicNoValue(ctx, address, false, &Asm::Module::OpAtomicIDecrement);
}
Id EmitSharedAtomicDec64(EmitContext& ctx, Id address) {
    return SharedAtomicNoValue(ctx, address, true, &Asm::Module::OpAtomicIDecrement);
}

// Memory takes value only if it equals comparator. The result is the old content in both cases, so
// the swap took place exactly when the result equals comparator.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator) {
    const Id pointer = SharedMemoryPointer(ctx, ctx.shared_u32, address, 4);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx), Relaxed(ctx), value,
                                       comparator);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator) {
    const Id pointer = SharedMemoryPointer(ctx, ctx.shared_u64, address, 8);
    return ctx.OpAtomicCompareExchange(ctx.U64, pointer, Scope(ctx), Relaxed(ctx), Relaxed(ctx), value, comparator);
}

// bits only forms the function's name; is_64 picks the view and the type. The two must agree in
// each use, since the compiler does not check one against the other.
#define KW_SPV_BUFFER_ATOMIC(name, bits, is_64, op)                                                \
    Id EmitBufferAtomic##name##bits(EmitContext& ctx, u32 handle, Id index, Id value) {            \
        return BufferAtomic(ctx, handle, index, value, is_64, &Asm::Module::op);                    \
    }
// IAdd and the integer minimums and maximums exist in both widths, the other operations here only
// in 32 bits. A 64-bit emitter needs a buffer that declares the U64 view, or BufferPointer
// asserts.
KW_SPV_BUFFER_ATOMIC(IAdd, 32, false, OpAtomicIAdd)
KW_SPV_BUFFER_ATOMIC(IAdd, 64, true, OpAtomicIAdd)
KW_SPV_BUFFER_ATOMIC(ISub, 32, false, OpAtomicISub)
KW_SPV_BUFFER_ATOMIC(SMin, 32, false, OpAtomicSMin)
KW_SPV_BUFFER_ATOMIC(SMin, 64, true, OpAtomicSMin)
KW_SPV_BUFFER_ATOMIC(UMin, 32, false, OpAtomicUMin)
KW_SPV_BUFFER_ATOMIC(UMin, 64, true, OpAtomicUMin)
KW_SPV_BUFFER_ATOMIC(SMax, 32, false, OpAtomicSMax)
KW_SPV_BUFFER_ATOMIC(SMax, 64, true, OpAtomicSMax)
KW_SPV_BUFFER_ATOMIC(UMax, 32, false, OpAtomicUMax)
KW_SPV_BUFFER_ATOMIC(UMax, 64, true, OpAtomicUMax)
KW_SPV_BUFFER_ATOMIC(And, 32, false, OpAtomicAnd)
KW_SPV_BUFFER_ATOMIC(Or, 32, false, OpAtomicOr)
KW_SPV_BUFFER_ATOMIC(Xor, 32, false, OpAtomicXor)
KW_SPV_BUFFER_ATOMIC(Swap, 32, false, OpAtomicExchange)
#undef KW_SPV_BUFFER_ATOMIC

Id EmitBufferAtomicInc32(EmitContext& ctx, u32 handle, Id index) {
    // A plain step by one that wraps at 32 bits; unlike EmitImageAtomicInc32 it takes no limit.
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return ctx.OpAtomicIIncrement(ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx));
}

Id EmitBufferAtomicDec32(EmitContext& ctx, u32 handle, Id index) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return ctx.OpAtomicIDecrement(ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx));
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, u32 handle, Id index, Id value, Id comparator) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, Scope(ctx), Relaxed(ctx), Relaxed(ctx), value,
                                       comparator);
}

// Compares bit patterns: -0.0 and 0.0 differ.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, u32 handle, Id index, Id value, Id comparator) {
    // Goes through the integer compare-exchange on the U32 view, so no float atomic capability is
    // needed. A NaN matches a NaN with the same bits, which a float comparison would refuse.
    const Id old = EmitBufferAtomicCmpSwap32(ctx, handle, index, ctx.OpBitcast(ctx.U32[1], value),
                                             ctx.OpBitcast(ctx.U32[1], comparator));
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id EmitBufferAtomicFMin32(EmitContext& ctx, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, false);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, true);
}

// Image atomics come in 32 bits only; ImageAtomic casts for i32 images and throws for float
// texels.
#define KW_SPV_IMAGE_ATOMIC(name, op)                                                \
    Id EmitImageAtomic##name##32(EmitContext & ctx, u32 handle, Id coords, Id value) { \
        return ImageAtomic(ctx, handle, coords, value, &Asm::Module::op);            \
    }
KW_SPV_IMAGE_ATOMIC(IAdd, OpAtomicIAdd)
KW_SPV_IMAGE_ATOMIC(SMin, OpAtomicSMin)
KW_SPV_IMAGE_ATOMIC(UMin, OpAtomicUMin)
KW_SPV_IMAGE_ATOMIC(SMax, OpAtomicSMax)
KW_SPV_IMAGE_ATOMIC(UMax, OpAtomicUMax)
KW_SPV_IMAGE_ATOMIC(And, OpAtomicAnd)
KW_SPV_IMAGE_ATOMIC(Or, OpAtomicOr)
KW_SPV_IMAGE_ATOMIC(Xor, OpAtomicXor)
KW_SPV_IMAGE_ATOMIC(Exchange, OpAtomicExchange)
#undef KW_SPV_IMAGE_ATOMIC

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, u32 handle, Id coords, Id value, Id comparator) {
    // Both the new value and the comparator are cast to the texel type, as SPIR-V requires them to
    // match the result type.
    const IntegerTexel texel{ctx, handle, coords};
    return texel.Out(ctx, ctx.OpAtomicCompareExchange(texel.type, texel.pointer, Scope(ctx), Relaxed(ctx),
                                                      Relaxed(ctx), texel.In(ctx, value), texel.In(ctx, comparator)));
}

Id EmitImageAtomicFMin32(EmitContext& ctx, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

// The last operand is the limit at which the count wraps, not an amount to add.
Id EmitImageAtomicInc32(EmitContext& ctx, u32 handle, Id coords, Id limit) {
    return ImageWrappingStep(ctx, handle, coords, limit, true);
}

Id EmitImageAtomicDec32(EmitContext& ctx, u32 handle, Id coords, Id limit) {
    return ImageWrappingStep(ctx, handle, coords, limit, false);
}

// The resource passes turn the counters into buffer atomics on the GDS
// buffer.
void EmitDataAppend(EmitContext&) {
    // The emitter must exist for the opcode, but a program that still holds this instruction at
    // emission has skipped the pass that replaces it.
    UNREACHABLE_MSG("SPIR-V Instruction");
}

void EmitDataConsume(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

// What is emitted depends on the stage: a wait with memory ordering for compute, a wait alone for
// tessellation control, and no instruction for the others.
void EmitBarrier(EmitContext& ctx) {
    const Id execution = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
    if (ctx.l_stage != SwStage::Compute && ctx.l_stage != SwStage::TessellationControl) {
        // Vulkan groups no invocations of the other stages into
        // workgroups: there is nothing to wait for.
        return;
    }
    if (ctx.l_stage == SwStage::TessellationControl) {
        // Control points share no workgroup memory: only execution meets.
        ctx.OpControlBarrier(execution, ctx.ConstU32(static_cast<u32>(spv::Scope::Invocation)),
                             ctx.u32_zero_value);
        return;
    }
    // The workgroup is both the set of invocations that wait and the scope of the memory ordering.
    // Unlike the tessellation case the semantics are not zero, so the barrier orders memory as
    // well.
    ctx.OpControlBarrier(execution, execution, ctx.ConstU32(0x108));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    // A memory barrier orders accesses but makes no invocation wait. The device form below uses
    // the same semantics mask and differs only in scope, so a change to one mask likely belongs in
    // both.
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup)), ctx.ConstU32(0xD48));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Device)), ctx.ConstU32(0xD48));
}

} // namespace Shader::Backend::SPIRV
