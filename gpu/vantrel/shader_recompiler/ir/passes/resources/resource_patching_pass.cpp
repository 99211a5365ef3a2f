// Resource patching for buffers: each V# found by discovery becomes an entry
// of the shader's buffer list (equal bindings share one), each buffer
// instruction names its entry by index and addresses it in elements, and
// global-data-share accesses become accesses of the one GDS buffer.
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Decides both the U64 used type and the 8-byte addressing unit. A 64-bit opcode missing here
// would be treated as a dword access in both places.
bool IsWideBufferOp(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

// Gives the types through which the instruction views the buffer. They are part of the binding
// entry, so the backend has to see every type that any sharing instruction uses.
Type BufferUsedTypes(Opcode op, const Profile& profile) {
    if (IsWideBufferOp(op)) {
        return Type::U64;
    }
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return Type::U16;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // The element size of a formatted access depends on a data format that this function does
        // not look at, so all the narrower types are requested along with F32.
        return Type::U8 | Type::U16 | Type::U32 | Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without host support for float min and max the buffer is viewed as U32 instead.
        return profile.supports_buffer_fp32_atomic_min_max ? Type::F32 : Type::U32;
    default:
        return Type::U32;
    }
}

// The test goes by the opcode's name, so a new writing opcode must keep one of these prefixes or
// its buffer will be bound as read-only.
bool IsBufferWrite(Opcode op) {
    const std::string_view name = NameOf(op);
    return name.starts_with("StoreBuffer") || name.starts_with("BufferAtomic");
}

bool IsFormatted(Opcode op) {
    return op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
}

// Returns the index of an equal binding after merging this use into it, or that of a new entry at
// the end. Indices already handed out do not move.
u32 AddBuffer(Info& info, const BufferResource& buffer) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        if (info.buffers[i].IsSameBinding(buffer)) {
            info.buffers[i].Merge(buffer);
            return i;
        }
    }
    // A full list fails the compile, not the process.
    info.buffers.push_back(buffer);
    return static_cast<u32>(info.buffers.size() - 1);
}

BufferResource BufferOf(const ResourceDiscovery& record, const Profile& profile) {
    const Opcode op = record.inst->GetOpcode();
    BufferResource buffer{};
    for (u32 i = 0; i < 4 && i < record.sharp.count; ++i) {
        const Value& dword = record.sharp.dwords[i];
        // Constants are kept inline and only the other dwords set a mask bit. A V# with dwords 0
        // and 1 from registers and constants in 2 and 3 gets mask 1 + 2 = 3.
        if (dword.IsImmediate()) {
            buffer.inline_sharp[i] = dword.GetU32();
        } else if (!dword.IsEmpty()) {
            buffer.sharp_dw[i] = SharpLocationFromSource(dword.InstRef());
            buffer.sharp_mask |= u8(1u << i);
        }
    }
    buffer.used_types = BufferUsedTypes(op, profile);
    buffer.buffer_type = BufferType::Guest;
    buffer.is_written = IsBufferWrite(op);
    buffer.is_formatted = IsFormatted(op);
    // The cast needs BufferSharpFixup and SharpPattern to agree number for number on the patterns
    // a buffer can have.
    buffer.sharp_fixup = static_cast<BufferSharpFixup>(record.sharp.pattern);
    // The argument is read only for StridePatch, where it has to be an immediate.
    buffer.fixup_value = record.sharp.pattern == SharpPattern::StridePatch
                             ? static_cast<u32>(record.sharp.pattern_arg.GetU32())
                             : 0;
    return buffer;
}

// The address is a composite of three parts: 0 is the index, 1 the offset register and 2 the
// scalar offset. It must still be in that form, so this cannot be used on an instruction whose
// argument 1 has already been rewritten.
U32 AddressComponent(const Inst& inst, std::size_t index) {
    const Value address = inst.Arg(1);
    ASSERT(!address.IsImmediate() && address.InstRef()->GetOpcode() == Opcode::CompositeConstructU32x3);
    const Value component = address.InstRef()->Arg(index);
    ASSERT(component.Type() == Type::U32);
    return U32{component};
}

struct InstAddressing {
    bool index_enable;
    bool offset_enable;
    u32 offset;
    u32 data_format;
};

// Unpacks the flags word: bit 0 enables the index, bit 1 the offset register, bits 2 to 13 hold
// the constant offset and bits 17 to 20 the data format. For example, 0x41 means an enabled index
// and an offset of 16, since (0x41 >> 2) & 0xFFF is 0x10.
InstAddressing AddressingOf(const Inst& inst) {
    const u64 flags = inst.Flags();
    return {(flags & 1) != 0, ((flags >> 1) & 1) != 0, static_cast<u32>((flags >> 2) & 0xFFF),
            static_cast<u32>((flags >> 17) & 0xF)};
}

// Log2 of the element size an instruction addresses its buffer in.
u32 ElementShift(const Inst& inst, const AmdGpu::Buffer& buffer) {
    if (IsWideBufferOp(inst.GetOpcode())) {
        return 3;
    }
    switch (inst.GetOpcode()) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 0;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        // A format given by the instruction wins; zero means that the one in the V# applies.
        const u32 own = AddressingOf(inst).data_format;
        const u32 format = own != 0 ? own : static_cast<u32>(buffer.data_format);
        // Invalid, 8 and the reserved 15 address bytes; 16 and 8_8 halves.
        if (format == 0 || format == 1 || format == 15) {
            return 0;
        }
        return format == 2 || format == 3 ? 1 : 2;
    }
    default:
        // Everything else works in dwords, so byte address 20 becomes element 5.
        return 2;
    }
}

// Needs argument 0 to be the list index already, because the stride and swizzle settings come from
// that entry's V#.
void PatchBufferArgs(Inst& inst, Info& info) {
    const u32 binding = inst.Arg(0).GetU32();
    const AmdGpu::Buffer buffer = info.buffers[binding].GetSharp(info);
    // A constant buffer read takes only the new binding index and keeps its address argument.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    IREmitter ir{inst};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, static_cast<u32>(buffer.stride)));
}

void PatchGlobalDataShareAccess(Inst& inst, Info& info) {
    // Every access describes the buffer with the same fields, loads included, so that all of them
    // find the same entry.
    BufferResource gds{};
    gds.used_types = Type::U32;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    const u32 binding = AddBuffer(info, gds);
    const Opcode op = inst.GetOpcode();
    // Append and consume finish here: one adds 1 to the counter, the other subtracts 1, and the
    // result of the atomic replaces the instruction.
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Each lane performs its own atomic and receives its own slot.
        RemoveAppendBufferLaneOffset(inst);
        IREmitter ir{inst};
        const Value index = ir.Imm32(binding);
        const Value one = ir.Imm32(1u);
        inst.ReplaceUsesWith(op == Opcode::DataAppend ? ir.BufferAtomicIAdd(index, inst.Arg(0), one, {})
                                                      : ir.BufferAtomicISub(index, inst.Arg(0), one, {}));
        return;
    }
    IREmitter ir{inst};
    const Value index = ir.Imm32(binding);
    const U32 address{inst.Arg(0)};
    // The incoming address is in bytes, while the buffer operations count elements. Byte 24 is
    // dword 6, half-word 12 and quad-word 3; the last two shifts are emitted only by the cases
    // that call for them.
    const U32 dword{ir.ShiftRightLogical(address, ir.Imm32(2u))};
    const BufferInstInfo flags{};
    const auto half = [&] { return U32{ir.ShiftRightLogical(address, ir.Imm32(1u))}; };
    const auto quad = [&] { return U32{ir.ShiftRightLogical(address, ir.Imm32(3u))}; };
    // The type is added to the list entry, not to the local description, which was already handed
    // to the list before the width was known.
    const auto widen = [&](Type type) { info.buffers[binding].used_types |= type; };
    const auto replace = [&](const Value& value) { inst.ReplaceUsesWith(value); };
    switch (op) {
    case Opcode::LoadSharedU16:
        widen(Type::U16);
        return replace(ir.LoadBufferU16(index, half(), flags));
    case Opcode::LoadSharedU32:
        return replace(ir.LoadBufferU32(1, index, dword, flags));
    case Opcode::LoadSharedU64:
        widen(Type::U64);
        return replace(ir.LoadBufferU64(index, quad(), flags));
    case Opcode::WriteSharedU16:
        widen(Type::U16);
        // A store has no result to replace, so the new store is emitted from the old arguments
        // first and the old instruction is then invalidated.
        ir.StoreBufferU16(index, half(), U16{inst.Arg(1)}, flags);
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, index, dword, U32{inst.Arg(1)}, flags);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        widen(Type::U64);
        ir.StoreBufferU64(index, quad(), U64{inst.Arg(1)}, flags);
        return inst.Invalidate();
    case Opcode::SharedAtomicIAdd32:
        return replace(ir.BufferAtomicIAdd(index, dword, inst.Arg(1), flags));
    case Opcode::SharedAtomicIAdd64:
        widen(Type::U64);
        return replace(ir.BufferAtomicIAdd(index, quad(), inst.Arg(1), flags));
    case Opcode::SharedAtomicISub32:
        return replace(ir.BufferAtomicISub(index, dword, inst.Arg(1), flags));
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        // Signed and unsigned variants share one emitter call, and the comparison with the opcode
        // supplies the signedness.
        return replace(ir.BufferAtomicIMin(index, dword, inst.Arg(1), op == Opcode::SharedAtomicSMin32, flags));
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        return replace(ir.BufferAtomicIMax(index, dword, inst.Arg(1), op == Opcode::SharedAtomicSMax32, flags));
    case Opcode::SharedAtomicInc32:
        return replace(ir.BufferAtomicInc(index, dword, flags));
    case Opcode::SharedAtomicDec32:
        return replace(ir.BufferAtomicDec(index, dword, flags));
    case Opcode::SharedAtomicAnd32:
        return replace(ir.BufferAtomicAnd(index, dword, inst.Arg(1), flags));
    case Opcode::SharedAtomicOr32:
        return replace(ir.BufferAtomicOr(index, dword, inst.Arg(1), flags));
    case Opcode::SharedAtomicXor32:
        return replace(ir.BufferAtomicXor(index, dword, inst.Arg(1), flags));
    case Opcode::SharedAtomicCmpSwap32:
        return replace(ir.BufferAtomicCmpSwap(index, dword, inst.Arg(1), inst.Arg(2), flags));
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
}

} // namespace

u16 SharpLocationFromSource(const IR::Inst* source) {
    u32 location = 0;
    switch (source->GetOpcode()) {
    // A user data register's location is its number. This returns at once because register 0 is a
    // valid location, whereas zero means failure in the check below.
    case Opcode::GetUserData:
        return static_cast<u16>(static_cast<u32>(source->Arg(0).GetScalarReg()));
    case Opcode::ReadConst:
        location = static_cast<u32>(source->Flags() & 0xFFFF);
        break;
    case Opcode::ReadConstBuffer:
        location = source->Flags<ReadConstBufferFlags>().flatbuf_off_dw;
        break;
    default:
        break;
    }
    // Zero stands for a source without a flat-buffer location, which includes every opcode not
    // handled above. The caller gets UnknownSharpDword and the compile goes on.
    if (location == 0) {
        LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned");
        return UnknownSharpDword;
    }
    return static_cast<u16>(location);
}

// Builds the element address that replaces the index, offset and scalar offset of the instruction.
// A plain indexed access takes a short form; all others compute a byte address and shift it at the
// end.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride) {
    const InstAddressing addressing = AddressingOf(inst);
    const u32 shift = ElementShift(inst, buffer);
    const u32 size = 1u << shift;
    const U32 soffset = AddressComponent(inst, 2);
    const bool swizzle = buffer.swizzle_enable != 0;
    const bool add_tid = buffer.add_tid_enable != 0;
    if (addressing.index_enable && !addressing.offset_enable && soffset.IsImmediate() && !swizzle && !add_tid) {
        const u32 offset = addressing.offset + soffset.GetU32();
        // Scaling before the addition is exact only if both stride and offset are whole elements.
        // With stride 16, offset 8 and dword elements, index 3 gives 3 * 4 + 2 = 14, the same as
        // (48 + 8) >> 2. A stride of 6 would lose its remainder and takes the general path.
        if (stride % size == 0 && offset % size == 0) {
            const U32 scaled{ir.IMul(AddressComponent(inst, 0), ir.Imm32(stride >> shift))};
            return U32{ir.IAdd(scaled, ir.Imm32(offset >> shift))};
        }
    }
    U32 index = addressing.index_enable ? U32{ir.IAdd(AddressComponent(inst, 0), ir.Imm32(0u))} : ir.Imm32(0u);
    if (add_tid) {
        ASSERT_MSG(info.l_stage == SwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        // The lane is added before the multiplication by the stride, so each lane moves on by
        // whole records and not by bytes.
        index = U32{ir.IAdd(index, ir.LaneId())};
    }
    U32 offset{ir.IAdd(ir.Imm32(addressing.offset), soffset)};
    if (addressing.offset_enable) {
        offset = U32{ir.IAdd(offset, AddressComponent(inst, 1))};
    }
    U32 address;
    if (!swizzle) {
        address = U32{ir.IAdd(U32{ir.IMul(index, ir.Imm32(stride))}, offset)};
    } else {
        // Swizzled records are interleaved in groups of index_stride, one element at a time. With
        // stride 16, groups of 8 and 4-byte elements, index 10 and offset 6 split into 1 and 2
        // each: rows is 16 + 4 = 20, base is 160, and the address is 160 + 2 * 4 + 2 = 170.
        const U32 index_stride = ir.Imm32(8u << buffer.index_stride);
        const U32 element = ir.Imm32(2u << buffer.element_size);
        const U32 index_msb = ir.IDiv(index, index_stride);
        const U32 index_lsb = ir.IMod(index, index_stride);
        const U32 offset_msb = ir.IDiv(offset, element);
        const U32 offset_lsb = ir.IMod(offset, element);
        const U32 rows{ir.IAdd(U32{ir.IMul(index_msb, ir.Imm32(stride))}, U32{ir.IMul(offset_msb, element)})};
        const U32 base{ir.IMul(rows, index_stride)};
        address = U32{ir.IAdd(U32{ir.IAdd(base, U32{ir.IMul(index_lsb, element)})}, offset_lsb)};
    }
    // The shift rounds down to a whole element: byte 170 becomes dword 42.
    if (shift != 0) {
        address = U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
    }
    return address;
}

// Guest buffers all get their indices in the first loop. The global data share entry is added by
// the second, so it follows them in the list.
void ResourcePatchingPass(Info& info, const ResourceDiscoveries& discoveries, const Profile& profile) {
    for (const ResourceDiscovery& record : discoveries) {
        Inst& inst = *record.inst;
        if (!IsBufferInstruction(inst.GetOpcode())) {
            continue;
        }
        const u32 binding = AddBuffer(info, BufferOf(record, profile));
        inst.SetArg(0, Value{binding});
    }
    for (const ResourceDiscovery& record : discoveries) {
        Inst& inst = *record.inst;
        const Opcode op = inst.GetOpcode();
        if (IsBufferInstruction(op)) {
            PatchBufferArgs(inst, info);
        } else if (!IsDiscoveredImageInstruction(op)) {
            PatchGlobalDataShareAccess(inst, info);
        }
    }
}

} // namespace Shader::Optimization
