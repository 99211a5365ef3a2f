// Shared-memory accesses of every width, the shared atomics, and loads,
// stores and atomics of storage buffers bound by index, lane by lane in
// lane order (so each lane's atomic step sees the lanes before it).
#include <cstring>

#include <fmt/format.h>

#include "shader_recompiler/ir/inst_info.h"
#include "wave_evaluator.h"

namespace ShaderTest {

namespace IR = Shader::IR;
using IR::Opcode;

namespace {

// Joins the first two components into one 64-bit value, low dword first: {1, 2} gives 0x200000001.
// For narrower operands the second component lands in the bits above the width, so users mask or
// truncate.
u64 Lo64(const LaneValue& v) { return v.c[0] | (u64{v.c[1]} << 32); }
// The inverse of Lo64. Components 2 and 3 become zero, and a value of 32 bits or fewer leaves
// component 1 zero too.
LaneValue OfBits(u64 value) { return {{static_cast<u32>(value), static_cast<u32>(value >> 32), 0, 0}}; }

// The new memory value of an atomic step, or nothing for a non-atomic
// opcode; `bits` is the width, `old` the memory value, `x` and `y` the
// operands.
bool AtomicStep(Opcode op, u32 bits, u64 old, u64 x, u64 y, u64& result) {
    // 64 needs its own case because shifting a u64 by 64 is undefined; 32 bits gives 0xFFFFFFFF.
    const u64 mask = bits == 64 ? ~u64{0} : (u64{1} << bits) - 1;
    // Narrower values are read as s32, so a 32-bit 0xFFFFFFFF compares as -1 rather than
    // 4294967295, whatever the upper half holds.
    const auto sx = [&](u64 v) { return bits == 64 ? static_cast<s64>(v) : s64{static_cast<s32>(v)}; };
    switch (op) {
    case Opcode::SharedAtomicIAdd32: case Opcode::SharedAtomicIAdd64:
    case Opcode::BufferAtomicIAdd32: case Opcode::BufferAtomicIAdd64:
        result = old + x; break;
    case Opcode::SharedAtomicISub32: case Opcode::SharedAtomicISub64: case Opcode::BufferAtomicISub32:
        result = old - x; break;
    case Opcode::SharedAtomicSMin32: case Opcode::SharedAtomicSMin64:
    case Opcode::BufferAtomicSMin32: case Opcode::BufferAtomicSMin64:
        result = sx(x) < sx(old) ? x : old; break;
    case Opcode::SharedAtomicUMin32: case Opcode::SharedAtomicUMin64:
    case Opcode::BufferAtomicUMin32: case Opcode::BufferAtomicUMin64:
        // Both sides are masked for the comparison, so bits above the width can't decide it; on a
        // tie the old value stays.
        result = (x & mask) < (old & mask) ? x : old; break;
    case Opcode::SharedAtomicSMax32: case Opcode::SharedAtomicSMax64:
    case Opcode::BufferAtomicSMax32: case Opcode::BufferAtomicSMax64:
        result = sx(x) > sx(old) ? x : old; break;
    case Opcode::SharedAtomicUMax32: case Opcode::SharedAtomicUMax64:
    case Opcode::BufferAtomicUMax32: case Opcode::BufferAtomicUMax64:
        result = (x & mask) > (old & mask) ? x : old; break;
    // Steps by one whatever x holds; the limit is the width itself, so 0xFFFFFFFF goes to 0 at 32
    // bits through the final mask.
    case Opcode::SharedAtomicInc32: case Opcode::SharedAtomicInc64: case Opcode::BufferAtomicInc32:
        result = old + 1; break;
    case Opcode::SharedAtomicDec32: case Opcode::SharedAtomicDec64: case Opcode::BufferAtomicDec32:
        result = old - 1; break;
    case Opcode::SharedAtomicAnd32: case Opcode::SharedAtomicAnd64: case Opcode::BufferAtomicAnd32:
        result = old & x; break;
    case Opcode::SharedAtomicOr32: case Opcode::SharedAtomicOr64: case Opcode::BufferAtomicOr32:
        result = old | x; break;
    case Opcode::SharedAtomicXor32: case Opcode::SharedAtomicXor64: case Opcode::BufferAtomicXor32:
        result = old ^ x; break;
    case Opcode::BufferAtomicSwap32:
        result = x; break;
    case Opcode::SharedAtomicCmpSwap32: case Opcode::SharedAtomicCmpSwap64: case Opcode::BufferAtomicCmpSwap32:
        // (value, compare): the value goes in where memory equals compare.
        result = (old & mask) == (y & mask) ? x : old; break;
    default:
        // `result` is left untouched here; Classify relies on this return to tell atomics from
        // other opcodes.
        return false;
    }
    // Cuts carries and borrows back to the width: a 32-bit 0 - 1 is all ones in 64 bits and
    // becomes 0xFFFFFFFF.
    result &= mask;
    return true;
}

// Loads 0, stores 1, atomics 2, with the access width in bits.
struct Access {
    // -1 marks an opcode that is not a memory access handled here.
    int kind = -1;
    u32 bits = 0;
    // Elements of that width moved at once.
    u32 count = 1;
};

// Maps an opcode to its access. Loads and stores are listed one by one; atomics are recognised by
// AtomicStep, so a new atomic case there is picked up here without another entry.
Access Classify(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8: return {0, 8};
    case Opcode::StoreBufferU8: return {1, 8};
    case Opcode::LoadBufferU32x2: return {0, 32, 2};
    case Opcode::LoadBufferU32x3: return {0, 32, 3};
    case Opcode::LoadBufferU32x4: return {0, 32, 4};
    case Opcode::StoreBufferU32x2: return {1, 32, 2};
    case Opcode::StoreBufferU32x3: return {1, 32, 3};
    case Opcode::StoreBufferU32x4: return {1, 32, 4};
    // Float accesses share the integer path, since only bit patterns are copied and no conversion
    // takes place.
    case Opcode::LoadBufferF32: return {0, 32, 1};
    case Opcode::LoadBufferF32x2: return {0, 32, 2};
    case Opcode::LoadBufferF32x3: return {0, 32, 3};
    case Opcode::LoadBufferF32x4: return {0, 32, 4};
    case Opcode::StoreBufferF32: return {1, 32, 1};
    case Opcode::StoreBufferF32x2: return {1, 32, 2};
    case Opcode::StoreBufferF32x3: return {1, 32, 3};
    case Opcode::StoreBufferF32x4: return {1, 32, 4};
    case Opcode::LoadSharedU16: case Opcode::LoadBufferU16: return {0, 16};
    case Opcode::LoadSharedU32: case Opcode::LoadBufferU32: return {0, 32};
    case Opcode::LoadSharedU64: case Opcode::LoadBufferU64: return {0, 64};
    case Opcode::WriteSharedU16: case Opcode::StoreBufferU16: return {1, 16};
    case Opcode::WriteSharedU32: case Opcode::StoreBufferU32: return {1, 32};
    case Opcode::WriteSharedU64: case Opcode::StoreBufferU64: return {1, 64};
    default: {
        // A trial step with zero operands; only the return value matters, not the computed number.
        u64 ignored;
        if (!AtomicStep(op, 32, 0, 0, 0, ignored)) {
            return {};
        }
        // An atomic returns the old memory value, so its result type gives the access width.
        return {2, IR::TypeOf(op) == IR::Type::U64 ? 64u : 32u};
    }
    }
}

// Tells the two families apart by the opcode's name. A buffer opcode with another prefix would be
// taken for a shared one, and its binding would be read as the address.
bool IsBufferOp(Opcode op) {
    const std::string_view name = IR::NameOf(op);
    return name.starts_with("LoadBuffer") || name.starts_with("StoreBuffer") || name.starts_with("BufferAtomic");
}

} // namespace

// Handles one instruction for the live lanes. Skipped lanes neither touch memory nor change their
// entry in `out`. When a lane's access is out of range the exception leaves the writes of earlier
// lanes in place.
bool WaveEvaluator::ExecuteMemory(const IR::Inst& inst, std::span<const WaveValue> a, u64 live, WaveValue& out) {
    const Opcode op = inst.GetOpcode();
    const Access access = Classify(op);
    if (access.kind < 0) {
        // Nothing has been changed at this point, so the caller is free to treat the opcode as
        // something else.
        return false;
    }
    const bool buffer = IsBufferOp(op);
    // Buffer operations take (binding, address, ...); shared ones (address, ...).
    const std::size_t first = buffer ? 1 : 0;
    const u32 bytes = access.bits / 8;
    if (access.count > 1) {
        // Whole dwords of a buffer, in elements or bytes as the state says.
        for (u32 l = 0; l < WaveSize; ++l) {
            if (((live >> l) & 1) == 0) {
                continue;
            }
            // With element addresses the unit here is one dword, not the whole vector: index 3 of
            // a three-dword load starts at byte 12.
            const u32 address = a[first][l].c[0] * (state_.element_addresses ? 4 : 1);
            // Indexing the map creates an empty buffer for a binding the test never set, and the
            // range check below then throws for it.
            std::vector<u8>& data = state_.buffers[inst.Arg(0).GetU32()];
            // The sum is made in 64 bits so that an address near the top of the u32 range can't
            // wrap past the check. Three dwords at byte 8 need a buffer of at least 20 bytes.
            if (u64{address} + 4 * access.count > data.size()) {
                throw EvaluationError(fmt::format("buffer {} access of {} dwords at {:#x} outside {} bytes",
                                                  inst.Arg(0).GetU32(), access.count, address, data.size()));
            }
            for (u32 i = 0; i < access.count; ++i) {
                if (access.kind == 0) {
                    std::memcpy(&out[l].c[i], data.data() + address + 4 * i, 4);
                } else {
                    std::memcpy(data.data() + address + 4 * i, &a[first + 1][l].c[i], 4);
                }
            }
        }
        return true;
    }
    for (u32 l = 0; l < WaveSize; ++l) {
        if (((live >> l) & 1) == 0) {
            continue;
        }
        // Here an element is as wide as the access: index 5 is byte 10 for a 16-bit buffer load
        // and byte 40 for a 64-bit one. Shared addresses are never scaled.
        const u32 address = a[first][l].c[0] * (buffer && state_.element_addresses ? bytes : 1);
        u8* memory;
        if (buffer) {
            if (!inst.Arg(0).IsImmediate()) {
                throw EvaluationError("buffer operation without a binding index");
            }
            // Taken as a reference so that stores and atomics reach the state's own bytes, where
            // later lanes and instructions see them.
            std::vector<u8>& data = state_.buffers[inst.Arg(0).GetU32()];
            if (u64{address} + bytes > data.size()) {
                throw EvaluationError(fmt::format("buffer {} access of {} bytes at {:#x} outside {} bytes",
                                                  inst.Arg(0).GetU32(), bytes, address, data.size()));
            }
            memory = data.data() + address;
        } else {
            // The host's 16- and 64-bit views of shared memory are arrays of
            // their element: the address bits below it are ignored. Dword
            // accesses keep byte addressing.
            memory = inst.Flags<u32>() == IR::SharedWaveExchange
                         ? WaveExchange(address, bytes)
                         : Lds(bytes == 4 ? address : address & ~(bytes - 1), bytes);
        }
        // Starts at zero because the copy fills only the low bytes; 8- and 16-bit loads are
        // thereby zero-extended.
        u64 old = 0;
        std::memcpy(&old, memory, bytes);
        if (access.kind == 0) {
            out[l] = OfBits(old);
            continue;
        }
        // For a store this is already the value to write; for an atomic it is the operand,
        // replaced by the new memory value below.
        u64 next = Lo64(a[first + 1][l]);
        if (access.kind == 2) {
            // The third operand is present for compare-and-swap; the zero used when it is absent
            // is ignored by the other atomic steps.
            const u64 compare = inst.NumArgs() > first + 2 ? Lo64(a[first + 2][l]) : 0;
            // `next` can be both operand and result because the operand is passed by value.
            AtomicStep(op, access.bits, old, next, compare, next);
            // Each lane gets the value from before its own step: three live lanes adding 1 to a
            // dword holding 5 receive 5, 6 and 7, and memory ends at 8.
            out[l] = OfBits(old);
        }
        // Writes just the access width, so a 16-bit store drops the operand's upper bits and
        // leaves neighbouring bytes alone.
        std::memcpy(memory, &next, bytes);
    }
    return true;
}

} // namespace ShaderTest
