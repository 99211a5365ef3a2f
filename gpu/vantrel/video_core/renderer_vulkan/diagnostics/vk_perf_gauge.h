// What the overlay's performance line reads of the device: the memory the
// allocator's budget reports over the heaps that count, and the GPU's busy
// time, from the GPU profiler's timestamps while it runs, else from the
// host's waits on the draw scheduler's timeline.
#pragma once

#include "kw_stats.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_busy_clock.h"

namespace Vulkan {

class Instance;
class Scheduler;

class PerfGauge final : public KwPerfStats::DeviceGauge {
public:
    // Hooks onto the scheduler's submissions and attaches to the sampler.
    PerfGauge(const Instance& instance, Scheduler& scheduler);
    // Detaches; the sampler reads nothing of the device afterwards.
    ~PerfGauge() override { Detach(); }
    void Detach() { KwPerfStats::DetachDevice(this); }
    PerfGauge(const PerfGauge&) = delete;
    PerfGauge& operator=(const PerfGauge&) = delete;

    bool Memory(u64& used, u64& budget) override;
    bool BusyNs(u64& busy) override;

private:
    const Instance& instance;
    GpuBusyClock clock;
};

} // namespace Vulkan
