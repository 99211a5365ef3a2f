// Texture binding over the real caches, driven directly: when a recorded
// texture set may be replayed and when it must be refused (image stamps,
// view generation, invalidations under way or queued), images bound from
// their entries against their lookups, what binding leaves
// on the images (usage bits, the frame capture's hook), and the links from
// replaced images to their replacements. One scenario per fresh process,
// one "name value" line per fact.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "emulator_settings.h"
#include "end_to_end_fixture.h"
#include "texture_stage.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::TextureCache;

void Fact(const std::string& name, unsigned long long value) {
    std::printf("%s %llu\n", name.c_str(), value);
}

constexpr u32 kSize = 64;
constexpr u32 kRgba8 = 10;

struct Bench {
    explicit Bench(const Vulkan::Instance& instance)
        : world(instance), r(*world.rasterizer), cache(*Vulkan::RealTextureCache(r.GetTextureCache())) {
        // Two 64x64 textures, the first starting half-way into a page whose
        // first half belongs to nothing.
        page = e2e::World::Address(world.Alloc(0x10000, 0x1000));
        first = page + 0x800;
        second = page + 0x8000;
    }
    ~Bench() {
        r.ResetBindings(false);
        world.runtime.FlushBarriers();
        world.scheduler.Finish();
    }
    bool Bind(kwtest::TextureStage& stage, bool keys) { return binder.Bind(r, stage, stage.Prepared(keys)); }
    Common::SlotId Bound(u32 index) const { return r.targets.bound_images[index]; }

    e2e::World world;
    Vulkan::Rasterizer& r;
    TextureCache& cache;
    kwtest::StageBinder binder;
    u64 page = 0;
    u64 first = 0;
    u64 second = 0;
};

// A recorded set is replayed while nothing changed; each change below makes
// the next draw miss with the image check and re-record, and the draw after
// it replays the set again.
int SetChecks(const Vulkan::Instance& instance) {
    Bench b(instance);
    kwtest::TextureStage stage;
    stage.Add(kwtest::LinearTsharp(b.first, kSize, kSize, kRgba8, 0));
    stage.Add(kwtest::LinearTsharp(b.second, kSize, kSize, kRgba8, 0));
    const Vulkan::PassCounters& c = b.r.pass_counters;
    b.Bind(stage, true);
    Fact("recorded_misses", c.set_misses);
    b.Bind(stage, true);
    Fact("replayed_hits", c.set_hits);
    const Common::SlotId id = b.Bound(0);
    VideoCore::Image& image = b.cache.GetImage(id);

    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"unchanged", [] {}},
        // A CPU write into the first half of the page: the image's head page
        // is no longer watched, while its flags stay clean.
        {"head_released", [&] { b.cache.InvalidateMemory(b.page, 8); }},
        {"cpu_stamp", [&] { image.cpu_modified.Bump(); }},
        {"gpu_stamp", [&] { image.gpu_modified.Bump(); }},
        {"gpu_write", [&] { b.cache.InvalidateMemoryFromGPU(b.first, 256); }},
        {"view_generation", [&] { b.cache.view_generation.fetch_add(1); }},
        // A write of the library's own elsewhere, not yet applied to images.
        {"backing_write", [&] { b.cache.NoteBackingWrite(b.page + 0xF000, 4); }},
    };
    for (const Row& row : rows) {
        const std::string name = row.name;
        const Vulkan::PassCounters before = c;
        row.change();
        Fact(name + "_flags_clean", b.r.GetTextureCache().IsCurrent(id));
        b.Bind(stage, true);
        Fact(name + "_image_misses", c.set_miss_image - before.set_miss_image);
        Fact(name + "_other_misses", c.set_misses - before.set_misses - (c.set_miss_image - before.set_miss_image));
        const u64 hits = c.set_hits;
        b.Bind(stage, true);
        Fact(name + "_hits_after", c.set_hits - hits);
    }

    // The view generation on the real road: an image with a view goes, and
    // once the GPU is past it, the next lookup (a pass begin's, say) erases
    // its views. The set recorded in between names views made before.
    const u64 third = b.page + 0xC000;
    TextureCache::ImageDesc desc{VideoCore::ImageInfo{kwtest::LinearTsharp(third, 16, 16, kRgba8, 0), {}},
                                 VideoCore::ImageViewInfo{kwtest::LinearTsharp(third, 16, 16, kRgba8, 0), {}}};
    const Common::SlotId gone = b.cache.FindImage(desc, false);
    b.cache.FindTexture(gone, desc, nullptr, true);
    b.cache.UnmapMemory(third, 16 * 16 * 4);
    Vulkan::PassCounters before = c;
    b.Bind(stage, true);
    Fact("unmapped_generation_misses", c.set_miss_generation - before.set_miss_generation);
    b.world.runtime.FlushBarriers();
    b.world.scheduler.Finish();
    const u64 views = b.cache.view_generation.load();
    TextureCache::ImageDesc again{VideoCore::ImageInfo{stage.tsharps[0], {}},
                                  VideoCore::ImageViewInfo{stage.tsharps[0], {}}};
    b.cache.FindImage(again, false);
    Fact("views_erased", b.cache.view_generation.load() - views);
    before = c;
    b.Bind(stage, true);
    Fact("erased_image_misses", c.set_miss_image - before.set_miss_image);
    b.Bind(stage, true);
    Fact("erased_hits_after", c.set_hits - before.set_hits);
    return 0;
}

// What one bind of a stage leaves: each image info's view and layout, and
// each bound image's binding marks and usage bits.
struct Outcome {
    std::vector<std::pair<u64, u32>> infos;
    std::vector<std::pair<u32, u32>> images;
    bool operator==(const Outcome&) const = default;
};

// The stage bound as the first of a draw with the toggles set, `before` run
// once the draw's marks are cleared.
Outcome BindWith(Bench& b, kwtest::TextureStage& stage, const std::function<void()>& before, u64 toggles) {
    const u64 saved = runtime_disabled_optimizations;
    runtime_disabled_optimizations |= toggles;
    b.r.ResetBindings(false);
    before();
    b.r.image_infos.clear();
    b.r.set_writes.assign(stage.info.images.size(), {});
    Shader::Backend::Bindings bindings{};
    u32 write_index = 0;
    bool flush = false;
    b.r.BindTextures(stage.info, stage.Prepared(true), bindings, write_index, flush, false);
    runtime_disabled_optimizations = saved;
    Outcome out;
    for (const vk::DescriptorImageInfo& info : b.r.image_infos) {
        out.infos.emplace_back(reinterpret_cast<u64>(static_cast<VkImageView>(info.imageView)),
                               static_cast<u32>(info.imageLayout));
    }
    for (u32 i = 0; i < b.r.targets.num_bound_images; ++i) {
        const VideoCore::Image& image = b.cache.GetImage(b.Bound(i));
        out.images.emplace_back(image.binding_marks, image.bound_as);
    }
    return out;
}

// Images bound from their entries, marked and resolved one at a time,
// leave what the lookups of every image leave; so do the binds where one
// image in the middle is declined (a target or storage mark, a null T#, an
// image dirtied) and it and the images after it take the steps one by one.
int Entries(const Vulkan::Instance& instance) {
    constexpr u64 kNoSets = u64{1} << 45;
    constexpr u64 kNoFastPath = u64{1} << 10;
    Bench b(instance);
    kwtest::TextureStage stage;
    const u64 third = b.page + 0xC000;
    for (const u64 address : {b.first, b.second, third}) {
        stage.Add(kwtest::LinearTsharp(address, kSize, kSize, kRgba8, 0));
    }
    kwtest::TextureStage with_null = stage;
    with_null.tsharps[1] = kwtest::LinearTsharp(0, kSize, kSize, kRgba8, 0);
    const auto none = [] {};
    BindWith(b, stage, none, kNoSets);
    BindWith(b, with_null, none, kNoSets);
    const auto mark_second = [&](u32 mark) {
        return [&b, mark] { b.r.GetTextureCache().SetBindingMarks(b.Bound(1), mark); };
    };
    // The marks are set on the images bound last time, in the same order.
    struct Row {
        const char* name;
        kwtest::TextureStage* stage;
        std::function<void()> before;
    };
    const Row rows[] = {
        {"plain", &stage, none},
        {"target", &stage, mark_second(Vulkan::RenderTargets::kMarkTarget)},
        {"storage", &stage, mark_second(Vulkan::RenderTargets::kMarkStorage)},
        {"null", &with_null, none},
        {"dirty", &stage, [&] { b.cache.InvalidateMemory(b.second, 16); }},
    };
    for (const Row& row : rows) {
        const std::string name = row.name;
        // Both binds follow a plain one, so the row marks the same images.
        BindWith(b, *row.stage, none, kNoSets);
        const Outcome fast = BindWith(b, *row.stage, row.before, kNoSets);
        BindWith(b, *row.stage, none, kNoSets);
        const Outcome looked_up = BindWith(b, *row.stage, row.before, kNoSets | kNoFastPath);
        Fact(name + "_same", fast == looked_up);
        u32 marked = 0;
        for (const auto& [marks, usage] : fast.images) {
            marked += marks & Vulkan::RenderTargets::kMarkSampled;
        }
        Fact(name + "_marked", marked);
        u32 read_only = 0;
        for (const auto& [view, layout] : fast.infos) {
            read_only += layout == static_cast<u32>(vk::ImageLayout::eShaderReadOnlyOptimal);
        }
        Fact(name + "_read_only", read_only);
    }
    return 0;
}

// The usage bits every binding leaves on its image, and the frame
// capture's hook for each image bound while a capture is taken.
int Sampled(const Vulkan::Instance& instance) {
    Bench b(instance);
    kwtest::TextureStage stage;
    stage.Add(kwtest::LinearTsharp(b.first, kSize, kSize, kRgba8, 0));
    Shader::ImageResource written{};
    written.is_written = true;
    stage.Add(kwtest::LinearTsharp(b.second, kSize, kSize, kRgba8, 0), written);
    Vulkan::FrameCapture::state = 0;
    std::size_t entries = Vulkan::FrameCapture::PendingImages();
    b.Bind(stage, false);
    Fact("idle_captured", Vulkan::FrameCapture::PendingImages() - entries);
    Fact("sampled_usage", b.cache.GetImage(b.Bound(0)).bound_as & 3u);
    Fact("storage_usage", b.cache.GetImage(b.Bound(1)).bound_as & 3u);
    Vulkan::FrameCapture::state = 2;
    entries = Vulkan::FrameCapture::PendingImages();
    b.Bind(stage, true);
    Fact("capturing_captured", Vulkan::FrameCapture::PendingImages() - entries);
    Vulkan::FrameCapture::state = 0;
    return 0;
}

// An image replaced by a larger one links to it while the replacement
// lives; a link to a gone replacement is dropped.
int Forward(const Vulkan::Instance& instance) {
    Bench b(instance);
    const AmdGpu::Image small = kwtest::LinearTsharp(b.first, kSize, kSize, kRgba8, 0);
    AmdGpu::Image levels = small;
    levels.last_level = 6;
    TextureCache::ImageDesc one{VideoCore::ImageInfo{small, {}}, VideoCore::ImageViewInfo{small, {}}};
    TextureCache::ImageDesc more{VideoCore::ImageInfo{levels, {}}, VideoCore::ImageViewInfo{levels, {}}};
    const Common::SlotId old_id = b.cache.FindImage(one, false);
    Fact("unlinked", static_cast<bool>(b.cache.Replacement(old_id)));
    const Common::SlotId new_id = b.cache.FindImage(more, false);
    Fact("expanded", old_id != new_id);
    Fact("linked", b.cache.Replacement(old_id) == new_id);
    b.cache.UnmapMemory(b.first, b.cache.GetImage(new_id).info.guest_size);
    Fact("gone_linked", static_cast<bool>(b.cache.Replacement(old_id)));
    Fact("link_cleared", !b.cache.GetImage(old_id).forward);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "set-checks") {
        status = SetChecks(instance);
    } else if (command == "sampled") {
        status = Sampled(instance);
    } else if (command == "entries") {
        status = Entries(instance);
    } else if (command == "forward") {
        status = Forward(instance);
    }
    std::fflush(stdout);
    return status;
}
