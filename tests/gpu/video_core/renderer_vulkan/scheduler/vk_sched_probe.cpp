// Runs the scheduler on the device in a fresh process, so that what is read
// once per process (the log threshold, KW_VK_RECORD_THREAD, KW_FULL_BARRIERS)
// comes from the environment the test gives. Prints one "name value" line
// per fact.
#include <vulkan/vulkan.h>

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "emulator_settings.h"
#include "kw_copy.h"
#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_busy_clock.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using probe::HostSignal;
using probe::MakeTimeline;

// Names given to command pools and buffers, seen on their way to the driver.
std::vector<std::string> names;
// The driver's own entry point, saved by WatchNames; NoteName passes each call on through it, so
// it must be set before NoteName can be reached.
PFN_vkSetDebugUtilsObjectNameEXT forward_name = nullptr;

// Stands in for the driver's function, so its signature and calling convention must match
// PFN_vkSetDebugUtilsObjectNameEXT. It copies the name, since the pointer is only good during the
// call, and returns the driver's result unchanged.
VKAPI_ATTR VkResult VKAPI_CALL NoteName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    if (info->objectType == VK_OBJECT_TYPE_COMMAND_BUFFER || info->objectType == VK_OBJECT_TYPE_COMMAND_POOL) {
        names.emplace_back(info->pObjectName);
    }
    return forward_name(device, info);
}

// Swaps the entry in the process-wide dispatcher, so names given earlier are missed: call it
// before the pool under test is made. Call it once only; a second call would save NoteName as the
// forward target and make it call itself without end.
void WatchNames() {
    forward_name = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = NoteName;
}

// Looks through the threads of this process by the names the kernel reports. Linux keeps at most
// 15 characters of a thread name, and the name compared here is exactly 15 long, so a longer one
// would never match.
bool RecorderThreadNamed() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kilnward:VkReco") {
            return true;
        }
    }
    return false;
}

// The recorder names itself once it runs: give it time when one was started.
bool RecorderThreadRuns(bool started) {
    // Up to 500 tries 10 ms apart, about 5 seconds. With started false the loop is skipped and the
    // single look below tells whether a thread runs that should not.
    for (int i = 0; started && i < 500 && !RecorderThreadNamed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return RecorderThreadNamed();
}


// A host-visible buffer of 4 bytes that transfers write.
struct HostWord {
    explicit HostWord(const Vulkan::Instance& instance_) : instance(instance_) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 4;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo alloc{};
        // AUTO lets the allocator choose the memory type; the random host access flag makes it
        // pick one the CPU can map and read. The MAPPED bit keeps it mapped for the buffer's life,
        // which is what fills pMappedData.
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo out{};
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &raw, &memory, &out);
        buffer = raw;
        mapped = static_cast<u32*>(out.pMappedData);
    }
    ~HostWord() { vmaDestroyBuffer(instance.GetAllocator(), buffer, memory); }
    u32 Read() const {
        // On memory that is not host-coherent the CPU could still see old bytes without this; on
        // coherent memory it does nothing. The caller must first have waited for the tick that
        // wrote the word.
        vmaInvalidateAllocation(instance.GetAllocator(), memory, 0, VK_WHOLE_SIZE);
        return *mapped;
    }
    static void HostBarrier(vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); }

    // Held by reference because the destructor needs the allocator: the instance must outlive this
    // object, and the GPU must be done with the buffer before it goes.
    const Vulkan::Instance& instance;
    vk::Buffer buffer;
    VmaAllocation memory = nullptr;
    u32* mapped = nullptr;
};

// Walks one scheduler through its tick counter: fresh, after an empty flush, after waits on a tick
// not yet submitted and on an older one, and after a flush with the caller's own semaphores. The
// steps build on each other, since each flush moves the tick that the later facts print.
int Ticks(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Semaphore& master = scheduler.GetMasterSemaphore();
    Fact("fresh_tick", scheduler.CurrentTick());
    Fact("fresh_tick0_completed", master.IsCompleted(0));
    Fact("fresh_gpu_tick", master.gpu_tick.load());
    scheduler.WaitSubmitted();
    Fact("wait_submitted_fresh_tick", scheduler.CurrentTick());

    // Cleared first, so that whatever is printed after the flush was put there by Flush itself.
    scheduler.GetDynamicState().dirty = 0;
    scheduler.Flush();
    Fact("empty_flush_tick", scheduler.CurrentTick());
    Fact("dirty_after_flush", scheduler.GetDynamicState().dirty);
    Fact("rendering_after_flush", scheduler.IsRendering());

    HostWord word(instance);
    // The tick that the commands recorded next will belong to. It has not been submitted, so
    // Wait(pending) has to submit it before waiting, which the facts below see as the current tick
    // moving on by exactly one.
    const u64 pending = scheduler.CurrentTick();
    // The buffer handle is captured by value because the command may run later on the recorder's
    // thread. The barrier follows the fill so that the host can read the word once the tick
    // completes.
    scheduler.Record([buffer = word.buffer](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, 4, 0xC0FFEEu);
        HostWord::HostBarrier(cmdbuf);
    });
    scheduler.Wait(pending);
    Fact("wait_current_submitted", scheduler.CurrentTick() == pending + 1);
    Fact("wait_current_completed", master.IsCompleted(pending));
    Fact("wait_current_word", word.Read() == 0xC0FFEEu);
    // This tick is already done, so the tick printed next shows whether the wait made a needless
    // submission.
    scheduler.Wait(pending - 1);
    Fact("wait_older_tick", scheduler.CurrentTick());

    // Three signals of the caller, the master's appended as the fourth; the
    // hook adds its own wait with an explicit stage after the caller's two,
    // which keep the positional stages.
    std::array<vk::Semaphore, 4> extra{};
    for (vk::Semaphore& s : extra) {
        s = MakeTimeline(device);
    }
    // Raised to 5 up front, so the waits for 4 and 5 below are already met and the flush cannot
    // stall on them.
    HostSignal(device, extra[3], 5);
    Vulkan::SubmitInfo info{};
    info.AddWait(extra[3], 4);
    info.AddWait(extra[3], 5);
    // The three semaphores get the values 10, 11 and 12; extra[2] is read back further down and is
    // due to hold 12.
    for (u32 i = 0; i < 3; ++i) {
        info.AddSignal(extra[i], 10 + i);
    }
    u32 hook_calls = 0;
    // The hook sees every submission while it is set, including any from Finish below. The test
    // for two waits picks out the one built above, so that the extra wait is added just there and
    // lands at index 2.
    scheduler.submit_hook = [&](Vulkan::SubmitInfo& submit) {
        ++hook_calls;
        if (submit.num_wait_semas == 2) {
            submit.AddWait(extra[3], 5, vk::PipelineStageFlagBits2::eAllCommands);
        }
    };
    // Read before the flush, which moves the current tick on; it is compared with the value
    // signalled on the master.
    const u64 signal_tick = scheduler.CurrentTick();
    scheduler.Flush(info);
    Fact("signals_after_flush", info.num_signal_semas);
    Fact("waits_after_flush", info.num_wait_semas);
    Fact("last_signal_is_master", info.signal_semas[3] == master.Handle());
    Fact("last_signal_tick_is_flushed", info.signal_ticks[3] == signal_tick);
    Fact("positional_wait_stages", info.WaitStage(0) == vk::PipelineStageFlagBits2::eAllCommands &&
                                       info.WaitStage(1) == vk::PipelineStageFlagBits2::eColorAttachmentOutput);
    Fact("explicit_wait_stage_all", info.WaitStage(2) == vk::PipelineStageFlagBits2::eAllCommands);
    scheduler.Finish();
    Fact("hook_calls", hook_calls);
    u64 value = 0;
    Vulkan::Check(device.getSemaphoreCounterValue(extra[2], &value));
    Fact("caller_signal_value", value);
    // The hook refers to locals of this function and to extra[3], so it is removed before the
    // semaphores are destroyed. The Finish that follows runs without it.
    scheduler.submit_hook = {};
    scheduler.Finish();
    Fact("finish_completed", master.IsCompleted(scheduler.CurrentTick() - 1));
    // Destroyed only after Finish, because a semaphore must not go while a submission still uses
    // it.
    for (vk::Semaphore s : extra) {
        device.destroySemaphore(s);
    }
    return 0;
}

// Drives command pools with bare semaphores and no scheduler. Nothing is ever submitted, so a slot
// becomes free only when the host signals the timeline by hand.
int Pool(const Vulkan::Instance& instance) {
    WatchNames();
    Vulkan::Semaphore semaphore(instance);
    Vulkan::CommandPool pool(instance, &semaphore);
    const vk::CommandBuffer first = pool.Commit();
    Fact("first_slots", pool.SlotCount());
    Fact("first_hint", pool.HintIter());
    Fact("first_is_slot0", first == pool.Buffers()[0]);
    for (const std::string& name : names) {
        std::printf("name %s\n", name.c_str());
    }
    // With the first commit this makes four in use, so the next commit has no free slot and must
    // grow the pool; its buffer is looked for at index 4, the fifth slot.
    for (int i = 0; i < 3; ++i) {
        pool.Commit();
    }
    Fact("full_hint", pool.HintIter());
    // Every slot stamped with tick 1, which the GPU has not reached.
    const vk::CommandBuffer grown = pool.Commit();
    Fact("grown_slots", pool.SlotCount());
    Fact("grown_is_slot4", grown == pool.Buffers()[4]);
    Fact("grown_hint", pool.HintIter());

    // A slot freed while the cached tick was stale is found after one
    // refresh, without growing.
    Vulkan::Semaphore stale_semaphore(instance);
    Vulkan::CommandPool stale(instance, &stale_semaphore);
    for (int i = 0; i < 4; ++i) {
        stale.Commit();
    }
    // Signals the timeline directly, past the Semaphore object, whose cached gpu_tick therefore
    // stays behind.
    HostSignal(instance.GetDevice(), stale_semaphore.Handle(), 1);
    // Read before the commit, since the commit may refresh it; the pair of values shows that the
    // refresh happened there.
    const u64 cached = stale_semaphore.gpu_tick.load();
    const vk::CommandBuffer reused = stale.Commit();
    Fact("stale_cached", cached);
    Fact("stale_slots", stale.SlotCount());
    Fact("stale_is_slot0", reused == stale.Buffers()[0]);
    Fact("stale_gpu_tick", stale_semaphore.gpu_tick.load());
    stale_semaphore.Wait(0);
    stale_semaphore.Wait(1);
    Fact("wait_done_gpu_tick", stale_semaphore.gpu_tick.load());
    return 0;
}

// Commands that only note their index, sized to place exactly.
template <std::size_t Size>
struct Sized {
    // The fields take 8 + 4 + (Size - 32) bytes, which alignment to 8 rounds up to Size - 16, and
    // the command wrapper adds 16. For Size 64 that is 44, then 48, then 64. Below 32 the pad
    // length would wrap around, and a size that is no multiple of 8 would be rounded.
    static_assert(Size >= 32 && Size % 8 == 0);
    std::vector<u32>* log;
    u32 index;
    std::array<u8, Size - 16 - sizeof(std::vector<u32>*) - 8> pad{};
    // May run on the recorder's thread, so the log is to be read only after a call that has waited
    // for the recording to run.
    void operator()(vk::CommandBuffer) const { log->push_back(index); }
};

int Chunks(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Fact("uses_recorder", scheduler.UsesRecorder());
    Fact("recorder_thread", RecorderThreadRuns(scheduler.UsesRecorder()));
    std::vector<u32> log;
    using Whole = Vulkan::RecordChunk::TypedCommand<Sized<131072 - 64>>;
    // The byte counts below rest on these sizes; a change to the wrapper's layout stops the build
    // here instead of shifting the boundaries unnoticed.
    static_assert(sizeof(Vulkan::RecordChunk::TypedCommand<Sized<64>>) == 64);
    static_assert(sizeof(Whole) == 131072 - 64);

    const Vulkan::RecordChunk* chunk = scheduler.CurrentChunk();
    // 64 + 131008 = 131072 bytes: the two commands are meant to fill one chunk to the last byte,
    // so the chunk pointer must not change.
    scheduler.Record(Sized<64>{&log, 0});
    scheduler.Record(Sized<131072 - 64>{&log, 1});
    Fact("exact_same_chunk", scheduler.CurrentChunk() == chunk);
    Fact("exact_used", scheduler.CurrentChunk()->used);
    Fact("exact_filled", scheduler.FilledChunks());
    scheduler.Record(Sized<32>{&log, 2});
    Fact("next_filled", scheduler.FilledChunks());
    Fact("next_used", scheduler.CurrentChunk()->used);
    scheduler.Flush();
    // 64 + 131016 = 131080, eight bytes more than the pair above. The second command must move to
    // a new chunk, and over_used then counts it alone.
    scheduler.Record(Sized<64>{&log, 3});
    scheduler.Record(Sized<131072 - 56>{&log, 4});
    Fact("over_filled", scheduler.FilledChunks());
    Fact("over_used", scheduler.CurrentChunk()->used);
    scheduler.Flush();
    Fact("boundary_order", log == std::vector<u32>{0, 1, 2, 3, 4});

    // Unforced kicks hand a partial chunk over only above 32767 bytes.
    log.clear();
    scheduler.Record(Sized<32760>{&log, 0});
    scheduler.KickRecording(false);
    // The recorder may hand a chunk back before the next is taken, so the
    // chunk is told by what it holds, not by its address.
    Fact("kick_32760_kept", scheduler.CurrentChunk()->used == 32760);
    // 8 + 16 + 8 = 32 bytes, which takes the chunk from 32760 to 32792 and so past the limit of
    // 32767.
    scheduler.Record(Sized<8 + 16 + 8>{&log, 1});
    Fact("kick_used", scheduler.CurrentChunk()->used);
    scheduler.KickRecording(false);
    Fact("kick_32792_handed", scheduler.CurrentChunk()->used == 0 && scheduler.CurrentChunk()->Empty());
    // The log is written by the recorded commands, so they must all have run before it is
    // compared.
    scheduler.SyncRecording();
    Fact("kick_order", log == std::vector<u32>{0, 1});

    // In place after CommandBuffer() until the next kick; one count per switch.
    log.clear();
    // The counter is static and shared by all schedulers, so only the difference is used. Two
    // CommandBuffer() calls in a row should add one, as the second finds direct mode already on.
    const u64 switches = Vulkan::Scheduler::direct_recordings.load();
    scheduler.Record(Sized<32>{&log, 0});
    scheduler.CommandBuffer();
    scheduler.CommandBuffer();
    Fact("direct_switches", Vulkan::Scheduler::direct_recordings.load() - switches);
    Fact("direct_synced", log.size());
    scheduler.Record(Sized<32>{&log, 1});
    Fact("direct_ran_at_once", log.size());
    scheduler.KickRecording(true);
    Fact("kick_ends_direct", !scheduler.DirectMode());

    // Toggle bit 4: the first command syncs, then everything runs in place.
    log.clear();
    scheduler.Record(Sized<32>{&log, 0});
    // Set while command 0 is still recorded but not run, so command 1 can keep the order only if
    // command 0 is run first. The flag is global and is cleared again below for the later steps.
    runtime_disabled_optimizations |= Vulkan::kToggleRecorderThread;
    scheduler.Record(Sized<32>{&log, 1});
    Fact("toggle_ran_both", log.size());
    Fact("toggle_direct", scheduler.DirectMode());
    Fact("toggle_reserve", scheduler.ReserveRecordData(64));
    runtime_disabled_optimizations &= ~Vulkan::kToggleRecorderThread;
    scheduler.KickRecording(true);

    // A payload is copied into the chunk: the caller's array may change.
    std::vector<u32> payload_seen;
    std::array<u32, 3> payload{7, 8, 9};
    scheduler.RecordWithData(std::span<const u32>(payload), [&payload_seen](vk::CommandBuffer, std::span<const u32> d) {
        payload_seen.assign(d.begin(), d.end());
    });
    // Overwritten before the sync: a command that had kept a pointer to the caller's array would
    // see zeros here.
    payload = {0, 0, 0};
    scheduler.SyncRecording();
    Fact("payload_copied", payload_seen == std::vector<u32>{7, 8, 9});
    // 130048 bytes; the reserve-too-big command asks for one byte more.
    Fact("reserve_largest", scheduler.ReserveRecordData(131072 - 1024));

    // 100,000 commands, on the host and on the GPU, in order.
    log.clear();
    log.reserve(100000);
    HostWord word(instance);
    for (u32 i = 0; i < 100000; ++i) {
        scheduler.Record([&log, i, buffer = word.buffer](vk::CommandBuffer cmdbuf) {
            log.push_back(i);
            cmdbuf.fillBuffer(buffer, 0, 4, i);
        });
        // Called after every command, but unforced, so that chunks go over to the recorder while
        // this loop is still recording and the two threads overlap.
        scheduler.KickRecording(false);
    }
    scheduler.Record([](vk::CommandBuffer cmdbuf) { HostWord::HostBarrier(cmdbuf); });
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    bool in_order = log.size() == 100000;
    // Stops at the first index out of place, and is skipped altogether when the count is already
    // wrong.
    for (u32 i = 0; in_order && i < log.size(); ++i) {
        in_order = log[i] == i;
    }
    Fact("many_in_order", in_order);
    scheduler.Wait(tick);
    Fact("many_last_value", word.Read());
    scheduler.Finish();
    return 0;
}

// Asks for a recorder just as Chunks does, so whether one runs is left to the environment. The
// count is read with no sync after Record, so it shows that the command ran inside the call.
int NoThread(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Fact("uses_recorder", scheduler.UsesRecorder());
    Fact("recorder_thread", RecorderThreadRuns(scheduler.UsesRecorder()));
    Fact("current_chunk", scheduler.CurrentChunk() != nullptr);
    u32 runs = 0;
    scheduler.Record([&runs](vk::CommandBuffer) { ++runs; });
    Fact("ran_at_once", runs);
    Fact("reserve", scheduler.ReserveRecordData(64));
    scheduler.Finish();
    return 0;
}

int FullBarriers(const Vulkan::Instance& instance) {
    Vulkan::Scheduler first(instance, true);
    Vulkan::Scheduler second(instance, false);
    // Asked twice to see that the answer holds after the first read.
    Fact("full_barriers", Vulkan::Scheduler::FullBarriers() && Vulkan::Scheduler::FullBarriers());
    // The barrier goes through both kinds of scheduler, one asked to use the recorder and one not,
    // and each Finish has the device run it.
    first.Record([](vk::CommandBuffer cmdbuf) { Vulkan::Scheduler::RecordFullBarrier(cmdbuf); });
    second.Record([](vk::CommandBuffer cmdbuf) { Vulkan::Scheduler::RecordFullBarrier(cmdbuf); });
    first.Finish();
    second.Finish();
    return 0;
}

// Counter reads of semaphores, seen on their way to the driver.
u64 counter_reads = 0;
PFN_vkGetSemaphoreCounterValue forward_counter = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CountRead(VkDevice device, VkSemaphore semaphore, uint64_t* value) {
    ++counter_reads;
    return forward_counter(device, semaphore, value);
}

// Like WatchNames, to be called once only: a second call would make CountRead forward to itself.
void WatchCounterReads() {
    forward_counter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = CountRead;
}

// Polls that find the oldest operation not due until one refreshes.
u64 PollsUntilRefresh(Vulkan::Scheduler& scheduler) {
    const u64 before = counter_reads;
    // Returns the number of the poll, counted from 1, on which the driver was first asked, or 0 if
    // none of the 64 did. It stops right there, so the next call starts counting just after a
    // refresh.
    for (u64 polls = 1; polls <= 64; ++polls) {
        scheduler.PopPendingOperations();
        if (counter_reads != before) {
            return polls;
        }
    }
    return 0;
}

int Deferred(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    WatchCounterReads();
    Vulkan::Scheduler scheduler(instance, true);
    // Leaves the current tick at 5; Finish then submits that one, so the next tick, kept in first,
    // is 6.
    while (scheduler.CurrentTick() < 5) {
        scheduler.Flush();
    }
    scheduler.Finish();
    // Ticks 1..5 done: go on to 5 done and 6, 7 held by a host semaphore.
    Vulkan::Semaphore& master = scheduler.GetMasterSemaphore();
    // Both held submissions wait on this one timeline: value 1 lets tick 6 go, value 2 tick 7, so
    // the host can complete them one at a time.
    const vk::Semaphore gate = MakeTimeline(device);
    std::vector<u64> ran;
    const u64 first = scheduler.CurrentTick();
    // An operation belongs to the tick current when it is deferred, so it must come before the
    // flush that submits that tick. The second is deferred after that flush and so belongs to
    // first + 1.
    scheduler.DeferOperation([&ran, first] { ran.push_back(first); });
    Vulkan::SubmitInfo held{};
    held.AddWait(gate, 1);
    scheduler.Flush(held);
    scheduler.DeferOperation([&ran, first] { ran.push_back(first + 1); });
    Vulkan::SubmitInfo held2{};
    held2.AddWait(gate, 2);
    scheduler.Flush(held2);
    Fact("deferred_count", scheduler.DeferredCount());
    master.Refresh();
    scheduler.PopPendingOperations();
    Fact("not_due_ran", ran.size());

    // Bit 3 clear: 31 polls call nothing, the 32nd refreshes; set: every poll.
    Fact("throttled_refresh_at", PollsUntilRefresh(scheduler));
    Fact("throttled_again_at", PollsUntilRefresh(scheduler));
    runtime_disabled_optimizations |= Vulkan::kTogglePollThrottle;
    Fact("unthrottled_refresh_at", PollsUntilRefresh(scheduler));
    runtime_disabled_optimizations &= ~Vulkan::kTogglePollThrottle;

    HostSignal(device, gate, 1);
    // Waits for the tick before polling, so that the poll cannot come too early; tick 7 is still
    // held by the gate, so only one operation may run.
    master.Wait(first);
    scheduler.PopPendingOperations();
    Fact("first_due_ran", ran.size());
    Fact("first_due_tick_ok", ran.size() == 1 && ran[0] == first);
    HostSignal(device, gate, 2);
    master.Wait(first + 1);
    scheduler.PopPendingOperations();
    Fact("second_ran_in_order", ran == std::vector<u64>{first, first + 1});
    Fact("deferred_count_after", scheduler.DeferredCount());

    // Priority operations run on their own thread once their tick completes.
    std::atomic<bool> done{false};
    std::string thread_name;
    u64 seen_tick = 0;
    const u64 tick = scheduler.CurrentTick();
    scheduler.DeferPriorityOperation([&] {
        thread_name = Common::GetCurrentThreadName();
        seen_tick = master.gpu_tick.load();
        // Set last: the name and the tick are plain variables, and the atomic store and load are
        // what hand them over to the waiting thread.
        done = true;
    });
    // The tick has not been submitted, so the operation must not run yet; the pause gives a wrong
    // early run time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Fact("priority_before_submit", done.load());
    scheduler.Flush();
    for (int i = 0; i < 500 && !done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fact("priority_ran", done.load());
    Fact("priority_after_tick", seen_tick >= tick);
    std::printf("priority_thread %s\n", thread_name.c_str());
    scheduler.Finish();
    device.destroySemaphore(gate);
    return 0;
}

// Run once with the recorder and once in place, as the two differ in when SignalAfterHostCopies
// returns. The flags are atomics because the copies, the job and the callbacks may run on other
// threads.
int HostCopies(const Vulkan::Instance& instance, bool recorder) {
    Vulkan::Scheduler scheduler(instance, recorder);
    // Nothing recorded: no host-copy wait is counted.
    const u64 waits = KwStats::Read(KwStats::host_copy_waits);
    scheduler.WaitHostCopies();
    Fact("idle_wait_counted", KwStats::Read(KwStats::host_copy_waits) - waits);

    std::atomic<bool> copy_ran{false};
    std::atomic<bool> release{false};
    std::atomic<bool> job_ran{false};
    std::atomic<bool> saw_copy{false};
    std::atomic<bool> saw_job{false};
    std::atomic<bool> fired{false};
    scheduler.RecordHostCopy([&] { copy_ran = true; });
    KwCopy::Async([&] {
        while (!release.load()) {
            std::this_thread::yield();
        }
        job_ran = true;
    });
    // In place the signal waits for the job itself, so something else must
    // let it finish; with the recorder it is let go once the signal is queued.
    std::thread releaser;
    // Without this thread the in-place case would hang: the signal call would wait for a job that
    // spins until release, and release is set only after the call returns.
    if (!recorder) {
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            release = true;
        });
    }
    // The callback notes what had finished at the moment it fired; reading the flags later would
    // say nothing about the order.
    scheduler.SignalAfterHostCopies([&] {
        saw_copy = copy_ran.load();
        saw_job = job_ran.load();
        fired = true;
    });
    // With the recorder the job is still held here, so a true value would mean that the signal did
    // not wait for it.
    Fact("fired_on_return", fired.load());
    release = true;
    scheduler.WaitDeferredSignals();
    if (releaser.joinable()) {
        releaser.join();
    }
    Fact("fired", fired.load());
    Fact("after_copy", saw_copy.load());
    Fact("after_job", saw_job.load());
    // Puts the flag back to false, as it is true from the first copy, so the change shows that
    // this second copy ran.
    scheduler.RecordHostCopy([&] { copy_ran = false; });
    scheduler.WaitHostCopies();
    Fact("wait_ran_copy", !copy_ran.load());
    // A slow copy on the recorder: the wait sleeps through most of it.
    scheduler.RecordHostCopy([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    timespec before{}, after{};
    // Counts the CPU time of this thread, not the time passed: a wait that spins would use up to
    // 200 ms, one that sleeps next to none.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    scheduler.WaitHostCopies();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800
    // = 200 ms.
    const double used_ms = static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
                           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
    Fact("slow_copy_wait_slept", used_ms < 30.0);

    // Bit 49 set: the wait returns with callbacks outstanding.
    if (recorder) {
        release = false;
        fired = false;
        KwCopy::Async([&] {
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
        scheduler.SignalAfterHostCopies([&] { fired = true; });
        runtime_disabled_optimizations |= Vulkan::kToggleDeferredSignalWait;
        scheduler.WaitDeferredSignals();
        Fact("skipped_wait_fired", fired.load());
        // The flag is cleared and the job released before waiting again. This second wait must be
        // a real one, because the job and the callback refer to locals that end with this
        // function.
        runtime_disabled_optimizations &= ~Vulkan::kToggleDeferredSignalWait;
        release = true;
        scheduler.WaitDeferredSignals();
        Fact("late_fired", fired.load());
    }
    scheduler.Finish();
    return 0;
}

// Work still pending when the scheduler goes: dropped, and no hang.
int Teardown(const Vulkan::Instance& instance) {
    // Declared outside the block so that it outlives the scheduler, whose destructor runs at the
    // inner brace while the operations still refer to it. No flush is made, so their tick is never
    // submitted.
    std::atomic<u32> ran{0};
    {
        Vulkan::Scheduler scheduler(instance, true);
        scheduler.DeferPriorityOperation([&] { ++ran; });
        scheduler.DeferOperation([&] { ++ran; });
        // Give the priority thread time to start waiting for the tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fact("teardown_ran", ran.load());
    return 0;
}

// The GPU's busy time seen from its timeline: a submission the GPU holds
// for 300 ms behind a semaphore the host signals counts those 300 ms (and
// not much more); idle stretches before and after count nothing; two
// submissions queued together make one interval.
int BusyClock(const Vulkan::Instance& instance) {
    using namespace std::chrono_literals;
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, false);
    // Declared after the scheduler it is built on, so it is destroyed first.
    Vulkan::GpuBusyClock clock(scheduler);
    const auto ms = [](u64 ns) { return static_cast<double>(ns) / 1e6; };
    Fact("busy_first_ask", clock.BusyNs());
    std::this_thread::sleep_for(200ms);
    Fact("idle_before_small", ms(clock.BusyNs()) < 5);

    // Queues the given number of submissions behind one closed gate, opens it after 300 ms and
    // compares the busy time with the time waited. Counting two overlapping submissions separately
    // would give about 600 ms, well over the limit of some 350.
    const auto held = [&](int submissions) {
        const vk::Semaphore gate = MakeTimeline(device);
        const u64 start = clock.BusyNs();
        for (int i = 0; i < submissions; ++i) {
            Vulkan::SubmitInfo info{};
            info.AddWait(gate, 1);
            scheduler.Flush(info);
        }
        // Taken after the flushes, so the clock may rightly have counted a little longer; the 50
        // ms of slack below covers this and the lag of the clock's thread.
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(300ms);
        HostSignal(device, gate, 1);
        // Everything submitted is done after this, which is also what allows the gate to be
        // destroyed below.
        scheduler.WaitSubmitted();
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The clock's thread sees the completion at about the same time.
        std::this_thread::sleep_for(100ms);
        const double busy = ms(clock.BusyNs() - start);
        std::printf("held %d: busy %.1f ms, waited %.1f ms\n", submissions, busy, waited);
        device.destroySemaphore(gate);
        return busy >= 300 && busy <= waited + 50;
    };
    Fact("held_one", held(1));
    Fact("held_two", held(2));
    const u64 after = clock.BusyNs();
    std::this_thread::sleep_for(300ms);
    Fact("idle_after_small", ms(clock.BusyNs() - after) < 5);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Kept when the command is missing or unknown. The commands return 0 whatever their facts say,
    // so the caller has to judge the printed lines, not just the exit status.
    int status = 2;
    if (command == "ticks") {
        status = Ticks(instance);
    } else if (command == "pool") {
        status = Pool(instance);
    } else if (command == "chunks") {
        status = Chunks(instance);
    } else if (command == "no-thread") {
        status = NoThread(instance);
    } else if (command == "full-barriers") {
        status = FullBarriers(instance);
    } else if (command == "deferred") {
        status = Deferred(instance);
    } else if (command == "host-copies") {
        status = HostCopies(instance, true);
    } else if (command == "host-copies-direct") {
        status = HostCopies(instance, false);
    } else if (command == "teardown") {
        status = Teardown(instance);
    } else if (command == "busy-clock") {
        status = BusyClock(instance);
    } else if (command == "reserve-too-big") {
        Vulkan::Scheduler scheduler(instance, true);
        // 130049 bytes, one more than the largest request made in Chunks. Status 0 is reached only
        // if the call returns.
        scheduler.ReserveRecordData(131072 - 1023);
        status = 0;
    }
    std::fflush(stdout);
    return status;
}
