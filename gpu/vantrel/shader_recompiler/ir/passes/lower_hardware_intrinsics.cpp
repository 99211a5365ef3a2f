// Operations that mirror the hardware too closely for the host: the float
// class test, the lane-masked bit count and field extracts from the packed
// ancillary register of the fragment stage.
#include <array>
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// The class test for any mask, from the bits of x: each set class bit adds
// its class to the result.
U1 ClassTest(IREmitter& ir, const F32& x, u32 mask) {
    const U32 bits = ir.BitCast<U32, F32>(x);
    const U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u), false);
    const U32 mantissa = IR::U32{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
    const U1 negative = ir.INotEqual(IR::U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
    const U1 positive = ir.LogicalNot(negative);
    const U1 exp_max = ir.IEqual(exponent, ir.Imm32(255u));
    const U1 exp_zero = ir.IEqual(exponent, ir.Imm32(0u));
    const U1 mant_zero = ir.IEqual(mantissa, ir.Imm32(0u));
    const U1 quiet = ir.INotEqual(IR::U32{ir.BitwiseAnd(mantissa, ir.Imm32(0x400000u))}, ir.Imm32(0u));
    const U1 nan = ir.LogicalAnd(exp_max, ir.LogicalNot(mant_zero));
    const U1 inf = ir.LogicalAnd(exp_max, mant_zero);
    const U1 zero = ir.LogicalAnd(exp_zero, mant_zero);
    const U1 denormal = ir.LogicalAnd(exp_zero, ir.LogicalNot(mant_zero));
    const U1 normal = ir.LogicalNot(ir.LogicalOr(exp_max, exp_zero));
    const std::array<U1, 10> classes{
        ir.LogicalAnd(nan, ir.LogicalNot(quiet)), ir.LogicalAnd(nan, quiet),
        ir.LogicalAnd(inf, negative),             ir.LogicalAnd(normal, negative),
        ir.LogicalAnd(denormal, negative),        ir.LogicalAnd(zero, negative),
        ir.LogicalAnd(zero, positive),            ir.LogicalAnd(denormal, positive),
        ir.LogicalAnd(normal, positive),          ir.LogicalAnd(inf, positive),
    };
    U1 result = ir.Imm1(false);
    for (u32 bit = 0; bit < classes.size(); ++bit) {
        if ((mask >> bit) & 1) {
            result = ir.LogicalOr(result, classes[bit]);
        }
    }
    return result;
}

// The NaN, infinity and finite masks have direct forms; any other mask,
// which the guest may well use, is tested class by class.
void LowerCmpClass(Inst& inst) {
    const Value mask_arg = inst.Arg(1);
    ASSERT_MSG(mask_arg.IsImmediate(), "Unable to resolve compare operation");
    const u32 mask = mask_arg.GetU32() & 0x3FF;
    IREmitter ir{inst};
    const F32 x{inst.Arg(0)};
    switch (mask) {
    case 0x003:
        inst.ReplaceUsesWith(ir.FPIsNan(x));
        break;
    case 0x204:
        inst.ReplaceUsesWith(ir.FPIsInf(x));
        break;
    case 0x1F8:
        inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(x), ir.FPIsInf(x))));
        break;
    default:
        inst.ReplaceUsesWith(ClassTest(ir, x, mask));
        break;
    }
}

bool IsAncillaryRead(const Value& value) {
    return !value.IsImmediate() && value.InstRef()->GetOpcode() == Opcode::GetAttributeU32 &&
           value.InstRef()->Arg(0) == Value{Attribute::PackedAncillary};
}

// The sample index lives in bits 8..11, the render target index in 16..26.
void LowerPackedAncillary(Inst& inst) {
    const u32 offset = inst.Arg(1).GetU32();
    const u32 count = inst.Arg(2).GetU32();
    IREmitter ir{inst};
    const auto field = [&](Attribute attribute, u32 first, u32 bits) -> Value {
        const U32 value = ir.GetAttributeU32(attribute, 0);
        if (offset == first && count == bits) {
            return value;
        }
        return ir.BitFieldExtract(value, ir.Imm32(offset - first), ir.Imm32(count), false);
    };
    if (offset >= 8 && offset + count <= 12) {
        inst.ReplaceUsesWith(field(Attribute::SampleIndex, 8, 4));
    } else if (offset >= 16 && offset + count <= 27) {
        inst.ReplaceUsesWith(field(Attribute::RenderTargetIndex, 16, 11));
    } else {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset, count);
    }
}

} // namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    // Reads of the packed register whose fields were lowered; retired once
    // every extract of them is, so that each field gets its own attribute.
    std::vector<Inst*> ancillary_reads;
    for (Block* const block : program.blocks) {
        if (!block->MayHold({Opcode::FPCmpClass32, Opcode::MaskedBitCount32, Opcode::BitFieldUExtract})) {
            continue;
        }
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::FPCmpClass32:
                LowerCmpClass(inst);
                break;
            case Opcode::MaskedBitCount32: {
                IREmitter ir{inst};
                const U32 value{inst.Arg(0)};
                const U32 addend{inst.Arg(1)};
                const u32 half = inst.Arg(2).IsImmediate() && inst.Arg(2).Type() == Type::U1
                                     ? u32{inst.Arg(2).GetU1()}
                                     : inst.Arg(2).GetU32();
                const U32 lanes_below = ir.GetAttributeU32(Attribute::SubgroupLtMask, half);
                inst.ReplaceUsesWith(
                    ir.IAdd(IR::U32{ir.BitCount(IR::U32{ir.BitwiseAnd(value, lanes_below)})}, addend));
                break;
            }
            case Opcode::BitFieldUExtract:
                if (inst.Arg(1).IsImmediate() && inst.Arg(2).IsImmediate() && IsAncillaryRead(inst.Arg(0))) {
                    Inst* const read = inst.Arg(0).InstRef();
                    if (std::ranges::find(ancillary_reads, read) == ancillary_reads.end()) {
                        ancillary_reads.push_back(read);
                    }
                    LowerPackedAncillary(inst);
                }
                break;
            default:
                break;
            }
        }
    }
    for (Inst* const read : ancillary_reads) {
        read->ReplaceUsesWith(Value{u32{0}});
    }
}

} // namespace Shader::Optimization
