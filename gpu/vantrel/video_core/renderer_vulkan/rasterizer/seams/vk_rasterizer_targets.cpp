// Render-target preparation: target keys from the guest registers, their
// two-level memo, and the lookup of misses in the texture cache.
#include "common/logging/log.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using namespace TargetRegs;

// Picks the images a draw renders into and fills one slot per target. Prepare decides from the
// registers and the pipeline's mask which targets take part, packs the register values describing
// each into a key, and hands it to Resolve. Resolve compares the key with the slot's own last
// record, then with a 64-entry table shared by all slots, and only then builds a request for the
// texture cache. Both memo levels hold only while the cache's image generation stands still.
// Whichever path finds the image, it ends up bound, touched and marked as a target.
constexpr u64 kFnvOffset = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;

// Copies bytewise because fields land on offsets that need not suit their type; the depth key's
// 8-byte htile address starts at byte 44. Nothing checks the end, so the builders must stay within
// the key's 256 bytes.
void Put(TargetKey& key, u32& at, const void* bytes, u32 size) {
    std::memcpy(reinterpret_cast<u8*>(key.words.data()) + at, bytes, size);
    at += size;
}

} // namespace

u64 HashTargetKey(const TargetKey& key, u32 size) {
    u64 h = kFnvOffset;
    // The size is rounded up to whole words: 68 bytes give 9 words, 56 give 7. A colour key's last
    // word therefore includes bytes 68 to 71, which must stay zero for equal keys to hash alike.
    for (u32 i = 0; i < (size + 7) / 8; ++i) {
        h ^= key.words[i];
        h *= kFnvPrime;
        h ^= h >> 29;
    }
    return h;
}

void BuildColorKey(const AmdGpu::Regs& regs, u32 target, AmdGpu::CbDbExtent extent, TargetKey& key) {
    key = {};
    u32 at = 0;
    // The kind leads the key because colour and depth keys share one table.
    const u32 kind = 1;
    Put(key, at, &kind, 4);
    Put(key, at, &regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * target], kColorGroupDwords * 4);
    Put(key, at, &extent.raw, 4);
}

void BuildDepthKey(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent extent, TargetKey& key) {
    key = {};
    u32 at = 0;
    const u32 kind = 2;
    Put(key, at, &kind, 4);
    Put(key, at, &regs.reg_array[RegNumber(Reg::DB_Z_INFO)], kDepthGroupDwords * 4);
    Put(key, at, &regs.reg_array[RegNumber(Reg::DB_DEPTH_VIEW)], 4);
    Put(key, at, &regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)], 4);
    // The register counts in units of 256 bytes, so 0x1234 becomes 0x123400. Widening before the
    // shift keeps the top 8 bits.
    const u64 htile = u64{regs.reg_array[RegNumber(Reg::DB_HTILE_DATA_BASE)]} << 8;
    Put(key, at, &htile, 8);
    Put(key, at, &extent.raw, 4);
}

ImageDesc ColorTargetDesc(const AmdGpu::Regs& regs, u32 target, AmdGpu::CbDbExtent extent) {
    const auto& buffer = regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(target);
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo(buffer, extent);
    desc.view_info = VideoCore::ImageViewInfo(buffer);
    desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    desc.texel_addressed = true;
    return desc;
}

// BuildDepthKey does not record `write`, so requests that differ in it must not go through the
// same memo; Prepare always passes false.
ImageDesc DepthTargetDesc(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent extent, bool write) {
    const u32 depth_view = regs.reg_array[RegNumber(Reg::DB_DEPTH_VIEW)];
    // Bits 13 to 23 hold the last slice's index, hence the plus one: 0xA000 gives 5, so 6 slices.
    const u32 num_slices = ((depth_view >> 13) & 0x7FF) + 1;
    const u64 htile = u64{regs.reg_array[RegNumber(Reg::DB_HTILE_DATA_BASE)]} << 8;
    const auto& buffer = regs.Get<AmdGpu::Reg::DB_Z_INFO>();
    const auto& view = regs.Get<AmdGpu::Reg::DB_DEPTH_VIEW>();
    const auto& control = regs.Get<AmdGpu::Reg::DB_DEPTH_CONTROL>();
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo(buffer, num_slices, htile, extent, write);
    desc.view_info = VideoCore::ImageViewInfo(buffer, view, control);
    desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
    desc.texel_addressed = true;
    return desc;
}

void RenderTargets::Resolve(u32 slot, const TargetKey& key, u32 size, bool use_memo, RasterizerTextureCache& cache,
                            u64 tick, const auto& make_desc) {
    // Read before any lookup, so that a change made by FindImage itself shows up in the comparison
    // after it.
    const u64 generation = cache.ImageGeneration();
    TargetKeyRecord& record = records[slot];
    TargetSlot& target = slots[slot];
    Common::SlotId id{};
    const auto store = [&](auto& memo) {
        memo.key = key;
        memo.size = size;
        memo.generation = generation;
        memo.id = id;
    };
    if (use_memo && record.generation == generation && record.size == size && record.key.Same(key, size)) {
        // target.desc is not written here: it was set together with this record and still
        // describes the same key.
        id = record.id;
        cache.SetLastUse(id, tick);
    } else {
        // Each key has exactly one place, given by the low six bits of its hash; a colliding key
        // simply replaces the entry. The mask needs kTableSize to stay a power of two.
        TargetLookupEntry& entry = table[HashTargetKey(key, size) & (kTableSize - 1)];
        if (use_memo && entry.generation == generation && entry.size == size && entry.key.Same(key, size)) {
            id = entry.id;
            target.desc = entry.desc;
            store(record);
            cache.SetLastUse(id, tick);
        } else {
            target.desc = make_desc();
            ++find_calls;
            id = cache.FindImage(target.desc, false);
            if (cache.ImageGeneration() == generation) {
                store(entry);
                entry.desc = target.desc;
                store(record);
            } else {
                // The image found still serves this draw but is not remembered. target.desc has
                // just been overwritten, so the slot's older record must not match again.
                record.generation = kInvalidGeneration;
            }
        }
    }
    Bind(id);
    target.id = id;
    cache.TouchImage(id);
    // The mark is added to those already set, so an image that is also sampled keeps that mark.
    cache.SetBindingMarks(id, cache.BindingMarks(id) | kMarkTarget);
}

// Colour slots from MaskLength(color_mask) upward are not touched and keep what an earlier draw
// left there.
void RenderTargets::Prepare(const AmdGpu::Regs& regs, const AmdGpu::RenderTargetExtents& extents,
                            const PipelineTargets& pipeline, RasterizerTextureCache& cache, u64 tick) {
    const bool use_memo = (runtime_disabled_optimizations & kDisableTargetMemoBit) == 0;
    const u32 color_control = regs.reg_array[RegNumber(Reg::CB_COLOR_CONTROL)];
    if ((color_control >> 3) & 1) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    const u32 mode = (color_control >> 4) & 7;
    const u32 target_mask = regs.reg_array[RegNumber(Reg::CB_TARGET_MASK)];
    TargetKey key;
    for (u32 n = 0; n < MaskLength(pipeline.color_mask) && n < 8; ++n) {
        const u32 base = regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n];
        const u32 info = regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n + kColorInfoOffset];
        // One zero is enough to drop a target: the mode, the base address, its four bits in the
        // target mask, the format field or its pipeline bit. With a target mask of 0xF0F, target 1
        // is dropped.
        const bool takes_part = mode != 0 && base != 0 && ((target_mask >> (4 * n)) & 0xF) != 0 &&
                                ((info >> 2) & 0x1F) != 0 && ((pipeline.color_mask >> n) & 1) != 0;
        if (!takes_part) {
            // Only the id is cleared. The record and its desc stay paired, so the same target can
            // hit the first level when it returns.
            slots[n].id = {};
            continue;
        }
        BuildColorKey(regs, n, extents.color[n], key);
        Resolve(n, key, kColorKeySize, use_memo, cache, tick, [&] { return ColorTargetDesc(regs, n, extents.color[n]); });
    }

    if (!GetEffectiveDepthStencilState(regs).used) {
        slots[kDepthSlot].id = {};
        return;
    }
    BuildDepthKey(regs, extents.depth, key);
    Resolve(kDepthSlot, key, kDepthKeySize, use_memo, cache, tick,
            [&] { return DepthTargetDesc(regs, extents.depth, false); });
}

} // namespace Vulkan
