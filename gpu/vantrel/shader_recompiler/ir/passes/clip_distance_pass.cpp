/*
 * Adds clipping to two kinds of shader by inserting IR, without removing any instruction. For
 * fragment shaders it discards on the four components of an extra input and counts that input in
 * the runtime info. For hardware vertex stages it registers a plane buffer and, after the last
 * position write, stores one plane-position dot product per enabled plane. The two functions share
 * no state, and each returns early when its stage or settings don't call for the work.
 */
#include "shader_recompiler/ir/passes/clip_distance_pass.h"

#include <array>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    if (program.info.l_stage != SwStage::Fragment || !runtime_info.fs_info.clip_distance_emulation) {
        return;
    }
    ASSERT(!program.blocks.empty());
    IR::Block* const first = program.blocks.front();
    auto it = first->begin();
    while (it != first->end() && it->GetOpcode() != IR::Opcode::Prologue) {
        ++it;
    }
    ASSERT_MSG(it != first->end(), "Fragment shader without a prologue");
    ++it;
    ASSERT_MSG(it != first->end(), "Nothing follows the fragment prologue");
    // After the instruction that follows the prologue: the system values are
    // set up by then.
    IR::IREmitter ir{*first, std::next(it)};
    // The new input takes the first index after the existing ones: with 3 inputs it is Param3, and
    // the count becomes 4 below. A second call on the same runtime info would therefore add yet
    // another input.
    const u32 inputs = runtime_info.fs_info.num_inputs;
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(inputs);
    for (u32 c = 0; c < 4; ++c) {
        const IR::F32 distance = ir.GetAttribute(attribute, c, 0);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
    runtime_info.fs_info.num_inputs = inputs + 1;
}

namespace Optimization {

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.stage != HwStage::Vertex) {
        return;
    }
    BufferResource planes{};
    planes.used_types = IR::Type::F32;
    planes.buffer_type = BufferType::ClipPlanes;
    // The handle is the index the buffer is about to get, so it must be read before the push. The
    // push comes before every later return, so the buffer is listed even when no plane is lowered.
    const u32 handle = static_cast<u32>(info.buffers.size());
    info.buffers.push_back(planes);
    const HwVertexRuntimeInfo& vs = runtime_info.vs_info;
    const u32 mask = vs.clip_plane_mask & 0x3F;
    if (mask == 0) {
        return;
    }
    for (const OutputMap& row : vs.outputs) {
        for (const Output output : row) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                LOG_WARNING("Render.Vulkan",
                            "Skipping user clip plane lowering: shader {:#x} exports its own clip distances",
                            info.pgm_hash);
                return;
            }
        }
    }
    // Holds the last value written to each position component in block order; a later write
    // replaces an earlier one.
    std::array<std::optional<IR::F32>, 4> position{};
    IR::Block* last_block = nullptr;
    IR::Block::iterator after_last{};
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != IR::Opcode::SetAttribute ||
                it->Arg(0).GetAttribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 component = it->Arg(2).GetU32();
            if (component < 4) {
                position[component] = IR::F32{it->Arg(1)};
                last_block = block;
                after_last = std::next(it);
            }
        }
    }
    for (const auto& component : position) {
        // All four components are needed for the dot product. Once they are present, last_block
        // and after_last have been set too.
        if (!component) {
            return;
        }
    }
    IR::IREmitter ir{*last_block, after_last};
    for (u32 i = 0; i < 6; ++i) {
        if (!((mask >> i) & 1)) {
            continue;
        }
        // Planes are packed by their own number, four floats each, not by how many are enabled:
        // plane 2 starts at 8 even if planes 0 and 1 are off.
        const IR::Value plane = ir.LoadBufferF32(4, ir.Imm32(handle), ir.Imm32(4 * i), {});
        const auto coefficient = [&](u32 k) { return IR::F32{ir.CompositeExtract(plane, k)}; };
        IR::F32 distance = IR::F32{ir.FPMul(coefficient(0), *position[0])};
        for (u32 k = 1; k < 4; ++k) {
            distance = IR::F32{ir.FPFma(coefficient(k), *position[k], distance)};
        }
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, i);
    }
}

} // namespace Optimization
} // namespace Shader
