// Walker generation. The walker is called as walker(user_data, flat_buffer)
// (System V): rdi walks the tables, rsi is the flat buffer, r10 carries each
// dword, rcx and rdx hold shift counts and masks; pointers are saved with
// push and pop. The code has no branches and no absolute addresses, so its
// bytes can be stored and installed again anywhere.
#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using namespace Xbyak::util;

// Enough for every slot a 16-bit index can name, at 14 bytes per dword.
constexpr std::size_t MaxWalkerBytes = 2u << 20;

// Emits the walker while assigning slots, so the order of the walk is the order of the slots.
// VisitPointer handles one table: it loads the pointer, stores the table's dwords, then recurses
// into those that are pointers themselves. ComputeOffset and its helpers emit the arithmetic for
// offsets known only at run time, taking earlier reads back from the flat buffer. With a pointer
// in user data 2, reads at its dwords 0 and 1 get slots 16 and 17; if these form another pointer,
// a read through that one gets slot 18.
class WalkerEmitter : public Xbyak::CodeGenerator {
public:
    // The emitter's own buffer is never run, so it needs no execute permission; GenerateSrtProgram
    // hands the bytes to RegisterWalkerCode.
    explicit WalkerEmitter(SrtPassState& state_) : CodeGenerator{MaxWalkerBytes, Xbyak::DontSetProtectRWE}, state{state_} {}

    // On entry rdi holds the table that contains the pointer, and offset is the pointer's dword
    // index in it; for a root that table is the user data. rdi is restored on each path out, so
    // the caller can go on with its next use.
    void VisitPointer(const Value& offset, Inst* pointer) {
        const Opcode op = pointer->GetOpcode();
        // Slots start at 16, so 0 means that this pointer's own read got none because its offset
        // could not be computed. Nothing below it can be walked then.
        if ((op == Opcode::ReadConst || op == Opcode::ReadConstBuffer) && GetFlatbufOffset(*pointer) == 0) {
            return;
        }
        push(rdi);
        if (offset.IsImmediate()) {
            // Eight bytes are loaded at once, so the high half of a pointer must lie in the dword
            // after the low half.
            mov(rdi, qword[rdi + 4 * offset.GetU32()]);
        } else {
            if (!ComputeOffset(r10d, offset)) {
                LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                pop(rdi);
                return;
            }
            shl(r10d, 2);
            mov(r10d, r10d);
            mov(rdi, qword[rdi + r10]);
        }
        // Pointers keep their upper 16 bits for other uses (a V#'s stride).
        mov(r10, u64{0xFFFFFFFFFFFF});
        and_(rdi, r10);
        const std::vector<PointerUse>& uses = state.pointer_uses[pointer];
        for (const PointerUse& use : uses) {
            if (use.offset.IsImmediate()) {
                mov(r10d, dword[rdi + 4 * use.offset.GetU32()]);
            } else {
                if (!ComputeOffset(r10d, use.offset)) {
                    LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                    // The read is left without a slot and the walk goes on. If it is a pointer,
                    // the check at the top of VisitPointer skips its subtree.
                    continue;
                }
                shl(r10d, 2);
                mov(r10d, r10d);
                mov(r10d, dword[rdi + r10]);
            }
            // A slot past 16 bits would alias the user data and the walker
            // would store past the buffer.
            ASSERT_MSG(state.next_flatbuf_dw <= 0xFFFF, "Flat user-data buffer needs more than 65535 dwords");
            // The slot is fixed now and encoded in the store, while the value is read each time
            // the walker runs.
            mov(dword[rsi + 4 * state.next_flatbuf_dw], r10d);
            SetFlatbufOffset(*use.read, static_cast<u16>(state.next_flatbuf_dw));
            ++state.next_flatbuf_dw;
        }
        // Descending in a second loop gives the table's dwords their slots first, so offsets
        // deeper down can be computed from them. The offset is computed again for each descent,
        // since r10 has been reused in between.
        for (const PointerUse& use : uses) {
            if (state.pointer_uses.contains(use.read)) {
                VisitPointer(use.offset, use.read);
            }
        }
        pop(rdi);
    }

private:
    // Leaves the value of `value` in dst; false (stack balanced) when the
    // walker cannot recompute it.
    bool ComputeOffset(const Xbyak::Reg32& dst, const Value& value) {
        // ecx and edx hold shift counts and masks.
        ASSERT(dst.getIdx() != ecx.getIdx() && dst.getIdx() != edx.getIdx());
        if (value.IsImmediate()) {
            mov(dst, value.GetU32());
            return true;
        }
        const Inst* const inst = value.InstRef();
        // Nested operands are computed into the same dst, with the waiting one on the stack. A
        // nested shift, minimum or field extraction overwrites ecx or edx, so the helpers load
        // those only once their last operand is computed.
        switch (inst->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            // While the walker is being generated the slot is found on the representative;
            // duplicates get theirs after it is done.
            const u16 slot = GetFlatbufOffset(*state.Representative(inst));
            // The read has not been stored at this point of the walk, so there is no value to
            // load. The caller logs the failure.
            if (slot == 0) {
                return false;
            }
            mov(dst, dword[rsi + 4 * slot]);
            return true;
        }
        case Opcode::GetUserData:
            // The first 16 dwords of the flat buffer are the user data and must be in place before
            // the walker runs; rdi may point at any table by now.
            mov(dst, dword[rsi + 4 * static_cast<u32>(inst->Arg(0).GetScalarReg())]);
            return true;
        case Opcode::IAdd32:
        case Opcode::IMul32:
        case Opcode::BitwiseAnd32:
        case Opcode::BitwiseOr32:
        case Opcode::BitwiseXor32:
            return Binary(dst, *inst);
        case Opcode::ISub32: {
            const Value a = inst->Arg(0);
            const Value b = inst->Arg(1);
            ASSERT(!a.IsImmediate() || !b.IsImmediate());
            if (b.IsImmediate()) {
                if (!ComputeOffset(dst, a)) {
                    return false;
                }
                sub(dst, b.GetU32());
                return true;
            }
            if (a.IsImmediate()) {
                if (!ComputeOffset(dst, b)) {
                    return false;
                }
                // Computes a - b with b in dst: for 16 - 4, neg gives -4 and adding 16 gives 12.
                neg(dst);
                add(dst, a.GetU32());
                return true;
            }
            if (!Pushed(dst, a, b)) {
                return false;
            }
            // b is in dst and a on the stack, so -b + a gives the difference without a second
            // register.
            neg(dst);
            add(dst, dword[rsp]);
            add(rsp, 8);
            return true;
        }
        case Opcode::ShiftLeftLogical32:
        case Opcode::ShiftRightLogical32:
            return Shift(dst, *inst);
        case Opcode::UMin32:
        case Opcode::UMax32:
            return MinMax(dst, *inst);
        case Opcode::BitFieldUExtract:
            return ExtractField(dst, *inst);
        case Opcode::BitwiseNot32:
            if (!ComputeOffset(dst, inst->Arg(0))) {
                return false;
            }
            not_(dst);
            return true;
        default:
            break;
        }
        LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}", inst->GetOpcode());
        return false;
    }

    // a computed, pushed, b computed into dst; false with the stack
    // balanced.
    bool Pushed(const Xbyak::Reg32& dst, const Value& a, const Value& b) {
        if (!ComputeOffset(dst, a)) {
            return false;
        }
        push(dst.cvt64());
        // The first operand is already on the stack when the second fails, so it is dropped to
        // keep the pop of rdi in VisitPointer matched.
        if (!ComputeOffset(dst, b)) {
            add(rsp, 8);
            return false;
        }
        return true;
    }

    // Xbyak takes the one-bit form for a count of 1.
    void ShiftBy(const Xbyak::Reg32& dst, bool left, u32 count) {
        // Only the low five bits count, as with a shift by cl on a 32-bit register: a count of 35
        // shifts by 3 in either form.
        const u8 k = static_cast<u8>(count & 31);
        left ? shl(dst, k) : shr(dst, k);
    }

    bool Shift(const Xbyak::Reg32& dst, const Inst& inst) {
        const Value value = inst.Arg(0);
        const Value count = inst.Arg(1);
        ASSERT(!value.IsImmediate() || !count.IsImmediate());
        const bool left = inst.GetOpcode() == Opcode::ShiftLeftLogical32;
        if (count.IsImmediate()) {
            if (!ComputeOffset(dst, value)) {
                return false;
            }
            ShiftBy(dst, left, count.GetU32());
            return true;
        }
        if (value.IsImmediate()) {
            if (!ComputeOffset(dst, count)) {
                return false;
            }
            // The count is moved out before dst is overwritten with the immediate to be shifted.
            mov(ecx, dst);
            mov(dst, value.GetU32());
        } else {
            // The count first, so that it can be popped straight into rcx.
            if (!Pushed(dst, count, value)) {
                return false;
            }
            pop(rcx);
        }
        left ? shl(dst, cl) : shr(dst, cl);
        return true;
    }

    // Unsigned minimum or maximum by compare and conditional move, which keeps the walker free of
    // branches. For UMin32 of 7 and 4, 7 is above 4, so cmova replaces it with 4; for UMax32,
    // cmovb would leave the 7.
    bool MinMax(const Xbyak::Reg32& dst, const Inst& inst) {
        const Value a = inst.Arg(0);
        const Value b = inst.Arg(1);
        ASSERT(!a.IsImmediate() || !b.IsImmediate());
        const bool min = inst.GetOpcode() == Opcode::UMin32;
        if (a.IsImmediate() || b.IsImmediate()) {
            if (!ComputeOffset(dst, a.IsImmediate() ? b : a)) {
                return false;
            }
            // A conditional move takes no immediate operand, so the constant has to sit in a
            // register.
            mov(ecx, (a.IsImmediate() ? a : b).GetU32());
            cmp(dst, ecx);
            min ? cmova(dst, ecx) : cmovb(dst, ecx);
            return true;
        }
        if (!Pushed(dst, a, b)) {
            return false;
        }
        cmp(dst, dword[rsp]);
        min ? cmova(dst, dword[rsp]) : cmovb(dst, dword[rsp]);
        // The stack is released after the conditional move because `add` overwrites the flags it
        // depends on.
        add(rsp, 8);
        return true;
    }

    // base >> offset, masked to its low count bits; a computed offset or
    // count works on the base pushed to the stack.
    bool ExtractField(const Xbyak::Reg32& dst, const Inst& inst) {
        const Value base = inst.Arg(0);
        const Value offset = inst.Arg(1);
        const Value count = inst.Arg(2);
        ASSERT(!base.IsImmediate() || !offset.IsImmediate() || !count.IsImmediate());
        if (!ComputeOffset(dst, base)) {
            return false;
        }
        bool on_stack = false;
        // ComputeOffset leaves the stack balanced when it fails, so just the base pushed by this
        // method may need dropping.
        const auto fail = [&] {
            if (on_stack) {
                add(rsp, 8);
            }
            return false;
        };
        if (offset.IsImmediate()) {
            // With base 0xABCD, offset 4 and count 8, the shift leaves 0xABC and the mask 0xFF
            // below leaves 0xBC.
            ShiftBy(dst, false, offset.GetU32());
        } else {
            push(dst.cvt64());
            on_stack = true;
            if (!ComputeOffset(dst, offset)) {
                return fail();
            }
            mov(ecx, dst);
            // The shift works on the pushed base in memory, as dst has just been used for the
            // offset.
            shr(dword[rsp], cl);
        }
        if (count.IsImmediate()) {
            if (on_stack) {
                pop(dst.cvt64());
            }
            const u32 bits = count.GetU32();
            // Shifting a 32-bit 1 by 32 or more is undefined in C++, so such counts take the full
            // mask directly. A count of 0 gives mask 0 and the result 0.
            and_(dst, bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
            return true;
        }
        // A computed offset has already put the base on the stack; a second push would leave one
        // value too many.
        if (!on_stack) {
            push(dst.cvt64());
            on_stack = true;
        }
        if (!ComputeOffset(dst, count)) {
            return fail();
        }
        // (1 << count) - 1 in 64 bits, so that a count of 32 keeps all bits.
        mov(ecx, dst);
        mov(edx, 1);
        shl(rdx, cl);
        // For a count of 8, rdx is 0x100 and the mask 0xFF. For 32, the set bit lies above edx, so
        // edx is 0 and wraps to 0xFFFFFFFF.
        sub(edx, 1);
        and_(dword[rsp], edx);
        pop(dst.cvt64());
        return true;
    }

    // Handles commutative operations only, so it does not matter which operand is the immediate or
    // which is pushed. Subtraction has its own case in ComputeOffset for that reason.
    bool Binary(const Xbyak::Reg32& dst, const Inst& inst) {
        const Value a = inst.Arg(0);
        const Value b = inst.Arg(1);
        ASSERT(!a.IsImmediate() || !b.IsImmediate());
        const Opcode op = inst.GetOpcode();
        if (a.IsImmediate() || b.IsImmediate()) {
            const u32 imm = (a.IsImmediate() ? a : b).GetU32();
            if (!ComputeOffset(dst, a.IsImmediate() ? b : a)) {
                return false;
            }
            switch (op) {
            case Opcode::IAdd32: add(dst, imm); break;
            // The low 32 bits of a product are the same for signed and unsigned factors, so the
            // cast to int does not change the result.
            case Opcode::IMul32: imul(dst, dst, static_cast<int>(imm)); break;
            case Opcode::BitwiseAnd32: and_(dst, imm); break;
            case Opcode::BitwiseOr32: or_(dst, imm); break;
            // Xor is the one opcode left among those ComputeOffset sends here. A new one routed
            // here without its own case, in this switch and the next, would be emitted as xor.
            default: xor_(dst, imm); break;
            }
            return true;
        }
        if (!Pushed(dst, a, b)) {
            return false;
        }
        switch (op) {
        case Opcode::IAdd32: add(dst, dword[rsp]); break;
        case Opcode::IMul32: imul(dst, dword[rsp]); break;
        case Opcode::BitwiseAnd32: and_(dst, dword[rsp]); break;
        case Opcode::BitwiseOr32: or_(dst, dword[rsp]); break;
        default: xor_(dst, dword[rsp]); break;
        }
        add(rsp, 8);
        return true;
    }

    SrtPassState& state;
};

} // namespace

// Pure lookup: unlike the pass's own lambda it numbers nothing, so the instruction must have been
// numbered and its number given a representative beforehand.
IR::Inst* SrtPassState::Representative(const IR::Inst* inst) const {
    const auto number = numbers.find(inst);
    ASSERT(number != numbers.end());
    const auto it = canonical.find(number->second);
    ASSERT(it != canonical.end());
    return it->second;
}

// A result of 0 means no slot, as slots begin after the 16 user-data dwords. Opcodes other than
// the two reads are an error.
u16 GetFlatbufOffset(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst.Flags() & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst.Flags<ReadConstBufferFlags>().flatbuf_off_dw);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void SetFlatbufOffset(IR::Inst& inst, u16 slot) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        // The slot takes the low 16 bits and the flags above stay: 0x30000 with slot 18 becomes
        // 0x30012.
        inst.SetFlags((inst.Flags() & ~u64{0xFFFF}) | slot);
        break;
    case Opcode::ReadConstBuffer: {
        auto flags = inst.Flags<ReadConstBufferFlags>();
        flags.flatbuf_off_dw = slot;
        inst.SetFlags(flags);
        break;
    }
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void GenerateSrtProgram(Info& info, SrtPassState& state) {
    // The size must still be that of the user data alone, so a second run on the same info fails
    // here.
    ASSERT(info.srt_info.flattened_bufsize_dw == 16);
    state.next_flatbuf_dw = 16;
    std::vector<u8> code;
    try {
        WalkerEmitter emitter{state};
        for (const auto& [reg, root] : state.roots) {
            // The register number doubles as the dword offset into user data: register 2 loads the
            // pointer from bytes 8 to 15, that is, from registers 2 and 3.
            emitter.VisitPointer(Value{reg}, root);
        }
        emitter.ret();
        // The bytes are copied out because the emitter and its buffer end with the try block.
        code.assign(emitter.getCode(), emitter.getCode() + emitter.getSize());
    } catch (const Xbyak::Error& error) {
        UNREACHABLE_MSG("SRT walker: {}", error.what());
    }
    void* const entry = RegisterWalkerCode(code.data(), code.size());
    ASSERT_MSG(entry != nullptr, "No memory for the SRT walker");
    info.srt_info.walker_func = reinterpret_cast<PersistentSrtInfo::Walker>(entry);
    info.srt_info.walker_func_size = code.size();
    // The final slot count becomes the buffer size, which covers the user data and each slot the
    // walker stores.
    info.srt_info.flattened_bufsize_dw = state.next_flatbuf_dw;
}

} // namespace Shader::Optimization
