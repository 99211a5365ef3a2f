// The permutation key of a guest shader: the state that changes the code a
// stage compiles to. A program's compiled module is reused for a stage when
// the key built for it now equals the one the module was compiled for.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct VsAttribSpecialization {
    // 0 per-vertex; the instance step rate otherwise.
    u32 step_rate = 0;
    // 0 float or normalised, 1 signed integer, 2 unsigned integer.
    u8 num_class = 0;
    std::array<u8, 4> dst_select{};
    std::array<u8, 3> _unused{};
};
static_assert(sizeof(VsAttribSpecialization) == 12);

struct BufferSpecialization {
    u32 stride : 14;
    u32 is_formatted : 1;
    u32 swizzle_enable : 1;
    u32 data_format : 6;
    u32 num_format : 4;
    u32 index_stride : 2;
    u32 element_size : 2;
    u32 _unused : 2;
    std::array<u8, 4> dst_select;
    u32 num_conversion;
};
static_assert(sizeof(BufferSpecialization) == 12);

struct ImageSpecialization {
    // An AmdGpu::ImageType code; 9 for an unbound image.
    u64 view_type = 9;
    u8 is_integer = 0;
    u8 is_storage = 0;
    u8 is_cube = 0;
    u8 is_srgb = 0;
    std::array<u8, 4> dst_select{};
    u32 num_conversion = 0;
    u32 mip_levels = 0;
    [[nodiscard]] bool operator==(const ImageSpecialization&) const noexcept = default;
};
static_assert(sizeof(ImageSpecialization) == 24);

struct FMaskSpecialization {
    u32 width = 0;
    u32 height = 0;
};

struct SamplerSpecialization {
    // Bit 0 force unnormalised coordinates, bit 1 force degamma.
    u8 flags = 0;
};
static_assert(sizeof(SamplerSpecialization) == 1);

// What the key reads besides the info's resources: the parsed fetch shader
// with each attribute's descriptor (in attribute order), and the stage's
// tessellation constant words 0 to 3.
struct SpecializationSources {
    const Gcn::FetchShaderData* fetch = nullptr;
    std::span<const AmdGpu::Buffer> attribute_sharps;
    std::optional<std::array<u32, 4>> tess_constants;
};

class StageSpecialization {
public:
    static constexpr std::size_t MaxPositions = 128;

    // The profile is accepted and not used: it never splits permutations.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings bindings, const SpecializationSources& sources = {});
    StageSpecialization(StageSpecialization&& other) noexcept = default;
    StageSpecialization& operator=(StageSpecialization&& other) noexcept = default;

    [[nodiscard]] bool operator==(const StageSpecialization& other) const;

    // False when a descriptor carries a format the host cannot convert; the
    // stage is then not resolved and its draws are skipped.
    [[nodiscard]] bool Resolvable() const noexcept { return !unsupported_format; }

    const Info* info = nullptr;
    RuntimeInfo runtime_info;
    std::bitset<MaxPositions> bitset;
    std::optional<Gcn::FetchShaderData> fetch_shader_data;
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings bindings;

private:
    bool unsupported_format = false;
};

} // namespace Shader
