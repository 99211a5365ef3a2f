// Conversions, composites, selection, packing by number format and bit
// casts.
#include <array>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

// Here bitsize is the width of the integer result; the source width comes from value's own type.
// Only 32-bit results exist, from either F32 or F64, and any other request ends in one of the two
// failure paths.
U32 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::ConvertS32F32, value);
    case Type::F64:
        return Inst<U32>(Opcode::ConvertS32F64, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// Narrower than the signed version: the source must be F32, so an F64 that ConvertFToS would
// accept is rejected here.
U32 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    if (value.Type() != Type::F32) {
        ThrowInvalidType(value.Type());
    }
    return Inst<U32>(Opcode::ConvertU32F32, value);
}

// Because the two branches accept different sources, the flag affects validity as well as the
// result: an F64 value works with is_signed true and ends in ThrowInvalidType with it false.
U32 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// The source is an untyped Value, so its width is taken from src_bitsize and not from the value.
// The caller must pass the width that the value really has, as it alone picks the opcode along
// with dest_bitsize.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Also accepts a 16-bit source, but only for a 32-bit result; 16 to 64 bits has no case and fails.
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32U32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// A 16-bit source is usable only through the unsigned branch. A signed one can first be widened
// with SConvert(32, ...) and then converted as 32 bits.
F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed, const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value) : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Each supported pair has 32 bits on one side, so going from U8 to U16 or U64 takes two calls by
// way of U32. A request for the width the value already has is not treated as a no-op; it fails
// like any other unlisted pair.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 8 && type == Type::U32) {
        return Inst<U8>(Opcode::ConvertU8U32, value);
    }
    if (result_bitsize == 16 && type == Type::U32) {
        return Inst<U16>(Opcode::ConvertU16U32, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertU32U8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertU32U16, value);
    }
    if (result_bitsize == 64 && type == Type::U32) {
        return Inst<U64>(Opcode::ConvertU64U32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Widens with sign extension: a U8 holding 0xFF becomes 0xFFFFFFFF, where UConvert gives
// 0x000000FF. Only widening to 32 bits is offered, since dropping high bits is the same for signed
// and unsigned values and UConvert covers it.
U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertS32S8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertS32S16, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// F32 is the hub: F16 and F64 convert to and from it but not directly to each other. Asking for
// the current width fails, so callers should convert only when the widths differ.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const Type type = value.Type();
    if (result_bitsize == 16 && type == Type::F32) {
        return Inst<F16>(Opcode::ConvertF16F32, value);
    }
    if (result_bitsize == 32 && type == Type::F16) {
        return Inst<F32>(Opcode::ConvertF32F16, value);
    }
    if (result_bitsize == 32 && type == Type::F64) {
        return Inst<F32>(Opcode::ConvertF32F64, value);
    }
    if (result_bitsize == 64 && type == Type::F32) {
        return Inst<F64>(Opcode::ConvertF64F32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// The element type, shared by both operands, picks the opcode. Besides scalars this overload alone
// accepts two-lane vectors.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    KW_IR_SAME_TYPES(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    // Two vectors are kept as a pair of pairs and are not flattened into four lanes. To get a
    // four-lane vector, pass four scalars to the four-element overload.
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Takes scalars only: U32 or F32, the same for all three. A vector cannot be extended by passing
// it together with a scalar, as the type check rejects the mix.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    KW_IR_SAME_TYPES3(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4) {
    KW_IR_SAME_TYPES4(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Turns a run-time element count into one of the fixed overloads, which then do the type checks.
// Empty spans and spans of one element fail as well as those above four, so a caller with a lone
// scalar must use it directly.
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported", values.size());
    }
}

// Maps the vector type to its opcode and lane count, then leaves the bounds check and emission to
// the lambda. On a U32x3, element 2 is the last that works and 3 is refused.
Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto extract = [&](Opcode op, size_t lanes) {
        // The index is unsigned, so a negative number passed in wraps to a huge one and is caught
        // here too. Passing this test also means that the cast to u32 below loses nothing.
        if (element >= lanes) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(op, vector, Imm32(static_cast<u32>(element)));
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return extract(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return extract(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return extract(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return extract(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return extract(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return extract(Opcode::CompositeExtractF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// The result stands for a vector with one lane replaced; callers must go on with the returned
// value, because the one passed in still refers to the old contents. Type dispatch and bounds work
// as in CompositeExtract.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const auto insert = [&](Opcode op, size_t lanes) {
        if (element >= lanes) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(op, vector, object, Imm32(static_cast<u32>(element)));
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return insert(Opcode::CompositeInsertU32x2, 2);
    case Type::U32x3:
        return insert(Opcode::CompositeInsertU32x3, 3);
    case Type::U32x4:
        return insert(Opcode::CompositeInsertU32x4, 4);
    case Type::F32x2:
        return insert(Opcode::CompositeInsertF32x2, 2);
    case Type::F32x3:
        return insert(Opcode::CompositeInsertF32x3, 3);
    case Type::F32x4:
        return insert(Opcode::CompositeInsertF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// Indices run across both inputs laid end to end. For two-lane vectors 0 and 1 pick from vector1,
// 2 and 3 from vector2, so a=1, b=2 joins the last lane of the first with the first lane of the
// second.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b) {
    KW_IR_SAME_TYPES(vector1, vector2);
    // The limit is twice the lane count this overload handles. It is tested before the vector
    // type, so wider vectors with small indices get past it and are stopped by the switch.
    if (a >= 4 || b >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", a, b);
    }
    const Value idx_a = Imm32(static_cast<u32>(a));
    const Value idx_b = Imm32(static_cast<u32>(b));
    switch (vector1.Type()) {
    case Type::U32x2:
        return Inst(Opcode::CompositeShuffleU32x2, vector1, vector2, idx_a, idx_b);
    case Type::F32x2:
        return Inst(Opcode::CompositeShuffleF32x2, vector1, vector2, idx_a, idx_b);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// The three-lane form: the limit rises to 6, and index 3 is now the first lane of vector2. The
// number of indices must equal the lane count of the inputs, so this cannot narrow or widen a
// vector.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b, size_t c) {
    KW_IR_SAME_TYPES(vector1, vector2);
    if (a >= 6 || b >= 6 || c >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", a, b, c);
    }
    const Value idx_a = Imm32(static_cast<u32>(a));
    const Value idx_b = Imm32(static_cast<u32>(b));
    const Value idx_c = Imm32(static_cast<u32>(c));
    switch (vector1.Type()) {
    case Type::U32x3:
        return Inst(Opcode::CompositeShuffleU32x3, vector1, vector2, idx_a, idx_b, idx_c);
    case Type::F32x3:
        return Inst(Opcode::CompositeShuffleF32x3, vector1, vector2, idx_a, idx_b, idx_c);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// The four-lane form, with indices up to 7. Indices 0, 1, 4, 5 take the first two lanes of each
// input.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b, size_t c,
                                  size_t d) {
    KW_IR_SAME_TYPES(vector1, vector2);
    if (a >= 8 || b >= 8 || c >= 8 || d >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", a, b, c, d);
    }
    const Value idx_a = Imm32(static_cast<u32>(a));
    const Value idx_b = Imm32(static_cast<u32>(b));
    const Value idx_c = Imm32(static_cast<u32>(c));
    const Value idx_d = Imm32(static_cast<u32>(d));
    switch (vector1.Type()) {
    case Type::U32x4:
        return Inst(Opcode::CompositeShuffleU32x4, vector1, vector2, idx_a, idx_b, idx_c, idx_d);
    case Type::F32x4:
        return Inst(Opcode::CompositeShuffleF32x4, vector1, vector2, idx_a, idx_b, idx_c, idx_d);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// Chooses between two values that have both been built already, so it does not skip the work for
// the one not taken. Only U1, U32, F32 and U64 are supported; F64 and vectors reach the failure
// branch.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    KW_IR_SAME_TYPES(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// Joins two 32-bit halves into one 64-bit integer without converting anything; UnpackUint2x32 is
// the way back.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

// Fills a gap left by UConvert, which has no case for a U64 source: unpack first, then take the
// wanted half with CompositeExtract.
Value IREmitter::UnpackUint2x32(const U64& value) {
    return Inst(Opcode::UnpackUint2x32, value);
}

// Reassembles the bits of a double from two words. This differs from FPConvert(64, ...), which
// converts a single F32 by value.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Inst(Opcode::UnpackDouble2x32, value);
}

namespace {

using AmdGpu::NumberFormat;

// Pack and unpack opcodes of one family by number format: Unorm, Snorm,
// Uint, Sint, Float; Void where the family has no form.
struct PackFamily {
    // Slot order is a contract with PackOp, which indexes these arrays by fixed positions 0 to 4.
    // A reordered row would still compile and silently pick the wrong format.
    std::array<Opcode, 5> pack;
    std::array<Opcode, 5> unpack;
};

// The one family with an opcode in all five slots; its float form packs half-precision values.
constexpr PackFamily k2x16{
    {Opcode::PackUnorm2x16, Opcode::PackSnorm2x16, Opcode::PackUint2x16, Opcode::PackSint2x16, Opcode::PackHalf2x16},
    {Opcode::UnpackUnorm2x16, Opcode::UnpackSnorm2x16, Opcode::UnpackUint2x16, Opcode::UnpackSint2x16,
     Opcode::UnpackHalf2x16}};
// The last slot is Void, so a Float request for this family is refused by the builders below
// instead of being emitted.
constexpr PackFamily k4x8{
    {Opcode::PackUnorm4x8, Opcode::PackSnorm4x8, Opcode::PackUint4x8, Opcode::PackSint4x8, Opcode::Void},
    {Opcode::UnpackUnorm4x8, Opcode::UnpackSnorm4x8, Opcode::UnpackUint4x8, Opcode::UnpackSint4x8, Opcode::Void}};
constexpr PackFamily k2_10_10_10{
    {Opcode::PackUnorm2_10_10_10, Opcode::PackSnorm2_10_10_10, Opcode::PackUint2_10_10_10,
     Opcode::PackSint2_10_10_10, Opcode::Void},
    {Opcode::UnpackUnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10, Opcode::UnpackUint2_10_10_10,
     Opcode::UnpackSint2_10_10_10, Opcode::Void}};
// Only the float slot is filled. An integer or normalized request finds Void and fails.
constexpr PackFamily k10_11_11{
    {Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void, Opcode::PackUfloat10_11_11},
    {Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void, Opcode::UnpackUfloat10_11_11}};

// The family's opcode for `format`, or Void when it has none.
Opcode PackOp(const std::array<Opcode, 5>& ops, NumberFormat format) {
    // Each format is mapped by name and not by its numeric value, so the tables do not depend on
    // how NumberFormat is numbered. Formats outside the five listed also give Void, which lets
    // callers handle an unknown format and a gap in the family with one test.
    switch (format) {
    case NumberFormat::Unorm:
        return ops[0];
    case NumberFormat::Snorm:
        return ops[1];
    case NumberFormat::Uint:
        return ops[2];
    case NumberFormat::Sint:
        return ops[3];
    case NumberFormat::Float:
        return ops[4];
    default:
        return Opcode::Void;
    }
}

} // namespace

// Defines a matching Pack and Unpack method per family. The suffix is pasted onto the method name,
// so 2x16 yields Pack2x16 and Unpack2x16. The text argument must be a string literal, because it
// is joined to the message at compile time. Void has to be ruled out before Inst, or a meaningless
// instruction would be emitted.
#define KW_IR_PACK_BUILDERS(suffix, family, text)                                          \
    U32 IREmitter::Pack##suffix(NumberFormat number_format, const Value& vector) {         \
        const Opcode op = PackOp(family.pack, number_format);                              \
        if (op == Opcode::Void) {                                                          \
            UNREACHABLE_MSG("Unsupported " text " number format: {}", number_format);      \
        }                                                                                  \
        return Inst<U32>(op, vector);                                                      \
    }                                                                                      \
    Value IREmitter::Unpack##suffix(NumberFormat number_format, const U32& value) {        \
        const Opcode op = PackOp(family.unpack, number_format);                            \
        if (op == Opcode::Void) {                                                          \
            UNREACHABLE_MSG("Unsupported " text " number format: {}", number_format);      \
        }                                                                                  \
        return Inst(op, value);                                                            \
    }
// Four uses give eight methods. Pack2x16 with Float reads slot 4 and emits PackHalf2x16, while
// Pack4x8 with Float reads the same slot of its own table, finds Void and fails. They expand to
// function definitions, so no semicolon follows.
KW_IR_PACK_BUILDERS(2x16, k2x16, "2x16")
KW_IR_PACK_BUILDERS(4x8, k4x8, "4x8")
KW_IR_PACK_BUILDERS(2_10_10_10, k2_10_10_10, "2_10_10_10")
KW_IR_PACK_BUILDERS(10_11_11, k10_11_11, "10_11_11")
#undef KW_IR_PACK_BUILDERS

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Inst<U16>(Opcode::BitCastU16F16, value);
}

// Reinterprets the bits and leaves them unchanged: 1.0 becomes 0x3F800000, where ConvertFToU would
// give 1. Each supported pair is an explicit specialization with its own opcode.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return Inst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}

// The reverse direction: 0x3F800000 becomes 1.0, while ConvertUToF would turn the same bits into
// 1065353216.0.
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}

// Unlike its siblings this one has no opcode of its own; it is built from a Select that gives 1
// for true and 0 for false.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // Both immediates are U32, so Select takes its U32 case. It returns an untyped Value, which is
    // why the result is wrapped back into U32.
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}

} // namespace Shader::IR
