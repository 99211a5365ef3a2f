/*
 * Builds the mnemonic table at compile time, indexed by flat opcode; a value the table does not
 * name, or one from 2144 up, yields an empty view.
 */
#include "shader_recompiler/frontend/opcodes.h"

#include <array>

namespace Shader::Gcn {
namespace {

constexpr std::array<std::string_view, OpcodeCount> kNames = [] {
    std::array<std::string_view, OpcodeCount> names{};
#define GCN_OPCODE(name, value) names[value] = #name;
#include "shader_recompiler/frontend/opcode_table.inc"
#undef GCN_OPCODE
    return names;
}();

} // namespace

std::string_view GetOpcodeName(Opcode opcode) {
    const auto index = static_cast<u32>(opcode);
    return index < OpcodeCount ? kNames[index] : std::string_view{};
}

} // namespace Shader::Gcn
