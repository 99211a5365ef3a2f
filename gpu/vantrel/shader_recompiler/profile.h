// The host capabilities the recompiler adapts to. Filled by the pipeline
// cache from the Vulkan device; the shader cache stores it raw and compares
// it as bytes, so it has no implicit padding and a fixed size.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>

#include "common/types.h"

namespace Shader {

enum FloatControl : u16 {
    SeparateDenormBehavior = 1 << 0,
    SeparateRoundingMode = 1 << 1,
    Fp16DenormFlush = 1 << 2,
    Fp64DenormFlush = 1 << 3,
    Fp16DenormPreserve = 1 << 4,
    Fp64DenormPreserve = 1 << 5,
    Fp16RoundToZero = 1 << 6,
    Fp64RoundToZero = 1 << 7,
    Fp16SignedZeroInfNanPreserve = 1 << 8,
    Fp32SignedZeroInfNanPreserve = 1 << 9,
    Fp64SignedZeroInfNanPreserve = 1 << 10,
};

// The revision of the code the recompiler generates: shaders that a cache
// holds from another revision compiled differently, so a changed revision
// makes the profile differ and the cache rebuild. Raised whenever the same
// guest shader compiles to a different module.
inline constexpr u8 CodeRevision = 1;

struct Profile {
    u32 supported_spirv = 0x00010600;
    // The device's subgroup size for stages without a required one.
    u32 subgroup_size = 64;
    u32 max_viewport_width = 0;
    u32 max_viewport_height = 0;
    // Bytes.
    u32 min_storage_buffer_alignment = 0;
    u32 max_shared_memory_size = 0;
    // Base-2 logarithm of the buffer cache's page size (device-address
    // lookups).
    u32 page_bits = 0;
    // FloatControl bits: the float-control support beyond 32-bit flush,
    // preserve and round to zero.
    u16 float_controls = 0;

    bool support_int8 = false;
    bool support_int16 = false;
    bool support_int64 = false;
    // Without it the passes lower 64-bit floats to 32 bits.
    bool support_float64 = false;
    bool support_fp32_denorm_preserve = false;
    bool support_fp32_denorm_flush = false;
    bool support_fp32_round_to_zero = false;
    bool support_float_atomic_add = false;
    bool supports_buffer_fp32_atomic_min_max = false;
    bool supports_image_fp32_atomic_min_max = false;
    bool supports_buffer_int64_atomics = false;
    bool supports_shared_int64_atomics = false;
    // Per-level access of storage images; without it mip levels become
    // views (MipStorage).
    bool supports_image_load_store_lod = false;
    bool supports_robust_buffer_access = false;
    bool supports_workgroup_explicit_memory_layout = false;
    bool supports_fragment_shader_barycentric = false;
    // The AMD extension that reads a fragment input's per-vertex values.
    bool supports_amd_shader_explicit_vertex_parameter = false;
    bool supports_native_cube_calc = false;
    bool supports_trinary_minmax = false;
    bool supports_direct_memory_access = false;
    // Works around drivers that interpolate integer inputs.
    bool interpolated_int_fix = false;
    bool needs_manual_interpolation = false;
    bool needs_lds_barriers = false;
    bool needs_buffer_offsets = false;
    bool lower_left_origin_mode = false;
    // Half-precision arithmetic (shaderFloat16).
    bool support_float16 = false;
    // Driver id 4: clip distances of vertex stages travel in an attribute.
    bool is_nvidia = false;
    bool supports_stencil_export = false;
    bool supports_shader_clock = false;
    // VK_AMD_gcn_shader: the cube face index instruction.
    bool supports_amd_gcn_shader = false;
    // Depth-compare samples answer (r, r, r, r) instead of (r, 0, 0, 0).
    bool lighting_test_dref = false;
    // Compute pipelines require 64-lane subgroups (subgroup size control):
    // a guest wave is a subgroup whatever subgroup_size says.
    bool supports_compute_wave64 = false;
    u8 code_revision = CodeRevision;
    std::array<u8, 1> _reserved{};

    [[nodiscard]] bool operator==(const Profile& other) const noexcept {
        return std::memcmp(this, &other, sizeof(Profile)) == 0;
    }
};
static_assert(sizeof(Profile) == 64);
static_assert(std::is_trivially_copyable_v<Profile>);

} // namespace Shader
