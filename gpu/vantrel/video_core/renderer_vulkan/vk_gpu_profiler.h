// The process-wide GPU profiler of timestamped pass labels (KW_GPU_PROFILE).
// Only its creation point and its pointer are here: while instance_ptr is
// null no label is timed.
#pragma once

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    // Creates the profiler when KW_GPU_PROFILE starts with '1'; this build has
    // no profiler, so instance_ptr stays null.
    static void Init(const Instance&, Scheduler&) {}
    static inline GpuProfiler* instance_ptr = nullptr;
};

} // namespace Vulkan
