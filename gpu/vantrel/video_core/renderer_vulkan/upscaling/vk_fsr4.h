// The FSR 4 back end as the temporal upscaler drives it: the frame it is
// handed, one recording call per upscaled frame, and a problem text with a
// fatal flag that tell the caller whether to try again or fall back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct Fsr4DeviceFeatures;

class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image{};
        // External images are told apart by their view.
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };

    // All four images arrive in the general layout, last used by compute
    // shaders, and are left that way.
    struct Frame {
        vk::CommandBuffer cmdbuf{};
        Image color{};
        Image depth{};
        Image motion{};
        // Its size is the output size.
        Image output{};
        u32 render_width = 0;
        u32 render_height = 0;
        // 0 native, 1 quality, 2 balanced, 3 performance, 4 ultra performance.
        int preset = 0;
        // In render pixels, signed as the caller wants them applied.
        f32 jitter_x = 0.0f;
        f32 jitter_y = 0.0f;
        f32 frame_time_ms = 0.0f;
        f32 camera_near = 0.0f;
        f32 camera_far = 0.0f;
        f32 vertical_fov = 0.0f;
        // At most 1.
        f32 sharpness = 0.0f;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };

    // The last problem and whether any problem so far could not heal. A
    // problem is printed only when its text differs from the stored one, so
    // one repeated every frame shows once.
    class Status {
    public:
        void Fail(std::string_view message, bool fatal);
        // A recorded frame: the text goes, silently; the fatal flag stays.
        void Succeed() { problem.clear(); }
        const char* Problem() const { return problem.empty() ? nullptr : problem.c_str(); }
        bool Fatal() const { return fatal; }

    private:
        std::string problem;
        bool fatal = false;
    };

    class Impl;

    // Cheap: no GPU work and no file is touched.
    // The device's features as the instance reports them, or as given.
    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler, const Fsr4DeviceFeatures& device);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    // Records the whole upscale of one frame into frame.cmdbuf; false, with
    // a problem left, when it was not recorded. Never throws.
    bool Record(const Frame& frame);
    // Null when the last call succeeded.
    const char* Problem() const;
    bool Fatal() const;

    // The back end's state, for inspection.
    const Impl& State() const { return *impl; }
    Impl& State() { return *impl; }

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
