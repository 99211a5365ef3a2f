// Opcodes of the IR and their table: name, result type and argument types,
// all generated from opcodes.inc.
#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

inline constexpr std::size_t NumOpcodes = 0
#define OPCODE(...) +1
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    ;

inline constexpr std::size_t MaxArgs = 6;

struct OpcodeMeta {
    std::string_view name;
    Type result;
    // Used slots first; unused ones are Void.
    std::array<Type, MaxArgs> args;
};

// A namespace of its own: the table's type columns are written without the
// Type:: prefix, and that must not leak into other code.
namespace OpcodeRows {

using enum Type;

inline constexpr std::array<OpcodeMeta, NumOpcodes> kOpcodeMeta{{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
}};

constexpr bool IsSingleType(Type type) {
    const u32 bits = static_cast<u32>(type);
    return bits != 0 && (bits & (bits - 1)) == 0 && bits < (1u << NumTypeBits);
}

constexpr bool CheckOpcodeTable() {
    for (const OpcodeMeta& meta : kOpcodeMeta) {
        // A result is nothing or exactly one type.
        if (meta.result != Type::Void && !IsSingleType(meta.result)) {
            return false;
        }
        // Each used slot holds one type, and no used slot follows an unused one.
        bool ended = false;
        for (const Type arg : meta.args) {
            if (arg == Type::Void) {
                ended = true;
            } else if (ended || !IsSingleType(arg)) {
                return false;
            }
        }
    }
    return true;
}

// Names need no check of their own: each is also an enumerator of Opcode,
// so a repeated name does not compile.
static_assert(kOpcodeMeta.size() == 415);
static_assert(kOpcodeMeta[0].name == "Phi" && kOpcodeMeta[1].name == "Void");
static_assert(kOpcodeMeta.back().name == "Memtime");
static_assert(CheckOpcodeTable());

} // namespace OpcodeRows

constexpr const OpcodeMeta& MetaOf(Opcode op) {
    return OpcodeRows::kOpcodeMeta[static_cast<std::size_t>(op)];
}

constexpr std::string_view NameOf(Opcode op) {
    return MetaOf(op).name;
}

// The table's result type: Opaque for Phi, whose instruction holds its own.
constexpr Type TypeOf(Opcode op) {
    return MetaOf(op).result;
}

// The table's type of argument slot `index` (below MaxArgs); Void when unused.
constexpr Type ArgTypeOf(Opcode op, std::size_t index) {
    return MetaOf(op).args[index];
}

namespace OpcodeRows {

constexpr std::array<u8, NumOpcodes> CountArgs() {
    std::array<u8, NumOpcodes> counts{};
    for (std::size_t i = 0; i < NumOpcodes; ++i) {
        for (const Type arg : kOpcodeMeta[i].args) {
            counts[i] += arg != Type::Void ? 1 : 0;
        }
    }
    return counts;
}

inline constexpr std::array<u8, NumOpcodes> kNumArgs = CountArgs();

} // namespace OpcodeRows

// The number of non-Void argument slots.
constexpr std::size_t NumArgsOf(Opcode op) {
    return OpcodeRows::kNumArgs[static_cast<std::size_t>(op)];
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : Shader::IR::NameOfFormatter<Shader::IR::Opcode> {};
