// The cache's samplers: one per key, a least-recently-used list by
// garbage-collection tick, and eviction once their number nears the
// device's limit.
#include <mutex>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border, bool compare,
                                     float lod_bias) {
    // The colour is read here, outside the lock, since it is part of the key.
    BorderColorValue color{};
    const BorderColorValue* custom = nullptr;
    if (sampler.border_color_type == static_cast<u32>(AmdGpu::BorderColor::Custom) &&
        instance.IsCustomBorderColorSupported()) {
        color = ReadBorderColor(border, sampler.border_color_ptr);
        custom = &color;
    }
    const u64 key = SamplerKey(sampler, compare, lod_bias, custom);
    std::scoped_lock lock{sampler_mutex};
    auto it = samplers.find(key);
    if (it == samplers.end()) {
        it = samplers.try_emplace(key, instance, sampler, border, compare, lod_bias, custom).first;
        it.value().lru_id = sampler_lru_cache.Insert(key, gc_tick);
        return it->second.Handle();
    }
    const u64 lru_id = it->second.lru_id;
    if (sampler_lru_cache.ItemTick(lru_id) < gc_tick) {
        sampler_lru_cache.Touch(lru_id, gc_tick);
    }
    return it->second.Handle();
}

std::size_t TextureCache::NumSamplers() {
    std::scoped_lock lock{sampler_mutex};
    return samplers.size();
}

void TextureCache::EvictSamplers(u32 budget, u64 age) {
    const u64 threshold = gc_tick >= age ? gc_tick - age : 0;
    const auto* item = sampler_lru_cache.First();
    while (item && item->tick <= threshold && budget > 0) {
        const auto* next = item->next;
        --budget;
        const auto it = samplers.find(item->obj);
        const u64 lru_id = it->second.lru_id;
        // Command buffers of this tick may still use it.
        scheduler.DeferOperation([handle = it.value().Release()]() mutable { handle.reset(); });
        samplers.erase(it);
        sampler_lru_cache.Free(lru_id);
        item = next;
    }
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{sampler_mutex};
    const u64 n = samplers.size();
    if (n < sampler_levels.trigger) {
        return;
    }
    if (n >= sampler_levels.pressure) {
        EvictSamplers(20, 80);
    } else {
        EvictSamplers(10, 16);
    }
    if (n >= sampler_levels.critical) {
        EvictSamplers(40, 160);
    }
}

} // namespace VideoCore
