// Guest register operands of the IR and the register tags that name a
// register during SSA construction.
#pragma once

#include <type_traits>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// GCN scalar registers s0 .. s103.
enum class ScalarReg : u32 {};
// GCN vector registers v0 .. v255.
enum class VectorReg : u32 {};

inline constexpr u32 NumScalarRegs = 104;
inline constexpr u32 NumVectorRegs = 256;

// A register invented by phi lowering and SSA repair; numbered from the
// program's virtual-register counter.
struct VirtualReg {
    u32 index;
    Type type;

    friend constexpr bool operator==(const VirtualReg&, const VirtualReg&) = default;
};
static_assert(sizeof(VirtualReg) == 8);

// The kind of a register tag. ScalarReg and VectorReg are the bases of key
// ranges (key = kind + index); the others stand alone. Keys below
// NumRegKeys index a block's per-register definitions; 365 is unused.
enum class RegType : u32 {
    ScalarReg = 0,
    VectorReg = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};

inline constexpr u32 NumRegKeys = 365;

// The register a phi stands for; `type` is used only by virtual registers.
struct RegTag {
    RegType kind = RegType::None;
    u32 index = 0;
    Type type = Type::Void;

    friend constexpr bool operator==(const RegTag&, const RegTag&) = default;
};
static_assert(sizeof(RegTag) == 12);

// Returns reg + n as Reg, stopping when the result leaves [0, top]. A macro so
// that the report names the operator that failed and its header. The sum is
// formed in 64 bits so that no offset can wrap.
#define KW_IR_OFFSET_REGISTER(Reg, reg, n, top)                                \
    do {                                                                       \
        const s64 kw_sum = static_cast<s64>(static_cast<u64>(reg)) + (n);      \
        if (kw_sum > static_cast<s64>(top)) {                                  \
            UNREACHABLE_MSG("Overflow on register arithmetic");                \
        }                                                                      \
        if (kw_sum < 0) {                                                      \
            UNREACHABLE_MSG("Underflow on register arithmetic");               \
        }                                                                      \
        return static_cast<Reg>(kw_sum);                                       \
    } while (0)

constexpr ScalarReg operator+(ScalarReg reg, int n) {
    KW_IR_OFFSET_REGISTER(ScalarReg, reg, n, NumScalarRegs - 1);
}

constexpr VectorReg operator+(VectorReg reg, int n) {
    KW_IR_OFFSET_REGISTER(VectorReg, reg, n, NumVectorRegs - 1);
}

} // namespace Shader::IR

// "SGPR{}" and "VGPR{}" with the register number.
template <typename Reg>
    requires(std::is_same_v<Reg, Shader::IR::ScalarReg> || std::is_same_v<Reg, Shader::IR::VectorReg>)
struct fmt::formatter<Reg> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(Reg reg, FormatContext& ctx) const {
        constexpr const char* prefix = std::is_same_v<Reg, Shader::IR::ScalarReg> ? "SGPR" : "VGPR";
        return fmt::format_to(ctx.out(), "{}{}", prefix, static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VirtualReg> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const Shader::IR::VirtualReg& reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "REG{}_{}", reg.index, reg.type);
    }
};
