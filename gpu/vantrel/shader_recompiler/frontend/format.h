// The instruction format table: per encoding one row per op number with the
// facts the instruction bits do not carry. Rows of operations the table does
// not describe are all zero.
#pragma once

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

struct InstFormat {
    u32 inst_class = 0;
    InstCategory category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0;
    OperandType src_type = OperandType::Undefined;
    OperandType dst_type = OperandType::Undefined;

    friend constexpr bool operator==(const InstFormat&, const InstFormat&) = default;
};

// Row `op` of the encoding's rows (for VOP3 the 10-bit VOP3 op number). An
// encoding without rows, or an op beyond them, fails the compile.
InstFormat InstructionFormat(InstEncoding encoding, u32 op);

// The number of rows of an encoding, 0 for one without rows.
u32 InstructionFormatRows(InstEncoding encoding);

} // namespace Shader::Gcn
