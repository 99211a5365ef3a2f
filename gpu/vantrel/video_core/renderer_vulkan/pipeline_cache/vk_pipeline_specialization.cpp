/*
 * Builds the permutation key of a shader stage from its descriptors and runtime info, and compares
 * two such keys. The constructor gives buffers, images and fmasks one running position each, sets
 * a bit for the bound ones and records only state that is meant to split permutations. The
 * comparison derives the same positions again and uses the bits to pass over unbound buffers and
 * images, so both sides must number resources alike. A refused format does not stop construction;
 * it shows in Resolvable, not in the comparison.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/logging/log.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Shader {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

constexpr u8 R = 4, A = 7;

// Lets NumClass treat number format 0 as unsigned integer for these data formats.
bool Is32BitChannel(u32 df) {
    return df == 4 || df == 11 || df == 13 || df == 14;
}

bool IsSnormNzConvertible(u32 df) {
    return df == 1 || df == 3 || df == 10 || df == 2 || df == 5 || df == 12;
}

// An SNORM_NZ format of any other width has no conversion: the shader of
// that draw cannot be built. Logged once per shader.
bool RefuseFormat(const Info& info, u32 num_format, u32 data_format) {
    // Only SnormNz can be refused, so other formats return before the lock is taken.
    if (num_format != u32(NumberFormat::SnormNz) || IsSnormNzConvertible(data_format)) {
        return false;
    }
    static std::mutex mutex;
    static std::unordered_set<u64> logged;
    std::scoped_lock lock{mutex};
    // insert reports true only for a hash not yet in the set, which limits the log to one line per
    // shader, whichever of its formats comes first.
    if (logged.insert(info.pgm_hash).second) {
        LOG_ERROR("Render.Vulkan", "Shader {:#018x}: no conversion for SnormNz data_fmt = {}, skipping its draws",
                  info.pgm_hash, data_format);
    }
    return true;
}

// Vertex attributes and formatted buffers: by data format 7 swaps the first
// and third selector, 8 reverses all four, 1, 2 and 4 turn alpha into red.
std::array<u8, 4> RemapVertexSelect(std::array<u8, 4> s, u32 df) {
    // With selectors {4, 5, 6, 7}, format 7 gives {6, 5, 4, 7}, format 8 gives {7, 6, 5, 4} and
    // format 1 gives {4, 5, 6, 4}.
    switch (df) {
    case 7:
        std::swap(s[0], s[2]);
        break;
    case 8:
        std::reverse(s.begin(), s.end());
        break;
    case 1:
    case 2:
    case 4:
        std::replace(s.begin(), s.end(), A, R);
        break;
    default:
        break;
    }
    return s;
}

std::array<u8, 4> BufferSelect(const AmdGpu::Buffer& b) {
    return {u8(b.dst_sel_x), u8(b.dst_sel_y), u8(b.dst_sel_z), u8(b.dst_sel_w)};
}

// Maps a number format to the classes of VsAttribSpecialization. Format 0 depends on the data
// format: with data format 4 it yields 2, with data format 10 it yields 0. Format 7 yields 2 only
// with data format 1.
u8 NumClass(u32 nf, u32 df) {
    if (nf == 2 || nf == 4 || (nf == 0 && Is32BitChannel(df)) || (nf == 7 && df == 1)) {
        return 2;
    }
    return nf == 3 || nf == 5 || nf == 6 ? 1 : 0;
}

u64 ViewType(const ImageResource& image, u32 type) {
    using enum ImageType;
    // Multisampled types skip the switch when no_msaa is set and are reduced to their
    // single-sample counterparts at the end.
    if (!AmdGpu::no_msaa || (type != u32(Color2DMsaa) && type != u32(Color2DMsaaArray))) {
        switch (ImageType(type)) {
        case Cube:
            // A cube becomes a 2D array whatever is_array says; the constructor keeps the cube
            // property in is_cube.
            return u32(Color2DArray);
        case Color1DArray:
            // An array descriptor read by a shader that declares no array is keyed as the plain
            // type.
            return image.is_array ? type : u32(Color1D);
        case Color2DArray:
            return image.is_array ? type : u32(Color2D);
        case Color2DMsaaArray:
            return image.is_array ? type : u32(Color2DMsaa);
        default:
            return type;
        }
    }
    return type == u32(Color2DMsaaArray) && image.is_array ? u32(Color2DArray) : u32(Color2D);
}

// The sampler descriptor's first dword as the resource composes it.
u32 SamplerWord0(const Info& info, const SamplerResource& sampler) {
    // Bit 0 of the mask tells where dword 0 comes from: the flattened user data when set, the
    // inline value when clear.
    if ((sampler.sharp_mask & 1) == 0) {
        return sampler.inline_sharp[0];
    }
    const auto flattened = info.GetSharpSource().flattened;
    // An index past the flattened data yields 0, which leaves both sampler flags clear.
    return sampler.sharp_dw[0] < flattened.size() ? flattened[sampler.sharp_dw[0]] : 0;
}

bool Bytes(const void* a, const void* b, std::size_t offset, std::size_t count) {
    return std::memcmp(static_cast<const u8*>(a) + offset, static_cast<const u8*>(b) + offset, count) == 0;
}

bool SameOutputs(const auto& a, const auto& b) {
    return a.num_outputs == b.num_outputs && a.outputs == b.outputs;
}

bool SameRuntimeInfo(const RuntimeInfo& a, const RuntimeInfo& b) {
    // The byte ranges here and below are tied to the layout of RuntimeInfo. Adding, moving or
    // resizing a member there means checking each offset and count again.
    if (!Bytes(&a, &b, 0, 36)) {
        return false;
    }
    // The logical stage decides how much is compared from byte 36 on: bytes 36 to 51 for
    // evaluation, 36 to 48 for vertex and 36 to 63 for control. Other stages add nothing here.
    switch (a.l_stage) {
    case SwStage::TessellationEval:
        if (!Bytes(&a, &b, 36, 16)) {
            return false;
        }
        break;
    case SwStage::Vertex:
        if (!Bytes(&a, &b, 36, 13)) {
            return false;
        }
        break;
    case SwStage::TessellationControl:
        if (!Bytes(&a, &b, 36, 28)) {
            return false;
        }
        break;
    default:
        break;
    }
    // The hardware stage selects the second part of the comparison. Fields left out of a case do
    // not split permutations, so a new field that affects the generated code has to be added to
    // its case.
    switch (a.stage) {
    case HwStage::Fragment:
        return a.fs_info == b.fs_info;
    case HwStage::Vertex: {
        const auto &x = a.vs_info, &y = b.vs_info;
        return SameOutputs(x, y) && x.convert_depth_mode == y.convert_depth_mode &&
               x.convert_position_to_clip_space == y.convert_position_to_clip_space &&
               x.clip_plane_mask == y.clip_plane_mask && x.object_motion == y.object_motion;
    }
    case HwStage::Geometry: {
        const auto &x = a.gs_info, &y = b.gs_info;
        return SameOutputs(x, y) && x.num_invocations == y.num_invocations &&
               x.output_vertices == y.output_vertices && x.in_primitive == y.in_primitive &&
               x.out_primitive == y.out_primitive && x.copy_hash == y.copy_hash;
    }
    case HwStage::Compute:
        return a.cs_info.workgroup_size == b.cs_info.workgroup_size && a.cs_info.tgid_enable == b.cs_info.tgid_enable;
    case HwStage::Export:
    case HwStage::Local:
        return Bytes(&a, &b, 64, 4);
    case HwStage::Hull:
        return true;
    }
    return true;
}

bool SameFetch(const std::optional<Gcn::FetchShaderData>& a, const std::optional<Gcn::FetchShaderData>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Both are absent here, since the presence flags were found equal.
    if (!a) {
        return true;
    }
    // The sizes must agree before std::equal runs, because it is given no end for the second
    // range.
    if (a->attributes.size() != b->attributes.size() || a->vertex_offset_sgpr != b->vertex_offset_sgpr ||
        a->instance_offset_sgpr != b->instance_offset_sgpr) {
        return false;
    }
    // Attributes are compared in order and by their first 6 bytes only, so a difference further on
    // does not split permutations.
    return std::equal(a->attributes.begin(), a->attributes.end(), b->attributes.begin(),
                      [](const auto& x, const auto& y) { return std::memcmp(&x, &y, 6) == 0; });
}

} // namespace

// The key keeps the address of the info, which must therefore outlive it. The fetch data and the
// tessellation words are copied, so the sources may go once construction is done.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_, const Profile&,
                                         Backend::Bindings bindings_, const SpecializationSources& sources)
    : info{&info_}, runtime_info{runtime_info_}, bindings{bindings_} {
    // With 2 buffers and 3 images, the first image takes position 2 and the first fmask position
    // 5. The position advances before an unbound resource is skipped, so later ones keep their
    // numbers.
    u32 position = 0;
    if (sources.fetch != nullptr) {
        fetch_shader_data = *sources.fetch;
    }

    if (info_.l_stage == SwStage::Vertex && fetch_shader_data) {
        const auto& attributes = fetch_shader_data->attributes;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            // The entry is added before the descriptor is tested, which keeps vs_attribs parallel
            // to the attributes; one without records keeps the defaults.
            VsAttribSpecialization& entry = vs_attribs.emplace_back();
            const AmdGpu::Buffer sharp =
                i < sources.attribute_sharps.size() ? sources.attribute_sharps[i] : AmdGpu::Buffer{};
            if (sharp.num_records == 0) {
                continue;
            }
            // index_vgpr picks the rate: 0 is per vertex, 1 and 2 take the two step rates of the
            // runtime info, and other values step once per instance.
            switch (attributes[i].index_vgpr) {
            case 0:
                entry.step_rate = 0;
                break;
            case 1:
                entry.step_rate = runtime_info.vertex_info.step_rate_0;
                break;
            case 2:
                entry.step_rate = runtime_info.vertex_info.step_rate_1;
                break;
            default:
                entry.step_rate = 1;
                break;
            }
            entry.num_class = NumClass(sharp.num_format, sharp.data_format);
            entry.dst_select = RemapVertexSelect(BufferSelect(sharp), sharp.data_format);
        }
    }

    for (const BufferResource& buffer : info_.buffers) {
        BufferSpecialization& entry = buffers.emplace_back();
        // The bit-fields have no default initialisers; zeroing them gives an unbound buffer a
        // defined entry.
        entry = {};
        const AmdGpu::Buffer sharp = buffer.GetSharp(info_);
        const u32 p = position++;
        // No records means unbound: the bit stays clear and the comparison can pass over the
        // entry.
        if (sharp.num_records == 0) {
            continue;
        }
        bitset.set(p);
        entry.stride = sharp.stride;
        entry.is_formatted = buffer.is_formatted;
        entry.swizzle_enable = sharp.swizzle_enable;
        if (buffer.is_formatted) {
            // The loop goes on after a refusal, so that each buffer still gets its entry and
            // position.
            if (RefuseFormat(info_, sharp.num_format, sharp.data_format)) {
                unsupported_format = true;
                continue;
            }
            entry.data_format = u32(Vulkan::VertexDataFormat(sharp.data_format));
            entry.num_format = u32(Vulkan::VertexNumberFormat(sharp.num_format, sharp.data_format));
            entry.num_conversion =
                u32(AmdGpu::MapNumberConversion(NumberFormat(sharp.num_format), DataFormat(sharp.data_format)));
            entry.dst_select = RemapVertexSelect(BufferSelect(sharp), sharp.data_format);
        }
        // Both fields stay 0 without swizzling, and operator== compares them only with it.
        if (sharp.swizzle_enable) {
            entry.index_stride = sharp.index_stride;
            entry.element_size = sharp.element_size;
        }
    }

    for (const ImageResource& image : info_.images) {
        ImageSpecialization& entry = images.emplace_back();
        const AmdGpu::Image sharp = image.GetSharp(info_);
        const u32 p = position++;
        // A null address means unbound; the entry keeps view type 9 and its bit stays clear.
        if (sharp.base_address == 0) {
            continue;
        }
        bitset.set(p);
        const u32 type = u32(sharp.type);
        entry.view_type = ViewType(image, type);
        // Taken from the descriptor's own type, because ViewType has already turned a cube into a
        // 2D array.
        entry.is_cube = type == u32(ImageType::Cube);
        const u32 nf = u32(sharp.num_format);
        const u32 df = u32(sharp.data_format);
        if (RefuseFormat(info_, nf, df)) {
            unsupported_format = true;
            continue;
        }
        // Integer and sRGB are judged by the remapped format, while the conversion below is
        // derived from the descriptor's original one.
        const NumberFormat mapped = AmdGpu::RemapNumberFormat(NumberFormat(nf), DataFormat(df));
        entry.is_integer = mapped == NumberFormat::Uint || mapped == NumberFormat::Sint;
        // Written or atomically accessed images are bound as storage images.
        entry.is_storage = image.is_written || image.is_atomic;
        if (entry.is_storage) {
            // Storage images take the colour-target fix-ups.
            entry.dst_select = Vulkan::FixColorSwizzle(
                {u8(sharp.dst_sel_x), u8(sharp.dst_sel_y), u8(sharp.dst_sel_z), u8(sharp.dst_sel_w)}, df);
        } else {
            // The selectors of a sampled image stay zero, so its swizzle does not split
            // permutations.
            entry.is_srgb = mapped == NumberFormat::Srgb;
        }
        entry.num_conversion = u32(AmdGpu::MapNumberConversion(NumberFormat(nf), DataFormat(df)));
        // The same count as ImageDescriptorCount gives for the set layout: levels 2 to 5 give 4,
        // and an image not bound per mip gives 1.
        entry.mip_levels = image.mip_storage == MipStorage::Dynamic
                               ? u32(sharp.last_level) - u32(sharp.base_level) + 1
                               : 1;
    }

    const auto flattened = info_.GetSharpSource().flattened;
    for (const u16 location : info_.fmasks) {
        FMaskSpecialization& entry = fmasks.emplace_back();
        const u32 p = position++;
        // Three dwords are read from the location on: location 10 needs at least 13 flattened
        // dwords. A shorter buffer leaves the fmask unbound.
        if (std::size_t{location} + 3 > flattened.size()) {
            continue;
        }
        // The address has 38 bits: all of the first dword and the low 6 bits of the second. The
        // other bits are masked off so that they cannot make a null address look bound.
        const u64 base = (u64{flattened[location]} | (u64{flattened[location + 1]} << 32)) & ((u64{1} << 38) - 1);
        if (base == 0) {
            continue;
        }
        bitset.set(p);
        const u32 dw2 = flattened[location + 2];
        // Width sits in bits 0 to 13 and height in bits 14 to 27, kept as stored: 0x010DC77F gives
        // 1919 and 1079.
        entry.width = dw2 & 0x3FFF;
        entry.height = (dw2 >> 14) & 0x3FFF;
    }

    for (const SamplerResource& sampler : info_.samplers) {
        SamplerSpecialization& entry = samplers.emplace_back();
        const u32 word0 = SamplerWord0(info_, sampler);
        // Bit 15 moves to bit 0 and bit 20 to bit 1, so 0x00108000 gives 3 and 0x00100000 gives 2.
        // Samplers take no position and are compared whether bound or not.
        entry.flags = u8(((word0 >> 15) & 1) | (((word0 >> 20) & 1) << 1));
    }

    const SwStage stage = info_.l_stage;
    // The words replace what the caller's runtime info held, in the key's own copy. Evaluation
    // takes only word 1, while control takes words 0, 1 and 3. Without constants the caller's
    // values stay.
    if ((stage == SwStage::TessellationControl || stage == SwStage::TessellationEval) && sources.tess_constants) {
        const auto& words = *sources.tess_constants;
        runtime_info.hs_info.hs_output_cp_stride = words[1];
        if (stage == SwStage::TessellationControl) {
            runtime_info.hs_info.ls_stride = words[0];
            runtime_info.hs_info.tess_constant3 = words[3];
        }
    }
}

bool StageSpecialization::operator==(const StageSpecialization& other) const {
    // Beyond this check the infos' identities are not compared, so equality is only meaningful
    // between keys of the same program.
    if (info == nullptr) {
        return false;
    }
    if (vs_attribs.size() != other.vs_attribs.size() ||
        !std::equal(vs_attribs.begin(), vs_attribs.end(), other.vs_attribs.begin(), [](const auto& a, const auto& b) {
            return a.step_rate == b.step_rate && a.num_class == b.num_class && a.dst_select == b.dst_select;
        })) {
        return false;
    }
    if (!SameRuntimeInfo(runtime_info, other.runtime_info) || !SameFetch(fetch_shader_data, other.fetch_shader_data)) {
        return false;
    }
    if (fmasks.size() != other.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), other.fmasks.begin(),
                    [](const auto& a, const auto& b) { return a.width == b.width && a.height == b.height; })) {
        return false;
    }
    // A module bakes in the binding numbers of every resource it declares and
    // the push-block slots of the user data it reads; only a stage with
    // neither may ignore where its bindings start.
    const bool declares_nothing =
        info->buffers.empty() && info->images.empty() && info->samplers.empty() && info->ud_mask == 0;
    // The bitsets are tested as well because a bound fmask sets a bit without appearing in
    // declares_nothing.
    if (bitset.none() && other.bitset.none() && declares_nothing) {
        return true;
    }
    if (!(bindings == other.bindings)) {
        return false;
    }
    for (std::size_t i = 0; i < buffers.size() && i < other.buffers.size(); ++i) {
        // The bits of `other` decide what is compared: a buffer unbound there matches whatever
        // this key holds, so swapping the operands can change the answer.
        if (!other.bitset.test(i)) {
            continue;
        }
        const BufferSpecialization &a = buffers[i], &b = other.buffers[i];
        if (a.stride != b.stride || a.is_formatted != b.is_formatted || a.swizzle_enable != b.swizzle_enable) {
            return false;
        }
        // is_formatted is equal on both sides by now, so testing one is enough; the same holds for
        // swizzle_enable below.
        if (a.is_formatted && (a.data_format != b.data_format || a.num_format != b.num_format ||
                               a.dst_select != b.dst_select || a.num_conversion != b.num_conversion)) {
            return false;
        }
        if (a.swizzle_enable && (a.index_stride != b.index_stride || a.element_size != b.element_size)) {
            return false;
        }
    }
    for (std::size_t j = 0; j < images.size() && j < other.images.size(); ++j) {
        // Images follow the buffers, as the constructor numbered them. The range check comes first
        // because bitset::test throws past the last bit.
        const std::size_t p = buffers.size() + j;
        if (p < MaxPositions && other.bitset.test(p) && !(images[j] == other.images[j])) {
            return false;
        }
    }
    // The loop below indexes both lists by this key's size, so the counts must match first.
    if (samplers.size() != other.samplers.size()) {
        return false;
    }
    for (std::size_t k = 0; k < samplers.size(); ++k) {
        if ((samplers[k].flags & 3) != (other.samplers[k].flags & 3)) {
            return false;
        }
    }
    return true;
}

} // namespace Shader
