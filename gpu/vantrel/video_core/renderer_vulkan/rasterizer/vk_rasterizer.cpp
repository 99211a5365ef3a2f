// Construction and teardown of the rasterizer, and the faces it shows the
// command processor and the memory bridge.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/singleton.h"
#include "emulator_settings.h"
#include "kw_settings_environment.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {

// One pair per thread: stage B can point its own at a packet's registers without changing what
// stage A reads.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

// Hands the scheduler to the command processor behind an interface. It holds only a reference, so
// the scheduler must outlive it.
class Rasterizer::SchedulerBridge final : public AmdGpu::SchedulerInterface {
public:
    explicit SchedulerBridge(Scheduler& scheduler_) : scheduler(scheduler_) {}
    void WaitDeferredSignals() override { scheduler.WaitDeferredSignals(); }
    void WaitHostCopies() override { scheduler.WaitHostCopies(); }
    void SignalAfterHostCopies(std::function<void()> callback) override {
        scheduler.SignalAfterHostCopies(std::move(callback));
    }

private:
    Scheduler& scheduler;
};

// The command processor's view; Flush there answers nothing, the tick is
// the rasterizer's own answer.
class Rasterizer::CommandProcessorBridge final : public AmdGpu::RasterizerInterface {
public:
    explicit CommandProcessorBridge(Rasterizer& r_) : r(r_) {}

    // Dereferenced unchecked: the constructor makes scheduler_face before this bridge.
    AmdGpu::SchedulerInterface& Scheduler() override { return *r.scheduler_face; }
    bool HostMarkers() const override { return r.host_markers; }
    bool HasDrawPipe() const override { return r.HasDrawPipe(); }
    // The producer position is stage A's, and the command-processor thread
    // is stage A.
    u64 DrawPipeProducer() const override { return r.draw_pipe ? r.draw_pipe->WritePos() : 0; }
    // Without a pipe this and the producer position are both 0, so a comparison of the two finds
    // nothing pending.
    u64 DrawPipeConsumer() const override { return r.draw_pipe ? r.draw_pipe->ConsumerPos() : 0; }
    // The flag is thread-local, so the answer is about the calling thread, not about the pipe.
    bool OnDrawPipeConsumer() const override { return DrawPipe::on_stage_b; }
    void DrainDrawPipe(u32 reason, u32 line, const char* function) override { r.DrainDrawPipe(reason, line, function); }
    bool RunInOrder(InOrderFn fn, const void* data, u32 size, u64 mask) override {
        return r.RunInOrder(fn, data, size, mask);
    }
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return r.draw_preparation->Interface(); }
    void Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) override {
        r.Draw(indexed, index_offset, prepared);
    }
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count, u64 count_address, u16 first,
                      u16 second) override {
        r.DrawIndirect(indexed, base, offset, stride, max_count, count_address, first, second);
    }
    void DispatchDirect() override { r.DispatchDirect(); }
    void DispatchIndirect(u64 address, u32 offset, u32 size) override { r.DispatchIndirect(address, offset, size); }
    void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_is_gds, bool src_is_gds) override {
        r.CopyBuffer(dst, src, bytes, dst_is_gds, src_is_gds);
    }
    void FillBuffer(u64 dst, u32 bytes, u32 value, bool is_gds) override { r.FillBuffer(dst, bytes, value, is_gds); }
    u32 ReadDataFromGds(u32 byte_offset) override { return r.ReadDataFromGds(byte_offset); }
    void NotePendingGpuWrite(u64 address, u64 size) override { r.NotePendingGpuWrite(address, size); }
    void RetireSubmission() override { r.RetireSubmission(); }
    void ProcessDownloadImages() override { r.ProcessDownloadImages(); }
    void Finish() override { r.Finish(); }
    void Flush() override { r.Flush(); }
    void OnSubmit() override { r.OnSubmit(); }
    void ScopeMarkerBegin(std::string_view text, bool from_guest) override { r.ScopeMarkerBegin(text, from_guest); }
    void ScopeMarkerEnd(bool from_guest) override { r.ScopeMarkerEnd(from_guest); }
    void ScopedMarkerInsertColor(std::string_view text, u32 colour, bool from_guest) override {
        r.ScopedMarkerInsertColor(text, colour, from_guest);
    }

private:
    Rasterizer& r;
};

// What the memory manager calls. These calls can come from game threads, so the methods behind
// them must cope with the GPU threads running at the same time.
class Rasterizer::MemoryBridge final : public Core::GuestMemoryClient {
public:
    explicit MemoryBridge(Rasterizer& r_) : r(r_) {}
    void RegisterMemory(u64 address, u64 size) override { r.RegisterMemory(address, size); }
    void MapMemory(u64 address, u64 size) override { r.MapMemory(address, size); }
    void UnmapMemory(u64 address, u64 size) override { r.UnmapMemory(address, size); }
    // The caller's flag is dropped: an invalidation through this face always counts as coming from
    // outside the GPU thread, and the result of the rasterizer's method is not passed on.
    void InvalidateMemory(u64 address, u64 size, bool) override { r.InvalidateMemory(address, size, false); }
    // Goes straight to the texture cache; the rasterizer has no step of its own for it.
    void NoteBackingWrite(u64 address, u64 size) override { r.texture_cache->NoteBackingWrite(address, size); }

private:
    Rasterizer& r;
};

// The initializers run in the order the members are declared, and they depend on it: the caches
// need the page manager, the texture cache takes the buffer cache, and the pipeline cache asks the
// buffer cache for its block shift. A part handed in through parts replaces the one that would be
// made here.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, RasterizerParts parts)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_), page_manager(this, DrawPipeWanted()),
      buffer_cache(parts.buffer_cache ? std::move(parts.buffer_cache)
                                      : MakeBufferCacheSeam({instance_, scheduler_, runtime_, liverpool_, page_manager})),
      texture_cache(parts.texture_cache
                        ? std::move(parts.texture_cache)
                        : MakeTextureCacheSeam({instance_, scheduler_, runtime_, liverpool_, page_manager},
                                               buffer_cache.get())),
      liverpool(liverpool_), memory_manager(Common::Singleton<Core::MemoryManager>::Instance()),
      pipeline_cache(parts.pipeline_cache
                         ? std::move(parts.pipeline_cache)
                         : MakePipelineCacheSeam({instance_, scheduler_, runtime_, liverpool_, page_manager},
                                                 buffer_cache->BlockShift())) {
    host_markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    pipe_regs = std::make_unique<AmdGpu::Regs>();
    dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    // A runtime that already has a helper keeps it. Otherwise this one is lent, and the destructor
    // takes it back by comparing pointers.
    if (!runtime.blit_helper) {
        blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
        runtime.blit_helper = blit_helper.get();
    }
    // Built over the pipeline cache, so it must come after it.
    draw_preparation = parts.draw_preparation ? std::move(parts.draw_preparation)
                                               : MakeDrawPreparationSeam(RealPipelineCache(*pipeline_cache));
    // Made before the upscaler, which takes a reference to it, and before ChooseRenderScale, which
    // may lock its size.
    scene_targets = parts.scene_targets ? parts.scene_targets(instance, scheduler, runtime, *texture_cache)
                                        : std::make_unique<SceneTargets>(instance, scheduler, runtime, *texture_cache);
    // Lets the scene targets ask whether the calling thread is the recording one.
    // ChooseRenderScale suspends the check for a moment.
    scene_targets->thread_check = &Rasterizer::RecordsWork;
    scene_targets->thread_check_data = this;
    camera_motion = std::make_unique<CameraMotion>(instance, scheduler, *texture_cache, runtime);
    // Object motion advances only through the display-pass hooks, which run
    // only while camera motion or its overlay is on.
    object_motion = std::make_unique<ObjectMotion>(instance, scheduler, camera_motion->Enabled());
    // Linked afterwards, because object motion needs to know whether camera motion is enabled and
    // so can only be made second.
    camera_motion->object_motion = object_motion.get();
    temporal_upscaler =
        parts.temporal_upscaler
            ? parts.temporal_upscaler(instance, scheduler, *texture_cache, runtime, *camera_motion, *scene_targets)
            : std::make_unique<TemporalUpscaler>(instance, scheduler, *texture_cache, runtime, *camera_motion,
                                                 *scene_targets);
    // Runs before the command processor or the memory manager is given a face of this object, so
    // no draw can come in while the size is being locked.
    ChooseRenderScale();
    dynamic_caps = DynamicCaps::FromInstance(instance);

    // The faces come after the parts they forward to, and before anything outside is given one.
    scheduler_face = std::make_unique<SchedulerBridge>(scheduler);
    cp_face = std::make_unique<CommandProcessorBridge>(*this);
    memory_face = std::make_unique<MemoryBridge>(*this);
    // With the null GPU setting the command processor never learns of this object. The flag
    // records what was done, so the destructor unbinds only a binding made here.
    if (liverpool && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->BindRasterizer(cp_face.get());
        registered_with_liverpool = true;
    }
    InstallReadbackRunner();
    // The replayed mappings reach RegisterMemory and MapMemory before this returns.
    memory_manager->SetRasterizer(memory_face.get());
    GpuProfiler::Init(instance, scheduler);
    // The page manager was given the answer to the same question in the initializer list; the two
    // must agree on whether a pipe exists.
    if (DrawPipeWanted()) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        // The cast picks the static overload of RunDrawPacket; the member overload of that name
        // takes no user pointer and cannot be a handler. The handler receives this object back as
        // its first argument.
        draw_pipe = std::make_unique<DrawPipe>(static_cast<DrawPipe::Handler>(&Rasterizer::RunDrawPacket), this);
    }

    // Joins the bind helper ahead of barriers, so that they do not run while the helper is still
    // binding textures. The data pointer also marks whose hook it is, which the destructor checks.
    runtime.barrier_hook = &Rasterizer::JoinBindHelper;
    runtime.barrier_hook_data = this;
    // Brings the queued barriers and the buffer cache's sparse binds into every submission. The
    // lambda captures this object, so it must be removed before the object goes.
    scheduler.submit_hook = [this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache->SubmitPendingArenaBinds(info);
    };
}

Rasterizer::~Rasterizer() {
    // The outside callers go first: once these return, no command-processor
    // step and no game thread's memory hook still runs in here, and none
    // starts.
    if (registered_with_liverpool) {
        liverpool->BindRasterizer(nullptr);
    }
    // Only withdraws a face that is still its own: a client registered since then stays in place.
    if (memory_manager->Rasterizer() == memory_face.get()) {
        memory_manager->SetRasterizer(nullptr);
    }
    // Then the own workers: stage B replays what was queued, and those
    // draws still need the barrier and submit hooks below.
    draw_pipe.reset();
    // These records were kept alive for packets still in the ring. With stage B gone none is left
    // to read them.
    retired_submissions.clear();
    // Comes after the pipe, since stage B's last draws may still post work to the helper, and
    // before the caches the helper reads.
    bind_helper.Stop();
    // A hook that someone else has installed on the shared runtime since then is left alone.
    if (runtime.barrier_hook_data == this) {
        runtime.barrier_hook = nullptr;
        runtime.barrier_hook_data = nullptr;
    }
    // Work recorded but not submitted names the caches' buffers, images and
    // descriptor pools, and the constant ring: it runs to the end before
    // they go. The submit hook still flushes the queued barriers and sparse
    // binds that work needs.
    scheduler.Finish();
    // Not earlier, because Finish still submits through the hook; not later, because the scheduler
    // outlives this object and would call into freed members.
    scheduler.submit_hook = {};
    GpuProfiler::Release(scheduler);
    // The runtime outlives the helper owned here, so the lent pointer is cleared, but only if it
    // is still this one.
    if (blit_helper && runtime.blit_helper == blit_helper.get()) {
        runtime.blit_helper = nullptr;
    }
    constant_ring.reset();
}

// Static and free of members, so the constructor can ask it inside the initializer list before
// anything is built.
bool Rasterizer::DrawPipeWanted() {
    return DrawPipeWantedFor(KwSettings::EnvText(KwSettings::Env::DrawPipe), AvailableCpus());
}

// Answers for the calling thread at this moment; the result can change from one draw to the next
// as the pipe fills and drains.
bool Rasterizer::RecordsWork(void* rasterizer) {
    const auto& r = *static_cast<const Rasterizer*>(rasterizer);
    if (DrawPipe::on_stage_b || !r.GetGpuCommandProcessorThread()) {
        // Without a command-processor thread the caller is the one recording.
        return true;
    }
    // With the draw pipe in use only its consumer records, unless the pipe
    // was drained and the command processor records in its place.
    return r.OnStageA() && (!r.draw_pipe || r.draw_pipe->Idle());
}

// Static with an untyped argument because the runtime stores the hook as a function pointer and a
// data pointer.
void Rasterizer::JoinBindHelper(void* rasterizer) { static_cast<Rasterizer*>(rasterizer)->bind_helper.Join(); }

AmdGpu::RasterizerInterface& Rasterizer::CommandProcessorFace() { return *cp_face; }

Core::GuestMemoryClient& Rasterizer::MemoryFace() { return *memory_face; }

// Settles the scene size once, from the environment or the settings. Without a locked choice the
// scene targets are left as they are and both flags stay false.
void Rasterizer::ChooseRenderScale() {
    // Qualified because the member function of the same name hides the free one. The settings are
    // passed as a function, so they are read only if they are needed.
    const RenderScaleChoice choice =
        Vulkan::ChooseRenderScale(KwSettings::EnvText(KwSettings::Env::SceneSize),
                                  KwSettings::EnvText(KwSettings::Env::Aspect), &SettingsResolution);
    // Composed from the choice and from whether proxies are made, so the scene targets must exist
    // by now.
    const std::string line = RenderScaleLine(choice, scene_targets->MakesProxies());
    if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        // Pushes the line out at once; a redirected stdout is usually block-buffered and would
        // hold it back.
        std::fflush(stdout);
    }
    if (choice.locked) {
        // Set up once, before any thread records: outside the thread rule.
        const auto check = std::exchange(scene_targets->thread_check, nullptr);
        // The check was taken out just above because the constructing thread need not be the
        // recording one, and it is put back right after, so any later call is held to the rule
        // again.
        scene_targets->Lock({choice.width, choice.height});
        scene_targets->thread_check = check;
        scale_locked = true;
        wide_scene = choice.wide;
    }
}


} // namespace Vulkan
