// Shaders with no guest code behind them: tessellation stages that draw the
// console's rectangle and quad lists as quad patches, and a fragment stage
// that applies the vertex stage's clip distances for pipelines without a
// fragment shader of their own. Each is a small standalone module.
#pragma once

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "shader_recompiler/backend/spirv/module/spirv_module.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

using Asm::Id;

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// The rectangle-list and quad-list tessellation stages. They pass through
// the attributes the fragment stage reads, at Location `param_index`.
class QuadRectListEmitter : public Asm::Module {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info);

    void EmitRectListTCS();
    void EmitQuadListTCS();
    void EmitPassthroughTES();

    void DefineInputs(spv::ExecutionModel model);
    void DefineOutputs(spv::ExecutionModel model);

private:
    // Capabilities, main and its execution modes, the interface, the entry
    // point and the first block; `body` fills the block.
    template <typename Body>
    void Frame(spv::ExecutionModel model, std::initializer_list<spv::ExecutionMode> modes, Body&& body);
    [[nodiscard]] bool PassesThrough(u32 input) const;
    // Member 0 of input vertex `vertex` of gl_in.
    Id InputPosition(Id vertex);
    Id InputAttribute(std::size_t attribute, Id vertex);
    void StoreTessLevels();

    HwFragmentRuntimeInfo fs_info;
    Id void_id;
    Id bool_id;
    Id float_id;
    Id uint_id;
    Id int_id;
    Id bvec2_id;
    Id vec2_id;
    Id vec3_id;
    Id vec4_id;
    Id float_one;
    Id float_min_one;
    Id int_zero;
    Id gl_per_vertex;

    Id main;
    // InvocationId (control) or TessCoord (evaluation).
    Id builtin_input;
    Id gl_in;
    // gl_out of a control stage, the one per-vertex output of an evaluation
    // stage.
    Id gl_out;
    Id tess_level_outer;
    Id tess_level_inner;
    std::vector<Id> interfaces;
    std::vector<Id> input_attributes;
    std::vector<Id> output_attributes;
};

// Demotes the fragment when one of the clip distances the vertex stage
// exports in its extra position vectors is negative.
class DiscardShaderEmitter : public Asm::Module {
public:
    explicit DiscardShaderEmitter(const std::array<OutputMap, 3>& outputs);

    void EmitDiscardShader();

private:
    Id void_id;
    Id bool_id;
    Id float_id;
    Id vec4_id;
    Id float_zero;
    Id main;
    // (component, vector) of each clip distance, vector by vector.
    std::vector<std::pair<u8, u8>> clip_distances;
};

[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(std::array<OutputMap, 3> outputs);
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
