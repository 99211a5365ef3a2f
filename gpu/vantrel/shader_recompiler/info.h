// Everything the recompiler learns about one guest shader and the renderer
// needs to bind it. The head, InfoPersistent, is trivially copyable and is
// written byte for byte into the shader cache on disk: its layout is a file
// format, pinned by the assertions below.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

inline constexpr std::size_t NumBuffers = 40;
inline constexpr std::size_t NumImages = 64;
inline constexpr std::size_t NumSamplers = 16;
inline constexpr std::size_t NumFMasks = 8;

// tess_consts_ptr_base when the descriptor lies in the user data itself.
inline constexpr u32 TessConstsInUserData = 104;

struct InfoPersistent {
    ResourceList<BufferResource, NumBuffers> buffers;
    ResourceList<ImageResource, NumImages> images;
    ResourceList<SamplerResource, NumSamplers> samplers;
    // Flattened-buffer dword indices of the fmask descriptors that image
    // dimension queries read; each location once.
    ResourceList<u16, NumFMasks> fmasks;
    // Bit r: user-data register r is read.
    u32 ud_mask = 0;
    // User-data register holding the fetch subroutine's address.
    u32 fetch_shader_sgpr = 0;
    // Bytes of shared memory the passes append after the shader's own.
    u32 extra_shared_mem = 0;
    u32 _pad0 = 0;
    u64 pgm_hash = 0;
    u32 tess_consts_dw = 0xFFFFFFFF;
    u32 tess_consts_ptr_base = TessConstsInUserData;
    HwStage stage = HwStage::Fragment;
    SwStage l_stage = SwStage::Fragment;
    // Bit i: render target i is exported.
    u8 mrt_mask = 0;
    bool has_fetch_shader = false;
    bool has_bitwise_xor = false;
    bool uses_dma = false;
    u32 _pad1 = 0;

    // The head as read raw from the shader cache; nothing when the bytes are
    // not one head or hold a list count or a stage out of range (the entry is
    // then dropped and the shader compiled again).
    [[nodiscard]] static std::optional<InfoPersistent> FromBytes(std::span<const std::byte> bytes);
    [[nodiscard]] bool IsValid() const noexcept;
};
static_assert(std::is_trivially_copyable_v<InfoPersistent>);
static_assert(std::is_standard_layout_v<InfoPersistent>);
static_assert(sizeof(InfoPersistent) == 6368);
static_assert(offsetof(InfoPersistent, buffers) == 0 && offsetof(InfoPersistent, images) == 1608 &&
              offsetof(InfoPersistent, samplers) == 5712 && offsetof(InfoPersistent, fmasks) == 6296);
static_assert(offsetof(InfoPersistent, ud_mask) == 6320 && offsetof(InfoPersistent, fetch_shader_sgpr) == 6324 &&
              offsetof(InfoPersistent, extra_shared_mem) == 6328 && offsetof(InfoPersistent, pgm_hash) == 6336);
static_assert(offsetof(InfoPersistent, tess_consts_dw) == 6344 &&
              offsetof(InfoPersistent, tess_consts_ptr_base) == 6348 && offsetof(InfoPersistent, stage) == 6352 &&
              offsetof(InfoPersistent, l_stage) == 6356 && offsetof(InfoPersistent, mrt_mask) == 6360 &&
              offsetof(InfoPersistent, uses_dma) == 6363);

// The generated resource-table walker: it copies the user data and the
// dwords it gathers into the flattened buffer.
struct PersistentSrtInfo {
    using Walker = void (*)(const u32* user_data, u32* flattened);
    Walker walker_func = nullptr;
    // Bytes of generated code.
    u64 walker_func_size = 0;
    u32 flattened_bufsize_dw = 16;
    u32 _pad = 0;
};
static_assert(sizeof(PersistentSrtInfo) == 24);

// Where the copy shader stores one output-ring dword.
struct CopyShaderAttr {
    IR::Attribute attribute;
    u32 component;
};

// How the front end's interpolation instructions read a parameter.
enum class FsInputKind : u8 {
    None = 0,
    // Computed from the per-vertex values.
    Interpolated = 3,
    // One vertex's value.
    Flat = 4,
};

// Stands in for one Info's user data while a recorded draw is replayed on
// another thread.
struct UserDataSnapshot {
    const struct Info* info = nullptr;
    const u32* user_data = nullptr;
    u64 user_data_count = 0;
    const u32* flattened = nullptr;
    u64 flattened_count = 0;
    u64 code_base = 0;
};

inline constexpr std::size_t NumAttributeMasks = static_cast<std::size_t>(IR::Attribute::IsHelperInvocation) + 1;
inline constexpr u32 NumUdSnapshots = 6;

struct Info : InfoPersistent {
    Info() = default;
    Info(HwStage stage_, SwStage l_stage_, u64 pgm_hash_, u64 pgm_base_, std::span<const u32> user_data_);

    // The shader's user-data registers.
    std::span<const u32> user_data;
    // The user data followed by the dwords the resource walker gathers.
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info;
    // Per attribute: the components read and written.
    std::array<u8, NumAttributeMasks> loads{};
    std::array<u8, NumAttributeMasks> stores{};
    // Bit 0: immediate-offset, bit 1: dynamic-offset constant reads.
    u32 readconst_types = 0;
    // Geometry shaders: output-ring offset -> what is stored there.
    std::map<u32, CopyShaderAttr> copy_shader_attrs;
    u32 copy_shader_num_params = 0;
    u32 copy_shader_stride = 0;
    u32 copy_shader_dwords_per_vertex = 0;
    // Bit (p - 6) / 4 for each generic patch value p read or written.
    u32 patch_mask = 0;
    // Guest address of the shader code.
    u64 pgm_base = 0;

    bool has_image_write = false;
    bool has_discard = false;
    bool has_image_gather = false;
    bool has_image_query = false;
    bool has_readconst = false;
    bool uses_buffer_atomic_float_min_max = false;
    bool uses_image_atomic_float_min_max = false;
    bool uses_lane_id = false;
    bool uses_shader_clock = false;
    bool uses_quad_broadcast = false;
    bool uses_shuffle = false;
    bool uses_group_ballot = false;
    bool uses_group_vote = false;
    IR::Type shared_types = IR::Type::Void;
    bool uses_fp16 = false;
    bool uses_fp64 = false;
    bool uses_pack_double = false;
    bool uses_pack_10_11_11 = false;
    bool uses_unpack_10_11_11 = false;
    bool uses_buffer_int64_atomics = false;
    bool uses_shared_int64_atomics = false;
    bool writes_outer_tess_factors = false;
    bool writes_inner_tess_factors = false;

    bool translation_failed = false;
    // Per Param0 to Param31: the kind in the first byte.
    std::array<std::array<FsInputKind, 2>, 32> fs_input_kinds{};
    // Per fragment interpolant: the qualifier (1 smooth, 2 no perspective,
    // 3 per-vertex, 4 flat) and the sampling (0 centre, 5 centroid, other
    // values per sample).
    std::array<std::array<u8, 2>, 32> fs_interpolation{};
    // Output parameters of a geometry shader.
    u32 num_gs_outputs = 0;

    // Snapshots of the calling thread; only the first num_ud_snapshots count.
    static thread_local std::array<UserDataSnapshot, NumUdSnapshots> ud_snapshots;
    static thread_local u32 num_ud_snapshots;

    // The flattened buffer and code base the descriptors are read from: the
    // calling thread's snapshot of this Info when there is one, else its own.
    struct SharpSource {
        std::span<const u32> flattened;
        u64 code_base;
    };
    [[nodiscard]] SharpSource GetSharpSource() const noexcept;

    // Sizes the flattened buffer, copies the user data to its head and runs
    // the walker to fill the rest. Guest tables are read: callers run it
    // inside the runtime's fault recovery.
    void RefreshFlatBuf();
    // The same inside a fault-recovery point of its own: false when a table
    // could not be read.
    [[nodiscard]] bool RefreshFlatBufGuarded();
};

// The number of colour targets a fragment shader's mask needs: its highest
// set bit + 1, 0 for none.
[[nodiscard]] constexpr u32 NumColorTargets(u8 mrt_mask) noexcept {
    u32 count = 0;
    for (u32 i = 0; i < 8; ++i) {
        count = (mrt_mask >> i) & 1 ? i + 1 : count;
    }
    return count;
}

} // namespace Shader
