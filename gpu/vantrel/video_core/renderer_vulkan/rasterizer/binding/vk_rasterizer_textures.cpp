// Texture binding of one shader stage: the stage's T#s through the cached
// image descriptor entries (or a recorded texture set) to images and views
// of the texture cache, each in the layout its access needs, then the image
// infos and descriptor entries, and the stage's samplers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "movie_bars.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_texture_sets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using BindingType = VideoCore::TextureCache::BindingType;

// Either of these two bits turns off the road of BindTexturesFromEntries. The general road tests
// only the fast path bit, and without it looks up each usable image anew.
constexpr u64 kToggleEntryRebuild = u64{1} << 5;
constexpr u64 kToggleFastPath = u64{1} << 10;
constexpr u64 kToggleSceneCheck = u64{1} << 48;

bool WarnMetaTexture() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::WarnMetaTexture);
    return on;
}

// Left uninitialised: a call fills only its stage's entries.
struct StageImage {
    AmdGpu::Image tsharp;
    TsharpUse use;
    // One for a null view, so that it still fills a descriptor; otherwise the number of
    // descriptors the resource spans.
    u32 count;
};

// The bindings from `from` on that wait unmarked are marked, in order, as
// entry bindings of unwritten images: the call leaves the one-image road.
void MarkWaiting(RasterizerTextureCache& cache, TextureBindState& state, u32 from) {
    state.fused = false;
    for (u32 b = from; b < state.num_bindings; ++b) {
        TextureBindState::Binding& waiting = state.bindings[b];
        // A null binding has nothing to mark. The id is written back because MarkBound may answer
        // with the image that replaced the one named.
        if (waiting.id) {
            waiting.id = cache.MarkBound(waiting.id, false, true, state.tick);
        }
    }
}

// The image infos of the bindings `from` to `to` that the texture cache
// resolved in one run, when no set records them and no redirect may
// replace them.
void AppendSampledRun(RenderTargets& targets, std::vector<vk::DescriptorImageInfo>& image_infos,
                      const TextureBindState& state, u32 from, u32 to, bool& flush_needed) {
    bool barrier = false;
    for (u32 i = from; i < to; ++i) {
        const Common::SlotId id = state.requests[i].id;
        const RasterizerTextureCache::SampledView& view = state.sampled[i];
        // A null slot still gets an empty info: the descriptor writes find their infos by
        // position, so skipping one would shift those after it.
        if (!id) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        targets.Bind(id);
        if (!view.binding.view.view) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        barrier |= view.barrier;
        image_infos.push_back({{}, view.binding.view.view, view.layout});
    }
    flush_needed |= barrier;
}

} // namespace

// Three roads lead to the same result, one image info per descriptor in resource order: a recorded
// set, then the cached entries, then the general road, which reads and classifies the T#s. The
// descriptor writes follow from those infos, and the samplers come last. The caller must already
// have sized set_writes for the images and samplers. False means the stage did not fit; then no
// info was appended and neither bindings nor write_index moved.
bool Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index, bool& flush_needed, bool helper) {
    const u32 num_images = static_cast<u32>(info.images.size());
    const u32 num_samplers = static_cast<u32>(info.samplers.size());
    if (num_images == 0 && num_samplers == 0) {
        return true;
    }
    TextureBindState& state = TextureState();
    // The stage's infos start here. The writes below are cut from this position, so nothing else
    // may append until the images are resolved.
    u32 base = static_cast<u32>(image_infos.size());
    const bool fragment = info.stage == Shader::HwStage::Fragment;

    // Once the flag is set this check costs nothing more, as the T#s are gathered only while it is
    // clear.
    if (wide_scene && fragment && !aspect_keep_texture) {
        std::array<AmdGpu::Image, Shader::NumImages> tsharps;
        for (u32 i = 0; i < num_images; ++i) {
            tsharps[i] = StageTsharp(info, stage, i);
        }
        if (IsVideoFrame(std::span(tsharps.data(), num_images))) {
            aspect_keep_texture = true;
            MovieBars::NoteMoviePicture();
        }
    }

    // A replayed set and the entries' road bind one descriptor per image:
    // when that fits, both are tried before the T#s are read at all.
    std::array<StageImage, Shader::NumImages> images;
    // Stays null on the helper, which neither replays nor records a set. On the recording thread
    // BindTexturesFromSet runs first, so what it leaves here is what the roads after it record
    // into.
    TextureSet* set = nullptr;
    // Counts one descriptor per image, which holds only on the first two roads; the general road
    // does its own sum once the real counts are known.
    const bool set_fits = u64{base} + num_images + num_samplers <= kMaxImageInfos;
    const bool one_each = set_fits && ((!helper && BindTexturesFromSet(info, stage, base, flush_needed, set)) ||
                                       BindTexturesFromEntries(info, stage, state, set, flush_needed, helper));
    if (!one_each) {
        // The T#s and their descriptor counts first: a stage that does not
        // fit is refused before anything of it is bound.
        u32 levels = 0;
        for (u32 i = 0; i < num_images; ++i) {
            StageImage& image = images[i];
            image.tsharp = StageTsharp(info, stage, i);
            image.use = ClassifyTsharp(image.tsharp);
            image.count = image.use == TsharpUse::Usable ? DescriptorCount(image.tsharp, info.images[i]) : 1;
            levels += image.count;
        }
        // With 10 infos already in the draw, images of 1, 4 and 1 descriptors and 2 samplers,
        // levels is 6 and the stage needs 10 + 6 + 2 = 18 infos. The second limit is that of the
        // per-call binding arrays, which levels alone must fit.
        const u64 infos_needed = u64{base} + levels + num_samplers;
        if (infos_needed > kMaxImageInfos || levels > kMaxImageBindings) {
            static std::atomic<u64> dropped{0};
            if (RateLimitedWarning(dropped)) {
                LOG_WARNING("Render.Vulkan",
                            "Textures of shader {:#x} not bound: {} image descriptors and {} samplers do not fit "
                            "the draw's {} image infos",
                            info.pgm_hash, levels, num_samplers, kMaxImageInfos);
            }
            return false;
        }
        // The general road.
        ++state.calls;
        state.num_descs = 0;
        state.num_bindings = 0;
        state.entries.BeginCall();
        const SceneTargets& scene = *scene_targets;
        // Proxies are considered only on the recording thread and only when the scene is not
        // 1920x1080.
        const bool scene_check = !(runtime_disabled_optimizations & kToggleSceneCheck) && !helper &&
                                 !(scene.width == 1920 && scene.height == 1080);
        const u64 tick = scheduler.CurrentTick();
        const bool fast_path = !(runtime_disabled_optimizations & kToggleFastPath);
        state.tick = tick;
        // While every binding so far came from its entry, and none of the
        // stage's images is written, marking waits: the texture cache may
        // then mark and resolve the bindings one image at a time. Anything
        // else marks the waiting bindings first, in order, as if they had
        // been marked on the way.
        state.fused = fast_path && !scene_debug && FrameCapture::state == 0 &&
                      std::ranges::none_of(info.images, &Shader::ImageResource::is_written);
        const auto mark_waiting = [&] {
            if (state.fused) {
                MarkWaiting(*texture_cache, state, 0);
            }
        };
        // Only a lookup moves the generation: read again after each one.
        u64 generation = texture_cache->ImageGeneration();
        for (u32 i = 0; i < num_images; ++i) {
            const Shader::ImageResource& resource = info.images[i];
            const StageImage& image = images[i];
            if (WarnMetaTexture() && texture_cache->MetaClearMask(image.tsharp.Address())) {
                LOG_WARNING("Render.Vulkan", "Unexpected metadata read by a shader (texture)");
            }
            // The binding is pushed without an id, which later becomes an empty info, so the image
            // keeps its one descriptor. Only a rejected T# is logged.
            if (image.use != TsharpUse::Usable) {
                if (image.use == TsharpUse::Rejected) {
                    LOG_WARNING("Render.Vulkan",
                                "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                                "num_format={}",
                                image.tsharp.Address(), static_cast<u32>(image.tsharp.pitch),
                                static_cast<u32>(image.tsharp.width), EffectiveDataFormat(image.tsharp.data_format),
                                EffectiveNumFormat(image.tsharp));
                }
                state.Push({.resource = i});
                continue;
            }
            const bool plain = resource.mip_storage == Shader::MipStorage::None;
            // A proxy can stand in only for a plain read through a single descriptor. Texel access
            // addresses exact texels, so it qualifies only in a fragment stage with the scale
            // locked.
            const bool proxy_eligible = scene_check && !resource.is_written && plain && image.count == 1 &&
                                        (!resource.is_texel_access || (scale_locked && fragment));
            const u64 key = StageImageKey(info, stage, i, image.tsharp);
            CachedImageEntry& entry = CachedImageDescEntry(image.tsharp, resource, key);
            for (u32 level = 0; level < image.count; ++level) {
                TextureBindState::Binding binding{.resource = i, .proxy_eligible = proxy_eligible};
                bool stamp = false;
                // An entry's slot holds only for the image generation it was stored under; with
                // the same generation the lookup can be skipped. The binding then points into the
                // entry for its description and view memo, and last_call keeps the entry from
                // being overwritten while this call uses it.
                if (plain && entry.generation == generation && fast_path) {
                    entry.last_call = state.calls;
                    binding.id = entry.slot;
                    binding.desc = &entry.found;
                    binding.entry = &entry;
                    stamp = true;
                    // While fused, the binding waits unmarked. After the first miss fused is
                    // false, and later hits fall through to be marked at once.
                    if (state.fused) {
                        state.Push(binding);
                        continue;
                    }
                } else {
                    // The lookup below may change the cache, so the earlier bindings are marked
                    // before it. This clears fused, which makes further calls do nothing.
                    mark_waiting();
                    // A copy, because the mip range is narrowed per descriptor and the entry's own
                    // description must stay as built.
                    ImageDesc& desc = state.NewDesc(entry.built);
                    VideoCore::SubresourceRange& range = desc.view_info.range;
                    // With a view starting at level 2, a fixed mip_level of 3 binds level 5 alone.
                    // A dynamic resource of 4 descriptors binds levels 2, 3, 4 and 5, one each.
                    if (resource.mip_storage == Shader::MipStorage::Fixed) {
                        range.base_level += resource.mip_level;
                        range.level_count = 1;
                    } else if (resource.mip_storage == Shader::MipStorage::Dynamic) {
                        range.base_level += level;
                        range.level_count = 1;
                    }
                    binding.id = texture_cache->FindImage(desc, false);
                    binding.desc = &desc;
                    const u64 before = generation;
                    generation = texture_cache->ImageGeneration();
                    // The result is kept only when the lookup left the generation alone. If it
                    // moved from 7 to 8, nothing is stored, and a later call that finds the image
                    // without another move stores it under 8. An entry already used in this call
                    // is left as it is, since an earlier binding points at its description and
                    // memo. The memo is cleared because it belonged to the previous result.
                    if (plain && binding.id && generation == before && entry.last_call != state.calls) {
                        entry.generation = generation;
                        entry.slot = binding.id;
                        entry.found = desc;
                        entry.memo = {};
                        entry.last_call = state.calls;
                        binding.entry = &entry;
                    }
                }
                if (binding.id) {
                    // A binding still naming an image that the cache replaced
                    // takes the replacement.
                    binding.id = texture_cache->MarkBound(binding.id, resource.is_written, stamp, tick);
                    if (scene_debug && !helper && scene_targets->HasProxy(binding.id)) {
                        NoteSceneNativeRead(info, resource, binding.id, image.count);
                    }
                }
                // The check of levels against kMaxImageBindings above is what keeps this index in
                // range.
                state.bindings[state.num_bindings++] = binding;
            }
        }
        // Resolving waits until the whole stage has been walked: it reads the binding marks, and a
        // mark set by a later image of this stage must be visible to an earlier one.
        ResolveTextureBindings(info, state, set, flush_needed, helper);
    }

    // Taken only after the image infos have been appended, since appending could move the vector's
    // storage. The writes keep these pointers, so the same holds for the samplers added below.
    vk::WriteDescriptorSet* write = set_writes.data() + write_index;
    const vk::DescriptorImageInfo* image_info = image_infos.data() + base;
    const Shader::ImageResource* resource = info.images.begin();
    u32 binding = bindings.binding;
    const auto type_of = [](const Shader::ImageResource& image) {
        return image.is_written ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage;
    };
    if (one_each) {
        for (u32 i = 0; i < num_images; ++i) {
            write[i] = vk::WriteDescriptorSet({}, binding + i, 0, 1, type_of(resource[i]), image_info + i);
        }
        binding += num_images;
    } else {
        // Binding numbers and infos advance together by the descriptor count. Images of 1, 4 and 1
        // descriptors starting at binding 8 get bindings 8, 9 and 13, and the samplers begin at
        // 14.
        for (u32 i = 0; i < num_images; ++i) {
            const u32 count = images[i].count;
            write[i] = vk::WriteDescriptorSet({}, binding, 0, count, type_of(resource[i]), image_info);
            image_info += count;
            binding += count;
        }
    }
    bindings.binding = binding;
    write_index += num_images;
    BindSamplers(info, stage, bindings, write_index);
    return true;
}

// Works in two passes: the first only checks that each image has a current entry, the second
// commits to the call. A false return therefore leaves the call counter, the bindings and
// image_infos untouched, and the general road can start afresh. True means one info was appended
// per image.
bool Rasterizer::BindTexturesFromEntries(const Shader::Info& info, const PreparedStage* stage,
                                         TextureBindState& state, TextureSet* set, bool& flush_needed, bool helper) {
    constexpr u64 kToggles = kToggleFastPath | kToggleEntryRebuild;
    const u32 count = static_cast<u32>(info.images.size());
    // Prepared T#s and hashes are needed because entries are looked up by them directly. The
    // debug, capture and metadata options go to the general road, which has the notes and
    // per-image steps they rely on.
    if (!stage || !stage->images || !stage->image_hashes || stage->image_count < count ||
        count > kMaxImageBindings || (runtime_disabled_optimizations & kToggles) || scene_debug ||
        FrameCapture::state != 0 || WarnMetaTexture()) {
        return false;
    }
    // Every T# of an entry was usable when the entry was built: a hit needs
    // no classification, and a plain binding has one descriptor.
    std::array<CachedImageEntry*, kMaxImageBindings> hits;
    const u64 generation = texture_cache->ImageGeneration();
    const Shader::ImageResource* resources = info.images.begin();
    for (u32 i = 0; i < count; ++i) {
        const Shader::ImageResource& resource = resources[i];
        if (resource.is_written || resource.mip_storage != Shader::MipStorage::None) {
            return false;
        }
        // A miss builds nothing here; the general road makes the entry.
        CachedImageEntry* entry =
            state.entries.Peek(stage->images[i], ImageDescCache::Variant(resource), stage->image_hashes[i]);
        if (!entry || entry->generation != generation) {
            return false;
        }
        hits[i] = entry;
        state.requests[i] = {entry->slot, &entry->memo};
    }
    // From here on the call cannot be refused. BeginCall comes before the stamps, so that they
    // belong to this call.
    const u64 calls = ++state.calls;
    state.num_descs = 0;
    state.num_bindings = count;
    state.entries.BeginCall();
    const u64 tick = scheduler.CurrentTick();
    state.tick = tick;
    state.fused = true;
    for (u32 i = 0; i < count; ++i) {
        CachedImageEntry& entry = *hits[i];
        state.entries.Stamp(entry);
        entry.last_call = calls;
    }
    // The bindings themselves only for what the run of the texture cache
    // leaves: a set to record, a redirect, a binding it declines.
    const auto resolve_from = [&](u32 first) {
        // All the bindings are filled in, including those before first, because
        // ResolveTextureBindings indexes them by image. Only those from first on are resolved.
        const SceneTargets& scene = *scene_targets;
        const bool scene_check = !(runtime_disabled_optimizations & kToggleSceneCheck) && !helper &&
                                 !(scene.width == 1920 && scene.height == 1080);
        const bool texel_eligible = scale_locked && info.stage == Shader::HwStage::Fragment;
        for (u32 i = 0; i < count; ++i) {
            CachedImageEntry& entry = *hits[i];
            state.bindings[i] = {.id = entry.slot,
                                 .desc = &entry.found,
                                 .entry = &entry,
                                 .resource = i,
                                 .proxy_eligible = scene_check && (!resources[i].is_texel_access || texel_eligible)};
        }
        ResolveTextureBindings(info, state, set, flush_needed, helper, first);
    };
    // Recording and redirecting need each binding's description, which the bare requests do not
    // carry.
    if (set || (temporal_upscaler->fsr3_enabled && temporal_upscaler->MayRedirectSampled())) {
        resolve_from(0);
        return true;
    }
    // The run stops at the first binding the cache declines. With 6 images and a result of 4,
    // infos 0 to 3 are appended here and resolve_from(4) handles the last two. Fused is still set
    // there, so they are offered to the cache once more before being marked and resolved singly.
    const u32 done =
        texture_cache->BindSampledRun(std::span(state.requests.data(), count), tick, !helper, state.sampled.data());
    AppendSampledRun(targets, image_infos, state, 0, done, flush_needed);
    if (done < count) {
        resolve_from(done);
    }
    return true;
}

// Diagnostic output only, reached from the general road while scene_debug is on. Nothing is
// printed for an image the cache has no info on.
void Rasterizer::NoteSceneNativeRead(const Shader::Info& info, const Shader::ImageResource& resource,
                                     Common::SlotId id, u32 count) {
    const VideoCore::ImageInfo* image = texture_cache->Info(id);
    if (!image) {
        return;
    }
    std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d bindings %u mip_fallback %d\n",
                info.stage == Shader::HwStage::Compute ? "cs" : "gfx", static_cast<unsigned long long>(info.pgm_hash),
                vk::to_string(image->pixel_format).c_str(), image->width, image->height, resource.is_texel_access,
                resource.is_written, count, static_cast<int>(resource.mip_storage));
    std::fflush(stdout);
}

// Appends exactly one image info for each binding from first on, in order; the infos before first
// must already be there. Bindings still waiting are first offered to the texture cache in runs,
// and what it declines is marked and resolved one by one. If a set was passed, it is filled at the
// end or has its key cleared.
void Rasterizer::ResolveTextureBindings(const Shader::Info& info, TextureBindState& state, TextureSet* set,
                                        bool& flush_needed, bool helper, u32 first) {
    // Once false it stays false: a single binding that cannot be replayed spoils the whole set.
    bool recordable = set != nullptr;
    // Only a set to record into keeps the bindings.
    std::array<TextureSet::Binding, TextureSet::kMaxImages>& recorded = state.recorded;
    // Bindings go to scratch storage first, so the set itself is not touched until the outcome is
    // known. An index past the array is dropped, and the count check at the end then refuses the
    // set.
    const auto record = [&](u32 index, const TextureSet::Binding& binding) {
        if (recordable && index < recorded.size()) {
            recorded[index] = binding;
        }
    };
    const bool upscaler = temporal_upscaler->fsr3_enabled && temporal_upscaler->MayRedirectSampled();
    // A plain read resolved and transitioned by the texture cache in one
    // call: its view, the layout it is now in, and whether a barrier waits.
    const auto take = [&](u32 j, Common::SlotId id, const ImageDesc& desc,
                          const RasterizerTextureCache::SampledView& sampled_view) {
        targets.Bind(id);
        const RasterizerTextureCache::BindingView& found = sampled_view.binding;
        if (!found.view.view) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            recordable = false;
            return;
        }
        flush_needed |= sampled_view.barrier;
        vk::ImageView sampled = found.view.view;
        vk::ImageLayout layout = sampled_view.layout;
        // A redirected view is the upscaler's choice of the moment, so it must not be replayed.
        // The record below holds the image's own view.
        if (upscaler && temporal_upscaler->RedirectSampled(id, desc.view_info, sampled, layout)) {
            recordable = false;
        }
        image_infos.push_back({{}, sampled, layout});
        // The last field tells the image's own view, 0, from a scene proxy, 1.
        record(j, {id.index, reinterpret_cast<u64>(static_cast<VkImageView>(found.view.view)), found.backing,
                   found.view.range, 0});
    };
    // Bindings that wait unmarked are marked and resolved one image at a
    // time while the texture cache can; the first it declines and those
    // after it are marked, in order, before any of them is resolved.
    if (state.fused) {
        const u32 count = state.num_bindings;
        // Without a set to record and a redirect, the views go straight to
        // the image infos. A redirect may record at once: one binding at a
        // time keeps it between the transitions of its neighbours.
        const u32 step = upscaler ? 1 : count;
        if (!set && !upscaler) {
            const u32 done = first + texture_cache->BindSampledRun(std::span(state.requests.data() + first, count - first),
                                                                   state.tick, !helper, state.sampled.data() + first);
            AppendSampledRun(targets, image_infos, state, first, done, flush_needed);
            first = done;
        }
        // With a set and no redirect the first pass covers all the bindings in one run. With a
        // redirect, three bindings make three runs of one, each redirected before the next is
        // transitioned.
        while (first < count && (set || upscaler)) {
            const u32 end = std::min(first + step, count);
            const u32 done = first + texture_cache->BindSampledRun(std::span(state.requests.data() + first, end - first),
                                                                   state.tick, !helper, state.sampled.data() + first);
            for (; first < done; ++first) {
                const TextureBindState::Binding& binding = state.bindings[first];
                if (!binding.id) {
                    image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
                    record(first, {});
                    continue;
                }
                take(first, binding.id, *binding.desc, state.sampled[first]);
            }
            // The cache declined a binding, so the rest leaves this loop for the one-by-one road.
            if (done < end) {
                break;
            }
        }
        // If the runs covered everything, this marks nothing and only clears fused.
        MarkWaiting(*texture_cache, state, first);
    }
    // A plain read whose proxy question has one answer without asking the
    // scene targets goes through one call as well.
    const bool one_call = FrameCapture::state == 0;
    for (u32 j = first; j < state.num_bindings; ++j) {
        const TextureBindState::Binding& binding = state.bindings[j];
        const Shader::ImageResource& resource = info.images[binding.resource];
        if (!binding.id) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            record(j, {});
            continue;
        }
        const ImageDesc* desc = binding.desc;
        VideoCore::TextureCache::ViewMemo* memo = binding.entry ? &binding.entry->memo : nullptr;
        Common::SlotId id = binding.id;
        RasterizerTextureCache::SampledView sampled_view;
        // On success the image is already transitioned, and take only appends the result. On
        // refusal the full resolution below starts over from the id.
        if (one_call && desc->type != BindingType::Storage &&
            texture_cache->ResolveSampled(id, *desc, memo, !helper, binding.proxy_eligible, sampled_view)) {
            take(j, id, *desc, sampled_view);
            continue;
        }
        RasterizerTextureCache::BindingView found = texture_cache->ResolveBinding(id, *desc, memo, !helper);
        u32 marks = found.marks;
        // The mark asks for a fresh lookup. The description is copied, since it may live in a
        // cached entry, and the memo is dropped because it describes the old image. View, info and
        // backing are then read again so that they all belong to the image found.
        if (marks & RenderTargets::kMarkRebind) {
            texture_cache->SetBindingMarks(id, 0);
            marks = 0;
            ImageDesc& again = state.NewDesc(*desc);
            id = texture_cache->FindImage(again, false);
            desc = &again;
            memo = nullptr;
            recordable = false;
            if (id) {
                found.view = texture_cache->FindTexture(id, *desc, memo, !helper);
                found.info = texture_cache->Info(id);
                const VideoCore::Image* image = texture_cache->GetImage(id);
                found.backing = image ? reinterpret_cast<u64>(image->backing) : 0;
            }
        }
        if (!id) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            recordable = false;
            continue;
        }
        targets.Bind(id);
        const RasterizerTextureCache::TextureView view = found.view;
        if (!view.view) {
            // An image without device memory reads as a null view.
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            recordable = false;
            continue;
        }
        const bool storage = desc->type == BindingType::Storage;
        // The image is also a target or storage image, so its layout and access must suit both
        // uses.
        const bool attached = (marks & (RenderTargets::kMarkTarget | RenderTargets::kMarkStorage)) != 0;
        const VideoCore::ImageInfo* image_info = found.info;
        const bool depth = image_info && image_info->IsDepthStencil();
        const TextureAccess access = ChooseTextureAccess(attached, storage, depth, binding.proxy_eligible,
                                                         feedback_layout, (marks & RenderTargets::kMarkTarget) != 0);
        const u64 backing = found.backing;
        if (access.try_proxy) {
            const bool single_sample = !image_info || image_info->num_samples <= 1;
            const bool upscaler_input = temporal_upscaler->fsr3_enabled && temporal_upscaler->ReservesNativeInput(id);
            // Texel access to a single-sampled image keeps the native image, as does an image the
            // upscaler reserves as its input. A multisampled image with texel access may still
            // take the proxy. Missing image info counts as single-sampled.
            if (!(resource.is_texel_access && single_sample) && !upscaler_input) {
                const SceneTargets::Proxy proxy =
                    scene_targets->SampleProxy(id, desc->view_info).value_or(SceneTargets::Proxy{});
                // The shader reads the proxy's view in the proxy's layout, so no transition of the
                // native image is requested. Without a proxy the code falls through to the native
                // image.
                if (proxy.view) {
                    host_fetch |= resource.is_texel_access;
                    texture_cache->NoteSampled(id, false);
                    image_infos.push_back({{}, proxy.view, proxy.layout});
                    ++pass_counters.proxies_sampled;
                    record(j, {id.index, reinterpret_cast<u64>(static_cast<VkImageView>(proxy.view)), backing,
                               view.range, 1});
                    continue;
                }
            }
        }
        if (FrameCapture::state != 0 && image_info) {
            FrameCapture::Sampled(*image_info, storage);
        }
        // No range means the whole image is transitioned; otherwise only the levels and layers the
        // view covers.
        const std::optional<VideoCore::SubresourceRange> range =
            access.whole_image ? std::nullopt : std::optional(view.range);
        flush_needed |= texture_cache->SampleTransit(id, storage, access.layout, access.stage, access.access, range);
        // Storage and attached images got their access from this draw's use of them, which a
        // replay could not assume.
        recordable &= !storage && !attached;
        vk::ImageView sampled = view.view;
        vk::ImageLayout layout = access.layout;
        if (upscaler && temporal_upscaler->RedirectSampled(id, desc->view_info, sampled, layout)) {
            recordable = false;
        }
        image_infos.push_back({{}, sampled, layout});
        record(j, {id.index, reinterpret_cast<u64>(static_cast<VkImageView>(view.view)), backing, view.range, 0});
    }
    if (!set) {
        return;
    }
    // A set holds one binding per image. Two images of which one spans 4 descriptors give 5
    // bindings, and are not recorded.
    if (recordable && state.num_bindings == info.images.size() && state.num_bindings <= TextureSet::kMaxImages) {
        // Both generations are read after the resolving above, so lookups made there are already
        // counted. The slots past the count are cleared, leaving no bindings from an earlier
        // recording.
        set->generation = texture_cache->ImageGeneration();
        set->scene_generation = scene_targets->generation;
        set->count = state.num_bindings;
        std::copy_n(recorded.begin(), state.num_bindings, set->bindings.begin());
        std::fill(set->bindings.begin() + state.num_bindings, set->bindings.end(), TextureSet::Binding{});
    } else {
        set->key = 0;
    }
}

} // namespace Vulkan
