// The stage interfaces: built-in and generic inputs and outputs of every
// stage, and the push block ahead of them. Locations follow the guest's
// parameter numbering, so that stages compiled separately meet.
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Backend::SPIRV {

namespace {

// vec4 slots of a tessellation control-point record of `stride` bytes.
u32 RecordSlots(u32 stride) {
    // Rounds the byte stride up to whole vec4s: 40 bytes give (40 + 15) / 16 = 3 slots, 16 bytes
    // give 1. A stride of 0 gives 0, which the callers take to mean that there is no control-point
    // array to declare.
    return (stride + 15) / 16;
}

// Vertices per primitive of a guest primitive type.
u32 NumVertices(u32 primitive) {
    // The count is for one primitive as a geometry shader receives it, so strips count like lists:
    // a line strip gives 2, a triangle strip 3. It sizes gl_in and the generic geometry inputs,
    // whose array length has to match the stage's input primitive.
    switch (primitive) {
    case 1: // points
        return 1;
    case 2: // lines
    case 3: // line strip
        return 2;
    case 4:  // triangle list
    case 6:  // triangle strip
    case 17: // rect list
        return 3;
    case 10: // lines with adjacency
        return 4;
    case 12: // triangles with adjacency
        return 6;
    default:
        // Without a vertex count no input array can be sized, so an unlisted type stops here
        // instead of getting a default.
        UNREACHABLE();
    }
}

// The vector family of a number format's component type.
const VectorIds& AttributeFamily(const EmitContext& ctx, Id component) {
    // Types are compared by id, so the component has to be one of the context's own scalars.
    // Whatever is neither its u32 nor its s32 falls to the float family. The reference points into
    // ctx and lives no longer than it does.
    return component == ctx.U32[1] ? ctx.U32 : (component == ctx.S32[1] ? ctx.S32 : ctx.F32);
}

} // namespace

// Number of control points in the patch the hull stage puts out. DefineOutputs sizes the
// per-vertex output array by it.
u32 HullOutputVertices(const RuntimeInfo& runtime_info) {
    const TessControlRuntimeInfo& hs = runtime_info.hs_info;
    // A pass-through hull stage keeps the input patch.
    if (hs.tess_constant3 == 0 && hs.hs_output_cp_stride == hs.ls_stride && hs.num_output_cp == 1) {
        // With 3 input points and the pass-through signs above, this returns 3; num_output_cp
        // would be 1 there and leave room for a single record.
        return hs.num_input_cp;
    }
    return hs.num_output_cp;
}

// Bundles an interface variable with what is needed to access it later: the scalar component type
// and a pointer type to that scalar. The storage class is part of a SPIR-V pointer type, so
// `output` has to agree with how `id` was declared.
AttributeInfo GetAttributeInfo(EmitContext& ctx, AmdGpu::NumberFormat format, Id id, u32 num_components,
                               bool output, bool loaded, bool array) {
    AttributeInfo attr{};
    attr.id = id;
    attr.num_components = num_components;
    attr.is_loaded = loaded;
    attr.is_array = array;
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        attr.component_type = ctx.U32[1];
        attr.pointer_type = output ? ctx.output_u32 : ctx.input_u32;
        attr.is_integer = true;
        break;
    case AmdGpu::NumberFormat::Sint:
        attr.component_type = ctx.S32[1];
        attr.pointer_type = output ? ctx.output_s32 : ctx.input_s32;
        attr.is_integer = true;
        break;
    // Normalized and scaled formats reach the shader as floats, so everything but Uint and Sint
    // lands here, and is_integer keeps its false from the value initialization.
    default:
        attr.component_type = ctx.F32[1];
        attr.pointer_type = output ? ctx.output_f32 : ctx.input_f32;
        break;
    }
    return attr;
}

// Declares the variables that the instruction-emitting methods rely on: DefineAmdPerVertexAttribs
// and DefineWorkgroupIndex load from inputs declared here, so they can run only afterwards.
void EmitContext::DefineInterfaces() {
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
}

// Declares the fragment built-ins the shader reads, then one variable for each distinct parameter
// location. Built-ins that are not read keep a null id. input_params is indexed by the guest's
// input number j, while the SPIR-V location comes from the input's param_index, so the two may
// differ.
void EmitContext::DefineFragmentInputs() {
    const HwFragmentRuntimeInfo& fs = runtime_info.fs_info;
    // The AMD extension wins when both are supported. With neither, no barycentric input is
    // declared at all.
    const bool amd_path = profile.supports_amd_shader_explicit_vertex_parameter;
    const bool khr_path = !amd_path && profile.supports_fragment_shader_barycentric;
    // Motion output uses location 7, so it gives way to a shader that writes render target 7
    // itself. DefineOutputs repeats this condition for the motion variables; the two have to stay
    // the same, or motion output would lack its FragCoord.
    const bool motion = fs.object_motion && !Writes(info, IR::Attribute::RenderTarget0 + 7);
    // The pull-model read needs FragCoord only off the AMD path, where no pull-model built-in gets
    // declared.
    if (motion || Reads(info, IR::Attribute::FragCoord) ||
        (Reads(info, IR::Attribute::BaryCoordPullModel) && !amd_path)) {
        frag_coord = DefineInput(F32[4], {}, spv::BuiltIn::FragCoord);
    }
    if (Reads(info, IR::Attribute::IsFrontFace)) {
        front_facing = DefineInput(U1[1], {}, spv::BuiltIn::FrontFacing);
    }
    if (Reads(info, IR::Attribute::RenderTargetIndex)) {
        // Vulkan requires Flat on integer fragment inputs, built-ins included, which is why Layer
        // and SampleId carry it.
        input_layer = Decorate(DefineInput(U32[1], {}, spv::BuiltIn::Layer), spv::Decoration::Flat);
    }
    if (Reads(info, IR::Attribute::SampleIndex)) {
        sample_index = Decorate(DefineInput(U32[1], {}, spv::BuiltIn::SampleId), spv::Decoration::Flat);
    }
    if (Reads(info, IR::Attribute::IsHelperInvocation)) {
        is_helper_invocation = DefineInput(U1[1], {}, spv::BuiltIn::HelperInvocation);
    }
    if (Reads(info, IR::Attribute::SampleMask)) {
        // The SampleMask built-in has to be an array of 32-bit words; one word covers up to 32
        // samples.
        input_sample_mask = DefineInput(TypeArray(U32[1], u32_one_value), {}, spv::BuiltIn::SampleMask);
    }
    if (amd_path) {
        struct Bary {
            IR::Attribute attribute;
            u32 components;
            spv::BuiltIn builtin;
            Id* id;
        };
        const Bary barys[]{
            {IR::Attribute::BaryCoordSmooth, 2, spv::BuiltIn::BaryCoordSmoothAMD, &bary_coord_smooth},
            {IR::Attribute::BaryCoordPullModel, 3, spv::BuiltIn::BaryCoordPullModelAMD, &bary_coord_pull_model},
            {IR::Attribute::BaryCoordSmoothCentroid, 2, spv::BuiltIn::BaryCoordSmoothCentroidAMD,
             &bary_coord_smooth_centroid},
            {IR::Attribute::BaryCoordSmoothSample, 2, spv::BuiltIn::BaryCoordSmoothSampleAMD,
             &bary_coord_smooth_sample},
            {IR::Attribute::BaryCoordNoPersp, 2, spv::BuiltIn::BaryCoordNoPerspAMD, &bary_coord_nopersp},
            {IR::Attribute::BaryCoordNoPerspSample, 2, spv::BuiltIn::BaryCoordNoPerspSampleAMD,
             &bary_coord_nopersp_sample},
        };
        // Unlike the KHR path below, each attribute has a built-in and a variable of its own here,
        // so several may be declared side by side.
        for (const Bary& bary : barys) {
            if (Reads(info, bary.attribute)) {
                *bary.id = DefineInput(F32[bary.components], {}, bary.builtin);
            }
        }
    } else if (khr_path) {
        // One vec3 serves every perspective read, declared by the first of
        // them the shader makes.
        const IR::Attribute perspective[]{IR::Attribute::BaryCoordSmooth, IR::Attribute::BaryCoordPullModel,
                                          IR::Attribute::BaryCoordSmoothCentroid,
                                          IR::Attribute::BaryCoordSmoothSample};
        for (const IR::Attribute attribute : perspective) {
            if (!Reads(info, attribute)) {
                continue;
            }
            // All perspective variants share this variable, and the break below keeps it from
            // being declared a second time.
            bary_coord_smooth = DefineInput(F32[3], {}, spv::BuiltIn::BaryCoordKHR);
            // Reached for the sample variant only if no earlier entry of the list was read. Having
            // SampleId in the interface makes Vulkan shade per sample, so the shared vec3 is then
            // evaluated at the sample. An id already declared for a SampleIndex read is kept.
            if (attribute == IR::Attribute::BaryCoordSmoothSample && !sample_index) {
                sample_index = Decorate(DefineInput(U32[1], {}, spv::BuiltIn::SampleId), spv::Decoration::Flat);
            }
            break;
        }
        if (Reads(info, IR::Attribute::BaryCoordNoPersp) || Reads(info, IR::Attribute::BaryCoordNoPerspSample)) {
            bary_coord_nopersp = DefineInput(F32[3], {}, spv::BuiltIn::BaryCoordNoPerspKHR);
        }
    }

    // The input-control registers allow 63 interpolants; the table holds 32.
    const u32 num_inputs = std::min<u32>(fs.num_inputs, 32);
    // With clip-distance emulation, location 0 carries the clip distances and the parameters move
    // up by one. The vertex stage makes the same shift through DefineParamOutputs(1), and both
    // sides have to agree for the locations to meet.
    const u32 c = fs.clip_distance_emulation ? 1 : 0;
    // Input-control registers may name one parameter for several inputs
    // (register state that is legal); a location takes one variable, which
    // they share when they interpolate it alike.
    std::array<s32, 64> first_at{};
    first_at.fill(-1);
    // The shift also takes one entry off the list: 5 inputs with c = 1 visit j = 0 to 3, and a
    // full table of 32 visits 0 to 30.
    for (u32 j = 0; j + c < num_inputs; ++j) {
        const HwFragmentRuntimeInfo::PsInput& input = fs.inputs[j];
        // Such an input is not read from a parameter, so no variable is declared and
        // input_params[j] keeps a null id.
        if (input.is_default && !input.is_flat) {
            continue;
        }
        // Of the qualifier values, 1 leaves the default perspective interpolation, 3 means
        // per-vertex access, 4 means flat, and the rest become NoPerspective below.
        const u8 qualifier = info.fs_interpolation[j][0];
        const u8 sampling = info.fs_interpolation[j][1];
        const bool per_vertex = qualifier == 3;
        // Parameter 3 is at location 3, or at location 4 when the clip distances take location 0.
        const u32 location = static_cast<u32>(input.param_index) + c;
        // first_at maps a location to the input that declared it, with -1 for none. The bound
        // check keeps locations of 64 and up from indexing past the table; those are declared
        // without a sharing check.
        if (location < first_at.size() && first_at[location] >= 0) {
            const u32 first = static_cast<u32>(first_at[location]);
            // Interpolation decorations belong to the variable, so two inputs can share one only
            // if both qualifier and sampling match. Otherwise compilation fails with an error that
            // names both inputs.
            if (info.fs_interpolation[first] != info.fs_interpolation[j]) {
                throw CompileError(fmt::format(
                    "Pixel-shader inputs {} and {} both read parameter {} but interpolate it differently "
                    "(qualifier {} sampling {}, and {} {}): one location holds one interpolation",
                    first, j, input.param_index, info.fs_interpolation[first][0], info.fs_interpolation[first][1],
                    qualifier, sampling));
            }
            // If inputs 2 and 5 both read parameter 1, entry 5 becomes a copy of entry 2 and both
            // name one variable. The copy is taken before anything is loaded, so
            // DefineAmdPerVertexAttribs still fills the vertex values of each entry.
            input_params[j] = input_params[first];
            continue;
        }
        if (location < first_at.size()) {
            first_at[location] = static_cast<s32>(j);
        }
        Id id;
        if (per_vertex && profile.supports_fragment_shader_barycentric) {
            // With KHR barycentrics a per-vertex input is an array of three, one element for each
            // vertex of the triangle.
            id = Name(DefineInput(TypeArray(F32[4], ConstU32(3))), fmt::format("fs_in_attr{}_p", j));
        } else {
            id = Name(DefineInput(F32[4]), fmt::format("fs_in_attr{}", j));
            if (qualifier == 4) {
                // Flat comes first in this chain because NoPerspective would otherwise catch
                // qualifier 4 as well.
                Decorate(id, spv::Decoration::Flat);
            } else if (qualifier != 1 && !per_vertex) {
                Decorate(id, spv::Decoration::NoPerspective);
            }
        }
        if (per_vertex) {
            Decorate(id, amd_path ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR);
        }
        // Sampling 0 keeps the default pixel-center position, 5 selects the centroid, and other
        // values select the sample position.
        if (sampling != 0) {
            Decorate(id, sampling == 5 ? spv::Decoration::Centroid : spv::Decoration::Sample);
        }
        Decorate(id, spv::Decoration::Location, location);
        // The variable is declared as a float vec4 whatever the parameter holds. The last argument
        // tells later accesses that a vertex index comes before the component index.
        input_params[j] = GetAttributeInfo(*this, AmdGpu::NumberFormat::Float, id, 4, false, false, per_vertex);
    }
    if (c == 1) {
        // In an entry of its own: the interpolant table may have no slot for it.
        const Id id = Name(DefineInput(F32[4], 0u), "cldist_attr0");
        // Location 0 is free for this because c = 1 moved the parameters up. It meets the
        // cldist_attr0 output that DefineOutputs declares in the vertex stage.
        clip_distance_input = GetAttributeInfo(*this, AmdGpu::NumberFormat::Float, id, 4, false, false, false);
    }
}

// Subgroup built-ins come first because several stages can read them; the rest depends on the
// software stage l_stage. Tessellation and geometry inputs are sized from runtime_info, so that
// record must describe the stage that feeds this one.
void EmitContext::DefineInputs() {
    // Integer inputs of a fragment stage are flat; other stages' inputs take
    // no interpolation decoration at all.
    const bool fragment = l_stage == SwStage::Fragment;
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = DefineInput(U32[1], {}, spv::BuiltIn::SubgroupLocalInvocationId);
        if (fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (Reads(info, IR::Attribute::SubgroupLtMask)) {
        subgroup_mask_lt = DefineInput(U32[4], {}, spv::BuiltIn::SubgroupLtMask);
        if (fragment) {
            Decorate(subgroup_mask_lt, spv::Decoration::Flat);
        }
    }
    switch (l_stage) {
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::TessellationControl: {
        invocation_id = DefineInput(U32[1], {}, spv::BuiltIn::InvocationId);
        patch_vertices = DefineInput(U32[1], {}, spv::BuiltIn::PatchVertices);
        primitive_id = DefineInput(U32[1], {}, spv::BuiltIn::PrimitiveId);
        // ls_stride is the size of the record the local vertex stage writes for each vertex. That
        // stage derives its out_attrs slots by the same rounding, so equal strides give equal
        // locations.
        const u32 slots = RecordSlots(runtime_info.hs_info.ls_stride);
        if (slots > 0) {
            const Id record = TypeArray(F32[4], ConstU32(slots));
            // The outer array runs over the patch's vertices and takes no locations of its own;
            // the record's slots occupy locations 0 to slots - 1. Its length of 32 is the patch
            // size that Vulkan guarantees as a minimum limit, so the actual vertex count need not
            // be known here.
            input_attr_array = Name(DefineInput(TypeArray(record, ConstU32(32)), 0u), "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = DefineInput(F32[3], {}, spv::BuiltIn::TessCoord);
        primitive_id = DefineInput(U32[1], {}, spv::BuiltIn::PrimitiveId);
        const u32 slots = RecordSlots(runtime_info.tes_info.hs_output_cp_stride);
        if (slots > 0) {
            const Id record = TypeArray(F32[4], ConstU32(slots));
            input_attr_array = Name(DefineInput(TypeArray(record, ConstU32(32)), 0u), "in_attrs");
        }
        for (u32 k = 0; k < NumPatchSlots; ++k) {
            // Patch constants sit right behind the control-point record: with 3 slots, patch slot
            // 2 is at location 5. The control stage computes slots + k too, so both stages need
            // the same output stride. Slots outside patch_mask keep a null id, and their locations
            // stay unused.
            if ((info.patch_mask >> k) & 1) {
                patches[k] = Name(DefineInput(F32[4], slots + k), fmt::format("patch_in{}", k));
                Decorate(patches[k], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::Vertex:
        vertex_index = DefineInput(U32[1], {}, spv::BuiltIn::VertexIndex);
        instance_id = DefineInput(U32[1], {}, spv::BuiltIn::InstanceIndex);
        // The two base values are declared only on demand, since VertexIndex and InstanceIndex
        // already include them in Vulkan.
        if (Reads(info, IR::Attribute::BaseVertex)) {
            base_vertex = DefineInput(U32[1], {}, spv::BuiltIn::BaseVertex);
        }
        if (Reads(info, IR::Attribute::BaseInstance)) {
            base_instance = DefineInput(U32[1], {}, spv::BuiltIn::BaseInstance);
        }
        // The fetch subroutine's loads become vertex inputs: location and
        // binding are the semantic, the type follows the buffer's format so
        // that it matches the pipeline's attribute format. Instance-rate
        // attributes step by the binding's divisor, not in the shader.
        if (const std::optional<Gcn::FetchShaderData> fetch = Gcn::ParseFetchShader(info)) {
            // Without a fetch shader this loop is not reached and the stage has no generic inputs.
            for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
                // The semantic indexes input_params below, so it has to be in range before the
                // variable is declared.
                ASSERT(attribute.semantic < NumParams);
                const AmdGpu::Buffer sharp = attribute.GetSharp(info);
                // Remapping first makes the component type follow the format as it is actually
                // fetched, not as the descriptor spells it.
                const AmdGpu::NumberFormat format =
                    AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(sharp.num_format),
                                              static_cast<AmdGpu::DataFormat>(sharp.data_format));
                const VectorIds& family = AttributeFamily(*this, GetAttributeType(*this, format));
                // A vec4 is declared even for formats with fewer channels; Vulkan fills missing
                // green and blue with 0 and missing alpha with 1. The index_vgpr test affects only
                // the debug name.
                const Id id = Name(DefineInput(family[4], u32{attribute.semantic}),
                                   fmt::format("{}{}", attribute.index_vgpr != 0 ? "vs_instance_attr" : "vs_in_attr",
                                               attribute.semantic));
                input_params[attribute.semantic] = GetAttributeInfo(*this, format, id, 4, false, false, false);
            }
        }
        break;
    case SwStage::Geometry: {
        primitive_id = DefineInput(U32[1], {}, spv::BuiltIn::PrimitiveId);
        const Id clip_array = TypeArray(F32[1], u32_one_value);
        const Id per_vertex = Name(TypeStruct(F32[4], F32[1], clip_array), "gl_PerVertex");
        MemberName(per_vertex, 0, "gl_Position");
        MemberName(per_vertex, 1, "gl_PointSize");
        MemberName(per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        Decorate(per_vertex, spv::Decoration::Block);
        // Declaring the block member needs this capability, even if the shader never reads a clip
        // distance.
        AddCapability(spv::Capability::ClipDistance);
        // gl_in and the generic inputs below take the same vertex count, one element for each
        // vertex of the incoming primitive.
        const u32 vertices = NumVertices(runtime_info.gs_info.in_primitive);
        gl_in = Name(DefineInput(TypeArray(per_vertex, ConstU32(vertices))), "gl_in");
        // The last vec4 of a ring item is not a generic input; an item of
        // fewer than two vec4 holds none.
        const u32 items = runtime_info.gs_info.esgs_itemsize / 4;
        const u32 count = std::min<u32>(items > 0 ? items - 1 : 0, 32);
        for (u32 i = 0; i < count; ++i) {
            const Id id = Name(DefineInput(TypeArray(F32[4], ConstU32(vertices)), i), fmt::format("gs_in_attr{}", i));
            // The array flag is set because the first index of a geometry input picks the vertex,
            // not the component.
            input_params[i] = GetAttributeInfo(*this, AmdGpu::NumberFormat::Float, id, 4, false, false, true);
        }
        break;
    }
    case SwStage::Compute:
        // WorkgroupIndex has no built-in here; DefineWorkgroupIndex computes it from the workgroup
        // id and the workgroup counts, so reading it pulls in both variables.
        if (Reads(info, IR::Attribute::WorkgroupId) || Reads(info, IR::Attribute::WorkgroupIndex)) {
            workgroup_id = DefineInput(U32[3], {}, spv::BuiltIn::WorkgroupId);
        }
        if (Reads(info, IR::Attribute::WorkgroupIndex)) {
            num_workgroups_id = DefineInput(U32[3], {}, spv::BuiltIn::NumWorkgroups);
        }
        if (Reads(info, IR::Attribute::LocalInvocationId)) {
            local_invocation_id = DefineInput(U32[3], {}, spv::BuiltIn::LocalInvocationId);
        }
        if (info.loads[static_cast<std::size_t>(IR::Attribute::LocalInvocationIndex)] & 1) {
            local_invocation_index = DefineInput(U32[1], {}, spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    default:
        break;
    }
}

// Outputs shared by the stages that can come last before rasterization: vertex, evaluation and
// geometry. Position is declared unconditionally, the others only if the shader writes them.
void EmitContext::DefineVertexBlock() {
    output_position = DefineOutput(F32[4], {}, spv::BuiltIn::Position);
    // In this case the clip distances travel as an ordinary vec4 at location 0, which
    // DefineOutputs declares after this call. The condition is repeated there and has to match, or
    // clip_distances would be declared twice or not at all.
    const bool clip_in_attribute = stage == HwStage::Vertex && l_stage == SwStage::Vertex && profile.is_nvidia;
    // The arrays have room for 8 distances, and the initializer sets them to 0. A distance of 0
    // neither clips nor culls, so elements the shader leaves unwritten have no effect instead of
    // an undefined one.
    const Id distances = TypeArray(F32[1], ConstU32(8));
    const Id zeros = ConstantComposite(distances, std::vector<Id>(8, f32_zero_value));
    if (Writes(info, IR::Attribute::ClipDistance) && !clip_in_attribute) {
        AddCapability(spv::Capability::ClipDistance);
        clip_distances = DefineVariable(distances, spv::StorageClass::Output, spv::BuiltIn::ClipDistance, zeros);
    }
    if (Writes(info, IR::Attribute::CullDistance)) {
        AddCapability(spv::Capability::CullDistance);
        cull_distances = DefineVariable(distances, spv::StorageClass::Output, spv::BuiltIn::CullDistance, zeros);
    }
    if (Writes(info, IR::Attribute::PointSize)) {
        output_point_size = DefineOutput(F32[1], {}, spv::BuiltIn::PointSize);
    }
    if (Writes(info, IR::Attribute::RenderTargetIndex)) {
        output_layer = DefineOutput(U32[1], {}, spv::BuiltIn::Layer);
    }
    if (Writes(info, IR::Attribute::ViewportIndex)) {
        output_viewport_index = DefineOutput(U32[1], {}, spv::BuiltIn::ViewportIndex);
    }
}

// Declares a vec4 for each written parameter. Unwritten ones leave a gap, so the guest's numbering
// holds across stages. Only the location moves by location_shift: with a shift of 1, parameter 3
// goes to location 4 but stays at output_params[3].
void EmitContext::DefineParamOutputs(u32 location_shift) {
    for (u32 j = 0; j < 32; ++j) {
        if (!Writes(info, IR::Attribute::Param0 + static_cast<int>(j))) {
            continue;
        }
        const Id id = Name(DefineOutput(F32[4], j + location_shift), fmt::format("out_attr{}", j));
        output_params[j] = GetAttributeInfo(*this, AmdGpu::NumberFormat::Float, id, 4, true, false, false);
    }
}

// Declares what the stage hands on. Its choices of location and array size mirror those in
// DefineInputs and DefineFragmentInputs for the stage that follows, so a change on one side needs
// the same change on the other.
void EmitContext::DefineOutputs() {
    switch (l_stage) {
    case SwStage::Fragment: {
        const HwFragmentRuntimeInfo& fs = runtime_info.fs_info;
        if (Writes(info, IR::Attribute::Depth)) {
            frag_depth = DefineOutput(F32[1], {}, spv::BuiltIn::FragDepth);
        }
        if (Writes(info, IR::Attribute::SampleMask)) {
            output_sample_mask = DefineOutput(TypeArray(U32[1], u32_one_value), {}, spv::BuiltIn::SampleMask);
        }
        // The stencil built-in needs an extension; without it the id stays null, though the shader
        // writes the value.
        if (Writes(info, IR::Attribute::StencilRef) && profile.supports_stencil_export) {
            frag_stencil_ref = DefineOutput(S32[1], {}, spv::BuiltIn::FragStencilRefEXT);
        }
        u32 num_targets = 0;
        for (u32 j = 0; j < 8; ++j) {
            num_targets += Writes(info, IR::Attribute::RenderTarget0 + static_cast<int>(j)) ? 1 : 0;
        }
        // Dual-source blending feeds two sources to one attachment, so a third export would have
        // no index to go to.
        ASSERT_MSG(!fs.dual_source_blend || num_targets <= 2,
                   "Dual source blending enabled, there must be at most two MRT exports");
        for (u32 j = 0; j < 8; ++j) {
            if (!Writes(info, IR::Attribute::RenderTarget0 + static_cast<int>(j))) {
                continue;
            }
            // The output's component type has to match the attachment's: an integer target gets an
            // integer vec4, others a float one.
            const auto format = static_cast<AmdGpu::NumberFormat>(fs.color_buffers[j].num_format);
            const VectorIds& family = AttributeFamily(*this, GetAttributeType(*this, format));
            const Id id = Name(DefineOutput(family[4]), fmt::format("frag_color{}", j));
            if (fs.dual_source_blend) {
                // Both exports share location 0 and are told apart by Index: target 0 is the first
                // blend source, target 1 the second.
                Decorate(id, spv::Decoration::Location, 0);
                Decorate(id, spv::Decoration::Index, j);
            } else {
                Decorate(id, spv::Decoration::Location, j);
            }
            // Color outputs follow the parameters in output_params, so target 2 is at NumParams +
            // 2.
            output_params[NumParams + j] = GetAttributeInfo(*this, format, id, 4, true, false, false);
        }
        // The two inputs are declared here, next to the output that needs them. They meet the
        // motion_cur and motion_prev outputs of the vertex stage through the same location
        // constants.
        if (fs.object_motion && !Writes(info, IR::Attribute::RenderTarget0 + 7)) {
            motion_vector = Name(DefineOutput(F32[4], 7u), "motion_vector");
            motion_cur_input = Name(DefineInput(F32[4], MotionCurLocation), "motion_cur_in");
            motion_prev_input = Name(DefineInput(F32[4], MotionPrevLocation), "motion_prev_in");
        }
        break;
    }
    case SwStage::TessellationControl: {
        if (info.writes_outer_tess_factors) {
            // SPIR-V fixes the sizes of these built-ins at 4 outer and 2 inner levels, whatever
            // the tessellated domain uses.
            output_tess_level_outer = DefineOutput(TypeArray(F32[1], ConstU32(4)), {}, spv::BuiltIn::TessLevelOuter);
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.writes_inner_tess_factors) {
            output_tess_level_inner = DefineOutput(TypeArray(F32[1], ConstU32(2)), {}, spv::BuiltIn::TessLevelInner);
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const u32 slots = RecordSlots(runtime_info.hs_info.hs_output_cp_stride);
        if (slots > 0) {
            const Id record = TypeArray(F32[4], ConstU32(slots));
            // The outer array has one record for each control point of the output patch, which for
            // a pass-through hull is the input patch size.
            const Id vertices = ConstU32(HullOutputVertices(runtime_info));
            output_attr_array = Name(DefineOutput(TypeArray(record, vertices), 0u), "out_attrs");
        }
        for (u32 k = 0; k < NumPatchSlots; ++k) {
            if ((info.patch_mask >> k) & 1) {
                // Must stay in step with the evaluation stage's patch_in locations. With no
                // control-point record, slots is 0 and the patch constants start at location 0.
                patches[k] = Name(DefineOutput(F32[4], slots + k), fmt::format("patch_out{}", k));
                Decorate(patches[k], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        // No shift here: the clip attribute is limited to the plain vertex stage, so evaluation
        // shaders keep the ClipDistance built-in.
        DefineParamOutputs(0);
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        // A local stage feeds the hull stage, which reads whole records. Its outputs are therefore
        // one array from location 0, and the numbered parameters below are skipped.
        if (stage == HwStage::Local) {
            const u32 slots = RecordSlots(runtime_info.ls_info.ls_stride);
            if (slots > 0) {
                output_attr_array = Name(DefineOutput(TypeArray(F32[4], ConstU32(slots)), 0u), "out_attrs");
            }
            break;
        }
        const bool clip_attribute =
            stage == HwStage::Vertex && profile.is_nvidia && Writes(info, IR::Attribute::ClipDistance);
        // The shift makes room at location 0 for the clip vec4 declared next; the fragment stage
        // allows for it through clip_distance_emulation.
        DefineParamOutputs(clip_attribute ? 1 : 0);
        if (clip_attribute) {
            clip_distances = Name(DefineOutput(F32[4], 0u), "cldist_attr0");
        }
        if (CapturesObjectMotion(runtime_info, stage, l_stage)) {
            motion_cur = Name(DefineOutput(F32[4], MotionCurLocation), "motion_cur");
            motion_prev = Name(DefineOutput(F32[4], MotionPrevLocation), "motion_prev");
        }
        break;
    }
    case SwStage::Geometry:
        DefineVertexBlock();
        // Declared by count, not by what is written, and capped at 32.
        for (u32 j = 0; j < std::min<u32>(info.num_gs_outputs, 32); ++j) {
            const Id id = Name(DefineOutput(F32[4], j), fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(*this, AmdGpu::NumberFormat::Float, id, 4, true, false, false);
        }
        break;
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

// Reads the three vertices' values of each per-vertex input and keeps them in the attribute. It
// emits instructions, so it has to run inside a function body, at a point that dominates the later
// uses of vertex_values.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_shader_explicit_vertex_parameter) {
        return;
    }
    for (u32 j = 0; j < NumParams; ++j) {
        AttributeInfo& attr = input_params[j];
        // Skips undeclared inputs, interpolated ones and those already read, so a second call
        // emits nothing new.
        if (!attr.id || info.fs_interpolation[j][0] != 3 || attr.is_loaded) {
            continue;
        }
        const Id type = F32[attr.num_components];
        for (u32 vertex = 0; vertex < 3; ++vertex) {
            attr.vertex_values[vertex] = OpInterpolateAtVertexAMD(type, attr.id, ConstU32(vertex));
        }
        attr.is_loaded = true;
    }
}

// Needs workgroup_id and num_workgroups_id, which DefineInputs declares when the shader reads
// WorkgroupIndex. The index counts x fastest, then y, then z.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id num = OpLoad(U32[3], num_workgroups_id);
    const Id x = OpCompositeExtract(U32[1], id, 0);
    const Id y = OpCompositeExtract(U32[1], id, 1);
    const Id z = OpCompositeExtract(U32[1], id, 2);
    const Id num_x = OpCompositeExtract(U32[1], num, 0);
    const Id num_y = OpCompositeExtract(U32[1], num, 1);
    const Id row = OpIMul(U32[1], y, num_x);
    // With counts (4, 3, 2) and id (1, 2, 1), row is 2 * 4 = 8 and slice is 1 * 4 * 3 = 12, so the
    // index is 1 + 8 + 12 = 21.
    const Id slice = OpIMul(U32[1], z, OpIMul(U32[1], num_x, num_y));
    workgroup_index = Name(OpIAdd(U32[1], x, OpIAdd(U32[1], row, slice)), "workgroup_index");
}

} // namespace Shader::Backend::SPIRV
