// Bit casts and the packed formats. Component 0 sits in the least
// significant bits of every packed format. The integer formats carry their
// components as the bit patterns of f32 vector components.
#include <span>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// One component's place in a packed word, in bits. The two values go unchanged to the SPIR-V
// bit-field instructions as offset and bit count.
struct Field {
    u32 offset;
    u32 width;
};

// The position in a table is the component number and the table's length is the vector size. Each
// table must start at offset 0 and cover all 32 bits without gaps, because PackFields never
// inserts component 0 and relies on the other fields to overwrite everything above it.
constexpr Field Fields2x16[]{{0, 16}, {16, 16}};
constexpr Field Fields4x8[]{{0, 8}, {8, 8}, {16, 8}, {24, 8}};
// The last field has only two bits: 0 to 3 unsigned, -2 to 1 signed. The normalized formats below
// therefore scale it separately.
constexpr Field Fields2_10_10_10[]{{0, 10}, {10, 10}, {20, 10}, {30, 2}};

// Component 0 whole as the base, the others inserted into their fields:
// nothing is clamped, the high bits of component 0 are overwritten.
Id PackFields(EmitContext& ctx, Id x, std::span<const Field> fields) {
    // The table decides the vector type, so x must have exactly as many 32-bit components as there
    // are fields.
    const u32 count = static_cast<u32>(fields.size());
    const Id v = ctx.OpBitcast(ctx.U32[count], x);
    // With Fields2x16, components 0x12345 and 0x6 start from 0x12345; inserting 0x6 at bit 16
    // gives 0x00062345, and the stray bit 16 of the base is gone.
    Id result = ctx.OpCompositeExtract(ctx.U32[1], v, 0);
    for (u32 k = 1; k < count; ++k) {
        const Id component = ctx.OpCompositeExtract(ctx.U32[1], v, k);
        // The insert takes just the low bits of the component, so a negative integer keeps its
        // two's complement form: -1 in a 10-bit field becomes 0x3FF.
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, component, ctx.ConstU32(fields[k].offset),
                                      ctx.ConstU32(fields[k].width));
    }
    return result;
}

// The fields, zero- or sign-extended, as the bit patterns of an f32 vector.
Id UnpackFields(EmitContext& ctx, Id x, std::span<const Field> fields, bool is_signed) {
    const u32 count = static_cast<u32>(fields.size());
    std::vector<Id> components;
    for (const Field& field : fields) {
        const Id offset = ctx.ConstU32(field.offset);
        const Id width = ctx.ConstU32(field.width);
        // The 10-bit code 0x3FF comes out as 1023 unsigned and as -1 signed. Both are held in a
        // u32, so the sign lives in the bits, not in the type.
        components.push_back(is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], x, offset, width)
                                       : ctx.OpBitFieldUExtract(ctx.U32[1], x, offset, width));
    }
    // A bit cast, not a conversion: the integer 5 becomes the f32 whose bits are 0x00000005. A
    // caller that wants the numbers has to cast back to u32 first, as the normalized unpackers do.
    return ctx.OpBitcast(ctx.F32[count], ctx.OpCompositeConstruct(ctx.U32[count], components));
}

// Builds a constant vector, so limits and scales add no instruction to the function body. The
// fourth value is separate because the 2-bit field needs its own scale.
Id F32Vec4(EmitContext& ctx, f32 a, f32 b, f32 c, f32 d) {
    return ctx.ConstantComposite(ctx.F32[4], ctx.ConstF32(a), ctx.ConstF32(b), ctx.ConstF32(c), ctx.ConstF32(d));
}

} // namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.U16, x);
}

// Only the type changes, not the bits: 1.0 becomes 0x3F800000.
Id EmitBitCastU32F32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.U32[1], x);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.F16[1], x);
}

Id EmitBitCastF32U32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.F32[1], x);
}

// Casting a vector to a scalar puts component 0 in the low half: {1, 2} becomes
// 0x0000000200000001.
Id EmitPackUint2x32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.U64, x);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.U32[2], x);
}

Id EmitPackDouble2x32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.F64[1], x);
}

// The halves come back as u32, low word first: 1.0 gives {0, 0x3FF00000}.
Id EmitUnpackDouble2x32(EmitContext& ctx, Id x) {
    return ctx.OpBitcast(ctx.U32[2], x);
}

// The extended instruction clamps, scales and rounds by itself, so no preparation is needed here,
// unlike the 2_10_10_10 format, which has no such instruction.
Id EmitPackUnorm2x16(EmitContext& ctx, Id x) {
    return ctx.OpPackUnorm2x16(ctx.U32[1], x);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id x) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], x);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id x) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], x);
}

// This instruction clamps its result, so the code -32768 reads as -1, unlike in
// EmitUnpackSnorm2_10_10_10.
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id x) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], x);
}

Id EmitPackHalf2x16(EmitContext& ctx, Id x) {
    return ctx.OpPackHalf2x16(ctx.U32[1], x);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id x) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], x);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id x) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], x);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id x) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], x);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id x) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], x);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id x) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], x);
}

// Packing is the same for both signs since the insert looks only at low bits; the sign matters
// when unpacking alone. The table given must have as many entries as the format has components.
#define KW_SPV_INTEGER_PACK(format, fields)                    \
    Id EmitPackUint##format(EmitContext& ctx, Id x) {          \
        return PackFields(ctx, x, fields);                     \
    }                                                          \
    Id EmitPackSint##format(EmitContext& ctx, Id x) {          \
        return PackFields(ctx, x, fields);                     \
    }                                                          \
    Id EmitUnpackUint##format(EmitContext& ctx, Id x) {        \
        return UnpackFields(ctx, x, fields, false);            \
    }                                                          \
    Id EmitUnpackSint##format(EmitContext& ctx, Id x) {        \
        return UnpackFields(ctx, x, fields, true);             \
    }
KW_SPV_INTEGER_PACK(2x16, Fields2x16)
KW_SPV_INTEGER_PACK(4x8, Fields4x8)
KW_SPV_INTEGER_PACK(2_10_10_10, Fields2_10_10_10)
#undef KW_SPV_INTEGER_PACK

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id x) {
    // The clamp must come before the conversion: PackFields would silently cut an oversized
    // integer, and converting a negative float to unsigned is undefined.
    const Id clamped = ctx.OpFClamp(ctx.F32[4], x, F32Vec4(ctx, 0, 0, 0, 0), F32Vec4(ctx, 1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32Vec4(ctx, 1023, 1023, 1023, 3));
    // The conversion below truncates, so rounding has to happen first: 0.5 scales to 511.5 and is
    // stored as 512, not 511.
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    // PackFields expects integers disguised as f32 components, hence the cast after the
    // conversion.
    const Id bits = ctx.OpBitcast(ctx.F32[4], ctx.OpConvertFToU(ctx.U32[4], rounded));
    return PackFields(ctx, bits, Fields2_10_10_10);
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id x) {
    // The range is symmetric, so the lowest codes, -512 and -2, are never written.
    const Id clamped = ctx.OpFClamp(ctx.F32[4], x, F32Vec4(ctx, -1, -1, -1, -1), F32Vec4(ctx, 1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32Vec4(ctx, 511, 511, 511, 1));
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    // The signed result is kept in a u32 vector: -1.0 becomes -511, or 0xFFFFFE01, of which
    // PackFields keeps the low ten bits, 0x201.
    const Id bits = ctx.OpBitcast(ctx.F32[4], ctx.OpConvertFToS(ctx.U32[4], rounded));
    return PackFields(ctx, bits, Fields2_10_10_10);
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id x) {
    // Undoes the cast at the end of UnpackFields, so that the conversion sees integers.
    const Id fields = ctx.OpBitcast(ctx.U32[4], UnpackFields(ctx, x, Fields2_10_10_10, false));
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertUToF(ctx.F32[4], fields), F32Vec4(ctx, 1023, 1023, 1023, 3));
}

// Not clamped: the most negative code of a field reads below -1.
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id x) {
    const Id fields = ctx.OpBitcast(ctx.U32[4], UnpackFields(ctx, x, Fields2_10_10_10, true));
    // The signed conversion reads the u32 bits as two's complement. Code 0x200 gives -512 / 511,
    // about -1.002, and code 2 in the last field gives -2.
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertSToF(ctx.F32[4], fields), F32Vec4(ctx, 511, 511, 511, 1));
}

// The name lists the widths from the top bit down: components 0 and 1 take 11 bits each, component
// 2 the upper 10. The helper functions must already be defined in the context.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id x) {
    ASSERT(ctx.f32_to_uf11 && ctx.f32_to_uf10);
    const Id a = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, ctx.OpCompositeExtract(ctx.F32[1], x, 0));
    const Id b = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, ctx.OpCompositeExtract(ctx.F32[1], x, 1));
    const Id e = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, ctx.OpCompositeExtract(ctx.F32[1], x, 2));
    // The first result serves as the base, as in PackFields; the two inserts cover bits 11-21 and
    // 22-31.
    const Id ab = ctx.OpBitFieldInsert(ctx.U32[1], a, b, ctx.ConstU32(11), ctx.ConstU32(11));
    return ctx.OpBitFieldInsert(ctx.U32[1], ab, e, ctx.ConstU32(22), ctx.ConstU32(10));
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id x) {
    ASSERT(ctx.uf11_to_f32 && ctx.uf10_to_f32);
    // Extraction is unsigned because these small floats have no sign bit; the helpers then expand
    // each field to f32.
    const Id a = ctx.OpBitFieldUExtract(ctx.U32[1], x, ctx.u32_zero_value, ctx.ConstU32(11));
    const Id b = ctx.OpBitFieldUExtract(ctx.U32[1], x, ctx.ConstU32(11), ctx.ConstU32(11));
    const Id e = ctx.OpBitFieldUExtract(ctx.U32[1], x, ctx.ConstU32(22), ctx.ConstU32(10));
    const Id fa = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, a);
    const Id fb = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, b);
    const Id fe = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, e);
    return ctx.OpCompositeConstruct(ctx.F32[3], fa, fb, fe);
}

} // namespace Shader::Backend::SPIRV
