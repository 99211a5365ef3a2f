// Vector memory: the dispatcher and the buffer half. A buffer instruction
// becomes one IR buffer operation on the raw descriptor and the raw address
// components (index, offset, scalar offset); the resource passes find the
// descriptor, bind it and compute the element address later. The flags word
// carries the addressing bits those passes need.
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::U32;
using IR::U64;

// Translates the vector memory instructions into IR. EmitVectorMemory hands image instructions to
// EmitImage and turns each buffer opcode into a call of BUFFER_LOAD, BUFFER_STORE or
// BUFFER_ATOMIC, with the component count, width and signedness spelled out as arguments. Each of
// those handlers takes the descriptor and address from AccessOf and the flags from InfoOf, both of
// which decode the control word with BufferFieldsOf, then emits the memory operation and moves
// data between it and the VGPRs starting at VDATA. The instruction's immediate offset travels only
// in the flags word, never in the address composite.
struct BufferFields {
    // Unsigned 12-bit immediate, 0 to 4095.
    u32 offset;
    bool offen;
    bool idxen;
    bool glc;
    bool slc;
    // The two format fields mean something only for the TBUFFER opcodes; in the other buffer
    // encoding these bits belong to the opcode, which is why InfoOf copies them only on request.
    u32 dfmt;
    u32 nfmt;
};

// Fields are cut out of the 64-bit control word by position. SLC is the one field here from the
// upper dword (bit 54), so the shifts must be done on the u64 and not on a truncated copy.
BufferFields BufferFieldsOf(const GcnInst& inst) {
    const u64 c = inst.control;
    return {static_cast<u32>(c & 0xFFF),       ((c >> 12) & 1) != 0, ((c >> 13) & 1) != 0, ((c >> 14) & 1) != 0,
            ((c >> 54) & 1) != 0,              static_cast<u32>((c >> 19) & 0xF), static_cast<u32>((c >> 23) & 0x7)};
}

// Bits 0 index enable, 1 offset enable, 2-13 offset, 14 SLC, 15 GLC, 16
// typed, 17-20 and 21-23 the instruction's data and number formats.
IR::BufferInstInfo InfoOf(const GcnInst& inst, bool typed, bool inst_typed) {
    // Example: index enable, offset 16 and GLC give 1 | (16 << 2) | (1 << 15) = 0x8041. Each field
    // is widened to u64 before its shift, and the decode masks keep each within its own bits, so
    // plain ORs are enough.
    const BufferFields f = BufferFieldsOf(inst);
    u64 bits = u64{f.idxen} | (u64{f.offen} << 1) | (u64{f.offset} << 2) | (u64{f.slc} << 14) | (u64{f.glc} << 15) |
               (u64{typed} << 16);
    // typed and inst_typed differ for BUFFER_*_FORMAT: the access is typed, but its format is not
    // in the instruction, so bits 17-23 stay zero.
    if (inst_typed) {
        bits |= (u64{f.dfmt} << 17) | (u64{f.nfmt} << 21);
    }
    IR::BufferInstInfo info;
    info.raw = bits;
    return info;
}

} // namespace

// The V# and the (index, offset, soffset) address of a buffer instruction.
struct BufferAccess {
    IR::Value desc;
    // Has three components whatever the enable bits say: a disabled index or offset is an
    // immediate 0.
    IR::Value address;
};

// Reads all the registers that form the address and the descriptor. The handlers call it before
// they write any VGPR, so a load whose destination overlaps its own address registers still uses
// the old address.
static BufferAccess AccessOf(Translator& t, const GcnInst& inst) {
    IR::IREmitter& ir = t.emitter;
    const BufferFields f = BufferFieldsOf(inst);
    const u32 vaddr = inst.src[0].code;
    const U32 index = f.idxen ? ir.GetVectorReg(Vgpr(vaddr)) : ir.Imm32(0u);
    // The offset follows the index when both are enabled. With VADDR = 5, both bits give index v5
    // and offset v6, while offset alone gives offset v5.
    const U32 offset = f.offen ? ir.GetVectorReg(Vgpr(f.idxen ? vaddr + 1 : vaddr)) : ir.Imm32(0u);
    const U32 soffset = t.GetSrc<U32>(inst.src[3]);
    const IR::Value address = ir.CompositeConstruct(index, offset, soffset);
    // The operand code counts groups of four SGPRs: code 3 means the descriptor sits in s12 to
    // s15.
    const IR::ScalarReg base = Sgpr(inst.src[2].code * 4);
    const U32 w3 = ir.GetScalarReg(base + 3);
    const U32 w2 = ir.GetScalarReg(base + 2);
    const U32 w1 = ir.GetScalarReg(base + 1);
    const U32 w0 = ir.GetScalarReg(base);
    // Word 0 comes first in the composite, whatever the order in which the registers were read
    // above.
    return {ir.CompositeConstruct(w0, w1, w2, w3), address};
}

// Entry point for the memory encodings. An opcode with no case ends in LogMissingOpcode and emits
// no buffer operation.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::MIMG) {
        // EmitImage reports an image opcode it does not handle by returning false; the logging is
        // left to this caller.
        if (!EmitImage(inst)) {
            LogMissingOpcode(inst);
        }
        return;
    }
    const auto op = static_cast<u32>(inst.opcode);
    // Range test for the families X, XY, XYZ, XYZW. It relies on the four enumerators being
    // consecutive and in that order, as does nth, which turns the distance from the first into a
    // component count: X gives 1 and XYZW gives 4.
    const auto in = [&](Opcode first, u32 count) { return op >= static_cast<u32>(first) && op < static_cast<u32>(first) + count; };
    const auto nth = [&](Opcode first) { return op - static_cast<u32>(first) + 1; };
    if (in(Opcode::BUFFER_LOAD_FORMAT_X, 4)) {
        // For the format loads and stores the width argument is a placeholder: the typed path
        // returns before looking at it.
        return BUFFER_LOAD(nth(Opcode::BUFFER_LOAD_FORMAT_X), false, true, inst, 32, false);
    }
    if (in(Opcode::BUFFER_STORE_FORMAT_X, 4)) {
        return BUFFER_STORE(nth(Opcode::BUFFER_STORE_FORMAT_X), false, true, inst, 32);
    }
    // Here the instruction itself carries the format, hence is_inst_typed in place of
    // is_buffer_typed.
    if (in(Opcode::TBUFFER_LOAD_FORMAT_X, 4)) {
        return BUFFER_LOAD(nth(Opcode::TBUFFER_LOAD_FORMAT_X), true, false, inst, 32, false);
    }
    if (in(Opcode::TBUFFER_STORE_FORMAT_X, 4)) {
        return BUFFER_STORE(nth(Opcode::TBUFFER_STORE_FORMAT_X), true, false, inst, 32);
    }
    // The untyped opcodes have their size and signedness in the opcode, so each case states them.
    // Signedness exists only for the 8- and 16-bit loads, which have to fill a 32-bit register.
    switch (inst.opcode) {
    case Opcode::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst, 32, false);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst, 32, false);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst, 32, false);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst, 32, false);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst, 32);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst, 32);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst, 32);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst, 32);
    // The template argument is the type of the data operand: U32, F32 for the float operations, or
    // U64 for the X2 forms, which use a pair of VGPRs.
    case Opcode::BUFFER_ATOMIC_SWAP:
        return BUFFER_ATOMIC<U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<U32>(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<F32>(AtomicOp::Fmax, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return BUFFER_ATOMIC<U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<U64>(AtomicOp::Umax, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Loads num_dwords components into consecutive VGPRs from VDATA on. Typed loads ignore
// scalar_width and is_signed; 8- and 16-bit loads ignore num_dwords and write one register.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                             u32 scalar_width, bool is_signed) {
    IR::IREmitter& ir = emitter;
    const BufferAccess access = AccessOf(*this, inst);
    const IR::BufferInstInfo info = InfoOf(inst, is_inst_typed || is_buffer_typed, is_inst_typed);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (is_inst_typed || is_buffer_typed) {
        const IR::Value value = ir.LoadBufferFormat(access.desc, access.address, info);
        // Only the components the opcode names are written. A FORMAT_XY load sets two registers
        // and must leave the next two as they were.
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + i, F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value = ir.LoadBufferU32(static_cast<int>(num_dwords), access.desc, access.address, info);
        // A one-dword load yields a scalar, not a composite, so there is nothing to extract from.
        if (num_dwords == 1) {
            ir.SetVectorReg(vdata, U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + i, U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    case 8:
    case 16: {
        const IR::U8U16U32U64 narrow = scalar_width == 8
                                           ? IR::U8U16U32U64{ir.LoadBufferU8(access.desc, access.address, info)}
                                           : IR::U8U16U32U64{ir.LoadBufferU16(access.desc, access.address, info)};
        // The whole register is written. A loaded byte 0x80 becomes 0xFFFFFF80 when signed and
        // 0x00000080 otherwise.
        ir.SetVectorReg(vdata, U32{is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow)});
        return;
    }
    default:
        UNREACHABLE();
    }
}

// Mirror of BUFFER_LOAD with the same three paths. No signedness is needed, since narrowing only
// drops high bits.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                              u32 scalar_width) {
    IR::IREmitter& ir = emitter;
    const BufferAccess access = AccessOf(*this, inst);
    const IR::BufferInstInfo info = InfoOf(inst, is_inst_typed || is_buffer_typed, is_inst_typed);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (is_inst_typed || is_buffer_typed) {
        std::array<IR::Value, 4> comps;
        for (u32 i = 0; i < 4; ++i) {
            // The format store takes four components, so the ones the opcode does not name are
            // filled with 0.0 and their VGPRs are not read. FORMAT_X stores (v, 0, 0, 0).
            comps[i] = i < num_dwords ? IR::Value{ir.GetVectorReg<F32>(vdata + i)} : IR::Value{ir.Imm32(0.0f)};
        }
        ir.StoreBufferFormat(access.desc, access.address, ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]),
                             info);
        return;
    }
    switch (scalar_width) {
    case 32: {
        std::array<IR::Value, 4> comps;
        // The array bounds num_dwords to 4. Entries past num_dwords stay empty and must not reach
        // the composite, hence the span of exactly num_dwords values below.
        for (u32 i = 0; i < num_dwords; ++i) {
            comps[i] = ir.GetVectorReg(vdata + i);
        }
        const IR::Value data =
            num_dwords == 1 ? comps[0] : ir.CompositeConstruct(std::span<const IR::Value>{comps.data(), num_dwords});
        ir.StoreBufferU32(static_cast<int>(num_dwords), access.desc, access.address, data, info);
        return;
    }
    case 8:
        // Stores the low 8 bits of the register: 0x1234 writes 0x34.
        ir.StoreBufferU8(access.desc, access.address, IR::U8{ir.UConvert(8, ir.GetVectorReg(vdata))}, info);
        return;
    case 16:
        ir.StoreBufferU16(access.desc, access.address, IR::U16{ir.UConvert(16, ir.GetVectorReg(vdata))}, info);
        return;
    default:
        UNREACHABLE();
    }
}

// Emits one atomic on the data in VDATA and, if GLC is set, returns the previous memory value. T
// selects how the operand is read and how the result is written back.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const BufferAccess access = AccessOf(*this, inst);
    const IR::BufferInstInfo info = InfoOf(inst, false, false);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    IR::Value data;
    if constexpr (std::is_same_v<T, U64>) {
        // The first register is the low word: v4 = 1 and v5 = 2 make 0x0000000200000001. The
        // unpacking at the end uses the same order.
        data = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(vdata), ir.GetVectorReg(vdata + 1)));
    } else if constexpr (std::is_same_v<T, F32>) {
        data = ir.GetVectorReg<F32>(vdata);
    } else {
        data = ir.GetVectorReg(vdata);
    }
    const auto& d = access.desc;
    const auto& a = access.address;
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.BufferAtomicSwap(d, a, data, info);
        break;
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(d, a, data, info);
        break;
    case AtomicOp::And:
        result = ir.BufferAtomicAnd(d, a, data, info);
        break;
    case AtomicOp::Or:
        result = ir.BufferAtomicOr(d, a, data, info);
        break;
    case AtomicOp::Xor:
        result = ir.BufferAtomicXor(d, a, data, info);
        break;
    case AtomicOp::Fmin:
        result = ir.BufferAtomicFMin(d, a, data, info);
        break;
    case AtomicOp::Fmax:
        result = ir.BufferAtomicFMax(d, a, data, info);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned forms share one IR operation and differ only in the flag: 0xFFFFFFFF
        // is the smaller of itself and 1 when signed, the larger when unsigned.
        result = ir.BufferAtomicIMin(d, a, data, op == AtomicOp::Smin, info);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.BufferAtomicIMax(d, a, data, op == AtomicOp::Smax, info);
        break;
    case AtomicOp::Inc:
        result = ir.BufferAtomicInc(d, a, info);
        break;
    case AtomicOp::Dec:
        result = ir.BufferAtomicDec(d, a, info);
        break;
    case AtomicOp::CmpSwap:
        // The new value is in VDATA and the value to compare with in the next register. The
        // dispatcher uses the compare forms with 32-bit types only; for U64 the next register
        // would already be the high word of the data.
        result = ir.BufferAtomicCmpSwap(d, a, data, ir.GetVectorReg(vdata + 1), info);
        break;
    case AtomicOp::FCmpSwap:
        result = ir.BufferAtomicFCmpSwap(d, a, data, ir.GetVectorReg<F32>(vdata + 1), info);
        break;
    default:
        UNREACHABLE();
    }
    // Without GLC the shader does not expect a result, and VDATA must keep its contents.
    if (!BufferFieldsOf(inst).glc) {
        return;
    }
    // The old value goes back to VDATA (a pair for 64-bit data).
    if constexpr (std::is_same_v<T, U64>) {
        const IR::Value halves = ir.UnpackUint2x32(U64{result});
        ir.SetVectorReg(vdata, U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(vdata + 1, U32{ir.CompositeExtract(halves, 1)});
    } else {
        ir.SetVectorReg(vdata, T{result});
    }
}

// The template body lives in this file, so a use from another source file links only against the
// types instantiated here.
template void Translator::BUFFER_ATOMIC<U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<F32>(AtomicOp, const GcnInst&);

} // namespace Shader::Gcn
