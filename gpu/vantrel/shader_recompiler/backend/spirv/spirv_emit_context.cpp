// Construction of the emit context: module set-up, the arithmetic types and
// constants, the push block, the variable helpers and Def.
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/motion_vectors.h"

namespace Shader::Backend::SPIRV {

// Builds the fixed part of a shader's module before its body is emitted. The constructor settles
// the addressing model, then declares types and constants, interfaces, shared memory, buffers,
// images and finally helper functions; each step stores ids in members that later steps read, so
// the order matters. The variable helpers declare globals and collect them in `interfaces`. During
// emission Def turns IR values into ids, using the constants made here or the definition stored on
// an instruction. The profile, runtime info, shader info and bindings are held by reference and
// must outlive the context.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_)
    : Module(profile_.supported_spirv), profile{profile_}, runtime_info{runtime_info_}, info{info_},
      bindings{bindings_}, stage{info_.stage}, l_stage{info_.l_stage} {
    // Motion capture reaches its buffers by device address.
    const bool physical = info.uses_dma || CapturesObjectMotion(runtime_info, stage, l_stage);
    // The capability, the extension and the addressing model chosen below go together: a
    // PhysicalStorageBuffer64 module is invalid without the capability.
    if (physical) {
        AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
        AddExtension("SPV_KHR_physical_storage_buffer");
    }
    SetMemoryModel(physical ? spv::AddressingModel::PhysicalStorageBuffer64 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Places the program hash in the module as a string, for example "0x1f"; the id is not needed.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // Comes first because the later steps build on the scalar types and common constants.
    // DefineFunctions comes last because the page lookup uses the positions and views of the
    // buffers.
    DefineArithmeticTypes();
    DefineInterfaces();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

bool Reads(const Info& info, IR::Attribute attribute) {
    return info.loads[static_cast<std::size_t>(attribute)] != 0;
}

bool Writes(const Info& info, IR::Attribute attribute) {
    return info.stores[static_cast<std::size_t>(attribute)] != 0;
}

// Both stages must be Vertex, so a vertex shader running on another hardware stage does not
// capture. The address is only compared with zero here, and the relaxed load orders no other
// memory access.
bool CapturesObjectMotion(const RuntimeInfo& runtime_info, HwStage stage, SwStage l_stage) {
    return stage == HwStage::Vertex && l_stage == SwStage::Vertex && runtime_info.vs_info.object_motion &&
           MotionVectors::positions_address.load(std::memory_order_relaxed) != 0;
}

void EmitContext::DefineArithmeticTypes() {
    // The narrow and 64-bit integer types are declared in every module.
    AddCapability(spv::Capability::Int8);
    AddCapability(spv::Capability::Int16);
    AddCapability(spv::Capability::Int64);
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    U8 = Name(TypeUInt(8), "u8_id");
    S8 = Name(TypeSInt(8), "i8_id");
    U16 = Name(TypeUInt(16), "u16_id");
    S16 = Name(TypeSInt(16), "i16_id");
    // Without the matching flag the F16 and F64 ids stay empty, so code that uses them has to
    // depend on the same flag.
    if (info.uses_fp16) {
        AddCapability(spv::Capability::Float16);
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        AddCapability(spv::Capability::Float64);
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeSInt(32), "i32_id");
    U32[1] = Name(TypeUInt(32), "u32_id");
    U64 = Name(TypeUInt(64), "u64_id");
    // Starts at 2 because index 1 is the scalar, which must already be declared as the component
    // type. VectorIds subtracts one, so index 4 is the last valid one.
    for (u32 count = 2; count <= 4; ++count) {
        U1[count] = Name(TypeVector(U1[1], count), fmt::format("bvec{}_id", count));
        if (info.uses_fp16) {
            F16[count] = Name(TypeVector(F16[1], count), fmt::format("f16vec{}_id", count));
        }
        if (info.uses_fp64) {
            F64[count] = Name(TypeVector(F64[1], count), fmt::format("f64vec{}_id", count));
        }
        F32[count] = Name(TypeVector(F32[1], count), fmt::format("f32vec{}_id", count));
        S32[count] = Name(TypeVector(S32[1], count), fmt::format("i32vec{}_id", count));
        U32[count] = Name(TypeVector(U32[1], count), fmt::format("u32vec{}_id", count));
    }

    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    u8_one_value = Constant(U8, u8{1});
    u8_zero_value = Constant(U8, u8{0});
    u16_zero_value = Constant(U16, u16{0});
    u32_one_value = ConstU32(1);
    u32_zero_value = ConstU32(0);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = Constant(U64, u64{1});
    u64_zero_value = Constant(U64, u64{0});
    // The f32 nearest to two pi, about 6.2831855, given by its bits so that no decimal rounding is
    // involved.
    pi_x2 = ConstF32(std::bit_cast<f32>(0x40C90FDBu));

    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // An instruction has a single result id, so an operation that yields two values returns them
    // as a two-member struct.
    full_result_i32x2 = Name(TypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
    // Depends on uses_dma alone: motion capture also turns on physical addressing but does not get
    // this pointer type.
    if (info.uses_dma) {
        physical_pointer_type_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

void EmitContext::DefinePushDataBlock() {
    struct Member {
        Id type;
        const char* name;
        u32 offset;
    };
    // Offsets are in bytes and must match what the host pushes. The ud_regs members give 16 dwords
    // from byte 16, and buf_offsets gives 40 bytes from byte 80, one per buffer index. The block
    // ends at 124 + 4 = 128 bytes, the push-constant size every Vulkan device supports. A member's
    // position in the table is also its index in access chains, so inserting one renumbers those
    // after it.
    const Member members[]{
        {F32[1], "xoffset", 0},        {F32[1], "yoffset", 4},        {F32[1], "xscale", 8},
        {F32[1], "yscale", 12},        {U32[4], "ud_regs0", 16},      {U32[4], "ud_regs1", 32},
        {U32[4], "ud_regs2", 48},      {U32[4], "ud_regs3", 64},      {U32[4], "buf_offsets0", 80},
        {U32[4], "buf_offsets1", 96},  {U32[2], "buf_offsets2", 112}, {U32[1], "motion_param", 120},
        {U32[1], "scene_size", 124},
    };
    std::vector<Id> types;
    for (const Member& member : members) {
        types.push_back(member.type);
    }
    const Id struct_type = Name(TypeStruct(std::span<const Id>{types}), "AuxData");
    // Vulkan requires Block on a push-constant struct and an explicit Offset on each member.
    Decorate(struct_type, spv::Decoration::Block);
    for (u32 i = 0; i < std::size(members); ++i) {
        MemberName(struct_type, i, members[i].name);
        MemberDecorate(struct_type, i, spv::Decoration::Offset, members[i].offset);
    }
    // Holds the pointer type of the whole block, not the struct type.
    push_data_type = TypePointer(spv::StorageClass::PushConstant, struct_type);
    push_data_block = Name(AddGlobalVariable(push_data_type, spv::StorageClass::PushConstant), "push_data");
    interfaces.push_back(push_data_block);
}

// Takes the type of the value and forms the pointer type itself, since a SPIR-V variable is
// declared by its pointer type. Callers must not add the id to `interfaces` again.
Id EmitContext::DefineVariable(Id type, spv::StorageClass storage, std::optional<spv::BuiltIn> builtin,
                               Id initializer) {
    const Id pointer = TypePointer(storage, type);
    const Id id = AddGlobalVariable(pointer, storage, initializer);
    if (builtin) {
        Decorate(id, spv::Decoration::BuiltIn, *builtin);
    }
    interfaces.push_back(id);
    return id;
}

// A Location is for generic inputs and a BuiltIn for system values; whichever is left out adds no
// decoration.
Id EmitContext::DefineInput(Id type, std::optional<u32> location, std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, spv::StorageClass::Input, builtin);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
    }
    return id;
}

Id EmitContext::DefineOutput(Id type, std::optional<u32> location, std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, spv::StorageClass::Output, builtin);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
    }
    return id;
}

// For an instruction this only reads the id stored when it was emitted, so the operand has to be
// emitted before its user. A phi can name a value from later in a loop, which is why phi operands
// are filled in at the end.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.InstRef()->Definition()};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        // A void value has no id; the empty one stands for it.
        return Id{};
    case IR::Type::U1:
        return value.GetU1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.GetU32());
    case IR::Type::U64:
        return Constant(U64, value.GetU64());
    case IR::Type::F32:
        return ConstF32(value.GetF32());
    case IR::Type::F64:
        // Requests the type directly because F64[1] is only set when uses_fp64 is.
        return Constant(TypeFloat(64), value.GetF64());
    case IR::Type::StringLiteral:
        return String(value.GetStringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

Id GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat format) {
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        return ctx.U32[1];
    case AmdGpu::NumberFormat::Sint:
        return ctx.S32[1];
    default:
        return ctx.F32[1];
    }
}

} // namespace Shader::Backend::SPIRV
