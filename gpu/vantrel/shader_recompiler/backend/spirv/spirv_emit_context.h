// The SPIR-V module of one shader under construction, with the ids every
// emitter refers to: types, common constants, the push block, stage inputs
// and outputs, buffers with their typed views, images, samplers, shared
// memory and the helper functions. Built once per compiled shader before the
// body is emitted.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/module/spirv_module.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

using Asm::Id;

// Ids of a scalar type and its vectors, indexed by component count (1 the
// scalar, 2 to 4 the vectors).
struct VectorIds {
    [[nodiscard]] Id& operator[](u32 count) { return ids[count - 1]; }
    [[nodiscard]] Id operator[](u32 count) const { return ids[count - 1]; }

    std::array<Id, 4> ids{};
};

// The element views of one storage buffer, all on its one binding.
enum class BufferAlias : u32 {
    U8 = 0,
    U16 = 1,
    U32 = 2,
    F32 = 3,
    U64 = 4,
};
inline constexpr u32 NumBufferAliases = 5;

struct BufferDefinition {
    struct View {
        // StorageBuffer pointer to one element.
        Id pointer_type;
        Id id;
    };

    [[nodiscard]] const View& operator[](BufferAlias alias) const { return views[static_cast<u32>(alias)]; }

    // The buffer index (its byte in the push block's buf_offsets).
    u32 buffer_index = 0;
    BufferType buffer_type = BufferType::Guest;
    // Element offsets from the push block; absent without large storage
    // alignment and for buffers other than guest buffers.
    Id offset;
    Id offset_words;
    Id offset_dwords;
    Id offset_qwords;
    std::array<View, NumBufferAliases> views{};
};

struct TextureDefinition {
    // Component type of the image's texels (u32, i32 or f32) and its vectors.
    VectorIds color_type;
    Id id;
    // Sampled images: the sampled-image type; storage images: the component
    // scalar type.
    Id sampled_type;
    Id image_type;
    AmdGpu::ImageType view_type = AmdGpu::ImageType::Invalid;
    bool is_integer = false;
    bool is_storage = false;
    // The variable is an array of one image per mip level.
    bool is_mip_array = false;
};

// One generic input or output: its variable (or, once the per-vertex values
// are pre-loaded, the three values), the pointer type of one component and
// the component type.
struct AttributeInfo {
    Id id;
    std::array<Id, 3> vertex_values{};
    Id pointer_type;
    Id component_type;
    u32 num_components = 0;
    bool is_integer = false;
    // The three per-vertex values are present.
    bool is_loaded = false;
    // The variable is an array indexed by vertex.
    bool is_array = false;
};

inline constexpr u32 NumParams = 32;
inline constexpr u32 NumRenderTargets = 8;
inline constexpr u32 NumPatchSlots = 30;
// Object motion's current and previous clip positions, from the vertex to
// the fragment stage. Devices count the position's four components against
// the 128 vertex-output components, so Location 31 is out of reach; these
// two leave room for the position and four more built-in components.
inline constexpr u32 MotionCurLocation = 28;
inline constexpr u32 MotionPrevLocation = 29;

// A shared-memory view of one element width.
struct SharedMemoryView {
    Id variable;
    Id pointer_type;
    Id element_pointer;
    // A block whose member 0 is the array: several widths alias it.
    bool is_block = false;
};

class EmitContext final : public Asm::Module {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info, Bindings& bindings);
    ~EmitContext() override;
    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // The id of a value: an instruction's stored definition, or a constant
    // for an immediate.
    [[nodiscard]] Id Def(const IR::Value& value);
    // Bytes covered by a buffer whose descriptor lies in the flat buffer at
    // `sharp_dword`.
    [[nodiscard]] Id GetBufferSize(u32 sharp_dword);
    // The per-buffer offsets read from the push block (program prologue).
    void DefineBufferProperties();

    // A constant of u32, s32 or f32.
    [[nodiscard]] Id ConstU32(u32 value) { return Constant(U32[1], value); }
    [[nodiscard]] Id ConstS32(s32 value) { return Constant(S32[1], value); }
    [[nodiscard]] Id ConstF32(f32 value) { return Constant(F32[1], value); }

    const Profile& profile;
    const RuntimeInfo& runtime_info;
    Info& info;
    Bindings& bindings;
    HwStage stage;
    SwStage l_stage;

    // The label most recently placed, and each IR block's first label mapped
    // to the label current at its end.
    Id current_label;
    std::map<Id, Id> first_to_last_label_map;
    // Phis in the order they were emitted; their operands are filled in
    // once the function is complete.
    std::vector<IR::Inst*> phi_insts;
    // Every global variable, in declaration order: the entry point's
    // interface.
    std::vector<Id> interfaces;

    Id void_id;
    VectorIds U1;
    Id U8;
    Id S8;
    Id U16;
    Id S16;
    VectorIds F16;
    VectorIds F32;
    VectorIds F64;
    VectorIds S32;
    VectorIds U32;
    Id U64;

    Id true_value;
    Id false_value;
    Id u8_one_value;
    Id u8_zero_value;
    Id u16_zero_value;
    Id u32_one_value;
    Id u32_zero_value;
    Id f32_zero_value;
    Id u64_one_value;
    Id u64_zero_value;
    Id pi_x2;

    Id input_f32;
    Id input_u32;
    Id input_s32;
    Id output_f32;
    Id output_u32;
    Id output_s32;

    Id full_result_i32x2;
    Id full_result_u32x2;
    Id frexp_result_f32;
    Id frexp_result_f64;
    Id physical_pointer_type_u32;

    // Stage inputs: built-ins, then the tables of generic inputs (entry j
    // the fragment interpolant j, the geometry input j) and outputs (entries
    // 0-31 the parameters, 32-39 the render targets).
    Id frag_coord;
    Id front_facing;
    Id input_layer;
    Id sample_index;
    Id is_helper_invocation;
    Id input_sample_mask;
    Id bary_coord_smooth;
    Id bary_coord_pull_model;
    Id bary_coord_smooth_centroid;
    Id bary_coord_smooth_sample;
    Id bary_coord_nopersp;
    Id bary_coord_nopersp_sample;
    std::array<AttributeInfo, NumParams> input_params{};
    // The clip distances the vertex stage passed in an attribute.
    AttributeInfo clip_distance_input{};
    Id invocation_id;
    Id patch_vertices;
    Id primitive_id;
    Id tess_coord;
    Id input_attr_array;
    Id output_attr_array;
    std::array<Id, NumPatchSlots> patches{};
    Id vertex_index;
    Id instance_id;
    Id base_vertex;
    Id base_instance;
    Id gl_in;
    Id subgroup_local_invocation_id;
    Id subgroup_mask_lt;
    Id workgroup_id;
    Id num_workgroups_id;
    Id local_invocation_id;
    Id local_invocation_index;
    Id workgroup_index;

    // Stage outputs.
    Id output_position;
    // The ClipDistance built-in, or the clip-distance attribute that stands
    // in for it.
    Id clip_distances;
    Id cull_distances;
    Id output_point_size;
    Id output_layer;
    Id output_viewport_index;
    Id frag_depth;
    Id output_sample_mask;
    Id frag_stencil_ref;
    Id output_tess_level_outer;
    Id output_tess_level_inner;
    std::array<AttributeInfo, NumParams + NumRenderTargets> output_params{};
    // Object motion: the vertex stage's current and previous clip positions,
    // the fragment stage's inputs of them and its motion-vector target.
    Id motion_cur;
    Id motion_prev;
    Id motion_cur_input;
    Id motion_prev_input;
    Id motion_vector;

    Id push_data_block;
    Id push_data_type;

    std::vector<BufferDefinition> buffers;
    std::vector<TextureDefinition> images;
    std::vector<Id> samplers;
    // Positions in `buffers`; -1 when absent.
    s32 flatbuf_index = -1;
    s32 bda_pagetable_index = -1;
    s32 fault_buffer_index = -1;

    Id sampler_type;
    Id sampler_pointer_type;
    Id image_u32;
    Id image_f32;

    SharedMemoryView shared_u16;
    SharedMemoryView shared_u32;
    SharedMemoryView shared_u64;
    // The wave-wide lowering's exchange area: a variable of its own, or,
    // where the guest's views alias in explicit layout, dwords of the 32-bit
    // view from byte `wave_exchange_base` on.
    SharedMemoryView wave_exchange;
    u32 wave_exchange_base = 0;

    Id f32_to_uf11;
    Id f32_to_uf10;
    Id uf11_to_f32;
    Id uf10_to_f32;
    Id get_bda_pointer;
    Id read_const;
    Id read_const_dynamic;

    // Declares the push block "push_data" and adds it to the interface.
    void DefinePushDataBlock();
    // The per-vertex outputs of vertex, domain and geometry stages.
    void DefineVertexBlock();
    // Program prologue: the AMD per-vertex values of per-vertex
    // interpolants, and workgroup_index from the workgroup id and count.
    void DefineAmdPerVertexAttribs();
    void DefineWorkgroupIndex();

    // The variable helpers of the stage interfaces: each adds the variable
    // to the interface list.
    Id DefineVariable(Id type, spv::StorageClass storage, std::optional<spv::BuiltIn> builtin = {},
                      Id initializer = {});
    Id DefineInput(Id type, std::optional<u32> location = {}, std::optional<spv::BuiltIn> builtin = {});
    Id DefineOutput(Id type, std::optional<u32> location = {}, std::optional<spv::BuiltIn> builtin = {});

private:
    void DefineArithmeticTypes();
    void DefineInterfaces();
    void DefineInputs();
    void DefineFragmentInputs();
    void DefineOutputs();
    void DefineParamOutputs(u32 location_shift);
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers();
    void DefineFunctions();
    void DefineUfloatPack(Id& function, u32 mantissa_bits, const char* name);
    void DefineUfloatUnpack(Id& function, u32 mantissa_bits, const char* name);
    void DefineGetBdaPointer();
    void DefineReadConst(bool dynamic);
    // The u32 at `dword` of the flat buffer's u32 view.
    Id EmitFlatbufferLoad(Id dword);
};

// The component type family of a number format: u32 for Uint, i32 for Sint,
// f32 for every other format.
[[nodiscard]] Id GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat format);
// The record of a generic input or output of a number format's family.
[[nodiscard]] AttributeInfo GetAttributeInfo(EmitContext& ctx, AmdGpu::NumberFormat format, Id id,
                                             u32 num_components, bool output, bool loaded, bool array);
// Output control points of a hull stage: its own count, or the input
// count for a pass-through stage.
[[nodiscard]] u32 HullOutputVertices(const RuntimeInfo& runtime_info);
// Whether the shader reads or writes an attribute (any component).
[[nodiscard]] bool Reads(const Info& info, IR::Attribute attribute);
[[nodiscard]] bool Writes(const Info& info, IR::Attribute attribute);
// A vertex shader on the vertex stage that records its positions for the
// object-motion vectors.
[[nodiscard]] bool CapturesObjectMotion(const RuntimeInfo& runtime_info, HwStage stage, SwStage l_stage);
// The storage format of a storage image used atomically.
[[nodiscard]] spv::ImageFormat GetFormat(const AmdGpu::Image& image);

} // namespace Shader::Backend::SPIRV
