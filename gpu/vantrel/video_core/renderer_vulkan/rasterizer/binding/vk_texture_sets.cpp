// The cached image descriptor entries and the texture sets of texture
// binding: lookups, victims, validation and replay.
#include <cstring>

#include <xxhash.h>

#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_texture_sets.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

// When set, Find skips its lookup and builds the description anew on every call.
constexpr u64 kToggleEntryRebuild = u64{1} << 5;
constexpr u64 kToggleTextureSets = u64{1} << 45;
// When set, bindings without a proxy skip the HasProxy question, while a set that holds a proxy
// binding fails validation and is never replayed.
constexpr u64 kToggleSceneCheck = u64{1} << 48;

vk::ImageView ViewHandle(u64 handle) {
    return vk::ImageView{reinterpret_cast<VkImageView>(handle)};
}

} // namespace

CachedImageEntry& ImageDescCache::Find(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource, u64 key,
                                       u64 call, bool rebuild) {
    const u32 variant = Variant(resource);
    std::array<CachedImageEntry, 2>& ways = sets[key & (kSets - 1)];
    if (!rebuild) {
        if (CachedImageEntry* way = Peek(tsharp, variant, key)) {
            Stamp(*way);
            return *way;
        }
    }
    // Counting up before use keeps stamp 0 for ways never filled. Peek ignores those, and the
    // comparison below picks them first; on a tie way 0 is taken.
    ++stamps;
    // The older way, unless this call bound it: its bindings point into it.
    CachedImageEntry* victim = ways[1].stamp < ways[0].stamp ? &ways[1] : &ways[0];
    // Both ways may belong to the current call. The victim is then null and the entry comes from
    // the overflow pool, which Peek does not search, so a later lookup will not find it there.
    if (victim->last_call == call) {
        CachedImageEntry* other = victim == &ways[0] ? &ways[1] : &ways[0];
        victim = other->last_call == call ? nullptr : other;
    }
    if (!victim) {
        // A call binds at most 64 images, one entry each: the pool suffices.
        victim = &overflow[overflow_used < kOverflow ? overflow_used++ : kOverflow - 1];
    }
    victim->stamp = stamps;
    victim->tsharp = tsharp;
    victim->variant = variant;
    victim->built.info = VideoCore::ImageInfo(tsharp, resource);
    victim->built.view_info = VideoCore::ImageViewInfo(tsharp, resource);
    victim->built.type =
        resource.is_written ? VideoCore::TextureCache::BindingType::Storage : VideoCore::TextureCache::BindingType::Texture;
    victim->built.texel_addressed = resource.is_texel_access;
    // The image and view memo found for the previous T# must not be taken for the new one, so the
    // generation is made invalid and both are cleared.
    victim->generation = CachedImageEntry::kNoGeneration;
    victim->slot = {};
    victim->memo = {};
    return *victim;
}

// Deleting needs the complete type, which vk_texture_sets.h provides here.
void Rasterizer::TextureBindStateDeleter::operator()(TextureBindState* state) const {
    delete state;
}

// The state is allocated on first use, and the feedback-loop support is read at the same moment.
// Code that relies on feedback_layout has to come after a first call.
TextureBindState& Rasterizer::TextureState() {
    if (!texture_state) {
        texture_state.reset(new TextureBindState());
        feedback_layout = instance.IsAttachmentFeedbackLoopSupported();
    }
    return *texture_state;
}

// Passing the call counter lets Find spare the ways that the current call has already bound.
CachedImageEntry& Rasterizer::CachedImageDescEntry(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource,
                                                   u64 key) {
    TextureBindState& state = TextureState();
    return state.entries.Find(tsharp, resource, key, state.calls,
                              (runtime_disabled_optimizations & kToggleEntryRebuild) != 0);
}

// True means the whole stage was replayed into image_infos. False with a null `set` means the
// stage cannot use sets; false with `set` filled hands back the slot this stage maps to, marked
// invalid until a complete result is recorded.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage, u32, bool& flush_needed,
                                     TextureSet*& set) {
    set = nullptr;
    const u32 count = static_cast<u32>(info.images.size());
    if (count == 0 || count > TextureSet::kMaxImages || !stage || !stage->image_hashes || stage->image_count < count ||
        (runtime_disabled_optimizations & kToggleTextureSets) || FrameCapture::state != 0) {
        return false;
    }
    // One written image or one with mip storage rules out the whole stage, since the replay below
    // only prepares images for shader reads.
    for (const Shader::ImageResource& resource : info.images) {
        if (resource.is_written || resource.mip_storage != Shader::MipStorage::None) {
            return false;
        }
    }
    TextureBindState& state = TextureState();
    const std::size_t key_bytes = count * sizeof(u64);
    // Seeding with the address of `info` keeps stages apart that bind the same images.
    const u64 key = XXH3_64bits_withSeed(stage->image_hashes, key_bytes, reinterpret_cast<u64>(&info));
    TextureSet& entry = state.sets[TextureSetSlot(key)];
    set = &entry;

    const u64 generation = texture_cache->ImageGeneration();
    // Claims the slot for the new key at once but leaves count 0 and no valid generation, so a
    // lookup before the bindings are recorded misses again.
    const auto miss = [&](u64& reason) {
        ++pass_counters.set_misses;
        ++reason;
        entry.key = key | 1;
        entry.info = &info;
        entry.count = 0;
        entry.generation = TextureSet::kNoGeneration;
        std::memcpy(entry.image_keys.data(), stage->image_hashes, key_bytes);
        return false;
    };
    PassCounters& c = pass_counters;
    // Slots are always odd, so the lowest key bit is dropped: keys 6 and 7 share slot 7 and both
    // compare as 7. The set bit also keeps an unused set, whose key is 0, from matching.
    if (entry.key != (key | 1)) {
        return miss(c.set_miss_key);
    }
    if (entry.info != &info || entry.count != count || entry.generation != generation) {
        return miss(entry.generation != generation ? c.set_miss_generation : c.set_miss_other);
    }
    // The full image keys are compared because different lists can share a hash or differ only in
    // the dropped bit.
    if (entry.scene_generation != scene_targets->generation ||
        std::memcmp(entry.image_keys.data(), stage->image_hashes, key_bytes) != 0) {
        return miss(c.set_miss_other);
    }

    const bool scene_check = !(runtime_disabled_optimizations & kToggleSceneCheck);
    // The images' flags and stamps may not show an invalidation under way.
    const bool pending = texture_cache->HasPendingInvalidations();
    constexpr u32 kStale = RenderTargets::kMarkTarget | RenderTargets::kMarkRebind;
    const bool upscaler = temporal_upscaler->fsr3_enabled;
    // Every binding is checked before the replay starts. A failure here leaves image_infos, the
    // layouts and the bound targets untouched, and the caller can bind the stage from the
    // beginning.
    for (u32 i = 0; i < count; ++i) {
        const TextureSet::Binding& binding = entry.bindings[i];
        if (binding.slot == ~0u) {
            continue;
        }
        const Common::SlotId id{binding.slot};
        bool valid = !pending && texture_cache->Replayable(id, binding.backing, kStale);
        if (valid && (binding.proxy || scene_check)) {
            // A proxy binding needs its proxy to be current for the recorded range. A plain
            // binding becomes invalid once its image has a proxy, because the recorded view would
            // bypass it.
            valid = binding.proxy ? scene_check && scene_targets->ProxyCurrent(id, binding.range)
                                  : !scene_targets->HasProxy(id);
        }
        if (!valid || (upscaler && temporal_upscaler->ReservesNativeInput(id))) {
            ++c.set_misses;
            ++c.set_miss_image;
            // Key and image keys still fit this stage, so dropping the generation alone is enough
            // to stop another replay.
            entry.generation = TextureSet::kNoGeneration;
            return false;
        }
    }

    ++c.set_hits;
    set = nullptr;
    const u64 tick = scheduler.CurrentTick();
    for (u32 i = 0; i < count; ++i) {
        const TextureSet::Binding& binding = entry.bindings[i];
        if (binding.slot == ~0u) {
            // A null image still takes an entry, which keeps image_infos in step with the stage's
            // image list.
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        const Common::SlotId id{binding.slot};
        const VideoCore::ImageInfo* image_info = texture_cache->MarkSampled(id, tick, RenderTargets::kMarkSampled);
        targets.Bind(id);
        if (binding.proxy) {
            // PrepareSample supplies the layout for the proxy, so this path makes no Transit call
            // and leaves flush_needed alone.
            image_infos.push_back({{}, ViewHandle(binding.view), scene_targets->PrepareSample(id, binding.range)});
            ++c.proxies_sampled;
            host_fetch |= image_info && image_info->num_samples > 1;
            continue;
        }
        const vk::ImageLayout layout = image_info && image_info->IsDepthStencil()
                                           ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                           : vk::ImageLayout::eShaderReadOnlyOptimal;
        // `|=` does not short-circuit: Transit runs for each image even when an earlier one
        // already asked for a flush.
        flush_needed |= texture_cache->Transit(id, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eShaderRead, binding.range);
        image_infos.push_back({{}, ViewHandle(binding.view), layout});
    }
    return true;
}

} // namespace Vulkan
