// Value numbering restricted to what the resource-table walker can
// recompute: reads, user data and the offset operations number by their
// opcode, flags and argument numbers; every other instruction is unique.
#pragma once

#include <map>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

class SrtGvnTable {
public:
    using InstVector = boost::container::small_vector<u32, 8>;

    explicit SrtGvnTable(std::unordered_map<const IR::Inst*, u32>& numbers_) : numbers{numbers_} {}

    u32 ComputeInstValueNumber(IR::Inst* inst);

private:
    u32 ArgNumber(const IR::Value& value);
    InstVector MakeInstVector(IR::Inst* inst);

    std::unordered_map<const IR::Inst*, u32>& numbers;
    std::unordered_map<IR::Value, u32> immediates;
    std::map<InstVector, u32> vectors;
    u32 next = 0;
};

// The opcodes whose value the walker can compute from its operands.
[[nodiscard]] bool IsArgHashInst(const IR::Inst& inst);

} // namespace Shader::Optimization
