// Runs the transfer runtime's buffers, stream buffer, staging pool,
// descriptor heap and dynamic rendering on the device in a fresh process, so
// that what is read once per process (KW_STREAM_MEMORY, KW_STAGING_KEEP_MB)
// comes from the environment the test gives. Prints "name value" facts.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"
#include "vk_probe_facts.h"

namespace {

using VideoCore::MemoryType;

using probe::Fact;
using probe::HostSignal;
using probe::MakeTimeline;


// A stream buffer that behaves as if its memory were not coherent, with the
// given atom.
struct NonCoherentStream : VideoCore::StreamBuffer {
    // The base constructor runs first with the requested size, and only then are the two fields
    // overwritten. The memory itself is unchanged, so the rounding to the atom can be tested even
    // on a device whose host memory is coherent.
    NonCoherentStream(const Vulkan::Instance& i, Vulkan::Scheduler& s, u64 size, u64 atom)
        : StreamBuffer(i, s, MemoryType::HostUncached, size) {
        is_coherent = false;
        atom_size = atom;
    }
};

int Buffers(const Vulkan::Instance& instance) {
    // Depends on KW_STREAM_MEMORY in the environment of this process. The test expects 2 when it
    // is unset and 1 for "host".
    Fact("stream_setting", VideoCore::StreamMemoryType());
    VideoCore::Buffer upload(instance, 0x10000, 0x1000, MemoryType::HostUncached);
    Fact("upload_mapped", upload.Mapped().size());
    Fact("upload_address", upload.DeviceAddress() != 0);
    VideoCore::Buffer local(instance, 0, 0x1000, MemoryType::DeviceLocal, "Local");
    Fact("local_mapped", local.Mapped().size());
    // Both calls hit a buffer that the test expects to have an empty mapping. No fact is printed
    // for them, so they count only through a crash or a validation message.
    local.Flush(0, 16);
    local.Invalidate(0, 16);
    // Sparse memory needs both features, so on a device without them the sparse_ lines are missing
    // from the output. A test that expects one of them has to allow for that.
    if (instance.GetFeatures().sparseBinding && instance.GetFeatures().sparseResidencyBuffer) {
        VideoCore::Buffer sparse(instance, 0, 0x10000, MemoryType::Sparse);
        Fact("sparse_allocation", sparse.Allocation() != nullptr);
        Fact("sparse_mapped", sparse.Mapped().size());
        Fact("sparse_coherent", sparse.IsCoherent());
        Fact("sparse_address", sparse.DeviceAddress() != 0);
    }
    return 0;
}

int Stream(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, true);
    {
        NonCoherentStream ring(instance, scheduler, 16 << 20, 64);
        // With an atom of 64 the 100 bytes asked for are rounded up to 128, which is what
        // MappedSize reports and where the next free byte lies.
        auto [p1, o1] = ring.Map(100, 0, true);
        Fact("nc_first_offset", o1);
        Fact("nc_first_size", ring.MappedSize());
        Fact("nc_first_mapped", p1 != nullptr);
        ring.Commit();
        // The start must suit the alignment of 48 as well as the atom of 64. From byte 128 the
        // next multiple of 48 is 144, which is no multiple of 64, so the first offset that
        // satisfies both is 192.
        auto [p2, o2] = ring.Map(10, 48, true);
        Fact("nc_second_offset", o2);
        ring.Commit();
        // Nothing is submitted between the two commits, so they belong to one tick and share one
        // watch. Its bound is 256, which is 192 plus the 10 bytes rounded up to a whole atom.
        Fact("nc_watches", ring.CurrentWatchCount());
        Fact("nc_watch_bound", ring.CurrentWatch(0).upper_bound);
    }
    {
        VideoCore::StreamBuffer ring(instance, scheduler, MemoryType::HostUncached, 16 << 20);
        Fact("coherent", ring.IsCoherent());
        // The same request on coherent memory is not rounded: the size stays 100 and the next
        // mapping, without alignment, starts at byte 100.
        ring.Map(100, 0, true);
        Fact("co_first_size", ring.MappedSize());
        ring.Commit();
        Fact("co_second_offset", ring.Map(10, 0, true).second);
    }
    {
        VideoCore::StreamBuffer ring(instance, scheduler, MemoryType::HostUncached, 4096);
        // One byte more than the whole ring can never fit, so the result is empty even though
        // waiting is allowed.
        Fact("too_big", ring.Reserve(4097, 0, true).has_value());
        // The fallback of all ones keeps a refused reservation apart from a valid offset of 0.
        // 4000 and 96 bytes add up to exactly 4096, so the second one still fits at offset 4000
        // without wrapping.
        Fact("exact_a", ring.Reserve(4000, 0, true).value_or(~0ull));
        Fact("exact_b", ring.Reserve(96, 0, true).value_or(~0ull));
        Fact("exact_wrapped", ring.Wrapped());
        // Submits the tick that filled the ring. The one byte reserved next has to wrap to offset
        // 0, and that space is free only once this tick has completed.
        scheduler.Flush();
        Fact("over_offset", ring.Reserve(1, 0, true).value_or(~0ull));
        Fact("over_wrapped", ring.Wrapped());
        scheduler.Finish();
    }
    {
        // The whole ring used by a tick the GPU cannot finish yet.
        VideoCore::StreamBuffer ring(instance, scheduler, MemoryType::HostUncached, 4096);
        const vk::Semaphore gate = MakeTimeline(device);
        // Taken before the flush, while the tick that will own the whole ring is still the current
        // one. Afterwards CurrentTick would name a later tick, and the wait below would be for the
        // wrong submission.
        const u64 tick = scheduler.CurrentTick();
        ring.Reserve(4096, 0, false);
        Vulkan::SubmitInfo held{};
        held.AddWait(gate, 1);
        scheduler.Flush(held);
        // With the last argument false the ring has to refuse at once. Waiting here would hang the
        // process, because the gate that holds back the submission is signalled only on the next
        // line.
        Fact("nowait_busy", ring.Reserve(100, 0, false).has_value());
        HostSignal(device, gate, 1);
        scheduler.GetMasterSemaphore().Wait(tick);
        Fact("nowait_later", ring.Reserve(100, 0, false).value_or(~0ull));
        // The semaphore may be destroyed only when no submitted work refers to it any more, so
        // everything is finished first.
        scheduler.Finish();
        device.destroySemaphore(gate);
    }
    scheduler.Finish();
    return 0;
}

// Tells ring memory from a dedicated buffer by comparing addresses with each chunk's buffer. Sizes
// would not do, since a dedicated buffer could be as large as a chunk.
bool InRing(const Vulkan::StagingBufferPool::Ring& ring, const VideoCore::Buffer* buffer) {
    for (const auto& chunk : ring.chunks) {
        if (chunk.buffer.get() == buffer) {
            return true;
        }
    }
    return false;
}

int Staging(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::StagingBufferPool pool(instance, scheduler);
    // Held by reference, so that the chunk count and cursor printed after trimming show the ring's
    // state at that time and not a copy from the start.
    const auto& upload_ring = pool.GetRing(MemoryType::HostUncached);
    Fact("keep_chunks", pool.KeepChunks());
    Fact("upload_chunks", upload_ring.chunks.size());
    // 16 MiB is the largest request the test expects from the ring. One byte more gets a buffer of
    // its own, rounded up to 20 MiB.
    const auto whole = pool.Request(16 << 20, MemoryType::HostUncached);
    Fact("whole_from_ring", InRing(upload_ring, whole.buffer));
    const auto over = pool.Request((16 << 20) + 1, MemoryType::HostUncached);
    Fact("over_size", over.buffer->SizeBytes());
    Fact("over_dedicated", !InRing(upload_ring, over.buffer));

    // The last argument asks for a deferred allocation, which stays with the caller until
    // FreeDeferred. Two such requests alive together must therefore get different buffers, each of
    // 64 KiB for the 4 KiB asked.
    const auto held_a = pool.Request(4096, MemoryType::HostCached, 0, true);
    const auto held_b = pool.Request(4096, MemoryType::HostCached, 0, true);
    Fact("held_size", held_a.buffer->SizeBytes());
    Fact("held_distinct", held_a.buffer != held_b.buffer);
    pool.FreeDeferred(held_a);
    // A freed buffer can be handed out again only after the tick that may still use it has
    // completed, hence a Finish between each free and the next request. 60 KiB and 32 KiB both fit
    // the 64 KiB buffer and get it back.
    scheduler.Finish();
    const auto reuse_60 = pool.Request(60 * 1024, MemoryType::HostCached, 0, true);
    Fact("reuse_60", reuse_60.buffer == held_a.buffer);
    pool.FreeDeferred(reuse_60);
    scheduler.Finish();
    const auto reuse_32 = pool.Request(32 * 1024, MemoryType::HostCached, 0, true);
    Fact("reuse_32", reuse_32.buffer == held_a.buffer);

    scheduler.Finish();
    // The first request of this size was not deferred, so it needs no FreeDeferred. The completed
    // tick alone makes its 20 MiB buffer available again.
    const auto again = pool.Request((16 << 20) + 1, MemoryType::HostUncached);
    Fact("reuse_20m", again.buffer == over.buffer);
    scheduler.Finish();
    // The idle 20 MiB buffer would be large enough, but the test expects a new one of exactly 10
    // MiB, so a small request does not tie up a much larger buffer.
    const auto ten = pool.Request(10 << 20, MemoryType::HostUncached, 0, true);
    Fact("ten_new", ten.buffer != over.buffer);
    Fact("ten_size", ten.buffer->SizeBytes());
    // Each held allocation has to be returned before trimming, or the count of large buffers would
    // not reach 0. held_a is not freed again here, because reuse_32 is the same buffer.
    pool.FreeDeferred(ten);
    pool.FreeDeferred(held_b);
    pool.FreeDeferred(reuse_32);

    // Trimming: everything idle and complete after 3000 frame ticks.
    scheduler.Finish();
    for (u32 i = 0; i < 3000; ++i) {
        pool.TickFrame();
    }
    Fact("trimmed_chunks", upload_ring.chunks.size());
    Fact("trimmed_cursor", upload_ring.cursor);
    Fact("trimmed_large", pool.GetLarge(MemoryType::HostUncached).size() + pool.GetLarge(MemoryType::HostCached).size());
    scheduler.Finish();
    return 0;
}

int StagingDoubleFree(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::StagingBufferPool pool(instance, scheduler);
    const auto ref = pool.Request(4096, MemoryType::HostCached, 0, true);
    pool.FreeDeferred(ref);
    // Printed and flushed before the second free, which is expected to end the process. Text still
    // sitting in the stdout buffer could be lost, and the test needs this line to know that the
    // first free went through.
    std::printf("first_free_done 1\n");
    std::fflush(stdout);
    pool.FreeDeferred(ref);
    return 0;
}

// Allocation results forced by the probe: the next `forced` calls fail.
u32 forced_failures = 0;
// Counts calls, not sets, and includes the calls that are made to fail. It starts at 0 for each
// scenario because main runs one command per process.
u32 allocations = 0;
PFN_vkAllocateDescriptorSets forward_allocate = nullptr;

// Takes the place of the driver's entry in the dispatcher, so its signature and calling convention
// must match the function pointer type. A forced failure returns before the driver is reached and
// leaves the output sets unwritten.
VKAPI_ATTR VkResult VKAPI_CALL Allocate(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                        VkDescriptorSet* sets) {
    ++allocations;
    if (forced_failures > 0) {
        --forced_failures;
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    return forward_allocate(device, info, sets);
}

// One uniform buffer for compute: the layout every heap case allocates.
vk::DescriptorSetLayout UniformLayout(vk::Device device) {
    vk::DescriptorSetLayoutBinding binding{};
    binding.descriptorType = vk::DescriptorType::eUniformBuffer;
    binding.descriptorCount = 1;
    binding.stageFlags = vk::ShaderStageFlagBits::eCompute;
    vk::DescriptorSetLayoutCreateInfo layout_info{};
    layout_info.bindingCount = 1;
    layout_info.pBindings = &binding;
    return Vulkan::Check(device.createDescriptorSetLayout(layout_info));
}

int Heap(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    // The driver's entry has to be saved before it is replaced. In the other order Allocate would
    // forward to itself without end.
    forward_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = Allocate;
    Vulkan::Scheduler scheduler(instance, false);
    const vk::DescriptorSetLayout a = UniformLayout(device);
    const vk::DescriptorSetLayout b = UniformLayout(device);
    // 512 sets leave ample room: the commits before the first forced failure take three batches of
    // 32, which is 96. The heap thus changes pools here only when a failure is forced.
    const std::array<vk::DescriptorPoolSize, 1> sizes{vk::DescriptorPoolSize{vk::DescriptorType::eUniformBuffer, 512}};
    {
        Vulkan::DescriptorHeap heap(instance, &scheduler.GetMasterSemaphore(), sizes, 512);
        std::vector<vk::DescriptorSet> got;
        // The first commit allocates a batch of 32 sets with one call, hands out one and keeps 31.
        // The next 31 commits use up that cache, so the count of calls stays at 1.
        got.push_back(heap.Commit(a));
        Fact("first_allocations", allocations);
        Fact("first_cached", heap.CachedSets(a));
        for (int i = 0; i < 31; ++i) {
            got.push_back(heap.Commit(a));
        }
        Fact("cached_allocations", allocations);
        bool distinct = true;
        for (std::size_t i = 0; i < got.size(); ++i) {
            for (std::size_t j = i + 1; j < got.size(); ++j) {
                distinct = distinct && got[i] != got[j];
            }
        }
        Fact("batch_distinct", distinct);
        // The 33rd commit finds the cache for this layout empty and makes the second call. That
        // leaves 31 sets cached again.
        heap.Commit(a);
        Fact("thirty_third_allocations", allocations);
        heap.Commit(b);
        Fact("b_cached", heap.CachedSets(b));

        // Exhausted with the retired pool's tick unfinished: a new pool, and
        // every cached batch dropped.
        forced_failures = 1;
        // 31 of these 32 commits are served from the cache, and only the last one reaches the
        // allocator and meets the forced failure. With a shorter loop the failure would stay
        // pending and hit a later commit.
        for (int i = 0; i < 32; ++i) {
            heap.Commit(a);
        }
        Fact("exhausted_pools", heap.PoolsCreated());
        Fact("exhausted_pending", heap.PendingPools());
        Fact("exhausted_b_cached", heap.CachedSets(b));
        // Once the retired pool's tick is done it is reset and reused.
        scheduler.Finish();
        // The previous loop ended with a fresh batch, so again 31 commits come from the cache and
        // the 32nd fails. The first pool is taken back into use while the second one retires,
        // which keeps the pools created at 2 and the pending ones at 1.
        forced_failures = 1;
        for (int i = 0; i < 32; ++i) {
            heap.Commit(a);
        }
        Fact("recycled_pools", heap.PoolsCreated());
        Fact("recycled_pending", heap.PendingPools());
        scheduler.Finish();
    }
    device.destroyDescriptorSetLayout(a);
    device.destroyDescriptorSetLayout(b);
    return 0;
}

// A pool exhausted in the tick still being recorded, the heap destroyed
// without a submission: nothing waits for that tick.
int HeapTeardown(const Vulkan::Instance& instance) {
    // A destructor that waited for the tick being recorded would never return, since nothing
    // submits it. The limit of 30 seconds is there to end such a run.
    probe::Watchdog(std::chrono::seconds(30));
    const vk::Device device = instance.GetDevice();
    forward_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = Allocate;
    Vulkan::Scheduler scheduler(instance, false);
    const vk::DescriptorSetLayout layout = UniformLayout(device);
    // Room for exactly one batch of 32 sets. The 32 commits below use it up, so the 33rd must
    // allocate.
    const std::array<vk::DescriptorPoolSize, 1> sizes{vk::DescriptorPoolSize{vk::DescriptorType::eUniformBuffer, 32}};
    {
        Vulkan::DescriptorHeap heap(instance, &scheduler.GetMasterSemaphore(), sizes, 32);
        for (int i = 0; i < 32; ++i) {
            heap.Commit(layout);
        }
        // The driver need not refuse a full pool: the 33rd is made to.
        forced_failures = 1;
        heap.Commit(layout);
        Fact("pending_pools", heap.PendingPools());
        // A value of 1 shows that the failed allocation did not cause a submission: the retired
        // pool still belongs to the tick being recorded.
        Fact("current_tick", scheduler.CurrentTick());
    }
    Fact("heap_gone", 1);
    device.destroyDescriptorSetLayout(layout);
    return 0;
}

u32 begins = 0;
u32 ends = 0;
PFN_vkCmdBeginRendering forward_begin = nullptr;
PFN_vkCmdEndRendering forward_end = nullptr;

int Rendering(const Vulkan::Instance& instance) {
    forward_begin = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering;
    forward_end = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering;
    // Lambdas without captures convert to plain function pointers, which is why the counters and
    // the saved entries are globals. Both entries are saved above before either is replaced.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering = [](VkCommandBuffer c, const VkRenderingInfo* i) {
        ++begins;
        forward_begin(c, i);
    };
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering = [](VkCommandBuffer c) {
        ++ends;
        forward_end(c);
    };
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::RenderState state{};
    state.width = 64;
    state.height = 32;
    state.layers = 1;
    scheduler.BeginRendering(state);
    // An unchanged state must continue the open pass, so after both calls there is one begin and
    // no end.
    scheduler.BeginRendering(state);
    scheduler.SyncRecording();
    Fact("same_begins", begins);
    Fact("same_ends", ends);
    // One different field is enough to end the pass and begin another, which makes two begins and
    // one end.
    state.width = 65;
    scheduler.BeginRendering(state);
    scheduler.SyncRecording();
    Fact("changed_begins", begins);
    Fact("changed_ends", ends);
    scheduler.EndRendering();
    // The second call finds no pass open and must record nothing, so the total of ends is 2 and
    // not 3.
    scheduler.EndRendering();
    scheduler.SyncRecording();
    Fact("closed_ends", ends);
    Fact("rendering", scheduler.IsRendering());

    // The device's features decide what a commit may leave set.
    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    dynamic.MarkAllDirty();
    dynamic.Commit(instance, vk::CommandBuffer{});
    const bool feedback = instance.IsAttachmentFeedbackLoopSupported();
    Fact("feedback_feature", feedback);
    Fact("bit23_after", dynamic.IsDirty(Vulkan::DynamicState::ColorWriteMasks));
    Fact("bit25_after", dynamic.IsDirty(Vulkan::DynamicState::FeedbackLoopEnable));
    // Holds on every device: the bit stays dirty exactly when the feature is missing. The test
    // checks this line because bit25_after by itself depends on the device.
    Fact("bit25_as_feature", dynamic.IsDirty(Vulkan::DynamicState::FeedbackLoopEnable) == !feedback);
    Fact("bit5_after", dynamic.IsDirty(Vulkan::DynamicState::DepthBoundsTestEnable));
    scheduler.Finish();
    return 0;
}

int RuntimeTransfers(const Vulkan::Instance& instance) {
    constexpr auto kCompute = vk::PipelineStageFlagBits2::eComputeShader;
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    VideoCore::Buffer a(instance, 0, 1 << 21, MemoryType::HostUncached, "A");
    VideoCore::Buffer b(instance, 0, 1 << 21, MemoryType::HostUncached, "B");
    VideoCore::Buffer c(instance, 0, 1 << 21, MemoryType::HostCached, "C");

    runtime.FlushBarriers();
    Fact("empty_flush_barriers", runtime.BarriersRecorded());
    // An access of size 0 must leave no trace, neither pending source stages nor a tracked range
    // at its offset.
    runtime.AccessBuffer(&a, 0, 0, kCompute, vk::AccessFlagBits2::eShaderWrite);
    Fact("size0_stages", static_cast<u64>(runtime.PendingSourceStages()));
    Fact("size0_accessed", runtime.IsBufferAccessed(&a, 0, 0, true));

    // Reads are tracked by whole pages unless bit 11 is set.
    runtime.AccessBuffer(&a, 100, 100, kCompute, vk::AccessFlagBits2::eShaderRead);
    // The read of bytes 100 to 199 is widened to the page from 0 to 4095, so 4000 counts as
    // accessed and 4096 does not. The last argument says whether reads count; with false only
    // writes do, and there are none.
    Fact("page_read_4000", runtime.IsBufferAccessed(&a, 4000, 16, true));
    Fact("page_read_4096", runtime.IsBufferAccessed(&a, 4096, 16, true));
    Fact("read_not_write", runtime.IsBufferAccessed(&a, 100, 1, false));
    runtime.FlushBarriers();
    // Setting the bit turns the widening off, so that only bytes 100 to 199 are tracked: 4000 is
    // missed and 150 is found. It is cleared again below because the later cases run with page
    // tracking.
    runtime_disabled_optimizations |= Vulkan::kTogglePageReads;
    runtime.AccessBuffer(&a, 100, 100, kCompute, vk::AccessFlagBits2::eShaderRead);
    Fact("exact_read_4000", runtime.IsBufferAccessed(&a, 4000, 16, true));
    Fact("exact_read_150", runtime.IsBufferAccessed(&a, 150, 1, true));
    runtime_disabled_optimizations &= ~Vulkan::kTogglePageReads;
    runtime.FlushBarriers();

    // A storage write alone is seen, and is the barrier's source access.
    runtime.AccessBuffer(&a, 0, 64, kCompute, vk::AccessFlagBits2::eShaderStorageWrite);
    Fact("storage_write_seen", runtime.IsBufferAccessed(&a, 32, 4, false));
    Fact("storage_write_source",
         static_cast<bool>(runtime.PendingSourceAccess() & vk::AccessFlagBits2::eShaderStorageWrite));
    // Read before the flush, so that the printed difference is what this one flush adds, namely 1.
    const u64 generation = runtime.Generation();
    runtime.FlushBarriers();
    Fact("flush_generation_step", runtime.Generation() - generation);
    Fact("flush_clears", runtime.IsBufferAccessed(&a, 32, 4, true));

    // More than four regions are tracked as one bounding range.
    for (const u32 n : {5u, 4u}) {
        std::vector<vk::BufferCopy> regions;
        for (u32 i = 0; i < n; ++i) {
            // Only the last source offset jumps, to 1 MiB. With five regions the bounding range
            // runs from 0 past 1 MiB and takes in byte 300000, although nothing is copied there.
            // With four regions each range is tracked by itself and that byte stays free.
            regions.push_back({i == n - 1 ? (1u << 20) : i * 4096u, i * 4096u, 256});
        }
        runtime.CopyBuffer(&a, &b, regions);
        std::printf("gap_hazard_%u %d\n", n, runtime.IsBufferAccessed(&a, 300000, 1, true) ? 1 : 0);
        runtime.FlushBarriers();
    }

    // Fills: disjoint ranges need no barrier, overlapping ones one.
    const u64 before = runtime.BarriersRecorded();
    // The ranges 0 to 255 and 256 to 511 touch but share no byte. The third fill covers 128 to 383
    // and overlaps both, yet needs a single barrier. Both facts count from the same start, so the
    // expected totals are 0 and 1.
    runtime.FillBuffer(&b, 0, 256, 1);
    runtime.FillBuffer(&b, 256, 256, 2);
    Fact("disjoint_fill_barriers", runtime.BarriersRecorded() - before);
    runtime.FillBuffer(&b, 128, 256, 3);
    Fact("overlap_fill_barriers", runtime.BarriersRecorded() - before);
    runtime.FlushBarriers();

    // Fill, copy, copy: each step reads what the one before wrote.
    runtime.FillBuffer(&a, 0, 4096, 0x11223344u);
    const vk::BufferCopy whole{0, 0, 4096};
    runtime.CopyBuffer(&a, &b, std::span(&whole, 1));
    runtime.InlineData(&b, 8, 0xCAFEF00Du);
    runtime.CopyBuffer(&b, &c, std::span(&whole, 1));
    runtime.FlushBarriers();
    // Makes the copied bytes available to the host. It is recorded after the runtime's own
    // barriers and before Finish, and the Invalidate that follows is for cached memory that is not
    // coherent.
    scheduler.Record([](vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); });
    scheduler.Finish();
    c.Invalidate(0, 4096);
    const u32* words = reinterpret_cast<const u32*>(c.Mapped().data());
    bool filled = true;
    // 4096 bytes are 1024 words. The inline write at byte 8 replaced word 2, and the other words
    // must still hold the fill value that came through two copies.
    for (u32 i = 0; i < 1024; ++i) {
        filled = filled && words[i] == (i == 2 ? 0xCAFEF00Du : 0x11223344u);
    }
    Fact("chain_bytes", filled);
    Fact("chain_tracker_valid", runtime.Tracker().Validate());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 when the command is missing or unknown, so a mistyped scenario fails instead of
    // passing with no output.
    int status = 2;
    if (command == "buffers") {
        status = Buffers(instance);
    } else if (command == "stream") {
        status = Stream(instance);
    } else if (command == "staging") {
        status = Staging(instance);
    } else if (command == "staging-double-free") {
        status = StagingDoubleFree(instance);
    } else if (command == "heap") {
        status = Heap(instance);
    } else if (command == "heap-teardown") {
        status = HeapTeardown(instance);
    } else if (command == "runtime") {
        status = RuntimeTransfers(instance);
    } else if (command == "rendering") {
        status = Rendering(instance);
    }
    // Puts the facts out before the instance is destroyed on return, so a failure during that
    // teardown cannot lose them.
    std::fflush(stdout);
    return status;
}
