// The last pass of a compile: records in the shader's Info what the back
// end, the pipeline cache and the rasterizer need to know about what survived
// the other passes (inputs, outputs, user data, optional capabilities), and
// appends the flat user-data buffer and, with direct memory access on, the
// page table and fault buffer after every other buffer.
#include "common/logging/log.h"
#include "emulator_settings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shader_info_collection.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// The component's argument index is passed in because a load keeps it in argument 1, while a store
// has the value there and the component in argument 2. Writing component 2 sets bit 0b100 in that
// attribute's mask. Attributes beyond the table and components that do not fit the eight bits are
// skipped without an error.
void MarkComponent(std::array<u8, NumAttributeMasks>& masks, const IR::Inst& inst, std::size_t component_arg) {
    const auto attribute = static_cast<std::size_t>(inst.Arg(0).GetAttribute());
    const u32 component = inst.Arg(component_arg).GetU32();
    if (attribute < masks.size() && component < 8) {
        masks[attribute] |= static_cast<u8>(1u << component);
    }
}

// Patch numbers 0 to 3 are the outer factors, those from 4 up to Component0 the inner ones, and
// the rest are generic components, four to a slot. Component0 + 9 gives 9 / 4 = 2 and sets bit 2.
// Reading a tessellation factor leaves no record, while generic slots are marked for reads and
// writes alike.
void MarkPatch(Info& info, const IR::Inst& inst, bool is_store) {
    const auto patch = static_cast<u64>(inst.Arg(0).GetPatch());
    const auto generic = static_cast<u64>(IR::Patch::Component0);
    if (is_store && patch < 4) {
        info.writes_outer_tess_factors = true;
    } else if (is_store && patch < generic) {
        info.writes_inner_tess_factors = true;
    } else if (patch >= generic) {
        info.patch_mask |= 1u << ((patch - generic) / 4 % 32);
    }
}

// A buffer's position in the list is the index instructions refer to it by, so new entries go at
// the end, where they shift none of the existing ones.
void AddBuffer(Info& info, IR::Type used_types, BufferType type, bool is_written) {
    BufferResource buffer{};
    buffer.used_types = used_types;
    buffer.buffer_type = type;
    buffer.is_written = is_written;
    info.buffers.push_back(buffer);
}

// A 64-bit float anywhere, an immediate operand of a compare included,
// needs the Float64 capability.
bool UsesFloat64(const IR::Inst& inst) {
    if (inst.Type() == IR::Type::F64) {
        return true;
    }
    // The result type alone is not enough: comparing two 64-bit floats yields a boolean, so the
    // operands are looked at too.
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        if (inst.Arg(i).Type() == IR::Type::F64) {
            return true;
        }
    }
    return false;
}

} // namespace

void Visit(Info& info, const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // This test stands before the shared-memory branch because that branch returns early and would
    // skip it.
    if (UsesFloat64(inst)) {
        info.uses_fp64 = true;
    }
    const IR::Type shared = SharedAccessType(op);
    // Void marks an opcode that does not touch shared memory; anything else is handled here and
    // never reaches the switch.
    if (shared != IR::Type::Void) {
        // The wave-wide lowering's exchange area is not the guest's memory.
        if (inst.Flags<u32>() == IR::SharedWaveExchange) {
            return;
        }
        // The widths are combined, so the field ends up naming each type through which the shader
        // accesses shared memory.
        info.shared_types |= shared;
        if (shared == IR::Type::U64 && IsSharedAtomic(op)) {
            info.uses_shared_int64_atomics = true;
        }
        return;
    }
    switch (op) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::GetUserData:
        // The remainder keeps the shift inside the 32-bit mask. Scalar register 5 sets bit 5,
        // which is 0x20.
        info.ud_mask |= 1u << (static_cast<u32>(inst.Arg(0).GetScalarReg()) % 32);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        MarkComponent(info.loads, inst, 1);
        break;
    case Opcode::SetAttribute:
        MarkComponent(info.stores, inst, 2);
        break;
    case Opcode::GetPatch:
        MarkPatch(info, inst, false);
        break;
    case Opcode::SetPatch:
        MarkPatch(info, inst, true);
        break;
    // These five are also the 64-bit atomics that the move of shared memory to a storage buffer
    // can produce. That move has to happen before this visit for the resulting buffer atomics to
    // be counted.
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    // Half floats are recognised by these conversions, whereas 64-bit floats are found by type in
    // UsesFloat64.
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        break;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        info.uses_pack_double = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::ImageWrite:
        info.has_image_write = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        break;
    // These operations are recorded as using both the lane number and the ballot; the lane reads
    // and writes below need only the ballot.
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_lane_id = true;
        info.uses_group_ballot = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        break;
    case Opcode::GroupAny:
        info.uses_group_vote = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_quad_broadcast = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_shuffle = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    case Opcode::ReadConst:
        // The flag makes the first constant read add the flat buffer and later ones reuse it, so a
        // shader with ten reads still has one such entry.
        if (!info.has_readconst) {
            AddBuffer(info, IR::Type::U32, BufferType::Flatbuf, false);
            info.has_readconst = true;
        }
        // Not flattened: read through guest memory directly.
        if ((inst.Flags() & 0xFFFF) == 0) {
            // Set here whatever the user's setting is; CollectShaderInfoPass takes it back after
            // the walk when direct memory access is off.
            info.uses_dma = true;
            info.readconst_types |= 0b11;
        }
        break;
    default:
        break;
    }
}

// Meant to run once per program: the flat buffer is guarded against a second entry, but the two
// buffers added at the end are not.
void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    // This has to follow the walk, since any visited constant read may set both fields again. The
    // flat buffer stays in the list, because flattened reads still use it.
    if (!EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        info.uses_dma = false;
        info.readconst_types = 0;
        return;
    }
    if (info.uses_dma) {
        // The page table comes first and the fault buffer directly after it. Both follow the flat
        // buffer, which the walk has already added.
        AddBuffer(info, IR::Type::U64, BufferType::BdaPagetable, true);
        AddBuffer(info, IR::Type::U32, BufferType::FaultBuffer, true);
        LOG_ERROR("Render", "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
