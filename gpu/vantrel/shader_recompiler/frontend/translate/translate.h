// The translator: turns the decoded GCN instructions of one shader, block by
// block of its control-flow graph, into shader IR. One translator serves one
// compile. Every instruction family is a set of its member functions, each in
// its own file; all of them read and write operands through the operand
// access (operand.cpp), which alone applies input and output modifiers.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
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

// Register `n` of the scalar or vector file.
inline IR::ScalarReg Sgpr(u32 n) { return static_cast<IR::ScalarReg>(n); }
inline IR::VectorReg Vgpr(u32 n) { return static_cast<IR::VectorReg>(n); }

// The user-data SGPR that SH register offset `sh_offset` names in `stage`;
// 0xFF for offset 0. An offset outside the stage's 16 user-data registers
// fails the compile.
u8 UdRegFromShOffset(u32 sh_offset, HwStage stage);

// The comparison kind of the scalar and vector compares; `U` (unordered:
// either operand a NaN) exists for the float compares only.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

// What a logic handler complements: nothing, the second operand (the old
// EXEC of the save-exec forms), or the result.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

// The operation of a shared-memory, buffer or image atomic.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// The integer comparison of a kind F..TRU, 32- or 64-bit.
IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp op, const IR::U32U64& a, const IR::U32U64& b, bool is_signed);

// The unpack format of a compressed export format (4..8), and the sources
// an uncompressed one (1, 2, 3, 9) takes of `mask`.
AmdGpu::NumberFormat NumberFormatCompressed(u32 export_format);
u32 MaskFromExportFormat(u32 mask, u32 export_format);

// One ImageSampleRaw of a sample or gather: the T# at `tsharp`, the S# at
// `ssharp` and the address VGPRs from `vaddr`; four floats, or the one
// compare result of a depth-compare sample.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp, IR::ScalarReg ssharp,
                          IR::VectorReg vaddr, bool gather, u32 pc);

// One fetched component through a read number conversion.
IR::F32 ApplyReadNumberConversion(IR::IREmitter& ir, const IR::F32& x, AmdGpu::NumberConversion conversion);
// One component to be stored through the inverse of a number conversion.
IR::F32 ApplyWriteNumberConversion(IR::IREmitter& ir, const IR::F32& v, u32 conversion);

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
    // The first instruction without translation and its offset, for the
    // compile's error; empty while there is none.
    std::string first_missing;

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

    // Scalar ALU.
    void EmitSOPK(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool value, u32 bit_size, const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_BITSET_B32(const GcnInst& inst, u32 value);
    void S_BITSET_B64(const GcnInst& inst, u32 value);
    void S_MOVK(const GcnInst& inst, bool is_cmov);

    // Scalar flow control and memory.
    void S_GETPC_B64(const GcnInst& inst);
    void S_SENDMSG(const GcnInst& inst);
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);

    // Vector compares and carries.
    // `ordered` false gives the unordered comparison (true for a NaN
    // operand), which the negated forms need.
    void V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst, bool ordered = true);
    void V_CMP_F64(ConditionOp op, bool set_exec, const GcnInst& inst, bool ordered = true);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);
    [[nodiscard]] IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    // a * b + c rounded once, as the hardware's fused multiply-add.
    [[nodiscard]] IR::F32 ExactFma(const IR::F32& a, const IR::F32& b, const IR::F32& c);
    [[nodiscard]] IR::F64 ExactFma64(const IR::F64& a, const IR::F64& b, const IR::F64& c);
    // The frexp pair (mantissa bits, exponent) and the half of a float
    // rounded toward zero, computed on the bits (float_bits.cpp).
    [[nodiscard]] std::pair<IR::U32, IR::U32> Frexp32(const IR::F32& value);
    [[nodiscard]] std::pair<IR::U64, IR::U32> Frexp64(const IR::F64& value);
    [[nodiscard]] IR::U32 HalfTowardZero(const IR::F32& value);
    // The bit-field extracts' rule (V_BFE_*, S_BFE_*): offset from bits 4:0,
    // the field cut at bit 31, so that a field past it is the source shifted
    // right by the offset (arithmetically for a signed one); width 0 gives 0.
    [[nodiscard]] IR::U32 ExtractField(const IR::U32& base, const IR::U32& offset, const IR::U32& width,
                                       bool is_signed);
    // The vector compares dispatched by opcode; false for no compare.
    bool EmitVectorCompare(const GcnInst& inst);
    bool EmitCompare(const GcnInst& inst);
    // The handlers of the special, packed and lane operations; false for an
    // opcode none of them takes.
    bool EmitVectorSpecial(const GcnInst& inst);
    bool EmitVectorPacked(const GcnInst& inst);
    bool EmitLaneOperation(const GcnInst& inst);

    // Special vector operations: the major axis's value of a cube-map
    // coordinate, and the M0-indexed VGPR reads and writes.
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z, const IR::F32& x_res,
                                           const IR::F32& y_res, const IR::F32& z_res);
    [[nodiscard]] IR::U32 VMovRelSHelper(u32 src_vgpr, const IR::U32& m0);
    void VMovRelDHelper(u32 dst_vgpr, const IR::U32& value, const IR::U32& m0);

    // Exports and interpolation.
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Data share and lane operations.
    template <typename T>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool return_result);
    void DS_CMPST(int bit_size, bool return_result, const GcnInst& inst);
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

    // Buffers and images.
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst, u32 scalar_width,
                     bool is_signed);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                      u32 scalar_width);
    template <typename T>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    // The image handle of the T# at `tsharp` (four dwords with R128).
    [[nodiscard]] IR::Value ImageHandleAt(IR::ScalarReg tsharp, bool r128);
    // False for an opcode that is no image instruction.
    bool EmitImage(const GcnInst& inst);

    // The 64-bit VCC as one value, and its write from a lane mask.
    [[nodiscard]] IR::U64 GetVcc64();
    void SetVcc64(const IR::U64& mask);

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
