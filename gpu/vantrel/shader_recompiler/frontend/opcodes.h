// The flat GCN opcode space: every operation of every encoding has one value,
// the encoding's first flat opcode plus its own op number (VOP3 remaps, see
// decode.h). Values without an operation have no enumerator and an empty name.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

enum class Opcode : u32 {
#define GCN_OPCODE(name, value) name = value,
#include "shader_recompiler/frontend/opcode_table.inc"
#undef GCN_OPCODE
};

// Values 0..2143.
inline constexpr u32 OpcodeCount = 2144;

// The upper-case mnemonic, or "" for a value without an operation.
std::string_view GetOpcodeName(Opcode opcode);

} // namespace Shader::Gcn
