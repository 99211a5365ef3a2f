// The two caches of texture binding and its per-call lists. The cached
// image descriptor entries map a T# with the resource's variant to the
// description built from it and, while the texture cache's generation
// holds, to the image found for it. The texture sets keep the complete
// result of binding a stage of plain sampled textures, keyed by the stage's
// prepared image keys, so a later draw with the same keys replays it.
#pragma once

#include <array>
#include <cstring>
#include <memory>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using ImageDesc = VideoCore::TextureCache::ImageDesc;

struct CachedImageEntry {
    static constexpr u64 kNoGeneration = ~u64{0};
    AmdGpu::Image tsharp{};
    u32 variant = 0;
    ImageDesc built{};
    u64 generation = kNoGeneration;
    Common::SlotId slot{};
    ImageDesc found{};
    u64 last_call = ~u64{0};
    u64 stamp = 0;
    VideoCore::TextureCache::ViewMemo memo{};
};

// 2048 sets of two ways chosen by the low 11 bits of the image key, and an
// overflow pool for victims that the current call already bound.
class ImageDescCache {
public:
    static constexpr u32 kSets = 2048;
    static constexpr u32 kOverflow = 64;

    // Empties the overflow pool: every binding call that walks the images.
    void BeginCall() { overflow_used = 0; }
    // The entry of the T# and resource (never null); `call` is the current
    // call counter, `rebuild` rebuilds even an entry that holds the T#.
    CachedImageEntry& Find(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource, u64 key, u64 call,
                           bool rebuild);
    u32 OverflowUsed() const { return overflow_used; }
    // Find without its side effects, for a hit only: the way that holds the
    // T# and variant, or null. Stamp gives it the stamp Find would.
    CachedImageEntry* Peek(const AmdGpu::Image& tsharp, u32 variant, u64 key) {
        for (CachedImageEntry& way : sets[key & (kSets - 1)]) {
            if (way.stamp != 0 && way.variant == variant && std::memcmp(&way.tsharp, &tsharp, sizeof(tsharp)) == 0) {
                return &way;
            }
        }
        return nullptr;
    }
    void Stamp(CachedImageEntry& entry) { entry.stamp = ++stamps; }
    static u32 Variant(const Shader::ImageResource& resource) {
        return u32{resource.is_written} | u32{resource.is_depth} << 1 | u32{resource.is_array} << 2 |
               u32{resource.is_texel_access} << 3;
    }

private:
    std::array<std::array<CachedImageEntry, 2>, kSets> sets{};
    std::array<CachedImageEntry, kOverflow> overflow{};
    u32 overflow_used = 0;
    u64 stamps = 0;
};

struct Rasterizer::TextureSet {
    static constexpr u32 kMaxImages = 16;
    static constexpr u64 kNoGeneration = ~u64{0};
    struct Binding {
        u32 slot = ~0u; // all ones: null image
        u64 view = 0;
        u64 backing = 0;
        VideoCore::SubresourceRange range{};
        u8 proxy = 0;
    };
    u64 key = 0;
    const Shader::Info* info = nullptr;
    u64 generation = kNoGeneration;
    u64 scene_generation = 0;
    u32 count = 0;
    std::array<u64, kMaxImages> image_keys{};
    std::array<Binding, kMaxImages> bindings{};
};

// Everything texture binding keeps beside the rasterizer's per-draw lists.
struct TextureBindState {
    static constexpr u32 kSets = 32768;
    struct Binding {
        Common::SlotId id{};
        const ImageDesc* desc = nullptr;
        CachedImageEntry* entry = nullptr;
        u32 resource = 0;
        bool proxy_eligible = false;
    };

    ImageDescCache entries;
    std::array<Rasterizer::TextureSet, kSets> sets{};
    u64 calls = 0;
    // The lists of one call.
    std::array<ImageDesc, kMaxImageDescs> descs{};
    u32 num_descs = 0;
    std::array<Binding, kMaxImageBindings> bindings{};
    u32 num_bindings = 0;
    // The call's tick, and whether its bindings wait unmarked to be marked
    // and resolved one image at a time.
    u64 tick = 0;
    bool fused = false;
    // The bindings handed to the texture cache in one run while marking
    // waits (each binding's image and view memo), and its answers.
    std::array<RasterizerTextureCache::SampledRequest, kMaxImageBindings> requests{};
    std::array<RasterizerTextureCache::SampledView, kMaxImageBindings> sampled{};
    // What a call records into its texture set.
    std::array<Rasterizer::TextureSet::Binding, Rasterizer::TextureSet::kMaxImages> recorded{};

    // Appends a binding that waits unmarked.
    void Push(const Binding& binding) {
        requests[num_bindings] = {binding.id, binding.entry ? &binding.entry->memo : nullptr};
        bindings[num_bindings++] = binding;
    }

    ImageDesc& NewDesc(const ImageDesc& from) {
        ImageDesc& desc = descs[num_descs++];
        desc = from;
        return desc;
    }
};

// The set slot of a key: only odd slots are used.
inline u32 TextureSetSlot(u64 key) {
    return static_cast<u32>((key & 0x7FFF) | 1);
}

} // namespace Vulkan
