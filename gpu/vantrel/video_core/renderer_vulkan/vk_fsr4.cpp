#include "video_core/renderer_vulkan/vk_fsr4.h"

#include <cstdio>

namespace Vulkan {

void Fsr4Upscaler::Status::Fail(std::string_view message, bool is_fatal) {
    if (message != problem) {
        problem.assign(message);
        std::printf("Upscaler: FSR 4 unavailable: %s\n", problem.c_str());
        std::fflush(stdout);
    }
    fatal = fatal || is_fatal;
}

// A back end without a model road: the first upscale reports a fatal
// problem, and the caller falls back to FSR 3.1.
class Fsr4Upscaler::Impl {
public:
    Impl(const Instance& instance_, Scheduler& scheduler_) : instance(instance_), scheduler(scheduler_) {}

    bool Record(const Frame&) {
        status.Fail("the FSR 4 back end is not built", true);
        return false;
    }

    const Instance& instance;
    Scheduler& scheduler;
    Status status;
};

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl(std::make_unique<Impl>(instance, scheduler)) {}

// Nothing on the GPU is held, so there is nothing to wait for.
Fsr4Upscaler::~Fsr4Upscaler() = default;

bool Fsr4Upscaler::Record(const Frame& frame) { return impl->Record(frame); }

const char* Fsr4Upscaler::Problem() const { return impl->status.Problem(); }

bool Fsr4Upscaler::Fatal() const { return impl->status.Fatal(); }

} // namespace Vulkan
