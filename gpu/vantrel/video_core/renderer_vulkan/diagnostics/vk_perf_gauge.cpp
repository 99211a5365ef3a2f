/*
 * Answers the performance sampler's queries on demand, keeping no figures of its own: memory is
 * summed afresh at each call, and busy time is passed on from whichever source exists at that
 * moment.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_perf_gauge.h"

#include <array>

#include <vk_mem_alloc.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

namespace Vulkan {

// Attaching comes last, when `clock` is already built, since the sampler may call from its own
// thread.
PerfGauge::PerfGauge(const Instance& instance_, Scheduler& scheduler) : instance{instance_}, clock{scheduler} {
    KwPerfStats::AttachDevice(this);
}

bool PerfGauge::Memory(u64& used, u64& budget) {
    std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    vmaGetHeapBudgets(instance.GetAllocator(), budgets.data());
    used = 0;
    budget = 0;
    for (const u32 heap : instance.ValidHeaps()) {
        if (heap < budgets.size()) {
            used += budgets[heap].usage;
            budget += budgets[heap].budget;
        }
    }
    // A zero budget over the counted heaps is reported as no reading.
    return budget != 0;
}

bool PerfGauge::BusyNs(u64& busy) {
    // Created once at start-up and released after the gauge is detached.
    if (const GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        busy = profiler->BusyNs();
    } else {
        busy = clock.BusyNs();
    }
    return true;
}

} // namespace Vulkan
