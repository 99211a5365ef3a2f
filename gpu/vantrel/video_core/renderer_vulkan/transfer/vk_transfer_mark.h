// Scoped profiler labels for image transfers: the commands recorded while a
// mark lives are charged to "<kind> <format> <width>x<height>", and the
// enclosing label resumes when it goes.
#pragma once

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

// What a transfer mark needs of the GPU profiler: the profiler sets
// `instance_ptr` while it lives and is active.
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
