// The process-wide GPU profiler of timestamped pass labels (KW_GPU_PROFILE).
// Only its creation point and its pointer are here: while instance_ptr is
// null no label is timed.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    // Creates the profiler when KW_GPU_PROFILE starts with '1'; this build has
    // no profiler, so instance_ptr stays null.
    static void Init(const Instance&, Scheduler&) {}
    static inline GpuProfiler* instance_ptr = nullptr;

    // Label texts by id; entries are never removed.
    std::unordered_map<u64, std::string> labels;
    // The ids timestamped in the current frame, in order.
    std::vector<u64> timestamps;
    void WriteTimestamp(u64 id) { timestamps.push_back(id); }
    void BeginFrame() { ++frames; }
    u64 frames = 0;
};

} // namespace Vulkan
