// A set of opcodes, one bit each: what a block's instructions may be, and
// what a pass looks for, so that the pass passes over blocks that hold none
// of its opcodes without reading their instructions.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {

class OpcodeSet {
public:
    constexpr OpcodeSet() noexcept = default;
    constexpr OpcodeSet(std::initializer_list<Opcode> ops) noexcept {
        for (const Opcode op : ops) {
            Add(op);
        }
    }

    // The opcodes for which `pred` holds.
    template <typename Pred>
    [[nodiscard]] static constexpr OpcodeSet Where(Pred&& pred) {
        OpcodeSet set;
        for (std::size_t i = 0; i < NumOpcodes; ++i) {
            if (pred(static_cast<Opcode>(i))) {
                set.Add(static_cast<Opcode>(i));
            }
        }
        return set;
    }

    constexpr void Add(Opcode op) noexcept {
        const auto index = static_cast<std::size_t>(op);
        words[index / 64] |= u64{1} << (index % 64);
    }
    constexpr void Remove(const OpcodeSet& ops) noexcept {
        for (std::size_t i = 0; i < words.size(); ++i) {
            words[i] &= ~ops.words[i];
        }
    }
    [[nodiscard]] constexpr bool Intersects(const OpcodeSet& other) const noexcept {
        u64 common = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            common |= words[i] & other.words[i];
        }
        return common != 0;
    }

private:
    std::array<u64, (NumOpcodes + 63) / 64> words{};
};

} // namespace Shader::IR
