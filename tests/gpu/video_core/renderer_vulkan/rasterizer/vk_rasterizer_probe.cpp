// Builds the rasterizer on the device in a fresh process, so that what it
// reads once per process (KW_SCENE_SIZE, KW_NULL_GPU, KW_VK_MARKERS, the log
// threshold) comes from the environment the test gives, and prints one
// "name value" line per fact. The caches it drives are fakes that count.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../amdgpu/pm4_builder.h"
#include "common/recursive_lock.h"
#include "core/memory.h"
#include "emulator_settings.h"
#include "fake_runtime.h"
#include "kw_settings.h"
#include "kw_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;

// What the fakes note down and the answers a scenario sets. It belongs to Device and the fakes
// hold references, so the counts can still be read after the rasterizer has destroyed its caches.
struct Counts {
    u64 obtains = 0;
    std::vector<u64> meta_clears;
    bool gpu_modified = false;
    // Memory hooks that reached the texture cache (game threads).
    std::atomic<u64> unmaps{0};
};

// Answers pipeline lookups with null or with its own address cast to a pipeline. That address is a
// mere token: it may be compared with null and passed back to TargetsOf, which ignores it, but
// must not be dereferenced.
class FakePipelines final : public Vulkan::RasterizerPipelines {
public:
    // Both lookups fail until a scenario sets these, which is how Entries gets its dropped draws
    // and dispatches.
    bool graphics = false;
    bool compute = false;
    const Vulkan::GraphicsPipeline* GetGraphicsPipeline(Vulkan::DrawIndirectParams,
                                                        const Vulkan::PreparedDraw*) override {
        return graphics ? reinterpret_cast<const Vulkan::GraphicsPipeline*>(this) : nullptr;
    }
    const Vulkan::ComputePipeline* GetComputePipeline() override {
        return compute ? reinterpret_cast<const Vulkan::ComputePipeline*>(this) : nullptr;
    }
    Vulkan::PipelineTargets TargetsOf(const Vulkan::GraphicsPipeline*) const override { return targets; }
    Vulkan::PipelineTargets targets{};
};

// Stands for a cache with a single image: any lookup gives slot 1, and one word of marks serves
// whatever slot is asked for. The image generation is constant, so a remembered pass cannot go
// stale on its account.
class FakeTextures final : public Vulkan::RasterizerTextureCache {
public:
    explicit FakeTextures(Counts& c_) : c(c_) {}
    bool ForgetMetaClear(u64 address) override {
        c.meta_clears.push_back(address);
        // Answers as if each address had held a clear mark; the list lets a scenario check which
        // address was passed and how often.
        return true;
    }
    // Relaxed order is enough, because the number itself is all that is read and no other data is
    // published through it.
    void UnmapMemory(u64, u64) override { c.unmaps.fetch_add(1, std::memory_order_relaxed); }
    u64 ImageGeneration() const override { return 5; }
    Common::SlotId FindImage(VideoCore::TextureCache::ImageDesc&, bool) override { return Common::SlotId{1}; }
    const VideoCore::ImageInfo* Info(Common::SlotId) const override { return &info; }
    vk::ImageLayout Layout(Common::SlotId) const override { return vk::ImageLayout::eColorAttachmentOptimal; }
    u32 BindingMarks(Common::SlotId) const override { return marks; }
    void SetBindingMarks(Common::SlotId, u32 value) override { marks = value; }
    Counts& c;
    VideoCore::ImageInfo info{};
    u32 marks = 0;
};

// The inert buffer cache's GDS, with the obtains counted and GPU-modified
// answers set by the scenario.
class FakeBuffers final : public Vulkan::RasterizerBufferCache {
public:
    FakeBuffers(const Vulkan::Instance& instance, Counts& c_) : inner(Vulkan::MakeInertBufferCache(instance)), c(c_) {}
    const VideoCore::Buffer& GdsBuffer() override { return inner->GdsBuffer(); }
    Slice ObtainBuffer(u64 address, u32 size, bool written, bool formatted) override {
        ++c.obtains;
        return inner->ObtainBuffer(address, size, written, formatted);
    }
    // This answer picks the road for fills and copies: false lets the CPU write guest memory
    // directly, true sends the work through ObtainBuffer and the GPU.
    bool IsRegionGpuModified(u64, u64) override { return c.gpu_modified; }
    std::unique_ptr<Vulkan::RasterizerBufferCache> inner;
    Counts& c;
};

// The objects a rasterizer works on, without the rasterizer itself. Scenarios declare the Device
// first and the rasterizer after it, so the rasterizer is destroyed first, while the scheduler,
// runtime, counts and trace it refers to still exist. The scheduler stands before the runtime
// because the runtime is built from it.
struct Device {
    explicit Device(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler) {}
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    Counts counts;
    // Not owned: the fake moves into the rasterizer, so the pointer is valid only as long as that
    // rasterizer lives. The next Build replaces it.
    FakePipelines* pipelines = nullptr;

    // Hands the three fakes over to a new rasterizer and keeps a pointer to the pipelines for the
    // scenario to steer. It may be called again on the same Device once the earlier rasterizer is
    // gone, as Teardown does.
    std::unique_ptr<Vulkan::Rasterizer> Build() {
        Vulkan::RasterizerParts parts;
        auto fake = std::make_unique<FakePipelines>();
        pipelines = fake.get();
        parts.pipeline_cache = std::move(fake);
        parts.texture_cache = std::make_unique<FakeTextures>(counts);
        parts.buffer_cache = std::make_unique<FakeBuffers>(instance, counts);
        auto r = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool,
                                                      std::move(Vulkan::WithInertCaches(parts, instance)));
        // Attached after construction, so the trace holds nothing that the constructor itself may
        // record.
        r->command_trace = &trace;
        return r;
    }
    // Recorded commands whose calls include one starting with the prefix.
    u64 Recorded(std::string_view prefix) const {
        // A trailing space in the prefix matters: "draw " leaves out draw_indexed and
        // draw_indirect, and "dispatch " leaves out dispatch_indirect.
        return std::count_if(trace.lines.begin(), trace.lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    }
    Vulkan::CommandTrace trace;
};

// Guest pages of this process, known to the fake runtime as mapped.
u8* GuestPages(u64 pages, u64 mapped_pages) {
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    u8* bytes = static_cast<u8*>(base);
    // The pages past the mapped part lose all access, so a single byte read or written there
    // faults instead of passing unnoticed.
    if (mapped_pages < pages) {
        mprotect(bytes + mapped_pages * page, (pages - mapped_pages) * page, PROT_NONE);
    }
    const u64 start = reinterpret_cast<u64>(bytes);
    // Only the accessible part is listed as mapped. The pages are not released again and stay for
    // the life of the process.
    FakeRuntime::regions.push_back({start, start + mapped_pages * page, true});
    // mmap may place the new pages below earlier ones, so the list is put back into address order.
    std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
              [](const FakeRuntime::Region& a, const FakeRuntime::Region& b) { return a.start < b.start; });
    return bytes;
}

int Scale(const Vulkan::Instance& instance, const char* resolution) {
    // Set before the rasterizer is built, because the scene size is already decided when the facts
    // are read. Without an argument the setting stays as the process started with it.
    if (resolution) {
        KwSettings::Get()->render_resolution = KwGraphics::ParseResolution(resolution);
    }
    Device d(instance);
    auto r = d.Build();
    Fact("scale_locked", r->ScaleLocked());
    Fact("wide_scene", r->WideScene());
    Fact("scene_width", r->GetSceneTargets().width);
    Fact("scene_height", r->GetSceneTargets().height);
    Fact("scene_locked", r->GetSceneTargets().locked);
    return 0;
}

int Entries(const Vulkan::Instance& instance) {
    // The indirect arguments lie in mapped memory.
    const u64 args = reinterpret_cast<u64>(GuestPages(1, 1));
    // Built after the page has been listed, so that the replay of existing mappings covers the
    // indirect arguments.
    Device d(instance);
    auto r = d.Build();
    Fact("registered", r->RegisteredWithCommandProcessor());
    // A triangle list: the draw filter keeps the draws.
    d.liverpool.regs.reg_array[0xC242] = 4;
    // These counters belong to the process and not to the Device, so the facts use differences
    // from here.
    const u64 draws0 = KwStats::Read(KwStats::draws);
    const u64 dispatches0 = KwStats::Read(KwStats::dispatches);
    auto& prep = r->GetDrawPreparation();

    // No pipeline: dropped, and a prepared draw counts as not prepared.
    auto prepared = std::make_unique<Vulkan::PreparedDraw>();
    // The state is ready and the hash equals the register hash: the prepared draw is fit for use,
    // and the missing pipeline alone keeps it from being used.
    prepared->state = Vulkan::PreparedDraw::kReady;
    prepared->hash = 0x1234;
    d.liverpool.reg_hash = 0x1234;
    r->Draw(false, 0, nullptr);
    r->Draw(true, 0, prepared.get());
    Fact("no_pipeline_draws", (d.Recorded("draw ") + d.Recorded("draw_indexed ")));
    Fact("no_pipeline_unused", prep.unused);
    Fact("no_pipeline_used", prep.used);
    r->DispatchDirect();
    r->DrawIndirect(false, args, 0x10, 16, 1, 0, 0, 0);
    r->DispatchIndirect(args, 0, 12);
    Fact("no_pipeline_recorded",
         d.Recorded("dispatch ") + (d.Recorded("draw_indirect") + d.Recorded("draw_indexed_indirect")) + d.Recorded("dispatch_indirect"));

    // From here the lookups succeed, and the same entry points have to record commands.
    d.pipelines->graphics = true;
    d.pipelines->compute = true;
    // One draw without preparation, then the same prepared draw three times: with a matching hash,
    // with a register hash that has moved on, and with the hash restored but the state refused.
    // Each of the last two spoils one condition only. All four draws are still to be recorded,
    // whatever becomes of the preparation.
    r->Draw(false, 0, nullptr);
    r->Draw(true, 0, prepared.get());
    d.liverpool.reg_hash = 0x9999;
    r->Draw(true, 0, prepared.get());
    d.liverpool.reg_hash = 0x1234;
    prepared->state = Vulkan::PreparedDraw::kRefused;
    r->Draw(true, 0, prepared.get());
    Fact("pipeline_draws", (d.Recorded("draw ") + d.Recorded("draw_indexed ")));
    Fact("prepared_used", prep.used);
    Fact("prepared_unused", prep.unused);
    r->DispatchDirect();
    r->DrawIndirect(true, args, 0x10, 20, 1, 0, 2, 3);
    r->DispatchIndirect(args, 0, 12);
    Fact("dispatches", d.Recorded("dispatch "));
    Fact("indirect_draws", (d.Recorded("draw_indirect") + d.Recorded("draw_indexed_indirect")));
    Fact("indirect_dispatches", d.Recorded("dispatch_indirect"));
    Fact("stats_draws", KwStats::Read(KwStats::draws) - draws0);
    Fact("stats_dispatches", KwStats::Read(KwStats::dispatches) - dispatches0);
    // The recorded work names the fake cache's buffer: it runs before the cache goes.
    d.scheduler.Finish();
    return 0;
}

int Ranges(const Vulkan::Instance& instance) {
    // A mapping that exists before the rasterizer: the replay reaches MapMemory.
    FakeRuntime::regions.push_back({0x100000, 0x110000, true});
    Device d(instance);
    auto r = d.Build();
    Fact("registered", r->RegisteredWithCommandProcessor());
    Fact("replayed", r->IsMapped(0x100000, 0x10000));
    // Two neighbours, 0x1000..0x3000 and 0x3000..0x5000, which must act as one range: the query
    // for 0x2000..0x4000 crosses the seam.
    r->MapMemory(0x1000, 0x2000);
    r->MapMemory(0x3000, 0x2000);
    Fact("zero_size", r->IsMapped(0x2000, 0));
    Fact("joined", r->IsMapped(0x2000, 0x2000));
    // Starts inside the range but ends at 0x6000, past its end at 0x5000.
    Fact("past_end", r->IsMapped(0x4000, 0x2000));
    // The end wraps round: 0xFFFFFFFFFFFFFFFB + 0x10 is 0xB, which a plain comparison of ends
    // would take for a small address.
    Fact("overflow", r->IsMapped(~u64{0} - 4, 0x10));
    // Cuts the middle out of the joined range and leaves 0x1000..0x2000 and 0x4000..0x5000.
    r->UnmapMemory(0x2000, 0x2000);
    Fact("left_low", r->IsMapped(0x1000, 0x1000));
    Fact("left_high", r->IsMapped(0x4000, 0x1000));
    // Probes the first and the last byte of the hole.
    Fact("removed", r->IsMapped(0x2000, 0x1) || r->IsMapped(0x3FFF, 0x1));
    Fact("fault_unmapped", r->OnWriteFault(0x8000, false));
    Fact("fault_mapped", r->OnWriteFault(0x1000, false));
    Fact("read_unmapped", r->ReadMemory(0x8000, 8, false));

    // A writer waits while this thread reads; a nested read still returns.
    std::atomic<bool> writer_done{false};
    std::thread writer;
    {
        // Holds the mapping lock shared while the other thread asks for it exclusively. IsMapped
        // then takes it shared a second time on this thread; a lock that lets a waiting writer go
        // first would block there for good.
        Common::RecursiveSharedLock outer(r->mapping_lock);
        writer = std::thread([&] {
            r->MapMemory(0x9000, 0x1000);
            writer_done = true;
        });
        // Gives the writer time to reach the lock. However late it starts, it cannot finish while
        // the outer lock is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Fact("nested_read", r->IsMapped(0x1000, 0x1000));
        Fact("writer_waited", !writer_done.load());
    }
    // Joined only after the block has released the shared lock; inside the block this would wait
    // for ever.
    writer.join();
    Fact("writer_mapped", r->IsMapped(0x9000, 0x1000));
    return 0;
}

int Dma(const Vulkan::Instance& instance) {
    Device d(instance);
    auto r = d.Build();
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));

    // GDS: a GPU fill, read back after the wait.
    r->FillBuffer(0xFFF0, 0x20, 0xCAFEF00D, true);
    // The fill runs on the GPU, so the reads below see it only after this wait.
    r->Finish();
    // The fill asks for 0x20 bytes from 0xFFF0, but GDS ends at 0x10000, so only 0xFFF0..0xFFFF
    // can be written. The reads take the last word inside, the first address outside and the word
    // just before the fill.
    Fact("gds_last", r->ReadDataFromGds(0xFFFC));
    Fact("gds_outside", r->ReadDataFromGds(0x10000));
    Fact("gds_before", r->ReadDataFromGds(0xFFEC));

    // Guest memory the GPU never touched: CPU fill and copy, nothing recorded.
    u8* guest = GuestPages(2, 2);
    const u64 base = reinterpret_cast<u64>(guest);
    const u64 recorded0 = d.runtime.BarriersRecorded();
    r->FillBuffer(base, 12, 0x11223344, false);
    // The fill must report its own start address to the texture cache, and do so once.
    Fact("meta_cleared", d.counts.meta_clears.size() == 1 && d.counts.meta_clears[0] == base);
    u32 word = 0;
    // Offset 8 is the last of the three words in the 12-byte fill.
    std::memcpy(&word, guest + 8, 4);
    Fact("cpu_fill", word);
    for (u32 i = 0; i < 64; ++i) {
        guest[0x100 + i] = static_cast<u8>(i);
    }
    // Source 0x100..0x120 and destination 0x110..0x130 overlap by 16 bytes. A plain forward copy
    // would overwrite 0x110 before reading it and leave 0 instead of 16 at 0x120, so the copy has
    // to allow for overlap.
    r->CopyBuffer(base + 0x110, base + 0x100, 32, false, false);
    bool overlap_ok = true;
    for (u32 i = 0; i < 32; ++i) {
        overlap_ok &= guest[0x110 + i] == i;
    }
    Fact("cpu_copy_overlap", overlap_ok);
    // The CPU road needs neither a cached buffer nor a barrier. The obtains are counted from the
    // start of the scenario, the barriers from recorded0.
    Fact("cpu_obtains", d.counts.obtains);
    Fact("cpu_barriers", d.runtime.BarriersRecorded() - recorded0);

    // A fill running past the mapped end writes the mapped part only.
    u8* edge = GuestPages(2, 1);
    // Starts 8 bytes before the end of the accessible page and asks for 64: two words can be
    // written, and the other 56 bytes lie in the page that faults.
    r->FillBuffer(reinterpret_cast<u64>(edge) + page - 8, 64, 0x55555555, false);
    std::memcpy(&word, edge + page - 4, 4);
    Fact("edge_fill", word);
    // The same edge as the destination of a copy. The next fact is printed only if the protected
    // page was left alone.
    r->CopyBuffer(reinterpret_cast<u64>(edge) + page - 8, base, 64, false, false);
    Fact("edge_alive", 1);

    // GDS copies cut to the buffer; a GPU-modified range takes the GPU road.
    r->CopyBuffer(0xFFF8, 0xFFF0, 0x40, true, true);
    // The same guest range that was filled by the CPU above now counts as GPU-modified, so this
    // fill has to obtain a buffer, which shows in gpu_obtains.
    d.counts.gpu_modified = true;
    r->FillBuffer(base, 16, 7, false);
    r->Finish();
    Fact("gpu_obtains", d.counts.obtains);
    return 0;
}

// A pass memo hit inside the open pass, a miss for a sampled target, and a
// pass without attachments.
int Pass(const Vulkan::Instance& instance) {
    Device d(instance);
    auto r = d.Build();
    auto& regs = d.liverpool.regs.reg_array;
    regs[0xA202] = 1u << 4;
    regs[0xA08E] = 0xF;
    regs[0xA318] = 0x1000;
    regs[0xA318 + 4] = 10u << 2;
    d.pipelines->targets.color_mask = 1;
    // Any address that is not null will do as the pipeline, since the fake TargetsOf ignores it
    // and returns the targets set above.
    const auto* pipeline = reinterpret_cast<const Vulkan::GraphicsPipeline*>(&d);
    r->PrepareRenderState(pipeline);
    const Vulkan::RenderState first = r->BeginRendering(pipeline);
    Fact("color_count", first.color_count);
    Fact("layers", first.layers);
    // The pass is left open, because the hit being tested is a begin with the same state inside a
    // running pass.
    d.scheduler.BeginRendering(first);
    r->PrepareRenderState(pipeline);
    const Vulkan::RenderState second = r->BeginRendering(pipeline);
    // full_begins counts the begins that did the whole work, so it stays at 1 on a hit. The states
    // are compared byte by byte, padding included, so the hit has to hand back an exact copy.
    Fact("memo_hit", r->full_begins == 1 && std::memcmp(&first, &second, sizeof(first)) == 0);
    regs[0xA000] = 1; // a depth clear request misses
    // The returned state does not matter here, only that the counter moves to 2.
    r->BeginRendering(pipeline);
    Fact("clear_request_misses", r->full_begins == 2);
    regs[0xA000] = 0;
    d.scheduler.EndRendering();
    d.pipelines->targets.color_mask = 0;
    const Vulkan::RenderState empty = r->BeginRendering(pipeline);
    const auto& limits = instance.GetProperties().limits;
    // With no attachment to give a size, the area is the device limit capped at 65535: a limit of
    // 16384 stays as it is, and a larger one than the cap becomes 65535.
    Fact("empty_area", empty.width == std::min<u32>(limits.maxFramebufferWidth, 0xFFFF) &&
                           empty.height == std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    Fact("empty_layers", empty.layers);
    // Recorded for real, so that the device has to accept a pass of this size without attachments.
    d.scheduler.BeginRendering(empty);
    d.scheduler.EndRendering();
    d.scheduler.Finish();
    return 0;
}

int FillUnaligned(const Vulkan::Instance& instance) {
    Device d(instance);
    auto r = d.Build();
    // The address leaves a remainder of 2 when divided by 4. No fact is printed: how the process
    // ends is the result, and status 0 is reached only if the call returns.
    r->FillBuffer(0x1002, 8, 0, false);
    return 0;
}

// Globals, because the Vulkan entry points that are replaced have a fixed signature with no room
// for a context pointer.
std::vector<std::array<float, 4>> label_colours;
u64 labels_begun = 0;
PFN_vkCmdInsertDebugUtilsLabelEXT forward_insert = nullptr;
PFN_vkCmdBeginDebugUtilsLabelEXT forward_begin = nullptr;

VKAPI_ATTR void VKAPI_CALL NoteInsert(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
    // The colour is copied out because the label belongs to the caller and need not outlive the
    // call.
    label_colours.push_back({label->color[0], label->color[1], label->color[2], label->color[3]});
    forward_insert(cmdbuf, label);
}

VKAPI_ATTR void VKAPI_CALL NoteBegin(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
    ++labels_begun;
    forward_begin(cmdbuf, label);
}

int Labels(const Vulkan::Instance& instance) {
    // The real functions are saved before the table is changed; saved afterwards, the wrappers
    // would call themselves. A null entry is left alone, as there would be nothing to forward to.
    forward_insert = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT;
    forward_begin = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT;
    if (forward_insert) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT = NoteInsert;
    }
    if (forward_begin) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT = NoteBegin;
    }
    Device d(instance);
    auto r = d.Build();
    Fact("host_markers", r->HostMarkers());
    r->ScopeMarkerBegin("frame", true);
    // The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 is full
    // red with an alpha of 128/255.
    r->ScopedMarkerInsertColor("red", 0x80FF0000, false);
    r->ScopedMarkerInsert("plain", true);
    r->ScopeMarkerEnd(true);
    Fact("labels_begun", labels_begun);
    Fact("labels_inserted", label_colours.size());
    // Nothing is noted when markers are off or the device lacks the function. Otherwise the first
    // entry is the red label, as it is inserted before the plain one.
    if (!label_colours.empty()) {
        const auto& c = label_colours[0];
        Fact("red_ok", c[0] == 1.0f && c[1] == 0.0f && c[2] == 0.0f && c[3] == 128.0f / 255.0f);
    }
    const u64 before = d.scheduler.CurrentTick();
    // Flush returns the tick of the work it submits, which is the tick that was current before the
    // call, and moves the scheduler on by one: at 5 it returns 5 and leaves 6.
    const u64 flushed = r->Flush();
    Fact("flush_tick_ok", flushed == before);
    Fact("tick_advanced", d.scheduler.CurrentTick() == before + 1);
    r->OnSubmit();
    r->Finish();
    return 0;
}

int Teardown(const Vulkan::Instance& instance) {
    FakeRuntime::regions.push_back({0x100000, 0x110000, true});
    Device d(instance);
    {
        auto r = d.Build();
        // The rasterizer hooks itself into three places: the memory functions of the process, the
        // runtime's barriers and the scheduler's submissions. All three outlive it, so its
        // destructor has to clear each of them.
        Fact("hooked", FakeRuntime::map_hook != nullptr && d.runtime.barrier_hook != nullptr &&
                           static_cast<bool>(d.scheduler.submit_hook));
    }
    Fact("map_hook_cleared", FakeRuntime::map_hook == nullptr && FakeRuntime::unmap_hook == nullptr &&
                                 FakeRuntime::invalidate_hook == nullptr);
    Fact("barrier_hook_cleared", d.runtime.barrier_hook == nullptr && d.runtime.barrier_hook_data == nullptr);
    Fact("submit_hook_cleared", !static_cast<bool>(d.scheduler.submit_hook));
    // The presenter's next submission and a barrier flush find no dangling hook.
    d.runtime.FlushBarriers();
    d.scheduler.Finish();
    // A second rasterizer on the same objects registers again.
    auto again = d.Build();
    // The new rasterizer was told of no mapping since it was built, so a yes can only come from
    // the replay of the listed region.
    Fact("rebuilt", again->IsMapped(0x100000, 0x1000));
    return 0;
}

// Waits until the predicate holds, for a minute at most.
template <typename Predicate>
bool Within(Predicate predicate) {
    // The limit turns a condition that never comes true into a false fact instead of a hung
    // process. The predicate is tested before the clock, so one that already holds returns at
    // once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The rasterizer goes while a game thread maps and unmaps guest memory
// through the runtime's hooks: once it is gone, no hook reaches it.
int TeardownUnderMemoryHooks(const Vulkan::Instance& instance) {
    FakeRuntime::regions.push_back({0x100000, 0x110000, true});
    Device d(instance);
    auto r = d.Build();
    std::atomic<u64> rounds{0};
    std::atomic<bool> stop{false};
    // Plays the game: it keeps calling the three hooks before, during and after the teardown. It
    // touches only the global hooks and the atomics, not the rasterizer pointer.
    std::thread game([&] {
        while (!stop.load()) {
            Core::GpuMapHook(0x100000, 0x1000);
            Core::GpuUnmapHook(0x100000, 0x1000);
            Core::GpuInvalidateHook(0x100000, 0x1000);
            rounds.fetch_add(1);
        }
    });
    // Waits until 100 unmaps have come through to the texture cache, so that the teardown meets a
    // thread in full run and not one still starting.
    const bool ran = Within([&] { return d.counts.unmaps.load() >= 100; });
    r.reset();
    // Read after the destructor has returned: any rise from here on means that a hook still got
    // through to the destroyed cache.
    const u64 unmaps_at_teardown = d.counts.unmaps.load();
    const u64 rounds_at_teardown = rounds.load();
    // A hundred more rounds prove that the thread went on calling after the teardown; without them
    // an unchanged unmap count would say nothing.
    const bool ran_after = Within([&] { return rounds.load() >= rounds_at_teardown + 100; });
    stop = true;
    game.join();
    Fact("hooks_ran", ran && ran_after);
    Fact("hooks_after_teardown", d.counts.unmaps.load() - unmaps_at_teardown);
    return 0;
}

// The rasterizer goes while the command processor runs draws: each draw is
// recorded before the unbinding or finds no rasterizer, and all retire.
int TeardownUnderDraws(const Vulkan::Instance& instance) {
    Device d(instance);
    auto r = d.Build();
    // A triangle list: the draw filter keeps the draws.
    d.liverpool.regs.reg_array[0xC242] = 4;
    Pm4Builder b;
    // Each submission carries 64 draws, so the 256 awaited below take at least four submissions.
    for (u32 i = 0; i < 64; ++i) {
        b.Packet(AmdGpu::PM4ItOpcode::DrawIndexAuto, {3, 2});
    }
    const u64 draws0 = KwStats::Read(KwStats::draws);
    std::atomic<bool> stop{false};
    std::atomic<u64> submitted{0};
    std::thread game([&] {
        while (!stop.load()) {
            d.liverpool.SubmitGfx(b.dw, {});
            // A few submissions in flight at a time.
            if (submitted.fetch_add(1) % 4 == 3) {
                // fetch_add returns the old value, so the thread waits after its 4th, 8th and 12th
                // submission and so on.
                Within([&] { return d.liverpool.IsGpuIdle(); });
            }
        }
    });
    // Lets draws go through the rasterizer first, so that it is destroyed while the stream of work
    // is running.
    const bool ran = Within([&] { return KwStats::Read(KwStats::draws) - draws0 >= 256; });
    r.reset();
    const u64 draws_at_teardown = KwStats::Read(KwStats::draws);
    const u64 submitted_at_teardown = submitted.load();
    // Submissions have to continue without a rasterizer; had the command processor stalled, the
    // idle wait in the thread would hold them up.
    const bool ran_after = Within([&] { return submitted.load() >= submitted_at_teardown + 4; });
    stop = true;
    game.join();
    // With the thread joined nothing new arrives, so idle now means that every submission has
    // retired. This also has to come before the packet builder goes out of scope, as the
    // submissions were made from its words.
    const bool idle = Within([&] { return d.liverpool.IsGpuIdle(); });
    Fact("draws_ran", ran && ran_after);
    Fact("retired", idle);
    // Compared only after the wait for idle, so draws that were still queued at the teardown have
    // been dealt with and would show here if they had been counted.
    Fact("draws_after_teardown", KwStats::Read(KwStats::draws) - draws_at_teardown);
    d.scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Kept for a missing or unknown command, which sets it apart from the 0 of a scenario that ran
    // to its end.
    int status = 2;
    if (command == "scale") {
        // The resolution is optional; null tells Scale to leave the setting alone.
        status = Scale(instance, argc > 2 ? argv[2] : nullptr);
    } else if (command == "entries") {
        status = Entries(instance);
    } else if (command == "ranges") {
        status = Ranges(instance);
    } else if (command == "dma") {
        status = Dma(instance);
    } else if (command == "pass") {
        status = Pass(instance);
    } else if (command == "fill-unaligned") {
        status = FillUnaligned(instance);
    } else if (command == "labels") {
        status = Labels(instance);
    } else if (command == "teardown") {
        status = Teardown(instance);
    } else if (command == "teardown-memory") {
        status = TeardownUnderMemoryHooks(instance);
    } else if (command == "teardown-draws") {
        status = TeardownUnderDraws(instance);
    }
    // The facts leave the buffer before the instance is destroyed at the end of main.
    std::fflush(stdout);
    return status;
}
