// Emitter mechanics, control and machine state, registers, attributes,
// constant reads and wave operations.
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// Turns builder calls into instructions: the methods wrap plain numbers as immediates, hand the
// opcode and operands to Inst, and return the new instruction as the result. Some add more than
// one instruction: float register access goes through a BitCast, DataAppend and DataConsume read
// EXEC first, and Condition and DebugPrint build operands on the way. Wave operations that take
// lane_source copy its current value into their flags, so the caller has to set it before the
// call. The two width helpers pick an opcode from an operand type and stop on a type they have no
// case for.
void IREmitter::ThrowInvalidType(Type type, std::source_location loc) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, loc.function_name(), loc.line());
}

// `loc` defaults to the place in the builder that called this helper and is passed on explicitly;
// left out, the message would name ByWidth itself.
Opcode IREmitter::ByWidth(Type type, Opcode op32, Opcode op64, std::source_location loc) {
    switch (type) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        ThrowInvalidType(type, loc);
    }
}

Opcode IREmitter::ByFloatWidth(Type type, Opcode op32, Opcode op64, std::source_location loc) {
    switch (type) {
    case Type::F32:
        return op32;
    case Type::F64:
        return op64;
    default:
        ThrowInvalidType(type, loc);
    }
}

void IREmitter::Prologue() {
    Inst(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Inst(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Inst(Opcode::Discard);
}

void IREmitter::Discard(const U1& cond) {
    Inst(Opcode::DiscardCond, cond);
}

void IREmitter::Barrier() {
    Inst(Opcode::Barrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Inst(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Inst(Opcode::DeviceMemoryBarrier);
}

void IREmitter::EmitVertex() {
    Inst(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Inst(Opcode::EmitPrimitive);
}

U1 IREmitter::ConditionRef(const U1& value) {
    return Inst<U1>(Opcode::ConditionRef, value);
}

// The id is an immediate at operand 0 here and in SetGotoVariable, so reads and writes of one
// variable can be matched by that operand.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Inst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, Imm32(id), value);
}

U1 IREmitter::GetScc() {
    return Inst<U1>(Opcode::GetScc);
}

void IREmitter::SetScc(const U1& value) {
    Inst(Opcode::SetScc, value);
}

// EXEC is one U1, as SCC is, while VCC is read and written as two 32-bit halves. That is why
// Condition can use this result directly but has to assemble VCC.
U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}

U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}

void IREmitter::SetVccLo(const U32& value) {
    Inst(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Inst(Opcode::SetVccHi, value);
}

U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}

void IREmitter::SetM0(const U32& value) {
    Inst(Opcode::SetM0, value);
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Inst<U32>(Opcode::GetPcLo, value);
}

U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

U1 IREmitter::Condition(IR::Condition cond) {
    // VCC is read as two halves; the high half is read first, and the mask is
    // packed low half first.
    const auto vcc_bit = [this] {
        // C++ does not fix the order in which function arguments are evaluated, so the two named
        // locals are what keep the reads in a set order in the block. With lo = 0 and hi = 1 the
        // packed mask is 0x100000000.
        const U32 hi = GetVccHi();
        const U32 lo = GetVccLo();
        return InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
    };
    // Instructions are created only in the chosen case: True and False return immediates and add
    // nothing, Scc1 and Execnz add a single read, and the negated forms pass the same value to
    // LogicalNot.
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        return LogicalNot(vcc_bit());
    case IR::Condition::Vccnz:
        return vcc_bit();
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    UNREACHABLE_MSG("");
}

void IREmitter::DebugPrint(const char* format, boost::container::small_vector<Value, 5> format_args) {
    constexpr std::size_t kMaxArgs = 4;
    // Checked before the padding loop, so a call with five arguments stops without leaving Void
    // instructions in the block.
    ASSERT_MSG(format_args.size() <= kMaxArgs, "DebugPrint only supports up to {} format args", kMaxArgs);
    const std::size_t count = format_args.size();
    std::array<Value, kMaxArgs> slots{};
    for (std::size_t i = 0; i < kMaxArgs; ++i) {
        // The instruction has four argument operands whatever the count, so missing ones are
        // filled with new Void instructions. With two arguments, slots 2 and 3 get one each,
        // linked ahead of the DebugPrint, and the flags hold 2, which tells arguments from filler.
        slots[i] = i < count ? format_args[i] : Inst(Opcode::Void);
    }
    Inst(Opcode::DebugPrint, Flags{static_cast<u32>(count)}, Value{format}, slots[0], slots[1], slots[2],
         slots[3]);
}

template <>
U32 IREmitter::GetScalarReg(ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U32>(Opcode::GetScalarRegister, Value{reg});
}

template <>
F32 IREmitter::GetScalarReg(ScalarReg reg) {
    // The register read itself yields a U32; the float view is a second instruction that
    // reinterprets its bits.
    return BitCast<F32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg(VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    return Inst<U32>(Opcode::GetVectorRegister, Value{reg});
}

template <>
F32 IREmitter::GetVectorReg(VectorReg reg) {
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    // The set instruction takes a U32: an F32 first gets a BitCast, linked ahead of the set, so
    // 1.0f is stored as the bits 0x3F800000. A U32 goes in unchanged with no extra instruction.
    const Value stored = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Inst(Opcode::SetScalarRegister, Value{reg}, stored);
}

void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    const Value stored = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Inst(Opcode::SetVectorRegister, Value{reg}, stored);
}

U32 IREmitter::GetUserData(ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U32>(Opcode::GetUserData, Value{reg});
}

Value IREmitter::GetVirtualReg(VirtualReg reg) {
    return Inst(Opcode::GetVirtualRegister, Value{reg});
}

// Unlike the scalar and vector setters, this checks no range and casts nothing: the value is
// stored with whatever type it has, and GetVirtualReg returns an untyped Value.
void IREmitter::SetVirtualReg(VirtualReg reg, const Value& value) {
    Inst(Opcode::SetVirtualRegister, Value{reg}, value);
}

F32 IREmitter::GetAttribute(Attribute attribute, u32 comp, u32 index) {
    return Inst<F32>(Opcode::GetAttribute, Value{attribute}, Imm32(comp), Imm32(index));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, u32 comp) {
    return Inst<U32>(Opcode::GetAttributeU32, Value{attribute}, Imm32(comp));
}

U1 IREmitter::GetAttributeU1(Attribute attribute, u32 comp) {
    return Inst<U1>(Opcode::GetAttributeU1, Value{attribute}, Imm32(comp));
}

// The value is operand 1 and the component operand 2, whereas the getters have the component at
// operand 1. A pass that reads the component has to look at the opcode first.
void IREmitter::SetAttribute(Attribute attribute, const F32& value, u32 comp) {
    Inst(Opcode::SetAttribute, Value{attribute}, value, Imm32(comp));
}

F32 IREmitter::GetPatch(Patch patch) {
    return Inst<F32>(Opcode::GetPatch, Value{patch});
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, Value{patch}, value);
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index, const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index) {
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return Inst<U32>(Opcode::ReadConstBuffer, Flags{info}, handle, index);
}

U32 IREmitter::LaneId() {
    return Inst<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return Inst<U32>(Opcode::WarpId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::QuadBroadcast, Flags{lane_source}, value, index);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::Shuffle, Flags{lane_source}, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Inst<U32>(Opcode::ShuffleXor, Flags{lane_source}, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, Flags{lane_source}, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, Flags{lane_source}, value, lane);
}

U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, Flags{lane_source}, value, write_value, lane);
}

U64 IREmitter::Ballot(const U1& bit) {
    return Inst<U64>(Opcode::Ballot, Flags{lane_source}, bit);
}

// This and InverseBallot do not record lane_source: their flags stay 0, so the guest instruction
// cannot be read back from them.
U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

U1 IREmitter::GroupAny(const U1& bit) {
    return Inst<U1>(Opcode::GroupAny, Flags{lane_source}, bit);
}

U32 IREmitter::DataAppend(const U32& counter) {
    // EXEC is read at this point in the block and becomes operand 1, so the instruction keeps the
    // value in force here even if EXEC is set again later.
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, counter, exec);
}

U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, counter, exec);
}

} // namespace Shader::IR
