// The process-wide GPU profiler of timestamped pass labels (KW_GPU_PROFILE):
// its creation point, its pointers and what the timestamp writers call on it.
// While instance_ptr is null no label is timed.
#pragma once

#include <string>

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;

// The label of the last stamp of each submitted command buffer: what
// follows until the next one's first stamp is the GPU waiting for work.
inline constexpr u64 kGpuIdleLabel = 373527;

class GpuProfiler {
public:
    // Creates the profiler once when KW_GPU_PROFILE starts with '1', and
    // sets this pointer and TimestampProfiler's to it.
    static void Init(const Instance& instance, Scheduler& scheduler);
    // Destroys the profiler that stamps `scheduler`, whose work has
    // finished, before its device goes; both pointers are null again.
    static void Release(const Scheduler& scheduler);
    static inline GpuProfiler* instance_ptr = nullptr;

    virtual ~GpuProfiler() = default;
    // The label map, id to text; entries are never removed.
    [[nodiscard]] virtual bool HasLabel(u64 id) const = 0;
    virtual void AddLabel(u64 id, std::string text) = 0;
    // Ends the open rendering pass and times what follows under `id`; dropped
    // while the frame is skipped or its slot holds 4095 timestamps.
    virtual void WriteTimestamp(u64 id) = 0;
    // A new frame of timestamps begins.
    virtual void BeginFrame() {}
    // Nanoseconds of GPU time in the frames read back so far, outside the
    // gaps between submissions; any thread.
    virtual u64 BusyNs() const { return 0; }
};

// What the scheduler's submissions and the transfer marks need of the GPU
// profiler: the profiler sets `instance_ptr` while it lives and is active.
class TimestampProfiler {
public:
    static inline TimestampProfiler* instance_ptr = nullptr;

    virtual ~TimestampProfiler() = default;
    // The scheduler whose command stream receives the timestamps.
    virtual const Scheduler* RecordingScheduler() const = 0;
    // The label of the last timestamp written; 0 before the first.
    virtual u64 LastLabel() const = 0;
    // Registers the text of a label unless the id has one already.
    virtual void AddLabel(u64 id, std::string text) = 0;
    virtual bool HasLabel(u64 id) const = 0;
    virtual void WriteTimestamp(u64 id) = 0;
};

} // namespace Vulkan
