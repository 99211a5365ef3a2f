// Scoped profiler labels for image transfers: the commands recorded while a
// mark lives are charged to "<kind> <format> <width>x<height>", and the
// enclosing label resumes when it goes.
#pragma once

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

class Runtime::TransferMark {
public:
    // `text` is a literal: its address is part of the label id.
    TransferMark(Runtime& runtime, const char* text, const VideoCore::Image& image);
    ~TransferMark();
    TransferMark(const TransferMark&) = delete;
    TransferMark& operator=(const TransferMark&) = delete;

    static u64 LabelId(const char* text, const VideoCore::ImageInfo& info);
    static std::string FormatLabel(const char* text, const VideoCore::ImageInfo& info);

private:
    TimestampProfiler* profiler = nullptr;
    u64 previous_label = 0;
};

} // namespace Vulkan
