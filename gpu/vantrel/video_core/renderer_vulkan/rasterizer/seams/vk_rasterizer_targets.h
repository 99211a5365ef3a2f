// The render targets of a draw: the nine target slots (colour targets 0..7,
// then depth) filled from the guest's colour and depth registers, and the
// two-level memo of target keys that spares the texture cache's lookup for
// repeated and alternating targets. Only the recording thread touches it.
#pragma once

#include <array>
#include <cstring>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

class RasterizerTextureCache;

// The extents of the depth and colour register groups and the offsets read
// inside a colour group, in dwords.
namespace TargetRegs {
inline constexpr u32 kDepthGroupDwords = 8; // DB_Z_INFO .. DB_DEPTH_SLICE
inline constexpr u32 kColorGroupDwords = 15;
inline constexpr u32 kColorInfoOffset = 4;
inline constexpr u32 kColorCmaskOffset = 7;
} // namespace TargetRegs

// Zero-filled; a colour key fills 68 bytes, a depth key 56.
struct TargetKey {
    std::array<u64, 32> words{};
    bool Same(const TargetKey& other, u32 size) const { return std::memcmp(words.data(), other.words.data(), size) == 0; }
};
static_assert(sizeof(TargetKey) == 256);

inline constexpr u32 kColorKeySize = 68;
inline constexpr u32 kDepthKeySize = 56;
inline constexpr u64 kInvalidGeneration = ~u64{0};

// FNV-1a over the key's whole 64-bit words, with a shift step that folds the
// high bits into the low ones the table index takes.
u64 HashTargetKey(const TargetKey& key, u32 size);
void BuildColorKey(const AmdGpu::Regs& regs, u32 target, AmdGpu::CbDbExtent extent, TargetKey& key);
void BuildDepthKey(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent extent, TargetKey& key);

// The image requests of colour target n and of the depth target (`write`:
// the image at the write bases rather than the read bases).
VideoCore::TextureCache::ImageDesc ColorTargetDesc(const AmdGpu::Regs& regs, u32 target, AmdGpu::CbDbExtent extent);
VideoCore::TextureCache::ImageDesc DepthTargetDesc(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent extent, bool write);

struct TargetKeyRecord {
    TargetKey key;
    u32 size = 0;
    u64 generation = kInvalidGeneration;
    Common::SlotId id{};
};

struct TargetLookupEntry {
    TargetKey key;
    u32 size = 0;
    u64 generation = kInvalidGeneration;
    Common::SlotId id{};
    VideoCore::TextureCache::ImageDesc desc{};
};

struct TargetSlot {
    Common::SlotId id{};
    VideoCore::TextureCache::ImageDesc desc{};
};

// What a draw's pipeline tells the target preparation and the pass begin.
struct PipelineTargets {
    u32 color_mask = 0; // bit n: colour target n is written
    u8 samples = 1;
    std::array<u8, 8> target_samples{1, 1, 1, 1, 1, 1, 1, 1};
    bool motion = false;
    // The vertex and pixel shaders' program hashes.
    u64 vs_hash = 0;
    u64 ps_hash = 0;
    // The colour write mask of each attachment (bits 0-3: R, G, B, A).
    std::array<u32, 8> write_masks{0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
};

// The layout of a depth target during a pass.
vk::ImageLayout DepthLayout(bool has_stencil, bool stencil_enabled, bool writable);

// The bit length of a colour-target mask: the highest set bit plus one.
inline u32 MaskLength(u32 mask) { return mask == 0 ? 0 : 32 - static_cast<u32>(__builtin_clz(mask)); }

class RenderTargets {
public:
    static constexpr u32 kDepthSlot = 8;
    static constexpr u32 kTableSize = 64;
    // Texture bindings can add 64 images beside the nine targets and their
    // nine replacements.
    static constexpr u32 kMaxBoundImages = 64 + 9 + 9;
    // Bit of runtime_disabled_optimizations that bypasses the memo.
    static constexpr u64 kDisableTargetMemoBit = u64{1} << 10;

    // Binding marks of an image for the current draw.
    static constexpr u32 kMarkSampled = 1u << 0;
    static constexpr u32 kMarkTarget = 1u << 1;
    static constexpr u32 kMarkRebind = 1u << 2;
    static constexpr u32 kMarkStorage = 1u << 3;

    // Fills the slots of the draw; `tick` stamps images found in the memo.
    void Prepare(const AmdGpu::Regs& regs, const AmdGpu::RenderTargetExtents& extents, const PipelineTargets& pipeline,
                 RasterizerTextureCache& cache, u64 tick);

    // Appends to bound_images; false (nothing appended) when full.
    bool Bind(Common::SlotId id) {
        if (num_bound_images >= kMaxBoundImages) {
            return false;
        }
        bound_images[num_bound_images++] = id;
        return true;
    }

    std::array<TargetSlot, 9> slots{};
    std::array<TargetKeyRecord, 9> records{};
    std::array<TargetLookupEntry, kTableSize> table{};
    std::array<Common::SlotId, kMaxBoundImages> bound_images{};
    u32 num_bound_images = 0;
    u64 find_calls = 0;

private:
    // One target through the two memo levels, else the texture cache.
    void Resolve(u32 slot, const TargetKey& key, u32 size, bool use_memo, RasterizerTextureCache& cache, u64 tick,
                 const auto& make_desc);
};

} // namespace Vulkan
