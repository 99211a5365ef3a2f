// The fragment stage of pipelines without one that apply user clip
// distances: it reads export vector v of the vertex stage at Location v and
// demotes the fragment when a clip distance in it is negative.
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"

namespace Shader::Backend::SPIRV {

// Builds a small fragment module whose only job is to demote fragments on the wrong side of a clip
// plane. The constructor declares the types and scans the three output maps, recording a component
// and vector pair for each component that carries a clip distance. EmitDiscardShader turns that
// list into one input per distinct vector and one test per pair. EmitDiscardFragmentShader runs
// the two in that order, then assembles and validates the words. With an empty list the shader has
// no inputs and just returns.
DiscardShaderEmitter::DiscardShaderEmitter(const std::array<OutputMap, 3>& outputs) : Module(0x00010500) {
    void_id = TypeVoid();
    bool_id = TypeBool();
    float_id = TypeFloat(32);
    vec4_id = TypeVector(float_id, 4);
    float_zero = Constant(float_id, 0.0f);
    for (u8 vector = 0; vector < outputs.size(); ++vector) {
        for (u8 component = 0; component < 4; ++component) {
            const auto output = static_cast<u32>(outputs[vector][component]);
            if (output >= static_cast<u32>(Output::ClipDist0) && output <= static_cast<u32>(Output::ClipDist7)) {
                clip_distances.emplace_back(component, vector);
            }
        }
    }
}

void DiscardShaderEmitter::EmitDiscardShader() {
    std::vector<u8> vectors;
    for (const auto& [component, vector] : clip_distances) {
        // The constructor walks vectors in its outer loop, so pairs of one vector are adjacent and
        // comparing with the last entry is enough to drop duplicates: vectors 1, 1, 2 give 1, 2.
        if (vectors.empty() || vectors.back() != vector) {
            vectors.push_back(vector);
        }
    }
    // Eight clip distances fill two vectors of four components, so a third location is refused.
    ASSERT_MSG(vectors.size() <= 2, "more than 2 clip planes locations");
    AddCapability(spv::Capability::Shader);
    AddExtension("SPV_EXT_demote_to_helper_invocation");
    AddCapability(spv::Capability::DemoteToHelperInvocation);
    SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
    std::vector<Id> inputs;
    const Id input_pointer = TypePointer(spv::StorageClass::Input, vec4_id);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const Id id = AddGlobalVariable(input_pointer, spv::StorageClass::Input);
        Decorate(id, spv::Decoration::Location, vectors[i]);
        inputs.push_back(Name(id, fmt::format("ccdist{}_in", i)));
    }
    AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", inputs);
    AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    AddLabel();
    // Indexed by vector number, not by input position, so the tests below can look a pair's vector
    // up directly.
    std::array<Id, 3> loaded{};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        loaded[vectors[i]] = Name(OpLoad(vec4_id, inputs[i]), fmt::format("ccdist{}", i));
    }
    for (const auto& [component, vector] : clip_distances) {
        const Id plane = Name(OpCompositeExtract(float_id, loaded[vector], component),
                              fmt::format("plane{}", component + 4 * vector));
        // The comparison is ordered, so a NaN distance gives false and keeps the fragment, as does
        // a distance of exactly zero.
        const Id negative = OpFOrdLessThan(bool_id, plane, float_zero);
        const Id demote = OpLabel();
        const Id merge = OpLabel();
        OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        OpBranchConditional(negative, demote, merge);
        AddLabel(demote);
        // Demotion does not end the block, so the branch to the merge label is still needed and
        // the remaining tests run on.
        OpDemoteToHelperInvocation();
        OpBranch(merge);
        AddLabel(merge);
    }
    OpReturn();
    OpFunctionEnd();
}

std::vector<u32> EmitDiscardFragmentShader(std::array<OutputMap, 3> outputs) {
    DiscardShaderEmitter emitter(outputs);
    emitter.EmitDiscardShader();
    std::vector<u32> words = emitter.Assemble();
    RequireValidModule(words, "the clip-plane discard shader");
    return words;
}

} // namespace Shader::Backend::SPIRV
