// The texture bind helper on the device, over the record probe's rasterizer:
// the switch and the thread's name, which draws may use the helper, the
// helper road's bindings against the serial road's, and the order of a
// transition made on the helper against a flush on the recording thread.
// Prints one "name value" fact per observation.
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
#include "record_probe_rig.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace recprobe;

constexpr u64 kSerialRoad = u64{1} << 10;

// What a bind leaves for the pipeline: the descriptor writes with their
// buffer targets, the push block, and the flags and lists beside them.
struct Bound {
    bool ok = false;
    std::vector<std::string> writes;
    std::array<u8, sizeof(Shader::PushData)> push{};
    bool flush = false;
    u32 bound_images = 0;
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
    b.bound_images = r.targets.num_bound_images;
    b.accesses = static_cast<u32>(r.buffer_accesses.size());
    if (!ok) {
        return b;
    }
    for (const vk::WriteDescriptorSet& write : r.set_writes) {
        const vk::DescriptorBufferInfo info = write.pBufferInfo ? *write.pBufferInfo : vk::DescriptorBufferInfo{};
        b.writes.push_back(fmt::format("{} {} {} {} {} {}", write.dstBinding, static_cast<u32>(write.descriptorType),
                                       write.descriptorCount, info.buffer ? 1 : 0, info.offset, info.range));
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
    const u64 saved = runtime_disabled_optimizations;
    if (serial) {
        runtime_disabled_optimizations |= kSerialRoad;
    }
    r.barrier_flush_needed = false;
    const bool ok = r.BindResources(p.Pipeline());
    runtime_disabled_optimizations = saved;
    Bound b = Capture(r, ok);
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
    // A stage binds on the helper only without images (none is cached).
    Shader::Info plain = StageInfo(Shader::HwStage::Fragment, 0xF6, {}, 0);
    plain.samplers.push_back(Shader::SamplerResource{});
    Fact("bindable_no_images", r.TexturesBindableOnHelper(plain, nullptr));
    Fact("bindable_image", r.TexturesBindableOnHelper(fs, nullptr));
    return 0;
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

    using Stages = std::array<const Shader::Info*, 6>;
    struct Case {
        const char* name;
        Stages stages;
        bool prior_write;
    };
    const Case cases[] = {
        {"buffers", {&fs, nullptr, nullptr, &vs, &gs, nullptr}, false},
        {"user_data_only", {nullptr, nullptr, nullptr, &bare, nullptr, nullptr}, false},
        {"fragment_image", {&fs_image, nullptr, nullptr, &vs, nullptr, nullptr}, false},
        {"vertex_image", {&fs, nullptr, nullptr, &vs_image, nullptr, nullptr}, false},
        {"fragment_sampler", {&fs_sampler, nullptr, nullptr, &vs, nullptr, nullptr}, false},
        {"after_write", {&fs, nullptr, nullptr, &vs, nullptr, nullptr}, true},
    };
    for (const Case& c : cases) {
        const auto prior = [&] {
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
    }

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
