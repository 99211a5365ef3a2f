// The FSR 4 back end's state: the model's two contexts with what they were
// made for, the frames they still have on the GPU, and the 4.1.1 replay.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_device.h"

namespace Vulkan {

class Fsr4Upscaler::Impl {
public:
    Impl(const Instance& instance_, Scheduler& scheduler_, const Fsr4DeviceFeatures& device_)
        : instance(instance_), scheduler(scheduler_), device(device_) {}
    ~Impl();

    bool Record(const Frame& frame);
    bool Record411(const Frame& frame);
    bool CreateBackend(int preset, unsigned width, unsigned height);
    void TearDown();
    // Hands back the frame slots whose work the GPU has completed.
    void RetireCompleted();
    void Fail(std::string_view message, bool is_fatal) { status.Fail(message, is_fatal); }

    const Instance& instance;
    Scheduler& scheduler;
    // What the device offers the two roads.
    Fsr4DeviceFeatures device;
    std::vector<u8> scratch;
    FfxFsr4BackendInterface backend{};
    bool vk_ready = false;
    FfxFsr4V07Context* model = nullptr;
    bool model_ready = false;
    int model_preset = -1;
    u32 model_width = 0;
    u32 model_height = 0;
    Status status;
    u64 next_frame_id = 1;
    // (provider frame id, scheduler tick), oldest first.
    std::deque<std::pair<u64, u64>> in_flight;
    std::unique_ptr<Fsr411::Upscaler> replay;
    std::deque<u64> replay_in_flight;
    std::string replay_description;
};

} // namespace Vulkan
