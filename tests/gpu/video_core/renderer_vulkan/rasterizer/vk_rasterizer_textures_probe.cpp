// Texture and sampler binding through the rasterizer on the device, over the
// rig's real images: prints one "name value" fact per observation (layouts
// of the image infos, descriptor entries, view ranges, texture-set counters,
// sampler biases, the movie-bars stamp).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "movie_bars.h"
#include "rasterizer_rig.h"
#include "scripted_scene.h"
#include "texture_stage.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_texture_sets.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using Vulkan::RenderTargets;

// Layouts adds no image of its own here; it expects a T# with this address to reach the rig's
// colour image, rig::kColorId, which it marks as a render target.
constexpr u64 kColorAddress = 0x100000;

AmdGpu::Image Tsharp(u64 address, u32 data_format, u32 num_format, u32 width = rig::kSize, u32 height = rig::kSize) {
    return kwtest::LinearTsharp(address, width, height, data_format, num_format);
}

using Stage = kwtest::TextureStage;

// One scenario's rig, with image lookup scripted by guest address, plus the results of the last
// binding. A scenario adds images, builds a stage of T#s and binds it, then reads what the
// rasterizer and the texture cache recorded.
struct Probe {
    explicit Probe(const Vulkan::Instance& instance) : rig(instance) {
        // The lookup captures this, so a Probe must stay where it was built. It compares the guest
        // address alone and the first match wins; ids count from 1, so image i has id i + 1.
        rig.textures->find_texture = [this](const VideoCore::TextureCache::ImageDesc& desc) {
            for (u32 i = 0; i < rig.textures->images.size(); ++i) {
                if (rig.textures->images[i].info.guest_address == desc.info.guest_address) {
                    return Common::SlotId{i + 1};
                }
            }
            // An address nobody added still gets a real image instead of an empty id. Movie relies
            // on this: it binds two T#s without adding any image.
            return Common::SlotId{rig::kColorId};
        };
    }
    ~Probe() {
        // This runs before the members are destroyed, so the rig is still whole. Pending barriers
        // are recorded first, so that Finish submits and waits for them too.
        rig.runtime.FlushBarriers();
        rig.scheduler.Finish();
    }
    Common::SlotId Add(vk::Format format, u64 address, u32 size = rig::kSize, u32 levels = 1) {
        VideoCore::ImageInfo info = rig::Describe(format, size, size, address);
        info.levels = levels;
        return rig.textures->Add(info);
    }
    // One draw's binding of the stage, as the stage walk begins it.
    bool Bind(Stage& stage, const Vulkan::PreparedStage* prepared) {
        // Cleared per binding, so that Transits describes the last draw alone and two draws can be
        // compared.
        rig.textures->transits.clear();
        const bool bound = binder.Bind(*rig.r, stage, prepared);
        bindings = binder.bindings;
        write_index = binder.write_index;
        return bound;
    }
    // The image infos' views and layouts of the last binding, as text.
    std::string Infos() const {
        std::string text;
        for (const vk::DescriptorImageInfo& info : rig.r->image_infos) {
            // Keeps the handle and the layout of each view as text, so that the result outlives
            // the next binding, which refills image_infos. Equal strings mean the same views, in
            // the same order and with the same layouts.
            text += std::to_string(reinterpret_cast<u64>(static_cast<VkImageView>(info.imageView))) + ":" +
                    std::to_string(static_cast<u32>(info.imageLayout)) + " ";
        }
        return text;
    }
    std::string Transits() const {
        std::string text;
        for (const vk::ImageLayout layout : rig.textures->transits) {
            text += std::to_string(static_cast<u32>(layout)) + " ";
        }
        return text;
    }

    rig::Rig rig;
    kwtest::StageBinder binder;
    Shader::Backend::Bindings bindings{};
    u32 write_index = 0;
};

// Prints the layout as its Vulkan number, which is what the device test compares against.
void Layout(const char* name, const vk::DescriptorImageInfo& info) {
    Fact(name, static_cast<u32>(info.imageLayout));
}

// Null, rejected and per-level bindings.
int Tsharps(const Vulkan::Instance& instance) {
    Probe p(instance);
    // Six levels, 0 to 5, so that the range 2 to 5 asked for below lies inside the image.
    p.Add(vk::Format::eR8G8B8A8Unorm, 0x200000, 64, 6);
    Stage stage;
    stage.Add(Tsharp(0x10000, 10, 8));
    stage.Add(Tsharp(0, 10, 0));
    AmdGpu::Image inverted = Tsharp(0x20000, 10, 0);
    // The first level lies above the last, which makes an inverted range the binding has to
    // reject.
    inverted.base_level = 5;
    inverted.last_level = 2;
    stage.Add(inverted);
    AmdGpu::Image levels = Tsharp(0x200000, 10, 0, 64, 64);
    levels.base_level = 2;
    levels.last_level = 5;
    Shader::ImageResource per_level{};
    // With this mip storage each level gets a descriptor of its own: levels 2 to 5 make 5 - 2 + 1
    // = 4.
    per_level.mip_storage = Shader::MipStorage::Dynamic;
    stage.Add(levels, per_level);
    Shader::ImageResource written{};
    written.is_written = true;
    // The same T# as the first one, now written to. It is bound null again but has to keep its
    // place as a storage image, or the bindings after it would shift.
    stage.Add(Tsharp(0x10000, 10, 8), written);
    Fact("bound", p.Bind(stage, stage.Prepared(false)));
    const Vulkan::Rasterizer& r = *p.rig.r;
    Fact("infos", r.image_infos.size());
    // Only the first three infos belong to T#s of a single descriptor that are expected to be
    // null; the per-level views start at index 3.
    for (u32 i = 0; i < r.image_infos.size() && i < 3; ++i) {
        const std::string name = "info" + std::to_string(i);
        Layout((name + "_layout").c_str(), r.image_infos[i]);
        Fact((name + "_null").c_str(), !r.image_infos[i].imageView);
    }
    for (u32 i = 0; i < p.write_index; ++i) {
        const std::string name = "write" + std::to_string(i);
        const vk::WriteDescriptorSet& write = r.set_writes[i];
        Fact((name + "_binding").c_str(), write.dstBinding);
        Fact((name + "_count").c_str(), write.descriptorCount);
        Fact((name + "_type").c_str(), static_cast<u32>(write.descriptorType));
        // The write holds a pointer into image_infos; the difference to its start gives the index
        // of the first info. That holds only while the vector has not been reallocated since the
        // write was made.
        Fact((name + "_info").c_str(), static_cast<u64>(write.pImageInfo - r.image_infos.data()));
    }
    // Null bindings ask for no view, so the expected ranges 0 to 3 are the four levels of the
    // fourth T#.
    for (u32 i = 0; i < p.rig.textures->texture_ranges.size(); ++i) {
        const VideoCore::SubresourceRange& range = p.rig.textures->texture_ranges[i];
        Fact(("range" + std::to_string(i) + "_level").c_str(), range.base_level);
        Fact(("range" + std::to_string(i) + "_levels").c_str(), range.level_count);
    }
    Fact("next_binding", p.bindings.binding);
    return 0;
}

// The layout each access needs.
int Layouts(const Vulkan::Instance& instance, bool feedback_off) {
    Probe p(instance);
    const Common::SlotId storage = p.Add(vk::Format::eR8G8B8A8Unorm, 0x300000);
    const Common::SlotId plain = p.Add(vk::Format::eR8G8B8A8Unorm, 0x400000);
    const Common::SlotId depth = p.Add(vk::Format::eD32Sfloat, 0x500000);
    p.rig.r->TextureState();
    if (feedback_off) {
        // Forced off after TextureState has run. The fact below still reports what the device
        // supports, so the two can differ in this scenario.
        p.rig.r->feedback_layout = false;
    }
    Fact("feedback_supported", instance.IsAttachmentFeedbackLoopSupported());
    Stage stage;
    stage.Add(Tsharp(kColorAddress, 10, 0));
    Shader::ImageResource depth_read{};
    depth_read.is_depth = true;
    stage.Add(Tsharp(0x500000, 4, 7), depth_read);
    Shader::ImageResource written{};
    written.is_written = true;
    stage.Add(Tsharp(0x300000, 10, 0), written);
    stage.Add(Tsharp(0x400000, 10, 0));
    p.rig.r->ResetBindings(false);
    // Does by hand what Probe::Bind leaves to the binder, because the target marks have to be set
    // after ResetBindings and before BindTextures.
    const bool bound = [&] {
        p.rig.r->image_infos.clear();
        // Room for the largest stage is reserved up front: the descriptor writes point into this
        // vector, and growing it would leave them dangling.
        p.rig.r->image_infos.reserve(Vulkan::kMaxImageInfos);
        p.rig.r->set_writes.assign(stage.info.images.size(), {});
        // Marks the colour and the depth image as targets of the current draw, which makes reading
        // them a read of an attachment. The other two images stay unmarked and show the ordinary
        // layouts.
        p.rig.textures->SetBindingMarks(Common::SlotId{rig::kColorId}, RenderTargets::kMarkTarget);
        p.rig.textures->SetBindingMarks(depth, RenderTargets::kMarkTarget);
        bool flush = false;
        return p.rig.r->BindTextures(stage.info, stage.Prepared(false), p.bindings, p.write_index, flush, false);
    }();
    Fact("bound", bound);
    const auto& infos = p.rig.r->image_infos;
    // The infos follow the order of the Add calls: colour, depth, storage, plain.
    Layout("attachment", infos[0]);
    Layout("depth_target", infos[1]);
    Layout("storage", infos[2]);
    Layout("texture", infos[3]);
    Fact("storage_marks", p.rig.textures->BindingMarks(storage));
    Fact("texture_marks", p.rig.textures->BindingMarks(plain));
    Fact("write2_type", static_cast<u32>(p.rig.r->set_writes[2].descriptorType));
    return 0;
}

// The texture sets and the entries' fast path.
int Sets(const Vulkan::Instance& instance) {
    Probe p(instance);
    p.Add(vk::Format::eR8G8B8A8Unorm, 0x300000);
    p.Add(vk::Format::eR8G8B8A8Unorm, 0x400000);
    p.Add(vk::Format::eD32Sfloat, 0x500000);
    Stage stage;
    stage.info.stage = Shader::HwStage::Fragment;
    stage.Add(Tsharp(0x300000, 10, 0));
    stage.Add(Tsharp(0x400000, 10, 0));
    Shader::ImageResource depth_read{};
    depth_read.is_depth = true;
    stage.Add(Tsharp(0x500000, 4, 7), depth_read);
    // A reference, so each fact below reads the counters as they stand after the latest binding;
    // they add up and are not reset between draws.
    const Vulkan::PassCounters& c = p.rig.r->pass_counters;

    p.Bind(stage, stage.Prepared(true));
    // Saved from the first draw, which misses and takes the general road. The replay from the set
    // has to give the same infos, transitions and bound images.
    const std::string general_infos = p.Infos();
    const std::string general_transits = p.Transits();
    const u32 general_bound = p.rig.r->targets.num_bound_images;
    Fact("first_misses", c.set_misses);
    Fact("first_other_key", c.set_miss_key);
    p.Bind(stage, stage.Prepared(true));
    Fact("second_hits", c.set_hits);
    Fact("same_infos", p.Infos() == general_infos);
    Fact("same_transits", p.Transits() == general_transits);
    Fact("same_bound", p.rig.r->targets.num_bound_images == general_bound);
    // A replay has to produce the descriptor writes too: three images, three writes of one
    // descriptor each.
    Fact("same_writes", p.write_index == 3 && p.rig.r->set_writes[2].descriptorCount == 1);
    // Stands for a change in the texture cache. The recorded set may hold views that are out of
    // date, so the next draw must miss and record anew; the one after it hits again, which brings
    // the hits to 2.
    ++p.rig.textures->generation;
    p.Bind(stage, stage.Prepared(true));
    Fact("generation_misses", c.set_miss_generation);
    p.Bind(stage, stage.Prepared(true));
    Fact("rerecorded_hits", c.set_hits);

    // A storage image keeps the stage off the sets.
    Stage storage;
    Shader::ImageResource written{};
    written.is_written = true;
    storage.Add(Tsharp(0x300000, 10, 0), written);
    // Hits and misses are added together, so that a stage that merely tries the sets is noticed as
    // well as one that is answered by them.
    const u64 before = c.set_hits + c.set_misses;
    p.Bind(storage, storage.Prepared(true));
    // Bound twice, because a set recorded by the first draw would show only as a hit in the
    // second.
    p.Bind(storage, storage.Prepared(true));
    Fact("storage_set_uses", c.set_hits + c.set_misses - before);

    // The general road's entries: the second draw needs no lookup unless
    // bit 5 rebuilds every entry.
    Stage general;
    general.Add(Tsharp(0x400000, 10, 0));
    general.Add(Tsharp(0x300000, 10, 0));
    p.Bind(general, general.Prepared(false));
    // Read after the first draw, whose lookups fill the entries, so that only the second draw's
    // lookups are counted.
    u32 finds = p.rig.textures->finds;
    p.Bind(general, general.Prepared(false));
    Fact("fast_finds", p.rig.textures->finds - finds);
    // Bit 5 makes each draw rebuild its entries: two images in two draws give 4 lookups. The flag
    // is global, so it is cleared again at the end of the scenario.
    runtime_disabled_optimizations |= u64{1} << 5;
    finds = p.rig.textures->finds;
    p.Bind(general, general.Prepared(false));
    p.Bind(general, general.Prepared(false));
    Fact("rebuild_finds", p.rig.textures->finds - finds);
    runtime_disabled_optimizations &= ~(u64{1} << 5);
    return 0;
}

// A stage whose per-level descriptors do not fit, and the samplers.
int Limits(const Vulkan::Instance& instance) {
    Probe p(instance);
    p.Add(vk::Format::eR8G8B8A8Unorm, 0x200000, 64, 6);
    Stage stage;
    // The refusal message names the stage by this hash, and the device test looks for it.
    stage.info.pgm_hash = 0xabc123;
    AmdGpu::Image levels = Tsharp(0x200000, 10, 0, 64, 64);
    // The T# claims levels 0 to 15 although the image has six. The descriptor count comes from the
    // T#, so five of these ask for 5 x 16 = 80 before any image is looked up.
    levels.last_level = 15;
    Shader::ImageResource per_level{};
    per_level.mip_storage = Shader::MipStorage::Dynamic;
    for (u32 i = 0; i < 5; ++i) {
        stage.Add(levels, per_level);
    }
    Fact("over_bound", p.Bind(stage, stage.Prepared(false)));
    Fact("over_infos", p.rig.r->image_infos.size());
    Fact("over_lookups", p.rig.textures->finds);

    Stage samplers;
    Shader::SamplerResource plain{};
    // 0x1FF sets all three of the lowest three-bit fields to 7. The clamped sampler is expected to
    // come out as 18, which is 2 in each of the two lowest fields and 0 in the third.
    plain.inline_sharp = {0x1FFu, 0, 0, 0};
    plain.sharp_dw = {0, 0, 0, 0};
    Shader::SamplerResource exempt = plain;
    // A depth sampler is exempt from the scene's bias, so it has to keep a bias of exactly 0.
    exempt.is_depth = true;
    Shader::SamplerResource clamped = plain;
    clamped.sharp_patch = Shader::SamplerSharpPatch::ClampToLastTexel;
    Shader::SamplerResource unknown = plain;
    // One dword of the sharp is unknown. The sampler must still be bound, and its dword 0 is
    // expected to be 0, not the inline 0x1FF.
    unknown.sharp_dw[3] = Shader::UnknownSharpDword;
    samplers.info.samplers.push_back(plain);
    samplers.info.samplers.push_back(exempt);
    samplers.info.samplers.push_back(clamped);
    samplers.info.samplers.push_back(unknown);
    // Set directly, so that the biases do not depend on the scene size the probe runs with.
    p.rig.r->scene_lod_bias = -1.5f;
    Fact("samplers_bound", p.Bind(samplers, nullptr));
    const auto& biases = p.rig.textures->sampler_biases;
    Fact("plain_bias_negative", biases.at(0) < 0.0f);
    Fact("exempt_bias_zero", biases.at(1) == 0.0f);
    u32 dword0 = 0;
    // Copies the first four bytes of the sharp the texture cache was given, whatever fields its
    // type splits them into.
    std::memcpy(&dword0, &p.rig.textures->sampler_sharps.at(2), 4);
    Fact("clamped_dword0", dword0);
    std::memcpy(&dword0, &p.rig.textures->sampler_sharps.at(3), 4);
    Fact("unknown_dword0", dword0);
    // The fourth sampler's write. The stage has no images, so the samplers begin at binding 0 and
    // this one is at 3.
    Fact("sampler_write_type", static_cast<u32>(p.rig.r->set_writes[3].descriptorType));
    Fact("sampler_binding", p.rig.r->set_writes[3].dstBinding);
    return 0;
}

// Reads redirected to a scene proxy, on the general road and replayed.
int Proxy(const Vulkan::Instance& instance) {
    Probe p(instance);
    const Common::SlotId image = p.Add(vk::Format::eR8G8B8A8Unorm, 0x300000);
    p.Add(vk::Format::eR8G8B8A8Unorm, 0x400000);
    kwtest::ScriptedSceneTargets& scene = kwtest::Scripted(p.rig.r->GetSceneTargets());
    scene.width = 2560;
    scene.height = 1440;
    // A real view of another image serves as the proxy, so the bound view shows at once whether
    // the read was redirected.
    const vk::ImageView proxy_view = p.rig.textures->View(Common::SlotId{rig::kColorId});
    // The scripts capture this function's locals by reference, so the bindings that ask them have
    // to happen before it returns.
    scene.script.sample_proxy = [&](Common::SlotId id, const VideoCore::ImageViewInfo&) {
        return id == image ? kwtest::ScriptedSceneTargets::Target{proxy_view, vk::ImageLayout::eShaderReadOnlyOptimal}
                           : kwtest::ScriptedSceneTargets::Target{};
    };
    scene.script.has_proxy = [&](Common::SlotId id) { return id == image; };
    scene.script.proxy_current = [&](Common::SlotId id, const VideoCore::SubresourceRange&) { return id == image; };
    // As scene targets that made the image a proxy mark it: the texture
    // cache's one-step roads then leave it to the proxy questions.
    p.rig.textures->GetImage(image)->proxy = true;
    Stage stage;
    stage.Add(Tsharp(0x300000, 10, 0));
    Shader::ImageResource native{};
    // Texel access needs the native image, so this read is meant to stay off the proxies.
    native.is_texel_access = true;
    stage.Add(Tsharp(0x400000, 10, 0), native);
    const Vulkan::PassCounters& c = p.rig.r->pass_counters;
    p.Bind(stage, stage.Prepared(true));
    Fact("proxied", p.rig.r->image_infos[0].imageView == proxy_view);
    Fact("proxy_samples", c.proxies_sampled);
    // The second draw is answered by the recorded set. It has to bind the proxy view again and
    // count the sample too, which takes proxies_sampled from 1 to 2.
    p.Bind(stage, stage.Prepared(true));
    Fact("proxy_hits", c.set_hits);
    Fact("replayed_proxy", p.rig.r->image_infos[0].imageView == proxy_view);
    Fact("replayed_samples", c.proxies_sampled);
    // A read that needs the native image stays on it. It asks the real
    // scene targets to bring the native image up to date, which checks
    // that the caller records the rasterizer's work: the probe binds from
    // its own thread beside the rig's command processor, so it stands in
    // for the recording thread.
    p.rig.r->GetSceneTargets().thread_check = nullptr;
    Stage native_read;
    // The same image that was redirected above, now read by texel access: the kind of read
    // decides, not the image alone.
    native_read.Add(Tsharp(0x300000, 10, 0), native);
    p.Bind(native_read, native_read.Prepared(false));
    Fact("native_not_proxied", p.rig.r->image_infos[0].imageView != proxy_view);
    return 0;
}

// A binding whose image the cache replaced takes the replacement: its view,
// its binding mark, its place among the draw's bound images.
int Replaced(const Vulkan::Instance& instance) {
    Probe p(instance);
    const Common::SlotId old_image = p.Add(vk::Format::eR8G8B8A8Unorm, 0x300000);
    const Common::SlotId new_image = p.Add(vk::Format::eR8G8B8A8Unorm, 0x600000);
    // The lookup by address still finds the old image; only this entry leads on to the new one.
    p.rig.textures->replacements[old_image.index] = new_image;
    Stage stage;
    stage.Add(Tsharp(0x300000, 10, 0));
    Fact("bound", p.Bind(stage, stage.Prepared(false)));
    const Vulkan::Rasterizer& r = *p.rig.r;
    Fact("replacement_view", r.image_infos[0].imageView == p.rig.textures->View(new_image));
    Fact("replacement_marked", p.rig.textures->BindingMarks(new_image) & RenderTargets::kMarkSampled);
    // Has to be 0: a mark left on the old image would describe a binding the draw does not make.
    Fact("old_marked", p.rig.textures->BindingMarks(old_image));
    Fact("bound_images", r.targets.num_bound_images);
    Fact("bound_replacement", r.targets.num_bound_images == 1 && r.targets.bound_images[0] == new_image);
    const auto& sampled = p.rig.textures->sampled;
    // The use has to be noted once and for the new image; the old one must not appear beside it.
    Fact("sampled_noted", sampled.size() == 1 && sampled[0].first == new_image.index && !sampled[0].second);
    return 0;
}

// Video frames in a scene wider than 16:9.
int Movie(const Vulkan::Instance& instance, u32 luma_width) {
    Probe p(instance);
    Fact("wide", p.rig.r->WideScene());
    // Reset first, so that any other value afterwards can only be a stamp made by this binding.
    Vulkan::MovieBars::Cutscenes().clock.store(Vulkan::MovieBars::kNoPicture);
    Stage stage;
    stage.info.stage = Shader::HwStage::Fragment;
    // The frame is recognised by its two planes, luma_width x 360 and 320x180. No image is added
    // for them, so both lookups end at the rig's colour image and the plane sizes stand only in
    // the T#s.
    stage.Add(Tsharp(0x300000, 1, 0, luma_width, 360));
    stage.Add(Tsharp(0x400000, 3, 0, 320, 180));
    // Cleared beforehand, so that a flag found set was set by this binding.
    p.rig.r->aspect_keep_texture = false;
    Fact("bound", p.Bind(stage, stage.Prepared(false)));
    Fact("keep_texture", p.rig.r->aspect_keep_texture);
    Fact("stamped", Vulkan::MovieBars::Cutscenes().clock.load() != Vulkan::MovieBars::kNoPicture);
    return 0;
}

} // namespace

// The first argument picks the scenario. Each one returns, and so destroys its Probe and the rig
// in it, before the instance goes away.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 for a missing or unknown command, so a misspelt scenario fails on its exit status
    // instead of only lacking facts.
    int status = 2;
    if (command == "tsharps") {
        status = Tsharps(instance);
    } else if (command == "layouts") {
        status = Layouts(instance, false);
    } else if (command == "layouts_nofeedback") {
        status = Layouts(instance, true);
    } else if (command == "sets") {
        status = Sets(instance);
    } else if (command == "limits") {
        status = Limits(instance);
    } else if (command == "proxy") {
        status = Proxy(instance);
    } else if (command == "replaced") {
        status = Replaced(instance);
    } else if (command == "movie") {
        status = Movie(instance, 640);
    } else if (command == "movie_narrow") {
        status = Movie(instance, 318);
    }
    // Written out before the instance is destroyed, so that the facts reach the test even if that
    // teardown goes wrong.
    std::fflush(stdout);
    return status;
}
