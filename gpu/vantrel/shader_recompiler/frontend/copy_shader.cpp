/*
 * Reads a copy shader's instructions once, in program order, and works out which ring byte offset
 * ends up in which export. Scalar moves, adds, shifts and masks are evaluated into a table of SGPR
 * values. A ring load adds such a value to its immediate and notes the sum for the vector register
 * it fills, and an export turns that note into an attribute and component. Order matters: a load
 * needs its offset register evaluated before it, and an export needs its load before it. Branches
 * are not followed.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using Gcn::GcnInst;
using Gcn::InstOperand;
using Gcn::Opcode;
using Gcn::OperandField;

// S_MOV_B32 vcc_hi, #literal: the compiler's marker in front of every
// guest shader.
constexpr u32 ShaderHeaderWord = 0xBEEB03FF;
// Marks a register whose content was not followed; both tables of ParseState start out filled with
// it.
constexpr u32 Unknown = 0xFFFFFFFF;
constexpr u32 NumSgprs = 256;
constexpr u32 NumRingVgprs = 64;
// Export target numbers: Position0 is 12, Param0 is 32.
constexpr u32 FirstPositionTarget = 12;
constexpr u32 FirstParamTarget = 32;

struct ParseState {
    std::array<u32, NumSgprs> sgpr;
    std::array<u32, NumRingVgprs> ring_offset;
    // Starts at a position target, so a shader that exports no parameter stays below
    // FirstParamTarget and keeps num_attributes at 0.
    u32 highest_target = FirstPositionTarget;
};

// Sign-extends the 16-bit immediate: 0xFFF0 becomes 0xFFFFFFF0, and adding that to a u32 wraps
// round to subtracting 16.
u32 Simm16(const GcnInst& inst) {
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.control & 0xFFFF)));
}

// The value of a shift amount or mask width: an inline integer 0 to 64.
u32 InlineInt(const InstOperand& operand) {
    ASSERT(operand.field == OperandField::InlinePositiveInt || operand.field == OperandField::InlineZero);
    return operand.code - static_cast<u32>(OperandField::InlineZero);
}

// What S_MOV_B32 copies: a literal or inline integer as its value, an SGPR
// as what it holds; anything else is not followed.
u32 MoveSource(const ParseState& state, const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::LiteralConstant:
        return operand.code;
    case OperandField::InlineZero:
    case OperandField::InlinePositiveInt:
        return operand.code - static_cast<u32>(OperandField::InlineZero);
    case OperandField::InlineNegativeInt:
        // Codes 193 to 208 stand for -1 to -16: 193 gives 192 - 193 = -1.
        return static_cast<u32>(192 - static_cast<s32>(operand.code));
    case OperandField::ScalarRegister:
        return state.sgpr[operand.code];
    default:
        return Unknown;
    }
}

void RingLoad(ParseState& state, CopyShaderLayout& layout, const GcnInst& inst) {
    const u32 vgpr = inst.src[1].code;
    ASSERT_MSG(vgpr < NumRingVgprs, "offsets array for geometry shaders is too short");
    u32 offset = static_cast<u32>(inst.control & 0xFFF);
    const InstOperand& soffset = inst.src[3];
    if (soffset.field != OperandField::InlineZero) {
        ASSERT(soffset.code < NumSgprs);
        // An immediate of 4 with 1024 in the register makes offset 1028. A register without a
        // followed value fails the check, because the offset cannot be known.
        const u32 value = state.sgpr[soffset.code];
        ASSERT(value != Unknown);
        offset += value;
    }
    state.ring_offset[vgpr] = offset;
    ++layout.num_loads;
}

void Export(ParseState& state, CopyShaderLayout& layout, const GcnInst& inst) {
    const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
    const u32 enable = static_cast<u32>(inst.control & 0xF);
    for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
        const u32 vgpr = inst.src[i].code;
        // A source past the table was never filled by a ring load.
        if ((enable >> i & 1) == 0 || vgpr >= NumRingVgprs || state.ring_offset[vgpr] == Unknown) {
            continue;
        }
        // A ring offset exported more than once keeps the last attribute and component written
        // here.
        layout.outputs[state.ring_offset[vgpr]] = CopyShaderAttr{static_cast<IR::Attribute>(target), i};
    }
    state.highest_target = std::max(state.highest_target, target);
}

} // namespace

CopyShaderLayout ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == ShaderHeaderWord, "First instruction is not s_mov_b32 vcc_hi, #imm");
    ParseState state;
    state.sgpr.fill(Unknown);
    state.ring_offset.fill(Unknown);
    CopyShaderLayout layout;

    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice{code};
    while (!slice.atEnd()) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        const u32 dst = inst.dst[0].code % NumSgprs;
        switch (inst.opcode) {
        case Opcode::S_MOVK_I32:
            state.sgpr[dst] = Simm16(inst);
            break;
        case Opcode::S_ADDK_I32:
            state.sgpr[dst] += Simm16(inst);
            break;
        case Opcode::S_MOV_B32:
            state.sgpr[dst] = MoveSource(state, inst.src[0]);
            break;
        case Opcode::S_LSHL_B32:
            state.sgpr[dst] = InlineInt(inst.src[0]) << (InlineInt(inst.src[1]) % 32);
            break;
        case Opcode::S_BFM_B32:
            // Width first, then shift: 4 and 8 give (16 - 1) << 8 = 0xF00. Both are taken modulo
            // 32, so an inline 64 counts as 0.
            state.sgpr[dst] = ((1u << (InlineInt(inst.src[0]) % 32)) - 1) << (InlineInt(inst.src[1]) % 32);
            break;
        case Opcode::BUFFER_LOAD_DWORD:
            RingLoad(state, layout, inst);
            break;
        case Opcode::EXP:
            Export(state, layout, inst);
            break;
        default:
            break;
        }
    }

    // Targets 16 to 31 name no parameter: counted as positions only.
    if (state.highest_target >= FirstParamTarget) {
        // Parameters count from target 32: a highest target of 34 gives 34 - 32 + 1 = 3
        // attributes.
        layout.num_attributes = state.highest_target - FirstParamTarget + 1;
    }
    if (layout.outputs.size() >= 2) {
        const auto first = layout.outputs.begin();
        // The map is sorted by offset, so its first two keys are the smallest: 0 and 1024 give
        // 1024 >> 6 = 16.
        layout.vertex_stride = (std::next(first)->first - first->first) >> 6;
    }
    return layout;
}

} // namespace Shader
