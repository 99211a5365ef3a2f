// The decoded form of one GCN instruction. Every later stage of the front end
// reads instructions only through these records.
#pragma once

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// The masked leading bits of an encoding's first dword, so the value says how
// it is recognised.
enum class InstEncoding : u32 {
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    ILLEGAL = 1,
};

enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

// The GCN 9-bit source codes themselves, with the register and inline-integer
// ranges folded onto their first code. Codes without a meaning here (104, 105,
// 108..123, 125, 209..239, 254) are kept as they are.
enum class OperandField : u32 {
    ScalarRegister = 0,
    VccLow = 106,
    VccHigh = 107,
    M0Register = 124,
    ExecLow = 126,
    ExecHigh = 127,
    InlineZero = 128,
    InlinePositiveInt = 129, // 1..64: code - 128
    InlineNegativeInt = 193, // -1..-16: 192 - code
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    ConstFloatInvTwoPi = 248,
    SdwaMarker = 249,
    DppMarker = 250,
    VccZero = 251,
    ExecZero = 252,
    SccBit = 253,
    LiteralConstant = 255,
    VectorRegister = 256,
    Undefined = 0xFFFFFFFF,
};

enum class OperandType : u32 {
    Undefined = 0,
    Any = 1,
    Unsigned16 = 2,
    Unsigned32 = 3,
    Unsigned64 = 4,
    Signed16 = 5,
    Signed32 = 6,
    Signed64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

enum class DppCtrl : u16 {
    DppQuadPerm = 0,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct InstOperand {
    OperandField field = OperandField::Undefined;
    OperandType type = OperandType::Undefined;
    bool neg = false;
    bool neg_hi = false; // packed math: negate the high half
    bool abs = false;
    bool sext = false;   // SDWA: sign-extend the selected part
    bool clamp = false;  // output modifier, kept on dst0
    f32 multiplier = 0.0f; // output modifier, kept on dst0; 0.0 means none
    bool op_sel = false;   // select the high 16-bit half
    bool op_sel_hi = false;
    u32 sdwa_dst_unused = 3; // 0..2 as in the instruction, 3 = no SDWA
    u32 sdwa_sel = 7;        // 0..6 as in the instruction, 7 = no SDWA
    DppCtrl dpp_ctrl = DppCtrl::DppQuadPerm;
    u16 dpp_value = 0; // quad-permute selector or row shift/rotate amount
    u8 bound_ctrl = 0;
    u8 row_mask = 0;  // 4 bits
    u8 bank_mask = 0; // 4 bits
    bool has_dpp = false;
    // Register number, raw source code, inline-constant code or literal value, by field.
    u32 code = 0xFFFFFFFF;
};

struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    u32 inst_class = 0; // class number of the format table
    InstCategory category = InstCategory::Undefined;
    // The instruction's raw bits with the derived fields of the decoder laid over some of them.
    u64 control = 0;
    u32 length = 0; // in bytes, literal, SDWA and DPP dwords included
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    // Branch classification (control_flow_graph.cpp).
    // pc + 4 + 4 x the sign-extended 16-bit immediate.
    u32 BranchTarget(u32 pc) const;
    bool IsUnconditionalBranch() const;
    // The debugger branches fail the compile.
    bool IsConditionalBranch() const;
    bool IsFork() const;
    // Every V_CMPX_* and V_CMPSX_* operation.
    bool IsCmpx() const;
    bool IsTerminateInstruction() const;
};

} // namespace Shader::Gcn
