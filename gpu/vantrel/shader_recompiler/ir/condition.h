// GCN branch conditions as IR operands.
#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"

namespace Shader::IR {

// Numbers the eight branch conditions and gives each its name, for direct use and for fmt output.
// Each odd value negates the even value just below it, so flipping bit 0 inverts a condition: Scc0
// (2) becomes Scc1 (3).
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

inline std::string_view NameOf(Condition condition) {
    // Indexed by the enumerator's value, so the names must stay in the enum's order.
    static constexpr std::array<std::string_view, 8> kNames{
        "False", "True", "Scc0", "Scc1", "Vccz", "Vccnz", "Execz", "Execnz",
    };
    const u32 value = static_cast<u32>(condition);
    if (value >= kNames.size()) {
        UNREACHABLE();
    }
    return kNames[value];
}

} // namespace Shader::IR

// Honours the string format specification (width, fill, alignment, precision).
template <>
struct fmt::formatter<Shader::IR::Condition> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Condition condition, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(condition), ctx);
    }
};
