// The translator: turns the decoded GCN instructions of one shader, block by
// block of its control-flow graph, into shader IR. One translator serves one
// compile. Every instruction family is a set of its member functions, each in
// its own file; all of them read and write operands through the operand
// access (operand.cpp), which alone applies input and output modifiers.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>

#include <tsl/hopscotch_map.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

// The user-data SGPR that SH register offset `sh_offset` names in `stage`;
// 0xFF for offset 0. An offset outside the stage's 16 user-data registers
// fails the compile.
u8 UdRegFromShOffset(u32 sh_offset, HwStage stage);

// The name of an instruction category, "" above DebugProfile.
std::string_view NameOf(InstCategory category);

class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates one CFG block into `block`; `start_pc` is its first byte.
    void Translate(IR::Block* block, u32 start_pc, IR::Condition condition, std::span<const GcnInst> insts);
    void TranslateInstruction(const GcnInst& inst);
    // The stage prologue, placed in front of what the first block holds.
    void EmitPrologue(IR::Block* first_block);
    // Logs an instruction without translation and marks the compile failed;
    // emits nothing, so translation goes on.
    void LogMissingOpcode(const GcnInst& inst);

    // Instruction families.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);
    void EmitFetch(const GcnInst& inst);

    // Operand access. The 16-bit and packed forms take the signedness of the
    // integer views; it is ignored by the F32 views.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);
    // The same register for the same key within one shader, numbered from
    // the shader's allocated VGPR count upwards.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 key);

    [[nodiscard]] const std::array<IR::Attribute, 16>& FragmentInputAttributes() const noexcept {
        return fragment_input_attributes;
    }
    void SetFetchData(const FetchShaderData& data) { fetch_data = data; }

    IR::IREmitter emitter;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_scratch_vgpr = 0;
    tsl::hopscotch_map<u32, IR::VectorReg> scratch_vgprs;
    // Per input VGPR 0..15 of a fragment shader: the barycentric attribute
    // the hardware preloads into it.
    std::array<IR::Attribute, 16> fragment_input_attributes{};
    std::optional<FetchShaderData> fetch_data;
    // While an instruction is translated: the byte offset of the next one.
    u32 pc = 0;

private:
    void EmitFragmentPrologue(u32& vgpr);
    void EmitVertexPrologue();
    void EmitGeometryPrologue();
    // The vertex or instance index with the indirect draw's base removed
    // unless the fetch subroutine adds it itself.
    IR::U32 AdjustedIndex(IR::Attribute index, IR::Attribute base, u8 base_reg, u8 fetch_reg,
                          const char* mismatch);
};

// The 32- and 64-bit readers exist in these views only.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand);
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand);
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand);
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand);

} // namespace Shader::Gcn
