// The data share: LDS and GDS reads, writes and atomics on byte addresses,
// the lane swizzles, the GDS append and consume counters, and the lane
// read and write instructions of the vector ALU.
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::U32;
using IR::U64;

// The three offsets are overlapping views of the same 16 encoding bits. An instruction with one
// address uses offset16, while a two-address form uses offset0 and offset1, and which view applies
// follows from the opcode alone.
struct DsFields {
    // Unscaled for the first address of a pair; DS_WRITE and DS_READ multiply it by the element
    // stride.
    u32 offset0;
    u32 offset1;
    // A plain byte offset, added to the address without scaling.
    u32 offset16;
    // Passed on with every shared access so that the same emitter calls can address either GDS or
    // LDS.
    bool gds;
};

DsFields Fields(const GcnInst& inst) {
    // Both offsets and the GDS bit lie in the low 32 bits of the control word. With low 16 bits of
    // 0x0204, offset0 is 4, offset1 is 2 and offset16 is 516.
    const u32 low = static_cast<u32>(inst.control);
    return {low & 0xFF, (low >> 8) & 0xFF, low & 0xFFFF, ((low >> 17) & 1) != 0};
}

} // namespace

// The 32-bit VGPR or the 64-bit pair from VGPR `reg`.
static IR::Value DataOf(IR::IREmitter& ir, u32 reg, int bit_size) {
    if (bit_size == 64) {
        // Register `reg` holds the low 32 bits and the next register the high 32 bits, the same
        // order SetLoaded uses when it splits a value.
        return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(Vgpr(reg)), ir.GetVectorReg(Vgpr(reg) + 1)));
    }
    const U32 value = ir.GetVectorReg(Vgpr(reg));
    // Narrowing keeps the low half of the register, so 0x12345678 is stored as 0x5678.
    return bit_size == 16 ? IR::Value{ir.UConvert(16, value)} : IR::Value{value};
}

// A loaded value into VGPR `reg` (and the next one for 64 bits).
static void SetLoaded(IR::IREmitter& ir, u32 reg, const IR::Value& value, int bit_size) {
    if (bit_size == 64) {
        const IR::Value halves = ir.UnpackUint2x32(U64{value});
        ir.SetVectorReg(Vgpr(reg), U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(Vgpr(reg) + 1, U32{ir.CompositeExtract(halves, 1)});
    } else if (bit_size == 16) {
        // Widening is unsigned, so a 16-bit load replaces the whole register and clears its upper
        // half.
        ir.SetVectorReg(Vgpr(reg), U32{ir.UConvert(32, IR::U16{value})});
    } else {
        ir.SetVectorReg(Vgpr(reg), U32{value});
    }
}

// Maps each opcode to a shared handler plus the flags that tell its variants apart. The flags are
// positional booleans: for DS_WRITE and DS_READ they are signedness, pair and stride64, in that
// order, so a new case must keep to it.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        return DS_OP<U32>(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP<U32>(inst, AtomicOp::Sub, false);
    case Opcode::DS_INC_U32:
        return DS_OP<U32>(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP<U32>(inst, AtomicOp::Dec, false);
    case Opcode::DS_MIN_I32:
        return DS_OP<U32>(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP<U32>(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP<U32>(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP<U32>(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP<U32>(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP<U32>(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP<U32>(inst, AtomicOp::Xor, false);
    // The RTN forms differ from those above only in the last argument, which makes DS_OP write the
    // value returned by the atomic to the destination register.
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP<U32>(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP<U32>(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP<U32>(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP<U32>(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP<U32>(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP<U32>(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP<U32>(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64:
        return DS_OP<U64>(inst, AtomicOp::Add, false);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    // 16-bit accesses are dispatched in the single-address form only; the pair path has strides
    // for 32 and 64 bits alone.
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// T fixes the operand width and must match the opcode: U64 reads and writes register pairs, U32
// single registers. The address is 32 bits wide in both cases.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool return_result) {
    IR::IREmitter& ir = emitter;
    const DsFields f = Fields(inst);
    const U32 addr = GetSrc<U32>(inst.src[0]);
    T data{};
    if (op != AtomicOp::Inc && op != AtomicOp::Dec) {
        if constexpr (std::is_same_v<T, U64>) {
            data = GetSrc64<U64>(inst.src[1]);
        } else {
            data = GetSrc<U32>(inst.src[1]);
        }
    }
    // The atomics have a single address, so the whole 16-bit offset applies, in bytes.
    const U32 address{ir.IAdd(addr, ir.Imm32(f.offset16))};
    IR::U32U64 result;
    switch (op) {
    case AtomicOp::Add:
        result = ir.SharedAtomicIAdd(address, data, f.gds);
        break;
    case AtomicOp::Sub:
        result = ir.SharedAtomicISub(address, data, f.gds);
        break;
    case AtomicOp::And:
        result = ir.SharedAtomicAnd(address, data, f.gds);
        break;
    case AtomicOp::Or:
        result = ir.SharedAtomicOr(address, data, f.gds);
        break;
    case AtomicOp::Xor:
        result = ir.SharedAtomicXor(address, data, f.gds);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned minimum share one emitter call, and the flag carries the signedness.
        // For 0xFFFFFFFF against 1, the signed minimum is 0xFFFFFFFF (-1) and the unsigned one is
        // 1.
        result = ir.SharedAtomicIMin(address, data, op == AtomicOp::Smin, f.gds);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.SharedAtomicIMax(address, data, op == AtomicOp::Smax, f.gds);
        break;
    case AtomicOp::Inc:
        result = ir.SharedAtomicInc<T>(address, f.gds);
        break;
    case AtomicOp::Dec:
        result = ir.SharedAtomicDec<T>(address, f.gds);
        break;
    default:
        UNREACHABLE();
    }
    // Forms without a return must leave the destination alone, so the result is simply dropped.
    // The `if constexpr` is needed because U64 and U32 results go through different setters.
    if (return_result) {
        if constexpr (std::is_same_v<T, U64>) {
            SetDst64(inst.dst[0], U64{result});
        } else {
            SetDst(inst.dst[0], U32{result});
        }
    }
}

// The template body lives in this source file, so these instantiations are what other translation
// units can link against. Another operand type used from elsewhere needs its own line here.
template void Translator::DS_OP<U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<U64>(const GcnInst&, AtomicOp, bool);

// Compare and swap on one address. The comparison value comes from src[1] and the replacement from
// src[2]; the 64-bit form reads both as pairs and returns early.
void Translator::DS_CMPST(int bit_size, bool return_result, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const DsFields f = Fields(inst);
    const U32 address{ir.IAdd(GetSrc<U32>(inst.src[0]), ir.Imm32(f.offset16))};
    if (bit_size == 64) {
        const U64 compare = GetSrc64<U64>(inst.src[1]);
        const U64 value = GetSrc64<U64>(inst.src[2]);
        // The emitter takes the new value before the comparison value, the reverse of the
        // instruction's operand order. Swapping the two would still compile, since both have the
        // same type.
        const U64 old{ir.SharedAtomicCmpSwap(address, value, compare, f.gds)};
        if (return_result) {
            SetDst64(inst.dst[0], old);
        }
        return;
    }
    const U32 compare = GetSrc<U32>(inst.src[1]);
    const U32 value = GetSrc<U32>(inst.src[2]);
    const U32 old{ir.SharedAtomicCmpSwap(address, value, compare, f.gds)};
    if (return_result) {
        SetDst(inst.dst[0], old);
    }
}

// Three paths: a fragment shader write goes to a scratch register, a single write uses the 16-bit
// byte offset, and a pair becomes two separate writes with scaled 8-bit offsets.
void Translator::DS_WRITE(int bit_size, bool /*is_signed*/, bool is_pair, bool stride64, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const DsFields f = Fields(inst);
    const U32 addr = ir.GetVectorReg(Vgpr(inst.src[0].code));
    if (info.stage == HwStage::Fragment) {
        // Fragment shaders get per-lane scratch registers for their LDS.
        if (bit_size != 32 || is_pair || f.offset16 % 256 != 0) {
            LogMissingOpcode(inst);
            return;
        }
        // The register is chosen by the instruction offset alone and the address operand plays no
        // part, so a DS_READ finds this value by using the same offset.
        ir.SetVectorReg(GetScratchVgpr(f.offset16), ir.GetVectorReg(Vgpr(inst.src[1].code)));
        return;
    }
    if (!is_pair) {
        ir.WriteShared(bit_size, DataOf(ir, inst.src[1].code, bit_size), U32{ir.IAdd(addr, ir.Imm32(f.offset16))},
                       f.gds);
        return;
    }
    // Pair offsets count elements, or blocks of 64 elements with stride64. For 32 bits, offsets 2
    // and 3 mean bytes 8 and 12, or bytes 512 and 768 with stride64. Any width other than 64 gets
    // the 4-byte stride.
    const u32 stride = (bit_size == 64 ? 8u : 4u) * (stride64 ? 64u : 1u);
    ir.WriteShared(bit_size, DataOf(ir, inst.src[1].code, bit_size), U32{ir.IAdd(addr, ir.Imm32(f.offset0 * stride))},
                   f.gds);
    ir.WriteShared(bit_size, DataOf(ir, inst.src[2].code, bit_size), U32{ir.IAdd(addr, ir.Imm32(f.offset1 * stride))},
                   f.gds);
}

// Mirrors DS_WRITE path by path, with the loaded values going to consecutive registers from `dst`.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const DsFields f = Fields(inst);
    // The address is captured before any destination is written. A pair whose first result
    // overwrites the address register therefore still loads the second element from the original
    // address.
    const U32 addr = ir.GetVectorReg(Vgpr(inst.src[0].code));
    const u32 dst = inst.dst[0].code;
    if (info.stage == HwStage::Fragment) {
        if (bit_size != 32 || is_pair || f.offset16 % 256 != 0) {
            LogMissingOpcode(inst);
            return;
        }
        // Reads back what DS_WRITE stored under the same offset; shared memory is not accessed on
        // this path.
        ir.SetVectorReg(Vgpr(dst), ir.GetVectorReg(GetScratchVgpr(f.offset16)));
        return;
    }
    if (!is_pair) {
        SetLoaded(ir, dst, ir.LoadShared(bit_size, is_signed, U32{ir.IAdd(addr, ir.Imm32(f.offset16))}, f.gds),
                  bit_size);
        return;
    }
    const u32 stride = (bit_size == 64 ? 8u : 4u) * (stride64 ? 64u : 1u);
    // Number of registers the first element occupies. A 64-bit pair read into register 4 fills 4
    // and 5 with the first element, then 6 and 7 with the second.
    const u32 regs = bit_size == 64 ? 2 : 1;
    const IR::Value first = ir.LoadShared(bit_size, is_signed, U32{ir.IAdd(addr, ir.Imm32(f.offset0 * stride))}, f.gds);
    SetLoaded(ir, dst, first, bit_size);
    const IR::Value second =
        ir.LoadShared(bit_size, is_signed, U32{ir.IAdd(addr, ir.Imm32(f.offset1 * stride))}, f.gds);
    SetLoaded(ir, dst + regs, second, bit_size);
}

// Works out, for each lane, which lane to read from. Bit 15 of the offset selects the form: set
// means a free choice within each quad, clear means and, or and xor masks on the lane number
// within 32 lanes.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const u32 pattern = Fields(inst).offset16;
    const U32 src = GetSrc<U32>(inst.src[0]);
    U32 result;
    if (pattern & 0x8000) {
        const u32 p = pattern & 0xFF;
        // The pattern holds four 2-bit selectors, one per lane of the quad. In these four values
        // all selectors are equal, so one broadcast does and the low two bits name the lane: 0x55
        // gives lane 1, 0xAA lane 2.
        if (p == 0x00 || p == 0x55 || p == 0xAA || p == 0xFF) {
            result = ir.QuadBroadcast(src, ir.Imm32(p & 3));
        } else {
            const U32 lane = ir.LaneId();
            const U32 quad{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu))};
            const U32 shift{ir.ShiftLeftLogical(U32{ir.BitwiseAnd(lane, ir.Imm32(3u))}, ir.Imm32(1u))};
            // The shift is twice the lane's position in its quad, which picks that lane's
            // selector. With p = 0xB1, lane 6 has position 2 and shift 4, the selector is 3, and
            // the source is lane 4 | 3 = 7.
            const U32 index{ir.BitwiseOr(quad, ir.BitFieldExtract(ir.Imm32(p), shift, ir.Imm32(2u)))};
            result = ir.Shuffle(src, index);
        }
    } else {
        const u32 and_mask = pattern & 0x1F;
        const u32 or_mask = (pattern >> 5) & 0x1F;
        const u32 xor_mask = (pattern >> 10) & 0x1F;
        // An and mask of 31 with no or mask leaves the lane number intact, so only the xor
        // remains. The 5-bit xor mask cannot carry the index out of its group of 32.
        if (or_mask == 0 && and_mask == 31) {
            result = ir.ShuffleXor(src, ir.Imm32(xor_mask));
        } else {
            // Within each group of 32 lanes.
            const U32 lane = ir.LaneId();
            const U32 in_group{ir.BitwiseAnd(lane, ir.Imm32(31u))};
            // The masks apply in the order and, or, xor, and another order gives other lanes. For
            // lane 37 with and 0x1C, or 0x02, xor 0x01: 5 becomes 4, then 6, then 7, and the group
            // bit makes it 39.
            const U32 picked{ir.BitwiseXor(ir.BitwiseOr(ir.BitwiseAnd(in_group, ir.Imm32(and_mask)), ir.Imm32(or_mask)),
                                           ir.Imm32(xor_mask))};
            // The group bits go back in unchanged. They do not overlap the five picked bits, so an
            // or is enough.
            const U32 index{ir.BitwiseOr(picked, ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u)))};
            result = ir.Shuffle(src, index);
        }
    }
    SetDst(inst.dst[0], result);
}

// The GDS dword a counter instruction names: the base in M0 bits 31:16 plus
// the offset, in bytes.
static IR::U32 CounterIndex(IR::IREmitter& ir, const GcnInst& inst) {
    // Unlike the addresses of the other data share accesses, the result is a dword index. With M0
    // = 0x00400000 and offset 8, the base is 64, the sum 72 and the index 18.
    const U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    return U32{ir.ShiftRightLogical(U32{ir.IAdd(base, ir.Imm32(Fields(inst).offset16))}, ir.Imm32(2u))};
}

void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], emitter.DataAppend(CounterIndex(emitter, inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], emitter.DataConsume(CounterIndex(emitter, inst)));
}

// Returns whether the opcode belongs to this group, so a false result leaves the instruction to
// the caller. True does not promise that code was emitted: V_READLANE_B32 may log and give up.
bool Translator::EmitLaneOperation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_READFIRSTLANE_B32:
        V_READFIRSTLANE_B32(inst);
        return true;
    case Opcode::V_READLANE_B32:
        V_READLANE_B32(inst);
        return true;
    case Opcode::V_WRITELANE_B32:
        V_WRITELANE_B32(inst);
        return true;
    default:
        return false;
    }
}

// The lane of the lowest set EXEC bit, lane 0 when EXEC is zero: the lane
// is chosen by the wave's mask, not by which host invocations run.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    const U32 value = GetSrc<U32>(inst.src[0]);
    // Gathers the per-lane EXEC flag into one 64-bit mask, so every lane computes the same lane
    // number.
    const IR::U64 exec = emitter.Ballot(emitter.GetExec());
    const U32 first = emitter.BallotFindLsb(exec);
    // The bit search has no meaningful answer for a zero mask, hence the select. A mask of 0b1100
    // gives lane 2.
    const U32 lane{emitter.Select(emitter.IEqual(exec, emitter.Imm64(u64{0})), emitter.Imm32(0u), first)};
    SetDst(inst.dst[0], emitter.ReadLane(value, lane));
}

// The lane numbers of the lane instructions are taken modulo the wave's 64.
void Translator::V_READLANE_B32(const GcnInst& inst) {
    if (inst.src[0].field != OperandField::VectorRegister) {
        LogMissingOpcode(inst);
        return;
    }
    const U32 value = GetSrc<U32>(inst.src[0]);
    // A lane operand of 70 therefore reads lane 6, and the index stays within 0 to 63 whatever the
    // register holds.
    const U32 lane{emitter.BitwiseAnd(GetSrc<U32>(inst.src[1]), emitter.Imm32(63u))};
    SetDst(inst.dst[0], emitter.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    // The old contents are an input because setting the register replaces its value for the whole
    // wave. WriteLane merges the new value into one lane and the others keep theirs.
    const U32 old = GetSrc<U32>(inst.dst[0]);
    const U32 value = GetSrc<U32>(inst.src[0]);
    const U32 lane{emitter.BitwiseAnd(GetSrc<U32>(inst.src[1]), emitter.Imm32(63u))};
    emitter.SetVectorReg(Vgpr(inst.dst[0].code), emitter.WriteLane(old, value, lane));
}

} // namespace Shader::Gcn
