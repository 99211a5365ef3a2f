// The emit context's resources: shared memory, storage buffers with their
// typed views and offsets, images and samplers.
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/exception.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Backend::SPIRV {

namespace {

// Short names of the hardware stages in resource names.
constexpr const char* StageName(HwStage stage) {
    // Indexed by the value of the enum, so the order here has to follow HwStage; values past the
    // end give "xs".
    constexpr const char* names[]{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const u32 index = static_cast<u32>(stage);
    return index < std::size(names) ? names[index] : "xs";
}

// Returns null for buffers without a fixed role; DefineBuffers then makes up a numbered name.
const char* BufferName(BufferType type) {
    switch (type) {
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    default:
        return nullptr;
    }
}

// IR::Type values combine as bits, so a set of types fits in one value and this tests for overlap.
bool Uses(IR::Type set, IR::Type type) {
    return (set & type) != IR::Type::Void;
}

const char* ImageTypeName(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        return "Color1D";
    case AmdGpu::ImageType::Color2D:
        return "Color2D";
    case AmdGpu::ImageType::Color3D:
        return "Color3D";
    case AmdGpu::ImageType::Cube:
        return "Cube";
    case AmdGpu::ImageType::Color1DArray:
        return "Color1DArray";
    case AmdGpu::ImageType::Color2DArray:
        return "Color2DArray";
    case AmdGpu::ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case AmdGpu::ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    default:
        return "Invalid";
    }
}

// How a guest image is declared in SPIR-V, together with the view type that matches the
// declaration. The two can differ from the guest's type, so later code should go by `view`.
struct ImageShape {
    spv::Dim dim;
    bool arrayed;
    bool multisampled;
    AmdGpu::ImageType view;
};

// Settles the declared shape from the descriptor's type and from whether the shader addresses the
// image as an array. An array type read without a layer becomes its plain counterpart, because the
// number of coordinates has to match the declaration.
ImageShape ShapeOf(AmdGpu::ImageType type, bool is_array) {
    using T = AmdGpu::ImageType;
    switch (type) {
    case T::Color1D:
        return {spv::Dim::Dim1D, false, false, T::Color1D};
    case T::Color2D:
        return {spv::Dim::Dim2D, false, false, T::Color2D};
    case T::Color3D:
        return {spv::Dim::Dim3D, false, false, T::Color3D};
    case T::Cube:
        // Cubes are declared as 2D arrays, with the faces as layers.
        return {spv::Dim::Dim2D, true, false, T::Color2DArray};
    case T::Color1DArray:
        return is_array ? ImageShape{spv::Dim::Dim1D, true, false, T::Color1DArray}
                        : ImageShape{spv::Dim::Dim1D, false, false, T::Color1D};
    case T::Color2DArray:
        return is_array ? ImageShape{spv::Dim::Dim2D, true, false, T::Color2DArray}
                        : ImageShape{spv::Dim::Dim2D, false, false, T::Color2D};
    case T::Color2DMsaa:
        // With no_msaa set, multisampled images are treated as single-sampled ones, so declaration
        // and view both have to drop the sample dimension.
        if (AmdGpu::no_msaa) {
            return {spv::Dim::Dim2D, false, false, T::Color2D};
        }
        return {spv::Dim::Dim2D, false, true, T::Color2DMsaa};
    case T::Color2DMsaaArray:
        if (AmdGpu::no_msaa) {
            return is_array ? ImageShape{spv::Dim::Dim2D, true, false, T::Color2DArray}
                            : ImageShape{spv::Dim::Dim2D, false, false, T::Color2D};
        }
        // An arrayed multisampled image has no shape here and falls through to the assertion at
        // the end.
        if (!is_array) {
            return {spv::Dim::Dim2D, false, true, T::Color2DMsaa};
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", ImageTypeName(type));
}

} // namespace

// Finds the SPIR-V storage format for a descriptor by searching a table of data and number format
// pairs; a pair that is not listed is fatal.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    using D = AmdGpu::DataFormat;
    using N = AmdGpu::NumberFormat;
    const D data = image.GetDataFormat();
    // The table lists remapped number formats, so the lookup has to remap first, just as
    // DefineImagesAndSamplers does for its component type.
    const N number = AmdGpu::RemapNumberFormat(image.GetNumberFormat(), data);
    struct Row {
        D data;
        N number;
        spv::ImageFormat format;
    };
    static constexpr Row rows[]{
        {D::Format8, N::Unorm, spv::ImageFormat::R8},
        {D::Format16, N::Float, spv::ImageFormat::R16f},
        {D::Format16, N::Uint, spv::ImageFormat::R16ui},
        {D::Format8_8, N::Unorm, spv::ImageFormat::Rg8},
        {D::Format32, N::Uint, spv::ImageFormat::R32ui},
        {D::Format32, N::Sint, spv::ImageFormat::R32i},
        {D::Format32, N::Float, spv::ImageFormat::R32f},
        {D::Format16_16, N::Float, spv::ImageFormat::Rg16f},
        {D::Format16_16, N::Snorm, spv::ImageFormat::Rg16Snorm},
        {D::Format10_11_11, N::Float, spv::ImageFormat::R11fG11fB10f},
        {D::Format11_11_10, N::Float, spv::ImageFormat::R11fG11fB10f},
        {D::Format8_8_8_8, N::Unorm, spv::ImageFormat::Rgba8},
        {D::Format8_8_8_8, N::Uint, spv::ImageFormat::Rgba8ui},
        {D::Format32_32, N::Float, spv::ImageFormat::Rg32f},
        {D::Format32_32, N::Uint, spv::ImageFormat::Rg32ui},
        {D::Format16_16_16_16, N::Float, spv::ImageFormat::Rgba16f},
        {D::Format16_16_16_16, N::Unorm, spv::ImageFormat::Rgba16},
        {D::Format32_32_32_32, N::Uint, spv::ImageFormat::Rgba32ui},
        {D::Format32_32_32_32, N::Float, spv::ImageFormat::Rgba32f},
    };
    for (const Row& row : rows) {
        if (row.data == data && row.number == number) {
            return row.format;
        }
    }
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}", static_cast<u32>(data),
                    static_cast<u32>(number));
}

// Declares workgroup memory as one plain array if the shader uses a single width, or as
// overlapping blocks if it uses several. The wave exchange area is either a variable of its own or
// a tail on those blocks.
void EmitContext::DefineSharedMemory() {
    const u32 exchange_bytes = info.extra_shared_mem;
    if (info.shared_types == IR::Type::Void && exchange_bytes == 0) {
        return;
    }
    // Only compute shaders have workgroup memory.
    ASSERT_MSG(stage == HwStage::Compute, "Workgroup memory in a {} stage", StageName(stage));
    struct Width {
        IR::Type type;
        Id element;
        u32 bytes;
        const char* name;
        SharedMemoryView* view;
    };
    // Each row ties a width to the member that receives its view, so the loops below need no case
    // for each width. The U32 row must stay second, since the exchange area is declared from
    // widths[1].
    const Width widths[]{
        {IR::Type::U16, U16, 2, "shared_mem_u16", &shared_u16},
        {IR::Type::U32, U32[1], 4, "shared_mem_u32", &shared_u32},
        {IR::Type::U64, U64, 8, "shared_mem_u64", &shared_u64},
    };
    IR::Type types = info.shared_types;
    u32 num_types = 0;
    for (const Width& width : widths) {
        num_types += Uses(types, width.type) ? 1 : 0;
    }
    // Counted before U32 may be added below, so the flag reflects the guest's own accesses.
    const bool aliased = num_types > 1;
    u32 size = runtime_info.cs_info.shared_memory_size;
    // Workgroup variables in explicit layout are all blocks or none: there
    // the exchange area follows the guest's memory in its 32-bit view.
    if (aliased && exchange_bytes != 0) {
        // Rounds up to 8 bytes so that the area begins on a whole element in every view. A size of
        // 100 gives base 104, and 16 exchange bytes then make 120 in total: 60 u16, 30 u32 or 15
        // u64 elements.
        wave_exchange_base = (size + 7) & ~7u;
        size = wave_exchange_base + exchange_bytes;
        // The area is accessed as 32-bit words, so that view has to exist even if the guest uses
        // only the 16-bit and 64-bit ones.
        types |= IR::Type::U32;
    }
    // Declares one workgroup variable over `bytes` bytes, rounded up to whole elements: 10 bytes
    // in the u32 view give 3.
    const auto declare = [&](const Width& width, u32 bytes, bool is_block, const char* name) {
        // An array of no elements is not a type: a shader that declares no
        // size still gets one element.
        const u32 count = std::max((bytes + width.bytes - 1) / width.bytes, 1u);
        const Id array = TypeArray(width.element, ConstU32(count));
        Id type = array;
        if (is_block) {
            // All widths view the same memory: an explicit layout.
            Decorate(array, spv::Decoration::ArrayStride, width.bytes);
            // Explicit layout needs a Block struct with a member offset; a lone view stays a bare
            // array and carries no layout decorations.
            type = TypeStruct(array);
            Decorate(type, spv::Decoration::Block);
            MemberDecorate(type, 0, spv::Decoration::Offset, 0);
        }
        SharedMemoryView view;
        view.pointer_type = TypePointer(spv::StorageClass::Workgroup, type);
        view.element_pointer = TypePointer(spv::StorageClass::Workgroup, width.element);
        view.variable = Name(AddGlobalVariable(view.pointer_type, spv::StorageClass::Workgroup), name);
        view.is_block = is_block;
        if (is_block) {
            // Tells the compiler that these variables may overlap, so that a store through one
            // width is seen by loads through another.
            Decorate(view.variable, spv::Decoration::Aliased);
        }
        // From SPIR-V 1.4 on, an entry point lists the global variables of every storage class it
        // uses, not just inputs and outputs.
        interfaces.push_back(view.variable);
        return view;
    };
    // Views are declared with the full size, so each width reaches the exchange tail as well.
    for (const Width& width : widths) {
        if (Uses(types, width.type)) {
            *width.view = declare(width, size, aliased, width.name);
        }
    }
    if (exchange_bytes != 0) {
        // Has to follow the loop, which fills shared_u32. In the shared view the area starts at
        // byte wave_exchange_base; a variable of its own starts at element 0.
        wave_exchange = aliased ? shared_u32 : declare(widths[1], exchange_bytes, false, "wave_exchange");
    }
}

// Declares a storage buffer variable for each element type a buffer is accessed as. The variables
// of one buffer share a binding and so view the same memory. `buffers` gets one entry for each
// entry of info.buffers in the same order, which DefineBufferProperties relies on.
void EmitContext::DefineBuffers() {
    // Runtime arrays and their blocks are shared by every buffer of one
    // element type: decorate them once.
    std::set<Id> decorated;
    for (u32 index = 0; const BufferResource& desc : info.buffers) {
        const AmdGpu::Buffer sharp = desc.GetSharp(info);
        const bool is_coherent = desc.buffer_type == BufferType::SharedMemory || sharp.memory_type == 3;
        BufferDefinition& def = buffers.emplace_back();
        // Counts buffers alone, apart from the binding number; DefineBufferProperties uses it to
        // find the buffer's offset byte in the push data.
        def.buffer_index = bindings.buffer++;
        def.buffer_type = desc.buffer_type;
        switch (desc.buffer_type) {
        case BufferType::Flatbuf:
            // Remembered so that EmitFlatbufferLoad can find the buffer without a search.
            flatbuf_index = static_cast<s32>(index);
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = static_cast<s32>(index);
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = static_cast<s32>(index);
            break;
        default:
            break;
        }
        const char* fixed_name = BufferName(desc.buffer_type);
        const std::string name = fixed_name ? std::string{fixed_name} : fmt::format("ssbo_{}", bindings.buffer);
        struct ViewKind {
            IR::Type type;
            BufferAlias alias;
            Id element;
            u32 stride;
        };
        const ViewKind kinds[]{
            {IR::Type::U64, BufferAlias::U64, U64, 8}, {IR::Type::U32, BufferAlias::U32, U32[1], 4},
            {IR::Type::F32, BufferAlias::F32, F32[1], 4}, {IR::Type::U16, BufferAlias::U16, U16, 2},
            {IR::Type::U8, BufferAlias::U8, U8, 1},
        };
        for (const ViewKind& kind : kinds) {
            if (!Uses(desc.used_types, kind.type)) {
                continue;
            }
            // 16-bit and 8-bit elements in storage buffers each need a capability; the wider views
            // here do not ask for one.
            if (kind.stride == 2) {
                AddCapability(spv::Capability::StorageBuffer16BitAccess);
            } else if (kind.stride == 1) {
                AddCapability(spv::Capability::StorageBuffer8BitAccess);
            }
            const Id array = TypeRuntimeArray(kind.element);
            const Id block = TypeStruct(array);
            // A second buffer of the same element type gets the same type ids, and repeating a
            // decoration on an id is invalid SPIR-V. The set holds array ids; the block wraps just
            // that array, so one test covers both.
            if (decorated.insert(array).second) {
                Decorate(array, spv::Decoration::ArrayStride, kind.stride);
                Decorate(block, spv::Decoration::Block);
                MemberName(block, 0, "data");
                MemberDecorate(block, 0, spv::Decoration::Offset, 0);
            }
            BufferDefinition::View& view = def.views[static_cast<u32>(kind.alias)];
            // Points to a single element and serves the access chains; the variable itself needs a
            // pointer to the whole block, made below.
            view.pointer_type = TypePointer(spv::StorageClass::StorageBuffer, kind.element);
            view.id = AddGlobalVariable(TypePointer(spv::StorageClass::StorageBuffer, block),
                                        spv::StorageClass::StorageBuffer);
            Decorate(view.id, spv::Decoration::Binding, bindings.binding);
            Decorate(view.id, spv::Decoration::DescriptorSet, 0);
            // Coherent matters only where the shader writes, so read-only buffers get NonWritable
            // and nothing else.
            if (!desc.is_written) {
                Decorate(view.id, spv::Decoration::NonWritable);
            } else if (is_coherent) {
                Decorate(view.id, spv::Decoration::Coherent);
            }
            Name(view.id, name);
            interfaces.push_back(view.id);
        }
        // Advanced once for each buffer, after its views, which is what gives them a common
        // binding. Images and samplers draw from the same counter, so the order in which resources
        // are defined settles their binding numbers.
        ++bindings.binding;
        ++index;
    }
}

// Reads each guest buffer's byte offset from the push data and derives its offset in elements for
// the views in use. It needs DefinePushDataBlock and DefineBuffers to have run, and it emits
// loads, so it belongs inside a function body.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (u32 index = 0; BufferDefinition & def : buffers) {
        // The increment is in the lookup so that buffers skipped below still advance it; otherwise
        // later buffers would pair with the wrong description.
        const BufferResource& desc = info.buffers[index++];
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 i = def.buffer_index;
        // Offsets are packed one byte to a buffer, four to a dword, sixteen to a vec4, starting at
        // block member 8. Buffer 21 is in member 8 + 21 / 16 = 9, component (21 / 4) % 4 = 1, at
        // bit 8 * (21 % 4) = 8.
        const Id pointer = OpAccessChain(push_u32, push_data_block, ConstU32(8 + i / 16), ConstU32((i / 4) % 4));
        const Id word = OpLoad(U32[1], pointer);
        // Eight bits are extracted, so an offset lies between 0 and 255 bytes.
        def.offset = Name(OpBitFieldUExtract(U32[1], word, ConstU32(8 * (i % 4)), ConstU32(8)),
                          fmt::format("buf{}_off", i));
        // Typed views are indexed in elements, so the byte offset is scaled down to each width in
        // use: 16 bytes are 8 words, 4 dwords or 2 qwords.
        if (Uses(desc.used_types, IR::Type::U16)) {
            def.offset_words =
                Name(OpShiftRightLogical(U32[1], def.offset, ConstU32(1)), fmt::format("buf{}_word_off", i));
        }
        // The f32 view indexes dwords too: without its offset an f32-only
        // buffer would read and write the wrong elements.
        if (Uses(desc.used_types, IR::Type::U32) || Uses(desc.used_types, IR::Type::F32)) {
            def.offset_dwords =
                Name(OpShiftRightLogical(U32[1], def.offset, ConstU32(2)), fmt::format("buf{}_dword_off", i));
        }
        if (Uses(desc.used_types, IR::Type::U64)) {
            def.offset_qwords =
                Name(OpShiftRightLogical(U32[1], def.offset, ConstU32(3)), fmt::format("buf{}_qword_off", i));
        }
    }
}

// Declares an image variable for each image resource, then the samplers, with bindings counting on
// from one to the next. The component type, shape and format come from the descriptor as it is
// now, so the module suits only descriptors that agree in these.
void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (u32 index = 0; const ImageResource& desc : info.images) {
        const AmdGpu::Image image = desc.GetSharp(info);
        const AmdGpu::NumberFormat number = AmdGpu::RemapNumberFormat(image.GetNumberFormat(), image.GetDataFormat());
        TextureDefinition& def = images.emplace_back();
        def.is_integer = number == AmdGpu::NumberFormat::Uint || number == AmdGpu::NumberFormat::Sint;
        // An atomic image counts as storage even if the shader makes no plain write to it.
        def.is_storage = desc.is_written || desc.is_atomic;
        def.is_mip_array = desc.mip_storage == MipStorage::Dynamic;
        const Id component = GetAttributeType(*this, number);
        const VectorIds& family = component == U32[1] ? U32 : (component == S32[1] ? S32 : F32);
        def.color_type = family;
        const ImageShape shape = ShapeOf(image.GetType(), desc.is_array);
        def.view_type = shape.view;
        // One-dimensional images need a capability, and storage and sampled use have different
        // ones.
        if (shape.dim == spv::Dim::Dim1D) {
            AddCapability(def.is_storage ? spv::Capability::Image1D : spv::Capability::Sampled1D);
        }
        // Texel atomics exist only on images of one 32-bit channel.
        if (desc.is_atomic && (image.GetDataFormat() != AmdGpu::DataFormat::Format32 ||
                               (number != AmdGpu::NumberFormat::Uint && number != AmdGpu::NumberFormat::Sint &&
                                number != AmdGpu::NumberFormat::Float))) {
            // Raised as a compile error that names the image, before GetFormat could hit its fatal
            // assertion on an unlisted pair.
            throw CompileError(fmt::format("Image atomic on image {} of data format {} and number format {}: "
                                           "atomics need an image of one 32-bit channel",
                                           index, image.GetDataFormat(), image.GetNumberFormat()));
        }
        // Texel atomics need the format spelled out. After the check above, GetFormat can only
        // return R32ui, R32i or R32f here; other images are declared without a format.
        const spv::ImageFormat format = desc.is_atomic ? GetFormat(image) : spv::ImageFormat::Unknown;
        // In the operands after the dimension, 0 marks a non-depth image; the 2 or 1 near the end
        // says whether it is used as storage or with a sampler.
        def.image_type = TypeImage(component, shape.dim, 0, shape.arrayed, shape.multisampled,
                                   def.is_storage ? 2 : 1, format);
        def.sampled_type = def.is_storage ? component : TypeSampledImage(def.image_type);
        u32 count = 1;
        Id variable_type = def.image_type;
        if (def.is_mip_array) {
            // Covers the levels from base to last, both included: base 2 and last 6 give 5. If
            // last is below base, one level is declared, since an array needs at least one
            // element.
            count = image.last_level >= image.base_level ? static_cast<u32>(image.last_level - image.base_level) + 1
                                                         : 1;
            variable_type = TypeArray(def.image_type, ConstU32(count));
        }
        def.id = AddGlobalVariable(TypePointer(spv::StorageClass::UniformConstant, variable_type),
                                   spv::StorageClass::UniformConstant);
        Decorate(def.id, spv::Decoration::Binding, bindings.binding);
        // A mip array reserves one binding number for each level: an array of 5 at binding 7 puts
        // the next resource at 12.
        bindings.binding += count;
        Decorate(def.id, spv::Decoration::DescriptorSet, 0);
        Name(def.id, fmt::format("{}_img{}", StageName(stage), index++));
        interfaces.push_back(def.id);
        any_atomic |= desc.is_atomic;
    }
    // OpImageTexelPointer yields pointers of the Image storage class, so these types are needed
    // only when some image is used atomically.
    if (any_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
    // A shader that only loads or stores texels may have no samplers; it then gets no sampler
    // types either.
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (u32 index = 0; index < info.samplers.size(); ++index) {
        const Id id = AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        // Samplers come after the images in the binding order, one number each.
        Decorate(id, spv::Decoration::Binding, bindings.binding++);
        Decorate(id, spv::Decoration::DescriptorSet, 0);
        Name(id, fmt::format("{}_samp{}", StageName(stage), index));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

// Loads one dword of the flat buffer; `dword` is the id of an index in dwords, not bytes. The load
// is emitted at the current position, so the result can be used only where that position
// dominates.
Id EmitContext::EmitFlatbufferLoad(Id dword) {
    ASSERT(flatbuf_index >= 0 && buffers[static_cast<u32>(flatbuf_index)].buffer_type == BufferType::Flatbuf);
    const BufferDefinition::View& view = buffers[static_cast<u32>(flatbuf_index)][BufferAlias::U32];
    // The U32 view exists only if the buffer's used_types include U32, so whoever adds the buffer
    // has to request that type.
    ASSERT(view.id);
    // The first index picks the block's single member, the second the array element.
    return OpLoad(U32[1], OpAccessChain(view.pointer_type, view.id, u32_zero_value, dword));
}

// Emits code that computes a buffer's size from its descriptor in the flat buffer, where
// sharp_dword is the index of the descriptor's first dword. The size is thus read when the shader
// runs, not fixed at compile time.
Id EmitContext::GetBufferSize(u32 sharp_dword) {
    ASSERT(flatbuf_index >= 0 && buffers[static_cast<u32>(flatbuf_index)].buffer_type == BufferType::Flatbuf);
    // Descriptor dword 1 holds the stride in bits 16-29, dword 2 the records.
    const Id dword1 = EmitFlatbufferLoad(ConstU32(sharp_dword + 1));
    const Id records = EmitFlatbufferLoad(ConstU32(sharp_dword + 2));
    const Id stride = OpBitFieldUExtract(U32[1], dword1, ConstU32(16), ConstU32(14));
    const Id no_stride = OpIEqual(U1[1], stride, u32_zero_value);
    // Without a stride the record count is already in bytes. A stride of 16 with 100 records gives
    // 1600 bytes; a stride of 0 with 1600 records gives 1600 too, where the product would give 0.
    return OpSelect(U32[1], no_stride, records, OpIMul(U32[1], records, stride));
}

} // namespace Shader::Backend::SPIRV
