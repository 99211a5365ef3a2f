// Loads and stores of state outside the shader's values: user data,
// constants of the flattened resource table, guest buffers, stage inputs and
// outputs, tessellation patches and control points. A buffer's element
// index is in units of the access width: the passes have already turned the
// guest byte address into it. The buffer's offset from the push block, when
// the host bound it at a lower aligned address, is added in the same units.
#include <bit>

#include "common/assert.h"
#include "emulator_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// What Access resolves once and ElementPointer then uses for each element. The view points into
// ctx.buffers, so that container must not be changed while an access is in use; the index already
// includes the push-block offset.
struct BufferAccess {
    const BufferDefinition::View* view;
    Id index;
};

// Turns a buffer handle and an element index into a view and a final index. The caller must use
// the same alias here and in ElementPointer, because the index is counted in that alias's units.
BufferAccess Access(EmitContext& ctx, u32 handle, BufferAlias alias, Id index) {
    ASSERT(handle < ctx.buffers.size());
    const BufferDefinition& buffer = ctx.buffers[handle];
    const BufferDefinition::View& view = buffer[alias];
    // A buffer has a view only for the widths declared for it, so a load or store of a width that
    // was not declared stops here.
    ASSERT(view.id);
    // Stays an empty Id if the buffer has no offset; the test at the end then leaves the index as
    // it is and emits no add.
    Id offset;
    // All cases are the same distance in different units: 16 bytes are 16 elements of u8, 8 of
    // u16, 4 of u32 or f32 and 2 of u64. Taking the wrong one would shift every access.
    switch (alias) {
    case BufferAlias::U8:
        offset = buffer.offset;
        break;
    case BufferAlias::U16:
        offset = buffer.offset_words;
        break;
    case BufferAlias::U32:
    case BufferAlias::F32:
        offset = buffer.offset_dwords;
        break;
    case BufferAlias::U64:
        offset = buffer.offset_qwords;
        break;
    }
    return {&view, offset ? ctx.OpIAdd(ctx.U32[1], index, offset) : index};
}

// Pointer to the element k places after the access's index. The first step of the chain enters the
// struct's member 0, the second picks the element inside it.
Id ElementPointer(EmitContext& ctx, const BufferAccess& access, BufferAlias alias, u32 k) {
    // The u64 view's struct member is indexed with a u64 constant.
    const Id member = alias == BufferAlias::U64 ? ctx.u64_zero_value : ctx.u32_zero_value;
    // The first element needs no add, so scalar accesses stay a single access chain.
    const Id index = k == 0 ? access.index : ctx.OpIAdd(ctx.U32[1], access.index, ctx.ConstU32(k));
    return ctx.OpAccessChain(access.view->pointer_type, access.view->id, member, index);
}

// The type must match the element type of the view that the alias selects, or the load through its
// pointer would be invalid.
Id ElementType(EmitContext& ctx, BufferAlias alias) {
    switch (alias) {
    case BufferAlias::U8:
        return ctx.U8;
    case BufferAlias::U16:
        return ctx.U16;
    case BufferAlias::U32:
        return ctx.U32[1];
    case BufferAlias::F32:
        return ctx.F32[1];
    case BufferAlias::U64:
        return ctx.U64;
    }
    return ctx.U32[1];
}

// Returns a scalar for a count of 1 and a vector otherwise, read one element at a time: a count of
// 3 at index 5 loads elements 5, 6 and 7.
Id LoadBuffer(EmitContext& ctx, u32 handle, Id index, BufferAlias alias, u32 count) {
    const BufferAccess access = Access(ctx, handle, alias, index);
    const Id type = ElementType(ctx, alias);
    if (count == 1) {
        return ctx.OpLoad(type, ElementPointer(ctx, access, alias, 0));
    }
    std::vector<Id> elements;
    for (u32 k = 0; k < count; ++k) {
        elements.push_back(ctx.OpLoad(type, ElementPointer(ctx, access, alias, k)));
    }
    // Vectors are built only as f32 or u32. The narrow and the 64-bit aliases are therefore used
    // with a count of 1 alone; a larger count would give elements that do not fit the vector type.
    const Id vector = alias == BufferAlias::F32 ? ctx.F32[count] : ctx.U32[count];
    return ctx.OpCompositeConstruct(vector, elements);
}

void StoreBuffer(EmitContext& ctx, u32 handle, Id index, Id value, BufferAlias alias, u32 count) {
    const BufferAccess access = Access(ctx, handle, alias, index);
    // A scalar has to be stored directly, since a component cannot be extracted from it.
    if (count == 1) {
        ctx.OpStore(ElementPointer(ctx, access, alias, 0), value);
        return;
    }
    const Id type = ElementType(ctx, alias);
    // Each component is its own store, so a vector write is not one indivisible write to memory.
    for (u32 k = 0; k < count; ++k) {
        ctx.OpStore(ElementPointer(ctx, access, alias, k), ctx.OpCompositeExtract(type, value, k));
    }
}

} // namespace

// Defines the load and the store of one width together, so that both agree on alias and count. The
// alias sets the unit of the index.
#define KW_SPV_BUFFER(width, alias, count)                                                          \
    Id EmitLoadBuffer##width(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {                   \
        return LoadBuffer(ctx, handle, index, BufferAlias::alias, count);                           \
    }                                                                                               \
    void EmitStoreBuffer##width(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {      \
        StoreBuffer(ctx, handle, index, value, BufferAlias::alias, count);                          \
    }
// For the vector widths the index still counts single elements: a U32x4 access at index 4 covers
// dwords 4 to 7, not the fifth group of four.
KW_SPV_BUFFER(U8, U8, 1)
KW_SPV_BUFFER(U16, U16, 1)
KW_SPV_BUFFER(U32, U32, 1)
KW_SPV_BUFFER(U32x2, U32, 2)
KW_SPV_BUFFER(U32x3, U32, 3)
KW_SPV_BUFFER(U32x4, U32, 4)
KW_SPV_BUFFER(U64, U64, 1)
KW_SPV_BUFFER(F32, F32, 1)
KW_SPV_BUFFER(F32x2, F32, 2)
KW_SPV_BUFFER(F32x3, F32, 3)
KW_SPV_BUFFER(F32x4, F32, 4)
#undef KW_SPV_BUFFER

Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    // Format accesses have no emission here, so they must be gone from the program before this
    // stage; the same goes for the store below.
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// Constant buffers are read one dword at a time along the same path as other buffers, so the index
// is in dwords and the push-block offset is added.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, BufferAlias::U32, 1);
}

// Reads a constant either through the dynamic helper, which gets the guest base and offset, or
// from its fixed slot in the flat buffer, where base and offset are not used.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    // The flags carry the constant's dword slot in the flat buffer, 0 for none.
    const u32 slot = static_cast<u32>(inst->Flags<u64>());
    // All three conditions must hold: direct memory access is switched on, the constant has no
    // slot, and the helper function exists in this module.
    if (EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() && slot == 0 && ctx.read_const_dynamic) {
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, base, offset);
    }
    // A negative index means that the stage has no flat buffer, so it must be tested before the
    // cast to unsigned.
    ASSERT(ctx.flatbuf_index >= 0 &&
           ctx.buffers[static_cast<u32>(ctx.flatbuf_index)].buffer_type == BufferType::Flatbuf);
    const BufferDefinition::View& view = ctx.buffers[static_cast<u32>(ctx.flatbuf_index)][BufferAlias::U32];
    // The slot is a constant position in the buffer; unlike in Access, no push-block offset is
    // added.
    return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, ctx.ConstU32(slot)));
}

// The user-data registers the pipeline's stages read are packed in the push
// block, this stage's after those of the stages bound before it. A register
// whose slot is past the block's is read from the head of the flat
// user-data buffer, which holds the registers; a stage without that buffer
// cannot read it.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 r = static_cast<u32>(reg);
    // Keeps the mask bits of the registers below r. Shifting a 32-bit value by 32 or more is
    // undefined, so such a register takes the whole mask instead.
    const u32 below = r >= 32 ? ctx.info.ud_mask : ctx.info.ud_mask & ((1u << r) - 1);
    // The number of used registers below r is its place within this stage's part. With ud_mask
    // 0b10110, register 4 has two used registers below it; if earlier stages took 3 slots, it sits
    // in slot 5.
    const u32 slot = ctx.bindings.user_data + static_cast<u32>(std::popcount(below));
    if (slot >= PushData::NumUserDataSlots) {
        // The flat buffer is addressed by register number, not by packed slot, so r itself must
        // also lie within the registers kept at its head.
        if (ctx.flatbuf_index < 0 || r >= PushData::NumUserDataSlots) {
            throw CompileError(fmt::format("User data s{} needs push-block slot {}: the block holds {} and the "
                                           "stage has no flat user-data buffer",
                                           r, slot, PushData::NumUserDataSlots));
        }
        const BufferDefinition::View& view = ctx.buffers[static_cast<u32>(ctx.flatbuf_index)][BufferAlias::U32];
        const Id pointer = ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, ctx.ConstU32(r));
        return ctx.Name(ctx.OpLoad(ctx.U32[1], pointer), fmt::format("ud_{}", r));
    }
    // Slots are stored four to a member, starting at member 4: slot 5 is member 5, component 1.
    // Member 12 is what FragCoord reads as the scene size, so a slot of 32 or more would land on
    // it.
    const Id pointer = ctx.OpAccessChain(ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]),
                                         ctx.push_data_block, ctx.ConstU32(4 + slot / 4), ctx.ConstU32(slot % 4));
    return ctx.Name(ctx.OpLoad(ctx.U32[1], pointer), fmt::format("ud_{}", r));
}

namespace {

// Loads one component of an input vector or array. The value type follows from the pointer type:
// input_u32 gives u32 and anything else is taken as f32, so an input of another type must not come
// through here.
Id LoadInput(EmitContext& ctx, Id pointer_type, Id variable, u32 component) {
    ASSERT(variable);
    const Id type = pointer_type == ctx.input_u32 ? ctx.U32[1] : ctx.F32[1];
    return ctx.OpLoad(type, ctx.OpAccessChain(pointer_type, variable, ctx.ConstU32(component)));
}

// FragCoord in the native 1920x1080 space: the scene may render at another
// size (push block's scene_size, width in bits 0-15, height in 16-31, 0
// meaning native).
Id FragCoord(EmitContext& ctx, u32 component) {
    const Id value = LoadInput(ctx, ctx.input_f32, ctx.frag_coord, component);
    // Depth and 1/w do not depend on the render size, so only x and y are scaled.
    if (component >= 2) {
        return value;
    }
    const Id pointer = ctx.OpAccessChain(ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]),
                                         ctx.push_data_block, ctx.ConstU32(12));
    const Id scene = ctx.OpLoad(ctx.U32[1], pointer);
    // The shift brings in zeros from above, so the height needs no mask.
    const Id field = component == 0 ? ctx.OpBitwiseAnd(ctx.U32[1], scene, ctx.ConstU32(0xFFFF))
                                    : ctx.OpShiftRightLogical(ctx.U32[1], scene, ctx.ConstU32(16));
    const Id native = ctx.ConstU32(component == 0 ? 1920 : 1080);
    // Replacing 0 by the native extent makes the scale 1 and also keeps the division below from
    // dividing by zero.
    const Id extent = ctx.OpSelect(ctx.U32[1], ctx.OpIEqual(ctx.U1[1], field, ctx.u32_zero_value), native, field);
    // In a scene 3840 wide the factor for x is 1920 / 3840 = 0.5, so a host coordinate of 100.5 is
    // seen by the shader as 50.25.
    const Id scale = ctx.OpFDiv(ctx.F32[1], ctx.OpConvertUToF(ctx.F32[1], native),
                                ctx.OpConvertUToF(ctx.F32[1], extent));
    return ctx.OpFMul(ctx.F32[1], value, scale);
}

// Reads one component of a stage input and always returns f32. The vertex matters only for inputs
// kept as one value per vertex.
Id ReadParam(EmitContext& ctx, const AttributeInfo& param, u32 component, u32 vertex) {
    ASSERT(param.id || param.is_loaded);
    Id value;
    if (param.is_array) {
        // The chain and the extraction below both index a component after the vertex, which a
        // scalar element would not allow.
        ASSERT(param.num_components >= 2);
        // The per-vertex vectors were loaded earlier, so the component is taken from the value and
        // no access chain is made.
        if (param.is_loaded) {
            value = ctx.OpCompositeExtract(param.component_type, param.vertex_values[vertex], component);
        } else {
            value = ctx.OpLoad(param.component_type, ctx.OpAccessChain(param.pointer_type, param.id,
                                                                       ctx.ConstU32(vertex), ctx.ConstU32(component)));
        }
    } else {
        ASSERT(!param.is_loaded);
        // An input of one component is a scalar variable and cannot be indexed, so it is loaded
        // whole and the component number is ignored.
        value = param.num_components == 1
                    ? ctx.OpLoad(param.component_type, param.id)
                    : ctx.OpLoad(param.component_type,
                                 ctx.OpAccessChain(param.pointer_type, param.id, ctx.ConstU32(component)));
    }
    // Integer inputs travel on as f32 bit patterns, the form in which attributes are returned
    // here; nothing is converted.
    return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

} // namespace

Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 vertex) {
    using A = IR::Attribute;
    const u64 value = static_cast<u64>(attr);
    // Parameters are handled before the switches: the distance from Param0 is the index into
    // input_params, which relies on the enum values being consecutive.
    if (value >= static_cast<u64>(A::Param0) && value <= static_cast<u64>(A::Param31)) {
        return ReadParam(ctx, ctx.input_params[value - static_cast<u64>(A::Param0)], comp, vertex);
    }
    // The KHR way of reading barycentrics is chosen only when the AMD extension is missing. It
    // derives the centroid, sample and pull-model forms of the smooth weights from a single input.
    const bool khr = !ctx.profile.supports_amd_shader_explicit_vertex_parameter &&
                     ctx.profile.supports_fragment_shader_barycentric;
    switch (attr) {
    case A::BaryCoordNoPersp:
    case A::BaryCoordNoPerspCentroid:
    case A::BaryCoordNoPerspSample:
    case A::BaryCoordSmooth:
    case A::BaryCoordSmoothCentroid:
    case A::BaryCoordSmoothSample:
        // The KHR vector holds three weights; the guest's I and J are its
        // components 1 and 2.
        if (ctx.profile.supports_fragment_shader_barycentric) {
            ++comp;
        }
        break;
    default:
        break;
    }
    switch (attr) {
    case A::BaryCoordNoPersp:
        return LoadInput(ctx, ctx.input_f32, ctx.bary_coord_nopersp, comp);
    case A::BaryCoordNoPerspSample:
        return LoadInput(ctx, ctx.input_f32, khr ? ctx.bary_coord_nopersp : ctx.bary_coord_nopersp_sample, comp);
    case A::BaryCoordSmooth:
        if (khr) {
            return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(ctx.F32[3], ctx.bary_coord_smooth), comp);
        }
        return LoadInput(ctx, ctx.input_f32, ctx.bary_coord_smooth, comp);
    case A::BaryCoordSmoothCentroid:
        if (khr) {
            // Interpolation functions take the input variable itself, not a loaded value, because
            // they evaluate it again at another position.
            return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpInterpolateAtCentroid(ctx.F32[3], ctx.bary_coord_smooth),
                                          comp);
        }
        return LoadInput(ctx, ctx.input_f32, ctx.bary_coord_smooth_centroid, comp);
    case A::BaryCoordSmoothSample:
        if (khr) {
            // The sample position is chosen by the current sample's index, so that input must be
            // declared as well.
            const Id sample = ctx.OpLoad(ctx.U32[1], ctx.sample_index);
            return ctx.OpCompositeExtract(
                ctx.F32[1], ctx.OpInterpolateAtSample(ctx.F32[3], ctx.bary_coord_smooth, sample), comp);
        }
        return LoadInput(ctx, ctx.input_f32, ctx.bary_coord_smooth_sample, comp);
    case A::BaryCoordPullModel: {
        ASSERT_MSG(comp <= 2, "Invalid BaryCoordPullModel component {}", comp);
        if (!khr) {
            return LoadInput(ctx, ctx.input_f32, ctx.bary_coord_pull_model, comp);
        }
        // 1/w, and the perspective weights multiplied by it.
        const Id inverse_w = LoadInput(ctx, ctx.input_f32, ctx.frag_coord, 3);
        if (comp == 2) {
            return inverse_w;
        }
        const Id weights = ctx.OpLoad(ctx.F32[3], ctx.bary_coord_smooth);
        // The pull model is not among the cases of the first switch, so comp is still the guest's
        // number here: 0 reads weight 1 and 1 reads weight 2.
        return ctx.OpFMul(ctx.F32[1], ctx.OpCompositeExtract(ctx.F32[1], weights, comp + 1), inverse_w);
    }
    case A::Position0:
        ASSERT(ctx.l_stage == SwStage::Geometry);
        // The chain goes through the vertex, then member 0 of the per-vertex block, which is the
        // position, then the component.
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(vertex),
                                                        ctx.u32_zero_value, ctx.ConstU32(comp)));
    case A::FragCoord:
        return FragCoord(ctx, comp);
    case A::TessellationEvaluationPointU:
        return LoadInput(ctx, ctx.input_f32, ctx.tess_coord, 0);
    case A::TessellationEvaluationPointV:
        return LoadInput(ctx, ctx.input_f32, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

// These inputs are single booleans, so a component other than 0 is a mistake in the caller.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    ASSERT(comp == 0);
    switch (attr) {
    case IR::Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    case IR::Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], ctx.is_helper_invocation);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}

// Inputs that are integers on the host are returned as u32 without passing through f32. The first
// helper reads scalars and ignores comp; the second reads three-component vectors and uses it.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    using A = IR::Attribute;
    const auto load = [&](Id variable) {
        ASSERT(variable);
        return ctx.OpLoad(ctx.U32[1], variable);
    };
    const auto component = [&](Id variable) {
        ASSERT(variable);
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], variable), comp);
    };
    switch (attr) {
    case A::RenderTargetIndex:
        return load(ctx.input_layer);
    case A::VertexId:
        return load(ctx.vertex_index);
    case A::PrimitiveId:
        return load(ctx.primitive_id);
    case A::InstanceId:
        return load(ctx.instance_id);
    case A::SampleIndex:
        return load(ctx.sample_index);
    case A::WorkgroupId:
        return component(ctx.workgroup_id);
    case A::WorkgroupIndex:
        ASSERT(ctx.workgroup_index);
        // Already a computed value rather than a variable, so it is returned without a load.
        return ctx.workgroup_index;
    case A::LocalInvocationId:
        return component(ctx.local_invocation_id);
    case A::LocalInvocationIndex:
        return load(ctx.local_invocation_index);
    case A::InvocationId:
        ASSERT(ctx.l_stage == SwStage::Geometry || ctx.l_stage == SwStage::TessellationControl);
        return load(ctx.invocation_id);
    case A::PatchVertices:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        return load(ctx.patch_vertices);
    case A::PackedHullInvocationInfo: {
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        const TessControlRuntimeInfo& hs = ctx.runtime_info.hs_info;
        // Only when all three conditions hold is the result a constant zero. Otherwise the
        // invocation number is placed from bit 8 up: invocation 3 gives 0x300.
        if (hs.tess_constant3 == 0 && hs.hs_output_cp_stride == hs.ls_stride && hs.num_output_cp == 1) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], load(ctx.invocation_id), ctx.ConstU32(8));
    }
    case A::SampleMask:
        // The mask input is an array of words, of which the first is read.
        return LoadInput(ctx, ctx.input_u32, ctx.input_sample_mask, 0);
    case A::SubgroupLtMask:
        // Here comp chooses which 32-bit word of the subgroup mask is read.
        return LoadInput(ctx, ctx.input_u32, ctx.subgroup_mask_lt, comp);
    case A::BaseVertex:
        return load(ctx.base_vertex);
    case A::BaseInstance:
        return load(ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

namespace {

// Without a component the value goes to the whole variable, as scalar outputs need; pointer_type
// is then not used. With one, the pointer type must match the element type of the vector or array.
void StoreOutput(EmitContext& ctx, Id pointer_type, Id variable, std::optional<u32> component, Id value) {
    ASSERT(variable);
    const Id target = component ? ctx.OpAccessChain(pointer_type, variable, ctx.ConstU32(*component)) : variable;
    ctx.OpStore(target, value);
}

void WriteParam(EmitContext& ctx, const AttributeInfo& param, u32 component, Id value) {
    ASSERT(param.num_components > 0);
    // The value arrives as f32. For an integer output its bits are reinterpreted and not
    // converted, the mirror of what ReadParam does.
    const Id stored = param.is_integer ? ctx.OpBitcast(param.component_type, value) : value;
    // As with inputs, a one-component output is a scalar that cannot be indexed.
    if (param.num_components == 1) {
        ctx.OpStore(param.id, stored);
    } else {
        // Signed and unsigned outputs need different pointer types; the component type tells them
        // apart.
        const Id pointer = param.is_integer ? (param.component_type == ctx.U32[1] ? ctx.output_u32 : ctx.output_s32)
                                            : ctx.output_f32;
        ctx.OpStore(ctx.OpAccessChain(pointer, param.id, ctx.ConstU32(component)), stored);
    }
}

} // namespace

void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp) {
    using A = IR::Attribute;
    const u64 raw = static_cast<u64>(attr);
    // Render targets come first in the enum, so the raw value is the target's number. They share
    // output_params with the parameters and follow them: raw value 2 is found at NumParams + 2.
    if (raw <= static_cast<u64>(A::RenderTarget7)) {
        WriteParam(ctx, ctx.output_params[NumParams + raw], comp, value);
        return;
    }
    if (raw >= static_cast<u64>(A::Param0) && raw <= static_cast<u64>(A::Param31)) {
        const u32 index = static_cast<u32>(raw - static_cast<u64>(A::Param0));
        // A local stage writes its parameters into one array indexed by parameter and component.
        // This path skips WriteParam, so values are stored as f32 without any integer cast.
        if (ctx.stage == HwStage::Local) {
            ASSERT(ctx.output_attr_array);
            ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, ctx.ConstU32(index),
                                          ctx.ConstU32(comp)),
                        value);
            return;
        }
        WriteParam(ctx, ctx.output_params[index], comp, value);
        return;
    }
    switch (attr) {
    case A::Depth:
        StoreOutput(ctx, ctx.output_f32, ctx.frag_depth, {}, value);
        break;
    case A::Position0:
        StoreOutput(ctx, ctx.output_f32, ctx.output_position, comp, value);
        break;
    case A::ClipDistance:
        StoreOutput(ctx, ctx.output_f32, ctx.clip_distances, comp, value);
        break;
    case A::CullDistance:
        StoreOutput(ctx, ctx.output_f32, ctx.cull_distances, comp, value);
        break;
    case A::RenderTargetIndex:
        // The shader's f32 holds the layer number as a bit pattern, so it is cast, not converted;
        // viewport index, stencil reference and sample mask are treated alike.
        StoreOutput(ctx, ctx.output_u32, ctx.output_layer, {}, ctx.OpBitcast(ctx.U32[1], value));
        break;
    case A::ViewportIndex:
        StoreOutput(ctx, ctx.output_u32, ctx.output_viewport_index, {}, ctx.OpBitcast(ctx.U32[1], value));
        break;
    case A::PointSize:
        StoreOutput(ctx, ctx.output_f32, ctx.output_point_size, {}, value);
        break;
    case A::StencilRef:
        // If the host cannot export stencil, the write is dropped and compilation goes on.
        if (ctx.profile.supports_stencil_export) {
            StoreOutput(ctx, ctx.output_s32, ctx.frag_stencil_ref, {}, ctx.OpBitcast(ctx.S32[1], value));
        }
        break;
    case A::SampleMask:
        // The output mask is an array, so the store names element 0 instead of the variable.
        StoreOutput(ctx, ctx.output_u32, ctx.output_sample_mask, 0u, ctx.OpBitcast(ctx.U32[1], value));
        break;
    default:
        UNREACHABLE_MSG("Write attribute {}", attr);
    }
}

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    const u64 raw = static_cast<u64>(patch);
    ASSERT(raw >= static_cast<u64>(IR::Patch::Component0));
    const u64 k = raw - static_cast<u64>(IR::Patch::Component0);
    // Patch components are numbered in sequence, four to a variable: component 6 is patch 1,
    // component 2. The checked lookup throws for a number past the array.
    const Id variable = ctx.patches.at(k / 4);
    // The control stage reads back what it wrote itself, so the variables are outputs there and
    // inputs in the other stages.
    const Id pointer = ctx.l_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer, variable, ctx.ConstU32(static_cast<u32>(k % 4))));
}

void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const u64 raw = static_cast<u64>(patch);
    // The tests depend on the enum's order: outer levels from 0, then the interior levels, then
    // the generic components. For the outer levels the raw value is the array element.
    if (raw <= static_cast<u64>(IR::Patch::TessellationLodBottom)) {
        StoreOutput(ctx, ctx.output_f32, ctx.output_tess_level_outer, static_cast<u32>(raw), value);
        return;
    }
    if (raw <= static_cast<u64>(IR::Patch::TessellationLodInteriorV)) {
        StoreOutput(ctx, ctx.output_f32, ctx.output_tess_level_inner,
                    static_cast<u32>(raw - static_cast<u64>(IR::Patch::TessellationLodInteriorU)), value);
        return;
    }
    const u64 k = raw - static_cast<u64>(IR::Patch::Component0);
    // A raw value between the interior levels and Component0 wraps to a huge number in the
    // subtraction, so this one test rejects values both below and above the valid range.
    if (k / 4 >= NumPatchSlots) {
        UNREACHABLE_MSG("Patch {}", patch);
    }
    StoreOutput(ctx, ctx.output_f32, ctx.patches[k / 4], static_cast<u32>(k % 4), value);
}

// All three indices are ids, so they may be computed in the shader. The array is ordered by
// vertex, then attribute, then component, as in the two functions below.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    ASSERT(ctx.input_attr_array);
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.input_attr_array, vertex, attribute, component));
}

// Reads the control stage's own output array; the vertex is free, so an invocation can also read
// another one's control point.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    ASSERT(ctx.output_attr_array);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, vertex, attribute, component));
}

// Each invocation writes only its own control point.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attribute, Id component) {
    ASSERT(ctx.output_attr_array && ctx.invocation_id);
    // The invocation number takes the place of the vertex index, which is why the function has no
    // vertex parameter.
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, invocation, attribute, component), value);
}

} // namespace Shader::Backend::SPIRV
