// The resources a shader binds, as the resource discovery records them: where
// each descriptor dword comes from (a dword index into the flattened
// user-data buffer, or a value known at compile time) and how the shader uses
// it. These records are part of the raw head of Info that the shader cache
// stores, so their layouts are a file format.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

// A sharp_dw entry for a descriptor dword whose source is not known.
inline constexpr u16 UnknownSharpDword = 0xFFFF;

// SPIR-V binding names: "ssbo_{}", "srt_flatbuf", "bda_pagetable",
// "fault_buffer", "gds_buffer", "ssbo_shmem", "clip_planes".
enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

enum class BufferSharpFixup : u8 {
    None = 0,
    // fixup_value is ORed into descriptor dword 1 (a stride the shader sets).
    StridePatch = 1,
    // The base address is relative to the shader code.
    InlineConstantBuffer = 2,
};

struct BufferResource {
    std::array<u32, 4> inline_sharp{};
    std::array<u16, 4> sharp_dw{};
    u8 sharp_mask = 0;
    u8 _pad0[3]{};
    // The IR types the shader reads or writes the buffer with.
    IR::Type used_types = IR::Type::Void;
    BufferType buffer_type = BufferType::Guest;
    bool is_written = false;
    bool is_formatted = false;
    BufferSharpFixup sharp_fixup = BufferSharpFixup::None;
    u32 fixup_value = 0;

    // The descriptor as the shader sees it now; the null buffer when a dword
    // is unknown or out of the flattened buffer, or when the dwords are not a
    // buffer descriptor.
    [[nodiscard]] AmdGpu::Buffer GetSharp(const Info& info) const;

    [[nodiscard]] bool IsSameBinding(const BufferResource& other) const noexcept;
    // Folds the uses of `other`, the same binding, into this one.
    void Merge(const BufferResource& other) noexcept;
};
static_assert(sizeof(BufferResource) == 40);
static_assert(std::is_trivially_copyable_v<BufferResource>);
static_assert(offsetof(BufferResource, used_types) == 28 && offsetof(BufferResource, buffer_type) == 32 &&
              offsetof(BufferResource, sharp_fixup) == 35 && offsetof(BufferResource, fixup_value) == 36);

enum class MipStorage : u16 {
    None = 0,
    // The level is computed at run time: one view per level of the descriptor.
    Dynamic = 1,
    // One view of level base + mip_level.
    Fixed = 2,
};

enum class ImageSharpPatch : u8 {
    None = 0,
    // A cube map the shader accesses as a 2D array of six layers per face set.
    CubeAs2DArray = 3,
};

struct ImageResource {
    std::array<u32, 8> inline_sharp{};
    std::array<u16, 8> sharp_dw{};
    u8 sharp_mask = 0;
    u8 _pad0[3]{};
    bool is_depth = false;
    bool is_atomic = false;
    bool is_array = false;
    bool is_written = false;
    // A 4-dword descriptor.
    bool is_r128 = false;
    // Set for reads, dimension queries, writes and atomics, and for sampling
    // whose texture-instruction flags have bit 5 or 10 set; read by the
    // texture binding.
    bool is_texel_access = false;
    u8 mip_level = 0;
    u8 _pad1 = 0;
    MipStorage mip_storage = MipStorage::None;
    ImageSharpPatch sharp_patch = ImageSharpPatch::None;
    u8 _pad2 = 0;

    // The descriptor as the shader sees it now; the null image (or the
    // depth null image) when a dword is unknown or out of the flattened
    // buffer, or the dwords are not an image of the right kind.
    [[nodiscard]] AmdGpu::Image GetSharp(const Info& info) const;

    [[nodiscard]] bool IsSameBinding(const ImageResource& other) const noexcept;
    void Merge(const ImageResource& other) noexcept;
};
static_assert(sizeof(ImageResource) == 64);
static_assert(std::is_trivially_copyable_v<ImageResource>);
static_assert(offsetof(ImageResource, sharp_mask) == 48 && offsetof(ImageResource, is_depth) == 52 &&
              offsetof(ImageResource, is_texel_access) == 57 && offsetof(ImageResource, mip_level) == 58 &&
              offsetof(ImageResource, mip_storage) == 60 && offsetof(ImageResource, sharp_patch) == 62);

// Rewrites of sampler dword 0 applied when the shader is specialised.
enum class SamplerSharpPatch : u8 {
    None = 0,
    // Clear bits 9-11 when bits 12-19 of the dword at aux_sharp_dw are 0.
    DisableAnisoAtLevel0 = 4,
    // Clear bits 0-8.
    ClampToWrap = 5,
    // Clear bits 0-8, then add 18.
    ClampToLastTexel = 6,
    // Clear bits 9-11 and 16-18.
    ClearAniso = 7,
};

struct SamplerResource {
    std::array<u32, 4> inline_sharp{};
    std::array<u16, 4> sharp_dw{};
    u8 sharp_mask = 0;
    u8 _pad0[3]{};
    SamplerSharpPatch sharp_patch = SamplerSharpPatch::None;
    u8 _pad1 = 0;
    u16 aux_sharp_dw = UnknownSharpDword;
    bool is_depth = false;
    u8 _pad2[3]{};

    [[nodiscard]] bool IsSameBinding(const SamplerResource& other) const noexcept;
};
static_assert(sizeof(SamplerResource) == 36);
static_assert(std::is_trivially_copyable_v<SamplerResource>);
static_assert(offsetof(SamplerResource, sharp_patch) == 28 && offsetof(SamplerResource, aux_sharp_dw) == 30 &&
              offsetof(SamplerResource, is_depth) == 32);

// A fixed-capacity list laid out as its slots followed by a u64 count, so
// that it can be stored raw. Adding past the capacity is a failed check: a
// shader with more resources than the host binds fails its compile.
template <typename T, std::size_t N>
class ResourceList {
public:
    static constexpr std::size_t Capacity = N;

    T& push_back(const T& value) {
        ASSERT_MSG(count < N, "Resource list full at {} entries", N);
        slots[count] = value;
        return slots[count++];
    }
    void clear() noexcept { count = 0; }

    [[nodiscard]] std::size_t size() const noexcept { return count; }
    [[nodiscard]] bool empty() const noexcept { return count == 0; }
    // False for a count read raw from outside that exceeds the capacity.
    [[nodiscard]] bool IsValid() const noexcept { return count <= N; }

    [[nodiscard]] T& operator[](std::size_t index) {
        ASSERT(index < count);
        return slots[index];
    }
    [[nodiscard]] const T& operator[](std::size_t index) const {
        ASSERT(index < count);
        return slots[index];
    }
    [[nodiscard]] T* begin() noexcept { return slots.data(); }
    [[nodiscard]] T* end() noexcept { return slots.data() + Used(); }
    [[nodiscard]] const T* begin() const noexcept { return slots.data(); }
    [[nodiscard]] const T* end() const noexcept { return slots.data() + Used(); }

private:
    // Iteration never runs past the slots, whatever the count says.
    [[nodiscard]] std::size_t Used() const noexcept { return count <= N ? count : N; }

    std::array<T, N> slots{};
    u64 count = 0;
};

} // namespace Shader
