// The vector handlers with a rule of their own: cube-map coordinates, the
// legacy float operations with their zero and NaN rules, bit search, bit
// fields, byte alignment, sums of absolute differences, byte packing, the
// nibble offset table and the relative VGPR moves indexed by M0.
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::U1;
using IR::U32;

// The low four bits as a signed number divided by 16.
constexpr std::array<f32, 16> NibbleOffsets{0.0f,    0.0625f,  0.125f,  0.1875f, 0.25f,   0.3125f,
                                            0.375f,  0.4375f,  -0.5f,   -0.4375f, -0.375f, -0.3125f,
                                            -0.25f,  -0.1875f, -0.125f, -0.0625f};

} // namespace

// Translates the vector opcodes that need more than one plain IR operation. EmitVectorSpecial
// switches on the opcode and returns false, with nothing emitted, for one it does not know. The
// four cube opcodes work out a candidate for each major axis, and SelectCubeResult emits the
// choice among them, so the same axis rule holds for face, coordinates and major axis. The
// relative moves cannot index registers at run time, so the two VMovRel helpers compare M0 with
// every possible index instead.
IR::F32 Translator::SelectCubeResult(const F32& x, const F32& y, const F32& z, const F32& x_res, const F32& y_res,
                                     const F32& z_res) {
    IR::IREmitter& ir = emitter;
    const F32 ax{ir.FPAbs(x)};
    const F32 ay{ir.FPAbs(y)};
    const F32 az{ir.FPAbs(z)};
    // Ties go to z, then y, then x: (1, 1, 1) picks z and (1, -1, 0) picks y.
    const U1 z_major = ir.LogicalAnd(ir.FPGreaterThanEqual(az, ax), ir.FPGreaterThanEqual(az, ay));
    // Compared with x alone, because it is consulted only after z has lost. For (1, 2, 3) it is
    // true as well, yet the outer select has already taken z.
    const U1 y_major = ir.FPGreaterThanEqual(ay, ax);
    return F32{ir.Select(z_major, z_res, ir.Select(y_major, y_res, x_res))};
}

// Reads v[src_vgpr + M0] through a chain of selects, one for each register up to the allocated
// count. With src_vgpr = 4 and 8 registers, M0 is compared with 0 to 3, and M0 = 2 yields v6.
IR::U32 Translator::VMovRelSHelper(u32 src_vgpr, const IR::U32& m0) {
    IR::IREmitter& ir = emitter;
    // The result when no comparison matches: an index past the allocated registers reads v0.
    U32 acc = ir.GetVectorReg(Vgpr(0));
    const u32 count = std::min<u32>(runtime_info.num_allocated_vgprs, IR::NumVectorRegs);
    for (u32 n = src_vgpr; n < count; ++n) {
        acc = U32{ir.Select(ir.IEqual(m0, ir.Imm32(n - src_vgpr)), ir.GetVectorReg(Vgpr(n)), acc)};
    }
    return acc;
}

// Writes v[dst_vgpr + M0] by rewriting every candidate register with either the new value or its
// own old one. An M0 out of range therefore changes nothing.
void Translator::VMovRelDHelper(u32 dst_vgpr, const IR::U32& value, const IR::U32& m0) {
    IR::IREmitter& ir = emitter;
    const u32 count = std::min<u32>(runtime_info.num_allocated_vgprs, IR::NumVectorRegs);
    for (u32 n = dst_vgpr; n < count; ++n) {
        const U32 old = ir.GetVectorReg(Vgpr(n));
        ir.SetVectorReg(Vgpr(n), U32{ir.Select(ir.IEqual(m0, ir.Imm32(n - dst_vgpr)), value, old)});
    }
}

bool Translator::EmitVectorSpecial(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const auto src_f = [&](u32 i) { return GetSrc<F32>(inst.src[i]); };
    const auto src_u = [&](u32 i) { return GetSrc<U32>(inst.src[i]); };
    const auto set = [&](const IR::U32F32& value) { SetDst(inst.dst[0], value); };
    // Negative zero is not less than zero, so it counts as positive and picks the positive face.
    const auto negative = [&](const F32& v) { return ir.FPLessThan(v, ir.Imm32(0.0f)); };
    const auto pick = [&](const U1& cond, f32 yes, f32 no) { return F32{ir.Select(cond, ir.Imm32(yes), ir.Imm32(no))}; };
    // results returns its candidates in the order x, y, z, each valid on the assumption that its
    // axis is the major one. All three are emitted; the select drops two.
    const auto cube = [&](auto&& results) {
        const F32 x = src_f(0);
        const F32 y = src_f(1);
        const F32 z = src_f(2);
        const auto [xr, yr, zr] = results(x, y, z);
        set(SelectCubeResult(x, y, z, xr, yr, zr));
    };
    // The low 32 bits of s0:s1 shifted right by `shift` bits; the high word
    // goes by 1 and then 31 - shift, so no shift is by 32.
    const auto align = [&](const U32& s0, const U32& s1, const U32& shift) {
        // With shift 0 the high part is shifted by 1 and 31 and vanishes, leaving s1. With shift
        // 8, s0 = 0x11223344 and s1 = 0x55667788 give 0x44000000 | 0x00556677 = 0x44556677. The
        // shift must already be at most 31.
        const U32 high{ir.ShiftLeftLogical(U32{ir.ShiftLeftLogical(s0, ir.Imm32(1u))}, U32{ir.ISub(ir.Imm32(31u), shift)})};
        return U32{ir.BitwiseOr(ir.ShiftRightLogical(s1, shift), high)};
    };
    const auto min_max = [&](bool is_max, bool is_legacy) {
        const F32 a = src_f(0);
        const F32 b = src_f(1);
        const F32 m{is_max ? ir.FPMax(a, b) : ir.FPMin(a, b)};
        // The legacy forms give src1 when either source is a NaN.
        set(is_legacy ? F32{ir.Select(ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b)), b, m)} : m);
    };

    switch (inst.opcode) {
    case Opcode::V_CUBEID_F32:
        if (profile.supports_native_cube_calc) {
            const F32 x = src_f(0);
            const F32 y = src_f(1);
            const F32 z = src_f(2);
            set(ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z)));
            return true;
        }
        cube([&](const F32& x, const F32& y, const F32& z) {
            // Faces are numbered +x 0, -x 1, +y 2, -y 3, +z 4, -z 5. The vector (0.2, -0.9, 0.3)
            // has y as major axis and negative, hence 3.
            return std::array{pick(negative(x), 1.0f, 0.0f), pick(negative(y), 3.0f, 2.0f), pick(negative(z), 5.0f, 4.0f)};
        });
        return true;
    case Opcode::V_CUBESC_F32:
        cube([&](const F32& x, const F32&, const F32& z) {
            const F32 neg_x{ir.FPNeg(x)};
            const F32 neg_z{ir.FPNeg(z)};
            return std::array{F32{ir.Select(negative(x), z, neg_z)}, x, F32{ir.Select(negative(z), neg_x, x)}};
        });
        return true;
    case Opcode::V_CUBETC_F32:
        cube([&](const F32&, const F32& y, const F32& z) {
            const F32 neg_y{ir.FPNeg(y)};
            const F32 neg_z{ir.FPNeg(z)};
            return std::array{neg_y, F32{ir.Select(negative(y), neg_z, z)}, neg_y};
        });
        return true;
    case Opcode::V_CUBEMA_F32:
        cube([&](const F32& x, const F32& y, const F32& z) {
            const F32 two = ir.Imm32(2.0f);
            // Twice the major coordinate, sign kept: (0.2, -0.9, 0.3) gives -1.8. Dividing the
            // face coordinates by its magnitude brings them into -0.5 to 0.5.
            return std::array{F32{ir.FPMul(x, two)}, F32{ir.FPMul(y, two)}, F32{ir.FPMul(z, two)}};
        });
        return true;
    case Opcode::V_MUL_LEGACY_F32: {
        const F32 a = src_f(0);
        const F32 b = src_f(1);
        // Zero times anything is +0.0 here, including infinity and NaN, where an IEEE multiply
        // gives NaN. The comparison also catches -0.0.
        const U1 zero = ir.LogicalOr(ir.FPEqual(a, ir.Imm32(0.0f)), ir.FPEqual(b, ir.Imm32(0.0f)));
        set(F32{ir.Select(zero, ir.Imm32(0.0f), ir.FPMul(a, b))});
        return true;
    }
    case Opcode::V_RCP_LEGACY_F32: {
        const F32 r{ir.FPRecip(src_f(0))};
        // An infinite reciprocal becomes a zero of the same sign: 1 / -0.0 gives -0.0. The sign is
        // taken from the bits because the zero has to keep it.
        const U32 sign{ir.ShiftRightLogical(ir.BitCast<U32, F32>(r), ir.Imm32(31u))};
        const F32 zero{ir.Select(ir.INotEqual(sign, ir.Imm32(0u)), ir.Imm32(-0.0f), ir.Imm32(0.0f))};
        set(F32{ir.Select(ir.FPIsInf(r), zero, r)});
        return true;
    }
    case Opcode::V_MIN_F32:
        min_max(false, false);
        return true;
    case Opcode::V_MIN_LEGACY_F32:
        min_max(false, true);
        return true;
    case Opcode::V_MAX_F32:
        min_max(true, false);
        return true;
    case Opcode::V_MAX_LEGACY_F32:
        min_max(true, true);
        return true;
    case Opcode::V_FFBH_U32: {
        const U32 s0 = src_u(0);
        // FindUMsb counts from bit 0, the instruction from bit 31: 0x00010000 has its top bit at
        // 16, so the result is 15. Zero has no set bit and is replaced by all ones.
        const U32 msb{ir.ISub(ir.Imm32(31u), ir.FindUMsb(s0))};
        set(U32{ir.Select(ir.INotEqual(s0, ir.Imm32(0u)), msb, ir.Imm32(0xFFFFFFFFu))});
        return true;
    }
    case Opcode::V_FFBH_I32: {
        const U32 s0 = src_u(0);
        const U32 msb{ir.ISub(ir.Imm32(31u), ir.FindSMsb(s0))};
        // The search is for the first bit that differs from the sign, and neither 0 nor -1 has
        // one. 0xFFFF0000 has its highest clear bit at 15 and gives 16.
        const U1 has = ir.LogicalAnd(ir.INotEqual(s0, ir.Imm32(0xFFFFFFFFu)), ir.INotEqual(s0, ir.Imm32(0u)));
        set(U32{ir.Select(has, msb, ir.Imm32(0xFFFFFFFFu))});
        return true;
    }
    case Opcode::V_BFE_U32:
    case Opcode::V_BFE_I32: {
        // Both opcodes share the operands: value, offset, width. A constant width is masked while
        // translating and so stays an immediate.
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        const U32 s2 = src_u(2);
        // The hardware reads bits 4:0 of the width too.
        const U32 width = s2.IsImmediate() ? ir.Imm32(s2.GetU32() & 31) : U32{ir.BitwiseAnd(s2, ir.Imm32(31u))};
        set(ExtractField(s0, s1, width, inst.opcode == Opcode::V_BFE_I32));
        return true;
    }
    // Source 0 is a mask choosing between the other two bit by bit: mask 0xFF00 with 0x1234 and
    // 0xABCD gives 0x12CD.
    case Opcode::V_BFI_B32: {
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        const U32 s2 = src_u(2);
        set(U32{ir.BitwiseOr(ir.BitwiseAnd(s0, s1), ir.BitwiseAnd(ir.BitwiseNot(s0), s2))});
        return true;
    }
    case Opcode::V_BFM_B32: {
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        // Five bits of each operand keep both shifts below 32. Width 4 at offset 8 gives 0xF << 8
        // = 0xF00; a width of 32 wraps to 0 and gives an empty mask.
        const U32 width = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(5u));
        const U32 offset = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(5u));
        const U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
        set(U32{ir.ShiftLeftLogical(ones, offset)});
        return true;
    }
    case Opcode::V_ALIGNBIT_B32: {
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        const U32 s2 = src_u(2);
        set(align(s0, s1, U32{ir.BitwiseAnd(s2, ir.Imm32(31u))}));
        return true;
    }
    // The same as ALIGNBIT with the shift in whole bytes: the low two bits of source 2 times 8, so
    // 0, 8, 16 or 24.
    case Opcode::V_ALIGNBYTE_B32: {
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        const U32 s2 = src_u(2);
        set(align(s0, s1, U32{ir.ShiftLeftLogical(U32{ir.BitwiseAnd(s2, ir.Imm32(3u))}, ir.Imm32(3u))}));
        return true;
    }
    case Opcode::V_SAD_U32: {
        const U32 s0 = src_u(0);
        const U32 s1 = src_u(1);
        const U32 s2 = src_u(2);
        const auto is_zero = [](const U32& v) { return v.IsImmediate() && v.GetU32() == 0; };
        U32 diff;
        // The difference from a constant zero is the other operand, which saves the minimum, the
        // maximum and the subtraction.
        if (is_zero(s0)) {
            diff = s1;
        } else if (is_zero(s1)) {
            diff = s0;
        } else {
            // Larger minus smaller, both unsigned, cannot wrap: 3 and 10 give 7, where 3 - 10
            // would not.
            diff = U32{ir.ISub(ir.IMax(s0, s1, false), ir.IMin(s0, s1, false))};
        }
        set(U32{ir.IAdd(diff, s2)});
        return true;
    }
    case Opcode::V_CVT_PK_U8_F32: {
        const F32 x = src_f(0);
        const U32 byte = src_u(1);
        const U32 old = src_u(2);
        // Rounding to even turns 2.5 into 2, and the clamp turns 300 into 255, so the conversion
        // below gets a value that fits a byte.
        const F32 clamped{ir.FPClamp(ir.FPRoundEven(x), ir.Imm32(0.0f), ir.Imm32(255.0f))};
        // A NaN is tested on the source and set to 0, so the result does not depend on what the
        // clamp makes of it.
        const F32 v{ir.Select(ir.FPIsNan(x), ir.Imm32(0.0f), clamped)};
        const U32 u = ir.ConvertFToU(32, v);
        // Byte number to bit offset. Writing 18.0 to byte 1 of 0xAABBCCDD gives 0xAABB12DD; the
        // other three bytes come from source 2.
        const U32 offset{ir.ShiftLeftLogical(U32{ir.BitwiseAnd(byte, ir.Imm32(3u))}, ir.Imm32(3u))};
        set(U32{ir.BitFieldInsert(old, u, offset, ir.Imm32(8u))});
        return true;
    }
    case Opcode::V_CVT_OFF_F32_I4: {
        const U32 s0 = src_u(0);
        // The table is read while translating, so the nibble must be an immediate. The mask below
        // keeps the index inside the 16 entries: 9 gives -0.4375.
        ASSERT_MSG(s0.IsImmediate(), "V_CVT_OFF_F32_I4 of a value not known while compiling");
        set(ir.Imm32(NibbleOffsets[s0.GetU32() & 0xF]));
        return true;
    }
    case Opcode::V_MOVRELS_B32:
        set(VMovRelSHelper(inst.src[0].code, ir.GetM0()));
        return true;
    case Opcode::V_MOVRELD_B32: {
        const U32 m0 = ir.GetM0();
        // The operand code is passed as a register number, the base of the range, while the source
        // is read as a value before the helper writes any register.
        VMovRelDHelper(inst.dst[0].code, src_u(0), m0);
        return true;
    }
    case Opcode::V_MOVRELSD_B32: {
        const U32 m0 = ir.GetM0();
        // One M0 value indexes both ranges. The source chain is built in full before the first
        // write, so the ranges may overlap.
        VMovRelDHelper(inst.dst[0].code, VMovRelSHelper(inst.src[0].code, m0), m0);
        return true;
    }
    default:
        return false;
    }
}

} // namespace Shader::Gcn
