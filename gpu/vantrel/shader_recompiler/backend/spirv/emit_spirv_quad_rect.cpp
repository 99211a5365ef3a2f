// The tessellation stages of rectangle and quad lists. Every tessellation
// level is 1: the quad domain yields only its corners, control point 0 at
// (0,0), 1 at (1,0), 2 at (0,1) and 3 at (1,1), drawn as two triangles.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"

namespace Shader::Backend::SPIRV {

namespace {

// Length of the per-vertex input arrays in both stages. It is the array bound of the interface,
// not the number of vertices a patch really carries: the code reads at most control points 0 to 3.
constexpr u32 MaxPatchVertices = 32;
// Used both as the execution mode's operand and as the length of the control stage's output
// arrays. The two must agree, since each invocation writes the element of its own index, 0 to 3.
constexpr u32 OutputVertices = 4;

} // namespace

// Sets up the types and constants the three stages share. An emitter is good for one stage only:
// the interface and attribute lists are appended to and never cleared, so a second Emit call would
// mix the variables of both.
QuadRectListEmitter::QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
    : Module(0x00010500), fs_info{fs_info_} {
    SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    void_id = TypeVoid();
    bool_id = TypeBool();
    float_id = TypeFloat(32);
    uint_id = TypeUInt(32);
    int_id = TypeSInt(32);
    bvec2_id = TypeVector(bool_id, 2);
    vec2_id = TypeVector(float_id, 2);
    vec3_id = TypeVector(float_id, 3);
    vec4_id = TypeVector(float_id, 4);
    float_one = Constant(float_id, 1.0f);
    float_min_one = Constant(float_id, -1.0f);
    int_zero = Constant(int_id, 0);
    // Position, point size and one clip distance: the members the stages
    // around these may write. Cull distances are left out, since the device
    // need not enable them.
    const Id one_float = TypeArray(float_id, Constant(uint_id, 1u));
    // The member order is relied on elsewhere: InputPosition and the position stores reach
    // Position as member 0 through int_zero.
    gl_per_vertex = Name(TypeStruct(vec4_id, float_id, one_float), "gl_PerVertex");
    Decorate(gl_per_vertex, spv::Decoration::Block);
    MemberDecorate(gl_per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    MemberDecorate(gl_per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    MemberDecorate(gl_per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
}

// An input is dropped only when it is marked default and not flat. DefineInputs and DefineOutputs
// must both filter with this test, because the emitters pair input_attributes[a] with
// output_attributes[a] by position in the list.
bool QuadRectListEmitter::PassesThrough(u32 input) const {
    const HwFragmentRuntimeInfo::PsInput& in = fs_info.inputs[input];
    return !in.is_default || in.is_flat;
}

// Declares the stage's inputs and records each in `interfaces`, which Frame hands to the entry
// point afterwards. Frame must therefore call this before AddEntryPoint.
void QuadRectListEmitter::DefineInputs(spv::ExecutionModel model) {
    const auto input = [&](Id type) {
        const Id id = AddGlobalVariable(TypePointer(spv::StorageClass::Input, type), spv::StorageClass::Input);
        interfaces.push_back(id);
        return id;
    };
    // The two stages share one field for a different built-in: a vec3 TessCoord when evaluating,
    // an int InvocationId otherwise. The emitter's load has to use the matching type.
    if (model == spv::ExecutionModel::TessellationEvaluation) {
        builtin_input = Decorate(input(vec3_id), spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
    } else {
        builtin_input = Decorate(input(int_id), spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
    }
    gl_in = Name(input(TypeArray(gl_per_vertex, Constant(uint_id, MaxPatchVertices))), "gl_in");
    const Id attribute_type = TypeArray(vec4_id, Constant(int_id, static_cast<s32>(MaxPatchVertices)));
    // The count is capped at 32 entries, and DefineOutputs applies the same cap so both lists keep
    // the same length.
    for (u32 i = 0; i < std::min<u32>(fs_info.num_inputs, 32); ++i) {
        if (PassesThrough(i)) {
            const Id id = input(attribute_type);
            // Inputs and outputs use the same location, so an attribute keeps its number from the
            // vertex stage through both tessellation stages to the fragment stage.
            Decorate(id, spv::Decoration::Location, fs_info.inputs[i].param_index);
            input_attributes.push_back(id);
        }
    }
}

// A control stage writes arrays with one element per output vertex, plus the tessellation levels;
// an evaluation stage runs once per generated vertex and writes plain values. The same variables
// therefore need different access chains in the two kinds of stage.
void QuadRectListEmitter::DefineOutputs(spv::ExecutionModel model) {
    const auto output = [&](Id type) {
        const Id id = AddGlobalVariable(TypePointer(spv::StorageClass::Output, type), spv::StorageClass::Output);
        interfaces.push_back(id);
        return id;
    };
    const bool control = model == spv::ExecutionModel::TessellationControl;
    if (control) {
        gl_out = Name(output(TypeArray(gl_per_vertex, Constant(uint_id, OutputVertices))), "gl_out");
        // The built-in arrays have a fixed size of two inner and four outer levels.
        tess_level_inner = output(TypeArray(float_id, Constant(uint_id, 2u)));
        Decorate(tess_level_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
        // Patch marks the levels as one value for the whole patch, which keeps them from being
        // treated as arrayed by output vertex.
        Decorate(tess_level_inner, spv::Decoration::Patch);
        tess_level_outer = output(TypeArray(float_id, Constant(uint_id, 4u)));
        Decorate(tess_level_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
        Decorate(tess_level_outer, spv::Decoration::Patch);
    } else {
        gl_out = output(gl_per_vertex);
    }
    const Id attribute_type =
        control ? TypeArray(vec4_id, Constant(int_id, static_cast<s32>(OutputVertices))) : vec4_id;
    for (u32 i = 0; i < std::min<u32>(fs_info.num_inputs, 32); ++i) {
        if (PassesThrough(i)) {
            const Id id = output(attribute_type);
            Decorate(id, spv::Decoration::Location, fs_info.inputs[i].param_index);
            output_attributes.push_back(id);
        }
    }
}

// Builds everything around a stage's body. The function id must exist before the execution modes
// and entry point can name it, the interface must be complete before AddEntryPoint lists it, and
// the label must open the block before `body` emits instructions. The body must leave the block
// unterminated, since OpReturn follows it.
template <typename Body>
void QuadRectListEmitter::Frame(spv::ExecutionModel model, std::initializer_list<spv::ExecutionMode> modes,
                                Body&& body) {
    AddCapability(spv::Capability::Shader);
    AddCapability(spv::Capability::Tessellation);
    // Needed because gl_PerVertex declares a ClipDistance member.
    AddCapability(spv::Capability::ClipDistance);
    main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
    for (const spv::ExecutionMode mode : modes) {
        // OutputVertices is the only mode used here that takes a literal operand.
        if (mode == spv::ExecutionMode::OutputVertices) {
            AddExecutionMode(main, mode, OutputVertices);
        } else {
            AddExecutionMode(main, mode);
        }
    }
    DefineInputs(model);
    DefineOutputs(model);
    AddEntryPoint(model, main, "main", interfaces);
    AddLabel();
    body();
    OpReturn();
    OpFunctionEnd();
}

Id QuadRectListEmitter::InputPosition(Id vertex) {
    const Id pointer = TypePointer(spv::StorageClass::Input, vec4_id);
    return OpLoad(vec4_id, OpAccessChain(pointer, gl_in, vertex, int_zero));
}

// `attribute` is an index into input_attributes, not a location or an index into fs_info.inputs:
// inputs that are not passed through leave no gap in the list.
Id QuadRectListEmitter::InputAttribute(std::size_t attribute, Id vertex) {
    const Id pointer = TypePointer(spv::StorageClass::Input, vec4_id);
    return OpLoad(vec4_id, OpAccessChain(pointer, input_attributes[attribute], vertex));
}

// Every invocation of the control stage stores the same constants, so it does not matter which one
// writes last.
void QuadRectListEmitter::StoreTessLevels() {
    const Id pointer = TypePointer(spv::StorageClass::Output, float_id);
    for (s32 k = 0; k < 4; ++k) {
        OpStore(OpAccessChain(pointer, tess_level_outer, Constant(int_id, k)), float_one);
    }
    for (s32 k = 0; k < 2; ++k) {
        OpStore(OpAccessChain(pointer, tess_level_inner, Constant(int_id, k)), float_one);
    }
}

// Turns the three vertices of a rectangle into four control points. It finds the right-angle
// corner, rotates the input so that the corner becomes control point 0 with its neighbours at 1
// and 2, and computes control point 3 from all three. The corner is found at run time, so the
// vertices may arrive starting from any of them.
void QuadRectListEmitter::EmitRectListTCS() {
    Frame(spv::ExecutionModel::TessellationControl, {spv::ExecutionMode::OutputVertices}, [&] {
        StoreTessLevels();
        std::array<Id, 3> p;
        // Each invocation loads all three positions, not just its own, since both the corner
        // search and the fourth vertex need them.
        for (s32 k = 0; k < 3; ++k) {
            p[k] = InputPosition(Constant(int_id, k));
        }
        // E_k: which coordinates vertex k shares with its successor.
        std::array<Id, 3> equal;
        // Compares x and y exactly, without a tolerance or a division by w; edge k runs from
        // vertex k to vertex (k + 1) % 3. For (0,0), (1,0), (0,1), edge 0 shares y, edge 1 shares
        // nothing and edge 2 shares x.
        for (u32 k = 0; k < 3; ++k) {
            equal[k] = OpFOrdEqual(bvec2_id, OpVectorShuffle(vec2_id, p[k], p[k], 0, 1),
                                   OpVectorShuffle(vec2_id, p[(k + 1) % 3], p[(k + 1) % 3], 0, 1));
        }
        const auto e = [&](u32 k, u32 axis) { return OpCompositeExtract(bool_id, equal[k], axis); };
        // The right-angle corner shares one coordinate with its successor and
        // the other with its predecessor.
        std::array<Id, 3> corner;
        std::array<Id, 3> coefficient;
        for (u32 l = 0; l < 3; ++l) {
            // Adding 2 rather than subtracting 1 avoids unsigned wrap at vertex 0, whose
            // predecessor is 2.
            const u32 previous = (l + 2) % 3;
            corner[l] = OpLogicalOr(bool_id, OpLogicalAnd(bool_id, e(l, 0), e(previous, 1)),
                                    OpLogicalAnd(bool_id, e(l, 1), e(previous, 0)));
            // The corner is weighted -1 and its neighbours 1. With the corner at (0,0) and
            // neighbours (1,0) and (0,1), the sum is (1,1).
            coefficient[l] = OpSelect(float_id, corner[l], float_min_one, float_one);
        }
        // Corner 0 needs no test of its own, as it is the value left when neither 1 nor 2 is the
        // corner.
        const Id first = OpSelect(int_id, corner[1], Constant(int_id, 1),
                                  OpSelect(int_id, corner[2], Constant(int_id, 2), int_zero));
        const Id invocation = OpLoad(int_id, builtin_input);
        const Id is_fourth = OpIEqual(bool_id, invocation, Constant(int_id, 3));
        // Rotates the input to start at the corner. With first = 1, invocations 0, 1 and 2 read
        // vertices 1, 2 and 0. Invocation 3 gets a valid index too, but its loaded value is
        // discarded by the selects below.
        const Id source = OpSMod(int_id, OpIAdd(int_id, first, invocation), Constant(int_id, 3));
        // The vertex opposite the corner: both neighbours minus the corner.
        const auto complete = [&](const std::array<Id, 3>& v) {
            return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[0], coefficient[0]),
                          OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[1], coefficient[1]),
                                 OpVectorTimesScalar(vec4_id, v[2], coefficient[2])));
        };
        const Id output_pointer = TypePointer(spv::StorageClass::Output, vec4_id);
        // OpSelect is not a branch: both the copied and the completed position are computed in
        // each invocation, and is_fourth picks one. The output is indexed by the invocation's own
        // id, as a control stage requires for per-vertex outputs.
        OpStore(OpAccessChain(output_pointer, gl_out, invocation, int_zero),
                OpSelect(vec4_id, is_fourth, complete(p), InputPosition(source)));
        // Attributes use the coefficients found from the positions, never from their own values,
        // so they continue linearly across the rectangle: 0 at the corner with 1 and 2 at the
        // neighbours gives 3 opposite.
        for (std::size_t a = 0; a < input_attributes.size(); ++a) {
            std::array<Id, 3> values;
            for (s32 k = 0; k < 3; ++k) {
                values[k] = InputAttribute(a, Constant(int_id, k));
            }
            OpStore(OpAccessChain(output_pointer, output_attributes[a], invocation),
                    OpSelect(vec4_id, is_fourth, complete(values), InputAttribute(a, source)));
        }
    });
}

// Reorders the four vertices of a quad without computing new ones. The list walks around the
// outline, while the quad domain expects control points row by row.
void QuadRectListEmitter::EmitQuadListTCS() {
    Frame(spv::ExecutionModel::TessellationControl, {spv::ExecutionMode::OutputVertices}, [&] {
        const Id table_type = TypeArray(int_id, Constant(uint_id, 4u));
        // Control points 0, 1, 2, 3 take vertices 1, 2, 0, 3. Opposite corners stay opposite:
        // control points 0 and 3 get vertices 1 and 3, control points 1 and 2 get vertices 2 and
        // 0.
        const Id table_init = ConstantComposite(table_type, Constant(int_id, 1), Constant(int_id, 2), int_zero,
                                                Constant(int_id, 3));
        // The table lives in a variable because the index is known only at run time, and
        // extracting from a constant composite takes literal indices. Function variables must come
        // first in the function's first block, so this has to stay ahead of StoreTessLevels.
        const Id table = AddLocalVariable(TypePointer(spv::StorageClass::Function, table_type),
                                          spv::StorageClass::Function, table_init);
        StoreTessLevels();
        const Id invocation = OpLoad(int_id, builtin_input);
        const Id source =
            OpLoad(int_id, OpAccessChain(TypePointer(spv::StorageClass::Function, int_id), table, invocation));
        const Id output_pointer = TypePointer(spv::StorageClass::Output, vec4_id);
        OpStore(OpAccessChain(output_pointer, gl_out, invocation, int_zero), InputPosition(source));
        for (std::size_t a = 0; a < input_attributes.size(); ++a) {
            OpStore(OpAccessChain(output_pointer, output_attributes[a], invocation), InputAttribute(a, source));
        }
    });
}

// Copies one control point to each generated vertex without interpolating. This works only because
// the control stages set all levels to 1, which makes every TessCoord a corner of the domain.
void QuadRectListEmitter::EmitPassthroughTES() {
    Frame(spv::ExecutionModel::TessellationEvaluation,
          {spv::ExecutionMode::Quads, spv::ExecutionMode::SpacingEqual, spv::ExecutionMode::VertexOrderCw}, [&] {
              const Id coord = OpLoad(vec3_id, builtin_input);
              // At the corners u and v are exactly 0.0 or 1.0, so the conversion loses nothing.
              // Fractional coordinates from higher levels would truncate to 0.
              const Id u = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 0));
              const Id v = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 1));
              // index = 2v + u: (1,0) gives 1, (0,1) gives 2 and (1,1) gives 3.
              const Id index = OpIAdd(int_id, OpIMul(int_id, v, Constant(int_id, 2)), u);
              const Id output_pointer = TypePointer(spv::StorageClass::Output, vec4_id);
              // gl_out is a single block in this stage, so int_zero selects the Position member
              // here, not a vertex.
              OpStore(OpAccessChain(output_pointer, gl_out, int_zero), InputPosition(index));
              for (std::size_t a = 0; a < input_attributes.size(); ++a) {
                  OpStore(output_attributes[a], InputAttribute(a, index));
              }
          });
}

// Builds the requested stage in a fresh emitter on each call, then validates the assembled words
// before returning them.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter(fs_info);
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    }
    std::vector<u32> words = emitter.Assemble();
    RequireValidModule(words, "the generated tessellation shader");
    return words;
}

} // namespace Shader::Backend::SPIRV
