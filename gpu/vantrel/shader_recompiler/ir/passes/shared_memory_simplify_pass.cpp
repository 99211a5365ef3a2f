// Hosts that cannot alias differently typed views of workgroup memory see
// it as one array of dwords: 16-bit accesses become accesses of their dword
// and, unless a 64-bit atomic needs the 64-bit view, 64-bit accesses become
// two dword accesses.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Each shared atomic has to be in this list or in the 32-bit one below. One that is in neither
// gets the type Void from SharedAccessType, and the passes built on it then treat it as no shared
// access at all.
bool IsShared64Atomic(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return true;
    default:
        return false;
    }
}

bool IsShared32Atomic(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicCmpSwap32:
        return true;
    default:
        return false;
    }
}

} // namespace

// Gives the width of a shared access, with Void standing for every other opcode. The info
// collection and the move to a storage buffer use it as their test for shared memory.
Type SharedAccessType(IR::Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return Type::U16;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        return Type::U32;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return Type::U64;
    default:
        return IsShared32Atomic(op) ? Type::U32 : IsShared64Atomic(op) ? Type::U64 : Type::Void;
    }
}

bool IsSharedAtomic(IR::Opcode op) {
    return IsShared32Atomic(op) || IsShared64Atomic(op);
}

// One 64-bit atomic settles the answer, so the search stops at the first; the result is either U64
// or Void.
Type CalculateSpecialSharedAtomicTypes(IR::Program& program) {
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (IsShared64Atomic(inst.GetOpcode())) {
                return Type::U64;
            }
        }
    }
    return Type::Void;
}

// The types act as bit flags: a program with 16-bit loads and 32-bit atomics yields U16 and U32
// together, and one without shared accesses yields Void.
Type CalculateSharedMemoryTypes(IR::Program& program) {
    Type types = Type::Void;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            types |= SharedAccessType(inst.GetOpcode());
        }
    }
    return types;
}

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (program.info.stage != HwStage::Compute || profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    // Decided for the whole program before anything changes. A single 64-bit atomic keeps the
    // 64-bit view alive, and then the plain 64-bit loads and stores stay as they are everywhere.
    const bool split_64 = !Intersects(CalculateSpecialSharedAtomicTypes(program), Type::U64);
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // 32-bit accesses and atomics already fit the dword array and are passed over. The
            // 64-bit cases below are reached only when splitting is allowed.
            if (op != Opcode::LoadSharedU16 && op != Opcode::WriteSharedU16 &&
                (!split_64 || (op != Opcode::LoadSharedU64 && op != Opcode::WriteSharedU64))) {
                continue;
            }
            // Replacements go in ahead of the current instruction, so the loop does not visit
            // them.
            IREmitter ir{inst};
            const U32 address{inst.Arg(0)};
            switch (op) {
            case Opcode::LoadSharedU16: {
                // Clearing the low two bits gives the dword's address, and address bit 1 picks the
                // half. Address 6 reads the dword at 4 and extracts 16 bits from bit 16; address 4
                // reads the same dword from bit 0.
                const U32 dword{ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu))};
                const U32 word = U32{ir.LoadShared(32, false, dword)};
                const U32 bit{ir.IMul(U32{ir.BitwiseAnd(address, ir.Imm32(2u))}, ir.Imm32(8u))};
                inst.ReplaceUsesWith(ir.UConvert(16, ir.BitFieldExtract(word, bit, ir.Imm32(16u))));
                break;
            }
            case Opcode::WriteSharedU16: {
                // Lanes writing the two halves of one dword run at once: a
                // load, insert and store would lose one of them. Clearing the
                // half and then setting it are single atomic steps that
                // leave the other half alone.
                const U32 value = U32{ir.UConvert(32, U16{inst.Arg(1)})};
                const U32 bit{ir.IMul(U32{ir.BitwiseAnd(address, ir.Imm32(2u))}, ir.Imm32(8u))};
                const U32 dword{ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu))};
                // All ones except in the half being written: for bit 16 this is 0x0000FFFF, for
                // bit 0 it is 0xFFFF0000.
                const U32 keep{ir.BitwiseNot(U32{ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), bit)})};
                // The clearing has to come first. Setting bits over the old contents would leave a
                // mix of the old and new values.
                ir.SharedAtomicAnd(dword, keep, false);
                ir.SharedAtomicOr(dword, U32{ir.ShiftLeftLogical(value, bit)}, false);
                inst.Invalidate();
                break;
            }
            // The low dword is at the address itself and the high one four bytes on, so a load at
            // 8 reads 8 and 12. The two are packed back into one 64-bit value for the users of the
            // old load.
            case Opcode::LoadSharedU64: {
                const U32 lo = U32{ir.LoadShared(32, false, address)};
                const U32 hi = U32{ir.LoadShared(32, false, U32{ir.IAdd(address, ir.Imm32(4u))})};
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
                break;
            }
            case Opcode::WriteSharedU64: {
                // Uses the same order as the load: 0x1111111122222222 puts 0x22222222 at the
                // address and 0x11111111 four bytes above it. A store has no result to hand on, so
                // the old instruction is simply invalidated.
                const Value halves = ir.UnpackUint2x32(U64{inst.Arg(1)});
                ir.WriteShared(32, ir.CompositeExtract(halves, 0), address);
                ir.WriteShared(32, ir.CompositeExtract(halves, 1), U32{ir.IAdd(address, ir.Imm32(4u))});
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
