// Helper functions that several emitters call: packing to and from the
// unsigned 10- and 11-bit floats, the device-address page lookup and the
// constant reads through it.
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Emits the helper functions a shader needs, each as a complete SPIR-V function whose id is kept
// in a member for later calls. The float helpers compute every case and choose the result with
// selects, so they consist of one block. The constant reads call the page lookup, which yields a
// host address or zero, and branch to a fallback on zero. The lookup therefore has to be defined
// before them, and the buffers before the lookup.
void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        // The number is the mantissa width: 6 bits and the 5-bit exponent make 11 bits, 5 and 5
        // make 10.
        DefineUfloatPack(f32_to_uf11, 6, "f32_to_uf11");
        DefineUfloatPack(f32_to_uf10, 5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        DefineUfloatUnpack(uf11_to_f32, 6, "uf11_to_f32");
        DefineUfloatUnpack(uf10_to_f32, 5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        DefineGetBdaPointer();
    }
    // Bit 0 requests the form with a flat-buffer index, bit 1 the dynamic form; a shader can have
    // both.
    if (info.readconst_types & 1) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        DefineReadConst(false);
    }
    if (info.readconst_types & 2) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        DefineReadConst(true);
    }
}

// f32 to an unsigned float with a 5-bit exponent (bias 15) and an M-bit
// mantissa, in the low 5 + M bits.
void EmitContext::DefineUfloatPack(Id& function, u32 m, const char* name) {
    const Id tu = U32[1];
    const Id ts = S32[1];
    const Id tf = F32[1];
    const Id tb = U1[1];
    function = Name(OpFunction(tu, spv::FunctionControlMask::MaskNone, TypeFunction(tu, tf)), name);
    const Id x = OpFunctionParameter(tf);
    current_label = AddLabel();

    const Id bits = OpBitcast(tu, x);
    const Id exponent_field = OpBitFieldUExtract(tu, bits, ConstU32(23), ConstU32(8));
    // Unbiased exponent: 1.0 has field 127 and gives 0. Zero and f32 denormals give -127, infinity
    // and NaN give 128; the selects at the end sort these out.
    const Id e = OpISub(ts, OpBitcast(ts, exponent_field), ConstS32(127));

    // Below the smallest normal: a denormal mantissa, or the smallest normal
    // when rounding carries into the exponent.
    const Id scaled = OpFMul(tf, x, ConstF32(static_cast<f32>(1u << (m + 14))));
    // The factor 2^(M+14) makes the smallest denormal count as 1: with M = 6, 2^-20 gives 1. An
    // input just under 2^-14 rounds to 64, which is exponent 1 with mantissa 0. For larger inputs
    // this value is discarded.
    const Id d = OpConvertFToU(tu, OpRoundEven(tf, scaled));
    const Id d_carries = OpINotEqual(tb, OpShiftRightLogical(tu, d, ConstU32(m)), u32_zero_value);
    const Id denormal = OpSelect(tu, d_carries, ConstU32(1u << m), d);

    // Normal: M + 1 significant bits, one more exponent step when rounding
    // reaches 2 << M.
    const Id mantissa = OpConvertFToU(tu, OpRoundEven(tf, OpLdexp(tf, x, OpISub(ts, ConstS32(static_cast<s32>(m)), e))));
    const Id carries = OpUGreaterThanEqual(tb, mantissa, ConstU32(2u << m));
    const Id mantissa_final = OpSelect(tu, carries, OpShiftRightLogical(tu, mantissa, ConstU32(1)), mantissa);
    const Id e_final = OpSelect(ts, carries, OpIAdd(ts, e, ConstS32(1)), e);
    const Id biased = OpBitcast(tu, OpIAdd(ts, e_final, ConstS32(15)));
    // The mask drops the implicit leading one. For 1.5 with M = 6 that leaves 32, and the biased
    // exponent 15 goes above it: 15 * 64 + 32 = 992.
    const Id normal = OpBitFieldInsert(tu, OpBitwiseAnd(tu, mantissa_final, ConstU32((1u << m) - 1)), biased,
                                       ConstU32(m), ConstU32(5));
    // Finite values above the largest finite value saturate to it, rather
    // than wrapping into the infinity and NaN codes or into small numbers.
    const Id too_large = OpSGreaterThan(tb, e_final, ConstS32(15));
    // Exponent field 30 with a full mantissa: 1983 for M = 6, which is 65024. The test uses the
    // exponent after rounding, so 65400, which rounds up to 65536, saturates as well.
    const Id max_finite = ConstU32((30u << m) | ((1u << m) - 1));
    const Id finite_normal = OpSelect(tu, too_large, max_finite, normal);

    // Later selects override earlier ones, so their order is part of the result. Infinity and NaN
    // replace the saturated value, and the sign test comes last: any input with the sign bit set,
    // including -infinity and a NaN, becomes 0 because the format has no sign.
    Id result = OpSelect(tu, OpSLessThanEqual(tb, e, ConstS32(-15)), denormal, finite_normal);
    result = OpSelect(tu, OpIsInf(tb, x), ConstU32(31u << m), result);
    result = OpSelect(tu, OpIsNan(tb, x), ConstU32((31u << m) | 1), result);
    const Id sign = OpINotEqual(tb, OpBitwiseAnd(tu, bits, ConstU32(0x80000000u)), u32_zero_value);
    const Id zero_or_negative = OpLogicalOr(tb, OpIEqual(tb, bits, u32_zero_value), sign);
    result = OpSelect(tu, zero_or_negative, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
}

// Expands the low 5 + M bits to f32 and ignores the bits above them. With M = 6, 992 has exponent
// 15 and mantissa 32, giving (1 + 32/64) * 2^0 = 1.5.
void EmitContext::DefineUfloatUnpack(Id& function, u32 m, const char* name) {
    const Id tu = U32[1];
    const Id ts = S32[1];
    const Id tf = F32[1];
    const Id tb = U1[1];
    function = Name(OpFunction(tf, spv::FunctionControlMask::MaskNone, TypeFunction(tf, tu)), name);
    const Id bits = OpFunctionParameter(tu);
    current_label = AddLabel();

    const Id e = OpBitFieldUExtract(tu, bits, ConstU32(m), ConstU32(5));
    const Id mantissa = OpBitFieldUExtract(tu, bits, u32_zero_value, ConstU32(m));
    const Id mantissa_f = OpConvertUToF(tf, mantissa);
    // Exponent field 0 has no implicit one: the mantissa counts steps of 2^-(M+14), and mantissa 0
    // gives 0.
    const Id denormal = OpFMul(tf, mantissa_f, ConstF32(1.0f / static_cast<f32>(1u << (m + 14))));
    // For exponent field 31: mantissa 0 yields the f32 infinity, any other mantissa a NaN.
    const Id special = OpBitcast(tf, OpBitwiseOr(tu, ConstU32(0x7F800000u), mantissa));
    const Id fraction = OpFAdd(tf, ConstF32(1.0f), OpFMul(tf, mantissa_f, ConstF32(1.0f / static_cast<f32>(1u << m))));
    const Id normal = OpLdexp(tf, fraction, OpISub(ts, OpBitcast(ts, e), ConstS32(15)));
    Id result = OpSelect(tf, OpIEqual(tb, e, ConstU32(31)), special, normal);
    result = OpSelect(tf, OpIEqual(tb, e, u32_zero_value), denormal, result);
    OpReturnValue(result);
    OpFunctionEnd();
}

// Translates a guest address to a host address through a table with one u64 per page, and returns
// 0 when the page has no entry. Both buffers must already be defined with the views used here,
// hence the asserts.
void EmitContext::DefineGetBdaPointer() {
    ASSERT(bda_pagetable_index >= 0 && fault_buffer_index >= 0);
    const BufferDefinition::View& table = buffers[static_cast<u32>(bda_pagetable_index)][BufferAlias::U64];
    const BufferDefinition::View& faults = buffers[static_cast<u32>(fault_buffer_index)][BufferAlias::U32];
    ASSERT(table.id && faults.id);
    const Id tu = U32[1];
    const Id tb = U1[1];
    get_bda_pointer =
        Name(OpFunction(U64, spv::FunctionControlMask::MaskNone, TypeFunction(U64, U64)), "get_bda_pointer");
    const Id address = OpFunctionParameter(U64);
    current_label = AddLabel();

    const Id page_bits = ConstU32(profile.page_bits);
    // The page number is the address without its low page_bits. With 14 page bits, for example,
    // 0x12345 is page 4 at offset 0x2345.
    const Id page = OpUConvert(tu, OpShiftRightLogical(U64, address, page_bits));
    const Id entry = OpLoad(U64, OpAccessChain(table.pointer_type, table.id, u32_zero_value, page));
    // Reserves the label ids, since the merge and the branch name blocks that are only placed
    // further down.
    const Id fault_label = OpLabel();
    const Id found_label = OpLabel();
    const Id merge_label = OpLabel();
    const Id not_resident = OpIEqual(tb, entry, u64_zero_value);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(not_resident, fault_label, found_label);

    // The page is not resident: mark it for the host. An atomic OR, since
    // other invocations set bits of the same word.
    AddLabel(fault_label);
    // One bit per page, 32 to a word: page 70 is bit 6 of word 2.
    const Id word = OpShiftRightLogical(tu, page, ConstU32(5));
    const Id bit = OpShiftLeftLogical(tu, u32_one_value, OpBitwiseAnd(tu, page, ConstU32(31)));
    OpAtomicOr(tu, OpAccessChain(faults.pointer_type, faults.id, u32_zero_value, word),
               ConstU32(static_cast<u32>(spv::Scope::Device)), u32_zero_value, bit);
    OpBranch(merge_label);

    AddLabel(found_label);
    const u64 page_mask = (u64{1} << profile.page_bits) - 1;
    // The entry is the host address of the page's start; the offset within the page is carried
    // over unchanged.
    const Id host = OpIAdd(U64, entry, OpBitwiseAnd(U64, address, Constant(U64, page_mask)));
    OpBranch(merge_label);

    AddLabel(merge_label);
    // The labels must be the blocks that actually branch here, so splitting either arm means
    // changing them.
    OpReturnValue(OpPhi(U64, u64_zero_value, fault_label, host, found_label));
    OpFunctionEnd();
}

// Reads one dword at a 64-bit base, passed as low and high halves, plus an offset in dwords. The
// non-dynamic form takes a third parameter, the flat-buffer index used when the page is not
// mapped.
void EmitContext::DefineReadConst(bool dynamic) {
    // Without the page lookup there is no device address to read through.
    if (!get_bda_pointer) {
        return;
    }
    const Id tu = U32[1];
    const Id tb = U1[1];
    const Id type = dynamic ? TypeFunction(tu, U32[2], tu) : TypeFunction(tu, U32[2], tu, tu);
    Id& function = dynamic ? read_const_dynamic : read_const;
    function = Name(OpFunction(tu, spv::FunctionControlMask::MaskNone, type),
                    dynamic ? "read_const_dynamic" : "read_const");
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(tu);
    // Parameters must match the function type in number and order, so the dynamic form declares
    // none here.
    const Id flat_index = dynamic ? Id{} : OpFunctionParameter(tu);
    current_label = AddLabel();

    const Id lo = OpUConvert(U64, OpCompositeExtract(tu, base, 0));
    const Id hi = OpUConvert(U64, OpCompositeExtract(tu, base, 1));
    const Id base_address = OpBitwiseOr(U64, lo, OpShiftLeftLogical(U64, hi, ConstU32(32)));
    // The byte offset is formed in 32 bits, as the hardware does.
    const Id byte_offset = OpUConvert(U64, OpShiftLeftLogical(tu, offset, ConstU32(2)));
    // The base is added before the lookup, so the page is that of the final address. A miss also
    // marks the page in the fault buffer.
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, OpIAdd(U64, base_address, byte_offset));
    const Id load_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    const Id mapped = OpINotEqual(tb, pointer, u64_zero_value);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(mapped, load_label, fallback_label);

    AddLabel(load_label);
    const Id typed = OpConvertUToPtr(physical_pointer_type_u32, pointer);
    // Accesses through a physical pointer must state their alignment; 4 is the size of the dword
    // read.
    const u32 alignment[]{4};
    const Id loaded = OpLoad(tu, typed, spv::MemoryAccessMask::Aligned, alignment);
    OpBranch(merge_label);

    AddLabel(fallback_label);
    // Emitted inside the fallback block, so the flat buffer is read only on a miss. It must not
    // open a new block, because the phi below names fallback_label as the predecessor. The dynamic
    // form has no index to fall back on and returns 0.
    const Id fallback = dynamic ? u32_zero_value : EmitFlatbufferLoad(flat_index);
    OpBranch(merge_label);

    AddLabel(merge_label);
    OpReturnValue(OpPhi(tu, loaded, load_label, fallback, fallback_label));
    OpFunctionEnd();
}

} // namespace Shader::Backend::SPIRV
