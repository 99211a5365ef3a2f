// The constant ring on the device, one fresh process per scenario (the
// draw pipe and the scene size come from the environment the test gives):
// which constant buffers stage A copies, the replay binding the copies, and
// the ring road's widescreen hints and camera-motion constants.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "guest_buffers.h"
#include "stage_pipelines.h"
#include "vk_probe_facts.h"

namespace {

using kwtest::GuestBuffer;
using kwtest::GuestPages;
using probe::Fact;
using stagepipe::NullHeap;
using stagepipe::StagePipeline;
using AmdGpu::Reg;
using namespace Vulkan::TargetRegs;

// Bounds the one block that the scenarios' guest offsets point into; the highest offset used below
// is 0x14000, and a case reaching past the end needs this raised first.
constexpr u64 kGuestPages = 32;

// The stride stays zero, so the record count is the size in bytes: 64 records at 0x200 are
// expected back as "0:64:0x200".
AmdGpu::Buffer Sharp(u64 address, u32 records) {
    AmdGpu::Buffer b{};
    b.base_address = address;
    b.num_records = records;
    return b;
}

// The stand-in pipeline cache: one vertex stage, the G-buffer flag raised
// where the stage walk starts, and what each recording bound.
class RingPipelines final : public Vulkan::RasterizerPipelines {
public:
    // The object behind the result is the rig's StagePipeline, not a GraphicsPipeline, so the
    // pointer may serve only as a token. The two overrides below ignore it for that reason.
    const Vulkan::GraphicsPipeline* GetGraphicsPipeline(Vulkan::DrawIndirectParams, const Vulkan::PreparedDraw*) override {
        return reinterpret_cast<const Vulkan::GraphicsPipeline*>(graphics);
    }
    // Besides returning the stages, this writes gbuffer_draw through r, so r must be set before
    // the first draw. Only stage slot 3 is filled.
    RecordView RecordViewOf(const Vulkan::GraphicsPipeline*) const override {
        r->gbuffer_draw = gbuffer;
        RecordView view{};
        view.stages[3] = vs;
        return view;
    }
    void BindPipelineResources(const Vulkan::GraphicsPipeline*, std::vector<vk::WriteDescriptorSet>&,
                               const Shader::PushData& push) override {
        // Runs while the rasterizer still holds this draw's bindings. Scenarios write their locals
        // from here and read them only after OnStageA has drained the pipe.
        on_bind(push);
    }
    const Vulkan::Pipeline* graphics = nullptr;
    const Shader::Info* vs = nullptr;
    Vulkan::Rasterizer* r = nullptr;
    bool gbuffer = false;
    // Starts as a function that does nothing because an empty std::function would throw when
    // called; Rules draws without setting its own.
    std::function<void(const Shader::PushData&)> on_bind = [](const Shader::PushData&) {};
};

// Owns everything a scenario needs. Declaration order matters: user_data precedes vs and vs
// precedes pipeline, as each is built from the one before, and r comes last so that the rasterizer
// is destroyed before the scheduler, runtime and liverpool it was given.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance)
        : scheduler(instance, true), runtime(instance, scheduler),
          vs(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x75, 0x10000, user_data),
          pipeline(instance, scheduler, heap, profile, false, {&vs}) {
        guest = GuestPages(kGuestPages);
        Vulkan::RasterizerParts parts;
        auto p = std::make_unique<RingPipelines>();
        // The raw pointer is taken before ownership moves into parts, so that scenarios can still
        // set on_bind and gbuffer later.
        pipelines = p.get();
        p->graphics = &pipeline;
        p->vs = &vs;
        parts.pipeline_cache = std::move(p);
        r = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool,
                                                 std::move(Vulkan::WithInertCaches(parts, instance)));
        // Can only be set now: the pipelines object had to exist before the rasterizer that it
        // points back to.
        pipelines->r = r.get();
        auto& regs = liverpool.regs.reg_array;
        // These are written straight into the register array before any draw, without dirty marks;
        // Aspect has to mark the registers it changes between draws.
        regs[RegNumber(Reg::CB_COLOR_CONTROL)] = 1u << 4;
        regs[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] = 4;
    }
    // The destructor body runs before the members are destroyed, so submitted work is finished
    // while its resources still exist.
    ~Rig() { scheduler.Finish(); }
    u64 Guest(u64 offset) const { return reinterpret_cast<u64>(guest) + offset; }
    // Runs fn on the command processor's thread, then waits for stage B.
    template <typename Fn>
    void OnStageA(Fn&& fn) {
        // The lambda holds fn by reference and callers read their results right after, so this
        // depends on the command having completed when SendCommand returns.
        liverpool.SendCommand<true>([&] {
            fn();
            r->DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        });
    }
    // Writes each binding as index:size:place. The place is an offset from the guest block, so the
    // text does not depend on where the pages were mapped, or "host" when the guest address is 0.
    // Nothing collected gives "none".
    std::string Collect(const Shader::Info& info, const Vulkan::PreparedDraw* prepared = nullptr) {
        Vulkan::Rasterizer::RingBindings out;
        OnStageA([&] { r->CollectRingBindings(info, prepared, out); });
        std::string text;
        for (u32 k = 0; k < out.count; ++k) {
            const auto& b = out.items[k];
            text += fmt::format("{}{}:{}:{}", k ? "," : "", b.buffer_index, b.size,
                                b.guest_address == 0 ? "host" : fmt::format("{:#x}", b.guest_address - Guest(0)));
        }
        return text.empty() ? "none" : text;
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    NullHeap heap;
    Shader::Profile profile;
    std::array<u32, 16> user_data{};
    Shader::Info vs;
    StagePipeline pipeline;
    RingPipelines* pipelines = nullptr;
    std::unique_ptr<Vulkan::Rasterizer> r;
    u8* guest = nullptr;
};

void Line(const char* name, const std::string& value) { std::printf("%s %s\n", name, value.c_str()); }

// Keeps stage B busy for 200 ms, long enough for stage A to collect while the pipe is still
// behind.
void Sleeper(AmdGpu::RasterizerInterface&, const unsigned char*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The copy rules of stage A.
int Rules(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Fact("ring", rig.r->HasConstantRing());
    // Without the pipe there is no ring, and the later steps dereference both, so "ring 0" is the
    // only line printed.
    if (!rig.r->HasConstantRing()) {
        return 0;
    }
    std::array<u32, 16> ud{};
    Shader::Info info(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x76, 0x10000, ud);
    info.buffers.push_back(GuestBuffer(rig.Guest(0), 16384));
    info.buffers.push_back(GuestBuffer(rig.Guest(0x8000), 16385));
    // 64 records of 4 bytes, written by the shader: this gives the 256-byte pending range checked
    // below.
    info.buffers.push_back(GuestBuffer(rig.Guest(0x10000), 64, 4, true));
    Shader::BufferResource flat{};
    flat.buffer_type = Shader::BufferType::Flatbuf;
    info.buffers.push_back(flat);
    // Eight 32-bit values are 32 bytes, which with buffer index 3 gives "3:32:host".
    info.flattened_ud_buf.assign(8, 7);
    // 0x40001 records of 0x4000 bytes: 16 KiB in 32 bits, far more in 64.
    info.buffers.push_back(GuestBuffer(rig.Guest(0x14000), 0x40001, 0x4000));
    info.buffers.push_back(GuestBuffer(0, 64));
    Shader::BufferResource gds{};
    gds.buffer_type = Shader::BufferType::GdsBuffer;
    info.buffers.push_back(gds);
    Line("copied", rig.Collect(info));
    const auto pending = rig.r->PendingWrites().Entries();
    // The end is exclusive. Exactly one entry also shows that the read-only buffers noted no
    // write.
    Fact("pending_written", pending.size() == 1 && pending[0].begin == rig.Guest(0x10000) &&
                                pending[0].end == rig.Guest(0x10000 + 256));

    // A label that a queued fence will write: not copied while stage B is
    // behind the note, copied once it got there.
    Shader::Info label_reader(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x77, 0x10000, ud);
    // Covers 0x12000 to 0x12100, so the 8 bytes noted at 0x12080 lie inside it: a partial overlap
    // must be enough to stop the copy.
    label_reader.buffers.push_back(GuestBuffer(rig.Guest(0x12000), 256));
    std::string while_behind;
    std::string once_reached;
    // OnStageA is not enough here, since both collections and the wait between them must happen
    // before the drain; the command drains by itself at its end.
    rig.liverpool.SendCommand<true>([&] {
        Vulkan::Rasterizer::RingBindings out;
        // The first sleeper holds stage B before the note's position, the second leaves work
        // queued behind it. The second collection therefore depends on the position reached.
        rig.r->RunInOrder(&Sleeper, nullptr, 0, 0);
        rig.r->NotePendingGpuWrite(rig.Guest(0x12080), 8);
        rig.r->RunInOrder(&Sleeper, nullptr, 0, 0);
        rig.r->CollectRingBindings(label_reader, nullptr, out);
        while_behind = std::to_string(out.count);
        // Stage B reaches the packet after which the write was noted.
        while (rig.r->GetDrawPipe()->ConsumerPos() < rig.r->PendingWrites().Entries().back().position) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The same object is reused, so the count of the first collection is cleared before the
        // second.
        out.count = 0;
        rig.r->CollectRingBindings(label_reader, nullptr, out);
        once_reached = std::to_string(out.count);
        rig.r->DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
    });
    Line("label_behind", while_behind);
    Line("label_reached", once_reached);

    // Prepared descriptors: taken unless bit 12, or unless the record's
    // buffer count differs from the Info's.
    Shader::Info prepared_info(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x78, 0x10000, ud);
    // Differs from the prepared descriptor in both size and address, so the printed text tells
    // which of the two was taken.
    prepared_info.buffers.push_back(GuestBuffer(rig.Guest(0x100), 128));
    const std::array<AmdGpu::Buffer, 1> prepared_sharps{Sharp(rig.Guest(0x200), 64)};
    auto prepared = std::make_unique<Vulkan::PreparedDraw>();
    prepared->stage_count = 1;
    prepared->stages[0] = {};
    prepared->stages[0].info = &prepared_info;
    prepared->stages[0].buffers = prepared_sharps.data();
    prepared->stages[0].buffer_count = 1;
    Line("prepared", rig.Collect(prepared_info, prepared.get()));
    // The flags are global. They change only between calls that have drained the pipe, and are put
    // back so that later cases start from 0.
    runtime_disabled_optimizations = u64{1} << 12;
    Line("prepared_bit12", rig.Collect(prepared_info, prepared.get()));
    runtime_disabled_optimizations = 0;
    // The array still holds one element. The mismatch with the Info's single buffer must make
    // stage A drop the record and fall back to 128 bytes at 0x100.
    prepared->stages[0].buffer_count = 2;
    Line("prepared_other_count", rig.Collect(prepared_info, prepared.get()));

    // Bit 36: posted draws collect nothing.
    rig.vs.buffers.push_back(GuestBuffer(rig.Guest(0x300), 64));
    const u64 before = rig.r->GetConstantRing()->WritePos();
    runtime_disabled_optimizations = u64{1} << 36;
    rig.OnStageA([&] { rig.r->Draw(false, 0, nullptr); });
    runtime_disabled_optimizations = 0;
    Fact("bit36_copied", rig.r->GetConstantRing()->WritePos() - before);
    // The same draw with the bit cleared moves the write position, which shows that the bit alone
    // held it still before.
    rig.OnStageA([&] { rig.r->Draw(false, 0, nullptr); });
    Fact("posted_copied", rig.r->GetConstantRing()->WritePos() > before);
    return 0;
}

// Draws whose constants the CPU overwrites right after posting bind the
// values they were posted with: from the ring with the pipe, from guest
// memory still holding them without.
int Replay(const Vulkan::Instance& instance) {
    Rig rig(instance);
    const u64 constants = rig.Guest(0x1000);
    rig.vs.buffers.push_back(GuestBuffer(constants, 64));
    std::vector<std::string> seen;
    rig.pipelines->on_bind = [&](const Shader::PushData& push) {
        const vk::DescriptorBufferInfo& b = rig.r->buffer_infos.at(0);
        const Vulkan::ConstantRing* ring = rig.r->GetConstantRing();
        u32 value = 0;
        // The bound handle decides the source: a null ring or a foreign buffer counts as guest
        // memory, so a replay that missed its copy prints "guest".
        const bool from_ring = ring && b.buffer == ring->Handle();
        std::memcpy(&value, from_ring ? ring->Data(b.offset) : reinterpret_cast<const u8*>(constants), 4);
        seen.push_back(fmt::format("{}{}:{}", from_ring ? "ring" : "guest", value, push.buf_offsets[0]));
    };
    rig.OnStageA([&] {
        // Counting from 1 keeps a posted value apart from the 0 that value starts with. All three
        // draws are posted before the drain, and a late read of guest memory would see 0xDEAD.
        for (u32 k = 1; k <= 3; ++k) {
            std::memcpy(reinterpret_cast<void*>(constants), &k, 4);
            rig.r->Draw(false, 0, nullptr);
            const u32 overwritten = 0xDEAD;
            std::memcpy(reinterpret_cast<void*>(constants), &overwritten, 4);
        }
    });
    std::string text;
    for (const std::string& s : seen) {
        text += (text.empty() ? "" : ",") + s;
    }
    Line("seen", text);
    return 0;
}

// The ring road's hints in a wide scene, and camera motion's constants.
int Aspect(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Fact("wide", rig.r->WideScene());
    const u64 constants = rig.Guest(0x2000);
    std::string flags;
    rig.pipelines->on_bind = [&](const Shader::PushData&) {
        flags = fmt::format("{}{}", int{rig.r->aspect_clamp_scissor}, int{rig.r->aspect_keep_buffer});
    };
    // Draws one matrix as the only constant buffer and returns both hints, scissor clamp first.
    // The copy always writes 64 bytes; records changes only the size in the descriptor.
    const auto draw = [&](const std::array<float, 16>& m, u32 records, bool depth) {
        rig.vs.buffers.clear();
        rig.vs.buffers.push_back(GuestBuffer(constants, records));
        std::memcpy(reinterpret_cast<void*>(constants), m.data(), sizeof(m));
        auto& regs = rig.liverpool.regs.reg_array;
        // All three registers are written in both cases, so the depth of "ortho_depth" does not
        // carry over into "ortho_small". Values put directly in the array need the dirty marks to
        // be noticed.
        regs[RegNumber(Reg::DB_DEPTH_CONTROL)] = depth ? 2u : 0u;
        regs[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = depth ? 0x1000u : 0u;
        regs[RegNumber(Reg::DB_Z_INFO)] = depth ? 1u : 0u;
        rig.liverpool.dirty.Mark(RegNumber(Reg::DB_DEPTH_CONTROL));
        rig.liverpool.dirty.Mark(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base));
        rig.liverpool.dirty.Mark(RegNumber(Reg::DB_Z_INFO));
        // A draw that never reaches the bind prints this instead of the previous case's flags.
        flags = "unbound";
        rig.OnStageA([&] { rig.r->Draw(false, 0, nullptr); });
        return flags;
    };
    // Orthographic for 16:9 (x scale 9/16 of y scale), and a perspective one.
    const std::array<float, 16> ortho{0.5625f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
    const std::array<float, 16> perspective{0.75f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.0f, -1.0f, 0, 0, 0.5f, 0};
    Line("ortho", draw(ortho, 64, false));
    Line("perspective", draw(perspective, 64, false));
    Line("ortho_depth", draw(ortho, 64, true));
    // 48 bytes cannot hold a 4x4 float matrix, which takes 16 x 4 = 64, so neither hint may be
    // set.
    Line("ortho_small", draw(ortho, 48, false));

    // A G-buffer draw's 864-byte constants reach camera motion from the copy.
    rig.pipelines->gbuffer = true;
    // The camera block's signature, a render size and a mark in its view.
    std::vector<float> motion(216, 0.0f);
    // Elements 0 and 1 are a number and its reciprocal. Element 8 is the mark, read back as
    // view[0][0]; the 216 floats make up the 864 bytes.
    motion[0] = 3000.0f;
    motion[1] = 1.0f / 3000.0f;
    motion[4] = 1920.0f;
    motion[5] = 1080.0f;
    motion[8] = 42.0f;
    rig.vs.buffers.clear();
    rig.vs.buffers.push_back(GuestBuffer(constants, 864));
    std::memcpy(reinterpret_cast<void*>(constants), motion.data(), 864);
    Vulkan::CameraMotion& camera = rig.r->GetCameraMotion();
    // Clearing captured means that a true value afterwards comes from the draw below.
    camera.enabled = true;
    camera.captured = false;
    // Once posted, the guest's block loses its signature and its mark: a
    // capture of 42 was read from the copy.
    rig.OnStageA([&] {
        rig.r->Draw(false, 0, nullptr);
        // Nine floats reach just as far as element 8, replacing the signature and turning the mark
        // from 42 into 7.
        const float next[9] = {7.0f, 0, 0, 0, 0, 0, 0, 0, 7.0f};
        std::memcpy(reinterpret_cast<void*>(constants), next, sizeof(next));
    });
    Fact("motion_captured", camera.captured);
    Fact("motion_value", static_cast<u64>(camera.current.view[0][0]));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // An unknown or absent command prints no facts and exits with 2, while a scenario that ran
    // returns 0.
    int status = 2;
    if (command == "rules") {
        status = Rules(instance);
    } else if (command == "replay") {
        status = Replay(instance);
    } else if (command == "aspect") {
        status = Aspect(instance);
    }
    // The facts are written out before the instance is destroyed on return, so trouble in teardown
    // cannot lose them.
    std::fflush(stdout);
    return status;
}
