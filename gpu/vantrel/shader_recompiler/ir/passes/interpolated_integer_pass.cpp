/*
 * Scales an interpolated parameter up very slightly where it is directly truncated or floored, so
 * that a value a rounding error short of a whole number does not lose a full unit. The pass walks
 * each block, puts a multiplication before every matching instruction and redirects its operand. A
 * process-wide counter limits how many changed shaders are logged.
 */
#include "shader_recompiler/ir/passes/interpolated_integer_pass.h"

#include <atomic>
#include <bit>
#include <cstdio>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

namespace {

// Shaders that received a fix, over the life of the process; the first 32
// are reported.
std::atomic<u32> fixed_shaders{0};
constexpr u32 MaxReports = 32;

bool IsTruncation(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::ConvertS32F32:
    case IR::Opcode::ConvertU32F32:
    case IR::Opcode::FPTrunc32:
    case IR::Opcode::FPFloor32:
        return true;
    default:
        return false;
    }
}

bool IsParameterRead(const IR::Value& value) {
    if (value.IsImmediate() || value.InstRef()->GetOpcode() != IR::Opcode::GetAttribute) {
        return false;
    }
    const IR::Attribute attribute = value.InstRef()->Arg(0).GetAttribute();
    return attribute >= IR::Attribute::Param0 && attribute <= IR::Attribute::Param31;
}

} // namespace

void InterpolatedIntegerPass(IR::Program& program) {
    // This is 1 + 2^-16: 2.9999998 becomes about 3.0000456 and truncates to 3, not 2.
    const f32 scale = std::bit_cast<f32>(0x3F800080u);
    u32 patched = 0;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (!IsTruncation(it->GetOpcode()) || !IsParameterRead(it->Arg(0))) {
                continue;
            }
            // Inserted before the iterator, so the walk does not visit it. Other readers of the
            // parameter keep the unscaled value.
            const auto product = block->PrependNewInst(it, IR::Opcode::FPMul32, {it->Arg(0), IR::Value{scale}});
            it->SetArg(0, IR::Value{&*product});
            ++patched;
        }
    }
    if (patched == 0) {
        return;
    }
    // fetch_add returns the count before this shader, so 0 to 31 are reported.
    if (fixed_shaders.fetch_add(1, std::memory_order_relaxed) < MaxReports) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", patched,
                    static_cast<unsigned long long>(program.info.pgm_hash));
        std::fflush(stdout);
    }
}

} // namespace Shader::Optimization
