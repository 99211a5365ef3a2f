// Workgroup memory larger than the host allows, or used with several access
// widths the host cannot alias, moves into a storage buffer: each workgroup
// owns one slice of the shader's shared-memory size, indexed by its
// workgroup index.
#include <string>

#include <fmt/format.h>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Types are bit flags, and clearing the lowest set bit leaves zero when there was just one. U32
// alone passes, U16 with U32 does not, and neither does an empty set.
bool IsSingleType(Type types) {
    const u32 bits = static_cast<u32>(types);
    return bits != 0 && (bits & (bits - 1)) == 0;
}

// The buffer atomics have 64-bit forms only for addition, minimum and
// maximum.
bool HasNoWideBufferForm(Opcode op) {
    // Lists the 64-bit atomics that do have a buffer form and rejects the others. It must agree
    // with the cases in MoveToBuffer, because what it lets through has to find a case there.
    return IsSharedAtomic(op) && SharedAccessType(op) == Type::U64 && op != Opcode::SharedAtomicIAdd64 &&
           op != Opcode::SharedAtomicSMin64 && op != Opcode::SharedAtomicUMin64 && op != Opcode::SharedAtomicSMax64 &&
           op != Opcode::SharedAtomicUMax64;
}

// Replaces one shared access by the buffer access of the same width and operation, and leaves any
// other instruction alone. Results of loads and atomics are passed on to the old users; stores
// have none and are invalidated.
void MoveToBuffer(Inst& inst, u32 binding, u32 size) {
    const Opcode op = inst.GetOpcode();
    if (SharedAccessType(op) == Type::Void) {
        return;
    }
    IREmitter ir{inst};
    const Value index = ir.Imm32(binding);
    // Each workgroup's slice starts at its index times the slice size, and the old address counts
    // from there. With slices of 4096 bytes, address 16 in workgroup 3 becomes 12288 + 16 = 12304.
    const U32 slice{ir.IMul(ir.GetAttributeU32(Attribute::WorkgroupIndex, 0), ir.Imm32(size))};
    const U32 address{ir.IAdd(slice, U32{inst.Arg(0)})};
    const BufferInstInfo info{};
    const auto replace = [&](const Value& value) { inst.ReplaceUsesWith(value); };
    switch (op) {
    case Opcode::LoadSharedU16:
        return replace(ir.LoadBufferU16(index, address, info));
    case Opcode::LoadSharedU32:
        return replace(ir.LoadBufferU32(1, index, address, info));
    case Opcode::LoadSharedU64:
        return replace(ir.LoadBufferU64(index, address, info));
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(index, address, U16{inst.Arg(1)}, info);
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, index, address, U32{inst.Arg(1)}, info);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(index, address, U64{inst.Arg(1)}, info);
        return inst.Invalidate();
    // Both widths share a case because the operand passed on carries the width. Cases with only a
    // 32-bit label have no 64-bit buffer form, and the pass refuses such shaders before it gets
    // here.
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return replace(ir.BufferAtomicIAdd(index, address, inst.Arg(1), info));
    case Opcode::SharedAtomicISub32:
        return replace(ir.BufferAtomicISub(index, address, inst.Arg(1), info));
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
        // One call serves both orderings, with the boolean choosing the signed comparison; maximum
        // works the same way below.
        return replace(ir.BufferAtomicIMin(index, address, inst.Arg(1), true, info));
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        return replace(ir.BufferAtomicIMin(index, address, inst.Arg(1), false, info));
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
        return replace(ir.BufferAtomicIMax(index, address, inst.Arg(1), true, info));
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        return replace(ir.BufferAtomicIMax(index, address, inst.Arg(1), false, info));
    case Opcode::SharedAtomicInc32:
        return replace(ir.BufferAtomicInc(index, address, info));
    case Opcode::SharedAtomicDec32:
        return replace(ir.BufferAtomicDec(index, address, info));
    case Opcode::SharedAtomicAnd32:
        return replace(ir.BufferAtomicAnd(index, address, inst.Arg(1), info));
    case Opcode::SharedAtomicOr32:
        return replace(ir.BufferAtomicOr(index, address, inst.Arg(1), info));
    case Opcode::SharedAtomicXor32:
        return replace(ir.BufferAtomicXor(index, address, inst.Arg(1), info));
    case Opcode::SharedAtomicCmpSwap32:
        return replace(ir.BufferAtomicCmpSwap(index, address, inst.Arg(1), inst.Arg(2), info));
    default:
        // Not reached with the present opcodes: the 32-bit atomics all have a case, and 64-bit
        // ones without a buffer form were rejected earlier. A newly added shared atomic would end
        // up here.
        UNREACHABLE_MSG("Shared-memory {} has no storage-buffer form", op);
    }
}

} // namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    if (program.info.stage != HwStage::Compute) {
        return;
    }
    const u32 size = runtime_info.cs_info.shared_memory_size;
    // Taken from the program as it stands, so if the simplify pass has already reduced the
    // accesses to dwords, only U32 is left to count.
    const Type types = CalculateSharedMemoryTypes(program);
    if (types == Type::Void) {
        return;
    }
    // The wave-wide lowering may add an exchange area beside it.
    const u64 needed = u64{size} + WaveExchangeReserve(program, runtime_info, profile);
    // Memory stays in the workgroup only if it fits and its views can coexist. Equal to the limit
    // still fits. A small area used with both 16-bit and 32-bit accesses moves when the host
    // cannot alias them.
    if (needed <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || IsSingleType(types))) {
        return;
    }
    // The buffer atomics lack some 64-bit forms: such LDS cannot move.
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (HasNoWideBufferForm(inst.GetOpcode())) {
                // If the size and the mixed widths would both force the move, the size is the
                // reason reported.
                const std::string reason =
                    needed > profile.max_shared_memory_size
                        ? fmt::format("it needs {} bytes where the device allows {}", needed, profile.max_shared_memory_size)
                        : std::string{"it mixes access widths and the device has no explicit workgroup memory "
                                      "layout (VK_KHR_workgroup_memory_explicit_layout) to alias them"};
                throw CompileError(fmt::format("Shared memory must move into a storage buffer ({}), but holds {}, "
                                               "an atomic storage buffers have no 64-bit form of",
                                               reason, inst.GetOpcode()));
            }
        }
    }
    // Taken before the push, so it is the index the new entry will have: with three buffers
    // present the storage becomes number 3.
    const u32 binding = static_cast<u32>(program.info.buffers.size());
    BufferResource storage{};
    // Records all the widths in use, since this one buffer takes over every shared access of the
    // program.
    storage.used_types = types;
    storage.buffer_type = BufferType::SharedMemory;
    storage.is_written = true;
    program.info.buffers.push_back(storage);
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // The buffer instructions it emits are not shared accesses, so they can never be moved
            // a second time.
            MoveToBuffer(inst, binding, size);
        }
    }
}

} // namespace Shader::Optimization
