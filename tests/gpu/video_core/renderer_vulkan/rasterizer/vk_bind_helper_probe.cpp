// The texture bind helper on the device, over the record probe's rasterizer:
// the switch and the thread's name, which draws and stages may use the
// helper, the helper road's bindings against the serial road's (sampled
// images of the rig among them), and the order of a transition made on the
// helper against a flush on the recording thread. Prints one "name value"
// fact per observation.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_settings.h"
#include "guest_tsharp.h"
#include "record_probe_rig.h"
#include "scripted_scene.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace recprobe;

constexpr u64 kSerialRoad = u64{1} << 10;
// Guest addresses of the rig's sampled images.
constexpr u64 kTexture = 0x300000;
constexpr u64 kTextureStride = 0x10000;

// Rig images sampled by the cases, at kTexture + n * kTextureStride.
std::vector<Common::SlotId> AddTextures(Probe& p, u32 count) {
    std::vector<Common::SlotId> ids;
    for (u32 n = 0; n < count; ++n) {
        ids.push_back(p.rig.textures->Add(
            rig::Describe(vk::Format::eR8G8B8A8Unorm, rig::kSize, rig::kSize, kTexture + n * kTextureStride)));
    }
    return ids;
}

AmdGpu::Image TextureTsharp(u32 n) {
    return kwtest::LinearTsharp(kTexture + n * kTextureStride, rig::kSize, rig::kSize);
}

// What a bind leaves for the pipeline: the descriptor writes with their
// buffer targets, the push block, and the flags and lists beside them.
struct Bound {
    bool ok = false;
    std::vector<std::string> writes;
    std::vector<std::string> image_infos;
    std::vector<u32> transits;
    std::array<u8, sizeof(Shader::PushData)> push{};
    bool flush = false;
    std::vector<u32> bound_images;
    u32 write_index = 0;
    u32 accesses = 0;
    bool operator==(const Bound&) const = default;
};

Bound Capture(Vulkan::Rasterizer& r, bool ok) {
    Bound b;
    b.ok = ok;
    // A dropped draw's lists are left as the walk stopped: what counts is
    // that nothing is bound, marked or reported.
    b.flush = r.barrier_flush_needed;
    for (u32 i = 0; i < r.targets.num_bound_images; ++i) {
        b.bound_images.push_back(r.targets.bound_images[i].index);
    }
    b.accesses = static_cast<u32>(r.buffer_accesses.size());
    if (!ok) {
        return b;
    }
    for (const vk::WriteDescriptorSet& write : r.set_writes) {
        const vk::DescriptorBufferInfo info = write.pBufferInfo ? *write.pBufferInfo : vk::DescriptorBufferInfo{};
        const s64 image_info = write.pImageInfo ? write.pImageInfo - r.image_infos.data() : -1;
        b.writes.push_back(fmt::format("{} {} {} {} {} {} {}", write.dstBinding,
                                       static_cast<u32>(write.descriptorType), write.descriptorCount,
                                       info.buffer ? 1 : 0, info.offset, info.range, image_info));
    }
    for (const vk::DescriptorImageInfo& info : r.image_infos) {
        b.image_infos.push_back(fmt::format("{} {} {}", info.sampler ? 1 : 0,
                                            reinterpret_cast<u64>(static_cast<VkImageView>(info.imageView)),
                                            static_cast<u32>(info.imageLayout)));
    }
    std::memcpy(b.push.data(), &r.push_data, sizeof(r.push_data));
    b.write_index = r.write_index;
    return b;
}

// One bind on the road asked for, from a clean barrier state; `before`
// binds first and reports its accesses (a write the bind then depends on).
Bound BindOnRoad(Probe& p, bool serial, const std::function<void()>& before = {}) {
    Vulkan::Rasterizer& r = *p.rig.r;
    p.rig.runtime.FlushBarriers();
    if (before) {
        before();
    }
    p.rig.textures->transits.clear();
    const u64 saved = runtime_disabled_optimizations;
    if (serial) {
        runtime_disabled_optimizations |= kSerialRoad;
    }
    r.barrier_flush_needed = false;
    const bool ok = r.BindResources(p.Pipeline());
    runtime_disabled_optimizations = saved;
    Bound b = Capture(r, ok);
    for (const vk::ImageLayout layout : p.rig.textures->transits) {
        b.transits.push_back(static_cast<u32>(layout));
    }
    r.ResetBindings(false);
    p.rig.runtime.FlushBarriers();
    return b;
}

// Which road the helper took: the counter that grew.
const char* RoadTaken(const Vulkan::BindCounters& before, const Vulkan::BindCounters& after) {
    if (after.parallel > before.parallel) {
        return "parallel";
    }
    if (after.partly > before.partly) {
        return "partly";
    }
    return after.serial > before.serial ? "serial" : "none";
}

std::string ThreadName(Vulkan::BindHelper& helper) {
    if (!helper.enabled) {
        return "none";
    }
    // The name is set before the first posting is taken.
    helper.Post([](void*) {}, nullptr);
    helper.Join();
    char name[32] = {};
    pthread_getname_np(helper.NativeHandle(), name, sizeof(name));
    return name;
}

// The switch: the thread, its name and the road of a buffers-only draw.
int Switch(const Vulkan::Instance& instance) {
    Probe p(instance);
    Vulkan::BindHelper& helper = p.rig.r->GetBindHelper();
    Fact("helper_thread", helper.enabled);
    p.Line("thread_name", ThreadName(helper));
    Shader::Info fs = StageInfo(Shader::HwStage::Fragment, 0xF5, {}, 0);
    fs.buffers.push_back(GuestBuffer(p.Guest(0x100), 16));
    p.rig.pipelines->view.stages[0] = &fs;
    const Vulkan::BindCounters before = p.rig.r->HelperCounters();
    p.Draw();
    p.Line("road", RoadTaken(before, p.rig.r->HelperCounters()));
    return 0;
}

// Which stages the helper may bind: every image through its cached entry's
// fast path, one fact per case.
void Bindable(Probe& p) {
    Vulkan::Rasterizer& r = *p.rig.r;
    const Common::SlotId image = AddTextures(p, 1)[0];
    Shader::Info plain = StageInfo(Shader::HwStage::Fragment, 0xF6, {}, 0);
    plain.samplers.push_back(Shader::SamplerResource{});
    // A T# that reads as null from the shader's (empty) user data.
    Shader::Info null_image = StageInfo(Shader::HwStage::Fragment, 0xF7, {}, 0);
    null_image.images.push_back(Shader::ImageResource{});
    Shader::Info sampled = StageInfo(Shader::HwStage::Fragment, 0xF8, {}, 0);
    sampled.images.push_back(Shader::ImageResource{});
    Shader::Info unknown = sampled;
    PreparedImages prepared;
    prepared.Stage(sampled, {TextureTsharp(0)});
    prepared.Stage(unknown, {TextureTsharp(1)});
    r.draw_prepared = prepared.draw.get();
    const Vulkan::PreparedStage* sampled_stage = r.FindPreparedStage(sampled);
    const Vulkan::PreparedStage* unknown_stage = r.FindPreparedStage(unknown);
    // Before its first bind the image is not in the image descriptor cache.
    Fact("bindable_before_bind", r.TexturesBindableOnHelper(sampled, sampled_stage));
    p.rig.pipelines->view.stages = {&sampled, nullptr, nullptr, nullptr, nullptr, nullptr};
    BindOnRoad(p, true);

    kwtest::ScriptedSceneTargets& scene = kwtest::Scripted(r.GetSceneTargets());
    kwtest::ScriptedUpscaler& upscaler = kwtest::Scripted(r.GetTemporalUpscaler());
    rig::Textures& textures = *p.rig.textures;
    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<void()> unset;
    };
    const auto none = [] {};
    const Case cases[] = {
        {"cached", none, none},
        {"written", [&] { sampled.images[0].is_written = true; }, [&] { sampled.images[0].is_written = false; }},
        {"generation", [&] { ++textures.generation; }, [&] { --textures.generation; }},
        {"rebind", [&] { textures.SetBindingMarks(image, Vulkan::RenderTargets::kMarkRebind); },
         [&] { textures.SetBindingMarks(image, 0); }},
        {"dirty", [&] { textures.dirty.insert(image.index); }, [&] { textures.dirty.clear(); }},
        {"dead", [&] { textures.dead.insert(image.index); }, [&] { textures.dead.clear(); }},
        {"proxy", [&] { scene.script.has_proxy = [image](Common::SlotId id) { return id == image; }; },
         [&] { scene.script.has_proxy = nullptr; }},
        {"upscaler_input",
         [&] {
             upscaler.fsr3_enabled = true;
             upscaler.script.native_input = [image](Common::SlotId id) { return id == image; };
         },
         [&] {
             upscaler.fsr3_enabled = false;
             upscaler.script.native_input = nullptr;
         }},
        // Active, but reserving another image.
        {"upscaler_other",
         [&] {
             upscaler.fsr3_enabled = true;
             upscaler.script.native_input = [](Common::SlotId) { return false; };
         },
         [&] {
             upscaler.fsr3_enabled = false;
             upscaler.script.native_input = nullptr;
         }},
    };
    for (const Case& c : cases) {
        c.set();
        std::printf("bindable_%s %d\n", c.name, r.TexturesBindableOnHelper(sampled, sampled_stage) ? 1 : 0);
        c.unset();
    }
    Fact("bindable_no_images", r.TexturesBindableOnHelper(plain, nullptr));
    Fact("bindable_null_tsharp", r.TexturesBindableOnHelper(null_image, nullptr));
    Fact("bindable_not_cached", r.TexturesBindableOnHelper(unknown, unknown_stage));
    r.draw_prepared = nullptr;
}

// The draws that keep the serial road, one fact per case.
int Eligibility(const Vulkan::Instance& instance) {
    Probe p(instance);
    Vulkan::Rasterizer& r = *p.rig.r;
    Shader::Info fs = StageInfo(Shader::HwStage::Fragment, 0xF5, {}, 0);
    Shader::Info vs = StageInfo(Shader::HwStage::Vertex, 0x75, {}, 0);
    fs.images.push_back(Shader::ImageResource{});
    fs.buffers.push_back(GuestBuffer(p.Guest(0x100), 16));
    vs.buffers.push_back(TypedBuffer(Shader::BufferType::GdsBuffer));
    Vulkan::RasterizerPipelines::RecordView view{};
    view.stages[0] = &fs;
    view.stages[3] = &vs;
    struct Case {
        std::string name;
        std::function<void()> set;
        std::function<void()> unset;
    };
    std::vector<Case> cases;
    cases.push_back({"plain", [] {}, [] {}});
    cases.push_back({"capture", [] { Vulkan::FrameCapture::state = 1; }, [] { Vulkan::FrameCapture::state = 0; }});
    for (const u32 n : {10u, 30u, 34u, 35u, 12u}) {
        cases.push_back({fmt::format("bit{}", n), [n] { runtime_disabled_optimizations |= u64{1} << n; },
                         [n] { runtime_disabled_optimizations &= ~(u64{1} << n); }});
    }
    cases.push_back({"mip_dynamic", [&] { fs.images[0].mip_storage = Shader::MipStorage::Dynamic; },
                     [&] { fs.images[0].mip_storage = Shader::MipStorage::None; }});
    cases.push_back({"mip_fixed", [&] { fs.images[0].mip_storage = Shader::MipStorage::Fixed; },
                     [&] { fs.images[0].mip_storage = Shader::MipStorage::None; }});
    cases.push_back({"written_guest", [&] { fs.buffers[0].is_written = true; }, [&] { fs.buffers[0].is_written = false; }});
    cases.push_back({"written_gds", [&] { vs.buffers[0].is_written = true; }, [&] { vs.buffers[0].is_written = false; }});
    cases.push_back({"written_image", [&] { fs.images[0].is_written = true; }, [&] { fs.images[0].is_written = false; }});
    for (const Case& c : cases) {
        c.set();
        std::printf("eligible_%s %d\n", c.name.c_str(), r.HelperEligible(view, true) ? 1 : 0);
        c.unset();
    }
    std::printf("eligible_compute %d\n", r.HelperEligible(view, false) ? 1 : 0);
    Bindable(p);
    return 0;
}

// A replayed packet's stage without a prepared record: its S# comes from
// the recording thread's user-data snapshot, not the shader's own user
// data, on either road.
void Snapshots(Probe& p) {
    Shader::Info fs = StageInfo(Shader::HwStage::Fragment, 0xF9, {}, 0);
    fs.flattened_ud_buf = {0x11, 0x12, 0x13, 0x14};
    Shader::SamplerResource sampler{};
    sampler.sharp_dw = {0, 1, 2, 3};
    sampler.sharp_mask = 0xF;
    fs.samplers.push_back(sampler);
    const std::array<u32, 4> replayed{0x21, 0x22, 0x23, 0x24};
    Shader::Info::ud_snapshots[0] = {&fs, nullptr, 0, replayed.data(), replayed.size(), 0};
    Shader::Info::num_ud_snapshots = 1;
    p.rig.pipelines->view.stages = {&fs, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::vector<AmdGpu::Sampler>& sharps = p.rig.textures->sampler_sharps;
    for (const bool serial : {true, false}) {
        sharps.clear();
        const Bound b = BindOnRoad(p, serial);
        u32 dword0 = 0;
        if (sharps.size() == 1) {
            std::memcpy(&dword0, &sharps[0], sizeof(dword0));
        }
        std::printf("snapshot_sampler_%s %d %#x\n", serial ? "serial" : "helper", b.ok ? 1 : 0, dword0);
    }
    Shader::Info::num_ud_snapshots = 0;
}

// The helper road against the serial road over a table of stage sets.
int Results(const Vulkan::Instance& instance) {
    Probe p(instance);
    const u64 align = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const std::array<u32, 16> fs_ud{11, 12, 0, 0};
    const std::array<u32, 16> vs_ud{0, 0, 21};
    Shader::Info fs = StageInfo(Shader::HwStage::Fragment, 0xF5, fs_ud, 0b11);
    Shader::Info vs = StageInfo(Shader::HwStage::Vertex, 0x75, vs_ud, 0b100);
    Shader::Info gs = StageInfo(Shader::HwStage::Geometry, 0x65, {}, 0);
    fs.buffers.push_back(GuestBuffer(p.Guest(align + 2), 16));
    fs.buffers.push_back(GuestBuffer(p.Guest(0x100), 0));
    vs.buffers.push_back(TypedBuffer(Shader::BufferType::ClipPlanes));
    vs.buffers.push_back(GuestBuffer(p.Guest(0x400), 8, 4));
    vs.buffers.push_back(TypedBuffer(Shader::BufferType::GdsBuffer));
    Shader::Info bare = StageInfo(Shader::HwStage::Vertex, 0x76, vs_ud, 0b100);
    Shader::Info fs_image = fs;
    fs_image.images.push_back(Shader::ImageResource{});
    Shader::Info vs_image = vs;
    vs_image.images.push_back(Shader::ImageResource{});
    Shader::Info fs_sampler = fs;
    fs_sampler.samplers.push_back(Shader::SamplerResource{});
    // A vertex stage writing the fragment stage's first buffer.
    Shader::Info writer = StageInfo(Shader::HwStage::Vertex, 0x77, {}, 0);
    writer.buffers.push_back(GuestBuffer(p.Guest(align), 16, 0, true));

    // Stages sampling the rig's images through prepared T#s: the fragment
    // stage two images, the vertex stage one; `fs_new` also samples an
    // image that no draw before it bound.
    const std::vector<Common::SlotId> textures = AddTextures(p, 4);
    Shader::Info fs_tex = fs_sampler;
    Shader::Info fs_new = fs_sampler;
    Shader::Info vs_tex = vs;
    for (u32 i = 0; i < 2; ++i) {
        fs_tex.images.push_back(Shader::ImageResource{});
        fs_new.images.push_back(Shader::ImageResource{});
    }
    vs_tex.images.push_back(Shader::ImageResource{});
    PreparedImages prepared;
    prepared.Stage(fs_tex, {TextureTsharp(0), TextureTsharp(1)});
    prepared.Stage(fs_new, {TextureTsharp(0), TextureTsharp(3)});
    prepared.Stage(vs_tex, {TextureTsharp(2)});
    p.rig.r->draw_prepared = prepared.draw.get();

    using Stages = std::array<const Shader::Info*, 6>;
    struct Case {
        const char* name;
        Stages stages;
        bool prior_write;
        // Sampled stages: a draw of these stages binds first, so that their
        // images are in the image descriptor cache and the others are not.
        std::vector<const Shader::Info*> warm{};
    };
    const Case cases[] = {
        {"buffers", {&fs, nullptr, nullptr, &vs, &gs, nullptr}, false},
        {"user_data_only", {nullptr, nullptr, nullptr, &bare, nullptr, nullptr}, false},
        // Null T#s bind null views on the helper.
        {"fragment_image", {&fs_image, nullptr, nullptr, &vs, nullptr, nullptr}, false},
        {"vertex_image", {&fs, nullptr, nullptr, &vs_image, nullptr, nullptr}, false},
        {"fragment_sampler", {&fs_sampler, nullptr, nullptr, &vs, nullptr, nullptr}, false},
        {"after_write", {&fs, nullptr, nullptr, &vs, nullptr, nullptr}, true},
        {"sampled_cached", {&fs_tex, nullptr, nullptr, &vs_tex, nullptr, nullptr}, false, {&fs_tex, &vs_tex}},
        // The helper stops at the first stage sampling an image that is not
        // in the cache; the recording thread binds that stage and the rest.
        {"sampled_fragment_new", {&fs_new, nullptr, nullptr, &vs_tex, nullptr, nullptr}, false, {&fs_tex, &vs_tex}},
        {"sampled_vertex_new", {&fs_tex, nullptr, nullptr, &vs_tex, nullptr, nullptr}, false, {&fs_tex}},
    };
    for (const Case& c : cases) {
        const auto prior = [&] {
            if (!c.warm.empty()) {
                // Forget every cached image, cache the warm stages' ones,
                // and move the images out of the sampled layout so that the
                // bind transitions them.
                ++p.rig.textures->generation;
                p.rig.pipelines->view.stages = {};
                for (const Shader::Info* info : c.warm) {
                    p.rig.pipelines->view.stages[info == &vs_tex ? 3 : 0] = info;
                }
                runtime_disabled_optimizations |= kSerialRoad;
                p.rig.r->BindResources(p.Pipeline());
                runtime_disabled_optimizations &= ~kSerialRoad;
                p.rig.r->ResetBindings(false);
                for (const Common::SlotId id : textures) {
                    p.rig.runtime.Transit(&p.rig.textures->Get(id), vk::ImageLayout::eGeneral,
                                          vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                                          std::nullopt);
                }
                p.rig.runtime.FlushBarriers();
                p.rig.pipelines->view.stages = c.stages;
            }
            if (!c.prior_write) {
                return;
            }
            p.rig.pipelines->view.stages = {nullptr, nullptr, nullptr, &writer, nullptr, nullptr};
            p.rig.r->BindResources(p.Pipeline());
            p.rig.r->ResetBindings(false);
            p.rig.pipelines->view.stages = c.stages;
        };
        p.rig.pipelines->view.stages = c.stages;
        const Bound serial = BindOnRoad(p, true, prior);
        const Vulkan::BindCounters before = p.rig.r->HelperCounters();
        const Bound helper = BindOnRoad(p, false, prior);
        std::printf("same_%s %d\n", c.name, serial == helper ? 1 : 0);
        std::printf("road_%s %s\n", c.name, RoadTaken(before, p.rig.r->HelperCounters()));
        std::printf("ok_%s %d\n", c.name, helper.ok ? 1 : 0);
        std::printf("flush_%s %d\n", c.name, helper.flush ? 1 : 0);
        std::printf("images_%s %zu\n", c.name, helper.bound_images.size());
    }
    p.rig.r->draw_prepared = nullptr;
    Snapshots(p);

    // A direct draw resolves its vertex input beside the helper, unless
    // bit 35 leaves that to draw recording; the recorded draws agree.
    p.rig.pipelines->view.stages = cases[0].stages;
    Vulkan::Rasterizer& r = *p.rig.r;
    const auto direct_bind = [&](u64 bits) {
        runtime_disabled_optimizations |= bits;
        r.bind_draw = {p.Pipeline(), nullptr, 0, false};
        r.binding_draw = true;
        r.vertex_input_resolved = false;
        r.BindResources(p.Pipeline());
        r.binding_draw = false;
        runtime_disabled_optimizations &= ~bits;
        const bool resolved = r.vertex_input_resolved;
        r.ResetBindings(false);
        p.rig.runtime.FlushBarriers();
        return resolved;
    };
    Fact("resolved_helper", direct_bind(0));
    Fact("resolved_bit35", direct_bind(u64{1} << 35));
    Fact("resolved_serial", direct_bind(kSerialRoad));
    p.Draw();
    const std::string helper_draw = p.Last();
    const std::vector<vk::WriteDescriptorSet> helper_writes = p.rig.pipelines->bound_writes;
    runtime_disabled_optimizations |= kSerialRoad;
    p.Draw();
    runtime_disabled_optimizations &= ~kSerialRoad;
    Fact("same_recorded_draw", helper_draw == p.Last() && helper_writes.size() == p.rig.pipelines->bound_writes.size());
    return 0;
}

// A transition made on the helper returns at once; a flush made on the
// recording thread meanwhile waits until the helper has finished.
struct Interleaving {
    std::mutex lock;
    std::vector<std::string> events;
    rig::Rig* rig = nullptr;
    bool queued = false;
    void Note(const char* event) {
        std::scoped_lock guard(lock);
        events.emplace_back(event);
    }
};

void HelperWork(void* arg) {
    Interleaving& order = *static_cast<Interleaving*>(arg);
    order.Note("helper_begin");
    order.queued = order.rig->textures->Transit(Common::SlotId{rig::kColorId}, vk::ImageLayout::eGeneral,
                                                vk::PipelineStageFlagBits2::eFragmentShader,
                                                vk::AccessFlagBits2::eShaderRead, std::nullopt);
    order.Note("helper_transit");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    order.Note("helper_end");
}

int Ordering(const Vulkan::Instance& instance) {
    Probe p(instance);
    Interleaving order;
    order.rig = &p.rig;
    Vulkan::BindHelper& helper = p.rig.r->GetBindHelper();
    helper.Post(&HelperWork, &order);
    p.rig.runtime.FlushBarriers();
    order.Note("recording_flush");
    std::string text;
    for (const std::string& event : order.events) {
        text += (text.empty() ? "" : ",") + event;
    }
    p.Line("order", text);
    Fact("helper_queued", order.queued);
    Fact("forked_after", helper.forked);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    struct Scenario {
        const char* name;
        int (*run)(const Vulkan::Instance&);
    };
    constexpr Scenario kScenarios[] = {
        {"switch", &Switch}, {"eligibility", &Eligibility}, {"results", &Results}, {"ordering", &Ordering}};
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    for (const Scenario& scenario : kScenarios) {
        if (command == scenario.name) {
            const int status = scenario.run(instance);
            std::fflush(stdout);
            return status;
        }
    }
    return 2;
}
